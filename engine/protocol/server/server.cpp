// server.cpp: the reader thread, the queue and the main loop of serve mode.
// The dispatcher is in dispatcher.cpp, long commands in long_commands.cpp,
// follow-ups in follow_ups.cpp.
#include "engine/protocol/server/server.h"

#include <poll.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/protocol/frame.h"
#include "engine/protocol/log.h"

namespace kelvo {
namespace {

// Any value outside the three named states, kStateEmpty included, comes out as "empty".
const char* state_name(int state) {
  switch (state) {
    case kStateLoading: return "loading";
    case kStateReady: return "ready";
    case kStateBusy: return "busy";
    default: return "empty";
  }
}

}  // namespace

bool is_terminal_event(std::string_view type) {
  return type == "error" || type == "result" || type == "stopped" || type == "studio.result";
}

bool is_long_command(std::string_view cmd) {
  return cmd == "deliberate" || cmd == "reconverge" || cmd == "think_deeper" ||
         cmd == "selftest" || cmd == "studio";
}

Server::Server(EngineConfig config_in, int in, int out)
    : config(std::move(config_in)), in_fd(in), out_fd(out) {}

Server::~Server() = default;

// ---- writing -------------------------------------------------------------

void Server::mark_stdout_gone() {
  stdout_gone = true;
  // Taking queue_mutex before notifying closes the gap between the main loop
  // testing its wait condition and going to sleep.
  { std::lock_guard<std::mutex> lock(queue_mutex); }
  queue_cv.notify_all();
}

bool Server::write_if_fits(const std::string& text) {
  // A text of exactly kMaxFrameBytes still goes out; one byte more is dropped.
  if (text.size() > worker::kMaxFrameBytes) {
    log("dropped an outgoing message of %zu bytes (over the frame limit)", text.size());
    return false;
  }
  bool written;
  {
    std::lock_guard<std::mutex> lock(write_mutex);
    written = worker::write_frame(out_fd, text);
  }
  // mark_stdout_gone takes queue_mutex, so it is called only after the block above has released
  // write_mutex. That keeps the two locks from nesting.
  if (!written) mark_stdout_gone();
  return true;
}

void Server::send(const json::Value& message) {
  if (write_if_fits(message.dump())) return;
  // Over the limit. A peer waiting for this reply or for the end of this run
  // would wait forever, so it gets a small error in its place. The stand-in
  // goes through write_if_fits directly: it cannot be replaced again.
  const std::string_view type = message["type"].as_string();
  json::Value stand_in;
  // A reply is told from an event by its keys: it has "ok" and no "type". The order of the set
  // calls below is the key order on the wire, the same as in fail().
  if (message.find("type") == nullptr && message.find("ok") != nullptr) {
    stand_in = json::Value::object();
    stand_in.set("id", message["id"]);
    stand_in.set("ok", false);
    json::Value error = json::Value::object();
    error.set("code", "too_large");
    error.set("message", "The reply was too large to send (over the frame size limit).");
    stand_in.set("error", std::move(error));
  } else if (is_terminal_event(type)) {
    stand_in = event("error");
    stand_in.set("run", message["run"]);
    stand_in.set("message", "The run's last event was too large to send (over the frame size limit).");
    stand_in.set("code", "too_large");
  } else {
    // No peer waits on a non-terminal event, so the log line from write_if_fits is all that
    // remains of it.
    return;
  }
  write_if_fits(stand_in.dump());
}

void Server::reply(const json::Value& id, const json::Value& fields) {
  json::Value message = json::Value::object();
  message.set("id", id);
  message.set("ok", true);
  for (const json::Member& member : fields.members()) message.set(member.first, member.second);
  send(message);
}

void Server::fail(const json::Value& id, std::string_view code, std::string_view text) {
  json::Value message = json::Value::object();
  message.set("id", id);
  message.set("ok", false);
  json::Value error = json::Value::object();
  error.set("code", code);
  error.set("message", text);
  message.set("error", std::move(error));
  send(message);
}

json::Value Server::event(std::string_view type) {
  json::Value ev = json::Value::object();
  ev.set("type", type);
  return ev;
}

// ---- queue and session ---------------------------------------------------

void Server::push(json::Value request) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    queue.push_back(std::move(request));
  }
  // One waiter is enough to wake, since only run() takes from the queue. The lock is already
  // released, so the woken thread need not block on it.
  queue_cv.notify_one();
}

