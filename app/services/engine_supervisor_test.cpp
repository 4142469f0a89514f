// Tests of EngineSupervisor against the real `kelvo-engine --mock` and the
// misbehaving kelvo-fake-engine (engine_supervisor_fake.cpp), every timer on
// the TestLoop's fake clock. After every scenario the test checks from /proc
// that no child process, descriptor or thread is left behind.
#include "app/services/engine_supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/engine_supervisor_frames.h"
#include "app/services/test_loop.h"

namespace kelvo::app {
namespace {

using State = EngineSupervisor::State;

constexpr double kWait = 120;  // real seconds: only an engine that hangs reaches it

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] != '.') names.insert(e->d_name);
    }
    ::closedir(dir);
  }
  return names;
}

// A /proc file's text, "" when it cannot be read. Read through stdio: a
// process that exits between open and read makes the read fail with ESRCH,
// which a std::ifstream would throw.
std::string proc_text(const std::string& path) {
  std::string text;
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

// Processes (zombies too) whose parent is this one.
std::vector<int> children() {
  std::vector<int> out;
  const std::string self = std::to_string(::getpid());
  for (const std::string& name : entries("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_text("/proc/" + name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(std::stoi(name));
  }
  return out;
}

bool alive(int pid) {
  const std::string stat = proc_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && stat.find(" Z ", close) != close + 1;
}

// One supervisor on a fake clock, with everything it reports recorded.
struct Harness {
  explicit Harness(const std::string& mode, std::string executable = KELVO_FAKE_ENGINE,
                   std::string kernels = "") {
    ::setenv("KELVO_FAKE_ENGINE_MODE", mode.c_str(), 1);
    engine = std::make_unique<EngineSupervisor>(
        loop, std::move(executable), std::move(kernels), [this](std::string line) {
          {
            std::lock_guard<std::mutex> lock(mu);
            lines.push_back(std::move(line));
          }
          loop.post([] {});  // wakes runUntil for lines of the watcher thread
        });
    engine->onState = [this](State s, const json::Value& details) {
      states.push_back(std::string(stateName(s)) + " " + details.dump());
    };
    engine->onEvent = [this](const json::Value& ev) { events.push_back(ev); };
    engine->onCrash = [this] { ++crashes; };
    engine->onReady = [this] { ++readies; };
  }

  bool waitFor(const std::function<bool()>& done) { return loop.runUntil(done, kWait); }

  bool startAndWait() {
    const int before = readies;
    engine->start();
    return waitFor([&] { return readies > before; });
  }

  // The reply to one request, waited for in real time on a standing clock.
  json::Value call(const std::string& cmd, json::Value fields = json::Value::object()) {
    auto got = std::make_shared<std::optional<json::Value>>();
    engine->request(cmd, std::move(fields), [got](const json::Value& r) { *got = r; });
    EXPECT_TRUE(waitFor([&] { return got->has_value(); })) << cmd;
    return got->value_or(json::Value());
  }

  // One heartbeat period, with the ping answered before the next.
  void tick() {
    loop.advance(EngineSupervisor::heartbeatSeconds);
    EXPECT_TRUE(waitFor([&] { return engine->lastPong() == loop.clock(); }));
  }

  bool logged(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  bool waitLogged(const std::string& line) {
    return waitFor([&] { return logged(line); });
  }
  // True when `pid` has not exited 50 ms (real time) after what was posted.
  bool stillRuns(int pid) {
    ::usleep(50000);
    loop.runPending();
    return alive(pid);
  }
  bool waitState(State s) {
    return waitFor([&] { return engine->state() == s; });
  }

  TestLoop loop;
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::vector<std::string> states;
  std::vector<json::Value> events;
  int crashes = 0;
  int readies = 0;
  std::unique_ptr<EngineSupervisor> engine;  // last: goes first
};

json::Value fields(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, x] : members) v.set(k, x);
  return v;
}

std::string code(const json::Value& reply) { return reply["error"]["code"].as_string(""); }

// Every scenario leaves no child, descriptor or thread behind.
class EngineSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fds_ = entries("/proc/self/fd");
    tasks_ = entries("/proc/self/task").size();
  }
  void TearDown() override {
    EXPECT_EQ(children(), std::vector<int>{});
    EXPECT_EQ(entries("/proc/self/fd"), fds_);
    EXPECT_EQ(entries("/proc/self/task").size(), tasks_);
  }

 private:
  std::set<std::string> fds_;
  std::size_t tasks_ = 0;
};

