// qwen35_linear_test.cpp: which kernels Qwen35's products and norms record
// (dispatch trace: names, grids, constant blocks), the row-table owners, the
// refusals, and whole products on the device against float64 with the same
// bits on 1, 2 and 8 kernel threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/models/qwen35_test_model.h"

namespace kelvo {
namespace {

using testing::TestQwen35;
using u32 = std::uint32_t;

using Model = testing::TestModel;

// Tests that only inspect recorded dispatches keep the default of 2 threads; the device test
// passes 1, 2 and 8.
std::unique_ptr<Model> load(bool qwen4, unsigned threads = 2) { return testing::load_two_layer(qwen4, threads); }

std::uint16_t bf16(float f) { return fixtures::bf16_from_float(f); }
// Widens to double so that the reference product further down is summed in float64.
double from_bf16(std::uint16_t h) { return fixtures::bf16_to_float(h); }

using testing::matrix;
using testing::names;
using testing::trace;
using testing::words;

// Records one product per case and compares the kernel names, then the group grid of the last
// dispatch. The cases sit on both sides of the limits in encode_linear and encode_generic, so
// moving a limit there means revisiting the table.
TEST(Qwen35Linear, ThePathAndKernelFollowRowsWidthShapeAndMatrixKind) {
  struct Case {
    const char* what;
    bool qwen4;
    u32 rows;
    int N, K, bits, experts;
    std::vector<std::string> kernels;
    // The last dispatch is the product itself, because a table build precedes it. The grid is in
    // threadgroups, columns first: 2048 outputs at 8 per group give 256.
    std::uint64_t grid[2];  // of the last dispatch
  };
  // Rows go in groups of 8. 20 rows round up to 3 groups (b3), 40 rows make 5 groups split into 4
  // + 1, and 64 rows make 8, run as two b4 groups in one dispatch. Nonzero experts keeps a 4-bit
  // matrix off the table path. For BF16, 4096 is a multiple of 2048 and takes the split kernel,
  // while 2560 leaves 512 over and does not.
  const std::vector<Case> cases = {
      {"1 row over a large vocabulary", false, 1, 32768, 512, 4, 0, {"qmv4_r1"}, {4096, 1}},
      {"1 row", false, 1, 2048, 512, 4, 0, {"qmv4s4"}, {256, 1}},
      {"5 rows, Qwen3.5", false, 5, 2048, 2048, 4, 0, {"x8_table", "qmv8t_s16t1"}, {256, 1}},
      {"5 rows, Qwen4", true, 5, 2048, 2048, 4, 0, {"x8_table", "qmv8t_s16t1b1"}, {256, 1}},
      {"5 rows, wide", false, 5, 8192, 512, 4, 0, {"x8_table", "qmv8t_s8t1"}, {1024, 1}},
      {"20 rows", false, 20, 64, 512, 4, 0, {"x8_table", "qmv8t_s8t1b3"}, {8, 1}},
      {"40 rows", false, 40, 2048, 2048, 4, 0, {"x8_table", "qmv8t_s8t1b4", "qmv8t_s8t1b1"}, {256, 1}},
      {"64 rows", false, 64, 2048, 512, 4, 0, {"x8_table", "qmv8t_s8t1b4"}, {256, 2}},
      {"rows past the tables", false, 100, 64, 512, 4, 0, {"qmm4"}, {2, 4}},
      {"8-bit, 5 rows", false, 5, 64, 512, 8, 0, {"qmv8_r5"}, {8, 1}},
      {"8-bit, 100 rows", false, 100, 64, 512, 8, 0, {"qmm8"}, {2, 4}},
      {"8-bit, 1 row", false, 1, 64, 512, 8, 0, {"qmv8_r1"}, {8, 1}},
      {"stacked, 5 rows", false, 5, 64, 2048, 4, 2, {"qmv_mmah4_s8"}, {2, 1}},
      {"stacked, 5 rows, wide", false, 5, 32768, 512, 4, 2, {"qmv_mmah4"}, {1024, 1}},
      {"stacked, 3 rows off 256", false, 3, 64, 320, 4, 2, {"qmv4_r3"}, {8, 1}},
      {"stacked, 40 rows", false, 40, 64, 512, 4, 2, {"qmm4"}, {2, 2}},
      {"BF16, 40 rows", true, 40, 64, 2560, 16, 0, {"vgemm_bf16"}, {1, 1}},
      {"BF16, 4 rows, K 4096", true, 4, 64, 4096, 16, 0, {"bf16_splitk"}, {16, 1}},
      {"BF16, 4 rows, K 2560", true, 4, 64, 2560, 16, 0, {"bf16_rows"}, {8, 1}},
  };
  // The models are shared by the cases. A product that builds its tables clears their owner
  // afterwards, so the next case has to build its own.
  auto m35 = load(false), m4 = load(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model& m = c.qwen4 ? *m4 : *m35;
    const QLinear w = matrix(*m.ctx, c.N, c.K, c.bits, c.experts);
    const metal::GBuf in = m.ctx->alloc(std::uint64_t{c.rows} * c.K * 4);
    const metal::GBuf out = m.ctx->alloc(std::uint64_t{c.rows} * c.N * 4);
    const auto t = trace(m, [&](gpu::ComputeEncoder* enc) {
      // Strides equal to K and N mean tightly packed rows, and the empty map sends output row r to
      // row r.
      m.q->encode_linear(enc, w, in, static_cast<u32>(c.K), out, static_cast<u32>(c.N), c.rows, false, {});
    });
    EXPECT_EQ(names(t), c.kernels);
    // Stops here on an empty trace, since back() on an empty vector is undefined.
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(t.back().grid[0], c.grid[0]);
    EXPECT_EQ(t.back().grid[1], c.grid[1]);
  }
}

// 40 rows need one table build and two product dispatches, which differ in their constants only by
// the first row group.
TEST(Qwen35Linear, Rows8PartsCarryTheirFirstGroupAndTheTablesOfTheirInput) {
  auto m = load(false);
  const QLinear w = matrix(*m->ctx, 2048, 2048, 4);
  const metal::GBuf in = m->ctx->alloc(40 * 2048 * 4), out = m->ctx->alloc(40 * 2048 * 4);
  const metal::GBuf map = m->ctx->alloc(40 * 4);
  const auto t = trace(*m, [&](gpu::ComputeEncoder* enc) {
    m->q->encode_linear(enc, w, in, 2048, out, 2048, 40, true, map);
  });
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(words(t[0], 3), (std::vector<u32>{2048, 40, 2048}));
  // The build is dispatched by threads, not threadgroups, so its grid holds K / 64 = 2048 / 64 =
  // 32 and 40 / 8 = 5 row groups.
  EXPECT_TRUE(t[0].by_threads);
  EXPECT_EQ(t[0].grid[0], 32u);
  EXPECT_EQ(t[0].grid[2], 5u);
  EXPECT_EQ(words(t[1], 6), (std::vector<u32>{2048, 2048, 40, 2048, 1, 1, 0, 0, 0}));
  // The second part starts at group 4, that is row 32. The other words match the first part,
  // including the total of 40 rows and the accumulate and map flags.
  EXPECT_EQ(words(t[2], 6), (std::vector<u32>{2048, 2048, 40, 2048, 1, 1, 0, 4, 0}));
  EXPECT_EQ(t[1].group_size[0], 256u);
  EXPECT_FALSE(m->q->table_owner.buf) << "a product that built the tables clears their owner";
}

// Follows both table owners through a sequence in which each step depends on the owner state left
// by the one before, so the calls cannot be reordered.
TEST(Qwen35Linear, ANormsTablesServeItsProductsUntilAnotherOffsetRebuildsThem) {
  for (bool qwen4 : {false, true}) {
    SCOPED_TRACE(qwen4 ? "Qwen4" : "Qwen3.5");
    auto m = load(qwen4);
    TestQwen35& q = *m->q;
    const QLinear w = matrix(*m->ctx, 64, 512, 4);
    const metal::GBuf weight = m->ctx->alloc(512 * 2), out = m->ctx->alloc(8 * 64 * 4);
    // The same buffer one row further on: 512 floats of 4 bytes. Ownership of the first set
    // compares buffer and offset, so this view does not match.
    const metal::GBuf shifted{q.hn.buf, 512 * 4};
    const auto t = trace(*m, [&](gpu::ComputeEncoder* enc) {
      q.norm(enc, q.x, weight, q.hn, 512, 5, {}, false);
      EXPECT_EQ(q.table_owner.buf, q.hn.buf);
      // A product that only reads the first set leaves its owner in place, so further products of
      // the same input could reuse it.
      q.encode_linear(enc, w, q.hn, 512, out, 64, 5, false, {});  // the norm's tables
      // The rebuild overwrites the norm's tables and then clears the owner, which is why the
      // following product of q.hn has to build again.
      q.encode_linear(enc, w, shifted, 512, out, 64, 4, false, {});  // another offset: rebuilt
      EXPECT_FALSE(q.table_owner.buf);
      q.encode_linear(enc, w, q.hn, 512, out, 64, 5, false, {});  // the owner is gone: rebuilt
      // Set by hand, as no norm here fills the second set. That set is matched by buffer at offset
      // 0 and released after a single product.
      q.table_owner2 = q.A.buf;
      q.encode_linear(enc, w, q.A, 512, out, 64, 5, false, {});  // the second tables
      EXPECT_FALSE(q.table_owner2);
      q.norm(enc, q.x, weight, q.hn, 512, 1, {}, true);  // one row: no tables
    });
    const std::string product = qwen4 ? "qmv8t_s16t1b1" : "qmv8t_s16t1";
    EXPECT_EQ(names(t), (std::vector<std::string>{"rmsnorm", product, "x8_table", product, "x8_table", product,
                                                  product, "rmsnorm"}));
    ASSERT_EQ(t.size(), 8u);
    // The norm's constants are width, epsilon bits, map flag, offset bits, table flag and table
    // part. The floats travel as raw bits, hence the memcpy back.
    const std::vector<u32> n = words(t[0], 3);
    float eps, offset;
    std::memcpy(&eps, &n[1], 4);
    std::memcpy(&offset, &n[3], 4);
    EXPECT_EQ(n[0], 512u);
    EXPECT_EQ(eps, q.config.rms_norm_eps);
    EXPECT_EQ(n[4], 1u);
    // The table part: bytes of the second sums / 4 / (R / 8) x groups / 8
    // for Qwen3.5 (U = 512, R = 64: 512 x 8 x 4 / 4 / 8 x 1 / 8 = 64), 0 for Qwen4.
    EXPECT_EQ(n[5], qwen4 ? 0u : 64u);
    // The flag needs both the second set and a model that is not Qwen3.5; there the kernel gets
    // the second buffers with a flag of 0.
    EXPECT_EQ(words(t[6], 6)[6], qwen4 ? 1u : 0u) << "second-tables flag";
    EXPECT_EQ(words(t[7], 3)[4], 0u);
    EXPECT_EQ(words(t[7], 3)[3], 0u) << "a plain norm has no offset";
  }
}

TEST(Qwen35Linear, RefusalsAndTheAbsentAcceleratorKernel) {
  auto m = load(true);
  TestQwen35& q = *m->q;
  const metal::GBuf in = m->ctx->alloc(64 * 2560 * 4), out = m->ctx->alloc(64 * 64 * 4), map = m->ctx->alloc(256);
  QLinear bf = matrix(*m->ctx, 64, 2560, 16);
  QLinear strided = matrix(*m->ctx, 64, 512, 8);
  // An 8-bit matrix never takes the table path, so a nonzero stride reaches the check before the
  // plain kernels.
  strided.stride = 1024;
  auto cb = m->ctx->queue->command_buffer();
  // This command buffer is never committed; only the recording calls matter.
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  try {
    q.encode_linear(enc, bf, in, 2560, out, 64, 4, false, map);
    ADD_FAILURE() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "a mapped output on the plain matmul");
  }
  try {
    q.encode_linear(enc, strided, in, 512, out, 64, 3, false, {});
    ADD_FAILURE() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "a strided matrix view outside the rows8 kernels");
  }
  // The accelerator switch forced on: 64 rows go to its kernel, which this
  // library lacks (and no 16-bit copy, the probe having found none).
  q.switch_override = [](Qwen35::Switches& s) { s.nax = true; };
  // Read again so that the override reaches the switches that takes_rows8 consults.
  q.read_switches();
  // The table path is tried first, so it must decline 64 rows for the accelerator branch to see
  // them; 63 rows stay below its minimum.
  EXPECT_FALSE(q.takes_rows8(64));
  EXPECT_TRUE(q.takes_rows8(63));
  try {
    q.encode_linear(enc, matrix(*m->ctx, 64, 512, 4), in, 512, out, 64, 64, false, {});
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Missing GPU kernel qmm_nax_m64n64k64d");
  }
  // Metal requires an encoder to be ended before it is released, even when nothing will run.
  enc->end_encoding();
}

