// line_ranking_test.cpp: `rank` and `run_checks` over the FakeEngine. Yes/No
// probabilities are scripted per check fork and per question (set when the
// engine sees the question's feed); letter probabilities per comparison fork.
// Every case checks that only the trunk and the lines' sequences are left.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/line_scoring.h"
#include "engine/runtime/explore/ranking_testing.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"

namespace kelvo::runtime {
namespace {

// Check values of one line: answers, sound, specific (1 = good).
using Values = std::array<double, 3>;

// Scripted replies are tied to engine call numbers and to the sequence ids a fork will receive. So
// a test adds its lines first, then scripts, then ranks, with no engine call in between.
class RankTest : public RankingFixture {
 protected:
  // Scripts the checks of a ranking that starts now: line i (sequence i) is
  // forked to the lowest free ids in run order, and question c's feed is the
  // (c + 1)-th engine call from here.
  void script_checks(const std::vector<Values>& values) {
    // With 7 calls made so far, calls 8, 9 and 10 give c = 0, 1 and 2, one for each check.
    const int base = fake_->calls;
    const std::int32_t first_fork = std::int32_t(run_->lines.size()) + 1;
    // The values are captured by copy because the callback runs after this function has returned.
    fake_->on_call = [this, base, first_fork, values](int call) {
      const int c = call - base - 1;
      // Calls outside the three questions change nothing, so a comparison that follows the checks
      // keeps its own script.
      if (c < 0 || c > 2) return;
      for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i][std::size_t(c)];
        // Values are written as goodness, not as the chance of Yes. Where Yes is the bad answer, a
        // value of 0.8 is scripted as a Yes probability of 0.2.
        set_yes(first_fork + std::int32_t(i), grammar::kChecks[std::size_t(c)].yes_is_good ? v : 1 - v);
      }
    };
  }
  // Letter logits of both comparison forks (the lowest free ids after the
  // lines): `pref` per line id - 1, whatever the letter.
  void script_comparison(const std::vector<float>& pref) {
    // The orders are needed up front because a letter stands for a position, not for a line. For
    // the order 2, 1, 3 and preferences {0, 2, 1} the letters A, B, C get the logits 2, 0, 1.
    const auto orders = next_orders(pref.size());
    for (int r = 0; r < 2; ++r) {
      std::vector<float> logits;
      for (std::int32_t id : orders[std::size_t(r)]) logits.push_back(pref[std::size_t(id - 1)]);
      // With three lines these are sequences 4 and 5, ids that the check forks also use. This
      // relies on the checks having released their forks before the comparison starts.
      set_letter_logits(std::int32_t(run_->lines.size()) + 1 + r, logits);
    }
  }
  // Names come back in member order, so comparing the result with a list also pins the order of
  // the fields.
  static std::vector<std::string> keys(const json::Value& e) {
    std::vector<std::string> out;
    for (const auto& [k, v] : e.members()) out.push_back(k);
    return out;
  }
};

// The weights add up to 1 and are written out here so that the tests have their own expected
// value. For example {0.6, 0.4, 0.3} gives 0.21 + 0.16 + 0.075 = 0.445.
double quality(const Values& v) { return 0.35 * v[0] + 0.4 * v[1] + 0.25 * v[2]; }

