// store_outcomes.h: the arithmetic of playbook outcomes and learned weights.
//
// When an advisor's run uses a playbook, its outcome row records the share
// of surviving lines seeded by the playbook and a score for how the
// playbook's line fared. One weight per advisor and playbook compares the
// playbook's score per share with the rate of all outcomes of all advisors:
//
//   g = (S_all + pseudo) / (E_all + pseudo)      global rate
//   r = (S + pseudo × g) / (E + pseudo)          the playbook's, pulled to g
//   w = r / g                                    1 below minTrials outcomes,
//                                                then clamped to [floor, ceiling]
//
// The rows live in `playbook_outcomes`; the Store operations that keep them
// are declared in database.h. Everything here is pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/protocol/json/json.h"

namespace kelvo::app {

struct Outcomes {
  static constexpr double pseudo = 20.0;
  static constexpr std::int64_t minTrials = 8;
  static constexpr double floor = 0.8;
  static constexpr double ceiling = 1.25;

  // 0 when not won; else 1.0, or 0.5 after a think-deeper, halved once more
  // by a judge verdict "single". So 0, 0.25, 0.5 or 1.0.
  static double score(bool won, bool deeper, const std::optional<std::string>& judge);

  // Of the lines of a result's `branches` that survived (status not
  // "failed", rejected not true), the fraction whose origin is "playbook";
  // absent when none survived or `branches` is not an array.
  static std::optional<double> share(const json::Value& branches);

  // 1 below minTrials or when not finite; exactly `floor` below it; else
  // min(w, ceiling) rounded to three decimals, halves away from zero.
  static double weight(std::int64_t trials, double score, double expected, double globalScore,
                       double globalExpected);
};

// `x` rounded to `places` decimals, halves away from zero.
double roundedTo(double x, int places);

}  // namespace kelvo::app
