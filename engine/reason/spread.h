// spread.h: many complete answers sampled in parallel from one prompt, and
// the vote among them (`Reasoner::spread`).
//
//   reason::SpreadOptions o;
//   o.samples = 8;
//   o.calculator = true;        // values of working that ends in " =" are filled in
//   o.force_answer = true;      // "Final answer:" is written into a sample out of budget
//   reason::Outcome out = reason::Reasoner(engine).spread(conversation, o);
//   if (out.winner >= 0) use(out.text, reason::agreement_name(out.agreement));
//   if (out.sequence != -1) engine.release(out.sequence);  // only with keep_winner
//
// Every sample is a fork of one base sequence that holds the prompt prefix
// all samples share; each gets only its own prompt rest fed, all of a round
// in one feed, and all live samples advance in one `step_speculative` per
// step. Samples are launched in rounds of `samples`; the call stops early
// when the vote is decided, when the caller's `accept` passes a finished
// answer, at the time budget, or when the engine is interrupted.
//
// Failures before sampling starts throw: the conversation check
// ("spread: the conversation must end with a user message"), "spread: the
// engine has no free sequence" (std::runtime_error), and "The conversation is
// longer than this model's context allows." (std::runtime_error). Once
// sampling runs, every stop, an interrupt included, returns an Outcome whose
// `stopped_by` names it. Errors of the engine, the tokenizer, the caller's
// functions and the label readers pass through. On every exit all sequences
// the call made are released, except `Outcome::sequence`, which the caller
// releases.
//
// Runs on the caller's thread; the caller's functions are called there,
// synchronously, in sample order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/engine.h"
#include "engine/reason/vote.h"

namespace kelvo::reason {

struct SpreadOptions {
  int samples = 8;          // per round; clamped to 1..64
  int max_tokens = 1024;    // token budget of one sample
  Sampling sampling;        // of every sample
  std::vector<std::string> variants;  // a non-plain sample i gets variants[i % size]
  std::string prefill;      // appended after the rendered prompt
  bool compact = false;     // append the compact-working instruction
  int plain_samples = 0;    // the first this many samples get the bare prompt
  int plain_weight = 1;     // vote weight of a plain sample with a result; below 1 counts as 1
  int plain_max_tokens = 0;  // budget of plain samples when above 0
  int stagger_tokens = 0;   // above 0: the first round's non-plain samples wait
  bool calculator = false;  // fill values of calculations ending in " ="
  bool calculator_hint = true;       // with `calculator`, tell the model in the prompt
  bool calculator_on_plain = false;  // plain samples use the calculator too
  std::string calculator_text;       // replaces kArithmeticNote when not empty
  std::function<std::string(const std::string&)> evaluate;  // the caller's values
  std::string evaluate_on = "=";     // characters of new text that call `evaluate`
  std::string result_marker = "Final answer:";
  std::function<std::string(const std::string&)> key_of;  // replaces the marker's key
  std::function<bool(const std::string&)> accept;         // acceptance of a finished text
  std::vector<std::string> checks;  // yes/no questions asked of every finished sample
  bool ask_agreement = false;  // group results-free answers by asking the samples
  int lead_margin = 2;         // margin of an early stop inside a round; 0: none
  int rounds = 1;              // clamped to 1..8
  bool refill = false;         // one round; a finished sample is replaced, up to samples x rounds
  double budget_seconds = 0;   // wall-clock budget; 0: none
  bool force_answer = false;   // write the marker into a sample out of budget
  int answer_tokens = 32;      // tokens after a forced marker; below 1 counts as 1
  bool thinking = false;       // prompt with thinking on; answers split at "</think>"
  int thinking_tokens = 0;     // thinking budget; 0: none
  std::string effort;          // reasoning-effort word for the chat template
  int speculative = 4;         // samples forked speculatively; 0 or less: none
  bool primary = false;        // sample 0 alone speculates and is always completed
  bool primary_plain = false;  // the primary sample gets the bare prompt
  bool keep_winner = false;    // leave the winner's sequence alive (Outcome::sequence)
  std::function<void(int, const std::string&)> on_text;  // (sample, decoded piece)
  std::int32_t keep = -1;      // a sequence whose tokens may start the prompt; -1: none
};

struct Outcome {
  std::int32_t winner = -1;  // index into `candidates`; -1: none
  std::string text;          // the winner's answer text
  Agreement agreement = Agreement::none;
  std::int32_t winner_votes = 0;
  std::int32_t runner_up_votes = 0;
  // "all_done", "lead", "decided", "accepted", "budget" or "interrupted".
  std::string stopped_by;
  std::vector<Candidate> candidates;  // candidate i is sample i, in launch order
  int rounds = 0;                     // rounds started
  bool first_agrees = false;          // sample 0 finished and is in the winner's group
  double seconds = 0;
  double first_seconds = 0;  // until the first round's prompts were fed
  int prompt_tokens = 0;     // the longest prompt
  int shared_tokens = 0;     // common to all prompts
  int reused_tokens = 0;     // taken over from `keep`
  int tokens = 0;            // generated by all samples
  EngineStats engine;        // of this call (call_stats)
  std::int32_t sequence = -1;  // the winner's sequence, the caller's to release; -1: none
};

// The text that closes a thinking block cut at its budget, in the layout of
// the tokenizer's model (Qwen4 or ChatML).
const char* thinking_end_text(bool qwen4);

// The part of an answer an agreement question quotes: the trimmed text, or
// its last paragraph when that runs more than 40 bytes past the blank line;
// at most its last 400 bytes, then starting after the first ". " in them
// when text follows it, and never inside a UTF-8 character.
std::string agreement_excerpt(const std::string& text);

}  // namespace kelvo::reason
