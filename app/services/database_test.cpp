// Tests of the connection, the migration steps, the backup copy, the repair
// of running messages and the statement runners.
#include "app/services/database.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "app/services/app_error.h"
#include "app/services/database_testing.h"

namespace kelvo::app {
namespace {

namespace fs = std::filesystem;
using testing::dumpRows;
using testing::fixture;
using testing::rawInt;
using testing::rawRows;
using testing::readFile;
using testing::StoreFolder;
using testing::writeFile;

// Both the schema text and the row-by-row migration check walk this list, so a table left out here
// is compared by neither. The names are pasted into SQL text and must stay plain identifiers.
const char* const kTables[] = {"conversations", "messages",          "deliberations",
                               "advisors",      "advisor_memory",    "playbooks",
                               "playbook_outcomes", "studio_docs",   "meetings"};

// Every table's columns (name, type, not null, default, primary key) and
// every index, as one text: two databases with equal texts have one schema.
std::string schemaOf(const std::string& path) {
  std::string out;
  for (const char* t : kTables) {
    // For a table that does not exist, table_info gives no rows rather than an error, so a missing
    // table shows up as a difference in the text.
    out += std::string(t) + ":" + dumpRows(rawRows(path, std::string("PRAGMA table_info(") + t + ")"));
  }
  // Indexes that SQLite makes itself for PRIMARY KEY and UNIQUE have a null `sql` and are left
  // out. Sorting by name keeps the order of creation out of the comparison.
  return out + dumpRows(rawRows(path, "SELECT name, tbl_name FROM sqlite_master WHERE type ="
                                      " 'index' AND sql IS NOT NULL ORDER BY name"));
}

// The log line of one finished step, named by the version it reaches: stepLine(3) is "database
// schema 2 → 3".
std::string stepLine(int to) {
  return "database schema " + std::to_string(to - 1) + " \u2192 " + std::to_string(to);
}

// Expects opening to fail with `storage`; returns the message.
std::string openFailure(StoreFolder& f) {
  // Only AppError is caught; an exception of another type leaves this function and fails the
  // calling test.
  try {
    f.open();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "storage");
    return e.message;
  }
  // ADD_FAILURE records the failure and goes on, which a function returning a string needs; FAIL()
  // would return void.
  ADD_FAILURE() << "the database opened";
  return "";
}

TEST(DatabaseOpen, FirstStartCreatesVersionSixInSixStepsWithoutBackup) {
  StoreFolder f;
  // The returned store is not kept, so it closes at the end of this statement and the raw reads
  // below see a closed database.
  f.open();
  EXPECT_EQ(rawInt(f.paths.database, "PRAGMA user_version"), 6);
  // WAL mode is stored in the database file itself, so a later connection still reports it.
  EXPECT_EQ(rawRows(f.paths.database, "PRAGMA journal_mode")[0]["journal_mode"].as_string(), "wal");
  std::vector<std::string> steps;
  // A new file has user_version 0, so the expected lines run from "0 → 1" to "5 → 6".
  for (int n = 1; n <= 6; ++n) steps.push_back(stepLine(n));
  EXPECT_EQ(f.lines, steps);
  for (const auto& entry : fs::directory_iterator(f.paths.support)) {
    EXPECT_EQ(entry.path().filename().string().find(".bak-"), std::string::npos);
  }
  // A second start at version 6 runs no step and makes no copy.
  f.lines.clear();
  f.open();
  // The streamed text is evaluated only when the check fails, that is when `lines` has a first
  // element.
  EXPECT_TRUE(f.lines.empty()) << f.lines[0];
}

// Each fixture is a database as an older build left it. Migrating it must
// reach the schema of a new database, keep every row of every old table
// (only the running message is repaired), and leave a copy at its version.
TEST(DatabaseMigration, EveryOlderVersionReachesTheCurrentSchemaWithItsRows) {
  StoreFolder fresh("fresh");
  fresh.open();
  const std::string current = schemaOf(fresh.paths.database);
  for (int v = 1; v <= 5; ++v) {
    SCOPED_TRACE("schema " + std::to_string(v));
    StoreFolder f;
    fs::copy_file(fixture(v), f.paths.database);
    // A second copy that no Store opens: the old rows are read from it after the migration has
    // changed the first.
    const std::string before = f.paths.support + "/before.sqlite";
    fs::copy_file(fixture(v), before);
    const std::string bak = f.paths.support + "/kelvo.sqlite.bak-" + std::to_string(v);
    // A stale file already sits at the copy's path, so the test also shows that the backup
    // replaces it.
    writeFile(bak, "an older copy");

    f.open();

    EXPECT_EQ(rawInt(f.paths.database, "PRAGMA user_version"), 6);
    EXPECT_EQ(schemaOf(f.paths.database), current);
    // The copy must be logged before the first step. For v = 3 the whole log is the copy line,
    // then "3 → 4", "4 → 5" and "5 → 6".
    std::vector<std::string> expected = {"database schema " + std::to_string(v) +
                                         ": copied to kelvo.sqlite.bak-" + std::to_string(v) +
                                         " before the migration"};
    for (int n = v + 1; n <= 6; ++n) expected.push_back(stepLine(n));
    EXPECT_EQ(f.lines, expected);
    // The copy replaced the older file and is the database as it was.
    EXPECT_EQ(rawInt(bak, "PRAGMA user_version"), v);

    for (const char* t : kTables) {
      SCOPED_TRACE(t);
      // A table that a later step introduces is not in the old file, so it has no old rows to
      // compare.
      if (rawInt(before, std::string("SELECT COUNT(*) FROM sqlite_master WHERE name = '") + t +
                             "'") == 0) {
        continue;
      }
      // Rows are paired by position below, so both files must list them in the same order.
      const std::string all = std::string("SELECT * FROM ") + t + " ORDER BY rowid";
      const Store::Rows old = rawRows(before, all);
      const Store::Rows now = rawRows(f.paths.database, all);
      EXPECT_EQ(dumpRows(rawRows(bak, all)), dumpRows(old));
      // Fatal on purpose: the loop below indexes `now` by the positions of `old`.
      ASSERT_EQ(now.size(), old.size());
      // An empty table in a fixture would make the comparison pass without proving anything.
      EXPECT_FALSE(old.empty());
      for (std::size_t i = 0; i < old.size(); ++i) {
        // The expected row starts as the migrated one and takes over every old cell. Columns that
        // a step added thus match themselves, while an old value that was changed, or an old
        // column that was lost, shows as a difference.
        json::Value expectedRow = now[i];
        for (const json::Member& m : old[i].members()) expectedRow.set(m.first, m.second);
        if (std::string(t) == "messages" && old[i]["status"].as_string() == "running") {
          expectedRow.set("status", "error");
          // The column holds JSON as text, so the expected cell is a string and not an object.
          expectedRow.set("error", R"({"code":"engine_restarted","message":""})");
        }
        EXPECT_EQ(now[i].dump(), expectedRow.dump());
      }
    }
  }
}

// Covers a version above 6 and a negative one: neither may start a migration, change user_version
// or fail the opening.
TEST(DatabaseMigration, NewerVersionIsUsedAsItIs) {
  for (long long v : {7LL, -1LL}) {
    SCOPED_TRACE(v);
    StoreFolder f;
    f.open();
    {
      Store raw(f.paths, {[](std::string) {}, nullptr});
      raw.exec("PRAGMA user_version = " + std::to_string(v) + "; DROP TABLE meetings;");
    }
    f.lines.clear();
    f.open();
    ASSERT_EQ(f.lines.size(), 1u);
    // The wording is checked for 7 only; for -1 the test asks just for a single line.
    if (v == 7) {
      EXPECT_EQ(f.lines[0], "database schema 7 is newer than this build's 6; using it as is");
    }
    EXPECT_EQ(rawInt(f.paths.database, "PRAGMA user_version"), v);
    EXPECT_EQ(rawInt(f.paths.database, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'meetings'"),
              0);
    EXPECT_FALSE(fs::exists(f.paths.support + "/kelvo.sqlite.bak-7"));
  }
}

// Step 3 adds `decider`; a database that already has it fails the step,
// which must roll back whole and leave version 2. The next start copies
// again and retries from the same step.
TEST(DatabaseMigration, FailingStepRollsBackAndTheNextStartRetries) {
  StoreFolder f;
  fs::copy_file(fixture(2), f.paths.database);
  // copy_file takes over the file's attributes too, so a read-only fixture would give a file that
  // the ALTER below cannot change.
  fs::permissions(f.paths.database, fs::perms::owner_read | fs::perms::owner_write);
  {
    // Uses SQLite directly because f.open() would migrate the file before the extra column is in
    // place.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(f.paths.database.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE deliberations ADD COLUMN decider TEXT", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // The second round must look exactly like the first, which shows that the failed step left
  // nothing behind that changes the retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    f.lines.clear();
    EXPECT_EQ(openFailure(f), "duplicate column name: decider");
    EXPECT_EQ(rawInt(f.paths.database, "PRAGMA user_version"), 2);
    EXPECT_EQ(rawInt(f.paths.database, "SELECT COUNT(*) FROM pragma_table_info('deliberations')"
                                       " WHERE name = 'judge_verdict'"),
              0);
    EXPECT_EQ(f.linesWith("copied to kelvo.sqlite.bak-2").size(), 1u);
    // The logged statement begins with BEGIN, so the step's SQL runs as one text that opens its
    // own transaction.
    EXPECT_EQ(f.linesWith("SQL ERROR duplicate column name: decider in: BEGIN;").size(), 1u);
    // The arrow occurs only in the step lines, so finding none means that no step was reported as
    // done.
    EXPECT_TRUE(f.linesWith("\u2192").empty());
    EXPECT_EQ(rawInt(f.paths.support + "/kelvo.sqlite.bak-2", "PRAGMA user_version"), 2);
  }
}

TEST(DatabaseMigration, BackupPathWithQuotes) {
  // The name has both kinds of quote, a semicolon and a comment mark. Pasted unescaped into an SQL
  // string, such a path would end the string early and the copy would fail or go elsewhere.
  StoreFolder f("it's a \"quoted\" folder; DROP TABLE x; '--");
  fs::copy_file(fixture(3), f.paths.database);
  f.open();
  EXPECT_EQ(f.linesWith("copied to kelvo.sqlite.bak-3 before the migration").size(), 1u);
  const std::string bak = f.paths.support + "/kelvo.sqlite.bak-3";
  EXPECT_EQ(rawInt(bak, "PRAGMA user_version"), 3);
  EXPECT_EQ(rawInt(bak, "SELECT COUNT(*) FROM messages"), 5);
  EXPECT_EQ(rawInt(f.paths.database, "PRAGMA user_version"), 6);
}

TEST(DatabaseMigration, FailedBackupIsLoggedAndTheMigrationGoesOn) {
  StoreFolder f;
  fs::copy_file(fixture(4), f.paths.database);
  fs::permissions(f.paths.database, fs::perms::owner_read | fs::perms::owner_write);
  // A folder where the copy should go: it cannot be deleted or written.
  fs::create_directory(f.paths.support + "/kelvo.sqlite.bak-4");
  // The inner folder keeps the outer one from being empty; an empty folder could simply be
  // removed, and the copy would then succeed.
  fs::create_directory(f.paths.support + "/kelvo.sqlite.bak-4/inside");
  f.open();
  // The reason in parentheses comes from the failure itself, so only the text before it and the
  // closing parenthesis are checked.
  const auto failed = f.linesWith("database schema 4: no copy before the migration (");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].back(), ')');
  EXPECT_EQ(rawInt(f.paths.database, "PRAGMA user_version"), 6);
}