// ---- the real engine -----------------------------------------------------------

TEST_F(EngineSupervisorTest, RealMockEngineHelloStatusDeliberateAndShutdown) {
  Harness h("", std::string(KELVO_BIN_DIR) + "/kelvo-engine");
  h.engine->mock = true;
  ASSERT_TRUE(h.startAndWait());
  EXPECT_EQ(h.engine->generation(), 1);
  EXPECT_EQ(h.states, (std::vector<std::string>{"starting {}", "empty {}"}));
  EXPECT_EQ(h.engine->hello()["engine"].as_string(""), "kelvo-engine");
  EXPECT_EQ(h.engine->hello()["protocol"].as_int(0), 1);
  EXPECT_TRUE(h.engine->hello()["mock"].as_bool(false));
  EXPECT_TRUE(h.logged("engine started pid " + std::to_string(h.engine->pid()) + " mock=true"));

  const json::Value status = h.call("status");
  EXPECT_TRUE(status["ok"].as_bool(false)) << status.dump();
  EXPECT_EQ(status["state"].as_string(""), "empty");

  EXPECT_TRUE(h.call("load")["ok"].as_bool(false));
  ASSERT_TRUE(h.waitFor([&] {
    return !h.events.empty() && h.events.back()["type"].as_string("") == "load.done";
  }));
  h.events.clear();
  const json::Value go = h.call(
      "deliberate", fields({{"run", "r-1"}, {"message", "What is 2 + 2?"}, {"effort", "quick"}}));
  EXPECT_TRUE(go["ok"].as_bool(false)) << go.dump();
  ASSERT_TRUE(h.waitFor([&] {
    return !h.events.empty() && h.events.back()["type"].as_string("") == "result";
  }));
  for (const json::Value& ev : h.events) {
    EXPECT_EQ(ev["run"].as_string(""), "r-1") << ev.dump();
    EXPECT_TRUE(ev["t"].is_number()) << ev.dump();
  }
  EXPECT_TRUE(h.events.back()["receipt"].is_object());

  // Its standard error reaches the log line by line.
  EXPECT_TRUE(h.waitFor([&] {
    std::lock_guard<std::mutex> lock(h.mu);
    return std::any_of(h.lines.begin(), h.lines.end(), [](const std::string& l) {
      return l.rfind("engine: kelvo-engine [t=", 0) == 0;
    });
  }));

  h.engine->shutdown();
  ASSERT_TRUE(h.waitState(State::stopped));
  EXPECT_TRUE(h.logged("engine exited status 0 reason exit"));
  EXPECT_EQ(h.crashes, 0);
  EXPECT_EQ(h.states.back(), "stopped {}");
  EXPECT_EQ(code(h.call("status")), "engine_down");
  h.loop.advance(10);
  EXPECT_EQ(h.engine->generation(), 1);  // nothing starts after shutdown
}

// ---- launch ----------------------------------------------------------------------

