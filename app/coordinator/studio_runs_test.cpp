// studio_runs_test.cpp: studio and meeting operations on the fake engine
// (its request log shows what was sent; the test hands in the engine's
// events): the request, the busy rules against chat turns and each other,
// the three ways a stop ends, the failures the page sees, an engine that
// dies under an operation.
#include <signal.h>

#include <gtest/gtest.h>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_testing.h"
#include "app/services/json_text.h"

namespace kelvo::app {
namespace {

using State = EngineSupervisor::State;
using testing::Answer;
using testing::event;
using testing::Faked;
using testing::Rig;
using testing::runArgs;
using testing::sendIn;
using testing::until;

constexpr const char* kWritingBusy =
    "Kelvo is busy in Writing studio. Wait for it to finish (or stop it), then try again.";
constexpr const char* kMeetingBusy =
    "Kelvo is busy in Meeting prep. Wait for it to finish (or stop it), then try again.";

// studio.run's run, or "" (the error's code in `code`).
std::string started(Rig& rig, const std::string& args, std::string* code = nullptr) {
  const Answer a = rig.call("studio.run", args);
  if (code != nullptr) *code = a.code();
  return a.result ? (*a.result)["run"].as_string("") : "";
}

// A request as the engine got it, without the frame's id and command.
json::Value fieldsOf(const json::Value& request) {
  json::Value out = json::Value::object();
  for (const auto& [key, value] : request.members()) {
    if (key != "id" && key != "cmd") out.set(key, value);
  }
  return out;
}

// The `ev` objects of the studio page events of `run`.
std::vector<json::Value> studioEvents(Rig& rig, const std::string& run) {
  std::vector<json::Value> out;
  for (const json::Value& e : rig.page->events("studio")) {
    if (e["run"].as_string("") == run) out.push_back(e["ev"]);
  }
  return out;
}

TEST(StudioRuns, TheRequestCarriesTheOperationItsVoicesAndTheGivenFields) {
  Faked f(R"({"mock": true, "lang": "de"})");
  Rig& rig = f.rig;
  const struct {
    const char* args;
    const char* context;  // kept in the record, not sent
    const char* sent;     // the request after run, op and language
  } rows[] = {
      {R"({"op":"compose","brief":"A note","document":null,"max_edits":3,"extra":1})", "studio",
       R"("voices":[],"brief":"A note","max_edits":3)"},
      {R"({"op":"combine","voices":[{"id":"a"}],"drafts":["one","two"],"context":"meet"})",
       "meet", R"("drafts":["one","two"])"},
      {R"({"op":"react","voices":[{"id":"v1","name":"CFO","instruction":""}],"brief":"Q3"})",
       "meet", R"("voices":[{"id":"v1","name":"CFO","instruction":""}],"brief":"Q3")"},
      {R"({"op":"rewrite","voices":"all","context":"notes","instruction":"Shorter","check":true,)"
       R"("after":"z","before":"y","target":{"from":1},"length":"short","max_tokens":90,)"
       R"("document":"D","drafts":[],"brief":"B","max_edits":0})",
       "notes",
       R"("voices":[],"brief":"B","document":"D","before":"y","after":"z","target":{"from":1},)"
       R"("length":"short","max_tokens":90,"max_edits":0,"check":true,"drafts":[],)"
       R"("instruction":"Shorter")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    const std::size_t before = rig.requests("studio").size();
    const std::string run = started(rig, row.args);
    ASSERT_FALSE(run.empty());
    ASSERT_TRUE(rig.core->studio().has_value());
    EXPECT_EQ(rig.core->studio()->context, row.context);
    ASSERT_TRUE(rig.waitState(State::busy));
    f.sync();
    ASSERT_EQ(rig.requests("studio").size(), before + 1);
    const json::Value op = event(row.args)["op"];
    EXPECT_EQ(jsonString(fieldsOf(rig.requests("studio").back())),
              R"({"run":")" + run + R"(","op":")" + op.as_string() + R"(","language":"de",)" +
                  row.sent + "}");
    // The engine's final event ends it: ready again, the next one accepted.
    f.ev(run, R"({"type":"studio.result","document":"done"})");
    EXPECT_FALSE(rig.core->studio().has_value());
    EXPECT_EQ(rig.core->engine().state(), State::ready);
    EXPECT_TRUE(rig.core->idleTimerArmed());
  }
}

TEST(StudioRuns, OneOperationAtATimeAndNeverBesideAChatTurn) {
  Faked f;
  Rig& rig = f.rig;
  std::string code;
  for (const char* args : {R"({"op":"write"})", R"({})", R"({"op":5})", R"({"op":"Compose"})"}) {
    const Answer a = rig.call("studio.run", args);
    EXPECT_EQ(a.code(), "bad_request") << args;
    EXPECT_EQ(a.message(), "Unknown studio operation.") << args;
  }

  // A chat answer in progress keeps the studio out.
  testing::Sent turn = f.turn("A question");
  const Answer during = rig.call("studio.run", R"({"op":"compose"})");
  EXPECT_EQ(during.code(), "busy");
  EXPECT_EQ(during.message(),
            "Kelvo is answering in a chat. Wait for it to finish (or stop it), then try again.");
  f.ev(turn.run, R"({"type":"result","mode":"deliberation","answer":"A"})");
  ASSERT_EQ(rig.core->keptRun().value_or(""), turn.run);

  // A meeting (react, no context) names Meeting prep; a compose Writing studio.
  const struct {
    const char* args;
    const char* busy;
  } rows[] = {{R"({"op":"react","brief":"b"})", kMeetingBusy},
              {R"({"op":"compose","brief":"b"})", kWritingBusy},
              {R"({"op":"react","context":"studio"})", kWritingBusy}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    const std::string run = started(rig, row.args);
    ASSERT_FALSE(run.empty());
    EXPECT_FALSE(rig.core->keptRun().has_value());
    const Answer chat = sendIn(rig, f.conv, "Meanwhile?").answer;
    EXPECT_EQ(chat.code(), "busy");
    EXPECT_EQ(chat.message(), row.busy);
    EXPECT_EQ(rig.call("run.think_deeper", runArgs(turn.run)).message(), row.busy);
    const Answer second = rig.call("studio.run", R"({"op":"critique"})");
    EXPECT_EQ(second.code(), "busy");
    EXPECT_EQ(second.message(), row.busy);
    // Events of the operation are relayed as they come; others' are not.
    f.ev(run, R"({"type":"studio.delta","id":1,"text":"Dear"})");
    f.ev("other", R"({"type":"studio.delta","id":1,"text":"x"})");
    f.ev(run, R"({"type":"studio.result"})");
    rig.flush();
    const std::vector<json::Value> evs = studioEvents(rig, run);
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0]["text"].as_string(""), "Dear");
    EXPECT_EQ(evs[1]["type"].as_string(""), "studio.result");
  }
  EXPECT_TRUE(studioEvents(rig, "other").empty());
  // Free again: a chat turn goes.
  EXPECT_EQ(sendIn(rig, f.conv, "Now?").answer.code(), "");
}

TEST(StudioRuns, AStopBeforeSendingSendsNothing) {
  Faked f(R"({"mock": true})", false);  // the model is still loading
  Rig& rig = f.rig;
  const std::string run = started(rig, R"({"op":"compose","brief":"b"})");
  ASSERT_FALSE(run.empty());
  EXPECT_FALSE(rig.core->studio()->sent);
  // Another run's stop does nothing; "" names the one in progress.
  EXPECT_EQ(rig.call("studio.stop", runArgs("another")).text(), "{}");
  EXPECT_TRUE(rig.core->studio().has_value());
  EXPECT_EQ(rig.call("studio.stop", "{}").text(), "{}");
  EXPECT_FALSE(rig.core->studio().has_value());
  f.done();  // the load completes: the operation is not sent after its stop
  rig.loop.runPending();
  f.sync();
  EXPECT_TRUE(rig.requests("studio").empty());
  EXPECT_TRUE(rig.requests("stop").empty());
  EXPECT_EQ(rig.core->engine().state(), State::ready);
  rig.flush();
  const std::vector<json::Value> evs = studioEvents(rig, run);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["type"].as_string(""), "stopped");
  EXPECT_EQ(jsonString(evs[0]["branches"]), "[]");
  EXPECT_TRUE(evs[0]["t"].is_number());
}

