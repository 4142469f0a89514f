// database.cpp: the connection, the schema steps, the backup before a
// migration, the repair of running messages and the statement runners.
#include "app/services/database.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>

#include "app/services/app_error.h"
#include "app/services/identifiers.h"
#include "app/services/json_text.h"
#include "app/services/log.h"
#include "engine/protocol/json/unicode.h"

namespace kelvo::app {
namespace {

// The migration steps. Step n takes the schema from version n-1 to n; each
// runs as one script inside its own transaction, which also sets
// user_version, so a failing step leaves the database exactly at n-1.
// Creations tolerate an existing object; column additions do not (a column
// that exists fails its step). Constant texts: nothing is spliced in.
constexpr const char* kSteps[Store::kSchemaVersion] = {
    // 1: conversations, messages, deliberations
    "BEGIN;\n"
    "CREATE TABLE IF NOT EXISTS conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '',"
    " created REAL, updated REAL, model_id TEXT);\n"
    "CREATE TABLE IF NOT EXISTS messages (id TEXT PRIMARY KEY, conv_id TEXT NOT NULL,"
    " role TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', created REAL, run TEXT, status TEXT,"
    " effort TEXT, meta TEXT, error TEXT, parent TEXT, version INTEGER, kind TEXT);\n"
    "CREATE INDEX IF NOT EXISTS messages_conv ON messages(conv_id, created);\n"
    "CREATE TABLE IF NOT EXISTS deliberations (run TEXT PRIMARY KEY, conv_id TEXT, model TEXT,"
    " effort TEXT, started REAL, total_s REAL, mode TEXT, winner TEXT, clarity TEXT, record TEXT,"
    " recording TEXT);\n"
    "PRAGMA user_version = 1;\n"
    "COMMIT;",
    // 2: advisors, remembered facts, playbooks; advisor and playbook of runs
    "BEGIN;\n"
    "CREATE TABLE IF NOT EXISTS advisors (id TEXT PRIMARY KEY, name TEXT NOT NULL,"
    " topic TEXT NOT NULL DEFAULT '', brief TEXT NOT NULL DEFAULT '',"
    " seeds TEXT NOT NULL DEFAULT '[]', playbooks TEXT NOT NULL DEFAULT '[]',"
    " look TEXT NOT NULL DEFAULT '', builtin INTEGER NOT NULL DEFAULT 0,"
    " hidden INTEGER NOT NULL DEFAULT 0, position INTEGER, created REAL, updated REAL);\n"
    "CREATE TABLE IF NOT EXISTS advisor_memory (id TEXT PRIMARY KEY, advisor_id TEXT NOT NULL,"
    " text TEXT NOT NULL, source TEXT NOT NULL, conv_id TEXT, run TEXT, created REAL,"
    " updated REAL, used REAL);\n"
    "CREATE INDEX IF NOT EXISTS advisor_memory_adv ON advisor_memory(advisor_id, updated);\n"
    "CREATE TABLE IF NOT EXISTS playbooks (id TEXT PRIMARY KEY, name TEXT NOT NULL,"
    " summary TEXT NOT NULL DEFAULT '', seeds TEXT NOT NULL DEFAULT '[]',"
    " answer_shape TEXT NOT NULL DEFAULT '', builtin INTEGER NOT NULL DEFAULT 0, created REAL,"
    " updated REAL);\n"
    "ALTER TABLE conversations ADD COLUMN advisor_id TEXT;\n"
    "ALTER TABLE deliberations ADD COLUMN advisor_id TEXT;\n"
    "ALTER TABLE deliberations ADD COLUMN playbook_id TEXT;\n"
    "PRAGMA user_version = 2;\n"
    "COMMIT;",
    // 3: the judge's columns of runs
    "BEGIN;\n"
    "ALTER TABLE deliberations ADD COLUMN decider TEXT;\n"
    "ALTER TABLE deliberations ADD COLUMN judge_verdict TEXT;\n"
    "ALTER TABLE deliberations ADD COLUMN judge_p REAL;\n"
    "ALTER TABLE deliberations ADD COLUMN judge_consistent INTEGER;\n"
    "ALTER TABLE deliberations ADD COLUMN judge_at REAL;\n"
    "PRAGMA user_version = 3;\n"
    "COMMIT;",
    // 4: playbook outcomes
    "BEGIN;\n"
    "CREATE TABLE IF NOT EXISTS playbook_outcomes (run TEXT PRIMARY KEY,"
    " advisor_id TEXT NOT NULL, playbook_id TEXT NOT NULL, share REAL NOT NULL,"
    " won INTEGER NOT NULL DEFAULT 0, picked INTEGER NOT NULL DEFAULT 0,"
    " deeper INTEGER NOT NULL DEFAULT 0, judge TEXT, score REAL NOT NULL DEFAULT 0,"
    " created REAL, updated REAL);\n"
    "CREATE INDEX IF NOT EXISTS playbook_outcomes_adv ON playbook_outcomes(advisor_id,"
    " playbook_id);\n"
    "PRAGMA user_version = 4;\n"
    "COMMIT;",
    // 5: studio documents
    "BEGIN;\n"
    "CREATE TABLE IF NOT EXISTS studio_docs (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '',"
    " preview TEXT NOT NULL DEFAULT '', data TEXT NOT NULL DEFAULT '{}', created REAL,"
    " updated REAL);\n"
    "PRAGMA user_version = 5;\n"
    "COMMIT;",
    // 6: meeting preps
    "BEGIN;\n"
    "CREATE TABLE IF NOT EXISTS meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '',"
    " kind TEXT NOT NULL DEFAULT 'internal', preview TEXT NOT NULL DEFAULT '',"
    " data TEXT NOT NULL DEFAULT '{}', created REAL, updated REAL);\n"
    "PRAGMA user_version = 6;\n"
    "COMMIT;",
};

constexpr const char* kOpenFailed = "The conversation database could not be opened.";

// What one sqlite3_step ended with. The one place where SQLite's result
// codes become our values; every other code is a failure whose text and
// extended code the connection still holds.
enum class Step { kRow, kDone, kFailed };

Step stepOf(int rc) {
  switch (rc) {
    case SQLITE_ROW:
      return Step::kRow;
    case SQLITE_DONE:
      return Step::kDone;
    default:
      return Step::kFailed;
  }
}

std::string errorText(sqlite3* db) {
  const char* text = db ? sqlite3_errmsg(db) : nullptr;
  return text ? text : "sqlite error";
}

// A prepared statement, finalized when it goes out of scope.
struct Statement {
  Statement(sqlite3* db, std::string_view sql) {
    // The length excludes any terminating zero: a statement is exactly the
    // text given.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &handle, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(handle);
      handle = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(handle); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Step step() { return stepOf(sqlite3_step(handle)); }

  sqlite3_stmt* handle = nullptr;  // nullptr after a failed prepare
};

// The cell at `column` of the current row (rules in database.h).
json::Value cell(sqlite3_stmt* s, int column) {
  switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
      return json::Value(static_cast<long long>(sqlite3_column_int64(s, column)));
    case SQLITE_FLOAT:
      return json::Value(sqlite3_column_double(s, column));
    case SQLITE_TEXT: {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
      const int size = sqlite3_column_bytes(s, column);
      std::string text;
      text::utf8_lossy(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(size)), text,
                       true);
      return json::Value(std::move(text));
    }
    default:
      return json::Value();
  }
}

}  // namespace

