// run_entry.cpp: the entry of one deliberation (`Deliberator::deliberate`)
// and the stages of a run after planning (`run_deliberation`).
//
// deliberate
//   release the kept runs -> new RunState (request copy, max_lines 2..8,
//   start) -> engine statistics, cost-model copy -> flags cleared ->
//   current_run set -> seed, request record, reseed, random state, bans
//   -> run_deliberation, its ending turned into an event:
//        StopRun, escaping AnswerNowSignal   -> `stopped` {partial_answer}
//        RuntimeError                        -> `error` {message, code, stage}
//        other std::exception                -> `error` "The deliberation failed: ..."
//   -> stage idle, current_run empty (on every exit, also an exception from
//   the sink) -> keep the run, or release its sequences.
//
// run_deliberation
//   effort and decider -> frame, plan_prompt -> budget and rounds -> `meta`,
//   `cycle.start`, warnings -> understand (stage 1) -> unless answered at
//   once: fork and open the lines, stage 2, rounds (run_round / plan_budget /
//   sync_point; an answer-now here ends the rounds) -> end speculation ->
//   finish (stage 3, ranking, answer, `result`).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/deliberator.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/prompt_plan.h"
#include "engine/runtime/request.h"
#include "engine/runtime/request_record.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_seed.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// Runs `fn` once: at `fire` or when it goes out of scope.
template <class Fn>
class Finally {
 public:
  explicit Finally(Fn fn) : fn_(std::move(fn)) {}
  ~Finally() { fire(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  void fire() {
    if (armed_) {
      armed_ = false;
      fn_();
    }
  }

 private:
  Fn fn_;
  bool armed_ = true;
};

// The run's seed: the request's, else the FNV-1a 64 hash of the run id, a
// line feed and the message (1 for a hash of 0 or 1).
std::uint64_t run_seed(const Request& r) {
  return r.seed != 0 ? r.seed : text_seed({r.run, r.message});
}

// The random state for a seed: SplitMix64 of it, odd so that xorshift never
// sits at 0.
std::uint64_t random_state(std::uint64_t seed) {
  std::uint64_t x = seed + 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  x = x ^ (x >> 31);
  return x | 1;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

void Deliberator::deliberate(const Request& request, const Sink& sink) {
  release_kept();
  learn_run.reset();

  auto run = std::make_unique<RunState>();
  run->request = request;
  run->request.max_lines = std::clamp<std::int32_t>(run->request.max_lines, 2, 8);
  run->start = std::chrono::steady_clock::now();
  run->stats_at_start = engine.stats();
  run->rates_json = rates().to_json();
  run->rates = Rates::from_json(run->rates_json);

  // However the call ends, no run is in progress afterwards: `status` never
  // reports a run that has ended, and a late stop or answer-now request
  // finds no run to land on.
  RunScope idle(*this, request.run, RunScope::kClearFlags);
  // The sequences of a run that is not kept go back to the engine, also when
  // the sink throws while the ending event is sent.
  Finally release([this, &run] {
    if (!run) return;
    for (Line& line : run->lines) {
      if (line.seq >= 0) engine.release(line.seq);
      line.seq = -1;
    }
    if (run->trunk >= 0) engine.release(run->trunk);
    if (run->baseline_seq >= 0) engine.release(run->baseline_seq);
    run->trunk = run->baseline_seq = -1;
  });

  run->seed = run_seed(run->request);
  run->request_json = request_json(request);
  engine.reseed(run->seed);
  rng = random_state(run->seed);
  run->script_restricted = select_bans(run->request.message, run->request.language);

  Ctx ctx{run.get(), &sink};
  bool finished = false;
  try {
    run_deliberation(ctx);
    finished = true;
  } catch (const StopRun&) {
    engine.clear_interrupt();
    ctx.emit(stopped_event(ctx, run->partial_answer));
  } catch (const AnswerNowSignal&) {
    engine.clear_interrupt();
    ctx.emit(stopped_event(ctx, run->partial_answer));
  } catch (const RuntimeError& e) {
    const char* where = stage_name(stage.load());
    engine.clear_interrupt();
    ctx.emit(error_event(ctx, e.what(), e.code, where));
  } catch (const std::exception& e) {
    const char* where = stage_name(stage.load());
    engine.clear_interrupt();
    ctx.emit(error_event(ctx, std::string(failure_prefix("deliberate")) + e.what(), "runtime",
                         where));
  }
  idle.close();

  if (finished && run->mode == "deliberation" && !run->all_lines_failed) kept = std::move(run);
}

void Deliberator::run_deliberation(Ctx& ctx) {
  RunState& run = *ctx.state;
  Request& req = run.request;

  std::string effort = req.effort;
  if (effort != "quick" && effort != "balanced" && effort != "deep") effort = "auto";
  if (!req.playbook.seeds.empty() && (effort == "auto" || effort == "quick")) {
    effort = "balanced";
    req.effort = effort;
  }
  run.decider = req.decider == "compare" || req.decider == "both" ? req.decider : "checks";

  frame(run);
  plan_prompt(run);
  run.effort = effort == "auto" ? "balanced" : effort;

  // A machine measured slower than 25 ms per single-row pass gets a longer
  // budget, unless the budget is scaled by hand.
  double slowness = 1;
  if (options.budget_scale == 1.0) {
    const Rates shared = rates();
    const double ms = shared.cost_ms(1, 1024);
    if (shared.measured && ms > 25) slowness = std::min(8.0, ms / 15);
  }
  const double base = effort == "quick" ? 1.5 : effort == "deep" ? 40 : 12;
  run.budget_s = slowness * base * std::max(options.budget_scale, 0.01);
  run.rounds = effort == "deep" ? 3 : 2;

  json::Value meta = ctx.ev("meta");
  meta.set("schema", 2);
  meta.set("engine", options.engine_name);
  meta.set("engine_version", "0.3.1");
  meta.set("model", engine.model().id);
  meta.set("device", engine.device().name);
  meta.set("prefix", prefix_json(run));
  ctx.emit(meta);

  json::Value start = ctx.ev("cycle.start");
  start.set("task", req.message);
  start.set("effort", effort);
  start.set("budget_s", run.budget_s);
  start.set("max_lines", req.max_lines);
  start.set("coupling", req.exchange ? "C1" : "C0");
  const char* comparison = "checks";
  if (run.decider == "compare") comparison = letter_tokens.empty() ? "heuristic" : "self";
  start.set("comparison", comparison);
  start.set("decider", run.decider);
  if (has_advisor(req.advisor)) {
    json::Value advisor = json::Value::object();
    advisor.set("id", req.advisor.id);
    advisor.set("name", req.advisor.name);
    start.set("advisor", std::move(advisor));
    json::Value used = json::Value::array(), left = json::Value::array();
    for (const std::string& id : run.memory_used) used.push(id);
    for (const std::string& id : run.memory_left_out) left.push(id);
    start.set("memory_used", std::move(used));
    start.set("memory_left_out", std::move(left));
    start.set("memory_selection", run.memory_by_relevance ? "relevance" : "all");
    start.set("brief_tokens", run.brief_tokens);
    start.set("memory_tokens", run.memory_tokens);
  }
  if (!req.playbook.id.empty() || !req.playbook.seeds.empty()) {
    json::Value playbook = json::Value::object();
    playbook.set("id", req.playbook.id);
    playbook.set("name", req.playbook.name);
    start.set("playbook", std::move(playbook));
  }
  json::Value weights = json::Value::object();
  for (const Request::Playbook& p : req.playbooks) {
    if (p.learned_weight != 1.0) weights.set(p.id.empty() ? p.name : p.id, round4(p.learned_weight));
  }
  if (weights.size() > 0) start.set("playbook_weights", std::move(weights));
  ctx.emit(start);

  if (run.script_restricted) {
    json::Value w = warning_event(ctx, "script_restricted", warning_message("script_restricted"));
    w.set("detail", "free-text CJK ban (question without CJK characters, interface language " +
                        req.language + ")");
    ctx.emit(w);
  }
  if (run.history_dropped > 0) {
    json::Value w = warning_event(ctx, "history_trimmed", warning_message("history_trimmed"));
    w.set("dropped", run.history_dropped);
    ctx.emit(w);
  }

  const StageHooks* hooks = stage_hooks_;
  if (hooks && hooks->understand) {
    hooks->understand(ctx);
  } else {
    understand(ctx);
  }
  if (run.mode == "direct" || run.mode == "clarify") return;

  run.baseline_rides = run.baseline_seq != -1;
  const auto explore_start = std::chrono::steady_clock::now();
  std::vector<Engine::Feed> feeds;
  for (Line& line : run.lines) {
    line.seq = new_seq(run.trunk, options.line_speculation, /*need_speculation=*/true);
    if (line.seq < 0) {
      line.status = "failed";
      line.error = "no free sequence";
      line.live = false;
      continue;
    }
    feeds.push_back({line.seq, encode(grammar::line_turn(line.seed))});
  }
  stage.store(kStageExplore);

  auto budget = [&](std::int32_t round) {
    return hooks && hooks->plan_budget ? hooks->plan_budget(ctx, round) : plan_budget(ctx, round);
  };
  try {
    feed_all(std::move(feeds));
    budget(0);
    const std::int32_t rounds = run.rounds;  // the planner may have changed it
    for (std::int32_t i = 1; i <= rounds; ++i) {
      if (hooks && hooks->run_round) {
        hooks->run_round(ctx, i);
      } else {
        run_round(ctx, i);
      }
      const bool any_live =
          std::any_of(run.lines.begin(), run.lines.end(), [](const Line& l) { return l.live; });
      if (!any_live || i >= rounds) break;
      if (!budget(i)) break;
      if (hooks && hooks->sync_point) {
        hooks->sync_point(ctx, i);
      } else {
        sync_point(ctx, i);
      }
    }
  } catch (const AnswerNowSignal&) {
    engine.clear_interrupt();
    answer_now.store(false);
    run.answered_now = true;
  }

  for (const Line& line : run.lines) {
    if (line.seq >= 0) engine.end_speculation(line.seq);
  }
  run.explore_s = seconds_since(explore_start);
  if (hooks && hooks->finish) {
    hooks->finish(ctx);
  } else {
    finish(ctx);
  }
}

}  // namespace kelvo::runtime
