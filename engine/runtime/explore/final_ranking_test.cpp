/*
 * Checks the step from a final ranking to the winner at two depths. The first tests pass
 * hand-built lines and a hand-built ranking to the pure functions, using the returned lists as
 * input to the drawn-on, clarity and event steps. The later ones run the whole of `finish` over a
 * fake engine, where the scripted P(Yes) readings decide the ranking and the answer follows. Those
 * readings are attached to sequence ids predicted in advance, so they depend on the order in which
 * trunk, lines, baseline and check forks are opened.
 */
#include "engine/runtime/explore/final_ranking.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/runtime/explore/answers_testing.h"
#include "engine/runtime/line_scoring.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// Stands for "no probability" in two places: as a line's `p` it keeps the line out of the
// ranking's map, and as a pruned line's latest value it must come out as 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the order of the list, so comparing the result also checks the sort by score and the run
// order of the other lists.
std::vector<std::int32_t> ids(const std::vector<Line*>& lines) {
  std::vector<std::int32_t> out;
  for (const Line* l : lines) out.push_back(l->seed.id);
  return out;
}

// One line of a final-ranking case; ids are 1, 2, ... in order.
struct LineSpec {
  double p = kNaN;                 // its probability in the ranking; NaN: not ranked
  const char* rejected = nullptr;  // the ranking's reason word when it rejected the line
  std::vector<float> entropies;    // per-token entropies
  bool failed = false;
  bool pruned = false;
  double latest = 0;               // the probability from before the line was pruned
};

// Without entropies the score has no penalty and must equal `p`.
LineSpec ranked(double p, std::vector<float> entropies = {}) {
  LineSpec s;
  s.p = p;
  s.entropies = std::move(entropies);
  return s;
}
// The line keeps its probability beside the reason: a rejected line still reports its `p`, and
// only its score drops to 0.
LineSpec rejected(double p, const char* reason) {
  LineSpec s = ranked(p);
  s.rejected = reason;
  return s;
}
// Has a probability on purpose, to show that the failed status alone keeps a line off the lists.
LineSpec failed(double p) {
  LineSpec s = ranked(p);
  s.failed = true;
  return s;
}
// Leaves `p` at NaN, so the ranking does not know the line and its final `p` can come only from
// `latest`.
LineSpec pruned(double latest) {
  LineSpec s;
  s.pruned = true;
  s.latest = latest;
  return s;
}

// One table row: the lines and settings that go in, then the expected lists, values, drawn-on ids
// and clarity. Of the `stable` values used, only 0 changes the outcome, forcing "close" even for a
// single candidate with p 1.0.
struct Case {
  const char* name;
  std::vector<LineSpec> lines;
  const char* answer_from;
  std::int32_t stable;
  std::vector<std::int32_t> candidates, rejected, pruned;
  std::map<std::int32_t, double> p, score;  // lines not listed keep p and score unchecked
  std::vector<std::int32_t> drawn_on;
  const char* clarity;
};

