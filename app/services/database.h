// database.h: the application's one database, kelvo.sqlite in the support
// folder, over SQLite's C interface.
//
//   Store store(Paths::shared());          // opens, migrates, repairs; or throws
//   Store::Rows rows = store.query("SELECT id, title FROM conversations WHERE id = ?", {id});
//   bool ok = store.run("UPDATE conversations SET title = ? WHERE id = ?", {title, id});
//
// Opening (the constructor), in order; any failure throws AppError "storage"
// and leaves the file as it was found (nothing is moved, rewritten or
// replaced, so a file that is not a database keeps its bytes):
//   1. Paths::ensure;
//   2. open kelvo.sqlite for reading and writing, created when missing
//      (failure logs "sqlite open failed: <message>" and throws "The
//      conversation database could not be opened.");
//   3. busy timeout 5000 ms;
//   4. journal mode WAL (a file that is not a database fails here with
//      SQLite's message, "file is not a database");
//   5. migrate (below);
//   6. every message left `running` by a quit or crash becomes `error` with
//      error {"code":"engine_restarted","message":""}.
//
// Schema version: SQLite's user_version header field, kSchemaVersion = 6.
// Migration reads it (a failure to read it fails opening: the file is damaged)
// and, for v in 1..5, first copies the database with VACUUM INTO to
// "kelvo.sqlite.bak-<v>" beside it (an older copy of that name is deleted;
// a failed copy is logged and the migration goes on); then it runs each step
// v+1..6 as one transaction that also sets user_version, logging
// "database schema <n-1> → <n>". A failing step rolls back, leaves the
// version at n-1 and fails opening; the next start copies and retries. A
// version above 6 (or below 0, which no build writes) is used as it is.
//
// Statements: every call prepares its statement anew and finalizes it before
// returning (no cache). Every value reaches SQLite as a bound parameter
// (`SqlArg`), never as SQL text. A failing query or run is logged
//   SQL ERROR (<prepare|step>) <sqlite message> [<extended code>] in: <statement>
// and never reported: `query` returns the rows read so far, `run` false.
//
// Rows: a JSON object, one member per result column under the name the
// statement gives it, in column order; an INTEGER cell is an integral
// number, a REAL cell a double, TEXT a string (invalid UTF-8 replaced by
// U+FFFD), NULL and BLOB cells null. Of two columns with one name the later
// value wins. The page receives rows as they are.
//
// There are no foreign keys and no triggers: the operations below keep the
// relations themselves, and a multi-statement operation is not a transaction
// (it can stop part way when one of its statements fails).
//
// Thread-compatible: one thread (the main loop) uses a Store; the connection
// is never shared between threads. Never carry a Store across fork().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/services/paths.h"
#include "engine/protocol/json/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvo::app {

// One statement argument, bound to its parameter by kind:
//   absent (nullopt, a json null)  NULL
//   text                           TEXT, a copy of its UTF-8 bytes ("" stays "")
//   double                         REAL
//   integer                        INTEGER
//   boolean                        INTEGER 1 or 0
//   json::Value                    by its kind as above; an array or object
//                                  is bound as its JSON text (jsonString)
class SqlArg {
 public:
  using Value = std::variant<std::monostate, std::string, double, std::int64_t, bool, json::Value>;

  SqlArg() = default;
  SqlArg(std::nullopt_t) {}
  SqlArg(const char* text) : value(std::string(text)) {}
  SqlArg(std::string text) : value(std::move(text)) {}
  SqlArg(std::string_view text) : value(std::string(text)) {}
  SqlArg(double x) : value(x) {}
  SqlArg(int i) : value(std::int64_t{i}) {}
  SqlArg(long i) : value(std::int64_t{i}) {}
  SqlArg(long long i) : value(static_cast<std::int64_t>(i)) {}
  SqlArg(bool b) : value(b) {}
  SqlArg(json::Value v) : value(std::move(v)) {}
  template <class T>
  SqlArg(const std::optional<T>& v) {
    if (v) *this = SqlArg(*v);
  }

  Value value;
};

class Store {
 public:
  static constexpr int kSchemaVersion = 6;

  using Args = std::vector<SqlArg>;
  using Row = json::Value;  // an object: column name -> cell
  using Rows = std::vector<Row>;

  // Where the store's log lines go and which clock stamps its rows; tests
  // replace both. Empty members mean app::log and app::now.
  struct Hooks {
    std::function<void(std::string)> log;
    std::function<double()> clock;
  };

  // Opens Paths::shared()'s database.
  Store();
  // Opens `paths.database` (see Opening above). Throws AppError "storage".
  explicit Store(const Paths& paths, Hooks hooks = {});
  ~Store();  // closes the connection
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // ---- Statements (database.cpp) ----

