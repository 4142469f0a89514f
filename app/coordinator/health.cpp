// health.cpp: the health check's findings, the health object, the system
// check (`kelvo-engine doctor` on a worker thread) and the desktop's
// settings programs.
//
// Findings, in the order they are examined (then errors first, stably):
//
//   id             level  raised when                                     actions
//   data_folder    error  the support folder takes no new file            report
//   load_cpu       error  problem "load_failed", "out_of_memory", "memory" retry models report
//   engine         error  any other engine problem                        retry report
//   model_damaged  warn   each model the store marks damaged              models
//   context_small  warn   the loaded context is 1..2047 tokens            retry models
//   memory_low     warn   no context_small, 0 < memory < 7 GiB            -
//   disk_low       warn   1 <= free bytes < 2,000,000,000                 storage
//   memory_tight   warn   a reduced load of 1..4 sequences, no context_small  retry models
#include <gio/gio.h>
#include <glib.h>

#include <cmath>
#include <cstdio>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/doctor_run.h"
#include "app/coordinator/help.h"
#include "app/services/system_info.h"

namespace kelvo::app {
namespace {

// Builds the health answer: healthIssues tests the engine's state, the store's damage marks and
// the machine's memory and disk in turn, and health puts that list beside the device facts.
// checkPC runs the doctor on a thread of its own and posts the outcome to the loop, where health
// is built afresh for the reply. checks_ holds the threads until they have ended and can be
// joined. In mock mode both answer without probing the machine or starting a thread.
constexpr double kGiB = 1073741824.0;
constexpr double kLowMemoryGiB = 7.0;
constexpr std::int64_t kLowDiskBytes = 2'000'000'000;
constexpr const char* kMockCheck = "Simulated engine (mock mode)";

json::Value issue(const char* id, const char* level, json::Value vars,
                  std::initializer_list<const char*> actions) {
  json::Value i = json::Value::object();
  i.set("id", id);
  i.set("level", level);
  i.set("vars", vars.is_object() ? std::move(vars) : json::Value::object());
  json::Value list = json::Value::array();
  for (const char* a : actions) list.push(a);
  i.set("actions", std::move(list));
  return i;
}

json::Value vars(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [key, value] : members) v.set(key, value);
  return v;
}

// 0 stands for a missing or non-numeric value, which the context_small check excludes with its
// lower bound of 1.
std::int64_t integerOf(const json::Value& v) { return v.is_number() ? v.as_int(0) : 0; }

// Desktop programs for the system's settings pages that have one here.
std::vector<std::string> programFor(const std::string& page) {
  if (page == "updates") return {"gnome-software", "--mode=updates"};
  if (page == "storage") return {"baobab"};
  return {};
}

void launchDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlive the call; g_spawn_async wants an array
  // that ends in a null pointer.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  GError* error = nullptr;
  // Without G_SPAWN_DO_NOT_REAP_CHILD GLib reaps the program itself.
  g_spawn_async(nullptr, args.data(), nullptr,
                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                         G_SPAWN_STDERR_TO_DEV_NULL),
                nullptr, nullptr, nullptr, &error);
  if (error != nullptr) g_error_free(error);
}

}  // namespace

std::int64_t Coordinator::contextMax() const { return integerOf(engineInfo_["context_max"]); }

std::int64_t Coordinator::maxSequences() const { return integerOf(engineInfo_["max_sequences"]); }

json::Value Coordinator::healthIssues() {
  const SystemProbe& probe = setup_.probe ? *setup_.probe : machineProbe();
  const std::string model = loadedModel_ ? *loadedModel_ : settings_.string("active_model");
  std::string name = model;
  if (std::optional<json::Value> entry = entryOf(model)) {
    if ((*entry)["display_name"].is_string()) name = (*entry)["display_name"].as_string();
  }
  std::vector<json::Value> found;
  if (!Help::writable(setup_.paths.support)) {
    found.push_back(issue("data_folder", "error", vars({{"path", setup_.paths.support}}),
                          {"report"}));
  }
  if (engine_.state() == EngineSupervisor::State::problem) {
    // Without a recorded code this reads as "engine" and gives the general finding below.
    const std::string code = engineProblem_["code"].as_string("engine");
    const std::string message = engineProblem_["message"].as_string("");
    if (code == "load_failed" || code == "out_of_memory" || code == "memory") {
      found.push_back(issue("load_cpu", "error", vars({{"model", name}, {"message", message}}),
                            {"retry", "models", "report"}));
    } else {
      found.push_back(issue("engine", "error", vars({{"message", message}}), {"retry", "report"}));
    }
  }
  if (models_) {
    for (const std::string& damaged : models_->damagedNames()) {
      found.push_back(issue("model_damaged", "warn", vars({{"model", damaged}}), {"models"}));
    }
  }
  const std::int64_t context = contextMax();
  // A small context takes the place of memory_low and also holds back memory_tight further down. A
  // context of 0, meaning not known, does not count as small.
  const bool small = context >= 1 && context < Help::kMinContext;
  if (small) {
    found.push_back(issue("context_small", "warn", vars({{"tokens", context}}), {"retry", "models"}));
  } else {
    const double gib = static_cast<double>(SystemInfo::memoryBytes(probe)) / kGiB;
    // The test uses the exact size and the finding the rounded one: 6.6 GiB is below 7.0 and is
    // reported as 7. A size of 0 raises nothing.
    if (gib > 0 && gib < kLowMemoryGiB) {
      found.push_back(issue("memory_low", "warn", vars({{"gb", std::round(gib)}}), {}));
    }
  }
  const std::int64_t free = SystemInfo::diskFree(setup_.paths.support, probe);
  if (free >= 1 && free < kLowDiskBytes) {
    char gb[32];
    // Decimal gigabytes here, unlike the GiB used for memory: 1,540,000,000 bytes become the text
    // "1.5".
    std::snprintf(gb, sizeof gb, "%.1f", static_cast<double>(free) / 1e9);
    found.push_back(issue("disk_low", "warn", vars({{"gb", gb}}), {"storage"}));
  }
  const json::Value& sequences = reducedLoad_["actual_sequences"];
  if (!small && sequences.is_number() && sequences.as_number(0) >= 1 &&
      sequences.as_number(0) <= 4) {
    found.push_back(issue("memory_tight", "warn", vars({{"model", name}}), {"retry", "models"}));
  }
  json::Value sorted = json::Value::array();
  // One pass for each level keeps the order of found within it. The empty string marks the last
  // pass, which takes any level other than the two, so that no finding is lost.
  for (const char* level : {"error", "warn", ""}) {
    for (const json::Value& i : found) {
      const std::string l = i["level"].as_string("");
      const bool other = l != "error" && l != "warn";
      if (*level ? l == level : other) sorted.push(i);
    }
  }
  return sorted;
}