TEST(FinalRanking, ScoresListsDrawnOnAndClarity) {
  const Case cases[] = {
      {"best draws on lines with half the winner's p",
       {ranked(0.55), ranked(0.30), ranked(0.15)}, "best", -1, {1, 2, 3}, {}, {},
       {}, {}, {2}, "moderate"},
      {"blend draws on every later candidate",
       {ranked(0.55), ranked(0.30), ranked(0.15)}, "blend", -1, {1, 2, 3}, {}, {}, {}, {}, {2, 3}, "moderate"},
      // The penalty can reorder: line 1 has the higher p but entropies at
      // ln 20 or above (0.7 p); line 3 has none (its p unchanged).
      {"entropy penalty",
       {ranked(0.5, {3.5f, 3.5f}), ranked(0.4, {1.0f}), ranked(0.1)}, "best", -1, {2, 1, 3}, {},
       {}, {}, {{1, 0.35}, {2, 0.4 * (1 - 0.3 / scoring::kHMax)}, {3, 0.1}}, {1}, "close"},
      {"equal scores keep run order", {ranked(0.5), ranked(0.5)}, "best", -1, {1, 2}, {}, {}, {}, {}, {2},
       "close"},
      {"a rejected line never wins",
       {rejected(0.7, "vague"), ranked(0.3)}, "blend", -1, {2}, {1}, {}, {{1, 0.7}}, {{1, 0.0}, {2, 0.3}}, {},
       "clear"},
      // Pruned lines get their latest probability (NaN read as 0) and score
      // 0; a failed line joins no list even with a probability.
      {"pruned and failed lines",
       {ranked(0.6), pruned(0.2), pruned(kNaN), failed(0.4)},
       "best", -1, {1}, {}, {2, 3}, {{2, 0.2}, {3, 0.0}, {4, 0.0}}, {{2, 0.0}, {3, 0.0}}, {}, "clear"},
      {"clear win", {ranked(0.62), ranked(0.30)}, "best", -1, {1, 2}, {}, {}, {}, {}, {}, "clear"},
      {"close", {ranked(0.50), ranked(0.40)}, "best", -1, {1, 2}, {}, {}, {}, {}, {2}, "close"},
      {"moderate", {ranked(0.55), ranked(0.35)}, "best", -1, {1, 2}, {}, {}, {}, {}, {2}, "moderate"},
      {"orders agreed", {ranked(0.62), ranked(0.30)}, "best", 1, {1, 2}, {}, {}, {}, {}, {}, "clear"},
      {"orders disagreed", {ranked(0.62), ranked(0.30)}, "best", 0, {1, 2}, {}, {}, {}, {}, {}, "close"},
      {"single candidate", {ranked(1.0)}, "best", 0, {1}, {}, {}, {}, {}, {}, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Line> lines;
    Deliberator::Ranking ranking;
    ranking.stable = c.stable;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      const LineSpec& s = c.lines[i];
      Line line;
      line.seed.id = std::int32_t(i + 1);
      line.status = s.failed ? "failed" : "ok";
      line.pruned = s.pruned;
      line.p = s.latest;
      // A failed line keeps this 9, since it is skipped before its score is written; `rejected`
      // and `reason` are reset on every line.
      line.score = 9;  // stale values of an earlier finish
      line.rejected = true;
      line.reason = "weak";
      line.entropies = s.entropies;
      line.logprobs.assign(s.entropies.size(), -0.5f);
      // An unranked line must be absent from the map, because the lookup failing is what makes
      // `apply_final_ranking` pass over it.
      if (!std::isnan(s.p)) ranking.probabilities[line.seed.id] = s.p;
      if (s.rejected) ranking.rejected[line.seed.id] = s.rejected;
      lines.push_back(line);
    }
    // The lists hold pointers into `lines`, so the vector must be complete by now and must not
    // grow while they are in use.
    const FinalLists lists = apply_final_ranking(lines, ranking, 0.3);
    EXPECT_EQ(ids(lists.candidates), c.candidates);
    EXPECT_EQ(ids(lists.rejected), c.rejected);
    EXPECT_EQ(ids(lists.pruned), c.pruned);
    for (const Line& line : lines) {
      SCOPED_TRACE(line.seed.id);
      const LineSpec& s = c.lines[std::size_t(line.seed.id - 1)];
      if (c.p.count(line.seed.id)) {
        EXPECT_DOUBLE_EQ(line.p, c.p.at(line.seed.id));
      } else if (!std::isnan(s.p) && !s.failed) {
        EXPECT_DOUBLE_EQ(line.p, s.p);
      }
      if (c.score.count(line.seed.id)) {
        EXPECT_NEAR(line.score, c.score.at(line.seed.id), 1e-12);
      }
      EXPECT_EQ(line.rejected, s.rejected != nullptr);
      EXPECT_EQ(line.reason, s.rejected ? s.rejected : "");
    }
    // Without entropies and rejections a candidate's score is its p.
    for (const Line* line : lists.candidates) {
      if (line->entropies.empty()) {
        EXPECT_EQ(line->score, line->p);
      }
    }
    EXPECT_EQ(lines_drawn_on(lists, c.answer_from, 0.5), c.drawn_on);
    EXPECT_EQ(final_clarity(lists, ranking.stable), c.clarity);
  }
}

