// disk_model_store.h: the application's model store over the catalogue and
// the support folder's models/ and manifests/.
//
//   DiskModelStore::Setup s;
//   s.paths = Paths::shared();
//   s.shippedCatalog = programFolder() + "/catalog.json";
//   auto store = std::make_unique<DiskModelStore>(settings, loop, s);
//   json::Value page = store->list(settings.string("active_model"));
//
// The catalogue in use is the shipped one (a resource beside the program),
// unless the fetched copy <support>/catalog.json carries the same `schema`
// (both absent counts as the same), a non-empty `models` array and a newer
// `version` (catalogNewer). A `models` array with any element that is not an
// object gives no models at all; an entry whose `id` is not a safe name
// ([A-Za-z0-9._-]+, not "." or "..") is left out with a "catalog: " log
// line, so no id ever names a path outside models/.
//
// Catalogue layout (read leniently: a missing key or one of another type
// takes the default):
//   {"schema": 1, "version": "2025.06.1",
//    "models": [{"id", "display_name", "kind" ("moe"), "source": {"repo",
//                "revision"}, "size_bytes", "files": [{"name", "size",
//                "sha256"}], "engine_support" ("yes"), "lab",
//                "min_memory_gb", "extras": [{"id", "dir", "source",
//                "files"}], ...any other key, carried to the page}],
//    "local_sources": [{"tool", "path"}]}
//
// Model state words, the first that applies: "verifying", "downloading",
// "installed", "damaged", "paused" (a download left bytes in models/<id>),
// "found_local", "available". Extra state words: "downloading",
// "unavailable" (the model is linked to a local folder), "installed",
// "absent".
//
// File stamps follow symbolic links: a model-hub cache keeps each snapshot
// file as a link into its blob folder, and such a copy must count as present.
// Catalogue file names that are empty, absolute or hold a ".." component
// are never looked up: such a file is never present.
//
// Downloads (downloads.cpp): one DownloadJob per model, fetching the
// catalogue files one at a time from <hubBase><repo>/resolve/<revision>/
// <name> into models/<id>/<name>.part, resumed with "Range: bytes=<have>-",
// moved into place when whole, retried after 2, 4, 8, 16, 32, then 60 s
// (timers on the main loop), listed in the setting `pending_downloads` while
// they run so that the next start resumes them. A finished download is
// verified (verification.cpp): SHA-256 of each file in 16 MiB chunks on a
// worker thread, then the manifest manifests/<id>.json:
//   {"id", "dir", "files": [{"name", "size", "mtime", "sha256"}],
//    "verified_at", "source" ("kelvo" or "local")}
// which `isInstalled` compares with the catalogue and the files' stamps
// without reading any file's contents.
//
// Nothing here fails: unreadable or malformed data gives the defaults. The
// list reads the disk again at every call (nothing is cached). Main loop
// only, except fileStamp, which any thread may call. Every callback runs on
// the main loop; work handed to the session or the hashing thread reaches
// the store only through it, and never after the store is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/models/model_store.h"
#include "app/services/main_loop.h"
#include "app/services/paths.h"
#include "app/services/settings.h"
#include "app/services/system_probe.h"
#include "engine/protocol/json/json.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/http/http_session.h"

namespace kelvo::app {

class DiskModelStore final : public ModelStore {
 public:
  struct Setup {
    Paths paths;                          // support, models, manifests
    std::string shippedCatalog;           // the catalogue among the resources
    const SystemProbe* probe = nullptr;   // nullptr: machineProbe()
    std::function<void(std::string)> log; // empty: the application log
    // The model hub's root address, ending with "/".
    std::string hubBase = "https://huggingface.co/";
    // The session's protocols ("http" for the tests' loopback server) and
    // its idle time-out in seconds.
    std::string protocols = "https";
    double requestTimeout = 60;
    // The user's home folder, for "~" in local sources and the model-hub
    // cache; empty: $HOME.
    std::string home;
  };

