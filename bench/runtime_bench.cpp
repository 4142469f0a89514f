// runtime_bench: time per call of the round planner and of the cost model's
// lookups, which the planner calls many times per decision.
//
// Inputs are fixed: a measured cost model (a 30 ms seed refined by a few
// observations) and the planner input of a three-line run with three rounds
// planned, at several remaining times so that every branch of the search runs.
// Each figure is the best of several runs of many calls.
//
//   bench_runtime [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "engine/runtime/services/rates.h"
#include "engine/runtime/services/round_planner.h"
#include "engine/runtime/services/round_planner_testing.h"

namespace {

using kelvo::runtime::Rates;
using kelvo::runtime::RoundsInput;
using Clock = std::chrono::steady_clock;

volatile double g_sink = 0;

Rates measured_rates() {
  Rates r;
  r.seed(30);
  r.set_point(1, 28.4, Rates::Source::kSelfTest);
  r.set_point(8, 41.0, Rates::Source::kSelfTest);
  r.set_point(512, 1900.0, Rates::Source::kSelfTest);
  r.observe_pass(3, 33.0, 1800);
  r.observe_spec(2, 0, 44.0, 7, 1500);
  return r;
}

// Three lines with three rounds planned, part of them speculating.
RoundsInput run_input(double remaining_s) {
  RoundsInput in = kelvo::runtime::three_line_rounds_input(remaining_s);
  in.rounds_planned = 3;
  in.speculation = true;
  return in;
}

// Best nanoseconds per call of `body` over `runs` runs of `calls` calls.
template <class F>
double best_ns(int runs, int calls, F body) {
  double best = 1e300;
  for (int run = 0; run < runs; ++run) {
    auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) body(i);
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    best = std::min(best, ns / calls);
  }
  return best;
}

void report(const char* name, double ns) {
  std::printf("%-52s %10.1f ns/call  (%.4f ms)\n", name, ns, ns / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const Rates rates = measured_rates();

  report("Rates::cost_ms (grid interpolation)", best_ns(runs, 2000000, [&](int i) {
           g_sink = g_sink + rates.cost_ms(1 + i % 600, 512 + i % 4096);
         }));
  report("Rates::token_ms speculative", best_ns(runs, 2000000, [&](int i) {
           g_sink = g_sink + rates.token_ms(1 + i % 8, 900 + i % 2048, true);
         }));
  report("Rates::feed_ms (64 rows per pass)", best_ns(runs, 1000000, [&](int i) {
           g_sink = g_sink + rates.feed_ms(1 + i % 1500, 1024, 64);
         }));
  report("Rates::prefill_ms (1200 tokens)", best_ns(runs, 200000, [&](int i) {
           g_sink = g_sink + rates.prefill_ms(1200, 800 + i % 64, 64);
         }));
  Rates learning = rates;
  report("Rates::observe_pass", best_ns(runs, 1000000, [&](int i) {
           learning.observe_pass(1 + i % 8, 30.0 + (i % 7), 1024 + i % 512);
         }));
  g_sink = g_sink + learning.ms[0];
  report("Rates::to_json + from_json", best_ns(runs, 20000, [&](int) {
           g_sink = g_sink + Rates::from_json(rates.to_json()).ms[3];
         }));

  struct Scenario {
    const char* name;
    double remaining_s;
  };
  const Scenario scenarios[] = {
      {"plan_rounds, ample time (3 rounds)", 600},
      {"plan_rounds, tight (fewer rounds)", 40},
      {"plan_rounds, no time (fallback)", 0.5},
  };
  for (const Scenario& s : scenarios) {
    const RoundsInput in = run_input(s.remaining_s);
    auto plan = kelvo::runtime::plan_rounds(rates, in);
    char name[96];
    std::snprintf(name, sizeof name, "%s -> %d x %d", s.name, plan.rounds, plan.tokens);
    report(name, best_ns(runs, 20000, [&](int) {
             g_sink = g_sink + kelvo::runtime::plan_rounds(rates, in).predicted_ms;
           }));
  }
  return g_sink == 12345.678 ? 1 : 0;  // keeps the sink alive
}
