// judge.h: reading the judge's verdict from the label probabilities of its
// two orderings (the command itself is `Deliberator::judge`, judge.cpp).
//
// The judge asks the model which of two answers is better, once with the
// deliberated answer shown as A and once shown as B, and reads the
// probabilities of the labels A, B and T (a tie) after each. Averaging per
// answer over both orderings cancels a preference for a position:
//
//   p_deliberation = (first.a + second.b) / 2
//   p_single       = (first.b + second.a) / 2
//   p_tie          = (first.t + second.t) / 2
//
//   verdict  "deliberation"  p_deliberation - p_single > 0.1 and p_deliberation > p_tie
//            "single"        p_single - p_deliberation > 0.1 and p_single > p_tie
//            "tie"           otherwise
//
// `consistent`: both orderings alone name the same winner, where within one
// ordering the deliberated answer wins when its probability is at least each
// of the other two, else the single-pass answer when at least the tie's, else
// the tie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::runtime {

// Label probabilities of one ordering, by position.
struct JudgeReading {
  double a = 0;  // the answer shown first
  double b = 0;  // the answer shown second
  double t = 0;  // a tie
};

struct JudgeVerdict {
  std::string verdict;  // "deliberation", "single" or "tie"
  double p_deliberation = 0;
  double p_single = 0;
  double p_tie = 0;
  bool consistent = false;
};

// The verdict of `first` (deliberated answer as A) and `second` (as B).
JudgeVerdict judge_verdict(const JudgeReading& first, const JudgeReading& second);

// The reading of label log-probabilities in the order A, B, T; empty when
// fewer than three came back or any is not finite (the model gave nothing to
// judge by, which is no tie).
std::optional<JudgeReading> judge_reading(const std::vector<float>& logprobs);

}  // namespace kelvo::runtime
