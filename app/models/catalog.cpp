// catalog.cpp: the store's construction and its catalogue: the shipped and
// the fetched copy, the version rule and the accessors.
#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

#include "app/models/disk_model_store.h"
#include "app/services/app_version.h"
#include "app/services/json_text.h"
#include "app/services/log.h"

namespace kelvo::app {

namespace {

// The file's JSON object, or absent when it cannot be read or is no object.
std::optional<json::Value> readObject(const std::string& path) {
  // An empty path stands for "no such file", which is what cachedCatalogPath gives without a
  // support folder.
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::optional<json::Value> v = parseJSON(text.str());
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// Every run of ASCII digits as a number; runs too long for 64 bits are
// dropped.
std::vector<std::uint64_t> versionNumbers(const std::string& v) {
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] < '0' || v[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t n = 0;
    bool fits = true;
    // The loop runs to the end of the digits even after an overflow, so the tail of a too long run
    // is not taken for a number of its own.
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
      const std::uint64_t d = static_cast<std::uint64_t>(v[i] - '0');
      // Tests before multiplying, since the unsigned product would wrap silently. With n =
      // 1844674407370955161 a next digit 5 still fits (it gives exactly UINT64_MAX), while 6 makes
      // the bound 1844674407370955160 and the run is dropped.
      if (n > (UINT64_MAX - d) / 10) fits = false;
      if (fits) n = n * 10 + d;
    }
    if (fits) out.push_back(n);
  }
  return out;
}

std::vector<json::Value> objectsOf(const json::Value& list) {
  std::vector<json::Value> out;
  if (!list.is_array()) return out;
  for (const json::Value& v : list.items()) {
    // One bad element empties the whole list, also what was gathered before it, so callers never
    // work with part of a list.
    if (!v.is_object()) return {};
    out.push_back(v);
  }
  return out;
}

}  // namespace

DiskModelStore::DiskModelStore(Settings& settings, MainLoop& loop, Setup setup)
    : settings_(settings), loop_(loop), setup_(std::move(setup)) {
  http::Session::Config c;
  // Captures the loop, not the store: the loop outlives the store.
  c.deliver = [&loop](std::function<void()> f) { loop.post(std::move(f)); };
  c.timeout = setup_.requestTimeout;
  c.headers = {{"User-Agent", "Kelvo/" + appVersion()}};
  c.protocols = setup_.protocols;
  session_ = std::make_unique<http::Session>(c);
  session_->onResponse = [this](http::Task& t, const http::Response& r) { return onResponse(t, r); };
  session_->onData = [this](http::Task& t, std::span<const std::uint8_t> b) { onData(t, b); };
  session_->onComplete = [this](http::Task& t, const std::optional<http::Error>& e) {
    onComplete(t, e);
  };
  hashing_ = std::make_unique<platform::SerialQueue>("kelvo.hash");
  // The catalogue has to be in place before the scan, which looks for copies of its models.
  catalog_ = withSafeIDs(loadCatalog());
  scanLocal();
}

DiskModelStore::~DiskModelStore() {
  // The order matters: posted work must find the store gone before the members it would use are
  // torn down, and the stop flag must be up before the queue is released, or a long hash would run
  // on.
  alive_.reset();      // nothing posted runs from now on
  stopping_->store(true);
  hashing_.reset();    // the running hash stops at its next chunk
  for (auto& [id, job] : active_) closeHandle(*job);
  session_.reset();    // cancels every request
}

DiskModelStore::Poster DiskModelStore::poster() const {
  // The weak pointer is to a small cell holding the store's address, so a poster can be kept on
  // another thread without prolonging the store's life. It is locked only when the work runs on
  // the loop, not when it is posted.
  return [loop = &loop_, alive = std::weak_ptr<DiskModelStore*>(alive_)](
             std::function<void(DiskModelStore&)> f) {
    loop->post([alive, f = std::move(f)] {
      if (std::shared_ptr<DiskModelStore*> s = alive.lock()) f(**s);
    });
  };
}

