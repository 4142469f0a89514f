// qwen35_multi_test.cpp: which fused products encode_multi records (or
// refuses), their constant blocks and row-table owners, every fused form
// bit-identical on the device to its separate products (and the pair to
// gate, up and swiglu, down projection included), the attention split count
// and the rows8 rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/models/qwen35_test_model.h"

namespace kelvo {
namespace {

using testing::matrix;
using testing::names;
using testing::TestQwen35;
using testing::trace;
using testing::words;
using u32 = std::uint32_t;
using Model = testing::TestModel;

std::unique_ptr<Model> load(bool qwen4, unsigned threads = 2) { return testing::load_two_layer(qwen4, threads); }

// The result points into `ws`, so the vector must outlive the call it is passed to and must not
// grow in between.
std::vector<const QLinear*> refs(const std::vector<QLinear>& ws) {
  std::vector<const QLinear*> r;
  for (const QLinear& w : ws) r.push_back(&w);
  return r;
}

// The index goes to `matrix` as its last argument, so two matrices of equal N, such as a pair's,
// are still requested with different arguments.
std::vector<QLinear> matrices(Model& m, const std::vector<int>& Ns, int K = 512, int bits = 4) {
  std::vector<QLinear> ws;
  for (std::size_t i = 0; i < Ns.size(); ++i) ws.push_back(matrix(*m.ctx, Ns[i], K, bits, 0, true, static_cast<u32>(i)));
  return ws;
}

// Rows are packed without gaps, four bytes per value, so row r of an output starts at value r * N.
// The product starts in 64 bits to keep large sizes from wrapping.
std::vector<metal::GBuf> outputs_for(Model& m, const std::vector<QLinear>& ws, u32 rows) {
  std::vector<metal::GBuf> out;
  for (const QLinear& w : ws) out.push_back(m.ctx->alloc(std::uint64_t{rows} * w.out_dim * 4));
  return out;
}

TEST(Qwen35Multi, RecordedFormsTheirBlocksAndOwners) {
  auto m35 = load(false), m4 = load(true);
  struct Case {
    const char* what;
    bool qwen4;
    u32 rows;
    std::vector<int> N;
    bool pair;
    bool norm_first;  // the input is a norm's output (its tables exist)
    // Everything the encoder records in order, including the norm or table build that comes before
    // the products.
    std::vector<std::string> kernels;
    // Sum of N / 8 rounded up over the matrices: 1024, 256 and 264 give 128 + 32 + 33. A pair
    // counts its shared columns once, in groups of 4 for one row (512 / 4 = 128) and of 8 for more
    // (576 / 8 = 72).
    u32 total_groups;
    // Expected mode word of the rows8 block. It stays 0 for the one-row pair, whose block has a
    // plain pair flag in that word instead and which sets no second table owner.
    u32 pair_mode;
  };
  const std::vector<Case> cases = {
      {"1 row, attention q, k, v", false, 1, {1024, 256, 264}, false, false, {"qmv4s4_multi"}, 128 + 32 + 33, 0},
      {"1 row, gate and up", false, 1, {512, 512}, true, false, {"qmv4s4_multi"}, 128, 0},
      {"5 rows, DeltaNet, one N above 4096", false, 5, {4160, 512, 64, 64}, false, true,
       {"rmsnorm", "qmv8t_multi_s8t1"}, 520 + 64 + 8 + 8, 0},
      {"5 rows, DeltaNet", false, 5, {2048, 512, 64, 64}, false, true, {"rmsnorm", "qmv8t_multi_s16t1"},
       256 + 64 + 8 + 8, 0},
      {"5 rows, DeltaNet, Qwen4", true, 5, {2048, 512, 64, 64}, false, true, {"rmsnorm", "qmv8t_multi_s16t1b1"},
       256 + 64 + 8 + 8, 0},
      {"5 rows without tables", false, 5, {512, 64}, false, false, {"x8_table", "qmv8t_multi_s16t1"}, 72, 0},
      {"40 rows", false, 40, {512, 64}, false, false, {"x8_table", "qmv8t_multi_s8t1b4", "qmv8t_multi_s8t1b1"}, 72,
       0},
      {"pair, Qwen3.5", false, 5, {576, 576}, true, true, {"rmsnorm", "qmv8t_pair_s16t1"}, 72, 2},
      {"pair, Qwen4", true, 5, {576, 576}, true, true, {"rmsnorm", "qmv8t_pair_s16t1b1"}, 72, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model& m = c.qwen4 ? *m4 : *m35;
    TestQwen35& q = *m.q;
    const std::vector<QLinear> ws = matrices(m, c.N);
    const std::vector<metal::GBuf> out = outputs_for(m, ws, c.rows);
    const metal::GBuf weight = m.ctx->alloc(512 * 2);
    // Both owners persist in the model between cases. A leftover first owner that matched the
    // input would suppress the expected x8_table dispatch, and a leftover second one could blur
    // the owner check below.
    q.table_owner = {};
    q.table_owner2.reset();
    bool recorded = false;
    const auto t = trace(m, [&](gpu::ComputeEncoder* enc) {
      // After this norm the tables already belong to q.hn, so encode_multi goes straight to its
      // products. That is why these cases expect no x8_table.
      if (c.norm_first) q.norm(enc, q.x, weight, q.hn, 512, c.rows, {}, false);
      recorded = q.encode_multi(enc, refs(ws), q.hn, 512, out, c.rows, c.pair);
    });
    EXPECT_TRUE(recorded);
    EXPECT_EQ(names(t), c.kernels);
    // The last dispatch is a product in every case. With 40 rows it is the second part, whose
    // block differs from the first part's only in word 18.
    const gpu::TracedDispatch& last = t.back();
    EXPECT_EQ(last.grid[0], c.total_groups);
    const bool rows8 = c.rows > 1;
    // The constants follow the four output slots: 13 to 16 in the plain kernels, 14 to 17 in the
    // rows8 ones.
    const std::vector<u32> block = words(last, rows8 ? 18 : 17);
    ASSERT_EQ(block.size(), 19u);
    const u32 n = static_cast<u32>(c.N.size());
    EXPECT_EQ(block[0], 512u);
    EXPECT_EQ(block[1], c.rows);
    if (rows8) {
      EXPECT_EQ(block[2], n);
      EXPECT_EQ(block[4], c.pair_mode);
      EXPECT_EQ(block[9 + n], c.total_groups);
      EXPECT_EQ(block[14], static_cast<u32>(c.N[0]));
      // The group size is 32 times the plan's s, so s16 gives 512 and s8 gives 256. The
      // 4160-column matrix and the 40-row case are the ones that take s8.
      EXPECT_EQ(last.group_size[0], c.kernels.back().find("_s16") != std::string::npos ? 512u : 256u);
    } else {
      // Word 2 is the input stride here, whereas the rows8 block keeps the matrix count there.
      // Words 6 and 15 both hold the first N, since the plain block lists the sizes before and
      // after its group table.
      EXPECT_EQ((std::vector<u32>{block[2], block[3], block[4], block[6], block[15]}),
                (std::vector<u32>{512, n, c.pair ? 1u : 0u, static_cast<u32>(c.N[0]), static_cast<u32>(c.N[0])}));
      EXPECT_EQ(block[10 + n], c.total_groups);
      EXPECT_EQ(block[11], 128u) << "the second matrix starts at the first one's group count";
    }
    EXPECT_EQ(q.table_owner2 == out[0].buf, c.pair_mode != 0) << "second row-table owner";
    // Trace entry 0 is the table build and entries 1 and 2 are the two parts. The first covers
    // four groups of 8 rows, so the second starts at group 4, which is row 32, and takes the last
    // 8 rows.
    if (c.rows == 40) {
      EXPECT_EQ(words(t[1], 18)[18], 0u);
      EXPECT_EQ(words(t[2], 18)[18], 4u);
      EXPECT_FALSE(q.table_owner.buf) << "built tables are dropped after the products";
    }
  }
  // With the multi-product switch off a pair writes no tables.
  TestQwen35& q = *m35->q;
  q.switch_override = [](Qwen35::Switches& s) { s.multi_product = false; };
  q.read_switches();
  // The earlier Qwen3.5 pair case left its output as the second owner on this same model, which
  // would make the check below fail.
  q.table_owner2.reset();
  const std::vector<QLinear> ws = matrices(*m35, {576, 576});
  const auto t = trace(*m35, [&](gpu::ComputeEncoder* enc) {
    EXPECT_TRUE(q.encode_multi(enc, refs(ws), q.hn, 512, outputs_for(*m35, ws, 5), 5, true));
  });
  EXPECT_EQ(words(t.back(), 18)[4], 0u);
  EXPECT_FALSE(q.table_owner2);
  // The row-table switch: 2 .. 8 rows on qmv_mmah4_multi, 9 rows refused.
  q.switch_override = [](Qwen35::Switches& s) { s.row_tables = true; };
  q.read_switches();
  const std::vector<QLinear> three = matrices(*m35, {1024, 256, 256});
  const auto t2 = trace(*m35, [&](gpu::ComputeEncoder* enc) {
    // The buffers hold 9 rows for both calls, so the row count alone decides between recording and
    // refusing.
    EXPECT_TRUE(q.encode_multi(enc, refs(three), q.hn, 512, outputs_for(*m35, three, 9), 5, false));
    EXPECT_FALSE(q.encode_multi(enc, refs(three), q.hn, 512, outputs_for(*m35, three, 9), 9, false));
  });
  EXPECT_EQ(names(t2), (std::vector<std::string>{"qmv_mmah4_multi"}));
  // qmv_mmah4_multi works in groups of 32 columns: 1024 / 32 = 32 and 256 / 32 = 8 for each of the
  // other two.
  EXPECT_EQ(t2[0].grid[0], 32u + 8 + 8);
}

// A refusal has to come before the first recorded dispatch, table builds and input preparation
// included, so that the caller can still encode the products separately in the same encoder.
TEST(Qwen35Multi, UnsuitableRequestsRecordNothing) {
  auto m = load(false);
  TestQwen35& q = *m->q;
  auto& ctx = *m->ctx;
  const QLinear a = matrix(ctx, 512, 512, 4), b = matrix(ctx, 256, 512, 4);
  QLinear strided = matrix(ctx, 256, 512, 4);
  // Only the stride changes; bits and K still match. This makes the stride test the one that
  // refuses the view.
  strided.stride = 1024;
  struct Case {
    const char* what;
    std::vector<QLinear> ws;
    int outputs;
    u32 rows;
    bool pair;
    std::function<void(Qwen35::Switches&)> switches;
  };
  // The accelerator cases use 64 rows, the count at which that branch takes over, and the 65-row
  // case leaves the switch off so that it reaches the rows8 limit instead.
  const std::vector<Case> cases = {
      {"an 8-bit matrix", {a, matrix(ctx, 256, 512, 8)}, 2, 5, false, {}},
      {"a stacked matrix", {a, matrix(ctx, 256, 512, 4, 2)}, 2, 5, false, {}},
      {"a generic matrix", {a, matrix(ctx, 256, 512, 16)}, 2, 1, false, {}},
      {"another K", {a, matrix(ctx, 256, 1024, 4)}, 2, 1, false, {}},
      {"a strided view", {a, strided}, 2, 5, false, {}},
      {"five matrices", {a, b, b, b, b}, 5, 1, false, {}},
      {"fewer outputs than matrices", {a, b}, 1, 5, false, {}},
      {"rows past the rows8 limit", {a, b}, 2, 65, false, {}},
      {"a pair of different N", {a, b}, 2, 5, true, {}},
      {"accelerator rows, pair of different N", {a, b}, 2, 64, true, [](Qwen35::Switches& s) { s.nax = true; }},
      {"accelerator rows, three matrices paired", {a, a, a}, 3, 64, true, [](Qwen35::Switches& s) { s.nax = true; }},
      {"accelerator rows, no paired kernel in the library", {a, a}, 2, 64, true,
       [](Qwen35::Switches& s) { s.nax = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty function also clears the previous case's override, so accelerator settings do not
    // leak into a case that lists none.
    q.switch_override = c.switches;
    q.read_switches();
    std::vector<metal::GBuf> out;
    // Sized for the largest case: 65 rows of 512 columns. The input below is likewise sized for 65
    // rows at the stride of 1024.
    for (int i = 0; i < c.outputs; ++i) out.push_back(ctx.alloc(65 * 512 * 4));
    const metal::GBuf in = ctx.alloc(65 * 1024 * 4);
    // With no owner, a rows8 request that slipped past the checks would record a table build,
    // which the empty trace would reveal.
    q.table_owner = {};
    const auto t = trace(*m, [&](gpu::ComputeEncoder* enc) {
      EXPECT_FALSE(q.encode_multi(enc, refs(c.ws), in, 1024, out, c.rows, c.pair));
    });
    EXPECT_TRUE(t.empty());
  }
}

// Runs `encode` in one command buffer on the device.
void run(Model& m, const std::function<void(gpu::ComputeEncoder*)>& encode) {
  // The command buffer does not keep its resources alive, so every buffer used by `encode` must
  // live until the wait below returns.
  auto cb = m.ctx->queue->command_buffer_with_unretained_references();
  // Concurrent dispatches have no implied order. Any `encode` whose later work reads or overwrites
  // what earlier work touches must place its own barriers.
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  encode(enc);
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
}

std::vector<std::uint8_t> bytes_of(const metal::GBuf& b, std::uint64_t n) {
  return std::vector<std::uint8_t>(b.ptr<std::uint8_t>(), b.ptr<std::uint8_t>() + n);
}

// `n` counts floats, not bytes. The seed makes each case's input repeatable.
void fill_input(const metal::GBuf& in, std::uint64_t n, u32 seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (std::uint64_t i = 0; i < n; ++i) in.ptr<float>()[i] = g(rng);
}

TEST(Qwen35Multi, FusedProductsGiveTheBitsOfTheirSeparateProducts) {
  struct Case {
    const char* what;
    bool qwen4;
    u32 rows;
    std::vector<int> N;
    bool row_table_switch;
  };
  // 264 is no multiple of 32, so the row-table case ends in a partly filled group: nine groups,
  // the last with 8 columns.
  const std::vector<Case> cases = {
      {"1 row, three matrices", false, 1, {1024, 264, 72}, false},
      {"5 rows, four matrices", false, 5, {4160, 264, 72, 8}, false},
      {"5 rows, Qwen4", true, 5, {512, 264}, false},
      {"40 rows in two parts", false, 40, {520, 264}, false},
      {"5 rows, row-table switch", false, 5, {1024, 264}, true},
  };
  auto m35 = load(false, 3), m4 = load(true, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model& m = c.qwen4 ? *m4 : *m35;
    TestQwen35& q = *m.q;
    q.switch_override = [&](Qwen35::Switches& s) { s.row_tables = c.row_table_switch; };
    q.read_switches();
    const std::vector<QLinear> ws = matrices(m, c.N);
    // The stride of 600 exceeds K = 512. The 88 spare floats per row are filled with random values
    // too, so a kernel that confused K with the stride would give different bits.
    const metal::GBuf in = m.ctx->alloc(std::uint64_t{c.rows} * 600 * 4);
    fill_input(in, std::uint64_t{c.rows} * 600, c.rows);
    const std::vector<metal::GBuf> fused = outputs_for(m, ws, c.rows), plain = outputs_for(m, ws, c.rows);
    run(m, [&](gpu::ComputeEncoder* enc) {
      // A failed ASSERT leaves only this lambda; `run` still ends and commits the encoder, and the
      // comparisons below still execute.
      ASSERT_TRUE(q.encode_multi(enc, refs(ws), in, 600, fused, c.rows, false));
      // Keeps the separate products from overwriting shared row tables while the fused ones may
      // still be reading them.
      enc->memory_barrier(gpu::BarrierScope::kBuffers);
      for (std::size_t i = 0; i < ws.size(); ++i) {
        q.encode_linear(enc, ws[i], in, 600, plain[i], static_cast<u32>(c.N[i]), c.rows, false, {});
      }
    });
    for (std::size_t i = 0; i < ws.size(); ++i) {
      const std::uint64_t n = std::uint64_t{c.rows} * c.N[i] * 4;
      EXPECT_TRUE(bytes_of(fused[i], n) == bytes_of(plain[i], n)) << "matrix " << i;
    }
  }
}

TEST(Qwen35Multi, APairGivesTheBitsOfGateUpAndSwigluDownProjectionIncluded) {
  struct Case {
    const char* what;
    bool qwen4;
    u32 rows;
  };
  const std::vector<Case> cases = {{"1 row", false, 1},
                                   {"5 rows, Qwen3.5", false, 5},
                                   {"5 rows, Qwen4", true, 5},
                                   {"40 rows, Qwen3.5", false, 40},
                                   {"40 rows, Qwen4", true, 40}};
  auto m35 = load(false, 3), m4 = load(true, 3);
  const int I = 576, H = 512, D = 136;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model& m = c.qwen4 ? *m4 : *m35;
    TestQwen35& q = *m.q;
    const std::vector<QLinear> ws = matrices(m, {I, I});
    const QLinear down = matrix(*m.ctx, D, I, 4, 0, true, 9);
    const metal::GBuf in = m.ctx->alloc(std::uint64_t{c.rows} * H * 4);
    fill_input(in, std::uint64_t{c.rows} * H, 3 * c.rows);
    const std::vector<metal::GBuf> fused = outputs_for(m, ws, c.rows), plain = outputs_for(m, ws, c.rows);
    const metal::GBuf down_fused = m.ctx->alloc(std::uint64_t{c.rows} * D * 4),
                      down_plain = m.ctx->alloc(std::uint64_t{c.rows} * D * 4);
    run(m, [&](gpu::ComputeEncoder* enc) {
      ASSERT_TRUE(q.encode_multi(enc, refs(ws), in, H, fused, c.rows, true));
      // The down projection reads the activation, and on the rows8 path the tables, that the pair
      // has just written.
      enc->memory_barrier(gpu::BarrierScope::kBuffers);
      // Reads the pair's own row tables on the rows8 path.
      q.encode_linear(enc, down, fused[0], I, down_fused, D, c.rows, false, {});
      // Recording the down projection must use up the second owner, so that no later product takes
      // these tables for its own input.
      EXPECT_FALSE(q.table_owner2);
      enc->memory_barrier(gpu::BarrierScope::kBuffers);
      q.encode_linear(enc, ws[0], in, H, plain[0], I, c.rows, false, {});
      q.encode_linear(enc, ws[1], in, H, plain[1], I, c.rows, false, {});
      // swiglu needs both products finished. It then writes its result over plain[0], hence
      // another barrier before the down projection reads it.
      enc->memory_barrier(gpu::BarrierScope::kBuffers);
      const u32 count = c.rows * I;
      enc->set_compute_pipeline_state(m.ctx->pipe("swiglu"));
      enc->set_buffer(plain[0].buf, 0, 0);
      enc->set_buffer(plain[1].buf, 0, 1);
      enc->set_bytes(&count, 4, 2);
      enc->dispatch_threads({count, 1, 1}, {256, 1, 1});
      enc->memory_barrier(gpu::BarrierScope::kBuffers);
      q.encode_linear(enc, down, plain[0], I, down_plain, D, c.rows, false, {});
    });
    const std::uint64_t n = std::uint64_t{c.rows} * I * 4;
    EXPECT_TRUE(bytes_of(fused[0], n) == bytes_of(plain[0], n)) << "activation";
    // Once the activations match, a difference here points to the row tables the pair wrote for
    // its output.
    EXPECT_TRUE(bytes_of(down_fused, c.rows * D * 4) == bytes_of(down_plain, c.rows * D * 4)) << "down projection";
    // swiglu is SiLU(gate) x up: check a few against float64 from the
    // unfused gate product (recomputed, since swiglu overwrote it).
    if (c.rows == 5 && !c.qwen4) {
      const metal::GBuf gate = m.ctx->alloc(n);
      run(m, [&](gpu::ComputeEncoder* enc) { q.encode_linear(enc, ws[0], in, H, gate, I, c.rows, false, {}); });
      // The step of 97 shares no factor with 576, so the 30 samples fall in different columns
      // across the rows.
      for (int i = 0; i < 5 * I; i += 97) {
        const double g = gate.ptr<float>()[i], u = plain[1].ptr<float>()[i];
        // The tolerance is one millionth of the product's size, plus 1e-9 so that results near
        // zero are not held to an impossible limit.
        EXPECT_NEAR(plain[0].ptr<float>()[i], g / (1 + std::exp(-g)) * u, 1e-6 * (std::fabs(g * u) + 1e-3));
      }
    }
  }
}

TEST(Qwen35Multi, AttentionSplitsAndTheRows8Rule) {
  auto m = load(false);
  TestQwen35& q = *m->q;  // one key-value head
  struct Case {
    u32 context, rows;
    // 0 lets attn_splits derive the count. Any other value replaces the derived one and skips the
    // context limit, but is still bounded by 512 / rows and by 64.
    int override_splits;
    int want;
  };
  const std::vector<Case> cases = {
      {4096, 1, 0, 16},     // ceil(256 / 1) = 256, by context 16
      {100000, 1, 0, 64},   // 256 and 391, limited to 64
      {4096, 8, 0, 16},     // ceil(256 / 8) = 32, by context 16
      {100000, 300, 0, 1},  // more than 256 rows: one
      {1, 1, 0, 1},         // a short context
      {4096, 200, 5, 2},    // the override, then 512 / 200
      {4096, 2, 100, 64},   // the override, limited to 64
  };
  for (const Case& c : cases) {
    q.pass_context = c.context;
    q.switch_override = [&](Qwen35::Switches& s) { s.attention_split = c.override_splits; };
    q.read_switches();
    EXPECT_EQ(q.attn_splits(c.rows), c.want) << c.context << " context, " << c.rows << " rows";
  }
  // Drops the last case's override so that the row limits below are tested with the default
  // switches.
  q.switch_override = {};
  q.read_switches();
  EXPECT_FALSE(q.r8_rows(1));
  EXPECT_TRUE(q.r8_rows(2));
  EXPECT_TRUE(q.r8_rows(64));
  EXPECT_FALSE(q.r8_rows(65));
  q.switch_override = [](Qwen35::Switches& s) {
    s.row_tables = true;  // not part of this rule
    s.nax = true;
  };
  q.read_switches();
  // 63 rows stay with rows8 although encode_multi itself would refuse 9 or more under the
  // row-table switch. At 64 the accelerator minimum is reached and the rule gives way.
  EXPECT_TRUE(q.r8_rows(63));
  EXPECT_FALSE(q.r8_rows(64));
}

}  // namespace
}  // namespace kelvo
