// Masks and the grammar's candidates of a draw, on synthetic rows.
#include "engine/metal/grammar_cands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/base/gbnf_grammar.h"
#include "engine/base/list_tokenizer_testing.h"

namespace kelvo::metal {
namespace {

using Pieces = testing::ListTokenizer;

// Ids of the vocabulary below.
enum : std::int32_t { kA, kB, kC, kX, kOpen, kClose, kAB, kBA, kABC, kT, kTa, kTb, kCtl, kEnd, kEnd2, kAA, kV };

// The pieces stand in the order of the enum, so an enumerator is the index of its piece; a new
// piece needs both. `tok` and `model` are declared before `vocab` because members are initialised
// in that order and `vocab` is built from the other two.
struct Vocab {
  Pieces tok{{"a", "b", "c", "x", "{", "}", "ab", "ba", "abc", "T", "Ta", "Tb", "<ctl>", "<end>", "<e2>", "aa"},
             {kCtl, kEnd, kEnd2}};
  ModelInfo model = [] {
    ModelInfo m;
    m.vocab_size = kV;
    m.end_tokens = {kEnd, kEnd2};
    return m;
  }();
  GrammarVocab vocab{tok, model};
};

// A synthetic output row: the logits, and a GPU list of the given tokens.
struct Row {
  std::vector<float> logits;
  std::vector<TextModel::Cand> cands;
  RowStats stats{};
  // The loop reads the member `logits`, already filled from `l`, so a listed token carries the
  // same logit as the row, as the counting in grammar_cands requires.
  Row(std::vector<float> l, const std::vector<std::int32_t>& gpu) : logits(std::move(l)) {
    for (std::int32_t t : gpu) cands.push_back({t, logits[static_cast<std::size_t>(t)]});
    // Pads the area to full capacity with default entries. Only the first stats.count are valid,
    // which is why the count below comes from `gpu` and not from `cands`.
    cands.resize(TextModel::kCandCapacity);
    // The maximum is over the whole row, so it can belong to a token the GPU list lacks.
    stats.max_logit = *std::max_element(logits.begin(), logits.end());
    stats.count = static_cast<std::uint32_t>(gpu.size());
  }
  // The view points into this row, so the row must outlive it.
  RowView view() const { return RowView{logits.data(), &stats, cands.data(), static_cast<std::int32_t>(logits.size())}; }
};

// Each call makes a new list object, so two calls with equal ids give two identities to the mask
// cache.
TokenIdList ids(std::vector<std::int32_t> v) { return std::make_shared<const std::vector<std::int32_t>>(std::move(v)); }

std::vector<std::int32_t> tokens_of(const std::vector<C>& c) {
  std::vector<std::int32_t> t;
  for (const C& x : c) t.push_back(x.token);
  return t;
}

TEST(MaskCache, IdentityEvictionAndRange) {
  std::vector<Mask> cache;
  std::vector<TokenIdList> lists;
  for (int i = 0; i < 17; ++i) lists.push_back(ids({i}));
  const MaskBytes first = mask_for(cache, lists[0], 20);
  // The 17th list is one more than the cache holds, so inserting it pushes out lists[0].
  for (int i = 1; i < 17; ++i) mask_for(cache, lists[static_cast<std::size_t>(i)], 20);
  EXPECT_EQ(cache.size(), 16u);
  EXPECT_EQ(cache.front().list, lists[1]);  // the first was evicted ...
  EXPECT_EQ((*first)[0], 1);                // ... but a draw holding its mask still reads it
  const MaskBytes again = mask_for(cache, lists[0], 20);
  // `first` still owns its bytes, so the rebuilt mask can't have the same address and comparing
  // pointers is meaningful.
  EXPECT_NE(again, first);  // rebuilt
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(mask_for(cache, lists[0], 20), again);  // found by identity
  // Equal ids in two list objects: two entries.
  std::vector<Mask> two;
  // The cache entry keeps this temporary list alive, so the list of the next call can't reuse its
  // address and pass for a hit.
  mask_for(two, ids({3, 4}), 20);
  mask_for(two, ids({3, 4}), 20);
  EXPECT_EQ(two.size(), 2u);
  // -1 and ids at or above the vocabulary are ignored.
  const MaskBytes m = mask_for(two, ids({-1, 2, 20, 99}), 20);
  // Of the four ids only 2 lies in 0 .. 19; 20 is the first one past the end.
  EXPECT_EQ(std::count(m->begin(), m->end(), 1), 1);
  EXPECT_EQ((*m)[2], 1);
  EXPECT_EQ(mask_for(two, nullptr, 20), nullptr);
}

// The edge cases, one row each: the grammar state, the draw, the row, and
// the candidates (or the error) with the path they took.
TEST(GrammarCands, EdgeCases) {
  const Vocab v;
  const auto ab_grammar = compile_grammar("root ::= \"ab\"\n", "root");
  const auto a_plus = compile_grammar("root ::= \"a\"+\n", "root");
  // kFinal and kCut both leave the two counters at 0, so the checks below tell only kScan and
  // kExact from the rest.
  enum Path { kFinal, kScan, kCut, kExact, kError };
  struct Case {
    const char* name;
    std::function<GrammarState()> state;
    Sampling p;
    std::vector<float> logits;
    std::vector<std::int32_t> gpu;
    std::vector<std::int32_t> want;
    Path path;
  };
  Sampling greedy;
  greedy.temperature = 0;
  Sampling banned_ends = greedy;
  banned_ends.banned = ids({kEnd, kEnd2});
  Sampling unlimited;  // temperature above 0, top_k 0
  unlimited.top_k = 0;
  Sampling topk2;
  topk2.top_k = 2;
  // For the last case: "a" at 10 is accepted and "b" at 9 refused, so one of two places stays
  // free. The list holds both tokens from 9 upwards, which makes 9 the cut, and top_p 0.5 is
  // already reached by "a". "aa" at 0 would be accepted by the grammar but is rightly left out.
  topk2.top_p = 0.5f;
  const std::vector<float> flat(kV, 0.0f);
  const auto with = [&](std::vector<std::pair<std::int32_t, float>> set) {
    std::vector<float> l = flat;
    for (auto [t, x] : set) l[static_cast<std::size_t>(t)] = x;
    return l;
  };
  // The single token "ab" completes the sentence, so the next draw can only end it, even where
  // another token has the best logit.
  const auto after_ab = [&] {
    GrammarState g(ab_grammar, "");
    g.advance(v.vocab, kAB);
    return g;
  };
  const auto fresh_a = [&] { return GrammarState(a_plus, ""); };
  // Until "T" appears the grammar does not constrain the text. The token "Tb" completes the
  // trigger and at once adds a "b" that the grammar refuses, so it alone is missing from the
  // expected set, while "T" and "Ta" stay.
  const auto before_trigger = [&] { return GrammarState(a_plus, "T"); };
  const Case cases[] = {
      {"a complete grammar that cannot continue offers the usable end tokens", after_ab, greedy,
       with({{kEnd2, 3}, {kA, 9}}), {kA, kEnd2}, {kEnd, kEnd2}, kFinal},
      {"... and fails when the end tokens are banned", after_ab, banned_ends, flat, {kA}, {}, kError},
      {"greedy: the best GPU candidate is refused, the next one taken", fresh_a, greedy,
       with({{kB, 5}, {kA, 4}}), {kB, kA, kC}, {kA}, kFinal},
      {"greedy: none of the GPU candidates is accepted: the exact set", fresh_a, greedy,
       with({{kB, 5}, {kC, 4}, {kA, -3}, {kAA, -4}}), {kB, kC}, {kA}, kExact},
      {"greedy: an outside token above the best accepted one: the widened scan", fresh_a, greedy,
       with({{kB, 5}, {kA, 2}, {kAA, 3}, {kABC, 4}}), {kB, kA}, {kAA, kA}, kScan},
      {"before the trigger: every token but the one completing it into refused text", before_trigger,
       unlimited, flat, {}, {kA, kB, kC, kX, kOpen, kClose, kAB, kBA, kABC, kT, kTa, kCtl, kEnd, kEnd2, kAA},
       kExact},
      {"top_k 0 above temperature 0: the exact set", fresh_a, unlimited, with({{kA, 5}}), {kA}, {kA, kAA}, kExact},
      {"top_k 2 with one accepted token below a cut the GPU list proves", fresh_a, topk2,
       with({{kA, 10}, {kB, 9}}), {kA, kB}, {kA}, kCut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GrammarState g = c.state();
    const Row row(c.logits, c.gpu);
    std::vector<Mask> masks;
    GrammarScratch scratch;
    EngineStats counters;
    std::vector<C> out;
    // The error case has no candidates or path to compare, so it checks the message and moves on.
    if (c.path == kError) {
      try {
        grammar_cands(v.vocab, {}, c.p, row.view(), g, masks, scratch, counters, out);
        ADD_FAILURE() << "no error";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No token is allowed here by the grammar.");
      }
      continue;
    }
    grammar_cands(v.vocab, {}, c.p, row.view(), g, masks, scratch, counters, out);
    std::vector<std::int32_t> got = tokens_of(out);
    // The expected tokens of the sampled exact cases are listed by id, so only membership is
    // compared there; the other cases also check the order.
    if (c.path == kExact && c.p.temperature > 0) std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(counters.grammar_scans, c.path == kScan ? 1 : 0);
    EXPECT_EQ(counters.grammar_exact, c.path == kExact ? 1 : 0);
    EXPECT_GE(counters.grammar_seconds, 0.0);
    // A mark left behind would make a later scan with the same scratch skip that token.
    EXPECT_TRUE(std::all_of(scratch.marks.begin(), scratch.marks.end(), [](std::uint8_t m) { return m == 0; }));
  }
}

// What sampling keeps of a sorted list: the tokens and their probabilities
// normalised over the kept ones (the draw's distribution).
struct Kept {
  std::vector<std::int32_t> tokens;
  std::vector<double> probs;
};
// Needs a non-empty list sorted best first. The order is top_k, softmax, top_p, min_p, and the
// token that reaches top_p is kept. With shares 0.5, 0.3 and 0.2 and top_p 0.63, the running sum
// is 0.5, then 0.8, so two tokens stay; min_p 0.15 then asks for 0.075 and drops neither.
Kept sampling_cuts(const std::vector<C>& list, const Sampling& p) {
  Kept k;
  if (p.temperature <= 0) {
    k.tokens = {list[0].token};
    k.probs = {1.0};
    return k;
  }
  std::size_t n = list.size();
  if (p.top_k > 0) n = std::min(n, static_cast<std::size_t>(p.top_k));
  std::vector<double> pr(n);
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += pr[i] = std::exp(static_cast<double>(list[i].logit - list[0].logit) / p.temperature);
  for (double& x : pr) x /= sum;
  if (p.top_p < 1.0f) {
    double run = 0;
    for (std::size_t i = 0; i < n; ++i) {
      run += pr[i];
      if (run >= static_cast<double>(p.top_p)) {
        n = i + 1;
        break;
      }
    }
  }
  if (p.min_p > 0.0f && n >= 2) {
    for (std::size_t i = 1; i < n; ++i) {
      // Both sides share the same normaliser, so this test gives the same result however much
      // weight the rest of the list adds.
      if (pr[i] < pr[0] * static_cast<double>(p.min_p)) {
        n = i;
        break;
      }
    }
  }
  // Dividing by the kept weight alone removes the effect of dropped tokens, so lists of different
  // length can be compared by their outcome.
  double kept = 0;
  for (std::size_t i = 0; i < n; ++i) kept += pr[i];
  for (std::size_t i = 0; i < n; ++i) {
    k.tokens.push_back(list[i].token);
    k.probs.push_back(pr[i] / kept);
  }
  return k;
}

// Randomised against a brute-force list: every usable token the grammar
// accepts, penalised, sorted (equal logits by lower id).
TEST(GrammarCands, MatchesBruteForceOnRandomDraws) {
  const Vocab v;
  const std::vector<std::shared_ptr<const gbnf::Grammar>> grammars = {
      compile_grammar("root ::= \"{\" [ab]* \"}\"\n", "root"),
      compile_grammar("root ::= (\"a\" | \"b\")+\n", "root"),
      compile_grammar("root ::= \"x\"{2,4} | \"abc\"\n", "root"),
      compile_grammar("root ::= \"a\" \"b\"? \"c\"\n", "root"),
  };
  // Seven values for sixteen tokens mean that each row has equal logits, which exercises the tie
  // rule of lower id first.
  const float values[] = {-1.0f, 0.0f, 0.5f, 1.3f, 2.1f, 3.7f, 9.0f};
  std::mt19937_64 rng(20261216);
  const auto pick = [&](auto& options) { return options[rng() % std::size(options)]; };
  int final_paths = 0, scans = 0, cuts = 0, exacts = 0, ends = 0, errors = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    SCOPED_TRACE(iter);
    GrammarState g(grammars[rng() % grammars.size()], rng() % 3 == 0 ? "T" : "");
    // Walks up to three tokens into the grammar, so that draws also start in the middle of a
    // sentence or at its end.
    for (int s = static_cast<int>(rng() % 4); s > 0; --s) {
      std::vector<std::int32_t> next;
      g.allowed(v.vocab, next);
      // End tokens are taken out so that the walk does not finish the text by choosing one.
      next.erase(std::remove_if(next.begin(), next.end(), [&](std::int32_t t) { return v.vocab.is_end[t]; }),
                 next.end());
      if (next.empty()) break;
      g.advance(v.vocab, next[rng() % next.size()]);
    }
    // grammar_cands expects a state that has not ended, so an ended one is skipped.
    if (g.done) continue;
    std::vector<float> logits(kV);
    for (float& l : logits) l = pick(values);
    std::vector<std::int32_t> order(kV);
    for (int i = 0; i < kV; ++i) order[static_cast<std::size_t>(i)] = i;
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
      return logits[a] > logits[b] || (logits[a] == logits[b] && a < b);
    });
    // Keeps between none and all sixteen of the best tokens, so an empty GPU list and a complete
    // one both occur.
    order.resize(rng() % (kV + 1));
    std::vector<std::int32_t> gpu;
    for (std::int32_t t : order) {
      // About three in ten are dropped. The gaps make the counts over the row disagree with the
      // list, which leads to the scan and to the exact set.
      if (rng() % 10 >= 3) gpu.push_back(t);  // some of the best tokens missing
    }
    // The GPU list has no promised order, so grammar_cands has to sort it itself.
    std::shuffle(gpu.begin(), gpu.end(), rng);
    const Row row(logits, gpu);

