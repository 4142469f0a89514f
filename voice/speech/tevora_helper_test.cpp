// The helper client against tevora-helper-fake started for real: request
// lines, ids and starts, reply matching in any order, the failure table,
// helpers that exit, stop reading or write garbage, time-outs (of the wait
// and of the write), what the helper inherits, and the end of its process.
#include "voice/speech/tevora_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/protocol/json/json.h"
#include "voice/speech/fake_helper_testing.h"

namespace kelvo::tevora_helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using speech::testing::FakeHelper;
using speech::testing::process_gone;
using speech::testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

json::Value parsed(const std::string& text) { return json::parse_or_null(text); }

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void expect_failure(const CallResult& r, const std::string& code, const std::string& message) {
  ASSERT_FALSE(r.ok()) << r.reply().dump();
  EXPECT_EQ(r.failure().code, code);
  EXPECT_EQ(r.failure().message, message);
}

TEST(HelperClient, RequestLinesAreCompactSortedAndCarryTheCallsIdAndOp) {
  FakeHelper fake("{}");
  Helper helper(fake.program());
  EXPECT_EQ(helper.starts(), 0u);
  const json::Value request = parsed(R"({"z":1,"a":{"y":2.0,"b":[true,null,"é"]},"id":99,"op":"x","m":0.25})");
  const CallResult first = helper.call("first", request, 10s);
  ASSERT_TRUE(first.ok()) << first.failure().message;
  // The whole reply comes back, with its id and ok.
  EXPECT_EQ(first.reply()["id"].as_int(0), 1);
  EXPECT_EQ(first.reply()["line"].as_string(),
            R"({"a":{"b":[true,null,"é"],"y":2.0},"id":1,"m":0.25,"op":"first","z":1})");
  EXPECT_EQ(helper.starts(), 1u);
  EXPECT_EQ(first.helper(), 1u);

  // A request that is not an object counts as {}.
  const CallResult second = helper.call("second", parsed("[1,2]"), 10s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.reply()["line"].as_string(), R"({"id":2,"op":"second"})");
  EXPECT_EQ(second.reply()["start"].as_int(0), 1);  // the same helper
  EXPECT_EQ(helper.starts(), 1u);
  EXPECT_EQ(fake.pids().size(), 1u);
}

TEST(HelperClient, RepliesThatAreNotOkBecomeFailures) {
  FakeHelper fake(R"({"ops":{
    "bare":    {"reply":{"ok":false}},
    "coded":   {"reply":{"ok":false,"code":"missing","error":"The pack is incomplete","which":"vocab.json"}},
    "text_ok": {"reply":{"ok":"true"}},
    "no_ok":   {"reply":{"ok":null,"error":"Nope"}},
    "odd":     {"reply":{"ok":false,"code":7,"error":["x"],"which":3}}}})");
  Helper helper(fake.program());
  struct Case {
    const char* op;
    const char* code;
    const char* message;
    std::optional<std::string> which;
  };
  const Case cases[] = {
      {"bare", "failed", "The helper failed", std::nullopt},
      {"coded", "missing", "The pack is incomplete", "vocab.json"},
      {"text_ok", "failed", "The helper failed", std::nullopt},
      {"no_ok", "failed", "Nope", std::nullopt},
      {"odd", "failed", "The helper failed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    const CallResult r = helper.call(c.op, json::Value::object(), 10s);
    expect_failure(r, c.code, c.message);
    if (!r.ok()) {
      EXPECT_EQ(r.failure().which, c.which);
    }
  }
  EXPECT_EQ(helper.starts(), 1u);  // failed replies leave the helper running
}

TEST(HelperClient, ATimeOutEndsTheHelperAndTheNextCallStartsAnotherWithTheNextId) {
  FakeHelper fake(R"({"ops":{"never":{"silent":true}}})");
  Helper helper(fake.program());
  ASSERT_TRUE(helper.call("ping", json::Value::object(), 10s).ok());
  const auto started = Clock::now();
  const CallResult late = helper.call("never", json::Value::object(), 200ms);
  expect_failure(late, "timeout", "The helper did not answer in time");
  EXPECT_GE(seconds_since(started), 0.2);
  ASSERT_EQ(fake.pids().size(), 1u);
  EXPECT_TRUE(process_gone(fake.pids()[0]));  // killed and reaped by the time-out
  EXPECT_EQ(helper.running(), 0u);

  const CallResult next = helper.call("ping", json::Value::object(), 10s);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.reply()["line"].as_string(), R"({"id":3,"op":"ping"})");
  EXPECT_EQ(next.reply()["start"].as_int(0), 2);
  EXPECT_EQ(helper.starts(), 2u);
}

