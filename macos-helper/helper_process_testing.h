// helper_process_testing.h: drives a helper program over pipes in tests.
//
//   HelperProcess helper(HelperProcess::real());
//   helper.send(R"({"id":1,"op":"status"})");
//   json::Value reply = helper.reply();        // null on timeout or end
//   helper.close_input();
//   EXPECT_TRUE(helper.output_ends());
//   EXPECT_EQ(helper.exit_code(), 0);
//
// Every wait is bounded (kHelperTimeoutMs): a hang becomes a test failure and
// the child is killed when the object goes. Standard error is inherited.
// Test-only; not part of any library.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protocol/json/json.h"

extern char** environ;

namespace kelvo::helper::testing {

inline constexpr int kHelperTimeoutMs = 20000;

class HelperProcess {
 public:
  static std::string real() { return std::string(KELVO_BIN_DIR) + "/tevora-macos-helper"; }
  static std::string scripted() { return KELVO_SCRIPTED_HELPER; }

  explicit HelperProcess(const std::string& program, const std::vector<std::string>& args = {}) {
    ::signal(SIGPIPE, SIG_IGN);  // writes to an ended helper must fail, not kill the test
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << program;
      pid_ = -1;
    }
  }

  ~HelperProcess() {
    close_input();
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  // Writes `bytes` as they are (no line break added).
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(to_, bytes.data(), bytes.size());
      if (n <= 0) {
        ADD_FAILURE() << "cannot write to the helper";
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view line) {
    write(line);
    write("\n");
  }

  void close_input() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
  }

  // One line of output without its line break; false at the end of output
  // or on timeout (a test failure).
  bool line(std::string& out, int timeout_ms = kHelperTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const std::size_t eol = buffered_.find('\n');
      if (eol != std::string::npos) {
        out = buffered_.substr(0, eol);
        buffered_.erase(0, eol + 1);
        return true;
      }
      char chunk[65536];
      const ssize_t n = read_some(chunk, sizeof chunk, deadline);
      if (n <= 0) {
        if (n < 0) ADD_FAILURE() << "timed out waiting for a reply line";
        return false;
      }
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next reply parsed; null at the end of output, on timeout, or when the
  // line is not a JSON object (each also a test failure).
  json::Value reply(int timeout_ms = kHelperTimeoutMs) {
    std::string text;
    if (!line(text, timeout_ms)) {
      ADD_FAILURE() << "no reply line";
      return json::Value();
    }
    json::Value v;
    if (!json::parse(text, v) || !v.is_object()) {
      ADD_FAILURE() << "reply is not a JSON object: " << text;
      return json::Value();
    }
    return v;
  }

  // True when the output ends before any further byte.
  bool output_ends(int timeout_ms = kHelperTimeoutMs) {
    if (!buffered_.empty()) {
      ADD_FAILURE() << "unexpected output: " << buffered_;
      return false;
    }
    char byte;
    const ssize_t n = read_some(&byte, 1, Clock::now() + std::chrono::milliseconds(timeout_ms));
    if (n < 0) ADD_FAILURE() << "timed out waiting for the output to end";
    if (n > 0) ADD_FAILURE() << "unexpected output after the last expected line";
    return n == 0;
  }

  // The exit code once the helper has ended; -1 when it was killed by a
  // signal or did not end in time.
  int exit_code(int timeout_ms = kHelperTimeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "the helper did not end in time";
        return -1;
      }
      ::usleep(2000);
    }
    return -1;
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Bytes read; 0 at the end of output, -1 on timeout.
  ssize_t read_some(char* buf, std::size_t size, Clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return -1;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::read(from_, buf, size);
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? 0 : n;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffered_;
};

// A Core ML voice pack folder holding some of the pack's files.
class VoicePack {
 public:
  explicit VoicePack(const std::vector<const char*>& files) {
    char name[] = "/tmp/tevora-pack-XXXXXX";
    dir_ = ::mkdtemp(name);
    for (const char* f : files) {
      std::filesystem::create_directories((dir_ / f).parent_path());
      std::ofstream(dir_ / f) << "{}";
    }
  }
  ~VoicePack() { std::filesystem::remove_all(dir_); }
  std::string dir() const { return dir_.string(); }

  static constexpr const char* kVocab = "kokoro-82m-coreml/ANE/vocab.json";
  static constexpr const char* kLexicon = "kokoro/us_lexicon_cache.json";
  static constexpr const char* kRecogniserVocab = "parakeet-tdt-0.6b-v3/parakeet_v3_vocab.json";

 private:
  std::filesystem::path dir_;
};

// Parses a JSON text written in a test (a test failure when it is not JSON).
inline json::Value js(std::string_view text) {
  json::Value v;
  EXPECT_TRUE(json::parse(text, v)) << text;
  return v;
}

}  // namespace kelvo::helper::testing
