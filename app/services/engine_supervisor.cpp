// engine_supervisor.cpp: EngineSupervisor (design in the header).
#include "app/services/engine_supervisor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>

#include "app/services/app_version.h"
#include "app/services/json_text.h"
#include "app/services/log.h"
#include "engine/protocol/frame.h"

namespace kelvo::app {
namespace {

// These texts travel as `error.message` in failed replies. Code that branches on a failure
// compares `error.code` instead, as helloReplied does with "timeout".
constexpr const char* kDownMessage = "The engine is not running.";
constexpr const char* kRefusedMessage =
    "The engine does not match this version of Kelvo. Reinstall Kelvo.";
constexpr const char* kTimeoutMessage = "The engine did not answer in time.";
constexpr const char* kRestartedMessage = "The engine restarted.";

json::Value error(const char* code, const char* message) {
  json::Value e = json::Value::object();
  e.set("code", code);
  e.set("message", message);
  return e;
}

// Mirrors the form of a failed engine reply, `{"ok": false, "error": {"code", "message"}}`, so a
// callback handles local failures and engine failures with the same test.
json::Value failure(json::Value error) {
  json::Value f = json::Value::object();
  f.set("ok", false);
  f.set("error", std::move(error));
  return f;
}

// The reply deadline of `cmd`, in seconds from the request.
double limitOf(const std::string& cmd) {
  // These limits are checked by heartbeat(), not by a timer of their own, so a timeout is
  // delivered at the first heartbeat after the deadline has passed.
  for (const char* c : {"ping", "hello", "status", "stop", "answer_now", "shutdown"}) {
    if (cmd == c) return 30;
  }
  for (const char* c : {"load", "deliberate", "reconverge", "think_deeper", "selftest"}) {
    if (cmd == c) return 900;
  }
  return 300;
}

// The identifier of a reply: an integer, or nothing.
std::optional<std::int64_t> integerID(const json::Value& v) {
  if (!v.is_number()) return std::nullopt;
  if (v.is_integral()) return v.as_int(0);
  const double x = v.as_number(0);
  // 9.0e15 lies just below 2^53, so whole doubles in this range convert exactly. 7.0 gives 7; 7.5,
  // infinity and NaN (unequal to itself) give nothing.
  if (std::trunc(x) != x || std::fabs(x) > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

// The empty string stands for "no such regular file"; arguments() then leaves out `--kernels`.
std::string kernelsIn(const std::string& folder) {
  const std::string path = folder + "/kelvo.metallib";
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? path : std::string();
}

}  // namespace

const char* stateName(EngineSupervisor::State state) {
  switch (state) {
    case EngineSupervisor::State::stopped: return "stopped";
    case EngineSupervisor::State::starting: return "starting";
    case EngineSupervisor::State::empty: return "empty";
    case EngineSupervisor::State::loading: return "loading";
    case EngineSupervisor::State::ready: return "ready";
    case EngineSupervisor::State::busy: return "busy";
    case EngineSupervisor::State::asleep: return "asleep";
    case EngineSupervisor::State::problem: return "problem";
  }
  // Reached only by a value outside the enumerators.
  return "problem";
}

EngineSupervisor::EngineSupervisor(MainLoop& loop)
    : EngineSupervisor(loop, programFolder() + "/kelvo-engine", kernelsIn(programFolder()),
                       [](std::string line) { log(std::move(line)); }) {}

EngineSupervisor::EngineSupervisor(MainLoop& loop, std::string executable, std::string kernels,
                                   Logger logger)
    : loop_(loop),
      executable_(std::move(executable)),
      kernels_(std::move(kernels)),
      log_(std::move(logger)),
      alive_(std::make_shared<EngineSupervisor*>(this)) {
  // A write to an engine that has gone away must fail with EPIPE, not end
  // the application. Linux has no per-descriptor flag for pipes.
  std::signal(SIGPIPE, SIG_IGN);
}

EngineSupervisor::~EngineSupervisor() {
  // Goes first: from here on, tasks still queued on the loop fail to lock their weak pointer and
  // do nothing. Replies still pending are dropped without being called.
  alive_.reset();
  loop_.cancel(heartbeat_);
  loop_.cancel(delayedStart_);
  stdin_.reset();
  if (process_) {
    // A kill timer may still hold the process: wait here, so that its
    // watcher has posted its last task while the loop surely exists.
    process_->kill();
    process_->waitForExit();
  }
  process_.reset();
}

// Wraps a task for the loop so that it can outlive the supervisor. It holds a weak pointer to
// `alive_`, which the destructor resets; after that the task is a no-op.
MainLoop::Task EngineSupervisor::guarded(std::function<void(EngineSupervisor&)> task) {
  return [weak = std::weak_ptr<EngineSupervisor*>(alive_), task = std::move(task)] {
    if (Alive self = weak.lock()) task(**self);
  };
}

// With mock on and kernels "/a/kelvo.metallib" the result is `--mock --kernels /a/kelvo.metallib`;
// with mock off and no kernels it is empty.
std::vector<std::string> EngineSupervisor::arguments(bool mock, const std::string& kernels) {
  std::vector<std::string> args;
  if (mock) args.emplace_back("--mock");
  if (!kernels.empty()) {
    args.emplace_back("--kernels");
    args.push_back(kernels);
  }
  return args;
}

int EngineSupervisor::pid() const { return process_ ? process_->pid() : -1; }

// The new state is stored before the callback runs, so a listener that looks at the supervisor
// sees it. Setting the same state again notifies again.
void EngineSupervisor::setState(State state, json::Value details) {
  state_ = state;
  if (onState) onState(state, details);
}

// ---- launch, hello ---------------------------------------------------------

void EngineSupervisor::start() {
  if (process_) return;
  // A half-received frame of the previous process would otherwise be joined to the first bytes of
  // the new one.
  buffer_.clear();
  desynced_ = false;
  // The handlers need the number before the process exists, but `generation_` takes it only once
  // the launch has succeeded. With `generation_` at 4, the handlers carry 5, and a failed launch
  // leaves 4 in place.
  const std::int64_t gen = generation_ + 1;  // the generation this launch gets

  ChildProcess::Handlers h;
  MainLoop& loop = loop_;
  const std::weak_ptr<EngineSupervisor*> weak = alive_;
  // The handler touches no supervisor state itself: it posts to the loop, and the weak pointer is
  // locked there, when the task runs. It therefore captures the loop and not `this`.
  h.output = [&loop, weak, gen](std::string bytes) {
    loop.post([weak, gen, bytes = std::move(bytes)] {
      if (Alive self = weak.lock()) (*self)->received(gen, bytes);
    });
  };
  h.errors = [log = log_](std::string bytes) { logErrorLines(log, "engine: ", bytes); };
  h.exited = [&loop, weak, gen](ChildProcess::Exit exit) {
    loop.post([weak, gen, exit] {
      if (Alive self = weak.lock()) (*self)->exited(gen, exit);
    });
  };
  std::string why;
  std::shared_ptr<ChildProcess> child =
      ChildProcess::start(executable_, arguments(mock, kernels_), std::move(h), why);
  // `process_` stays null and no retry is scheduled, so a later call of start() or restart() can
  // try again.
  if (!child) {
    log_("engine failed to start: " + why);
    json::Value details = json::Value::object();
    details.set("message", "The engine could not be started.");
    details.set("code", "engine_missing");
    setState(State::problem, std::move(details));
    return;
  }

  // These members are set before setState() because its callback may already send requests, which
  // need `stdin_`. Clearing `refused_` ends the refusal of an earlier process.
  process_ = std::move(child);
  stdin_ = process_->input();
  intentional_ = false;
  refused_.reset();
  generation_ = gen;
  setState(State::starting);
  log_("engine started pid " + std::to_string(process_->pid()) +
       " mock=" + (mock ? "true" : "false"));
  sendHello();
  // Counts the launch as a sign of life, giving the new process the full silence allowance before
  // heartbeat() may restart it.
  lastPong_ = loop_.clock();
  loop_.cancel(heartbeat_);
  heartbeat_ = loop_.every(heartbeatSeconds, guarded([](EngineSupervisor& s) { s.heartbeat(); }));
}

void EngineSupervisor::sendHello() {
  json::Value fields = json::Value::object();
  fields.set("app_version", appVersion());
  const std::weak_ptr<EngineSupervisor*> weak = alive_;
  request("hello", std::move(fields), [weak](const json::Value& reply) {
    if (Alive self = weak.lock()) (*self)->helloReplied(reply);
  });
}

// Decides whether the engine may be used; until then the state stays `starting`. A missing `ok`
// counts as success, so the protocol check below still applies to it.
void EngineSupervisor::helloReplied(const json::Value& reply) {
  if (!reply["ok"].as_bool(true)) {
    const std::string code = reply["error"]["code"].as_string("");
    log_("engine hello failed: " + code);
    // Only a timeout needs a restart here. When the process exits instead, exited() fails this
    // request with "engine_restarted" and decides itself what follows.
    if (code == "timeout") restart();
    return;
  }
  const json::Value& protocol = reply["protocol"];
  if (protocol.is_number() && protocol.as_number(0) == protocolVersion) {
    hello_ = reply;
    setState(State::empty);
    if (onReady) onReady();
    return;
  }
  std::string spoken = "none";
  if (protocol.is_number()) spoken = jsonString(protocol);
  log_("engine speaks protocol " + spoken + "; this app needs " +
       std::to_string(protocolVersion) + ". Not using it.");
  // With `refused_` set and `stdin_` gone, later requests fail at once with this error. The
  // heartbeat stops so that silence does not trigger a restart, and exited() finds `refused_` and
  // keeps the state at `problem`.
  refused_ = error("protocol_mismatch", kRefusedMessage);
  stopHeartbeat();
  intentional_ = true;
  stdin_.reset();
  if (process_) process_->terminate();
  setState(State::problem, *refused_);
}

// ---- requests --------------------------------------------------------------

void EngineSupervisor::request(const std::string& cmd, json::Value fields, Reply reply) {
  // The reply is called here, before request() returns, so callers must be ready for their
  // callback to run synchronously.
  if (!stdin_) {
    if (reply) reply(failure(refused_ ? *refused_ : error("engine_down", kDownMessage)));
    return;
  }
  // start() does not reset the counter, so ids keep rising across engine restarts and a reply
  // cannot be matched to an older process's request.
  const std::int64_t id = nextID_++;
  json::Value object = fields.is_object() ? std::move(fields) : json::Value::object();
  object.set("id", id);
  object.set("cmd", cmd);
  // Both maps get an entry under the same id, and they are removed together when a reply arrives.
  // Without a callback nothing is registered, and route() drops the engine's answer.
  if (reply) {
    pending_[id] = std::move(reply);
    deadlines_[id] = Deadline{cmd, loop_.clock() + limitOf(cmd)};
  }
  std::string text = jsonString(object);
  if (text == "null") return;  // not writable: a registered reply times out
  if (text.size() > maxFrame) {
    // The engine would take the header for a protocol desync and exit, ending
    // whatever it runs: such a request is not sent, and times out.
    log_("engine request too large (" + std::to_string(text.size()) + " bytes): not sent");
    return;
  }
  // The write runs on a queue, so a full pipe does not block the loop. The captured `stdin_` keeps
  // the input alive if exited() resets the member meanwhile. A failed write is only logged; the
  // reply comes from the exit or the deadline.
  writeQ_.async([in = stdin_, text = std::move(text), log = log_] {
    if (!worker::write_frame(in->fd, text)) {
      log("engine write failed: " + std::string(std::strerror(errno)));
    }
  });
}

// ---- frames from the engine -------------------------------------------------

void EngineSupervisor::received(std::int64_t generation, const std::string& chunk) {
  // A chunk of a process that has been replaced (or has ended) is dropped,
  // and so is the rest of a process whose framing was lost.
  if (chunk.empty() || !process_ || generation != generation_ || desynced_) return;
  // Objects are collected first and routed afterwards, so no callback runs while the buffer is
  // still being worked through. Payloads that are not JSON objects are skipped.
  std::vector<json::Value> objects;
  const std::optional<std::uint64_t> large =
      buffer_.append(chunk, [&objects](std::string_view payload) {
        std::optional<json::Value> v = parseJSON(payload);
        if (v && v->is_object()) objects.push_back(std::move(*v));
      });
  for (json::Value& object : objects) {
    if (generation != generation_) return;  // a callback restarted the engine
    route(std::move(object));
  }
  // Complete frames that came before the oversized one have been routed by now.
  if (large && generation == generation_ && process_) {
    log_("engine frame too large (" + std::to_string(*large) +
         " bytes): protocol desync; restarting");
    // restart() only asks the process to end; chunks it still sends until its exit are dropped
    // because of this flag, which start() clears.
    desynced_ = true;
    restart();
  }
}

void EngineSupervisor::route(json::Value object) {
  // A `type` member marks an event; anything else is taken as a reply and needs an id. `{"id": 7,
  // "ok": true}` goes to the callback pending under 7.
  if (object.find("type") == nullptr) {
    const std::optional<std::int64_t> id = integerID(object["id"]);
    if (!id) return;
    const auto found = pending_.find(*id);
    if (found == pending_.end()) return;  // no longer pending: no sign of life
    // The entry is taken out before the call, because the callback may send requests and so change
    // both maps.
    Reply reply = std::move(found->second);
    pending_.erase(found);
    deadlines_.erase(*id);
    lastPong_ = loop_.clock();
    reply(object);
    return;
  }
  lastPong_ = loop_.clock();
  if (onEvent) onEvent(object);
}

// ---- heartbeat ---------------------------------------------------------------

void EngineSupervisor::heartbeat() {
  if (!process_) return;
  const double now = loop_.clock();
  // Overdue entries are gathered before any callback runs, since callbacks may add deadlines
  // during the walk. A request sent at 1000 with a limit of 30 is still waiting at 1030 and
  // overdue just after.
  std::vector<std::pair<std::int64_t, Deadline>> overdue;
  for (auto it = deadlines_.begin(); it != deadlines_.end();) {
    if (it->second.at < now) {
      overdue.emplace_back(it->first, std::move(it->second));
      it = deadlines_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, deadline] : overdue) {
    const auto found = pending_.find(id);
    // An earlier callback in this loop may have led to the entry being removed.
    if (found == pending_.end()) continue;
    Reply reply = std::move(found->second);
    pending_.erase(found);
    log_("engine: no reply to " + deadline.cmd + " (#" + std::to_string(id) + ") in time");
    reply(failure(error("timeout", kTimeoutMessage)));
  }
  if (!process_) return;  // a callback ended it
  // Events and matched replies both renew `lastPong_`, so an engine that streams events counts as
  // alive even while pings go unanswered.
  if (now - lastPong_ > silenceSeconds) {
    log_("engine heartbeat lost; restarting");
    restart();
    return;
  }
  const std::weak_ptr<EngineSupervisor*> weak = alive_;
  request("ping", json::Value::object(), [weak](const json::Value& reply) {
    Alive self = weak.lock();
    // A ping that timed out also lands here, with `ok` false, and must not count as a sign of
    // life.
    if (self && reply["ok"].as_bool(true)) (*self)->lastPong_ = (*self)->loop_.clock();
  });
}

void EngineSupervisor::stopHeartbeat() {
  loop_.cancel(heartbeat_);
  heartbeat_ = 0;
}

// ---- exits, restarts, shutdown -------------------------------------------------

void EngineSupervisor::failAll(const char* code, const char* message) {
  // Swapped into a local map so that callbacks can send new requests without disturbing this loop
  // or having them failed by it.
  std::map<std::int64_t, Reply> taken;
  taken.swap(pending_);
  deadlines_.clear();
  for (auto& [id, reply] : taken) reply(failure(error(code, message)));
}

void EngineSupervisor::exited(std::int64_t generation, ChildProcess::Exit exit) {
  if (!process_ || generation != generation_) return;  // an earlier process
  if (!exit.signaled && exit.status == exitProtocolDesync) {
    log_("engine exited status " + std::to_string(exitProtocolDesync) +
         ": protocol desync (it could not read a frame from the app)");
  } else {
    log_("engine exited status " + std::to_string(exit.status) + " reason " +
         (exit.signaled ? "signal" : "exit"));
  }
  // Cleared before failAll(), so a request made from one of its callbacks fails at once and is not
  // queued for the dead process.
  process_.reset();
  stdin_.reset();
  stopHeartbeat();
  failAll("engine_restarted", kRestartedMessage);

  // Read and cleared in one place, so the flag covers a single exit. A planned restart passes both
  // early returns below, even when the engine was refused, and is not counted as a crash.
  const bool planned = restartPlanned_;
  restartPlanned_ = false;
  if (refused_ && !planned) {
    setState(State::problem, *refused_);
    return;
  }
  if (!refused_ && intentional_ && !planned) {
    setState(State::stopped);
    return;
  }
  if (onCrash) onCrash();
  if (!planned) {
    const double now = loop_.clock();
    // Keeps this crash and those inside the window. With a window of 60 s, say, a crash at 170
    // keeps one at 130 and forgets one at 100, which makes two.
    std::vector<double> recent{now};
    for (double t : crashes_) {
      if (now - t < crashWindowSeconds) recent.push_back(t);
    }
    crashes_ = std::move(recent);
    // At the limit no start is scheduled; the engine stays down until start() or restart() is
    // called.
    if (crashes_.size() >= crashLimit) {
      json::Value details = json::Value::object();
      details.set("message", "The engine keeps stopping. Restart it from Settings when you're ready.");
      details.set("code", "engine_crashloop");
      setState(State::problem, std::move(details));
      return;
    }
  }
  json::Value details = json::Value::object();
  details.set("code", "engine_restarted");
  setState(State::starting, std::move(details));
  // Replaces a start that is still waiting, so at most one is scheduled.
  loop_.cancel(delayedStart_);
  delayedStart_ = loop_.after(planned ? plannedRestartDelay : restartDelay,
                              guarded([](EngineSupervisor& s) {
                                s.delayedStart_ = 0;
                                s.start();
                              }));
}

// With a process running, this only asks it to end; exited() sees the flag and schedules the new
// start after `plannedRestartDelay`.
void EngineSupervisor::restart() {
  if (!process_) {
    start();
    return;
  }
  restartPlanned_ = true;
  process_->terminate();
  // The timer holds the old process itself, not `process_`, which may belong to its successor by
  // the time it fires.
  loop_.after(killDelay, [proc = process_] {
    if (proc->running()) proc->kill();
  });
}

void EngineSupervisor::shutdown() {
  // Silence while the engine winds down must not be taken for a lost heartbeat and cause a
  // restart.
  stopHeartbeat();
  loop_.cancel(delayedStart_);  // no engine is started after quit
  delayedStart_ = 0;
  if (!process_) return;
  intentional_ = true;
  // After a refusal `stdin_` is already gone, so this request fails at once and the terminate
  // below is what remains.
  request("shutdown", json::Value::object(), [](const json::Value&) {});
  loop_.after(shutdownGrace, [proc = process_] {
    if (proc->running()) proc->terminate();
  });
}

// Forgets the recorded crashes, so the limit counts from zero again; it does not start the engine.
void EngineSupervisor::resetCrashes() { crashes_.clear(); }

}  // namespace kelvo::app