// Compares the whole dumped text, which fixes the key order, the rounding to four decimals and the
// nulls as well as the order of the lines.
TEST(FinalRanking, CollapseEventListsCandidatesRejectedThenPruned) {
  Deliberator::RunState run;
  run.start = std::chrono::steady_clock::now();
  run.request.run = "r1";
  // No sink is needed, as `collapse_event` builds the event without emitting it.
  Deliberator::Ctx ctx{&run, nullptr};
  std::vector<Line> lines(4);
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i].seed.id = std::int32_t(i + 1);
  lines[0].has_quality = true;
  lines[0].quality = 0.61234;
  lines[2].pruned = true;
  lines[2].p = 0.123456;
  Deliberator::Ranking ranking;
  ranking.probabilities = {{1, 0.3}, {2, 0.1}, {4, 0.6}};
  ranking.rejected = {{2, "off_question"}};

  const FinalLists lists = apply_final_ranking(lines, ranking, 0.3);
  // Winner, drawn-on ids and clarity are copied into the event as given, not worked out again from
  // the lists.
  const json::Value e = collapse_event(ctx, lists, 4, {1}, "moderate");
  EXPECT_EQ(e.dump(),
            "{\"type\":\"collapse\",\"run\":\"r1\",\"t\":" + e["t"].dump() +
                ",\"winner\":4,\"blended\":[1],\"ranked\":["
                "{\"id\":4,\"p\":0.6,\"score\":0.6,\"pruned\":false,\"quality\":null,"
                "\"rejected\":false,\"reason\":null},"
                "{\"id\":1,\"p\":0.3,\"score\":0.3,\"pruned\":false,\"quality\":0.6123,"
                "\"rejected\":false,\"reason\":null},"
                "{\"id\":2,\"p\":0.1,\"score\":0,\"pruned\":false,\"quality\":null,"
                "\"rejected\":true,\"reason\":\"off_question\"},"
                "{\"id\":3,\"p\":0.1235,\"score\":0,\"pruned\":true,\"quality\":null,"
                "\"rejected\":false,\"reason\":null}],"
                "\"rejected\":[2],\"clarity\":\"moderate\"}");
}

// Runs `finish` from ranking to result, so a test must script the check readings before it calls
// this.
class FinishTest : public AnswersFixture {
 protected:
  void finish() { delib_->finish(ctx_); }
};

