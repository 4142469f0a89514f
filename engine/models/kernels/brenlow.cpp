// brenlow.cpp: the entries of the Brenlow 2 kernels (brenlow.h).
#include "engine/models/kernels/brenlow.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/routines.h"
#include "engine/models/kernels/scalars.h"

namespace kelvo::kernels {
namespace {

using u64 = std::uint64_t;

// v * min(1, t / |v|); t <= 0 leaves v.
float clip_factor(const float* v, u64 n, float t) {
  if (t <= 0) return 1.0f;
  float squares = 0;
  for (u64 i = 0; i < n; ++i) squares += v[i] * v[i];
  const float norm = std::sqrt(squares);
  // A norm of 10 with t = 4 gives 0.4. A zero vector has norm 0, which is not above t, so nothing
  // is divided by it.
  return norm > t ? t / norm : 1.0f;
}

// Used to size bindings that are indexed by slot: the buffer must reach the largest slot named.
// Without entries it gives 0.
std::uint32_t largest(const std::uint32_t* v, u64 n) {
  std::uint32_t m = 0;
  for (u64 i = 0; i < n; ++i) m = std::max(m, v[i]);
  return m;
}

// The shared block of br_qprep and br_profile.
struct QPrep {
  u64 A, D, rel, X, rows, heads;
  float q_threshold, r_threshold, alpha, n_floor;
  bool log_scaling;
};

QPrep qprep_of(const Call& c) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(8, 9);
  // Fields 4, 5, 7 and 8 of the block are floats and field 6 is a flag. The head count is the
  // smaller of the block's and the dispatch grid's, so a wide grid cannot index past the A heads
  // of a row.
  QPrep q{k[0], k[1], k[2], k[3], c.groups(0), std::min<u64>(k[0], c.groups(1)),
          f32_at(c, 8, 4), f32_at(c, 8, 5), f32_at(c, 8, 7), f32_at(c, 8, 8), k[6] != 0};
  return q;
}

}  // namespace

// Scales each token's embedding to unit root mean square, multiplies it by norm, and writes the
// same values to both outputs.
int run_br_embed(const Call& c, int) {
  const u64 H = c.constant<std::uint32_t>(5), rows = c.groups(0);
  const float eps = f32_at(c, 5, 1);
  if (rows == 0 || H == 0) return 0;
  const std::uint32_t* tokens = c.buffer<const std::uint32_t>(2, rows);
  u64 last = 0;
  // The largest token id decides how many rows the table binding must hold, so an id beyond the
  // bound table is caught by the size request below rather than read.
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
    // eps keeps the root above zero for an all-zero embedding.
    const float scale = 1.0f / std::sqrt(squares / static_cast<float>(H) + eps);
    for (u64 i = 0; i < H; ++i) x[r * H + i] = slice[r * H + i] = widen_bf16(e[i]) * scale * norm[i];
  }
  return 0;
}

int run_br_copy(const Call& c, int) {
  // The smaller of the block's count and the dispatch's threads, so neither a short grid nor a
  // short count copies too much.
  const u64 n = std::min<u64>(c.constant<std::uint32_t>(2), c.threads());
  if (n == 0) return 0;
  const float* src = c.buffer<const float>(0, n);
  float* dst = c.buffer<float>(1, n);
  const Rows r = c.rows(n, 16);
  // A part may get no elements, and then copies nothing.
  if (r.size() > 0) std::memmove(dst + r.begin, src + r.begin, r.size() * 4);
  return 0;
}

int run_br_softcap(const Call& c, int) {
  const u64 V = c.constant<std::uint32_t>(2), n = c.groups(1);  // outputs: threads along y, groups of 1
  const float cap = f32_at(c, 2, 1);
  if (V == 0 || n == 0) return 0;
  const std::uint32_t* dest = c.buffer<const std::uint32_t>(1, n);
  u64 last = 0;
  // Rows are addressed through dest, so the logits binding must reach the largest row named, not
  // merely n rows.
  for (u64 j = 0; j < n; ++j) last = std::max<u64>(last, dest[j]);
  float* logits = c.buffer<float>(0, c.times(last + 1, V));
  const Rows part = c.rows(n);
  for (u64 j = part.begin; j < part.end; ++j) {
    float* row = logits + dest[j] * V;
    // Bends the logit smoothly into -cap to cap: with cap 30, a logit of 30 becomes about 22.8 and
    // small ones barely move. It works in place, so a row listed twice in dest would be capped
    // twice; cap is a divisor and must not be 0.
    for (u64 i = 0; i < V; ++i) row[i] = cap * std::tanh(row[i] / cap);
  }
  return 0;
}