TEST_F(EngineSupervisorTest, ArgumentsFollowMockAndTheKernelLibrary) {
  struct Row {
    const char* name;
    bool mock;
    std::string kernels;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {"mock and kernels", true, "/lib/kelvo.metallib",
       {"--mock", "--kernels", "/lib/kelvo.metallib"}},
      {"kernels only", false, "/k/kelvo.metallib", {"--kernels", "/k/kelvo.metallib"}},
      {"mock only", true, "", {"--mock"}},
      {"neither", false, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h("", KELVO_FAKE_ENGINE, row.kernels);
    h.engine->mock = row.mock;
    ASSERT_TRUE(h.startAndWait());
    std::vector<std::string> args;
    for (const json::Value& a : h.engine->hello()["args"].items()) args.push_back(a.as_string());
    EXPECT_EQ(args, row.args);
    EXPECT_EQ(EngineSupervisor::arguments(row.mock, row.kernels), row.args);
  }
}

TEST_F(EngineSupervisorTest, HelloComesFirstAndNoChildInheritsAnotherChildsPipes) {
  Harness a("");
  // No engine yet: the callback runs before request returns, and no id is used.
  bool called = false;
  a.engine->request("status", json::Value::object(), [&](const json::Value& r) {
    called = true;
    EXPECT_EQ(r.dump(),
              R"({"ok":false,"error":{"code":"engine_down","message":"The engine is not running."}})");
  });
  EXPECT_TRUE(called);
  ASSERT_TRUE(a.startAndWait());
  const json::Value& first = a.engine->hello()["request"];
  EXPECT_EQ(first["cmd"].as_string(""), "hello");
  EXPECT_EQ(first["id"].as_int(0), 1);
  EXPECT_TRUE(first["app_version"].is_string());

  Harness b("");  // a second engine while the first runs
  ASSERT_TRUE(b.startAndWait());
  // Each child has its three pipes on 0, 1 and 2 and otherwise only what
  // this process itself got without close-on-exec (from whoever started it).
  std::set<std::int64_t> want = {0, 1, 2};
  for (const std::string& name : entries("/proc/self/fd")) {
    const int fd = std::stoi(name);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) want.insert(fd);
  }
  for (Harness* h : {&a, &b}) {
    std::set<std::int64_t> fds;
    for (const json::Value& fd : h->engine->hello()["fds"].items()) fds.insert(fd.as_int(-1));
    EXPECT_EQ(fds, want);
  }
}

TEST_F(EngineSupervisorTest, AMissingExecutableLeavesProblemAndFailsRequestsAtOnce) {
  Harness h("", "/nonexistent/kelvo-engine");
  h.engine->start();
  EXPECT_EQ(h.states, (std::vector<std::string>{
                          R"(problem {"message":"The engine could not be started.","code":"engine_missing"})"}));
  EXPECT_TRUE(h.logged("engine failed to start: No such file or directory"));
  EXPECT_EQ(h.engine->generation(), 0);
  EXPECT_EQ(h.loop.pendingTimers(), 0u);
  bool failed = false;
  h.engine->request("ping", {}, [&](const json::Value& r) { failed = code(r) == "engine_down"; });
  EXPECT_TRUE(failed);

  // The default files: kelvo-engine beside this program (the tests' folder).
  TestLoop loop;
  EngineSupervisor beside(loop);
  EXPECT_EQ(beside.executable(), std::string(KELVO_FAKE_ENGINE).substr(
                                     0, std::string(KELVO_FAKE_ENGINE).rfind('/')) +
                                     "/kelvo-engine");
  EXPECT_EQ(beside.kernels(), "");
}

// ---- hello and the protocol -------------------------------------------------------

TEST_F(EngineSupervisorTest, AnEngineWithoutProtocolOneIsRefusedAndNotRestarted) {
  const std::string refused =
      R"({"code":"protocol_mismatch","message":"The engine does not match this version of Kelvo. Reinstall Kelvo."})";
  for (const auto& [mode, spoken] : {std::pair{"protocol2", "2"}, std::pair{"noprotocol", "none"}}) {
    SCOPED_TRACE(mode);
    Harness h(mode);
    h.engine->start();
    ASSERT_TRUE(h.waitState(State::problem));
    EXPECT_TRUE(h.logged(std::string("engine speaks protocol ") + spoken +
                         "; this app needs 1. Not using it."));
    EXPECT_EQ(h.readies, 0);
    EXPECT_EQ(h.states.back(), "problem " + refused);
    json::Value reply;
    h.engine->request("status", {}, [&](const json::Value& r) { reply = r; });
    EXPECT_EQ(reply["error"].dump(), refused);

    ASSERT_TRUE(h.waitFor([&] { return h.engine->pid() < 0; }));  // it was terminated
    EXPECT_EQ(h.states.back(), "problem " + refused);
    EXPECT_EQ(h.crashes, 0);
    EXPECT_EQ(h.loop.pendingTimers(), 0u);
    h.loop.advance(60);
    EXPECT_EQ(h.engine->generation(), 1);
    EXPECT_EQ(code(h.call("ping")), "protocol_mismatch");
  }
}

