// voice_supervisor_test.cpp: the voice process and its line protocol, against
// the scripted fake voice process, every timer on the fake clock.
#include "app/services/voice_supervisor.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/voice_supervisor_testing.h"

namespace kelvo::app {
namespace {

using testing::Answer;
using testing::makeFile;
using testing::TempFolder;
using testing::VoiceRig;

constexpr const char* kStopped = "Voice stopped unexpectedly. Try again, or type your answer.";

// Replies of plain calls, in arrival order.
struct Replies {
  std::vector<json::Value> got;
  VoiceSupervisor::Completion add() {
    return [this](const json::Value& r) { got.push_back(r); };
  }
};

// ---- the pack --------------------------------------------------------------

TEST(VoicePack, SearchOrder) {
  const std::string coreml = "/voice/coreml/parakeet-tdt-0.6b-v3/parakeet_v3_vocab.json";
  const std::string marker = "/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/tokens.txt";
  struct Row {
    const char* name;
    std::vector<std::string> files;    // under the temporary folder
    std::vector<std::string> folders;  // under the temporary folder
    const char* want;                  // under the temporary folder, or null
  };
  const Row rows[] = {
      {"nothing installed", {}, {}, nullptr},
      {"own Core ML pack", {"/sup" + coreml}, {}, "/sup/voice/coreml"},
      {"other installation's Core ML pack", {"/data/app.quorilan.desktop" + coreml}, {},
       "/data/app.quorilan.desktop/voice/coreml"},
      {"Core ML is tested before the own recogniser",
       {"/sup/voice" + marker, "/data/app.quorilan.desktop" + coreml}, {},
       "/data/app.quorilan.desktop/voice/coreml"},
      {"own recogniser", {"/sup/voice" + marker}, {}, "/sup/voice"},
      {"own recogniser before the other's", {"/sup/voice" + marker,
       "/data/app.quorilan.desktop/voice" + marker}, {}, "/sup/voice"},
      {"other recogniser, first installation", {"/data/app.quorilan.desktop/voice" + marker},
       {}, "/data/app.quorilan.desktop/voice"},
      {"first existing voice folder is the one tested",
       {"/data/com.quorilan.desktop/voice" + marker}, {"/data/app.tevora.desktop/voice"},
       nullptr},
      {"second installation when the first has no folder",
       {"/data/app.tevora.desktop/voice" + marker}, {}, "/data/app.tevora.desktop/voice"},
      {"last installation when none exists before it",
       {"/data/com.quorilan.desktop/voice" + marker}, {}, "/data/com.quorilan.desktop/voice"},
      {"a folder at the marker's place counts", {}, {"/sup/voice" + marker}, "/sup/voice"},
      {"the Core ML file in the voice folder itself is not the pack",
       {"/sup/voice/parakeet-tdt-0.6b-v3/parakeet_v3_vocab.json"}, {}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder tmp;
    for (const std::string& f : row.files) makeFile(tmp.path + f);
    for (const std::string& f : row.folders) std::filesystem::create_directories(tmp.path + f);
    const std::optional<std::string> got = voicePackIn(tmp.path + "/sup", tmp.path + "/data");
    if (row.want == nullptr) {
      EXPECT_FALSE(got) << *got;
    } else {
      EXPECT_EQ(got.value_or("(none)"), tmp.path + row.want);
    }
  }
  // No folders known: nothing, and nothing looked up at the root.
  EXPECT_FALSE(voicePackIn("", ""));
}

TEST(VoiceSupervisor, BlockerAndStartRefusals) {
  {
    SCOPED_TRACE("no executable");
    VoiceRig rig("");
    rig.make(rig.bin + "/missing");
    ASSERT_TRUE(rig.voice->blocker());
    EXPECT_EQ(rig.voice->blocker()->code, "voice_unavailable");
    EXPECT_EQ(rig.voice->blocker()->message,
              "Voice is not available in this copy of Kelvo. You can type your answer.");
    EXPECT_FALSE(rig.voice->start());
  }
  {
    SCOPED_TRACE("a file that may not be run");
    VoiceRig rig("");
    testing::writeFile(rig.bin + "/plain", "#!/bin/sh\n");
    ::chmod((rig.bin + "/plain").c_str(), 0644);
    rig.make(rig.bin + "/plain");
    ASSERT_TRUE(rig.voice->blocker());
    EXPECT_EQ(rig.voice->blocker()->code, "voice_unavailable");
    EXPECT_FALSE(rig.voice->start());
  }
  {
    SCOPED_TRACE("a folder named kelvo-voice");
    VoiceRig rig("");
    std::filesystem::create_directories(rig.bin + "/dir");
    rig.make(rig.bin + "/dir");
    EXPECT_EQ(rig.voice->blocker().value_or(AppError("", "")).code, "voice_unavailable");
  }
  {
    SCOPED_TRACE("no pack");
    VoiceRig rig("", /*withPack=*/false);
    ASSERT_TRUE(rig.voice->blocker());
    EXPECT_EQ(rig.voice->blocker()->code, "voice_not_installed");
    EXPECT_EQ(rig.voice->blocker()->message,
              "The voice models are not installed yet. You can type your answer.");
    std::optional<AppError> got;
    rig.voice->ensureLoaded([&](std::optional<AppError> e) { got = e; });
    EXPECT_EQ(got.value_or(AppError("", "")).code, "voice_not_installed");
    EXPECT_EQ(rig.voice->pid(), -1);  // nothing started
  }
  {
    SCOPED_TRACE("launch fails");
    VoiceRig rig("");
    testing::writeFile(rig.bin + "/broken", "not a program");
    ::chmod((rig.bin + "/broken").c_str(), 0755);
    rig.make(rig.bin + "/broken");
    EXPECT_FALSE(rig.voice->blocker());
    std::vector<std::string> order;
    std::optional<AppError> first;
    rig.voice->ensureLoaded([&](std::optional<AppError> e) { first = e; });
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code, "voice_unavailable");
    EXPECT_EQ(first->message, "Voice could not be started. You can type your answer.");
    EXPECT_EQ(rig.loggedStarting("voice helper failed to start: "), 1);
  }
}

// ---- requests and replies ----------------------------------------------------

// Two callers during one load: one process, one load request, both answered
// in the order they asked; later callers are answered at once.
TEST(VoiceSupervisor, LoadCallersShareOneProcessAndOneLoad) {
  VoiceRig rig("load reply {\"ok\":true,\"seconds\":0.25}\n");
  std::vector<int> order;
  rig.voice->ensureLoaded([&](std::optional<AppError> e) { order.push_back(e ? -1 : 1); });
  rig.voice->ensureLoaded([&](std::optional<AppError> e) { order.push_back(e ? -2 : 2); });
  ASSERT_TRUE(rig.waitFor([&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(rig.voice->loaded());
  rig.voice->ensureLoaded([&](std::optional<AppError> e) { order.push_back(e ? -3 : 3); });
  EXPECT_EQ(order.back(), 3);  // at once

  const std::vector<json::Value> loads = rig.requests("load");
  ASSERT_EQ(loads.size(), 1u);
  EXPECT_EQ(jsonString(loads[0]),
            "{\"dir\":\"" + rig.support + "/voice/coreml\",\"id\":1,\"op\":\"load\"}");
  EXPECT_EQ(rig.loggedStarting("voice helper started pid "), 1);
  EXPECT_TRUE(rig.logged("voice helper started pid " + std::to_string(rig.voice->pid())));
  EXPECT_TRUE(rig.logged("voice models loaded in 0.25 s"));
}

// The load reply decides for every waiter; a failure keeps the process's
// code (voice_load without one) and always the same message.
TEST(VoiceSupervisor, LoadReplies) {
  struct Row {
    const char* reply;
    const char* code;  // null: loaded
    const char* log;
  };
  const Row rows[] = {
      {"{\"ok\":true,\"seconds\":3}", nullptr, "voice models loaded in 3 s"},
      {"{\"ok\":true}", nullptr, "voice models loaded in ? s"},
      {"{\"ok\":false,\"code\":\"missing\",\"error\":\"The voice models are not installed.\"}",
       "missing", "voice load failed: missing The voice models are not installed."},
      {"{\"ok\":false}", "voice_load", "voice load failed:  "},
      {"{\"ok\":\"true\",\"code\":7}", "voice_load", "voice load failed: 7 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply);
    VoiceRig rig(std::string("load reply ") + row.reply + "\n");
    std::vector<std::optional<AppError>> got;
    for (int i = 0; i < 2; ++i) rig.voice->ensureLoaded([&](auto e) { got.push_back(e); });
    ASSERT_TRUE(rig.waitFor([&] { return got.size() == 2; }));
    for (const auto& e : got) {
      if (row.code == nullptr) {
        EXPECT_FALSE(e);
      } else {
        ASSERT_TRUE(e);
        EXPECT_EQ(e->code, row.code);
        EXPECT_EQ(e->message, "Kelvo could not load the voice models. You can type your answer.");
      }
    }
    EXPECT_EQ(rig.voice->loaded(), row.code == nullptr);
    EXPECT_TRUE(rig.logged(row.log));
  }
}

// Replies are matched by id, whatever order they come in.
TEST(VoiceSupervisor, RepliesOutOfOrder) {
  VoiceRig rig(
      "one hold\n"
      "two hold\n"
      "three reply {\"ok\":true,\"n\":3}\n"
      "three release {\"ok\":true,\"n\":0}\n");
  ASSERT_TRUE(rig.voice->start());
  std::vector<std::string> arrived;
  for (const char* op : {"one", "two", "three"}) {
    rig.voice->call(op, json::Value::object(), std::nullopt,
                    [&arrived, op = std::string(op)](const json::Value& r) {
                      arrived.push_back(op + "#" + std::to_string(r["id"].as_int(0)) + "n" +
                                        std::to_string(r["n"].as_int(-1)));
                    });
  }
  ASSERT_TRUE(rig.waitFor([&] { return arrived.size() == 3; }));
  EXPECT_EQ(arrived, (std::vector<std::string>{"three#3n3", "two#2n0", "one#1n0"}));
  EXPECT_EQ(rig.voice->pendingCount(), 0u);
}

TEST(VoiceSupervisor, RequestsWithoutAProcessOrUnwritable) {
  VoiceRig rig("");
  Replies r;
  rig.voice->call("status", json::Value::object(), 3.0, r.add());
  ASSERT_EQ(r.got.size(), 1u);  // at once
  EXPECT_EQ(jsonString(r.got[0]),
            "{\"ok\":false,\"code\":\"voice_stopped\",\"error\":\"Voice is not running.\"}");

  ASSERT_TRUE(rig.voice->start());
  json::Value bad = json::Value::object();
  bad.set("speed", std::nan(""));
  rig.voice->call("speak", bad, std::nullopt, r.add());
  ASSERT_EQ(r.got.size(), 2u);  // at once
  EXPECT_EQ(jsonString(r.got[1]),
            "{\"ok\":false,\"code\":\"voice_request\",\"error\":\"Voice could not read that "
            "request.\"}");
  rig.voice->call("ping", json::Value::object(), std::nullopt, r.add());
  ASSERT_TRUE(rig.waitFor([&] { return r.got.size() == 3; }));
  EXPECT_EQ(r.got[2]["id"].as_int(0), 2);  // the unwritable request used up id 1
  EXPECT_EQ(rig.requests().size(), 1u);
}

// Events become page events; lines that are not objects are logged by
// length; replies to no pending request are dropped without a word.
TEST(VoiceSupervisor, EventsAndOtherLines) {
  VoiceRig rig(
      "go event {\"event\":\"listening\"}\n"
      "go event {\"event\":\"level\",\"value\":0.5}\n"
      "go event {\"event\":\"speaking\",\"on\":\"yes\"}\n"
      "go raw {\"event\":\"partial\",\"id\":1,\"text\":\"hi\",\"event\":\"partial\"}\n"
      "go raw not json\n"
      "go raw [1,2]\n"
      "go raw {\"id\":999,\"ok\":true}\n"
      "go raw {\"id\":1.5,\"ok\":true}\n"
      "go raw {\"event\":7,\"ok\":true}\n"
      "go reply {\"ok\":true}\n"
      "more event {\"event\":\"speaking\",\"on\":true}\n"
      "more event {\"event\":\"transcript\",\"text\":\"hello\",\"ended\":\"silence\"}\n"
      "more reply {\"ok\":true}\n");
  ASSERT_TRUE(rig.voice->start());
  Replies r;
  rig.voice->call("go", json::Value::object(), std::nullopt, r.add());
  ASSERT_TRUE(rig.waitFor([&] { return r.got.size() == 1; }));
  std::vector<std::string> seen;
  for (const json::Value& e : rig.events) seen.push_back(jsonString(e));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "{\"kind\":\"voice\",\"type\":\"listening\"}",
                      "{\"value\":0.5,\"kind\":\"voice\",\"type\":\"level\"}",
                      "{\"on\":\"yes\",\"kind\":\"voice\",\"type\":\"speaking\"}",
                      "{\"id\":1,\"text\":\"hi\",\"kind\":\"voice\",\"type\":\"partial\"}",
                  }));
  EXPECT_TRUE(rig.voice->listening());   // no boolean "active": true
  EXPECT_FALSE(rig.voice->speaking());   // no boolean "on": false
  EXPECT_EQ(r.got[0]["id"].as_int(0), 1);  // the partial's id did not answer it
  EXPECT_TRUE(rig.logged("voice: unreadable line (8 bytes)"));
  EXPECT_TRUE(rig.logged("voice: unreadable line (5 bytes)"));
  EXPECT_EQ(rig.loggedStarting("voice: "), 2);  // the dropped replies say nothing

  rig.voice->call("more", json::Value::object(), std::nullopt, r.add());
  ASSERT_TRUE(rig.waitFor([&] { return r.got.size() == 2; }));
  EXPECT_TRUE(rig.voice->speaking());
  EXPECT_FALSE(rig.voice->listening());  // a transcript ends listening
  EXPECT_EQ(rig.eventTypes().back(), "transcript");
}

// Standard error goes to the log line by line; a line that is not UTF-8 is
// dropped alone, so the good line written with it is kept.
TEST(VoiceSupervisor, StandardErrorLines) {
  VoiceRig rig(
      "a stderr first line\\n\\nsecond\\n\n"
      "a reply {\"ok\":true}\n"
      "b stderr broken \\xff\\nkept\\n\n"
      "b reply {\"ok\":true}\n"
      "c stderr last\\n\n"
      "c reply {\"ok\":true}\n");
  ASSERT_TRUE(rig.voice->start());
  int lines = 2;
  for (const char* op : {"a", "b", "c"}) {
    Replies r;
    rig.voice->call(op, json::Value::object(), std::nullopt, r.add());
    ASSERT_TRUE(rig.waitFor([&] { return !r.got.empty(); }));
    ASSERT_TRUE(rig.waitFor([&] { return rig.loggedStarting("voice: ") >= lines; }));
    ++lines;
  }
  std::vector<std::string> logged;
  for (const std::string& l : rig.log()) {
    if (l.rfind("voice: ", 0) == 0) logged.push_back(l);
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"voice: first line", "voice: second", "voice: kept",
                                              "voice: last"}));
}

// ---- time limits ----------------------------------------------------------

// Each op's limit, exactly on the fake clock. A status that times out leaves
// the process running; any other op ends it.
TEST(VoiceSupervisor, TimeLimits) {
  struct Row {
    const char* op;
    std::optional<double> given;
    double limit;
  };
  const Row rows[] = {{"load", {}, 900},      {"speak", {}, 600}, {"listen", {}, 300},
                      {"microphone", {}, 300}, {"stop", {}, 60},   {"status", 3.0, 3},
                      {"speak", 2.5, 2.5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.op) + " " + std::to_string(row.limit));
    VoiceRig rig(std::string(row.op) + " silent\n");
    ASSERT_TRUE(rig.voice->start());
    const int pid = rig.voice->pid();
    Replies r;
    rig.voice->call(row.op, json::Value::object(), row.given, r.add());
    ASSERT_TRUE(rig.waitFor([&] { return rig.requests().size() == 1; }));
    rig.loop.advance(row.limit - 0.001);
    EXPECT_TRUE(r.got.empty());
    rig.loop.advance(0.001);
    ASSERT_EQ(r.got.size(), 1u);
    EXPECT_EQ(jsonString(r.got[0]),
              "{\"ok\":false,\"code\":\"timeout\",\"error\":\"Voice did not answer in time. Try "
              "again, or type your answer.\"}");
    EXPECT_TRUE(rig.logged("voice: no reply to " + std::string(row.op) + " (#1) in time"));
    if (std::string(row.op) == "status") {
      // Still running: the same process answers the next request.
      rig.voice->call("ping", json::Value::object(), std::nullopt, r.add());
      ASSERT_TRUE(rig.waitFor([&] { return r.got.size() == 2; }));
      EXPECT_TRUE(r.got[1]["ok"].as_bool(false));
      EXPECT_EQ(rig.voice->pid(), pid);
    } else {
      ASSERT_TRUE(rig.waitForExit());
      EXPECT_TRUE(rig.logged("voice helper exited status 15 reason signal"));
    }
  }
}