// Computes out = in times the transposed weights, one dot product per output and row, optionally
// added to what out holds.
int run_br_dense(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(3, 6);
  const u64 O = k[0], I = k[1], in_stride = k[3], out_stride = k[4];
  const bool accumulate = k[5] != 0;
  // A threadgroup along y covers 8 rows, so the grid may round up past the real row count in the
  // block.
  const u64 rows = std::min<u64>(k[2], c.groups(1) * 8);
  if (rows == 0 || O == 0) return 0;
  if (in_stride < I || out_stride < O) throw Error(std::string(c.kernel()) + ": a stride below its width");
  const float* w = c.buffer<const float>(0, c.times(O, I));
  const float* in = c.buffer<const float>(1, c.times(rows - 1, in_stride) + I);
  float* out = c.buffer<float>(2, c.times(rows - 1, out_stride) + O);
  // Shared by (output, pair of rows), output-major: a part's share takes an
  // output's rows together, so its weight row is read once for them, and
  // the few rows of a decode step still spread over the parts. Each value
  // is one fdot whichever part takes it (fdots keeps those bits).
  const auto fdots = routines().fdots;
  const u64 pairs = (rows + 1) / 2;
  const Rows part = c.rows(c.times(O, pairs));
  for (u64 u = part.begin; u < part.end; ++u) {
    // Five rows make 3 pairs, and the last pair holds a single row.
    const u64 o = u / pairs, r = u % pairs * 2, nb = std::min<u64>(2, rows - r);
    const float* wo = w + o * I;
    // With a single row both pointers name that row, so the second never points past the input.
    const float* x[2] = {in + r * in_stride, in + (r + nb - 1) * in_stride};
    float sum[2];
    fdots(&wo, 1, x, static_cast<int>(nb), I, sum);
    for (u64 j = 0; j < nb; ++j) {
      float& y = out[(r + j) * out_stride + o];
      // Without accumulate the old output is not read, so it may hold anything.
      y = (accumulate ? y : 0.0f) + sum[j];
    }
  }
  return 0;
}

// For each row and query, takes a softmax over up to four earlier blocks and the current values,
// and writes their weighted mix. Scores use the sources scaled to unit root mean square, but the
// mix adds the unscaled sources.
int run_br_depth(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(4, 9);
  const u64 H = k[0], blocks = k[1], queries = k[2], RH = k[3], row_stride = k[4], slice_stride = k[5];
  const float eps = f32_at(c, 4, 6);
  const bool norms = k[7] != 0, gathered = k[8] != 0;
  const u64 rows = c.groups(0);
  if (rows == 0 || H == 0 || queries == 0) return 0;
  // The limits match the fixed arrays below: source and logit hold four blocks plus the current
  // values, and norm holds three queries. A block must also be at least one row of H values long.
  if (blocks > 4 || queries > 3 || (blocks > 0 && RH < H) || row_stride < H) {
    throw Error(std::string(c.kernel()) + ": a block, query or stride count out of range");
  }
  const std::uint32_t* gather = gathered ? c.buffer<const std::uint32_t>(8, rows) : nullptr;
  // With gather the inputs are read at the listed rows while the outputs stay dense, so the inputs
  // are sized by the largest row named and the outputs by the dispatch.
  u64 last = rows - 1;
  if (gathered) {
    last = 0;
    for (u64 r = 0; r < rows; ++r) last = std::max<u64>(last, gather[r]);
  }
  // Without blocks the binding is not requested, and blocks - 1 would wrap.
  const float* block = blocks > 0 ? c.buffer<const float>(0, c.times(blocks - 1, RH) + c.times(last + 1, H)) : nullptr;
  const float* current = c.buffer<const float>(1, c.times(last + 1, H));
  const float* query = c.buffer<const float>(2, c.times(queries, H));
  float* out = c.buffer<float>(3, c.times(queries - 1, slice_stride) + c.times(rows - 1, row_stride) + H);
  const float* norm[3] = {};
  for (u64 q = 0; q < queries && norms; ++q) norm[q] = c.buffer<const float>(static_cast<unsigned>(5 + q), H);
  // Shared by (row, query), so the one row of a decode step spreads over
  // the parts; every sum is one fdot, whichever part takes it.
  const auto fdot = routines().fdot;
  const Rows part = c.rows(c.times(rows, queries));
  std::vector<float> mix(H);
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 r = u / queries, q = u % queries;
    const u64 p = gathered ? gather[r] : r;
    const float* source[5];
    float logit[5], top = -INFINITY;
    for (u64 s = 0; s <= blocks; ++s) {
      // The index after the last block stands for the current values, so there is a source even
      // when blocks is 0; its weight is then 1 and the mix equals it.
      source[s] = s < blocks ? block + s * RH + p * H : current + p * H;
      const float inv = 1.0f / std::sqrt(fdot(source[s], source[s], H) / static_cast<float>(H) + eps);
      logit[s] = fdot(query + q * H, source[s], H) * inv;
      top = std::max(top, logit[s]);
    }
    float total = 0;
    // Turns the scores into weights in place. With the largest score subtracted, the largest
    // weight is exp(0) = 1, so exp cannot overflow and total is at least 1.
    for (u64 s = 0; s <= blocks; ++s) total += logit[s] = std::exp(logit[s] - top);
    std::fill(mix.begin(), mix.end(), 0.0f);
    for (u64 s = 0; s <= blocks; ++s) {
      const float a = logit[s] / total;
      for (u64 i = 0; i < H; ++i) mix[i] += a * source[s][i];
    }
    float* o = out + q * slice_stride + r * row_stride;
    if (norms) {
      // The mix is normalised again and scaled by the query's own norm row; without norms it goes
      // out as it is.
      const float scale = 1.0f / std::sqrt(fdot(mix.data(), mix.data(), H) / static_cast<float>(H) + eps);
      for (u64 i = 0; i < H; ++i) o[i] = mix[i] * scale * norm[q][i];
    } else {
      std::copy(mix.begin(), mix.end(), o);
    }
  }
  return 0;
}