// Each case changes only the second of two lines, so the method name alone tells whether that line
// was counted.
TEST_F(RankTest, WhoTakesPart) {
  struct Case {
    const char* name;
    void (*change)(Line&);
    bool final_pass;
    bool takes_part;
  } cases[] = {
      {"failed", [](Line& l) { l.status = "failed"; }, true, false},
      {"pruned", [](Line& l) { l.pruned = true; }, true, false},
      {"not live, partial", [](Line& l) { l.live = false; }, false, false},
      {"not live, final", [](Line& l) { l.live = false; }, true, true},
      {"no text, no notes", [](Line& l) { l.text.clear(); }, true, false},
      {"no text, a note", [](Line& l) { l.text.clear(); l.notes = {"Found: x"}; }, false, true},
      {"ok", [](Line& l) { l.status = "ok"; }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a new run, so a change made to a line cannot reach the next case.
    make(true);
    events_.clear();
    add_lines(2, true);
    c.change(run_->lines[1]);
    const Ranking r = delib_->rank(ctx_, "partial", c.final_pass);
    // The first line always takes part; alone it is a "single line".
    EXPECT_EQ(r.method, c.takes_part ? "checks (fake)" : "single line");
    // A line that takes no part has no entry at all, which differs from a rejected line, whose
    // entry is 0.
    EXPECT_EQ(r.probabilities.count(2), c.takes_part ? 1u : 0u);
    EXPECT_EQ(events_of("score").size(), 1u);
  }
}

// The first half has no usable line and expects no trace of a ranking, not even an event. The
// second half brings one line back and expects a ranking that costs no engine call.
TEST_F(RankTest, NoLineOrOneLine) {
  add_lines(2, true);
  run_->lines[0].status = "failed";
  run_->lines[1].seq = -1;
  // The engine's sequence is given up together with the line's, so that the engine holds nothing
  // that no line names.
  fake_->release(2);
  Ranking r = delib_->rank(ctx_, "final", true);
  EXPECT_TRUE(r.probabilities.empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(run_->compare_s, 0.0);

  run_->lines[0].status = "ok";
  const int calls = fake_->calls;
  r = delib_->rank(ctx_, "final", true);
  EXPECT_EQ(r.method, "single line");
  EXPECT_EQ(r.probabilities, (std::map<std::int32_t, double>{{1, 1.0}}));
  EXPECT_EQ(fake_->calls, calls);  // no check, no comparison
  const auto score = events_of("score");
  ASSERT_EQ(score.size(), 1u);
  EXPECT_EQ(score[0]["orders"].as_int(-1), 0);
  // With a single line the lists are present but empty, while the checks field is left out because
  // no check ran.
  EXPECT_EQ(score[0]["readings"].dump(), "[]");
  EXPECT_EQ(score[0]["rejected"].dump(), "[]");
  EXPECT_TRUE(score[0]["stable"].is_null());
  EXPECT_FALSE(score[0].find("checks"));
}

// A line is rejected when its quality is under the floor and it is also well behind the best line.
// In the first row 0.445 is under 0.45 and far from 0.8, while 0.5 is kept. In the last row 0.4 is
// under the floor too, but only 0.1 behind the best, so it stays.
TEST_F(RankTest, FinalStageRejectsWeakLines) {
  struct Case {
    const char* name;
    std::vector<Values> values;
    double reject_floor;
    // Expected reason by line id. In the first three rows it names the line's lowest check. In the
    // "weak" row no check is under 0.5, and the quality of 0.57 fails only because the floor is
    // 0.7.
    std::map<std::int32_t, std::string> rejected;
  } cases[] = {
      {"vague, and 0.5 is kept above the floor",
       {{0.8, 0.8, 0.8}, {0.6, 0.4, 0.3}, {0.5, 0.5, 0.5}}, 0.45, {{2, "vague"}}},
      {"off question", {{0.8, 0.8, 0.8}, {0.2, 0.3, 0.9}}, 0.45, {{2, "off_question"}}},
      {"unsound", {{0.8, 0.8, 0.8}, {0.5, 0.1, 0.5}}, 0.45, {{2, "unsound"}}},
      {"weak", {{0.9, 0.9, 0.9}, {0.55, 0.6, 0.55}}, 0.7, {{2, "weak"}}},
      {"within the gap of the best", {{0.5, 0.5, 0.5}, {0.4, 0.4, 0.4}}, 0.45, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.reject_floor = c.reject_floor;
    make(true, true, o);
    events_.clear();
    add_lines(int(c.values.size()), true);
    // Must follow add_lines, since the fork ids are worked out from the number of lines.
    script_checks(c.values);
    const Ranking r = delib_->rank(ctx_, "final", true);
    EXPECT_EQ(r.method, "checks (fake)");
    EXPECT_TRUE(r.has_checks);
    EXPECT_EQ(r.rejected, c.rejected);

    std::map<std::int32_t, double> w;
    double sum = 0;
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      const std::int32_t id = std::int32_t(i) + 1;
      const Line& line = run_->lines[i];
      EXPECT_NEAR(line.quality, quality(c.values[i]), 1e-6) << id;
      EXPECT_NEAR(line.answers, c.values[i][0], 1e-6) << id;
      EXPECT_NEAR(line.sound, c.values[i][1], 1e-6) << id;
      EXPECT_NEAR(line.specific, c.values[i][2], 1e-6) << id;
      EXPECT_TRUE(line.has_quality);
      // Weights are the fourth power of the quality, which widens the lead of the better line, and
      // a rejected line weighs 0. In the first row 0.8 and 0.5 give 0.4096 and 0.0625, so the
      // probabilities are about 0.868 and 0.132.
      w[id] = c.rejected.count(id) ? 0 : std::pow(quality(c.values[i]), 4);
      sum += w[id];
    }
    // The lookup by at() also requires that a rejected line keeps its entry.
    for (const auto& [id, x] : w) EXPECT_NEAR(r.probabilities.at(id), x / sum, 1e-5) << id;

    // The same lines at a partial stage: nothing is rejected.
    make(true, true, o);
    add_lines(int(c.values.size()), true);
    // The script is set again because its base call and fork ids are those of the moment it was
    // made.
    script_checks(c.values);
    EXPECT_TRUE(delib_->rank(ctx_, "partial", false).rejected.empty());
  }
}

// The decider names what is wanted and the tokenizer limits what can be done. Checks without
// Yes/No give way to the comparison, and the comparison without letters gives way to the checks.
// Only when both are out does the heuristic decide, and only then is the fallback flag set.
TEST_F(RankTest, ByDecider) {
  struct Case {
    const char* name;
    const char* decider;
    bool yes_no, letters;
    const char* method;
    bool fallback, checks_field;
    std::int32_t orders;
    std::vector<std::string> warnings;  // codes
    const char* detail;                 // of the first warning
  } cases[] = {
      {"checks", "checks", true, true, "checks (fake)", false, true, 0, {}, ""},
      {"compare", "compare", true, true, "self (fake)", false, false, 2, {}, ""},
      {"both", "both", true, true, "checks + self (fake)", false, true, 2, {}, ""},
      {"checks without Yes/No", "checks", false, true, "self (fake)", false, false, 2,
       {"checks_unavailable"}, "the tokenizer has no single-token Yes and No"},
      {"both without Yes/No", "both", false, true, "self (fake)", false, false, 2,
       {"checks_unavailable"}, "the tokenizer has no single-token Yes and No"},
      {"checks without Yes/No or letters", "checks", false, false, "heuristic", true, false, 0,
       {"comparison_fallback"}, "the tokenizer has no single-token option letters"},
      {"both without letters", "both", true, false, "checks (fake)", false, true, 0,
       {"comparison_fallback"}, "the tokenizer has no single-token option letters"},
  };
  const std::vector<Values> values = {{0.9, 0.9, 0.9}, {0.2, 0.2, 0.2}, {0.6, 0.6, 0.6}};
  const std::vector<float> pref = {0.0f, 2.0f, 1.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are in the reverse order of the table's columns: letters first, then Yes/No.
    make(c.letters, c.yes_no);
    events_.clear();
    add_lines(3, true);
    run_->decider = c.decider;
    if (c.yes_no) script_checks(values);
    if (c.letters) script_comparison(pref);
    const Ranking r = delib_->rank(ctx_, "final", true);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.fallback, c.fallback);
    EXPECT_EQ(r.orders, c.orders);
    EXPECT_EQ(r.readings.size(), std::size_t(c.orders));
    EXPECT_EQ(r.has_checks, c.checks_field);
    if (!c.checks_field) {
      EXPECT_TRUE(r.rejected.empty());  // no rejection without checks
    }

    const auto w = warnings();
    // The sizes must agree before the loop below may index both lists.
    ASSERT_EQ(w.size(), c.warnings.size());
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i]["code"].as_string(), c.warnings[i]);
    if (!w.empty()) {
      EXPECT_EQ(w[0]["detail"].as_string(), c.detail);
    }

    const auto score = events_of("score");
    ASSERT_EQ(score.size(), 1u);
    EXPECT_EQ(score[0].find("checks") != nullptr, c.checks_field);
    EXPECT_EQ(score[0]["method"].as_string(), c.method);

    double sum = 0;
    for (const auto& [id, p] : r.probabilities) sum += p;
    // Holds for every method, the heuristic included, and also when a rejected line contributes 0.
    EXPECT_NEAR(sum, 1.0, 1e-9);
  }
}

