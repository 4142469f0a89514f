// desktop_testing.h: the private desktop (testbed.sh) and child programs for
// the window and look tests. Test-only.
//
//   Child* bed = start_desktop("3300x2300");    // sets DISPLAY and the bus
//   Child fixture({KELVO_WINDOW_FIXTURE, "look"});
//   ASSERT_EQ(fixture.line(), "up");
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace kelvo::helper::testing {

// A child with a pipe to its standard input and one from its standard output.
struct Child {
  pid_t pid = -1;
  int to = -1;
  FILE* from = nullptr;

  // `env` entries ("NAME=value") are added to this process's environment.
  explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = ::fdopen(out[0], "r");
  }
  // The next line of output without its line break; empty at the end.
  std::string line() {
    char buf[4096];
    if (!from || !std::fgets(buf, sizeof buf, from)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void end(bool kill) {
    if (to >= 0) ::close(to);
    to = -1;
    if (pid > 0) {
      if (kill) ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
    if (from) std::fclose(from);
    from = nullptr;
  }
};

// Starts testbed.sh with a screen of `size` and takes its environment into
// this process. Null (and a test failure) when it does not come up; the
// desktop goes when the child's input ends (`end(false)`).
inline Child* start_desktop(const std::string& size) {
  auto* bed = new Child({"/bin/sh", KELVO_TESTBED, size});
  for (std::string l = bed->line(); l != "ready"; l = bed->line()) {
    if (l.empty()) {
      ADD_FAILURE() << "the test bed did not come up";
      bed->end(true);
      delete bed;
      return nullptr;
    }
    const auto eq = l.find('=');
    ::setenv(l.substr(0, eq).c_str(), l.substr(eq + 1).c_str(), 1);
  }
  return bed;
}

}  // namespace kelvo::helper::testing