// ---- frames -------------------------------------------------------------------------

std::string framed(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return std::string{static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff),
                     static_cast<char>(n >> 16 & 0xff), static_cast<char>(n >> 24 & 0xff)} +
         body;
}

TEST(FrameBuffer, ReassemblesFramesCutAnywhere) {
  const std::string stream = framed("{\"a\":1}") + framed("") + framed("[2]") + framed("xyz");
  const std::vector<std::string> want = {"{\"a\":1}", "", "[2]", "xyz"};
  // Every way of cutting the stream in two or three pieces, and byte by byte.
  std::vector<std::vector<std::string>> cuts;
  for (std::size_t i = 0; i <= stream.size(); ++i) {
    for (std::size_t j = i; j <= stream.size(); j += 3) {
      cuts.push_back({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)});
    }
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  cuts.push_back(bytes);
  for (const auto& chunks : cuts) {
    FrameBuffer buffer(EngineSupervisor::maxFrame);
    std::vector<std::string> got;
    for (const std::string& c : chunks) {
      EXPECT_FALSE(buffer.append(c, [&](std::string_view p) { got.emplace_back(p); }));
    }
    ASSERT_EQ(got, want);
    EXPECT_EQ(buffer.held(), 0u);
  }
}

TEST(FrameBuffer, ALengthOverTheLimitEmptiesTheBuffer) {
  FrameBuffer buffer(8);
  std::vector<std::string> got;
  const auto each = [&](std::string_view p) { got.emplace_back(p); };
  EXPECT_FALSE(buffer.append(framed("12345678") + framed("1234").substr(0, 3), each));
  EXPECT_EQ(got, std::vector<std::string>{"12345678"});  // exactly the limit
  EXPECT_EQ(buffer.held(), 3u);
  got.clear();
  const std::optional<std::uint64_t> large =
      buffer.append(framed("1234").substr(3) + framed("123456789") + framed("1"), each);
  EXPECT_EQ(got, std::vector<std::string>{"1234"});  // frames before it are handed on
  ASSERT_TRUE(large);
  EXPECT_EQ(*large, 9u);
  EXPECT_EQ(buffer.held(), 0u);
}

TEST_F(EngineSupervisorTest, FramesFromTheEngineAreRoutedAsTheyCome) {
  Harness h("");
  ASSERT_TRUE(h.startAndWait());

  // Split one byte per write, and many frames in one write, in order.
  EXPECT_TRUE(h.call("split")["ok"].as_bool(false));
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].dump(), R"({"type":"split"})");
  h.events.clear();
  EXPECT_TRUE(h.call("many")["ok"].as_bool(false));
  ASSERT_EQ(h.events.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(h.events[i]["i"].as_int(-1), i);
  h.events.clear();

  // Payloads that are not objects are dropped; the reply behind them comes.
  EXPECT_TRUE(h.call("junk")["ok"].as_bool(false));
  EXPECT_TRUE(h.events.empty());

  // An object with `type` and a pending id is an event; the request waits on.
  int calls = 0;
  json::Value last;
  h.engine->request("both", {}, [&](const json::Value& r) {
    ++calls;
    last = r;
  });
  ASSERT_TRUE(h.waitFor([&] { return !h.events.empty(); }));
  EXPECT_EQ(h.events[0]["type"].as_string(""), "both");
  EXPECT_EQ(calls, 0);

  // A frame of exactly 64 MiB is read.
  h.events.clear();
  EXPECT_TRUE(h.call("huge", fields({{"bytes", EngineSupervisor::maxFrame}}))["ok"].as_bool(false));
  ASSERT_EQ(h.events.size(), 1u);
  const std::size_t around = std::string(R"({"type":"huge","pad":""})").size();
  EXPECT_EQ(h.events[0]["pad"].as_string().size(), EngineSupervisor::maxFrame - around);

  // At the exit every pending request fails with "engine_restarted".
  h.engine->shutdown();
  ASSERT_TRUE(h.waitState(State::stopped));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last.dump(),
            R"({"ok":false,"error":{"code":"engine_restarted","message":"The engine restarted."}})");
}

