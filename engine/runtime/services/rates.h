// rates.h: the cost model of the loaded model: how long one engine pass takes.
//
// A pass over N rows (one row is one token of one sequence) is priced from a
// grid of 15 row counts at context 1024, corrected by a context slope, plus the
// cost and payoff of speculative steps for 1..8 sequences:
//
//   Rates r;
//   r.seed(30);                          // single-row pass of 30 ms, fixed shape
//   double ms = r.cost_ms(4, 2048);      // one pass of 4 rows at context 2048
//   r.observe_pass(4, 33.5, 2048);       // a measured step refines the grid
//   json::Value j = r.to_json();         // version 2 form, see below
//   Rates back = Rates::from_json(j);
//
// Invariants:
//  - Every grid value stays at or above 0.001 after an observation.
//  - A grid point whose source is `kSeeded` is always derived from the measured
//    points (`rescale_seeded`); a seeded speculative cost follows the 8-row
//    grid value. Seeded yields keep their seed values.
//  - Queries never allocate: the planner prices whole runs with them, many
//    times per decision. The monotone grid of `cost_ms` lives on the stack.
//  - Observations with bad input (non-positive or non-finite rows, time or
//    tokens, a row count outside 1..512, a zero, negative, infinite or NaN
//    prediction or ratio) leave the model unchanged.
//
// JSON form (version 2), keys in this order; numbers rounded half away from
// zero:
//
//   v            2
//   single_tps   1000 / cost_ms(1, 1024)            3 decimals
//   lines_tps_4  4000 / cost_ms(4, 1024)            3 decimals
//   prefill_tps  512000 / cost_ms(512, 1024)        3 decimals
//   t1_ms        cost_ms(1, 1024)                   3 decimals
//   row_cost     row_cost()                         4 decimals
//   measured     boolean
//   rows         the 15 grid row counts (integers)
//   ms           the 15 grid values                 3 decimals
//   src          15 letters: "t" self-test, "o" observed, "s" seeded
//   ctx_ms       context slope                      5 decimals
//   ctx_src      one letter
//   spec         speculative steps: {ms: 8 values, yield: 8 values (3 decimals), src: 8 letters}
//
// `from_json` also reads the older summary form (t1_ms or single_tps, row_cost
// or lines_tps/lines or lines_tps_4, prefill_tps).
//
// A Rates is a plain value and has no lock: the owner's run mutex guards the
// shared instance; copies are used by one thread.
#pragma once

#include <array>
#include <cstdint>

#include "engine/protocol/json/json.h"

namespace kelvo::runtime {

class Rates {
 public:
  enum class Source : std::uint8_t {
    kSeeded = 0,    // derived from the seed shape ("s")
    kSelfTest = 1,  // measured by the throughput self-test ("t")
    kObserved = 2,  // observed while runs decode ("o")
  };

  static constexpr int kGridSize = 15;
  static constexpr int kSpecMax = 8;
  static constexpr std::array<int, kGridSize> kRows = {1,  2,  3,  4,   5,   6,   7,  8,
                                                        9, 16, 32, 64, 128, 256, 512};

  Rates() { seed(30); }

  // Resets everything from one single-row pass time (at least 0.01 ms).
  void seed(double t1_ms);
  // Re-derives every seeded figure from the measured grid points.
  void rescale_seeded();

  // Milliseconds of one pass of `rows` rows at `context` tokens (0 for rows < 1).
  double cost_ms(int rows, int context) const;
  // Feeding `tokens` prompt tokens at one context in passes of rows_per_pass rows.
  double feed_ms(int tokens, int context, int rows_per_pass) const;
  // Feeding a long prompt from start_context, each chunk at its middle context.
  double prefill_ms(int tokens, int start_context, int rows_per_pass) const;
  // Marginal cost of a row relative to a single-row pass.
  double row_cost() const;
  // One speculative step of n (clamped to 1..8) sequences; never below the plain pass.
  double spec_step_ms(int n, int context) const;
  // Expected tokens per speculating sequence and step, at least 1.
  double yield(int n) const;
  // Milliseconds until each of `rows` sequences has one more token.
  double token_ms(int rows, int context, bool speculative) const;

  void observe_pass(int rows, double ms, int context);
  void observe_feed(int tokens, double seconds, int context, int rows_per_pass);
  void observe_spec(int n, int plain, double ms, int tokens, int context);
  void observe_yield(int n, int plain, int tokens);

  // Direct writes used by the self-test. set_point ignores row counts that are
  // not grid points; set_spec ignores n outside 1..8. Both ignore ms <= 0.
  void set_point(int rows, double ms, Source source);
  void set_spec(int n, double ms, Source source);

  json::Value to_json() const;
  static Rates from_json(const json::Value& value);

  // Fields, in the documented order. Index 0 of the speculative arrays is unused.
  std::array<double, kGridSize> ms{};        // per grid point, context 1024
  std::array<Source, kGridSize> src{};       // source of each grid point
  double ctx_ms = 0;                         // ms per row per 1000 tokens beyond 1024
  Source ctx_src = Source::kSeeded;
  std::array<double, kSpecMax + 1> spec_ms{};     // 0: no figure
  std::array<double, kSpecMax + 1> spec_yield{};  // tokens per speculating sequence
  std::array<Source, kSpecMax + 1> spec_src{};
  bool measured = false;

 private:
  // Multiplies grid points by the correction of measured/predicted ratio q,
  // each point by its weight; marks heavily weighted points observed.
  void apply_observation(const std::array<double, kGridSize>& weights, double q);
  double spec_term(int n, int context) const;
};

}  // namespace kelvo::runtime
