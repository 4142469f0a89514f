// vision.cpp: the entries of the picture encoder's kernels (vision.h).
#include "engine/models/kernels/vision.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/scalars.h"

namespace kelvo::kernels {
namespace {

using u64 = std::uint64_t;

// Carries out the picture encoder's kernels: matrix products with an activation, position
// embedding sums, layer normalisation, the query/key/value split with rotary embedding, and
// softmax. Each entry reads its sizes, returns 0 when there is nothing to do, and obtains its
// buffers from the Call with element counts derived from those sizes. It then works only on the
// row range that c.rows gives it. Parts write separate output elements, so they need no locking
// between them.
float f32_of(std::uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Elements a strided batch of rows reaches: (batch - 1) s + (rows - 1) ld + width.
u64 extent(const Call& c, u64 batch, u64 stride, u64 rows, u64 ld, u64 width) {
  // Batch and rows must be at least 1, or the subtractions wrap; run_vgemmh returns early for zero
  // sizes before calling this. Batch 2, stride 100, 3 rows, ld 10 and width 8 give 100 + 20 + 8 =
  // 128.
  const u64 a = c.times(batch - 1, stride), b = c.times(rows - 1, ld);
  const u64 max = std::numeric_limits<u64>::max();
  // The first test proves that a + b does not wrap, which the second test relies on.
  if (a > max - b || a + b > max - width) fail(c, "sizes overflow");
  return a + b + width;
}

// Codes other than 1 and 2 pass v through unchanged, so run_vgemmh rejects codes above 2
// beforehand.
float activate(unsigned act, float v) {
  if (act == 1) {
    const float k = 0.7978845608028654f;  // sqrt(2 / pi)
    return 0.5f * v * (1.0f + std::tanh(k * (v + 0.044715f * v * v * v)));
  }
  if (act == 2) return 0.5f * v * (1.0f + std::erf(v * 0.7071067811865476f));
  return v;
}

}  // namespace

// variant 0: vgemmh_bf16, 1: vgemmh_f32.
int run_vgemmh(const Call& c, int f32) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(4, 13);
  const u64 M = k[0], N = k[1], K = k[2], lda = k[3], ldb = k[4], ldc = k[5];
  const u64 sa = k[6], sb = k[7], sc = k[8];
  const unsigned act = k[9];
  const bool accumulate = k[10] != 0, has_bias = k[11] != 0;
  const float alpha = f32_of(k[12]);
  const u64 batch = c.groups(2);
  if (act > 2) fail(c, "activation " + std::to_string(act));
  // K is not tested here: with K = 0 the product is 0, but bias, activation and the output write
  // still take place.
  if (M == 0 || N == 0 || batch == 0) return 0;
  if (K > 0 && (lda < K || ldb < K)) fail(c, "a row stride below K");
  if (ldc < N) fail(c, "an output stride below N");
  const float* A = c.buffer<const float>(0, extent(c, batch, sa, M, lda, K));
  const u64 b_count = extent(c, batch, sb, N, ldb, K);
  // Only the pointer of B's actual type is bound; the other stays null and is not read.
  const std::uint16_t* Bh = f32 ? nullptr : c.buffer<const std::uint16_t>(1, b_count);
  const float* Bf = f32 ? c.buffer<const float>(1, b_count) : nullptr;
  // The bias has the weights' type.
  const float* bias_f = has_bias && f32 ? c.buffer<const float>(2, N) : nullptr;
  const std::uint16_t* bias_h = has_bias && !f32 ? c.buffer<const std::uint16_t>(2, N) : nullptr;
  float* C = c.buffer<float>(3, extent(c, batch, sc, M, ldc, N));

