// request_record.cpp: the request record and the prefix report.
#include "engine/runtime/request_record.h"

#include <cstdio>
#include <string>

#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// Seeds in records carry only the text the prompts read.
json::Value seeds_json(const std::vector<Seed>& seeds) {
  json::Value out = json::Value::array();
  for (const Seed& s : seeds) {
    json::Value seed = json::Value::object();
    seed.set("name", s.name);
    seed.set("idea", s.idea);
    out.push(std::move(seed));
  }
  return out;
}

// Shared by the chosen playbook and each entry of `playbooks`. Empty texts and lists are still
// written; only the weight may be missing.
json::Value playbook_json(const Request::Playbook& p) {
  json::Value out = json::Value::object();
  out.set("id", p.id);
  out.set("name", p.name);
  out.set("answer_shape", p.answer_shape);
  out.set("seeds", seeds_json(p.seeds));
  out.set("summary", p.summary);
  out.set("suggested", p.suggested);
  json::Value cues = json::Value::array();
  for (const std::string& c : p.cues) cues.push(c);
  out.set("cues", std::move(cues));
  // Compared exactly: 1.0 is what a decoded request gets when the key is absent, so leaving it out
  // loses nothing, while 0.5 or 2 is written.
  if (p.learned_weight != 1.0) out.set("learned_weight", p.learned_weight);
  return out;
}

// One non-empty member is enough: an advisor with just a remembered fact is recorded whole, its
// other members empty.
bool advisor_recorded(const Request::Advisor& a) {
  return !a.id.empty() || !a.name.empty() || !a.brief.empty() || !a.memory.empty() ||
         !a.seeds.empty();
}

// Summary, cues, the suggested flag and the weight do not make a playbook.
bool has_playbook(const Request::Playbook& p) {
  return !p.id.empty() || !p.name.empty() || !p.answer_shape.empty() || !p.seeds.empty();
}

}  // namespace

json::Value request_json(const Request& r) {
  // Optional members are compared with a default-constructed Request, not with literals, so the
  // omissions follow the initialisers in request.h. Changing a default there also changes what a
  // missing key in an existing record stands for.
  const Request defaults;
  json::Value out = json::Value::object();
  out.set("run", r.run);
  json::Value history = json::Value::array();
  for (const grammar::HistoryTurn& h : r.history) {
    json::Value turn = json::Value::object();
    turn.set("role", h.role);
    turn.set("content", h.content);
    history.push(std::move(turn));
  }
  out.set("history", std::move(history));
  out.set("context_record", r.context_record);
  out.set("message", r.message);
  out.set("effort", r.effort);
  out.set("max_lines", r.max_lines);
  out.set("exchange", r.exchange);
  out.set("answer_from", r.answer_from);
  out.set("language", r.language);
  out.set("decider", r.decider);
  out.set("baseline", r.baseline);
  if (r.retain_prefix != defaults.retain_prefix) out.set("retain_prefix", r.retain_prefix);
  if (r.fanout != defaults.fanout) out.set("fanout", r.fanout);
  if (r.clarify != defaults.clarify) out.set("clarify", r.clarify);
  if (r.conclude != defaults.conclude) out.set("conclude", r.conclude);
  if (r.conclude_tokens != defaults.conclude_tokens) out.set("conclude_tokens", r.conclude_tokens);
  if (r.unknown_allowed != defaults.unknown_allowed) out.set("unknown_allowed", r.unknown_allowed);
  if (r.result_marker != defaults.result_marker) out.set("result_marker", r.result_marker);
  out.set("learn", r.learn);
  if (r.learn_after != defaults.learn_after) out.set("learn_after", r.learn_after);
  if (advisor_recorded(r.advisor)) {
    json::Value a = json::Value::object();
    a.set("id", r.advisor.id);
    a.set("name", r.advisor.name);
    a.set("brief", r.advisor.brief);
    json::Value memory = json::Value::array();
    for (const Request::Fact& f : r.advisor.memory) {
      json::Value fact = json::Value::object();
      fact.set("id", f.id);
      fact.set("text", f.text);
      memory.push(std::move(fact));
    }
    a.set("memory", std::move(memory));
    a.set("seeds", seeds_json(r.advisor.seeds));
    out.set("advisor", std::move(a));
  }
  // A playbook holding just a summary, cues or a weight is dropped here; the entries of
  // `playbooks` below are written without this test.
  if (has_playbook(r.playbook)) out.set("playbook", playbook_json(r.playbook));
  if (!r.playbooks.empty()) {
    json::Value list = json::Value::array();
    for (const Request::Playbook& p : r.playbooks) list.push(playbook_json(p));
    out.set("playbooks", std::move(list));
  }
  // Zero means no seed was given. Otherwise 16 hex digits and the terminating NUL fill the 17
  // bytes: 255 becomes 00000000000000ff. A string keeps all 64 bits, which a JSON reader holding
  // numbers as doubles could lose above 2^53.
  if (r.seed != 0) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(r.seed));
    out.set("seed", std::string(hex));
  }
  return out;
}

json::Value prefix_json(const Deliberator::RunState& run) {
  // Made signed before the subtraction below: 1000 prompt tokens with 900 reused give 100 read.
  const auto prompt = static_cast<std::int64_t>(run.prompt_tokens.size());
  json::Value out = json::Value::object();
  out.set("hit", run.reused > 0);
  out.set("reused", run.reused);
  out.set("read", prompt - run.reused);
  out.set("drafted", run.drafted);
  // Without reuse `miss` is written even when its text is empty; `draft_miss` depends on its own
  // text alone and can stand beside a hit.
  if (run.reused == 0) out.set("miss", run.prefix_miss);
  if (!run.draft_miss.empty()) out.set("draft_miss", run.draft_miss);
  return out;
}

}  // namespace kelvo::runtime
