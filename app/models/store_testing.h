// store_testing.h: the model store's test rig: a temporary support folder,
// a fake machine, the test loop, and the loopback server serving the model
// "m" (two files, one in a subfolder) as the hub would.
//
//   ModelRig rig;
//   DiskModelStore& store = rig.make();          // over rig.catalogue()
//   store.download("m", false);
//   rig.runUntil([&] { return rig.ended(); });   // verified, damaged or failed
//
// Test-only; not part of any library.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/disk_model_store.h"
#include "app/services/json_text.h"
#include "app/services/services_testing.h"
#include "app/services/system_probe_testing.h"
#include "app/services/test_loop.h"
#include "platform/crypto/sha256.h"
#include "platform/http/test_server.h"

namespace kelvo::app::testing {

inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(g());
  return s;
}

inline std::string digestOf(const std::string& bytes) {
  return crypto::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

inline std::int64_t sizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct ModelRig {
  ModelRig() {
    probe.memory = 16ull << 30;
    probe.capacity = VolumeCapacity{std::nullopt, 1ll << 40};
    paths = Paths::at(tmp.path + "/support");
    paths.ensure();
    settings.emplace(paths.settings);
    files = {{"a.bin", randomBytes(300000, 1)}, {"sub/b.bin", randomBytes(70000, 2)}};
    for (const auto& [name, bytes] : files) server.serveBytes(path(name), bytes);
  }

  std::string path(const std::string& name) const { return "/org/m/resolve/main/" + name; }
  std::string modelDir() const { return paths.models + "/m"; }

  // The catalogue of the served files; `edit` may change the entry first.
  std::string catalogue(const std::function<void(json::Value&)>& edit = {}) const {
    json::Value m = json::Value::object();
    m.set("id", "m");
    m.set("display_name", "Model M");
    m.set("engine_support", "yes");
    json::Value source = json::Value::object();
    source.set("repo", "org/m");
    source.set("revision", "main");
    m.set("source", source);
    json::Value list = json::Value::array();
    std::int64_t total = 0;
    for (const auto& [name, bytes] : files) {
      json::Value f = json::Value::object();
      f.set("name", name);
      f.set("size", static_cast<std::int64_t>(bytes.size()));
      f.set("sha256", digestOf(bytes));
      list.push(f);
      total += static_cast<std::int64_t>(bytes.size());
    }
    m.set("files", list);
    m.set("size_bytes", total);
    if (edit) edit(m);
    json::Value models = json::Value::array();
    models.push(m);
    json::Value c = json::Value::object();
    c.set("models", models);
    return jsonString(c);
  }

  DiskModelStore& make(const std::string& catalogueText = "") {
    store.reset();
    std::filesystem::create_directories(tmp.path + "/resources");
    writeFile(tmp.path + "/resources/catalog.json",
              catalogueText.empty() ? catalogue() : catalogueText);
    DiskModelStore::Setup s;
    s.paths = paths;
    s.probe = &probe;
    s.shippedCatalog = tmp.path + "/resources/catalog.json";
    s.log = [this](std::string line) { logs.push_back(std::move(line)); };
    s.hubBase = server.url("/");
    s.protocols = "http";
    s.requestTimeout = timeout;
    s.home = tmp.path + "/home";
    store.emplace(*settings, loop, s);
    store->onChange = [this] { ++changes; };
    store->onProgress = [this](const json::Value& r) { events.push_back(r); };
    store->onVerified = [this](const std::string& id) { verified.push_back(id); };
    return *store;
  }

  bool runUntil(const std::function<bool()>& done, double seconds = 30) {
    return loop.runUntil(done, seconds);
  }
  // Events of one state.
  std::vector<json::Value> of(const std::string& state) const {
    std::vector<json::Value> out;
    for (const json::Value& e : events)
      if (e["state"].as_string("") == state) out.push_back(e);
    return out;
  }
  bool ended() const { return !of("verified").empty() || !of("damaged").empty() || !of("failed").empty(); }
  std::vector<std::string> pendingList() const {
    std::vector<std::string> out;
    if (auto v = (*settings)["pending_downloads"])
      for (const json::Value& x : v->items()) out.push_back(x.as_string(""));
    return out;
  }
  std::string home() const { return tmp.path + "/home"; }
  // The last log line, or "".
  std::string logLine() const { return logs.empty() ? "" : logs.back(); }
  bool logged(const std::string& line) const {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  std::string state() const {
    const json::Value page = store->list("");
    for (const json::Value& m : page["models"].items())
      if (m["id"].as_string("") == "m") return m["state"].as_string("");
    return "";
  }
  // Every served file is in place with its bytes, no part left.
  void expectComplete() const {
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(readFile(modelDir() + "/" + name), bytes) << name;
      EXPECT_FALSE(std::filesystem::exists(modelDir() + "/" + name + ".part")) << name;
    }
  }

  double timeout = 0.5;  // the session's idle limit, for the stall faults
  // The download ends verified after exactly two requests for a.bin, the
  // second asking for the tail from byte `at`.
  void expectResumedAt(std::int64_t at) {
    ASSERT_TRUE(runUntil([&] { return ended(); }));
    EXPECT_FALSE(of("verified").empty());
    const auto reqs = server.requests(path("a.bin"));
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].header("Range"), "bytes=" + std::to_string(at) + "-");
    expectComplete();
  }

  TempFolder tmp;
  http::TestServer server;
  FakeProbe probe;
  Paths paths;
  std::optional<Settings> settings;
  std::vector<std::pair<std::string, std::string>> files;
  TestLoop loop;
  std::optional<DiskModelStore> store;
  std::vector<std::string> logs;
  std::vector<json::Value> events;
  std::vector<std::string> verified;
  int changes = 0;
};

}  // namespace kelvo::app::testing
