// row_stats.cpp: the entries of row_stats, row_stats_p1 and row_stats_p2
// (row_stats.h).
#include "engine/models/kernels/row_stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/routines.h"

namespace kelvo::kernels {
namespace {

using u64 = std::uint64_t;

struct ChunkStats {
  float max;    // largest logit of the chunk (-inf when it has none)
  float rest;   // sum of exp(l - max) over the logits below max
  float moment;  // sum of exp(l - max) x (l - max)
  std::uint32_t count;  // candidates kept (low 8 bits), logits equal to max (the rest)
};
constexpr std::uint32_t kCountBits = 8;
constexpr std::uint64_t kMaxTies = (std::uint64_t{1} << (32 - kCountBits)) - 1;

std::uint32_t kept(const ChunkStats& c) { return c.count & ((1u << kCountBits) - 1); }
float ties(const ChunkStats& c) { return static_cast<float>(c.count >> kCountBits); }
static_assert(sizeof(ChunkStats) == 16);

struct Cand {
  std::int32_t token;
  float logit;
};
static_assert(sizeof(Cand) == 8);

struct Stats {
  float max_logit, log_norm, entropy;
  std::uint32_t count;
};
static_assert(sizeof(Stats) == 16);

// The candidate order: larger logit first, equal logits by lower token.
bool before(const Cand& a, const Cand& b) { return a.logit > b.logit || (a.logit == b.logit && a.token < b.token); }

struct Consts {
  u64 vocab, keep, stride;
};

Consts read_consts(const Call& c, unsigned index) {
  const std::uint32_t* k = c.buffer<const std::uint32_t>(index, 3);
  Consts r{k[0], k[1], k[2]};
  if (r.keep > kChunkCands) throw Error(std::string(c.kernel()) + ": more than 96 candidates asked");
  if (r.stride < r.vocab) throw Error(std::string(c.kernel()) + ": row stride below the vocabulary");
  if ((r.vocab + kStatChunks - 1) / kStatChunks > kMaxTies) {
    throw Error(std::string(c.kernel()) + ": vocabulary too large");
  }
  return r;
}

u64 chunk_size(u64 vocab) { return (vocab + kStatChunks - 1) / kStatChunks; }

// A candidate as one integer that orders as the candidate order: the
// logit's bits made monotonic (zeros of both signs as +0, which compare
// equal), then the token reversed, so a larger key is a better candidate.
u64 key_of(float logit, u64 token) {
  std::uint32_t b;
  const float f = logit == 0.0f ? 0.0f : logit;
  std::memcpy(&b, &f, 4);
  b = (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u;
  return u64{b} << 32 | (0xffffffffu - token);
}
u64 token_of(u64 key) { return 0xffffffffu - (key & 0xffffffffu); }

// The best `keep` of n keys moved to the front, best first.
void best_first(u64* k, u64 n, u64 keep) {
  const auto better = [](u64 a, u64 b) { return a > b; };
  if (n > keep) std::nth_element(k, k + keep - 1, k + n, better);
  std::sort(k, k + std::min(n, keep), better);
}

// Candidates gathered between two selections; room for at least 64 more
// once the best `keep` (<= 96) are kept.
constexpr u64 kGather = 512;

// One chunk of a row: its statistics and its `keep` best candidates (in the
// candidate order). NaN logits count nowhere; -inf ones add nothing.
//
// Candidates: the chunk is cut into `keep` blocks; every block holds a logit
// at least as large as the smallest block maximum t0, so the best `keep`
// logits are all >= t0, and only those are gathered (by the vector scan).
// When the gathering area fills, the best `keep` are selected and from then
// on only logits larger than the worst kept can enter (a later equal one has
// a higher token). A block without a number (t0 = -inf) falls back to the
// first `keep` logits as the bar.
void reduce_chunk(const float* l, u64 begin, u64 end, u64 keep, ChunkStats* st, Cand* out) {
  const u64 size = end - begin;
  float m = -INFINITY, t0 = keep > 0 ? INFINITY : -INFINITY;
  const u64 blocks = std::max<u64>(keep, 1);
  for (u64 b = 0; b < blocks; ++b) {
    const u64 b0 = begin + size * b / blocks, b1 = begin + size * (b + 1) / blocks;
    const float bm = routines().max_of(l + b0, b1 - b0);
    if (bm > m) m = bm;
    if (!(bm >= t0)) t0 = bm;
  }
  float rest = 0.0f, moment = 0.0f;
  u64 at_max = 0;
  if (m > -INFINITY) routines().exp_sums(l + begin, size, m, &rest, &moment, &at_max);
  u64 k[kGather];
  std::uint32_t at[kGather];
  u64 n = 0, i = begin;
  float bar = std::nextafter(t0, -INFINITY);  // l > bar: l >= t0
  if (!(t0 > -INFINITY)) {
    for (; i < end && n < keep; ++i) {
      if (!std::isnan(l[i])) k[n++] = key_of(l[i], i);
    }
    best_first(k, n, keep);
    bar = n > 0 ? l[token_of(k[n - 1])] : INFINITY;
  }
  if (keep > 0) {
    while (i < end) {
      const u64 from = i;
      u64 found = 0;
      i += routines().above(l + from, end - from, bar, at, kGather - n, &found);
      for (u64 j = 0; j < found; ++j) k[n + j] = key_of(l[from + at[j]], from + at[j]);
      n += found;
      if (i < end) {  // the area is full: keep the best and raise the bar
        best_first(k, n, keep);
        n = keep;
        bar = l[token_of(k[keep - 1])];
      }
    }
  }
  best_first(k, n, keep);
  n = std::min(n, keep);
  for (u64 j = 0; j < n; ++j) {
    const u64 token = token_of(k[j]);
    out[j] = Cand{static_cast<std::int32_t>(token), l[token]};
  }
  *st = {m, rest, moment, static_cast<std::uint32_t>(n) | static_cast<std::uint32_t>(at_max) << kCountBits};
}

// The row's record from its chunks, in chunk order; the candidates sorted.
void merge_chunks(const ChunkStats* cs, const Cand* cands, u64 cand_stride, u64 keep, Stats* st, Cand* out) {
  float m = -INFINITY;
  for (u64 c = 0; c < kStatChunks; ++c) {
    if (cs[c].max > m) m = cs[c].max;
  }
  // S = ties + rest: the logits equal to the largest count 1 each, and
  // ln S = log1p(ties - 1 + rest) keeps its precision when the row is all
  // but certain (S near 1). Both terms of the entropy are then >= 0.
  float at_max = 0.0f, rest = 0.0f, moment = 0.0f;
  if (m > -INFINITY) {
    for (u64 c = 0; c < kStatChunks; ++c) {
      if (!(cs[c].max > -INFINITY)) continue;
      const float shift = cs[c].max - m;
      if (shift == 0.0f) {
        at_max += ties(cs[c]);
        rest += cs[c].rest;
        moment += cs[c].moment;
      } else {
        const float w = std::exp(shift);
        const float sum = ties(cs[c]) + cs[c].rest;
        rest += sum * w;
        moment += w * (cs[c].moment + shift * sum);
      }
    }
  }
  const float sum = at_max + rest;
  const float log_sum = m > -INFINITY ? std::log1p((at_max - 1.0f) + rest) : std::log(0.0f);
  st->max_logit = m;
  st->log_norm = m + log_sum;
  st->entropy = sum > 0.0f ? log_sum - moment / sum : 0.0f;
  // Merge the sorted chunk lists: repeatedly the best head.
  u64 at[kStatChunks] = {};
  u64 n = 0;
  for (; n < keep; ++n) {
    u64 best = kStatChunks;
    for (u64 c = 0; c < kStatChunks; ++c) {
      if (at[c] < kept(cs[c]) && (best == kStatChunks || before(cands[c * cand_stride + at[c]],
                                                                  cands[best * cand_stride + at[best]]))) {
        best = c;
      }
    }
    if (best == kStatChunks) break;
    out[n] = cands[best * cand_stride + at[best]++];
  }
  st->count = static_cast<std::uint32_t>(n);
}

}  // namespace

int run_row_stats(const Call& c, int) {
  const Consts k = read_consts(c, 4);
  const u64 rows = c.groups(0);
  if (rows == 0 || k.vocab == 0) return 0;
  const auto* dests = c.buffer<const std::uint32_t>(1, rows);
  u64 last = 0;
  for (u64 i = 0; i < rows; ++i) last = std::max<u64>(last, dests[i]);
  const float* logits = c.buffer<const float>(0, c.times(last, k.stride) + k.vocab);
  auto* stats = c.buffer<Stats>(2, last + 1);
  auto* cands = c.buffer<Cand>(3, c.times(last + 1, kRowCands));
  const u64 size = chunk_size(k.vocab);
  ChunkStats cs[kStatChunks];
  Cand chunk_cands[kStatChunks * kChunkCands];
  const Rows r = c.rows(rows);
  for (u64 i = r.begin; i < r.end; ++i) {
    const u64 d = dests[i];
    const float* l = logits + d * k.stride;
    for (u64 ch = 0; ch < kStatChunks; ++ch) {
      reduce_chunk(l, std::min(k.vocab, ch * size), std::min(k.vocab, (ch + 1) * size), k.keep, &cs[ch],
                   chunk_cands + ch * kChunkCands);
    }
    merge_chunks(cs, chunk_cands, kChunkCands, k.keep, stats + d, cands + d * kRowCands);
  }
  return 0;
}

int run_row_stats_p1(const Call& c, int) {
  const Consts k = read_consts(c, 4);
  const u64 rows = c.groups(1);
  if (rows == 0 || k.vocab == 0) return 0;
  if (rows > kStatRows) throw Error(std::string(c.kernel()) + ": more than 32 rows");
  const auto* dests = c.buffer<const std::uint32_t>(1, rows);
  u64 last = 0;
  for (u64 i = 0; i < rows; ++i) last = std::max<u64>(last, dests[i]);
  const float* logits = c.buffer<const float>(0, c.times(last, k.stride) + k.vocab);
  auto* cs = c.buffer<ChunkStats>(2, rows * kStatChunks);
  auto* cands = c.buffer<Cand>(3, rows * kStatChunks * kChunkCands);
  const u64 size = chunk_size(k.vocab);
  const Rows r = c.rows(rows * kStatChunks);  // (row, chunk) pairs
  for (u64 p = r.begin; p < r.end; ++p) {
    const u64 i = p / kStatChunks, ch = p % kStatChunks;
    reduce_chunk(logits + dests[i] * k.stride, std::min(k.vocab, ch * size), std::min(k.vocab, (ch + 1) * size),
                 k.keep, &cs[p], cands + p * kChunkCands);
  }
  return 0;
}

int run_row_stats_p2(const Call& c, int) {
  const Consts k = read_consts(c, 5);
  const u64 rows = c.groups(0);
  if (rows == 0 || k.vocab == 0) return 0;
  if (rows > kStatRows) throw Error(std::string(c.kernel()) + ": more than 32 rows");
  const auto* dests = c.buffer<const std::uint32_t>(0, rows);
  const auto* cs = c.buffer<const ChunkStats>(1, rows * kStatChunks);
  const auto* cands = c.buffer<const Cand>(2, rows * kStatChunks * kChunkCands);
  u64 last = 0;
  for (u64 i = 0; i < rows; ++i) last = std::max<u64>(last, dests[i]);
  auto* stats = c.buffer<Stats>(3, last + 1);
  auto* out = c.buffer<Cand>(4, c.times(last + 1, kRowCands));
  const Rows r = c.rows(rows);
  for (u64 i = r.begin; i < r.end; ++i) {
    merge_chunks(cs + i * kStatChunks, cands + i * kStatChunks * kChunkCands, kChunkCands, k.keep,
                 stats + dests[i], out + dests[i] * kRowCands);
  }
  return 0;
}

}  // namespace kelvo::kernels
