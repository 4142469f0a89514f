// brenlow_controllers.cpp: the entries of the Brenlow 2 message-state and
// controller kernels (formulas in brenlow.h).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/models/kernels/brenlow.h"
#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/scalars.h"

namespace kelvo::kernels {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u64 kControllers = 4;  // attn, k, v, mlp

// 1 / sqrt(mean(v^2) + eps) over n values.
float inverse_rms(const float* v, u64 n, float eps) {
  float squares = 0;
  for (u64 i = 0; i < n; ++i) squares += v[i] * v[i];
  return 1.0f / std::sqrt(squares / static_cast<float>(n) + eps);
}

float dot(const float* a, const float* b, u64 n) {
  float sum = 0;
  for (u64 i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

// The controllers' constant block and grid: `rows` rows of `count`
// controllers from `first`.
struct Ctrl {
  u64 H, first, in_row, in_slice, out_row, out_slice, G, rows, count;
  float eps;
  // Row r's input slice of controller first + z.
  u64 input_at(u64 r, u64 z) const { return z * in_slice + r * in_row; }
  u64 output_at(u64 r, u64 z) const { return z * out_slice + r * out_row; }
  u64 input_floats(const Call& c) const { return c.times(count - 1, in_slice) + c.times(rows - 1, in_row) + H; }
  u64 output_floats(const Call& c) const { return c.times(count - 1, out_slice) + c.times(rows - 1, out_row) + H; }
};

// `index` the constant block; rows and count from the grid axes named.
Ctrl ctrl_of(const Call& c, unsigned index, int rows_axis, int count_axis) {
  const u32* k = c.buffer<const u32>(index, 8);
  Ctrl x{k[0], k[1], k[2], k[3], k[5], k[6], k[7], c.groups(rows_axis), c.groups(count_axis), f32_at(c, index, 4)};
  if (x.first + x.count > kControllers) {
    fail(c, "controllers " + std::to_string(x.first) + " + " + std::to_string(x.count) + " past the four");
  }
  if (x.in_row < x.H || x.out_row < x.H) fail(c, "a stride below its width");
  return x;
}

}  // namespace

int run_br_msg_states(const Call& c, int) {
  const u32* k = c.buffer<const u32>(3, 7);
  const u64 H = k[0], in_stride = k[1], out_stride = k[2], rows = c.groups(0);
  const u64 states = std::min<u64>(2, c.groups(1));
  const float eps = f32_at(c, 3, 3);
  if (rows == 0 || H == 0 || states == 0) return 0;
  if (in_stride < H || out_stride < H) fail(c, "a stride below its width");
  const float* in[2] = {c.buffer<const float>(0, c.times(rows - 1, in_stride) + H),
                        states > 1 ? c.buffer<const float>(1, c.times(rows - 1, in_stride) + H) : nullptr};
  float* out = c.buffer<float>(2, c.times(2 * (rows - 1) + states - 1, out_stride) + H);
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    for (u64 j = 0; j < states; ++j) {
      const float* x = in[j] + r * in_stride;
      const float s = inverse_rms(x, H, eps);
      float* o = out + (2 * r + j) * out_stride;
      for (u64 i = 0; i < H; ++i) o[i] = x[i] * s;
    }
  }
  return 0;
}

int run_br_ctrl_in(const Call& c, int) {
  const Ctrl x = ctrl_of(c, 5, 0, 1);
  if (x.rows == 0 || x.count == 0 || x.H == 0) return 0;
  const u64 H = x.H;
  const float* in = c.buffer<const float>(0, x.input_floats(c));
  const float* states = c.buffer<const float>(1, c.times(x.rows, 2 * H));
  const float* queries = c.buffer<const float>(2, c.times(kControllers, H));
  float* messages = c.buffer<float>(3, c.times(x.rows, kControllers * H));
  float* inputs = c.buffer<float>(4, c.times(x.rows, 2 * kControllers * H));
  // Shared by (row, controller): a decode step's one row spreads its
  // controllers over the parts.
  const Rows part = c.rows(c.times(x.rows, x.count));
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 r = u / x.count, z = u % x.count, ctl = x.first + z;
    const float* m0 = states + r * 2 * H;
    const float* m1 = m0 + H;
    const float* q = queries + ctl * H;
    const float l0 = dot(q, m0, H), l1 = dot(q, m1, H), top = std::max(l0, l1);
    const float e0 = std::exp(l0 - top), e1 = std::exp(l1 - top);
    const float a0 = e0 / (e0 + e1), a1 = e1 / (e0 + e1);
    float* msg = messages + (r * kControllers + ctl) * H;
    for (u64 i = 0; i < H; ++i) msg[i] = a0 * m0[i] + a1 * m1[i];
    const float* v = in + x.input_at(r, z);
    const float s = inverse_rms(v, H, x.eps);
    float* o = inputs + (r * kControllers + ctl) * 2 * H;
    for (u64 i = 0; i < H; ++i) o[i] = v[i] * s;
    std::copy(msg, msg + H, o + H);
  }
  return 0;
}

