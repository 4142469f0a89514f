/*
 * Checks the mock engine from construction through sequence slots, checkpoints, resuming, feeding,
 * pacing and statistics. Apart from the factory tests, engines come from make_test_engine;
 * sequences are created and fed, the operation under test runs, and then lengths, checkpoint
 * positions, counters or error texts are compared. Table tests build a fresh engine for each row,
 * so ids and counters start from zero every time. Pacing tests share a FakeClock with the engine:
 * waits are added up rather than spent, and its sleep hook can raise an interrupt at a chosen
 * moment.
 */
#include "engine/mock/mock_engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/mock/mock_engine_testing.h"

namespace kelvo::mock {
namespace {

using Tokens = std::vector<std::int32_t>;

// Builds n token ids that cycle through 100 consecutive values: with the default start they stay
// within 300 to 399, inside the default vocabulary of 519, however long the list is. An n of 0
// gives an empty list.
Tokens count_up(std::int32_t n, std::int32_t from = 300) {
  Tokens t;
  for (std::int32_t i = 0; i < n; ++i) t.push_back(from + i % 100);
  return t;
}


TEST(MockFactory, DefaultEngine) {
  for (const char* text : {"", "{}", "not json"}) {
    SCOPED_TRACE(text);
    std::unique_ptr<Engine> e = make_mock_engine(text, nullptr);
    const ModelInfo& m = e->model();
    EXPECT_EQ(m.id, "mock");
    EXPECT_EQ(m.arch, "mock");
    EXPECT_EQ(m.display_name, "Mock model");
    EXPECT_EQ(m.vocab_size, 519);
    EXPECT_EQ(e->tokenizer().vocab_size(), 519);
    EXPECT_EQ(m.hidden_size, 64);
    EXPECT_EQ(m.layers, 2);
    EXPECT_EQ(m.context_max, 8192);
    EXPECT_EQ(m.max_sequences, 12);
    EXPECT_EQ(m.end_tokens, (Tokens{258, 256}));
    EXPECT_EQ(e->device().name, "Mock device");
    EXPECT_EQ(e->device().memory_bytes, 17179869184ULL);
    EXPECT_EQ(e->device().working_set_bytes, 12884901888ULL);
    EXPECT_TRUE(e->device().unified_memory);
    EXPECT_EQ(e->feed_rows(), 512);
    EXPECT_EQ(e->free_sequences(), 12);
    for (std::int32_t i = 0; i < 12; ++i) EXPECT_EQ(e->create(), i);
    EXPECT_EQ(e->create(), -1);
    EXPECT_EQ(e->free_sequences(), 0);
  }
}

TEST(MockFactory, FittedSizes) {
  struct Row {
    const char* options;
    std::int32_t context_max, max_sequences, vocab;
  };
  // A fitted value takes effect only between 0 and the plain limit: 4096 replaces 8192, while
  // 9000, -1 and 20 sequences against 12 are ignored. The vocabulary depends on options too:
  // vision adds 3 entries (519 to 522), and another reply text changes the size to 513.
  const Row table[] = {
      {R"({"fit_context": 4096})", 4096, 12, 519},
      {R"({"fit_context": 9000})", 8192, 12, 519},
      {R"({"context": 100, "fit_context": -1})", 100, 12, 519},
      {R"({"fit_sequences": 3})", 8192, 3, 519},
      {R"({"fit_sequences": 20})", 8192, 12, 519},
      {R"({"max_sequences": 0})", 8192, 0, 519},
      {R"({"vision": true})", 8192, 12, 522},
      {R"({"reply": "the"})", 8192, 12, 513},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.options);
    std::unique_ptr<Engine> e = make_mock_engine(row.options, nullptr);
    EXPECT_EQ(e->model().context_max, row.context_max);
    EXPECT_EQ(e->model().max_sequences, row.max_sequences);
    EXPECT_EQ(e->model().vocab_size, row.vocab);
    EXPECT_EQ(e->free_sequences(), row.max_sequences);
    if (row.max_sequences == 0) {
      EXPECT_EQ(e->create(), -1);
    }
  }
}

TEST(MockSlots, CreateReleaseRetainAndEvict) {
  auto e = make_test_engine(R"({"max_sequences": 3})");
  EXPECT_EQ(e->create(), 0);
  EXPECT_EQ(e->create(), 1);
  EXPECT_EQ(e->create(), 2);
  EXPECT_EQ(e->create(), -1);
  ASSERT_TRUE(e->feed(1, {5, 6}));
  e->retain(1);
  e->retain(0);
  EXPECT_EQ(e->retained(), 2);
  // Retained sequences count as free because create and fork may evict them.
  EXPECT_EQ(e->free_sequences(), 2);
  // A retained sequence is not a caller's: queries throw, release ignores it.
  EXPECT_EQ(error_of([&] { e->length(1); }), "mock: bad sequence");
  Tokens out;
  EXPECT_FALSE(e->tokens(1, out));
  e->release(1);
  EXPECT_EQ(e->retained(), 2);
  // The least recently retained goes first.
  EXPECT_EQ(e->create(), 1);
  EXPECT_EQ(e->length(1), 0);
  EXPECT_EQ(e->stats().retained_evicted, 1);
  // A fork needs an id just as create does, so it evicts the remaining retained sequence, 0. The
  // next fork finds 0, 1 and 2 all in use and returns -1.
  EXPECT_EQ(e->fork(2), 0);
  EXPECT_EQ(e->stats().retained_evicted, 2);
  EXPECT_EQ(e->fork(2), -1);
  e->release(0);
  e->release(0);  // unknown ids are ignored
  EXPECT_EQ(e->create(), 0);
  EXPECT_EQ(error_of([&] { e->fork(7); }), "mock: bad sequence");
  EXPECT_EQ(error_of([&] { e->length(-1); }), "mock: bad sequence");
}

TEST(MockSlots, ForkCopiesTokensButNotCheckpoints) {
  auto e = make_test_engine("{}");
  const std::int32_t a = e->create();
  ASSERT_TRUE(e->feed(a, {1, 2, 3}));
  ASSERT_TRUE(e->checkpoint(a));
  const std::int32_t b = e->fork(a);
  Tokens out;
  ASSERT_TRUE(e->tokens(b, out));
  EXPECT_EQ(out, (Tokens{1, 2, 3}));
  EXPECT_TRUE(e->checkpoints(b).empty());
  ASSERT_TRUE(e->feed(b, {4}));
  EXPECT_EQ(e->length(a), 3);
  EXPECT_EQ(sequences(*e).size(), 2u);
  EXPECT_EQ(sequences(*e)[1], (std::pair<std::int32_t, Tokens>{b, {1, 2, 3, 4}}));
}

TEST(MockSlots, DraftSlots) {
  auto e = make_test_engine(R"({"speculate": 2, "draft_slots": 1, "max_sequences": 4})");
  const std::int32_t a = e->create();
  const std::int32_t b = e->create();
  // The single draft slot goes to the first sequence created. An unknown id answers false here
  // instead of throwing.
  EXPECT_TRUE(e->can_speculate(a));
  EXPECT_FALSE(e->can_speculate(b));
  EXPECT_FALSE(e->can_speculate(99));
  const std::int32_t c = e->fork_speculative(a);  // no slot free and none retained
  EXPECT_FALSE(e->can_speculate(c));
  EXPECT_EQ(e->fork_speculative(b), 3);           // a source without a slot passes none on
  EXPECT_FALSE(e->can_speculate(3));
  // Giving 3 back leaves an unused id, so the create below can take it without evicting a; what a
  // loses is then just its draft slot.
  e->release(3);
  e->retain(a);
  EXPECT_TRUE(e->can_speculate(a));               // a retained sequence keeps its slot
  const std::int32_t d = e->create();             // and loses it to a new sequence
  EXPECT_TRUE(e->can_speculate(d));
  EXPECT_FALSE(e->can_speculate(a));
  e->end_speculation(d);
  EXPECT_FALSE(e->can_speculate(d));
  EXPECT_TRUE(e->invariants_hold());

  // With draft_slots left at 0 the number of slots is not limited, but speculation stays off while
  // speculate is 0, whatever draft_slots says.
  auto all = make_test_engine(R"({"speculate": 2})");
  EXPECT_TRUE(all->can_speculate(all->create()));
  auto off = make_test_engine(R"({"draft_slots": 3})");
  EXPECT_FALSE(off->can_speculate(off->create()));
}

// Checkpoint scenarios on one sequence: each row runs its steps and checks
// the positions left, the drop counter and the last answer.
TEST(MockCheckpoints, Scenarios) {
  // kFeed appends arg tokens, kPlain and kKeep take a checkpoint at the current length and ignore
  // arg, and kBudget sets the budget to arg bytes.
  enum Op { kFeed, kPlain, kKeep, kBudget };
  struct Step {
    Op op;
    std::int64_t arg = 0;
  };
  struct Row {
    const char* name;
    const char* options;
    std::vector<Step> steps;
    Tokens positions;
    std::int64_t dropped;
    bool last_answer;
  };
  // A checkpoint is charged 1048576 bytes by default, so a budget of 2097152 holds two. With kept
  // ones at 1 and 2, the one at 3 pushes out the oldest, which leaves {2, 3} and a drop count of
  // 1. A plain checkpoint is not evicted for a kept one: when it fills the whole budget,
  // keep_checkpoint answers false and {1} stays.
  const Row table[] = {
      {"a newer plain checkpoint replaces the older", "{}",
       {{kFeed, 5}, {kPlain}, {kFeed, 4}, {kPlain}}, {9}, 0, true},
      {"a kept checkpoint survives the next plain one", "{}",
       {{kFeed, 5}, {kKeep}, {kFeed, 4}, {kPlain}}, {5, 9}, 0, true},
      {"plain then kept at one length is one checkpoint", "{}",
       {{kFeed, 5}, {kPlain}, {kKeep}, {kFeed, 1}, {kPlain}}, {5, 6}, 0, true},
      {"checkpoints at the same length collapse", "{}",
       {{kFeed, 2}, {kPlain}, {kPlain}, {kKeep}, {kKeep}}, {2}, 0, true},
      {"no kept checkpoint without a budget", R"({"checkpoint_budget": 0})",
       {{kFeed, 3}, {kKeep}}, {}, 0, false},
      {"the third kept checkpoint evicts the oldest", R"({"checkpoint_budget": 2097152})",
       {{kFeed, 1}, {kKeep}, {kFeed, 1}, {kKeep}, {kFeed, 1}, {kKeep}}, {2, 3}, 1, true},
      {"a plain checkpoint takes budget too", R"({"checkpoint_budget": 2097152})",
       {{kFeed, 1}, {kKeep}, {kFeed, 1}, {kPlain}, {kFeed, 1}, {kKeep}}, {2, 3}, 1, true},
      {"bytes below one charge one byte", R"({"checkpoint_bytes": 0, "checkpoint_budget": 2})",
       {{kFeed, 1}, {kKeep}, {kFeed, 1}, {kKeep}, {kFeed, 1}, {kKeep}}, {2, 3}, 1, true},
      {"no room when only a plain checkpoint is held", R"({"checkpoint_budget": 1048576})",
       {{kFeed, 1}, {kPlain}, {kFeed, 1}, {kKeep}}, {1}, 0, false},
      {"a lower budget drops kept checkpoints", "{}",
       {{kFeed, 1}, {kKeep}, {kFeed, 1}, {kKeep}, {kFeed, 1}, {kPlain}, {kBudget, 2097152}},
       {2, 3}, 1, true},
      {"a budget below the plain checkpoints cannot fit", "{}",
       {{kFeed, 1}, {kKeep}, {kFeed, 1}, {kPlain}, {kBudget, 0}}, {2}, 1, false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    auto e = make_test_engine(row.options);
    const std::int32_t s = e->create();
    // Feeds leave this untouched, so it ends as the answer of the last checkpoint or budget step.
    bool answer = true;
    for (const Step& st : row.steps) {
      switch (st.op) {
        case kFeed: ASSERT_TRUE(e->feed(s, count_up(static_cast<std::int32_t>(st.arg)))); break;
        case kPlain: answer = e->checkpoint(s); break;
        case kKeep: answer = e->keep_checkpoint(s); break;
        // Lowering the budget evicts at once. The answer is false when the plain checkpoint alone
        // exceeds it, yet the kept ones are dropped all the same: budget 0 turns {1, 2} into {2}.
        case kBudget: answer = e->set_checkpoint_budget(static_cast<std::uint64_t>(st.arg)); break;
      }
    }
    EXPECT_EQ(e->checkpoints(s), row.positions);
    EXPECT_EQ(e->stats().checkpoints_dropped, row.dropped);
    EXPECT_EQ(answer, row.last_answer);
    EXPECT_TRUE(e->invariants_hold());
  }
}

TEST(MockCheckpoints, SeventeenthKeptDropsTheOldestWithinBudget) {
  auto e = make_test_engine("{}");
  const std::int32_t s = e->create();
  // The 17 checkpoints would need 17 MiB, far under the default budget of 2 GiB, so what drops the
  // first one is a limit of 16 on their number. Positions 1 to 17 become 2 to 17.
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(e->feed(s, {7}));
    ASSERT_TRUE(e->keep_checkpoint(s));
  }
  const Tokens pos = e->checkpoints(s);
  ASSERT_EQ(pos.size(), 16u);
  EXPECT_EQ(pos.front(), 2);
  EXPECT_EQ(pos.back(), 17);
  EXPECT_EQ(e->stats().checkpoints_dropped, 1);
  const EngineStats st = e->stats();
  EXPECT_EQ(st.checkpoints, 16);
  EXPECT_EQ(st.checkpoint_bytes, 16 * 1048576);
  EXPECT_EQ(st.checkpoint_budget, 2147483648LL);
}

TEST(MockCheckpoints, RetainedSequencesLoseTheirCheckpointsFirst) {
  auto e = make_test_engine(R"({"checkpoint_budget": 2097152})");
  const std::int32_t live = e->create();
  ASSERT_TRUE(e->feed(live, {1}));
  ASSERT_TRUE(e->keep_checkpoint(live));  // the oldest stamp
  const std::int32_t kept = e->create();
  ASSERT_TRUE(e->feed(kept, {2, 3}));
  ASSERT_TRUE(e->checkpoint(kept));  // plain: turned kept by `retain`
  e->retain(kept);
  ASSERT_TRUE(e->feed(live, {4}));
  // The budget holds two checkpoints and both places are taken, by live at 1 and by kept at 2. The
  // one at 1 is older, but the retained sequence gives up its checkpoint first, so live ends with
  // {1, 2}.
  ASSERT_TRUE(e->keep_checkpoint(live));
  EXPECT_EQ(e->checkpoints(live), (Tokens{1, 2}));
  EXPECT_EQ(e->stats().checkpoints, 2);
  EXPECT_EQ(e->stats().retained, 1);
}

TEST(MockCheckpoints, TruncateAndTruncateNearest) {
  struct Row {
    const char* name;
    bool nearest;
    std::int32_t n;
    // For truncate this is its bool as 0 or 1; for truncate_nearest it is the length it cut back
    // to, or -1 when no position fits.
    std::int32_t answer;
    std::int32_t length;
    Tokens positions;
  };
  // Every row starts from 10 tokens with kept checkpoints at 3 and 6.
  const Row table[] = {
      {"to the length", false, 10, 1, 10, {3, 6}},
      {"past the length", false, 11, 0, 10, {3, 6}},
      {"between checkpoints", false, 5, 1, 5, {3}},
      {"to nothing", false, 0, 1, 0, {}},
      {"negative", false, -1, 0, 10, {3, 6}},
      {"nearest below", true, 7, 6, 6, {3, 6}},
      {"nearest exact", true, 3, 3, 3, {3}},
      {"nearest none", true, 2, -1, 10, {3, 6}},
      {"nearest past the length", true, 12, 10, 10, {3, 6}},
  };
  // Cutting to 5 drops the checkpoint at 6 because it lies past the new end, while one exactly at
  // the new end survives. For truncate_nearest the current end counts as a position, so asking for
  // 12 yields 10; asking for 2 lies below both checkpoints and changes nothing.
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    auto e = make_test_engine("{}");
    const std::int32_t s = e->create();
    ASSERT_TRUE(e->feed(s, count_up(3)));
    ASSERT_TRUE(e->keep_checkpoint(s));
    ASSERT_TRUE(e->feed(s, count_up(3)));
    ASSERT_TRUE(e->keep_checkpoint(s));
    ASSERT_TRUE(e->feed(s, count_up(4)));
    const std::int32_t answer = row.nearest ? e->truncate_nearest(s, row.n)
                                            : static_cast<std::int32_t>(e->truncate(s, row.n));
    EXPECT_EQ(answer, row.answer);
    EXPECT_EQ(e->length(s), row.length);
    EXPECT_EQ(e->checkpoints(s), row.positions);
    EXPECT_TRUE(e->invariants_hold());
  }
}