// The caller gets shared ownership, so the session it holds stays alive even if the main thread
// replaces or unloads current_session in the meantime.
std::shared_ptr<Session> Server::session() {
  std::lock_guard<std::mutex> lock(session_mutex);
  return current_session;
}

// ---- reader thread -------------------------------------------------------

void Server::end_input() {
  // The stop comes before the marker is queued: the main thread cannot reach the marker until the
  // run in hand returns.
  if (std::shared_ptr<Session> s = session()) s->deliberator->request_stop("");
  generation.fetch_add(1);
  // The null value goes to the back of the queue, so requests that arrived earlier are still
  // handled before run() sees it.
  push(json::Value());
  // Taken again: the main thread may have published another session meanwhile.
  if (std::shared_ptr<Session> s = session()) s->deliberator->interrupt_draft();
}

// The counters are copied under stats_mutex and turned into JSON after it is released, which keeps
// the lock short. Sections without data are left out, so before any load the reply is just id and
// ok.
json::Value Server::stats_fields() {
  json::Value fields = json::Value::object();
  bool valid;
  EngineStats copy;
  {
    std::lock_guard<std::mutex> lock(stats_mutex);
    valid = stats_valid;
    copy = stats;
  }
  if (valid) {
    json::Value engine = json::Value::object();
    engine.set("passes", copy.passes);
    engine.set("rows", copy.rows);
    engine.set("tokens_fed", copy.tokens_fed);
    engine.set("tokens_sampled", copy.tokens_sampled);
    engine.set("gpu_seconds", copy.gpu_seconds);
    engine.set("feed_seconds", copy.feed_seconds);
    engine.set("step_seconds", copy.step_seconds);
    engine.set("peak_rows_per_pass", copy.peak_rows_per_pass);
    engine.set("drafted", copy.drafted);
    engine.set("draft_kept", copy.draft_kept);
    fields.set("engine", std::move(engine));
  }
  if (std::shared_ptr<Session> s = session()) {
    fields.set("rates", s->deliberator->rates().to_json());
    fields.set("prefix", s->deliberator->prefix_stats().to_json());
  }
  return fields;
}

// Unlike the stats reply, this one has the same keys with or without a session; without one,
// model, rates and run are null.
json::Value Server::status_fields() {
  json::Value fields = json::Value::object();
  fields.set("state", state_name(state.load()));
  if (std::shared_ptr<Session> s = session()) {
    fields.set("model", s->model);
    fields.set("rates", s->deliberator->rates().to_json());
    fields.set("run", s->deliberator->current_run());
  } else {
    fields.set("model", nullptr);
    fields.set("rates", nullptr);
    fields.set("run", nullptr);
  }
  return fields;
}

