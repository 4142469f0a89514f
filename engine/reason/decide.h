// decide.h: choosing between courses of action: the options named
// (`Reasoner::options`), each played forward under a few situations and the
// outcomes read as good, mixed or bad (`Reasoner::rollout`), and a
// recommendation written from the results (`Reasoner::decide`).
//
//   reason::DecideOptions o;               // options named by the model, kScenarios
//   reason::Decision d = reason::Reasoner(engine).decide(conversation, o);
//   if (!d.answer.empty()) show(d.answer, d.options[d.chosen]);
//
// The grid of a rollout is option-major: the element for option o and
// situation s is at o x (situations) + s, and all of it exists before
// anything is written. Its prompts share the conversation's prefix, fed once
// through one Fan; they run in batches as large as the free sequences allow,
// each batch written together and its outcome questions fed in one call.
// An interrupt ends the loop and the grid keeps what was played (the rest
// has empty texts and zero probabilities, and counts as score 0).
//
// `options` throws std::runtime_error "options: the engine has no free
// sequence"; `rollout` throws std::invalid_argument "rollout: two or more
// options are needed" and passes the Fan's errors; `decide` throws only what
// those and the conversation check throw. Every sequence the calls make is
// released before they return or throw.
#pragma once

#include <string>
#include <vector>

#include "engine/base/engine.h"

namespace kelvo::reason {

// The situations used when a caller gives none, by index.
extern const std::vector<std::string> kScenarios;

// One option played forward under one situation.
struct Rollout {
  int option = 0;
  int scenario = 0;
  std::string text;  // empty when it never ran
  double good = 0, mixed = 0, bad = 0;  // normalised over the three; all 0 when it never ran
  double score = 0;  // good + 0.5 x mixed
};

struct Rollouts {
  std::vector<Rollout> rollouts;  // option-major grid
  std::vector<double> scores;     // per option, weighted over the situations
  std::vector<double> worst;      // per option, its lowest score
  int best = -1;                  // the recommended option
  int differs = -1;               // the situation under which the options differ most
  double seconds = 0;
  int tokens = 0;                 // written for the rollout texts
  EngineStats engine;             // of the call (call_stats)
};

struct RolloutOptions {
  std::vector<std::string> options;    // at least two
  std::vector<std::string> scenarios;  // empty: kScenarios
  std::vector<double> weights;         // per situation; used only when one per situation
  int max_tokens = 96;                 // budget of one rollout text
  Sampling sampling;
};

struct DecideOptions {
  std::vector<std::string> options;    // empty: named by `Reasoner::options`
  std::vector<std::string> scenarios;  // passed to rollout
  std::vector<double> weights;         // passed to rollout
  int max_options = 4;                 // asked for when naming them
  int rollout_tokens = 96;
  int answer_tokens = 500;
  std::string guidance;                // added after the answer instruction
  Sampling sampling;                   // rollout texts and the answer
};

struct Decision {
  std::vector<std::string> options;  // considered
  Rollouts rollouts;                 // empty with fewer than two options
  int chosen = -1;                   // rollouts.best
  std::string answer;                // the recommendation; empty when none was written
  double seconds = 0;
  int tokens = 0;                    // rollout texts and the answer
};

}  // namespace kelvo::reason
