// long_commands_test.cpp: the busy flag, the long-command wrapper, the
// follow-ups' giving way and the staleness of draft prefills, in process.
//
// The test thread plays the main thread: it takes requests off the queue and
// runs them (or a wrapper with a body of its own), while the server's reader
// thread reads the frames the test writes, exactly as in serve mode. The
// bodies are the test's own, so these rules are checked whatever the
// deliberation stages of this build do.
#include "engine/protocol/server/server.h"

#include <poll.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protocol/engine_process_testing.h"
#include "engine/protocol/frame.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using testing::frame;
using testing::kEngineTimeoutMs;
using testing::Pipe;

// A Server on the test's pipes with its reader thread running.
class ServerOnPipes {
 public:
  explicit ServerOnPipes(bool mock = true) : server(config(mock), in.fd[0], out.fd[1]) {
    reader = std::thread([this] { server.read_loop(); });
  }
  ~ServerOnPipes() {
    in.close_write();  // end of input: the reader ends
    reader.join();
  }

  void write(std::string_view body) { in.write(frame(body)); }

  // The next frame the server wrote; "" (and a failure) after the time limit.
  std::string next_frame() {
    pollfd p{out.fd[0], POLLIN, 0};
    if (::poll(&p, 1, kEngineTimeoutMs) != 1) {
      ADD_FAILURE() << "no frame from the server";
      return "";
    }
    std::string text;
    EXPECT_EQ(worker::read_frame_ex(out.fd[0], text), worker::kFrameRead);
    return text;
  }

  // Waits until the reader has queued a request and takes it off the queue.
  json::Value next_request() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEngineTimeoutMs);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(server.queue_mutex);
        if (!server.queue.empty()) {
          json::Value r = server.queue.front();
          server.queue.pop_front();
          return r;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "nothing was queued";
        return json::Value();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Loads the mock model through the dispatcher and reads its frames.
  void load_mock() {
    server.handle(json::parse_or_null(R"({"cmd":"load","id":0,"mock_options":{"latency_ms":0}})"));
    for (const char* type : {"", "load.progress", "load.done"}) {
      const json::Value f = json::parse_or_null(next_frame());
      ASSERT_EQ(f["type"].as_string(), type) << f.dump();
    }
  }

  Pipe in, out;
  Server server;
  std::thread reader;

 private:
  static EngineConfig config(bool mock) {
    EngineConfig c;
    c.mock = mock;
    return c;
  }
};

const char* kBusyReply =
    R"(,"ok":false,"error":{"code":"busy","message":"Another deliberation, studio run or )"
    R"(self-test is running. Wait for it to finish, or stop it."}})";

json::Value event_of(const char* type, const char* run) {
  json::Value ev = Server::event(type);
  ev.set("run", run);
  return ev;
}

TEST(LongCommands, OneAtATimeAndFreedByTheTerminalEvent) {
  ServerOnPipes s;
  s.write(R"({"cmd":"deliberate","id":1,"run":"r-1"})");
  const json::Value first = s.next_request();
  ASSERT_TRUE(s.server.busy);  // taken by the reader
  Server::LongGuard guard(s.server.busy, true);

  bool body_ran = false;
  s.server.run_long(nullptr, "r-1", "deliberate", guard, [&](const Server::Sink& sink) {
    body_ran = true;
    // long-1.1 a second long command while one runs gets "busy", not queued
    s.write(R"({"cmd":"studio","id":2,"run":"s-1"})");
    EXPECT_EQ(s.next_frame(), std::string(R"({"id":2)") + kBusyReply);
    s.write(R"({"cmd":"status","id":3})");
    EXPECT_EQ(json::parse_or_null(s.next_frame())["state"].as_string(), "busy");

    // long-1.2 events that are not terminal keep the flag
    sink(event_of("branch.delta", "r-1"));
    EXPECT_EQ(s.next_frame(), R"({"type":"branch.delta","run":"r-1"})");
    EXPECT_TRUE(s.server.busy);

    // long-1.3 the terminal event frees the flag before it is written: a
    // command sent as soon as it is read is admitted, though this body has
    // not returned yet
    sink(event_of("result", "r-1"));
    EXPECT_EQ(s.next_frame(), R"({"type":"result","run":"r-1"})");
    s.write(R"({"cmd":"deliberate","id":4,"run":"r-2"})");
    const json::Value admitted = s.next_request();
    EXPECT_EQ(admitted["id"].as_int(0), 4);
    EXPECT_TRUE(s.server.busy);  // now the next command's

    // long-1.4 a second terminal event leaves the next command's flag alone
    sink(event_of("stopped", "r-1"));
    EXPECT_EQ(s.next_frame(), R"({"type":"stopped","run":"r-1"})");
    EXPECT_TRUE(s.server.busy);
  });
  EXPECT_TRUE(body_ran);
  EXPECT_FALSE(guard.owns);
  EXPECT_TRUE(s.server.busy);
  EXPECT_EQ(s.server.state, kStateReady);
}

