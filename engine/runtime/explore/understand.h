// understand.h: the pure steps of the opening reply (`Deliberator::understand`,
// understand.cpp).
//
// The opening, in order (the trunk is the run's main sequence):
//
//   trunk     fork of the draft, else of the retained prefix, else a new one
//   prompt    length check; fingerprint; the uncovered part fed; a new retained
//             prefix forked at the stable point
//   baseline  a fork answering "[ANSWER]\n" in one pass, when sequences spare
//   opening   "[ANSWER]" / "[PROPOSE]" / "[CLARIFY]": forced by the effort, or
//             the model's choice by next-token logits
//   proposal  one line; then the automatic playbook choice
//   [FORK]    fixed approaches written back, then model approaches: a forced
//             `approach_open`, a name stream, an idea stream, " [/APPROACH]\n";
//             beyond the forced count the model may close the block
//   close     "<|im_end|>\n"; `propose.done`, `fork`; one line per approach
//
// The events the opening sends, in order:
//
//   propose.delta {text, n}*    every piece of the opening reply, fed or written
//   [warning no_room_for_lines] | [warning fewer_lines {got, want}]
//   [playbook.auto] | [warning playbook_choice_failed]
//   propose.done {text, tokens, mode "deliberate"}
//   fork {source, seeds [{id, strategy, hypothesis, origin}], [seeds_left_out]}
//
// An answer-now request from the prompt feeding on abandons the opening for a
// direct answer (reason "answer_now"); a stop passes through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/prompts/seed.h"

namespace kelvo::runtime {

// FNV-1a 64 over the prompt's token ids, each as 4 bytes, little-endian.
std::uint64_t prompt_fingerprint(const std::vector<std::int32_t>& tokens);

// How many approaches the [FORK] block gets.
struct LineCaps {
  std::int32_t lines = 0;   // approaches in all; below 2 nothing is explored
  std::int32_t fit = 0;     // fixed approaches written into the block
  std::int32_t forced = 0;  // approaches opened without asking the model
  std::int32_t want = 0;    // `lines` before the memory cut
  bool fewer = false;       // the cut deserves a `fewer_lines` warning (got = lines)
};

// The caps for the resolved effort ("deep" allows 8 lines and forces 4,
// others 4 and 2), the request's `max_lines`, the free sequences (prefix
// sequences included) and the number of fixed approaches. Two sequences stay
// free beyond the lines; below 4 free the lines shrink without a warning.
LineCaps line_caps(bool deep, std::int32_t max_lines, std::int32_t free, std::int32_t fixed);

// The advisor-seat rule: when the fixed approaches mix advisor approaches
// (origin "advisor") with others, at least two fit and the others alone would
// take every slot, the first advisor approach moves into the last slot that
// fits: the first fit - 1 others, the first advisor, the other others, the
// other advisors. Otherwise the order is kept.
void seat_advisor(std::vector<Seed>& fixed, std::int32_t fit);

// The idea of a model approach, from the idea stream's kept text: trimmed; a
// text that does not end a sentence is cut at its last ";" or "," past the
// middle, loses trailing ",", ":" and ";" and gets "…"; a leading list marker
// ("3." "2)" "*" "-") goes. Empty: "Approach the question as \"<name>\"
// suggests.".
std::string tidy_idea(std::string_view text, std::string_view name);

}  // namespace kelvo::runtime
