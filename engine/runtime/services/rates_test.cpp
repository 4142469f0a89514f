// rates_test.cpp: the cost model's lookups, learning rules and JSON forms.
#include "engine/runtime/services/rates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kelvo::runtime {
namespace {

using Source = Rates::Source;

constexpr double kShape[15] = {7.86,  8.79,  9.2,   9.34,   9.79,   10.12,  10.28, 10.72,
                               37.49, 40.39, 49.91, 64.83,  119.71, 237.74, 479.02};
constexpr double kSpecShape[9] = {0, 10.9, 11.3, 11.4, 11.6, 0, 0, 0, 0};
constexpr double kSeedYield[9] = {1, 2.95, 2.31, 1.7, 1.63, 1, 1, 1, 1};

Rates seeded(double t1) {
  Rates r;
  r.seed(t1);
  return r;
}

// A grid with the same value everywhere and no context slope.
Rates flat(double ms) {
  Rates r = seeded(30);
  r.ms.fill(ms);
  r.src.fill(Source::kSelfTest);
  r.ctx_ms = 0;
  return r;
}

TEST(Rates, SeedScalesTheShape) {
  for (double t1 : {30.0, 7.86, 100.0}) {
    SCOPED_TRACE(t1);
    Rates r = seeded(t1);
    double k = t1 / 7.86;
    for (int i = 0; i < 15; ++i) {
      EXPECT_DOUBLE_EQ(r.ms[i], k * kShape[i]);
      EXPECT_EQ(r.src[i], Source::kSeeded);
    }
    EXPECT_DOUBLE_EQ(r.ctx_ms, 0.05 * k);
    for (int n = 1; n <= 8; ++n) {
      EXPECT_DOUBLE_EQ(r.spec_ms[n], k * kSpecShape[n]);
      EXPECT_DOUBLE_EQ(r.spec_yield[n], kSeedYield[n]);
    }
    EXPECT_FALSE(r.measured);
    EXPECT_DOUBLE_EQ(r.cost_ms(1, 1024), t1);
  }
  // Seeds at or below 0.01 (and NaN) behave as 0.01.
  for (double t1 : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(t1);
    Rates r = seeded(t1), want = seeded(0.01);
    EXPECT_EQ(r.ms, want.ms);
    EXPECT_EQ(r.spec_ms, want.spec_ms);
  }
}

TEST(Rates, CostLookup) {
  Rates r = seeded(30);
  const double k = 30 / 7.86;
  struct Case {
    int rows, context;
    double want;
  };
  const Case cases[] = {
      {0, 1024, 0},
      {-3, 1024, 0},
      {1, 1024, k * 7.86},
      {8, 1024, k * 10.72},
      {12, 1024, k * (4.0 / 7 * 37.49 + 3.0 / 7 * 40.39)},  // between 9 and 16
      {300, 1024, k * ((1 - 44.0 / 256) * 237.74 + 44.0 / 256 * 479.02)},
      {512, 1024, k * 479.02},
      {1024, 1024, 2 * k * 479.02},  // linear beyond 512 rows
      {4, 3024, k * 9.34 + 0.05 * k * 4 * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows at " << c.context);
    EXPECT_NEAR(r.cost_ms(c.rows, c.context), c.want, 1e-9);
  }
  // Never below half the context-free value, however large the slope.
  r.ctx_ms = 50;
  EXPECT_DOUBLE_EQ(r.cost_ms(4, 0), k * 9.34 / 2);
}

TEST(Rates, CostIsMonotoneFromAbove) {
  Rates r = seeded(30);
  r.ms[9] = 20;  // the 16-row point below the 9-row point
  for (int rows = 9; rows <= 16; ++rows) {
    SCOPED_TRACE(rows);
    EXPECT_DOUBLE_EQ(r.cost_ms(rows, 1024), 20);
  }
  EXPECT_GT(r.cost_ms(17, 1024), 20);
}

TEST(Rates, FeedPrefillRowCostAndTokens) {
  Rates r = flat(10);
  EXPECT_DOUBLE_EQ(r.feed_ms(0, 1024, 64), 0);
  EXPECT_DOUBLE_EQ(r.feed_ms(130, 1024, 64), 2 * 10 + 10);  // two full passes and a rest
  EXPECT_DOUBLE_EQ(r.feed_ms(128, 1024, 64), 2 * 10);
  EXPECT_DOUBLE_EQ(r.feed_ms(5, 1024, 0), 5 * 10);          // rows per pass at least 1
  EXPECT_DOUBLE_EQ(r.feed_ms(1024, 1024, 4096), 2 * 10);    // at most 512
  EXPECT_DOUBLE_EQ(r.prefill_ms(0, 1024, 64), 0);
  EXPECT_DOUBLE_EQ(r.prefill_ms(130, 1024, 64), 3 * 10);
  EXPECT_DOUBLE_EQ(r.row_cost(), 0);

  // Each prefill chunk is charged at its own middle context.
  r.ctx_ms = 1;
  EXPECT_DOUBLE_EQ(r.prefill_ms(100, 1024, 64),
                   r.cost_ms(64, 1024 + 32) + r.cost_ms(36, 1024 + 64 + 18));

  Rates s = seeded(30);
  EXPECT_NEAR(s.row_cost(), (9.34 / 7.86 - 1) / 3, 1e-12);
  // Plain: beyond 8 rows, further full passes of 8.
  EXPECT_DOUBLE_EQ(s.token_ms(0, 1024, false), 0);
  EXPECT_DOUBLE_EQ(s.token_ms(11, 1024, false), s.cost_ms(8, 1024) + s.cost_ms(3, 1024));
  EXPECT_DOUBLE_EQ(s.token_ms(11, 1024, true), s.token_ms(11, 1024, false));
  // Speculative: the step's time over the expected tokens per sequence.
  const double k = 30 / 7.86;
  EXPECT_NEAR(s.token_ms(2, 1024, true), k * 11.3 / 2.31, 1e-9);
  EXPECT_NEAR(s.token_ms(6, 1024, true), s.cost_ms(6, 1024), 1e-9);  // no figure, yield 1
  // The speculative context term is always that of 8 rows.
  EXPECT_NEAR(s.spec_step_ms(1, 2024), k * 10.9 + s.ctx_ms * 8, 1e-9);
  EXPECT_DOUBLE_EQ(s.spec_step_ms(0, 1024), s.spec_step_ms(1, 1024));
  EXPECT_DOUBLE_EQ(s.spec_step_ms(6, 1024), s.cost_ms(6, 1024));
  EXPECT_DOUBLE_EQ(s.yield(1), 2.95);
  EXPECT_DOUBLE_EQ(s.yield(99), 1);
  s.spec_yield[3] = 0.4;
  EXPECT_DOUBLE_EQ(s.yield(3), 1);
}

TEST(Rates, SetPointRescalesSeededFigures) {
  Rates r = seeded(30);
  r.set_point(512, 958.04, Source::kSelfTest);
  EXPECT_TRUE(r.measured);
  EXPECT_EQ(r.src[14], Source::kSelfTest);
  for (int i = 0; i < 14; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(r.ms[i], kShape[i] * 958.04 / 479.02, 1e-9);
    EXPECT_EQ(r.src[i], Source::kSeeded);
  }
  EXPECT_NEAR(r.ctx_ms, r.ms[0] * 0.05 / 7.86, 1e-12);
  for (int n = 1; n <= 8; ++n) EXPECT_NEAR(r.spec_ms[n], r.ms[7] / 10.72 * kSpecShape[n], 1e-9);

  // Between two measured points the ratio is interpolated in the index.
  r.set_point(1, 7.86, Source::kSelfTest);  // ratio 1 at index 0, ratio 2 at index 14
  for (int i = 1; i < 14; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(r.ms[i], kShape[i] * (1 + i / 14.0), 1e-9);
  }

  Rates before = r;
  r.set_point(10, 50, Source::kSelfTest);  // not a grid point
  r.set_point(16, 0, Source::kSelfTest);
  r.set_point(16, -1, Source::kSelfTest);
  EXPECT_EQ(r.ms, before.ms);
  EXPECT_EQ(r.src, before.src);

  r.set_spec(3, 14, Source::kSelfTest);
  EXPECT_EQ(r.spec_ms[3], 14);
  EXPECT_EQ(r.spec_src[3], Source::kSelfTest);
  for (int n : {0, 9}) r.set_spec(n, 14, Source::kSelfTest);
  r.set_spec(2, 0, Source::kSelfTest);
  EXPECT_EQ(r.spec_ms[0], before.spec_ms[0]);
  EXPECT_EQ(r.spec_ms[2], before.spec_ms[2]);
}

TEST(Rates, ObservePass) {
  const double k = 30 / 7.86;
  // A seeded model jumps to the observation, held within 10x; the point
  // becomes observed and everything seeded follows it.
  {
    Rates r = seeded(30);
    r.observe_pass(1, 60, 1024);
    EXPECT_DOUBLE_EQ(r.ms[0], 60);
    EXPECT_EQ(r.src[0], Source::kObserved);
    EXPECT_TRUE(r.measured);
    for (int i = 1; i < 15; ++i) EXPECT_NEAR(r.ms[i], 2 * k * kShape[i], 1e-9);
    r.observe_pass(1, 30000, 1024);  // q = 500: at most 20 % up for a measured point
    EXPECT_DOUBLE_EQ(r.ms[0], 72);
    r.observe_pass(1, 1, 1024);  // q far below 0.5: 10 % down
    EXPECT_DOUBLE_EQ(r.ms[0], 72 * 0.9);
    r.observe_pass(1, 72 * 0.9 * 1.5, 1024);  // q = 1.5: 10 % up
    EXPECT_DOUBLE_EQ(r.ms[0], 72 * 0.9 * 1.1);
  }
  struct Clamp {
    double ms, want;
  };
  const Clamp seeded_cases[] = {{3000, 300}, {1, 3}, {15, 15}};  // ten times, a tenth, as is
  for (const Clamp& c : seeded_cases) {
    SCOPED_TRACE(c.ms);
    Rates r = seeded(30);
    r.observe_pass(1, c.ms, 1024);
    EXPECT_NEAR(r.ms[0], c.want, 1e-9);
  }
  // The measurement is brought to context 1024 first.
  {
    Rates r = seeded(30);
    double slope = r.ctx_ms;
    r.observe_pass(1, 45 + slope * 2, 3024);
    EXPECT_NEAR(r.ms[0], 45, 1e-9);
  }
  // Between grid points the weight splits: 12 rows give 4/7 to the 9-row
  // point (observed) and 3/7 to the 16-row point (stays seeded).
  {
    Rates r = seeded(30);
    double p = r.cost_ms(12, 1024);
    r.observe_pass(12, 2 * p, 1024);
    EXPECT_NEAR(r.ms[8], k * 37.49 * (1 + 4.0 / 7), 1e-9);
    EXPECT_EQ(r.src[8], Source::kObserved);
    EXPECT_EQ(r.src[9], Source::kSeeded);
  }
  // 512 rows weigh only the last point.
  {
    Rates r = seeded(30);
    r.observe_pass(512, 2 * r.ms[14], 1024);
    EXPECT_EQ(r.src[14], Source::kObserved);
    EXPECT_NEAR(r.ms[14], 2 * k * 479.02, 1e-9);
  }
  // Bad input leaves the model unchanged.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Bad {
    int rows;
    double ms;
  };
  const Bad bad[] = {{0, 10}, {-1, 10}, {513, 10}, {4, 0}, {4, -2}, {4, nan}, {4, inf}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(testing::Message() << b.rows << " rows, " << b.ms << " ms");
    Rates r = seeded(30);
    r.observe_pass(b.rows, b.ms, 1024);
    EXPECT_EQ(r.ms, seeded(30).ms);
    EXPECT_FALSE(r.measured);
  }
  // Every point stays at or above 0.001.
  Rates tiny = flat(0.001);
  tiny.observe_pass(1, 1e-9, 1024);
  EXPECT_GE(tiny.ms[0], 0.001);
}

TEST(Rates, ObserveFeed) {
  // A feed that fits one pass is a pass observation in milliseconds.
  {
    Rates a = seeded(30), b = seeded(30);
    a.observe_feed(40, 0.2, 1024, 64);
    b.observe_pass(40, 200, 1024);
    EXPECT_EQ(a.ms, b.ms);
    EXPECT_EQ(a.src, b.src);
  }
  // Several passes: the shares of the prediction weigh the chunk's point and
  // the remainder's point.
  {
    Rates r = flat(10);
    r.src.fill(Source::kSeeded);
    r.src[11] = Source::kSelfTest;  // 64 rows
    r.observe_feed(64 * 3 + 8, 0.08, 1024, 64);  // predicted 40 ms, took 80
    // 64-row point, share 3/4, measured: 1 + 0.2 * 0.75 * 1.
    EXPECT_NEAR(r.ms[11], 10 * 1.15, 1e-9);
    EXPECT_EQ(r.src[11], Source::kObserved);
    // 8-row point, share 1/4, seeded: 1 + 0.25 * 1, then re-derived from the
    // measured 64-row point since it stays seeded.
    EXPECT_EQ(r.src[7], Source::kSeeded);
    EXPECT_TRUE(r.measured);
  }
  Rates r = seeded(30);
  r.observe_feed(0, 1, 1024, 64);
  r.observe_feed(100, 0, 1024, 64);
  r.observe_feed(100, -1, 1024, 64);
  EXPECT_FALSE(r.measured);
  EXPECT_EQ(r.ms, seeded(30).ms);
}

TEST(Rates, ObserveSpecAndYield) {
  const double k = 30 / 7.86;
  Rates r = seeded(30);
  // A seeded speculative point takes the observation and half the yield.
  r.observe_spec(2, 1, 50, 9, 1024);  // (9 - 1) / 2 = 4 tokens per speculating sequence
  EXPECT_DOUBLE_EQ(r.spec_ms[2], 50);
  EXPECT_DOUBLE_EQ(r.spec_yield[2], 0.5 * 2.31 + 0.5 * 4);
  EXPECT_EQ(r.spec_src[2], Source::kObserved);
  EXPECT_TRUE(r.measured);
  // Once observed it moves at most 20 % up or 10 % down, the yield 10 %.
  double y = r.spec_yield[2];
  r.observe_spec(2, 0, 500, 2, 1024);
  EXPECT_DOUBLE_EQ(r.spec_ms[2], 60);
  EXPECT_DOUBLE_EQ(r.spec_yield[2], 0.9 * y + 0.1 * 1);
  r.observe_spec(2, 0, 1, 4, 1024);
  EXPECT_DOUBLE_EQ(r.spec_ms[2], 54);
  // More than eight sequences land on the 8 point; the context is removed.
  r.observe_spec(12, 0, 40 + r.ctx_ms * 8, 24, 2024);
  EXPECT_NEAR(r.spec_ms[8], 40, 1e-9);
  // The grid is untouched by speculative observations.
  EXPECT_NEAR(r.ms[0], k * 7.86, 1e-9);

  Rates before = r;
  r.observe_spec(0, 0, 10, 3, 1024);
  r.observe_spec(2, 0, 0, 3, 1024);
  r.observe_spec(2, 0, 10, 0, 1024);
  EXPECT_EQ(r.spec_ms, before.spec_ms);
  EXPECT_EQ(r.spec_yield, before.spec_yield);

  Rates s = seeded(30);
  s.observe_yield(2, 2, 10);  // (10 - 2) / 2 = 4
  EXPECT_DOUBLE_EQ(s.spec_yield[2], 0.9 * 2.31 + 0.4);
  s.observe_yield(10, 0, 5);  // d at least 1, on the 8 point
  EXPECT_DOUBLE_EQ(s.spec_yield[8], 1);
  s.observe_yield(0, 0, 5);
  s.observe_yield(2, 0, 0);
  EXPECT_DOUBLE_EQ(s.spec_yield[2], 0.9 * 2.31 + 0.4);
  EXPECT_FALSE(s.measured);
  EXPECT_EQ(s.spec_src[2], Source::kSeeded);
}

TEST(Rates, JsonRoundTrip) {
  Rates r = seeded(30);
  r.set_point(1, 21.3456, Source::kSelfTest);
  r.set_point(512, 700.1234, Source::kSelfTest);
  r.observe_pass(4, 26.5, 1500);
  r.ctx_src = Source::kSelfTest;
  r.ctx_ms = 0.123456;
  r.set_spec(1, 25.25, Source::kSelfTest);
  r.observe_spec(3, 0, 31.1, 7, 1024);

  json::Value j = r.to_json();
  ASSERT_TRUE(j.is_object());
  const char* keys[] = {"v",        "single_tps", "lines_tps_4", "prefill_tps", "t1_ms",
                        "row_cost", "measured",   "rows",        "ms",          "src",
                        "ctx_ms",   "ctx_src",    "spec"};
  ASSERT_EQ(j.members().size(), std::size(keys));
  for (std::size_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(j.members()[i].first, keys[i]);
  EXPECT_EQ(j["v"].as_int(0), 2);
  EXPECT_EQ(j["rows"][9].as_int(0), 16);
  EXPECT_TRUE(j["rows"][9].is_integral());
  EXPECT_EQ(j["src"].as_string(), "tsso" + std::string(10, 's') + "t");
  EXPECT_EQ(j["ctx_ms"].as_number(0), 0.12346);
  EXPECT_EQ(j["ctx_src"].as_string(), "t");
  EXPECT_EQ(j["spec"]["src"].as_string(), "tsosssss");
  EXPECT_EQ(j["t1_ms"].as_number(0), 21.346);
  EXPECT_NEAR(j["single_tps"].as_number(0), 1000 / 21.3456, 0.0005);

  // Through text and back.
  json::Value parsed;
  ASSERT_TRUE(json::parse(j.dump(), parsed));
  Rates back = Rates::from_json(parsed);
  for (int i = 0; i < 15; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back.src[i], r.src[i]);
    // Measured points carry 3 decimals; seeded ones are re-derived from them.
    double tolerance = r.src[i] == Source::kSeeded ? 5e-5 * r.ms[i] : 0.0005 + 1e-12;
    EXPECT_NEAR(back.ms[i], r.ms[i], tolerance);
  }
  EXPECT_NEAR(back.ctx_ms, r.ctx_ms, 0.000005);
  EXPECT_EQ(back.ctx_src, r.ctx_src);
  EXPECT_EQ(back.measured, r.measured);
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(back.spec_src[n], r.spec_src[n]);
    if (r.spec_src[n] != Source::kSeeded) {
      EXPECT_NEAR(back.spec_ms[n], r.spec_ms[n], 0.0005);
      EXPECT_NEAR(back.spec_yield[n], r.spec_yield[n], 0.0005);
    } else {
      EXPECT_EQ(back.spec_yield[n], kSeedYield[n]);
      EXPECT_NEAR(back.spec_ms[n], back.ms[7] / 10.72 * kSpecShape[n], 1e-9);
    }
  }
  // A seeded model comes back seeded and not measured.
  Rates plain = Rates::from_json(seeded(30).to_json());
  EXPECT_FALSE(plain.measured);
  EXPECT_EQ(plain.src, seeded(30).src);
}

