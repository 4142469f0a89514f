// row_stats_test.cpp: the head's row statistics, one stage and two, against
// float64 statistics of the same logits and their exact top candidates;
// both forms and every part count give the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/models/kernels/kernel_harness.h"
#include "engine/models/kernels/row_stats.h"

extern "C" int kelvo_k_row_stats(const kelvo_kernel_call* call);
extern "C" int kelvo_k_row_stats_p1(const kelvo_kernel_call* call);
extern "C" int kelvo_k_row_stats_p2(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::Launch;
using testing::run_kernel;
using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes bytes_of(const std::vector<T>& v) {
  Bytes b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

struct Records {
  Bytes stats, cands;
};

// Runs the one-stage or the two-stage form at `parts` parts.
Records run_form(bool two_stage, const std::vector<float>& logits, const std::vector<std::uint32_t>& dests,
                 std::uint32_t vocab, std::uint32_t stride, std::uint64_t table_rows, std::uint32_t parts) {
  const std::vector<std::uint32_t> k = {vocab, 64, stride};
  const std::uint64_t rows = dests.size();
  Bytes stats(table_rows * 16, 0xcd), cands(table_rows * kRowCands * 8, 0xcd);
  std::string error;
  if (!two_stage) {
    Launch l;
    l.bindings = {bytes_of(logits), bytes_of(dests), stats, cands, bytes_of(k)};
    l.threads[0] = rows * 1024;
    l.group_size[0] = 1024;
    EXPECT_TRUE(run_kernel(kelvo_k_row_stats, l, parts, &error)) << error;
    return {l.bindings[2], l.bindings[3]};
  }
  Launch p1;
  p1.bindings = {bytes_of(logits), bytes_of(dests), Bytes(8192), Bytes(393216), bytes_of(k)};
  p1.threads[0] = 16 * 1024;
  p1.threads[1] = rows;
  p1.group_size[0] = 1024;
  EXPECT_TRUE(run_kernel(kelvo_k_row_stats_p1, p1, parts, &error)) << error;
  Launch p2;
  p2.bindings = {bytes_of(dests), p1.bindings[2], p1.bindings[3], stats, cands, bytes_of(k)};
  p2.threads[0] = rows * 256;
  p2.group_size[0] = 256;
  EXPECT_TRUE(run_kernel(kelvo_k_row_stats_p2, p2, parts, &error)) << error;
  return {p2.bindings[3], p2.bindings[4]};
}

// Row d of the records against float64 statistics of its logits l and
// their exact top 64 (larger first, equal logits by lower token).
void expect_row(const float* l, std::uint32_t vocab, const Records& r, std::uint32_t d) {
  double m = -INFINITY;
  for (std::uint32_t i = 0; i < vocab; ++i) {
    if (!std::isnan(l[i])) m = std::max<double>(m, l[i]);
  }
  double s = 0, t = 0;
  std::vector<std::pair<float, std::int32_t>> order;
  for (std::uint32_t i = 0; i < vocab; ++i) {
    if (std::isnan(l[i])) continue;
    order.push_back({l[i], static_cast<std::int32_t>(i)});
    if (std::isinf(l[i])) continue;
    const double e = std::exp(l[i] - m);
    s += e;
    t += e * (l[i] - m);
  }
  const double log_norm = m + std::log(s), entropy = std::log(s) - t / s;
  float got[3];
  std::uint32_t count;
  std::memcpy(got, r.stats.data() + 16 * d, 12);
  std::memcpy(&count, r.stats.data() + 16 * d + 12, 4);
  EXPECT_EQ(got[0], m);
  EXPECT_NEAR(got[1], log_norm, 1e-4 * std::max(1.0, std::fabs(log_norm)));
  EXPECT_NEAR(got[2], entropy, 1e-4 * std::max(1.0, entropy));
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  const std::size_t want = std::min<std::size_t>(64, order.size());
  ASSERT_EQ(count, want);
  for (std::size_t j = 0; j < want; ++j) {
    std::int32_t token;
    float logit;
    std::memcpy(&token, r.cands.data() + (d * kRowCands + j) * 8, 4);
    std::memcpy(&logit, r.cands.data() + (d * kRowCands + j) * 8 + 4, 4);
    EXPECT_EQ(token, order[j].second) << "candidate " << j;
    EXPECT_EQ(std::memcmp(&logit, &order[j].first, 4), 0) << "candidate " << j << ": " << logit;
  }
}

TEST(RowStats, BothFormsMatchFloat64StatisticsAndTheExactTopCandidates) {
  for (std::uint32_t vocab : {5u, 100u, 1000u, 40000u}) {
    SCOPED_TRACE("vocabulary " + std::to_string(vocab));
    const std::uint32_t stride = vocab + 3;
    const std::vector<std::uint32_t> dests = {4, 0, 2};  // three rows into a table of 5
    std::vector<float> logits(5 * stride, 0.0f);
    std::mt19937 rng(vocab);
    std::uniform_int_distribution<int> level(-400, 400);
    for (float& l : logits) l = static_cast<float>(level(rng)) / 16.0f;  // many ties
    logits[4 * stride + 1] = -std::numeric_limits<float>::infinity();
    if (vocab > 5) logits[2 * stride + 3] = std::numeric_limits<float>::quiet_NaN();
    const Records one = run_form(false, logits, dests, vocab, stride, 5, 1);
    for (bool two : {false, true}) {
      for (std::uint32_t parts : {1u, 2u, 8u}) {
        const Records r = run_form(two, logits, dests, vocab, stride, 5, parts);
        EXPECT_TRUE(r.stats == one.stats && r.cands == one.cands)
            << (two ? "two stages" : "one stage") << " at " << parts << " parts differ";
      }
    }
    for (std::uint32_t d : dests) expect_row(logits.data() + d * stride, vocab, one, d);
    // Rows the destinations do not name are untouched.
    EXPECT_EQ(one.stats[16 * 1], 0xcd);
  }
}

// Orders of the logits that take the candidate search off its usual path:
// every logit a new best (the gathering area fills again and again), all
// equal, a chunk with no number in a block (the bar from its first logits),
// chunks or a row with fewer numbers than candidates, and zeros of both signs (equal
// logits, so by token).
TEST(RowStats, TheCandidatesAreExactWhateverTheOrderOfTheLogits) {
  constexpr std::uint32_t kVocab = 40000;  // chunks of 2500
  struct Case {
    const char* name;
    float (*logit)(std::uint32_t i);
  } cases[] = {
      {"ascending", [](std::uint32_t i) { return static_cast<float>(i) / 1024.0f; }},
      {"descending", [](std::uint32_t i) { return -static_cast<float>(i) / 1024.0f; }},
      {"ascending in steps of 7 equal", [](std::uint32_t i) { return static_cast<float>(i / 7); }},
      {"all equal", [](std::uint32_t) { return 1.5f; }},
      {"NaN blocks",
       [](std::uint32_t i) {
         return i % 2500 < 100 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(i * 7919 % 613) / 8.0f;
       }},
      {"few numbers among -inf",
       [](std::uint32_t i) { return i % 97 == 0 ? static_cast<float>(i % 13) : -std::numeric_limits<float>::infinity(); }},
      {"40 numbers among NaN",
       [](std::uint32_t i) {
         return i % 1000 == 0 ? static_cast<float>(i % 7) : std::numeric_limits<float>::quiet_NaN();
       }},
      {"zeros of both signs", [](std::uint32_t i) { return i % 3 == 0 ? -0.0f : i % 3 == 1 ? 0.0f : -1.0f; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> logits(kVocab);
    for (std::uint32_t i = 0; i < kVocab; ++i) logits[i] = c.logit(i);
    const std::vector<std::uint32_t> dests = {0};
    const Records one = run_form(false, logits, dests, kVocab, kVocab, 1, 3);
    const Records two = run_form(true, logits, dests, kVocab, kVocab, 1, 8);
    EXPECT_TRUE(one.stats == two.stats && one.cands == two.cands);
    expect_row(logits.data(), kVocab, one, 0);
  }
}

TEST(RowStats, ADestinationPastTheTablesFails) {
  const std::vector<float> logits(2 * 10, 1.0f);
  Launch l;
  l.bindings = {bytes_of(logits), bytes_of(std::vector<std::uint32_t>{1, 7}), Bytes(2 * 16), Bytes(2 * 1024),
                bytes_of(std::vector<std::uint32_t>{10, 64, 10})};
  l.threads[0] = 2 * 1024;
  l.group_size[0] = 1024;
  std::string error;
  EXPECT_FALSE(run_kernel(kelvo_k_row_stats, l, 1, &error));
  EXPECT_EQ(error, "row_stats: buffer 0 holds 80 bytes, needs 320");
}

}  // namespace
}  // namespace kelvo::kernels