    Sampling p;
    const float temps[] = {0.0f, 0.8f, 1.7f};
    const int ks[] = {0, 1, 2, 5};
    const float tps[] = {1.0f, 0.9f, 0.63f};
    const float mps[] = {0.0f, 0.15f};
    // The negative penalty raises seen tokens above their raw logits, the case in which the proofs
    // must shift their bounds.
    const float pens[] = {0.0f, 0.6f, -0.9f};
    p.temperature = pick(temps);
    p.top_k = pick(ks);
    p.top_p = pick(tps);
    p.min_p = pick(mps);
    p.presence_penalty = pick(pens);
    std::set<std::int32_t> seen;
    std::vector<std::int32_t> banned, allowed;
    for (std::int32_t t = 0; t < kV; ++t) {
      if (rng() % 3 == 0) seen.insert(t);
      if (rng() % 6 == 0) banned.push_back(t);
      if (rng() % 3 != 0) allowed.push_back(t);
    }
    // Otherwise the list stays absent, which sets no limit; a present but empty allowed list would
    // forbid every token.
    if (rng() % 2) p.banned = ids(banned);
    if (rng() % 4 == 0) p.allowed = ids(allowed);

    // The reference never looks at the GPU list: it asks the grammar about each usable token and
    // reads the full row.
    std::vector<C> brute;
    for (std::int32_t t = 0; t < kV; ++t) {
      const bool usable = (!p.banned || !std::count(banned.begin(), banned.end(), t)) &&
                          (!p.allowed || std::count(allowed.begin(), allowed.end(), t));
      if (!usable || !g.accepts(v.vocab, t)) continue;
      const float l = p.presence_penalty != 0 && seen.count(t) ? logits[t] - p.presence_penalty : logits[t];
      brute.push_back(C{t, l});
    }
    std::sort(brute.begin(), brute.end(),
              [](const C& a, const C& b) { return a.logit > b.logit || (a.logit == b.logit && a.token < b.token); });