// Root mean square normalisation of each row, with an optional weight per channel and up to two
// destinations.
int run_br_norm(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(3, 7);
  const u64 H = k[0], in_stride = k[1], out_stride = k[2], rows = c.groups(0);
  const float eps = f32_at(c, 3, 3);
  const bool weighted = k[4] != 0;
  if (rows == 0 || H == 0) return 0;
  if (in_stride < H || out_stride < H) fail(c, "a stride below its width");
  const float* x = c.buffer<const float>(0, c.times(rows - 1, in_stride) + H);
  const float* norm = weighted ? c.buffer<const float>(1, H) : nullptr;
  const u64 out_floats = c.times(rows - 1, out_stride) + H;
  // A destination is bound just when its flag is set, and a null entry is skipped in the copy
  // loop.
  float* out[2] = {k[5] != 0 ? c.buffer<float>(2, out_floats) : nullptr,
                   k[6] != 0 ? c.buffer<float>(4, out_floats) : nullptr};
  const Rows part = c.rows(rows);
  std::vector<float> y(H);
  for (u64 r = part.begin; r < part.end; ++r) {
    const float* in = x + r * in_stride;
    float squares = 0;
    for (u64 i = 0; i < H; ++i) squares += in[i] * in[i];
    const float scale = 1.0f / std::sqrt(squares / static_cast<float>(H) + eps);
    // The row is completed in y before anything is stored, so both destinations get identical
    // values and writing cannot disturb the row being read.
    for (u64 i = 0; i < H; ++i) y[i] = in[i] * scale * (weighted ? norm[i] : 1.0f);
    for (float* o : out) {
      if (o != nullptr) std::copy(y.begin(), y.end(), o + r * out_stride);
    }
  }
  return 0;
}

int run_br_qprep(const Call& c, int) {
  const QPrep p = qprep_of(c);
  if (p.rows == 0 || p.heads == 0 || p.D == 0) return 0;
  const u64 n = c.times(c.times(p.rows, p.A), p.D);
  const float* q = c.buffer<const float>(0, n);
  const float* scale = c.buffer<const float>(2, p.A);
  float* out = c.buffer<float>(5, n);
  const std::uint32_t* positions = p.log_scaling ? c.buffer<const std::uint32_t>(7, p.rows) : nullptr;
  // At least 1, so it can divide below.
  const float n_min = std::max(p.n_floor, 1.0f);
  const Rows part = c.rows(c.times(p.rows, p.heads));  // shared by (row, head)
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 r = u / p.heads, h = u % p.heads;
    float s = 1.0f;
    // Grows with the logarithm of the position once that passes the floor: with alpha 0.1 and
    // n_min 1000, position 999 gives 1 and position 2717 about 1.1. Below the floor the ratio is
    // held at 1, so the factor stays 1.
    if (p.log_scaling) s = 1.0f + p.alpha * std::log(std::max(static_cast<float>(positions[r]) + 1.0f, n_min) / n_min);
    const float* v = q + (r * p.A + h) * p.D;
    const float f = clip_factor(v, p.D, p.q_threshold) * scale[h] * s;
    // Rows stay A heads apart even when the grid covers fewer heads; the heads left out are not
    // written.
    for (u64 i = 0; i < p.D; ++i) out[(r * p.A + h) * p.D + i] = v[i] * f;
  }
  return 0;
}

// Clips each head's rel values, scales them, and multiplies them by the projection to get X
// profile values. br_attn reads these as additions to the scores, indexed by distance.
int run_br_profile(const Call& c, int) {
  const QPrep p = qprep_of(c);
  if (p.rows == 0 || p.heads == 0 || p.X == 0) return 0;
  const float* rel = c.buffer<const float>(1, c.times(c.times(p.rows, p.A), p.rel));
  const float* scale = c.buffer<const float>(3, p.A);
  const float* proj = c.buffer<const float>(4, c.times(p.rel, p.X));
  float* out = c.buffer<float>(6, c.times(c.times(p.rows, p.A), p.X));
  // Shared by (row, head); each profile value is summed over j in order
  // (the loops run j outside so that x vectorises, the order per value
  // unchanged).
  const Rows part = c.rows(c.times(p.rows, p.heads));
  std::vector<float> r_clipped(p.rel);
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 r = u / p.heads, h = u % p.heads;
    const float* v = rel + (r * p.A + h) * p.rel;
    const float f = clip_factor(v, p.rel, p.r_threshold) * scale[h];
    for (u64 j = 0; j < p.rel; ++j) r_clipped[j] = v[j] * f;
    float* o = out + (r * p.A + h) * p.X;
    // The loop below adds to the output row, so it has to start at zero.
    std::fill(o, o + p.X, 0.0f);
    for (u64 j = 0; j < p.rel; ++j) {
      const float rj = r_clipped[j];
      const float* row = proj + j * p.X;
      for (u64 x = 0; x < p.X; ++x) o[x] += rj * row[x];
    }
  }
  return 0;
}

