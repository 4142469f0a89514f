// voice_supervisor_fake.cpp: kelvo-fake-voice, a scripted voice process for
// the voice supervisor's tests (test-only program, never shipped).
//
// It reads its script from the file "script" beside the path it was started
// as (tests link it into a temporary folder as "kelvo-voice"), appends every
// request line it reads to "received" there, and exits 0 at the end of its
// input. Script lines, "#" lines ignored:
//
//   @ignore-term           ignore SIGTERM
//   @linger                at the end of input, wait for a signal instead of exiting
//   <op> reply <object>    reply: the object plus the request's "id"
//   <op> event <object>    write the object as it stands (an event)
//   <op> raw <text>        write the text and a newline (escapes below)
//   <op> hold              keep the request's id, answer nothing yet
//   <op> release <object>  reply to every held id, newest first, with the object
//   <op> bytes <n>         write n bytes "x" without a newline
//   <op> stderr <text>     write the text to standard error (escapes below)
//   <op> exit <n>          exit with status n at once
//   <op> signal <n>        raise signal n
//   <op> silent            answer nothing
//
// In raw and stderr texts a backslash and "n" stand for a newline, a backslash
// and "xHH" for the byte HH.
// Every line of an op runs, in script order, on each request of that op; an op
// without a line gets {"ok": true}.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/protocol/json/json.h"

namespace {

struct Step {
  std::string op, action, argument;
};

void put(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::_Exit(2);
    done += static_cast<std::size_t>(n);
  }
}

std::string unescaped(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::strtoul(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

kelvo::json::Value parsed(const std::string& text) {
  kelvo::json::Value v;
  if (!kelvo::json::parse(text, v, nullptr) || !v.is_object()) return kelvo::json::Value::object();
  return v;
}

void replyTo(const kelvo::json::Value& id, const std::string& fields) {
  kelvo::json::Value r = parsed(fields);
  r.set("id", id);
  put(1, r.dump() + "\n");
}

}  // namespace

int main(int, char** argv) {
  const std::string self = argv[0];
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  std::vector<Step> steps;
  bool linger = false;
  std::ifstream script(folder + "script");
  for (std::string line; std::getline(script, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (line == "@ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
      continue;
    }
    if (line == "@linger") {
      linger = true;
      continue;
    }
    Step s;
    const std::size_t a = line.find(' ');
    const std::size_t b = line.find(' ', a == std::string::npos ? a : a + 1);
    s.op = line.substr(0, a);
    if (a != std::string::npos) {
      s.action = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    }
    if (b != std::string::npos) s.argument = line.substr(b + 1);
    steps.push_back(std::move(s));
  }

  std::ofstream received(folder + "received", std::ios::app);
  std::vector<kelvo::json::Value> held;
  for (std::string line; std::getline(std::cin, line);) {
    received << line << '\n' << std::flush;
    const kelvo::json::Value request = parsed(line);
    const kelvo::json::Value id = request["id"];
    const std::string op = request["op"].as_string();
    bool scripted = false;
    for (const Step& s : steps) {
      if (s.op != op) continue;
      scripted = true;
      if (s.action == "reply") {
        replyTo(id, s.argument);
      } else if (s.action == "event") {
        put(1, parsed(s.argument).dump() + "\n");
      } else if (s.action == "raw") {
        put(1, unescaped(s.argument) + "\n");
      } else if (s.action == "hold") {
        held.push_back(id);
      } else if (s.action == "release") {
        for (auto it = held.rbegin(); it != held.rend(); ++it) replyTo(*it, s.argument);
        held.clear();
      } else if (s.action == "bytes") {
        put(1, std::string(std::strtoull(s.argument.c_str(), nullptr, 10), 'x'));
      } else if (s.action == "stderr") {
        put(2, unescaped(s.argument));
      } else if (s.action == "exit") {
        std::_Exit(std::atoi(s.argument.c_str()));
      } else if (s.action == "signal") {
        ::signal(std::atoi(s.argument.c_str()), SIG_DFL);
        ::raise(std::atoi(s.argument.c_str()));
      }
    }
    if (!scripted) replyTo(id, "{\"ok\":true}");
  }
  while (linger) ::pause();
  return 0;
}