    std::vector<Mask> masks;
    GrammarScratch scratch;
    EngineStats counters;
    std::vector<C> out;
    if (brute.empty()) {
      EXPECT_THROW(grammar_cands(v.vocab, seen, p, row.view(), g, masks, scratch, counters, out), std::runtime_error);
      ++errors;
      continue;
    }
    grammar_cands(v.vocab, seen, p, row.view(), g, masks, scratch, counters, out);
    ASSERT_FALSE(out.empty());
    // Repeats the test grammar_cands uses for a finished sentence. That branch leaves its tokens
    // in id order, so they are sorted before the cuts, which expect the best first.
    const bool ended = g.active && g.matcher.complete() && !g.matcher.can_continue();
    if (ended) {
      ++ends;
      std::sort(out.begin(), out.end(), [](const C& a, const C& b) {
        return a.logit > b.logit || (a.logit == b.logit && a.token < b.token);
      });
    } else if (counters.grammar_exact) {
      ++exacts;
    } else if (counters.grammar_scans) {
      ++scans;
    } else {
      // With neither counter raised, a sampled draw must have had a top_k above 0, since an
      // unlimited one goes to the exact set. A full list then means the GPU candidates sufficed; a
      // shorter one means the cut was proved.
      const std::size_t L = p.temperature <= 0 ? 1 : static_cast<std::size_t>(p.top_k);
      ++(out.size() == L ? final_paths : cuts);
    }
    // The raw lists may differ: a proved cut returns fewer tokens than the reference, and a scan
    // may return more than top_k. What must match is what sampling keeps of them.
    const Kept want = sampling_cuts(brute, p), got = sampling_cuts(out, p);
    // Stops on a mismatch, since the loop below indexes both probability lists by the size of one.
    ASSERT_EQ(got.tokens, want.tokens);
    for (std::size_t i = 0; i < got.probs.size(); ++i) EXPECT_NEAR(got.probs[i], want.probs[i], 1e-12);
  }
  // Guards the test itself: if the random draws no longer reached one of the paths, the
  // comparisons above would pass without covering it.
  EXPECT_GT(final_paths, 0);
  EXPECT_GT(scans, 0);
  EXPECT_GT(cuts, 0);
  EXPECT_GT(exacts, 0);
  EXPECT_GT(ends, 0);
  EXPECT_GT(errors, 0);
  RecordProperty("paths", std::to_string(final_paths) + " final, " + std::to_string(scans) + " scans, " +
                              std::to_string(cuts) + " cuts, " + std::to_string(exacts) + " exact");
}

}  // namespace
}  // namespace kelvo::metal
