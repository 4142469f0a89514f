// part_prompts.h: the turns of a long answer written in parts.
//
//   longform_turn()             is this a long piece of writing or code? (Yes / No)
//   part_turn(outline, i)       writer i: write part i + 1 only
//   seam_turn(i, end, start)    do parts i + 1 and i + 2 join well? (Yes / No)
//   seam_repair_turn(i, ...)    rewrite the two passages as one
//
// `longform_turn` is a follow-up increment (it closes the assistant turn its
// sequence is in); the other three are opening increments fed to forks of the
// outline's sequence, whose assistant turn is closed. The model sees parts
// numbered from 1: index i is part i + 1. Titles, contracts and passages are
// quoted (quote.h) and never clipped here. The joining of the writers' texts
// is part_join.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/runtime/prompts/outline.h"

namespace kelvo::runtime::grammar {

// Phrases by which a reader of prompts (the scripted model) tells these turns
// apart and finds their pieces; the builders write them exactly.
inline constexpr std::string_view kPartPhrase = "Now write part ";
inline constexpr std::string_view kPartCodePhrase = "Write only the code";
inline constexpr std::string_view kLongformPhrase = "a long piece of writing or code";
inline constexpr std::string_view kSeamPhrase = "ends and part";
inline constexpr std::string_view kSeamHead = "Here is where part ";
inline constexpr std::string_view kRepairPhrase = "do not join well";
inline constexpr std::string_view kSeamEnd = "End of part ";
inline constexpr std::string_view kSeamStart = "Start of part ";
inline constexpr std::string_view kYesNoOnly = "Answer Yes or No only.";

// The writer's prompt for part `index` of `outline`, naming its neighbours.
// REQUIRES: index < outline.parts.size() (otherwise empty, and a debug build
// stops).
std::string part_turn(const Outline& outline, std::size_t index);

// Whether what was asked for is a long piece of writing or code.
std::string longform_turn();

// Whether `start` (the start of part index + 2) follows on from `end` (the end
// of part index + 1).
std::string seam_turn(std::size_t index, std::string_view end, std::string_view start);

// The request to rewrite `end` and `start` as one continuous passage.
std::string seam_repair_turn(std::size_t index, std::string_view end, std::string_view start);

}  // namespace kelvo::runtime::grammar
