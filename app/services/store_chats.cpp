// store_chats.cpp: the Store's conversations, messages and deliberation
// runs (declarations and rules in database.h).
#include "app/services/database.h"

#include <cmath>

#include "app/services/identifiers.h"
#include "app/services/json_text.h"

namespace kelvo::app {
namespace {

// The LIKE pattern that finds `search` literally anywhere: "\" escapes
// itself, "%" and "_" (backslash first, so the escapes added for "%" and
// "_" are not doubled).
std::string containsPattern(const std::string& search) {
  std::string pattern = "%";
  for (char c : search) {
    // Searching for 50%_a gives the pattern %50\%\_a%, in which only the outer two signs are
    // wildcards.
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// Takes the rows by value so that the first one can be moved out instead of copied.
std::optional<Store::Row> first(Store::Rows rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// A key of an event that must be a text to be stored; NULL otherwise.
SqlArg textOf(const json::Value& event, std::string_view key) {
  const json::Value& v = event[key];
  return v.is_string() ? SqlArg(v.as_string()) : SqlArg();
}

// A value of another kind becomes NULL and not 0, so a missing measurement cannot pass for a real
// one.
SqlArg numberOf(const json::Value& v) { return v.is_number() ? SqlArg(v.as_number(0)) : SqlArg(); }

}  // namespace

Store::Rows Store::conversations(const std::string& search) {
  if (search.empty()) return query("SELECT * FROM conversations ORDER BY updated DESC");
  // Both conditions share the single bound pattern through ?1. The subquery, unlike a join, lists
  // a conversation once however many of its messages match.
  return query(
      "SELECT * FROM conversations WHERE title LIKE ?1 ESCAPE '\\' OR id IN"
      " (SELECT conv_id FROM messages WHERE content LIKE ?1 ESCAPE '\\')"
      " ORDER BY updated DESC",
      {containsPattern(search)});
}

std::optional<Store::Row> Store::conversation(const std::string& id) {
  return first(query("SELECT * FROM conversations WHERE id = ?", {id}));
}

std::optional<Store::Row> Store::createConversation(const std::string& modelID) {
  const std::string id = newID();
  // Read once, so that `created` and `updated` start out equal.
  const double t = clock();
  run("INSERT INTO conversations (id, title, created, updated, model_id) VALUES (?, '', ?, ?, ?)",
      {id, t, t, modelID});
  // Reading the row back also reports failure: if the insert did not work, nothing is found and
  // the result is empty.
  return conversation(id);
}

void Store::renameConversation(const std::string& id, const std::string& title) {
  // `updated` is left alone, so renaming does not move the conversation in the list.
  run("UPDATE conversations SET title = ? WHERE id = ?", {title, id});
}

void Store::touch(const std::string& id) {
  run("UPDATE conversations SET updated = ? WHERE id = ?", {clock(), id});
}

void Store::setConversationAdvisor(const std::string& id,
                                   const std::optional<std::string>& advisorID) {
  // An absent id and an empty one are both stored as NULL, which leaves a single form for "no
  // advisor".
  const SqlArg advisor = advisorID && !advisorID->empty() ? SqlArg(*advisorID) : SqlArg();
  run("UPDATE conversations SET advisor_id = ? WHERE id = ?", {advisor, id});
}

std::vector<std::string> Store::deleteConversation(const std::string& id) {
  std::vector<std::string> runs;
  // The runs must be collected before the messages are deleted, as they are read from those rows.
  // DISTINCT returns a run once even if several messages share it.
  for (const Row& row :
       query("SELECT DISTINCT run FROM messages WHERE conv_id = ? AND run IS NOT NULL", {id})) {
    if (row["run"].is_string()) runs.push_back(row["run"].as_string());
  }
  run("DELETE FROM messages WHERE conv_id = ?", {id});
  run("DELETE FROM deliberations WHERE conv_id = ?", {id});
  run("DELETE FROM conversations WHERE id = ?", {id});
  // Remembered facts outlive the conversation they came from and only lose the link to it.
  run("UPDATE advisor_memory SET conv_id = NULL WHERE conv_id = ?", {id});
  return runs;
}

Store::Rows Store::messages(const std::string& convID) {
  Rows rows = query("SELECT * FROM messages WHERE conv_id = ? ORDER BY created", {convID});
  for (Row& row : rows) row = decode(std::move(row));
  return rows;
}

std::optional<Store::Row> Store::message(const std::string& id) {
  std::optional<Row> row = first(query("SELECT * FROM messages WHERE id = ?", {id}));
  if (row) row = decode(std::move(*row));
  return row;
}

std::optional<Store::Row> Store::addMessage(const std::string& convID, const std::string& role,
                                            const std::string& content,
                                            const MessageFields& fields) {
  const std::string id = newID();
  double created = clock();
  const Rows last = query("SELECT MAX(created) AS last FROM messages WHERE conv_id = ?", {convID});
  // MAX over no messages still yields a row, holding NULL, so the kind of the value is what tells
  // an empty conversation.
  if (!last.empty() && last[0]["last"].is_number()) {
    // Messages are sorted by `created`, so a new one must be later than the last even if the clock
    // stood still or went back. With the last at 100.0 and the clock at 99.5, it gets 100.001.
    created = std::max(created, last[0]["last"].as_number(0) + 0.001);
  }
  const bool written = run(
      "INSERT INTO messages (id, conv_id, role, content, created, run, status, effort, parent,"
      " version, kind) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, convID, role, content, created, fields.run, fields.status, fields.effort, fields.parent,
       fields.version, fields.kind});
  // Returning before touch() keeps a failed insert from moving the conversation up in the list.
  if (!written) return std::nullopt;
  touch(convID);
  return message(id);
}

void Store::updateMessage(const std::string& id, const std::optional<std::string>& content,
                          const std::optional<std::string>& status,
                          const std::optional<json::Value>& error) {
  // An absent argument leaves its column as it is, while an empty text is a value and overwrites
  // the content.
  if (content) run("UPDATE messages SET content = ? WHERE id = ?", {*content, id});
  if (status) run("UPDATE messages SET status = ? WHERE id = ?", {*status, id});
  // Stored as JSON text whatever its kind, as the column's decoder expects.
  if (error) run("UPDATE messages SET error = ? WHERE id = ?", {jsonString(*error), id});
}

void Store::setMeta(const std::string& id, const json::Value& meta) {
  run("UPDATE messages SET meta = ? WHERE id = ?", {jsonString(meta), id});
}

Store::Rows Store::messagesForRun(const std::string& runID) {
  Rows rows = query("SELECT * FROM messages WHERE run = ? ORDER BY created", {runID});
  for (Row& row : rows) row = decode(std::move(row));
  return rows;
}

void Store::addDeliberation(const std::string& runID, const std::string& convID,
                            const std::string& model, const std::string& effort,
                            const std::string& recording) {
  // A second call for the same run replaces the whole row, so the results and the judgement stored
  // for it earlier are lost.
  run("INSERT OR REPLACE INTO deliberations (run, conv_id, model, effort, started, recording)"
      " VALUES (?, ?, ?, ?, ?, ?)",
      {runID, convID, model, effort, clock(), recording});
}

void Store::finishDeliberation(const std::string& runID, const json::Value& result) {
  // `winner` holds the winning line number in decimal; anything that is not
  // an integer (null, absent, a text) is stored as NULL, never as a word.
  const json::Value& branch = result["winner_branch"];
  SqlArg winner;
  if (branch.is_integral()) {
    winner = std::to_string(branch.as_int(0));
  } else if (const double x = branch.as_number(0.5);
             branch.is_number() && x == std::trunc(x) && std::fabs(x) < 9.0e15) {
    winner = std::to_string(static_cast<std::int64_t>(x));  // 2.0 is line 2
  }
  // All six columns are written each time, so a key missing from the result sets its column to
  // NULL.
  run("UPDATE deliberations SET total_s = ?, mode = ?, winner = ?, clarity = ?, record = ?,"
      " decider = ? WHERE run = ?",
      {numberOf(result["timings"]["total_s"]), textOf(result, "mode"), winner,
       textOf(result, "clarity"), textOf(result, "record"), textOf(result, "decider"), runID});
  const json::Value& playbook = result["playbook"];
  // Without a usable id the column is not written at all, so a playbook stored earlier for the run
  // stays.
  if (playbook.is_object() && playbook["id"].is_string() && !playbook["id"].as_string().empty()) {
    run("UPDATE deliberations SET playbook_id = ? WHERE run = ?", {playbook["id"], runID});
  }
}

void Store::setJudgement(const std::string& runID, const json::Value& judge) {
  const json::Value& verdict = judge["verdict"];
  // Without a text verdict nothing is written, and an earlier judgement remains in place.
  if (!verdict.is_string()) return;
  const bool consistent = judge["consistent"].is_bool() && judge["consistent"].as_bool(false);
  run("UPDATE deliberations SET judge_verdict = ?, judge_p = ?, judge_consistent = ?,"
      " judge_at = ? WHERE run = ?",
      {verdict, numberOf(judge["p_deliberation"]), consistent ? 1 : 0, clock(), runID});
  // An inconsistent verdict is kept with the run, marked 0, but does not reach the outcome.
  if (consistent) {
    const std::string v = verdict.as_string();
    updateOutcome(runID, [&](Outcome& o) { o.judge = v; });
  }
}

std::int64_t Store::clearJudgements() {
  // Counted before the update, which clears the very column that the condition tests.
  const std::int64_t judged =
      count("SELECT COUNT(*) FROM deliberations WHERE judge_verdict IS NOT NULL", {});
  run("UPDATE deliberations SET judge_verdict = NULL, judge_p = NULL, judge_consistent = NULL,"
      " judge_at = NULL WHERE judge_verdict IS NOT NULL");
  return judged;
}

std::string Store::lastRecord(const std::string& convID) {
  // A newer run that has no record yet is passed over in favour of the latest one that has. If
  // there is none, the result is an empty text.
  const Rows rows = query(
      "SELECT record FROM deliberations WHERE conv_id = ? AND record IS NOT NULL"
      " ORDER BY started DESC LIMIT 1",
      {convID});
  return rows.empty() ? std::string() : rows[0]["record"].as_string();
}

std::vector<std::string> Store::allRecordings() {
  std::vector<std::string> paths;
  // Only NULL is filtered out; a path stored for two runs is returned twice.
  for (const Row& row : query("SELECT recording FROM deliberations WHERE recording IS NOT NULL")) {
    if (row["recording"].is_string()) paths.push_back(row["recording"].as_string());
  }
  return paths;
}

}  // namespace kelvo::app
