// row_stats.h: the row statistics of the output head (argument tables fixed
// by the head's encoder).
//
// For each output row i (its logits and records at row dest[i] of the
// tables): a RowStats {largest logit, log normaliser = largest + log sum
// exp(l - largest), entropy in nats = log S - sum e (l - m) / S, count} and
// the row's `keep` highest logits as {token, logit} records, larger first,
// equal logits by lower token, NaN never a candidate.
//
//   row_stats     0 float logits   1 u32 destinations [rows]   2 stats   3 candidates
//                 4 u32 {vocabulary, keep (64), logits row stride}; rows = threadgroups along x
//   row_stats_p1  0 logits   1 destinations   2 chunk stats   3 chunk candidates   4 the block;
//                 rows = threadgroups along y (at most 32)
//   row_stats_p2  0 destinations   1 chunk stats   2 chunk candidates   3 stats   4 candidates
//                 5 the block; rows = threadgroups along x (at most 32)
//
// A row is cut into 16 chunks of ceil(vocabulary / 16) logits. Per chunk:
// {largest, sum exp(l - largest) below it, sum exp(l - largest)(l - largest),
// candidates kept + 256 x logits equal to the largest}
// (16 bytes at chunk stats (row x 16 + chunk)) and its best `keep` candidates
// in order (up to 96 at 768 bytes per (row, chunk)); the merge then rescales
// the chunks in chunk order and takes the best heads of the 16 sorted lists.
// row_stats does both steps per row with the same functions, so the two
// forms give the same bytes. Candidate areas hold 128 records (1024 bytes).
#pragma once

#include <cstdint>

namespace kelvo::kernels {

inline constexpr std::uint64_t kStatChunks = 16;
inline constexpr std::uint64_t kStatRows = 32;
inline constexpr std::uint64_t kChunkCands = 96;
inline constexpr std::uint64_t kRowCands = 128;

}  // namespace kelvo::kernels