  // Runs a script of statements without parameters (opening and migration).
  // On failure: "ROLLBACK;", one "SQL ERROR <text> in: <first 200 chars>"
  // line, and AppError "storage" whose message is SQLite's text.
  void exec(const std::string& script);
  Rows query(std::string_view sql, const Args& args = {});
  bool run(std::string_view sql, const Args& args = {});

  // A message row with `meta` and `error` parsed from their JSON text (null
  // when absent or not JSON).
  static Row decode(Row row);
  // An advisor or playbook row with each of `keys` parsed from JSON text
  // (an empty array when absent or not JSON), and `builtin` and `hidden`,
  // where present, as booleans (true for a non-zero integer).
  static Row decodeLists(Row row, std::initializer_list<std::string_view> keys);

  void migrate();

  // ---- Conversations, messages, deliberations (store_chats.cpp) ----

  // Newest `updated` first; all when `search` is empty, else those whose
  // title or any message content contains `search` literally (LIKE with
  // "\" escaping "\", "%" and "_"; ASCII letters match in either case).
  Rows conversations(const std::string& search);
  std::optional<Row> conversation(const std::string& id);
  // The new row as read back; absent when it could not be written.
  std::optional<Row> createConversation(const std::string& modelID);
  void renameConversation(const std::string& id, const std::string& title);
  void touch(const std::string& id);
  void setConversationAdvisor(const std::string& id, const std::optional<std::string>& advisorID);
  // Deletes the conversation, its messages and its deliberation rows, and
  // detaches its remembered facts (conv_id NULL). Returns the distinct runs
  // of its messages, for the caller to delete their recordings. Playbook
  // outcomes of those runs stay.
  std::vector<std::string> deleteConversation(const std::string& id);

  Rows messages(const std::string& convID);
  std::optional<Row> message(const std::string& id);
  // The optional columns of a new message; absent ones are NULL.
  struct MessageFields {
    std::optional<std::string> run, status, effort, parent;
    std::optional<std::int64_t> version;
    std::optional<std::string> kind;
  };
  // `created` = max(clock, last created in the conversation + 0.001), so it
  // strictly increases within a conversation; touches the conversation.
  // Returns the new row as read back, decoded; absent when the insert failed.
  std::optional<Row> addMessage(const std::string& convID, const std::string& role,
                                const std::string& content, const MessageFields& fields = {});
  // Each given column by its own statement, in this order; `error` is stored
  // as its JSON text. The conversation's `updated` is not changed.
  void updateMessage(const std::string& id, const std::optional<std::string>& content,
                     const std::optional<std::string>& status,
                     const std::optional<json::Value>& error);
  void setMeta(const std::string& id, const json::Value& meta);
  Rows messagesForRun(const std::string& run);

  // Writes the run's row (started = now), replacing a row of the same run.
  void addDeliberation(const std::string& run, const std::string& convID, const std::string& model,
                       const std::string& effort, const std::string& recording);
  // Copies total_s, mode, winner, clarity, record and decider of a `result`
  // event, and its playbook id when it names one.
  void finishDeliberation(const std::string& run, const json::Value& result);
  // Stores a `judge` event's verdict; a consistent verdict also updates the
  // run's playbook outcome.
  void setJudgement(const std::string& run, const json::Value& judge);
  // Clears the judge columns of every judged run; returns how many there were.
  std::int64_t clearJudgements();
  // The record of the conversation's latest started run that has one, or "".
  std::string lastRecord(const std::string& convID);
  std::vector<std::string> allRecordings();

  // ---- Playbook outcomes (store_outcomes.cpp) ----

  // The editable part of one playbook_outcomes row.
  struct Outcome {
    bool won = false;
    bool picked = false;
    bool deeper = false;
    std::optional<std::string> judge;  // "deliberation", "single" or "tie"
  };
  // `followUp`: "reconverge", "think_deeper", or absent for a first result.
  void recordOutcome(const std::string& run, const json::Value& result,
                     const std::optional<std::string>& followUp);
  // Reads the run's outcome, applies `change`, writes it back with its new
  // score. Nothing when the run has no outcome.
  void updateOutcome(const std::string& run, const std::function<void(Outcome&)>& change);
  // One object per playbook of the advisor: playbook, chosen, did_well, won,
  // expected, weight; most chosen first, then by playbook id.
  Rows learning(const std::string& advisorID);
  // Playbook id -> weight, only weights that are not exactly 1.
  json::Value learnedWeights(const std::string& advisorID);
  std::int64_t clearOutcomes(const std::string& advisorID);
  void setDeliberationFraming(const std::string& run, const std::optional<std::string>& advisorID,
                              const std::optional<std::string>& playbookID);

