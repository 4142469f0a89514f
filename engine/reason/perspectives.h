// perspectives.h: a question looked at from several given points of view at
// once, each view judging the others' claims, and one answer written from
// what they support, what is contested and what only one of them saw
// (`Reasoner::perspectives`).
//
//   reason::PerspectiveOptions o;
//   o.views = {"from the point of view of cost", "for what could go wrong"};
//   reason::Perspectives p = reason::Reasoner(engine).perspectives(conversation, o);
//   show(p.answer);          // empty when no claim came out, or on an interrupt
//
// Every view's sequence is a fork of one shared prefix; the views are written
// together; each claim is put to every other view as a Yes/No question read
// on that view's own sequence; the final writer continues the shared prefix.
// Throws std::invalid_argument "perspectives: two or more views are needed"
// (before anything is fed) and the conversation check's error;
// std::runtime_error "perspectives: the engine has too few free sequences for
// the views" (after the prefix was fed), and the frame's errors ("The
// conversation is longer than this model's context allows.", "the engine has
// no free sequence"). An interrupt is no error: the record as filled so far
// comes back. Every sequence is released before the call returns.
#pragma once

#include <string>
#include <vector>

#include "engine/base/engine.h"

namespace kelvo::reason {

struct PerspectiveOptions {
  std::vector<std::string> views;  // at least two; each completes "Look at my question only ..."
  int view_tokens = 400;           // budget of one view's analysis
  int claims = 3;                  // 'Claim:' lines asked for per view (at least one is read)
  double agree_at = 0.6;           // a Yes probability at or above confirms a claim
  double dispute_at = 0.4;         // at or below disputes it
  bool answer = true;              // write the final answer
  int answer_tokens = 700;
  std::string instruction;         // added after the final instruction
  bool compact = false;            // ask every view to keep its working compact
  Sampling sampling;
};

struct Claim {
  enum class Kind : int { agreed = 0, contested = 1, one_view = 2 };
  int view = 0;                  // the view whose analysis made the claim
  std::string text;
  std::vector<double> verdicts;  // per view: its Yes probability; -1.0 where none was read
  int agree = 0;                 // verdicts at or above agree_at
  int dispute = 0;               // judged verdicts at or below dispute_at
  Kind kind = Kind::one_view;
};

struct Perspectives {
  std::vector<std::string> analyses;  // per view
  std::vector<Claim> claims;          // in view order, then line order
  std::string notes;                  // the sections the final writer reads
  std::string answer;                 // empty when none was written
  double seconds = 0;
  int tokens = 0;                     // written by the views and the final writer
  EngineStats engine;                 // of this call (call_stats)
};

}  // namespace kelvo::reason
