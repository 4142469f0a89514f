// coordinator_testing.h: a coordinator on the fake clock, a headless page
// and a small model store over a catalogue fixture.
//
//   Rig rig(options(realEngine(), R"({"mock": true})"));
//   rig.core->start();
//   rig.waitFor([&] { return rig.core->engine().state() == State::ready; });
//   rig.flush();                                   // the 1/30 s flush timer
//   rig.page->ready();                             // the page's ui.ready
//   Answer a = rig.call("engine.status");          // the reply, waited for
//   rig.requests("studio");                        // what the fake engine got
//
//   Faked f;                          // the fake engine, its model loaded
//   Sent s = f.turn("Hello");         // a chat turn the engine accepted
//   f.ev(s.run, R"({"type":"result"})");  // an engine event of the run
//
// Layout of the rig's folder: support/ (the support folder, settings.json
// written from `settings` before the coordinator reads it). The voice
// executable does not exist, so voice commands answer without a process.
//
// Test-only; not part of any library.
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/coordinator/coordinator.h"
#include "app/models/disk_model_store.h"
#include "app/services/json_text.h"
#include "app/services/services_testing.h"
#include "app/services/system_probe_testing.h"
#include "app/services/test_loop.h"

namespace kelvo::app::testing {

constexpr double kWait = 30;  // real seconds any wait may take

inline std::string realEngine() { return std::string(KELVO_BIN_DIR) + "/kelvo-engine"; }

inline json::Value parsed(const std::string& text) {
  std::optional<json::Value> v = parseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// A model store over testdata/catalog.json whose install state the test sets.
class FixtureStore final : public ModelStore {
 public:
  FixtureStore(std::string support, Settings& settings)
      : support_(std::move(support)), settings_(settings) {
    catalog_ = parsed(readFile(std::string(KELVO_COORDINATOR_TESTDATA) + "/catalog.json"))["models"];
  }

  std::set<std::string> installedIDs;
  std::set<std::string> pendingIDs;
  std::map<std::string, AppError> downloadErrors;
  bool verifies = true;
  std::vector<std::string> calls;  // start-up calls and downloads, in order

  void verifyUncheckedInBackground() override { calls.push_back("verify-unchecked"); }
  void resumePendingDownloads() override { calls.push_back("resume-downloads"); }
  void resumeExtrasInBackground() override { calls.push_back("resume-extras"); }
  json::Value models() const override { return catalog_; }
  std::optional<json::Value> entry(const std::string& id) const override {
    for (const json::Value& m : catalog_.items()) {
      if (m["id"].as_string("") == id) return m;
    }
    return std::nullopt;
  }
  bool isInstalled(const std::string& id) const override { return installedIDs.count(id) != 0; }
  bool pending(const std::string& id) const override { return pendingIDs.count(id) != 0; }
  std::string directory(const std::string& id) const override {
    return support_ + "/models/" + id;
  }
  json::Value list(const std::string& activeID) const override {
    json::Value l = json::Value::object();
    l.set("models", catalog_);
    l.set("active", activeID);
    return l;
  }
  void download(const std::string& id, bool autoActivate) override {
    const auto found = downloadErrors.find(id);
    if (found != downloadErrors.end()) throw found->second;
    if (id == "fs-error") throw std::runtime_error("Permission denied");
    if (autoActivate) {
      json::Value change = json::Value::object();
      change.set("pending_activate_model", id);
      settings_.update(change);
    }
    calls.push_back("download " + id);
  }
  void pause(const std::string& id) override { calls.push_back("pause " + id); }
  void remove(const std::string& id) override {
    if (id == "fs-error") throw std::runtime_error("Device or resource busy");
    calls.push_back("delete " + id);
  }
  void verify(const std::string&, std::function<void(bool)> done) override { done(verifies); }
  void useLocal(const std::string&, std::function<void(bool)> done) override { done(verifies); }
  std::vector<std::string> damagedNames() const override { return damaged; }
  std::vector<std::string> damaged;
  std::string cachedCatalogPath() const override { return support_ + "/catalog.json"; }
  void reloadCatalog() override { calls.push_back("reload-catalog"); }

  // The store's change, as a download or verification reports it.
  void changed() {
    if (onChange) onChange();
  }

 private:
  std::string support_;
  Settings& settings_;
  json::Value catalog_;
};

// The page: batches held until `ready`, then recorded.
class TestPage final : public PageHost {
 public:
  void send(std::vector<json::Value> batch) override {
    EXPECT_FALSE(batch.empty());
    if (!ready_) {
      early_.insert(early_.end(), batch.begin(), batch.end());
      return;
    }
    batches.push_back(std::move(batch));
  }
  void saved() override { ++saves; }
  AttachedFiles::OpenPanel* openPanel() override { return nullptr; }
  Export::SavePanel* savePanel() override { return save; }

  // ui.ready: what was held arrives as one batch.
  void ready() {
    ready_ = true;
    if (!early_.empty()) batches.push_back(std::exchange(early_, {}));
  }

  // Every event delivered, in order; of one kind when `kind` is given.
  std::vector<json::Value> events(const std::string& kind = "") const {
    std::vector<json::Value> out;
    for (const auto& batch : batches) {
      for (const json::Value& ev : batch) {
        if (kind.empty() || ev["kind"].as_string("") == kind) out.push_back(ev);
      }
    }
    return out;
  }
  // The `state` words of the engine events delivered.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const json::Value& ev : events("engine")) out.push_back(ev["state"].as_string(""));
    return out;
  }

  std::vector<std::vector<json::Value>> batches;
  int saves = 0;
  Export::SavePanel* save = nullptr;  // the save panel a test provides

 private:
  bool ready_ = false;
  std::vector<json::Value> early_;
};

// A page command's answer.
struct Answer {
  bool replied = false;
  int replies = 0;
  std::optional<json::Value> result;
  std::optional<AppError> error;