// Runs a causal filter of 4 taps over the key and value projections and stores the results in the
// half precision caches. The state is read here and not changed: br_conv_state advances it, so it
// must run after the kernels that still need the rows before the segment.
int run_br_kv(const Call& c, int) {
  const std::uint32_t* a = c.buffer<const std::uint32_t>(12, 10);
  const std::uint32_t* b = c.buffer<const std::uint32_t>(13, 6);
  const u64 stride[2] = {a[0], a[1]}, slot_stride = a[3], visit_offset = a[4], KV = a[8], tap_stride = a[9];
  const bool dynamic = a[2] != 0, ring = b[3] != 0;
  // A row has 2 * Kh units: the first Kh are key heads, the rest value heads.
  const u64 Kh = b[0], D = b[1], len = b[2], rows = c.groups(0), heads = std::min<u64>(2 * Kh, c.groups(1));
  const float threshold = f32_at(c, 13, 4), eps = f32_at(c, 13, 5);
  if (rows == 0 || heads == 0 || D == 0) return 0;
  // Kh * D must fill KV exactly because channels are addressed as h * D + d. len must not be 0,
  // since a ring takes positions modulo len.
  if (Kh * D != KV || stride[0] < KV || stride[1] < KV || (dynamic && tap_stride < 4 * Kh) || len == 0) {
    fail(c, "a width, stride or cache length out of range");
  }
  const std::uint32_t* slots = c.buffer<const std::uint32_t>(9, rows);
  const std::uint32_t* positions = c.buffer<const std::uint32_t>(10, rows);
  const std::uint32_t* in_segment = c.buffer<const std::uint32_t>(11, rows);
  const u64 last_slot = largest(slots, rows);
  for (u64 r = 0; r < rows; ++r) {
    // A row cannot lie deeper in its segment than in the batch. This keeps p - back from wrapping
    // below, where back is at most in_segment[p].
    if (in_segment[r] > r) fail(c, "a row-in-segment past its row");
    if (!ring && positions[r] >= len) fail(c, "a position past the cache");
  }
  const float* input[2] = {c.buffer<const float>(0, c.times(rows - 1, stride[0]) + KV),
                           c.buffer<const float>(1, c.times(rows - 1, stride[1]) + KV)};
  const float* taps[2];
  for (unsigned t = 0; t < 2; ++t) {
    // Dynamic taps come per row and head, 4 for a whole head; fixed taps come per channel and are
    // the same for all rows.
    taps[t] = dynamic ? c.buffer<const float>(4 + t, c.times(rows - 1, tap_stride) + 4 * Kh)
                      : c.buffer<const float>(2 + t, c.times(KV, 4));
  }
  // From visit_offset on, a slot keeps 3 rows of keys and then 3 rows of values, 6 * KV floats;
  // the last slot named decides the size.
  const float* state = c.buffer<const float>(6, c.times(last_slot, slot_stride) + visit_offset + 6 * KV);
  std::uint16_t* cache[2] = {c.buffer<std::uint16_t>(7, c.times(c.times(last_slot + 1, len), KV)),
                             c.buffer<std::uint16_t>(8, c.times(c.times(last_slot + 1, len), KV))};
  const Rows part = c.rows(c.times(rows, heads));  // shared by (row, head)
  std::vector<float> y(D);
  for (u64 unit = part.begin; unit < part.end; ++unit) {
    const u64 p = unit / heads, g = unit % heads;
    const u64 i = in_segment[p];
    const float* kept = state + slots[p] * slot_stride + visit_offset;
    {
      const unsigned t = g < Kh ? 0 : 1;  // 0 keys, 1 values
      const u64 h = g % Kh;
      for (u64 d = 0; d < D; ++d) {
        const u64 ch = h * D + d;
        float sum = 0;
        for (u64 j = 0; j < 4; ++j) {
          const u64 back = 3 - j;
          // Rows of the segment come from the input, older ones from the state, whose row 2 is the
          // newest. For the second row of a segment (i = 1) the four taps read kept rows 1 and 2,
          // then input rows p - 1 and p.
          const float x = back <= i ? input[t][(p - back) * stride[t] + ch]
                                    : kept[t * 3 * KV + (3 - (back - i)) * KV + ch];
          const float w = dynamic ? taps[t][p * tap_stride + 4 * h + j] : taps[t][ch * 4 + j];
          sum += w * x;
        }
        y[d] = sum;
      }
      float f = 1.0f;
      // Just the keys are clipped; values pass with a factor of 1. eps keeps the divisor above
      // zero for an all-zero key.
      if (t == 0 && threshold > 0) {
        float squares = 0;
        for (u64 d = 0; d < D; ++d) squares += y[d] * y[d];
        f = std::min(1.0f, threshold / std::sqrt(squares + eps));
      }
      // A ring wraps the position: with len 8, position 10 is stored in cell 2 and replaces what
      // was there.
      const u64 at = (slots[p] * len + (ring ? positions[p] % len : positions[p])) * KV + h * D;
      for (u64 d = 0; d < D; ++d) cache[t][at + d] = to_half(y[d] * f);
    }
  }
  return 0;
}

namespace {

// The bindings of br_attn and br_attn_mm for `rows` rows.
struct Attend {
  // Sizes and checked bindings; the pointers do not own their buffers. A window of 0 means no
  // limit, and X of 0 means there are no profiles.
  u64 A, Kh, X, window, len, AD, D, group;
  bool ring;
  float scale;
  const float *q, *profiles, *sink, *gate;
  const std::uint16_t *k, *v;
  const std::uint32_t *slots, *positions;
  float* out;
};

Attend attend_of(const Call& c, u64 rows) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(9, 8);
  Attend a{};
  a.A = k[0], a.Kh = k[1], a.X = k[2], a.window = k[3], a.len = k[4], a.ring = k[5] != 0, a.AD = k[7];
  a.scale = f32_at(c, 9, 6);
  // The zero tests stand before the remainders that divide by those values. A ring needs a window
  // no longer than the cache, so that the positions a row looks at fall in different cells.
  if (a.A == 0 || a.Kh == 0 || a.A % a.Kh != 0 || a.AD % a.A != 0 || a.len == 0 || (a.ring && a.window == 0) ||
      (a.ring && a.window > a.len)) {
    fail(c, "a head count, window or cache length out of range");
  }
  a.D = a.AD / a.A, a.group = a.A / a.Kh;
  a.slots = c.buffer<const std::uint32_t>(6, rows);
  a.positions = c.buffer<const std::uint32_t>(7, rows);
  for (u64 r = 0; r < rows; ++r) {
    // A ring wraps its positions; a plain cache must hold them as they are.
    if (!a.ring && a.positions[r] >= a.len) fail(c, "a position past the cache");
  }
  const u64 n = c.times(rows, a.AD), cache = c.times(c.times(largest(a.slots, rows) + 1, a.len), a.Kh * a.D);
  a.q = c.buffer<const float>(0, n);
  // Without profiles the binding is not requested, and attend_head tests X before it uses the
  // pointer.
  a.profiles = a.X > 0 ? c.buffer<const float>(1, c.times(c.times(rows, a.A), a.X)) : nullptr;
  a.sink = c.buffer<const float>(2, c.times(rows, a.A));
  a.gate = c.buffer<const float>(3, n);
  a.k = c.buffer<const std::uint16_t>(4, cache);
  a.v = c.buffer<const std::uint16_t>(5, cache);
  a.out = c.buffer<float>(8, n);
  return a;
}