int run_br_ctrl_down(const Call& c, int) {
  const Ctrl x = ctrl_of(c, 6, 1, 2);
  if (x.rows == 0 || x.count == 0 || x.G == 0) return 0;
  const u64 H = x.H, G = x.G;
  const float* down[kControllers] = {};
  for (u64 z = 0; z < x.count; ++z) {
    down[x.first + z] = c.buffer<const float>(static_cast<unsigned>(x.first + z), c.times(G, 2 * H));
  }
  const float* inputs = c.buffer<const float>(4, c.times(x.rows, 2 * kControllers * H));
  float* states = c.buffer<float>(5, c.times(x.rows, kControllers * G));
  // Shared by (controller, pair of state values) with every row inside: a
  // weight row is read from memory once and meets the rows from the first
  // caches (shared by row, an 8-sequence step read the weights eight
  // times). Each value is one fdot whichever part takes it (fdots keeps
  // those bits), so the rows of a pass agree with each alone.
  const auto fdots = routines().fdots;
  constexpr u64 kValues = 2, kRows = 2;
  const u64 pairs = (G + kValues - 1) / kValues;
  const Rows part = c.rows(c.times(x.count, pairs));
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 ctl = x.first + u / pairs, g0 = u % pairs * kValues, na = std::min(kValues, G - g0);
    const float* w[kValues] = {down[ctl] + g0 * 2 * H, down[ctl] + (g0 + na - 1) * 2 * H};
    for (u64 r0 = 0; r0 < x.rows; r0 += kRows) {
      const u64 nb = std::min(kRows, x.rows - r0);
      const float* v[kRows] = {inputs + (r0 * kControllers + ctl) * 2 * H,
                               inputs + ((r0 + nb - 1) * kControllers + ctl) * 2 * H};
      float out[kValues * kRows];
      fdots(w, static_cast<int>(na), v, static_cast<int>(nb), 2 * H, out);
      for (u64 i = 0; i < na; ++i) {
        for (u64 j = 0; j < nb; ++j) states[((r0 + j) * kControllers + ctl) * G + g0 + i] = out[i * nb + j];
      }
    }
  }
  return 0;
}

int run_br_ctrl_out(const Call& c, int) {
  const Ctrl x = ctrl_of(c, 16, 1, 2);
  if (x.rows == 0 || x.count == 0 || x.H == 0) return 0;
  const u64 H = x.H, G = x.G;
  const float *forget[kControllers] = {}, *gain[kControllers] = {};
  for (u64 z = 0; z < x.count; ++z) {
    const u64 ctl = x.first + z;
    forget[ctl] = c.buffer<const float>(static_cast<unsigned>(ctl), c.times(H, G));
    gain[ctl] = c.buffer<const float>(static_cast<unsigned>(4 + ctl), c.times(H, G));
  }
  const float* in = c.buffer<const float>(12, x.input_floats(c));
  const float* messages = c.buffer<const float>(13, c.times(x.rows, kControllers * H));
  const float* states = c.buffer<const float>(14, c.times(x.rows, kControllers * G));
  float* outputs = c.buffer<float>(15, c.times(x.rows, kControllers * H));
  // Shared by (controller, run of 64 outputs) with every row inside, so
  // each weight row is read from memory once (as in br_ctrl_down); an
  // output's two sums are fdots over the G state values, whichever part
  // takes them.
  const auto fdots = routines().fdots;
  constexpr u64 kRun = 64, kRows = 2;
  const u64 runs = (H + kRun - 1) / kRun;
  const Rows part = c.rows(c.times(x.count, runs));
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 z = u / runs, ctl = x.first + z;
    for (u64 i = u % runs * kRun; i < std::min(H, (u % runs + 1) * kRun); ++i) {
      const float* w[2] = {forget[ctl] + i * G, gain[ctl] + i * G};
      for (u64 r0 = 0; r0 < x.rows; r0 += kRows) {
        const u64 nb = std::min(kRows, x.rows - r0);
        const float* s[kRows] = {states + (r0 * kControllers + ctl) * G,
                                 states + ((r0 + nb - 1) * kControllers + ctl) * G};
        float fg[2 * kRows];  // fg[j] forget, fg[nb + j] gain of row r0 + j
        fdots(w, 2, s, static_cast<int>(nb), G, fg);
        for (u64 j = 0; j < nb; ++j) {
          const u64 r = r0 + j, at = (r * kControllers + ctl) * H + i;
          outputs[at] = in[x.input_at(r, z) + i] / (1.0f + std::exp(-fg[j])) + fg[nb + j] * messages[at];
        }
      }
    }
  }
  return 0;
}

int run_br_ctrl_norm(const Call& c, int) {
  const Ctrl x = ctrl_of(c, 16, 0, 1);
  if (x.rows == 0 || x.count == 0 || x.H == 0) return 0;
  const u64 H = x.H;
  const float* norm[kControllers] = {};
  for (u64 z = 0; z < x.count; ++z) {
    norm[x.first + z] = c.buffer<const float>(static_cast<unsigned>(8 + x.first + z), H);
  }
  const float* outputs = c.buffer<const float>(15, c.times(x.rows, kControllers * H));
  float* out = c.buffer<float>(17, x.output_floats(c));
  const Rows part = c.rows(c.times(x.rows, x.count));  // shared by (row, controller), as br_ctrl_in
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 r = u / x.count, z = u % x.count, ctl = x.first + z;
    const float* y = outputs + (r * kControllers + ctl) * H;
    const float s = inverse_rms(y, H, x.eps);
    float* o = out + x.output_at(r, z);
    for (u64 i = 0; i < H; ++i) o[i] = y[i] * s * norm[ctl][i];
  }
  return 0;
}

}  // namespace kelvo::kernels