TEST_F(RankTest, BothMultipliesCheckWeightsByTheComparison) {
  add_lines(2, true);
  run_->decider = "both";
  const std::vector<Values> values = {{0.8, 0.8, 0.8}, {0.6, 0.6, 0.6}};
  script_checks(values);
  script_comparison({0.0f, 1.0f});
  const Ranking r = delib_->rank(ctx_, "partial", false);
  // Two lines: the comparison is exactly softmax of the preferences.
  const double c2 = std::exp(1.0) / (1 + std::exp(1.0));
  const double w1 = std::pow(0.8, 4) * (1 - c2), w2 = std::pow(0.6, 4) * c2;
  EXPECT_NEAR(r.probabilities.at(1), w1 / (w1 + w2), 1e-5);
  EXPECT_NEAR(r.probabilities.at(2), w2 / (w1 + w2), 1e-5);
  // Both orders were scripted with the same preferences, so they agree on the line.
  EXPECT_EQ(r.stable, 1);
}

TEST_F(RankTest, ChecksFailWithoutChangingTheLines) {
  struct Case {
    const char* name;
    // The trunk and two lines use up 3 sequences, so the first case has none left for a fork,
    // while 8 leaves room and lets the engine fail instead.
    std::int32_t max_sequences;
    bool throw_on_second_question;
    const char* reason;
  } cases[] = {
      {"no free sequence", 3, false, "no free sequence for the checks"},
      {"engine failure", 8, true, "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    add_lines(2, true);
    // Marker values that no check produces here. Both are exact in binary, so plain equality can
    // show that they were left alone.
    for (Line& l : run_->lines) {
      l.quality = 0.25;
      l.answers = 0.125;
    }
    fake_->max_sequences = c.max_sequences;
    if (c.throw_on_second_question) {
      // The fault hits the second question, when the first has already been answered. A run that
      // stored values question by question would leave a changed `answers` behind.
      fake_->faults[fake_->calls + 2] = {FakeEngine::Fault::kThrow, "boom", 0};
    }
    std::string reason;
    EXPECT_FALSE(delib_->run_checks(ctx_, lines(), &reason));
    EXPECT_EQ(reason, c.reason);
    for (const Line& l : run_->lines) {
      EXPECT_EQ(l.quality, 0.25);
      EXPECT_EQ(l.answers, 0.125);
      EXPECT_FALSE(l.has_quality);
    }
    // The forks have to be gone after a failure too, not only after a complete run.
    EXPECT_EQ(fake_->live(), held());
  }
}

TEST_F(RankTest, ChecksRunInGroupsOfFreeSequences) {
  add_lines(3, true);
  fake_->max_sequences = 6;  // trunk + 3 lines: two forks at a time
  const std::vector<Values> values = {{0.9, 0.1, 0.7}, {0.3, 0.6, 0.2}, {0.5, 0.8, 0.4}};
  // Group 1 forks lines 1 and 2 to sequences 4 and 5, group 2 line 3 to 4.
  const int base = fake_->calls;
  fake_->on_call = [&](int call) {
    const int k = call - base - 1;  // 0..2 group 1, 3..5 group 2
    const std::size_t q = std::size_t(k % 3);
    auto yes = [&](std::size_t line) {
      return grammar::kChecks[q].yes_is_good ? values[line][q] : 1 - values[line][q];
    };
    if (k < 3) {
      set_yes(4, yes(0));
      set_yes(5, yes(1));
    } else {
      // Sequence 4 is used a second time, which works only if group 1 released its forks before
      // group 2 was made.
      set_yes(4, yes(2));
    }
  };
  ASSERT_TRUE(delib_->run_checks(ctx_, lines(), nullptr));
  EXPECT_EQ(fake_->calls - base, 6);  // one feed per question and group
  // The qualities are 0.53, 0.395 and 0.595. As they all differ, a value stored on the wrong line
  // would show.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(run_->lines[i].quality, quality(values[i]), 1e-6);
  EXPECT_GT(run_->compare_read, 0);
}

// A fork must hold its own answer to one question before it reads the next. The answer is the
// likelier token, with Yes taken when the two are even or cannot be compared. For logits -2 and 0
// the value is 1 / (1 + e^2), about 0.12, so No is fed.
TEST_F(RankTest, AnswerTokenOfEachQuestionIsFedBeforeTheNext) {
  struct Case {
    const char* name;
    float yes_logit, no_logit;
    std::int32_t answer;  // fed after the first question
    double value;         // the first check's value
  } cases[] = {
      {"even: Yes", 0.0f, 0.0f, kYes, 0.5},
      {"not finite: 0.5", std::numeric_limits<float>::quiet_NaN(), 0.0f, kYes, 0.5},
      {"likely No", -2.0f, 0.0f, kNo, 1 / (1 + std::exp(2.0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(true);
    add_lines(2, true);
    run_->lines[0].turn_closed = true;
    const std::int32_t fork = 3;  // line 1's
    fake_->set_logit(fork, kYes, c.yes_logit);
    fake_->set_logit(fork, kNo, c.no_logit);
    const int base = fake_->calls;
    std::vector<std::int32_t> seen;
    fake_->on_call = [&](int call) {
      // The callback runs before the call's feed is added, so the fork now holds two questions and
      // one answer. The second answer is not there yet, because it goes in with the third
      // question.
      if (call == base + 3) seen = fake_->held(fork);  // before the third question's feed
    };
    ASSERT_TRUE(delib_->run_checks(ctx_, lines(), nullptr));
    // The callback refers to locals of this loop pass, so it must not outlive them.
    fake_->on_call = nullptr;
    // The line's turn was closed, so the first question opens no close.
    const auto first = delib_->encode(grammar::check_turn(0, true, false));
    // The fork's answer to the first question has opened the turn again, so here the flag is
    // false.
    const auto second = delib_->encode(grammar::check_turn(1, false, false));
    // The first 12 tokens are what the fork held before the first question. The size is asserted
    // because the lines below index into the copy.
    ASSERT_EQ(seen.size(), 12 + first.size() + 1 + second.size());
    EXPECT_EQ(std::vector<std::int32_t>(seen.begin() + 12, seen.begin() + 12 + std::ptrdiff_t(first.size())),
              first);
    EXPECT_EQ(seen[12 + first.size()], c.answer);
    EXPECT_NEAR(run_->lines[0].answers, c.value, 1e-6);
  }
}

// A stop or an answer-now request must leave `rank` as its own exception. It must not be handled
// like a failed check, which would go on to the comparison.
TEST_F(RankTest, SignalsPassWithTheForksReleased) {
  for (bool answer_now : {false, true}) {
    SCOPED_TRACE(answer_now);
    make(true);
    events_.clear();
    add_lines(3, true);
    run_->decider = "both";
    // The requests below name run r1, so it is first made the current run and put into the explore
    // stage.
    DeliberatorPeer::set_current_run(*delib_, "r1");
    delib_->stage.store(Deliberator::kStageExplore);
    // By the second question the forks exist, so the signal arrives while there is something to
    // release.
    const int at = fake_->calls + 2;  // the second question
    fake_->on_call = [&](int call) {
      if (call != at) return;
      if (answer_now) {
        delib_->request_answer_now("r1");
      } else {
        delib_->request_stop("r1");
      }
    };
    if (answer_now) {
      EXPECT_THROW(delib_->rank(ctx_, "partial", false), AnswerNowSignal);
    } else {
      EXPECT_THROW(delib_->rank(ctx_, "partial", false), StopRun);
    }
    EXPECT_EQ(fake_->live(), held());
    // Neither a score nor a warning is expected, since an interrupted ranking has no result to
    // report.
    EXPECT_TRUE(events_.empty());
    fake_->on_call = nullptr;
    // The next pass and the teardown should not meet an interrupt left over from this request.
    fake_->clear_interrupt();
  }
}

// The final stage adds `rejected` and `stable` to the event, and a partial stage leaves both out
// rather than sending them empty.
TEST_F(RankTest, ScoreEventFields) {
  struct Case {
    const char* stage;
    bool final_pass;
    std::vector<std::string> keys;
  } cases[] = {
      {"final", true,
       {"type", "run", "t", "stage", "method", "fallback", "probabilities", "orders", "readings",
        "checks", "rejected", "stable", "latency_s", "partial"}},
      {"pre_exchange", false,
       {"type", "run", "t", "stage", "method", "fallback", "probabilities", "orders", "readings",
        "checks", "latency_s", "partial"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    make(true);
    events_.clear();
    add_lines(2, true);
    script_checks({{0.9, 0.9, 0.9}, {0.1, 0.1, 0.1}});
    const Ranking r = delib_->rank(ctx_, c.stage, c.final_pass);
    const auto score = events_of("score");
    ASSERT_EQ(score.size(), 1u);
    const json::Value& e = score[0];
    EXPECT_EQ(keys(e), c.keys);
    EXPECT_EQ(e["stage"].as_string(), c.stage);
    EXPECT_EQ(e["partial"].as_bool(false), !c.final_pass);
    // The event carries values rounded to four digits, so the expected ones are rounded the same
    // way and compared exactly.
    EXPECT_EQ(e["probabilities"]["1"].as_number(-1), round4(r.probabilities.at(1)));
    EXPECT_EQ(e["checks"]["2"]["quality"].as_number(-1), round4(run_->lines[1].quality));
    EXPECT_EQ(keys(e["checks"]["2"]), (std::vector<std::string>{"answers", "sound", "specific", "quality"}));
    if (c.final_pass) {
      EXPECT_EQ(e["rejected"].dump(), R"([{"id":2,"reason":"off_question"}])");
      EXPECT_TRUE(e["stable"].is_null());
    }
    EXPECT_GT(run_->compare_s, 0.0);
    // Equal only because this run has ranked once.
    EXPECT_EQ(run_->compare_s, r.latency_s);
  }
}

}  // namespace
}  // namespace kelvo::runtime