// Row p's query head h (the formula in brenlow.h). A key or value row
// widens through half_widen (exact) into `row` and its dot comes from fdot;
// both are the path's vector code, and every head is still computed alone.
void attend_head(const Attend& a, u64 p, u64 h, std::vector<float>& logits, std::vector<float>& acc,
                 std::vector<float>& row) {
  const Routines& r = routines();
  // The oldest position in view: at t = 10 with window 4 it is 7, so 7 to 10 are seen. The
  // comparison comes first because t + 1 - window would wrap for early positions.
  const u64 t = a.positions[p], first = a.window > 0 && t + 1 > a.window ? t + 1 - a.window : 0;
  const u64 KV = a.Kh * a.D, base = a.slots[p] * a.len, kh = h / a.group;
  logits.resize(t - first + 1);
  acc.resize(a.D);
  row.resize(a.D);
  const float* q = a.q + p * a.AD + h * a.D;
  const float sink = a.sink[p * a.A + h];
  // The sink takes part in the maximum, so no exponent below is above 0.
  float top = sink;
  for (u64 u = first; u <= t; ++u) {
    r.half_widen(a.k + (base + (a.ring ? u % a.len : u)) * KV + kh * a.D, row.data(), a.D);
    float l = a.scale * r.fdot(q, row.data(), a.D);
    // The profile depends on the distance t - u, and far positions share the last entry: with X =
    // 16, distances of 15 and more all use entry 15.
    if (a.X > 0) l += a.profiles[(p * a.A + h) * a.X + std::min(t - u, a.X - 1)];
    logits[u - first] = l;
    top = std::max(top, l);
  }
  // The sink adds weight but no value. One position whose score equals the sink thus yields half
  // its value. The largest term is exp(0) = 1, so total is at least 1 and can divide.
  float total = std::exp(sink - top);
  std::fill(acc.begin(), acc.end(), 0.0f);
  for (u64 u = first; u <= t; ++u) {
    const float w = std::exp(logits[u - first] - top);
    total += w;
    r.half_widen(a.v + (base + (a.ring ? u % a.len : u)) * KV + kh * a.D, row.data(), a.D);
    for (u64 d = 0; d < a.D; ++d) acc[d] += w * row[d];
  }
  for (u64 d = 0; d < a.D; ++d) {
    const float g = a.gate[p * a.AD + h * a.D + d];
    // Weighted mean, then the sigmoid of the gate, per channel.
    a.out[p * a.AD + h * a.D + d] = acc[d] / total / (1.0f + std::exp(-g));
  }
}

}  // namespace

int run_br_attn(const Call& c, int) {
  const u64 rows = c.groups(0);
  if (rows == 0) return 0;
  const Attend a = attend_of(c, rows);
  // Shared by (row, query head), so a decode step's one row spreads over
  // the parts; every head is computed alone, whichever part takes it.
  const u64 heads = std::min<u64>(a.Kh, c.groups(1)) * a.group;
  if (heads == 0) return 0;
  const Rows part = c.rows(c.times(rows, heads));
  std::vector<float> logits, acc, row;
  // Units run row by row: unit i is head i % heads of row i / heads. The three scratch vectors
  // keep their memory from head to head.
  for (u64 i = part.begin; i < part.end; ++i) attend_head(a, i / heads, i % heads, logits, acc, row);
  return 0;
}

// Computes what br_attn does for rows named by tiles. A tile record has 4 fields, of which the
// first row and the row count are used here.
int run_br_attn_mm(const Call& c, int) {
  const u64 tiles = c.groups(0);
  if (tiles == 0) return 0;
  const std::uint32_t* tile = c.buffer<const std::uint32_t>(10, c.times(tiles, 4));
  u64 rows = 0;
  for (u64 i = 0; i < tiles; ++i) {
    if (tile[4 * i + 1] > 16) fail(c, "a tile of more than 16 rows");
    // The bindings are sized by the furthest row of any tile. The sum is formed in 64 bits, so a
    // large first row cannot wrap to a small size.
    rows = std::max<u64>(rows, u64{tile[4 * i]} + tile[4 * i + 1]);
  }
  if (rows == 0) return 0;
  const Attend a = attend_of(c, rows);
  // Shared by (tile row, query head) as in br_attn: a pass comes in a few
  // tiles of 16 rows (32 rows are two), which as units left all but two
  // parts idle. Every head is computed alone, whichever part takes it.
  const u64 heads = std::min<u64>(a.Kh, c.groups(1)) * a.group;
  if (heads == 0) return 0;
  u64 units = 0;
  for (u64 i = 0; i < tiles; ++i) units += u64{tile[4 * i + 1]} * heads;
  const Rows part = c.rows(units);
  std::vector<float> logits, acc, row;
  // Walks the tiles and cuts the part's range to each. With tiles of 16 and 8 rows and 4 heads,
  // the second tile owns units 64 to 95, and unit 70 is its row 1, head 2. A tile without rows
  // owns no units.
  for (u64 i = 0, before = 0; i < tiles && before < part.end; ++i) {  // before: the earlier tiles' units
    const u64 n = u64{tile[4 * i + 1]} * heads;
    for (u64 u = std::max(part.begin, before); u < std::min(part.end, before + n); ++u) {
      attend_head(a, tile[4 * i] + (u - before) / heads, (u - before) % heads, logits, acc, row);
    }
    before += n;
  }
  return 0;
}

