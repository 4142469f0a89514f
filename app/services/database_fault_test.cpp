// Fault loop over the database's write paths: the first start on an old
// database (backup copy, six-step migration, repair) and a few message
// writes run with the n-th write, sync or truncate of SQLite failing, for
// n = 1, 2, 3 ... until a run meets no fault; once transiently (that one
// call fails) and once persistently (every call from the n-th on fails).
// Each run must either succeed or fail with `storage`, and afterwards a
// start without faults must find the database whole: at version 6 with
// every old row, and every message whose addMessage returned a row.
//
// The faults come from a VFS of the test's own, registered as the default
// in front of the system's one; the Store is unchanged.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "app/services/app_error.h"
#include "app/services/database.h"
#include "app/services/database_testing.h"

namespace kelvo::app {
namespace {

namespace fs = std::filesystem;
using testing::fixture;
using testing::StoreFolder;

// ---- The faulting VFS: every call forwards to the real one ----

struct Faults {
  long countdown = -1;  // the call that fails is the one that brings it to 0
  bool persistent = false;
  long calls = 0;       // faultable calls seen
  long failed = 0;      // calls made to fail
};
Faults faults;
sqlite3_vfs* real = nullptr;

// True when this faultable call must fail.
bool fault() {
  ++faults.calls;
  if (faults.countdown < 0) return false;
  if (faults.countdown > 0 && --faults.countdown > 0) return false;
  if (!faults.persistent) faults.countdown = -1;
  ++faults.failed;
  return true;
}

struct File {
  sqlite3_file base;
  sqlite3_file* inner;  // the real file, allocated after this struct
};

sqlite3_file* in(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner; }

int xClose(sqlite3_file* f) {
  const int rc = in(f)->pMethods ? in(f)->pMethods->xClose(in(f)) : SQLITE_OK;
  return rc;
}
int xRead(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
  return in(f)->pMethods->xRead(in(f), p, n, o);
}
int xWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
  return fault() ? SQLITE_IOERR_WRITE : in(f)->pMethods->xWrite(in(f), p, n, o);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return fault() ? SQLITE_IOERR_TRUNCATE : in(f)->pMethods->xTruncate(in(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  return fault() ? SQLITE_IOERR_FSYNC : in(f)->pMethods->xSync(in(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return in(f)->pMethods->xFileSize(in(f), size);
}
int xLock(sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); }
int xUnlock(sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); }
int xCheckReservedLock(sqlite3_file* f, int* r) {
  return in(f)->pMethods->xCheckReservedLock(in(f), r);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return in(f)->pMethods->xFileControl(in(f), op, arg);
}
int xSectorSize(sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); }
int xDeviceCharacteristics(sqlite3_file* f) {
  return in(f)->pMethods->xDeviceCharacteristics(in(f));
}
int xShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** p) {
  return in(f)->pMethods->xShmMap(in(f), page, size, extend, p);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return in(f)->pMethods->xShmLock(in(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); }
int xShmUnmap(sqlite3_file* f, int del) { return in(f)->pMethods->xShmUnmap(in(f), del); }
int xFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return in(f)->pMethods->xFetch(in(f), o, n, p);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return in(f)->pMethods->xUnfetch(in(f), o, p);
}

const sqlite3_io_methods kMethods = {
    3,         xClose,   xRead,         xWrite,         xTruncate,   xSync,
    xFileSize, xLock,    xUnlock,       xCheckReservedLock,          xFileControl,
    xSectorSize,         xDeviceCharacteristics,        xShmMap,     xShmLock,
    xShmBarrier,         xShmUnmap,     xFetch,         xUnfetch,
};

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  File* file = reinterpret_cast<File*>(f);
  file->inner = reinterpret_cast<sqlite3_file*>(file + 1);
  std::memset(file->inner, 0, static_cast<std::size_t>(real->szOsFile));
  const int rc = real->xOpen(real, name, file->inner, flags, out);
  // SQLite calls xClose when pMethods is set, even after a failed open.
  file->base.pMethods = file->inner->pMethods ? &kMethods : nullptr;
  return rc;
}
int xDelete(sqlite3_vfs*, const char* name, int sync) { return real->xDelete(real, name, sync); }
int xAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real->xAccess(real, name, flags, out);
}
int xFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return real->xFullPathname(real, name, n, out);
}
void* xDlOpen(sqlite3_vfs*, const char* name) { return real->xDlOpen(real, name); }
void xDlError(sqlite3_vfs*, int n, char* out) { real->xDlError(real, n, out); }
void (*xDlSym(sqlite3_vfs*, void* h, const char* s))(void) { return real->xDlSym(real, h, s); }
void xDlClose(sqlite3_vfs*, void* h) { real->xDlClose(real, h); }
int xRandomness(sqlite3_vfs*, int n, char* out) { return real->xRandomness(real, n, out); }
int xSleep(sqlite3_vfs*, int us) { return real->xSleep(real, us); }
int xCurrentTime(sqlite3_vfs*, double* t) { return real->xCurrentTime(real, t); }
int xGetLastError(sqlite3_vfs*, int n, char* out) { return real->xGetLastError(real, n, out); }
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) { return real->xCurrentTimeInt64(real, t); }