// A file that is not a database, or a damaged one, fails opening with
// SQLite's message and keeps its bytes.
TEST(DatabaseOpen, NotADatabaseFailsWithStorageAndKeepsItsBytes) {
  std::string valid;
  {
    StoreFolder f;
    f.open();
    f.open().reset();
    // When the last connection closes, SQLite moves the WAL's content into the main file, so this
    // one file holds the whole database.
    valid = readFile(f.paths.database);
  }
  // The garbling below writes up to byte 4095 and must stay inside the string.
  ASSERT_GT(valid.size(), 4096u);
  std::string badMagic = valid;
  // SQLite recognises its files by a fixed text at the start, so one wrong byte there is enough
  // for a refusal.
  badMagic[0] = 'X';
  std::string badSchema = valid;
  // Page 1 holds the schema table after its 100-byte header; garbling its
  // cells damages every table's definition.
  for (std::size_t i = 108; i < 4096; ++i) badSchema[i] = static_cast<char>(0xA5 ^ i);
  std::string random(8192, '\0');
  // A fixed formula, so each run tests the same bytes: index 0 gives 0, index 1 gives 7919 >> 3 =
  // 989, cut to 0xDD.
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 7919 >> 3);
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"text", "notes: not a database at all\n", "file is not a database"},
      {"random", random, "file is not a database"},
      {"bad magic", badMagic, "file is not a database"},
      {"damaged schema", badSchema, "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFolder f;
    writeFile(f.paths.database, c.bytes);
    // Searched as a part of the message, since "malformed" is only one word of SQLite's text.
    EXPECT_NE(openFailure(f).find(c.message), std::string::npos);
    EXPECT_EQ(readFile(f.paths.database), c.bytes);
    EXPECT_FALSE(f.linesWith("SQL ERROR ").empty());
    // A missing WAL and an empty one are both accepted. The existence test comes first because
    // file_size throws for a missing file.
    EXPECT_FALSE(fs::exists(f.paths.database + "-wal") && fs::file_size(f.paths.database + "-wal"));
    for (const auto& entry : fs::directory_iterator(f.paths.support)) {
      EXPECT_EQ(entry.path().filename().string().find(".bak-"), std::string::npos);
    }
  }
}

