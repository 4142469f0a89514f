// qwen35_qwen4_test.cpp: whole Qwen4 passes (hyper-connection streams, the
// n-gram layer, sparse attention beyond the key budget, experts): prefill in
// passes of any size against decoding token by token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/models/qwen35_test_model.h"

namespace kelvo {
namespace {

using testing::TestQwen35;
using Model = testing::TestModel;
using Plan = metal::PassPlanT<metal::GBuf>;

constexpr int kVocab = 320, kTokens = 150;

// Four layers of hidden 512 (three DeltaNet, one attention layer with its
// indexer), four streams of rank 256, the n-gram layer second, four experts;
// a key budget of 64 positions in blocks of 4, so sparse attention starts
// beyond 64 tokens. 3 slots of 256 tokens, 150 pass rows; experts streamed
// through a cache of `expert_budget` bytes when it is not 0.
std::unique_ptr<Model> load_qwen4(std::uint64_t expert_budget = 0) {
  fixtures::ModelSpec spec;
  spec.layers = 4;
  spec.full_attention_interval = 4;
  spec.draw_codes = true;
  spec.experts = 4;
  spec.qwen4.hc_count = 4;
  spec.qwen4.hc_lowrank = 256;
  spec.qwen4.ple_layer = 1;
  spec.qwen4.indexer_budget = 64;
  spec.qwen4.indexer_compress_ratio = 4;
  auto m = testing::load_test_model(spec, 4, 0, expert_budget);
  m->q->allocate(3, 256, 150);
  return m;
}

// The fixture's routing and block selection turn rounding differences into
// other experts and blocks, so passes of different sizes are compared with
// the DeltaNet recurrence row by row: the chunked form rounds by where its
// chunks start (the layer and kernel tests hold it to the row-by-row kernel).
void recurrence_row_by_row(TestQwen35& q) {
  q.switch_override = [](Qwen35::Switches& s) { s.chunked_prefill = false; };
}

std::vector<int> tokens_of(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, kVocab - 1);
  std::vector<int> t(static_cast<std::size_t>(n));
  for (int& v : t) v = u(rng);
  return t;
}

// One pass of `slot` over tokens[pos .. pos + n - 1], the last row's logits
// into the slot's row.
Plan pass(int slot, const std::vector<int>& tokens, int pos, int n) {
  Plan p;
  p.segments.push_back({slot, 0, n, pos});
  for (int i = 0; i < n; ++i) {
    p.tokens.push_back(tokens[static_cast<std::size_t>(pos + i)]);
    p.slots.push_back(slot);
    p.positions.push_back(pos + i);
  }
  p.out_rows = {n - 1};
  p.out_slots = {slot};
  return p;
}

std::vector<float> logits_row(TestQwen35& q, int row) {
  const float* l = q.logits(row);
  return std::vector<float>(l, l + kVocab);
}

TEST(Qwen4Passes, PrefillInPassesOfAnySizeEqualsDecodingTokenByToken) {
  auto m = load_qwen4();
  TestQwen35& q = *m->q;
  recurrence_row_by_row(q);
  const std::vector<int> tokens = tokens_of(kTokens, 5);
  // Token by token in slot 0: every position's logits. (The passes give the
  // same bits today; the bound leaves room for kernels that sum otherwise.)
  std::vector<std::vector<float>> decoded;
  for (int pos = 0; pos < kTokens; ++pos) {
    q.run(pass(0, tokens, pos, 1));
    decoded.push_back(logits_row(q, 0));
  }
  for (int chunk : {7, 33, 150}) {
    SCOPED_TRACE("passes of " + std::to_string(chunk));
    q.reset_slot(1);
    for (int pos = 0; pos < kTokens; pos += chunk) {
      const int n = std::min(chunk, kTokens - pos);
      q.run(pass(1, tokens, pos, n));
      // Beyond 16 whole blocks of 4 positions the rows attend to selected blocks.
      EXPECT_EQ(q.pass_sparse, (pos + n) / 4 > 16);
      const std::vector<float> got = logits_row(q, 1),& want = decoded[static_cast<std::size_t>(pos + n - 1)];
      double err = 0, top = 0;
      for (int v = 0; v < kVocab; ++v) {
        err = std::max(err, std::fabs(double{got[v]} - want[v]));
        top = std::max(top, std::fabs(double{want[v]}));
      }
      EXPECT_LT(err, 1e-3 * top) << "position " << pos + n - 1 << ": " << err << " of " << top;
      const auto best = [](const std::vector<float>& l) { return std::max_element(l.begin(), l.end()) - l.begin(); };
      EXPECT_EQ(best(got), best(want)) << "position " << pos + n - 1;
    }
  }
}

// The largest difference of two logit rows over the reference's largest
// magnitude; and whether both pick the same greedy token.
void expect_same_logits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  double err = 0, top = 0;
  for (int v = 0; v < kVocab; ++v) {
    err = std::max(err, std::fabs(double{got[v]} - want[v]));
    top = std::max(top, std::fabs(double{want[v]}));
  }
  EXPECT_LT(err, 1e-3 * top) << what << ": " << err << " of " << top;
  EXPECT_EQ(std::max_element(got.begin(), got.end()) - got.begin(),
            std::max_element(want.begin(), want.end()) - want.begin())
      << what;
}