// Applies the 4-tap causal filter per channel and writes base plus the filtered value. The
// filtered value alone can also start or extend a running sum in slice.
int run_br_conv_res(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(8, 10);
  const u64 C = k[0], in_stride = k[1], slot_stride = k[3], kept_offset = k[4], rows = c.groups(1);
  // fresh overwrites slice and wins over accumulate. With neither set, slice is not bound or
  // touched.
  const bool accumulate = k[5] != 0 && k[6] == 0, fresh = k[7] != 0;
  if (rows == 0 || C == 0) return 0;
  if (in_stride < C) fail(c, "a stride below its width");
  const std::uint32_t* slots = c.buffer<const std::uint32_t>(6, rows);
  const std::uint32_t* in_segment = c.buffer<const std::uint32_t>(7, rows);
  for (u64 r = 0; r < rows; ++r) {
    // Guarantees that p - back stays within the input below.
    if (in_segment[r] > r) fail(c, "a row-in-segment past its row");
  }
  const float* in = c.buffer<const float>(0, c.times(rows - 1, in_stride) + C);
  const float* taps = c.buffer<const float>(1, c.times(C, 4));
  // The three rows before the segment, C values each, oldest first, at kept_offset in the row's
  // slot.
  const float* state = c.buffer<const float>(2, c.times(largest(slots, rows), slot_stride) + kept_offset + 3 * C);
  const float* base = c.buffer<const float>(3, c.times(rows, C));
  float* out = c.buffer<float>(4, c.times(rows, C));
  float* slice = accumulate || fresh ? c.buffer<float>(5, c.times(rows, C)) : nullptr;
  // Shared by (row, run of 256 channels), so a decode step's one row
  // spreads over the parts.
  constexpr u64 kRun = 256;
  // Rounded up: 600 channels make 3 runs, the last of 88.
  const u64 runs = (C + kRun - 1) / kRun;
  const Rows part = c.rows(c.times(rows, runs));
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 p = u / runs, i = in_segment[p];
    const float* kept = state + slots[p] * slot_stride + kept_offset;
    for (u64 ch = u % runs * kRun; ch < std::min(C, (u % runs + 1) * kRun); ++ch) {
      float y = 0;
      for (u64 j = 0; j < 4; ++j) {
        const u64 back = 3 - j;
        // The same choice as in run_br_kv: the segment's own rows from the input, earlier ones
        // from the kept three.
        y += taps[ch * 4 + j] * (back <= i ? in[(p - back) * in_stride + ch] : kept[(3 - (back - i)) * C + ch]);
      }
      out[p * C + ch] = base[p * C + ch] + y;
      if (fresh) {
        slice[p * C + ch] = y;
      } else if (accumulate) {
        slice[p * C + ch] += y;
      }
    }
  }
  return 0;
}

// Moves each segment's last three rows of four inputs into its slot's state, so that the next pass
// can filter across the boundary. It overwrites what run_br_kv and run_br_conv_res read.
int run_br_conv_state(const Call& c, int) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(6, 6);
  const u64 KV = k[0], H = k[1], slot_stride = k[2], visit_offset = k[3], segments = c.groups(1);
  const u64 stride[4] = {k[4], k[4], k[5], k[5]}, width[4] = {KV, KV, H, H};
  if (segments == 0) return 0;
  if (k[4] < KV || k[5] < H) fail(c, "a stride below its width");
  const std::int32_t* seg = c.buffer<const std::int32_t>(5, c.times(segments, 4));
  u64 rows = 0, last_slot = 0;
  for (u64 s = 0; s < segments; ++s) {
    // A segment needs at least one row, which also keeps rows - 1 and first + n - 1 from wrapping
    // below.
    if (seg[4 * s] < 0 || seg[4 * s + 1] < 0 || seg[4 * s + 2] <= 0) fail(c, "a segment out of range");
    for (u64 t = 0; t < s; ++t) {
      // Two segments with one slot would write the same state from different parts, and the
      // outcome would depend on their order.
      if (seg[4 * t] == seg[4 * s]) fail(c, "a slot in two segments");
    }
    rows = std::max<u64>(rows, static_cast<u64>(seg[4 * s + 1]) + static_cast<u64>(seg[4 * s + 2]));
    last_slot = std::max<u64>(last_slot, static_cast<u64>(seg[4 * s]));
  }
  const float* input[4];
  for (unsigned t = 0; t < 4; ++t) input[t] = c.buffer<const float>(t, c.times(rows - 1, stride[t]) + width[t]);
  float* state = c.buffer<float>(4, c.times(last_slot, slot_stride) + visit_offset + 6 * (KV + H));
  // Where each input's three kept rows begin: two inputs of width KV, then two of width H. The
  // first two places match the key and value rows that run_br_kv reads.
  const u64 offset[4] = {0, 3 * KV, 6 * KV, 6 * KV + 3 * H};
  // Shared by (segment, input, run of 256 channels): one segment's state
  // (tens of kilobytes) no longer waits on one part. A channel's kept values
  // are read before they are written and touch no other channel.
  constexpr u64 kRun = 256;
  u64 runs[4], per_segment = 0;
  // With KV = 512 and H = 600 the inputs have 2, 2, 3 and 3 runs, 10 per segment.
  for (unsigned t = 0; t < 4; ++t) per_segment += runs[t] = (width[t] + kRun - 1) / kRun;
  const Rows part = c.rows(c.times(segments, per_segment));
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 s = u / per_segment;
    // Finds the input that owns the run by subtracting the runs of those before it. With 2, 2, 3
    // and 3 runs, run 5 becomes run 1 of input 2. It is below per_segment, so the search stops
    // within the four inputs.
    u64 run = u % per_segment;
    unsigned t = 0;
    while (run >= runs[t]) run -= runs[t++];
    const u64 first = static_cast<u64>(seg[4 * s + 1]), n = static_cast<u64>(seg[4 * s + 2]);
    float* kept = state + static_cast<u64>(seg[4 * s]) * slot_stride + visit_offset + offset[t];
    for (u64 ch = run * kRun; ch < std::min(width[t], (run + 1) * kRun); ++ch) {
      float now[3];
      for (u64 m = 0; m < 3; ++m) {
        const u64 back = 2 - m;  // rows before the segment's last
        // A short segment keeps some older rows: with n = 1 the new state is kept rows 1 and 2
        // followed by the segment's row. From 3 rows on, all three come from the input.
        now[m] = back < n ? input[t][(first + n - 1 - back) * stride[t] + ch] : kept[(3 + n - 1 - back) * width[t] + ch];
      }
      // Stored after all three are known, because a short segment reads kept rows that this loop
      // replaces.
      for (u64 m = 0; m < 3; ++m) kept[m * width[t] + ch] = now[m];
    }
  }
  return 0;
}

