// refine.h: what a correct answer must satisfy (`Reasoner::conditions`,
// `Reasoner::check_questions`), and an answer reviewed for one kind of
// mistake at a time on forks of its sequence, the reported flaws confirmed
// by Yes/No readings and the answer written again with them corrected
// (`Reasoner::refine`, `Reasoner::refine_from`).
//
//   reason::RefineOptions o;                 // the five lenses of kLenses
//   o.calculator = true;                     // the draft and the rewrite fill in values
//   reason::Refined r = reason::Reasoner(engine).refine(conversation, o);
//   show(r.answer);                          // r.rewritten: the flaws were corrected
//
// `refine_from` owns the sequence it is given and releases it on every exit
// unless `keep_sequence` hands it back in `Refined::sequence` (whenever
// `refine_from` ran). The checks leave that sequence as it was; the rewrite
// extends it. No engine failure inside `refine_from` is an error: a failed
// fork shortens the reviews, an interrupt or a failed check ends the call
// with the draft as the answer and the flaws found so far (an engine error
// thrown during the checks passes through).
//
// `conditions` and `refine` throw the conversation check's error and
// std::runtime_error "conditions: the engine has no free sequence" /
// "refine: the engine has no free sequence".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/engine.h"

namespace kelvo::reason {

// The kinds of mistake reviewed when a caller gives none; a flaw's `row`
// indexes the list used.
extern const std::vector<std::string> kLenses;

struct RefineOptions {
  std::vector<std::string> lenses;  // empty: kLenses
  int review_tokens = 160;          // budget of one review
  int answer_tokens = 700;          // budget of the draft and the rewrite
  double min_yes = 0.5;             // least Yes that confirms a flaw; 0 or below: no checks
  Sampling sampling;                // draft, reviews and rewrite
  bool compact = false;             // the draft prompt asks for compact working
  bool calculator = false;          // the draft prompt names the calculator; values filled in
  bool keep_sequence = false;       // hand the answer's sequence back
};

struct Flaw {
  int row = 0;          // lens whose review reported it
  std::string text;     // cleaned
  double p_yes = -1.0;  // -1: not checked
  bool kept = false;    // confirmed, in the rewrite request
};

struct Refined {
  std::string answer;         // the rewrite when it wrote text, else the draft
  std::string draft;          // the answer reviewed
  bool rewritten = false;
  int asked = 0;              // reviews run
  std::vector<Flaw> flaws;    // in lens order
  double seconds = 0;
  int tokens = 0;             // draft (refine only), reviews and rewrite
  EngineStats engine;         // of the call (call_stats)
  std::int32_t sequence = -1;  // with keep_sequence: the answer's sequence, the caller's to release
};

}  // namespace kelvo::reason
