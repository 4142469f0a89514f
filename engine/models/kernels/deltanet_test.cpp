// deltanet_test.cpp: the chunked DeltaNet recurrence (gdn_prepare, then
// gdn_chunk_s4) against a float64 loop of the row-by-row recurrence and
// against gated_delta_dk128, over inputs that strain its matrix form:
// segment ends inside a chunk, decays that underflow, one key repeated with
// beta near 1; the bits the same at every part count. And the row-by-row
// kernel's own bits at every part count, and whether its rows come in one
// pass or one a pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/models/kernels/kernel_harness.h"

extern "C" int kelvo_k_gdn_prepare(const kelvo_kernel_call* call);
extern "C" int kelvo_k_gdn_chunk_s4(const kelvo_kernel_call* call);
extern "C" int kelvo_k_gated_delta_dk128(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::bytes_of;
using testing::Launch;
using testing::uniform;
using testing::values_of;
using Bytes = std::vector<std::uint8_t>;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Two key heads of 128, each read by two value heads (a value head paired
// with the wrong key head's blocks shows); 128 values per head.
constexpr u64 kKh = 2, kVh = 4, kD = 128, kC = 2 * kKh * kD + kVh * kD, kHead = kD * kD;

struct Seg {
  std::int32_t slot, first, rows, start;
};

struct Inputs {
  std::vector<float> qkv, a, b, a_log, state;
  std::vector<std::uint16_t> dt_bias;
  std::vector<Seg> segs;
  u64 rows = 0;
};

std::uint16_t bf16_of(float f) {
  u32 u;
  std::memcpy(&u, &f, 4);
  return static_cast<std::uint16_t>(u >> 16);  // the fixtures' values are exact in bf16
}
double widen(std::uint16_t h) {
  const u32 u = static_cast<u32>(h) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// The recurrence in float64, row by row: the outputs and the states after.
void reference(const Inputs& in, std::vector<double>* out, std::vector<double>* state) {
  state->assign(in.state.begin(), in.state.end());
  out->assign(in.rows * kVh * kD, 0.0);
  for (const Seg& s : in.segs) {
    for (u64 h = 0; h < kVh; ++h) {
      const u64 g = h * kKh / kVh;
      double* S = state->data() + (static_cast<u64>(s.slot) * kVh + h) * kHead;
      for (u64 r = static_cast<u64>(s.first); r < static_cast<u64>(s.first + s.rows); ++r) {
        const float* row = in.qkv.data() + r * kC;
        std::vector<double> q(kD), k(kD);
        double sq = 0, sk = 0;
        for (u64 i = 0; i < kD; ++i) {
          q[i] = row[g * kD + i], k[i] = row[kKh * kD + g * kD + i];
          sq += q[i] * q[i], sk += k[i] * k[i];
        }
        for (u64 i = 0; i < kD; ++i) q[i] /= std::sqrt(sq + 1e-6) * std::sqrt(double(kD)), k[i] /= std::sqrt(sk + 1e-6);
        const double beta = 1 / (1 + std::exp(-double(in.b[r * kVh + h])));
        const double x = double(in.a[r * kVh + h]) + widen(in.dt_bias[h]);
        const double decay = std::exp(-std::exp(double(in.a_log[h])) * (x > 20 ? x : std::log1p(std::exp(x))));
        for (u64 j = 0; j < kD; ++j) {
          double* col = S + j * kD;
          double dot = 0;
          for (u64 i = 0; i < kD; ++i) dot += (col[i] *= decay) * k[i];
          const double w = beta * (row[2 * kKh * kD + h * kD + j] - dot);
          double o = 0;
          for (u64 i = 0; i < kD; ++i) o += (col[i] += k[i] * w) * q[i];
          (*out)[r * kVh * kD + h * kD + j] = o;
        }
      }
    }
  }
}

struct Result {
  std::vector<float> out, state;
};

Result run_chunked(const Inputs& in, u32 parts) {
  u64 longest = 0;
  for (const Seg& s : in.segs) longest = std::max<u64>(longest, static_cast<u64>(s.rows));
  const u64 chunks = (longest + 15) / 16, segs = in.segs.size(), f = segs * chunks * kKh * 4096;
  const std::vector<u32> block = {u32{kKh}, u32{kVh}, u32{kC}, static_cast<u32>(chunks), static_cast<u32>(f)};
  Launch prep;
  prep.bindings = {bytes_of(in.qkv),   bytes_of(in.a),    bytes_of(in.b),
                   bytes_of(in.a_log), bytes_of(in.dt_bias), bytes_of(in.segs),
                   bytes_of(block),    Bytes((f + segs * chunks * kVh * 1296) * 4, 0xff)};  // scratch: NaN
  prep.threads[0] = kVh * 128, prep.group_size[0] = 128, prep.threads[1] = chunks, prep.threads[2] = segs;
  std::string error;
  EXPECT_TRUE(testing::run_kernel(kelvo_k_gdn_prepare, prep, parts, &error)) << error;
  Launch chunk;
  chunk.bindings = {bytes_of(in.qkv),  bytes_of(in.state), Bytes(in.rows * kVh * kD * 4, 0), bytes_of(in.segs),
                    bytes_of(block), prep.bindings[7]};
  chunk.threads[0] = kVh * 16 / 4 * 128, chunk.group_size[0] = 128, chunk.threads[1] = segs;
  EXPECT_TRUE(testing::run_kernel(kelvo_k_gdn_chunk_s4, chunk, parts, &error)) << error;
  return {values_of<float>(chunk.bindings[2]), values_of<float>(chunk.bindings[1])};
}

Result run_row_by_row(const Inputs& in, u32 parts = 1) {
  const std::vector<u32> block = {u32{kKh}, u32{kVh}, u32{kD}, u32{kD}, u32{kC}, u32{kC}, 0, 0, 0, 0, 0, 0, 0};
  Launch l;
  l.bindings = {bytes_of(in.qkv),   bytes_of(in.a),     bytes_of(in.b),    bytes_of(in.a_log),
                bytes_of(in.dt_bias), bytes_of(in.state), Bytes(in.rows * kVh * kD * 4, 0), bytes_of(in.segs),
                bytes_of(block)};
  l.threads[0] = 32, l.group_size[0] = 32, l.threads[1] = kD, l.group_size[1] = 4, l.threads[2] = in.segs.size() * kVh;
  std::string error;
  EXPECT_TRUE(testing::run_kernel(kelvo_k_gated_delta_dk128, l, parts, &error)) << error;
  return {values_of<float>(l.bindings[6]), values_of<float>(l.bindings[5])};
}

// |got - want| <= tol x (the largest |want| + 1e-3).
void expect_near(const std::vector<float>& got, const std::vector<double>& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 0;
  for (double w : want) scale = std::max(scale, std::fabs(w));
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * (scale + 1e-3)) << what << " " << i;
  }
}

TEST(GdnChunk, MatchesTheRowByRowRecurrenceAcrossChunkEndsUnderflowAndRepeatedKeys) {
  struct Case {
    const char* what;
    float a_lo, a_hi, b_lo, b_hi, a_log;  // a and b uniform in [lo, hi], all lo when lo = hi
    bool repeated_key;
  };
  const std::vector<Case> cases = {
      {"ordinary gates", -2.0f, 2.0f, -3.0f, 3.0f, 0.5f, false},
      // Decays about 1e-3: their products over a chunk fall below the
      // smallest float.
      {"the decays' products underflow within a chunk", 6.3f, 6.5f, -3.0f, 3.0f, 0.0f, false},
      {"every decay 0", 150.0f, 150.0f, -3.0f, 3.0f, 2.0f, false},
      {"one key repeated, beta and decay near 1", -30.0f, -30.0f, 30.0f, 30.0f, -4.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Inputs in;
    in.segs = {{1, 0, 40, 3}, {0, 40, 17, 0}};  // chunks of 16, 16, 8; of 16, 1
    in.rows = 57;
    in.qkv = uniform(in.rows * kC, -1, 1, 7);
    if (c.repeated_key) {
      for (u64 r = 1; r < in.rows; ++r) {
        std::copy_n(in.qkv.begin() + kKh * kD, kKh * kD, in.qkv.begin() + r * kC + kKh * kD);
      }
    }
    auto gate = [&](float lo, float hi, std::uint32_t seed) {
      return lo < hi ? uniform(in.rows * kVh, lo, hi, seed) : std::vector<float>(in.rows * kVh, lo);
    };
    in.a = gate(c.a_lo, c.a_hi, 8), in.b = gate(c.b_lo, c.b_hi, 9);
    in.a_log = {c.a_log, c.a_log - 0.5f, c.a_log + 0.25f, c.a_log - 0.25f};
    in.dt_bias = {bf16_of(0.5f), bf16_of(-0.25f), bf16_of(0.25f), bf16_of(-0.5f)};
    in.state = uniform(2 * kVh * kHead, -0.05f, 0.05f, 10);
    std::vector<double> want_out, want_state;
    reference(in, &want_out, &want_state);
    const Result rows = run_row_by_row(in);
    const Result one = run_chunked(in, 1);
    expect_near(one.out, want_out, 1e-4, "outputs vs float64");
    expect_near(one.state, want_state, 1e-4, "states vs float64");
    expect_near(one.out, {rows.out.begin(), rows.out.end()}, 1e-5, "outputs vs gated_delta_dk128");
    expect_near(one.state, {rows.state.begin(), rows.state.end()}, 1e-5, "states vs gated_delta_dk128");
    // The parts split the heads' columns at different blocks (15: runs of
    // 4 or 5 of the 64 blocks, across heads; 40: one or two blocks a part,
    // and more parts than the prepare's 24 units).
    for (u32 parts : {3u, 8u, 15u, 40u}) {
      const Result r = run_chunked(in, parts);
      EXPECT_TRUE(r.out == one.out && r.state == one.state) << parts << " parts change the bits";
    }
  }
}

// Random inputs of the row-by-row kernel's tests for the segments' rows,
// two slots of state.
Inputs row_inputs(const std::vector<Seg>& segs) {
  Inputs in;
  in.segs = segs;
  for (const Seg& s : segs) in.rows += static_cast<u64>(s.rows);
  in.qkv = uniform(in.rows * kC, -1, 1, 11);
  in.a = uniform(in.rows * kVh, -2, 2, 12), in.b = uniform(in.rows * kVh, -3, 3, 13);
  in.a_log = {0.5f, 0.0f, 0.25f, -0.25f};
  in.dt_bias = {bf16_of(0.5f), bf16_of(-0.25f), bf16_of(0.25f), bf16_of(-0.5f)};
  in.state = uniform(2 * kVh * kHead, -0.05f, 0.05f, 14);
  return in;
}

// With few (segment, head) units for the parts, gated_delta_dk128 splits
// each head's columns among them too: the float64 recurrence still holds and
// no part count changes a bit. One sequence of 1 row and of 8 (a decode
// step, a verify pass), and two sequences of 5 and 3 rows.
TEST(GatedDelta, RowByRowKeepsItsBitsWhenHeadsAreFewerThanParts) {
  const std::vector<std::vector<Seg>> plans = {{{0, 0, 1, 9}}, {{1, 0, 8, 4}}, {{1, 0, 5, 2}, {0, 5, 3, 0}}};
  for (const std::vector<Seg>& segs : plans) {
    const Inputs in = row_inputs(segs);
    SCOPED_TRACE(std::to_string(segs.size()) + " segments, " + std::to_string(in.rows) + " rows");
    std::vector<double> want_out, want_state;
    reference(in, &want_out, &want_state);
    const Result one = run_row_by_row(in, 1);
    expect_near(one.out, want_out, 1e-4, "outputs vs float64");
    expect_near(one.state, want_state, 1e-4, "states vs float64");
    for (u32 parts : {3u, 8u, 15u}) {
      const Result r = run_row_by_row(in, parts);
      EXPECT_TRUE(r.out == one.out && r.state == one.state) << parts << " parts change the bits";
    }
  }
}

// A segment's rows in one pass give the bits of the same rows one pass each
// (a verify pass and the steps that replay it): 8 rows, and 17, whose last
// row is a block of one after a block of 16.
TEST(GatedDelta, RowsInOnePassGiveTheBitsOfOnePassEach) {
  for (const int n : {8, 17}) {
    SCOPED_TRACE(std::to_string(n) + " rows");
    const Inputs all = row_inputs({{1, 0, n, 4}});
    const Result at_once = run_row_by_row(all, 8);
    std::vector<float> out, state = all.state;
    for (int r = 0; r < n; ++r) {
      Inputs one = all;
      one.rows = 1;
      one.segs = {{1, 0, 1, 4 + r}};
      const auto row = [&](const std::vector<float>& v, u64 width) {
        return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(r * width),
                                  v.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
      };
      one.qkv = row(all.qkv, kC), one.a = row(all.a, kVh), one.b = row(all.b, kVh);
      one.state = state;
      const Result step = run_row_by_row(one, 8);
      out.insert(out.end(), step.out.begin(), step.out.end());
      state = step.state;
    }
    EXPECT_TRUE(out == at_once.out) << "outputs";
    EXPECT_TRUE(state == at_once.state) << "states";
  }
}

}  // namespace
}  // namespace kelvo::kernels
