// Tests of the judge: the verdict read from both orderings, and the command on
// a kept run over the FakeEngine.
#include "engine/runtime/services/judge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// Each row can be worked out by hand. In the first, p_deliberation is (0.6 + 0.7) / 2 = 0.65 and
// p_single is (0.3 + 0.2) / 2 = 0.25, a lead of 0.4. In the last, the averages are 0.35, 0.3 and
// 0.35, so the lead of 0.05 is too small, and the orderings disagree: the tie wins the first with
// 0.5, the deliberated answer the second with 0.5.
TEST(JudgeVerdict, AveragesBothOrderingsAndNeedsAClearLead) {
  struct Case {
    const char* name;
    // Readings go by position, so in `second` the deliberated answer's probability is `b`, not
    // `a`.
    JudgeReading first, second;  // deliberated answer as A, then as B
    const char* verdict;
    double p_deliberation, p_single, p_tie;
    bool consistent;
  } cases[] = {
      {"deliberation wins both", {0.6, 0.3, 0.1}, {0.2, 0.7, 0.1}, "deliberation", 0.65, 0.25, 0.1,
       true},
      {"first position always preferred", {0.6, 0.3, 0.1}, {0.6, 0.3, 0.1}, "tie", 0.45, 0.45, 0.1,
       false},
      {"lead over 0.1 but below the tie", {0.35, 0.15, 0.5}, {0.15, 0.35, 0.5}, "tie", 0.35, 0.15,
       0.5, true},
      {"single wins both", {0.2, 0.7, 0.1}, {0.6, 0.3, 0.1}, "single", 0.25, 0.65, 0.1, true},
      // 0.1 - 0 is exactly the margin in binary.
      {"lead of exactly 0.1 is not enough", {0.1, 0, 0.05}, {0, 0.1, 0.05}, "tie", 0.1, 0, 0.05,
       true},
      {"equal answers: deliberated counts as winner", {0.45, 0.45, 0.1}, {0.45, 0.45, 0.1}, "tie",
       0.45, 0.45, 0.1, true},
      {"tie wins one ordering only", {0.2, 0.3, 0.5}, {0.3, 0.5, 0.2}, "tie", 0.35, 0.3, 0.35,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JudgeVerdict v = judge_verdict(c.first, c.second);
    EXPECT_EQ(v.verdict, c.verdict);
    // The averages are binary fractions that need not equal the decimal literals, hence a
    // tolerance here while the verdict is compared exactly.
    EXPECT_NEAR(v.p_deliberation, c.p_deliberation, 1e-12);
    EXPECT_NEAR(v.p_single, c.p_single, 1e-12);
    EXPECT_NEAR(v.p_tie, c.p_tie, 1e-12);
    EXPECT_EQ(v.consistent, c.consistent);
  }
}

// Minus infinity is the row that needs the check on the log-probability itself: its exponential is
// 0, which is finite and would otherwise pass as a real probability.
TEST(JudgeReading, RefusesMissingOrNonFiniteValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> logprobs;
    bool readable;
  } cases[] = {
      {"three finite", {std::log(0.5f), std::log(0.25f), std::log(0.25f)}, true},
      {"two only", {0.0f, -1.0f}, false},
      {"none", {}, false},
      {"NaN", {nan, -1.0f, -1.0f}, false},
      {"plus infinity", {-1.0f, inf, -1.0f}, false},
      {"minus infinity", {-1.0f, -1.0f, -inf}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = judge_reading(c.logprobs);
    EXPECT_EQ(r.has_value(), c.readable);
    // Only the readable row gets this far; exp(log(0.5)) comes back as 0.5 up to float rounding.
    if (r) {
      EXPECT_NEAR(r->a, 0.5, 1e-6);
    }
  }
}

// The small vocabulary with the answer letters "A".."H" and "T" as single
// tokens, and two answer words.
std::vector<std::string> judge_vocab() {
  std::vector<std::string> v = small_vocab();
  // The judge itself needs A, B and T. "quick answer" is one entry so that a whole baseline can be
  // scripted as a single token.
  for (const char* s : {"A", "B", "C", "D", "E", "F", "G", "H", "T", "deep answer", "quick answer"}) {
    v.push_back(s);
  }
  return v;
}

// A test calls keep_run() first, since that creates the Deliberator, then adjusts the run or the
// engine, and calls judge(), which collects the events and checks the state that must hold after
// every way out.
class JudgeTest : public ::testing::Test {
 protected:
  explicit JudgeTest(std::vector<std::string> vocab = judge_vocab())
      : tok_(std::move(vocab)), fake_(tok_) {
    fake_.filler = kA;
  }
  void TearDown() override {
    // The Deliberator goes first, so engine errors recorded during its teardown are still counted
    // by the check below.
    delib_.reset();
    // front() is evaluated only when the expectation fails, so it is not called on an empty list.
    EXPECT_TRUE(fake_.errors.empty()) << fake_.errors.front();
  }

  // A Deliberator keeping a finished run "r1" with an answer and a baseline.
  void keep_run() {
    // Each call replaces the Deliberator but not the engine, so a test that loops over cases must
    // reset the engine's settings itself.
    delib_ = std::make_unique<Deliberator>(fake_, Options{});
    auto run = std::make_unique<Deliberator::RunState>();
    run->request.run = "r1";
    run->request.message = "which way?";
    run->start = std::chrono::steady_clock::now();
    run->answer = "deep answer";
    // The two token counts differ, so mixing them up would show in the event.
    run->answer_tokens = 7;
    run->baseline_text = "quick answer";
    run->baseline_tokens = 3;
    run->baseline_ok = true;
    delib_->kept = std::move(run);
  }
  // The label probabilities (A, B, T) the judge will read on each ordering's
  // sequence: the first is the first sequence made (0), the second its fork.
  void set_labels(std::int32_t seq, double a, double b, double t) {
    // Logs of probabilities serve as logits. The triples passed in these tests sum to 1, so a
    // softmax over the three labels gives the same numbers back. A probability of 0 would become
    // minus infinity, which judge_reading() refuses.
    fake_.set_logit(seq, tok_.single_token("A"), static_cast<float>(std::log(a)));
    fake_.set_logit(seq, tok_.single_token("B"), static_cast<float>(std::log(b)));
    fake_.set_logit(seq, tok_.single_token("T"), static_cast<float>(std::log(t)));
  }
  std::vector<json::Value> judge(const Deliberator::StopTest& stop = {}) {
    std::vector<json::Value> events;
    const Deliberator::Sink sink = [&](const json::Value& ev) { events.push_back(ev); };
    delib_->judge("r1", sink, stop);
    // These checks run after verdicts, skips and failures alike, so a path that leaves the stage
    // set or keeps a sequence fails in whichever test takes it.
    EXPECT_EQ(delib_->stage.load(), Deliberator::kStageIdle);
    EXPECT_EQ(delib_->current_run(), "");
    EXPECT_TRUE(fake_.live().empty());
    EXPECT_NE(delib_->kept, nullptr);  // judging never consumes the kept run
    return events;
  }

  // The order of these members matters: the engine is built on the tokenizer and the Deliberator
  // on the engine, and destruction runs the other way round.
  FakeTokenizer tok_;
  FakeEngine fake_;
  std::unique_ptr<Deliberator> delib_;
};

TEST_F(JudgeTest, VerdictEventFromBothOrderings) {
  keep_run();
  set_labels(0, 0.6, 0.3, 0.1);
  set_labels(1, 0.2, 0.7, 0.1);
  const std::vector<json::Value> events = judge();
  ASSERT_EQ(events.size(), 1u);
  const json::Value& ev = events[0];
  std::vector<std::string> keys;
  for (const json::Member& m : ev.members()) keys.push_back(m.first);
  // The order of the keys is part of what is checked, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "run", "t", "verdict", "p_deliberation",
                                            "p_single", "p_tie", "consistent", "method",
                                            "baseline", "answer_tokens", "latency_s"}));
  EXPECT_EQ(ev["type"].as_string(), "judge");
  EXPECT_EQ(ev["run"].as_string(), "r1");
  EXPECT_EQ(ev["verdict"].as_string(), "deliberation");
  // Exact comparison works because the event carries values rounded to four decimals.
  EXPECT_EQ(ev["p_deliberation"].as_number(0), 0.65);
  EXPECT_EQ(ev["p_single"].as_number(0), 0.25);
  EXPECT_EQ(ev["p_tie"].as_number(0), 0.1);
  EXPECT_TRUE(ev["consistent"].as_bool(false));
  EXPECT_EQ(ev["method"].as_string(), "self (fake)");
  EXPECT_EQ(ev["baseline"].dump(), R"({"text":"quick answer","tokens":3})");
  EXPECT_EQ(ev["answer_tokens"].as_int(0), 7);

  // One shared prefix feed, then both orderings in one batch.
  std::vector<std::string> kinds;
  for (const FakeEngine::Call& c : fake_.log) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"feed", "feed"}));
  EXPECT_EQ(fake_.log[1].seqs, (std::vector<std::int32_t>{0, 1}));
}

