// engine_supervisor.h: the application's one engine child process.
//
//   EngineSupervisor engine(loop);                  // kelvo-engine beside this program
//   engine.onEvent = [](const json::Value& ev) { ... };
//   engine.onReady = [] { ... };                    // hello accepted: load a model
//   engine.start();
//   engine.request("status", json::Value::object(), [](const json::Value& reply) { ... });
//   engine.shutdown();                              // at quit
//
// The supervisor starts kelvo-engine on three pipes (child_process.h), writes
// request frames to its input on the serial queue "kelvo.engine.write",
// reassembles reply and event frames from its output on the main loop
// (engine_supervisor_frames.h), copies its standard error into the log as
// "engine: " lines, checks the protocol with `hello`, fails requests whose
// deadline passed, restarts a silent or crashed engine, stops restarting one
// that keeps crashing, and shuts it down at quit.
//
// Frames, both directions: a 4-byte little-endian length N (at most maxFrame
// when read), then N bytes of JSON holding one object. A request is the
// caller's fields plus `id` (integer, never reused while the program runs)
// and `cmd`; a reply is an object without `type` whose `id` is pending; an
// event is any object with `type`.
//
// Every reply callback is called exactly once, on the main loop: with the
// engine's reply or with a failure reply {"ok": false, "error": {"code",
// "message"}}, code one of "engine_down", "protocol_mismatch" (the refusal
// details), "timeout" or "engine_restarted".
//
// States and who moves them (the Coordinator sets the others via setState):
//
//            start()           hello protocol 1
//   stopped ---------> starting ----------------> empty -> (Coordinator's states)
//      ^                  |  ^                      |
//      |   launch failed  |  |  other exit, restart |  exit after shutdown()
//      |   or refusal     v  |  1 s (planned 0.2 s) v
//      +------------- problem  <-- 4th unplanned exit within 300 s
//
//   from      event                                     to        details
//   stopped   start launched the process                starting  {}
//   any       launch failed                             problem   engine_missing
//   starting  hello with protocol 1                     empty     {}
//   starting  hello without protocol 1                  problem   refused
//   any       exit after a refusal (unplanned)          problem   refused
//   any       exit after shutdown (unplanned)           stopped   {}
//   any       4th unplanned exit within 300 s           problem   engine_crashloop
//   any       any other exit                            starting  engine_restarted
//
// Timers (all on the main loop's clock, so tests run them on a fake one):
// heartbeat every 5 s (fails requests past their deadline, restarts an engine
// silent for more than 13 s, else pings); restart 1.0 s after an unplanned
// exit, 0.2 s after a planned one; kill 0.6 s after restart() asked the old
// process to terminate; terminate 1.0 s after shutdown() (no kill follows).
//
// Output of an engine process that has been replaced is dropped: every chunk
// is tagged with the generation of the process that wrote it, so a late chunk
// of an old process never reaches the new process's frames.
//
// Threads: every member is called on the main loop's thread, and every
// callback runs there. The pipe watcher thread only posts its chunks and the
// exit to the loop and writes standard-error lines to the log; frame writes
// run on the write queue in request order. The loop must outlive the
// supervisor. Destroying the supervisor kills an engine that still runs and
// waits for it, so no process or descriptor outlives it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/services/child_process.h"
#include "app/services/engine_supervisor_frames.h"
#include "app/services/main_loop.h"
#include "engine/protocol/json/json.h"
#include "platform/dispatch/serial_queue.h"

namespace kelvo::app {

class EngineSupervisor {
 public:
  enum class State { stopped, starting, empty, loading, ready, busy, asleep, problem };

  using Reply = std::function<void(const json::Value&)>;
  using Logger = std::function<void(std::string)>;  // any thread

  static constexpr int protocolVersion = 1;
  static constexpr std::uint32_t maxFrame = 67'108'864;
  static constexpr int exitProtocolDesync = 3;