// A reply that comes after its time-out is dropped; a process that ignores
// the SIGTERM of a time-out is killed one second later.
TEST(VoiceSupervisor, LateReplyAndKillAfterTimeout) {
  VoiceRig rig(
      "@ignore-term\n"
      "speak hold\n"
      "status release {\"ok\":true,\"late\":true}\n"
      "status reply {\"ok\":true}\n");
  ASSERT_TRUE(rig.voice->start());
  Replies r;
  rig.voice->call("speak", json::Value::object(), 10.0, r.add());
  ASSERT_TRUE(rig.waitFor([&] { return rig.requests().size() == 1; }));
  rig.loop.advance(10);
  ASSERT_EQ(r.got.size(), 1u);
  EXPECT_EQ(r.got[0]["code"].as_string(), "timeout");
  // The process ignores SIGTERM and still answers: the late reply to #1 is
  // dropped, the status reply (also #1's release, then #2) arrives.
  rig.voice->call("status", json::Value::object(), 3.0, r.add());
  ASSERT_TRUE(rig.waitFor([&] { return r.got.size() == 2; }));
  EXPECT_EQ(r.got[1]["id"].as_int(0), 2);
  EXPECT_EQ(rig.loggedStarting("voice: "), 1);  // only the no-reply line
  rig.loop.advance(0.999);
  rig.loop.runPending();
  EXPECT_GT(rig.voice->pid(), 0);
  rig.loop.advance(0.001);  // one second after the SIGTERM: SIGKILL
  ASSERT_TRUE(rig.waitForExit());
  EXPECT_TRUE(rig.logged("voice helper exited status 9 reason signal"));
}

