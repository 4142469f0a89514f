// grammar_cands.cpp: masks and the grammar's candidates of a draw.
#include "engine/metal/grammar_cands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kelvo::metal {
namespace {

// Builds byte masks from id lists, and finds the tokens a grammar leaves to a draw without first
// asking the grammar about the whole vocabulary. The GPU's short candidate list is tried first;
// counts over the full row, or a bound on the probability outside the list, then show whether that
// answer stands. When it does not, the row is scanned from a logit upwards or the grammar lists
// its whole allowed set. The grammar state is only read, while the mask cache, scratch lists and
// counters belong to the caller and change on the way.
constexpr const char* kNothingAllowed = "No token is allowed here by the grammar.";

bool better(const C& a, const C& b) { return a.logit > b.logit || (a.logit == b.logit && a.token < b.token); }

// Tokens of the full row, and entries of the GPU list, whose raw logit is y
// or more; equal counts mean no token outside the list reaches y.
bool list_holds_all_above(const RowView& row, float y) {
  // The comparison relies on the list naming a token once, with the logit the row holds for it; a
  // duplicate could hide a missing token.
  std::size_t full = 0, gpu = 0;
  for (std::int32_t t = 0; t < row.vocab; ++t) full += row.logits[t] >= y;
  for (std::uint32_t i = 0; i < row.stats->count; ++i) gpu += row.cands[i].logit >= y;
  return full == gpu;
}

}  // namespace

MaskBytes mask_for(std::vector<Mask>& cache, const TokenIdList& list, std::int32_t vocab_size) {
  if (!list) return nullptr;
  for (const Mask& m : cache) {
    // A hit does not move the entry, so eviction goes by age of insertion, not by last use. The
    // vocabulary size is not compared: one cache serves one size.
    if (m.list == list) return m.bytes;
  }
  if (cache.size() >= kMaskCacheEntries) cache.erase(cache.begin());
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(std::max(vocab_size, 0)), 0);
  for (std::int32_t id : *list) {
    if (id >= 0 && id < vocab_size) (*bytes)[static_cast<std::size_t>(id)] = 1;
  }
  cache.push_back(Mask{list, bytes});
  return bytes;
}

bool outside_cut(const std::vector<C>& c, std::int64_t k, float cut, const Sampling& p, std::int32_t vocab) {
  if (c.empty() || c[0].logit < cut) return false;
  std::size_t i = 0;
  while (i < c.size() && c[i].logit >= cut) ++i;
  const double T = p.temperature;
  const double l0 = c[0].logit;
  std::vector<double> w(c.size());
  double F = 0, A = 0;
  for (std::size_t j = 0; j < c.size(); ++j) {
    w[j] = std::exp((static_cast<double>(c[j].logit) - l0) / T);
    if (j < i) F += w[j];
    A += w[j];
  }
  const double d = std::exp((static_cast<double>(cut) - l0) / T);
  const double E = static_cast<double>(k > 0 ? k : vocab);
  // B is the largest possible total: at most E tokens from below the cut, each weighing less than
  // d. With one candidate at 10, cut 9, k 2 and temperature 1, d is 0.368 and B is 1.736; the
  // candidate's share is then 0.576, so top_p 0.5 keeps it alone whatever lies below.
  const double B = A + E * d;
  const auto kept = [&](double D) {
    // i + 1 stands for a kept set that runs past the cut, where unknown tokens could take part.
    std::size_t K = i + 1;
    if (p.top_p < 1.0f) {
      double run = 0;
      for (std::size_t j = 0; j < i; ++j) {
        run += w[j] / D;
        if (run >= static_cast<double>(p.top_p)) {
          K = j + 1;
          break;
        }
      }
    }
    if (p.min_p > 0.0f) {
      std::size_t first_below = 0;
      for (std::size_t j = 1; j < i; ++j) {
        if (w[j] < static_cast<double>(p.min_p)) {
          first_below = j;
          break;
        }
      }
      // Weights are relative to the best candidate, so min_p needs no total. If the candidates
      // above the cut pass but the cut itself fails, everything below it fails too and at most i
      // remain.
      if (first_below != 0) {
        K = std::min(K, first_below);
      } else if (d < static_cast<double>(p.min_p)) {
        K = std::min(K, i);
      }
    }
    return K;
  };
  // A larger total makes the shares smaller, so top_p never keeps fewer. Agreement between the
  // smallest total F and the largest B therefore covers the totals between them.
  const std::size_t kb = kept(B);
  return kb <= i && kept(F) == kb && kept(A) == kb;
}

