// receipt.h: the run receipt and the budget report of a finished run.
//
// Every `result` event carries both. The receipt holds what it takes to repeat
// the run and to tell why a repeat differs; the replay tool reads every key
// back and compares a replayed receipt with the recorded one key by key, so
// names, types and order are part of the format.
//
// Receipt (`Deliberator::receipt`), members in this order:
//
//   v         1
//   seed      the run's seed, "%016llx"
//   engine    {name (Options::engine_name), version "0.3.1", engine_version "0.1.0"}
//   device    the engine's device name
//   model     {id, arch, weight_bytes, context_max, max_sequences}
//   prompt    {tokens, fnv1a64 ("%016llx" of the FNV-1a 64 over the prompt ids,
//             4 bytes little-endian each)}
//   sampling  [{temperature, top_k, top_p, min_p, presence_penalty}], one per
//             distinct setting in first-use order; floats written as floats
//   settings  see kSettingsOrder in receipt.cpp; the nine fanout_* keys only
//             when `fanout` is not "off", clarify_in_force and clarify_tokens
//             only when `clarify` is not "off"
//   rates     the cost-model JSON the run's own copy was rebuilt from
//   budget    budget_json(run, false)
//   (extras)  Options::receipt_extras merged: an object member whose name the
//             receipt already holds as an object extends it member by member;
//             anything else is set under its name
//   request   the request record, when the run holds one
//
// Budget report (`budget_json`), members in this order:
//
//   plan           only with `with_plan`: the run's plan records (empty array
//                  when none were kept)
//   round_budgets  token budget of every round started, in order
//   rounds_cut     the rounds stopped before the rounds planned
//   speculation    {steps, plain, without_baseline, probes}
//
// The answer ceiling is written under `answer_ceiling`, right after
// `answer_reserve`. Receipts of earlier builds wrote it as
// `direct_answer_tokens`; `answer_ceiling_setting` reads either, so a replay
// of an old recording restores the same ceiling.
#pragma once

#include <cstdint>

#include "engine/protocol/json/json.h"
#include "engine/runtime/deliberator.h"

namespace kelvo::runtime {

// The budget report of `run`; `with_plan` adds the plan records first.
json::Value budget_json(const Deliberator::RunState& run, bool with_plan);

// The answer ceiling recorded in a receipt's `settings`: `answer_ceiling`,
// else the older `direct_answer_tokens`, else `fallback` (also when the value
// there is not a number).
std::int32_t answer_ceiling_setting(const json::Value& settings, std::int32_t fallback);

}  // namespace kelvo::runtime
