// store_operations.cpp: a model's extras.
//
// This build keeps no extras records: no extra with files counts as
// installed and a verified model fetches no extras.
#include "app/models/disk_model_store.h"

namespace kelvo::app {

void DiskModelStore::resumeExtrasInBackground() {}

void DiskModelStore::fetchExtras(const std::string&) {}

bool DiskModelStore::extraInstalled(const std::string&, const json::Value& extra) const {
  if (!extra["id"].is_string() || !extra["dir"].is_string()) return false;
  if (!validExtraDir(extra["dir"].as_string())) return false;
  return files(extra).empty();
}

}  // namespace kelvo::app