  // A running download of a model (or, later, an extra). Shared by the job
  // table, its request's callbacks and a pending retry timer.
  struct DownloadJob {
    std::string id;                  // the model id
    std::string key;                 // its key in the job table: the model id
    std::string dir;                 // the folder written to
    json::Value source;              // the catalogue's `source` (repo, revision)
    std::optional<json::Value> extra;  // set for an extras job
    std::deque<json::Value> queue;   // file records still to fetch, in order
    http::TaskPtr task;              // the request in flight
    int handle = -1;                 // the partial file, open for writing
    std::optional<json::Value> file; // the record being fetched
    std::int64_t received = 0;       // bytes on disk: whole files and parts
    std::int64_t total = 0;          // the model's size_bytes
    bool paused = false;
    double lastReport = -1e300;      // main-loop clock of the last report
    int failures = 0;                // extras: checksum or size mismatches
    int retries = 0;                 // since the last file that completed
    int mismatches = 0;              // size mismatches of the current file
    // Why the store itself cancelled the request: message, retry.
    std::optional<std::pair<std::string, bool>> abort;
  };
  using JobPtr = std::shared_ptr<DownloadJob>;

  // Retry delays in seconds; the last serves every later retry too.
  static constexpr double kBackoff[6] = {2, 4, 8, 16, 32, 60};

  // A copy of a model that another program keeps.
  struct LocalCopy {
    std::string tool;
    std::string path;
  };

  // A file's size and modification time (seconds since 1970).
  struct FileStamp {
    std::int64_t size = -1;
    double modified = 0;
    bool operator==(const FileStamp&) const = default;
  };

  // Loads the catalogue and looks for local copies; never fails. `settings`
  // and `loop` (the main loop) must outlive the store.
  DiskModelStore(Settings& settings, MainLoop& loop, Setup setup);
  // Stops every request and the hashing; nothing posted runs afterwards.
  ~DiskModelStore() override;
  DiskModelStore(const DiskModelStore&) = delete;
  DiskModelStore& operator=(const DiskModelStore&) = delete;

  // ModelStore.
  void verifyUncheckedInBackground() override;
  void resumePendingDownloads() override;
  void resumeExtrasInBackground() override;
  json::Value models() const override;
  std::optional<json::Value> entry(const std::string& id) const override;
  bool isInstalled(const std::string& id) const override;
  bool pending(const std::string& id) const override;
  std::string directory(const std::string& id) const override;
  json::Value list(const std::string& activeID) const override;
  void download(const std::string& id, bool autoActivate) override;
  void pause(const std::string& id) override;
  void remove(const std::string& id) override;
  void verify(const std::string& id, std::function<void(bool)> done) override;
  void useLocal(const std::string& id, std::function<void(bool)> done) override;
  std::vector<std::string> damagedNames() const override;

  // The catalogue object in use.
  const json::Value& catalog() const { return catalog_; }
  // Replaces the catalogue with loadCatalog's and scans for local copies
  // again; calls no callback.
  void reloadCatalog() override;
  // The catalogue to use: the shipped or the fetched copy (rules above).
  json::Value loadCatalog() const;
  // <support>/catalog.json: where the fetched copy lives.
  std::string cachedCatalogPath() const override;
  // True when version `a` is newer than `b`: every run of digits is one
  // number, compared in order; a longer list wins a tie; no digits in `a`:
  // false.
  static bool catalogNewer(const std::string& a, const std::string& b);

  // An entry's `files` or `extras` as objects (empty when not an array of
  // objects).
  static std::vector<json::Value> files(const json::Value& entry);
  static std::vector<json::Value> extras(const json::Value& entry);

  // The id recommended for this machine's memory.
  std::string recommendedID() const;
  // `local_models` has the id as a key.
  bool isLocal(const std::string& id) const;
  // Every catalogue file of the model is in `folder` with its catalogue size.
  bool filesPresent(const std::string& id, const std::string& folder) const;
  // The bytes of the model a download left in models/<id>: whole files at
  // their catalogue size, else the size of "<name>.part".
  std::int64_t partialBytes(const std::string& id) const;
  // The extra's files are all in place (false without a string `id` or a
  // valid `dir`).
  bool extraInstalled(const std::string& id, const json::Value& extra) const;
  // The stamp of the file at `path` (links followed), or absent.
  static std::optional<FileStamp> fileStamp(const std::string& path);

