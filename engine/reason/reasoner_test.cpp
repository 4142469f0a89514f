// Tests of the strategies' frame: conversation check, bans, prompts, the
// fan-out, the parallel writer with the calculator, tagged lines and the
// per-call statistics.
#include "engine/reason/reasoner.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reason/reason_fake_testing.h"

namespace kelvo::reason {
namespace {

using testing::StrategyFake;

// The second argument becomes the start of the error text, so a caller can tell which strategy
// refused the conversation. Both refused lists lack a final user message: one is empty, the other
// ends with the assistant.
TEST(CheckConversation, NeedsAUserMessageLast) {
  EXPECT_NO_THROW(check_conversation({{"system", "s"}, {"user", "q"}}, "spread"));
  for (const std::vector<ChatMessage>& bad :
       {std::vector<ChatMessage>{}, std::vector<ChatMessage>{{"user", "q"}, {"assistant", "a"}}}) {
    try {
      check_conversation(bad, "spread");
      // Reached only when nothing was thrown. The try block is written out because the message is
      // compared too, which EXPECT_THROW cannot do.
      FAIL() << "no throw";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "spread: the conversation must end with a user message");
    }
  }
}

TEST(CompactWorking, IsTheWholeNote) {
  // The length and the first 27 characters pin the note without repeating it, so a change of its
  // wording has to be made here as well.
  EXPECT_EQ(std::string(kCompactWorking).size(), 162u);
  EXPECT_EQ(std::string(kCompactWorking).substr(0, 27), "Keep your working compact: ");
}

TEST(WithBans, BansTurnAndThinkTokensUnlessAlreadyBanning) {
  StrategyFake f;
  Sampling s = with_bans(Sampling{}, f.tok, false);
  ASSERT_TRUE(s.banned);
  EXPECT_EQ(*s.banned, (std::vector<std::int32_t>{f.tok.im_start, f.tok.think_open, f.tok.think_close}));
  // With true the closing think token stays out of the list, so the model may still write it; the
  // other two stay banned.
  EXPECT_EQ(*with_bans(Sampling{}, f.tok, true).banned,
            (std::vector<std::int32_t>{f.tok.im_start, f.tok.think_open}));
  Sampling own;
  own.banned = std::make_shared<const std::vector<std::int32_t>>(std::vector<std::int32_t>{77});
  // This compares the pointers, not the lists: a caller's own list is passed on as it is, with
  // nothing merged into it.
  EXPECT_EQ(with_bans(own, f.tok, false).banned, own.banned);
  // A vocabulary without the turn and think tokens leaves nothing to ban, and the result is then a
  // null pointer rather than an empty list.
  runtime::FakeTokenizer bare({"a", "b"});
  EXPECT_FALSE(with_bans(Sampling{}, bare, false).banned);
}

TEST(PromptWith, AppendsExtraAfterABlankLineAndOpensTheAnswer) {
  StrategyFake f;
  // The extra text joins the last user message, and the prompt ends inside a new assistant turn,
  // after an empty think block, so the next token drawn is already part of the answer.
  const std::vector<std::int32_t> p = prompt_with(f.tok, {{"user", "Hi"}}, "More");
  EXPECT_EQ(f.text(p),
            "<|im_start|>user\nHi\n\nMore<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
  EXPECT_EQ(p.front(), f.tok.im_start);  // specials are recognised
  // The 22 characters are 12 for the start marker, 5 for "user" and its newline, 2 for "Hi" and 3
  // for "<|i". The end marker follows "Hi" directly, so an empty extra adds no blank line.
  EXPECT_EQ(f.text(prompt_with(f.tok, {{"user", "Hi"}}, "")).substr(0, 22), "<|im_start|>user\nHi<|i");
}

// open_prompt's reuse rules: a fork of `reuse` only for a strictly shorter,
// non-empty beginning of the tokens asked for.
TEST(OpenPrompt, ReusesOnlyAStrictBeginning) {
  // One call of open_prompt: what the old sequence holds, how many prompt tokens are wanted, and
  // whether a fork with how many reused tokens must come out.
  struct Case {
    const char* name;
    std::vector<std::string> held;  // tokens of `reuse`; "-" for no reuse
    std::int32_t n;
    bool forked;
    std::int32_t reused;
  };
  const std::vector<std::string> prompt = {"a", "b", "c", "d"};
  const Case cases[] = {
      {"no reuse", {"-"}, 4, false, 0},
      {"shorter beginning", {"a", "b"}, 4, true, 2},
      {"the whole of n", {"a", "b", "c", "d"}, 4, false, 0},
      {"longer than n", {"a", "b", "c"}, 2, false, 0},
      {"empty", {}, 4, false, 0},
      {"different", {"a", "x"}, 4, false, 0},
      {"n beyond the prompt", {"a"}, 5, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case starts the engine's counters afresh, so the fork count below can be
    // compared with 0 or 1 directly.
    StrategyFake f;
    std::int32_t reuse = -1;
    // The "-" mark keeps "no old sequence" apart from the "empty" case, where a sequence exists
    // but holds no tokens.
    if (c.held != std::vector<std::string>{"-"}) {
      reuse = f.engine.create();
      f.engine.feed(reuse, f.ids(c.held));
    }
    // No right result is -7, so the checks below show that open_prompt sets the value itself.
    std::int32_t reused = -7;
    bool fed = false;
    // Taken after the old sequence was made, so that only what open_prompt creates is counted.
    const int before = f.engine.creates;
    const std::int32_t n = std::min<std::int32_t>(c.n, 4);
    const std::int32_t s = open_prompt(f.engine, reuse, f.ids(prompt), c.n, reused, fed);
    if (c.n > 4) {  // more than the prompt holds: a new sequence, fed nothing beyond it
      EXPECT_EQ(f.engine.creates, before + 1);
      continue;
    }
    ASSERT_NE(s, -1);
    // A fork and a new sequence exclude each other. With "a", "b" held and four tokens wanted
    // there is one fork, no creation and 2 reused tokens.
    EXPECT_EQ(f.engine.spec_forks, c.forked ? 1 : 0);
    EXPECT_EQ(f.engine.creates, before + (c.forked ? 0 : 1));
    EXPECT_EQ(reused, c.reused);
    EXPECT_TRUE(fed);
    // However the sequence was opened, it must hold exactly the first n prompt tokens; a reuse may
    // not show in the contents.
    EXPECT_EQ(f.engine.held(s), f.ids(std::vector<std::string>(prompt.begin(), prompt.begin() + n)));
  }
}

TEST(OpenPrompt, NoSequenceAndAFailedForkAreNotRetried) {
  StrategyFake f;
  // The single place is taken by the old sequence. Its "a" is a strict beginning of "a", "b", so
  // the fork is tried and finds no room.
  f.engine.max_sequences = 1;
  const std::int32_t reuse = f.engine.create();
  f.engine.feed(reuse, f.ids({"a"}));
  std::int32_t reused = 5;
  bool fed = false;
  EXPECT_EQ(open_prompt(f.engine, reuse, f.ids({"a", "b"}), 2, reused, fed), -1);
  // The count is set back from 5 to 0 on failure too, so a caller never reads a stale number next
  // to -1.
  EXPECT_EQ(reused, 0);
  EXPECT_EQ(f.engine.creates, 1);  // only the test's own
  // Without a sequence to reuse the result for a full engine is the same -1, not an exception;
  // turning it into an error is left to the caller.
  EXPECT_EQ(open_prompt(f.engine, -1, f.ids({"a", "b"}), 2, reused, fed), -1);
}

TEST(OpenPrompt, ReportsAnInterruptedFeed) {
  StrategyFake f;
  // Faults are keyed by the number of the driving call. Creating a sequence does not count as one,
  // so call 1 is the prompt's feed.
  f.engine.faults[1] = {runtime::FakeEngine::Fault::kInterrupt, "", 0};
  std::int32_t reused = 0;
  bool fed = true;
  const std::int32_t s = open_prompt(f.engine, -1, f.ids({"a", "b"}), 2, reused, fed);
  // An interrupted feed still hands back the sequence, with fed set to false. The caller owns it
  // and has to release it, as the test does at its end.
  EXPECT_NE(s, -1);
  EXPECT_FALSE(fed);
  f.engine.release(s);
}

TEST(OfferFor, TellsNumberSpaceOrOther) {
  // The likely next token and the kind expected for it: 0 where a number begins, 1 for white
  // space, 2 for anything else.
  struct Case {
    const char* next;
    int want;
  };
  // A sign or a decimal point already counts as the start of a number, and leading spaces do not
  // hide a digit. A space before "=" does not make the token white space.
  const Case cases[] = {{"1", 0}, {" 1", 0}, {"  1", 0}, {"-", 0}, {".", 0}, {" ", 1},
                        {"  ", 1}, {"x", 2},  {" =", 2}, {"Yes", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    StrategyFake f;
    const std::int32_t s = f.engine.create();
    f.engine.script(s, {f.id(c.next)});
    std::int32_t token = -1;
    EXPECT_EQ(offer_for(f.engine, f.tok, s, token), c.want);
    // The token matters for white space only: the writer has to place that very token before it
    // looks again.
    if (c.want == 1) {
      EXPECT_EQ(token, f.id(c.next));
    }
  }
  StrategyFake f;
  f.engine.strategies = false;  // no candidates at all
  const std::int32_t s = f.engine.create();
  std::int32_t token = -1;
  // An engine that offers no candidates gives 0, the same result as a coming number, so the value
  // is not held back there.
  EXPECT_EQ(offer_for(f.engine, f.tok, s, token), 0);
}

TEST(TaggedLines, SkipsListMarkersCleansAndStopsAtMax) {
  // The lines carry different list markers, cases of the tag and decorations. The bare "Option:"
  // in the middle has no text after it and must not appear as an entry.
  const std::string text =
      "Intro\n1. Option: **alpha**\n  - option:   beta.\nOption:\n* OPTION: `gamma`\n#) Option: delta";
  // The limit counts entries kept, not lines read: the intro is passed over, and reading ends
  // after "beta".
  EXPECT_EQ(tagged_lines(text, "Option:", 2), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(tagged_lines(text, "option:", 10),
            (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  // An empty tag accepts any line with text, so the markers go, the blank line is dropped and "a"
  // and "b" remain.
  EXPECT_EQ(tagged_lines("- a\n\n2) b\n", "", 10), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(tagged_lines(text, "Option:", 0).empty());
}

// --- write_pieces ------------------------------------------------------------

struct Writer : StrategyFake {
  // A piece on a new sequence holding a short prompt, writing `script`.
  std::int32_t piece(const std::vector<std::string>& script, std::int32_t max_tokens = 256) {
    Piece p;
    p.sequence = engine.create();
    // This feed is a driving call of the engine. Tests that count calls or place a fault by number
    // have to allow for one such call per piece.
    engine.feed(p.sequence, ids({"Q", ":"}));
    // The script is what the model will draw after the two prompt tokens, one token per plain
    // step.
    engine.script(p.sequence, ids(script));
    p.max_tokens = max_tokens;
    pieces.push_back(p);
    return p.sequence;
  }
  // Handed to write_pieces, which writes text, counts and flags back into these entries; the order
  // is that of the calls to piece().
  std::vector<Piece> pieces;
};

TEST(WritePieces, BudgetOfZeroTakesNoStep) {
  Writer w;
  w.piece({"a"}, 0);
  // Old text must be cleared even when no step is taken, or a caller would take it for the result
  // of this call.
  w.pieces[0].text = "old";
  EXPECT_TRUE(write_pieces(w.engine, w.pieces, Sampling{}));
  EXPECT_EQ(w.engine.calls, 1);  // the prompt's feed only
  EXPECT_EQ(w.pieces[0].text, "");
}

TEST(WritePieces, StopsTwoTokensShortOfTheContext) {
  Writer w;
  w.engine.info.context_max = 10;
  const std::int32_t s = w.piece({"a", "b", "c", "d", "e", "f", "g", "h", "i"});
  EXPECT_TRUE(write_pieces(w.engine, w.pieces, Sampling{}));
  // With a context of 10 the writer stops at length 8, so "g" is not written although budget and
  // script would allow it.
  EXPECT_EQ(w.engine.length(s), 8);  // 2 prompt tokens, 6 written
  EXPECT_EQ(w.pieces[0].text, "abcdef");
  EXPECT_FALSE(w.pieces[0].ended);
  w.engine.set_length(s, 8);
  const int calls = w.engine.calls;
  // At length 8 there is no room left. The second call reports success without touching the
  // engine, since a full context is a normal stop and not an interrupt.
  EXPECT_TRUE(write_pieces(w.engine, w.pieces, Sampling{}));
  EXPECT_EQ(w.engine.calls, calls);
}

TEST(WritePieces, EndTokenInsideASpeculativeResultTakesBackTheRest) {
  Writer w;
  const std::int32_t s = w.piece({"a", "b", "<|im_end|>", "x", "y"});
  const std::int32_t t = w.piece({"c", "<|im_end|>"});
  w.engine.set_speculative(s, true);
  // One step draws all five scripted tokens. The end token is the third, so the two behind it have
  // to be taken back.
  w.engine.spec_sizes(s, {5});
  EXPECT_TRUE(write_pieces(w.engine, w.pieces, Sampling{}));
  EXPECT_EQ(w.pieces[0].text, "ab");
  EXPECT_TRUE(w.pieces[0].ended);
  EXPECT_TRUE(w.pieces[0].clean);
  // The end token is neither counted nor part of the text, yet it stays in the sequence, as the
  // held tokens below show. A following turn relies on it being there.
  EXPECT_EQ(w.pieces[0].tokens, 2);
  EXPECT_EQ(w.engine.unsteps, (std::vector<std::pair<std::int32_t, std::int32_t>>{{s, 2}}));
  EXPECT_EQ(w.engine.held(s), w.ids({"Q", ":", "a", "b", "<|im_end|>"}));
  EXPECT_EQ(w.pieces[1].text, "c");
  // The second piece is unaffected by the taking back: 2 prompt tokens, "c" and its end token make
  // 4.
  EXPECT_EQ(w.engine.length(t), 4);
}

TEST(WritePieces, AFailedTakeBackIsNotClean) {
  Writer w;
  const std::int32_t s = w.piece({"a", "<|im_end|>", "x"});
  w.engine.set_speculative(s, true);
  // The engine refuses to take tokens back, so "x" stays in the sequence behind the end token. The
  // text is still right and the call still succeeds; only the clean flag tells that the sequence
  // should not be continued as it is.
  w.engine.unstep_ok = false;
  EXPECT_TRUE(write_pieces(w.engine, w.pieces, Sampling{}));
  EXPECT_TRUE(w.pieces[0].ended);
  EXPECT_FALSE(w.pieces[0].clean);
  EXPECT_EQ(w.pieces[0].text, "a");
}

TEST(WritePieces, BudgetInsideASpeculativeResultTakesBackTheRest) {
  Writer w;
  const std::int32_t s = w.piece({"a", "b", "c", "d"}, 2);
  w.engine.set_speculative(s, true);
  // Four tokens arrive in one step against a budget of 2, so "c" and "d" go back and the piece
  // counts as not ended.
  w.engine.spec_sizes(s, {4});
  EXPECT_TRUE(write_pieces(w.engine, w.pieces, Sampling{}));
  EXPECT_EQ(w.pieces[0].text, "ab");
  EXPECT_FALSE(w.pieces[0].ended);
  EXPECT_EQ(w.engine.unsteps, (std::vector<std::pair<std::int32_t, std::int32_t>>{{s, 2}}));
  // Tokens count across calls and the text is replaced.
  w.pieces[0].max_tokens = 3;
  w.engine.spec_sizes(s, {1});
  // Two tokens are already counted, so the new limit of 3 leaves room for just one more.
  EXPECT_TRUE(write_pieces(w.engine, w.pieces, Sampling{}));
  EXPECT_EQ(w.pieces[0].tokens, 3);
  EXPECT_EQ(w.pieces[0].text, ".");  // the script was drawn past; the filler follows
}

// The calculator: where the text ends in working and "=", the value goes in
// when the model is about to write a number (after at most two offered
// white-space tokens), then one plain step with the second sampling.
TEST(WritePieces, CalculatorPlacesTheValueWhereANumberComes) {
  // One continuation after the working, with the text it must give, the number of values filled in
  // and the place of the plain step.
  struct Case {
    const char* name;
    std::vector<std::string> after;  // the model's tokens after "3 * 4 ="
    std::string text;
    int filled;
    int value_step;  // index of the step (from 0) after the value; -1 none
  };
  // The tokens of "3 * 4 =" take entries 0 to 3, which puts the plain step at 5; one offered space
  // moves it to 6. In the fifth case the digit comes only after two offered spaces, too late, so
  // the model's own three spaces and "1" stay.
  const Case cases[] = {
      {"after a digit", {"1", "\n", "x", "<|im_end|>"}, "3 * 4 = 12\nx", 1, 5},
      {"after one space in the token", {" 1", "\n", "<|im_end|>"}, "3 * 4 = 12", 1, 5},
      {"after two spaces in the token", {"  1", "\n", "<|im_end|>"}, "3 * 4 = 12", 1, 5},
      {"after an offered space", {" ", "1", "\n", "<|im_end|>"}, "3 * 4 = 12", 1, 6},
      {"dropped after two offered spaces", {" ", "  ", "1", "<|im_end|>"}, "3 * 4 =   1", 0, -1},
      {"dropped at the third offer", {" ", " ", " ", "x", "<|im_end|>"}, "3 * 4 =   x", 0, -1},
      {"dropped before a letter", {"x", "<|im_end|>"}, "3 * 4 =x", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    std::vector<std::string> script = {"3", " *", " 4", " ="};
    script.insert(script.end(), c.after.begin(), c.after.end());
    w.piece(script);
    Sampling second;
    // The banned list serves as a marker: its pointer shows in the log which of the two samplings
    // a step used.
    second.banned = std::make_shared<const std::vector<std::int32_t>>(std::vector<std::int32_t>{99});
    // Passing a second sampling is what turns the calculator on; without it write_pieces leaves
    // the model's own numbers alone.
    EXPECT_TRUE(write_pieces(w.engine, w.pieces, Sampling{}, &second));
    EXPECT_EQ(w.pieces[0].text, c.text);
    EXPECT_EQ(w.pieces[0].filled, c.filled);
    EXPECT_TRUE(w.pieces[0].ended);
    // Steps are the log entries after the prompt's feed.
    for (std::size_t i = 1; i < w.engine.log.size(); ++i) {
      const auto& call = w.engine.log[i];
      // The index is never negative, so a value_step of -1 matches no entry and the loop then
      // demands that the second sampling was not used at all.
      const bool plain = int(i) - 1 == c.value_step;
      // A limit of 1 keeps the step after the value to a single token, so that speculative tokens
      // cannot slip past the second sampling.
      EXPECT_EQ(call.max_tokens[0], plain ? 1 : 0) << "step " << i - 1;
      EXPECT_EQ(call.sampling[0].banned == second.banned, plain) << "step " << i - 1;
    }
  }
}

TEST(WritePieces, CalculatorTakesBackTokensDrawnPastTheEquals) {
  Writer w;
  const std::int32_t s = w.piece({"3", " *", " 4", " =", "9", "9", "1", "<|im_end|>"});
  w.engine.set_speculative(s, true);
  // The first step draws six tokens, up to both nines. These lie behind the "=" and go back before
  // the value is placed; the next scripted token, "1", then announces a number.
  w.engine.spec_sizes(s, {6, 1, 1});
  Sampling second;
  EXPECT_TRUE(write_pieces(w.engine, w.pieces, Sampling{}, &second));
  EXPECT_EQ(w.engine.unsteps.front(), (std::pair<std::int32_t, std::int32_t>{s, 2}));
  EXPECT_EQ(w.pieces[0].text, "3 * 4 = 12");
  EXPECT_EQ(w.pieces[0].filled, 1);
  // Without the calculator the same tokens stay.
  Writer plain;
  const std::int32_t p = plain.piece({"3", " *", " 4", " =", "9", "9", "<|im_end|>"});
  plain.engine.set_speculative(p, true);
  EXPECT_TRUE(write_pieces(plain.engine, plain.pieces, Sampling{}));
  // With no second sampling the nines are ordinary text and stay, even though the same working
  // stands before them.
  EXPECT_EQ(plain.pieces[0].text, "3 * 4 =99");
}

TEST(WritePieces, AnInterruptKeepsWhatWasWritten) {
  Writer w;
  w.piece({" ", "a", "b", "<|im_end|>"});
  w.piece({"d", " ", "e", "<|im_end|>"});
  // Calls 1 and 2 are the feeds of the two pieces and calls 3 and 4 their first two joint steps,
  // so call 5 stops them before "b" and "e".
  w.engine.faults[5] = {runtime::FakeEngine::Fault::kInterrupt, "", 0};  // the third step
  EXPECT_FALSE(write_pieces(w.engine, w.pieces, Sampling{}));
  EXPECT_EQ(w.pieces[0].text, "a");
  EXPECT_EQ(w.pieces[1].text, "d");
  // The leading space counts as a token although the text is trimmed to "a"; so token counts and
  // text length need not agree.
  EXPECT_EQ(w.pieces[0].tokens, 2);
}

// --- Fan -------------------------------------------------------------------

TEST(Fan, ReadFeedsTheCommonPrefixOnce) {
  StrategyFake f;
  Fan fan(f.engine);
  // The three prompts share "a", "b", and the last one is nothing more than that. The base is fed
  // these two tokens once for all of them.
  EXPECT_TRUE(fan.read({f.ids({"a", "b", "c"}), f.ids({"a", "b", "d"}), f.ids({"a", "b"})}, -1));
  EXPECT_EQ(fan.shared, f.ids({"a", "b"}));
  EXPECT_EQ(f.engine.held(fan.base), fan.shared);
  EXPECT_EQ(fan.reused, 0);
}

TEST(Fan, ReadRefusesPromptsNearTheContextAndNoSequence) {
  StrategyFake f(5);
  {
    Fan fan(f.engine);
    // The three-token prompt is what is refused here: the one-token prompt below passes this check
    // and gets as far as the missing sequence.
    EXPECT_THROW(fan.read({f.ids({"a"}), f.ids({"a", "b", "c"})}, -1), std::runtime_error);
    // The refusal comes without a base being kept, so the fan has nothing to release.
    EXPECT_EQ(fan.base, -1);
  }
  f.engine.full = true;
  Fan fan(f.engine);
  try {
    fan.read({f.ids({"a"})}, -1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the engine has no free sequence");
  }
}

TEST(Fan, OpenForksAndHandsTheBaseToTheLastWithFinal) {
  StrategyFake f;
  // Declared outside the inner block so that it outlives the fan and still owns the opened
  // sequences when the fan is gone.
  Releaser held(f.engine);
  {
    Fan fan(f.engine);
    const std::vector<std::vector<std::int32_t>> prompts = {f.ids({"a", "x"}), f.ids({"a", "y"})};
    ASSERT_TRUE(fan.read(prompts, -1));
    const std::int32_t base = fan.base;
    EXPECT_TRUE(fan.open(prompts, true, held.ids, 1));
    ASSERT_EQ(held.ids.size(), 2u);
    // The last prompt extends the base itself, which saves one fork: two prompts cost a single
    // speculative fork.
    EXPECT_EQ(held.ids[1], base);
    // Once the base is handed over the fan must forget it, or two owners would release the same
    // sequence.
    EXPECT_EQ(fan.base, -1);
    EXPECT_EQ(f.engine.spec_forks, 1);
    EXPECT_EQ(f.engine.forks, 0);
    EXPECT_EQ(f.engine.held(held.ids[0]), prompts[0]);
    EXPECT_EQ(f.engine.held(held.ids[1]), prompts[1]);
    // The prompt does not begin with the shared "a", and the base has been given away. This misuse
    // is a logic_error, unlike the runtime_error for an engine without room.
    EXPECT_THROW(fan.open({f.ids({"b"})}, false, held.ids, 0), std::logic_error);
  }
  EXPECT_EQ(f.engine.live().size(), 2u);  // the fan released nothing it handed over
}

TEST(Fan, OpenWithNoFreeSequenceHandsTheBaseToTheFirst) {
  StrategyFake f;
  f.engine.max_sequences = 1;
  Releaser held(f.engine);
  Fan fan(f.engine);
  const std::vector<std::vector<std::int32_t>> prompts = {f.ids({"a", "x"}), f.ids({"a", "y"})};
  ASSERT_TRUE(fan.read(prompts, -1));
  EXPECT_TRUE(fan.open(prompts, true, held.ids, 0));
  // The base fills the only place, so no fork is possible. It goes to the first prompt and the
  // second is left out; the call still returns true, so callers must look at how many sequences
  // they got.
  EXPECT_EQ(held.ids.size(), 1u);
  EXPECT_EQ(f.engine.held(held.ids[0]), prompts[0]);
  // This fan never read anything and so has no base to fall back on; that turns the full engine
  // into an error.
  Fan other(f.engine);
  other.shared = {};
  try {
    other.open(prompts, false, held.ids, 0);  // no base, nothing to fork
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "the engine has no free sequence");
  }
}

// --- Statistics ----------------------------------------------------------

TEST(CallStats, DifferencesPeakAndZeros) {
  EngineStats a, b;
  a.passes = 3, b.passes = 10;
  a.gpu_seconds = 1.5, b.gpu_seconds = 2.0;
  a.peak_rows_per_pass = 7, b.peak_rows_per_pass = 9;
  a.draft_kept = 1, b.draft_kept = 4;
  a.verify_rows = 2, b.verify_rows = 12;
  a.grammar_seconds = 1, b.grammar_seconds = 5;
  a.retained = 3, b.retained = 3;
  b.expert_cache_size = 100;
  const EngineStats d = call_stats(a, b);
  EXPECT_EQ(d.passes, 7);
  EXPECT_DOUBLE_EQ(d.gpu_seconds, 0.5);
  // A peak cannot be subtracted: the later reading, 9, is reported and not the difference of 2.
  EXPECT_EQ(d.peak_rows_per_pass, 9);
  EXPECT_EQ(d.draft_kept, 3);
  EXPECT_EQ(d.verify_rows, 10);
  // The readings differ by 4, yet the result is 0: this field is not reported per call, and
  // neither is the cache size of 100 below.
  EXPECT_EQ(d.grammar_seconds, 0);
  EXPECT_EQ(d.retained, 0);
  EXPECT_EQ(d.expert_cache_size, 0);
}

TEST(CallStats, MeterCountsTheWritersPasses) {
  Writer w;
  w.piece({"a", "b", "<|im_end|>"});
  w.piece({"c", "<|im_end|>"});
  // The meter takes its first reading here, after the prompts were fed, which is why the fed
  // tokens come out as 0 below.
  const CallMeter meter(w.engine);
  EXPECT_TRUE(write_pieces(w.engine, w.pieces, Sampling{}));
  const EngineStats d = meter.stats();
  // The longer piece needs three steps and the shorter one two. They share passes, so there are 3
  // passes with 3 + 2 = 5 rows and at most 2 rows in one pass; end tokens count as sampled.
  EXPECT_EQ(d.passes, 3);
  EXPECT_EQ(d.decode_rows, 5);
  EXPECT_EQ(d.tokens_sampled, 5);
  EXPECT_EQ(d.tokens_fed, 0);
  EXPECT_EQ(d.peak_rows_per_pass, 2);
  EXPECT_GE(meter.seconds(), 0.0);
}

}  // namespace
}  // namespace kelvo::reason
