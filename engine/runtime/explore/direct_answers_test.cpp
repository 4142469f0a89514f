#include "engine/runtime/explore/direct_answers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/explore/answers_testing.h"
#include "engine/runtime/explore/between_rounds.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

constexpr const char* kAsksResult = "What is the final answer for the umbrella?";

class DirectAnswerTest : public AnswersFixture {
 protected:
  void SetUp() override { fresh(); }
  // A new engine, Deliberator and run whose opening reply was "[ANSWER]".
  void fresh() {
    make_answers();
    run_->proposal_text = "[ANSWER]";
    run_->understand_tokens = 3;
  }
  void answer(bool clarify, bool new_turn = false) {
    if (clarify) {
      delib_->clarify_answer(ctx_);
    } else {
      delib_->direct_answer(ctx_, "model", new_turn);
    }
  }
  std::vector<std::int32_t> tokens(std::int32_t id, std::size_t n) {
    return std::vector<std::int32_t>(n, id);
  }

};

TEST_F(DirectAnswerTest, OpeningEventsAnswerAndReflectDone) {
  struct Case {
    const char* name;
    bool clarify;
    const char* reason;
    const char* mode;
  };
  const Case cases[] = {
      {"direct", false, "model", "direct"},
      {"clarify", true, "clarify", "clarify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run_->baseline_seq = fake_->fork(run_->trunk);
    run_->baseline_rides = true;
    fake_->script(run_->trunk, {kA, kSpace, kB, kDot, kSpace, kImEnd});
    answer(c.clarify);

    const std::vector<std::string> want = {"propose.done", "direct",      "reflect.delta",
                                           "reflect.delta", "reflect.delta", "reflect.delta",
                                           "reflect.delta", "reflect.done"};
    std::vector<std::string> got = types();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "result");
    got.pop_back();
    EXPECT_EQ(got, want);
    const json::Value opening = events_of("propose.done")[0];
    EXPECT_EQ(opening["text"].as_string(), "[ANSWER]");
    EXPECT_EQ(opening["tokens"].as_int(-1), 3);
    EXPECT_EQ(opening["mode"].as_string(), "answer");
    EXPECT_EQ(events_of("direct")[0]["reason"].as_string(), c.reason);

    // The answer is trimmed; the streamed pieces are not.
    const json::Value done = events_of("reflect.done")[0];
    EXPECT_EQ(done.dump(),
              "{\"type\":\"reflect.done\",\"run\":\"r1\",\"t\":" + done["t"].dump() +
                  ",\"text\":\"a b.\",\"tokens\":5,\"basis\":null,\"unedited\":false}");
    EXPECT_EQ(streamed(), "a b. ");
    EXPECT_EQ(run_->partial_answer, "a b. ");
    EXPECT_EQ(run_->answer, "a b.");
    EXPECT_EQ(run_->mode, c.mode);
    EXPECT_EQ(delib_->stage.load(), Deliberator::kStageConverge);

    // The baseline went without results: released, no `baseline.done`.
    EXPECT_EQ(run_->baseline_seq, -1);
    EXPECT_FALSE(run_->baseline_rides);
    EXPECT_EQ(fake_->live(), held());
    EXPECT_TRUE(events_of("baseline.done").empty());
  }
}