TEST_F(EngineSupervisorTest, AnOversizedFrameRestartsTheEngine) {
  Harness h("");
  ASSERT_TRUE(h.startAndWait());
  h.engine->request("huge", fields({{"bytes", EngineSupervisor::maxFrame + 1}}));
  ASSERT_TRUE(h.waitLogged("engine frame too large (67108865 bytes): protocol desync; restarting"));
  ASSERT_TRUE(h.waitState(State::starting));
  EXPECT_EQ(h.states.back(), R"(starting {"code":"engine_restarted"})");
  EXPECT_EQ(h.crashes, 1);  // onCrash comes also for a planned restart
  EXPECT_TRUE(h.events.empty()) << h.events[0].dump();  // the rest of its output is dropped
  h.loop.advance(0.199);
  EXPECT_EQ(h.engine->generation(), 1);
  h.loop.advance(0.001);
  EXPECT_EQ(h.engine->generation(), 2);
  ASSERT_TRUE(h.waitFor([&] { return h.readies == 2; }));
  // Identifiers go on from the previous process.
  EXPECT_EQ(h.engine->hello()["request"]["id"].as_int(0), 3);  // after hello 1 and huge 2
}

// ---- standard error ----------------------------------------------------------------------

TEST_F(EngineSupervisorTest, StandardErrorLinesAreLoggedWithTheEnginePrefix) {
  Harness h("");
  ASSERT_TRUE(h.startAndWait());
  h.call("stderr", fields({{"text", "first line\n\nsecond line\n"}}));
  ASSERT_TRUE(h.waitLogged("engine: second line"));
  EXPECT_TRUE(h.logged("engine: first line"));
  h.call("stderr", fields({{"invalid", true}}));  // "bad \xff byte\nafter\n", one write
  ASSERT_TRUE(h.waitLogged("engine: after"));
  std::lock_guard<std::mutex> lock(h.mu);
  for (const std::string& l : h.lines) {
    EXPECT_NE(l, "engine: ") << "empty line logged";
    EXPECT_EQ(l.find("bad"), std::string::npos) << l;
  }
}

// ---- heartbeat -------------------------------------------------------------------------

TEST_F(EngineSupervisorTest, SilenceOfThirteenSecondsPingsAndMoreRestarts) {
  Harness h("");
  ASSERT_TRUE(h.startAndWait());
  h.loop.advance(2);
  h.call("status");  // the last sign of life, at 2 s
  EXPECT_EQ(h.engine->lastPong(), 2);
  h.engine->request("quiet", {});  // from now on the engine answers nothing
  h.loop.advance(3);               // 5 s: a ping
  h.loop.advance(5);               // 10 s: a ping
  h.loop.advance(5);               // 15 s: 13.0 s of silence still pings
  EXPECT_FALSE(h.logged("engine heartbeat lost; restarting"));
  EXPECT_EQ(h.engine->state(), State::empty);
  h.loop.advance(5);  // 20 s: 18 s of silence
  EXPECT_TRUE(h.logged("engine heartbeat lost; restarting"));
  ASSERT_TRUE(h.waitState(State::starting));
  EXPECT_TRUE(h.logged("engine exited status 15 reason signal"));
  EXPECT_EQ(h.crashes, 1);
  h.loop.advance(0.2);
  ASSERT_TRUE(h.waitFor([&] { return h.readies == 2; }));
  EXPECT_EQ(h.engine->generation(), 2);
}

TEST_F(EngineSupervisorTest, AnEngineThatFallsSilentAfterHelloIsRestarted) {
  Harness h("silent");
  h.engine->start();  // hello is answered; everything after it is not
  ASSERT_TRUE(h.waitState(State::empty));
  for (int i = 0; i < 3; ++i) h.loop.advance(5);  // 15 s without a sign of life
  EXPECT_TRUE(h.logged("engine heartbeat lost; restarting"));
  ASSERT_TRUE(h.waitState(State::starting));
}