// norm then a mapped, accumulating product, run on the device.
std::vector<float> run_norm_and_product(unsigned threads, u32 rows, std::vector<float>* normed,
                                        std::vector<float>* before) {
  auto m = load(false, threads);
  TestQwen35& q = *m->q;
  const int N = 72, K = 512;
  const QLinear w = matrix(*m->ctx, N, K, 4, 0, true);
  // The fixed seed gives runs with equal row counts identical inputs, which the bitwise comparison
  // across thread counts relies on.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (u32 i = 0; i < rows * K; ++i) q.x.ptr<float>()[i] = u(rng);
  const metal::GBuf weight = m->ctx->alloc(K * 2), out = m->ctx->alloc((rows + 3) * N * 4),
                    map = m->ctx->alloc(rows * 4);
  for (int i = 0; i < K; ++i) weight.ptr<std::uint16_t>()[i] = bf16(0.8f + 0.4f * u(rng));
  // Reverses the rows and shifts them by 3: with 5 rows, inputs 0 to 4 land in outputs 7 to 3, and
  // outputs 0 to 2 are not written.
  for (u32 r = 0; r < rows; ++r) map.ptr<u32>()[r] = rows + 2 - r;
  for (u32 i = 0; i < (rows + 3) * N; ++i) out.ptr<float>()[i] = u(rng);
  *before = std::vector<float>(out.ptr<float>(), out.ptr<float>() + (rows + 3) * N);
  // The command buffer does not keep its resources alive, so the local buffers must outlive the
  // wait below.
  auto cb = m->ctx->queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  q.norm(enc, q.x, weight, q.hn, K, rows, {}, true);
  // The encoder is concurrent, and a product that finds its tables already built adds no barrier
  // of its own. Without this one it could read the rows or tables before the norm has written
  // them.
  enc->memory_barrier(gpu::BarrierScope::kBuffers);
  q.encode_linear(enc, w, q.hn, K, out, N, rows, true, map);
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
  *normed = std::vector<float>(q.hn.ptr<float>(), q.hn.ptr<float>() + rows * K);
  const u32* codes = w.weight.ptr<u32>();
  const std::uint16_t *scales = w.scales.ptr<std::uint16_t>(), *biases = w.biases.ptr<std::uint16_t>();
  std::vector<float> result(out.ptr<float>(), out.ptr<float>() + (rows + 3) * N);
  // Reference over the float rows the norm wrote, within the 8-bit form's bound.
  for (u32 r = 0; r < rows; ++r) {
    for (int n = 0; n < N; ++n) {
      double v = 0, abs = 0, bound = 0;
      for (int g = 0; g < K / 64; ++g) {
        double amax = 0, wsum = 0;
        for (int k = 64 * g; k < 64 * g + 64; ++k) {
          // Eight 4-bit codes per word, lowest bits first: n = 1, k = 10 reads word 522 / 8 = 65,
          // shifted by 8. Using k % 8 alone works because K is a multiple of 8.
          const u32 code = (codes[(n * K + k) / 8] >> (4 * (k % 8))) & 15;
          const double wv = from_bf16(scales[n * K / 64 + g]) * code + from_bf16(biases[n * K / 64 + g]);
          const double xv = (*normed)[r * K + k];
          v += xv * wv;
          abs += std::fabs(xv * wv);
          amax = std::max(amax, std::fabs(xv));
          wsum += std::fabs(wv);
        }
        // Rounding inputs to steps of amax / 127 errs by at most half a step, amax / 254, per
        // input; weighted by the group's absolute weights, this bounds its error.
        bound += amax / 254 * wsum;
      }
      const double want = (*before)[(rows + 2 - r) * N + n] + v;
      // Beyond the rounding bound, float arithmetic is allowed 512 / 8 + 64 = 128 units of 2^-23
      // of the summed magnitudes, plus a small absolute floor for sums near zero.
      EXPECT_NEAR(result[(rows + 2 - r) * N + n], want, bound * 1.001 + (K / 8.0 + 64) * std::ldexp(abs, -23) + 1e-6)
          << "row " << r << " column " << n;
    }
  }
  return result;
}

TEST(Qwen35Linear, NormAndMappedProductOnTheDeviceGiveTheSameBitsOn1To8Threads) {
  // 5 rows run as one part and 40 rows as two, so both plans are executed.
  for (u32 rows : {5u, 40u}) {
    SCOPED_TRACE(std::to_string(rows) + " rows");
    std::vector<float> normed, before;
    // The single-thread result is the reference for exact equality; the helper also checks each
    // run against the float64 sums.
    const std::vector<float> one = run_norm_and_product(1, rows, &normed, &before);
    for (unsigned threads : {2u, 8u}) {
      EXPECT_TRUE(run_norm_and_product(threads, rows, &normed, &before) == one)
          << threads << " threads";
    }
    // The rows the map does not name keep their values.
    EXPECT_TRUE(std::equal(one.begin(), one.begin() + 2 * 72, before.begin()));
  }
}

}  // namespace
}  // namespace kelvo
