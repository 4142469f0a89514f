// chat_frame.cpp: turns, the system prompt, the context block and the split
// of a question's prompt into its stable part and its tail.
#include "engine/runtime/prompts/chat_frame.h"

#include <atomic>

#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {
namespace {

// Plain flag in effect: set at load before any run, then only read. Atomic so
// that a reader on another thread is never a data race.
std::atomic<bool> g_qwen4{false};

bool qwen4_now() { return g_qwen4.load(std::memory_order_relaxed); }

}  // namespace

// Relaxed order is enough because the flag announces no other data; the caller must set it before
// any run builds a prompt.
void set_qwen4(bool on) { g_qwen4.store(on, std::memory_order_relaxed); }

bool qwen4() { return qwen4_now(); }

std::string turn(std::string_view role, std::string_view content) {
  const bool q4 = qwen4_now();
  std::string out;
  out.reserve(content.size() + role.size() + 80);
  // The preamble is a complete turn of its own, so a qwen4 prompt begins with two system turns.
  if (q4 && role == "system") out += kQwen4SystemPreamble;
  out += kImStart;
  out += role;
  out += '\n';
  // Makes an earlier reply read exactly as when it was generated after the qwen4 opener. The
  // standard variant adds no such block to history.
  if (q4 && role == "assistant") out += "<think></think>";
  out += content;
  out += kTurnClose;
  return out;
}

std::string assistant_open() {
  return std::string(qwen4_now() ? kAssistantOpenQwen4 : kAssistantOpenStandard);
}

std::string opening_increment(std::string_view request) {
  std::string out = turn("user", request);
  out += assistant_open();
  return out;
}

// The leading close ends the assistant turn that `assistant_open` left open, so this only fits
// after a generation.
std::string follow_up_increment(std::string_view request) {
  std::string out(kTurnClose);
  out += opening_increment(request);
  return out;
}

// This text opens the stable part of the prompt, so any change of the framing, such as `clarify`
// going from true to false, changes the prompt near its start and a prefix retained for the old
// text no longer matches.
std::string system_text(const Framing& f) {
  std::string s =
      "You are Kelvo, a careful assistant that works through hard questions by exploring several "
      "perspectives in parallel before answering.\n\n";
  s += f.clarify ? "Start every reply with [ANSWER], [PROPOSE] or [CLARIFY].\n"
                 : "Start every reply with either [ANSWER] or [PROPOSE].\n";
  s += "- [ANSWER]: the question has one clear answer, or weighing alternatives would add nothing. "
       "Then answer it directly.\n"
       "- [PROPOSE]: the question has several defensible approaches. Then write one or two "
       "sentences of analysis, followed by one entry per genuinely different approach:\n"
       "[FORK]\n"
       "[APPROACH id=1 name=\"...\"] One plain sentence: the idea of this approach. [/APPROACH]\n"
       "[APPROACH id=2 name=\"...\"] ... [/APPROACH]\n"
       "[/FORK]\n"
       "Name each approach yourself: two to four lowercase hyphenated words specific to this "
       "question. The approaches must be genuinely different, not rephrasings; never pad the "
       "list.\n";
  if (f.clarify) {
    s += "- [CLARIFY]: a fact that could change the advice is missing and cannot be assumed "
         "safely. Then ask two or three short questions, one per line, and nothing else; do not "
         "answer yet. Never use it when an assumption can simply be stated in the answer, and "
         "never after you have already asked in this conversation.\n";
  }
  s += "Always write in the language of the question.";
  if (!f.advisor_name.empty() || !f.brief.empty()) {
    s += "\n\nYou are acting as the user's ";
    // A brief without a name still gets a full sentence: "the user's personal advisor."
    s += quote(f.advisor_name.empty() ? std::string_view("personal") : f.advisor_name);
    s += " advisor.";
    if (!f.brief.empty()) {
      s += ' ';
      s += quote(f.brief);
    }
  }
  // Approaches that are already fixed win over those that may be; at most one of the two
  // paragraphs appears.
  if (f.fixed_approaches) {
    s += "\n\nWhen you propose, the first approaches of the list are fixed for you; add your own "
         "only where they are genuinely different from those.";
  } else if (f.may_fix_approaches) {
    s += "\n\nWhen you propose, the first approaches of the list may be fixed for you; add your "
         "own only where they are genuinely different from those.";
  }
  return s;
}

std::string context_block(std::string_view record, const Framing& f) {
  // Without facts and record not even the header is written, so the user turn ends with the
  // message.
  if (f.facts.empty() && record.empty()) return {};
  std::string s(kContextHeader);
  if (!f.facts.empty()) {
    s += "\n\n";
    s += kSituationHeading;
    s += " (told or learned earlier; it may be out of date, and the user's message wins):";
    for (const std::string& fact : f.facts) {
      s += "\n- ";
      s += quote(fact);
    }
  }
  if (!record.empty()) {
    s += "\n\nRecord of your previous deliberation in this conversation (for questions about "
         "it):\n";
    s += quote(record);
  }
  return s;
}

PromptParts prompt_parts(std::string_view record, const std::vector<HistoryTurn>& history,
                         std::string_view message, const Framing& framing) {
  PromptParts parts;
  parts.stable = turn("system", system_text(framing));
  for (const HistoryTurn& h : history) {
    if (h.role != "user" && h.role != "assistant") continue;
    parts.stable += turn(h.role, quote(trim_view(h.content)));
  }
  // The context block goes into the tail, so new facts or another record leave the stable part
  // reusable. It is appended outside `quote` because it has quoted its own pieces and its header
  // must stay literal for the code that reads prompts back.
  parts.tail = turn("user", quote(trim_view(message)) + context_block(record, framing));
  parts.tail += assistant_open();
  return parts;
}

std::string shared_prefix(std::string_view record, const std::vector<HistoryTurn>& history,
                          std::string_view message, const Framing& framing) {
  PromptParts parts = prompt_parts(record, history, message, framing);
  return parts.stable + parts.tail;
}

// The result has no turn close, so the finished message can extend it. For "how many cu" the first
// loop stops after "many " and the second after "many", which gives the user opener and "how
// many". A trailing space does not complete a word: "how many " is trimmed first and gives only
// "how".
std::string draft_tail(std::string_view typed) {
  const std::string_view t = trim_view(typed);
  std::size_t cut = t.size();
  while (cut > 0 && !is_trim_space(t[cut - 1])) --cut;  // start of the last word
  // The first loop ran to the start, so the text is empty or a single word and there is nothing
  // settled to draft.
  if (cut == 0) return {};
  while (cut > 0 && is_trim_space(t[cut - 1])) --cut;   // and the white space before it
  std::string out(kUserOpen);
  out += quote(t.substr(0, cut));
  return out;
}

}  // namespace kelvo::runtime::grammar
