// extras.cpp: a model's extras: optional file sets in sub-folders of the
// model's own folder, fetched after the model is installed.
//
// Extras record: manifests/<model id>.<extra id>.json (the extra key with
// "#" as "."):
//   {"key": "m#x", "files": [{"name", "size", "mtime", "sha256"}], "verified_at"}
// at most one file record per name. An extra is installed while every file
// has its catalogue size, its recorded time (within a second) and the
// catalogue's digest is the recorded one.
//
// Before anything is fetched an extra is examined on the hashing thread:
// files a record vouches for are kept, others are hashed and recorded when
// good; wrong files and unusable parts are removed; what is left goes to a
// download job (downloads.cpp), which records each finished file.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "app/models/disk_model_store.h"
#include "app/services/identifiers.h"
#include "app/services/json_text.h"
#include "app/services/settings_file.h"
#include "app/services/system_info.h"

namespace kelvo::app {

namespace {

// What an examination found: files to record and files to fetch.
struct Examined {
  struct Good {
    std::string name;
    std::int64_t size;
    double mtime;
    std::string sha256;
  };
  std::vector<Good> toRecord;
  std::vector<json::Value> toFetch;
};

const json::Value* recordOf(const std::vector<json::Value>& records, const std::string& name) {
  for (const json::Value& r : records)
    if (r["name"].is_string() && r["name"].as_string() == name) return &r;
  return nullptr;
}

// The examination of one extra (no field of the store is touched).
Examined examine(const std::string& folder, const std::vector<json::Value>& files,
                 const std::vector<json::Value>& records, const std::string& key,
                 const std::function<void(std::string)>& log) {
  Examined out;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  for (const json::Value& f : files) {
    const std::string name = f["name"].as_string("");
    // A name that leads outside the folder is never touched here; the
    // download job fails on it.
    if (!DiskModelStore::validFileName(name)) {
      out.toFetch.push_back(f);
      continue;
    }
    const std::string expected = f["sha256"].as_string("");
    const std::string target = folder + "/" + name;
    const bool sized = f["size"].is_number();
    const std::int64_t size = sized ? f["size"].as_int(0) : 0;
    const std::optional<DiskModelStore::FileStamp> stamp = DiskModelStore::fileStamp(target);
    if (stamp && sized && size == stamp->size) {
      const json::Value* r = recordOf(records, name);
      const double mtime = r && (*r)["mtime"].is_number() ? (*r)["mtime"].as_number(0) : -1;
      if (r && (*r)["sha256"].is_string() && (*r)["sha256"].as_string() == expected &&
          std::fabs(mtime - stamp->modified) < 1.0)
        continue;
      if (DiskModelStore::sha256(target) == expected) {
        out.toRecord.push_back({name, stamp->size, stamp->modified, expected});
        continue;
      }
      log("extra " + key + " " + name + ": checksum mismatch; fetching it again");
    }
    ::unlink(target.c_str());
    const std::string part = target + ".part";
    const std::int64_t want = size;
    if (const std::optional<DiskModelStore::FileStamp> p = DiskModelStore::fileStamp(part)) {
      if (p->size == want) {
        bool moved = false;
        if (DiskModelStore::sha256(part) == expected && ::rename(part.c_str(), target.c_str()) == 0) {
          if (const auto st = DiskModelStore::fileStamp(target)) {
            out.toRecord.push_back({name, st->size, st->modified, expected});
            moved = true;
          }
        }
        if (moved) continue;
        ::unlink(part.c_str());
      } else if (p->size > want) {
        ::unlink(part.c_str());
      }
    }
    out.toFetch.push_back(f);
  }
  return out;
}

}  // namespace

std::optional<std::string> DiskModelStore::extraDir(const std::string& id,
                                                    const json::Value& extra) const {
  if (!extra["dir"].is_string() || !validExtraDir(extra["dir"].as_string())) return std::nullopt;
  return setup_.paths.models + "/" + id + "/" + extra["dir"].as_string();
}

std::string DiskModelStore::extraRecordPath(const std::string& key) const {
  std::string name = key;
  for (char& c : name)
    if (c == '#') c = '.';
  return setup_.paths.manifests + "/" + name + ".json";
}

std::vector<json::Value> DiskModelStore::extraRecords(const std::string& key) const {
  const SettingsText t = readSettingsText(extraRecordPath(key));
  if (!t.bytes) return {};
  const std::optional<json::Value> v = parseJSON(*t.bytes);
  if (!v || !v->is_object() || !(*v)["files"].is_array()) return {};
  std::vector<json::Value> out;
  for (const json::Value& r : (*v)["files"].items()) {
    if (!r.is_object()) return {};
    out.push_back(r);
  }
  return out;
}

void DiskModelStore::recordExtra(const std::string& key, const std::string& name,
                                 std::int64_t size, double mtime, const std::string& sha256) {
  json::Value files = json::Value::array();
  for (const json::Value& r : extraRecords(key))
    if (!(r["name"].is_string() && r["name"].as_string() == name)) files.push(r);
  json::Value r = json::Value::object();
  r.set("name", name);
  r.set("size", size);
  r.set("mtime", mtime);
  r.set("sha256", sha256);
  files.push(std::move(r));
  json::Value record = json::Value::object();
  record.set("key", key);
  record.set("files", std::move(files));
  record.set("verified_at", now());
  replaceFile(extraRecordPath(key), prettyJSON(record));  // a failure is ignored
}

bool DiskModelStore::extraInstalled(const std::string& id, const json::Value& extra) const {
  if (!extra["id"].is_string() || !safeName(extra["id"].as_string())) return false;
  const std::optional<std::string> folder = extraDir(id, extra);
  if (!folder) return false;
  const std::vector<json::Value> records = extraRecords(id + "#" + extra["id"].as_string());
  for (const json::Value& f : files(extra)) {
    if (!f["name"].is_string() || !validFileName(f["name"].as_string())) return false;
    const json::Value* r = recordOf(records, f["name"].as_string());
    if (!r) return false;
    const std::optional<FileStamp> stamp = fileStamp(*folder + "/" + f["name"].as_string());
    if (!stamp || !f["size"].is_number() || stamp->size != f["size"].as_int(0)) return false;
    const double mtime = (*r)["mtime"].is_number() ? (*r)["mtime"].as_number(0) : -1;
    if (!(std::fabs(stamp->modified - mtime) < 1.0)) return false;
    if (f["sha256"].is_string() != (*r)["sha256"].is_string()) return false;
    if (f["sha256"].is_string() && f["sha256"].as_string() != (*r)["sha256"].as_string())
      return false;
  }
  return true;
}

void DiskModelStore::fetchExtras(const std::string& id) {
  const std::optional<json::Value> e = entry(id);
  if (!e || isLocal(id) || !isInstalled(id)) return;
  for (const json::Value& extra : extras(*e)) {
    const std::optional<std::string> folder = extraDir(id, extra);
    // An id that is no safe name would put its record outside manifests/.
    if (!extra["id"].is_string() || !safeName(extra["id"].as_string()) || !folder ||
        !extra["source"].is_object())
      continue;
    const std::string key = id + "#" + extra["id"].as_string();
    if (extraJobs_.count(key) || extraChecking_.count(key) || extraInstalled(id, extra)) continue;
    extraChecking_.insert(key);
    const std::vector<json::Value> list = files(extra);
    const std::vector<json::Value> records = extraRecords(key);
    // The examination talks back only through the main loop.
    hashing_->async([post = poster(), folder = *folder, list, records, key, id, extra] {
      auto log = [&post](std::string line) {
        post([line = std::move(line)](DiskModelStore& s) { s.logLine(line); });
      };
      Examined found = examine(folder, list, records, key, log);
      post([found = std::move(found), folder, key, id, extra](DiskModelStore& s) {
        s.extraChecking_.erase(key);
        for (const Examined::Good& g : found.toRecord)
          s.recordExtra(key, g.name, g.size, g.mtime, g.sha256);
        if (found.toFetch.empty() || !s.isInstalled(id)) {
          if (s.onChange) s.onChange();
          return;
        }
        std::int64_t need = 0;
        for (const json::Value& f : found.toFetch) need += f["size"].as_int(0);
        const SystemProbe& probe = s.setup_.probe ? *s.setup_.probe : machineProbe();
        if (SystemInfo::diskFree(s.setup_.paths.support, probe) < need + 2'000'000'000) {
          s.logLine("extra " + key + ": not enough disk space; skipped");
          return;
        }
        auto job = std::make_shared<DownloadJob>();
        job->id = id;
        job->key = key;
        job->dir = folder;
        job->source = extra["source"];
        job->extra = extra;
        job->queue.assign(found.toFetch.begin(), found.toFetch.end());
        s.extraJobs_[key] = job;
        s.logLine("extra " + key + ": fetching " + std::to_string(found.toFetch.size()) +
                  " file(s)");
        s.next(job);
      });
    });
  }
}

void DiskModelStore::resumeExtrasInBackground() {
  const json::Value all = models();
  for (const json::Value& m : all.items()) {
    if (!m["id"].is_string()) continue;
    const std::string id = m["id"].as_string();
    if (isLocal(id) || !isInstalled(id)) continue;
    for (const json::Value& extra : extras(m)) {
      const std::optional<std::string> folder = extraDir(id, extra);
      struct stat st;
      if (folder && ::stat(folder->c_str(), &st) == 0) {
        fetchExtras(id);
        break;
      }
    }
  }
}

}  // namespace kelvo::app