TEST(MockCheckpoints, DropCheckpoint) {
  auto e = make_test_engine("{}");
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, {1, 2}));
  ASSERT_TRUE(e->keep_checkpoint(s));
  EXPECT_FALSE(e->drop_checkpoint(s, 1));
  EXPECT_TRUE(e->drop_checkpoint(s, 2));
  EXPECT_TRUE(e->checkpoints(s).empty());
  EXPECT_EQ(error_of([&] { e->drop_checkpoint(5, 2); }), "mock: bad sequence");
}

// The text a script reads follows the tokens when they are cut back: after a
// truncation the reply continues from the shorter text.
TEST(MockCheckpoints, TruncationRewritesTheScriptText) {
  auto e = make_test_engine("{}");
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, e->tokenizer().encode("<|im_start|>assistant\n", true)));
  const std::int32_t base = e->length(s);
  std::vector<std::int32_t> first;
  for (int i = 0; i < 4; ++i) first.push_back(e->step({{s, greedy_sampling()}})[0].token);
  // Keeps the prompt and the first reply token, so the replay below starts at first[1]. If the
  // script still read the uncut text, it would go on after the fourth token instead.
  ASSERT_TRUE(e->truncate(s, base + 1));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(e->step({{s, greedy_sampling()}})[0].token, first[i]);
}