  std::string code() const { return error ? error->code : ""; }
  std::string message() const { return error ? error->message : ""; }
  // The result's JSON text ("{}" when absent).
  std::string text() const { return result ? jsonString(*result) : "{}"; }
};

struct RigOptions {
  std::string engine = KELVO_FAKE_ENGINE;
  std::string settings;       // settings.json before creation ("": none)
  bool modelStore = true;     // a FixtureStore; false: none
  bool diskStore = false;     // the real store over testdata/catalog.json instead
  std::string fakeMode;       // KELVO_FAKE_ENGINE_MODE
  double doctorSeconds = 60;  // the system check's time limit
  std::string refuse;         // KELVO_FAKE_ENGINE_REFUSE: commands the fake refuses
  std::string hold;           // KELVO_FAKE_ENGINE_HOLD: commands it never answers
  // The update feed: by default a closed loopback port (no feed, nothing
  // leaves the machine); the authority of a test server's certificate.
  std::string updateFeed = "https://127.0.0.1:1/kelvo/latest.json";
  std::string updateCA;
};

inline RigOptions options(std::string engine, std::string settings = "", bool modelStore = true,
                          std::string fakeMode = "") {
  RigOptions o;
  o.engine = std::move(engine);
  o.settings = std::move(settings);
  o.modelStore = modelStore;
  o.fakeMode = std::move(fakeMode);
  return o;
}

class Rig {
 public:
  explicit Rig(RigOptions options = {}) {
    ::setenv("KELVO_FAKE_ENGINE_MODE", options.fakeMode.c_str(), 1);
    ::setenv("KELVO_FAKE_ENGINE_REFUSE", options.refuse.c_str(), 1);
    ::setenv("KELVO_FAKE_ENGINE_HOLD", options.hold.c_str(), 1);
    ::setenv("KELVO_FAKE_ENGINE_LOG", (tmp.path + "/requests.jsonl").c_str(), 1);
    support = tmp.path + "/support";
    std::filesystem::create_directories(support);
    if (!options.settings.empty()) writeFile(support + "/settings.json", options.settings);
    Coordinator::Setup setup;
    setup.paths = Paths::at(support);
    setup.engine = options.engine;
    setup.advisors = std::string(KELVO_COORDINATOR_TESTDATA) + "/advisors.json";
    setup.voice.executable = tmp.path + "/no-kelvo-voice";
    setup.voice.support = support;
    setup.voice.log = [](std::string) {};
    setup.probe = &probe;
    setup.doctorSeconds = options.doctorSeconds;
    setup.launch = [this](const std::vector<std::string>& argv) { launched.push_back(argv); };
    setup.showFile = [this](const std::string& path) { shown.push_back(path); };
    setup.openURI = [this](const std::string& uri) { opened.push_back(uri); };
    setup.autostart = tmp.path + "/config/autostart/kelvo.desktop";
    setup.autostartProgram = tmp.path + "/Kelvo $1/kelvo";
    setup.updateFeed = options.updateFeed;
    setup.updateCA = options.updateCA;
    setup.log = [this](std::string line) {
      {
        std::lock_guard<std::mutex> lock(mu);
        lines.push_back(std::move(line));
      }
      loop.post([] {});  // wakes runUntil for lines of other threads
    };
    if (options.diskStore) {
      DiskModelStore::Setup disk;
      disk.paths = setup.paths;
      disk.shippedCatalog = std::string(KELVO_COORDINATOR_TESTDATA) + "/catalog.json";
      disk.probe = &probe;
      disk.log = setup.log;
      setup.modelStore = [disk](Settings& settings, MainLoop& loop) {
        return std::make_unique<DiskModelStore>(settings, loop, disk);
      };
    } else if (options.modelStore) {
      setup.modelStore = [this](Settings& settings, MainLoop&) {
        auto s = std::make_unique<FixtureStore>(support, settings);
        store = s.get();
        return s;
      };
    }
    core = std::make_unique<Coordinator>(loop, std::move(setup));
    core->ui = page;
  }
  ~Rig() {
    core.reset();
    loop.runPending();
  }

