// voice_commands_test.cpp: the page's voice commands against the scripted
// fake voice process: what each sends, replies and pushes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/voice_supervisor.h"
#include "app/services/voice_supervisor_testing.h"

namespace kelvo::app {
namespace {

using testing::Answer;
using testing::VoiceRig;

// A script entry for the fake voice process: the op, what to do on it, and the JSON to send. The
// newline ends the entry, so a test can join several of these into one script.
constexpr const char* kLoaded = "load reply {\"ok\":true,\"seconds\":1}\n";
// neural_engine is in the reply but not in the status object the page gets: status() reads only
// ok, loaded and mic.
constexpr const char* kStatus =
    "status reply {\"ok\":true,\"loaded\":true,\"mic\":\"granted\",\"neural_engine\":false}\n";

// Parses the JSON arguments of a command. Text that does not parse fails the test but still
// returns an empty object, so the caller can go on without touching an empty optional.
json::Value args(const std::string& text) {
  std::optional<json::Value> v = parseJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value::object();
}

// Before any voice use: no process is started, and the object tells what is
// installed.
TEST(VoiceCommands, StatusBeforeAnyUse) {
  struct Row {
    const char* name;
    bool executable;
    bool pack;
    const char* want;
  };
  // The two conditions show up in different fields. Without the pack only needs_download changes
  // and available stays true; without the executable stt, tts and languages go with available,
  // while needs_download stays false because the pack is there.
  const Row rows[] = {
      {"installed", true, true,
       "{\"available\":true,\"stt\":true,\"tts\":true,\"languages\":[\"en\"],"
       "\"needs_download\":false,\"loaded\":false,\"mic\":\"unknown\"}"},
      {"no pack", true, false,
       "{\"available\":true,\"stt\":true,\"tts\":true,\"languages\":[\"en\"],"
       "\"needs_download\":true,\"loaded\":false,\"mic\":\"unknown\"}"},
      {"no executable", false, true,
       "{\"available\":false,\"stt\":false,\"tts\":false,\"languages\":[],"
       "\"needs_download\":false,\"loaded\":false,\"mic\":\"unknown\"}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VoiceRig rig("", row.pack);
    if (!row.executable) rig.make(rig.bin + "/missing");
    Answer a;
    rig.voice->handle("voice.status", json::Value::object(), a.reply());
    ASSERT_EQ(a.calls, 1);  // at once
    EXPECT_EQ(a.text(), row.want);
    EXPECT_EQ(rig.voice->pid(), -1);
    // With no process, toRunning() answers {} itself and sends nothing. No listen or speak is
    // waiting either, so voice.stop and voice.stop_speaking have no event to emit, which the check
    // on rig.events below relies on.
    for (const char* name : {"voice.stop", "voice.cancel", "voice.stop_speaking"}) {
      Answer b;
      rig.voice->handle(name, json::Value::object(), b.reply());
      EXPECT_EQ(b.text(), "{}") << name;
    }
    EXPECT_EQ(rig.voice->pid(), -1);
    EXPECT_TRUE(rig.events.empty());
  }
}

// While a process runs, status asks it (3 s) and takes loaded and mic from
// a successful reply only.
TEST(VoiceCommands, StatusAsksTheRunningProcess) {
  {
    VoiceRig rig(std::string(kStatus) + "microphone reply {\"ok\":true,\"granted\":true}\n");
    Answer mic;
    rig.voice->handle("voice.microphone", json::Value::object(), mic.reply());
    ASSERT_TRUE(rig.waitFor([&] { return mic.calls == 1; }));
    // The ok field is taken off the process's reply before the page sees it; the remaining fields
    // are passed on.
    EXPECT_EQ(mic.text(), "{\"granted\":true}");
    EXPECT_TRUE(rig.requests("load").empty());  // the microphone needs no models

    Answer a;
    rig.voice->handle("voice.status", json::Value::object(), a.reply());
    ASSERT_TRUE(rig.waitFor([&] { return a.calls == 1; }));
    EXPECT_EQ(a.result->find("mic")->as_string(), "granted");
    // No load was sent in this test, so loaded can only be true because status() stored the flag
    // from the process's reply.
    EXPECT_TRUE(a.result->find("loaded")->as_bool(false));
    // The id is 2 because the microphone request before it took id 1; requests of all ops share
    // one counter.
    EXPECT_EQ(jsonString(rig.requests("status").at(0)), "{\"id\":2,\"op\":\"status\"}");
  }

  // A status that gets no answer: timeout after 3 s, "unknown", still running.
  VoiceRig quiet("status silent\n");
  ASSERT_TRUE(quiet.voice->start());
  Answer b;
  quiet.voice->handle("voice.status", json::Value::object(), b.reply());
  // Waits until the process has received the request, and only then moves the clock by the whole
  // limit. The timeout is thus that of a request really sent, and the test does not sleep for 3 s.
  ASSERT_TRUE(quiet.waitFor([&] { return quiet.requests().size() == 1; }));
  quiet.loop.advance(3);
  ASSERT_EQ(b.calls, 1);
  EXPECT_EQ(b.result->find("mic")->as_string(), "unknown");
  EXPECT_FALSE(b.result->find("loaded")->as_bool(true));
  EXPECT_GT(quiet.voice->pid(), 0);
}

// handle() replies {} before it calls prepare(), so neither answer depends on the load. The second
// call finds preparing_ set and returns without an event, so one preparing, one load and one ready
// serve both calls.
TEST(VoiceCommands, PrepareTwiceAndWhenLoaded) {
  VoiceRig rig(std::string(kLoaded) + kStatus);
  Answer a, b;
  rig.voice->handle("voice.prepare", json::Value::object(), a.reply());
  rig.voice->handle("voice.prepare", json::Value::object(), b.reply());
  EXPECT_EQ(a.text(), "{}");  // both at once
  EXPECT_EQ(b.text(), "{}");
  ASSERT_TRUE(rig.waitFor([&] { return rig.events.size() == 2; }));
  EXPECT_EQ(rig.eventTypes(), (std::vector<std::string>{"preparing", "ready"}));
  // The comparison is on the serialized text, so field order counts: the event's own fields come
  // first, then kind and type.
  EXPECT_EQ(jsonString(rig.events[1]),
            "{\"status\":{\"available\":true,\"stt\":true,\"tts\":true,\"languages\":[\"en\"],"
            "\"needs_download\":false,\"loaded\":true,\"mic\":\"granted\"},\"kind\":\"voice\","
            "\"type\":\"ready\"}");
  EXPECT_EQ(rig.requests("load").size(), 1u);

  // Already loaded: preparing, then a status request and ready.
  rig.voice->handle("voice.prepare", json::Value::object(), a.reply());
  ASSERT_TRUE(rig.waitFor([&] { return rig.events.size() == 4; }));
  EXPECT_EQ(rig.eventTypes()[2], "preparing");
  EXPECT_EQ(rig.eventTypes()[3], "ready");
  EXPECT_EQ(rig.requests("load").size(), 1u);
  // One status request for each of the two preparations that ran, made to fill its ready event;
  // the call that was folded into the first added none.
  EXPECT_EQ(rig.requests("status").size(), 2u);
}

// voice.prepare never replies an error: its failures are error events.
TEST(VoiceCommands, PrepareFailures) {
  {
    SCOPED_TRACE("not installed");
    VoiceRig rig("", /*withPack=*/false);
    Answer a;
    rig.voice->handle("voice.prepare", json::Value::object(), a.reply());
    EXPECT_EQ(a.text(), "{}");
    EXPECT_FALSE(a.error);
    // A single event: prepare() checks blocker() before it announces anything, so a refusal is not
    // preceded by preparing.
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(jsonString(rig.events[0]),
              "{\"code\":\"voice_not_installed\",\"message\":\"The voice models are not "
              "installed yet. You can type your answer.\",\"kind\":\"voice\",\"type\":\"error\"}");
  }
  {
    SCOPED_TRACE("load fails");
    VoiceRig rig("load reply {\"ok\":false,\"code\":\"missing\",\"error\":\"x\"}\n");
    Answer a;
    rig.voice->handle("voice.prepare", json::Value::object(), a.reply());
    ASSERT_TRUE(rig.waitFor([&] { return rig.events.size() == 2; }));
    // The code is the one the process sent, but its error text "x" is replaced by a message meant
    // for the page. Index 1 because preparing came first.
    EXPECT_EQ(jsonString(rig.events[1]),
              "{\"code\":\"missing\",\"message\":\"Kelvo could not load the voice models. You "
              "can type your answer.\",\"kind\":\"voice\",\"type\":\"error\"}");
    // Preparing is over: the next prepare reports again.
    rig.voice->handle("voice.prepare", json::Value::object(), a.reply());
    // Four events are preparing and error twice over. Were preparing_ left set after a failed
    // load, the second call would return silently and the count would stay at 2.
    ASSERT_TRUE(rig.waitFor([&] { return rig.events.size() == 4; }));
  }
}

// A stop before the models are loaded drops the waiting listen: no listen op
// is sent and the listen is answered cancelled when the load ends.
TEST(VoiceCommands, ListenStoppedWhileLoading) {
  {
    VoiceRig rig(kLoaded);
    Answer listen, stop;
    rig.voice->handle("voice.listen", args("{\"language\":\"en\"}"), listen.reply());
    // Called before waitFor gives the load reply a chance to be handled, so the listen is still
    // waiting under its token.
    rig.voice->handle("voice.stop", json::Value::object(), stop.reply());
    EXPECT_EQ(stop.text(), "{}");
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(jsonString(rig.events[0]),
              "{\"code\":\"stopped\",\"message\":\"Stopped before the microphone opened.\","
              "\"kind\":\"voice\",\"type\":\"error\"}");
    ASSERT_TRUE(rig.waitFor([&] { return listen.calls == 1; }));
    // stop() emptied queuedListen_, so when the load ends the callback in whenLoaded() no longer
    // finds its own token there and answers cancelled instead of forwarding.
    EXPECT_EQ(listen.text(), "{\"cancelled\":true}");
    EXPECT_TRUE(rig.requests("listen").empty());
    EXPECT_TRUE(rig.requests("stop").empty());
  }

  // voice.cancel drops a waiting listen too, without an event.
  VoiceRig other(kLoaded);
  Answer l2, c2;
  other.voice->handle("voice.listen", json::Value::object(), l2.reply());
  // Clears the same token as voice.stop does, then goes through toRunning(), which sees the load
  // in progress and answers {} without sending.
  other.voice->handle("voice.cancel", json::Value::object(), c2.reply());
  EXPECT_EQ(c2.text(), "{}");
  ASSERT_TRUE(other.waitFor([&] { return l2.calls == 1; }));
  EXPECT_EQ(l2.text(), "{\"cancelled\":true}");
  EXPECT_TRUE(other.events.empty());
  EXPECT_TRUE(other.requests("listen").empty());
  EXPECT_TRUE(other.requests("cancel").empty());  // sent nothing while loading
}

// Covers two kinds of failed reply: listen fails with a code and message of its own, which reach
// the page unchanged, and stop fails with neither, so the page gets a general code and message.
TEST(VoiceCommands, ListenForwardsAndTranslatesFailures) {
  VoiceRig rig(std::string(kLoaded) +
               "listen reply {\"ok\":false,\"code\":\"mic_denied\",\"error\":\"Kelvo is not "
               "allowed to use the microphone.\"}\n"
               "stop reply {\"ok\":false}\n");
  Answer a;
  // "de" is not among the supported languages, yet listen() passes it on as given; only speak()
  // checks the language against the list.
  rig.voice->handle("voice.listen", args("{\"language\":\"de\"}"), a.reply());
  ASSERT_TRUE(rig.waitFor([&] { return a.calls == 1; }));
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->code, "mic_denied");
  EXPECT_EQ(a.error->message, "Kelvo is not allowed to use the microphone.");
  EXPECT_TRUE(rig.logged("voice listen failed: mic_denied Kelvo is not allowed to use the "
                         "microphone."));
  // The fields of the command come before id and op. The id is 2 because the load request was 1.
  EXPECT_EQ(jsonString(rig.requests("listen").at(0)),
            "{\"language\":\"de\",\"id\":2,\"op\":\"listen\"}");

  Answer s;
  rig.voice->handle("voice.stop", json::Value::object(), s.reply());
  ASSERT_TRUE(rig.waitFor([&] { return s.calls == 1; }));
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->code, "voice");
  EXPECT_EQ(s.error->message, "Voice reported a problem. You can type your answer.");
  // The two spaces at the end stand around an empty code and an empty message: the log holds what
  // the process sent, not the replacement texts the page gets.
  EXPECT_TRUE(rig.logged("voice stop failed:  "));
}

// Only the newest waiting speak goes on.
TEST(VoiceCommands, TwoSpeaksWhileLoading) {
  VoiceRig rig(kLoaded);
  Answer first, second;
  rig.voice->handle("voice.speak", args("{\"text\":\"one\"}"), first.reply());
  // Puts a new token in queuedSpeak_ over the first one. When the load ends, the first request
  // finds a token that is not its own and is answered cancelled; the second finds its own and is
  // forwarded.
  rig.voice->handle("voice.speak", args("{\"text\":\"two\"}"), second.reply());
  ASSERT_TRUE(rig.waitFor([&] { return first.calls == 1 && second.calls == 1; }));
  EXPECT_EQ(first.text(), "{\"cancelled\":true}");
  // The script has no speak entry, and the fake answers such an op with plain success, which
  // reaches the page as {}.
  EXPECT_EQ(second.text(), "{}");
  const std::vector<json::Value> speaks = rig.requests("speak");
  ASSERT_EQ(speaks.size(), 1u);
  EXPECT_EQ(speaks[0]["text"].as_string(), "two");
}

// What voice.speak checks, in order, and what it sends.
TEST(VoiceCommands, SpeakArguments) {
  struct Row {
    const char* args;
    const char* error;  // code, or null
    const char* sent;   // the speak request without id and op
  };
  // The language is cut to two characters and lowercased before the lookup, so "EN-gb" passes as
  // "en" while "fr" is refused; an empty or non-string language is not checked, and none is ever
  // sent. The no-break and ideographic spaces are Unicode white space, so a text of only these
  // trims to nothing. A missing or empty voice becomes the default. A speed that is not a number
  // is dropped, and append is sent only when it is the boolean true.
  const Row rows[] = {
      {"{\"text\":\"  \\n\\t \"}", "empty", nullptr},
      {"{}", "empty", nullptr},
      {"{\"text\":7}", "empty", nullptr},
      {"{\"text\":\"\\u00a0\\u3000\"}", "empty", nullptr},
      {"{\"text\":\"hi\",\"language\":\"fr\"}", "no_voice", nullptr},
      {"{\"text\":\" \",\"language\":\"fr\"}", "empty", nullptr},  // text is checked first
      {"{\"text\":\"\\u00a0 Hello there \\n\",\"language\":\"EN-gb\"}", nullptr,
       "{\"text\":\"Hello there\",\"voice\":\"af_sky\"}"},
      {"{\"text\":\"hi\",\"language\":\"en\",\"voice\":\"\"}", nullptr,
       "{\"text\":\"hi\",\"voice\":\"af_sky\"}"},
      {"{\"text\":\"hi\",\"language\":\"\",\"voice\":\"bf_emma\",\"speed\":1.25,\"append\":true}",
       nullptr, "{\"text\":\"hi\",\"voice\":\"bf_emma\",\"speed\":1.25,\"append\":true}"},
      {"{\"text\":\"hi\",\"language\":5,\"speed\":\"fast\",\"append\":\"true\"}", nullptr,
       "{\"text\":\"hi\",\"voice\":\"af_sky\"}"},
      {"{\"text\":\"hi\",\"append\":false,\"speed\":2}", nullptr,
       "{\"text\":\"hi\",\"voice\":\"af_sky\",\"speed\":2}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    VoiceRig rig(kLoaded);
    Answer a;
    rig.voice->handle("voice.speak", args(row.args), a.reply());
    if (row.error != nullptr) {
      ASSERT_EQ(a.calls, 1);  // at once, nothing started
      ASSERT_TRUE(a.error);
      EXPECT_EQ(a.error->code, row.error);
      EXPECT_EQ(rig.voice->pid(), -1);
      // A refused speak sends no request, so there is nothing to compare.
      continue;
    }
    ASSERT_TRUE(rig.waitFor([&] { return a.calls == 1; }));
    EXPECT_EQ(a.text(), "{}");
    json::Value sent = rig.requests("speak").at(0);
    // Copies the request without id and op, in its original order, since the comparison with
    // row.sent is on text and depends on that order.
    json::Value bare = json::Value::object();
    for (const json::Member& m : sent.members()) {
      if (m.first != "id" && m.first != "op") bare.set(m.first, m.second);
    }
    EXPECT_EQ(jsonString(bare), row.sent);
  }
  // The table compares codes only; the messages are checked here. Both refusals are replied within
  // handle(), so there is no need to wait.
  VoiceRig rig(kLoaded);
  Answer a;
  rig.voice->handle("voice.speak", args("{\"text\":\" \"}"), a.reply());
  EXPECT_EQ(a.error->message, "There is nothing to read aloud.");
  rig.voice->handle("voice.speak", args("{\"text\":\"a\",\"language\":\"de\"}"), a.reply());
  EXPECT_EQ(a.error->message, "Kelvo has no voice for this language yet.");
}

// First a speak still waiting for the models is stopped, then the command is given again with the
// process running and loaded. Only the first case emits an event from stopSpeaking(), and only the
// second sends a request.
TEST(VoiceCommands, StopSpeaking) {
  VoiceRig rig(kLoaded);
  Answer speak, stop;
  rig.voice->handle("voice.speak", args("{\"text\":\"one\"}"), speak.reply());
  rig.voice->handle("voice.stop_speaking", json::Value::object(), stop.reply());
  EXPECT_EQ(stop.text(), "{}");
  ASSERT_EQ(rig.events.size(), 1u);
  EXPECT_EQ(jsonString(rig.events[0]), "{\"on\":false,\"kind\":\"voice\",\"type\":\"speaking\"}");
  ASSERT_TRUE(rig.waitFor([&] { return speak.calls == 1; }));
  EXPECT_EQ(speak.text(), "{\"cancelled\":true}");
  EXPECT_TRUE(rig.requests("speak").empty());

  // Loaded and running: forwarded.
  Answer again;
  // The load went on to its end although the speak that asked for it was dropped, so toRunning()
  // now finds a process and no load in progress.
  rig.voice->handle("voice.stop_speaking", json::Value::object(), again.reply());
  ASSERT_TRUE(rig.waitFor([&] { return again.calls == 1; }));
  EXPECT_EQ(rig.requests("stop_speaking").size(), 1u);
  // Still the one event from before: queuedSpeak_ is empty this time, so stopSpeaking() does not
  // report speaking as off again.
  EXPECT_EQ(rig.events.size(), 1u);
}

TEST(VoiceCommands, RefusalsAndUnknownCalls) {
  VoiceRig rig("");
  Answer a;
  rig.voice->handle("voice.sing", json::Value::object(), a.reply());
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->code, "unknown_call");
  EXPECT_EQ(a.error->message, "Unknown call voice.sing");

  // After quit nothing starts: the commands that need the process say so.
  rig.voice->shutdown();
  for (const char* name : {"voice.microphone", "voice.listen", "voice.speak"}) {
    Answer b;
    // The text keeps voice.speak from being refused as empty; the other two commands do not read
    // it.
    rig.voice->handle(name, args("{\"text\":\"hi\"}"), b.reply());
    ASSERT_EQ(b.calls, 1) << name;
    ASSERT_TRUE(b.error) << name;
    EXPECT_EQ(b.error->code, "voice_unavailable");
    EXPECT_EQ(b.error->message, "Voice could not be started. You can type your answer.");
  }
  EXPECT_EQ(rig.voice->pid(), -1);

  VoiceRig none("", /*withPack=*/false);
  for (const char* name : {"voice.listen", "voice.speak"}) {
    Answer b;
    none.voice->handle(name, args("{\"text\":\"hi\"}"), b.reply());
    // With value_or a missing error compares as an empty code and fails the check, where reading
    // the empty optional would be undefined.
    EXPECT_EQ(b.error.value_or(AppError("", "")).code, "voice_not_installed") << name;
  }
  // The microphone needs no models, but the blocker still applies.
  Answer m;
  none.voice->handle("voice.microphone", json::Value::object(), m.reply());
  EXPECT_EQ(m.error.value_or(AppError("", "")).code, "voice_not_installed");
}

// A crash while listening with the listen request answered already: the page
// gets the error event; the next listen starts a new process and loads again.
TEST(VoiceCommands, CrashWhileListeningThenListenAgain) {
  // The script has listen push its event before its reply, so the page is listening with no
  // request open; the stop then makes the process exit instead of answering.
  VoiceRig rig(std::string(kLoaded) +
               "listen event {\"event\":\"listening\",\"active\":true}\n"
               "listen reply {\"ok\":true}\n"
               "stop exit 1\n");
  Answer listen;
  rig.voice->handle("voice.listen", json::Value::object(), listen.reply());
  ASSERT_TRUE(rig.waitFor([&] { return listen.calls == 1; }));
  const int first = rig.voice->pid();
  Answer stop;
  rig.voice->handle("voice.stop", json::Value::object(), stop.reply());
  ASSERT_TRUE(rig.waitForExit());
  ASSERT_TRUE(stop.error);
  // The stop request was open when the process exited, so it is answered with an error rather than
  // left without a reply.
  EXPECT_EQ(stop.error->code, "voice_stopped");
  EXPECT_EQ(rig.eventTypes(), (std::vector<std::string>{"listening", "error"}));

  Answer again;
  rig.voice->handle("voice.listen", json::Value::object(), again.reply());
  ASSERT_TRUE(rig.waitFor([&] { return again.calls == 1; }));
  EXPECT_EQ(again.text(), "{}");
  EXPECT_NE(rig.voice->pid(), first);
  // The new process has no models in memory, so the loaded state must not outlive the old one;
  // otherwise listen would be sent with no load before it. The count covers both processes.
  EXPECT_EQ(rig.requests("load").size(), 2u);
}

}  // namespace
}  // namespace kelvo::app
