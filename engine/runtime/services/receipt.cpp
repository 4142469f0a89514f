// receipt.cpp: the run receipt and the budget report (formats in receipt.h).
//
// Both are read from the run state after the answer is final; nothing here
// touches the engine beyond its model and device descriptions, and nothing
// fails on the run's data.
#include "engine/runtime/services/receipt.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "engine/runtime/options.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// Builds the JSON record of a finished run and reads one setting back from such a record. The
// receipt is put together section by section: small helpers each turn a part of the run state or
// options into a JSON value, and Deliberator::receipt sets them in a fixed sequence. That sequence
// of set calls is the member order that readers compare, so moving a call changes the format.
// Caller extras are merged once the sections exist, and the request record follows them.
constexpr const char* kEngineVersion = "0.3.1";     // `engine`.`version`
constexpr const char* kEngineApiVersion = "0.1.0";  // `engine`.`engine_version`

// Sixteen zero-padded digits plus the terminating null fill the 17 bytes exactly, so 255 becomes
// "00000000000000ff". Text keeps all 64 bits, where a JSON reader that stores numbers as doubles
// is exact only up to 2^53. The cast makes the argument match %llx on platforms where uint64_t is
// unsigned long.
std::string hex16(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

// "off" stands for a request that gave no value.
std::string_view or_off(const std::string& s) { return s.empty() ? std::string_view("off") : s; }

// Values from `run` are those held by the run's own state; values from `o` are copied from the
// options.
json::Value settings_json(const Options& o, const Deliberator::RunState& run) {
  json::Value s = json::Value::object();
  s.set("effort", run.effort);
  s.set("decider", run.decider);
  s.set("budget_s", run.budget_s);
  s.set("rounds_planned", run.rounds);
  s.set("round_tokens", run.round_tokens);
  // Zero or a negative option value gives false here; the token count itself is the run's, written
  // just above.
  s.set("round_tokens_fixed", o.fixed_round_tokens > 0);
  s.set("answer_reserve", run.answer_reserve);
  s.set("answer_ceiling", o.answer_ceiling);
  s.set("line_speculation", o.line_speculation);
  s.set("spec_sizing", o.spec_sizing);
  s.set("budget_scale", o.budget_scale);
  s.set("lookup", o.lookup);
  s.set("early_stop", o.early_stop);
  s.set("prune_ratio", o.prune_ratio);
  s.set("lambda_h", o.lambda_h);
  s.set("blend_ratio", o.blend_ratio);
  s.set("reject_floor", o.reject_floor);
  s.set("reject_gap", o.reject_gap);
  s.set("weight_power", o.weight_power);
  s.set("fact_checks", o.fact_checks);
  s.set("board_peers", o.board_peers);
  s.set("support_tokens", o.support_tokens);
  s.set("playbook_min", o.playbook_min);
  s.set("playbook_boost", o.playbook_boost);
  s.set("playbook_cue_weight", o.playbook_cue_weight);
  s.set("playbook_menu", o.playbook_menu);
  s.set("script_restricted", run.script_restricted);
  const std::string_view fanout = or_off(run.request.fanout);
  s.set("fanout", fanout);
  // An empty request and a literal "off" both end up here as "off", and the limits are then absent
  // rather than written as zero.
  if (fanout != "off") {
    s.set("fanout_max_parts", o.fanout_max_parts);
    s.set("fanout_lanes", o.fanout_lanes);
    s.set("fanout_floor_tokens", o.fanout_floor_tokens);
    s.set("fanout_longform_min", o.fanout_longform_min);
    s.set("fanout_slack", o.fanout_slack);
    s.set("fanout_code_slack", o.fanout_code_slack);
    s.set("fanout_max_total", o.fanout_max_total);
    s.set("fanout_seam_floor", o.fanout_seam_floor);
    s.set("fanout_max_repairs", o.fanout_max_repairs);
  }
  const std::string_view clarify = or_off(run.request.clarify);
  s.set("clarify", clarify);
  if (clarify != "off") {
    // This comes from the run's framing, not the request, so it can differ from the `clarify`
    // value above.
    s.set("clarify_in_force", run.framing.clarify);
    s.set("clarify_tokens", o.clarify_tokens);
  }
  return s;
}

json::Value sampling_json(const Deliberator::RunState& run) {
  json::Value list = json::Value::array();
  for (const Deliberator::RunState::SamplingTuple& t : run.sampling_seen) {
    json::Value s = json::Value::object();
    s.set("temperature", t[0]);
    // The tuple holds top_k beside the fractional settings; the cast makes it an integer in the
    // JSON.
    s.set("top_k", static_cast<std::int32_t>(t[1]));
    s.set("top_p", t[2]);
    s.set("min_p", t[3]);
    s.set("presence_penalty", t[4]);
    list.push(std::move(s));
  }
  return list;
}

// Merges the command layer's extras: an object member extends the receipt's
// object of the same name in place; anything else is set under its name.
void merge_extras(json::Value& receipt, const json::Value& extras) {
  for (const json::Member& m : extras.members()) {
    const json::Value* have = receipt.find(m.first);
    if (m.second.is_object() && have && have->is_object()) {
      // Works on a copy, so members the extras don't name survive: {"engine":{"build":"x"}} adds
      // `build` beside `name`. The merge is one level deep; an object inside the member is set
      // whole.
      json::Value merged = *have;
      for (const json::Member& inner : m.second.members()) merged.set(inner.first, inner.second);
      receipt.set(m.first, std::move(merged));
    } else {
      // Also taken when only one side is an object, such as an object given for the text member
      // `device`.
      receipt.set(m.first, m.second);
    }
  }
}

}  // namespace