TEST(DatabaseOpen, UnopenableFileFailsWithTheOpeningMessage) {
  StoreFolder f;
  fs::create_directory(f.paths.database);
  fs::create_directory(f.paths.database + "/inside");
  EXPECT_EQ(openFailure(f), "The conversation database could not be opened.");
  ASSERT_EQ(f.lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // line is SQLite's own reason.
  EXPECT_EQ(f.lines[0].rfind("sqlite open failed: ", 0), 0u) << f.lines[0];

  // No support folder at all: no private temporary database either.
  StoreFolder none;
  none.paths = Paths::at("");
  EXPECT_EQ(openFailure(none), "The conversation database could not be opened.");
}

TEST(DatabaseOpen, RunningMessagesBecomeEngineRestarted) {
  StoreFolder f;
  {
    auto s = f.open();
    // Written while a store is open and left as `running`, as a stopped process would leave it;
    // the repair comes with the next opening.
    s->run("INSERT INTO messages (id, conv_id, role, status) VALUES"
           " ('a', 'c', 'assistant', 'running'), ('b', 'c', 'assistant', 'done')");
  }
  auto s = f.open();
  const Store::Rows rows = s->query("SELECT id, status, error FROM messages ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  // query() returns the error column as stored, so the JSON appears as an escaped string; turning
  // it into an object is the work of Store::decode.
  EXPECT_EQ(rows[0].dump(),
            R"({"id":"a","status":"error","error":"{\"code\":\"engine_restarted\",\"message\":\"\"}"})");
  EXPECT_EQ(rows[1].dump(), R"({"id":"b","status":"done","error":null})");
}

TEST(DatabaseStatements, CellsOfEveryKind) {
  StoreFolder f;
  auto s = f.open();
  // The value of `big` is -(2^53 + 1), which a double would round to -9007199254740992, so it
  // shows that integers do not pass through one.
  const Store::Rows rows = s->query(
      "SELECT 42 AS i, -9007199254740993 AS big, 1.5 AS r, 2.0 AS whole, 'Grüße' AS t,"
      " CAST(x'61ff62' AS TEXT) AS bad, x'00ff' AS blob, NULL AS n, 1 AS dup, 2 AS dup");
  ASSERT_EQ(rows.size(), 1u);
  const json::Value& r = rows[0];
  EXPECT_TRUE(r["i"].is_integral());
  EXPECT_EQ(r["i"].as_int(0), 42);
  EXPECT_EQ(r["big"].as_int(0), -9007199254740993LL);
  EXPECT_FALSE(r["r"].is_integral());
  // The column's storage class decides, not the value: 2.0 stays a real although it is whole.
  EXPECT_FALSE(r["whole"].is_integral());
  EXPECT_EQ(r["whole"].as_number(0), 2.0);
  EXPECT_EQ(r["t"].as_string(), "Grüße");
  // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, which keeps the string valid.
  EXPECT_EQ(r["bad"].as_string(), "a\uFFFDb");
  EXPECT_TRUE(r["blob"].is_null());
  EXPECT_TRUE(r["n"].is_null());
  // With two columns of one name the later value wins, so ten selected columns give nine members.
  EXPECT_EQ(r["dup"].as_int(0), 2);
  EXPECT_EQ(r.size(), 9u);
}

TEST(DatabaseStatements, ArgumentsBindByKind) {
  StoreFolder f;
  auto s = f.open();
  json::Value object = json::Value::object();
  object.set("a/b", 1);
  json::Value nan = json::Value::array();
  // JSON has no form for NaN. The case below expects the whole array to become the text 'null',
  // which is not the same as an SQL NULL.
  nan.push(std::numeric_limits<double>::quiet_NaN());
  const struct {
    const char* name;
    SqlArg arg;
    const char* type;
    const char* value;  // quote() of the stored value
  } cases[] = {
      {"absent", std::nullopt, "null", "NULL"},
      {"empty text", "", "text", "''"},
      {"text with quotes", std::string("x'); DROP TABLE messages; --"), "text",
       "'x''); DROP TABLE messages; --'"},
      {"double", 1.5, "real", "1.5"},
      {"integer", 42, "integer", "42"},
      {"large integer", 9007199254740993LL, "integer", "9007199254740993"},
      {"true", true, "integer", "1"},
      {"false", false, "integer", "0"},
      {"optional text", std::optional<std::string>("o"), "text", "'o'"},
      {"empty optional", std::optional<std::string>(), "null", "NULL"},
      {"json object", object, "text", R"('{"a/b":1}')"},
      {"json with NaN", nan, "text", "'null'"},
      {"json text", json::Value("j"), "text", "'j'"},
      {"json integer", json::Value(7), "integer", "7"},
      {"json double", json::Value(0.25), "real", "0.25"},
      {"json boolean", json::Value(true), "integer", "1"},
      {"json null", json::Value(), "null", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One argument is bound and used twice. typeof and quote run inside SQLite, so they show what
    // was bound, free of any column's type affinity and of how cells are read back.
    const Store::Rows rows = s->query("SELECT typeof(?1) AS type, quote(?1) AS value", {c.arg});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["type"].as_string(), c.type);
    EXPECT_EQ(rows[0]["value"].as_string(), c.value);
  }
  // The argument that contains DROP TABLE was stored as plain text, so the table is still there to
  // be counted.
  EXPECT_EQ(s->query("SELECT COUNT(*) AS n FROM messages")[0]["n"].as_int(-1), 0);
}

TEST(DatabaseStatements, FailuresAreLoggedAndNotReported) {
  StoreFolder f;
  auto s = f.open();
  f.lines.clear();
  // A failed query looks to the caller like one without matches; the log line is the only sign of
  // the difference.
  EXPECT_TRUE(s->query("SELEC * FROM messages").empty());
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0], "SQL ERROR (prepare) near \"SELEC\": syntax error [1] in: SELEC * FROM messages");

  ASSERT_TRUE(s->run("INSERT INTO conversations (id) VALUES (?)", {"c"}));
  f.lines.clear();
  EXPECT_FALSE(s->run("INSERT INTO conversations (id) VALUES (?)", {"c"}));
  ASSERT_EQ(f.lines.size(), 1u);
  // The number is SQLite's extended code: 1555 = 19 + 6 * 256, a constraint failure on a primary
  // key. The log shows the SQL with its placeholder, not the bound value.
  EXPECT_EQ(f.lines[0],
            "SQL ERROR (step) UNIQUE constraint failed: conversations.id [1555] in: "
            "INSERT INTO conversations (id) VALUES (?)");

  // A step failure after some rows: the rows read so far are returned.
  f.lines.clear();
  // The rows for x = 1 and x = 2 are fine; x = 3 calls json() on invalid text, which fails while
  // stepping and not while preparing.
  const Store::Rows rows = s->query(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3)"
      " SELECT CASE WHEN x < 3 THEN x ELSE json('not json') END AS v FROM n");
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(f.linesWith("SQL ERROR (step) malformed JSON").size(), 1u);

  f.lines.clear();
  try {
    // exec() throws where query() and run() only log, so a failed script cannot go unnoticed by
    // its caller.
    s->exec("CREATE TABLE broken (");
    ADD_FAILURE() << "exec succeeded";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "storage");
    EXPECT_EQ(e.message, "incomplete input");
  }
  EXPECT_EQ(f.lines, std::vector<std::string>{"SQL ERROR incomplete input in: CREATE TABLE broken ("});
}