  // ---- Advisors, playbooks, remembered facts (store_catalog.cpp) ----
  //
  // `catalog` is the object of advisors.json (advisors_file.h). A built-in
  // advisor or playbook keeps its catalogue id, has builtin 1 and an empty
  // name and topic (advisors) or name and summary (playbooks): the display
  // texts stay in the catalogue until the user edits the advisor. An advisor
  // whose `updated` equals its `created` has never been edited. Advisor rows
  // come back through decodeLists(seeds, playbooks), playbook rows through
  // decodeLists(seeds); fact rows as stored.

  // At every start, with one clock time: inserts each catalogue advisor
  // (position = its index in the list, skipped entries counted) and playbook
  // whose id no row has yet, leaving existing rows alone; then sets
  // `playbooks` of each never-edited built-in advisor to its entry's list,
  // leaving `updated` alone. Entries without a non-empty text id are
  // skipped. `seeds` and `playbooks` are stored whatever their kind: an
  // array or other value as its JSON text, a text as it is, a missing one
  // as "[]".
  void seedBuiltins(const json::Value& catalog);
  // Every advisor with `memory_count`, by position (NULL as 1000), then by
  // creation (then insertion).
  Rows advisors();
  std::optional<Row> advisor(const std::string& id);
  // An existing `id`: each key by its own statement — name, topic, brief,
  // look (texts) and seeds, playbooks (arrays) also set `updated`; hidden
  // (a boolean) and position (an integer) do not; other kinds are ignored.
  // Otherwise a new custom advisor under `id` (a new one when absent or
  // empty) after the largest position. The row as read back; absent when it
  // could not be written.
  std::optional<Row> saveAdvisor(const json::Value& fields);
  // A built-in advisor with a catalogue entry is reset to it (name and
  // topic emptied, shown again; position, facts and outcomes kept); one
  // without an entry is left alone. A custom advisor is deleted with its
  // facts and playbook outcomes, and its conversations lose it.
  void resetOrDeleteAdvisor(const std::string& id, const json::Value& catalog);
  // Built-in first, then by creation (then insertion, so catalogue order).
  Rows playbooks();
  std::optional<Row> playbook(const std::string& id);

  // The advisor's facts with `conv_title` (null without a conversation):
  // told facts first, then the others; newest `updated` first in each.
  Rows memory(const std::string& advisorID);
  // The text is cut to its first kFactCharacters user-perceived characters;
  // `source` is "learned" only when given exactly so, else "told". The row
  // as read back; absent when it could not be written.
  std::optional<Row> addMemory(const std::string& advisorID, const std::string& text,
                               const std::string& source,
                               const std::optional<std::string>& convID = std::nullopt,
                               const std::optional<std::string>& run = std::nullopt);
  void updateMemory(const std::string& id, const std::string& text);
  void deleteMemory(const std::string& id);
  // The number of facts deleted (0 when they could not be counted).
  std::int64_t clearMemory(const std::string& advisorID);
  // One clock time for all, one statement per fact.
  void markMemoryUsed(const std::vector<std::string>& ids);

  static constexpr std::size_t kFactCharacters = 200;

  // ---- Studio documents, meeting preps, quality (store_studio.cpp) ----
  //
  // Lists leave `data` out and are newest `updated` first; a single row
  // comes back with `data` parsed (null when not JSON). The saves are the
  // only database operations that report failure: AppError "storage" when
  // the row could not be written or read back. A failed update of an
  // existing row does not fall back to an insert.

  Rows studioDocs();
  std::optional<Row> studioDoc(const std::string& id);
  // Updates the document `id` when it exists, else inserts it (under a new
  // id when absent or empty); returns it in list form.
  Row saveStudioDoc(const std::optional<std::string>& id, const std::string& title,
                    const std::string& preview, const std::string& data);
  void deleteStudioDoc(const std::string& id);

  Rows meetings();
  std::optional<Row> meeting(const std::string& id);
  Row saveMeeting(const std::optional<std::string>& id, const std::string& title,
                  const std::string& kind, const std::string& preview, const std::string& data);
  void deleteMeeting(const std::string& id);

  // How the judge rated the judged runs: the tally of all of them
  // {n, deliberation, single, tie, unsure, <other verdicts>}, `total`, the
  // tallies by_effort, by_advisor, by_playbook and by_decider, and `recent`,
  // the 20 judged last, newest first.
  json::Value qualitySummary();

 private:
  void open();
  void backup(std::int64_t version);
  void repairRunning();
  void bind(sqlite3_stmt* statement, const Args& args);
  void sqlFailed(std::string_view step, std::string_view sql);
  void say(std::string line) const;
  double clock() const;
  // The first integer cell of the first row, or `fallback`.
  std::int64_t count(std::string_view sql, const Args& args, std::int64_t fallback = 0);

  Paths paths_;
  Hooks hooks_;
  sqlite3* db_ = nullptr;  // open from construction to destruction
};

}  // namespace kelvo::app
