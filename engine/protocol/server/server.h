// server.h: serve mode, the engine pipe protocol on standard input and output.
//
// Two threads:
//   reader thread  read_loop: reads every frame, answers ping, stop,
//                  answer_now, stats, status and shutdown at once, takes the
//                  busy flag for long commands and queues everything else;
//   main thread    run: handles queued requests one at a time, in arrival
//                  order (handle), and everything they emit.
// Both write whole frames under `write_mutex`.
//
// Messages (JSON objects; keys in the order set):
//   reply        {"id":<request id, null if none>,"ok":true,<fields>...}
//   error reply  {"id":...,"ok":false,"error":{"code":"...","message":"..."}}
//   event        {"type":"...",<fields>...}
//
// Server state (`state`), changed only by the main thread:
//
//          load begins         session published
//   empty ------------> loading -----------------> ready <---------+
//     ^                    |                         |             |
//     |   load fails       |    long command, judge  |  it ends    |
//     +--------------------+    or learn starts      v  (also by   |
//     ^                                             busy  exception)
//     +--- unload, or the start of a load, from any state
//
//   from     event                                   to       by
//   any      unload; start of load                   empty    unload
//   empty    load begins its work                    loading  do_load
//   loading  the session is published                ready    do_load
//   loading  the load fails                          empty    do_load
//   ready    long command / judge / learn starts     busy     run_long, run_follow_up
//   busy     it ends, normally or by exception       ready    run_long, run_follow_up
//
// The busy flag (`busy`) of one long command:
//   1. reader: compare-and-exchange false -> true, else the "busy" error reply
//      and the command is dropped; then the command is queued;
//   2. main: handle makes a LongGuard that owns the flag;
//   3. the first terminal event (error, result, stopped, studio.result) that
//      passes the command's sink gives the flag back just before it is
//      written, so the peer may send its next long command as soon as it
//      reads that event; an exception out of the body gives it back before
//      the "error" event; a command refused by its checks gives it back
//      before its error reply; otherwise handle's return does.
// Only the reader's exchange sets `busy`; only a guard's release clears it.
//
// How serve mode ends (Server::run returns exit_code):
//   shutdown        reply, stop the current run, end marker; requests queued
//                   before the marker are handled first; status 0
//   end of input    as shutdown without the reply; status 0
//   over-size frame "bad_request" error reply with a null id, then as end of
//                   input; status 3; nothing after the header is read
//   stdout gone     the first failed write sets stdout_gone; the main loop ends
//                   after the request in hand (at once when idle) and the
//                   reader, which polls every kFramePollMs also inside a frame,
//                   sees `stopping`; status exit_code
//
// Locks: no lock is held while another is taken, so there is no lock order.
// The main thread holds none while it handles a request. The reader never
// calls the engine: it reads the statistics copy and reaches a running
// command only through the Deliberator's thread-safe entry points.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/base/engine.h"
#include "engine/protocol/engine_config.h"
#include "engine/protocol/json/json.h"
#include "engine/protocol/server/session.h"

namespace kelvo {

// True for exactly the commands that own the engine while they run:
// "deliberate", "reconverge", "think_deeper", "selftest" and "studio".
bool is_long_command(std::string_view cmd);

// True for the types that end a long command's run: "error", "result",
// "stopped" and "studio.result".
bool is_terminal_event(std::string_view type);

// Server `state` values and their texts in status replies.
inline constexpr int kStateEmpty = 0;    // "empty"
inline constexpr int kStateLoading = 1;  // "loading"
inline constexpr int kStateReady = 2;    // "ready"
inline constexpr int kStateBusy = 3;     // "busy"

struct Server {
  // `in_fd` and `out_fd` are standard input and output in the process; tests
  // give pipes. The server does not close them.
  explicit Server(EngineConfig config, int in_fd = 0, int out_fd = 1);
  ~Server();  // discards queued requests, releases the session
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Main thread: starts the reader thread, handles queued requests until the
  // end marker or stdout_gone, ends the reader and returns exit_code. Returns
  // 1 when the reader thread cannot be started.
  int run();

  // Reader thread body; returns at the end of input, after shutdown, after an
  // over-size header, or once `stopping` is set.
  void read_loop();

  // Main thread: handles one queued request: check_request first (a broken
  // rule is answered "bad_request"), then the command. Exceptions leave it to
  // run(), which answers "internal".
  void handle(const json::Value& request);

  // ---- long commands (long_commands.cpp) ----------------------------------

  // The busy flag as one handled request holds it. Main thread only.
  struct LongGuard {
    LongGuard(std::atomic<bool>& flag_in, bool owns_in) : flag(&flag_in), owns(owns_in) {}
    ~LongGuard() { release(); }
    LongGuard(const LongGuard&) = delete;
    LongGuard& operator=(const LongGuard&) = delete;
    // Gives the flag back if this request owns it; a second call does nothing
    // (the flag may by then belong to the next long command).
    void release() {
      if (owns) flag->store(false);
      owns = false;
    }
    std::atomic<bool>* flag;
    bool owns;
  };

