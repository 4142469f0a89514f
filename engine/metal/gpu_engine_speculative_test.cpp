// Speculative steps over the host-memory family: chain verification of the
// caller's drafts, the drafter's proposals as trees, the batch budgets,
// unstep, and after every step "rollback equals replay": the sequence's
// model state and row equal those of a fresh sequence fed what it committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/gbnf_grammar.h"
#include "engine/metal/gpu_engine.h"
#include "engine/metal/gpu_engine_testing.h"
#include "engine/metal/testing/host_model.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {
namespace {

using testing::failure;
using testing::Folder;
using testing::greedy;
using testing::ramp;
using testing::HostModel;

class TestEngine : public metal::GpuEngineT<HostModel> {
 public:
  using GpuEngineT::GpuEngineT;
  using GpuEngineT::gvocab;
  HostModel& host() { return *model_; }
  metal::Seq& seq(std::int32_t id) { return *find(id); }
};

std::vector<std::int32_t> tokens_of(const std::vector<TokenEvent>& ev) {
  std::vector<std::int32_t> t;
  for (const TokenEvent& e : ev) t.push_back(e.token);
  return t;
}

// An engine over the host family, with a drafter when `drafter` is an object.
struct DraftRig {
  Folder folder;
  fixtures::TempDir drafter_dir;
  std::unique_ptr<TestEngine> e;
  explicit DraftRig(const json::Value& drafter = json::Value(), std::int32_t context = 0) {
    LoadOptions o = folder.options();
    o.max_sequences = 12;
    if (context > 0) o.context = context;
    if (drafter.is_object()) {
      testing::write_host_drafter(drafter_dir.path(), drafter);
      o.drafter = drafter_dir.path();
    }
    e = std::make_unique<TestEngine>(o);
  }
  std::int32_t fed(const std::vector<std::int32_t>& prompt) {
    const std::int32_t id = e->create();
    EXPECT_TRUE(e->feed(id, prompt));
    return id;
  }
  // The greedy continuation of `prompt` by plain steps.
  std::vector<std::int32_t> plain(const std::vector<std::int32_t>& prompt, int n) {
    const std::int32_t id = fed(prompt);
    std::vector<std::int32_t> out;
    for (int i = 0; i < n; ++i) out.push_back(e->step({{id, greedy(), 0}}).at(0).token);
    e->release(id);
    return out;
  }
  // Rollback equals replay: once the queued rollbacks apply, the slot holds
  // exactly the committed tokens, and its row is a fresh sequence's fed them.
  void expect_replayed(std::int32_t id) {
    e->host().flush();
    const metal::Seq& s = e->seq(id);
    EXPECT_EQ(e->host().history(s.slot), s.tokens);
    const auto row = testing::row_bytes(e->host(), s.slot, e->model().vocab_size);
    const std::int32_t fresh = fed(s.tokens);
    EXPECT_TRUE(testing::row_bytes(e->host(), e->seq(fresh).slot, e->model().vocab_size) == row);
    e->release(fresh);
  }
};

// --- Chains of caller drafts --------------------------------------------------------

TEST(SpeculativeChain, DraftsRightWrongAndMixedCommitWhatPlainGreedyDraws) {
  DraftRig sp;
  const std::vector<std::int32_t> prompt = ramp(12);
  const std::vector<std::int32_t> want = sp.plain(prompt, 12);
  const auto wrong = [&](std::size_t i) { return want[i] == 3 ? 4 : 3; };
  struct Case {
    const char* name;
    std::vector<std::int32_t> drafts;  // after the first token
    std::size_t committed;             // events of the step
  };
  const std::vector<std::int32_t> right(want.begin() + 1, want.begin() + 8);  // 7 drafts
  std::vector<std::int32_t> mixed(want.begin() + 1, want.begin() + 4);
  mixed.push_back(wrong(4));
  mixed.push_back(want[5]);
  std::vector<std::int32_t> ten(want.begin() + 1, want.begin() + 11);
  const Case cases[] = {
      {"all right", right, 8},
      {"first wrong", {wrong(1), want[2]}, 1},
      {"three right then wrong", mixed, 4},
      {"more than 7: only 7 verified", ten, 8},
      {"out of the vocabulary: cut there", {want[1], want[2], 320, want[4]}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t id = sp.fed(prompt);
    const EngineStats before = sp.e->stats();
    const std::vector<TokenEvent> ev = sp.e->step_draft(id, greedy(), c.drafts);
    ASSERT_EQ(ev.size(), c.committed);
    EXPECT_EQ(tokens_of(ev), std::vector<std::int32_t>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(c.committed)));
    const EngineStats after = sp.e->stats();
    EXPECT_EQ(after.verify_passes - before.verify_passes, 1);
    const std::int64_t verified = std::min<std::int64_t>(7, static_cast<std::int64_t>(
                                                                std::find(c.drafts.begin(), c.drafts.end(), 320) -
                                                                c.drafts.begin()));
    EXPECT_EQ(after.drafted - before.drafted, verified);
    EXPECT_EQ(after.draft_kept - before.draft_kept, static_cast<std::int64_t>(c.committed) - 1);
    EXPECT_EQ(after.tokens_sampled - before.tokens_sampled, static_cast<std::int64_t>(c.committed));
    EXPECT_EQ(sp.e->host().plans.back().tokens.size(), static_cast<std::size_t>(verified + 1));
    EXPECT_TRUE(sp.e->seq(id).pending.tokens.empty());  // greedy rejections leave no exclusion
    sp.expect_replayed(id);
    // The next steps continue as plain greedy does.
    EXPECT_EQ(sp.e->step({{id, greedy(), 0}}).at(0).token, want[c.committed]);
    sp.e->release(id);
  }
}

TEST(SpeculativeChain, PlainStepsWhereNoDraftCanRun) {
  DraftRig sp(json::Value(), 512);
  const std::vector<std::int32_t> prompt = ramp(10);
  const std::vector<std::int32_t> want = sp.plain(prompt, 2);
  struct Case {
    const char* name;
    std::vector<std::int32_t> drafts;
    bool forced;
    std::int32_t length;  // fed before the step
  };
  for (const Case& c : {Case{"no drafts", {}, false, 10}, Case{"forced", {want[1]}, true, 10},
                        Case{"at the context's last position", {want[1]}, false, 511}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> p = prompt;
    while (static_cast<std::int32_t>(p.size()) < c.length) p.push_back(11);
    const std::int32_t id = sp.fed(p);
    const EngineStats before = sp.e->stats();
    Sampling s = greedy();
    if (c.forced) s.forced = 42;
    const std::vector<TokenEvent> ev = sp.e->step_draft(id, s, c.drafts);
    ASSERT_EQ(ev.size(), 1u) << sp.e->model().context_max;
    if (c.forced) {
      EXPECT_EQ(ev[0].token, 42);
    }
    EXPECT_EQ(sp.e->stats().verify_passes, before.verify_passes);
    EXPECT_EQ(sp.e->stats().decode_passes, before.decode_passes + 1);
    EXPECT_EQ(sp.e->length(id), c.length + 1);
    sp.expect_replayed(id);
    sp.e->release(id);
  }
}

// Above temperature 0 a rejected draft is ruled out of the next draw under
// the same settings; a walk of seeds finds steps where it is.
TEST(SpeculativeChain, ARejectedDraftIsNeverTheNextDraw) {
  DraftRig sp;
  const std::vector<std::int32_t> prompt = ramp(9);
  Sampling hot;
  hot.temperature = 1.5f;
  hot.top_k = 0;
  hot.top_p = 1.0f;
  int rejections = 0;
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    hot.seed = seed;
    const std::int32_t id = sp.fed(prompt);
    const std::vector<std::int32_t> best = sp.plain(sp.e->seq(id).tokens, 2);
    // The draft after the first token: the greedy one, likely but not sure.
    const std::vector<TokenEvent> ev = sp.e->step_draft(id, hot, {best[1]});
    if (ev.size() == 1) {
      ++rejections;
      ASSERT_EQ(sp.e->seq(id).pending.tokens, std::vector<std::int32_t>{best[1]});
      EXPECT_NE(sp.e->step({{id, hot, 0}}).at(0).token, best[1]);
    }
    sp.e->release(id);
  }
  EXPECT_GT(rejections, 0);
}

// Over many seeds the first two tokens of a speculative step (a draft that
// is often right, else its exclusion from the next draw) have the plain
// steps' frequencies: both are the target's own draws.
TEST(SpeculativeChain, TokenFrequenciesMatchPlainSteps) {
  DraftRig sp;
  const std::vector<std::int32_t> prompt = ramp(9);
  Sampling hot;
  hot.temperature = 1.0f;
  hot.top_k = 0;
  hot.top_p = 1.0f;
  const std::vector<std::int32_t> best = sp.plain(prompt, 2);
  constexpr int kSeeds = 400;
  std::map<std::vector<std::int32_t>, int> plain, spec;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    hot.seed = static_cast<std::uint64_t>(seed);
    const std::int32_t a = sp.fed(prompt);
    std::vector<std::int32_t> two = {sp.e->step({{a, hot, 0}})[0].token, sp.e->step({{a, hot, 0}})[0].token};
    ++plain[two];
    sp.e->release(a);
    hot.seed = static_cast<std::uint64_t>(seed + 100000);  // independent of the plain draws
    const std::int32_t b = sp.fed(prompt);
    std::vector<std::int32_t> got = tokens_of(sp.e->step_draft(b, hot, {best[1]}));
    if (got.size() < 2) got.push_back(sp.e->step({{b, hot, 0}})[0].token);
    ++spec[std::vector<std::int32_t>(got.begin(), got.begin() + 2)];
    sp.e->release(b);
  }
  // Each pair's frequency within 0.08 (about 4 standard deviations of a
  // difference of two 400-draw frequencies near 0.5).
  std::map<std::vector<std::int32_t>, int> all = plain;
  for (const auto& [k, n] : spec) all[k] += 0;
  for (const auto& [k, n] : all) {
    const double fp = plain[k] / double{kSeeds}, fs = spec[k] / double{kSeeds};
    EXPECT_NEAR(fs, fp, 0.08) << k[0] << "," << k[1];
  }
  EXPECT_GT(spec.size(), 3u);  // the settings leave real choice at both positions
}