// The checks read the same P(Yes) for all three questions of a line, so its
// quality is 0.35 y + 0.4 (1 - y) + 0.25 y and its weight quality^4.
TEST_F(FinishTest, RanksOneTwoThreeAndEightLines) {
  struct Case {
    const char* name;
    std::vector<double> yes;  // P(Yes) read on each line's check fork
    const char* method;
    std::vector<double> p;
    std::vector<std::int32_t> ranked;
    std::vector<std::int32_t> drawn_on;
    const char* clarity;
  };
  const Case cases[] = {
      {"one line", {0.5}, "single line", {1.0}, {1}, {}, "clear"},
      {"two lines", {0.9, 0.1}, "checks (fake)", {0.7843, 0.2157}, {1, 2}, {}, "clear"},
      {"three lines", {0.1, 0.9, 0.5}, "checks (fake)", {0.1505, 0.5473, 0.3023}, {2, 3, 1},
       {3}, "moderate"},
      {"eight lines",
       {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8},
       "checks (fake)",
       {0.0641, 0.0772, 0.0922, 0.1094, 0.1287, 0.1506, 0.1752, 0.2026},
       {8, 7, 6, 5, 4, 3, 2, 1},
       {7, 6, 5, 4},
       "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts afresh, since the predicted sequence ids and the single `score` event hold
    // only for a new run.
    make_answers();
    // Eight lines take ids up to 16: the trunk at 0, lines at 1 to 8 and check forks at 9 to 16.
    fake_->max_sequences = 32;
    const std::int32_t n = std::int32_t(c.yes.size());
    add_lines(n, true);
    // Check forks come after the trunk (0) and the lines (1..n).
    for (std::int32_t i = 0; i < n; ++i) set_yes(n + 1 + i, c.yes[std::size_t(i)]);
    finish();

    ASSERT_EQ(events_of("score").size(), 1u);
    const json::Value score = events_of("score")[0];
    EXPECT_EQ(score["stage"].as_string(), "final");
    EXPECT_EQ(score["method"].as_string(), c.method);
    EXPECT_EQ(run_->final_method, c.method);
    ASSERT_EQ(events_of("collapse").size(), 1u);
    const json::Value collapse = events_of("collapse")[0];
    EXPECT_EQ(collapse["winner"].as_int(-1), c.ranked[0]);
    EXPECT_EQ(run_->winner, c.ranked[0]);
    EXPECT_EQ(run_->drawn_on, c.drawn_on);
    EXPECT_EQ(run_->clarity, c.clarity);
    EXPECT_EQ(collapse["clarity"].as_string(), c.clarity);
    ASSERT_EQ(collapse["ranked"].size(), c.ranked.size());
    for (std::size_t k = 0; k < c.ranked.size(); ++k) {
      const json::Value& r = collapse["ranked"][k];
      const std::int32_t id = c.ranked[k];
      EXPECT_EQ(r["id"].as_int(-1), id);
      // The event carries p rounded to four decimals, like the table, so it matches tightly; the
      // unrounded p on the line below is allowed half a unit of the fourth decimal.
      EXPECT_NEAR(r["p"].as_number(-1), c.p[std::size_t(id - 1)], 1e-12);
      // The two fallbacks differ, so a pair of missing numbers cannot pass as equal.
      EXPECT_EQ(r["score"].as_number(-1), r["p"].as_number(-2));  // no entropies
      // A single line wins without its checks being read, so it has no quality to report.
      EXPECT_EQ(r["quality"].is_null(), n == 1);
    }
    for (const Line& line : run_->lines) {
      EXPECT_NEAR(line.p, c.p[std::size_t(line.seed.id - 1)], 5e-5);
      EXPECT_NEAR(run_->final_probabilities.at(line.seed.id), line.p, 1e-15);
    }
    // The events of the answer follow the collapse.
    const std::vector<std::string> order = types();
    ASSERT_GE(order.size(), 2u);
    EXPECT_EQ(order[0], "score");
    EXPECT_EQ(order[1], "collapse");
    EXPECT_EQ(order.back(), "result");
    // The check forks must be gone by now, leaving only the sequences the fixture itself holds.
    EXPECT_EQ(fake_->live(), held());
  }
}

// The text gets both lines past the first test in `finish`, so it does not take the path for runs
// without lines. The error comes before `collapse` is emitted, but after the stage was stored.
TEST_F(FinishTest, NoRankableLineIsAnError) {
  add_lines(2, false);  // text but no sequence: nothing can be ranked
  expect_finish_error("no_lines", "None of the approaches could be compared.");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(delib_->stage.load(), Deliberator::kStageConverge);
}

// finish clears a pending answer-now request before it decodes, and drops an
// unfinished baseline only when the rounds ended on such a request.
TEST_F(FinishTest, AnswerNowAndTheBaseline) {
  struct Case {
    const char* name;
    bool answered_now;
    bool baseline_done;
    bool released;
  };
  const Case cases[] = {
      {"answered now, baseline unfinished", true, false, true},
      {"answered now, baseline finished", true, true, false},
      {"rounds ran out, baseline unfinished", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_answers();
    add_lines(2, true);
    // The check forks follow the trunk, the lines and the baseline, or take
    // the baseline's id when it was given back before the ranking.
    const std::int32_t first_fork = c.released ? 3 : 4;
    set_yes(first_fork, 0.9);
    set_yes(first_fork + 1, 0.2);
    // This records how the rounds ended and alone decides about the baseline. The `answer_now`
    // flag set below is a separate, still pending request, so the third case keeps its unfinished
    // baseline although that flag is up.
    run_->answered_now = c.answered_now;
    const std::int32_t baseline = fake_->fork(run_->trunk);
    run_->baseline_seq = baseline;
    run_->baseline.done = c.baseline_done;
    run_->baseline_rides = true;
    // Recreates a request that arrived during the last round: flag raised and engine interrupted.
    // Both must be cleared before the ranking decodes, or it would be cut short.
    delib_->stage.store(Deliberator::kStageExplore);
    delib_->answer_now.store(true);
    fake_->interrupt();
    finish();

    EXPECT_FALSE(delib_->answer_now.load());
    EXPECT_EQ(events_of("collapse").size(), 1u);
    EXPECT_EQ(run_->winner, 1);
    EXPECT_FALSE(run_->baseline_rides);
    EXPECT_EQ(run_->baseline_seq, c.released ? -1 : baseline);
    EXPECT_EQ(fake_->live().count(baseline) == 1, !c.released);
    // A baseline that was kept is still live after `finish` and is not part of `held()`, so the
    // test gives it back before comparing.
    if (!c.released) fake_->release(baseline);
    EXPECT_EQ(fake_->live(), held());
  }
}

}  // namespace
}  // namespace kelvo::runtime