Rates from_text(const std::string& text) {
  json::Value v;
  EXPECT_TRUE(json::parse(text, v)) << text;
  return Rates::from_json(v);
}

const std::string kRows = "[1,2,3,4,5,6,7,8,9,16,32,64,128,256,512]";
const std::string kMs = "[10,11,12,13,14,15,16,17,40,50,60,70,120,240,480]";

TEST(Rates, FromJsonGridForm) {
  // Sources: missing src gives self_test; other letters give seeded points,
  // which are re-derived from the measured ones.
  Rates a = from_text("{\"rows\":" + kRows + ",\"ms\":" + kMs + "}");
  EXPECT_EQ(a.ms[8], 40);
  EXPECT_EQ(a.src[8], Source::kSelfTest);
  EXPECT_TRUE(a.measured);  // missing: true
  EXPECT_EQ(a.ctx_src, Source::kSeeded);
  EXPECT_NEAR(a.ctx_ms, 10 * 0.05 / 7.86, 1e-12);  // the slope follows the 1-row point

  Rates b = from_text("{\"rows\":" + kRows + ",\"ms\":" + kMs +
                      ",\"src\":\"tosxsssssssssst\",\"measured\":false,\"ctx_ms\":0.2}");
  EXPECT_EQ(b.src[0], Source::kSelfTest);
  EXPECT_EQ(b.src[1], Source::kObserved);
  EXPECT_EQ(b.src[2], Source::kSeeded);
  EXPECT_EQ(b.src[3], Source::kSeeded);
  const double r1 = 11 / 8.79, r14 = 480 / 479.02;  // measured neighbours' ratios
  EXPECT_NEAR(b.ms[2], 9.2 * (r1 + (r14 - r1) / 13), 1e-9);
  EXPECT_FALSE(b.measured);
  EXPECT_EQ(b.ctx_ms, 0.2);
  EXPECT_EQ(b.ctx_src, Source::kSelfTest);  // missing ctx_src counts as "t"

  // Speculative points: only a positive cost, a yield >= 1 and a non-seeded
  // source are taken; a missing src counts as observed.
  Rates c = from_text("{\"rows\":" + kRows + ",\"ms\":" + kMs +
                      ",\"spec\":{\"ms\":[20,0,21,22,\"x\",1,1,1],"
                      "\"yield\":[3,2,0.5,2,2,2,2,2]}}");
  EXPECT_EQ(c.spec_ms[1], 20);
  EXPECT_EQ(c.spec_yield[1], 3);
  EXPECT_EQ(c.spec_src[1], Source::kObserved);
  EXPECT_EQ(c.spec_src[2], Source::kSeeded);  // cost 0
  EXPECT_EQ(c.spec_src[3], Source::kSeeded);  // yield below 1
  EXPECT_EQ(c.spec_ms[4], 22);
  EXPECT_EQ(c.spec_src[5], Source::kSeeded);  // not a number
  EXPECT_NEAR(c.spec_ms[2], 17 / 10.72 * 11.3, 1e-9);

  // A speculative "src" of only "s" keeps every speculative point derived.
  Rates d = from_text("{\"rows\":" + kRows + ",\"ms\":" + kMs +
                      ",\"spec\":{\"ms\":[20,20,20,20,20,20,20,20],"
                      "\"yield\":[3,3,3,3,3,3,3,3],\"src\":\"ssssssss\"}}");
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(d.spec_src[n], Source::kSeeded);
    EXPECT_NEAR(d.spec_ms[n], 17 / 10.72 * kSpecShape[n], 1e-9);
    EXPECT_EQ(d.spec_yield[n], kSeedYield[n]);
  }
}