  thread_local std::vector<float> wrow;
  // The scratch row is kept per thread between calls, and must hold K floats before bf16_widen
  // fills it.
  wrow.resize(K);
  const Rows part = c.rows(c.times(batch, M));
  u64 i = part.begin;
  while (i < part.end) {
    // Rows are numbered through all batches, and each pass stops at the end of a matrix or of the
    // part. With M = 5 and a part of 3 to 8 (end excluded), the first pass takes rows 3 and 4 of
    // batch 0, the second rows 0 to 2 of batch 1.
    const u64 b = i / M, m0 = i % M, m1 = std::min<u64>(M, m0 + (part.end - i));
    // Output columns are the outer loop so that each bf16 row of B is widened once per pass, not
    // once per output row.
    for (u64 n = 0; n < N; ++n) {
      const float* w = nullptr;
      if (f32) {
        w = Bf + b * sb + n * ldb;
      } else {
        routines().bf16_widen(Bh + b * sb + n * ldb, wrow.data(), K);
        w = wrow.data();
      }
      for (u64 m = m0; m < m1; ++m) {
        float v = alpha * (K > 0 ? routines().fdot(A + b * sa + m * lda, w, K) : 0.0f);
        // The bias joins after alpha and before the activation, so it is not scaled by alpha.
        if (has_bias) v += f32 ? bias_f[n] : widen_bf16(bias_h[n]);
        v = activate(act, v);
        float* o = C + b * sc + m * ldc + n;
        *o = accumulate ? *o + v : v;
      }
    }
    i += m1 - m0;
  }
  return 0;
}

int run_v_posadd(const Call& c, int) {
  const u64 H = c.constant<std::uint32_t>(4), N = c.groups(1);
  if (H == 0 || N == 0) return 0;
  float* rows = c.buffer<float>(0, c.times(N, H));
  // The table's row count comes from the bound size at 2 bytes an element: 80 bytes with H = 4
  // give 10 rows. The early return above keeps H from being a zero divisor.
  const u64 S = c.bound_bytes(1) / c.times(H, 2);
  const std::uint16_t* pos = c.buffer<const std::uint16_t>(1, c.times(S, H));
  const std::int32_t* idx = c.buffer<const std::int32_t>(2, c.times(N, 4));
  const float* w = c.buffer<const float>(3, c.times(N, 4));
  const Rows part = c.rows(N);
  for (u64 n = part.begin; n < part.end; ++n) {
    const std::uint16_t* p[4];
    for (int j = 0; j < 4; ++j) {
      const std::int32_t at = idx[n * 4 + j];
      // Each index is checked before its pointer is formed, and a bad one fails the call even if
      // its weight is 0.
      if (at < 0 || static_cast<u64>(at) >= S) fail(c, "position index " + std::to_string(at) + " outside the table");
      p[j] = pos + static_cast<u64>(at) * H;
    }
    const float* wn = w + n * 4;
    float* x = rows + n * H;
    for (u64 ch = 0; ch < H; ++ch) {
      // The four products are summed in this fixed order before x is added; regrouping them could
      // change the rounding.
      x[ch] += ((wn[0] * widen_bf16(p[0][ch]) + wn[1] * widen_bf16(p[1][ch])) + wn[2] * widen_bf16(p[2][ch])) +
               wn[3] * widen_bf16(p[3][ch]);
    }
  }
  return 0;
}

int run_v_layernorm(const Call& c, int) {
  const std::int32_t width = c.constant<std::int32_t>(4);
  const u64 rows = c.buffer<const std::uint32_t>(4, 2)[1];
  const float eps = c.constant<float>(5);
  // This must come before the cast, which would turn a negative width into a huge unsigned one.
  if (width < 0) fail(c, "negative width");
  const u64 H = static_cast<u64>(width);
  if (H == 0 || rows == 0) return 0;
  const float* in = c.buffer<const float>(0, c.times(rows, H));
  const std::uint16_t* weight = c.buffer<const std::uint16_t>(1, H);
  const std::uint16_t* bias = c.buffer<const std::uint16_t>(2, H);
  float* out = c.buffer<float>(3, c.times(rows, H));
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    const float* x = in + r * H;
    double sum = 0;
    for (u64 i = 0; i < H; ++i) sum += x[i];
    const double mean = sum / static_cast<double>(H);
    double var = 0;
    for (u64 i = 0; i < H; ++i) var += (x[i] - mean) * (x[i] - mean);
    // With eps = 0, the row 1, 3 has mean 2 and variance 1, and normalises to -1, 1. A positive
    // eps keeps the divisor above zero when all values are equal.
    const double inv = 1.0 / std::sqrt(var / static_cast<double>(H) + eps);
    float* y = out + r * H;
    for (u64 i = 0; i < H; ++i) {
      // Mean and inv are final before the first write, and y[i] needs only x[i], so the output may
      // overwrite the input.
      y[i] = static_cast<float>((x[i] - mean) * inv) * widen_bf16(weight[i]) + widen_bf16(bias[i]);
    }
  }
  return 0;
}

