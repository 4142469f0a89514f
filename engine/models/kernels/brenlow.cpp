// brenlow.cpp: the entries of br_embed, br_copy, br_softcap, br_dense and
// br_depth (brenlow.h).
#include "engine/models/kernels/brenlow.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/scalars.h"

namespace kelvo::kernels {
namespace {

using u64 = std::uint64_t;

float f32_at(const Call& c, unsigned index, unsigned word) {
  const std::uint32_t* w = c.buffer<const std::uint32_t>(index, word + 1);
  float f;
  std::memcpy(&f, w + word, 4);
  return f;
}

}  // namespace

int run_br_embed(const Call& c, int) {
  const u64 H = c.constant<std::uint32_t>(5), rows = c.groups(0);
  const float eps = f32_at(c, 5, 1);
  if (rows == 0 || H == 0) return 0;
  const std::uint32_t* tokens = c.buffer<const std::uint32_t>(2, rows);
  u64 last = 0;
  for (u64 r = 0; r < rows; ++r) last = std::max<u64>(last, tokens[r]);
  const std::uint16_t* table = c.buffer<const std::uint16_t>(0, c.times(last + 1, H));
  const float* norm = c.buffer<const float>(1, H);
  float* x = c.buffer<float>(3, c.times(rows, H));
  float* slice = c.buffer<float>(4, c.times(rows, H));
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    const std::uint16_t* e = table + tokens[r] * H;
    float squares = 0;
    for (u64 i = 0; i < H; ++i) {
      const float v = widen_bf16(e[i]);
      squares += v * v;
    }
    const float scale = 1.0f / std::sqrt(squares / static_cast<float>(H) + eps);
    for (u64 i = 0; i < H; ++i) x[r * H + i] = slice[r * H + i] = widen_bf16(e[i]) * scale * norm[i];
  }
  return 0;
}

int run_br_copy(const Call& c, int) {
  const u64 n = std::min<u64>(c.constant<std::uint32_t>(2), c.threads());
  if (n == 0) return 0;
  const float* src = c.buffer<const float>(0, n);
  float* dst = c.buffer<float>(1, n);
  const Rows r = c.rows(n, 16);
  if (r.size() > 0) std::memmove(dst + r.begin, src + r.begin, r.size() * 4);
  return 0;
}

int run_br_softcap(const Call& c, int) {
  const u64 V = c.constant<std::uint32_t>(2), n = c.groups(1);  // outputs: threads along y, groups of 1
  const float cap = f32_at(c, 2, 1);
  if (V == 0 || n == 0) return 0;
  const std::uint32_t* dest = c.buffer<const std::uint32_t>(1, n);
  u64 last = 0;
  for (u64 j = 0; j < n; ++j) last = std::max<u64>(last, dest[j]);
  float* logits = c.buffer<float>(0, c.times(last + 1, V));
  const Rows part = c.rows(n);
  for (u64 j = part.begin; j < part.end; ++j) {
    float* row = logits + dest[j] * V;
    for (u64 i = 0; i < V; ++i) row[i] = cap * std::tanh(row[i] / cap);
  }
  return 0;
}

int run_br_dense(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(3, 6);
  const u64 O = k[0], I = k[1], in_stride = k[3], out_stride = k[4];
  const bool accumulate = k[5] != 0;
  const u64 rows = std::min<u64>(k[2], c.groups(1) * 8);
  if (rows == 0 || O == 0) return 0;
  if (in_stride < I || out_stride < O) throw Error(std::string(c.kernel()) + ": a stride below its width");
  const float* w = c.buffer<const float>(0, c.times(O, I));
  const float* in = c.buffer<const float>(1, c.times(rows - 1, in_stride) + I);
  float* out = c.buffer<float>(2, c.times(rows - 1, out_stride) + O);
  const Rows part = c.rows(rows);
  for (u64 r = part.begin; r < part.end; ++r) {
    for (u64 o = 0; o < O; ++o) {
      float sum = 0;
      for (u64 i = 0; i < I; ++i) sum += w[o * I + i] * in[r * in_stride + i];
      out[r * out_stride + o] = (accumulate ? out[r * out_stride + o] : 0.0f) + sum;
    }
  }
  return 0;
}

int run_br_depth(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(4, 9);
  const u64 H = k[0], blocks = k[1], queries = k[2], RH = k[3], row_stride = k[4], slice_stride = k[5];
  const float eps = f32_at(c, 4, 6);
  const bool norms = k[7] != 0, gathered = k[8] != 0;
  const u64 rows = c.groups(0);
  if (rows == 0 || H == 0 || queries == 0) return 0;
  if (blocks > 4 || queries > 3 || (blocks > 0 && RH < H) || row_stride < H) {
    throw Error(std::string(c.kernel()) + ": a block, query or stride count out of range");
  }
  const std::uint32_t* gather = gathered ? c.buffer<const std::uint32_t>(8, rows) : nullptr;
  u64 last = rows - 1;
  if (gathered) {
    last = 0;
    for (u64 r = 0; r < rows; ++r) last = std::max<u64>(last, gather[r]);
  }
  const float* block = blocks > 0 ? c.buffer<const float>(0, c.times(blocks - 1, RH) + c.times(last + 1, H)) : nullptr;
  const float* current = c.buffer<const float>(1, c.times(last + 1, H));
  const float* query = c.buffer<const float>(2, c.times(queries, H));
  float* out = c.buffer<float>(3, c.times(queries - 1, slice_stride) + c.times(rows - 1, row_stride) + H);
  const float* norm[3] = {};
  for (u64 q = 0; q < queries && norms; ++q) norm[q] = c.buffer<const float>(static_cast<unsigned>(5 + q), H);
  const Rows part = c.rows(rows);
  std::vector<float> mix(H);
  for (u64 r = part.begin; r < part.end; ++r) {
    const u64 p = gathered ? gather[r] : r;
    const float* source[5];
    float inv[5];
    for (u64 s = 0; s <= blocks; ++s) {
      source[s] = s < blocks ? block + s * RH + p * H : current + p * H;
      float squares = 0;
      for (u64 i = 0; i < H; ++i) squares += source[s][i] * source[s][i];
      inv[s] = 1.0f / std::sqrt(squares / static_cast<float>(H) + eps);
    }
    for (u64 q = 0; q < queries; ++q) {
      float logit[5], top = -INFINITY;
      for (u64 s = 0; s <= blocks; ++s) {
        float dot = 0;
        for (u64 i = 0; i < H; ++i) dot += query[q * H + i] * source[s][i];
        logit[s] = dot * inv[s];
        top = std::max(top, logit[s]);
      }
      float total = 0;
      for (u64 s = 0; s <= blocks; ++s) total += logit[s] = std::exp(logit[s] - top);
      std::fill(mix.begin(), mix.end(), 0.0f);
      for (u64 s = 0; s <= blocks; ++s) {
        const float a = logit[s] / total;
        for (u64 i = 0; i < H; ++i) mix[i] += a * source[s][i];
      }
      float* o = out + q * slice_stride + r * row_stride;
      if (norms) {
        float squares = 0;
        for (u64 i = 0; i < H; ++i) squares += mix[i] * mix[i];
        const float scale = 1.0f / std::sqrt(squares / static_cast<float>(H) + eps);
        for (u64 i = 0; i < H; ++i) o[i] = mix[i] * scale * norm[q][i];
      } else {
        std::copy(mix.begin(), mix.end(), o);
      }
    }
  }
  return 0;
}

}  // namespace kelvo::kernels