TEST_F(EngineSupervisorTest, AReplyPastItsDeadlineFailsOnceAndALateReplyIsDropped) {
  Harness h("");
  ASSERT_TRUE(h.startAndWait());
  std::vector<std::string> replies;
  h.engine->request("hang", {}, [&](const json::Value& r) { replies.push_back(r.dump()); });
  // 300 s for "hang": at the tick at 300 s the deadline has not passed yet.
  for (int i = 0; i < 60; ++i) h.tick();
  EXPECT_TRUE(replies.empty());
  h.tick();  // 305 s
  EXPECT_EQ(replies, std::vector<std::string>{
                         R"({"ok":false,"error":{"code":"timeout","message":"The engine did not answer in time."}})"});
  EXPECT_TRUE(h.logged("engine: no reply to hang (#2) in time"));
  h.tick();  // not again
  EXPECT_EQ(replies.size(), 1u);

  // The engine answers it now: dropped, and no sign of life.
  h.loop.advance(1);
  const double pong = h.engine->lastPong();
  h.engine->request("release", {});
  h.engine->request("stderr", fields({{"text", "marker\n"}}));
  ASSERT_TRUE(h.waitLogged("engine: marker"));
  h.loop.runPending();
  EXPECT_EQ(h.engine->lastPong(), pong);
  EXPECT_EQ(replies.size(), 1u);
}

TEST_F(EngineSupervisorTest, EachCommandFailsAtTheFirstTickAfterItsLimit) {
  Harness h("hold");  // holds every command but hello and ping
  ASSERT_TRUE(h.startAndWait());
  struct Row {
    const char* cmd;
    double limit;
  };
  const std::vector<Row> rows = {
      {"hello", 30},        {"status", 30},   {"stop", 30},     {"answer_now", 30},
      {"shutdown", 30},     {"load", 900},    {"deliberate", 900}, {"reconverge", 900},
      {"think_deeper", 900}, {"selftest", 900}, {"plan", 300},  {"studio", 300},
      {"stats", 300},       {"Ping", 300},    {"load ", 300},
  };
  std::vector<double> failedAt(rows.size(), -1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    h.engine->request(rows[i].cmd, {}, [&, i](const json::Value& r) {
      EXPECT_EQ(code(r), "timeout");
      failedAt[i] = h.loop.clock();
    });
  }
  while (h.loop.clock() < 910) h.tick();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(failedAt[i], rows[i].limit + 5) << rows[i].cmd;
  }
}

// ---- exits, restarts, the crash loop -----------------------------------------------------

