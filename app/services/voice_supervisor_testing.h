// voice_supervisor_testing.h: a VoiceSupervisor on the fake clock over the
// scripted voice process kelvo-fake-voice (voice_supervisor_fake.cpp).
//
//   VoiceRig rig("load reply {\"ok\":true}\n");   // the fake's script
//   rig.voice->handle("voice.prepare", args, answer.reply());
//   rig.waitFor([&] { return rig.events.size() == 2; });
//   rig.requests("load");                          // what the fake read
//
// Layout of the rig's folder: bin/kelvo-voice (a link to the fake), bin/script,
// bin/received (written by the fake); support/voice/coreml/... (the Core ML
// marker, unless `withPack` is false); data/ (the user's data folder).
//
// On destruction it destroys the supervisor and checks that no child process
// and no descriptor of this process are left.
//
// Test-only; not part of any library.
#pragma once

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/json_text.h"
#include "app/services/services_testing.h"
#include "app/services/test_loop.h"
#include "app/services/voice_supervisor.h"

namespace kelvo::app::testing {

inline int openDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// True when this process has a child, running or not yet reaped.
inline bool hasChildren() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

inline void makeFile(const std::string& path, const std::string& bytes = "x") {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  writeFile(path, bytes);
}

// What one page command answered.
struct Answer {
  int calls = 0;
  std::optional<json::Value> result;
  std::optional<AppError> error;

  VoiceSupervisor::PageReply reply() {
    return [this](std::optional<json::Value> r, std::optional<AppError> e) {
      ++calls;
      result = std::move(r);
      error = std::move(e);
    };
  }
  std::string text() const { return result ? jsonString(*result) : "(none)"; }
};

struct VoiceRig {
  explicit VoiceRig(const std::string& script, bool withPack = true)
      : descriptors(openDescriptors()) {
    bin = tmp.path + "/bin";
    support = tmp.path + "/support";
    data = tmp.path + "/data";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(data);
    std::filesystem::create_symlink(KELVO_FAKE_VOICE, bin + "/kelvo-voice");
    writeFile(bin + "/script", script);
    if (withPack) makeFile(support + "/voice/coreml/parakeet-tdt-0.6b-v3/parakeet_v3_vocab.json");
    make();
  }

  ~VoiceRig() {
    voice.reset();
    EXPECT_FALSE(hasChildren()) << "a child process is left";
    EXPECT_EQ(openDescriptors(), descriptors) << "a descriptor is left";
  }

  double quitWait = 0.3;  // given to the next make()

  void make(std::string executable = "") {
    VoiceSupervisor::Setup setup;
    setup.executable = executable.empty() ? bin + "/kelvo-voice" : executable;
    setup.support = support;
    setup.dataHome = data;
    setup.quitWait = quitWait;
    setup.log = [this](std::string line) {
      std::lock_guard<std::mutex> lock(mu);
      logLines.push_back(std::move(line));
    };
    voice = std::make_unique<VoiceSupervisor>(loop, std::move(setup));
    voice->onEvent = [this](const json::Value& ev) { events.push_back(ev); };
  }

  // Runs what the pipes post until `done`, which is also checked every few
  // milliseconds (it may wait for a file or a log line); fails the test after
  // 20 s. The clock stands still.
  bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 4000; ++i) {
      if (loop.runUntil(done, 0.005)) return true;
    }
    ADD_FAILURE() << "timed out waiting";
    return false;
  }
  // Until the process's exit has been handled.
  bool waitForExit() {
    return waitFor([this] { return voice->pid() < 0; });
  }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mu);
    return logLines;
  }
  bool logged(const std::string& line) {
    for (const std::string& l : log()) {
      if (l == line) return true;
    }
    return false;
  }
  int loggedStarting(const std::string& prefix) {
    int n = 0;
    for (const std::string& l : log()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // The request lines the fake has read, parsed; only those of `op` when
  // given.
  std::vector<json::Value> requests(const std::string& op = "") const {
    std::vector<json::Value> out;
    std::istringstream in(readFile(bin + "/received"));
    for (std::string line; std::getline(in, line);) {
      std::optional<json::Value> v = parseJSON(line);
      EXPECT_TRUE(v && v->is_object()) << line;
      if (v && (op.empty() || (*v)["op"].as_string() == op)) out.push_back(*v);
    }
    return out;
  }

  std::vector<std::string> eventTypes() const {
    std::vector<std::string> out;
    for (const json::Value& e : events) out.push_back(e["type"].as_string());
    return out;
  }

  const int descriptors;  // open before the rig made anything
  TempFolder tmp;
  std::string bin, support, data;
  TestLoop loop;
  std::mutex mu;
  std::vector<std::string> logLines;  // guarded by mu
  std::vector<json::Value> events;
  std::unique_ptr<VoiceSupervisor> voice;
};

}  // namespace kelvo::app::testing
