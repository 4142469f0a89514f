// store_outcomes.cpp: outcome arithmetic and the Store's playbook_outcomes
// operations (rules in store_outcomes.h and database.h).
#include "app/services/store_outcomes.h"

#include <algorithm>
#include <cmath>

#include "app/services/database.h"

namespace kelvo::app {
namespace {

// The `id` of an object member of `result` when it is a non-empty text.
std::optional<std::string> idOf(const json::Value& result, std::string_view key) {
  // If the member is missing, this lookup ends in a value that is not a text, so one check covers
  // a missing member, a wrong kind and an empty id alike.
  const json::Value& id = result[key]["id"];
  if (!id.is_string() || id.as_string().empty()) return std::nullopt;
  return id.as_string();
}

}  // namespace

// Scales up, rounds to a whole number and scales back: 1.16667 with 3 places becomes 1166.67, then
// 1167, then 1.167.
double roundedTo(double x, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(x * scale) / scale;  // std::round: halves away from zero
}

double Outcomes::score(bool won, bool deeper, const std::optional<std::string>& judge) {
  if (!won) return 0;
  double s = deeper ? 0.5 : 1.0;
  // Only the exact text "single" lowers the score; "tie", "deliberation" or no verdict leave it.
  // It comes after the think-deeper step so that both reductions combine.
  if (judge && *judge == "single") s /= 2;
  return s;
}

std::optional<double> Outcomes::share(const json::Value& branches) {
  std::int64_t surviving = 0;
  std::int64_t fromPlaybook = 0;
  for (const json::Value& line : branches.items()) {
    const json::Value& status = line["status"];
    const json::Value& rejected = line["rejected"];
    // The kind is checked before the value, so a line with no status, or with `rejected` as the
    // text "true", counts as surviving.
    if (status.is_string() && status.as_string() == "failed") continue;
    if (rejected.is_bool() && rejected.as_bool(false)) continue;
    ++surviving;
    const json::Value& origin = line["origin"];
    if (origin.is_string() && origin.as_string() == "playbook") ++fromPlaybook;
  }
  // Avoids dividing by zero and tells `recordOutcome` to write no row. A share of 0 means
  // something else: lines survived, but none came from the playbook.
  if (surviving == 0) return std::nullopt;
  return static_cast<double>(fromPlaybook) / static_cast<double>(surviving);
}

// Example: 8 trials, score 8, expected 4, with the same global sums. g = 28 / 24 = 1.1667, r = (8
// + 23.333) / 24 = 1.3056, w = 1.119.
double Outcomes::weight(std::int64_t trials, double score, double expected, double globalScore,
                        double globalExpected) {
  if (trials < minTrials) return 1;
  const double g = (globalScore + pseudo) / (globalExpected + pseudo);
  // Adds `pseudo` imagined shares that score at the global rate. With no data of its own a
  // playbook gets r = g and so w = 1; the more real outcomes it has, the less this pull matters.
  const double r = (score + pseudo * g) / (expected + pseudo);
  const double w = r / g;
  // Must come before the clamping: if g and r are both 0, w is NaN, for which the comparison with
  // `floor` is false.
  if (!std::isfinite(w)) return 1;
  if (w < floor) return floor;
  return roundedTo(std::min(w, ceiling), 3);
}

// Without `followUp` this writes a fresh row for the run; with it, the existing row is changed.
// The checks at the top apply to both, so a result that is not a finished deliberation with a
// numeric winner changes nothing.
void Store::recordOutcome(const std::string& runID, const json::Value& result,
                          const std::optional<std::string>& followUp) {
  const json::Value& mode = result["mode"];
  const json::Value& allFailed = result["all_lines_failed"];
  const json::Value& winner = result["winner_branch"];
  if (!mode.is_string() || mode.as_string() != "deliberation") return;
  if (allFailed.is_bool() && allFailed.as_bool(false)) return;
  if (!winner.is_number()) return;

  // Stays false if no line has the winner's id, so an unmatched winner is recorded as a loss for
  // the playbook.
  bool won = false;
  for (const json::Value& line : result["branches"].items()) {
    const json::Value& id = line["branch_id"];
    if (id.is_number() && id.as_int(0) == winner.as_int(0)) {
      const json::Value& origin = line["origin"];
      won = origin.is_string() && origin.as_string() == "playbook";
      break;
    }
  }

  // A follow-up's result needs no advisor or playbook, because the row already has them. The share
  // also stays as first recorded.
  if (followUp) {
    updateOutcome(runID, [&](Outcome& o) {
      o.won = won;
      // Old value or new: once set, `picked` and `deeper` survive later follow-ups of the other
      // kind.
      o.picked = o.picked || *followUp == "reconverge";
      o.deeper = o.deeper || *followUp == "think_deeper";
      o.judge.reset();  // a verdict judged the answer this follow-up replaced
    });
    return;
  }

  const std::optional<std::string> advisor = idOf(result, "advisor");
  const std::optional<std::string> playbook = idOf(result, "playbook");
  if (!advisor || !playbook) return;
  const std::optional<double> share = Outcomes::share(result["branches"]);
  if (!share) return;
  const double t = clock();
  // Replacing the row drops columns not listed here, so `picked`, `deeper` and `judge` start over
  // when a first result arrives again for the same run.
  run("INSERT OR REPLACE INTO playbook_outcomes (run, advisor_id, playbook_id, share, won, score,"
      " created, updated) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {runID, *advisor, *playbook, *share, won, Outcomes::score(won, false, std::nullopt), t, t});
}

// Reads the row, lets `change` edit it and writes it back with the score computed anew. Callers
// change only the facts, so the score cannot drift away from them.
void Store::updateOutcome(const std::string& runID, const std::function<void(Outcome&)>& change) {
  const Rows rows =
      query("SELECT won, picked, deeper, judge FROM playbook_outcomes WHERE run = ?", {runID});
  // A run without an outcome is left alone: `change` is not called and no row is added.
  if (rows.empty()) return;
  const Row& row = rows[0];
  // A null column counts as false.
  const auto flag = [&](const char* key) { return row[key].is_number() && row[key].as_int(0); };
  Outcome o;
  o.won = flag("won");
  o.picked = flag("picked");
  o.deeper = flag("deeper");
  if (row["judge"].is_string()) o.judge = row["judge"].as_string();
  change(o);
  run("UPDATE playbook_outcomes SET won = ?, picked = ?, deeper = ?, judge = ?, score = ?,"
      " updated = ? WHERE run = ?",
      {o.won, o.picked, o.deeper, o.judge, Outcomes::score(o.won, o.deeper, o.judge), clock(),
       runID});
}

Store::Rows Store::learning(const std::string& advisorID) {
  // Deliberately not limited to the advisor: these totals are the global rate that each playbook
  // is compared with. COALESCE turns the null sum of an empty table into 0.
  const Rows all = query(
      "SELECT COALESCE(SUM(score), 0) AS s, COALESCE(SUM(share), 0) AS e FROM playbook_outcomes");
  const double sAll = all.empty() ? 0 : all[0]["s"].as_number(0);
  const double eAll = all.empty() ? 0 : all[0]["e"].as_number(0);
  Rows stats;
  // `won != 0` is 0 or 1 per row, so its sum counts the wins. Ordering by playbook id after the
  // count keeps ties in a fixed order.
  for (const Row& g : query(
           "SELECT playbook_id, COUNT(*) AS n, SUM(score) AS s, SUM(share) AS e,"
           " SUM(won != 0) AS w FROM playbook_outcomes WHERE advisor_id = ?"
           " GROUP BY playbook_id ORDER BY n DESC, playbook_id",
           {advisorID})) {
    const std::int64_t n = g["n"].as_int(0);
    const double s = g["s"].as_number(0);
    const double e = g["e"].as_number(0);
    Row stat = Row::object();
    stat.set("playbook", g["playbook_id"]);
    stat.set("chosen", static_cast<long long>(n));
    stat.set("did_well", roundedTo(s, 2));
    stat.set("won", static_cast<long long>(g["w"].as_int(0)));
    stat.set("expected", roundedTo(e, 2));
    // Takes the unrounded sums; the two-decimal values above are only for the returned row.
    stat.set("weight", Outcomes::weight(n, s, e, sAll, eAll));
    stats.push_back(std::move(stat));
  }
  return stats;
}

json::Value Store::learnedWeights(const std::string& advisorID) {
  json::Value weights = json::Value::object();
  for (const Row& stat : learning(advisorID)) {
    const double w = stat["weight"].as_number(1);
    // Neutral weights are left out, so a playbook missing from the object has weight 1. The exact
    // comparison works because weights are already rounded: 1.0004 has become 1.
    if (w != 1) weights.set(stat["playbook"].as_string(), w);
  }
  return weights;
}

std::int64_t Store::clearOutcomes(const std::string& advisorID) {
  // Counted before the deletion, as there is nothing left to count afterwards. Removing these rows
  // also shifts the global sums, and with them other advisors' weights.
  const std::int64_t rows =
      count("SELECT COUNT(*) FROM playbook_outcomes WHERE advisor_id = ?", {advisorID});
  run("DELETE FROM playbook_outcomes WHERE advisor_id = ?", {advisorID});
  return rows;
}

void Store::setDeliberationFraming(const std::string& runID,
                                   const std::optional<std::string>& advisorID,
                                   const std::optional<std::string>& playbookID) {
  // The two absent arguments differ: no playbook keeps the stored one, while no advisor sets the
  // column to null.
  if (playbookID) {
    run("UPDATE deliberations SET advisor_id = ?, playbook_id = ? WHERE run = ?",
        {advisorID, *playbookID, runID});
  } else {
    run("UPDATE deliberations SET advisor_id = ? WHERE run = ?", {advisorID, runID});
  }
}

}  // namespace kelvo::app
