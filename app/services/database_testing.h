// database_testing.h: helpers of the database tests.
//
//   StoreFolder f;                          // a support folder under /tmp
//   std::unique_ptr<Store> s = f.open();    // log lines land in f.lines
//   f.clock = 1700000000.0;                 // the store's clock
//   Store::Rows rows = rawRows(f.paths.database, "SELECT * FROM messages");
//
// `rawRows` reads a file through its own connection (read only), so a test
// checks what is on disk, not what the Store under test says.
//
// Test-only; not part of any library.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/services/database.h"
#include "app/services/services_testing.h"

namespace kelvo::app::testing {

// Where database tests keep their files: /dev/shm when there is one. The
// tests check what processes see, including after a SIGKILL, which the page
// cache survives; on a memory file system the fsync of every commit costs
// nothing, which keeps the many small commits of these tests fast.
inline std::string storeBase() {
  return ::access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp";
}

struct StoreFolder {
  explicit StoreFolder(const std::string& name = "support")
      : tmp(storeBase()), paths(Paths::at(tmp.path + "/" + name)) {
    paths.ensure();
  }

  std::unique_ptr<Store> open() {
    return std::make_unique<Store>(
        paths, Store::Hooks{[this](std::string line) { lines.push_back(std::move(line)); },
                            [this] { return clock; }});
  }

  // The log lines that contain `part`.
  std::vector<std::string> linesWith(const std::string& part) const {
    std::vector<std::string> found;
    for (const std::string& l : lines) {
      if (l.find(part) != std::string::npos) found.push_back(l);
    }
    return found;
  }

  TempFolder tmp;
  Paths paths;
  std::vector<std::string> lines;
  double clock = 1700000000.0;
};

// Every row of `sql` on the file at `path`, opened read-only; cells as the
// Store gives them (integers, doubles, texts, null).
inline Store::Rows rawRows(const std::string& path, const std::string& sql) {
  Store::Rows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  }
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    json::Value row = json::Value::object();
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      json::Value v;
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER:
          v = json::Value(static_cast<long long>(sqlite3_column_int64(s, c)));
          break;
        case SQLITE_FLOAT:
          v = json::Value(sqlite3_column_double(s, c));
          break;
        case SQLITE_TEXT:
          v = json::Value(reinterpret_cast<const char*>(sqlite3_column_text(s, c)));
          break;
        default:
          break;
      }
      row.set(sqlite3_column_name(s, c), v);
    }
    rows.push_back(row);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return rows;
}

// The one integer of a single-cell query, or -1.
inline long long rawInt(const std::string& path, const std::string& sql) {
  const Store::Rows rows = rawRows(path, sql);
  if (rows.empty() || rows[0].members().empty()) return -1;
  return rows[0].members()[0].second.as_int(-1);
}

// `text` parsed as JSON; a test failure (and null) when it is not JSON.
inline json::Value parsed(const std::string& text) {
  json::Value v;
  EXPECT_TRUE(json::parse(text, v)) << text;
  return v;
}

// A JSON text of rows, for comparing whole tables in one assertion.
inline std::string dumpRows(const Store::Rows& rows) {
  std::string out;
  for (const json::Value& r : rows) out += r.dump() + "\n";
  return out;
}

inline std::string fixture(int version) {
  return std::string(KELVO_SOURCE_DIR) + "/testdata/kelvo-v" + std::to_string(version) + ".sqlite";
}

}  // namespace kelvo::app::testing