// --- unstep -------------------------------------------------------------------------------

TEST(SpeculativeUnstep, ShortensTheLastStepLikeTheShorterStep) {
  DraftRig sp;
  const std::vector<std::int32_t> prompt = ramp(10);
  const std::vector<std::int32_t> want = sp.plain(prompt, 6);
  const std::vector<std::int32_t> drafts(want.begin() + 1, want.begin() + 4);  // 4 committed
  for (std::int32_t n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    const std::int32_t id = sp.fed(prompt);
    sp.e->seq(id).seen.insert(want[2]);  // seen before the step: stays
    ASSERT_EQ(sp.e->step_draft(id, greedy(), drafts).size(), 4u);
    const std::int64_t sampled = sp.e->stats().tokens_sampled;
    EXPECT_TRUE(sp.e->unstep(id, n));
    EXPECT_EQ(sp.e->stats().tokens_sampled, sampled - n);
    EXPECT_EQ(sp.e->length(id), 10 + 4 - n);
    std::set<std::int32_t> seen(want.begin(), want.begin() + 4 - n);
    seen.insert(want[2]);
    EXPECT_EQ(sp.e->seq(id).seen, seen);
    sp.expect_replayed(id);
    EXPECT_EQ(sp.e->step({{id, greedy(), 0}}).at(0).token, want[static_cast<std::size_t>(4 - n)]);
    sp.e->release(id);
  }
  // Refusals: all four (the first token stays), and after any feed or step.
  const std::int32_t id = sp.fed(prompt);
  ASSERT_EQ(sp.e->step_draft(id, greedy(), drafts).size(), 4u);
  EXPECT_FALSE(sp.e->unstep(id, 4));
  EXPECT_FALSE(sp.e->unstep(id, -1));
  EXPECT_TRUE(sp.e->unstep(7777, 0));
  EXPECT_FALSE(sp.e->unstep(7777, 1));
  const std::int32_t other = sp.fed({12});
  EXPECT_FALSE(sp.e->unstep(id, 1));  // a feed of another sequence voids it
  ASSERT_EQ(sp.e->step_draft(id, greedy(), {want[5]}).size(), 2u);
  sp.e->step({{other, greedy(), 0}});
  EXPECT_FALSE(sp.e->unstep(id, 1));
  EXPECT_EQ(sp.e->length(id), 16);
}

