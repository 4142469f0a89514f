// result_line_test.cpp: `conclude_answer` (the result line after a cut
// answer) and `finish_baseline` over the FakeEngine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/explore/explore_testing.h"
#include "engine/runtime/explore/ranking_testing.h"
#include "engine/runtime/run_signals.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;

// These tests run `conclude_answer` and `finish_baseline` on a scripted fake engine and check what
// comes back, what is streamed and what the run state holds afterwards. The fixture supplies the
// engine, the run, its context and the captured events; a test sets the request or the baseline
// fields by hand, scripts the tokens a sequence will produce, calls the method, then compares.
// Sequences that the call under test does not release are released by the test itself.
class ResultLineTest : public RankingFixture {
 protected:
  std::int32_t id(const char* piece) const { return tok_->single_token(piece); }
  // A sequence holding an answer, with `free` tokens left in the context.
  std::int32_t answer_seq(std::int32_t free) {
    const std::int32_t s = fake_->fork(run_->trunk);
    fake_->set_length(s, fake_->info.context_max - free);
    return s;
  }
  std::vector<std::string> delta_texts() const {
    std::vector<std::string> out;
    for (const json::Value& e : events_of("reflect.delta")) out.push_back(e["text"].as_string());
    return out;
  }
};

TEST_F(ResultLineTest, ConcludeAnswer) {
  // The line break comes second, so the stop must fire after two tokens and "bring" must never
  // reach the answer.
  const Ids rain_line = {id("rain"), kNewline, id("bring")};
  struct Case {
    const char* name = "";
    std::string question = "Will it rain? Give the final answer.";
    bool conclude = true;
    std::string marker = "Final answer:";
    std::string answer = "It will rain.";
    std::int32_t conclude_tokens = 32;
    std::int32_t free = 1000;
    Ids script = {};
    bool written = false;
    std::string answer_after = {};  // empty: unchanged
    std::int32_t tokens_added = 0;
    // An empty list skips the piece-by-piece comparison; the joined text is still checked against
    // `partial_answer`.
    std::vector<std::string> deltas = {};  // the streamed pieces, prefix first
  };
  // With 20 tokens free the limit is min(32, 20 - 12) = 8, so eight of the twelve scripted tokens
  // are written; `conclude_tokens` 0 is raised to 1. The token that ends a line, whether line
  // break or tag, is counted although its text is dropped, hence 2 for "rain" plus one more. In
  // the last case the prefix has already been fed and streamed when the line turns out empty, so
  // the answer and the token count stay as they were while one delta exists.
  const Case cases[] = {
      {.name = "the question does not name the marker", .question = "Will it rain?",
       .script = rain_line},
      {.name = "conclude off", .conclude = false, .script = rain_line},
      {.name = "a marker of colons only", .marker = ":::", .script = rain_line},
      {.name = "the answer already states a result",
       .answer = "It will rain.\n\nFinal answer: rain", .script = rain_line},
      {.name = "12 free tokens: none written", .free = 12, .script = rain_line},
      {.name = "the line stops at its line break",
       .marker = "Final answer:::",
       .script = rain_line,
       .written = true,
       .answer_after = "It will rain.\n\nFinal answer::: rain",
       .tokens_added = 2,
       .deltas = {"\n\nFinal answer::: ", "rain", "\n"}},
      {.name = "an empty answer gets no blank line",
       .answer = "",
       .script = rain_line,
       .written = true,
       .answer_after = "Final answer: rain",
       .tokens_added = 2,
       .deltas = {"Final answer: ", "rain", "\n"}},
      {.name = "20 free tokens allow 8",
       .free = 20,
       .script = Ids(12, id("rain")),
       .written = true,
       .answer_after = "It will rain.\n\nFinal answer: rainrainrainrainrainrainrainrain",
       .tokens_added = 8},
      {.name = "conclude_tokens 0 allows 1",
       .conclude_tokens = 0,
       .script = Ids(4, id("rain")),
       .written = true,
       .answer_after = "It will rain.\n\nFinal answer: rain",
       .tokens_added = 1},
      {.name = "cut at a control tag",
       .script = {id("rain"), kTag, id("bring")},
       .written = true,
       .answer_after = "It will rain.\n\nFinal answer: rain",
       .tokens_added = 2},
      {.name = "nothing written: the answer stays, the prefix was sent",
       .script = {kImEnd},
       .deltas = {"\n\nFinal answer: "}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh run: `conclude_answer` sets `answer_concluded` and appends to
    // `partial_answer` but never resets either.
    make(true);
    events_.clear();
    run_->request.message = c.question;
    run_->request.conclude = c.conclude;
    run_->request.result_marker = c.marker;
    run_->request.conclude_tokens = c.conclude_tokens;
    const std::int32_t seq = answer_seq(c.free);
    fake_->script(seq, c.script);
    const std::size_t length = fake_->held(seq).size();
    std::string answer = c.answer;
    // Starts above zero to show that the line's tokens are added to the caller's count, not
    // assigned to it.
    std::int32_t tokens = 100;
    EXPECT_EQ(delib_->conclude_answer(ctx_, seq, answer, tokens), c.written);
    EXPECT_EQ(answer, c.answer_after.empty() ? c.answer : c.answer_after);
    EXPECT_EQ(tokens, 100 + c.tokens_added);
    EXPECT_EQ(run_->answer_concluded, c.written);
    // The prefix enters the sequence as soon as the early returns are passed, so the sequence
    // grows even when no line results.
    const bool fed = !c.deltas.empty() || c.written;
    EXPECT_EQ(fake_->held(seq).size() > length, fed);
    if (!c.deltas.empty()) {
      EXPECT_EQ(delta_texts(), c.deltas);
      EXPECT_EQ(events_of("reflect.delta")[0]["n"].as_int(-1), 0);
    }
    std::string streamed;
    for (const std::string& d : delta_texts()) streamed += d;
    // `partial_answer` follows the stream, not the final answer: it keeps the line break that the
    // answer loses.
    EXPECT_EQ(run_->partial_answer, streamed);
    fake_->release(seq);
  }
}

// The first token may not open a tag; after it only control tokens are
// banned.
TEST_F(ResultLineTest, BanSetsOfTheResultLine) {
  run_->request.message = "The final answer, please.";
  const std::int32_t seq = answer_seq(1000);
  fake_->script(seq, {id("rain"), id("rain"), kNewline});
  std::string answer = "x";
  std::int32_t tokens = 0;
  ASSERT_TRUE(delib_->conclude_answer(ctx_, seq, answer, tokens));
  std::vector<TokenIdList> banned;
  // The log also holds calls that are not decoding steps, so they are filtered by the "step"
  // prefix; index 0 is the result line, which is the one stream decoded.
  for (const FakeEngine::Call& c : fake_->log) {
    if (c.kind.rfind("step", 0) == 0) banned.push_back(c.sampling.at(0).banned);
  }
  ASSERT_EQ(banned.size(), 3u);
  // The stop callback swaps the ban set after the first token, so the change shows from the second
  // step on.
  EXPECT_EQ(banned[0], delib_->tag_bans);
  EXPECT_EQ(banned[1], delib_->bans);
  EXPECT_EQ(banned[2], delib_->bans);
  fake_->release(seq);
}

using BaselineTest = ResultLineTest;

TEST_F(BaselineTest, FinishBaseline) {
  struct Case {
    const char* name;
    bool has_seq;
    bool done;  // finished before the call
    std::string text;
    bool failed;
    bool finish_now;
    // Closing depends on `done`, not on success: a failed or blank baseline is still closed and
    // reported, with `ok` false.
    bool closed;  // `baseline.done` sent, sequence released
    bool ok;
    std::string answer;
    bool rides_after;
  } cases[] = {
      {"no baseline", false, false, "", false, false, false, false, "", false},
      {"finished during the rounds", true, true, "  rain [ANSWER] bring", false, false, true,
       true, "rain", false},
      {"unfinished, left to ride", true, false, "", false, false, false, false, "", true},
      {"unfinished, finished now", true, false, "", false, true, true, true, "rainbring.", false},
      {"failed", true, true, "rain", true, false, true, false, "rain", false},
      {"only white space", true, true, "  \n", false, false, true, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    events_.clear();
    std::int32_t b = -1;
    if (c.has_seq) {
      b = open_baseline(*fake_, *run_, 3);
      fake_->script(b, {id("rain"), id("bring"), kDot});
    } else {
      // Set to true so that the early return for a missing sequence can be seen clearing it.
      run_->baseline_rides = true;
    }
    run_->baseline.done = c.done;
    run_->baseline.text = c.text;
    run_->baseline.failed = c.failed;
    // Matches the three tokens scripted above, so one expected count serves both a baseline
    // finished earlier and one finished by the call.
    if (c.done) run_->baseline.count = 3;
    const int calls = fake_->calls;
    delib_->finish_baseline(ctx_, c.finish_now);

    EXPECT_EQ(run_->baseline_rides, c.rides_after);
    const auto done = events_of("baseline.done");
    ASSERT_EQ(done.size(), c.closed ? 1u : 0u);
    if (c.closed) {
      EXPECT_EQ(run_->baseline_seq, -1);
      EXPECT_EQ(run_->baseline_text, c.answer);
      EXPECT_EQ(run_->baseline_tokens, 3);
      EXPECT_EQ(run_->baseline_ok, c.ok);
      EXPECT_GE(run_->baseline_s, 0);
      EXPECT_EQ(done[0]["tokens"].as_int(-1), 3);
      // The fallback is the opposite of the expected value, so a missing field fails the check.
      EXPECT_EQ(done[0]["ok"].as_bool(!c.ok), c.ok);
      EXPECT_TRUE(done[0]["alone_s"].is_number());
      if (!c.finish_now) {
        EXPECT_EQ(done[0]["alone_s"].as_number(-1), 0.0);
      }
      // Decoded alone: every pass held the baseline only.
      EXPECT_EQ(fake_->calls - calls, c.finish_now ? 3 : 0);
      // A second call sends nothing.
      delib_->finish_baseline(ctx_, true);
      EXPECT_EQ(events_of("baseline.done").size(), 1u);
    } else if (b >= 0) {
      EXPECT_EQ(run_->baseline_seq, b);
      fake_->release(b);
    }
  }
}

TEST_F(BaselineTest, AStopWhileFinishingLeavesTheBaselineHeld) {
  const std::int32_t b = open_baseline(*fake_, *run_, 10);
  DeliberatorPeer::set_current_run(*delib_, "r1");
  delib_->stage.store(Deliberator::kStageConverge);
  request_at(*fake_, *delib_, 2, /*answer_now=*/false, "r1");
  // `StopRun` leaves through `generate`, ahead of the release and the event, so the sequence stays
  // recorded in the run.
  EXPECT_THROW(delib_->finish_baseline(ctx_, true), StopRun);
  fake_->on_call = nullptr;
  fake_->clear_interrupt();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(run_->baseline_seq, b);  // the run's owner releases it
  fake_->release(b);
}

}  // namespace
}  // namespace kelvo::runtime