namespace {

// The magnitudes by the low three bits of a code; bit 3 is the sign.
constexpr float kE2m1[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};

// A cap of 0 or less means no cap.
float cap_of(float x, float cap) { return cap > 0 ? cap * std::tanh(x / cap) : x; }

// The MoE block's H (xquant) or I (act_quant), refused unless a positive multiple of 16.
u64 nvfp4_width(const Call& c, unsigned field) {
  const u64 n = c.buffer<const std::uint32_t>(3, 8)[field];
  // A block is 16 values with one scale byte, so a row has to consist of whole blocks.
  if (n == 0 || n % 16 != 0) fail(c, "a row width that is not a multiple of 16");
  return n;
}

}  // namespace

// Code 13 is the sign bit plus index 5, which gives -3.
float e2m1_value(std::uint8_t code) { return (code & 8 ? -1.0f : 1.0f) * kE2m1[code & 7]; }

// The nearest magnitude by the midpoints between neighbours: a midpoint
// goes up (>=) where the upper code is even and stays (>) where it is odd,
// so ties go to the even code; NaN compares false everywhere and gives 0.
std::uint8_t e2m1_code(float x) {
  const float a = std::fabs(x);
  // Counts the midpoints passed, and the count is the code. 2.5 passes four and gives code 4 (2),
  // while 3.5 passes six and gives code 6 (4). Anything above 5, infinity included, ends at code 7
  // (6).
  const int m = (a > 0.25f) + (a >= 0.75f) + (a > 1.25f) + (a >= 1.75f) + (a > 2.5f) + (a >= 3.5f) + (a > 5.0f);
  // A negative value that rounds to zero gets code 0, so no negative zero is produced.
  return static_cast<std::uint8_t>(m | (std::signbit(x) && m != 0 ? 8 : 0));
}

float e4m3_value(std::uint8_t code) {
  const int e = (code >> 3) & 15, m = code & 7;
  // Exponent 0 holds the subnormals, m / 512; otherwise the value is (1 + m / 8) * 2^(e - 7). Code
  // 0x3c has e = 7 and m = 4, which is 1.5.
  const float v = e == 0 ? std::ldexp(static_cast<float>(m), -9) : std::ldexp(1.0f + m / 8.0f, e - 7);
  return code & 0x80 ? -v : v;
}

std::uint8_t e4m3_code(float x) {
  // Block scales are not negative, so there is no sign to encode; zero, negative values and NaN
  // all become 0.
  if (!(x > 0)) return 0;
  // 0x7e is 1.75 * 256 = 448, the largest finite value; larger input, infinity included, stops
  // there.
  if (x >= 448) return 0x7e;
  int e = std::ilogb(x);
  if (e < -6) return static_cast<std::uint8_t>(std::nearbyint(std::ldexp(x, 9)));  // 8 is the smallest normal
  int m = static_cast<int>(std::nearbyint((std::ldexp(x, -e) - 1) * 8));
  // Rounding can fill the mantissa: 1.97 gives 7.76, rounded to 8, which carries into the exponent
  // and becomes 2.0.
  if (m == 8) ++e, m = 0;
  if (e > 8 || (e == 8 && m == 7)) return 0x7e;
  return static_cast<std::uint8_t>(((e + 7) << 3) | m);
}

