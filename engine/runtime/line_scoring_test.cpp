// line_scoring_test.cpp: final scores, normalising, the heuristic, position
// debiasing, clarity and entropy statistics.
#include "engine/runtime/line_scoring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvo::runtime::scoring {
namespace {

using Scores = std::map<std::int32_t, double>;
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const float kInfF = std::numeric_limits<float>::infinity();

void expect_finite_distribution(const Scores& s) {
  double sum = 0;
  for (const auto& [id, v] : s) {
    EXPECT_TRUE(std::isfinite(v)) << "id " << id;
    sum += v;
  }
  if (!s.empty()) {
    EXPECT_NEAR(sum, 1, 1e-12);
  }
}

TEST(Scoring, FinalScore) {
  EXPECT_DOUBLE_EQ(kHMax, std::log(20.0));
  struct Case {
    double p, entropy;
    bool use_entropy;
    bool use_bonus;
    double bonus, want;
  };
  const Case cases[] = {
      {0.8, 1.5, true, false, 0, 0.8 * (1 - 0.3 * 1.5 / std::log(20.0))},
      {0.8, 4.0, true, false, 0, 0.8 * 0.7},  // capped at ln 20
      {0.8, 4.0, false, false, 0, 0.8},
      {0.8, 4.0, false, true, 0.1, 0.9},
      {0.5, -1.0, true, false, 0, 0.5 * (1 + 0.3 / std::log(20.0))},  // not clamped below
      {0.8, kNan, true, false, 0, 0.8 * 0.7},
      {kNan, 1.0, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p << ", " << c.entropy);
    EXPECT_NEAR(final_score(c.p, c.entropy, c.use_entropy, 0.3, c.use_bonus, c.bonus), c.want,
                1e-12);
  }
  EXPECT_NEAR(final_score(0.8, 1.5, true, 0.3, false, 0), 0.67983, 5e-6);
}

TEST(Scoring, Normalise) {
  struct Case {
    const char* name;
    Scores scores;
    std::vector<std::int32_t> ids;
    Scores want;
  };
  const Case cases[] = {
      {"unusable scores count as 0",
       {{1, 2.0}, {2, -1.0}, {3, kNan}},
       {1, 2, 3, 4},
       {{1, 1.0}, {2, 0}, {3, 0}, {4, 0}}},
      {"all zero: uniform", {{5, 0}, {6, 0}}, {5, 6}, {{5, 0.5}, {6, 0.5}}},
      {"no ids", {{1, 1.0}}, {}, {}},
      {"ids not listed are left out", {{1, 1.0}, {2, 3.0}, {9, 5.0}}, {2, 1},
       {{1, 0.25}, {2, 0.75}}},
      {"infinite scores count as 0", {{1, kInf}, {2, 1.0}}, {1, 2}, {{1, 0}, {2, 1.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalise(c.scores, c.ids), c.want);
  }
}

TEST(Scoring, Heuristic) {
  EXPECT_TRUE(heuristic("anything", {}).empty());
  EXPECT_EQ(heuristic("q", {{7, "text", -1.0}}), (Scores{{7, 1.0}}));

  // Raw scores: 0.55 x confidence + overlap + length + 0.000001.
  // Line 1: NaN confidence (0.5), empty text: 0.275001. Line 2: confidence
  // e^-5 (floor), all three question words ("hello", "world", "42"), 300 bytes.
  const std::string text = "Hello, hello WORLD-42" + std::string(279, ' ');
  Scores s = heuristic("hello world 42", {{1, "", kNan}, {2, text, -9.0}});
  const double raw1 = 0.275001;
  const double raw2 = 0.55 * std::exp(-5.0) + 0.25 + 0.2 * 0.5 + 0.000001;
  EXPECT_NEAR(s[1], raw1 / (raw1 + raw2), 1e-12);
  EXPECT_NEAR(s[2], raw2 / (raw1 + raw2), 1e-12);

  // Words: bytes of multi-byte characters stay inside a word; ASCII letters
  // fold, others do not.
  Scores u = heuristic("zażółć ÉCOLE", {{1, "ZAżółć", 0.0}, {2, "école", 0.0}});
  // Line 1 (10 bytes) shares one of the two words; "école" is not "École".
  const double raw_a = 0.55 + 0.125 + 0.2 * 10 / 600.0 + 0.000001;
  const double raw_b = 0.55 + 0.2 * 6 / 600.0 + 0.000001;
  EXPECT_NEAR(u[1], raw_a / (raw_a + raw_b), 1e-12);
}

TEST(Scoring, Debias) {
  std::vector<double> bias;
  Scores s = debias({{{7, 9}, {-0.1f, -2.4f}}, {{9, 7}, {-0.2f, -1.9f}}}, &bias);
  ASSERT_EQ(bias.size(), 2u);
  EXPECT_NEAR(bias[0], -0.15, 1e-6);
  EXPECT_NEAR(bias[1], -2.15, 1e-6);
  EXPECT_NEAR(s[7], 1 / (1 + std::exp(-0.3)), 1e-6);
  EXPECT_NEAR(s[9], 1 - 1 / (1 + std::exp(-0.3)), 1e-6);
  EXPECT_NEAR(s[7], 0.5744, 5e-5);
  expect_finite_distribution(s);

  EXPECT_TRUE(debias({}, nullptr).empty());
  bias = {1, 2};
  EXPECT_TRUE(debias({{{}, {}}}, &bias).empty());
  EXPECT_TRUE(bias.empty());

  // A constant advantage of one letter cancels out.
  Scores flat = debias({{{1, 2, 3}, {-0.5f, -1.5f, -2.5f}}, {{3, 1, 2}, {-0.5f, -1.5f, -2.5f}},
                        {{2, 3, 1}, {-0.5f, -1.5f, -2.5f}}},
                       nullptr);
  for (int id : {1, 2, 3}) EXPECT_NEAR(flat[id], 1.0 / 3, 1e-12);

  // A short reading adds nothing at its missing positions but still counts.
  Scores shorter = debias({{{1, 2}, {-0.1f, -3.0f}}, {{2, 1}, {-0.2f}}}, &bias);
  EXPECT_NEAR(bias[1], -1.5, 1e-6);
  expect_finite_distribution(shorter);
  EXPECT_GT(shorter[1], shorter[2]);
}

// Impossible labels (-inf), NaN readings and nothing but -inf give defined,
// finite probabilities.
TEST(Scoring, DebiasNeverProducesNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<OrderReading> readings;
  };
  const Case cases[] = {
      {"every value -inf", {{{1, 2}, {-kInfF, -kInfF}}, {{2, 1}, {-kInfF, -kInfF}}}},
      {"one impossible label", {{{1, 2}, {-kInfF, 0.0f}}, {{2, 1}, {-0.1f, -2.4f}}}},
      {"NaN reading", {{{1, 2}, {nan, -0.1f}}, {{2, 1}, {-0.1f, nan}}}},
      {"huge negative values", {{{1, 2}, {-1e30f, -0.1f}}, {{2, 1}, {-0.1f, -3e38f}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> bias;
    Scores s = debias(c.readings, &bias);
    ASSERT_EQ(s.size(), 2u);
    expect_finite_distribution(s);
    for (double b : bias) EXPECT_TRUE(std::isfinite(b));
  }
  Scores all = debias(cases[0].readings, nullptr);
  EXPECT_DOUBLE_EQ(all[1], 0.5);
  EXPECT_DOUBLE_EQ(all[2], 0.5);
  // The label that was impossible in one reading loses.
  Scores one = debias(cases[1].readings, nullptr);
  EXPECT_LT(one[1], 0.01);
}

TEST(Scoring, Clarity) {
  struct Case {
    std::vector<double> values;
    const char* want;
  };
  const Case cases[] = {
      {{0.7, 0.3}, "clear"},         {{0.3, 0.7}, "clear"},        {{0.55, 0.45}, "close"},
      {{0.5, 0.3, 0.2}, "moderate"}, {{0.2, 0.5, 0.3}, "moderate"}, {{0.9}, "clear"},
      {{}, "clear"},                 {{0.6, 0.3}, "clear"},        {{0.6, 0.31}, "moderate"},
      {{0.4, 0.25, 0.35}, "close"},  {{kNan, 0.5}, "moderate"},    {{0.8, kNan, 0.1}, "moderate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    EXPECT_EQ(clarity(c.values), c.want);
  }
}

TEST(Scoring, EntropyStats) {
  // 40 entropies: 32 consecutive ones are 2.0, the rest 0.0.
  std::vector<float> e(40, 0.0f);
  for (int i = 4; i < 36; ++i) e[i] = 2.0f;
  EntropyStats st = entropy_stats(e, {-0.5f, -1.5f}, 32);
  EXPECT_TRUE(st.has_entropy);
  EXPECT_DOUBLE_EQ(st.mean, 1.6);
  EXPECT_DOUBLE_EQ(st.weakest_window, 2.0);
  EXPECT_DOUBLE_EQ(st.mean_logprob, -1.0);

  // Fewer values than the window: the window is the whole series.
  std::vector<float> ten = {0.1f, 0.9f, 0.3f, 0.7f, 0.5f, 0.2f, 0.4f, 0.8f, 0.6f, 1.0f};
  EntropyStats t = entropy_stats(ten, {}, 32);
  EXPECT_EQ(t.weakest_window, t.mean);
  EXPECT_EQ(t.mean_logprob, 0);

  // No entropies: all zero, whatever the log-probabilities.
  EntropyStats none = entropy_stats({}, {-1.0f, -2.0f}, 32);
  EXPECT_FALSE(none.has_entropy);
  EXPECT_EQ(none.mean, 0);
  EXPECT_EQ(none.weakest_window, 0);
  EXPECT_EQ(none.mean_logprob, 0);

  // A sliding window of 3.
  EntropyStats w = entropy_stats({1, 0, 0, 3, 3, 3, 0}, {}, 3);
  EXPECT_DOUBLE_EQ(w.weakest_window, 3.0);
}

TEST(Scoring, EntropyStatsStayFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EntropyStats st = entropy_stats({1.0f, nan, kInfF, 1.0f}, {-kInfF, -kInfF}, 2);
  EXPECT_TRUE(std::isfinite(st.mean));
  EXPECT_TRUE(std::isfinite(st.weakest_window));
  EXPECT_TRUE(std::isfinite(st.mean_logprob));
  EXPECT_DOUBLE_EQ(st.mean, 0.5);
  EXPECT_DOUBLE_EQ(st.mean_logprob, kLogprobFloor);
  // A window below 1 counts as 1.
  EntropyStats one = entropy_stats({0.5f, 2.5f}, {}, 0);
  EXPECT_DOUBLE_EQ(one.weakest_window, 2.5);
}

}  // namespace
}  // namespace kelvo::runtime::scoring