Store::Store() : Store(Paths::shared()) {}

Store::Store(const Paths& paths, Hooks hooks) : paths_(paths), hooks_(std::move(hooks)) {
  try {
    open();
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Store::~Store() { sqlite3_close(db_); }

void Store::say(std::string line) const {
  if (hooks_.log) {
    hooks_.log(std::move(line));
  } else {
    log(std::move(line));
  }
}

double Store::clock() const { return hooks_.clock ? hooks_.clock() : now(); }

void Store::open() {
  paths_.ensure();
  // An empty path would make SQLite open a private temporary database: the
  // user's conversations would vanish at quit. No support folder, no store.
  const int rc = paths_.database.empty()
                     ? SQLITE_CANTOPEN
                     : sqlite3_open_v2(paths_.database.c_str(), &db_,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    say("sqlite open failed: " +
        (db_ ? errorText(db_) : std::string(paths_.database.empty() ? sqlite3_errstr(rc)
                                                                     : "out of memory")));
    throw AppError("storage", kOpenFailed);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL;");
  migrate();
  repairRunning();
}

void Store::migrate() {
  // A failure to read the header is a damaged file: migrating it would
  // write into it. (`query` would report no row, which reads as a new
  // database.)
  std::int64_t version = 0;
  {
    // Finalized before the copy: VACUUM refuses to run beside an active
    // statement.
    Statement read(db_, "PRAGMA user_version");
    if (!read.handle || read.step() != Step::kRow) {
      const std::string text = errorText(db_);
      say("SQL ERROR " + text + " in: PRAGMA user_version");
      throw AppError("storage", text);
    }
    version = sqlite3_column_int64(read.handle, 0);
  }
  if (version > kSchemaVersion || version < 0) {
    say("database schema " + std::to_string(version) + " is " +
        (version > kSchemaVersion ? "newer than this build's " : "unknown to this build's ") +
        std::to_string(kSchemaVersion) + "; using it as is");
    return;
  }
  if (version >= 1 && version < kSchemaVersion) backup(version);
  for (std::int64_t n = version + 1; n <= kSchemaVersion; ++n) {
    exec(kSteps[n - 1]);
    say("database schema " + std::to_string(n - 1) + " \u2192 " + std::to_string(n));
  }
}

void Store::backup(std::int64_t version) {
  const std::string name = "kelvo.sqlite.bak-" + std::to_string(version);
  const std::string target = paths_.support + "/" + name;
  ::unlink(target.c_str());
  // The target is a bound parameter: any path, quotes included, is taken
  // literally.
  Statement copy(db_, "VACUUM INTO ?");
  bool ok = copy.handle != nullptr;
  if (ok) {
    sqlite3_bind_text(copy.handle, 1, target.data(), static_cast<int>(target.size()),
                      SQLITE_TRANSIENT);
    ok = copy.step() == Step::kDone;
  }
  const std::string schema = "database schema " + std::to_string(version);
  if (ok) {
    say(schema + ": copied to " + name + " before the migration");
  } else {
    say(schema + ": no copy before the migration (" + errorText(db_) + ")");
  }
}

void Store::repairRunning() {
  json::Value error = json::Value::object();
  error.set("code", "engine_restarted");
  error.set("message", "");
  const std::string sql = "UPDATE messages SET status = 'error', error = ? WHERE status = 'running'";
  Statement repair(db_, sql);
  if (repair.handle) {
    bind(repair.handle, {error});
    if (repair.step() == Step::kDone) return;
  }
  const std::string text = errorText(db_);
  say("SQL ERROR " + text + " in: " + sql);
  throw AppError("storage", text);
}

void Store::exec(const std::string& script) {
  char* message = nullptr;
  if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return;
  const std::string text = message ? message : "sqlite error";
  sqlite3_free(message);
  sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
  say("SQL ERROR " + text + " in: " + script.substr(0, 200));
  throw AppError("storage", text);
}

Store::Rows Store::query(std::string_view sql, const Args& args) {
  Rows rows;
  Statement s(db_, sql);
  if (!s.handle) {
    sqlFailed("prepare", sql);
    return rows;
  }
  bind(s.handle, args);
  const int columns = sqlite3_column_count(s.handle);
  Step step;
  while ((step = s.step()) == Step::kRow) {
    Row row = Row::object();
    for (int c = 0; c < columns; ++c) {
      const char* name = sqlite3_column_name(s.handle, c);
      row.set(name ? name : "", cell(s.handle, c));
    }
    rows.push_back(std::move(row));
  }
  if (step != Step::kDone) sqlFailed("step", sql);
  return rows;
}

bool Store::run(std::string_view sql, const Args& args) {
  Statement s(db_, sql);
  if (!s.handle) {
    sqlFailed("prepare", sql);
    return false;
  }
  bind(s.handle, args);
  if (s.step() == Step::kFailed) {
    sqlFailed("step", sql);
    return false;
  }
  return true;
}

std::int64_t Store::count(std::string_view sql, const Args& args, std::int64_t fallback) {
  const Rows rows = query(sql, args);
  if (rows.empty() || rows[0].members().empty()) return fallback;
  const json::Value& first = rows[0].members().front().second;
  return first.is_integral() ? first.as_int(fallback) : fallback;
}

void Store::bind(sqlite3_stmt* statement, const Args& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const auto text = [&](const std::string& t) {
      // SQLITE_TRANSIENT: SQLite copies the bytes (and frees its copy); when
      // the copy cannot be made the parameter stays NULL.
      sqlite3_bind_text64(statement, index, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    };
    const auto value = [&](const json::Value& v) {
      switch (v.kind()) {
        case json::Kind::kNull:
          sqlite3_bind_null(statement, index);
          break;
        case json::Kind::kString:
          text(v.as_string());
          break;
        case json::Kind::kNumber:
          if (v.is_integral()) {
            sqlite3_bind_int64(statement, index, v.as_int(0));
          } else {
            sqlite3_bind_double(statement, index, v.as_number(0));
          }
          break;
        case json::Kind::kBoolean:
          sqlite3_bind_int(statement, index, v.as_bool(false) ? 1 : 0);
          break;
        default:
          text(jsonString(v));
      }
    };
    std::visit(
        [&](const auto& a) {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            sqlite3_bind_null(statement, index);
          } else if constexpr (std::is_same_v<T, std::string>) {
            text(a);
          } else if constexpr (std::is_same_v<T, double>) {
            sqlite3_bind_double(statement, index, a);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            sqlite3_bind_int64(statement, index, a);
          } else if constexpr (std::is_same_v<T, bool>) {
            sqlite3_bind_int(statement, index, a ? 1 : 0);
          } else {
            value(a);
          }
        },
        args[i].value);
  }
}

void Store::sqlFailed(std::string_view step, std::string_view sql) {
  say("SQL ERROR (" + std::string(step) + ") " + errorText(db_) + " [" +
      std::to_string(sqlite3_extended_errcode(db_)) + "] in: " + std::string(sql));
}

Store::Row Store::decode(Row row) {
  for (const char* key : {"meta", "error"}) {
    const json::Value& v = row[key];
    std::optional<json::Value> parsed;
    if (v.is_string()) parsed = parseJSON(v.as_string());
    row.set(key, parsed ? std::move(*parsed) : json::Value());
  }
  return row;
}

Store::Row Store::decodeLists(Row row, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::Value& v = row[key];
    std::optional<json::Value> parsed;
    if (v.is_string()) parsed = parseJSON(v.as_string());
    row.set(key, parsed ? std::move(*parsed) : json::Value::array());
  }
  for (const char* key : {"builtin", "hidden"}) {
    const json::Value* v = row.find(key);
    if (v) row.set(key, v->is_number() && v->is_integral() && v->as_int(0) != 0);
  }
  return row;
}

}  // namespace kelvo::app
