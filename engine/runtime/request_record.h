// request_record.h: a request written back as JSON, and the prefix report of
// a run.
//
// The request record is what the receipt carries as `request`, so that a
// recorded run can be repeated from its recording. It is the request as
// received (effort not normalised, max_lines not clamped), members in this
// order, those marked "?" only when they differ from the request default:
//
//   run, history [{role, content}], context_record, message, effort,
//   max_lines, exchange, answer_from, language, decider, baseline,
//   retain_prefix? (false), fanout? , clarify?, conclude? (false),
//   conclude_tokens?, unknown_allowed? (true), result_marker?, learn,
//   learn_after? (true), advisor?, playbook?, playbooks?,
//   seed? ("%016llx" of the seed)
//
//   advisor   {id, name, brief, memory [{id, text}], seeds [{name, idea}]}
//             present when any of its five members is not empty
//   playbook  {id, name, answer_shape, seeds [{name, idea}], summary,
//             suggested, cues [..], learned_weight (only when not exactly 1)}
//             present when id, name, answer_shape or seeds is not empty;
//             `playbooks` holds one per listed playbook
//
// The prefix report (in `meta` and `result`):
//
//   {hit, reused, read, drafted, miss (only when reused is 0),
//    draft_miss (only when not empty)}
#pragma once

#include "engine/protocol/json/json.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/request.h"

namespace kelvo::runtime {

json::Value request_json(const Request& request);

// From the planner's members of `run`: reused, prompt_tokens, drafted,
// prefix_miss, draft_miss.
json::Value prefix_json(const Deliberator::RunState& run);

}  // namespace kelvo::runtime