TEST(HelperClient, AHelperThatEndsWithoutAnsweringFailsTheCallAtOnce) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"exits as it starts", R"({"exit":true})"},
      {"exits on the request", R"({"ops":{"ping":{"exit":true}}})"},
      {"writes a line that is not UTF-8", R"({"ops":{"ping":{"invalid_utf8":true}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelper fake(c.script);
    {
      Helper helper(fake.program());
      const auto started = Clock::now();
      expect_failure(helper.call("ping", json::Value::object(), 60s), "stopped", "The helper stopped");
      EXPECT_LT(seconds_since(started), 30.0);  // not at the end of the limit
      EXPECT_EQ(helper.running(), 0u);
      // The next call replaces (and reaps) the helper that is no longer alive.
      expect_failure(helper.call("ping", json::Value::object(), 60s), "stopped", "The helper stopped");
      EXPECT_EQ(helper.starts(), 2u);
      ASSERT_EQ(fake.pids().size(), 2u);
      EXPECT_TRUE(process_gone(fake.pids()[0]));
    }
    EXPECT_TRUE(process_gone(fake.pids()[1]));
  }
}

TEST(HelperClient, RepliesFindTheirCallsWhateverTheirOrder) {
  // The fake answers the four requests newest first.
  FakeHelper fake(R"({"hold":4})");
  Helper helper(fake.program());
  std::vector<CallResult> results(4, CallResult(HelperFailure{"none", "", std::nullopt}, 0));
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] { results[i] = helper.call("op" + std::to_string(i), json::Value::object(), 10s); });
  }
  for (std::thread& t : callers) t.join();
  std::set<std::int64_t> ids;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i].ok()) << results[i].failure().code;
    const json::Value line = parsed(results[i].reply()["line"].as_string());
    EXPECT_EQ(line["op"].as_string(), "op" + std::to_string(i));
    EXPECT_EQ(line["id"].as_int(0), results[i].reply()["id"].as_int(-1));
    ids.insert(line["id"].as_int(0));
  }
  EXPECT_EQ(ids, (std::set<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(helper.starts(), 1u);
  // The request lines arrived whole, one per line.
  for (const std::string& r : fake.requests()) EXPECT_TRUE(parsed(r.substr(2)).is_object()) << r;
}

TEST(HelperClient, LinesThatAreNotRepliesToAWaitingCallAreSkipped) {
  FakeHelper fake(R"({"ops":{
    "noisy":{"before":["not json","[1,2]","",
                       "{\"id\":\"1\",\"ok\":true,\"wrong\":\"text id\"}",
                       "{\"id\":1.5,\"ok\":true,\"wrong\":\"fraction\"}",
                       "{\"id\":-1,\"ok\":true,\"wrong\":\"negative\"}",
                       "{\"ok\":true,\"wrong\":\"no id\"}",
                       "{\"id\":77,\"ok\":true,\"wrong\":\"nobody waits\"}"]},
    "crlf":{"before":["{\"id\":2,\"ok\":true,\"crlf\":true}\r"]}}})");
  Helper helper(fake.program());
  const CallResult noisy = helper.call("noisy", json::Value::object(), 10s);
  ASSERT_TRUE(noisy.ok());
  EXPECT_EQ(noisy.reply().find("wrong"), nullptr) << noisy.reply().dump();
  EXPECT_EQ(noisy.reply()["line"].as_string(), R"({"id":1,"op":"noisy"})");
  // A reply ending in a carriage return and line feed counts; the second
  // reply to the same id is dropped.
  const CallResult crlf = helper.call("crlf", json::Value::object(), 10s);
  ASSERT_TRUE(crlf.ok());
  EXPECT_TRUE(crlf.reply()["crlf"].as_bool(false)) << crlf.reply().dump();
  EXPECT_TRUE(helper.call("ping", json::Value::object(), 10s).ok());
  EXPECT_EQ(helper.starts(), 1u);
}

TEST(HelperClient, ALateReplyIsDroppedAndATimeOutNeverEndsANewerHelper) {
  // Each helper leaves a child that holds its output open for a while, so
  // the first helper's end is not seen at once and its waiting calls run
  // into their own limits.
  // The limits leave room for a slow start of the helper on a busy machine:
  // the first call waits 1 s, helper 2 answers 1.5 s after its start.
  FakeHelper fake(R"({"linger_ms":4000,"ops":{"never":{"silent":true},"later":{"delay_ms":1500}}})");
  Helper helper(fake.program());
  ASSERT_TRUE(helper.call("ping", json::Value::object(), 20s).ok());  // helper 1 is up
  CallResult first(HelperFailure{"none", "", std::nullopt}, 0);
  std::thread waiting([&] { first = helper.call("never", json::Value::object(), 1s); });
  if (!fake.await_requests(2)) waiting.join();
  ASSERT_EQ(fake.requests().size(), 2u);
  // This call times out first and ends helper 1.
  expect_failure(helper.call("never", json::Value::object(), 100ms), "timeout",
                 "The helper did not answer in time");
  // Helper 2 answers this call after the first call's limit has passed.
  const CallResult later = helper.call("later", json::Value::object(), 10s);
  waiting.join();
  expect_failure(first, "timeout", "The helper did not answer in time");
  EXPECT_EQ(first.helper(), 1u);
  ASSERT_TRUE(later.ok()) << later.failure().code;
  EXPECT_EQ(later.reply()["start"].as_int(0), 2);
  EXPECT_EQ(helper.starts(), 2u);
  EXPECT_EQ(helper.running(), 2u);
  ASSERT_EQ(fake.pids().size(), 2u);
  EXPECT_TRUE(process_gone(fake.pids()[0]));
  EXPECT_FALSE(process_gone(fake.pids()[1]));
}

