// opening_reply.h: the tags of the opening reply and its [FORK] block.
//
// The model opens every question with one of
//
//   [ANSWER] {the answer}
//   [PROPOSE] {one or two sentences}
//   [FORK]
//   [APPROACH id=1 name="cost-first"] {one sentence: the idea} [/APPROACH]
//   [APPROACH id=2 name="risk-first"] ... [/APPROACH]
//   [/FORK]
//
// (older replies wrote [SEED id=1 strategy=...] ... [/SEED] entries). The run
// forces `approach_open(k)` into the reply to make the model name approach k,
// writes fixed approaches back with `fork_text`, and falls back on
// `synthesise_seeds` when a question yields no approaches. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/prompts/seed.h"

namespace kelvo::runtime::grammar {

inline constexpr std::string_view kAnswerTag = "[ANSWER]";
inline constexpr std::string_view kAnswerClose = "[/ANSWER]";
inline constexpr std::string_view kProposeTag = "[PROPOSE]";
inline constexpr std::string_view kClarifyTag = "[CLARIFY]";  // an opening reply that asks back
inline constexpr std::string_view kForkTag = "[FORK]";
inline constexpr std::string_view kForkClose = "[/FORK]";
inline constexpr std::string_view kApproachClose = "[/APPROACH]";
// How approach_open begins and ends (the number goes between).
inline constexpr std::string_view kApproachOpenLead = "[APPROACH id=";
inline constexpr std::string_view kApproachNameOpen = " name=\"";

// A [FORK] block read back by `parse_fork`.
struct ParsedFork {
  bool ok = false;            // at least one usable entry
  unsigned format = 0;        // 0 none looked for, 1 seed entries, 2 approach entries
  std::string proposal;       // the text before the block, without "[PROPOSE]"
  std::int32_t horizon = 0;   // "horizon=" of the header, 0 when absent
  std::vector<Seed> seeds;
  std::string error;          // empty on success
};

// The forced opening of approach entry `id`: "[APPROACH id=" id " name=\"".
std::string approach_open(std::int32_t id);

// `seeds` as a [FORK] block: one entry line per seed, names and ideas as they
// are; ends with "[/FORK]" and no line break.
std::string fork_text(const std::vector<Seed>& seeds);

// The answer after "[ANSWER]", its first "[/ANSWER]" removed and trimmed;
// empty when the text has no "[ANSWER]" or forks anywhere.
std::string direct_answer(std::string_view text);

// Reads the first [FORK] block of `text`, at most `max_entries` entries (at
// least one). Failures are reported in `error` with the exact messages
// "no [FORK] block", "unterminated [FORK" and
// "[FORK] block contains no usable entries".
ParsedFork parse_fork(std::string_view text, std::int32_t max_entries);

// `count` (at least 1) fallback approaches for `question`, cycling through four
// generic ones ("first-principles-minimal", "first-principles-minimal-2" ...).
std::vector<Seed> synthesise_seeds(std::string_view question, std::int32_t count);

}  // namespace kelvo::runtime::grammar
