// doctor_run.cpp: `kelvo-engine doctor` as a child with merged output and a
// time limit (rules in the header).
#include "app/coordinator/doctor_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "app/coordinator/page_args.h"
#include "engine/protocol/json/unicode.h"

// Starts the engine's doctor command with posix_spawn and gathers what it prints. One loop first
// reads the pipe to its end, then asks for the exit status, and checks the time limit and the
// cancel flag after each wait. Running over leads to killing the process group and reaping the
// child before the text is returned.
extern char** environ;

namespace kelvo::app {
namespace {

constexpr int kPollMillis = 50;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Applied once to the whole output, not to each read, so a character split between two 4096-byte
// reads is not damaged.
std::string finished(const std::string& bytes) {
  std::string text;
  kelvo::text::utf8_lossy(bytes, text, true);
  return PageArgs::trimmed(text);
}

}  // namespace

DoctorOutcome runDoctor(const std::string& engine, double seconds,
                        const std::atomic<bool>& cancelled) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, "Could not run kelvo-engine doctor."};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child leader of a group numbered by its own pid, which the later kill of
  // -pid relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored SIGPIPE would otherwise be inherited through exec, like the caller's signal mask.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(engine.c_str()), const_cast<char*>("doctor"), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, engine.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  // The parent's write end is closed by now; left open, it would keep read from ever reporting the
  // end.
  if (spawned != 0) {
    ::close(fds[0]);
    return {false, "Could not run kelvo-engine doctor."};
  }

  const auto start = std::chrono::steady_clock::now();
  std::string output;
  bool open = true;
  bool overdue = false;
  int status = 0;
  bool exited = false;
  while (!overdue) {
    if (open) {
      pollfd p{fds[0], POLLIN, 0};
      // A timeout falls through to the limit check, so a silent child is still stopped about 50 ms
      // after cancelling.
      if (::poll(&p, 1, kPollMillis) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
          output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          open = false;
        }
      }
    } else {
      // End of output does not mean exit, so this asks without blocking and the limit still
      // applies.
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) {
        exited = done == pid;
        break;
      }
      ::usleep(kPollMillis * 1000);
    }
    overdue = cancelled.load() || secondsSince(start) > seconds;
  }
  ::close(fds[0]);
  if (overdue) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Reaps the killed child, starting again when a signal interrupts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    char line[96];
    std::snprintf(line, sizeof line, "kelvo-engine doctor did not finish within %g s.", seconds);
    std::string text = finished(output);
    return {false, text.empty() ? std::string(line) : text + "\n" + line};
  }
  return {exited && WIFEXITED(status) && WEXITSTATUS(status) == 0, finished(output)};
}

}  // namespace kelvo::app