  bool waitFor(const std::function<bool()>& done) { return loop.runUntil(done, kWait); }

  bool waitState(EngineSupervisor::State state) {
    return waitFor([&] { return core->engine().state() == state; });
  }

  // After a planned restart: waits for the old engine to end, runs the
  // restart delay, and waits for the new one to be greeted.
  bool waitRestarted(std::int64_t generation) {
    if (!waitFor([&] { return core->engine().pid() < 0; })) return false;
    loop.advance(EngineSupervisor::plannedRestartDelay);
    return waitFor([&] {
      return core->engine().generation() == generation + 1 &&
             core->engine().state() != EngineSupervisor::State::starting;
    });
  }

  // Runs the flush timer (and whatever else is due in the next 1/30 s).
  void flush() { loop.advance(Coordinator::kFlushSeconds); }

  // Advances the clock by `seconds` in steps of at most a heartbeat period,
  // waiting after each for the answer to a ping it sent, so that a live
  // engine never looks silent.
  void elapse(double seconds) {
    while (seconds > 0) {
      const double step = std::min(seconds, EngineSupervisor::heartbeatSeconds);
      loop.advance(step);
      seconds -= step;
      EXPECT_TRUE(waitFor([&] {
        const EngineSupervisor& e = core->engine();
        return e.pid() < 0 || loop.clock() - e.lastPong() < EngineSupervisor::heartbeatSeconds;
      }));
    }
  }

  // The answer to one command, waiting (in real time) for a later reply.
  Answer call(const std::string& name, const json::Value& args = json::Value::object()) {
    auto got = std::make_shared<Answer>();
    core->handle(name, args, [got](std::optional<json::Value> r, std::optional<AppError> e) {
      got->replied = true;
      ++got->replies;
      got->result = std::move(r);
      got->error = std::move(e);
    });
    EXPECT_TRUE(waitFor([&] { return got->replied; })) << name;
    return *got;
  }
  Answer call(const std::string& name, const char* args) { return call(name, parsed(args)); }
  Answer call(const std::string& name, const std::string& args) {
    return call(name, parsed(args));
  }

