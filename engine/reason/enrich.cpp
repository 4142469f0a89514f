// enrich.cpp: follow-up questions on forks of the answer's sequence, points
// read from the replies, Yes/No checks on the answer's own sequence, and the
// appendix.
#include "engine/reason/enrich.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>

#include "engine/base/tokenizer.h"
#include "engine/reason/chat_templates.h"
#include "engine/reason/reasoner.h"
#include "engine/runtime/answer_keys.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {
namespace {

using runtime::grammar::starts_with_folded;

using runtime::grammar::trim_view;

// Bytes other than ASCII letters and digits end a word, so a multi-byte letter splits it: "cafés"
// leaves "caf", and the lone "s" is too short to keep. A repeated word is held once.
std::set<std::string> word_set(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  const auto close = [&]() {
    if (word.size() >= 3) words.insert(word);
    word.clear();
  };
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word.push_back(c);
    } else {
      close();
    }
  }
  // A word that runs up to the end of the text has no separator after it to close it.
  close();
  return words;
}

// The point of a reply: the rest of its first line tagged "Point:" (after a
// list marker), without "**", trimmed; empty when there is none.
std::string point_of(const std::string& reply) {
  std::size_t from = 0;
  // With `<=`, an empty reply still passes through once as one empty line; `end + 1` then moves
  // past the size and ends the loop.
  while (from <= reply.size()) {
    std::size_t end = reply.find('\n', from);
    if (end == std::string::npos) end = reply.size();
    std::string_view line = trim_view(std::string_view(reply).substr(from, end - from));
    // "1. **POINT:** **Winters are dark.**" becomes "POINT:** **Winters are dark.**" here. Cutting
    // the six bytes of the tag, dropping each "**" and trimming then leaves "Winters are dark."
    const std::size_t skip = line.find_first_not_of(" *-#).0123456789");
    line.remove_prefix(skip == std::string_view::npos ? line.size() : skip);
    if (starts_with_folded(line, "point:")) {
      std::string point(line.substr(6));
      replace_all(point, "**", "");
      // The first tagged line decides, even when nothing follows its tag; later tagged lines are
      // not looked at.
      return runtime::grammar::trim(point);
    }
    from = end + 1;
  }
  return {};
}

}  // namespace

const std::vector<std::string> kAdditions = {
    "something that could go wrong if I follow your answer, which it does not mention",
    "what someone who disagrees with your answer would point out",
    "something that matters in my situation and that your answer leaves out",
    "what I should check or find out before acting on your answer",
};

// Five words against six with five shared give 10 > 5, the same point. Four against four with two
// shared give 4 > 4, which is false: exactly half is not enough.
bool same_point(const std::string& a, const std::string& b) {
  const std::set<std::string> wa = word_set(a), wb = word_set(b);
  if (wa.empty() || wb.empty()) return false;
  std::size_t shared = 0;
  for (const std::string& w : wa) shared += wb.count(w);
  return 2 * shared > std::min(wa.size(), wb.size());
}

Enriched Reasoner::enrich(const std::vector<ChatMessage>& conversation, const std::string& answer,
                          const EnrichOptions& options) {
  check_conversation(conversation, "enrich");
  const Tokenizer& tok = engine.tokenizer();
  Releaser held(engine);
  const std::int32_t s = engine.create();
  if (s == -1) throw std::runtime_error("enrich: the engine has no free sequence");
  // Registered at once, so that an error while encoding or feeding, or an answer too long to
  // enrich, still releases the sequence.
  held.ids.push_back(s);
  std::vector<std::int32_t> tokens = prompt_with(tok, conversation, "");
  const std::vector<std::int32_t> said = tok.encode(answer, false);
  tokens.insert(tokens.end(), said.begin(), said.end());
  // The sum is taken in 64 bits so a huge `point_tokens` cannot overflow. With 90 per reply, 3805
  // tokens give 4095 and fit a context of 4096. The length is tested first, so a prompt that is
  // too long is never fed.
  if (std::int64_t(options.point_tokens) + std::int64_t(tokens.size()) + 200 <
          std::int64_t(engine.model().context_max) &&
      engine.feed(s, tokens)) {
    held.ids.clear();  // enrich_from owns it now
    // The tokens fed end with the answer itself, so its turn is still open and each question has
    // to close it first.
    return enrich_from(s, answer, options, /*close_turn=*/true);
  }
  // Reached when the context is too small or the feed returned false: the answer comes back alone,
  // and `sequence` stays -1 even with `keep_sequence`.
  Enriched out;
  out.answer = answer;
  out.text = answer;
  return out;
}