TEST_F(EngineSupervisorTest, FourUnplannedExitsWithin300SecondsStopTheRestarts) {
  Harness h("");
  ASSERT_TRUE(h.startAndWait());
  const std::string restarted = R"(starting {"code":"engine_restarted"})";
  struct Exit {
    json::Value how;
    std::string line;
  };
  const std::vector<Exit> exits = {
      {fields({{"status", 1}}), "engine exited status 1 reason exit"},
      {fields({{"status", 3}}),
       "engine exited status 3: protocol desync (it could not read a frame from the app)"},
      {fields({{"signal", true}}), "engine exited status 9 reason signal"},
  };
  int crashes = 0;
  for (const Exit& e : exits) {
    SCOPED_TRACE(e.line);
    const std::int64_t gen = h.engine->generation();
    h.engine->request("die", e.how);
    ASSERT_TRUE(h.waitState(State::starting));
    EXPECT_TRUE(h.logged(e.line));
    EXPECT_EQ(h.states.back(), restarted);
    EXPECT_EQ(h.crashes, ++crashes);
    h.loop.advance(0.999);
    EXPECT_EQ(h.engine->generation(), gen);
    h.loop.advance(0.001);
    EXPECT_EQ(h.engine->generation(), gen + 1);
    ASSERT_TRUE(h.waitState(State::empty));
    // A planned restart between them is not counted.
    h.engine->restart();
    ASSERT_TRUE(h.waitState(State::starting));
    EXPECT_EQ(h.crashes, ++crashes);
    h.loop.advance(0.2);
    ASSERT_TRUE(h.waitState(State::empty));
  }
  // The fourth unplanned exit within 300 s.
  h.engine->request("die", fields({{"status", 1}}));
  ASSERT_TRUE(h.waitState(State::problem));
  EXPECT_EQ(h.states.back(),
            R"(problem {"message":"The engine keeps stopping. Restart it from Settings when you're ready.","code":"engine_crashloop"})");
  EXPECT_EQ(h.crashes, ++crashes);
  h.loop.advance(1);  // the last restart's kill timer, for a process long gone
  EXPECT_EQ(h.loop.pendingTimers(), 0u);  // no heartbeat, no delayed start
  h.loop.advance(60);
  EXPECT_EQ(h.engine->pid(), -1);
  EXPECT_EQ(code(h.call("status")), "engine_down");

  // The user's restart: crashes forgotten, started at once.
  const std::int64_t gen = h.engine->generation();
  h.engine->resetCrashes();
  h.engine->restart();
  EXPECT_EQ(h.engine->generation(), gen + 1);
  ASSERT_TRUE(h.waitState(State::empty));
  for (int i = 0; i < 3; ++i) {
    h.engine->request("die", fields({{"status", 1}}));
    ASSERT_TRUE(h.waitState(State::starting));
    h.loop.advance(1);
    ASSERT_TRUE(h.waitState(State::empty));
  }
  // 300 s after the first three, an exit counts as the first again.
  for (int i = 0; i < 60; ++i) h.tick();
  h.engine->request("die", fields({{"status", 1}}));
  ASSERT_TRUE(h.waitState(State::starting));
  h.loop.advance(1);
  ASSERT_TRUE(h.waitState(State::empty));
  h.engine->shutdown();
  ASSERT_TRUE(h.waitState(State::stopped));
}

TEST_F(EngineSupervisorTest, AnEngineThatIgnoresTerminationIsKilledAfterRestart) {
  Harness h("deaf");
  ASSERT_TRUE(h.startAndWait());
  const int pid = h.engine->pid();
  h.engine->restart();
  h.loop.advance(0.599);
  EXPECT_TRUE(h.stillRuns(pid));
  EXPECT_EQ(h.engine->state(), State::empty);
  h.loop.advance(0.001);
  ASSERT_TRUE(h.waitState(State::starting));
  EXPECT_TRUE(h.logged("engine exited status 9 reason signal"));
  h.loop.advance(0.2);
  ASSERT_TRUE(h.waitState(State::empty));
  EXPECT_EQ(h.engine->generation(), 2);
}

// ---- shutdown ---------------------------------------------------------------------------

TEST_F(EngineSupervisorTest, AtQuitAnEngineThatStaysIsAskedToTerminateAfterOneSecond) {
  Harness h("stubborn");
  ASSERT_TRUE(h.startAndWait());
  const int pid = h.engine->pid();
  h.engine->shutdown();
  h.loop.advance(0.999);
  EXPECT_TRUE(h.stillRuns(pid));
  h.loop.advance(0.001);
  ASSERT_TRUE(h.waitState(State::stopped));
  EXPECT_TRUE(h.logged("engine exited status 15 reason signal"));
  EXPECT_EQ(h.crashes, 0);
  EXPECT_EQ(h.loop.pendingTimers(), 0u);
}

TEST_F(EngineSupervisorTest, AtQuitAnEngineThatIgnoresTerminationIsNotKilled) {
  Harness h("deaf,stubborn");
  ASSERT_TRUE(h.startAndWait());
  const int pid = h.engine->pid();
  h.engine->shutdown();
  h.loop.advance(30);
  EXPECT_TRUE(h.stillRuns(pid));
  EXPECT_NE(h.engine->state(), State::stopped);
  // Destroying the supervisor does not leave it behind (checked at the end).
}

TEST_F(EngineSupervisorTest, ShutdownCancelsAPendingRestart) {
  Harness h("");
  ASSERT_TRUE(h.startAndWait());
  h.engine->request("die", fields({{"status", 1}}));
  ASSERT_TRUE(h.waitState(State::starting));
  h.engine->shutdown();
  h.loop.advance(5);
  EXPECT_EQ(h.engine->generation(), 1);
  EXPECT_EQ(h.engine->pid(), -1);
}

}  // namespace
}  // namespace kelvo::app