  static constexpr double heartbeatSeconds = 5.0;
  static constexpr double silenceSeconds = 13.0;       // more than this restarts
  static constexpr double crashWindowSeconds = 300.0;
  static constexpr std::size_t crashLimit = 4;
  static constexpr double plannedRestartDelay = 0.2;
  static constexpr double restartDelay = 1.0;
  static constexpr double killDelay = 0.6;
  static constexpr double shutdownGrace = 1.0;

  // The engine beside this program: `executable` is kelvo-engine in the
  // program's own folder, `kernels` kelvo.metallib there when that file
  // exists (else empty), and the log is the application's.
  explicit EngineSupervisor(MainLoop& loop);
  // Any files and log; `kernels` empty: no kernel library.
  EngineSupervisor(MainLoop& loop, std::string executable, std::string kernels, Logger logger);
  ~EngineSupervisor();
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;

  // Launches the engine unless one runs.
  void start();
  // Sends one command; `reply` (may be empty) is called exactly once.
  void request(const std::string& cmd, json::Value fields, Reply reply = {});
  // Stores the state and tells onState.
  void setState(State state, json::Value details = json::Value::object());
  // Planned restart; safe at any time.
  void restart();
  // At quit: `shutdown`, then terminate after 1 s if still running.
  void shutdown();
  // Forgets every recorded crash time.
  void resetCrashes();

  const std::string& executable() const { return executable_; }
  const std::string& kernels() const { return kernels_; }  // empty: none
  // The engine's arguments for `mock` and `kernels` (exactly these).
  static std::vector<std::string> arguments(bool mock, const std::string& kernels);

  State state() const { return state_; }
  const json::Value& hello() const { return hello_; }
  std::int64_t generation() const { return generation_; }
  // When the engine last proved alive, on the loop's clock.
  double lastPong() const { return lastPong_; }
  // The pid of the running engine, or -1.
  int pid() const;

  bool mock = false;  // launch with "--mock"

  std::function<void(const json::Value&)> onEvent;
  std::function<void(State, const json::Value&)> onState;
  std::function<void()> onCrash;
  std::function<void()> onReady;

 private:
  struct Deadline {
    std::string cmd;
    double at;
  };
  // What the watcher thread posts carries this, so that the loop's tasks
  // reach the supervisor only while it exists.
  using Alive = std::shared_ptr<EngineSupervisor*>;

  void sendHello();
  void helloReplied(const json::Value& reply);
  void received(std::int64_t generation, const std::string& chunk);
  void route(json::Value object);
  void exited(std::int64_t generation, ChildProcess::Exit exit);
  void heartbeat();
  void stopHeartbeat();
  void failAll(const char* code, const char* message);
  // Runs `task` on the loop while the supervisor exists.
  MainLoop::Task guarded(std::function<void(EngineSupervisor&)> task);

  MainLoop& loop_;
  const std::string executable_;
  const std::string kernels_;
  const Logger log_;

  // Fields of the design, main loop only.
  std::shared_ptr<ChildProcess> process_;
  std::shared_ptr<Descriptor> stdin_;
  FrameBuffer buffer_{maxFrame};
  std::int64_t nextID_ = 1;
  std::map<std::int64_t, Reply> pending_;
  std::map<std::int64_t, Deadline> deadlines_;
  std::optional<json::Value> refused_;
  MainLoop::TimerId heartbeat_ = 0;
  double lastPong_ = 0;
  std::vector<double> crashes_;
  bool intentional_ = false;
  State state_ = State::stopped;
  json::Value hello_ = json::Value::object();
  std::int64_t generation_ = 0;
  bool restartPlanned_ = false;
  // The delayed start after an exit, cancelled by shutdown (0: none).
  MainLoop::TimerId delayedStart_ = 0;
  // Set by an oversized frame: the rest of that process's output is
  // unframed garbage until it ends. Cleared by each launch.
  bool desynced_ = false;

  Alive alive_;
  // Ends first among the fields, after the destructor killed the engine:
  // the writes still queued then fail at once (each holds its descriptor).
  platform::SerialQueue writeQ_{"kelvo.engine.write"};
};

// "stopped", "starting", ... : the state's name.
const char* stateName(EngineSupervisor::State state);

}  // namespace kelvo::app