json::Value Coordinator::health() {
  json::Value h = json::Value::object();
  json::Value device = json::Value::object();
  // Mock mode returns before anything is probed, with both lists present but empty.
  if (engine_.mock) {
    h.set("issues", json::Value::array());
    device.set("backend", "mock");
    h.set("device", std::move(device));
    h.set("devices", json::Value::array());
    return h;
  }
  const SystemProbe& probe = setup_.probe ? *setup_.probe : machineProbe();
  h.set("issues", healthIssues());
  device.set("name", SystemInfo::chip(probe));
  // The engine's compute device here is the processor.
  device.set("backend", "cpu");
  device.set("kind", "integrated");
  device.set("memory_gb", std::round(static_cast<double>(SystemInfo::memoryBytes(probe)) / kGiB));
  device.set("context_max", contextMax());
  device.set("max_sequences", maxSequences());
  h.set("device", std::move(device));
  h.set("devices", json::Value::array());
  h.set("context_max", contextMax());
  h.set("max_sequences", maxSequences());
  return h;
}

void Coordinator::checkPC(PageReply reply) {
  // It captures nothing, so a copy can travel into the thread and on to the loop. The same text
  // goes out as doctor and as summary.
  const auto answer = [](PageReply& r, bool ok, const std::string& text, json::Value health) {
    json::Value o = json::Value::object();
    o.set("ok", ok);
    o.set("doctor", text);
    o.set("summary", text);
    o.set("devices", json::Value::array());
    o.set("health", std::move(health));
    r(std::move(o), std::nullopt);
  };
  if (engine_.mock) {
    answer(reply, true, kMockCheck, health());
    return;
  }
  // Threads of earlier checks are joined here once their flag is set. Setting the flag is the
  // thread's last statement, so the join waits only for the thread to exit and does not hold up
  // the caller for a running check.
  for (auto it = checks_.begin(); it != checks_.end();) {
    if (!it->ended->load()) {
      ++it;
      continue;
    }
    it->thread.join();
    it = checks_.erase(it);
  }
  // The thread ends before the coordinator does (the destructor cancels and
  // joins it); its outcome reaches the coordinator through the loop.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // What the thread needs is captured by value except the loop, so the loop has to outlive the
  // thread. The coordinator itself goes in only as a weak pointer.
  std::thread thread([&loop = loop_, engine = engine_.executable(),
                      seconds = setup_.doctorSeconds, cancelled = checksCancelled_,
                      reply = std::move(reply), answer, ended,
                      weak = std::weak_ptr<Coordinator*>(alive_)]() mutable {
    DoctorOutcome outcome = runDoctor(engine, seconds, *cancelled);
    loop.post([weak, outcome = std::move(outcome), reply = std::move(reply), answer]() mutable {
      // The posted part runs later, perhaps after the coordinator is gone; then lock gives nothing
      // and the reply is dropped without being called.
      Alive self = weak.lock();
      if (!self) return;
      Coordinator& c = **self;
      c.lastCheckPC_ = outcome.text;
      // The self-test needs a loaded model, an idle coordinator and a ready engine; otherwise the
      // check ends with the doctor's outcome alone.
      if (c.loadedModel_ && c.isIdle() && c.engine_.state() == EngineSupervisor::State::ready) {
        c.requestSelftest();
      }
      answer(reply, outcome.ok, outcome.text, c.health());
    });
    // Set after the post, so a check marked as ended has nothing left to do but return.
    ended->store(true);
  });
  // Destroying a std::thread that is still joinable ends the program, so it is kept here until it
  // is joined.
  checks_.push_back(Check{std::move(thread), std::move(ended)});
}

void Coordinator::openSystemPage(const std::string& page) {
  // A page with no program here gives an empty argv and is ignored. setup_.launch, when set, takes
  // the place of GLib's spawn.
  const std::vector<std::string> argv = programFor(page);
  if (argv.empty()) return;
  if (setup_.launch) {
    setup_.launch(argv);
  } else {
    launchDetached(argv);
  }
}

}  // namespace kelvo::app
