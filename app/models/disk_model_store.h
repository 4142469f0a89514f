// disk_model_store.h: the application's model store over the catalogue and
// the support folder's models/ and manifests/.
//
//   DiskModelStore::Setup s;
//   s.paths = Paths::shared();
//   s.shippedCatalog = programFolder() + "/catalog.json";
//   auto store = std::make_unique<DiskModelStore>(settings, s);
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
// Nothing here fails: unreadable or malformed data gives the defaults. The
// list reads the disk again at every call (nothing is cached). Main loop
// only, except fileStamp, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/model_store.h"
#include "app/services/paths.h"
#include "app/services/settings.h"
#include "app/services/system_probe.h"
#include "engine/protocol/json/json.h"

namespace kelvo::app {

class DiskModelStore final : public ModelStore {
 public:
  struct Setup {
    Paths paths;                          // support, models, manifests
    std::string shippedCatalog;           // the catalogue among the resources
    const SystemProbe* probe = nullptr;   // nullptr: machineProbe()
    std::function<void(std::string)> log; // empty: the application log
  };

  // A download of a model or an extra: the bytes received so far.
  struct DownloadJob {
    std::int64_t received = 0;
  };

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
  // must outlive the store.
  DiskModelStore(Settings& settings, Setup setup);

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
  void reloadCatalog();
  // The catalogue to use: the shipped or the fetched copy (rules above).
  json::Value loadCatalog() const;
  // <support>/catalog.json: where the fetched copy lives.
  std::string cachedCatalogPath() const;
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
  // An extra's `dir`: relative, non-empty, no "..".
  static bool validExtraDir(const std::string& dir);

 private:
  // Looks for copies of catalogue models in the local sources.
  void scanLocal();
  // The catalogue with the unsafe ids' entries left out (logged).
  json::Value withSafeIDs(json::Value catalog) const;
  std::string modelState(const std::string& id) const;
  std::string extraState(const std::string& id, const json::Value& extra) const;
  double memoryGiB() const;
  void logLine(const std::string& line) const;

  json::Value catalog_ = json::Value::object();
  Settings& settings_;
  Setup setup_;
  std::set<std::string> verifying_;
  std::set<std::string> damaged_;
  std::map<std::string, LocalCopy> local_;
  std::map<std::string, DownloadJob> active_;
  std::map<std::string, DownloadJob> extraJobs_;  // key: "<model id>#<extra id>"
  std::set<std::string> extraChecking_;
};

}  // namespace kelvo::app