// The sequence must already hold the answer with its turn closed, because the questions are
// written without closing it again.
Enriched Reasoner::enrich(std::int32_t sequence, const std::string& answer, const EnrichOptions& options) {
  return enrich_from(sequence, answer, options, /*close_turn=*/false);
}

Enriched Reasoner::enrich_from(std::int32_t s, const std::string& answer, const EnrichOptions& o,
                               bool close_turn) {
  const CallMeter meter(engine);
  const Tokenizer& tok = engine.tokenizer();
  const Sampling sampling = with_bans(o.sampling, tok, false);
  const std::vector<std::string>& kinds = o.additions.empty() ? kAdditions : o.additions;
  Enriched out;
  out.answer = answer;
  out.text = answer;
  Releaser own(engine);
  if (s != -1) own.ids.push_back(s);
  // Normal returns go through here. An exception does not, so `own` then still releases the
  // sequence whatever `keep_sequence` says.
  const auto finish = [&]() {
    if (o.keep_sequence && s != -1) {
      out.sequence = s;
      own.ids.clear();
    }
    out.engine = meter.stats();
    out.seconds = meter.seconds();
    return out;
  };

  std::vector<std::string> questions;
  // The "Point:" tag asked for here is what `point_of` looks for; a reply of None has no such line
  // and so adds nothing.
  for (const std::string& kind : kinds)
    questions.push_back(
        "Do not repeat or rewrite your answer above. Add one thing to it: " + kind +
        ". Reply with one line that starts with 'Point:' and states it concretely in one or two "
        "sentences. If there is nothing worth adding, reply with the single word None.");
  std::vector<Piece> pieces;
  if (!ask_on_forks(engine, s, questions, close_turn, o.point_tokens, sampling, pieces)) return finish();
  // This can be less than the number of kinds: with room for only two forks, the first two kinds
  // are asked.
  out.asked = static_cast<int>(pieces.size());

  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out.tokens += pieces[i].tokens;
    std::string point = point_of(pieces[i].text);
    if (!point.empty()) out.additions.push_back({static_cast<int>(i), std::move(point), -1.0, false});
  }
  if (out.additions.empty()) return finish();

  // The readings all name the same sequence, so `read_checks` feeds them one after another and
  // cuts back in between; no check sees the point of another.
  if (o.min_yes > 0) {
    std::vector<Reading> readings;
    for (const Addition& a : out.additions)
      readings.push_back({s, ask_turn(tok,
                                      "Someone suggests adding this to your answer: \"" + a.text +
                                          "\" Is it correct, and does it add something your answer "
                                          "does not already say? Answer Yes or No.",
                                      close_turn)});
    std::vector<double> yes;
    if (!read_checks(readings, yes)) return finish();  // the points stay unchecked
    for (std::size_t k = 0; k < out.additions.size(); ++k) out.additions[k].p_yes = yes[k];
  }

  // Indices are sorted, not the additions, which stay in the order of the kinds: 0.9, 0.6, 0.3,
  // 0.8 gives 0, 3, 1, 2. The sort is stable so that unchecked points, all at -1.0, also keep that
  // order.
  std::vector<std::size_t> order(out.additions.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return out.additions[a].p_yes > out.additions[b].p_yes;
  });
  // A negative count would turn into a huge one in the cast.
  const std::size_t keep = static_cast<std::size_t>(std::max(o.keep, 0));
  std::vector<std::size_t> kept;
  for (std::size_t k : order) {
    if (kept.size() >= keep) break;
    const Addition& a = out.additions[k];
    if (o.min_yes > 0 && a.p_yes < o.min_yes) continue;
    // Only points already kept are compared, so of two similar ones the likelier stays, and a
    // rejected point does not block another.
    if (std::any_of(kept.begin(), kept.end(),
                    [&](std::size_t j) { return same_point(out.additions[j].text, a.text); }))
      continue;
    out.additions[k].kept = true;
    kept.push_back(k);
  }
  if (!kept.empty()) {
    out.appendix = "\n\n" + runtime::grammar::trim(o.heading);
    for (const Addition& a : out.additions)
      if (a.kept) out.appendix += "\n- " + a.text;
    out.text = answer + out.appendix;
  }
  return finish();
}

}  // namespace kelvo::reason