void grammar_cands(const GrammarVocab& vocab, const std::set<std::int32_t>& seen, const Sampling& p,
                   const RowView& row, const GrammarState& g, std::vector<Mask>& masks, GrammarScratch& scratch,
                   EngineStats& counters, std::vector<C>& out) {
  const auto start = std::chrono::steady_clock::now();
  const std::int32_t V = row.vocab;
  const MaskBytes banned = mask_for(masks, p.banned, V);
  const MaskBytes allowed = mask_for(masks, p.allowed, V);
  const auto usable = [&](std::int32_t t) {
    if (t < 0 || t >= V) return false;
    if (banned && (*banned)[static_cast<std::size_t>(t)]) return false;
    return !allowed || (*allowed)[static_cast<std::size_t>(t)] != 0;
  };
  const float penalty = p.presence_penalty;
  const auto penalised = [&](std::int32_t t, float logit) {
    return penalty != 0.0f && seen.count(t) != 0 ? logit - penalty : logit;
  };
  // How far a seen token's score may rise above its raw logit.
  const float lift = penalty < 0.0f ? -penalty : 0.0f;
  const std::size_t unlimited = std::numeric_limits<std::size_t>::max();
  const std::size_t L = p.temperature <= 0.0f ? 1 : (p.top_k > 0 ? static_cast<std::size_t>(p.top_k) : unlimited);
  out.clear();

  // Starts over, since `out` may already hold accepted GPU candidates.
  const auto exact_set = [&] {
    out.clear();
    scratch.allowed.clear();
    g.allowed(vocab, scratch.allowed);
    for (std::int32_t t : scratch.allowed) {
      if (usable(t)) out.push_back(C{t, penalised(t, row.logits[t])});
    }
    if (L != unlimited && out.size() > L) {
      std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(L), out.end(), better);
      out.resize(L);
    }
    std::sort(out.begin(), out.end(), better);
    ++counters.grammar_exact;
  };

  if (g.active && !g.done && g.matcher.complete() && !g.matcher.can_continue()) {
    // The grammar has ended its sentence: only an end token can follow.
    for (std::int32_t t : vocab.end_ids) {
      // These stay in the order of end_ids, neither sorted by logit nor limited to L.
      if (usable(t)) out.push_back(C{t, penalised(t, row.logits[t])});
    }
  } else {
    float floor = std::numeric_limits<float>::infinity();
    scratch.cands.clear();
    for (std::uint32_t i = 0; i < row.stats->count; ++i) {
      const TextModel::Cand& c = row.cands[i];
      // Unusable entries count too: floor tells how far down the list reaches, not what the draw
      // may take.
      floor = std::min(floor, c.logit);
      if (usable(c.token)) scratch.cands.push_back(C{c.token, penalised(c.token, c.logit)});
    }
    std::sort(scratch.cands.begin(), scratch.cands.end(), better);
    for (const C& c : scratch.cands) {
      if (out.size() == L) break;
      if (g.accepts(vocab, c.token)) out.push_back(c);
    }

    if (out.size() == L) {
      // The raw logit an outside token needs to tie with or beat the last accepted one. With
      // penalty -0.9 and a last score of 2.1, y is 1.2: a seen token at raw 1.3 would score 2.2.
      const float y = out.back().logit - lift;
      if (!list_holds_all_above(row, y)) {
        // A widened scan: the tokens outside the GPU list that reach y.
        scratch.marks.resize(static_cast<std::size_t>(V), 0);
        // Listed tokens were either tried already or rank below the last accepted one; without the
        // marks the accepted ones would be added twice.
        for (std::uint32_t i = 0; i < row.stats->count; ++i) {
          const std::int32_t t = row.cands[i].token;
          if (t >= 0 && t < V) scratch.marks[static_cast<std::size_t>(t)] = 1;
        }
        for (std::int32_t t = 0; t < V; ++t) {
          if (scratch.marks[static_cast<std::size_t>(t)] || row.logits[t] < y || !usable(t)) continue;
          if (g.accepts(vocab, t)) out.push_back(C{t, penalised(t, row.logits[t])});
        }
        for (std::uint32_t i = 0; i < row.stats->count; ++i) {
          const std::int32_t t = row.cands[i].token;
          if (t >= 0 && t < V) scratch.marks[static_cast<std::size_t>(t)] = 0;
        }
        // `out` may now hold more than L entries; the extra ones sort among the rest and are left
        // for the draw's own top_k.
        std::sort(out.begin(), out.end(), better);
        ++counters.grammar_scans;
      }
    } else if (out.empty() || p.temperature <= 0.0f || p.top_k <= 0) {
      exact_set();
    } else {
      // The list ran out before L acceptances, so outside tokens could fill the free places. The
      // short list stands only if top_p or min_p would drop them anyway, and a logit can serve as
      // the cut only once the counts show that the list holds everything from it upwards.
      const float q = row.stats->max_logit - 16.0f;
      bool have_cut = true;
      float cut = 0;
      if (list_holds_all_above(row, q)) {
        cut = q;
      } else if (list_holds_all_above(row, floor)) {
        cut = floor;
      } else {
        have_cut = false;
      }
      if (!have_cut || !outside_cut(out, static_cast<std::int64_t>(L), cut + lift, p, V)) exact_set();
    }
  }

  // Added before the throw below, so the time of a draw that ends with no token counts as well.
  counters.grammar_seconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (out.empty()) throw std::runtime_error(kNothingAllowed);
}

}  // namespace kelvo::metal