// Puts the faulting VFS in front of the default one for the test's life.
struct FaultingVfs {
  FaultingVfs() {
    real = sqlite3_vfs_find(nullptr);
    vfs = *real;
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
    vfs.zName = "kelvo-faults";
    vfs.pNext = nullptr;
    vfs.xOpen = xOpen;
    vfs.xDelete = xDelete;
    vfs.xAccess = xAccess;
    vfs.xFullPathname = xFullPathname;
    vfs.xDlOpen = xDlOpen;
    vfs.xDlError = xDlError;
    vfs.xDlSym = xDlSym;
    vfs.xDlClose = xDlClose;
    vfs.xRandomness = xRandomness;
    vfs.xSleep = xSleep;
    vfs.xCurrentTime = xCurrentTime;
    vfs.xGetLastError = xGetLastError;
    vfs.xCurrentTimeInt64 = xCurrentTimeInt64;
    EXPECT_EQ(sqlite3_vfs_register(&vfs, 1), SQLITE_OK);
  }
  ~FaultingVfs() {
    sqlite3_vfs_unregister(&vfs);
    faults = Faults{};
  }
  sqlite3_vfs vfs;
};

// One run: the first start on a version-2 database, then three messages.
// Returns the identifiers of the messages whose addMessage returned a row.
std::set<std::string> firstStartAndWrites(StoreFolder& f, bool& opened) {
  std::set<std::string> written;
  opened = false;
  try {
    auto store = f.open();
    opened = true;
    for (int i = 0; i < 3; ++i) {
      const auto m = store->addMessage("c0000000000000000001", "user", "new " + std::to_string(i));
      if (m) written.insert((*m)["id"].as_string());
    }
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "storage");
  }
  return written;
}

TEST(DatabaseFaults, EveryFailedWriteLeavesAWholeDatabase) {
  FaultingVfs installed;
  for (bool persistent : {false, true}) {
    // A persistent fault at n and at n + 1 take nearly the same road (both
    // end the run at once), so those runs step by three.
    for (long n = 1;; n += persistent ? 3 : 1) {
      SCOPED_TRACE((persistent ? "persistent fault at call " : "fault at call ") +
                   std::to_string(n));
      StoreFolder f;
      fs::copy_file(fixture(2), f.paths.database);
      fs::permissions(f.paths.database, fs::perms::owner_read | fs::perms::owner_write);
      faults = Faults{};
      faults.countdown = n;
      faults.persistent = persistent;
      bool opened = false;
      const std::set<std::string> written = firstStartAndWrites(f, opened);
      const bool faulted = faults.failed > 0;
      faults = Faults{};

      // The next start, without faults.
      std::unique_ptr<Store> store;
      ASSERT_NO_THROW(store = f.open());
      EXPECT_EQ(store->query("PRAGMA integrity_check")[0]["integrity_check"].as_string(), "ok");
      const auto count = [&](const char* sql) { return store->query(sql)[0]["n"].as_int(-1); };
      EXPECT_EQ(count("SELECT user_version AS n FROM pragma_user_version"), 6);
      EXPECT_EQ(count("SELECT COUNT(*) AS n FROM conversations"), 2);
      EXPECT_EQ(count("SELECT COUNT(*) AS n FROM messages WHERE id LIKE 'm00000000000000000%'"), 5);
      EXPECT_EQ(count("SELECT COUNT(*) AS n FROM messages WHERE status = 'running'"), 0);
      // Every step's work is there: the nine tables, the judge's columns.
      EXPECT_EQ(count("SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'table'"), 9);
      EXPECT_EQ(count("SELECT COUNT(*) AS n FROM pragma_table_info('deliberations')"), 18);
      for (const std::string& id : written) EXPECT_TRUE(store->message(id)) << id;
      if (!faulted) {
        EXPECT_TRUE(opened);
        EXPECT_EQ(written.size(), 3u);
        EXPECT_GT(n, 20);  // the loop really went through the writes
        break;
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::app
