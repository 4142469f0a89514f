// board_prompt.h: the board of peers' notes shown to a line between steps.
//
// The increment, after the line's own generation:
//
//   <|im_end|>\n<|im_start|>user\n
//   [BOARD]\n
//   - {peer name}: {peer note}\n        one line per peer, in the order given
//   [/BOARD]\n
//   These are findings from colleagues ... "{own name}" ... Write in the language of the question.
//   <|im_end|>\n{assistant opener}
//
// It is the alternative to `continue_turn` (line_prompts.h) for runs that
// exchange notes. The caller picks the peers (at most `board_peers`) and passes
// notes already joined by `note_text`; every name and note is quoted here,
// nothing is trimmed, clipped or reordered.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/runtime/prompts/seed.h"

namespace kelvo::runtime::grammar {

inline constexpr std::string_view kBoardOpen = "[BOARD]";  // also how prompt readers spot a board
inline constexpr std::string_view kBoardClose = "[/BOARD]";

// The follow-up increment showing `peers` (approach and latest note) to the
// line working on `seed`.
std::string board_turn(const Seed& seed, const std::vector<std::pair<Seed, std::string>>& peers);

}  // namespace kelvo::runtime::grammar
