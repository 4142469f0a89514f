// fact_prompts.cpp: the learn prompt, its parser and the fact probes.
#include "engine/runtime/prompts/fact_prompts.h"

#include <algorithm>

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/prompts/note_text.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {
namespace {

std::string fact_key(std::string_view text) {
  std::string key;
  key.reserve(text.size());
  for (char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (c >= 'A' && c <= 'Z') {
      key += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || b >= 0x80) {
      key += c;
    }
  }
  return key;
}

// `text` cut to at most `max` bytes without splitting a UTF-8 character: the
// cut moves down past continuation bytes, so a character cut in two goes
// whole and the fact stays valid text for the event that carries it. A
// character has at most 3 continuation bytes, so the cut moves at most 3
// bytes: a run of stray continuation bytes (invalid text) is cut at `max`
// rather than down to an empty fact.
std::string_view cut_at_char(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t cut = max;
  auto continues = [&](std::size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
  while (cut > 0 && max - cut < 3 && continues(cut)) --cut;
  if (continues(cut)) cut = max;
  return text.substr(0, cut);
}

// The text of one reply line without its list marker, if any.
std::string_view without_marker(std::string_view t) {
  if (const std::size_t n = list_number_length(t); n > 0) return trim_view(t.substr(n));
  if (!t.empty() && (t[0] == '*' || t[0] == '-')) return trim_view(t.substr(1));
  return t;
}

}  // namespace

std::string learn_prompt(std::string_view advisor, const std::vector<std::string>& remembered,
                         std::string_view message) {
  std::string s = "You keep a short list of durable facts about a user's situation for their ";
  s += quote(advisor.empty() ? std::string_view("personal") : advisor);
  s += " advisor: facts that will still be true next time, such as the size of their team, their "
       "budget, their role or a constraint they live with. Never record opinions, questions, "
       "plans being considered or anything the user did not say.";
  std::string u(kMyMessage);
  u += quote(trim_view(message));
  u += "\n\n";
  if (!remembered.empty()) {
    u += "Already remembered:\n";
    for (const std::string& fact : remembered) {
      u += "- ";
      u += quote(fact);
      u += '\n';
    }
    u += '\n';
  }
  u += "From my message only, list up to three ";
  u += kLearnPhrase;
  u += " worth remembering next time, one per line, each under 15 words. Write each fact in the "
       "language of my message. Facts already remembered do not count. Write NONE if there are "
       "none.";
  std::string out = turn("system", s);
  out += opening_increment(u);
  return out;
}

std::vector<std::string> parse_facts(std::string_view reply,
                                     const std::vector<std::string>& remembered,
                                     std::int32_t limit) {
  std::vector<std::string> seen;
  seen.reserve(remembered.size());
  for (const std::string& fact : remembered) seen.push_back(fact_key(fact));
  std::vector<std::string> facts;
  std::size_t start = 0;
  while (start <= reply.size() && static_cast<std::int64_t>(facts.size()) < limit) {
    const std::size_t nl = reply.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? reply.size() : nl;
    const std::string_view t = without_marker(trim_view(reply.substr(start, end - start)));
    start = end + 1;
    if (t.size() < 3 || t.find_first_of("[<") != std::string_view::npos) continue;
    std::string key = fact_key(t);
    if (key.empty() || key.compare(0, 4, "none") == 0) continue;
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    facts.emplace_back(cut_at_char(t, kFactMaxBytes));
  }
  return facts;
}

std::string fact_check_prefix(std::string_view message,
                              const std::vector<std::string>& remembered) {
  std::string u;
  if (!remembered.empty()) {
    u += "Facts already remembered:\n";
    for (const std::string& fact : remembered) {
      u += "- ";
      u += quote(fact);
      u += '\n';
    }
  }
  u += kMyMessage;
  u += quote(trim_view(message));
  u += "\n\n";
  std::string out = turn("system",
                         "You check facts that a user's advisor is about to remember about them. "
                         "A fact is kept only if the user's own message supports it and it will "
                         "still be true next time. Answer with Yes or No only.");
  out += kUserOpen;
  out += u;
  return out;
}

std::string fact_check_turn(std::string_view fact, std::int32_t probe, bool first) {
  const std::string_view q = kFactProbes[std::clamp(probe, 0, 3)].question;
  if (!first) return follow_up_increment(q);
  std::string out(kFactToCheck);
  out += " \"";
  out += quote(trim_view(fact));
  out += "\"\n\n";
  out += q;
  out += kTurnClose;
  out += assistant_open();
  return out;
}

}  // namespace kelvo::runtime::grammar