TEST(Rates, FromJsonSummaryForm) {
  // Only t1_ms: rows 1..8 linear with f = 0.06, self_test, measured.
  Rates a = from_text("{\"t1_ms\":20}");
  for (int k = 0; k < 8; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(a.ms[k], 20 * (1 + 0.06 * k), 1e-12);
    EXPECT_EQ(a.src[k], Source::kSelfTest);
  }
  EXPECT_TRUE(a.measured);
  EXPECT_EQ(a.src[8], Source::kSeeded);
  EXPECT_NEAR(a.ms[14], 28.4 / 10.72 * 479.02, 1e-9);  // from the 8-row point's ratio

  struct Case {
    const char* name;
    std::string json;
    double t1, f;
  };
  const Case cases[] = {
      {"single_tps", "{\"single_tps\":50}", 20, 0.06},
      {"row_cost", "{\"t1_ms\":20,\"row_cost\":0.5}", 20, 0.5},
      {"row_cost capped", "{\"t1_ms\":20,\"row_cost\":7}", 20, 2},
      {"lines_tps", "{\"t1_ms\":10,\"lines\":5,\"lines_tps\":250}", 10, (5 * 1000.0 / 250 / 10 - 1) / 4},
      {"lines default 4", "{\"t1_ms\":10,\"lines_tps\":200}", 10, (4000.0 / 200 / 10 - 1) / 3},
      {"lines_tps_4", "{\"t1_ms\":10,\"lines_tps_4\":250}", 10, (4000.0 / 250 / 10 - 1) / 3},
      {"negative falls back", "{\"t1_ms\":10,\"lines_tps_4\":500}", 10, 0.06},
      {"14 rows take this path",
       "{\"t1_ms\":10,\"rows\":[1,2,3,4,5,6,7,8,9,16,32,64,128,256],"
       "\"ms\":[1,1,1,1,1,1,1,1,1,1,1,1,1,1]}",
       10, 0.06},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rates r = from_text(c.json);
    for (int k = 0; k < 8; ++k) EXPECT_NEAR(r.ms[k], c.t1 * (1 + k * c.f), 1e-9);
  }

  Rates p = from_text("{\"t1_ms\":20,\"prefill_tps\":1000,\"measured\":false}");
  EXPECT_DOUBLE_EQ(p.ms[14], 512);
  EXPECT_EQ(p.src[14], Source::kSelfTest);
  EXPECT_FALSE(p.measured);

  // Nothing usable: the 30 ms defaults, not measured.
  for (const char* text : {"{}", "[]", "3", "null", "{\"t1_ms\":0}", "{\"single_tps\":\"9\"}"}) {
    SCOPED_TRACE(text);
    Rates r = from_text(text);
    EXPECT_EQ(r.ms, seeded(30).ms);
    EXPECT_FALSE(r.measured);
  }
}

}  // namespace
}  // namespace kelvo::runtime