// ---- output limit, exits ---------------------------------------------------

TEST(VoiceSupervisor, LineLimit) {
  VoiceRig rig(
      "fill bytes 4194304\n"
      "fill silent\n"
      "more bytes 1\n"
      "more silent\n");
  ASSERT_TRUE(rig.voice->start());
  Replies r;
  rig.voice->call("fill", json::Value::object(), std::nullopt, r.add());
  ASSERT_TRUE(rig.waitFor([&] { return rig.voice->buffered() == VoiceSupervisor::maxLine; }));
  EXPECT_EQ(rig.loggedStarting("voice output"), 0);
  rig.voice->call("more", json::Value::object(), std::nullopt, r.add());
  ASSERT_TRUE(rig.waitForExit());
  EXPECT_TRUE(rig.logged("voice output out of sync; ending the helper"));
  EXPECT_EQ(rig.voice->buffered(), 0u);
  ASSERT_EQ(r.got.size(), 2u);
  for (const json::Value& g : r.got) EXPECT_EQ(g["error"].as_string(), kStopped);
}

// An exit fails every pending request in id order; the page hears that
// speech stopped, and that listening stopped unless a failed listen carries
// it; at quit it hears nothing.
TEST(VoiceSupervisor, ProcessExit) {
  struct Row {
    const char* name;
    const char* crashing;  // the op whose request ends the process
    const char* exitLine;
    bool quit;
    std::vector<std::string> events;  // after the exit
  };
  const Row rows[] = {
      {"status pending", "status", "voice helper exited status 3 reason exit", false,
       {"speaking", "error"}},
      {"listen pending", "listen", "voice helper exited status 3 reason exit", false,
       {"speaking"}},
      {"killed by a signal", "crash", "voice helper exited status 6 reason signal", false,
       {"speaking", "error"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VoiceRig rig(
        "on event {\"event\":\"listening\",\"active\":true}\n"
        "on event {\"event\":\"speaking\",\"on\":true}\n"
        "on reply {\"ok\":true}\n"
        "wait hold\n"
        "status exit 3\n"
        "listen exit 3\n"
        "crash signal 6\n");
    ASSERT_TRUE(rig.voice->start());
    Replies r;
    rig.voice->call("on", json::Value::object(), std::nullopt, r.add());
    ASSERT_TRUE(rig.waitFor([&] { return r.got.size() == 1; }));
    rig.events.clear();
    std::vector<std::string> failed;
    for (const char* op : {"wait", row.crashing}) {
      rig.voice->call(op, json::Value::object(), std::nullopt,
                      [&failed, op = std::string(op)](const json::Value& reply) {
                        EXPECT_EQ(reply["code"].as_string(), "voice_stopped");
                        EXPECT_EQ(reply["error"].as_string(), kStopped);
                        failed.push_back(op);
                      });
    }
    ASSERT_TRUE(rig.waitForExit());
    EXPECT_EQ(failed, (std::vector<std::string>{"wait", row.crashing}));  // ids 2, 3
    EXPECT_TRUE(rig.logged(row.exitLine));
    EXPECT_EQ(rig.eventTypes(), row.events);
    if (rig.events.size() == 2) {
      EXPECT_EQ(jsonString(rig.events[1]),
                "{\"code\":\"voice_stopped\",\"message\":\"" + std::string(kStopped) +
                    "\",\"kind\":\"voice\",\"type\":\"error\"}");
    }
    EXPECT_FALSE(rig.voice->listening());
    EXPECT_FALSE(rig.voice->speaking());
    EXPECT_FALSE(rig.voice->loaded());
    // Nothing restarts by itself; the next start makes a new process.
    rig.loop.advance(60);
    EXPECT_EQ(rig.voice->pid(), -1);
  }
}

// A write to a process that has gone away is logged; the request ends with
// the exit.
TEST(VoiceSupervisor, WriteToAGoneProcess) {
  VoiceRig rig("die exit 0\n");
  ASSERT_TRUE(rig.voice->start());
  const int pid = rig.voice->pid();
  Replies r;
  rig.voice->call("die", json::Value::object(), std::nullopt, r.add());
  // Wait, without running the loop, until the watcher has reaped it.
  for (int i = 0; i < 2000 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(::kill(pid, 0), 0);
  rig.voice->call("after", json::Value::object(), std::nullopt, r.add());
  ASSERT_TRUE(rig.waitFor([&] { return rig.loggedStarting("voice write failed: ") == 1; }));
  EXPECT_TRUE(rig.logged("voice write failed: Broken pipe"));
  ASSERT_TRUE(rig.waitForExit());
  ASSERT_EQ(r.got.size(), 2u);
  EXPECT_EQ(r.got[1]["code"].as_string(), "voice_stopped");
}

// ---- quit -----------------------------------------------------------------

// The input is closed behind the queued writes: a process that ignores
// SIGTERM still reads every line, sees the end of its input and exits 0.
// One that also ignores the end of its input is killed after the quit wait
// (0.3 s; the reader gets longer, so that a loaded machine cannot stop it
// before the last line). Pending requests fail without page events; nothing
// starts again.
TEST(VoiceSupervisor, Shutdown) {
  struct Row {
    const char* script;
    const char* exitLine;
    double quitWait;
  };
  const Row rows[] = {
      {"@ignore-term\n", "voice helper exited status 0 reason exit", 20.0},
      {"@ignore-term\n@linger\n", "voice helper exited status 9 reason signal", 0.3},
      {"", nullptr, 0.3},  // SIGTERM at once: the order of end and signal is not fixed
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    VoiceRig rig(std::string(row.script) +
                 "on event {\"event\":\"listening\",\"active\":true}\n"
                 "on reply {\"ok\":true}\n"
                 "wait silent\n");
    rig.quitWait = row.quitWait;
    rig.make();
    ASSERT_TRUE(rig.voice->start());
    Replies r;
    rig.voice->call("on", json::Value::object(), std::nullopt, r.add());
    ASSERT_TRUE(rig.waitFor([&] { return r.got.size() == 1; }));
    rig.events.clear();
    json::Value big = json::Value::object();
    big.set("text", std::string(20000, 'a'));  // five are more than a pipe holds
    for (int i = 0; i < 5; ++i) rig.voice->call("wait", big, std::nullopt, r.add());
    rig.voice->shutdown();
    ASSERT_TRUE(rig.waitForExit());
    if (row.exitLine != nullptr) {
      EXPECT_TRUE(rig.logged(row.exitLine));
    }
    if (row.exitLine != nullptr && std::string(row.script) == "@ignore-term\n") {
      EXPECT_EQ(rig.requests("wait").size(), 5u);
    }
    EXPECT_EQ(r.got.size(), 6u);
    EXPECT_TRUE(rig.events.empty());
    EXPECT_FALSE(rig.voice->start());
    EXPECT_EQ(rig.voice->pid(), -1);
  }
}

TEST(VoiceSupervisor, DestroyedWhileRunning) {
  VoiceRig rig("@ignore-term\n@linger\nwait silent\n");
  ASSERT_TRUE(rig.voice->start());
  const int pid = rig.voice->pid();
  Replies r;
  rig.voice->call("wait", json::Value::object(), std::nullopt, r.add());
  ASSERT_TRUE(rig.waitFor([&] { return rig.requests().size() == 1; }));
  rig.voice.reset();
  EXPECT_NE(::kill(pid, 0), 0);  // reaped
  rig.loop.advance(1000);         // its timers and posts find nobody
  EXPECT_TRUE(r.got.empty());
}

}  // namespace
}  // namespace kelvo::app