TEST(MockResume, Cases) {
  const Tokens kT = count_up(10);
  auto prefix_then = [&](std::int32_t n, std::int32_t other) {
    Tokens t(kT.begin(), kT.begin() + n);
    t.push_back(other);
    return t;
  };
  struct Row {
    const char* name;
    const char* options;
    Tokens ask;
    std::int32_t id, reused, retained_after, length_after;
  };
  // Each row starts with sequence 0 holding kT (a kept checkpoint at 4) retained.
  const Row table[] = {
      {"the whole list", "{}", kT, 0, 10, 0, 10},
      {"a continuation of the whole list", "{}", prefix_then(10, 1), 0, 10, 0, 10},
      {"a checkpoint while a slot is free", "{}", prefix_then(6, 1), 1, 4, 1, 4},
      {"a checkpoint with no slot free", R"({"max_sequences": 1})", prefix_then(6, 1), 0, 4, 0, 4},
      {"nothing shared", "{}", {1, 2, 3}, 1, 0, 1, 0},
      {"shorter than any checkpoint", "{}", prefix_then(3, 1), 1, 0, 1, 0},
      {"nothing shared and no slot", R"({"max_sequences": 1})", {1, 2}, 0, 0, 0, 0},
  };
  // A list sharing 6 tokens is reused only up to the checkpoint at 4. With a free slot those 4
  // tokens go to new sequence 1 and sequence 0 stays retained; with max_sequences at 1, sequence 0
  // itself is handed back with length 4. When nothing is shared and no slot is free, sequence 0
  // comes back empty.
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    auto e = make_test_engine(row.options);
    const std::int32_t s = e->create();
    ASSERT_TRUE(e->feed(s, Tokens(kT.begin(), kT.begin() + 4)));
    ASSERT_TRUE(e->keep_checkpoint(s));
    ASSERT_TRUE(e->feed(s, Tokens(kT.begin() + 4, kT.end())));
    e->retain(s);
    const auto [id, reused] = e->resume(row.ask);
    EXPECT_EQ(id, row.id);
    EXPECT_EQ(reused, row.reused);
    EXPECT_EQ(e->retained(), row.retained_after);
    // The unmatched rest is not fed by resume: a list of 11 that matches 10 leaves the length at
    // 10.
    EXPECT_EQ(e->length(id), row.length_after);
    const EngineStats st = e->stats();
    EXPECT_EQ(st.resume_calls, 1);
    EXPECT_EQ(st.resume_tokens, static_cast<std::int64_t>(row.ask.size()));
    EXPECT_EQ(st.resume_hits, row.reused > 0 ? 1 : 0);
    EXPECT_EQ(st.resume_reused, row.reused);
    EXPECT_TRUE(e->invariants_hold());
  }
}

