// result_event.h: the parts of the `result` event that are pure functions of
// the run state (`Deliberator::emit_result` in result_event.cpp sends it).
//
// `result` members, after the envelope, in this order ("?" only when the
// condition holds):
//
//   task, answer, mode, winner_branch, blended, clarity, fork_source,
//   unedited, answer_cut?, answer_concluded?, unknown?, all_lines_failed,
//   branches [line entries], scorer_used, scorer_fallback, rounds,
//   advisor? {id, name}, memory_used? (with advisor), playbook? {id, name,
//   auto}, decider, baseline, learn?, memory_suggestions?, record,
//   timings {understand_s, explore_s, compare_s, converge_s, total_s},
//   tokens {prefix, understand, lines {id: tokens}, notes, board_read,
//   compare_read, answer, generated_total}, engine_stats {passes, rows,
//   tokens_fed, tokens_sampled, gpu_s, peak_rows_per_pass, drafted,
//   draft_kept}, rates, budget, receipt, prefix {..., retained, yielded},
//   fanout?
//
// A line entry: branch_id, strategy, hypothesis, origin, text, notes, p,
// p_pre_exchange (null when not measured), score, status, tokens,
// entropy_mean (null without entropies), error (null when empty), quality and
// checks {answers, sound, specific} (both null when the checks did not run),
// rejected, reject_reason (null unless rejected).
//
// The record text tells the next turn what this one did:
//   deliberation  For the previous question ("Q") I considered N approaches:
//                 \n- name (label): last note or idea      one per line
//   clarify       Asked for clarification on the previous question ("Q")
//                 instead of answering: questions
//   otherwise     The previous question ("Q") was answered directly, without
//                 a deliberation.
// Q is cut at 160 bytes, a note at 140 and the questions at 300
// (`cut_bytes`). Labels, first match: "chosen" (the basis), "drawn on",
// "failed", "set aside by the checks" (rejected), "set aside".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"
#include "engine/runtime/deliberator.h"

namespace kelvo::runtime {

// `text` when it has at most `limit` bytes; otherwise its first `limit`
// bytes, moved back to the start of a UTF-8 character when the cut falls
// inside one, followed by "…".
std::string cut_bytes(std::string_view text, std::size_t limit);

// The run's `record` text (see above).
std::string result_record(const Deliberator::RunState& run);

// One entry of `branches`.
json::Value branch_entry(const Deliberator::Line& line);

// Whether the answer states, after the request's result marker, a result
// whose answer key is the unknown key; `current` when the marker is empty.
bool states_unknown(const Deliberator::RunState& run, bool current);

}  // namespace kelvo::runtime
