// server.h: serve mode, the engine pipe protocol on standard input and output.
//
// Two threads:
//   reader thread  read_loop: reads every frame, answers ping, stop,
//                  answer_now, stats, status and shutdown at once, takes the
//                  busy flag for long commands and queues everything else;
//   main thread    run: handles queued requests one at a time, in arrival
//                  order, and everything they emit.
// Both write whole frames under `write_mutex`.
//
// Messages (JSON objects; keys in the order set):
//   reply        {"id":<request id, null if none>,"ok":true,<fields>...}
//   error reply  {"id":...,"ok":false,"error":{"code":"...","message":"..."}}
//   event        {"type":"...",<fields>...}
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
// The main thread holds none while it handles a request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/protocol/engine_config.h"
#include "engine/protocol/json.h"
#include "engine/protocol/session.h"

namespace kelvo {

// True for exactly the commands that own the engine while they run:
// "deliberate", "reconverge", "think_deeper", "selftest" and "studio".
bool is_long_command(std::string_view cmd);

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

  // Main thread: handles one queued request. Exceptions leave it to run(),
  // which answers "internal".
  void handle(const json::Value& request);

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

  // Guards the copy of the engine's counters (which arrives with the engine
  // records) and stats_valid: true while that copy belongs to current_session.
  std::mutex stats_mutex;
  bool stats_valid = false;

  std::atomic<int> state{kStateEmpty};

  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<json::Value> queue;  // guarded by queue_mutex; null = end marker

 private:
  void end_input();                // stop request, generation, end marker
  json::Value stats_fields();      // the fields of the stats reply
  json::Value status_fields();     // the fields of the status reply
  bool write_if_fits(const std::string& text);  // false (and logged) when over the limit
  void mark_stdout_gone();
};

}  // namespace kelvo