TEST(MockResume, EqualPrefixesGoToTheMostRecentlyRetained) {
  auto e = make_test_engine("{}");
  const std::int32_t a = e->create();
  const std::int32_t b = e->create();
  ASSERT_TRUE(e->feed({{a, {1, 2, 3}}, {b, {1, 2, 3}}}));
  e->retain(b);
  e->retain(a);
  EXPECT_EQ(e->resume({1, 2, 3}), (std::pair<std::int32_t, std::int32_t>{a, 3}));
  EXPECT_EQ(e->resume({1, 2, 3}), (std::pair<std::int32_t, std::int32_t>{b, 3}));
  // Both sequences were handed out again and none is retained, so the empty list gets a new one,
  // id 2.
  EXPECT_EQ(e->resume({}), (std::pair<std::int32_t, std::int32_t>{2, 0}));
  e->retain(a);
  e->forget_retained();
  EXPECT_EQ(e->retained(), 0);
  // Of 12 sequences, b and 2 are still in the caller's hands, which leaves 10.
  EXPECT_EQ(e->free_sequences(), 10);

  auto full = make_test_engine(R"({"max_sequences": 1})");
  full->create();
  // The only sequence is held by the caller, not retained, so it cannot be evicted and resume
  // reports -1.
  EXPECT_EQ(full->resume({1, 2}), (std::pair<std::int32_t, std::int32_t>{-1, 0}));
}