TEST_F(JudgeTest, UnreadableLabelsAreAFailureNotATie) {
  keep_run();
  set_labels(0, 0.6, 0.3, 0.1);
  // Only the fork's tie label is spoiled. One good reading is not enough, because the verdict
  // averages both orderings.
  fake_.set_logit(1, tok_.single_token("T"), std::numeric_limits<float>::quiet_NaN());
  const std::vector<json::Value> events = judge();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["skipped"].as_string(),
            "failed: the answer letters have no usable probabilities");
  EXPECT_EQ(events[0].find("verdict"), nullptr);
}

TEST_F(JudgeTest, SkipsAndFailures) {
  struct Case {
    const char* name;
    std::function<void(Deliberator::RunState&, FakeEngine&)> setup;
    const char* skipped;
  } cases[] = {
      {"no baseline", [](Deliberator::RunState& r, FakeEngine&) {
         r.baseline_ok = false;
         r.baseline_text.clear();
       }, "no single-pass answer to compare with"},
      {"empty answer", [](Deliberator::RunState& r, FakeEngine&) { r.answer.clear(); },
       "no single-pass answer to compare with"},
      {"no sequence at all", [](Deliberator::RunState&, FakeEngine& f) { f.max_sequences = 0; },
       "failed: no free sequence for the judge"},
      {"no sequence for the fork", [](Deliberator::RunState&, FakeEngine& f) { f.max_sequences = 1; },
       "failed: no free sequence for the judge"},
      {"engine failure", [](Deliberator::RunState&, FakeEngine& f) {
         // Call 1 feeds the shared prefix and call 2 the batch with both orderings, so both
         // sequences exist when this fault strikes and both must be given back.
         f.faults[2] = {FakeEngine::Fault::kThrow, "device lost", 0};
       }, "failed: device lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The engine outlives each case, so a lowered sequence limit or a leftover fault would leak
    // into the next one. The call count restarts because the fault is placed by call number.
    fake_.max_sequences = 8;
    fake_.faults.clear();
    fake_.calls = 0;
    keep_run();
    c.setup(*delib_->kept, fake_);
    const std::vector<json::Value> events = judge();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["skipped"].as_string(), c.skipped);
    EXPECT_EQ(events[0].size(), 4u);  // type, run, t, skipped
    EXPECT_FALSE(fake_.interrupted());
  }
}