void DiskModelStore::post(std::function<void(DiskModelStore&)> f) { poster()(std::move(f)); }

void DiskModelStore::reloadCatalog() {
  catalog_ = withSafeIDs(loadCatalog());
  scanLocal();
}

std::string DiskModelStore::cachedCatalogPath() const {
  return setup_.paths.support.empty() ? "" : setup_.paths.support + "/catalog.json";
}

json::Value DiskModelStore::loadCatalog() const {
  // An unreadable shipped copy becomes an empty object, without schema or version. A fetched copy
  // that has a numeric schema then loses too, and the catalogue has no models.
  const json::Value shipped = readObject(setup_.shippedCatalog).value_or(json::Value::object());
  const std::optional<json::Value> fetched = readObject(cachedCatalogPath());
  if (!fetched) return shipped;
  const json::Value& models = (*fetched)["models"];
  if (!models.is_array() || models.size() == 0) return shipped;
  const json::Value& a = (*fetched)["schema"];
  const json::Value& b = shipped["schema"];
  // A schema that is not a number counts as absent; one absent and one present never match.
  if (a.is_number() != b.is_number()) return shipped;
  if (a.is_number() && a.as_number(0) != b.as_number(0)) return shipped;
  // Equal versions keep the shipped copy: "2025.6.1" against "2025.06.1" is 2025, 6, 1 on both
  // sides, so not newer.
  if (catalogNewer((*fetched)["version"].as_string(""), shipped["version"].as_string(""))) {
    return *fetched;
  }
  return shipped;
}

bool DiskModelStore::catalogNewer(const std::string& a, const std::string& b) {
  const std::vector<std::uint64_t> x = versionNumbers(a);
  const std::vector<std::uint64_t> y = versionNumbers(b);
  if (x.empty()) return false;
  // Numbers, not text, are compared: "2025.10" beats "2025.9", and "2025.06.1" beats "2025.06".
  return x > y;  // lexicographic: first difference decides, a prefix is older
}

bool DiskModelStore::safeName(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id) {
    // Explicit ASCII ranges keep the locale out of it; a slash or any byte of a non-ASCII
    // character fails.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

json::Value DiskModelStore::withSafeIDs(json::Value catalog) const {
  const json::Value& list = catalog["models"];
  if (!list.is_array()) return catalog;
  json::Value kept = json::Value::array();
  for (const json::Value& m : list.items()) {
    if (!m.is_object()) return catalog;  // no models at all: left as it is
    // A missing or non-string id reads as "", which safeName refuses, so such an entry is dropped
    // as well.
    const std::string id = m["id"].as_string("");
    if (!safeName(id)) {
      logLine("catalog: model id " + jsonString(m["id"]) + " is not a safe name; entry left out");
      continue;
    }
    kept.push(m);
  }
  catalog.set("models", std::move(kept));
  return catalog;
}

json::Value DiskModelStore::models() const {
  json::Value out = json::Value::array();
  // Moving is fine here: objectsOf returns copies, so catalog_ keeps its entries.
  for (json::Value& m : objectsOf(catalog_["models"])) out.push(std::move(m));
  return out;
}

std::optional<json::Value> DiskModelStore::entry(const std::string& id) const {
  for (const json::Value& m : objectsOf(catalog_["models"])) {
    // With duplicate ids the first entry wins.
    if (m["id"].is_string() && m["id"].as_string() == id) return m;
  }
  return std::nullopt;
}

std::vector<json::Value> DiskModelStore::files(const json::Value& entry) {
  return objectsOf(entry["files"]);
}

std::vector<json::Value> DiskModelStore::extras(const json::Value& entry) {
  return objectsOf(entry["extras"]);
}

void DiskModelStore::logLine(const std::string& line) const {
  if (setup_.log) {
    setup_.log(line);
  } else {
    log(line);
  }
}

}  // namespace kelvo::app