TEST(LongCommands, HowTheFlagComesBack) {
  struct Row {
    const char* name;
    const char* stage;
    bool throws;
    std::vector<std::string> frames;  // written by the wrapper
    bool busy_after_run;              // before the guard goes out of scope
  };
  const std::vector<Row> rows = {
      {"long-2.1 deliberate throws", "deliberate", true,
       {R"({"type":"error","run":"r-9","message":"The engine failed: boom","code":"internal",)"
        R"("stage":"deliberate"})"},
       false},
      {"long-2.2 studio throws", "studio", true,
       {R"({"type":"error","run":"r-9","message":"The engine failed: boom","code":"internal",)"
        R"("stage":"studio"})"},
       false},
      {"long-2.3 a body without a terminal event keeps the flag until handle returns",
       "think_deeper", false, {}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ServerOnPipes s;
    s.server.busy = true;
    {
      Server::LongGuard guard(s.server.busy, true);
      s.server.run_long(nullptr, "r-9", r.stage, guard, [&](const Server::Sink&) {
        EXPECT_EQ(s.server.state, kStateBusy);
        if (r.throws) throw std::runtime_error("boom");
      });
      for (const std::string& f : r.frames) EXPECT_EQ(s.next_frame(), f);
      EXPECT_EQ(s.server.busy.load(), r.busy_after_run);
      EXPECT_EQ(s.server.state, kStateReady);
    }
    EXPECT_FALSE(s.server.busy);  // the guard released on leaving its scope
    s.write(R"({"cmd":"selftest","id":1})");
    EXPECT_EQ(s.next_request()["id"].as_int(0), 1);  // admitted
  }
}

json::Value skip_event(const std::string& reason) {
  json::Value ev = Server::event("skip");
  ev.set("reason", reason);
  return ev;
}

TEST(FollowUps, GiveWayToALongCommand) {
  struct Row {
    const char* name;
    bool judge;  // else learn
  };
  for (const Row& r : {Row{"follow-1.1 judge", true}, Row{"follow-1.2 learn", false}}) {
    SCOPED_TRACE(r.name);
    ServerOnPipes s;
    s.server.state = kStateReady;
    std::atomic<bool>& running = r.judge ? s.server.judge_running : s.server.learn_running;
    bool stopped = false;
    s.server.run_follow_up(
        nullptr, "r-1", r.judge ? "judge" : "learn", running, skip_event,
        [&](const Server::Sink& sink, const Server::StopTest& stop) {
          EXPECT_TRUE(running);
          EXPECT_EQ(s.server.state, kStateBusy);
          EXPECT_FALSE(stop());
          // A long command arrives while the follow-up works: the reader
          // takes the flag and queues it; the stop test then answers true.
          s.write(R"({"cmd":"deliberate","id":2,"run":"r-2"})");
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!stop() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          stopped = stop();
          sink(Server::event(r.judge ? "judge" : "memory.suggest"));
        });
    EXPECT_TRUE(stopped);
    EXPECT_EQ(s.next_frame(), r.judge ? R"({"type":"judge"})" : R"({"type":"memory.suggest"})");
    EXPECT_FALSE(running);
    EXPECT_EQ(s.server.state, kStateReady);
    EXPECT_EQ(s.next_request()["id"].as_int(0), 2);  // waits in the queue, owning the flag
    EXPECT_TRUE(s.server.busy);
  }
}

TEST(FollowUps, SkippedOrFailed) {
  struct Row {
    const char* name;
    bool busy_before;
    bool throws;
    const char* event;
  };
  const Row rows[] = {
      {"follow-2.1 a long command already owns the engine", true, false,
       R"({"type":"skip","reason":"a new question came first"})"},
      {"follow-2.2 the body throws", false, true, R"({"type":"skip","reason":"failed: no luck"})"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ServerOnPipes s;
    s.server.state = kStateReady;
    s.server.busy = r.busy_before;
    bool ran = false;
    s.server.run_follow_up(nullptr, "r-1", "judge", s.server.judge_running, skip_event,
                           [&](const Server::Sink&, const Server::StopTest&) {
                             ran = true;
                             if (r.throws) throw std::runtime_error("no luck");
                           });
    EXPECT_EQ(ran, !r.busy_before);
    EXPECT_EQ(s.next_frame(), r.event);
    EXPECT_FALSE(s.server.judge_running);
    EXPECT_EQ(s.server.state, kStateReady);
  }
}

TEST(FollowUps, StalePrefillIsCancelled) {
  ServerOnPipes s;
  s.load_mock();
  const char* kStale = "a newer command came first";

  // follow-3.1 two prefills queued before the first is handled: only the
  // second is current
  s.write(R"({"cmd":"prefill_draft","id":1,"draft":"Hel"})");
  s.write(R"({"cmd":"prefill_draft","id":2,"draft":"Hello wor"})");
  const json::Value a = s.next_request();
  const json::Value b = s.next_request();
  EXPECT_EQ(a["draft_gen"].as_int(0) + 1, b["draft_gen"].as_int(0));
  s.server.handle(a);
  EXPECT_EQ(s.next_frame(), R"({"id":1,"ok":true})");
  const json::Value first = json::parse_or_null(s.next_frame());
  EXPECT_EQ(first["type"].as_string(), "prefill");
  EXPECT_TRUE(first["cancelled"].as_bool(false));
  EXPECT_EQ(first["skipped"].as_string(), kStale);
  EXPECT_TRUE(first["seconds"].is_number());
  s.server.handle(b);
  EXPECT_EQ(s.next_frame(), R"({"id":2,"ok":true})");
  const json::Value second = json::parse_or_null(s.next_frame());
  EXPECT_EQ(second["type"].as_string(), "prefill");
  EXPECT_NE(second["skipped"].as_string(), kStale) << second.dump();

  // follow-3.2 any command queued after it (here a long one) makes it stale
  s.write(R"({"cmd":"prefill_draft","id":3,"draft":"Hi"})");
  s.write(R"({"cmd":"selftest","id":4})");
  const json::Value c = s.next_request();
  s.next_request();
  s.server.handle(c);
  EXPECT_EQ(s.next_frame(), R"({"id":3,"ok":true})");
  EXPECT_EQ(json::parse_or_null(s.next_frame())["skipped"].as_string(), kStale);
}

}  // namespace
}  // namespace kelvo
