// qwen35_qsa_test.cpp: the indexer steps of a Qwen4 attention layer as
// encoded (kernels, grids, barriers, the selection in chunks of 64 rows) and
// as run: a long pass selects for every row what that row selects alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/models/qwen35_test_model.h"

namespace kelvo {
namespace {

using testing::names;
using testing::plan_of;
using testing::trace;
using testing::words;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Two layers, the second full attention with the indexer (2 heads of 128,
// budget 64 in blocks of 4); 2 slots of 256 tokens, 160 pass rows.
std::unique_ptr<testing::TestModel> load() {
  fixtures::ModelSpec spec;
  spec.layers = 2;
  spec.full_attention_interval = 2;
  spec.qwen4.hc_count = 2;
  spec.qwen4.ple_layer = -1;
  spec.experts = 2;
  auto m = testing::load_test_model(spec, 3);
  m->q->allocate(2, 256, 160);
  return m;
}

const gpu::Buffer* bound(const gpu::TracedDispatch& d, u32 index) {
  const auto* b = d.buffer(index);
  return b ? b->buffer : nullptr;
}

TEST(Qwen35Qsa, ALongSparsePassSelectsInChunksOf64RowsWithBarriersAndAShortOneSelectsNothing) {
  auto m = load();
  testing::TestQwen35& q = *m->q;
  const auto& layer = q.layers[1];
  ASSERT_TRUE(layer.indexer_qk.present());
  q.setup_pass(plan_of({{0, 150, 0}}));
  ASSERT_TRUE(q.pass_sparse);  // 150 / 4 blocks > 64 / 4
  bool selected = false;
  auto t = trace(*m, [&](gpu::ComputeEncoder* enc) { selected = q.encode_qsa(enc, layer, 150); });
  EXPECT_TRUE(selected);
  ASSERT_EQ(names(t), (std::vector<std::string>{"qsa_prep", "qsa_blocks", "qsa_select", "qsa_select", "qsa_select"}));
  EXPECT_EQ(std::vector<u64>(t[0].grid, t[0].grid + 3), (std::vector<u64>{3, 150, 1}));
  EXPECT_EQ(t[0].group_size[0], 128u);
  EXPECT_EQ(std::vector<u64>(t[1].grid, t[1].grid + 3), (std::vector<u64>{150, 1, 1}));
  EXPECT_TRUE(t[1].after_barrier) << "the blocks read the keys prep wrote";
  const u32 chunk[3] = {64, 64, 22};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("chunk " + std::to_string(i));
    const gpu::TracedDispatch& d = t[2 + i];
    EXPECT_FALSE(d.by_threads);
    EXPECT_EQ(std::vector<u64>(d.grid, d.grid + 3), (std::vector<u64>{chunk[i], 1, 1}));
    EXPECT_EQ(d.group_size[0], 1024u);
    EXPECT_TRUE(d.after_barrier);
    const std::vector<u32> block = words(d, 6);
    ASSERT_EQ(block.size(), 10u);
    // ih, id, rot (0.25 of 256), T, ir, budget / ir, T / ir, the chunk's first row
    EXPECT_EQ(std::vector<u32>(block.begin(), block.begin() + 3), (std::vector<u32>{2, 128, 64}));
    EXPECT_EQ(std::vector<u32>(block.begin() + 5, block.end()),
              (std::vector<u32>{256, 4, 16, 64, static_cast<u32>(64 * i)}));
    EXPECT_EQ(bound(d, 2), q.indexer_scores.buf.get());
    EXPECT_EQ(bound(d, 3), q.key_selection.buf.get());
    EXPECT_EQ(bound(d, 1), q.indexer_block_keys[0].buf.get());
  }
  EXPECT_EQ(bound(t[0], 3), q.indexer_keys[0].buf.get());
  EXPECT_EQ(bound(t[0], 1), layer.indexer_q_norm.buf.get());
  EXPECT_EQ(bound(t[1], 2), layer.indexer_k_norm.buf.get());

  // The flag clear: keys and blocks only, and no selected-key attention.
  q.pass_sparse = false;
  t = trace(*m, [&](gpu::ComputeEncoder* enc) { selected = q.encode_qsa(enc, layer, 150); });
  EXPECT_FALSE(selected);
  EXPECT_EQ(names(t), (std::vector<std::string>{"qsa_prep", "qsa_blocks"}));
}

// Runs the layer's indexer steps for `plan`, whose rows take their indexer
// rows from `rows` (one per row of the plan, in order).
void run_indexer(testing::TestModel& m, const metal::PassPlanT<metal::GBuf>& plan, const std::vector<float>& rows) {
  testing::TestQwen35& q = *m.q;
  q.setup_pass(plan);
  std::memcpy(q.indexer_rows.ptr<float>(), rows.data(), rows.size() * 4);
  auto cb = m.ctx->queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  q.encode_qsa(enc, q.layers[1], static_cast<u32>(plan.tokens.size()));
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
}

TEST(Qwen35Qsa, APrefillPassSelectsForEachRowWhatTokenByTokenDecodeSelects) {
  auto m = load();
  testing::TestQwen35& q = *m->q;
  const u32 n = 150, width = 3 * 128, entry = 16 + 2;
  std::vector<float> rows(n * width);
  std::mt19937 rng(43);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (float& v : rows) v = g(rng);
  // Slot 0 in one pass, slot 1 one row at a time (the selection of decode
  // rows whose context passes the budget).
  run_indexer(*m, plan_of({{0, static_cast<int>(n), 0}}), rows);
  const std::vector<u32> prefill(q.key_selection.ptr<u32>(), q.key_selection.ptr<u32>() + n * entry);
  for (u32 p = 0; p < n; ++p) {
    SCOPED_TRACE("position " + std::to_string(p));
    run_indexer(*m, plan_of({{1, 1, static_cast<int>(p)}}),
                std::vector<float>(rows.begin() + p * width, rows.begin() + (p + 1) * width));
    const u32 nb = (p + 1) / 4;
    const u32* got = prefill.data() + p * entry;
    ASSERT_EQ(got[0], std::min(nb, 16u));
    ASSERT_EQ(got[1], nb * 4);
    if (!q.pass_sparse) {
      for (u32 b = 0; b < nb; ++b) ASSERT_EQ(got[2 + b], b) << "within the budget every block";
      continue;
    }
    const u32* alone = q.key_selection.ptr<u32>();
    ASSERT_EQ(std::vector<u32>(got, got + entry), std::vector<u32>(alone, alone + entry));
  }
  // The slots' indexer keys and block keys agree too.
  const u64 keys = 256 * 128 * 2, blocks = 64 * 128 * 2;
  const auto* k = q.indexer_keys[0].ptr<std::uint8_t>();
  const auto* bk = q.indexer_block_keys[0].ptr<std::uint8_t>();
  EXPECT_EQ(std::memcmp(k, k + keys, n * 128 * 2), 0);
  EXPECT_EQ(std::memcmp(bk, bk + blocks, n / 4 * 128 * 2), 0);
}

}  // namespace
}  // namespace kelvo