TEST(MockFeed, ContextLimitAndBadSequences) {
  auto e = make_test_engine(R"({"context": 8})");
  const std::int32_t a = e->create();
  const std::int32_t b = e->create();
  EXPECT_TRUE(e->feed(a, count_up(8)));  // exactly full
  EXPECT_EQ(error_of([&] { e->feed(a, {1}); }), "mock: context full");
  EXPECT_EQ(e->length(a), 8);
  // Earlier orders of a failing feed stay appended; the failing one adds nothing.
  EXPECT_EQ(error_of([&] { e->feed({{b, {1, 2}}, {a, {3}}}); }), "mock: context full");
  EXPECT_EQ(e->length(b), 2);
  EXPECT_EQ(error_of([&] { e->feed({{b, {1}}, {9, {3}}}); }), "mock: bad sequence");
  EXPECT_EQ(e->length(b), 3);
  EXPECT_TRUE(e->feed({{b, {}}}));
  // 8 tokens for a, then 2 and 1 for b: orders that ran before a failing one are counted, while
  // the failing ones and the empty one add nothing.
  EXPECT_EQ(e->stats().tokens_fed, 11);
}

TEST(MockFeed, RefusesIdsOutsideTheVocabularyBeforeChangingAnything) {
  auto e = make_test_engine("{}");
  const std::int32_t a = e->create();
  const std::int32_t vocab = e->tokenizer().vocab_size();
  for (std::int32_t bad : {-1, vocab, std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(bad);
    // Ids are checked across all orders before the first append, so the valid order {1, 2} is not
    // applied either. With a full context or a bad sequence, by contrast, earlier orders stay.
    EXPECT_EQ(error_of([&] { e->feed({{a, {1, 2}}, {a, {bad}}}); }),
              "feed: token id " + std::to_string(bad) + " is outside the vocabulary");
    EXPECT_EQ(e->length(a), 0);
  }
  EXPECT_TRUE(e->feed(a, {vocab - 1}));
  EXPECT_EQ(e->length(a), 1);
}

TEST(MockFeed, RecordsDecodedFeeds) {
  auto e = make_test_engine(R"({"record_feeds": true})");
  const std::int32_t s = e->create();
  // Two orders for one sequence make two records. Token 0xC3 alone decodes to an incomplete UTF-8
  // character, which is recorded as U+FFFD, the bytes ef bf bd.
  ASSERT_TRUE(e->feed({{s, e->tokenizer().encode("the answer", false)}, {s, {0xC3}}}));
  EXPECT_EQ(fed_texts(*e), (std::vector<std::string>{"the answer", "\xef\xbf\xbd"}));
  auto quiet = make_test_engine("{}");
  ASSERT_TRUE(quiet->feed(quiet->create(), {1}));
  EXPECT_TRUE(fed_texts(*quiet).empty());
}

TEST(MockFeed, Interrupts) {
  // The flag is read before each block of 64 tokens, only with per-token pacing.
  struct Row {
    const char* name;
    const char* options;
    std::int64_t interrupt_at_sleep;  // 0: before the feed
    std::int32_t length;
    bool answer;
  };
  // 200 tokens make blocks of 64, 64, 64 and 8, with one sleep before each. An interrupt in sleep
  // 2 still lets the second block in, then stops the feed at 128. In sleep 4 no further block
  // follows, so all 200 go in and the answer is true.
  const Row table[] = {
      {"before, paced", R"({"feed_us_per_token": 20})", 0, 0, false},
      {"before, unpaced", "{}", 0, 200, true},
      {"during the second block", R"({"feed_us_per_token": 20})", 2, 128, false},
      {"during the last block", R"({"feed_us_per_token": 20})", 4, 200, true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    auto clock = std::make_shared<FakeClock>();
    auto e = make_test_engine(row.options, clock);
    const std::int32_t s = e->create();
    if (row.interrupt_at_sleep == 0) e->interrupt();
    clock->on_sleep = [&](std::int64_t n) {
      if (n == row.interrupt_at_sleep) e->interrupt();
    };
    const Tokens prompt = count_up(200);
    EXPECT_EQ(e->feed(s, prompt), row.answer);
    EXPECT_EQ(e->length(s), row.length);
    // The caller clears the flag and feeds the unconsumed tail again.
    e->clear_interrupt();
    clock->on_sleep = nullptr;
    // The length tells how many tokens went in, so the tail starts there; after a complete feed
    // the tail is empty and still succeeds.
    ASSERT_TRUE(e->feed(s, Tokens(prompt.begin() + e->length(s), prompt.end())));
    Tokens out;
    ASSERT_TRUE(e->tokens(s, out));
    EXPECT_EQ(out, prompt);
  }
}

// Simulated time, measured on a fake clock: the sleeps of one call add up to
// the formula's figure (to the microsecond the wait is cut at).
TEST(MockPacing, SimulatedTimes) {
  enum Op { kFeedOne, kFeedTwo, kStep, kStepNone, kSpeculate };
  struct Row {
    const char* name;
    const char* options;
    Op op;
    std::int32_t count;
    double want_ms;
  };
  // A pass costs sim_t1_ms plus sim_row_ms for each further row up to 8. Twenty rows in one feed
  // pass cost 10 + 7 + 5 + 12 * 0.5 = 28, plus 2 * 20 * 10 / 1000 = 0.4 for context at mean
  // position 10, all doubled by sim_scale. A step of 10 splits into 17 + 11 = 28. Per-token pauses
  // charge whole blocks: 130 tokens make 3 blocks of 64 * 20 us = 1.28 ms, although the last holds
  // 2.
  const Row table[] = {
      {"feed of 3 rows", R"({"sim_t1_ms": 10, "sim_row_ms": 1})", kFeedOne, 3, 12},
      {"step of 10 sequences: passes of 8 and 2", R"({"sim_t1_ms": 10, "sim_row_ms": 1})", kStep, 10,
       28},
      {"feed in passes of 8, 8, 4",
       R"({"sim_t1_ms": 10, "sim_row_ms": 1, "sim_cliff_ms": 5, "sim_wide_ms": 0.5, "sim_ctx_ms": 2,
           "feed_rows": 8})",
       kFeedOne, 20, 17.16 + 17.16 + 13.08},
      {"one wide feed pass",
       R"({"sim_t1_ms": 10, "sim_row_ms": 1, "sim_cliff_ms": 5, "sim_wide_ms": 0.5, "sim_ctx_ms": 2,
           "sim_scale": 2})",
       kFeedOne, 20, 2 * 28.4},
      {"feed of two orders: mean position",  // 10 onto 0 and 10 onto 100: A = 55
       R"({"sim_t1_ms": 1, "sim_ctx_ms": 10})", kFeedTwo, 10, 1 + 10 * 20 * 55 / 1000.0},
      {"step with context", R"({"sim_t1_ms": 1, "sim_ctx_ms": 10})", kStep, 2,
       1 + 10 * 2 * 3 / 1000.0},
      {"speculative call", R"({"sim_t1_ms": 10, "sim_row_ms": 1, "speculate": 3})", kSpeculate, 2,
       17 * 1.08},
      {"latency", R"({"latency_ms": 6})", kStep, 3, 6},
      {"latency of an empty step", R"({"latency_ms": 6})", kStepNone, 0, 6},
      {"latency per speculative iteration", R"({"latency_ms": 6, "speculate": 3})", kSpeculate, 1,
       18},
      {"simulated time overrides latency", R"({"latency_ms": 50, "sim_t1_ms": 1})", kStep, 1, 1},
      {"per-token feed pauses", R"({"feed_us_per_token": 20})", kFeedOne, 130, 3 * 1.28},
      {"pacing off", "{}", kStep, 5, 0},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    auto clock = std::make_shared<FakeClock>();
    auto e = make_test_engine(row.options, clock);
    std::vector<StepRequest> requests;
    for (std::int32_t i = 0; i < (row.op == kStep || row.op == kSpeculate ? row.count : 0); ++i) {
      const std::int32_t s = e->create();
      e->set_clock(std::make_shared<FakeClock>());  // set-up takes no measured time
      ASSERT_TRUE(e->feed(s, {1, 2, 3}));
      requests.push_back({s, greedy_sampling()});
    }
    std::int32_t other = -1;
    if (row.op == kFeedTwo) {
      other = e->create();
      e->set_clock(std::make_shared<FakeClock>());
      ASSERT_TRUE(e->feed(other, count_up(100)));
    }
    // The measured clock goes back in only after the set-up feeds, whose simulated passes would
    // otherwise be added to the total.
    e->set_clock(clock);
    const std::int32_t s = e->create();
    switch (row.op) {
      case kFeedOne: ASSERT_TRUE(e->feed(s, count_up(row.count))); break;
      case kFeedTwo: ASSERT_TRUE(e->feed({{s, count_up(row.count)}, {other, count_up(row.count)}})); break;
      case kStep: ASSERT_EQ(e->step(requests).size(), requests.size()); break;
      case kStepNone: EXPECT_TRUE(e->step({}).empty()); break;
      case kSpeculate: ASSERT_EQ(e->step_speculative(requests).size(), requests.size()); break;
    }
    EXPECT_NEAR(clock->slept_ms(), row.want_ms, 0.002);
  }
}

