// local_copies.cpp: copies of catalogue models that other programs keep
// (the scan and the link) and the removal of a model.
//
// Candidates, in the order they are tried for each model:
//   1. the catalogue's `local_sources` paths holding "{id}", with the id put
//      in (per model);
//   2. the other `local_sources` paths: a path ending in "/*" stands for
//      every entry of its folder (in the order the folder lists them), any
//      other path for itself;
//   3. the model-hub cache folders of every catalogue model,
//      ~/.cache/huggingface/hub/models--<repo, "/" as "--">/snapshots/<revision>.
// A leading "~" is the home folder. A candidate matches when every file of
// the model is there under its name with its catalogue size (links
// followed); contents are verified only when the user links the copy.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "app/models/disk_model_store.h"

namespace kelvo::app {

namespace {

struct Candidate {
  std::string tool;
  std::string folder;
};

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// The entries of `folder`, in the order it lists them ("." and ".." left
// out); none when it cannot be listed.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(folder + "/" + name);
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::string DiskModelStore::homeFolder() const {
  if (!setup_.home.empty()) return setup_.home;
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

void DiskModelStore::scanLocal() {
  local_.clear();
  const std::string home = homeFolder();
  auto expand = [&](const std::string& path) {
    return path[0] == '~' ? home + path.substr(1) : path;
  };
  std::vector<Candidate> templates, shared;
  for (const json::Value& src : catalog_["local_sources"].items()) {
    if (!src["tool"].is_string() || src["path"].as_string("").empty()) continue;
    const std::string tool = src["tool"].as_string();
    const std::string path = expand(src["path"].as_string());
    if (path.find("{id}") != std::string::npos) {
      templates.push_back({tool, path});
    } else if (path.size() >= 2 && path.compare(path.size() - 2, 2, "/*") == 0) {
      for (const std::string& entry : entriesOf(path.substr(0, path.size() - 2)))
        shared.push_back({tool, entry});
    } else {
      shared.push_back({tool, path});
    }
  }
  const json::Value all = models();
  for (const json::Value& m : all.items()) {
    const json::Value& source = m["source"];
    if (!source["repo"].is_string() || !source["revision"].is_string()) continue;
    shared.push_back({"Hugging Face", home + "/.cache/huggingface/hub/models--" +
                                          replaceAll(source["repo"].as_string(), "/", "--") +
                                          "/snapshots/" + source["revision"].as_string()});
  }

  for (const json::Value& m : all.items()) {
    if (!m["id"].is_string()) continue;
    const std::string id = m["id"].as_string();
    // A model with a folder of its own (a download, whole or partial) is
    // not matched against other folders, unless it is linked.
    struct stat st;
    if (::stat((setup_.paths.models + "/" + id).c_str(), &st) == 0 && !isLocal(id)) continue;
    std::vector<Candidate> tries;
    for (const Candidate& t : templates) tries.push_back({t.tool, replaceAll(t.folder, "{id}", id)});
    tries.insert(tries.end(), shared.begin(), shared.end());
    for (const Candidate& c : tries) {
      if (filesPresent(id, c.folder)) {
        local_[id] = LocalCopy{c.tool, c.folder};
        break;
      }
    }
  }
}

void DiskModelStore::setLink(const std::string& id, const std::optional<std::string>& path) {
  const std::optional<json::Value> stored = settings_["local_models"];
  json::Value links = json::Value::object();
  if (stored && stored->is_object()) {
    for (const auto& [key, value] : stored->members())
      if (key != id) links.set(key, value);
  }
  if (path) links.set(id, *path);
  json::Value change = json::Value::object();
  change.set("local_models", std::move(links));
  settings_.update(change);
}

void DiskModelStore::useLocal(const std::string& id, std::function<void(bool)> done) {
  const auto found = local_.find(id);
  if (found == local_.end()) {
    if (done) done(false);
    return;
  }
  setLink(id, found->second.path);
  verify(id, [this, id, done = std::move(done)](bool ok) {
    if (!ok) setLink(id, std::nullopt);
    if (done) done(ok);
  });
}

void DiskModelStore::remove(const std::string& id) {
  // Only a model the store knows, named by one safe name: never the models
  // folder itself, never a path.
  const std::vector<std::string> listed = pendingDownloads();
  const bool known = entry(id) || isLocal(id) || local_.count(id) ||
                     std::find(listed.begin(), listed.end(), id) != listed.end();
  if (!safeName(id) || !known) return;
  if (isLocal(id)) {
    setLink(id, std::nullopt);  // the linked folder stays as it is
  } else {
    pause(id);
    for (auto it = extraJobs_.begin(); it != extraJobs_.end();) {
      if (it->second->id != id) {
        ++it;
        continue;
      }
      it->second->paused = true;
      if (it->second->task) it->second->task->cancel();
      closeHandle(*it->second);
      it = extraJobs_.erase(it);
    }
    std::error_code ignored;
    std::filesystem::remove_all(setup_.paths.models + "/" + id, ignored);
    if (const std::optional<json::Value> e = entry(id)) {
      for (const json::Value& extra : extras(*e)) {
        if (!extra["id"].is_string()) continue;
        // An extra id that is no safe name has no record file.
        if (safeName(extra["id"].as_string()))
          ::unlink(extraRecordPath(id + "#" + extra["id"].as_string()).c_str());
      }
    }
  }
  pendingRemove(id);
  if (settings_.string("pending_activate_model") == id) {
    json::Value change = json::Value::object();
    change.set("pending_activate_model", "");
    settings_.update(change);
  }
  ::unlink(manifestPath(id).c_str());
  damaged_.erase(id);
  scanLocal();
  if (onChange) onChange();
}

}  // namespace kelvo::app
