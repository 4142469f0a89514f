// rounds_test.cpp: `run_round` over the FakeEngine: the sync reserve,
// admission by room, one batched decode with the baseline riding along, the
// `round.start` / `branch.*` events, line outcomes and liveness, and the
// signals. Every case checks (in the fixture) that only the trunk and the
// lines' sequences are left.
#include "engine/runtime/explore/rounds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/explore/explore_testing.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/explore/ranking_testing.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;

// Runs single exploration rounds against a scripted engine and compares three records of each: the
// engine's call log, the emitted events and the run state. A test adds lines first, then scripts
// tokens, sets a line's room and picks `round_tokens`, because scripts and lengths are attached to
// sequences that must already exist. `run_round` then reads all of that in one call. Table tests
// rebuild the run with `make` and clear the events for each case, so that counts start from zero.
// A test whose round leaves the baseline open releases that sequence itself.
class RoundTest : public RankingFixture {
 protected:
  // A riding baseline that finishes after `tokens` tokens of "b".
  std::int32_t add_baseline(std::int32_t tokens) {
    const std::int32_t b = open_baseline(*fake_, *run_, tokens);
    fake_->script(b, Ids(std::size_t(tokens), kB));
    return b;
  }
  // Makes line i's sequence long enough to leave it `room` tokens.
  void set_room(std::size_t i, std::int32_t room, std::int32_t live_lines) {
    const std::int32_t reserve = sync_reserve(*delib_, live_lines, run_->request.exchange);
    // Inverts `line_room`: with length = context_max - reserve - room, the round computes exactly
    // `room` again. This holds only if `live_lines` equals the number of live lines with a
    // sequence, since with exchange on the reserve depends on that count.
    fake_->set_length(run_->lines[i].seq, fake_->info.context_max - reserve - room);
  }
  std::vector<const FakeEngine::Call*> steps() const {
    std::vector<const FakeEngine::Call*> out;
    for (const FakeEngine::Call& c : fake_->log) {
      // `rfind` with position 0 is a prefix test, so every call kind that begins with "step"
      // counts as an engine pass.
      if (c.kind.rfind("step", 0) == 0) out.push_back(&c);
    }
    return out;
  }
  // Events of `type` about line `id`.
  std::size_t count_for(const std::string& type, std::int32_t id) const {
    std::size_t n = 0;
    for (const json::Value& e : events_of(type)) n += e["id"].as_int(-1) == id ? 1 : 0;
    return n;
  }
  static std::vector<std::string> keys(const json::Value& e) {
    std::vector<std::string> out;
    // Keeps the members in the order the event holds them, so comparing with a list checks the
    // order of the fields as well as their presence.
    for (const auto& [k, v] : e.members()) out.push_back(k);
    return out;
  }
};

TEST_F(RoundTest, SyncReserveCoversNotesChecksAndTheBoard) {
  // Rebuilds the reserve from literal numbers, because the shares in rounds.cpp are local to that
  // file. Changing a share there has to be matched here.
  std::int32_t fixed = std::int32_t(delib_->encode(grammar::note_turn(true)).size() +
                                    delib_->encode(grammar::kNoteOpenPart).size()) +
                       132;
  for (std::int32_t i = 0; i < 3; ++i) {
    fixed += std::int32_t(delib_->encode(grammar::check_turn(i, i == 0, true)).size()) + 1;
  }
  // The peers on the board follow the line count up to a cap: 3 lines give 2 peers, 2 * 72 + 48 =
  // 192, while 5 and 6 lines both give 4, 336. One line or none gives no peers and leaves only the
  // 48 around the board. A `board_peers` of 0 yields the same 4 peers for five lines as a setting
  // of 4.
  struct Case {
    std::int32_t lines, board_peers;
    bool exchange;
    std::int32_t share;
  } cases[] = {
      {5, 4, true, 4 * 72 + 48}, {5, 0, true, 4 * 72 + 48}, {6, 4, true, 4 * 72 + 48},
      {3, 4, true, 2 * 72 + 48}, {1, 4, true, 48},          {0, 4, true, 48},
      {5, 4, false, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lines << " lines, board_peers " << c.board_peers
                                    << (c.exchange ? ", exchange" : ", no exchange"));
    Options o;
    o.board_peers = c.board_peers;
    // `fixed` was measured before this rebuild, so the comparison relies on each new Deliberator
    // encoding the prompt pieces to the same lengths.
    make(true, true, o);
    EXPECT_EQ(sync_reserve(*delib_, c.lines, c.exchange), fixed + c.share);
  }
}

