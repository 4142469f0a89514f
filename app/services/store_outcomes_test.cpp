// Tests of the outcome arithmetic and the Store's playbook outcomes.
#include "app/services/store_outcomes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/services/database.h"
#include "app/services/database_testing.h"

namespace kelvo::app {
namespace {

using testing::StoreFolder;

// Checks the arithmetic of outcomes first on its own, with tables of inputs and exact results, and
// then through the Store. The Store tests build result events with `result`, feed them to
// `recordOutcome` and compare the stored row as one JSON text. Later steps in a test build on the
// rows of earlier ones, so their order matters: a first result has to create the row before
// follow-ups and judgements can change it.
json::Value parsed(const std::string& text) {
  json::Value v;
  EXPECT_TRUE(json::parse(text, v)) << text;
  return v;
}

// A lost run scores 0 whatever else is set. The possible scores are halves and quarters, which a
// double holds exactly, so plain equality is enough.
TEST(Outcomes, Score) {
  const struct {
    bool won, deeper;
    std::optional<std::string> judge;
    double score;
  } cases[] = {
      {false, false, std::nullopt, 0},   {false, true, "single", 0},
      {true, false, std::nullopt, 1.0},  {true, true, std::nullopt, 0.5},
      {true, false, "single", 0.5},      {true, true, "single", 0.25},
      {true, false, "tie", 1.0},         {true, false, "deliberation", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.won) + std::to_string(c.deeper) + c.judge.value_or("-"));
    EXPECT_EQ(Outcomes::score(c.won, c.deeper, c.judge), c.score);
  }
}

// In the first case four lines go in, the failed and the rejected one drop out, and one of the
// remaining two is from the playbook: 0.5. In the fifth, the empty line and the one with "true" as
// text both survive, giving 1 of 3. Origins are compared with case, so "Playbook" does not count.
TEST(Outcomes, Share) {
  const struct {
    const char* branches;
    std::optional<double> share;
  } cases[] = {
      {R"([{"origin":"playbook"},{"status":"failed","origin":"playbook"},
           {"rejected":true,"origin":"playbook"},{"origin":"seed"}])", 0.5},
      {R"([{"status":"failed"},{"rejected":true}])", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {R"([{},{"rejected":"true"},{"status":"done","origin":"playbook"}])", 1.0 / 3},
      {R"([{"origin":"Playbook"},{"origin":"playbook","rejected":false}])", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.branches);
    EXPECT_EQ(Outcomes::share(parsed(c.branches)), c.share);
  }
}

// Seven outcomes give 1 however good or bad they are. For "worse than the floor" g = 40/40 and r =
// 20/28 = 0.714, raised to 0.8. For "above the ceiling" g = 40/60 and r = 21.33/24 = 0.889, so w =
// 1.333, cut to 1.25.
TEST(Outcomes, WeightTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    std::int64_t n;
    double s, e, sAll, eAll, weight;
  } cases[] = {
      {"seven outcomes", 7, 7, 0, 7, 0, 1},
      {"seven bad outcomes", 7, 0, 7, 20, 20, 1},
      {"better than global", 8, 8, 4, 8, 4, 1.119},
      {"worse than the floor", 8, 0, 8, 20, 20, 0.8},
      {"above the ceiling", 8, 8, 4, 20, 40, 1.25},
      {"as global", 8, 4, 4, 4, 4, 1},
      {"not finite", 8, inf, 4, 8, 4, 1},
      {"global rate zero", 8, 0, 4, -20, 4, 1},
  };
  // The last case makes g exactly 0 through a global score of -20; w is then 0/0 and the weight
  // falls back to 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcomes::weight(c.n, c.s, c.e, c.sAll, c.eAll), c.weight);
  }
  EXPECT_EQ(roundedTo(2.5, 0), 3);
  // Halves move away from zero on the negative side too, so the result is -3, not -2.
  EXPECT_EQ(roundedTo(-2.5, 0), -3);
}

// A result event of a deliberation whose line `winner` won; `origins` gives
// each line's origin ("" for none).
std::string result(int winner, const std::vector<std::string>& origins,
                   const std::string& extra = R"("advisor":{"id":"coach"},"playbook":{"id":"pb"})") {
  std::string branches;
  for (std::size_t i = 0; i < origins.size(); ++i) {
    if (i) branches += ",";
    // Branch ids count from 1 in the order of `origins`, so a `winner` of 2 means the second
    // entry, and one larger than the list matches no line.
    branches += "{\"branch_id\":" + std::to_string(i + 1);
    if (!origins[i].empty()) branches += ",\"origin\":\"" + origins[i] + "\"";
    branches += "}";
  }
  // `extra` holds the advisor and playbook members by default. Passing an empty one leaves them
  // out along with the comma, which gives the shape used for follow-ups.
  return R"({"mode":"deliberation","winner_branch":)" + std::to_string(winner) +
         R"(,"branches":[)" + branches + "]" + (extra.empty() ? "" : "," + extra) + "}";
}

