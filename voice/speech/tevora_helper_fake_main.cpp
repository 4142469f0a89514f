// tevora_helper_fake_main.cpp: tevora-helper-fake, a scripted stand-in for
// the macOS helper in the helper client's tests. Built into the test folder
// only; tests start it through a small shell script that runs
//
//   tevora-helper-fake <script.json>
//
// Beside the script it appends its pid to "pids" (its start number N is the
// line count after that) and every request line it reads to "requests" as
// "N <line>".
//
// Script (every key optional):
//   "exit": true           exit at once, reading nothing
//   "deaf": true           never read the input; sleep until killed
//   "linger_ms": n         a child process keeps the output open n ms after
//                          this process has gone
//   "hold": n              keep the replies until n requests have come, then
//                          send them newest first
//   "requires_load": true  synthesize and transcribe before a speech_load
//                          answer "not_loaded"
//   "ops": {op: rule}      how an operation is answered; "start<N>":
//                          {"ops": ...} replaces rules for the N-th start
// Rule keys: "reply": fields laid over {"id", "ok": true}; "before": lines
// written raw (each with a line break) before the reply; "delay_ms": the
// reply is sent later (other replies overtake it); "invalid_utf8": a line
// of the bytes ff fe first; "silent": never answered; "exit": exit without
// answering; "close_input": close standard input and never answer;
// "then": the rule for every later request of the op.
// Without a rule the reply is {"id", "ok": true, "start": N, "line": the
// request line}; op "fds" answers {"fds": {descriptor: link target}}.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/protocol/json/json.h"
#include "voice/speech/json_line.h"

namespace {

using kelvo::json::Value;
namespace fs = std::filesystem;

std::mutex output_mutex;

void write_raw(const std::string& text) {
  std::lock_guard<std::mutex> lock(output_mutex);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void append(const fs::path& file, const std::string& line) {
  std::ofstream(file, std::ios::app) << line << '\n';
}

Value open_descriptors() {
  Value fds = Value::object();
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    fds.set(e->d_name, std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  ::closedir(dir);
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const fs::path script_path = argv[1];
  const fs::path folder = script_path.parent_path();
  Value script;
  {
    std::ifstream in(script_path);
    script = kelvo::json::parse_or_null(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }

  append(folder / "pids", std::to_string(::getpid()));
  int start = 0;
  {
    std::ifstream pids(folder / "pids");
    for (std::string l; std::getline(pids, l);) ++start;
  }
  if (script["exit"].as_bool(false)) return 0;
  if (const auto linger = script["linger_ms"].as_int(0); linger > 0 && ::fork() == 0) {
    ::close(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(linger));
    ::_exit(0);
  }
  if (script["deaf"].as_bool(false)) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 0;
  }
  const Value& own = script["start" + std::to_string(start)];
  const Value& ops = own.is_object() ? own["ops"] : script["ops"];
  const std::size_t hold = static_cast<std::size_t>(script["hold"].as_int(0));
  bool loaded = false;
  std::vector<std::string> held;
  std::vector<std::thread> later;
  std::map<std::string, int> seen;  // requests of each op so far

  for (std::string line; std::getline(std::cin, line);) {
    append(folder / "requests", std::to_string(start) + " " + line);
    const Value request = kelvo::json::parse_or_null(line);
    const std::string op = request["op"].as_string();
    const Value& first_rule = ops[op];
    const Value& rule = ++seen[op] > 1 && first_rule["then"].is_object() ? first_rule["then"] : first_rule;
    if (rule["exit"].as_bool(false)) ::_exit(0);
    if (rule["close_input"].as_bool(false)) {
      ::close(0);
      std::this_thread::sleep_for(std::chrono::seconds(30));
      return 0;
    }
    if (rule["silent"].as_bool(false)) continue;
    for (const Value& raw : rule["before"].items()) write_raw(raw.as_string() + "\n");
    if (rule["invalid_utf8"].as_bool(false)) write_raw("\xff\xfe\n");

    Value reply = Value::object();
    reply.set("id", request["id"]);
    reply.set("ok", true);
    if (op == "speech_load") loaded = true;
    if (script["requires_load"].as_bool(false) && !loaded && (op == "synthesize" || op == "transcribe")) {
      reply.set("ok", false);
      reply.set("code", "not_loaded");
      reply.set("error", "Speech is not loaded");
    } else if (op == "fds") {
      reply.set("fds", open_descriptors());
    } else if (rule["reply"].is_object()) {
      for (const auto& [key, value] : rule["reply"].members()) reply.set(key, value);
    } else {
      reply.set("start", start);
      reply.set("line", line);
    }
    const std::string text = kelvo::speech::compact_line(reply) + "\n";
    if (const auto delay = rule["delay_ms"].as_int(0); delay > 0) {
      later.emplace_back([text, delay] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        write_raw(text);
      });
    } else if (hold > 0) {
      held.push_back(text);
      if (held.size() == hold) {
        for (auto it = held.rbegin(); it != held.rend(); ++it) write_raw(*it);
        held.clear();
      }
    } else {
      write_raw(text);
    }
  }
  for (std::thread& t : later) t.join();
  return 0;
}
