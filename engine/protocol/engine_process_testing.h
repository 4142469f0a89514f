// engine_process_testing.h: drives build/bin/kelvo-engine over pipes in tests.
//
//   EngineProcess engine({"--mock"});
//   engine.send(R"({"cmd":"ping","id":1})");
//   std::string reply;
//   ASSERT_TRUE(engine.read_frame(reply));
//   engine.close_input();
//   EXPECT_TRUE(engine.read_end());
//   EXPECT_EQ(engine.wait(), 0);
//
// Every wait is bounded by kEngineTimeoutMs: a hang becomes a test failure and
// the engine is killed, so ctest never blocks. Standard error goes to an
// unlinked temporary file, read with error_text() once the engine has ended.
// Pipe is a plain pipe for in-process cases. Test-only; not part of any
// library.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protocol/frame.h"

extern char** environ;

namespace kelvo::testing {

// Long enough for a whole mock deliberation on a small, busy machine under
// the sanitizers: the limit only catches an engine that hangs.
inline constexpr int kEngineTimeoutMs = 120000;

// The 4-byte little-endian length header of a frame.
inline std::string frame_header(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                     static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
}

inline std::string frame(std::string_view body) {
  return frame_header(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// A pipe owned by a test; both ends are closed when it goes.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd[1], bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close_read() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void close_write() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
  // The frames already in the pipe, without waiting for more.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    for (;;) {
      pollfd p{fd[0], POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return out;
      std::string text;
      if (worker::read_frame_ex(fd[0], text) != worker::kFrameRead) return out;
      out.push_back(text);
    }
  }
  int fd[2] = {-1, -1};  // read end, write end
};

class EngineProcess {
 public:
  explicit EngineProcess(const std::vector<std::string>& args) {
    ::signal(SIGPIPE, SIG_IGN);  // writes to an ended engine must fail, not kill the test
    int in[2], out[2];
    char err_name[] = "/tmp/kelvo-engine-stderr-XXXXXX";
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    const int err = ::mkostemp(err_name, O_CLOEXEC);
    if (err < 0) {
      ADD_FAILURE() << "mkostemp failed";
      return;
    }
    ::unlink(err_name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    const std::string program = std::string(KELVO_BIN_DIR) + "/kelvo-engine";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_engine_ = in[1];
    from_engine_ = out[0];
    error_file_ = err;
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << program;
      pid_ = -1;
      return;
    }
    ::fcntl(to_engine_, F_SETFL, ::fcntl(to_engine_, F_GETFL) | O_NONBLOCK);
  }

  ~EngineProcess() {
    close_input();
    close_output();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (error_file_ >= 0) ::close(error_file_);
  }

  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Writes raw bytes to the engine's standard input; false on error or timeout.
  bool write(std::string_view bytes) {
    const auto deadline = clock::now() + std::chrono::milliseconds(kEngineTimeoutMs);
    while (!bytes.empty()) {
      pollfd p{to_engine_, POLLOUT, 0};
      if (::poll(&p, 1, remaining_ms(deadline)) <= 0 && clock::now() >= deadline) {
        ADD_FAILURE() << "timed out writing to the engine";
        return false;
      }
      const ssize_t put = ::write(to_engine_, bytes.data(), bytes.size());
      if (put > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(put));
      } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    return true;
  }

  bool send(std::string_view body) { return write(frame(body)); }

  // Reads one frame from the engine's standard output. False at the end of
  // output (the engine closed it) or on timeout (also a test failure).
  bool read_frame(std::string& body) {
    std::string header;
    if (!read_exact(4, header)) return false;
    const std::uint32_t n = std::uint32_t{static_cast<unsigned char>(header[0])} |
                            std::uint32_t{static_cast<unsigned char>(header[1])} << 8 |
                            std::uint32_t{static_cast<unsigned char>(header[2])} << 16 |
                            std::uint32_t{static_cast<unsigned char>(header[3])} << 24;
    if (!read_exact(n, body)) {
      ADD_FAILURE() << "the engine's output ended inside a frame";
      return false;
    }
    return true;
  }

  // Everything the engine writes to standard output until it closes it (the
  // tool modes print text, not frames). False on timeout (also a test failure).
  bool read_output(std::string& text) {
    text.clear();
    const auto deadline = clock::now() + std::chrono::milliseconds(kEngineTimeoutMs);
    char buf[65536];
    for (;;) {
      const ssize_t got = read_some(buf, sizeof buf, deadline);
      if (got <= 0) return got == 0;
      text.append(buf, static_cast<std::size_t>(got));
    }
  }

  // True when the engine's output ends before any further byte.
  bool read_end() {
    std::string byte;
    if (!read_exact(1, byte)) return !timed_out_;
    ADD_FAILURE() << "unexpected output after the last expected frame";
    return false;
  }

  void close_input() {
    if (to_engine_ >= 0) ::close(to_engine_);
    to_engine_ = -1;
  }

  void close_output() {
    if (from_engine_ >= 0) ::close(from_engine_);
    from_engine_ = -1;
  }

  // The exit status (128 + signal when killed by one); -1 after a timeout, in
  // which case the engine is killed.
  int wait() {
    if (pid_ <= 0) return -1;
    const auto deadline = clock::now() + std::chrono::milliseconds(kEngineTimeoutMs);
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 || clock::now() >= deadline) {
        ADD_FAILURE() << "the engine did not exit in time";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  }

  // Everything the engine wrote to standard error; call after wait().
  std::string error_text() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(error_file_, buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

 private:
  using clock = std::chrono::steady_clock;

  static int remaining_ms(clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

  // Reads exactly n bytes; false at the end of output or on timeout.
  bool read_exact(std::size_t n, std::string& out) {
    out.assign(n, '\0');
    const auto deadline = clock::now() + std::chrono::milliseconds(kEngineTimeoutMs);
    for (std::size_t done = 0; done < n;) {
      const ssize_t got = read_some(out.data() + done, n - done, deadline);
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  // One read of at most n bytes once output is there: the count, 0 at the end
  // of output, -1 on an error or at the deadline (also a test failure).
  ssize_t read_some(char* buf, std::size_t n, clock::time_point deadline) {
    for (;;) {
      pollfd p{from_engine_, POLLIN, 0};
      const int ready = ::poll(&p, 1, remaining_ms(deadline));
      if (ready == 0) {
        timed_out_ = true;
        ADD_FAILURE() << "timed out reading from the engine";
        return -1;
      }
      if (ready < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      const ssize_t got = ::read(from_engine_, buf, n);
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  pid_t pid_ = -1;
  int to_engine_ = -1;
  int from_engine_ = -1;
  int error_file_ = -1;
  bool timed_out_ = false;
};

// One run of the engine in a tool mode with no input: its exit status and
// everything it wrote.
struct Ran {
  int status = -1;
  std::string out, err;
};

inline Ran run_engine(const std::vector<std::string>& args) {
  EngineProcess engine(args);
  engine.close_input();
  Ran r;
  EXPECT_TRUE(engine.read_output(r.out));
  r.status = engine.wait();
  r.err = engine.error_text();
  return r;
}

}  // namespace kelvo::testing
