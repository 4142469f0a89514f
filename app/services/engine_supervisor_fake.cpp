// engine_supervisor_fake.cpp: kelvo-fake-engine, a misbehaving engine for the
// engine supervisor's tests (test-only program).
//
// It speaks the pipe protocol's frames on standard input and output. The
// environment variable KELVO_FAKE_ENGINE_MODE picks how it misbehaves:
//
//   mode          behaviour
//   (empty)       answers hello with protocol 1
//   protocol2     answers hello with protocol 2
//   noprotocol    answers hello without a protocol
//   silent        answers hello, then nothing at all
//   deaf          ignores SIGTERM
//   stubborn      answers shutdown but does not exit
//   hold          holds every command but ping and the first hello (as `hang`)
//
// Words combine: "deaf,stubborn" does both.
// Three more variables serve the coordinator's tests: KELVO_FAKE_ENGINE_LOG
// names a file that gets every request frame as one line of JSON text, in
// arrival order; KELVO_FAKE_ENGINE_REFUSE lists commands ("studio,
// prefill_draft", comma-separated) answered {"ok": false, "error":
// {"code": "bad_request", "message": "<cmd> refused"}}, and
// KELVO_FAKE_ENGINE_HOLD commands held as `hang` holds them, instead of the
// table below.
// The hello reply also carries `args` (its arguments), `fds` (its open
// descriptors) and `request` (the hello request as it came). Commands:
//
//   cmd        what it does
//   quiet      no reply, and none to anything after it (as silent)
//   hang       no reply until `release`
//   release    replies to every held request, then to itself
//   die        exits with `status`, or ends itself with SIGKILL when `signal`
//   both       writes {"type":"both","id":<its id>} and no reply
//   junk       writes frames that are not objects ("[1,2]", "nope", ""), then the reply
//   split      writes an event and the reply one byte per write, 1 ms apart
//   many       writes 10 events and the reply in one write
//   huge       writes a frame whose header declares `bytes`: a whole event
//              when that is within the limit, else the header, a few bytes
//              and, 20 ms later, a whole {"type":"ghost"} frame
//   stderr     writes `text` (or, with `invalid`, a line that is not UTF-8
//              and the line "after", in one write) to standard error, then
//              the reply
//   shutdown   replies, then exits 0 (unless stubborn)
//   other      replies {"ok": true}
//
// It exits 0 at the end of its input.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/protocol/frame.h"
#include "engine/protocol/json/json.h"

namespace {

using kelvo::json::Value;

void send(const Value& v) { kelvo::worker::write_frame(1, v.dump()); }

void writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string header(std::uint64_t n) {
  return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                     static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)};
}

std::string framed(const std::string& body) { return header(body.size()) + body; }

Value reply(const Value& id) {
  Value r = Value::object();
  r.set("id", id);
  r.set("ok", true);
  return r;
}

Value openDescriptors() {
  Value fds = Value::array();
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push(fd);
  }
  ::closedir(dir);
  return fds;
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("KELVO_FAKE_ENGINE_MODE");
  const std::string modes = env ? env : "";
  const auto has = [&modes](const char* word) { return modes.find(word) != std::string::npos; };
  if (has("deaf")) ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  const char* logPath = std::getenv("KELVO_FAKE_ENGINE_LOG");
  const int log = logPath != nullptr && *logPath != '\0'
                      ? ::open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                      : -1;
  const auto listed = [](const char* variable) {
    const char* list = std::getenv(variable);
    return std::string(",").append(list ? list : "").append(",");
  };
  const std::string refused = listed("KELVO_FAKE_ENGINE_REFUSE");
  const std::string holding = listed("KELVO_FAKE_ENGINE_HOLD");

  bool silent = false;
  bool greeted = false;
  std::vector<Value> held;
  std::string text;
  while (kelvo::worker::read_frame_ex(0, text) == kelvo::worker::kFrameRead) {
    const Value request = kelvo::json::parse_or_null(text);
    const std::string cmd = request["cmd"].as_string("");
    const Value& id = request["id"];
    if (log >= 0) {
      const std::string line = request.dump() + "\n";
      if (::write(log, line.data(), line.size()) < 0) return 1;
    }
    if (!cmd.empty() && refused.find("," + cmd + ",") != std::string::npos) {
      Value r = Value::object();
      r.set("id", id);
      r.set("ok", false);
      Value error = Value::object();
      error.set("code", "bad_request");
      error.set("message", cmd + " refused");
      r.set("error", error);
      send(r);
    } else if (cmd == "hello" && !(has("hold") && greeted)) {
      greeted = true;
      Value r = reply(id);
      if (has("protocol2")) r.set("protocol", 2);
      if (!has("protocol2") && !has("noprotocol")) r.set("protocol", 1);
      Value args = Value::array();
      for (int i = 1; i < argc; ++i) args.push(argv[i]);
      r.set("args", args);
      r.set("fds", openDescriptors());
      r.set("request", request);
      send(r);
      silent = has("silent");
    } else if (silent) {
      continue;
    } else if (cmd == "quiet") {
      silent = true;
    } else if (cmd == "hang" || (has("hold") && cmd != "ping") ||
               (!cmd.empty() && holding.find("," + cmd + ",") != std::string::npos)) {
      held.push_back(id);
    } else if (cmd == "release") {
      for (const Value& h : held) send(reply(h));
      held.clear();
      send(reply(id));
    } else if (cmd == "die") {
      if (request["signal"].as_bool(false)) ::kill(::getpid(), SIGKILL);
      std::_Exit(static_cast<int>(request["status"].as_int(1)));
    } else if (cmd == "both") {
      Value ev = Value::object();
      ev.set("type", "both");
      ev.set("id", id);
      send(ev);
    } else if (cmd == "junk") {
      writeAll(framed("[1,2]") + framed("nope") + framed(""));
      send(reply(id));
    } else if (cmd == "split") {
      Value ev = Value::object();
      ev.set("type", "split");
      const std::string bytes = framed(ev.dump()) + framed(reply(id).dump());
      for (char c : bytes) {
        writeAll(std::string(1, c));
        ::usleep(1000);
      }
    } else if (cmd == "many") {
      std::string bytes;
      for (int i = 0; i < 10; ++i) {
        Value ev = Value::object();
        ev.set("type", "many");
        ev.set("i", i);
        bytes += framed(ev.dump());
      }
      writeAll(bytes + framed(reply(id).dump()));
    } else if (cmd == "huge") {
      const std::uint64_t n = request["bytes"].as_uint(0);
      if (n > kelvo::worker::kMaxFrameBytes) {
        // The header and a few bytes; then, in a chunk of its own, what would
        // pass for a whole event once the reader lost the framing. SIGTERM
        // waits until it is out.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &term, nullptr);
        writeAll(header(n) + "{\"type\":");
        ::usleep(20000);
        writeAll(framed("{\"type\":\"ghost\"}"));
        ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
      } else {
        const std::string head = "{\"type\":\"huge\",\"pad\":\"";
        const std::string tail = "\"}";
        writeAll(header(n) + head + std::string(n - head.size() - tail.size(), 'x') + tail);
        send(reply(id));
      }
    } else if (cmd == "stderr") {
      const std::string t =
          request["invalid"].as_bool(false) ? "bad \xff byte\nafter\n" : request["text"].as_string("");
      if (::write(2, t.data(), t.size()) < 0) return 1;
      send(reply(id));
    } else if (cmd == "shutdown") {
      send(reply(id));
      if (!has("stubborn")) return 0;
    } else {
      send(reply(id));
    }
  }
  return 0;
}
