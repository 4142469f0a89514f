// fake_helper_testing.h: the helper client's tests drive tevora-helper-fake
// (tevora_helper_fake_main.cpp) through a shell script that starts it with
// its script, so that the client can start it without arguments:
//
//   FakeHelper fake(R"({"ops":{"slow":{"delay_ms":300}}})");
//   tevora_helper::Helper helper(fake.program());
//   ScopedEnv env("TEVORA_MACOS_HELPER", fake.program().c_str());  // or by path()
//   fake.requests();  // {"1 {...}", ...}: start number and request line
//   fake.pids();      // one per start
//
// Test-only; not part of any library.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "voice/speech/assets.h"

namespace kelvo::speech::testing {

// Sets an environment variable for one scope (unset when `value` is null).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::vector<std::string> file_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// True when no process `pid` exists any more (it has been reaped).
inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Starts `program` with `args` from a shell script in `folder`.
inline std::filesystem::path launcher(const std::filesystem::path& folder, const std::string& program,
                                      const std::string& args) {
  const std::filesystem::path script = folder / "tevora-macos-helper";
  std::ofstream(script) << "#!/bin/sh\nexec '" << program << "' " << args << "\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

// Every member of the two Neural Engine pack archives, as one-byte files.
inline void install_neural_engine_packs(const std::filesystem::path& voice_folder) {
  for (const VoiceAsset& a : neural_engine_assets()) {
    for (std::string_view m : a.members) {
      std::filesystem::create_directories((voice_folder / m).parent_path());
      std::ofstream(voice_folder / m) << "x";
    }
  }
}

class FakeHelper {
 public:
  explicit FakeHelper(const std::string& script) {
    std::string pattern = std::string(::testing::TempDir()) + "fake-helper-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    std::ofstream(folder_ / "script.json") << script;
    program_ = launcher(folder_, KELVO_TEST_BIN_DIR "/tevora-helper-fake",
                        "'" + (folder_ / "script.json").string() + "'");
  }

  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::vector<std::string> requests() const { return file_lines(folder_ / "requests"); }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const std::string& l : file_lines(folder_ / "pids")) out.push_back(std::atoi(l.c_str()));
    return out;
  }
  // Waits (at most 10 s) until `n` request lines have arrived.
  bool await_requests(std::size_t n) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (requests().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  std::filesystem::path folder_;
  std::filesystem::path program_;
};

}  // namespace kelvo::speech::testing
