// child_process.h: a child program with pipes to its standard input and
// from its standard output, for the window and look tests and the look
// benchmark (no test framework here). Not part of any library.
//
//   Child fixture({"/path/window-fixture", "look"});
//   if (fixture.line() == "up") ...
//   fixture.end(true);   // SIGTERM, then wait
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace kelvo::helper::testing {

// A child with a pipe to its standard input and one from its standard output.
struct Child {
  pid_t pid = -1;
  int to = -1;
  FILE* from = nullptr;

  // `env` entries ("NAME=value") are added to this process's environment,
  // each replacing a variable of the same name (getenv reads the first).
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
    const auto overridden = [&env](std::string_view entry) {
      const std::string_view name = entry.substr(0, entry.find('='));
      for (const std::string& e : env) {
        if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') return true;
      }
      return false;
    };
    for (char** e = environ; *e; ++e) {
      if (!overridden(*e)) envp.push_back(*e);
    }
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
    char buf[1 << 16];
    if (!from || !std::fgets(buf, sizeof buf, from)) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Writes `text` and a line break to the child's input.
  bool send(const std::string& text) {
    const std::string l = text + "\n";
    return to >= 0 && ::write(to, l.data(), l.size()) == static_cast<ssize_t>(l.size());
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

}  // namespace kelvo::helper::testing