TEST(StudioRuns, AStopTheEngineDoesNotConfirmRestartsItAfterOneSecond) {
  Faked f;
  Rig& rig = f.rig;
  const std::string run = started(rig, R"({"op":"react","brief":"b"})");
  ASSERT_TRUE(rig.waitState(State::busy));
  const std::int64_t generation = rig.core->engine().generation();
  EXPECT_EQ(rig.call("studio.stop", runArgs(run)).text(), "{}");
  f.sync();
  ASSERT_EQ(rig.requests("stop").size(), 1u);
  EXPECT_EQ(jsonString(fieldsOf(rig.requests("stop")[0])), R"({"run":")" + run + R"("})");
  rig.elapse(0.9);
  EXPECT_TRUE(rig.core->studio().has_value());
  rig.elapse(0.2);
  EXPECT_FALSE(rig.core->studio().has_value());
  EXPECT_TRUE(rig.logged("studio stop not confirmed within 1 s; restarting the engine"));
  EXPECT_FALSE(rig.core->loadedModel().has_value());
  ASSERT_TRUE(rig.waitRestarted(generation));
  rig.flush();
  // Only the application's `stopped`: the restart finds no operation to fail.
  const std::vector<json::Value> evs = studioEvents(rig, run);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["type"].as_string(""), "stopped");
  EXPECT_EQ(jsonString(evs[0]["branches"]), "[]");

  // A stop the engine confirms in time restarts nothing.
  f.done();
  const std::string next = started(rig, R"({"op":"compose","brief":"b"})");
  ASSERT_TRUE(rig.waitState(State::busy));
  const std::int64_t now = rig.core->engine().generation();
  rig.call("studio.stop", "{}");
  f.ev(next, R"({"type":"stopped","branches":[{"id":1}]})");
  EXPECT_FALSE(rig.core->studio().has_value());
  EXPECT_EQ(rig.core->engine().state(), State::ready);
  rig.elapse(1.5);
  EXPECT_EQ(rig.core->engine().generation(), now);
}