TEST(MockPacing, WaitsEndOnInterruptAndErrors) {
  auto clock = std::make_shared<FakeClock>();
  auto e = make_test_engine(R"({"sim_t1_ms": 10})", clock);
  const std::int32_t s = e->create();
  // The flag goes up in the third slice of the 10 ms wait and ends it there. It stays set until
  // clear_interrupt, so both step calls below return empty.
  clock->on_sleep = [&](std::int64_t n) {
    if (n == 3) e->interrupt();
  };
  ASSERT_TRUE(e->feed(s, {1}));  // the tokens are in before the wait
  EXPECT_NEAR(clock->slept_ms(), 0.6, 1e-9);  // three slices of 0.2 ms
  EXPECT_TRUE(e->step({{s, greedy_sampling()}}).empty());
  EXPECT_TRUE(e->step_speculative(std::vector<StepRequest>{{s, greedy_sampling()}}).empty());
  e->clear_interrupt();
  clock->on_sleep = nullptr;
  // A failing call still waits for the passes it would have run.
  auto failing = make_test_engine(R"({"sim_t1_ms": 10, "context": 2})", clock);
  const std::int32_t f = failing->create();
  clock->slept = {};
  EXPECT_EQ(error_of([&] { failing->feed({{f, {1}}, {f, {2, 3}}}); }), "mock: context full");
  EXPECT_NEAR(clock->slept_ms(), 10, 0.002);  // one pass of the 3 rows asked for
}