  // A model id, or an extra key's part, that can name a folder: one or more
  // of [A-Za-z0-9._-], and neither "." nor "..".
  static bool safeName(const std::string& id);
  // A catalogue file name that stays inside its folder: relative, and no
  // piece between "/" empty, "." or "..".
  static bool validFileName(const std::string& name);
  // <hubBase><repo>/resolve/<revision>/<file>, each piece percent-encoded;
  // absent for a revision holding "/" or any empty, "." or ".." piece.
  static std::optional<std::string> downloadURL(const std::string& hubBase,
                                                const std::string& repo,
                                                const std::string& revision,
                                                const std::string& file);
  // The digest text of the file's contents (16 MiB chunks), or absent when
  // it cannot be opened or read. Any thread.
  static std::optional<std::string> sha256(const std::string& path);

  // The copies the last scan found: model id to tool and folder.
  const std::map<std::string, LocalCopy>& localCopies() const { return local_; }

  // The model download jobs that run (tests look at them).
  const std::map<std::string, JobPtr>& activeJobs() const { return active_; }
  // An extra's `dir`: relative, non-empty, no "..".
  static bool validExtraDir(const std::string& dir);

 private:
  // Looks for copies of catalogue models in the local sources and the
  // model-hub cache (local_copies.cpp).
  void scanLocal();
  std::string homeFolder() const;
  // Writes the setting `local_models` with the id set to `path`, or removed
  // when `path` is absent.
  void setLink(const std::string& id, const std::optional<std::string>& path);
  // The catalogue with the unsafe ids' entries left out (logged).
  json::Value withSafeIDs(json::Value catalog) const;
  std::string modelState(const std::string& id) const;
  std::string extraState(const std::string& id, const json::Value& extra) const;
  double memoryGiB() const;
  void logLine(const std::string& line) const;
  std::string manifestPath(const std::string& id) const;

  // Downloads (downloads.cpp).
  std::vector<std::string> pendingDownloads() const;
  void pendingAdd(const std::string& id);
  void pendingRemove(const std::string& id);
  void next(const JobPtr& job);
  bool retryLater(const JobPtr& job, const std::string& message);
  JobPtr jobFor(const http::Task& task) const;
  void report(const DownloadJob& job, const std::string& state,
              json::Value more = json::Value::object());
  // Ends a model job without its files: unlisted, "failed", onChange.
  void failJob(const JobPtr& job, const std::string& message);
  static void closeHandle(DownloadJob& job);
  http::Disposition onResponse(http::Task& task, const http::Response& r);
  void onData(http::Task& task, std::span<const std::uint8_t> bytes);
  void onComplete(http::Task& task, const std::optional<http::Error>& error);
  // Runs `f` on the main loop while the store lives. `poster` gives a copy
  // of that for other threads (it holds no reference to the store).
  using Poster = std::function<void(std::function<void(DiskModelStore&)>)>;
  Poster poster() const;
  void post(std::function<void(DiskModelStore&)> f);
  // A finished extras file: its digest checked off the main loop.
  void checkExtraFile(const JobPtr& job, const std::string& name, bool sizeOK);

 public:
  // Extras (extras.cpp). Examines the extras of an installed, unlinked
  // model and fetches what is missing.
  void fetchExtras(const std::string& id);
  // <models>/<id>/<dir>, or absent for an unusable `dir`.
  std::optional<std::string> extraDir(const std::string& id, const json::Value& extra) const;
  // The `files` of the extras record of `key` (empty when unusable).
  std::vector<json::Value> extraRecords(const std::string& key) const;
  // Records one good file of an extra (replacing a record of that name).
  void recordExtra(const std::string& key, const std::string& name, std::int64_t size,
                   double mtime, const std::string& sha256);
  // manifests/<key, "#" as ".">.json
  std::string extraRecordPath(const std::string& key) const;

 private:

  json::Value catalog_ = json::Value::object();
  Settings& settings_;
  MainLoop& loop_;
  Setup setup_;
  std::set<std::string> verifying_;
  std::set<std::string> damaged_;
  std::map<std::string, LocalCopy> local_;
  std::unique_ptr<http::Session> session_;
  std::map<std::string, JobPtr> active_;
  std::map<std::string, JobPtr> extraJobs_;  // key: "<model id>#<extra id>"
  std::set<std::string> extraChecking_;
  // Hashing leaves the main loop here; `stopping_` ends it early.
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<platform::SerialQueue> hashing_;
  std::shared_ptr<DiskModelStore*> alive_ = std::make_shared<DiskModelStore*>(this);
};

}  // namespace kelvo::app
