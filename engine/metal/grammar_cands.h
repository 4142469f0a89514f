// grammar_cands.h: token masks of id lists, and the candidates of a draw that
// a GBNF grammar constrains.
//
// Both work over a view of one output row (full logits, RowStats, candidate
// area), so the engine calls them on a model's rows and tests on synthetic
// ones:
//
//   MaskBytes banned = mask_for(cache, sampling.banned, vocab_size);
//   RowView row{model.logits(r), model.stats(r), model.cands(r), vocab_size};
//   grammar_cands(vocab, seq.seen, sampling, row, *track.state, cache, scratch, counters, out);
//
// Masks: one byte per vocabulary id (1 for a listed id; ids outside 0 .. V-1
// ignored), cached by the identity of the list object (equal lists in two
// objects are two entries), at most 16 entries, the oldest evicted first.
// A mask is handed out by shared ownership, so eviction never frees a mask
// a draw still reads.
//
// Constrained candidates: the row's GPU candidates are tried against the
// grammar best logit first (equal logits by lower id), stopping after L
// acceptances (1 for a greedy draw, else top_k, else unlimited); counts over
// the full row then prove whether tokens outside the GPU list could matter.
// Only when they could does it scan the row from a logit (`grammar_scans`)
// or take the grammar's whole allowed set (`grammar_exact`). Logits in the
// output are lowered by the presence penalty for seen tokens. With a
// negative penalty a seen token may score up to the penalty's size above its
// raw logit: the proofs then lower their bound (and raise their cut) by that
// size. Throws "No token is allowed here by the grammar." when nothing
// survives. Threads: the engine's main thread (the cache and scratch are
// shared, unlocked members).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "engine/base/engine.h"
#include "engine/base/grammar_state.h"
#include "engine/models/text_model.h"

namespace kelvo::metal {

// A candidate of a draw: a token and its logit after the presence penalty.
struct C {
  std::int32_t token = -1;
  float logit = 0.0f;
};

using MaskBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One entry of the mask cache; the list is held so its identity stays unique.
struct Mask {
  TokenIdList list;
  MaskBytes bytes;
};

inline constexpr std::size_t kMaskCacheEntries = 16;

// The list's mask (none for an absent list), from the cache or built into it.
MaskBytes mask_for(std::vector<Mask>& cache, const TokenIdList& list, std::int32_t vocab_size);

// One output row as the model leaves it.
struct RowView {
  const float* logits = nullptr;  // vocab values
  const RowStats* stats = nullptr;
  const TextModel::Cand* cands = nullptr;  // stats->count valid entries
  std::int32_t vocab = 0;
};

// Reused lists of grammar_cands; `marks` is all 0 between calls.
struct GrammarScratch {
  std::vector<C> cands;
  std::vector<std::int32_t> allowed;
  std::vector<std::uint8_t> marks;
};

// Fills `out` with the draw's candidates under the grammar state `g` (which
// constrains the draw: it has not ended); see the top of this file.
void grammar_cands(const GrammarVocab& vocab, const std::set<std::int32_t>& seen, const Sampling& p,
                   const RowView& row, const GrammarState& g, std::vector<Mask>& masks, GrammarScratch& scratch,
                   EngineStats& counters, std::vector<C>& out);

// Whether no set of tokens below the logit `cut` could change which of the
// sorted candidates `c` the draw's top_p and min_p keep; `k` is the draw's
// size limit (0: unlimited, then the vocabulary size counts).
bool outside_cut(const std::vector<C>& c, std::int64_t k, float cut, const Sampling& p, std::int32_t vocab);

}  // namespace kelvo::metal
