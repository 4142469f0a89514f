// Feeding in passes, the decode step, sampling and the read-outs, over the
// host-memory family (rows are a function of each slot's token history).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/gbnf_grammar.h"
#include "engine/metal/gpu_engine.h"
#include "engine/metal/gpu_engine_testing.h"
#include "engine/metal/testing/host_model.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {
namespace {

using testing::HostModel;
using testing::HostSpec;
using Plan = metal::PassPlanT<metal::GBuf>;

// The using-declarations in a public section make sample and set_signals callable from a test, so
// sampling can be checked without running a pass. The accessors return mutable references, which
// lets tests plant sequence state and model failures by hand.
class TestEngine : public metal::GpuEngineT<HostModel> {
 public:
  using GpuEngineT::GpuEngineT;
  using GpuEngineT::sample;
  using GpuEngineT::set_signals;
  HostModel& host() { return *model_; }
  // Dereferences the lookup result without checking it, so the id has to belong to a sequence that
  // exists at that moment.
  metal::Seq& seq(std::int32_t id) { return *find(id); }
  // Tests compare this counter before and after a call; an empty feed or an empty step still
  // advances it by one.
  std::uint64_t gen() const { return generation; }
};

using testing::failure;
using testing::Folder;
using testing::greedy;
using testing::ramp;

// Gives each test its own engine, built from the folder's default options. The folder is declared
// before the engine, so it is destroyed after it. Fixtures that derive from this one must run this
// SetUp before they touch e.
struct Engine1 : ::testing::Test {
  Folder folder;
  std::unique_ptr<TestEngine> e;
  void SetUp() override { e = std::make_unique<TestEngine>(folder.options()); }
};

// Moves the ids into a shared immutable vector, the form in which a Sampling holds its banned and
// allowed tokens.
TokenIdList list(std::vector<std::int32_t> ids) {
  return std::make_shared<const std::vector<std::int32_t>>(std::move(ids));
}

// --- Feeding ------------------------------------------------------------------------

TEST(GpuEngineFeed, PackingCases) {
  struct Case {
    const char* name;
    // Zero leaves the choice to the engine, which the test then expects to be 512 rows.
    std::int32_t pass_rows;
    std::vector<std::size_t> feeds;  // tokens per sequence
    std::vector<std::int32_t> rows;  // rows per pass
    // Row indices within each pass that produce logits: the last row of every segment, even when
    // its sequence goes on in the next pass. With three feeds of 300 in 512-row passes, the first
    // pass holds 300 + 212 rows, giving 299 and 511. The second holds the remaining 88 and then
    // 300, giving 87 and 387.
    std::vector<std::vector<std::int32_t>> out_rows;
  };
  const Case cases[] = {
      {"1000 in 512-row passes", 0, {1000}, {512, 488}, {{511}, {487}}},
      {"3 x 300 in 512-row passes", 0, {300, 300, 300}, {512, 388}, {{299, 511}, {87, 387}}},
      {"3 x 300 in a 1024-row pass", 1024, {300, 300, 300}, {900}, {{299, 599, 899}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostSpec spec;
    spec.pass_rows = c.pass_rows;
    const Folder f(spec);
    TestEngine e(f.options());
    EXPECT_EQ(e.feed_rows(), c.pass_rows > 0 ? c.pass_rows : 512);
    std::vector<Engine::Feed> feeds;
    // The size is read before the push, so the sequences get ramp arguments 0, 1 and 2. Different
    // contents per sequence let the history check below notice rows that went to the wrong slot.
    for (std::size_t n : c.feeds) feeds.push_back({e.create(), ramp(n, static_cast<std::int32_t>(feeds.size()))});
    ASSERT_TRUE(e.feed(feeds));
    const auto& plans = e.host().plans;
    // Asserted rather than expected, because the loop below indexes c.rows and c.out_rows by plan
    // number.
    ASSERT_EQ(plans.size(), c.rows.size());
    std::int64_t total = 0;
    for (std::size_t i = 0; i < plans.size(); ++i) {
      EXPECT_EQ(static_cast<std::int32_t>(plans[i].tokens.size()), c.rows[i]);
      EXPECT_EQ(plans[i].out_rows, c.out_rows[i]);
      EXPECT_FALSE(plans[i].capture);
      // Segments are consecutive runs whose positions run from their start.
      for (const Plan::Seg& s : plans[i].segments) {
        // Checks each row of the segment against the flat per-row arrays: the row at first + r
        // must carry the segment's slot and the position start + r.
        for (std::int32_t r = 0; r < s.count; ++r) {
          EXPECT_EQ(plans[i].slots[static_cast<std::size_t>(s.first + r)], s.slot);
          EXPECT_EQ(plans[i].positions[static_cast<std::size_t>(s.first + r)], s.start + r);
        }
      }
      total += c.rows[i];
    }
    // Compares the engine's own record of a sequence with the history the model built up for its
    // slot. The two must agree however the feed was cut into passes.
    for (std::size_t k = 0; k < feeds.size(); ++k) {
      const metal::Seq& s = e.seq(feeds[k].seq);
      EXPECT_EQ(s.length, static_cast<std::int32_t>(c.feeds[k]));
      EXPECT_EQ(s.tokens, feeds[k].tokens);
      EXPECT_TRUE(s.logits_ready);
      EXPECT_EQ(e.host().history(s.slot), feeds[k].tokens);
    }
    const EngineStats st = e.stats();
    EXPECT_EQ(st.passes, static_cast<std::int64_t>(c.rows.size()));
    EXPECT_EQ(st.feed_passes, st.passes);
    EXPECT_EQ(st.rows, total);
    EXPECT_EQ(st.feed_rows, total);
    EXPECT_EQ(st.tokens_fed, total);
    // The first pass is the fullest one in each case (512, 512 and 900 rows), so it also sets the
    // peak.
    EXPECT_EQ(st.peak_rows_per_pass, c.rows[0]);
    EXPECT_GT(st.gpu_seconds, 0.0);  // what the model's passes report
    EXPECT_GE(st.feed_seconds, st.gpu_seconds);
  }
}

// Most cases put a well-formed feed next to the bad one. If the engine checked and ran feeds one
// at a time, the good one would show up as a changed length or an extra pass, so the whole list
// has to be validated before anything runs.
TEST_F(Engine1, RefusalsLeaveEverySequenceAsItWas) {
  const std::int32_t a = e->create(), b = e->create(), c = e->create();
  ASSERT_TRUE(e->feed({{a, {11, 12}}, {b, {13}}}));
  // Leaves 8192 - 8000 = 192 free positions. A feed of 193 is therefore one too many, and so are
  // 100 + 93 for the same sequence, which shows that the lengths of repeated entries are added up
  // before the limit is tested.
  ASSERT_TRUE(e->feed(c, ramp(8000)));
  const std::size_t passes = e->host().plans.size();
  ASSERT_EQ(e->model().context_max, 8192);
  // Ids run from 0 to V - 1, so V is the smallest id above the range and -1 the largest below it.
  const std::int32_t V = e->model().vocab_size;
  struct Case {
    std::vector<Engine::Feed> feeds;
    std::string error;
  };
  const Case cases[] = {
      {{{a, {20}}, {b, {21}}, {999, {22}}}, "feed: unknown sequence"},
      {{{a, {20}}, {999, {}}}, "feed: unknown sequence"},
      {{{a, {20}}, {c, ramp(193)}}, "The conversation is longer than this model's context allows."},
      {{{c, ramp(100)}, {c, ramp(93)}}, "The conversation is longer than this model's context allows."},
      {{{a, {20}}, {b, {21, -1}}}, "feed: token id -1 is outside the vocabulary"},
      {{{a, {V}}}, "feed: token id " + std::to_string(V) + " is outside the vocabulary"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    EXPECT_EQ(failure([&] { e->feed(k.feeds); }), k.error);
    // Runs after each refusal, so the lengths must still be those of the setup feeds: 2, 1 and
    // 8000.
    EXPECT_EQ(e->length(a), 2);
    EXPECT_EQ(e->length(b), 1);
    EXPECT_EQ(e->length(c), 8000);
    EXPECT_EQ(e->host().plans.size(), passes);
  }
  // Exactly context_max positions are allowed.
  EXPECT_TRUE(e->feed(c, ramp(192)));
  EXPECT_EQ(e->length(c), 8192);
}

TEST_F(Engine1, EmptyFeedsInterruptsAndOneWorkPerSequence) {
  const std::int32_t a = e->create(), b = e->create();
  // Taken before two feeds that have no tokens; both must still count as calls although neither
  // runs a pass.
  std::uint64_t g = e->gen();
  EXPECT_TRUE(e->feed(std::vector<Engine::Feed>{}));
  EXPECT_TRUE(e->feed({{a, {}}, {b, {}}}));
  EXPECT_EQ(e->gen(), g + 2);
  EXPECT_TRUE(e->host().plans.empty());

  // With the flag set no pass runs, and the named sequences lose what a
  // verification left for their next draw all the same.
  e->seq(a).has_drawn = true;
  e->seq(a).pending.tokens = {3};
  e->interrupt();
  EXPECT_FALSE(e->feed({{a, {1, 2}}}));
  EXPECT_TRUE(e->host().plans.empty());
  EXPECT_FALSE(e->seq(a).has_drawn);
  EXPECT_TRUE(e->seq(a).pending.tokens.empty());
  EXPECT_EQ(e->length(a), 0);
  // The sequence has length 0, which a step would normally refuse. With the flag set the call
  // returns no events instead of throwing, so the interrupt is looked at before that refusal.
  EXPECT_TRUE(e->step({{a, greedy(), 0}}).empty());
  // The flag stays set through the feed and the step above, so it has to be cleared explicitly
  // before passes run again.
  e->clear_interrupt();

  // A sequence named twice is fed its lists in order as one segment.
  ASSERT_TRUE(e->feed({{a, {1, 2}}, {b, {3}}, {a, {4}}}));
  ASSERT_EQ(e->host().plans.size(), 1u);
  const Plan& p = e->host().plans[0];
  // The second list for a is pulled forward to join the first, giving 1, 2, 4 and then b's 3. The
  // two segments end at rows 2 and 3, which are the rows that give logits.
  EXPECT_EQ(p.tokens, (std::vector<std::int32_t>{1, 2, 4, 3}));
  ASSERT_EQ(p.segments.size(), 2u);
  EXPECT_EQ(p.out_rows, (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(e->seq(a).tokens, (std::vector<std::int32_t>{1, 2, 4}));
}

// Load options of `folder` with a drafter of `slots` drafter slots.
struct WithDrafter {
  fixtures::TempDir dir;
  LoadOptions options;
  // Works on a copy of the folder's options, so the folder itself can still be used for an engine
  // without a drafter.
  WithDrafter(const Folder& folder, int slots) : options(folder.options()) {
    json::Value d = json::parse_or_null(R"({"weight_bytes":1000,"state_bytes":10})");
    d.set("slots", slots);
    testing::write_host_drafter(dir.path(), d);
    options.drafter = dir.path();
  }
};

TEST(GpuEngineFeed, DrafterSequencesCaptureAndIngestPerSegment) {
  const Folder f;
  const WithDrafter w(f, 2);
  TestEngine e(w.options);
  // Creation order matters: with two drafter slots the first two sequences get one and the third
  // gets a negative slot number.
  const std::int32_t a = e.create(), b = e.create(), c = e.create();
  ASSERT_GE(e.seq(a).draft_slot, 0);
  ASSERT_GE(e.seq(b).draft_slot, 0);
  ASSERT_LT(e.seq(c).draft_slot, 0);  // two drafter slots
  // The feed puts c first, so the first pass holds its 10 rows and 502 of a's 600. The second pass
  // holds a's other 98 rows and then b's 5, which is where the first-row values 10, 0 and 98 below
  // come from.
  ASSERT_TRUE(e.feed({{c, ramp(10)}, {a, ramp(600)}, {b, ramp(5)}}));
  ASSERT_EQ(e.host().plans.size(), 2u);
  EXPECT_TRUE(e.host().plans[0].capture);
  EXPECT_TRUE(e.host().plans[1].capture);
  const int da = e.seq(a).draft_slot, db = e.seq(b).draft_slot;
  // {drafter slot, position, rows, first row}: a spans both passes.
  const std::vector<std::array<int, 4>> want = {{da, 0, 502, 10}, {da, 502, 98, 0}, {db, 0, 5, 98}};
  // No entry belongs to c: its rows share a pass that captures, but without a drafter slot nothing
  // is ingested for it.
  EXPECT_EQ(e.host().ingests, want);
  e.host().ingests.clear();
  // The sequence without a drafter slot is again put first, so b's row has index 1 in the pass.
  // Its position is 5, right after the five tokens fed above.
  e.step({{c, greedy(), 0}, {b, greedy(), 0}});
  EXPECT_TRUE(e.host().plans.back().capture);
  EXPECT_EQ(e.host().ingests, (std::vector<std::array<int, 4>>{{db, 5, 1, 1}}));
}

// With an expert cache a feed's passes are collected and run as one list,
// unless a sequence has a drafter slot; a failing list restores them all.
TEST(GpuEngineFeed, CollectModeWithAnExpertCache) {
  HostSpec spec;
  spec.streams_experts = true;
  const Folder f(spec);
  const WithDrafter w(f, 1);
  TestEngine e(w.options);
  // The only drafter slot goes to the sequence created first, leaving a and b without one, as
  // collecting requires.
  const std::int32_t d = e.create(), a = e.create(), b = e.create();
  ASSERT_GE(e.seq(d).draft_slot, 0);
  ASSERT_LT(e.seq(a).draft_slot, 0);
  // The 1100 tokens make three passes of 512, 512 and 76 rows, yet run_passes is entered once for
  // the whole list.
  ASSERT_TRUE(e.feed({{a, ramp(700)}, {b, ramp(400)}}));
  EXPECT_EQ(e.host().run_passes_calls, 1);
  EXPECT_EQ(e.host().plans.size(), 3u);
  EXPECT_TRUE(e.seq(a).logits_ready && e.seq(b).logits_ready);
  EXPECT_EQ(e.host().history(e.seq(b).slot), ramp(400));
  ASSERT_TRUE(e.feed({{a, ramp(3)}, {d, ramp(3)}}));  // a drafter slot: pass by pass
  EXPECT_EQ(e.host().run_passes_calls, 1);
  EXPECT_EQ(e.host().plans.size(), 4u);

  // The feed below makes two passes, 512 and 98 rows, and this makes the second one fail. The
  // count is relative to the plans already recorded.
  e.host().fail_at = e.host().plans.size() + 2;
  EXPECT_EQ(failure([&] { e.feed({{a, ramp(600)}, {b, ramp(10)}}); }), "host model: the pass failed");
  // The length is back at 700 + 3, without the 512 rows of the pass that succeeded. When passes
  // are run one by one, earlier rows are kept instead.
  EXPECT_EQ(e.length(a), 703);
  EXPECT_EQ(e.length(b), 400);
  EXPECT_TRUE(e.seq(a).failed && e.seq(b).failed);
  e.check_slots();
}

// A failed pass leaves its sequences as they were before it, refused until
// they are cut back to a checkpoint; the passes before it keep their effect.
TEST_F(Engine1, FailedPassesRestoreAndRefuse) {
  const std::int32_t a = e->create(), b = e->create(), c = e->create();
  ASSERT_TRUE(e->feed({{a, ramp(4)}, {b, ramp(3)}}));
  // Both checkpoints are needed further down, where cutting back to them is what makes the failed
  // sequences usable again.
  e->checkpoint(a);
  e->checkpoint(b);
  const std::vector<std::int32_t> a_tokens = e->seq(a).tokens;
  const std::string refused = " was in a failed pass; cut it back to a checkpoint or release it";
  // Checks what a failed pass leaves behind: the length and token list agree, the logits are not
  // ready, and feed, step and fork all turn the sequence away. Feed and step throw, while fork
  // reports the refusal as -1.
  const auto check_failed = [&](std::int32_t s, std::int32_t length) {
    EXPECT_EQ(e->length(s), length);
    EXPECT_EQ(e->seq(s).tokens.size(), static_cast<std::size_t>(length));
    EXPECT_FALSE(e->seq(s).logits_ready);
    EXPECT_EQ(failure([&] { e->feed(s, {1}); }), "feed: sequence " + std::to_string(s) + refused);
    EXPECT_EQ(failure([&] { e->step({{s, greedy(), 0}}); }), "step: sequence " + std::to_string(s) + refused);
    EXPECT_EQ(e->fork(s), -1);
  };

  // c's 500 rows and 12 of a's run; the pass of a's last 8 and b's 2 fails.
  e->host().fail_at = e->host().plans.size() + 2;
  EXPECT_EQ(failure([&] { e->feed({{c, ramp(500)}, {a, ramp(20)}, {b, ramp(2)}}); }), "host model: the pass failed");
  // All of c's rows were in the first pass, so it keeps its new length and its logits and is not
  // marked as failed, although the same feed call threw.
  EXPECT_EQ(e->length(c), 500);
  EXPECT_TRUE(e->seq(c).logits_ready);
  check_failed(a, 16);  // its 12 rows of the first pass stay
  check_failed(b, 3);
  EXPECT_TRUE(std::equal(a_tokens.begin(), a_tokens.end(), e->seq(a).tokens.begin()));
  // Cut back to a checkpoint at the same length, a sequence runs again.
  ASSERT_TRUE(e->truncate(a, 4));
  EXPECT_TRUE(e->seq(a).logits_ready);
  EXPECT_FALSE(e->seq(a).failed);
  // The sequence already has length 3, so nothing is removed. The cut is still needed, because it
  // clears the failed mark.
  EXPECT_EQ(e->truncate_nearest(b, 3), 3);
  EXPECT_FALSE(e->seq(b).failed);
  // The model's history for the slot must be shortened as well; a cut that only touched the
  // engine's token list would leave the 12 extra rows here.
  EXPECT_EQ(e->host().history(e->seq(a).slot), a_tokens);

  // A step whose pass fails: its sequences keep their lengths and tokens.
  std::vector<StepRequest> q = {{a, greedy(), 0}, {b, greedy(), 0}};
  std::vector<std::int32_t> more;
  // Nine more sequences bring the step to eleven requests, so the failure is checked for a whole
  // batch.
  for (int i = 0; i < 9; ++i) more.push_back(e->create());
  for (std::int32_t s : more) ASSERT_TRUE(e->feed(s, ramp(3, s)));
  for (std::int32_t s : more) q.push_back({s, greedy(), 0});
  // Cycles through the eleven requests twice more, 33 in all. The first repeat, at index 11, is a,
  // which is why the error names that sequence.
  for (int i = 0; i < 22; ++i) q.push_back(q[static_cast<std::size_t>(i % 11)]);  // named twice
  EXPECT_EQ(failure([&] { e->step(q); }), "step: sequence " + std::to_string(a) + " is named twice");
  // Keeps the eleven distinct requests, so the next step passes validation and reaches the pass
  // that is set to fail.
  q.resize(11);
  e->host().fail_at = e->host().plans.size() + 1;
  EXPECT_EQ(failure([&] { e->step(q); }), "host model: the pass failed");
  for (std::int32_t s : more) check_failed(s, 3);
  check_failed(a, 4);
  // A sequence marked as failed can be released without being cut back first.
  e->release(a);
  e->check_slots();
}

// --- The decode step -------------------------------------------------------------------

TEST_F(Engine1, StepRefusalsAndCounters) {
  const std::int32_t V = e->model().vocab_size;
  // Left without any tokens on purpose, so it has no logits for a step to draw from.
  const std::int32_t fresh = e->create(), a = e->create();
  ASSERT_TRUE(e->feed(a, {1, 2, 3}));
  Sampling forced = greedy();
  forced.forced = V;
  struct Case {
    std::vector<StepRequest> q;
    std::string error;
  };
  // The last case breaks two rules at once, a repeated sequence and a forced id outside the
  // vocabulary. It expects the vocabulary message, which pins down the order of those two checks.
  const Case cases[] = {
      {{{a, greedy(), 0}, {999, greedy(), 0}}, "step: unknown sequence"},
      {{{a, greedy(), 0}, {fresh, greedy(), 0}}, "step: sequence has nothing to continue from"},
      {{{a, greedy(), 0}, {a, greedy(), 0}}, "step: sequence " + std::to_string(a) + " is named twice"},
      {{{a, greedy(), 0}, {a, forced, 0}}, "step: token id " + std::to_string(V) + " is outside the vocabulary"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    EXPECT_EQ(failure([&] { e->step(k.q); }), k.error);
    EXPECT_EQ(e->length(a), 3);
    // The one plan is the setup feed; a refused step must not add another, even when its first
    // request was valid.
    EXPECT_EQ(e->host().plans.size(), 1u);
  }
  const std::uint64_t g = e->gen();
  EXPECT_TRUE(e->step({}).empty());
  EXPECT_EQ(e->gen(), g + 1);
  // Counters are compared as differences, because the setup feed has already moved some of them.
  const EngineStats before = e->stats();
  const auto events = e->step({{a, greedy(), 0}});
  ASSERT_EQ(events.size(), 1u);
  const EngineStats st = e->stats();
  EXPECT_EQ(st.decode_passes - before.decode_passes, 1);
  EXPECT_EQ(st.decode_rows - before.decode_rows, 1);
  EXPECT_EQ(st.tokens_sampled - before.tokens_sampled, 1);
  EXPECT_GT(st.step_seconds, before.step_seconds);
  // The drawn token is fed in the same step: it is appended to the sequence and entered in the
  // seen set that the presence penalty uses.
  EXPECT_EQ(e->seq(a).tokens.back(), events[0].token);
  EXPECT_EQ(e->seq(a).seen.count(events[0].token), 1u);
}

TEST(GpuEngineStep, ContextLimit) {
  const Folder f;
  LoadOptions o = f.options();
  // Lowers the limit through the load options. Feeding 2047 tokens then leaves one position, the
  // first step takes it, and the second step is refused with the length still at 2048.
  o.context = 2048;
  TestEngine e(o);
  ASSERT_EQ(e.model().context_max, 2048);
  const std::int32_t a = e.create();
  ASSERT_TRUE(e.feed(a, ramp(2047)));
  EXPECT_EQ(e.step({{a, greedy(), 0}}).size(), 1u);
  EXPECT_EQ(failure([&] { e.step({{a, greedy(), 0}}); }), "The answer reached this model's context limit.");
  EXPECT_EQ(e.length(a), 2048);
}

// A grammar constrains the step's draws (and refuses a forced token it does
// not allow); the tokens it takes advance the sequence's track.
TEST_F(Engine1, GrammarConstrainedSteps) {
  const std::int32_t a = e->create();
  ASSERT_TRUE(e->feed(a, {1, 2, 3}));
  Sampling p;
  p.seed = 3;
  p.grammar = compile_grammar("root ::= [ab]+ \"c\"\n", "root");
  // Up to the end token the grammar allows after its "c", the text is [ab]+c.
  std::string text;
  bool ended = false;
  for (int i = 0; i < 6 && !ended; ++i) {
    const auto ev = e->step({{a, p, 0}});
    ASSERT_EQ(ev.size(), 1u);
    const auto& ends = e->model().end_tokens;
    // The end token closes the answer and has no place in the text, so it stops the loop before
    // its bytes are appended.
    ended = std::find(ends.begin(), ends.end(), ev[0].token) != ends.end();
    if (!ended) text += e->tokenizer().token_bytes(ev[0].token);
  }
  ASSERT_FALSE(text.empty());
  // With the text abc and the end token reached, the first character outside a and b is at index
  // 2, which is size - 1. That proves the c comes last and occurs once.
  EXPECT_EQ(text.find_first_not_of("ab"), ended ? text.size() - 1 : std::string::npos) << text;
  if (ended) {
    EXPECT_EQ(text.back(), 'c') << text;
  }
  // Searches the vocabulary for the token whose bytes are exactly x, giving -1 when there is none.
  // The assertion after it keeps -1 from being used as a forced token.
  const std::int32_t x = [&] {
    for (std::int32_t t = 0; t < e->model().vocab_size; ++t) {
      if (e->tokenizer().token_bytes(t) == "x") return t;
    }
    return -1;
  }();
  ASSERT_GE(x, 0);
  // A new sequence starts at the beginning of the grammar, where only a or b can come next, so
  // forcing x has to be refused whatever the loop above drew.
  const std::int32_t b = e->create();
  ASSERT_TRUE(e->feed(b, {1, 2, 3}));
  Sampling forced = p;
  forced.forced = x;
  EXPECT_EQ(failure([&] { e->step({{b, forced, 0}}); }), "step: the forced token is not allowed by the grammar");
  EXPECT_EQ(e->length(b), 3);
}

// Sampling's edge cases on a row the test writes: candidates 100 (logit 3),
// 101 (2), 102 (2), 103 (1), full row 0 elsewhere except 200 (2.5).
struct Row : Engine1 {
  std::int32_t a = 0;
  int slot = 0;
  // The base SetUp creates the engine and must run first. Feeding one token gives the sequence a
  // slot with ready logits, which write then replaces.
  void SetUp() override {
    Engine1::SetUp();
    a = e->create();
    ASSERT_TRUE(e->feed(a, {1}));
    slot = e->seq(a).slot;
    write({{100, 3.0f}, {101, 2.0f}, {102, 2.0f}, {103, 1.0f}});
  }
  // Overwrites the slot's full row, its candidate list and its statistics together. The list must
  // start with its highest logit, since max_logit is taken from the first entry; the row outside
  // the list is 0 apart from token 200.
  void write(const std::vector<TextModel::Cand>& cands) {
    float* l = e->host().row_logits(slot);
    std::fill(l, l + e->model().vocab_size, 0.0f);
    l[200] = 2.5f;
    for (const TextModel::Cand& c : cands) l[c.token] = c.logit;
    RowStats& st = e->host().row_stats(slot);
    st.max_logit = cands.empty() ? 2.5f : cands[0].logit;
    // A fixed value rather than the true normalizer of the row, so expected log probabilities are
    // simply logit - 6: token 100 gives 3 - 6 = -3.
    st.log_norm = 6.0f;
    st.entropy = 1.5f;
    st.count = static_cast<std::uint32_t>(cands.size());
    // Stored out of order: sampling sorts them itself.
    for (std::size_t i = 0; i < cands.size(); ++i) e->host().row_cands(slot)[i] = cands[cands.size() - 1 - i];
  }
  // Samples directly from the written row without a step, so no pass replaces the row and a test
  // can draw from it repeatedly.
  TokenEvent draw(const Sampling& p) { return e->sample(a, e->seq(a), p, slot, nullptr); }
};

TEST_F(Row, Draws) {
  const std::int32_t V = e->model().vocab_size;
  struct Case {
    const char* name;
    std::function<void(Sampling&)> set;
    std::int32_t token;   // -2: any
    // Zero for greedy and forced draws and one for a random draw, even if top_k or top_p leaves a
    // single candidate. The count matters because a sequence's later draws depend on how far its
    // generator has moved.
    int outputs;          // generator outputs used
    std::string error;
  };
  // In the penalty case token 100 has been seen, so its 3 drops to 1.5. The highest is then 2,
  // shared by 101 and 102, and the lower id wins. With all four candidates banned, 200 wins with
  // 2.5, although it appears only in the full row.
  const Case cases[] = {
      {"greedy", [](Sampling& p) { p.temperature = 0; }, 100, 0, ""},
      {"top_k 1", [](Sampling& p) { p.top_k = 1; }, 100, 1, ""},
      {"top_p 0 keeps one", [](Sampling& p) { p.top_p = 0; p.top_k = 0; }, 100, 1, ""},
      {"equal logits by lower id", [](Sampling& p) { p.temperature = 0; p.banned = list({100}); }, 101, 0, ""},
      {"penalty", [](Sampling& p) { p.temperature = 0; p.presence_penalty = 1.5f; }, 101, 0, ""},
      {"all GPU candidates banned: the full row", [&](Sampling& p) {
         p.temperature = 0; p.banned = list({100, 101, 102, 103}); }, 200, 0, ""},
      {"allowed from the full row", [](Sampling& p) { p.temperature = 0; p.allowed = list({7, 200, 100}); }, 100, 0, ""},
      {"allowed out of range", [&](Sampling& p) { p.allowed = list({-1, V}); }, -2, 0, "No token is allowed here."},
      {"forced though banned", [](Sampling& p) { p.forced = 103; p.banned = list({103}); }, 103, 0, ""},
      {"forced outside allowed", [](Sampling& p) { p.forced = 7; p.allowed = list({100}); }, 7, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Sampling p;
    k.set(p);
    // The copy is taken before the draw and then advanced by the expected number of outputs.
    // Equality afterwards shows that sampling used exactly that many.
    std::mt19937_64 copy = e->seq(a).rng;
    // Reset for each case, so that the penalty applies to token 100 alone and no earlier draw has
    // an influence.
    e->seq(a).seen = {100};
    if (!k.error.empty()) {
      EXPECT_EQ(failure([&] { draw(p); }), k.error);
      // A refused draw has no event to compare, so the placeholder token -2 is not used as an
      // index below.
      continue;
    }
    const TokenEvent ev = draw(p);
    EXPECT_EQ(ev.token, k.token);
    EXPECT_EQ(ev.seq, a);
    copy.discard(static_cast<unsigned long long>(k.outputs));
    EXPECT_TRUE(copy == e->seq(a).rng);
    EXPECT_EQ(ev.logit, e->host().row_logits(slot)[k.token]);
    EXPECT_EQ(ev.logprob, ev.logit - 6.0f);
    EXPECT_EQ(ev.entropy, 1.5f);
    EXPECT_EQ(ev.log_norm, 6.0f);
    // The margin describes the row and not the chosen token: it is 3 - 2 = 1 in each case, even
    // when a ban or a forced token leads elsewhere.
    EXPECT_EQ(ev.margin, 1.0f);
  }
}

TEST_F(Row, SignalsAndReadOuts) {
  const std::int32_t V = e->model().vocab_size;
  struct Case {
    std::vector<TextModel::Cand> cands;
    std::int32_t token;
    float logit, margin;
  };
  // The margin is the distance between the two highest candidates, limited to 16. Logits 30 and 3
  // differ by 27 and report 16, and a single candidate reports 16 too.
  const Case cases[] = {
      {{{100, 3.0f}}, 100, 3.0f, 16.0f},                     // one candidate
      {{{100, 3.0f}, {101, 3.0f}}, 101, 3.0f, 0.0f},         // two share the highest
      {{{100, 30.0f}, {101, 3.0f}}, 200, 2.5f, 16.0f},       // capped; the token from the full row
      {{{100, 3.0f}, {101, 2.0f}}, V, 0.0f, 1.0f},           // outside the vocabulary
      {{{100, 3.0f}, {101, 2.0f}}, -1, 0.0f, 1.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.token);
    write(k.cands);
    TokenEvent ev;
    ev.token = k.token;
    e->set_signals(ev, slot);
    EXPECT_EQ(ev.logit, k.logit);
    EXPECT_EQ(ev.logprob, k.token >= 0 && k.token < V ? k.logit - 6.0f : 0.0f);
    EXPECT_EQ(ev.margin, k.margin);
    EXPECT_EQ(ev.entropy, 1.5f);
    Sampling p;
    p.forced = k.token;
    // The id V passes through here as well: sample returns it with a logit of 0. The range check
    // that refuses such an id is made in step.
    if (k.token >= 0) {
      const TokenEvent forced = draw(p);
      EXPECT_EQ(forced.token, k.token);
      EXPECT_EQ(forced.logit, k.logit);
    }
  }
  // Three candidates tie at 2 and are written with 103 ahead of 102, so the expected order 101,
  // 102, 103 can only come from sorting ties by id.
  write({{100, 3.0f}, {101, 2.0f}, {103, 2.0f}, {102, 2.0f}});
  EXPECT_EQ(e->logit(a, 200), 2.5f);
  // An id outside the vocabulary or an unknown sequence reads as negative infinity instead of
  // raising an error.
  EXPECT_EQ(e->logit(a, -1), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(e->logit(a, V), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(e->logit(999, 1), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(e->candidates(a, 0).empty());
  // Asking for more than the row holds returns the four there are; the count is an upper limit.
  const auto c = e->candidates(a, 500);
  ASSERT_EQ(c.size(), 4u);
  const std::int32_t order[] = {100, 101, 102, 103};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c[static_cast<std::size_t>(i)].token, order[i]);
  EXPECT_EQ(c[0].logprob, -3.0f);
  EXPECT_EQ(e->candidates(a, 2).size(), 2u);
  EXPECT_TRUE(e->candidates(e->create(), 5).empty());  // not fed
  std::vector<float> out;
  EXPECT_FALSE(e->hidden_state(a, out));  // the host family keeps no hidden rows
  EXPECT_FALSE(e->tap_state(a, 0, out));
}

// A pre-drawn event is returned once, with the requesting sequence's id (a
// fork copies its source's), and dropped for a draw it cannot answer.
TEST_F(Row, PreDrawnEventsAndPendingExclusions) {
  TokenEvent drawn;
  drawn.seq = a;
  // A greedy draw from this row would give 100, so getting 103 back proves that the planted event
  // was used.
  drawn.token = 103;
  e->seq(a).has_drawn = true;
  e->seq(a).drawn = drawn;
  const std::int32_t f = e->fork(a);
  ASSERT_GT(f, 0);
  // The first call hands out the copied event and the second has to draw afresh. Both must carry
  // the fork's id, though the copied event was stored with its source's.
  EXPECT_EQ(e->sample(f, e->seq(f), greedy(), e->seq(f).slot, nullptr).seq, f);
  EXPECT_EQ(e->sample(f, e->seq(f), greedy(), e->seq(f).slot, nullptr).seq, f);
  EXPECT_FALSE(e->seq(f).has_drawn);
  EXPECT_EQ(draw(greedy()).token, 103);
  // Only the flag is raised again; the stored event still holds 103. A request that forces 101
  // cannot use it, so the event is dropped and the forced token returned.
  e->seq(a).has_drawn = true;
  Sampling forced = greedy();
  forced.forced = 101;
  EXPECT_EQ(draw(forced).token, 101);
  EXPECT_FALSE(e->seq(a).has_drawn);

  // Exclusions: only with a temperature, only for a matching sampling; all
  // the mass excluded draws over everything.
  Sampling p;
  // Keeps 100 and 101, since 102 ties with 101 and has the higher id. Excluding 100 then leaves
  // only 101, while excluding both would leave nothing and so falls back to both.
  p.top_k = 2;
  p.top_p = 1;
  struct Case {
    std::vector<std::int32_t> tokens;
    Sampling sampling;
    std::vector<std::int32_t> possible;
  };
  Sampling other = p;
  // Any difference in the settings makes the stored exclusions not apply, so with this sampling
  // token 100 stays possible.
  other.top_k = 3;
  const Case cases[] = {
      {{100}, p, {101}},
      {{100}, other, {100, 101}},
      {{100, 101}, p, {100, 101}},
  };
  for (const Case& k : cases) {
    for (int i = 0; i < 20; ++i) {
      // Planted again for every draw, because a draw clears the exclusions whether or not they
      // were applied. The draws are random, so each case is repeated and every result must be in
      // the possible set.
      e->seq(a).pending = {k.tokens, k.sampling};
      const std::int32_t t = draw(p).token;
      EXPECT_NE(std::find(k.possible.begin(), k.possible.end(), t), k.possible.end()) << t;
      EXPECT_TRUE(e->seq(a).pending.tokens.empty());
    }
  }
}

// --- Drawn streams against the independent reference ---------------------------------

json::Value run_reference(const json::Value& input) {
  // Lives until the function returns, so the input file is still there while the script reads it.
  fixtures::TempDir dir;
  const std::string path = dir.path() + "/draws.json";
  // The stream is a temporary destroyed at the end of this statement, which flushes and closes the
  // file before the script starts.
  std::ofstream(path) << input.dump();
  const std::string cmd = std::string(KELVO_PYTHON) + " " KELVO_SAMPLING_REFERENCE " '" + path + "'";
  // If popen fails the pointer is null: the loop below is skipped, and the pclose deleter runs
  // only for a non-null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), &::pclose);
  std::string out;
  char buf[4096];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0;) out.append(buf, n);
  // Without usable output the result is not an object, which the caller checks before it compares
  // any stream.
  return json::parse_or_null(out);
}

TEST_F(Engine1, DrawnStreamsEqualTheReference) {
  struct Setting {
    float temperature, top_p, min_p, penalty;
    std::int32_t top_k;
    std::uint64_t seed;
    bool banned, excluded;
  };
  // Per stream a schedule of settings, one per step; seeds change and change back.
  const std::vector<std::vector<Setting>> schedules = {
      {{0.0f, 1.0f, 0.0f, 0.0f, 0, 7, false, false}},
      {{0.7f, 0.8f, 0.0f, 0.0f, 20, 7, false, false}},
      {{1.0f, 1.0f, 0.0f, 0.0f, 5, 42, false, false}},
      {{1.3f, 0.95f, 0.0f, 0.0f, 0, 42, false, false}},
      {{0.9f, 1.0f, 0.3f, 0.0f, 0, 7, false, false}},
      {{0.8f, 0.9f, 0.05f, 1.0f, 40, 9, false, false}},
      {{0.8f, 1.0f, 0.0f, -0.5f, 0, 9, true, false}},
      {{1.0f, 1.0f, 0.0f, 0.0f, 3, 11, false, true}},
  };
  const std::int32_t steps = 24;
  std::vector<std::int32_t> ids;
  std::vector<std::vector<std::int32_t>> got(schedules.size());
  for (std::size_t k = 0; k < schedules.size(); ++k) {
    const std::int32_t id = e->create();
    ids.push_back(id);
    ASSERT_TRUE(e->feed(id, ramp(5, static_cast<std::int32_t>(k))));
    // The script receives the same 1000 + k as first, so both sides start from one known generator
    // state.
    e->seq(id).rng.seed(1000 + k);
  }
  // Holds one list per stream, so its size must follow the number of schedules.
  json::Value draws_of[8];
  for (auto& d : draws_of) d = json::Value::array();
  for (std::int32_t i = 0; i < steps; ++i) {
    std::vector<StepRequest> q;
    for (std::size_t k = 0; k < schedules.size(); ++k) {
      const Setting& s = schedules[k][0];
      metal::Seq& seq = e->seq(ids[k]);
      Sampling p;
      p.temperature = s.temperature;
      p.top_k = s.top_k;
      p.top_p = s.top_p;
      p.min_p = s.min_p;
      p.presence_penalty = s.penalty;
      // Seeds: on for 8 steps, 0 (keep) for 4, changed for 4, back again.
      p.seed = i < 8 ? s.seed : i < 12 ? 0 : i < 16 ? s.seed + 1 : s.seed;
      json::Value d = json::Value::object();
      json::Value cands = json::Value::array();
      // The candidates and the seen set are recorded before the step, because the step draws from
      // this row and then runs a pass that changes both.
      const RowStats& rs = *e->host().stats(seq.slot);
      for (std::uint32_t c = 0; c < rs.count; ++c) {
        json::Value pair = json::Value::array();
        pair.push(e->host().cands(seq.slot)[c].token);
        pair.push(static_cast<double>(e->host().cands(seq.slot)[c].logit));
        cands.push(pair);
      }
      d.set("cands", cands);
      json::Value seen = json::Value::array();
      for (std::int32_t t : seq.seen) seen.push(t);
      d.set("seen", seen);
      json::Value banned = json::Value::array();
      if (s.banned) {
        std::vector<std::int32_t> b;
        // Bans every third listed candidate, at indices 0, 3, 6 and so on, so the bans fall on
        // tokens that could really be drawn.
        for (std::uint32_t c = 0; c < rs.count; c += 3) b.push_back(e->host().cands(seq.slot)[c].token);
        for (std::int32_t t : b) banned.push(t);
        p.banned = list(b);
      }
      d.set("banned", banned);
      json::Value excluded = json::Value::array();
      if (s.excluded) {
        // What a verification would leave: the row's first listed candidate.
        const std::int32_t t = e->host().cands(seq.slot)[0].token;
        // Stored with p as it stands once all its settings are filled in. The exclusion applies
        // only if the request's sampling matches, so changing p after this point would turn it
        // off.
        seq.pending = {{t}, p};
        excluded.push(t);
      }
      d.set("excluded", excluded);
      d.set("temperature", static_cast<double>(s.temperature));
      d.set("top_k", s.top_k);
      d.set("top_p", static_cast<double>(s.top_p));
      d.set("min_p", static_cast<double>(s.min_p));
      d.set("presence_penalty", static_cast<double>(s.penalty));
      // The seed of this particular step is recorded, including the 0 of steps 8 to 11, because
      // the script has to follow the same changes.
      d.set("seed", p.seed);
      draws_of[k].push(d);
      q.push_back({ids[k], p, 0});
    }
    const auto events = e->step(q);
    ASSERT_EQ(events.size(), q.size());
    // Relies on step returning its events in the order of the requests.
    for (std::size_t k = 0; k < q.size(); ++k) got[k].push_back(events[k].token);
  }
  json::Value streams = json::Value::array();
  for (std::size_t k = 0; k < schedules.size(); ++k) {
    json::Value st = json::Value::object();
    st.set("id", ids[k]);
    st.set("first", static_cast<std::uint64_t>(1000 + k));
    st.set("draws", draws_of[k]);
    streams.push(st);
  }
  json::Value input = json::Value::object();
  input.set("streams", streams);
  const json::Value want = run_reference(input);
  ASSERT_TRUE(want.is_object()) << "the reference script failed";
  for (std::size_t k = 0; k < schedules.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<std::int32_t> w;
    // An entry that is not an integer becomes -1, which is no valid token id, so it shows up as a
    // difference between the streams.
    for (std::size_t i = 0; i < want["tokens"][k].size(); ++i) w.push_back(static_cast<std::int32_t>(want["tokens"][k][i].as_int(-1)));
    EXPECT_EQ(got[k], w);
  }
  // Two sequences under one seed draw different streams.
  EXPECT_NE(got[0], got[1]);
}

// --- Chunked prefill ---------------------------------------------------------------------

TEST_F(Engine1, ChunksOneFeedAndForcedStepsGiveTheSameRow) {
  // Longer than two 512-row passes, so feeding it in one call makes the engine split it as well.
  const std::vector<std::int32_t> prompt = ramp(1100, 3);
  std::vector<std::vector<std::uint8_t>> rows;
  // Copies the bytes of the sequence's row, so it has to be called before the sequence is
  // released.
  const auto row_of = [&](std::int32_t id) {
    return testing::row_bytes(e->host(), e->seq(id).slot, e->model().vocab_size);
  };

  // A chunk of 7 gives 157 full feeds and a last one of a single token; 512 gives 512, 512 and 76,
  // the same cuts the engine makes for the whole prompt.
  for (std::size_t chunk : {1ul, 7ul, 512ul, prompt.size()}) {
    SCOPED_TRACE(chunk);
    const std::int32_t id = e->create();
    for (std::size_t i = 0; i < prompt.size(); i += chunk) {
      const std::size_t n = std::min(chunk, prompt.size() - i);
      ASSERT_TRUE(e->feed(id, std::vector<std::int32_t>(prompt.begin() + static_cast<std::ptrdiff_t>(i),
                                                        prompt.begin() + static_cast<std::ptrdiff_t>(i + n))));
    }
    rows.push_back(row_of(id));
    e->release(id);
  }
  const std::int32_t id = e->create();
  // A step needs logits to continue from, so the first token is fed and the other 1099 are forced
  // one step at a time.
  ASSERT_TRUE(e->feed(id, {prompt[0]}));
  for (std::size_t i = 1; i < prompt.size(); ++i) {
    Sampling p = greedy();
    p.forced = prompt[i];
    ASSERT_EQ(e->step({{id, p, 0}})[0].token, prompt[i]);
  }
  rows.push_back(row_of(id));
  EXPECT_EQ(e->seq(id).tokens, prompt);
  // Compares raw bytes with no tolerance, so the way a prompt is split may not change even the
  // last bit of a row.
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_TRUE(rows[i] == rows[0]) << i;
}

// Eight sequences stepped together draw what each draws alone (a fork with
// its source's generator state, stepped by itself).
TEST(GpuEngineStep, BatchedStepsEqualSingleOnes) {
  const Folder f;
  LoadOptions o = f.options();
  // Eight sequences and their eight forks exist at the same time.
  o.max_sequences = 16;
  TestEngine e(o);
  std::vector<std::int32_t> ids, forks;
  for (int k = 0; k < 8; ++k) {
    ids.push_back(e.create());
    ASSERT_TRUE(e.feed(ids.back(), ramp(20, k)));
    forks.push_back(e.fork(ids.back()));
    // The comparison depends on both generators starting in the same state, so the fork's is set
    // explicitly.
    e.seq(forks.back()).rng = e.seq(ids.back()).rng;
  }
  const Sampling p;  // temperature 0.7, top_k 20, top_p 0.8, no seed
  std::vector<std::vector<std::int32_t>> together(8), alone(8);
  for (int i = 0; i < 12; ++i) {
    std::vector<StepRequest> q;
    for (std::int32_t id : ids) q.push_back({id, p, 0});
    const auto ev = e.step(q);
    for (std::size_t k = 0; k < 8; ++k) together[k].push_back(ev[k].token);
  }
  // The forks run only after the batch is done, one request per step. Equal streams mean that
  // neighbours in a pass affect neither the rows nor the generator of a sequence.
  for (std::size_t k = 0; k < 8; ++k) {
    for (int i = 0; i < 12; ++i) alone[k].push_back(e.step({{forks[k], p, 0}})[0].token);
    EXPECT_EQ(together[k], alone[k]) << k;
  }
}

}  // namespace
}  // namespace kelvo