  bool logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Lines that begin with `prefix`.
  std::vector<std::string> loggedStarting(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

  // The requests the fake engine received with command `cmd`, in order
  // (every engine process of the rig).
  std::vector<json::Value> requests(const std::string& cmd) {
    std::vector<json::Value> out;
    const std::string text = readFile(tmp.path + "/requests.jsonl");
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::optional<json::Value> v = parseJSON(text.substr(at, end - at));
      if (v && (*v)["cmd"].as_string("") == cmd) out.push_back(*v);
    }
    return out;
  }

  json::Value setting(const std::string& key) {
    return core->settings()[key].value_or(json::Value());
  }

  TempFolder tmp;
  std::string support;
  FakeProbe probe;
  TestLoop loop;
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::shared_ptr<TestPage> page = std::make_shared<TestPage>();
  FixtureStore* store = nullptr;   // owned by the coordinator
  std::vector<std::vector<std::string>> launched;  // desktop programs started
  std::vector<std::string> shown;                  // files shown in the file manager
  std::vector<std::string> opened;                 // addresses opened on the desktop
  std::unique_ptr<Coordinator> core;  // last: goes first
};

inline json::Value event(const std::string& text) { return parsed(text); }

// Runs the loop (and the flush timer) until `done`.
inline bool until(Rig& rig, const std::function<bool()>& done) {
  return rig.waitFor([&] {
    rig.flush();
    return done();
  });
}

inline std::string newConversation(Rig& rig) {
  return (*rig.call("conv.create").result)["id"].as_string("");
}

inline json::Value runArgs(const std::string& run) {
  json::Value a = json::Value::object();
  a.set("run", run);
  return a;
}

// One chat.send: its reply, run and assistant message.
struct Sent {
  std::string run, message, conv;
  Answer answer;
};

inline Sent sendIn(Rig& rig, const std::string& conv, const std::string& text,
                   const std::string& more = "") {
  Sent s;
  s.conv = conv;
  json::Value args = more.empty() ? json::Value::object() : event(more);
  args.set("conv", conv);
  args.set("text", text);
  s.answer = rig.call("chat.send", args);
  if (s.answer.result) {
    s.run = (*s.answer.result)["run"].as_string("");
    s.message = (*s.answer.result)["message"]["id"].as_string("");
  }
  return s;
}

// A rig on the fake engine (every reply "ok", no events of its own; the
// test hands the engine's events in), its model loaded unless `loaded` is
// false (then `done` loads it).
struct Faked {
  // `refuse` and `hold`: RigOptions'.
  explicit Faked(const std::string& settings = R"({"mock": true})", bool loaded = true,
                 std::string refuse = "", std::string hold = "")
      : rig([&] {
          RigOptions o = options(KELVO_FAKE_ENGINE, settings);
          o.refuse = std::move(refuse);
          o.hold = std::move(hold);
          return o;
        }()) {
    rig.page->ready();
    rig.core->start();
    EXPECT_TRUE(rig.waitState(EngineSupervisor::State::loading));
    if (loaded) done();
  }
  void done() { rig.core->engineEvent(event(R"({"type":"load.done","model":{}})")); }
  // A sent turn, accepted by the engine.
  Sent turn(const std::string& text = "Hello there", const std::string& more = "") {
    if (conv.empty()) conv = newConversation(rig);
    Sent s = sendIn(rig, conv, text, more);
    EXPECT_TRUE(rig.waitState(EngineSupervisor::State::busy)) << s.answer.message();
    return s;
  }
  // The engine's event `text` of `run`.
  void ev(const std::string& run, const std::string& text) {
    json::Value e = event(text);
    e.set("run", run);
    rig.core->engineEvent(e);
  }
  // Waits until the fake engine has read every request sent so far (it
  // logs each before it answers, in order).
  void sync() {
    auto answered = std::make_shared<bool>(false);
    rig.core->engine().request("status", json::Value::object(),
                               [answered](const json::Value&) { *answered = true; });
    EXPECT_TRUE(rig.waitFor([&] { return *answered; }));
  }
  Rig rig;
  std::string conv;
};

}  // namespace kelvo::app::testing