TEST_F(JudgeTest, StopWhileFeedingReleasesAndReportsStopped) {
  keep_run();
  fake_.on_call = [&](int n) {
    // The stop arrives during the batch feed, when both sequences are in use.
    if (n == 2) delib_->request_stop("r1");
  };
  const std::vector<json::Value> events = judge();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["skipped"].as_string(), "stopped");
  // A flag left set here could stop the next run, so the judge has to take it back along with the
  // interrupt.
  EXPECT_FALSE(delib_->stop.load());
  EXPECT_FALSE(fake_.interrupted());
}

TEST_F(JudgeTest, NewerCommandSkipsBeforeAnyWork) {
  keep_run();
  const std::vector<json::Value> events = judge([] { return true; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["skipped"].as_string(), "a new question came first");
  EXPECT_EQ(fake_.calls, 0);
}

TEST_F(JudgeTest, UnknownRunThrows) {
  delib_ = std::make_unique<Deliberator>(fake_, Options{});
  // An empty sink is enough, because the run id is checked before any event is emitted.
  const Deliberator::Sink sink;
  EXPECT_THROW(delib_->judge("r1", sink, {}), RuntimeError);
  keep_run();
  EXPECT_THROW(delib_->judge("r2", sink, {}), RuntimeError);
}

TEST_F(JudgeTest, BaselineStillWrittenIsCompletedFirst) {
  keep_run();
  // The reference stays valid after judge(), which leaves the run in `kept`; the last check relies
  // on that.
  Deliberator::RunState& run = *delib_->kept;
  run.baseline_ok = false;
  run.baseline_text.clear();
  run.baseline_start = std::chrono::steady_clock::now();
  run.baseline_seq = fake_.create();
  // One word and the end token: the baseline finishes by itself, well under its limit of 16.
  fake_.script(run.baseline_seq, {tok_.single_token("quick answer"), kImEnd});
  run.baseline.seq = run.baseline_seq;
  run.baseline.limit = 16;
  // The baseline's sequence is given back before the judge takes its two.
  set_labels(0, 0.6, 0.3, 0.1);
  set_labels(1, 0.2, 0.7, 0.1);
  const std::vector<json::Value> events = judge();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"].as_string(), "baseline.done");
  EXPECT_EQ(events[1]["verdict"].as_string(), "deliberation");
  EXPECT_EQ(events[1]["baseline"]["text"].as_string(), "quick answer");
  // -1 marks the baseline's sequence as given back.
  EXPECT_EQ(run.baseline_seq, -1);
}

class JudgeWithoutLettersTest : public JudgeTest {
 protected:
  // Without the added letters the label lookup fails before the judge takes a sequence, although
  // the run has both answers.
  JudgeWithoutLettersTest() : JudgeTest(small_vocab()) {}
};

TEST_F(JudgeWithoutLettersTest, NoAnswerLettersFails) {
  keep_run();
  const std::vector<json::Value> events = judge();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["skipped"].as_string(),
            "failed: the tokenizer has no single-token answer letters");
}

}  // namespace
}  // namespace kelvo::runtime
