// converge_prompt.h: the prompt from which a deliberation's final answer is
// written.
//
// Fed to a fresh fork of the run's trunk once the lines are ranked; the model
// writes the answer right after the assistant opener. The user turn reads:
//
//   [MEASURE]\n
//   Main basis: the approach "{name}": {idea}\n{text}\n\n          the winner
//   Also worth drawing on: the approach "{name}": {idea}\n{text}\n\n   per drawn-on line
//   Other approaches considered and set aside:\n                     only when any
//   - "{name}": {idea}[ Set aside because {reason}.][ Note: {last note}]\n
//   [/MEASURE]\n
//   {answer-shape sentence}\n{writing instruction} Organise it around my question ...
//
// Every field shown is quoted (quote.h) and inserted whole: the caller
// shortens texts. The direct form, used when every line failed, is only
// "Answer my question directly now." with the opener.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/prompts/seed.h"

namespace kelvo::runtime::grammar {

// The block that carries the lines; a reader of prompts (the scripted model)
// knows the final-answer prompt by kMeasureOpen and its winner by kMainBasis.
inline constexpr std::string_view kMeasureOpen = "[MEASURE]";
inline constexpr std::string_view kMeasureClose = "[/MEASURE]";
inline constexpr std::string_view kMainBasis = "Main basis: the approach \"";

// One line of thought as the convergence prompt shows it.
struct ConvergeLine {
  Seed seed;                       // `name` and `idea` are shown, `id` and `origin` never
  std::string text;                // the caller's excerpt; empty for set-aside lines
  std::vector<std::string> notes;  // in the order written; a set-aside line shows the last
  std::string reason;              // completes "Set aside because ..."; may be empty
};

// The opening increment of the answer. `direct` ignores every other argument;
// `blend` asks to weigh all lines together rather than build on the winner;
// `layout` is the answer shape the run asks for, empty for none.
std::string converge_turn(const ConvergeLine& winner, const std::vector<ConvergeLine>& drawn_on,
                          const std::vector<ConvergeLine>& set_aside, bool direct, bool blend,
                          std::string_view layout);

}  // namespace kelvo::runtime::grammar
