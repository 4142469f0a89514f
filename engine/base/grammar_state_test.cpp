/*
 * Checks grammar-constrained sampling from the vocabulary tables up to the per-sequence track,
 * using a ten-piece list tokenizer and a small grammar in place of a real model. Table-driven
 * cases advance a state through some tokens, then probe one more and compare `accepts`, `advance`
 * and `allowed`. The track tests drive `begin`, `push`, `checkpoint` and `rewind` in the order an
 * engine would, and look at which snapshot a replay started from. The last test mixes these calls
 * at random and compares each rollback with a replay from scratch.
 */
#include "engine/base/grammar_state.h"
#include "engine/base/list_tokenizer_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/base/engine.h"
#include "engine/base/tokenizer.h"

namespace kelvo {
namespace {

using testing::ListTokenizer;

// These ids are indexes into the piece list in `Fixture`, so the two must be changed together.
constexpr std::int32_t kTo = 0;       // "<to"
constexpr std::int32_t kOlRest = 1;   // "ol>{\"a\""
constexpr std::int32_t kTool = 2;     // "<tool>"
constexpr std::int32_t kObject = 3;   // "{\"a\""
constexpr std::int32_t kClose = 4;    // "}"
constexpr std::int32_t kX = 5;        // "x"
constexpr std::int32_t kCtl = 6;      // "<ctl>", a control token
constexpr std::int32_t kEnd = 7;      // "<end>", control and the model's end token
constexpr std::int32_t kOl = 8;       // "ol>"
constexpr std::int32_t kOlClose = 9;  // "ol>}": completes the trigger, then "}" the grammar refuses
constexpr std::int32_t kUnknown = 10;  // below the model's size, beyond the tokenizer's
// Two more than the ten pieces of the tokenizer, so ids 10 and 11 are valid for the model but have
// no text.
constexpr std::int32_t kSize = 12;

// Member order matters: `vocab` is initialised from `tok` and `model`, so both must be declared
// before it.
struct Fixture {
  ListTokenizer tok{
      {"<to", "ol>{\"a\"", "<tool>", "{\"a\"", "}", "x", "<ctl>", "<end>", "ol>", "ol>}"},
      {kCtl, kEnd}};
  ModelInfo model = [] {
    ModelInfo m;
    m.vocab_size = kSize;
    // A duplicate, an id past the end and a negative one, of which only a single kEnd may reach
    // `end_ids`.
    m.end_tokens = {kEnd, kEnd, 50, -1};
    return m;
  }();
  GrammarVocab vocab{tok, model};
  // After the trigger: {"a"} and then any number of x.
  std::shared_ptr<const gbnf::Grammar> grammar =
      compile_grammar("root ::= \"{\\\"a\\\"}\" \"x\"*\n", "root");
};

// Covers how the tables are filled for control, end and textless ids, and then a model with no
// usable vocabulary.
TEST(GrammarVocab, MarksControlAndEndTokens) {
  Fixture f;
  const GrammarVocab& v = f.vocab;
  EXPECT_EQ(v.size, kSize);
  ASSERT_EQ(v.pieces.size(), static_cast<std::size_t>(kSize));
  EXPECT_EQ(v.pieces[kTo], "<to");
  EXPECT_EQ(v.pieces[kCtl], "");
  EXPECT_EQ(v.pieces[kEnd], "");
  EXPECT_EQ(v.pieces[kUnknown], "");
  EXPECT_EQ(v.end_ids, (std::vector<std::int32_t>{kEnd}));
  EXPECT_TRUE(v.is_end[kEnd]);
  EXPECT_FALSE(v.is_end[kCtl]);
  EXPECT_TRUE(v.is_control[kCtl]);
  EXPECT_TRUE(v.is_control[kEnd]);
  EXPECT_FALSE(v.is_control[kX]);
  EXPECT_EQ(v.trie.tokens.size(), 8u);  // the ten pieces minus the two control tokens

  ModelInfo none;
  // A negative size must give empty tables, not a huge allocation from the cast to an unsigned
  // type.
  none.vocab_size = -3;
  GrammarVocab empty(f.tok, none);
  EXPECT_TRUE(empty.pieces.empty());
  GrammarState s(f.grammar, "");
  // The empty trigger makes this state constrained at once, so id 0 is refused by the range check
  // and no table is read.
  EXPECT_FALSE(s.accepts(empty, 0));
  std::vector<std::int32_t> out;
  s.allowed(empty, out);
  EXPECT_TRUE(out.empty());
}

// Each row advances through `taken`, then asks about `probe` twice: `accepts` must give the
// expected answer and `advance` must agree with it.
TEST(GrammarState, TriggerThenGrammar) {
  Fixture f;
  struct Case {
    const char* name;
    std::vector<std::int32_t> taken;  // advanced in order, each must be taken
    std::int32_t probe;
    bool accepted;
    bool active_after;  // after the taken tokens
  };
  // kOlClose shows how `pending` matters. After "<to" it completes the trigger and leaves "}",
  // which the grammar refuses as a first byte; with a control token in between, `pending` is empty
  // and the same piece is free text.
  const Case cases[] = {
      {"trigger split over two pieces", {kTo}, kOlRest, true, false},
      {"rest after the trigger refused", {kTo}, kOlClose, false, false},
      {"free text before the trigger", {}, kX, true, false},
      {"unknown piece is free text", {kTo}, kUnknown, true, false},
      {"trigger with nothing after it", {kTool}, kObject, true, true},
      {"grammar refuses after the trigger", {kTool}, kX, false, true},
      {"unknown piece refused after the trigger", {kTool}, kUnknown, false, true},
      {"control refused after the trigger", {kTool}, kCtl, false, true},
      {"end refused while incomplete", {kTool, kObject}, kEnd, false, true},
      {"end allowed once complete", {kTool, kObject, kClose}, kEnd, true, true},
      {"control clears pending", {kTo, kCtl}, kOlClose, true, false},
      {"control allowed before the trigger", {kTo}, kCtl, true, false},
      {"end allowed before the trigger", {kTo}, kEnd, true, false},
      {"split trigger then grammar", {kTo, kOlRest}, kClose, true, true},
      {"negative id", {}, -1, false, false},
      {"id at the model size", {}, kSize, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrammarState s(f.grammar, "<tool>");
    for (std::int32_t t : c.taken) ASSERT_TRUE(s.advance(f.vocab, t));
    // Checked before the probe, because a probe such as kOlRest after kTo turns the state active
    // itself.
    EXPECT_EQ(s.active, c.active_after);
    EXPECT_EQ(s.accepts(f.vocab, c.probe), c.accepted);
    // Copied after `accepts` and before `advance`, to show that a refused token leaves the state
    // as it was.
    const GrammarState before = s;
    EXPECT_EQ(s.advance(f.vocab, c.probe), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(s.pending, before.pending);
      EXPECT_EQ(s.active, before.active);
      EXPECT_EQ(s.matcher.stacks, before.matcher.stacks);
    }
  }
}

// Follows `pending` through growth, trimming, clearing by a control token and the completion of
// the trigger.
TEST(GrammarState, PendingKeepsTheTriggerTail) {
  Fixture f;
  GrammarState s(f.grammar, "<tool>");
  // `rest` is optional; a null pointer asks only whether the trigger completes.
  EXPECT_FALSE(s.triggers("<to", nullptr));
  ASSERT_TRUE(s.advance(f.vocab, kTo));
  EXPECT_EQ(s.pending, "<to");
  ASSERT_TRUE(s.advance(f.vocab, kX));
  ASSERT_TRUE(s.advance(f.vocab, kX));
  // "<toxx" already fills the five bytes allowed for "<tool>", so this third x pushes out the "<".
  ASSERT_TRUE(s.advance(f.vocab, kX));
  EXPECT_EQ(s.pending, "toxxx");  // at most the trigger's length - 1
  ASSERT_TRUE(s.advance(f.vocab, kCtl));
  EXPECT_EQ(s.pending, "");
  std::string rest;
  ASSERT_TRUE(s.advance(f.vocab, kTo));
  // `triggers` only looks: `pending` is still "<to" afterwards, which the `advance` of the same
  // piece below relies on.
  EXPECT_TRUE(s.triggers("ol>{\"a\"", &rest));
  EXPECT_EQ(rest, "{\"a\"");
  ASSERT_TRUE(s.advance(f.vocab, kOlRest));
  EXPECT_TRUE(s.active);
  EXPECT_TRUE(s.pending.empty());
  // The matcher has seen only the text after the trigger, {"a", so the closing brace comes next.
  EXPECT_TRUE(s.matcher.accepts("}"));
}

// An end token finishes a state both before the trigger, where `active` stays false, and after a
// complete sentence.
TEST(GrammarState, EndTokenFinishes) {
  Fixture f;
  GrammarState before_trigger(f.grammar, "<tool>");
  ASSERT_TRUE(before_trigger.advance(f.vocab, kEnd));
  EXPECT_TRUE(before_trigger.done);
  EXPECT_FALSE(before_trigger.active);
  // -5 and 99 lie outside the vocabulary and are accepted only because `done` is tested before the
  // range.
  for (std::int32_t t : {kX, kOlClose, kUnknown, -5, 99})
    EXPECT_TRUE(before_trigger.accepts(f.vocab, t));
  std::vector<std::int32_t> all;
  before_trigger.allowed(f.vocab, all);
  // The list still holds just the ids 0 to 11, since `allowed` walks the vocabulary.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kSize));

  GrammarState after(f.grammar, "");
  for (std::int32_t t : {kObject, kClose, kEnd}) ASSERT_TRUE(after.advance(f.vocab, t));
  EXPECT_TRUE(after.done);
  // A control token is refused while the grammar applies, so success here comes from `done` alone.
  EXPECT_TRUE(after.advance(f.vocab, kCtl));
}

TEST(GrammarState, AllowedLists) {
  Fixture f;
  struct Case {
    const char* name;
    const char* trigger;
    std::vector<std::int32_t> taken;
    std::vector<std::int32_t> allowed;
  };
  // In the second row only id 9 is missing: after "<to" it would complete the trigger and leave
  // "}". Id 1 stays, since it leaves {"a", which the grammar can start with.
  const Case cases[] = {
      // Before the trigger: id order, everything but what completes the
      // trigger into text the grammar refuses.
      {"fresh, before the trigger", "<tool>", {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"pending <to", "<tool>", {kTo}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11}},
      // After it: the trie's tokens in byte order, then the end ids.
      {"at the start of the grammar", "", {}, {kObject}},
      {"inside the grammar", "", {kObject}, {kClose}},
      {"complete, may go on", "", {kObject, kClose}, {kX, kEnd}},
      {"after the trigger token", "<tool>", {kTool}, {kObject}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrammarState s(f.grammar, c.trigger);
    for (std::int32_t t : c.taken) ASSERT_TRUE(s.advance(f.vocab, t));
    // The leading -1 must survive, which shows that `allowed` appends and does not clear the
    // output.
    std::vector<std::int32_t> got{-1};
    s.allowed(f.vocab, got);
    std::vector<std::int32_t> want{-1};
    want.insert(want.end(), c.allowed.begin(), c.allowed.end());
    EXPECT_EQ(got, want);
  }

  // Several allowed pieces come in byte order, not id order.
  ListTokenizer tok({"b", "a", "ab", "c"}, {});
  ModelInfo model;
  // One more than the four pieces, so end token 4 has no text of its own.
  model.vocab_size = 5;
  model.end_tokens = {4, 3};  // 3 is a piece, yet an end token wins
  GrammarVocab vocab(tok, model);
  GrammarState s(compile_grammar("root ::= [ab]*\n", "root"), "");
  std::vector<std::int32_t> got;
  s.allowed(vocab, got);
  // In byte order the pieces are "a" (1), "ab" (2) and "b" (0). The end ids follow in the model's
  // order, 4 then 3, because the empty text already completes [ab]*.
  EXPECT_EQ(got, (std::vector<std::int32_t>{1, 2, 0, 4, 3}));
}

// The fields that make up a state, compared whole.
void expect_same_state(const GrammarState& a, const GrammarState& b) {
  // `pending` and `matcher.partial` are compared as well, since two states may agree on the flags
  // and stacks yet differ in a half-seen trigger or code point.
  EXPECT_EQ(a.trigger, b.trigger);
  EXPECT_EQ(a.active, b.active);
  EXPECT_EQ(a.done, b.done);
  EXPECT_EQ(a.pending, b.pending);
  EXPECT_EQ(a.matcher.stacks, b.matcher.stacks);
  EXPECT_EQ(a.matcher.partial, b.matcher.partial);
}

Sampling with_grammar(std::shared_ptr<const gbnf::Grammar> g, std::string trigger) {
  Sampling s;
  s.grammar = std::move(g);
  s.trigger = std::move(trigger);
  return s;
}

// The track starts at position 10 and takes five tokens, so it stands at 15 with snapshots after 0
// and 3 tokens. Each case rewinds its own copy, because a rewind may drop snapshots.
TEST(GrammarTrack, RewindReplaysFromTheLatestSnapshot) {
  Fixture f;
  const Sampling s = with_grammar(compile_grammar("root ::= \"x\"*\n", "root"), "");
  GrammarTrack track;
  track.begin(s, 10);
  for (int i = 0; i < 3; ++i) track.push(f.vocab, kX);
  // Must equal base plus tokens pushed, 10 + 3; with another position the snapshot would be
  // forgotten.
  track.checkpoint(13);
  for (int i = 0; i < 2; ++i) track.push(f.vocab, kX);
  ASSERT_TRUE(track.at_begin && track.at_checkpoint);
  EXPECT_EQ(track.at_begin->position, 0u);
  // Snapshot positions count tokens since `base`, so this is 3 and not 13.
  EXPECT_EQ(track.at_checkpoint->position, 3u);

  // Mark the snapshots (replaying "x" leaves `pending` alone once active), so
  // the state after a rewind shows where the replay started.
  track.at_begin->state.pending = "begin";
  track.at_checkpoint->state.pending = "checkpoint";

  GrammarTrack to14 = track;
  to14.rewind(f.vocab, 14);  // one token replayed from the checkpoint
  EXPECT_EQ(to14.state->pending, "checkpoint");
  // Position 14 minus base 10 leaves four tokens.
  EXPECT_EQ(to14.tokens.size(), 4u);
  EXPECT_TRUE(to14.at_checkpoint);

  GrammarTrack to12 = track;
  to12.rewind(f.vocab, 12);  // the checkpoint lies beyond: two from begin
  EXPECT_EQ(to12.state->pending, "begin");
  EXPECT_EQ(to12.tokens.size(), 2u);
  EXPECT_FALSE(to12.at_checkpoint);

  GrammarTrack same = track;
  same.rewind(f.vocab, 15);  // the current position: nothing changes
  EXPECT_EQ(same.tokens.size(), 5u);
  // The live state was never marked, so an empty `pending` shows that it was not replaced by a
  // replay from a snapshot.
  EXPECT_EQ(same.state->pending, "");

  GrammarTrack before_base = track;
  // One before `base`: the tokens there were never recorded, so the state cannot be rebuilt and
  // tracking is dropped.
  before_base.rewind(f.vocab, 9);
  EXPECT_FALSE(before_base.state);
  EXPECT_TRUE(before_base.tokens.empty());
  EXPECT_FALSE(before_base.at_begin || before_base.at_checkpoint);
  EXPECT_EQ(before_base.base, 10);
  EXPECT_TRUE(before_base.grammar);
  before_base.push(f.vocab, kX);  // without a state nothing is recorded
  EXPECT_TRUE(before_base.tokens.empty());
  // The grammar and trigger still match; the track restarts because its state is gone.
  before_base.begin(s, 9);  // starts afresh
  ASSERT_TRUE(before_base.state);
  EXPECT_EQ(before_base.base, 9);

  GrammarTrack beyond = track;
  // One past the current position 15, where no tokens are known either.
  beyond.rewind(f.vocab, 16);
  EXPECT_FALSE(beyond.state);

  GrammarTrack none = track;
  none.at_begin.reset();
  none.at_checkpoint.reset();
  none.rewind(f.vocab, 11);  // no snapshot: replayed from a fresh state
  EXPECT_EQ(none.state->pending, "");
  EXPECT_EQ(none.tokens.size(), 1u);
}

// Every row starts at 5 and pushes two tokens, so the track stands at 7. Only the same grammar
// object, the same trigger and position 7 together continue it.
TEST(GrammarTrack, BeginStartsAfreshOrContinues) {
  Fixture f;
  auto g = compile_grammar("root ::= \"x\"*\n", "root");
  // Equal text but a separate object, which counts as a different grammar because `begin` compares
  // pointers.
  auto same_text = compile_grammar("root ::= \"x\"*\n", "root");
  struct Case {
    const char* name;
    Sampling next;
    std::int32_t position;
    bool fresh;
  };
  const Case cases[] = {
      {"continues", with_grammar(g, "<t>"), 7, false},
      {"position does not continue", with_grammar(g, "<t>"), 8, true},
      {"another grammar object", with_grammar(same_text, "<t>"), 7, true},
      {"another trigger", with_grammar(g, "<u>"), 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrammarTrack track;
    track.begin(with_grammar(g, "<t>"), 5);
    track.push(f.vocab, kX);
    // Taken after one token, so that the checks below can tell whether `begin` kept the snapshot
    // (continued) or dropped it (fresh).
    track.checkpoint(6);
    track.push(f.vocab, kX);
    track.begin(c.next, c.position);
    ASSERT_TRUE(track.state);
    EXPECT_EQ(track.base, c.fresh ? c.position : 5);
    EXPECT_EQ(track.tokens.size(), c.fresh ? 0u : 2u);
    EXPECT_EQ(track.at_checkpoint.has_value(), !c.fresh);
    ASSERT_TRUE(track.at_begin);
    // The begin snapshot is always retaken: at 0 tokens after a restart, at 2 when the track
    // continues.
    EXPECT_EQ(track.at_begin->position, track.tokens.size());
  }

  GrammarTrack track;
  track.begin(Sampling{}, 3);  // no grammar on either side: nothing happens
  EXPECT_FALSE(track.state);
  track.begin(with_grammar(g, ""), 3);
  track.push(f.vocab, kX);
  track.begin(Sampling{}, 4);  // the sampling dropped its grammar: track emptied
  EXPECT_FALSE(track.grammar);
  EXPECT_FALSE(track.state);
  EXPECT_EQ(track.base, 0);
  EXPECT_TRUE(track.tokens.empty());
  EXPECT_FALSE(track.at_begin);
}

// A refused token must still lengthen `tokens`, or the track would fall behind the sequence and
// later positions would no longer match.
TEST(GrammarTrack, RefusedTokensAreRecorded) {
  Fixture f;
  GrammarTrack track;
  track.begin(with_grammar(f.grammar, ""), 0);
  track.push(f.vocab, kX);  // refused: the grammar wants {"a"} first
  EXPECT_EQ(track.tokens, (std::vector<std::int32_t>{kX}));
  // The token list has grown by one while the state still equals a new one.
  expect_same_state(*track.state, GrammarState(f.grammar, ""));
  // With base 0 and one recorded token the track stands at 1, so 5 does not match and 1 below
  // does.
  track.checkpoint(5);  // not where the track stands: forgets the snapshot
  EXPECT_FALSE(track.at_checkpoint);
  track.checkpoint(1);
  EXPECT_TRUE(track.at_checkpoint);
}

// Random steps, checkpoints and rollbacks; after each rollback the state must
// equal a fresh replay of the tokens kept.
TEST(GrammarTrack, RewindMatchesAFreshReplay) {
  Fixture f;
  const Sampling s = with_grammar(f.grammar, "<tool>");
  const std::int32_t tokens[] = {kTo,  kOlRest, kTool,    kObject,  kClose, kX,
                                 kCtl, kOl,     kOlClose, kUnknown, kEnd};
  // A fixed seed gives the same run each time, and the round number in the trace locates a
  // failure.
  std::mt19937 rng(1234);
  GrammarTrack track;
  std::int32_t length = 20;  // the sequence's length
  track.begin(s, length);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // Out of ten draws, on average six are steps, two are checkpoints and two are rollbacks.
    const unsigned r = rng() % 10;
    if (r < 6) {
      // Called before each push, as an engine does. `length` matches the track, so tracking
      // continues and `base` stays 20 while the begin snapshot moves forward.
      track.begin(s, length);
      // Refused tokens and end tokens are drawn too. After an end token everything is accepted
      // until a rollback cuts it off again.
      track.push(f.vocab, tokens[rng() % std::size(tokens)]);
      ++length;
    } else if (r < 8) {
      track.checkpoint(length);
    } else {
      // Zero to three tokens back; zero exercises the early return of `rewind`.
      const std::int32_t back = static_cast<std::int32_t>(rng() % 4);
      // Clamped at `base`, since a rewind below it would drop the state and fail the assertion
      // that follows.
      length = std::max(track.base, length - back);
      track.rewind(f.vocab, length);
      ASSERT_TRUE(track.state);
      GrammarState replay(f.grammar, "<tool>");
      // Refused tokens are in the list as well and are refused again here, just as in the replay
      // of the track.
      for (std::int32_t t : track.tokens) replay.advance(f.vocab, t);
      expect_same_state(*track.state, replay);
      // `length` is counted separately from the track, so this catches a token list that drifts
      // from the sequence.
      ASSERT_EQ(static_cast<std::int32_t>(track.base + track.tokens.size()), length);
    }
  }
}

}  // namespace
}  // namespace kelvo