struct OutcomeStore : ::testing::Test {
  // The dump follows the column order of the SELECT, so the expected texts in the tests depend on
  // that order. "none" stands for a run without a row.
  std::string row(const std::string& run) {
    const auto rows = store->query(
        "SELECT advisor_id, playbook_id, share, won, picked, deeper, judge, score FROM"
        " playbook_outcomes WHERE run = ?",
        {run});
    return rows.empty() ? "none" : rows[0].dump();
  }

  StoreFolder f;
  // Opened from `f`, so it has to be declared after it, and it is destroyed before it.
  std::unique_ptr<Store> store = f.open();
};

// Each case breaks one condition for recording a first result, with the rest kept as it should be
// where possible.
TEST_F(OutcomeStore, FirstResultsThatRecordNothing) {
  // A result that would be recorded. The "all lines failed" case cuts off its closing brace and
  // appends one more member, so that flag alone makes the difference.
  const std::string won = result(1, {"playbook", "seed"});
  const struct {
    const char* name;
    std::string result;
  } cases[] = {
      {"mode direct", R"({"mode":"direct","winner_branch":1,"branches":[{"branch_id":1}],)"
                      R"("advisor":{"id":"coach"},"playbook":{"id":"pb"}})"},
      {"all lines failed", won.substr(0, won.size() - 1) + R"(,"all_lines_failed":true})"},
      {"winner null", R"({"mode":"deliberation","winner_branch":null,"branches":[],)"
                      R"("advisor":{"id":"coach"},"playbook":{"id":"pb"}})"},
      {"no advisor", result(1, {"playbook"}, R"("playbook":{"id":"pb"})")},
      {"empty playbook id", result(1, {"playbook"}, R"("advisor":{"id":"coach"},"playbook":{"id":""})")},
      {"no playbook", result(1, {"playbook"}, R"("advisor":{"id":"coach"})")},
      {"no line survived",
       R"({"mode":"deliberation","winner_branch":1,"branches":[{"branch_id":1,"status":"failed"}],)"
       R"("advisor":{"id":"coach"},"playbook":{"id":"pb"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases can share run "r" because none may write a row; if one did, the cases after it
    // would fail as well.
    store->recordOutcome("r", parsed(c.result), std::nullopt);
    EXPECT_EQ(row("r"), "none");
  }
}

// Follows run "r" through a first result, a verdict, two follow-ups and a new first result,
// checking after each which columns change and which stay.
TEST_F(OutcomeStore, FirstResultFollowUpsAndJudgements) {
  // Two of the four lines come from the playbook, hence share 0.5. The line without an origin
  // survives too and counts in the total.
  store->recordOutcome("r", parsed(result(2, {"seed", "playbook", "playbook", ""})), std::nullopt);
  EXPECT_EQ(row("r"), R"({"advisor_id":"coach","playbook_id":"pb","share":0.5,"won":1,)"
                      R"("picked":0,"deeper":0,"judge":null,"score":1})");
  // A winner that matches no line, or a line of another origin, is not won.
  store->recordOutcome("lost", parsed(result(9, {"playbook"})), std::nullopt);
  EXPECT_EQ(parsed(row("lost"))["won"].as_int(-1), 0);
  // Records the same run again, now with a seed line winning: the share becomes 1 of 2 while the
  // score stays 0.
  store->recordOutcome("lost", parsed(result(1, {"seed", "playbook"})), std::nullopt);
  EXPECT_EQ(parsed(row("lost"))["share"].as_number(0), 0.5);
  EXPECT_EQ(parsed(row("lost"))["score"].as_number(-1), 0);

  // A consistent "single" verdict halves the won run's score.
  store->addDeliberation("r", "c", "m", "deep", "");
  store->setJudgement("r", parsed(R"({"verdict":"single","consistent":true})"));
  EXPECT_EQ(parsed(row("r"))["score"].as_number(0), 0.5);

  // Think deeper: deeper 1, the verdict dropped; the score follows the new
  // winner. The share stays as first recorded.
  store->recordOutcome("r", parsed(result(3, {"seed", "seed", "playbook"}, "")), "think_deeper");
  // The score is 1 halved for think deeper. Had the "single" verdict been kept, it would be 0.25.
  EXPECT_EQ(row("r"), R"({"advisor_id":"coach","playbook_id":"pb","share":0.5,"won":1,)"
                      R"("picked":0,"deeper":1,"judge":null,"score":0.5})");
  store->recordOutcome("r", parsed(result(1, {"seed", "playbook"}, "")), "reconverge");
  // The seed line won this time, so the score is 0. `deeper` is still 1 from the earlier follow-up
  // while `picked` is added.
  EXPECT_EQ(row("r"), R"({"advisor_id":"coach","playbook_id":"pb","share":0.5,"won":0,)"
                      R"("picked":1,"deeper":1,"judge":null,"score":0})");
  // A follow-up on a run without an outcome adds none.
  store->recordOutcome("other", parsed(result(1, {"playbook"})), "reconverge");
  EXPECT_EQ(row("other"), "none");

  // A first result again replaces the row whole.
  store->recordOutcome("r", parsed(result(1, {"playbook"})), std::nullopt);
  // The flags and the verdict are back to their defaults and the share is 1, as the only line came
  // from the playbook.
  EXPECT_EQ(row("r"), R"({"advisor_id":"coach","playbook_id":"pb","share":1,"won":1,)"
                      R"("picked":0,"deeper":0,"judge":null,"score":1})");
}

// Sets up outcomes whose sums are easy to work out by hand, then checks the statistics, the
// weights and the clearing against them.
TEST_F(OutcomeStore, LearningWeightsAndClearing) {
  // coach: 8 won runs of pb-a at share 0.5 (S = 8, E = 4), 3 lost runs of
  // pb-b at share 1 (S = 0, E = 3); others: 1 run of pb-a, lost, share 1.
  // S_all = 8, E_all = 8: g = 28/28 = 1, r(pb-a) = 28/24, w = 1.1666... → 1.167.
  int n = 0;
  const auto add = [&](const char* advisor, const char* playbook, int winner,
                       const std::vector<std::string>& origins) {
    // Every call gets its own run id, r1, r2 and so on; a repeated id would replace an earlier row
    // and spoil the counts.
    store->recordOutcome(std::string(1, 'r').append(std::to_string(++n)),
                         parsed(result(winner, origins,
                                       std::string(R"("advisor":{"id":")") + advisor +
                                           R"("},"playbook":{"id":")" + playbook + "\"}")),
                         std::nullopt);
  };
  for (int i = 0; i < 8; ++i) add("coach", "pb-a", 1, {"playbook", "seed"});
  for (int i = 0; i < 3; ++i) add("coach", "pb-b", 1, {"seed"});
  // The lost pb-b rows have share 0 (their one line is a seed); give them 1.
  store->run("UPDATE playbook_outcomes SET share = 1 WHERE playbook_id = 'pb-b'");
  add("others", "pb-a", 1, {"playbook"});
  // Recorded as won and then turned into a loss. It belongs to another advisor, so it enters only
  // the global sums: E_all = 4 + 3 + 1 = 8, while S_all stays 8.
  store->run("UPDATE playbook_outcomes SET won = 0, score = 0 WHERE advisor_id = 'others'");

  const Store::Rows stats = store->learning("coach");
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].dump(),
            R"({"playbook":"pb-a","chosen":8,"did_well":8,"won":8,"expected":4,"weight":1.167})");
  // Nothing won out of an expected 3, yet the weight is 1 because three outcomes are below the
  // eight needed. For the same reason "pb-b" is missing from the learned weights below.
  EXPECT_EQ(stats[1].dump(),
            R"({"playbook":"pb-b","chosen":3,"did_well":0,"won":0,"expected":3,"weight":1})");
  EXPECT_EQ(store->learnedWeights("coach").dump(), R"({"pb-a":1.167})");
  EXPECT_EQ(store->learnedWeights("nobody").dump(), "{}");

  // The 8 + 3 rows of this advisor are removed; the other advisor's row must remain.
  EXPECT_EQ(store->clearOutcomes("coach"), 11);
  EXPECT_TRUE(store->learning("coach").empty());
  EXPECT_EQ(store->learning("others").size(), 1u);
  EXPECT_EQ(store->clearOutcomes("coach"), 0);
}

// An absent advisor and an absent playbook are treated differently, which the middle step shows:
// the advisor becomes null while "pb" stays in place.
TEST_F(OutcomeStore, DeliberationFraming) {
  store->addDeliberation("r", "c", "m", "deep", "");
  const auto framing = [&] {
    return store->query("SELECT advisor_id, playbook_id FROM deliberations WHERE run = 'r'")[0]
        .dump();
  };
  store->setDeliberationFraming("r", "coach", "pb");
  EXPECT_EQ(framing(), R"({"advisor_id":"coach","playbook_id":"pb"})");
  store->setDeliberationFraming("r", std::nullopt, std::nullopt);
  EXPECT_EQ(framing(), R"({"advisor_id":null,"playbook_id":"pb"})");
  store->setDeliberationFraming("r", "other", "pb-2");
  EXPECT_EQ(framing(), R"({"advisor_id":"other","playbook_id":"pb-2"})");
}

}  // namespace
}  // namespace kelvo::app