TEST(HelperClient, AWriteThatCannotFinishTimesOutWithinItsLimit) {
  // A helper that never reads: a request larger than the pipe holds cannot
  // be written. The call behind it waits for the slot, then for its own
  // (new) helper.
  FakeHelper fake(R"({"deaf":true})");
  Helper helper(fake.program());
  json::Value big = json::Value::object();
  big.set("samples", std::string(4 << 20, 'A'));
  const auto started = Clock::now();
  CallResult behind(HelperFailure{"none", "", std::nullopt}, 0);
  std::thread other([&] {
    // Helper 1 has been started: the first call holds the slot while it writes.
    while (helper.starts() == 0) std::this_thread::sleep_for(1ms);
    behind = helper.call("small", json::Value::object(), 300ms);
  });
  expect_failure(helper.call("transcribe", big, 300ms), "timeout", "The helper did not answer in time");
  other.join();
  expect_failure(behind, "timeout", "The helper did not answer in time");
  EXPECT_LT(seconds_since(started), 10.0);
  EXPECT_EQ(helper.starts(), 2u);
  EXPECT_EQ(helper.running(), 0u);
  for (pid_t pid : fake.pids()) EXPECT_TRUE(process_gone(pid)) << pid;
}

TEST(HelperClient, NoExecutableOrOneThatCannotStartIsAbsent) {
  const fs::path folder = fs::path(FakeHelper("{}").folder());
  const fs::path not_executable = folder / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ScopedEnv env("TEVORA_MACOS_HELPER", "/nonexistent/tevora-macos-helper");
  struct Case {
    fs::path explicit_path;
    const char* message;
  };
  const Case cases[] = {
      {"/nonexistent/helper", "The macOS helper is not installed"},
      {folder, "The macOS helper is not installed"},  // a folder is not taken; path() finds none
      {not_executable, "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.explicit_path);
    Helper helper(c.explicit_path);
    expect_failure(helper.call("ping", json::Value::object(), 1s), "absent", c.message);
    EXPECT_EQ(helper.starts(), 0u);
  }
  Helper found;  // path() with the variable set to nothing
  expect_failure(found.call("ping", json::Value::object(), 1s), "absent", "The macOS helper is not installed");
}

TEST(HelperClient, TheHelperInheritsOnlyItsStandardDescriptorsWithErrorsDiscarded) {
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);  // not close-on-exec, as a careless library might leave one
  FakeHelper fake("{}");
  ScopedEnv env("TEVORA_MACOS_HELPER", fake.program().c_str());
  Helper first;  // found by path()
  ASSERT_TRUE(first.call("ping", json::Value::object(), 10s).ok());
  Helper second(fake.program());
  const CallResult r = second.call("fds", json::Value::object(), 10s);
  ::close(stray[0]);
  ::close(stray[1]);
  ASSERT_TRUE(r.ok());
  const json::Value& fds = r.reply()["fds"];
  std::set<std::string> open;
  for (const json::Member& m : fds.members()) open.insert(m.first);
  EXPECT_EQ(open, (std::set<std::string>{"0", "1", "2"})) << fds.dump();
  EXPECT_EQ(fds["2"].as_string(), "/dev/null");
  EXPECT_EQ(fds["0"].as_string().rfind("pipe:", 0), 0u);
  EXPECT_EQ(fds["1"].as_string().rfind("pipe:", 0), 0u);
}

TEST(HelperClient, DroppingTheHelperEndsItsProcess) {
  FakeHelper fake("{}");
  {
    Helper helper(fake.program());
    ASSERT_TRUE(helper.call("ping", json::Value::object(), 10s).ok());
    ASSERT_EQ(fake.pids().size(), 1u);
    EXPECT_FALSE(process_gone(fake.pids()[0]));
  }
  EXPECT_TRUE(process_gone(fake.pids()[0]));
}

TEST(HelperClient, TheRealHelperAnswersAndRefusesSpeechWithoutCoreMl) {
  Helper helper(fs::path(KELVO_BIN_DIR) / "tevora-macos-helper");
  const CallResult status = helper.call("status", json::Value::object(), 20s);
  ASSERT_TRUE(status.ok()) << status.failure().message;
  EXPECT_EQ(status.reply()["id"].as_int(0), 1);
  expect_failure(helper.call("synthesize", parsed(R"({"text":"Hi"})"), 20s), "not_loaded", "Speech is not loaded");
  EXPECT_EQ(helper.starts(), 1u);
}

}  // namespace
}  // namespace kelvo::tevora_helper
