// model_list.cpp: model and extra states, what of a model is on disk, the
// recommendation and the page's model list.
#include <sys/stat.h>

#include "app/models/disk_model_store.h"
#include "app/services/system_info.h"

namespace kelvo::app {

namespace {

// Works out what the page shows for each model from three sources: the files on disk, the linked
// folders in the settings, and the store's sets of running, verifying, damaged and found models.
// Small file checks feed the byte count and the presence test, these feed the state of one model,
// and list() puts the states together with the machine's memory and free disk space. Nothing here
// changes the store or the disk, so a state is worked out afresh on each call and follows the
// files as they are then.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

bool DiskModelStore::validFileName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  // Runs while start <= size, not <, so that a trailing slash is seen: for "a/" the second round
  // starts at 2, finds an empty part and refuses the name. "sub/b.bin" passes with the parts "sub"
  // and "b.bin".
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

namespace {

// The model for a machine of `m` GiB.
std::string recommendedFor(double m) {
  // Tested from the largest down, the first match wins and each bound belongs to the larger model:
  // 24 gives the 35b model, 16 the 4b one.
  if (m >= 48) return "qwen3.8-27b-4bit";
  if (m >= 24) return "qwen4-35b-a3b-4bit";
  if (m >= 9) return "qwen3.5-4b-4bit";
  return "qwen3.5-2b-4bit";
}

}  // namespace

std::optional<DiskModelStore::FileStamp> DiskModelStore::fileStamp(const std::string& path) {
  struct stat st;
  // stat follows links, so a file of a hub snapshot reports the size and time of the blob behind
  // it.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.size = static_cast<std::int64_t>(st.st_size);
  s.modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  return s;
}

bool DiskModelStore::validExtraDir(const std::string& dir) {
  return !dir.empty() && dir.front() != '/' && dir.find("..") == std::string::npos;
}

double DiskModelStore::memoryGiB() const {
  const SystemProbe& probe = setup_.probe ? *setup_.probe : machineProbe();
  return static_cast<double>(SystemInfo::memoryBytes(probe)) / kGiB;
}

std::string DiskModelStore::recommendedID() const { return recommendedFor(memoryGiB()); }

std::string DiskModelStore::directory(const std::string& id) const {
  const std::optional<json::Value> linked = settings_["local_models"];
  if (linked && linked->is_object()) {
    // A linked path is returned as stored. If the value is not text, the model counts as living in
    // the store's own folder.
    const json::Value& path = (*linked)[id];
    if (path.is_string()) return path.as_string();
  }
  return setup_.paths.models + "/" + id;
}

bool DiskModelStore::isLocal(const std::string& id) const {
  const std::optional<json::Value> linked = settings_["local_models"];
  return linked && linked->is_object() && linked->find(id) != nullptr;
}

bool DiskModelStore::filesPresent(const std::string& id, const std::string& folder) const {
  const std::optional<json::Value> e = entry(id);
  if (!e) return false;
  // Compares sizes only and reads no contents, so a changed byte passes here and is left to
  // verification. One missing file, wrong size or invalid name fails the whole model.
  for (const json::Value& f : files(*e)) {
    const std::string name = f["name"].as_string("");
    if (!f["size"].is_number() || !validFileName(name)) return false;
    const std::optional<FileStamp> s = fileStamp(folder + "/" + name);
    if (!s || static_cast<double>(s->size) != f["size"].as_number(0)) return false;
  }
  return true;
}

std::int64_t DiskModelStore::partialBytes(const std::string& id) const {
  const std::optional<json::Value> e = entry(id);
  if (!e) return 0;
  // Uses the store's own folder and not directory(id), so the files of a linked copy never count
  // as downloaded bytes.
  const std::string folder = setup_.paths.models + "/" + id;
  std::int64_t sum = 0;
  for (const json::Value& f : files(*e)) {
    const std::string name = f["name"].as_string("");
    if (!validFileName(name)) continue;
    const std::int64_t size = f["size"].as_int(0);
    const std::optional<FileStamp> whole = fileStamp(folder + "/" + name);
    // A finished file counts in full, otherwise its .part does. With a.bin complete at 300000
    // bytes and 20000 bytes in sub/b.bin.part the sum is 320000.
    if (whole && whole->size == size) {
      sum += size;
    } else if (const std::optional<FileStamp> part = fileStamp(folder + "/" + name + ".part")) {
      sum += part->size;
    }
  }
  return sum;
}

bool DiskModelStore::pending(const std::string& id) const {
  if (verifying_.count(id)) return true;
  if (isInstalled(id)) return false;
  if (damaged_.count(id)) return false;
  return filesPresent(id, directory(id));
}

std::string DiskModelStore::modelState(const std::string& id) const {
  // The order decides, as several conditions can hold at once. Installed and damaged models have
  // bytes in their folder too, so both must be tested before "paused". A partial download in turn
  // hides a copy found elsewhere.
  if (verifying_.count(id)) return "verifying";
  if (active_.count(id)) return "downloading";
  if (isInstalled(id)) return "installed";
  if (damaged_.count(id)) return "damaged";
  if (partialBytes(id) >= 1) return "paused";
  if (local_.count(id)) return "found_local";
  return "available";
}

std::string DiskModelStore::extraState(const std::string& id, const json::Value& extra) const {
  // Extras are tracked under model id and extra id together, as in "m#x", because two models may
  // use the same extra id.
  const std::string key = id + "#" + extra["id"].as_string("");
  if (extraJobs_.count(key) || extraChecking_.count(key)) return "downloading";
  if (isLocal(id)) return "unavailable";
  if (extraInstalled(id, extra)) return "installed";
  return "absent";
}

json::Value DiskModelStore::list(const std::string& activeID) const {
  const double m = memoryGiB();
  json::Value out = json::Value::array();
  const json::Value all = models();
  for (const json::Value& entry : all.items()) {
    json::Value item = entry;
    const std::string id = entry["id"].as_string("");
    item.set("state", modelState(id));
    const auto job = active_.find(id);
    // A running job's own counter is used; without a job the files on disk are measured.
    item.set("received", job != active_.end() ? job->second->received : partialBytes(id));
    const auto found = local_.find(id);
    if (found != local_.end()) {
      json::Value local = json::Value::object();
      local.set("tool", found->second.tool);
      local.set("path", found->second.path);
      // A copy that was merely found has not been hashed. A linked one, in the branch below,
      // reports whether it is installed and has no tool name.
      local.set("verified", false);
      item.set("local", std::move(local));
    } else if (isLocal(id)) {
      json::Value local = json::Value::object();
      local.set("tool", "");
      local.set("path", directory(id));
      local.set("verified", isInstalled(id));
      item.set("local", std::move(local));
    }
    item.set("active", id == activeID);
    json::Value extrasState = json::Value::object();
    for (const json::Value& extra : extras(entry)) {
      if (!extra["id"].is_string()) continue;
      extrasState.set(extra["id"].as_string(), extraState(id, extra));
    }
    if (extrasState.size() > 0) item.set("extras_state", std::move(extrasState));
    // An entry without min_memory_gb counts as needing 0 and so fits any machine.
    item.set("fits", m >= entry["min_memory_gb"].as_number(0));
    item.set("streams", entry["kind"].as_string("") == "moe" && m < 48);
    out.push(std::move(item));
  }
  json::Value page = json::Value::object();
  page.set("models", std::move(out));
  page.set("recommended_id", recommendedFor(m));
  page.set("active", activeID);
  const SystemProbe& probe = setup_.probe ? *setup_.probe : machineProbe();
  page.set("disk_free_bytes", SystemInfo::diskFree(setup_.paths.support, probe));
  page.set("memory_bytes", SystemInfo::memoryBytes(probe));
  // Same bound as in recommendedFor, so the constrained class goes together with the smallest
  // recommendation. The member is left out on larger machines.
  if (m < 9) page.set("device_class", "constrained");
  return page;
}

}  // namespace kelvo::app
