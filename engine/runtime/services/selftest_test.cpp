// Tests of the throughput self-test: its pure parts (filler, prefill length,
// line fit, median, folding) and whole runs on the FakeEngine under a clock
// that advances with every engine call.
#include "engine/runtime/services/selftest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/run_events.h"

namespace kelvo::runtime {
namespace {

TEST(SelftestParts, FillerAndPrefillLength) {
  const std::string filler = selftest_filler();
  EXPECT_EQ(filler.size(), 30008u);
  EXPECT_EQ(std::string(kSelftestSentence).size(), 88u);
  struct Case {
    std::int32_t context_max, prefill;
  } cases[] = {{512, 512}, {911, 512}, {912, 512}, {1000, 512}, {1424, 1024},
               {2000, 1536}, {2959, 2048}, {2960, 2048}, {32768, 2048}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context_max);
    EXPECT_EQ(selftest_prefill_length(c.context_max), c.prefill);
  }
}

TEST(SelftestParts, LineFitAndMedian) {
  struct Case {
    const char* name;
    std::vector<double> x, y;
    double b, y_mean;
  } cases[] = {
      {"exact line", {256, 768, 1280, 1792}, {45, 55, 65, 75}, 10.0 / 512, 60},
      {"two points: no slope", {256, 768}, {45, 55}, 0, 50},
      {"no spread", {256, 256, 256}, {40, 50, 60}, 0, 50},
      {"no points", {}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LineFit f = fit_line(c.x, c.y);
    EXPECT_NEAR(f.b, c.b, 1e-12);
    EXPECT_NEAR(f.y_mean, c.y_mean, 1e-12);
  }
  EXPECT_EQ(median({5, 1, 4, 2, 3}), 3);
  EXPECT_EQ(median({4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median({}), 0);
  std::map<int, double> m;
  keep_best(m, 1, 5);
  keep_best(m, 1, 7);
  keep_best(m, 1, 4);
  EXPECT_EQ(m[1], 4);
}

// Measurements of a model whose feeds cost 40 ms + 0.02 ms per token of
// context at each chunk's start: a prefill of four chunks and a 512-token feed on the line.
SelftestMeasurements on_the_line() {
  SelftestMeasurements m;
  m.prefill = fit_line({256, 768, 1280, 1792}, {40, 50.24, 60.48, 70.72});
  m.e512 = m.prefill.y_mean + (1024 - m.prefill.x_mean) * m.prefill.b;
  m.prompt_length = 2048;
  m.rows_length = 2096;
  m.rows = {{1, 12}, {2, 14}};
  m.feeds = {{512, 40 + 0.02 * 2048}};
  return m;
}

TEST(SelftestFold, SlopeFromThePrefillOnlyWhenItAgrees) {
  struct Case {
    const char* name;
    double f512_scale;       // the 512 feed's time against the line's prediction
    int chunks;              // prefill points kept
    bool slope_taken;
  } cases[] = {
      {"on the line", 1.0, 4, true},
      {"within 15 %", 1.14, 4, true},
      {"more than 15 % off", 1.2, 4, false},
      {"too few chunks", 1.0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelftestMeasurements m = on_the_line();
    m.feeds[512] *= c.f512_scale;
    if (c.chunks < 3) m.prefill.points = std::size_t(c.chunks);
    Rates r;
    fold_selftest(r, m);
    EXPECT_EQ(r.ctx_src == Rates::Source::kSelfTest, c.slope_taken);
    if (c.slope_taken) {
      EXPECT_NEAR(r.ctx_ms, 0.02 * 1000 / 512, 1e-9);
    }
    // The 512-row point never exceeds the prefill estimate.
    EXPECT_LE(r.ms[14], m.e512 + 1e-9);
    EXPECT_EQ(r.src[14], Rates::Source::kSelfTest);
    EXPECT_EQ(r.src[0], Rates::Source::kSelfTest);
    EXPECT_EQ(r.src[1], Rates::Source::kSelfTest);
  }
}

TEST(SelftestFold, SlopeOutsideAFactorFourOfTheSeedIsRefused) {
  SelftestMeasurements m = on_the_line();
  m.rows = {{1, 100}};  // seeded slope 0.636: the measured 0.039 is below a quarter
  Rates r;
  fold_selftest(r, m);
  EXPECT_NE(r.ctx_src, Rates::Source::kSelfTest);
}

TEST(SelftestFold, RowsAreCorrectedToContext1024) {
  SelftestMeasurements m = on_the_line();
  Rates r;
  fold_selftest(r, m);
  const double want = std::max(12 - r.ctx_ms * 1 * (2096 - 1024) / 1000.0, 6.0);
  EXPECT_NEAR(r.ms[0], want, 1e-9);
}

// The self-test on the FakeEngine. The clock advances inside each engine call:
// feeds by 40 ms plus 0.02 ms per token held, steps by 10 ms plus 2 ms per
// sequence, speculative steps by 15 ms plus 3 ms per sequence; steps are
// scaled by `slow_`.
class SelftestRunTest : public FakeDeliberatorTest {
 protected:
  SelftestRunTest() {
    fake_.cuts = true;
    fake_.on_call = [this](int) {
      const FakeEngine::Call& c = fake_.log.back();
      const double n = double(c.seqs.size());
      double ms = 0;
      if (c.kind == "feed") ms = 40 + 0.02 * fake_.length(c.seqs[0]);
      if (c.kind == "step") ms = (10 + 2 * n) * slow_;
      if (c.kind == "step_speculative") ms = (15 + 3 * n) * slow_;
      now_ += ms;
    };
  }
  json::Value run(std::int32_t lines) {
    make();
    const json::Value out = run_selftest(*delib_, lines, [this] { return now_; });
    EXPECT_TRUE(fake_.live().empty());
    return out;
  }
  double now_ = 0;
  double slow_ = 1;
};

TEST_F(SelftestRunTest, MeasuresAndStoresTheRates) {
  fake_.speculative_creates = true;
  const json::Value out = run(4);
  std::vector<std::string> keys;
  for (const json::Member& m : out.members()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"single_tps", "lines_tps", "lines", "prefill_tps",
                                            "rates", "seconds"}));
  EXPECT_EQ(out["lines"].as_int(0), 4);
  EXPECT_EQ(out["single_tps"].as_number(0), round3(1000 / 12.0));
  EXPECT_EQ(out["lines_tps"].as_number(0), round3(4000 / 18.0));
  EXPECT_EQ(out["rates"]["v"].as_int(0), 2);
  EXPECT_LE(out["seconds"].as_number(99), 20);

  const Rates r = delib_->rates();
  EXPECT_TRUE(r.measured);
  EXPECT_EQ(r.ctx_src, Rates::Source::kSelfTest);
  EXPECT_NEAR(r.ctx_ms, 0.02 * 1000 / 512, 1e-9);
  // Seven forks beside the prompt: rows 1..7; feeds 9..128; 512 from the fold.
  for (int i : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 14}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.src[std::size_t(i)], Rates::Source::kSelfTest);
  }
  EXPECT_EQ(r.spec_src[1], Rates::Source::kSelfTest);
  EXPECT_EQ(r.spec_src[4], Rates::Source::kSelfTest);
  EXPECT_EQ(out["rates"].dump(), r.to_json().dump());
}

TEST_F(SelftestRunTest, LinesFollowTheSequencesAvailable) {
  struct Case {
    std::int32_t lines, max_sequences, want;
  } cases[] = {{0, 8, 1}, {-3, 8, 1}, {8, 4, 3}, {2, 8, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    fake_.max_sequences = c.max_sequences;
    EXPECT_EQ(run(c.lines)["lines"].as_int(0), c.want);
  }
}

TEST_F(SelftestRunTest, SmallContextsNeverFeedPastTheEnd) {
  // The FakeEngine throws on a feed or a step past its context.
  struct Case {
    std::int32_t context_max;
    bool slope_from_prefill;
  } cases[] = {{1000, false}, {2000, false}, {300, false}, {4096, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context_max);
    fake_.info.context_max = c.context_max;
    fake_.speculative_creates = true;
    const json::Value out = run(4);
    EXPECT_EQ(out["lines"].as_int(0), 4);
    EXPECT_GT(out["prefill_tps"].as_number(0), 0);
    const Rates r = delib_->rates();
    EXPECT_TRUE(r.measured);
    EXPECT_EQ(r.ctx_src == Rates::Source::kSelfTest, c.slope_from_prefill);
    EXPECT_EQ(r.src[0], Rates::Source::kSelfTest);
  }
}

TEST_F(SelftestRunTest, StopsMeasuringAtTheTimeBudget) {
  // A single-row step takes 2.4 s, a two-row step 2.8 s: the rows loop ends
  // after r = 2, and nothing else starts.
  slow_ = 200;
  const json::Value out = run(4);
  EXPECT_LT(out["seconds"].as_number(0), 20 + 6 * 2.8);
  EXPECT_EQ(fake_.forks, 7);  // one pass only
  EXPECT_EQ(fake_.spec_forks, 0);
  const Rates r = delib_->rates();
  EXPECT_EQ(r.src[1], Rates::Source::kSelfTest);
  EXPECT_EQ(r.src[3], Rates::Source::kSeeded);  // the 4-row step was never reached
  EXPECT_EQ(out["lines_tps"].as_number(0), round3(4000 / r.cost_ms(4, 1024)));
}

TEST_F(SelftestRunTest, FailuresReleaseEverythingAndKeepTheRates) {
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> setup;
    const char* message;
  } cases[] = {
      {"no sequence", [](FakeEngine& f) { f.full = true; }, "no free sequence"},
      {"no checkpoint", [](FakeEngine& f) { f.cuts = false; }, "selftest: no checkpoint"},
      {"interrupted prefill",
       [](FakeEngine& f) { f.faults[2] = {FakeEngine::Fault::kInterrupt, "", 0}; }, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.full = false;
    fake_.cuts = true;
    fake_.faults.clear();
    fake_.calls = 0;
    c.setup(fake_);
    make();
    const std::string before = delib_->rates().to_json().dump();
    try {
      run_selftest(*delib_, 4, [this] { return now_; });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_TRUE(fake_.live().empty());
    EXPECT_EQ(delib_->rates().to_json().dump(), before);
    fake_.clear_interrupt();
  }
}

class SelftestShortFillerTest : public ::testing::Test {};

TEST_F(SelftestShortFillerTest, TooFewFillerTokensThrow) {
  FakeTokenizer tok({"<|im_end|>", "A careful assistant reads the question, weighs several "
                                   "approaches, and answers plainly. "});
  FakeEngine fake(tok);
  fake.cuts = true;
  Deliberator d(fake, Options{});
  EXPECT_THROW(
      {
        try {
          d.selftest(4);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "selftest: filler too short");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_TRUE(fake.live().empty());
}

}  // namespace
}  // namespace kelvo::runtime
