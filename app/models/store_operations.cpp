// store_operations.cpp: what the store does to models beyond listing them:
// start-up work, downloads, deletion, verification and local copies.
//
// This build keeps no verification manifests, no extras records and runs no
// downloads: no model counts as installed, no extra with files as installed,
// the start-up calls have nothing to do, and a download is refused with
// "unsupported" (after the unknown-model check every download makes first).
#include "app/models/disk_model_store.h"
#include "app/services/app_error.h"

namespace kelvo::app {

void DiskModelStore::scanLocal() { local_.clear(); }

void DiskModelStore::verifyUncheckedInBackground() {}
void DiskModelStore::resumePendingDownloads() {}
void DiskModelStore::resumeExtrasInBackground() {}

bool DiskModelStore::isInstalled(const std::string&) const { return false; }

bool DiskModelStore::extraInstalled(const std::string&, const json::Value& extra) const {
  if (!extra["id"].is_string() || !extra["dir"].is_string()) return false;
  if (!validExtraDir(extra["dir"].as_string())) return false;
  return files(extra).empty();
}

void DiskModelStore::download(const std::string& id, bool) {
  if (!entry(id)) throw AppError("unknown_model", "That model is not in the catalogue.");
  throw AppError("unsupported", "This version of Kelvo cannot download models.");
}

void DiskModelStore::pause(const std::string&) {}
void DiskModelStore::remove(const std::string&) {}

void DiskModelStore::verify(const std::string&, std::function<void(bool)> done) {
  if (done) done(false);
}

void DiskModelStore::useLocal(const std::string&, std::function<void(bool)> done) {
  if (done) done(false);
}

std::vector<std::string> DiskModelStore::damagedNames() const {
  std::vector<std::string> names;
  const json::Value all = models();
  for (const json::Value& m : all.items()) {
    const std::string id = m["id"].as_string("");
    if (damaged_.count(id)) names.push_back(m["display_name"].as_string(id));
  }
  return names;
}

}  // namespace kelvo::app
