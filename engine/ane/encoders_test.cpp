// encoders_test.cpp: the split's GPU encoders on the compute device: what
// they bind and dispatch, what the kernels leave in the surfaces (against
// float64 products of the 4-bit weights), the join with its event wait and
// status word, and misuse.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "engine/ane/split_testing.h"
#include "platform/ane/half.h"

namespace kelvo::ane {
namespace {

using platform::ane::half_from_float;
using platform::ane::half_to_float;
using testing::Rig;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

int code(const Surf& s, u64 row, u64 col) {
  return static_cast<const std::int8_t*>(s.surface->base_address())[row * s.row_bytes + col];
}

double half_at(const Surf& s, u64 row, u64 col) {
  std::uint16_t v;
  std::memcpy(&v, static_cast<const std::uint8_t*>(s.surface->base_address()) + row * s.row_bytes + 2 * col, 2);
  return half_to_float(v);
}

void set_half(const Surf& s, u64 row, u64 col, float value) {
  const std::uint16_t v = half_from_float(value);
  std::memcpy(static_cast<std::uint8_t*>(s.surface->base_address()) + row * s.row_bytes + 2 * col, &v, 2);
}

// Lane 0 of the rig in a pass of `rows` rows with the function `function`.
Lane& in_pass(Rig& rig, int function, u32 rows) {
  Lane& lane = rig.impl->lanes[0];
  lane.function = function;
  lane.rows = rows;
  return lane;
}

// v rotated block by block in float64: element o of a block becomes
// s(o) / sqrt(block) x sum_k (-1)^popcount(o & k) v[k] (the Sylvester
// Hadamard matrix with the split's signs on its rows; with block 512 it is
// the program's "rot").
std::vector<double> rotated(const std::vector<double>& v, u64 block, const std::vector<float>& signs) {
  std::vector<double> out(v.size());
  for (u64 b = 0; b < v.size(); b += block) {
    for (u64 o = 0; o < block; ++o) {
      double acc = 0;
      for (u64 k = 0; k < block; ++k) acc += (__builtin_popcountll(o & k) & 1 ? -v[b + k] : v[b + k]);
      out[b + o] = signs[o] * acc / std::sqrt(static_cast<double>(block));
    }
  }
  return out;
}

double norm(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// Float rows in a device buffer, row r at r x width.
metal::GBuf float_rows(Rig& rig, const std::vector<float>& v) { return rig.copy(v); }

std::vector<float> random_rows(u64 rows, u64 width, std::uint64_t seed) {
  fixtures::Rng g(seed);
  std::vector<float> v(rows * width);
  for (float& x : v) x = g.uniform(-2.0f, 2.0f);
  return v;
}

// Encodes with `encode` on a concurrent encoder of a new command buffer,
// commits and waits (throws the GPU error).
void run(Rig& rig, const std::function<void(gpu::CommandBuffer&, gpu::ComputeEncoder*&)>& encode) {
  auto cb = rig.ctx->queue->command_buffer();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  encode(*cb, enc);
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
}

// What `encode` dispatches, recorded on a command buffer that is never
// committed.
std::vector<gpu::TracedDispatch> traced(Rig& rig,
                                        const std::function<void(gpu::CommandBuffer&, gpu::ComputeEncoder*&)>& encode) {
  auto& device = *rig.ctx->device;
  device.trace_dispatches(true);
  auto cb = rig.ctx->queue->command_buffer();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  encode(*cb, enc);
  enc->end_encoding();
  device.trace_dispatches(false);
  return device.dispatch_trace();
}

std::vector<u32> words(const gpu::TracedDispatch& d, u32 index) {
  const std::vector<std::uint8_t>* b = d.constant(index);
  if (b == nullptr) return {};
  std::vector<u32> w(b->size() / 4);
  std::memcpy(w.data(), b->data(), w.size() * 4);
  return w;
}

// One expected dispatch: the kernel, its buffers (index, buffer, offset;
// bindings of earlier dispatches that it does not use may stay bound), its
// constant words at `at`, its threadgroups and their size.
struct Expected {
  const char* kernel;
  std::vector<std::tuple<u32, metal::GBuf, u64>> buffers;
  u32 at;
  std::vector<u32> params;
  std::array<u64, 3> grid, group;
};

void expect_dispatches(const std::vector<gpu::TracedDispatch>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("dispatch " + std::to_string(i) + " " + want[i].kernel);
    const gpu::TracedDispatch& d = got[i];
    EXPECT_EQ(d.kernel, want[i].kernel);
    EXPECT_FALSE(d.by_threads);
    EXPECT_EQ((std::array<u64, 3>{d.grid[0], d.grid[1], d.grid[2]}), want[i].grid);
    EXPECT_EQ((std::array<u64, 3>{d.group_size[0], d.group_size[1], d.group_size[2]}), want[i].group);
    EXPECT_EQ(words(d, want[i].at), want[i].params);
    for (const auto& [index, buf, offset] : want[i].buffers) {
      const gpu::TracedDispatch::BoundBuffer* b = d.buffer(index);
      ASSERT_NE(b, nullptr) << "buffer " << index;
      EXPECT_EQ(b->buffer, buf.buf.get()) << "buffer " << index;
      EXPECT_EQ(b->offset, buf.off + offset) << "buffer " << index;
    }
  }
}

constexpr std::array<u64, 3> kWide{256, 1, 1}, kTile{32, 8, 1};

TEST(SplitEncoders, StagingBindsEachChunkThenEachPiece) {
  // Two chunks of 2048 (one piece): gate 0, gate 1, up 0, up 1, then down.
  Rig rig({4096, 1024, 1, 128, 128}, Rig::bare(3));
  FfnSplit::Impl& s = *rig.impl;
  const Layer& l = s.layers[1];
  const FfnSplit::Impl::Set& set = s.sets[1];  // layer 1 fills set 1
  const u64 at = 1 * (4096 + 2 * 512) * 4;
  auto stage_in = [&](const Matrix& m, u64 peaks, const Surf& dest, const Surf& scale, u32 first) {
    return Expected{"ane_w_stage_in",
                    {{0, m.weights, 0}, {1, m.scales, 0}, {2, m.biases, 0}, {3, s.row_scales_buf, peaks},
                     {4, dest.mem, 0}, {5, scale.mem, 0}, {6, s.signs_buf, 0}},
                    7, {512, first, 2048, 512, 64, 2048, 32}, {64, 16, 1}, kWide};
  };
  expect_dispatches(
      traced(rig, [&](gpu::CommandBuffer&, gpu::ComputeEncoder*& enc) { rig.split->stage(enc, 1); }),
      {stage_in(l.gate, at, set.gate[0], set.gate_scale, 0), stage_in(l.gate, at, set.gate[1], set.gate_scale, 2048),
       stage_in(l.up, at + 2048, set.up[0], set.up_scale, 0), stage_in(l.up, at + 2048, set.up[1], set.up_scale, 2048),
       Expected{"ane_w_stage_mid",
                {{0, l.down.weights, 0}, {1, l.down.scales, 0}, {2, l.down.biases, 0}, {3, s.row_scales_buf, at + 4096},
                 {4, set.down[0].mem, 0}, {5, set.down_scale.mem, 0}, {6, s.signs_buf, 0}},
                7, {0, 512, 512, 128, 16, 512, 32}, {512, 1, 1}, kWide}});
}

TEST(SplitEncoders, DownPiecesStartAfterTheGpuChannels) {
  // 6144 Neural Engine channels after 2048 GPU ones: pieces 2560, 2560, 1024.
  Rig rig({128, 8192, 12, 128, 128}, Rig::bare(1));
  const auto got = traced(rig, [&](gpu::CommandBuffer&, gpu::ComputeEncoder*& enc) { rig.split->begin_encode(enc); });
  ASSERT_EQ(got.size(), 5u);
  const u32 first[3] = {2048, 4608, 7168}, size[3] = {2560, 2560, 1024};
  const u64 groups[3] = {5, 5, 2};
  for (int j = 0; j < 3; ++j) {
    SCOPED_TRACE("piece " + std::to_string(j));
    const gpu::TracedDispatch& d = got[2 + static_cast<std::size_t>(j)];
    EXPECT_EQ(d.kernel, "ane_w_stage_mid");
    EXPECT_EQ(words(d, 7), (std::vector<u32>{0, first[j], size[j], 1024, 128, size[j], 32}));
    EXPECT_EQ(d.grid[0], 16u);
    EXPECT_EQ(d.grid[1], groups[j]);
    EXPECT_EQ(d.buffer(4)->buffer, rig.impl->sets[0].down[static_cast<std::size_t>(j)].mem.buf.get());
  }
  EXPECT_EQ(got[0].kernel, "ane_w_stage_in");
  EXPECT_EQ(words(got[0], 7), (std::vector<u32>{2048, 0, 128, 16, 2, 128, 32}));
  EXPECT_EQ(got[0].grid[0], 6144u / 8);
}

TEST(SplitEncoders, RowScalesCoverEveryLayerInOrder) {
  Rig::Options o;
  o.row_scales = false;
  Rig rig({128, 1024, 1, 128, 128}, o);
  FfnSplit::Impl& s = *rig.impl;
  rig.ctx->device->trace_dispatches(true);
  s.row_scales();
  rig.ctx->device->trace_dispatches(false);
  std::vector<Expected> want;
  for (u64 l = 0; l < 2; ++l) {
    const Layer& layer = s.layers[l];
    const u64 at = l * (128 + 2 * 512) * 4;
    for (const auto& [m, peaks] : {std::pair{&layer.gate, at}, std::pair{&layer.up, at + 2048}}) {
      want.push_back({"ane_w_scale_in",
                      {{0, m->weights, 0}, {1, m->scales, 0}, {2, m->biases, 0}, {3, s.row_scales_buf, peaks},
                       {4, s.signs_buf, 0}},
                      5, {512, 0, 128, 16, 2, 0, 0}, {64, 1, 1}, kWide});
    }
    want.push_back({"ane_w_scale_mid",
                    {{0, layer.down.weights, 0}, {1, layer.down.scales, 0}, {2, layer.down.biases, 0},
                     {3, s.row_scales_buf, at + 4096}, {4, s.signs_buf, 0}},
                    5, {0, 512, 512, 128, 16, 0, 0}, {16, 1, 1}, kWide});
  }
  expect_dispatches(rig.ctx->device->dispatch_trace(), want);
}

TEST(SplitEncoders, PackingAndJoiningFollowThePassSize) {
  // 300 rows in a lane whose function is for 384 rows.
  Rig rig({128, 1024, 1, 128, 512}, Rig::bare());
  FfnSplit::Impl& s = *rig.impl;
  Lane& lane = in_pass(rig, 2, 300);
  ASSERT_EQ(s.sizes[2], 384u);
  const metal::GBuf x = rig.ctx->alloc(300 * 128 * 4), out = rig.ctx->alloc(300 * 128 * 4);
  gpu::ComputeEncoder* before = nullptr;
  gpu::ComputeEncoder* after = nullptr;
  const auto got = traced(rig, [&](gpu::CommandBuffer& cb, gpu::ComputeEncoder*& enc) {
    rig.split->pack(enc, x, 0);
    before = enc;
    rig.split->join(cb, enc, out, 0);
    after = enc;
  });
  EXPECT_NE(before, after);  // join ended the encoder and opened another
  expect_dispatches(got, {{"ane_rows_rotate",
                           {{0, x, 0}, {1, s.signs_buf, 0}, {2, s.rows_buf, 0}, {3, lane.scale.mem, 0}},
                           4, {300, 128}, {384, 1, 1}, kWide},
                          {"ane_rows_pack", {{0, s.rows_buf, 0}, {1, lane.in[0].mem, 0}}, 2, {128, 0, 512},
                           {12, 4, 1}, kTile},
                          {"ane_join",
                           {{0, out, 0}, {1, lane.out.mem, 0}, {2, lane.scale.mem, 0}, {3, s.status, 0}},
                           4, {300, 128, 512}, {10, 4, 1}, kTile}});
}

// ---- what the kernels compute ----

struct Product {
  double worst_excess = 0;  // largest error minus its bound (<= 0: within)
  double error2 = 0, want2 = 0;
  void add(double got, double want, double bound) {
    worst_excess = std::max(worst_excess, std::fabs(got - want) - bound);
    error2 += (got - want) * (got - want);
    want2 += want * want;
  }
  double relative_rms() const { return std::sqrt(error2 / want2); }
};

// Stages layer 1 and packs `rows` random hidden rows (row 7 all zeros) into
// lane 0, whose function is for the first pass size.
void stage_and_pack(Rig& rig, u32 rows, std::vector<float>* x) {
  FfnSplit::Impl& s = *rig.impl;
  in_pass(rig, 0, rows);
  *x = random_rows(rows, s.hidden, 7);
  std::fill(x->begin() + 7 * s.hidden, x->begin() + 8 * s.hidden, 0.0f);
  const metal::GBuf xb = float_rows(rig, *x);
  run(rig, [&](gpu::CommandBuffer&, gpu::ComputeEncoder*& enc) {
    rig.split->stage(enc, 1);
    rig.split->pack(enc, xb, 0);
  });
}

TEST(SplitEncoders, StagedWeightsAndPackedRowsKeepTheProducts) {
  // One piece with 512 GPU channels, and two pieces with none.
  const testing::Shape shapes[] = {{128, 1024, 1, 128, 128}, {256, 3072, 6, 128, 128}};
  for (const testing::Shape& shape : shapes) {
    SCOPED_TRACE("hidden " + std::to_string(shape.hidden) + ", intermediate " + std::to_string(shape.intermediate));
    Rig rig(shape);
    FfnSplit::Impl& s = *rig.impl;
    const u32 H = s.hidden, A = s.ane_channels, G = s.gpu_channels, n = s.sizes[0], rows = 100;
    std::vector<float> x;
    stage_and_pack(rig, rows, &x);
    const Lane& lane = s.lanes[0];
    const FfnSplit::Impl::Set& set = s.sets[1];

    // The packed rows: 8-bit codes with one scale per row, the largest code
    // 127; the zero row and the rows past the lane's up to the pass size
    // hold zeros with a zero scale.
    for (u32 r = 0; r < n; ++r) {
      int largest = 0;
      for (u32 k = 0; k < H; ++k) largest = std::max(largest, std::abs(code(lane.in[k / s.chunk], k % s.chunk, r)));
      if (r >= rows || r == 7) {
        EXPECT_EQ(largest, 0) << "row " << r;
        EXPECT_EQ(half_at(lane.scale, 0, r), 0.0) << "row " << r;
      } else {
        EXPECT_EQ(largest, 127) << "row " << r;
      }
    }

    // Gate and up: staged rows times packed rows against the float64
    // products of the 4-bit rows with the float rows. Each 8-bit value is
    // within half a step (scale / 256) of the rotated value, so with the
    // rotations orthonormal the error is at most sqrt(H) x (s_w / 256) x
    // |x~| + |w| x sqrt(H) x (t / 256), 1% added for the halves' rounding.
    for (int m = 0; m < 2; ++m) {
      SCOPED_TRACE(m == 0 ? "gate" : "up");
      const auto& dest = m == 0 ? set.gate : set.up;
      const Surf& scale = m == 0 ? set.gate_scale : set.up_scale;
      Product p;
      for (u32 a = 0; a < A; a += 5) {
        const double sw = half_at(scale, a, 0);
        int largest = 0;
        for (u32 k = 0; k < H; ++k) largest = std::max(largest, std::abs(code(dest[k / s.chunk], a, k % s.chunk)));
        EXPECT_EQ(largest, 127) << "row " << a;  // the scale is the whole row's
        std::vector<double> w(H);
        for (u32 k = 0; k < H; ++k) w[k] = rig.weight(1, m, G + a, k);
        const double nw = norm(w);
        for (u32 r = 0; r < rows; r += 3) {
          const double t = half_at(lane.scale, 0, r);
          double got = 0, want = 0, nx = 0;
          for (u32 k = 0; k < H; ++k) {
            const u32 i = k / s.chunk, c = k % s.chunk;
            got += (code(dest[i], a, c) / 128.0 * sw) * (code(lane.in[i], c, r) / 128.0 * t);
            want += w[k] * x[u64{r} * H + k];
            nx += double{x[u64{r} * H + k]} * x[u64{r} * H + k];
          }
          nx = std::sqrt(nx);
          const double ew = std::sqrt(static_cast<double>(H)) * sw / 256, ex = std::sqrt(static_cast<double>(H)) * t / 256;
          p.add(got, want, 1.01 * (ew * (nx + ex) + nw * ex) + 1e-5 * nw * nx);
        }
      }
      EXPECT_LE(p.worst_excess, 0.0);
      EXPECT_LT(p.relative_rms(), 0.02);  // quantisation noise is about 1%; a wrong basis gives about 100%
    }

    // Down: staged rows applied to vectors in the basis of "rot" against the
    // float64 down product of the 4-bit rows.
    Product p;
    fixtures::Rng g(93);
    for (int v = 0; v < 3; ++v) {
      std::vector<double> h(A);
      for (double& e : h) e = g.uniform(-1.0f, 1.0f);
      const std::vector<double> hr = rotated(h, 512, s.signs);
      for (u32 c = 0; c < H; ++c) {
        const double sd = half_at(set.down_scale, c, 0);
        double got = 0, want = 0, nw = 0;
        u32 at = 0;
        for (std::size_t j = 0; j < s.pieces.size(); at += s.pieces[j], ++j) {
          for (u32 a = 0; a < s.pieces[j]; ++a) got += code(set.down[j], c, a) / 128.0 * sd * hr[at + a];
        }
        for (u32 a = 0; a < A; ++a) {
          const double wv = rig.weight(1, 2, c, G + a);
          want += wv * h[a];
          nw += wv * wv;
        }
        p.add(got, want, 1.01 * std::sqrt(static_cast<double>(A)) * sd / 256 * norm(h) + 1e-5 * std::sqrt(nw) * norm(h));
      }
    }
    EXPECT_LE(p.worst_excess, 0.0);
    EXPECT_LT(p.relative_rms(), 0.02);

    // Layer 1 went to set 1 only.
    for (u32 a = 0; a < A; ++a) ASSERT_EQ(half_at(s.sets[0].gate_scale, a, 0), 0.0);
  }
}

TEST(SplitEncoders, PackedChunksHoldTheRotatedRows) {
  // Two chunks of 2048: column r of input surface i holds the row's rotated
  // values 2048 i .. 2048 i + 2047 (blocks of 128 with the first 128 signs),
  // each within half a step of its 8-bit code.
  Rig rig({4096, 512, 1, 128, 128}, Rig::bare(1));
  FfnSplit::Impl& s = *rig.impl;
  const Lane& lane = in_pass(rig, 0, 40);
  const std::vector<float> x = random_rows(40, 4096, 3);
  const metal::GBuf xb = float_rows(rig, x);
  run(rig, [&](gpu::CommandBuffer&, gpu::ComputeEncoder*& enc) { rig.split->pack(enc, xb, 0); });
  double worst = 0;
  for (u32 r = 0; r < 40; r += 3) {
    const std::vector<double> row(x.begin() + r * 4096, x.begin() + (r + 1) * 4096);
    const std::vector<double> want = rotated(row, 128, s.signs);
    const double t = half_at(lane.scale, 0, r);
    for (u32 k = 0; k < 4096; ++k) {
      worst = std::max(worst, std::fabs(code(lane.in[k / 2048], k % 2048, r) / 128.0 * t - want[k]) / (t / 256));
    }
  }
  EXPECT_LE(worst, 1.01);  // half a step, and the scale's rounding to half precision
}

TEST(SplitEncoders, KernelsGiveTheSameBitsOnAnyPoolSize) {
  const testing::Shape shape{128, 1024, 1, 128, 128};
  Rig::Options one, three;
  three.pool = 3;
  Rig a(shape, one), b(shape, three);
  std::vector<float> x;
  stage_and_pack(a, 100, &x);
  stage_and_pack(b, 100, &x);
  auto same = [](const metal::GBuf& p, const metal::GBuf& q) {
    return p.buf->length() == q.buf->length() && std::memcmp(p.ptr(), q.ptr(), p.buf->length()) == 0;
  };
  EXPECT_TRUE(same(a.impl->row_scales_buf, b.impl->row_scales_buf));
  EXPECT_TRUE(same(a.impl->rows_buf, b.impl->rows_buf));
  const auto& sa = a.impl->sets[1];
  const auto& sb = b.impl->sets[1];
  EXPECT_TRUE(same(sa.gate[0].mem, sb.gate[0].mem));
  EXPECT_TRUE(same(sa.up[0].mem, sb.up[0].mem));
  EXPECT_TRUE(same(sa.down[0].mem, sb.down[0].mem));
  EXPECT_TRUE(same(sa.down_scale.mem, sb.down_scale.mem));
  EXPECT_TRUE(same(a.impl->lanes[0].in[0].mem, b.impl->lanes[0].in[0].mem));
  EXPECT_TRUE(same(a.impl->lanes[0].scale.mem, b.impl->lanes[0].scale.mem));
}

TEST(SplitEncoders, JoinWaitsForTheJobThenAddsItsShare) {
  Rig rig({128, 1024, 1, 128, 512}, Rig::bare());
  FfnSplit::Impl& s = *rig.impl;
  Lane& lane = in_pass(rig, 2, 300);  // 384 rows
  lane.done = 3;
  const u32 H = 128, rows = 300, n = 384;

  // The program's output and the row scales, as a job would leave them.
  fixtures::Rng g(5);
  for (u32 r = 0; r < n; ++r) {
    for (u32 c = 0; c < H; ++c) set_half(lane.out, c, r, g.uniform(-1, 1));
    set_half(lane.out, H, r, g.uniform(0.5f, 2));
    set_half(lane.scale, 0, r, g.uniform(0.1f, 1));
  }
  const std::vector<float> gpu_share = random_rows(n, H, 11);  // one row group past the lane's rows
  const metal::GBuf out = float_rows(rig, gpu_share);

  auto cb = rig.ctx->queue->command_buffer();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  rig.split->join(*cb, enc, out, 0);
  enc->end_encoding();
  cb->commit();
  // Nothing is added before the done event reaches the lane's value.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(cb->status(), gpu::Status::kCompleted);
  EXPECT_EQ(std::memcmp(out.ptr(), gpu_share.data(), gpu_share.size() * 4), 0);
  s.shared->done->set_signaled_value(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(cb->status(), gpu::Status::kCompleted);
  s.shared->done->set_signaled_value(3);
  metal::wait_checked(*cb);

  const float* got = out.ptr<float>();
  for (u32 r = 0; r < n; ++r) {
    for (u32 c = 0; c < H; ++c) {
      float want = gpu_share[u64{r} * H + c];
      if (r < rows) {
        want += static_cast<float>(half_at(lane.out, c, r)) * static_cast<float>(half_at(lane.out, H, r)) *
                static_cast<float>(half_at(lane.scale, 0, r));
      }
      ASSERT_EQ(got[u64{r} * H + c], want) << "row " << r << ", channel " << c;
    }
  }
  EXPECT_EQ(*s.status.ptr<u32>(), 0u);
}

TEST(SplitEncoders, JoinReportsValuesThatAreNotFinite) {
  struct Case {
    const char* name;
    u32 row, channel;
    bool scale;        // in the row-scale surface, else in the output
    float value;
  };
  const Case cases[] = {
      {"a NaN output", 17, 5, false, std::nanf("")},
      {"an infinite row scale", 42, 0, true, INFINITY},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig({128, 1024, 1, 128, 128}, Rig::bare());
    FfnSplit::Impl& s = *rig.impl;
    Lane& lane = in_pass(rig, 0, 64);
    for (u32 r = 0; r < 64; ++r) {
      for (u32 c = 0; c <= 128; ++c) set_half(lane.out, c, r, 1.0f);
      set_half(lane.scale, 0, r, 1.0f);
    }
    if (k.scale) {
      set_half(lane.scale, 0, k.row, k.value);
    } else {
      set_half(lane.out, k.channel, k.row, k.value);
    }
    const metal::GBuf out = rig.ctx->alloc(64 * 128 * 4);
    s.shared->done->set_signaled_value(1);
    lane.done = 1;
    run(rig, [&](gpu::CommandBuffer& cb, gpu::ComputeEncoder*& enc) { rig.split->join(cb, enc, out, 0); });
    EXPECT_NE(*s.status.ptr<u32>(), 0u);
  }
}

TEST(SplitEncoders, MisuseThrowsBeforeEncoding) {
  Rig rig({128, 1024, 1, 128, 512}, Rig::bare());
  Lane& lane = in_pass(rig, 0, 100);
  const metal::GBuf rows = rig.ctx->alloc(512 * 128 * 4);
  using Call = std::function<void(gpu::CommandBuffer&, gpu::ComputeEncoder*&)>;
  struct Case {
    const char* name;
    int function;  // the lane's function index this pass
    Call call;
    const char* logic;  // the std::logic_error text; null: std::out_of_range
  };
  FfnSplit& split = *rig.split;
  const Case cases[] = {
      {"stage of the layer count", 0, [&](auto&, auto& e) { split.stage(e, 2); }, nullptr},
      {"stage of a negative layer", 0, [&](auto&, auto& e) { split.stage(e, -1); }, nullptr},
      {"pack beyond the lanes", 0, [&](auto&, auto& e) { split.pack(e, rows, 1); },
       "ANE split: lane 1 of a split with 1 lane"},
      {"pack of a negative lane", 0, [&](auto&, auto& e) { split.pack(e, rows, -1); },
       "ANE split: lane -1 of a split with 1 lane"},
      {"pack of a lane without a function", -1, [&](auto&, auto& e) { split.pack(e, rows, 0); },
       "ANE split: lane 0 takes no part in this pass"},
      {"join beyond the lanes", 0, [&](auto& cb, auto& e) { split.join(cb, e, rows, 2); },
       "ANE split: lane 2 of a split with 1 lane"},
      {"join of a lane without a function", -1, [&](auto& cb, auto& e) { split.join(cb, e, rows, 0); },
       "ANE split: lane 0 takes no part in this pass"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    lane.function = k.function;
    gpu::ComputeEncoder* opened = nullptr;
    const auto got = traced(rig, [&](gpu::CommandBuffer& cb, gpu::ComputeEncoder*& enc) {
      opened = enc;
      try {
        k.call(cb, enc);
        ADD_FAILURE() << "no error";
      } catch (const std::out_of_range&) {
        EXPECT_EQ(k.logic, nullptr);
      } catch (const std::logic_error& e) {
        ASSERT_NE(k.logic, nullptr) << e.what();
        EXPECT_STREQ(e.what(), k.logic);
      }
      EXPECT_EQ(enc, opened);  // still the caller's open encoder
    });
    EXPECT_TRUE(got.empty());
  }
}

TEST(SplitEncoders, AKernelFailureInRowScalesIsTheGpuError) {
  Rig::Options o;
  o.row_scales = false;
  Rig rig({128, 1024, 1, 128, 128}, o);
  rig.ctx->device->fail_dispatch("ane_w_scale_mid", 1, "row scales broke");
  EXPECT_EQ(testing::error_of([&] { rig.impl->row_scales(); }), "GPU error: row scales broke");
}

}  // namespace
}  // namespace kelvo::ane