  // An event sink: takes one event object.
  using Sink = std::function<void(const json::Value&)>;
  using LongBody = std::function<void(const Sink&)>;
  // Answers true when a follow-up should end early.
  using StopTest = std::function<bool()>;
  using FollowUpBody = std::function<void(const Sink&, const StopTest&)>;

  // Main thread. Runs `body` once as long command `name` of run `run` (may be
  // empty): state "busy", the log's run label, "%s started" / "%s ended after
  // %.2fs"; the body's events pass through sink_for(session, guard). A
  // standard exception out of the body is logged, gives the flag back and
  // becomes the event {type "error", run, message "The engine failed: ...",
  // code "internal", stage name}. Ends with the label cleared and state
  // "ready". `session` may be null (no statistics copy then).
  void run_long(const std::shared_ptr<Session>& session, const std::string& run,
                const char* name, LongGuard& guard, const LongBody& body);
  // The sink of a long command: a terminal event releases `guard` before it
  // is sent; every event is followed by a statistics copy of the session's
  // engine. Holds a copy of `session`; refers to `guard`, which must outlive
  // it.
  Sink sink_for(std::shared_ptr<Session> session, LongGuard& guard);

  // ---- follow-ups (follow_ups.cpp) ----------------------------------------

  // Main thread. Runs `body` as follow-up `name` ("judge", "learn") of run
  // `run` unless a long command owns the engine. `running` (judge_running or
  // learn_running) is raised before `busy` is tested, so that a long command
  // the reader admits at the same moment either is seen here (the follow-up
  // is skipped with skip("a new question came first")) or sees `running` and
  // asks the Deliberator to stop. The body gets the follow-up sink (send,
  // then statistics copy) and a stop test answering whether `busy` is set;
  // polling it closes the window in which a stop request finds no run
  // registered yet. A standard exception becomes skip("failed: " + message).
  // State "busy" while the body runs, "ready" after; `running` cleared last.
  void run_follow_up(const std::shared_ptr<Session>& session, const std::string& run,
                     const char* name, std::atomic<bool>& running,
                     const std::function<json::Value(const std::string&)>& skip,
                     const FollowUpBody& body);

  // Copies the engine's counters into `stats` (stats_valid set). Main thread.
  void copy_stats(const Engine& engine);

  // Any thread. Writes `message` as one frame. A message over the frame limit
  // is not written: a reply is answered by a "too_large" error reply with its
  // id, a run's terminal event (error, result, stopped, studio.result) by an
  // "error" event with its run and code "too_large", and anything else is only
  // logged. A failed write sets stdout_gone and wakes the main loop; later
  // sends still try. Never throws for write errors.
  void send(const json::Value& message);
  void reply(const json::Value& id, const json::Value& fields = json::Value::object());
  void fail(const json::Value& id, std::string_view code, std::string_view message);
  static json::Value event(std::string_view type);  // {"type": type}

  // Appends a request (null: the end marker) and wakes the main thread.
  void push(json::Value request);

  // A copy of current_session, taken under session_mutex.
  std::shared_ptr<Session> session();

  EngineConfig config;
  const int in_fd;
  const int out_fd;

  std::mutex write_mutex;                 // one whole frame at a time on out_fd
  std::atomic<bool> stdout_gone{false};   // a write to out_fd failed
  std::atomic<bool> stopping{false};      // set by the main thread: reader must end
  std::atomic<bool> busy{false};          // a long command owns the engine
  std::atomic<bool> judge_running{false};
  std::atomic<bool> learn_running{false};
  // +1 for every queued command, at shutdown and at the end of input.
  std::atomic<std::int64_t> generation{0};
  std::atomic<int> exit_code{0};

  std::mutex session_mutex;                 // guards the pointer, not the session
  std::shared_ptr<Session> current_session; // the loaded model, or null

  // Guards the copy of the engine's counters and stats_valid: true while that
  // copy belongs to current_session (cleared by unload).
  std::mutex stats_mutex;
  EngineStats stats;
  bool stats_valid = false;

  std::atomic<int> state{kStateEmpty};

  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<json::Value> queue;  // guarded by queue_mutex; null = end marker

 private:
  // Dispatcher (dispatcher.cpp).
  json::Value hello_fields();
  json::Value plan_fields(const json::Value& request);
  void do_load(const json::Value& request);  // after the ok reply
  void unload();
  void long_command(const std::string& cmd, const json::Value& request, LongGuard& guard);
  void judge_command(const json::Value& request);
  void learn_command(const json::Value& request);
  void prefill_draft_command(const json::Value& request);
  Sink follow_up_sink(std::shared_ptr<Session> session);

  void end_input();                // stop request, generation, end marker, draft interrupt
  json::Value stats_fields();      // the fields of the stats reply
  json::Value status_fields();     // the fields of the status reply
  bool write_if_fits(const std::string& text);  // false (and logged) when over the limit
  void mark_stdout_gone();
};

}  // namespace kelvo