// One engine pass per token for every line together, the baseline riding in
// the same passes until it is done; then it is closed.
TEST_F(RoundTest, OneBatchForAllLinesAndTheBaseline) {
  add_lines(3, true);
  const std::int32_t b = add_baseline(5);
  run_->round_tokens = 40;
  delib_->run_round(ctx_, 1);

  const auto passes = steps();
  // Unscripted lines write "a", which never ends a sentence, so the early stop from token 24 on
  // (40 - 16) does not trigger and the full budget of 40 passes is used.
  ASSERT_EQ(passes.size(), 40u);
  for (std::size_t k = 0; k < passes.size(); ++k) {
    SCOPED_TRACE(k);
    Ids want = {1, 2, 3};
    // The baseline comes after the lines in each pass and takes part in passes 0 to 4 only, one
    // for each of its five tokens.
    if (k < 5) want.push_back(b);
    EXPECT_EQ(passes[k]->seqs, want);
  }
  EXPECT_EQ(run_->rounds_done, 1);
  EXPECT_EQ(run_->round_budgets, Ids{40});

  const auto start = events_of("round.start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(keys(start[0]), (std::vector<std::string>{"type", "run", "t", "round",
                                                      "budget_tokens", "live"}));
  EXPECT_EQ(start[0]["budget_tokens"].as_int(-1), 40);
  EXPECT_EQ(start[0]["live"].dump(), "[1,2,3]");
  EXPECT_EQ(events_of("branch.start").size(), 3u);
  // One delta per token and line: 3 * 40. The baseline's tokens are not among them.
  EXPECT_EQ(events_of("branch.delta").size(), 120u);
  const auto done = events_of("branch.done");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(keys(done[0]),
            (std::vector<std::string>{"type", "run", "t", "id", "round", "status", "tokens",
                                      "entropy_mean", "entropy_weakest_window", "error"}));
  for (const json::Value& e : done) {
    EXPECT_EQ(e["status"].as_string(), "ok");
    EXPECT_EQ(e["tokens"].as_int(-1), 40);
    EXPECT_DOUBLE_EQ(e["entropy_mean"].as_number(-1), 0.06);  // token "a" reads 0.06
    EXPECT_TRUE(e["error"].is_null());
  }
  for (const Line& line : run_->lines) {
    EXPECT_TRUE(line.live);
    EXPECT_EQ(line.tokens, 40);
    // The last 42 bytes are the blank line that joins a round's text to earlier text (2) and the
    // 40 new letters.
    EXPECT_EQ(line.text.substr(line.text.size() - 42), "\n\n" + std::string(40, 'a'));
  }

  // The baseline finished during the round and was closed after it.
  const auto closed = events_of("baseline.done");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["tokens"].as_int(-1), 5);
  EXPECT_EQ(closed[0]["alone_s"].as_number(-1), 0.0);
  EXPECT_TRUE(closed[0]["ok"].as_bool(false));
  EXPECT_EQ(run_->baseline_seq, -1);
  // `run_round` closes a finished baseline only while this flag is set, so clearing it keeps a
  // later round from closing the same one again.
  EXPECT_FALSE(run_->baseline_rides);
  EXPECT_EQ(run_->baseline_text, "bbbbb");
}