void Server::read_loop() {
  while (!stopping) {
    pollfd p{in_fd, POLLIN, 0};
    // The timeout brings the loop back to test `stopping` even if the peer sends nothing. Other
    // poll results, a hang-up among them, go on to the read, whose outcome decides what happens
    // next.
    const int ready = ::poll(&p, 1, worker::kFramePollMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;

    std::string text;
    const int got = worker::read_frame_ex(in_fd, text, &stopping);
    if (got != worker::kFrameRead && stopping) return;  // the main loop has ended
    if (got == worker::kFrameTooLarge) {
      log("frame header declares more than %u bytes: protocol desync, exiting",
          static_cast<unsigned>(worker::kMaxFrameBytes));
      // The id is null because the body that would hold it was not read.
      fail(nullptr, "bad_request",
           "A frame was over the size limit, so the engine cannot read further and exits.");
      // run() returns this value after joining the reader, so the store is complete by then.
      exit_code = 3;
      end_input();
      return;
    }
    if (got == worker::kFrameClosed) {
      end_input();
      return;
    }

    json::Value request;
    std::string error;
    const bool parsed = json::parse(text, request, &error);
    text = std::string();  // the parsed value holds what is needed
    if (!parsed || !request.is_object()) {
      // Valid JSON of another kind, such as [1,2], has no parser error to quote, so the message
      // ends right after its prefix.
      if (parsed) error.clear();
      fail(nullptr, "bad_request", "Malformed request: " + error);
      continue;
    }

    // A cmd that is absent or not a string becomes "", matches nothing below and is queued like
    // any unknown command, so the main thread answers it in turn.
    const std::string cmd = request["cmd"].as_string("");
    const json::Value id = request["id"];
    // From here to shutdown, commands are answered on this thread without queueing, so they work
    // during a long command and may overtake replies to earlier requests. They leave the
    // generation alone, except that shutdown raises it in end_input.
    if (cmd == "ping") {
      reply(id);
      continue;
    }
    if (cmd == "stop" || cmd == "answer_now") {
      // The reply is the same whether or not a run matched.
      if (std::shared_ptr<Session> s = session()) {
        const std::string run = request["run"].as_string("");
        if (cmd == "stop") {
          s->deliberator->request_stop(run);
        } else {
          s->deliberator->request_answer_now(run);
        }
      }
      reply(id);
      continue;
    }
    if (cmd == "stats") {
      reply(id, stats_fields());
      continue;
    }
    if (cmd == "status") {
      reply(id, status_fields());
      continue;
    }
    if (cmd == "shutdown") {
      // The reply is written before the end marker is queued, while the main loop is still sure to
      // be waiting for that marker. Frames after this one are not read.
      reply(id);
      end_input();
      return;
    }

    if (is_long_command(cmd)) {
      bool expected = false;
      // Test and set are one atomic step. A refused command is neither queued nor counted in
      // `generation`.
      if (!busy.compare_exchange_strong(expected, true)) {
        fail(id, "busy",
             "Another deliberation, studio run or self-test is running. Wait for it to "
             "finish, or stop it.");
        continue;
      }
      // `busy` is set before the follow-up flags are read (follow_ups.cpp
      // raises its flag before it reads `busy`): a judge or learn that
      // started is asked to end early so that this command can start.
      if (judge_running || learn_running) {
        if (std::shared_ptr<Session> s = session()) s->deliberator->request_stop("");
      }
    }
    // fetch_add returns the old value, so +1 gives this command's own number. With a counter of 1,
    // a prefill_draft is stamped 2, and any later queued command moves the counter past its stamp.
    // The stamp is set before push, which hands the request over.
    const std::int64_t stamped = generation.fetch_add(1) + 1;
    if (cmd == "prefill_draft") request.set("draft_gen", stamped);
    push(std::move(request));
    // A draft prefill in progress is stale now: free the main thread sooner.
    if (std::shared_ptr<Session> s = session()) s->deliberator->interrupt_draft();
  }
}

// ---- main thread ---------------------------------------------------------

int Server::run() {
  std::thread reader;
  try {
    reader = std::thread([this] { read_loop(); });
  } catch (const std::system_error& e) {
    log("cannot start the reader thread: %s", e.what());
    return 1;
  }

  for (;;) {
    json::Value request;
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      queue_cv.wait(lock, [this] { return !queue.empty() || stdout_gone; });
      // This is tested before the queue, so requests still waiting are discarded once output has
      // failed.
      if (stdout_gone) {
        lock.unlock();
        log("stdout is gone");
        break;
      }
      request = std::move(queue.front());
      queue.pop_front();
    }
    // A peer cannot forge this marker: the reader rejects a frame that is not an object, and
    // `null` is one of those.
    if (request.is_null()) break;  // the end marker

    try {
      // The request was moved out of the queue and the lock released, so the reader can keep
      // queueing while this runs, however long it takes.
      handle(request);
    } catch (const std::exception& e) {
      const std::string cmd = request["cmd"].as_string("");
      log("%s failed: %s", cmd.c_str(), e.what());
      fail(request["id"], "internal", e.what());
    }
    // This runs after failed requests too, so later stats replies count work done before an
    // exception.
    if (std::shared_ptr<Session> s = session()) copy_stats(*s->engine);
    if (stdout_gone) {
      log("stdout is gone");
      break;
    }
  }

  // This must be set before the join. After a failed write the input may still be open, and the
  // reader would otherwise keep polling it and the join would not return.
  stopping = true;
  reader.join();
  log("exiting (code %d)", exit_code.load());
  return exit_code;
}

}  // namespace kelvo