TEST(DatabaseRows, DecodeMessagesAndLists) {
  const auto row = [](const char* json) {
    json::Value v;
    EXPECT_TRUE(json::parse(json, v));
    return v;
  };
  // Both columns end up in the row even when they were absent. Text that parses is replaced by its
  // value, so "42" becomes the number 42; invalid text and non-text cells such as 7 become null.
  const struct {
    const char* in;
    const char* out;
  } messages[] = {
      {R"({"id":"m","meta":"{\"a\":[1,2]}","error":"{\"code\":\"x\",\"message\":\"\"}"})",
       R"({"id":"m","meta":{"a":[1,2]},"error":{"code":"x","message":""}})"},
      {R"({"meta":null,"error":"not json"})", R"({"meta":null,"error":null})"},
      {R"({"meta":"42","error":7})", R"({"meta":42,"error":null})"},
      {R"({"id":"m"})", R"({"id":"m","meta":null,"error":null})"},
  };
  for (const auto& c : messages) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Store::decode(row(c.in)).dump(), c.out);
  }
  // A listed column that is null, absent or not JSON becomes an empty list, but text that parses
  // is kept whatever its kind, so "{}" gives an object. For the flags a nonzero number is true and
  // the text "1" is false; an absent `hidden` is not added.
  const struct {
    const char* in;
    const char* out;
  } lists[] = {
      {R"({"seeds":"[\"a\"]","playbooks":"oops","builtin":1,"hidden":0})",
       R"({"seeds":["a"],"playbooks":[],"builtin":true,"hidden":false})"},
      {R"({"seeds":null,"builtin":5})", R"({"seeds":[],"builtin":true,"playbooks":[]})"},
      {R"({"seeds":"{}","builtin":"1"})", R"({"seeds":{},"builtin":false,"playbooks":[]})"},
  };
  for (const auto& c : lists) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Store::decodeLists(row(c.in), {"seeds", "playbooks"}).dump(), c.out);
  }
}

}  // namespace
}  // namespace kelvo::app
