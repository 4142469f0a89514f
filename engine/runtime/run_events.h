// run_events.h: the conventions every run event follows.
//
// Envelope (Ctx::ev, run_state.h): `type`, `run`, `t`, then the event's own
// members in a fixed order; replays compare streams byte for byte, so the
// order of `set` calls in an emitter is part of the format.
//
// Values: ids and counts are integral numbers; probabilities, scores, weights
// and entropies go through `round4`, seconds through `round3` (round half
// away from zero of x * 10^k, divided back), and are written as non-integral
// numbers even when whole; a value that does not exist is null; a flag that
// is only ever true is left out when false.
//
// Order of a deliberation:
//   meta, cycle.start, [warning script_restricted], [warning history_trimmed],
//   the opening (propose.*, direct / playbook.auto / fork), the rounds
//   (round.start, branch.*, baseline.done), between rounds (note, score,
//   prune, board), the final ranking (score, collapse), the answer
//   (outline, reflect.*), [memory.suggest], result.
// A stop or an escaping answer-now ends the stream with `stopped`, a failure
// with `error`; nothing of the command follows its ending event.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"
#include "engine/runtime/deliberator.h"

namespace kelvo::runtime {

// round(x * 10^4) / 10^4 and round(x * 10^3) / 10^3, halves away from zero.
double round4(double x);
double round3(double x);

// The fixed message of a warning code; empty for a code whose message is
// built from numbers (`fewer_lines`, `fewer_branches`) or that is unknown.
//
//   script_restricted   (+ detail)     all_lines_failed
//   history_trimmed     (+ dropped)    fanout_fallback       (+ detail)
//   no_room_for_lines                  playbook_choice_failed (+ detail)
//   checks_unavailable  (+ detail)     comparison_fallback   (+ detail)
std::string_view warning_message(std::string_view code);
// "Memory is tight, so I am exploring at most <got> approaches."
std::string fewer_lines_message(std::int32_t got);
// "Memory allows <n> at once; the rest were left out."
std::string fewer_branches_message(std::int32_t n);

// A `warning` event: the envelope, `message`, `code`; the caller appends the
// code's further members and emits it.
json::Value warning_event(const Deliberator::Ctx& ctx, std::string_view code,
                          std::string_view message);

// The name of a run stage in `error` events: "understand" for 1, "explore"
// for 2, "converge" otherwise (also for idle and converge).
const char* stage_name(int stage);

// The prefix of failures without their own code, by command: "The
// deliberation failed: " (deliberate), "Rebuilding the answer failed: "
// (reconverge), "Thinking deeper failed: " (think_deeper), "The studio
// failed: " (studio); empty for other commands.
std::string_view failure_prefix(std::string_view command);

// `error` {message, code, stage} and `stopped` {partial_answer}.
json::Value error_event(const Deliberator::Ctx& ctx, std::string_view message,
                        std::string_view code, std::string_view stage);
json::Value stopped_event(const Deliberator::Ctx& ctx, std::string_view partial_answer);

// `reflect.delta` {text, n}: a piece of the answer covering `n` tokens.
json::Value reflect_delta_event(const Deliberator::Ctx& ctx, std::string_view text,
                                std::int32_t n);
// The delta callback of an answer stream: appends each piece to the run's
// partial answer and sends it as `reflect.delta`. `ctx` must outlive the
// stream.
std::function<void(const std::string&, std::int32_t)> answer_deltas(const Deliberator::Ctx& ctx);

}  // namespace kelvo::runtime
