// converge.h: the pieces of `Deliberator::converge` that are pure functions
// of the run's lines, kept apart so the prompt's contents can be tested
// without an engine.
//
//   std::int32_t b = converge_budget(8192, 2000, 1500, 2);       // 1430
//   ConvergeLists l = converge_lists(tok, run.lines, winner, run.drawn_on,
//                                    {b, std::min(480, b), true});
//   std::string prompt = grammar::converge_turn(l.basis, l.drawn_on, l.set_aside,
//                                               false, l.blend(answer_from), shape);
//
// The three lists:
//   basis      the winner: its text cut to `basis_tokens` (excerpt), its notes
//   drawn_on   each id of `drawn_on` in list order, every line of that id in
//              run order, except the winner and failed lines: text cut to
//              `drawn_tokens`
//   set_aside  every other line in run order that is not the winner, not
//              failed and not drawn on: no text, its notes (only with
//              `set_aside_notes`) and the set-aside phrase of its rejection
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/prompts/converge_prompt.h"
#include "engine/runtime/deliberator.h"

namespace kelvo {
class Tokenizer;
}

namespace kelvo::runtime {

// The excerpt budgets never go below or above these (tokens per text).
inline constexpr std::int32_t kConvergeMinExcerpt = 64;
inline constexpr std::int32_t kConvergeMaxExcerpt = 1600;

// Tokens per shown text: what the context leaves after the shared prompt,
// the answer reserve and 400 tokens of instructions, divided among the winner
// and the `drawn_on` ids (the winner's own id counts too), held to 64..1600.
std::int32_t converge_budget(std::int32_t context_max, std::int32_t prompt_tokens,
                             std::int32_t answer_reserve, std::size_t drawn_on_ids);

// Why a line was set aside, by its rejection code: "" for a line that is not
// rejected, one of three fixed phrases for "off_question", "unsound" and
// "vague", and a general phrase for every other code.
std::string_view set_aside_phrase(const Deliberator::Line& line);

// How much of each line the prompt shows.
struct ConvergeShape {
  std::int32_t basis_tokens = kConvergeMaxExcerpt;  // the winner's excerpt
  std::int32_t drawn_tokens = kConvergeMaxExcerpt;  // each drawn-on excerpt
  bool set_aside_notes = true;  // set-aside lines show their last note
};

struct ConvergeLists {
  grammar::ConvergeLine basis;
  std::vector<grammar::ConvergeLine> drawn_on;
  std::vector<grammar::ConvergeLine> set_aside;

  // The prompt weighs the lines together only when the request asks for a
  // blend and some line is drawn on.
  bool blend(std::string_view answer_from) const {
    return answer_from == "blend" && !drawn_on.empty();
  }
};

// REQUIRES: `winner` is an element of `lines`.
ConvergeLists converge_lists(const Tokenizer& tokenizer, const std::vector<Deliberator::Line>& lines,
                             const Deliberator::Line& winner,
                             const std::vector<std::int32_t>& drawn_on, const ConvergeShape& shape);

}  // namespace kelvo::runtime