TEST_F(DirectAnswerTest, TurnFedBeforeTheAnswer) {
  struct Case {
    const char* name;
    bool new_turn;
    bool trunk_closed;
    std::string fed;
  };
  const Case cases[] = {
      {"opening committed to answering", false, false, "\n"},
      {"new turn after an open reply", true, false, grammar::direct_now_turn()},
      {"new turn after a closed reply", true, true, strip_turn_end(grammar::direct_now_turn())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run_->trunk_closed = c.trunk_closed;
    fake_->script(run_->trunk, {kImEnd});
    answer(false, c.new_turn);

    const std::vector<std::int32_t> want = delib_->encode(c.fed);
    const std::vector<std::int32_t>& held = fake_->held(run_->trunk);
    ASSERT_EQ(held.size(), 8 + want.size() + 1);  // prompt, turn, end token
    EXPECT_EQ(std::vector<std::int32_t>(held.begin() + 8, held.end() - 1), want);
    EXPECT_FALSE(run_->trunk_closed);
    // An empty answer still ends with `reflect.done`.
    ASSERT_EQ(events_of("reflect.done").size(), 1u);
    EXPECT_EQ(events_of("reflect.done")[0]["text"].as_string(), "");
  }
}

// A token opening a line may not contain "[" (tag bans); within a line only
// the turn tokens are banned. The clarifying questions start with the plain
// control bans.
TEST_F(DirectAnswerTest, BansSwitchAtLineStarts) {
  struct Case {
    const char* name;
    bool clarify;
    bool first_tag_bans;
  };
  const Case cases[] = {{"direct", false, true}, {"clarify", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fake_->script(run_->trunk, {kA, kNewline, kB, kImEnd});
    answer(c.clarify);

    const TokenIdList first = c.first_tag_bans ? delib_->tag_bans : delib_->bans;
    const std::vector<TokenIdList> want = {first, delib_->bans, delib_->tag_bans, delib_->bans};
    EXPECT_EQ(step_bans(run_->trunk), want);
  }
}

// The stop rule cuts at a control tag; the pieces already sent keep it.
TEST_F(DirectAnswerTest, ControlTagEndsTheAnswer) {
  fake_->script(run_->trunk, {kA, kSpace, kTag, kB, kB});
  answer(false);
  EXPECT_EQ(streamed(), "a [ANSWER]");
  EXPECT_EQ(run_->answer, "a");
  EXPECT_EQ(run_->answer_tokens, 3);
  EXPECT_FALSE(run_->answer_cut);
  EXPECT_EQ(fake_->held(run_->trunk).size(), 8u + 1 + 3);
}

// An answer that runs into its limit is cut; when the question asks for a
// result line and the answer has none, the line follows. Clarifying
// questions stop at their own limit and are never cut or concluded.
TEST_F(DirectAnswerTest, CutAnswerAndResultLine) {
  struct Case {
    const char* name;
    bool clarify;
    const char* message;
    bool cut;
    bool concluded;
    std::string text;
    std::int32_t tokens;
  };
  const std::string twenty(20, 'a');
  const Case cases[] = {
      {"cut, no result line asked", false, "Should I bring an umbrella tomorrow?", true, false,
       twenty, 20},
      {"cut, result line written", false, kAsksResult, true, true,
       twenty + "\n\nFinal answer: c", 22},
      {"clarify at its limit", true, kAsksResult, false, false, twenty, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run_->request.message = c.message;
    std::vector<std::int32_t> script = tokens(kA, 20);
    script.push_back(kC);
    script.push_back(kNewline);
    fake_->script(run_->trunk, script);
    answer(c.clarify);

    EXPECT_EQ(run_->answer, c.text);
    EXPECT_EQ(run_->answer_tokens, c.tokens);
    EXPECT_EQ(run_->answer_cut, c.cut);
    EXPECT_EQ(run_->answer_concluded, c.concluded);
    const json::Value done = events_of("reflect.done")[0];
    EXPECT_EQ(done["text"].as_string(), c.text);
    EXPECT_EQ(done.find("cut") != nullptr, c.cut);
    EXPECT_EQ(done.find("concluded") != nullptr, c.concluded);
  }
}

// A stop request ends the answer with what was streamed so far; an
// answer-now request no longer acts once the answer is being written.
// Neither leaves a sequence behind (the fixture checks).
TEST_F(DirectAnswerTest, StopAndAnswerNowDuringTheAnswer) {
  struct Case {
    const char* name;
    bool clarify;
    bool stop;
  };
  const Case cases[] = {
      {"direct, stop", false, true},
      {"clarify, stop", true, true},
      {"direct, answer now", false, false},
      {"clarify, answer now", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    run_->baseline_seq = fake_->fork(run_->trunk);
    fake_->script(run_->trunk, {kA, kB, kC, kImEnd});
    // Call 1 feeds "\n", 2 draws "a", 3 would draw "b".
    fake_->on_call = [&](int call) {
      if (call != 3) return;
      if (c.stop) {
        delib_->request_stop("");
      } else {
        delib_->request_answer_now("");
      }
    };
    if (c.stop) {
      EXPECT_THROW(answer(c.clarify), StopRun);
      EXPECT_EQ(run_->partial_answer, "a");
      EXPECT_TRUE(events_of("reflect.done").empty());
      delib_->stop.store(false);
      fake_->clear_interrupt();
    } else {
      answer(c.clarify);
      EXPECT_EQ(run_->answer, "abc");
      EXPECT_FALSE(fake_->interrupted());
    }
    EXPECT_EQ(fake_->live(), held());
  }
}

TEST_F(DirectAnswerTest, AllLinesFailedAnswersOnAReleasedFork) {
  struct Case {
    const char* name;
    const char* status;
    bool text;
  };
  // Every line failed, or the unfailed ones wrote only notes.
  const Case cases[] = {{"failed lines", "failed", true}, {"notes only", "ok", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    add_lines(2, true);
    for (Line& line : run_->lines) {
      line.status = c.status;
      line.notes = {"Found: x"};
      if (!c.text) line.text.clear();
    }
    delib_->finish(ctx_);

    EXPECT_TRUE(run_->all_lines_failed);
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0]["code"].as_string(), "all_lines_failed");
    EXPECT_EQ(warnings()[0]["message"].as_string(),
              "None of the approaches produced usable text, so I answered directly.");
    EXPECT_TRUE(events_of("score").empty());
    EXPECT_TRUE(events_of("collapse").empty());
    // Written by filler up to the 20-token limit on a fork of the trunk,
    // with the control bans throughout.
    const json::Value done = events_of("reflect.done")[0];
    EXPECT_EQ(done["text"].as_string(), std::string(20, 'a'));
    EXPECT_TRUE(done["basis"].is_null());
    EXPECT_TRUE(done["cut"].as_bool(false));
    EXPECT_EQ(streamed(), std::string(20, 'a'));
    const std::int32_t fork = 3;  // after the trunk and the two lines
    const std::vector<TokenIdList> bans = step_bans(fork);
    ASSERT_FALSE(bans.empty());
    for (const TokenIdList& b : bans) EXPECT_EQ(b, delib_->bans);
    EXPECT_EQ(fake_->live(), held());
    EXPECT_EQ(delib_->stage.load(), Deliberator::kStageConverge);
  }
}

TEST_F(DirectAnswerTest, AllLinesFailedWithoutRoomOrStopped) {
  add_lines(2, true);
  for (Line& line : run_->lines) line.status = "failed";
  fake_->full = true;
  expect_finish_error("no_room", "There is not enough free memory to write the answer right now.");
  EXPECT_EQ(warnings().size(), 1u);  // all_lines_failed came first

  fake_->full = false;
  events_.clear();
  const int from = fake_->calls;
  fake_->on_call = [&](int call) {
    if (call == from + 3) delib_->request_stop("");
  };
  EXPECT_THROW(delib_->finish(ctx_), StopRun);
  EXPECT_EQ(fake_->live(), held());  // the answer's fork went back
  delib_->stop.store(false);
  fake_->clear_interrupt();
}

}  // namespace
}  // namespace kelvo::runtime
