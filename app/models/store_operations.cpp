// store_operations.cpp: what the store does to models beyond listing,
// downloading and verifying them: local copies, deletion and extras.
//
// This build keeps no extras records and links no local copies: no extra
// with files counts as installed, the scan finds nothing, `useLocal`
// completes with false, `remove` removes nothing and a verified model
// fetches no extras.
#include "app/models/disk_model_store.h"

namespace kelvo::app {

void DiskModelStore::scanLocal() { local_.clear(); }

void DiskModelStore::resumeExtrasInBackground() {}

void DiskModelStore::fetchExtras(const std::string&) {}

bool DiskModelStore::extraInstalled(const std::string&, const json::Value& extra) const {
  if (!extra["id"].is_string() || !extra["dir"].is_string()) return false;
  if (!validExtraDir(extra["dir"].as_string())) return false;
  return files(extra).empty();
}

void DiskModelStore::remove(const std::string&) {}

void DiskModelStore::useLocal(const std::string&, std::function<void(bool)> done) {
  if (done) done(false);
}

}  // namespace kelvo::app