namespace {

// The row scale s of n values (0 for an all-zero or NaN row).
float nvfp4_scale(const float* x, u64 n) {
  float amax = 0;
  // A NaN compares false inside max and leaves amax alone, so other values in the row still set
  // the scale.
  for (u64 i = 0; i < n; ++i) amax = std::max(amax, std::fabs(x[i]));
  // 6 is the largest code value and 448 the largest block scale, so the row's largest magnitude is
  // just representable as 6 * 448 * s: a maximum of 2688 gives s = 1.
  return amax > 0 ? amax / (6.0f * 448.0f) : 0.0f;
}

// Blocks b0 .. b1 - 1 of an NVFP4 row of n values with row scale s: their
// code bytes and block scales, zero when s is 0. A block's codes come out
// of straight-line loops over its 16 values (the compiler's vectors; a
// division and comparisons, so the same bits as one value at a time).
void nvfp4_blocks(const float* x, u64 n, float s, u64 b0, u64 b1, std::uint8_t* row) {
  if (!(s > 0)) {
    // Clears just the blocks asked for, since another part may own the rest of the row.
    std::memset(row + 8 * b0, 0, 8 * (b1 - b0));
    std::memset(row + n / 2 + b0, 0, b1 - b0);
    return;
  }
  for (u64 b = b0; b < b1; ++b) {
    const float* xb = x + 16 * b;
    float bmax = 0;
    for (u64 i = 0; i < 16; ++i) bmax = std::max(bmax, std::fabs(xb[i]));
    // Chosen so that the block's largest value lands near code value 6. With s = 1 and a block
    // maximum of 12 the scale is 2, and a 4 in that block becomes 4 / 2 = 2.
    const std::uint8_t scale = e4m3_code(bmax / (6.0f * s));
    // The scale bytes follow the n / 2 code bytes: for n = 32 they are bytes 16 and 17.
    row[n / 2 + b] = scale;
    // Uses the scale as it was rounded, not the exact ratio, so the codes fit the step a reader
    // rebuilds from the stored byte.
    const float step = e4m3_value(scale) * s;
    std::uint8_t codes[16] = {};
    // A block far smaller than the row's maximum can have its scale round to 0; its codes then
    // stay 0 instead of dividing by zero.
    if (step > 0) {
      for (u64 i = 0; i < 16; ++i) codes[i] = e2m1_code(xb[i] / step);
    }
    // Two codes share a byte, the even-numbered value in the low half.
    for (u64 i = 0; i < 8; ++i) row[8 * b + i] = static_cast<std::uint8_t>(codes[2 * i] | codes[2 * i + 1] << 4);
  }
}

}  // namespace

// Quantizes a whole row and returns its scale. n must be a multiple of 16, or the values past the
// last whole block are left out; row receives n / 2 + n / 16 bytes.
float quantize_nvfp4(const float* x, u64 n, std::uint8_t* row) {
  const float s = nvfp4_scale(x, n);
  nvfp4_blocks(x, n, s, 0, n / 16, row);
  return s;
}

int run_br_xquant(const Call& c, int) {
  const u64 rows = c.groups(0);
  if (rows == 0) return 0;
  const u64 H = nvfp4_width(c, 4);
  const float* in = c.buffer<const float>(0, c.times(rows, H));
  // Rows are H bytes apart, though codes and scales fill 9/16 of that: 288 bytes when H is 512.
  std::uint8_t* out = c.buffer<std::uint8_t>(1, c.times(rows, H));
  float* scales = c.buffer<float>(2, rows);
  // Shared by (row, run of 8 blocks), so a decode step's one row spreads
  // over the parts; every part finds the row scale itself (the same float)
  // and the part with a row's first run stores it.
  constexpr u64 kRun = 8;
  const u64 runs = (H / 16 + kRun - 1) / kRun;
  const Rows part = c.rows(c.times(rows, runs));
  float s = 0;
  for (u64 u = part.begin; u < part.end; ++u) {
    const u64 r = u / runs, b0 = u % runs * kRun;
    // Needed at the start of a row, and once more when the part begins in the middle of one.
    if (u == part.begin || b0 == 0) s = nvfp4_scale(in + r * H, H);
    if (b0 == 0) scales[r] = s;
    // The last run may be shorter than 8 blocks, so its end is held to the row's H / 16.
    nvfp4_blocks(in + r * H, H, s, b0, std::min(H / 16, b0 + kRun), out + r * H);
  }
  return 0;
}

// For each pair, multiplies SiLU of the gate half by the up half and stores the product as an
// NVFP4 row with its scale.
int run_br_act_quant(const Call& c, int) {
  const u64 pairs = c.groups(0);
  if (pairs == 0) return 0;
  const u64 I = nvfp4_width(c, 5);
  const float gate_cap = f32_at(c, 3, 6), up_cap = f32_at(c, 3, 7);
  const float* gu = c.buffer<const float>(0, c.times(pairs, 2 * I));
  std::uint8_t* out = c.buffer<std::uint8_t>(1, c.times(pairs, I));
  float* scales = c.buffer<float>(2, pairs);
  const Rows part = c.rows(pairs);
  // SiLU through the path's vector routine; the soft caps (tanh) only when set.
  const auto silu = routines().silu;
  // The second buffer stays empty unless the gate is capped.
  std::vector<float> a(I), capped(gate_cap > 0 ? I : 0);
  for (u64 p = part.begin; p < part.end; ++p) {
    const float* gate = gu + p * 2 * I;
    const float* up = gate + I;
    if (gate_cap > 0) {
      for (u64 i = 0; i < I; ++i) capped[i] = cap_of(gate[i], gate_cap);
      // The capped copy replaces the pointer, so the input binding is not modified.
      gate = capped.data();
    }
    silu(gate, a.data(), I);
    if (up_cap > 0) {
      for (u64 i = 0; i < I; ++i) a[i] *= cap_of(up[i], up_cap);
    } else {
      for (u64 i = 0; i < I; ++i) a[i] *= up[i];
    }
    // A pair is handled whole by one part, so its row scale is found once and stored along with
    // its blocks.
    scales[p] = quantize_nvfp4(a.data(), I, out + p * I);
  }
  return 0;
}

}  // namespace kelvo::kernels
