// store_studio.cpp: the Store's studio documents and meeting preps, kept
// alike in two tables, and the quality summary of judged runs (rules in
// database.h).
#include <set>

#include "app/services/app_error.h"
#include "app/services/database.h"
#include "app/services/identifiers.h"
#include "app/services/json_text.h"

namespace kelvo::app {
namespace {

// One kind of saved page document: its table, the columns a save writes
// (besides id and the times), and what a failed save tells the user. Every
// name here is a constant spliced into SQL; values are always bound.
struct Sheet {
  const char* table;
  std::vector<const char*> columns;  // in the order the save's values come
  const char* saveError;
  const char* readError;

  // The list form: everything but `data`.
  std::string listColumns() const {
    std::string out = "id";
    for (const char* c : columns) {
      if (std::string_view(c) != "data") out.append(", ").append(c);
    }
    return out + ", created, updated";
  }
};

const Sheet kDocs{"studio_docs",
                  {"title", "preview", "data"},
                  "Your document could not be saved. Check free disk space.",
                  "Your document could not be read back after saving."};
const Sheet kMeetings{"meetings",
                      {"title", "kind", "preview", "data"},
                      "Your meeting prep could not be saved. Check free disk space.",
                      "Your meeting prep could not be read back after saving."};

Store::Rows listOf(Store& s, const Sheet& sheet) {
  return s.query("SELECT " + sheet.listColumns() + " FROM " + sheet.table +
                 " ORDER BY updated DESC, rowid DESC");
}

std::optional<Store::Row> oneOf(Store& s, const Sheet& sheet, const std::string& id) {
  Store::Rows rows = s.query(std::string("SELECT * FROM ") + sheet.table + " WHERE id = ?", {id});
  if (rows.empty()) return std::nullopt;
  Store::Row row = std::move(rows.front());
  const json::Value& data = row["data"];
  std::optional<json::Value> parsed;
  if (data.is_string()) parsed = parseJSON(data.as_string());
  row.set("data", parsed ? std::move(*parsed) : json::Value());
  return row;
}

// `values` are the sheet's columns in order; `t` the save's one time.
Store::Row saveOf(Store& s, const Sheet& sheet, const std::optional<std::string>& id,
                  const std::vector<std::string>& values, double t) {
  const std::string table = sheet.table;
  Store::Args args;
  for (const std::string& v : values) args.emplace_back(v);
  const bool exists =
      id && !id->empty() && !s.query("SELECT 1 FROM " + table + " WHERE id = ?", {*id}).empty();
  std::string key;
  if (exists) {
    key = *id;
    std::string sql = "UPDATE " + table + " SET ";
    for (const char* c : sheet.columns) sql.append(c).append(" = ?, ");
    sql += "updated = ? WHERE id = ?";
    args.emplace_back(t);
    args.emplace_back(key);
    if (!s.run(sql, args)) throw AppError("storage", sheet.saveError);
  } else {
    key = id && !id->empty() ? *id : newID();
    std::string sql = "INSERT INTO " + table + " (id";
    for (const char* c : sheet.columns) sql.append(", ").append(c);
    sql += ", created, updated) VALUES (?";
    for (std::size_t i = 0; i < sheet.columns.size(); ++i) sql += ", ?";
    sql += ", ?, ?)";
    args.insert(args.begin(), SqlArg(key));
    args.emplace_back(t);
    args.emplace_back(t);
    if (!s.run(sql, args)) throw AppError("storage", sheet.saveError);
  }
  Store::Rows back =
      s.query("SELECT " + sheet.listColumns() + " FROM " + table + " WHERE id = ?", {key});
  if (back.empty()) throw AppError("storage", sheet.readError);
  return std::move(back.front());
}

void deleteOf(Store& s, const Sheet& sheet, const std::string& id) {
  s.run(std::string("DELETE FROM ") + sheet.table + " WHERE id = ?", {id});
}

// ---- Quality ----

bool nonZeroInteger(const json::Value& v) { return v.is_integral() && v.as_int(0) != 0; }

void bump(json::Value& tally, const std::string& key) {
  tally.set(key, static_cast<long long>(tally[key].as_int(0) + 1));
}

// The summary's own keys. A verdict spelled like one of them would count
// into it (a verdict "n" would change the number of runs), so such a
// verdict counts as `unsure`.
const std::set<std::string, std::less<>> kSummaryKeys = {
    "n", "total", "by_effort", "by_advisor", "by_playbook", "by_decider", "recent"};

// {n, deliberation, single, tie, unsure} of `runs`, then any other verdict
// under its own key. A consistent judgement counts under its verdict (tie
// when the verdict is not a text); any other under `unsure`.
json::Value tallyOf(const std::vector<const Store::Row*>& runs) {
  json::Value tally = json::Value::object();
  tally.set("n", static_cast<long long>(runs.size()));
  for (const char* key : {"deliberation", "single", "tie", "unsure"}) tally.set(key, 0);
  for (const Store::Row* run : runs) {
    const json::Value& verdict = (*run)["judge_verdict"];
    if (!nonZeroInteger((*run)["judge_consistent"])) {
      bump(tally, "unsure");
    } else if (!verdict.is_string()) {
      bump(tally, "tie");
    } else if (kSummaryKeys.count(verdict.as_string()) != 0) {
      bump(tally, "unsure");
    } else {
      bump(tally, verdict.as_string());
    }
  }
  return tally;
}

// Label -> tally of the runs whose `column` has that label; NULL or empty
// gives `fallback`. Labels in the order they first occur (newest first).
json::Value groupedBy(const Store::Rows& runs, const char* column, const char* fallback) {
  std::vector<std::pair<std::string, std::vector<const Store::Row*>>> groups;
  for (const Store::Row& run : runs) {
    const std::string& value = run[column].as_string();
    const std::string label = value.empty() ? fallback : value;
    auto it = groups.begin();
    while (it != groups.end() && it->first != label) ++it;
    if (it == groups.end()) it = groups.insert(groups.end(), {label, {}});
    it->second.push_back(&run);
  }
  json::Value out = json::Value::object();
  for (const auto& [label, members] : groups) out.set(label, tallyOf(members));
  return out;
}

}  // namespace

Store::Rows Store::studioDocs() { return listOf(*this, kDocs); }

std::optional<Store::Row> Store::studioDoc(const std::string& id) { return oneOf(*this, kDocs, id); }

Store::Row Store::saveStudioDoc(const std::optional<std::string>& id, const std::string& title,
                                const std::string& preview, const std::string& data) {
  return saveOf(*this, kDocs, id, {title, preview, data}, clock());
}

void Store::deleteStudioDoc(const std::string& id) { deleteOf(*this, kDocs, id); }

Store::Rows Store::meetings() { return listOf(*this, kMeetings); }

std::optional<Store::Row> Store::meeting(const std::string& id) {
  return oneOf(*this, kMeetings, id);
}

Store::Row Store::saveMeeting(const std::optional<std::string>& id, const std::string& title,
                              const std::string& kind, const std::string& preview,
                              const std::string& data) {
  return saveOf(*this, kMeetings, id, {title, kind, preview, data}, clock());
}

void Store::deleteMeeting(const std::string& id) { deleteOf(*this, kMeetings, id); }

json::Value Store::qualitySummary() {
  const Rows runs = query(
      "SELECT d.run, d.conv_id, c.title AS conv_title, d.judge_at, d.effort, d.advisor_id,"
      " d.playbook_id, d.decider, d.judge_verdict, d.judge_p, d.judge_consistent"
      " FROM deliberations d LEFT JOIN conversations c ON c.id = d.conv_id"
      " WHERE d.judge_verdict IS NOT NULL ORDER BY d.judge_at DESC, d.rowid DESC");
  std::vector<const Row*> all;
  for (const Row& run : runs) all.push_back(&run);
  json::Value summary = tallyOf(all);
  summary.set("total", static_cast<long long>(runs.size()));
  summary.set("by_effort", groupedBy(runs, "effort", "auto"));
  summary.set("by_advisor", groupedBy(runs, "advisor_id", "none"));
  summary.set("by_playbook", groupedBy(runs, "playbook_id", "none"));
  summary.set("by_decider", groupedBy(runs, "decider", "checks"));
  json::Value recent = json::Value::array();
  for (std::size_t i = 0; i < runs.size() && i < 20; ++i) {
    const Row& run = runs[i];
    json::Value entry = json::Value::object();
    entry.set("run", run["run"]);
    entry.set("conv_id", run["conv_id"]);
    entry.set("conv_title", run["conv_title"]);
    entry.set("when", run["judge_at"]);
    entry.set("effort", run["effort"]);
    entry.set("advisor", run["advisor_id"]);
    entry.set("playbook", run["playbook_id"]);
    entry.set("decider", run["decider"]);
    entry.set("verdict", run["judge_verdict"]);
    entry.set("p_deliberation", run["judge_p"]);
    entry.set("consistent", nonZeroInteger(run["judge_consistent"]));
    recent.push(std::move(entry));
  }
  summary.set("recent", std::move(recent));
  return summary;
}

}  // namespace kelvo::app