TEST(MockPacing, LatencyWaitEndsTheStepOnInterrupt) {
  auto clock = std::make_shared<FakeClock>();
  auto e = make_test_engine(R"({"latency_ms": 6})", clock);
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, {1}));
  // latency_ms does not slow feed, so sleep 1 is the first slice of the step's own wait. The
  // interrupt comes in the second slice, before anything is sampled: the length stays 1 and no
  // decode pass is counted.
  clock->on_sleep = [&](std::int64_t n) {
    if (n == 2) e->interrupt();
  };
  EXPECT_TRUE(e->step({{s, greedy_sampling()}}).empty());
  EXPECT_EQ(e->length(s), 1);
  EXPECT_NEAR(clock->slept_ms(), 1.0, 1e-9);  // two slices of 0.5 ms
  EXPECT_EQ(e->stats().decode_passes, 0);
}

TEST(MockStats, CountersAndSeconds) {
  auto clock = std::make_shared<FakeClock>();
  auto e = make_test_engine(R"({"latency_ms": 2, "feed_us_per_token": 10, "speculate": 2})", clock);
  const std::int32_t a = e->create();
  const std::int32_t b = e->create();
  ASSERT_TRUE(e->feed({{a, count_up(3)}, {b, count_up(70)}}));  // blocks: 1 + 2
  EngineStats st = e->stats();
  // Each order counts as its own pass here, although 73 rows are fewer than the default feed_rows
  // of 512.
  EXPECT_EQ(st.passes, 2);
  EXPECT_EQ(st.rows, 73);
  EXPECT_EQ(st.tokens_fed, 73);
  EXPECT_EQ(st.feed_passes, 2);
  EXPECT_EQ(st.feed_rows, 73);
  EXPECT_NEAR(st.feed_seconds, 3 * 0.00064, 1e-9);  // the per-token pauses count
  ASSERT_EQ(e->step({{a, greedy_sampling()}, {b, greedy_sampling()}}).size(), 2u);
  st = e->stats();
  EXPECT_EQ(st.passes, 3);
  EXPECT_EQ(st.rows, 75);
  EXPECT_EQ(st.decode_passes, 1);
  EXPECT_EQ(st.decode_rows, 2);
  EXPECT_EQ(st.tokens_sampled, 2);
  EXPECT_EQ(st.peak_rows_per_pass, 2);
  EXPECT_NEAR(st.step_seconds, 0.002, 1e-9);  // the latency wait counts
  EXPECT_NEAR(st.gpu_seconds, st.feed_seconds + st.step_seconds, 1e-12);
  // One sequence with speculate at 2 returns 2 tokens over two one-row passes. These count as
  // verify passes, so decode_passes stays 1, and with nothing drafted both draft counters stay 0.
  ASSERT_EQ(e->step_speculative(std::vector<StepRequest>{{a, greedy_sampling()}})[0].size(), 2u);
  st = e->stats();
  EXPECT_EQ(st.decode_passes, 1);
  EXPECT_EQ(st.verify_passes, 2);
  EXPECT_EQ(st.verify_rows, 2);
  EXPECT_EQ(st.tokens_sampled, 4);
  EXPECT_EQ(st.drafted, 0);
  EXPECT_EQ(st.draft_kept, 0);
}

}  // namespace
}  // namespace kelvo::mock