TEST(StudioRuns, FailuresReachThePageAsStudioErrors) {
  {
    // The engine refuses the request.
    Faked f(R"({"mock": true})", true, "studio");
    Rig& rig = f.rig;
    const std::string run = started(rig, R"({"op":"compose"})");
    ASSERT_TRUE(until(rig, [&] { return !rig.core->studio().has_value(); }));
    EXPECT_EQ(rig.core->engine().state(), State::ready);
    EXPECT_TRUE(rig.core->idleTimerArmed());
    const std::vector<json::Value> evs = studioEvents(rig, run);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(jsonString(fieldsOf(evs[0])),
              R"({"type":"error","run":")" + run +
                  R"(","code":"bad_request","message":"studio refused","stage":"studio","t":)" +
                  jsonString(evs[0]["t"]) + "}");
  }
  {
    // The model cannot be loaded.
    Faked f(R"({"mock": true})", false);
    Rig& rig = f.rig;
    const std::string run = started(rig, R"({"op":"critique","document":"d"})");
    rig.core->engineEvent(event(R"({"type":"load.error","code":"no_room","message":"Too big."})"));
    ASSERT_TRUE(until(rig, [&] { return !rig.core->studio().has_value(); }));
    f.sync();
    EXPECT_TRUE(rig.requests("studio").empty());
    const std::vector<json::Value> evs = studioEvents(rig, run);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["type"].as_string(""), "error");
    EXPECT_EQ(evs[0]["stage"].as_string(""), "studio");
    EXPECT_FALSE(evs[0]["code"].as_string("").empty());
  }
}

TEST(StudioRuns, AnEngineThatEndsUnderAnOperationFailsItWithAReassurance) {
  const struct {
    const char* args;
    const char* message;
  } rows[] = {{R"({"op":"react","brief":"Board"})",
               "The engine restarted. Your meeting prep is safe."},
              {R"({"op":"continue","document":"D"})",
               "The engine restarted. Your document is safe."}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args);
    Faked f;
    Rig& rig = f.rig;
    const std::string run = started(rig, row.args);
    ASSERT_TRUE(rig.waitState(State::busy));
    ::kill(rig.core->engine().pid(), SIGKILL);
    ASSERT_TRUE(until(rig, [&] { return !rig.core->studio().has_value(); }));
    rig.flush();
    const std::vector<json::Value> evs = studioEvents(rig, run);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["type"].as_string(""), "error");
    EXPECT_EQ(evs[0]["code"].as_string(""), "engine_restarted");
    EXPECT_EQ(evs[0]["stage"].as_string(""), "studio");
    EXPECT_EQ(evs[0]["message"].as_string(""), row.message);
    // The restarted engine takes the next operation.
    rig.loop.advance(EngineSupervisor::restartDelay);
    ASSERT_TRUE(rig.waitState(State::loading));
    f.done();
    EXPECT_FALSE(started(rig, R"({"op":"compose"})").empty());
    EXPECT_TRUE(rig.waitState(State::busy));
  }
}

}  // namespace
}  // namespace kelvo::app