TEST(Qwen4Passes, AChainVerifyRolledBackToKRowsEqualsReplayingThem) {
  auto m = load_qwen4();
  TestQwen35& q = *m->q;
  const int prefix = 70;  // beyond the key budget: the verify rows attend sparsely
  const std::vector<int> tokens = tokens_of(prefix + 9, 9);
  q.run(pass(0, tokens, 0, prefix));
  // A copy of the slot is the slot replayed.
  q.run(pass(2, tokens, 0, prefix));
  q.copy_slot(0, 1, prefix);
  q.run(pass(1, tokens, prefix, 1));
  q.run(pass(2, tokens, prefix, 1));
  expect_same_logits(logits_row(q, 1), logits_row(q, 2), "copy_slot");

  const int next = tokens[prefix + 8];  // the step after the kept rows
  for (int keep = 0; keep <= 8; ++keep) {
    SCOPED_TRACE("kept " + std::to_string(keep));
    // Verify 8 drafted rows on a copy of the prefix, keep the first `keep`.
    q.copy_slot(0, 1, prefix);
    Plan verify = pass(1, tokens, prefix, 8);
    verify.out_rows.clear();
    verify.out_slots.clear();
    for (int i = 0; i < 8; ++i) {
      verify.out_rows.push_back(i);
      verify.out_slots.push_back(q.scratch_row(i));
    }
    verify.snapshot = 1;
    verify.tape = true;
    q.run(verify);
    q.rollback(1, prefix, keep);
    std::vector<int> after(tokens.begin(), tokens.begin() + prefix + keep);
    after.push_back(next);
    q.run(pass(1, after, prefix + keep, 1));
    const std::vector<float> rolled = logits_row(q, 1);
    // The same kept tokens fed for real.
    q.copy_slot(0, 2, prefix);
    if (keep > 0) q.run(pass(2, after, prefix, keep));
    q.run(pass(2, after, prefix + keep, 1));
    expect_same_logits(rolled, logits_row(q, 2), "the next step");
  }
}

TEST(Qwen4Passes, ARestoredSlotEqualsReplayAndStreamedExpertsEqualResidentOnes) {
  auto m = load_qwen4();
  TestQwen35& q = *m->q;
  recurrence_row_by_row(q);
  const int prefix = 70;
  const std::vector<int> tokens = tokens_of(prefix + 8, 13);
  q.run(pass(0, tokens, 0, prefix));
  const std::shared_ptr<TextModel::SavedState> saved = q.save_state(0, false, nullptr);
  q.run(pass(0, tokens, prefix, 8));  // moves every state of the slot on
  EXPECT_FALSE(q.restore_state(0, *saved)) << "no outputs saved";
  q.run(pass(0, tokens, prefix, 1));
  q.run(pass(2, tokens, 0, prefix + 1));
  expect_same_logits(logits_row(q, 0), logits_row(q, 2), "restored");

  // About six of the sixteen experts fit the cache: decode steps forecast
  // the next layer's experts from the guess of its mixer.
  auto streamed = load_qwen4(3u << 20);
  ASSERT_NE(streamed->q->expert_cache(), nullptr);
  const std::vector<int> more = tokens_of(24, 17);
  q.reset_slot(1);
  q.run(pass(1, more, 0, 20));
  streamed->q->run(pass(1, more, 0, 20));
  expect_same_logits(logits_row(*streamed->q, 1), logits_row(q, 1), "prefill");
  for (int pos = 20; pos < 24; ++pos) {
    q.run(pass(1, more, pos, 1));
    streamed->q->run(pass(1, more, pos, 1));
    expect_same_logits(logits_row(*streamed->q, 1), logits_row(q, 1), "step " + std::to_string(pos));
  }
  EXPECT_TRUE(streamed->q->guess_input.buf) << "the forecasts routed guesses";
}

}  // namespace
}  // namespace kelvo