// --- The drafter's trees ----------------------------------------------------------------

json::Value drafter(const std::string& extra = "") {
  return json::parse_or_null(R"({"weight_bytes":1000,"slots":8,"block":4,"proposals":[0])" + extra + "}");
}

TEST(SpeculativeTrees, BuildTreeFromLevelLists) {
  struct Case {
    const char* name;
    const char* levels;
    const char* banned;
    std::vector<std::vector<std::int32_t>> nodes;  // token, parent, depth
  };
  const Case cases[] = {
      {"dominant first candidates: a chain of 4",
       R"([[[21,0],[22,-5],[23,-6]],[[31,0],[32,-5]],[[41,0],[42,-5]]])", "", {{9, -1, 0}, {21, 0, 1}, {31, 1, 2}, {41, 2, 3}}},
      {"a flat level 1: the root and its three best children",
       R"([[[21,-1],[22,-1.1],[23,-1.2],[24,-5]],[[31,-3]],[[41,-3]]])", "", {{9, -1, 0}, {21, 0, 1}, {22, 0, 1}, {23, 0, 1}}},
      {"equal scores: the lower token first; a banned token never placed",
       R"([[[25,-1],[21,-1],[22,-1],[23,-9]],[[31,-9]],[[41,-9]]])", "22", {{9, -1, 0}, {21, 0, 1}, {25, 0, 1}, {23, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DraftRig sp(drafter(std::string(R"(,"levels":)") + c.levels));
    Sampling p = greedy();
    if (*c.banned) p.banned = std::make_shared<const std::vector<std::int32_t>>(std::vector<std::int32_t>{std::stoi(c.banned)});
    sp.e->host().draft_propose_multi({{0, 5, 9, 4}});
    const auto tree = sp.e->build_tree(p, 9, 4, 0);
    std::vector<std::vector<std::int32_t>> got;
    for (const auto& n : tree) got.push_back({n.token, n.parent, n.depth});
    EXPECT_EQ(got, c.nodes);
  }
}

TEST(SpeculativeTrees, WalksCommitTheTargetsPathAndRuleOutTheRest) {
  DraftRig plain;
  const std::vector<std::int32_t> prompt = ramp(11);
  const std::vector<std::int32_t> want = plain.plain(prompt, 6);
  const auto wrong = [&](std::int32_t t, std::int32_t k) { return t == 30 + k ? 60 + k : 30 + k; };
  const std::string w1 = std::to_string(wrong(want[1], 1)), w2 = std::to_string(wrong(want[1], 2)),
                    w3 = std::to_string(wrong(want[1], 3));
  const std::string r1 = std::to_string(want[1]), r2 = std::to_string(want[2]), r3 = std::to_string(want[3]);
  struct Case {
    const char* name;
    std::string levels;
    float temperature;
    std::size_t committed;
    std::vector<std::int32_t> pending;
  };
  const Case cases[] = {
      {"a right chain ends at a leaf: no exclusion", "[[[" + r1 + ",0]],[[" + r2 + ",0]],[[" + r3 + ",0]]]", 0.5f, 4, {}},
      {"a miss at the root rules out its children in tree order",
       "[[[" + w1 + ",-1],[" + w2 + ",-1.5],[" + w3 + ",-2]],[[50,-9]],[[51,-9]]]", 0.5f, 1,
       {wrong(want[1], 1), wrong(want[1], 2), wrong(want[1], 3)}},
      {"greedy misses leave no exclusion", "[[[" + w1 + ",-1],[" + w2 + ",-1.5],[" + w3 + ",-2]],[[50,-9]],[[51,-9]]]",
       0.0f, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DraftRig sp(drafter(R"(,"levels":)" + c.levels));
    const std::int32_t id = sp.fed(prompt);
    Sampling p = greedy();
    p.temperature = c.temperature;
    p.top_k = 1;  // the target's draws are its greedy ones at any temperature
    const EngineStats before = sp.e->stats();
    const std::vector<TokenEvent> ev = sp.e->step_speculative(id, p);
    ASSERT_EQ(ev.size(), c.committed);
    EXPECT_EQ(tokens_of(ev), std::vector<std::int32_t>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(c.committed)));
    EXPECT_FALSE(sp.e->host().plans.back().parents.empty());
    EXPECT_EQ(sp.e->stats().drafted - before.drafted, 3);
    EXPECT_EQ(sp.e->stats().draft_kept - before.draft_kept, static_cast<std::int64_t>(c.committed) - 1);
    EXPECT_EQ(sp.e->seq(id).pending.tokens, c.pending);
    if (c.committed > 1) {  // a tree step is taken back along its queued path
      ASSERT_TRUE(sp.e->unstep(id, 1));
      EXPECT_EQ(sp.e->length(id), static_cast<std::int32_t>(prompt.size() + c.committed - 1));
    }
    sp.expect_replayed(id);
    sp.e->release(id);
  }
}

// The budgets of a batch: 8 rows shared among the tree-capable requests.
TEST(SpeculativeTrees, BatchBudgetsShareEightRows) {
  struct Case {
    const char* name;
    int block, requests, capable;
    std::vector<std::int32_t> rows;  // segment sizes of the tree pass; empty: a plain step
  };
  const Case cases[] = {
      {"5 requests: plain", 8, 5, 5, {}},
      {"4 requests: 2 each", 8, 4, 4, {2, 2, 2, 2}},
      {"3 requests: 3, 3, 2", 8, 3, 3, {3, 3, 2}},
      {"2 requests: 4 each", 8, 2, 2, {4, 4}},
      {"1 request, block 4", 4, 1, 1, {4}},
      {"1 request, block 12: at most 8", 12, 1, 1, {8}},
      {"3 requests, one tree-capable: 6", 8, 3, 1, {6, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DraftRig sp(json::parse_or_null(R"({"weight_bytes":1000,"slots":8,"block":)" + std::to_string(c.block) +
                                R"(,"proposals":[0]})"));
    std::vector<StepRequest> q;
    for (int i = 0; i < c.requests; ++i) {
      StepRequest r{sp.fed(ramp(6, i)), greedy(), 0};
      if (i >= c.capable) r.max_tokens = 1;  // never verified speculatively
      q.push_back(r);
    }
    const auto lists = sp.e->step_speculative(q);
    ASSERT_EQ(lists.size(), q.size());
    const auto& plan = sp.e->host().plans.back();
    std::vector<std::int32_t> rows;
    if (!plan.parents.empty()) {
      for (const auto& seg : plan.segments) rows.push_back(seg.count);
      // The parents of each tree point into its own rows.
      for (const auto& seg : plan.segments) {
        EXPECT_EQ(plan.parents[static_cast<std::size_t>(seg.first)], -1);
        for (int r = seg.first + 1; r < seg.first + seg.count; ++r) {
          EXPECT_GE(plan.parents[static_cast<std::size_t>(r)], seg.first);
          EXPECT_LT(plan.parents[static_cast<std::size_t>(r)], r);
        }
      }
    } else {
      for (const auto& l : lists) EXPECT_EQ(l.size(), 1u);
    }
    EXPECT_EQ(rows, c.rows);
    for (const StepRequest& r : q) sp.expect_replayed(r.seq);
  }
}

TEST(SpeculativeTrees, AStarvedRequestOrANameTwiceStepsPlainlyOrIsRefused) {
  DraftRig sp(json::parse_or_null(R"({"weight_bytes":1000,"slots":1,"block":4,"proposals":[0]})"));
  const std::int32_t a = sp.fed(ramp(6)), b = sp.fed(ramp(6, 3));
  ASSERT_EQ(sp.e->seq(a).draft_slot, 0);
  ASSERT_TRUE(sp.e->seq(b).wants_draft);
  const auto lists = sp.e->step_speculative({{a, greedy(), 0}, {b, greedy(), 0}});
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0].size(), 1u);
  EXPECT_TRUE(sp.e->host().plans.back().parents.empty());
  const std::int32_t len = sp.e->length(a);
  EXPECT_EQ(failure([&] { sp.e->step_speculative({{a, greedy(), 0}, {b, greedy(), 0}, {a, greedy(), 0}}); }),
            "step_speculative: sequence " + std::to_string(a) + " is named twice");
  EXPECT_EQ(sp.e->length(a), len);
  // Once b gives up wanting a slot, a alone drafts again.
  sp.e->end_speculation(b);
  EXPECT_GT(sp.e->step_speculative({{a, greedy(), 0}, {b, greedy(), 0}})[0].size(), 0u);
  EXPECT_FALSE(sp.e->host().plans.back().parents.empty());
}

TEST(SpeculativeSlots, ForkSpeculativeAndEndSpeculation) {
  DraftRig sp(json::parse_or_null(R"({"weight_bytes":1000,"slots":2,"block":4,"proposals":[0]})"));
  const std::int32_t a = sp.fed(ramp(5));
  EXPECT_TRUE(sp.e->can_speculate(a));
  const std::int32_t f = sp.e->fork_speculative(a);
  EXPECT_GE(sp.e->seq(f).draft_slot, 0);
  EXPECT_NE(sp.e->seq(f).draft_slot, sp.e->seq(a).draft_slot);
  EXPECT_TRUE(sp.e->can_speculate(f));
  const std::int32_t g = sp.e->fork_speculative(a);
  EXPECT_EQ(sp.e->seq(g).draft_slot, -1);
  EXPECT_TRUE(sp.e->seq(g).wants_draft);
  sp.e->end_speculation(f);
  EXPECT_FALSE(sp.e->can_speculate(f));
  sp.e->end_speculation(g);
  EXPECT_FALSE(sp.e->seq(g).wants_draft);
  const std::int32_t h = sp.e->fork_speculative(g);  // a source without a slot: a plain fork
  EXPECT_EQ(sp.e->seq(h).draft_slot, -1);
  EXPECT_FALSE(sp.e->seq(h).wants_draft);
  EXPECT_EQ(sp.e->fork_speculative(999), -1);
  sp.e->end_speculation(999);
  sp.e->check_slots();
}

// A draw that fails after the verification pass ("a" completes the grammar
// and its end tokens are banned) leaves the sequence as it was: the model
// keeps nothing of the pass and `seen` loses what the step put there.
TEST(SpeculativeChain, ADrawFailingAfterThePassKeepsNothingOfIt) {
  DraftRig sp;
  const std::int32_t id = sp.fed(ramp(8));
  Sampling p = greedy();
  p.grammar = compile_grammar("root ::= \"a\"\n", "root");
  p.banned = std::make_shared<const std::vector<std::int32_t>>(sp.e->gvocab().end_ids);
  const std::vector<std::int32_t> a = sp.e->tokenizer().encode("a", false);
  ASSERT_EQ(a.size(), 1u);
  const std::set<std::int32_t> seen = sp.e->seq(id).seen;
  EXPECT_EQ(failure([&] { sp.e->step_draft(id, p, {a[0], a[0]}); }), "No token is allowed here by the grammar.");
  EXPECT_EQ(sp.e->stats().verify_passes, 1);
  EXPECT_EQ(sp.e->length(id), 8);
  EXPECT_EQ(sp.e->seq(id).seen, seen);
  EXPECT_FALSE(sp.e->seq(id).failed);
  sp.expect_replayed(id);
}

// A failed verification pass leaves the sequence as before and refused.
TEST(SpeculativeChain, AFailedPassLeavesTheSequenceRefused) {
  DraftRig sp;
  const std::int32_t id = sp.fed(ramp(8));
  const std::vector<std::int32_t> want = sp.plain(ramp(8), 3);
  sp.e->host().fail_next_pass = true;
  EXPECT_EQ(failure([&] { sp.e->step_draft(id, greedy(), {want[1], want[2]}); }), "host model: the pass failed");
  EXPECT_EQ(sp.e->length(id), 8);
  EXPECT_TRUE(sp.e->seq(id).failed);
  EXPECT_EQ(sp.e->fork_speculative(id), -1);
}

}  // namespace
}  // namespace kelvo
