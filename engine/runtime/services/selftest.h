// selftest.h: the throughput self-test: how fast the loaded model runs here.
//
// `Deliberator::selftest(lines)` measures on a synthetic prompt and writes the
// measurements into the Deliberator's cost model (rates.h):
//
//   prefill   the first P filler tokens in chunks of 512, each timed; a
//             least-squares line y = a + b*x (x = chunk middle context, y =
//             ms) gives the 512-row point at context 1024 and a context slope
//   pass 1    rows: r = 1..forks rows of plain forks of the prompt, one
//             untimed step then five timed, the median kept; speculation: 1
//             and min(L, 4) speculative forks stepped together; feeds of 9,
//             16, 32, 64, 128 and 512 filler tokens on the prompt, each cut
//             back to the prompt afterwards
//   pass 2    the same again while time is left; each key keeps its best median
//   fold      the medians into the cost model, each corrected to context 1024
//             with the slope in force at that moment (fold_selftest)
//
// Every measurement starts only while less than 20 seconds have passed since
// the start, so a slow model measures fewer points instead of taking longer.
// No feed and no step goes past the model's `context_max`: a feed size that
// would is skipped, and row and speculative measurements stop where the
// forks would reach it.
//
// Result, members in this order (3 decimals, half away from zero):
//   single_tps   1000 / best median single-row step (else the model's cost)
//   lines_tps    L * 1000 / best median step of L rows (else the model's cost)
//   lines        L, the lines measured
//   prefill_tps  P / prefill seconds
//   rates        the new cost model's JSON
//   seconds      wall time of the whole self-test
//
// Failures throw std::runtime_error with one of: "selftest: filler too short",
// "no free sequence", "interrupted", "selftest: no checkpoint", "selftest:
// could not cut the prompt back". Every sequence taken is released on every
// way out, and the cost model changes only when the self-test succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/services/rates.h"

namespace kelvo::runtime {

// The filler: kSelftestSentence repeated until the text reaches
// kSelftestFillerBytes (341 copies, 30,008 bytes).
inline constexpr const char* kSelftestSentence =
    "A careful assistant reads the question, weighs several approaches, and answers plainly. ";
inline constexpr std::size_t kSelftestFillerBytes = 30000;
inline constexpr double kSelftestBudgetMs = 20000;  // measuring starts only before this
std::string selftest_filler();

// Prefill length for a model context: 512 below 912; (context_max - 400)
// rounded down to a multiple of 512 below 2960; else 2048.
std::int32_t selftest_prefill_length(std::int32_t context_max);

// A least-squares line y = a + b*x; b = 0 (a = mean of y) with fewer than
// three points or no spread in x.
struct LineFit {
  double a = 0;
  double b = 0;
  double x_mean = 0;
  double y_mean = 0;
  std::size_t points = 0;
};
LineFit fit_line(const std::vector<double>& x, const std::vector<double>& y);

// The median of the values (the mean of the middle two for an even count); 0
// for none.
double median(std::vector<double> values);

// What the passes measured, ready to fold into a cost model.
struct SelftestMeasurements {
  std::map<int, double> rows;   // rows stepped -> best median ms
  std::map<int, double> speculative;  // speculating sequences -> best median ms
  std::map<int, double> feeds;  // tokens fed -> best median ms
  LineFit prefill;              // over the full prefill chunks
  double e512 = 0;              // prefill estimate of the 512-row pass at context 1024; 0: none
  std::int32_t prompt_length = 0;  // L0: the prompt's length after the prefill
  std::int32_t rows_length = 0;    // Lr: the first fork's length after the row steps
  std::int32_t spec_length = -1;   // Ls: the first speculative fork's length; -1: none
};

// Keeps `ms` under `key` unless a smaller median is stored there already.
void keep_best(std::map<int, double>& map, int key, double ms);

// Folds the measurements into `rates` (all points self_test): the 512-row
// point and, when the prefill line predicts the 512-token feed within 15 %
// and its slope lies within a factor 4 of the seeded one, the context slope;
// then the row points, the speculative points and the other feed points.
void fold_selftest(Rates& rates, const SelftestMeasurements& m);

// A monotonic clock in milliseconds.
using SelftestClock = std::function<double()>;

// The self-test of `delib` on its engine, timed by `now_ms`
// (`Deliberator::selftest` passes the steady clock).
json::Value run_selftest(Deliberator& delib, std::int32_t lines, const SelftestClock& now_ms);

}  // namespace kelvo::runtime
