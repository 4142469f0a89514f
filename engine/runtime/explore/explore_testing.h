// explore_testing.h: what the tests of the exploration rounds, the sync point
// and the baseline share (test code only): a riding baseline on a fork of
// the trunk, and a stop or answer-now request raised at one engine call, as
// the pipe reader thread would.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/runtime/deliberator.h"
#include "engine/runtime/fake_engine_testing.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {

// Opens the run's baseline on a fork of its trunk: riding, started now,
// limited to `limit` tokens. Returns its sequence.
inline std::int32_t open_baseline(FakeEngine& fake, Deliberator::RunState& run,
                                  std::int32_t limit) {
  const std::int32_t b = fake.fork(run.trunk);
  run.baseline_seq = b;
  run.baseline.seq = b;
  run.baseline.limit = limit;
  run.baseline_rides = true;
  run.baseline_start = std::chrono::steady_clock::now();
  return b;
}

// Makes the engine's `at`-th driving call from now request a stop (or an
// answer now) of run `run` first; `seen`, when set, is called there too.
inline void request_at(FakeEngine& fake, Deliberator& delib, int at, bool answer_now,
                       const std::string& run, std::function<void()> seen = {}) {
  const int call_at = fake.calls + at;
  fake.on_call = [&delib, call_at, answer_now, run, seen](int call) {
    if (call != call_at) return;
    if (seen) seen();
    if (answer_now) {
      delib.request_answer_now(run);
    } else {
      delib.request_stop(run);
    }
  };
}

}  // namespace kelvo::runtime