TEST_F(RoundTest, OutcomeOfALine) {
  // With a budget of 200 the sentence stop opens at 200 - 16 = 184 tokens. The full stop at 151 is
  // therefore passed over and the one at 190 ends the stream.
  std::vector<std::int32_t> until_190(150, kA);
  until_190.push_back(kDot);  // 151: too early to stop
  until_190.insert(until_190.end(), 38, kA);
  until_190.push_back(kDot);  // 190: the first sentence end from 184 on
  // An empty script lets the line write "a" up to its limit. `tokens` leaves out the end-of-turn
  // token but includes white space that is trimmed from the text, so a line can count 2 tokens and
  // gain no text. In the last case the limit is min(40, 100) = 40, which leaves room 0 afterwards:
  // the line retires although its status is "ok".
  struct Case {
    const char* name;
    std::string text;  // the line's text before the round
    Ids script;
    std::int32_t budget;
    std::int32_t room;  // 0: plenty
    const char* status;
    const char* error;
    bool live;
    std::int32_t tokens;
    std::string text_after;
    bool turn_closed;
  } cases[] = {
      {"budget reached", "prev", {}, 40, 0, "ok", "", true, 40, "prev\n\n" + std::string(40, 'a'),
       false},
      {"turn ended early: stays live", "prev", {kB, kDot, kImEnd}, 40, 0, "ok", "", true, 2,
       "prev\n\nb.", true},
      {"first text", "", {kB, kDot, kImEnd}, 40, 0, "ok", "", true, 2, "b.", true},
      {"only white space, no text yet", "", {kSpace, kNewline, kImEnd}, 40, 0, "failed",
       "empty line", false, 2, "", true},
      {"only white space after text", "prev", {kSpace, kNewline, kImEnd}, 40, 0, "ok", "", true,
       2, "prev", true},
      {"sentence end near the limit", "prev", until_190, 200, 0, "ok", "", true, 190,
       "prev\n\n" + std::string(150, 'a') + "." + std::string(38, 'a') + ".", false},
      {"no sentence end: the limit", "prev", {}, 200, 0, "ok", "", true, 200,
       "prev\n\n" + std::string(200, 'a'), false},
      {"room used up: retired after the round", "prev", {}, 100, 40, "ok", "", false, 40,
       "prev\n\n" + std::string(40, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    events_.clear();
    add_lines(1, true);
    // The reference stays valid because nothing adds to `run_->lines` after this point in the
    // case.
    Line& line = run_->lines[0];
    line.text = c.text;
    if (c.room > 0) set_room(0, c.room, 1);
    fake_->script(line.seq, c.script);
    run_->round_tokens = c.budget;
    delib_->run_round(ctx_, 2);
    EXPECT_EQ(line.status, c.status);
    EXPECT_EQ(line.error, c.error);
    EXPECT_EQ(line.live, c.live);
    EXPECT_EQ(line.tokens, c.tokens);
    EXPECT_EQ(line.text, c.text_after);
    EXPECT_EQ(line.turn_closed, c.turn_closed);
    const auto done = events_of("branch.done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["round"].as_int(-1), 2);
    EXPECT_EQ(done[0]["status"].as_string(), c.status);
    EXPECT_EQ(done[0]["tokens"].as_int(-1), c.tokens);
    // The event carries null when the line has no error, and it is read here as an empty string.
    EXPECT_EQ(done[0]["error"].as_string(), c.error);
  }
}

TEST_F(RoundTest, AStreamFailureFailsOnlyItsLine) {
  add_lines(2, true);
  // A budget below the slack of 16 puts the stop threshold at 8 - 16 = -8, so any sentence end
  // would stop a line at once; the letters written here contain none.
  run_->round_tokens = 8;
  // The batched step throws, then line 1's retry alone: line 2 goes on.
  fake_->faults[fake_->calls + 1] = {FakeEngine::Fault::kThrow, "boom", 0};
  // Faults are keyed by absolute call number, so the offset is taken from the calls already made
  // while the lines were set up.
  fake_->faults[fake_->calls + 2] = {FakeEngine::Fault::kThrow, "boom", 0};
  delib_->run_round(ctx_, 1);
  EXPECT_EQ(run_->lines[0].status, "failed");
  EXPECT_EQ(run_->lines[0].error, "boom");
  EXPECT_FALSE(run_->lines[0].live);
  EXPECT_EQ(run_->lines[1].status, "ok");
  EXPECT_TRUE(run_->lines[1].live);
  const auto done = events_of("branch.done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["status"].as_string(), "failed");
  EXPECT_EQ(done[0]["error"].as_string(), "boom");
  // The line wrote before this round, so the failure is the stream's own.
  EXPECT_EQ(run_->lines[0].text, "a b c d");
}

TEST_F(RoundTest, AdmissionByRoom) {
  // The boundary is inclusive: room 32 equals `kMinLineRoom` and runs, 31 does not. A refused line
  // that already has text only loses `live`; its status and error stay as they were.
  struct Case {
    const char* name;
    std::int32_t room;
    std::string text;
    bool runs;
    const char* status;  // after the round
    const char* error;
  } cases[] = {
      {"room 32 runs", 32, "", true, "ok", ""},
      {"room 31, no text: failed", 31, "", false, "failed", "context full"},
      {"room 31 with text: retired quietly", 31, "prev", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    events_.clear();
    add_lines(2, true);
    set_room(1, c.room, 2);
    run_->lines[1].text = c.text;
    fake_->script(run_->lines[1].seq, {kB});  // something to write when it runs
    run_->round_tokens = 40;
    delib_->run_round(ctx_, 1);
    const auto start = events_of("round.start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0]["live"].dump(), c.runs ? "[1,2]" : "[1]");
    EXPECT_EQ(run_->lines[1].status, c.status);
    EXPECT_EQ(run_->lines[1].error, c.error);
    EXPECT_EQ(count_for("branch.start", 2) + count_for("branch.done", 2), c.runs ? 2u : 0u);
    // A line that ran used its whole room (the limit) and retires after it.
    EXPECT_EQ(run_->lines[1].tokens, c.runs ? 32 : 0);
    // False in every case, for two reasons: a refused line is retired at admission, and one that
    // ran spent its limit of min(32, 40) = 32 tokens and has room 0 left.
    EXPECT_FALSE(run_->lines[1].live);
    EXPECT_TRUE(run_->lines[0].live);
  }
}

TEST_F(RoundTest, NoLineRunsNothingHappens) {
  add_lines(2, true);
  const std::int32_t b = add_baseline(5);
  set_room(0, 31, 2);
  // Both rooms are set for two live lines, because the round counts the holders once before
  // admission; retiring the first line does not shrink the reserve used for the second.
  set_room(1, 10, 2);
  // A value other than the default shows that the early return leaves the counter alone instead of
  // setting it to round 4.
  run_->rounds_done = 3;
  const std::size_t held_before = fake_->held(b).size();
  delib_->run_round(ctx_, 4);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(steps().empty());
  EXPECT_EQ(fake_->held(b).size(), held_before);  // the baseline did not advance
  EXPECT_EQ(run_->rounds_done, 3);
  EXPECT_TRUE(run_->round_budgets.empty());
  for (const Line& line : run_->lines) EXPECT_FALSE(line.live);
  // The round returned before it could close the baseline, so its sequence is released here to
  // satisfy the fixture's check on leftover sequences.
  fake_->release(b);
}

TEST_F(RoundTest, SignalsAndFailuresDuringTheRound) {
  enum Kind { kAnswerNow, kStop, kLostDevice };
  struct Case {
    const char* name;
    Kind kind;
  } cases[] = {{"answer now", kAnswerNow}, {"stop", kStop}, {"lost device", kLostDevice}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    events_.clear();
    add_lines(3, true);
    // Forty tokens keep the baseline unfinished when the third pass is interrupted.
    const std::int32_t b = add_baseline(40);
    run_->round_tokens = 40;
    DeliberatorPeer::set_current_run(*delib_, "r1");
    // `run_round` does not set the stage itself, so the test puts the Deliberator in the stage a
    // round belongs to.
    delib_->stage.store(Deliberator::kStageExplore);
    const int third_pass = 3;
    if (c.kind == kLostDevice) {
      // The same kind of fault as "boom" in the stream failure test, but with this message it
      // leaves the round as an exception instead of failing a single line.
      fake_->faults[fake_->calls + third_pass] = {FakeEngine::Fault::kThrow,
                                                  "Vulkan error -4 (device lost)", 0};
    } else {
      request_at(*fake_, *delib_, third_pass, c.kind == kAnswerNow, "r1");
    }
    switch (c.kind) {
      case kAnswerNow:
        EXPECT_THROW(delib_->run_round(ctx_, 1), AnswerNowSignal);
        break;
      case kStop:
        EXPECT_THROW(delib_->run_round(ctx_, 1), StopRun);
        break;
      case kLostDevice:
        EXPECT_THROW(delib_->run_round(ctx_, 1), std::runtime_error);
        break;
    }
    fake_->on_call = nullptr;
    fake_->clear_interrupt();
    const bool answered = c.kind == kAnswerNow;
    // Outcomes only after an answer-now: the two tokens written so far stay.
    EXPECT_EQ(events_of("branch.done").size(), answered ? 3u : 0u);
    // The answer-now handler stores the round number before it throws the signal on; the other two
    // exceptions skip that step.
    EXPECT_EQ(run_->rounds_done, answered ? 1 : 0);
    for (const Line& line : run_->lines) {
      const std::string before = "a b c " + std::string(std::size_t(line.seed.id), 'd');
      EXPECT_TRUE(line.live);
      EXPECT_EQ(line.status, answered ? "stopped" : "");
      // Decoded tokens reach `line.text` only when the outcomes are recorded, so after a stop or a
      // lost device the text is the one from before the round.
      EXPECT_EQ(line.text, answered ? before + "\n\naa" : before);
    }
    for (const json::Value& e : events_of("branch.done")) {
      EXPECT_EQ(e["status"].as_string(), "stopped");
      EXPECT_EQ(e["tokens"].as_int(-1), 2);
    }
    // The baseline is left open for whoever handles the signal.
    EXPECT_TRUE(events_of("baseline.done").empty());
    EXPECT_EQ(run_->baseline_seq, b);
    fake_->release(b);
  }
}

TEST_F(RoundTest, EntropyFiguresCoverAllRounds) {
  add_lines(1, true);
  run_->round_tokens = 40;
  delib_->run_round(ctx_, 1);  // 40 x "a": entropy 0.06 each
  fake_->script(run_->lines[0].seq, Ids(40, kG));
  delib_->run_round(ctx_, 2);  // 40 x "g": 0.12 each
  const auto done = events_of("branch.done");
  ASSERT_EQ(done.size(), 2u);
  // The mean spans both rounds: (40 * 0.06 + 40 * 0.12) / 80 = 0.09.
  EXPECT_DOUBLE_EQ(done[1]["entropy_mean"].as_number(-1), 0.09);
  // The weakest window is the one with the highest mean entropy. A window of 32 fits entirely
  // inside the 40 "g" tokens, so it reads 0.12 undiluted.
  EXPECT_DOUBLE_EQ(done[1]["entropy_weakest_window"].as_number(-1), 0.12);
  // Each round's stream appends to the line's own vector through a pointer, which is why the
  // figures accumulate.
  EXPECT_EQ(run_->lines[0].entropies.size(), 80u);
  EXPECT_EQ(run_->round_budgets, (Ids{40, 40}));
}

}  // namespace
}  // namespace kelvo::runtime