json::Value budget_json(const Deliberator::RunState& run, bool with_plan) {
  json::Value b = json::Value::object();
  // Plans that are not an array become an empty one, so the key is present whenever it was asked
  // for.
  if (with_plan) b.set("plan", run.plans.is_array() ? run.plans : json::Value::array());
  json::Value budgets = json::Value::array();
  for (std::int32_t n : run.round_budgets) budgets.push(n);
  b.set("round_budgets", std::move(budgets));
  b.set("rounds_cut", run.rounds_cut);
  json::Value speculation = json::Value::object();
  speculation.set("steps", run.steps);
  speculation.set("plain", run.plain);
  speculation.set("without_baseline", run.without_baseline);
  speculation.set("probes", run.probes);
  b.set("speculation", std::move(speculation));
  return b;
}

std::int32_t answer_ceiling_setting(const json::Value& settings, std::int32_t fallback) {
  for (const char* key : {"answer_ceiling", "direct_answer_tokens"}) {
    const json::Value* v = settings.find(key);
    // The first key found decides, even when its value is unusable:
    // {"answer_ceiling":"x","direct_answer_tokens":900} gives the fallback, not 900.
    if (v) return v->is_number() ? static_cast<std::int32_t>(v->as_int(fallback)) : fallback;
  }
  return fallback;
}

json::Value Deliberator::receipt(const RunState& run) const {
  json::Value r = json::Value::object();
  r.set("v", 1);
  r.set("seed", hex16(run.seed));

  json::Value eng = json::Value::object();
  eng.set("name", options.engine_name);
  eng.set("version", kEngineVersion);
  eng.set("engine_version", kEngineApiVersion);
  r.set("engine", std::move(eng));
  r.set("device", engine.device().name);

  const ModelInfo& info = engine.model();
  json::Value model = json::Value::object();
  model.set("id", info.id);
  model.set("arch", info.arch);
  // A negative size is written as 0; cast directly, -1 would become 18446744073709551615.
  model.set("weight_bytes", static_cast<unsigned long long>(info.weight_bytes < 0 ? 0 : info.weight_bytes));
  model.set("context_max", info.context_max);
  model.set("max_sequences", info.max_sequences);
  r.set("model", std::move(model));

  json::Value prompt = json::Value::object();
  prompt.set("tokens", run.prompt_count);
  prompt.set("fnv1a64", hex16(run.prompt_fingerprint));
  r.set("prompt", std::move(prompt));

  r.set("sampling", sampling_json(run));
  r.set("settings", settings_json(options, run));
  r.set("rates", run.rates_json);
  r.set("budget", budget_json(run, false));
  // Must come after the sections above, since extras can extend only objects the receipt already
  // holds.
  merge_extras(r, options.receipt_extras);
  // A null record leaves the key out instead of writing null.
  if (!run.request_json.is_null()) r.set("request", run.request_json);
  return r;
}

}  // namespace kelvo::runtime
