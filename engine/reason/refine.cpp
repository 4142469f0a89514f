// refine.cpp: conditions, the draft, reviews on forks, the checks on the
// answer's own sequence and the rewrite.
#include "engine/reason/refine.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "engine/base/tokenizer.h"
#include "engine/reason/calculator.h"
#include "engine/reason/chat_templates.h"
#include "engine/reason/reasoner.h"
#include "engine/runtime/answer_keys.h"

namespace kelvo::reason {
namespace {

// The flaw a review reports: the rest of the line after its first "flaw:"
// (any case), cleaned; empty when there is none or it says "none...".
std::string flaw_of(const std::string& review) {
  // The position is found in a lower-case copy but used on the original, so ascii_lower has to
  // keep the length of the text.
  const std::size_t at = ascii_lower(review).find("flaw:");
  if (at == std::string::npos) return {};
  // The 5 is the length of "flaw:". In "Checked.\nFLAW: x" the tag is found at 9 and the text
  // starts at 14.
  const std::size_t from = at + 5;
  const std::size_t end = review.find('\n', from);
  std::string text = clean(review.substr(from, end == std::string::npos ? std::string::npos : end - from));
  // The test runs on the cleaned text and looks at its beginning only, so "None." and "none of the
  // above" both mean that no flaw was found.
  if (text.empty() || ascii_lower(text).starts_with("none")) return {};
  return text;
}

}  // namespace

// Each entry is put into the middle of the review question, between a colon and a full stop, so it
// has to be a phrase without its own end mark. Changing the order changes the meaning of
// Flaw::row.
const std::vector<std::string> kLenses = {
    "a calculation that is wrong",
    "a number or condition from my question that was misread or left out",
    "a step that does not follow from the steps before it",
    "a case or possibility that was not considered",
    "a final answer that does not answer exactly what I asked, or is not in the form I asked for",
};

std::vector<std::string> Reasoner::conditions(const std::vector<ChatMessage>& conversation, int count,
                                              int max_tokens) {
  check_conversation(conversation, "conditions");
  const Tokenizer& tok = engine.tokenizer();
  // The same limit goes into the prompt and into the reading of the reply: 0 becomes 1, 20 becomes
  // 12, and lines beyond it are dropped if the model writes more.
  const int n = std::clamp(count, 1, 12);
  Releaser held(engine);
  const std::int32_t s = engine.create();
  if (s == -1) throw std::runtime_error("conditions: the engine has no free sequence");
  // Added only after the check for -1, so the Releaser never gets an invalid id; from here on each
  // return and exception gives the sequence back.
  held.ids.push_back(s);
  const std::string ask =
      "Do not solve this. List what a correct answer must satisfy: every condition stated in my "
      "question, and exactly what is asked for and in what form. One per line, each line starting "
      "with 'Condition:'. At most " +
      std::to_string(n) + " lines.";
  if (!engine.feed(s, prompt_with(tok, conversation, ask))) return {};
  std::vector<Piece> pieces(1);
  pieces[0].sequence = s;
  pieces[0].max_tokens = max_tokens;
  // An interrupt gives an empty list even if some lines were already written, so a caller cannot
  // tell it from a reply without conditions.
  if (!write_pieces(engine, pieces, with_bans(Sampling{}, tok, false))) return {};
  return tagged_lines(pieces[0].text, "Condition:", n);
}

// Gives one question per condition in the same order, so an answer's index is also the
// condition's. The condition is inserted word for word.
std::vector<std::string> Reasoner::check_questions(const std::vector<std::string>& conditions) {
  std::vector<std::string> out;
  out.reserve(conditions.size());
  for (const std::string& c : conditions)
    out.push_back("Does your answer satisfy this condition: " + c + "? Answer Yes or No.");
  return out;
}

Refined Reasoner::refine(const std::vector<ChatMessage>& conversation, const RefineOptions& o) {
  check_conversation(conversation, "refine");
  // Started before the sequence is made, so it covers the draft as well as all that refine_from
  // does.
  const CallMeter meter(engine);
  const Tokenizer& tok = engine.tokenizer();
  const Sampling main = with_bans(o.sampling, tok, false);
  Sampling second = main;
  // This sampling is for the single step that follows a filled-in value. It starts from the main
  // banned list.
  if (o.calculator) second.banned = no_digits(main.banned);
  Releaser held(engine);
  const std::int32_t s = engine.create();
  if (s == -1) throw std::runtime_error("refine: the engine has no free sequence");
  held.ids.push_back(s);
  std::string instruction;
  if (o.compact) instruction = kCompactWorking;
  // The joining space is needed only when the compact note stands before it. With neither option
  // the instruction stays empty and the prompt is the bare conversation.
  if (o.calculator) instruction += std::string(o.compact ? " " : "") + kArithmeticNote;
  std::vector<Piece> pieces(1);
  pieces[0].sequence = s;
  pieces[0].max_tokens = o.answer_tokens;
  // The order matters: an interrupted feed skips the writing. Either way the text so far becomes
  // both draft and answer, the sequence is released even under keep_sequence, and the token count
  // stays 0.
  if (!engine.feed(s, prompt_with(tok, conversation, instruction)) ||
      !write_pieces(engine, pieces, main, o.calculator ? &second : nullptr)) {
    Refined out;
    out.draft = out.answer = pieces[0].text;
    out.seconds = meter.seconds();
    return out;
  }
  // This has to happen before the call, since an exception in refine_from would otherwise have the
  // sequence released twice.
  held.ids.clear();  // refine_from owns it now
  // A draft that ran out of budget has no end token in its sequence, so the following questions
  // must first close the assistant's turn.
  Refined out = refine_from(s, pieces[0].text, o, /*close_turn=*/!pieces[0].ended);
  out.tokens += pieces[0].tokens;
  // These replace the figures of refine_from, whose own meter started only after the draft.
  out.engine = meter.stats();
  out.seconds = meter.seconds();
  return out;
}

// The caller's sequence must already hold the end token of the answer, because the questions
// appended here do not close the turn. Ownership passes to this call.
Refined Reasoner::refine(std::int32_t sequence, const std::string& draft, const RefineOptions& options) {
  return refine_from(sequence, draft, options, /*close_turn=*/false);
}

// Works in stages on one sequence: reviews run on forks of it, checks read from it, and only the
// rewrite request extends it. A stage that leaves nothing to do ends the call through finish().
Refined Reasoner::refine_from(std::int32_t s, const std::string& draft, const RefineOptions& o,
                              bool close_turn) {
  const CallMeter meter(engine);
  const Tokenizer& tok = engine.tokenizer();
  const Sampling main = with_bans(o.sampling, tok, false);
  Sampling second = main;
  if (o.calculator) second.banned = no_digits(main.banned);
  Refined out;
  // The answer starts as the draft, so an early exit at any stage already has a valid result.
  out.draft = out.answer = draft;
  Releaser own(engine);
  own.ids.push_back(s);
  // The common normal exit. Clearing the list passes the sequence to the caller; without
  // keep_sequence, or when an exception skips this, the Releaser gives it back.
  const auto finish = [&]() {
    if (o.keep_sequence && !own.ids.empty()) {
      out.sequence = own.ids.front();
      own.ids.clear();
    }
    out.engine = meter.stats();
    out.seconds = meter.seconds();
    return out;
  };

  std::vector<std::string> questions;
  for (const std::string& lens : o.lenses.empty() ? kLenses : o.lenses)
    questions.push_back(
        "Review your answer above for one kind of mistake only: " + lens +
        ". If you find such a mistake, reply with one line that starts with 'Flaw:' and says what is "
        "wrong and what it should be. If there is none, reply with the single word None.");
  std::vector<Piece> pieces;
  if (!ask_on_forks(engine, s, questions, close_turn, o.review_tokens, main, pieces)) return finish();
  // This can be smaller than the number of questions when forks run out. The pieces are the first
  // questions in order, so the index below is the lens's row.
  out.asked = static_cast<int>(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    out.tokens += pieces[i].tokens;
    std::string text = flaw_of(pieces[i].text);
    if (!text.empty()) out.flaws.push_back({static_cast<int>(i), std::move(text), -1.0, false});
  }
  if (out.flaws.empty()) return finish();

  if (o.min_yes > 0) {
    std::vector<Reading> readings;
    // One reading per flaw in the same order, so that yes[k] belongs to flaws[k]. Repeated texts
    // are asked again, since duplicates are removed only later.
    for (const Flaw& f : out.flaws)
      readings.push_back({s, ask_turn(tok,
                                      "A reviewer of your answer says: \"" + f.text +
                                          "\" Is the reviewer right? Answer Yes or No.",
                                      close_turn)});
    std::vector<double> yes;
    if (!read_checks(readings, yes)) return finish();  // the flaws stay unconfirmed
    for (std::size_t k = 0; k < out.flaws.size(); ++k) {
      out.flaws[k].p_yes = yes[k];
      // The limit itself confirms: with 0.5 a reading of 0.5 is kept and 0.49 is not.
      out.flaws[k].kept = yes[k] >= o.min_yes;
    }
  } else {
    for (Flaw& f : out.flaws) f.kept = true;
  }

  std::vector<std::string> kept;
  // Two lenses may report the same text. It enters the request once, at its first place, while
  // both flaws stay marked as kept in the result.
  for (const Flaw& f : out.flaws)
    if (f.kept && std::find(kept.begin(), kept.end(), f.text) == kept.end()) kept.push_back(f.text);
  if (kept.empty()) return finish();

  std::string request = "Reviewers found this in your answer:";
  for (const std::string& k : kept) request += "\n- " + k;
  request += "\nWrite your answer again in full with this corrected, in the same form as before.";
  // The true has the turn markers encoded as special tokens instead of plain text, which a new
  // user turn depends on.
  if (!engine.feed(s, tok.encode(ask_turn(tok, request, close_turn), true))) return finish();
  std::vector<Piece> rewrite(1);
  rewrite[0].sequence = s;
  rewrite[0].max_tokens = o.answer_tokens;
  // When interrupted, the partial rewrite is discarded: the draft stays the answer and the
  // rewrite's tokens are not counted.
  if (write_pieces(engine, rewrite, main, o.calculator ? &second : nullptr)) {
    out.tokens += rewrite[0].tokens;
    // An empty rewrite must not replace a usable draft, though its tokens are still added.
    if (!rewrite[0].text.empty()) {
      out.answer = rewrite[0].text;
      out.rewritten = true;
    }
  }
  return finish();
}

}  // namespace kelvo::reason
