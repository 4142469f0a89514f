// follow_up_runs.cpp: the follow-ups on a kept run (`Deliberator::reconverge`,
// `Deliberator::think_deeper`).
//
// A deliberation that ended normally stays with the Deliberator (`kept`): its
// state, its lines and their sequences. A follow-up works on that state in
// place: its events carry the kept run's id, and their `t` goes on counting
// from the kept run's start. It ends, like a run, with `result`, `stopped` or
// `error`.
//
//   reconverge(run, line)                think_deeper(run)
//     kept_has_line, else throw            has_kept, else throw
//     bans, flags, current_run             bans, flags, current_run
//     stage 3                              stage 2, b = rounds_done
//     converge(line, {}), emit_result      live lines with a sequence, else no_lines
//                                          sync_point(b), run_round(b + 1)
//                                          (an answer-now ends the round early)
//                                          finish
//     stage 0, current_run cleared         stage 0, current_run cleared
//     run stays kept, also after failing   run stays kept after success,
//                                          released after any failure
//
// Endings: StopRun -> `stopped` {partial_answer}; RuntimeError -> `error`
// {message, code, stage}; another std::exception -> `error` with the
// command's failure prefix and code "runtime". The `stage` of these errors is
// the follow-up's own ("converge", "explore"), not the stage it reached.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/deliberator.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

constexpr const char* kNotKept = "that deliberation is no longer kept";

// Runs `body` and turns how it ended into the follow-up's closing event;
// true when it returned normally. An answer-now request cannot reach a
// converging run, but one that escaped would take the pipe command down with
// it (it is no std::exception), so it ends the follow-up like a stop.
template <class Body>
bool run_closed(Engine& engine, const Deliberator::Ctx& ctx, const char* command,
                const char* stage, Body&& body) {
  try {
    body();
    return true;
  } catch (const StopRun&) {
    engine.clear_interrupt();
    ctx.emit(stopped_event(ctx, ctx.state->partial_answer));
  } catch (const AnswerNowSignal&) {
    engine.clear_interrupt();
    ctx.emit(stopped_event(ctx, ctx.state->partial_answer));
  } catch (const RuntimeError& e) {
    engine.clear_interrupt();
    ctx.emit(error_event(ctx, e.what(), e.code, stage));
  } catch (const std::exception& e) {
    engine.clear_interrupt();
    ctx.emit(error_event(ctx, std::string(failure_prefix(command)) + e.what(), "runtime", stage));
  }
  return false;
}

}  // namespace

void Deliberator::reconverge(const std::string& run, std::int32_t line, const Sink& sink) {
  if (!kept_has_line(run, line)) throw std::runtime_error(kNotKept);
  select_bans(kept->request.message, kept->request.language);

  Ctx ctx{kept.get(), &sink};
  const RunScope scope(*this, run, RunScope::kClearFlags);
  stage.store(kStageConverge);
  const StageHooks* hooks = stage_hooks_;
  run_closed(engine, ctx, "reconverge", "converge", [&] {
    const std::vector<std::int32_t> drawn_on;  // the answer comes from this line alone
    if (hooks && hooks->converge) {
      hooks->converge(ctx, line, drawn_on);
    } else {
      converge(ctx, line, drawn_on);
    }
    if (hooks && hooks->emit_result) {
      hooks->emit_result(ctx);
    } else {
      emit_result(ctx);
    }
  });
}

void Deliberator::think_deeper(const std::string& run, const Sink& sink) {
  if (!has_kept(run)) throw std::runtime_error(kNotKept);
  select_bans(kept->request.message, kept->request.language);

  // A failed attempt lets the run go: its lines may be half-way through a
  // round. Declared before the scope, so the run is released after the stage
  // and the current run are reset; also when the sink throws.
  bool keep = false;
  struct ReleaseUnlessKept {
    Deliberator& d;
    const bool& keep;
    ~ReleaseUnlessKept() {
      if (!keep) d.release_kept();
    }
  } release{*this, keep};

  Ctx ctx{kept.get(), &sink};
  const RunScope scope(*this, run, RunScope::kClearFlags);
  RunState& rs = *kept;
  const std::int32_t done = rs.rounds_done;
  stage.store(kStageExplore);
  const StageHooks* hooks = stage_hooks_;
  keep = run_closed(engine, ctx, "think_deeper", "explore", [&] {
    try {
      const bool any = std::any_of(rs.lines.begin(), rs.lines.end(),
                                   [](const Line& l) { return l.live && l.seq != -1; });
      if (!any) throw RuntimeError("no_lines", "No perspective is left to continue.");
      if (hooks && hooks->sync_point) {
        hooks->sync_point(ctx, done);
      } else {
        sync_point(ctx, done);
      }
      if (hooks && hooks->run_round) {
        hooks->run_round(ctx, done + 1);
      } else {
        run_round(ctx, done + 1);
      }
    } catch (const AnswerNowSignal&) {
      engine.clear_interrupt();
      answer_now.store(false);
      rs.answered_now = true;
    }
    if (hooks && hooks->finish) {
      hooks->finish(ctx);
    } else {
      finish(ctx);
    }
  });
}

}  // namespace kelvo::runtime