int run_v_qkv_split(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(5, 4);
  const u64 N = k[0], heads = k[1], hd = k[2];
  const float scale = c.constant<float>(6);
  if (N == 0 || heads == 0 || hd == 0) return 0;
  // Both halves and quarters of a head must be whole: hd = 8 gives h = 4 and q4 = 2.
  if (hd % 4 != 0) fail(c, "head size " + std::to_string(hd) + " is not a multiple of 4");
  const u64 hidden = c.times(heads, hd), per = c.times(N, hd);
  const float* qkv = c.buffer<const float>(0, c.times(c.times(N, 3), hidden));
  const std::uint32_t* pos = c.buffer<const std::uint32_t>(1, c.times(N, 2));
  float* Q = c.buffer<float>(2, c.times(heads, per));
  float* K = c.buffer<float>(3, c.times(heads, per));
  float* V = c.buffer<float>(4, c.times(heads, per));
  const u64 h = hd / 2, q4 = hd / 4;
  std::vector<float> cs(h), sn(h);
  const Rows part = c.rows(N);
  for (u64 n = part.begin; n < part.end; ++n) {
    for (u64 i = 0; i < h; ++i) {
      // With hd = 8, i = 0 and 1 turn by the row times 1 and 0.01, and i = 2 and 3 by the column
      // times the same factors. The angles depend only on the patch, so all heads share them.
      const double coord = i < q4 ? pos[n * 2] : pos[n * 2 + 1];
      const double t = coord * std::pow(10000.0, -static_cast<double>(i % q4) / static_cast<double>(q4));
      cs[i] = static_cast<float>(std::cos(t));
      sn[i] = static_cast<float>(std::sin(t));
    }
    const float* row = qkv + n * 3 * hidden;
    for (u64 head = 0; head < heads; ++head) {
      for (int which = 0; which < 2; ++which) {
        const float* x = row + which * hidden + head * hd;
        float* y = (which == 0 ? Q : K) + head * per + n * hd;
        const float s = which == 0 ? scale : 1.0f;
        for (u64 i = 0; i < h; ++i) {
          y[i] = (x[i] * cs[i] - x[i + h] * sn[i]) * s;
          y[i + h] = (x[i + h] * cs[i] + x[i] * sn[i]) * s;
        }
      }
      const float* v = row + 2 * hidden + head * hd;
      // Values are not rotated. The patch index runs fastest here: with N = 3, patch 1 and d = 2
      // go to offset 7 within the head.
      for (u64 d = 0; d < hd; ++d) V[head * per + d * N + n] = v[d];
    }
  }
  return 0;
}

int run_v_softmax(const Call& c, int) {
  const u64 N = c.constant<std::uint32_t>(1), rows = c.groups(0);
  if (N == 0 || rows == 0) return 0;
  float* s = c.buffer<float>(0, c.times(rows, N));
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    float* x = s + r * N;
    float m = x[0];
    for (u64 i = 1; i < N; ++i) m = std::max(m, x[i]);
    double sum = 0;
    for (u64 i = 0; i < N; ++i) {
      // Subtracting the maximum makes the largest exponent 0, so finite scores cannot overflow and
      // the sum is at least 1. Scores 1000, 1000 become 1, 1 and then 0.5 each.
      x[i] = std::exp(x[i] - m);
      sum += x[i];
    }
    const float inv = static_cast<float>(1.0 / sum);
    for (u64 i = 0; i < N; ++i) x[i] *= inv;
  }
  return 0;
}

}  // namespace kelvo::kernels
