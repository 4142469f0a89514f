// chat_turns_test.cpp: chat turns from chat.send to the stored answer.
//
// Against the real `kelvo-engine --mock`: a whole turn (stored answer,
// deliberation row, recording replayed identically by `kelvo-engine
// verify`), a reconverge that adds a second version, the judge's verdict in
// the store. Against the engine supervisor's fake engine (every reply "ok",
// no events of its own; the test hands the run's events in): the request's
// keys, the routing of a run's events, an unconfirmed stop, judge and
// learning refusals. And the pure rules: answers cleaned, history, titles.
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/coordinator/attachments/attached_files.h"
#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_testing.h"

namespace kelvo::app {
namespace {

using State = EngineSupervisor::State;
using testing::Answer;
using testing::event;
using testing::Faked;
using testing::newConversation;
using testing::Rig;
using testing::runArgs;
using testing::sendIn;
using testing::Sent;
using testing::until;

// A missing row reads as "gone", so a wait for "not running" also ends when the message has
// vanished; the tests therefore check the final status again after such a wait.
std::string messageStatus(Rig& rig, const std::string& id) {
  const std::optional<Store::Row> m = rig.core->store().message(id);
  return m ? (*m)["status"].as_string("") : "gone";
}

// The run events the page received for `run`, by type.
std::vector<std::string> runTypes(Rig& rig, const std::string& run) {
  // Only events already delivered to the page are seen. Run events are pushed in batches, so a
  // test that needs the last ones calls rig.flush() first. The run id is on the outer object, the
  // type inside its "ev".
  std::vector<std::string> out;
  for (const json::Value& ev : rig.page->events("run")) {
    if (ev["run"].as_string("") == run) out.push_back(ev["ev"]["type"].as_string(""));
  }
  return out;
}

// ---- the real mock engine ------------------------------------------------------------

struct Mocked {
  // The page is made ready before the core starts, and the constructor returns only after the wait
  // for a ready engine. The check is an EXPECT because gtest's ASSERT macros return from the
  // function and cannot be used in a constructor.
  explicit Mocked(const std::string& settings = R"({"mock": true})")
      : rig(testing::options(testing::realEngine(), settings)) {
    rig.page->ready();
    rig.core->start();
    EXPECT_TRUE(rig.waitState(State::ready));
  }
  Rig rig;
};

// Runs the engine's own verifier on a recording, appending its output to `out` with stderr folded
// in, so a failed check can print the whole story. Returns the exit code, or -1 when the pipe
// cannot be opened or the process did not exit normally, for example when a signal ended it.
int runVerify(const std::string& recording, std::string& out) {
  const std::string command =
      testing::realEngine() + " verify --mock '" + recording + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // pclose waits for the child and yields its wait status. The loop above has read to end of file
  // by then, so the verifier could write everything before its pipe is closed.
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Follows one turn through each place it leaves a trace: the reply to the page, the message row,
// the pushed events, the deliberation row and the recording. The final state is checked only after
// the message has left "running", since the mock engine works in its own process and time.
TEST(ChatTurns, ATurnOnTheMockEngineIsStoredRecordedAndReplaysIdentically) {
  // No judge: its outcome would join the recording at a time of its own.
  Mocked m(R"({"mock": true, "judge": "off"})");
  Rig& rig = m.rig;
  const std::string conv = newConversation(rig);
  Sent s = sendIn(rig, conv, "  What is a good name for a cat?\n");
  ASSERT_EQ(s.answer.code(), "") << s.answer.message();
  const json::Value& reply = *s.answer.result;
  // The question is stored trimmed: the two leading spaces and the trailing line feed sent above
  // are gone.
  EXPECT_EQ(reply["user_message"]["content"].as_string(""), "What is a good name for a cat?");
  EXPECT_EQ(reply["message"]["status"].as_string(""), "running");
  EXPECT_EQ(reply["message"]["run"].as_string(""), s.run);
  ASSERT_TRUE(until(rig, [&] { return messageStatus(rig, s.message) != "running"; }));
  EXPECT_EQ(messageStatus(rig, s.message), "done");
  EXPECT_TRUE(rig.core->runs().empty());
  rig.flush();  // the batch of the run's last events

  // The answer stored is the result's, cleaned; the page saw the stream,
  // the result and the final row.
  json::Value result;
  // Every run event pushed so far must carry the conversation and message ids, since the page
  // needs both to place it. The result is picked out on the way for the comparisons below.
  for (const json::Value& ev : rig.page->events("run")) {
    if (ev["ev"]["type"].as_string("") == "result") result = ev["ev"];
    EXPECT_EQ(ev["conv"].as_string(""), conv);
    EXPECT_EQ(ev["message_id"].as_string(""), s.message);
  }
  ASSERT_TRUE(result.is_object());
  const Store::Row row = *rig.core->store().message(s.message);
  // The expected text is computed with the same cleaning function, so this proves that the
  // result's answer was stored, not how cleaning works; CleanAnswerDropsTheTags covers that. The
  // next check keeps two empty strings from passing as equal.
  EXPECT_EQ(row["content"].as_string(""), Coordinator::cleanAnswer(result["answer"].as_string("")));
  EXPECT_FALSE(row["content"].as_string("").empty());
  const std::vector<json::Value> rows = rig.page->events("message");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()["message"]["status"].as_string(""), "done");
  EXPECT_EQ((*rig.core->store().conversation(conv))["title"].as_string(""),
            "What is a good name for a cat?");

  // The deliberation row is finished from the result, and the engine is
  // ready again with the run kept for follow-ups.
  const Store::Rows d = rig.core->store().query(
      "SELECT mode, recording, total_s FROM deliberations WHERE run = ?", {s.run});
  ASSERT_EQ(d.size(), 1u);
  // The two fallbacks differ on purpose: if the mode were missing on both sides, "" and "?" would
  // still not match.
  EXPECT_EQ(d[0]["mode"].as_string(""), result["mode"].as_string("?"));
  EXPECT_EQ(d[0]["recording"].as_string(""), rig.core->recordingURL(s.run));
  EXPECT_TRUE(d[0]["total_s"].is_number());
  EXPECT_EQ(rig.core->engine().state(), State::ready);
  // The mock may answer directly, and a direct answer leaves no run to follow up, so the kept run
  // is checked only for a deliberation.
  if (result["mode"].as_string("") == "deliberation") {
    EXPECT_EQ(rig.core->keptRun().value_or(""), s.run);
  }

  // The recording holds every event of the run, in order, and replays.
  const json::Value recorded = Coordinator::readRecording(rig.core->recordingURL(s.run));
  // (the page got the text deltas merged, the recording has each one)
  const auto whole = [](std::vector<std::string> types) {
    // remove_if moves the types to keep to the front and erase cuts off the rest, so the order of
    // the others survives. With the deltas gone, both lists must match one for one.
    types.erase(std::remove_if(types.begin(), types.end(),
                               [](const std::string& t) { return t.find(".delta") != std::string::npos; }),
                types.end());
    return types;
  };
  std::vector<std::string> recordedTypes;
  for (const json::Value& e : recorded.items()) recordedTypes.push_back(e["type"].as_string(""));
  EXPECT_EQ(whole(recordedTypes), whole(runTypes(rig, s.run)));
  // Merging can only lower the number of events, so the recording has at least as many as the page
  // received.
  EXPECT_GE(recordedTypes.size(), runTypes(rig, s.run).size());
  EXPECT_EQ(recorded[recorded.size() - 1]["type"].as_string(""), "result");
  // The page's way of reading a recording must give the same events in the same order as reading
  // the file directly; comparing the serialized text also covers the key order.
  EXPECT_EQ(jsonString(rig.call("run.recording", runArgs(s.run)).result.value()["events"]),
            jsonString(recorded));
  std::string out;
  // The exit code alone could be 0 for a recording with nothing to replay, so the text of the
  // first replay is checked as well.
  EXPECT_EQ(runVerify(rig.core->recordingURL(s.run), out), 0) << out;
  EXPECT_NE(out.find("replay 1: identical"), std::string::npos) << out;

  // A second turn sends the first exchange as history.
  Sent again = sendIn(rig, conv, "And for a dog?");
  ASSERT_TRUE(until(rig, [&] { return messageStatus(rig, again.message) != "running"; }));
  const Store::Rows all = rig.core->store().messages(conv);
  // Two questions and two answers, in the order they were stored; index 2 is the second question.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2]["content"].as_string(""), "And for a dog?");
  EXPECT_EQ(messageStatus(rig, again.message), "done");
}

// Follow-ups work on a finished deliberation that the engine still keeps. Each one adds a new
// message row with the next version number under the same run id, so the tests tell the versions
// apart by message id, not by run.
TEST(ChatTurns, ReconvergeAddsASecondVersionAndThinkDeeperAThird) {
  Mocked m;
  Rig& rig = m.rig;
  const std::string conv = newConversation(rig);
  Sent s = sendIn(rig, conv, "Compare two ways to learn a language.", R"({"effort":"deep"})");
  ASSERT_TRUE(until(rig, [&] { return messageStatus(rig, s.message) != "running"; }));
  // Both follow-ups below need the kept run. If the mock had answered directly there would be
  // none, so the test stops here with a clear message instead of failing later.
  ASSERT_EQ(rig.core->keptRun().value_or(""), s.run) << "the mock answered directly";
  // The number of recorded events before the follow-up, compared afterwards to show that the same
  // file grew.
  const std::size_t before = Coordinator::readRecording(rig.core->recordingURL(s.run)).size();

  json::Value line = event(R"({"line":"1"})");
  line.set("run", s.run);
  const Answer r = rig.call("run.reconverge", line);
  ASSERT_EQ(r.code(), "") << r.message();
  const json::Value second = (*r.result)["message"];
  EXPECT_EQ(second["version"].as_int(0), 2);
  // The new version points to the first answer as its parent but keeps that answer's run id.
  EXPECT_EQ(second["parent"].as_string(""), s.message);
  EXPECT_EQ(second["kind"].as_string(""), "reconverge");
  EXPECT_EQ(second["run"].as_string(""), s.run);
  json::Value again = json::Value::object();
  again.set("run", s.run);
  const std::string id = second["id"].as_string("");
  // While it runs, a new turn and another follow-up are refused. (On a
  // loaded machine the mock can finish before the reply is read.)
  if (messageStatus(rig, id) == "running") {
    EXPECT_EQ(rig.core->followUps().at(s.run), "reconverge");
    EXPECT_EQ(sendIn(rig, conv, "x").answer.code(), "busy");
    EXPECT_EQ(rig.call("run.think_deeper", again).message(), "This deliberation is still running.");
  }
  ASSERT_TRUE(until(rig, [&] { return messageStatus(rig, id) != "running"; }));
  EXPECT_EQ(messageStatus(rig, id), "done");
  // The entry for the run must be gone once the follow-up ends, or think_deeper below would be
  // refused as still running.
  EXPECT_TRUE(rig.core->followUps().empty());
  // Its events went into the first answer's recording.
  EXPECT_GT(Coordinator::readRecording(rig.core->recordingURL(s.run)).size(), before);

  const Answer deeper = rig.call("run.think_deeper", again);
  ASSERT_EQ(deeper.code(), "") << deeper.message();
  EXPECT_EQ((*deeper.result)["message"]["version"].as_int(0), 3);
  EXPECT_EQ((*deeper.result)["message"]["kind"].as_string(""), "think_deeper");
  const std::string third = (*deeper.result)["message"]["id"].as_string("");
  ASSERT_TRUE(until(rig, [&] { return messageStatus(rig, third) != "running"; }));
  // History sends only the newest of the answers in a row.
  const json::Value history = Coordinator::historyFor(rig.core->store().messages(conv));
  // The conversation now holds one question and three answers in a row; history reduces them to
  // the question and version 3.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1]["content"].as_string(""),
            (*rig.core->store().message(third))["content"].as_string(""));

  json::Value unknown = json::Value::object();
  unknown.set("run", "nope");
  // A run that is not kept is refused with a code of its own and starts nothing.
  EXPECT_EQ(rig.call("run.reconverge", unknown).code(), "no_run");
}

TEST(ChatTurns, AJudgedTurnStoresTheVerdict) {
  Mocked m(R"({"mock": true, "judge": "always"})");
  Rig& rig = m.rig;
  const std::string conv = newConversation(rig);
  Sent s = sendIn(rig, conv, "Should I walk or cycle to work?");
  ASSERT_TRUE(until(rig, [&] { return messageStatus(rig, s.message) != "running"; }));
  // The judge's outcome comes after the answer is already stored as done, so it needs a second
  // wait. Counting exactly one "judge" event also rules out a repeated outcome.
  ASSERT_TRUE(until(rig, [&] {
    const std::vector<std::string> t = runTypes(rig, s.run);
    return std::count(t.begin(), t.end(), "judge") == 1;
  }));
  EXPECT_EQ(rig.page->events("judge.start").size(), 1u);
  // The slot for the running judge pass must be free again once its outcome has arrived.
  EXPECT_FALSE(rig.core->judging().has_value());
  json::Value verdict;
  for (const json::Value& ev : rig.page->events("run")) {
    if (ev["ev"]["type"].as_string("") == "judge") verdict = ev["ev"];
  }
  const Store::Rows d = rig.core->store().query(
      "SELECT judge_verdict FROM deliberations WHERE run = ?", {s.run});
  ASSERT_EQ(d.size(), 1u);
  // The mock may skip judging, and a skipped outcome has no verdict to store, so the column is
  // compared only when a verdict was given.
  if (verdict.find("skipped") == nullptr) {
    EXPECT_EQ(d[0]["judge_verdict"].as_string(""), verdict["verdict"].as_string("?"));
  }
  // The outcome went to the closed recording too.
  const json::Value recorded = Coordinator::readRecording(rig.core->recordingURL(s.run));
  // The outcome is appended after the run's result, so it is the last line of the recording.
  EXPECT_EQ(recorded[recorded.size() - 1]["type"].as_string(""), "judge");
}

// ---- the fake engine: the test is the engine's event stream ---------------------------

TEST(ChatTurns, RunEventsBuildTheAnswerAndReachThePageAndTheRecording) {
  Faked f(R"({"mock": true, "advisor_memory": "on"})");
  Rig& rig = f.rig;
  Sent s = f.turn();
  EXPECT_TRUE(rig.core->runs().at(s.run).sent);
  // Returns a copy of the text built so far. at() throws once the run has ended and left the map,
  // so this may be called only before the result event.
  const auto answer = [&] { return rig.core->runs().at(s.run).answer; };
  // Parts arrive out of order and are put together by part number, each one trimmed and joined
  // with a blank line: part 1 " hello" and part 2 "world " give "hello\n\nworld". Part 3 is only
  // white space and adds nothing, not even a separator.
  f.ev(s.run, R"({"type":"reflect.delta","part":2,"text":"world ","n":1,"t":0.1})");
  f.ev(s.run, R"({"type":"reflect.delta","part":1,"text":" hello","n":1,"t":0.2})");
  f.ev(s.run, R"({"type":"reflect.delta","part":3,"text":" \n ","n":1,"t":0.3})");
  EXPECT_EQ(answer(), "hello\n\nworld");
  // A delta without a part number after numbered parts starts the text over; the next one without
  // a number is appended to it.
  f.ev(s.run, R"({"type":"reflect.delta","text":"Fresh","n":1,"t":0.4})");
  EXPECT_EQ(answer(), "Fresh");
  f.ev(s.run, R"({"type":"reflect.delta","text":" start","n":1,"t":0.5})");
  EXPECT_EQ(answer(), "Fresh start");
  // Warnings: one of the run is recorded and pushed, one without only kept.
  f.ev(s.run, R"({"type":"warning","code":"slow","message":"m"})");
  // This warning has no run, so it stays out of the recording checked below; its text is held as
  // the reduced-load notice instead.
  rig.core->engineEvent(event(R"({"type":"warning","code":"context_reduced","message":"c"})"));
  EXPECT_EQ(rig.core->reducedLoad()["message"].as_string(""), "c");
  // During the run, memory.suggest is one of its events; other runs' are dropped.
  f.ev(s.run, R"({"type":"memory.suggest","facts":[]})");
  f.ev("another", R"({"type":"branch.delta","id":1,"text":"x"})");
  // The finished text replaces the streamed one and is stored, cleaned, at once, while the message
  // still counts as running. Only the result ends the run.
  f.ev(s.run, R"({"type":"reflect.done","text":"[ANSWER] Done. [/ANSWER]\n"})");
  EXPECT_EQ((*rig.core->store().message(s.message))["content"].as_string(""), "Done.");
  EXPECT_EQ(messageStatus(rig, s.message), "running");
  // This result has no answer of its own, so the text from reflect.done must stay. Its direct mode
  // keeps no run for follow-ups, and "learn" opens the wait for the learning outcome, which
  // remembers the message it belongs to.
  f.ev(s.run, R"({"type":"result","mode":"direct","memory_used":["f1",2],"learn":true})");
  EXPECT_EQ(messageStatus(rig, s.message), "done");
  EXPECT_EQ((*rig.core->store().message(s.message))["content"].as_string(""), "Done.");
  EXPECT_FALSE(rig.core->keptRun().has_value());
  EXPECT_EQ(rig.core->engine().state(), State::ready);
  ASSERT_TRUE(rig.core->learning().has_value());
  EXPECT_EQ(rig.core->learning()->message, s.message);

  // The learning outcome after the run.
  f.ev(s.run, R"({"type":"memory.suggest","facts":["likes tea"]})");
  EXPECT_FALSE(rig.core->learning().has_value());
  // A late event of the ended run is dropped.
  f.ev(s.run, R"({"type":"branch.delta","id":1,"text":"late"})");
  rig.flush();

  std::vector<std::string> recorded;
  const json::Value lines = Coordinator::readRecording(rig.core->recordingURL(s.run));
  for (const json::Value& e : lines.items()) {
    recorded.push_back(e["type"].as_string(""));
  }
  // Ten events: five deltas, the run's own warning, the memory.suggest during the run,
  // reflect.done, the result, and the memory.suggest after it. The warning without a run, the
  // delta of another run and the late delta must all be absent.
  const std::vector<std::string> expected = {
      "reflect.delta", "reflect.delta", "reflect.delta", "reflect.delta", "reflect.delta",
      "warning",       "memory.suggest", "reflect.done", "result",        "memory.suggest"};
  EXPECT_EQ(recorded, expected);
  // The page got the deltas of each part apart (merged within one only).
  std::vector<std::string> pushed = runTypes(rig, s.run);
  EXPECT_EQ(pushed.back(), "memory.suggest");
  // Of the five deltas, those for parts 2, 1 and 3 stay separate, while "Fresh" and " start" have
  // no part and merge into one: 3 + 1 = 4.
  EXPECT_EQ(std::count(pushed.begin(), pushed.end(), "reflect.delta"), 4);
  const json::Value last = rig.page->events("run").back();
  EXPECT_EQ(last["conv"].as_string(""), f.conv);
  EXPECT_EQ(last["message_id"].as_string(""), s.message);
  EXPECT_EQ(rig.page->events("message").back()["message"]["status"].as_string(""), "done");
}

// An error from the engine ends the run like a result does, but the text streamed so far is
// cleaned and kept as the answer.
TEST(ChatTurns, AnEngineErrorEndsTheRunWithItsTextSoFar) {
  Faked f;
  Rig& rig = f.rig;
  Sent s = f.turn();
  f.ev(s.run, R"({"type":"reflect.delta","text":"Half an [ANSWER]","n":1})");
  f.ev(s.run, R"({"type":"error","code":"internal","message":"broke","stage":"rounds"})");
  const Store::Row row = *rig.core->store().message(s.message);
  EXPECT_EQ(row["status"].as_string(""), "error");
  EXPECT_EQ(row["content"].as_string(""), "Half an");
  // Only the code and the message are stored with the row; the stage goes to the log, as the next
  // check shows.
  EXPECT_EQ(jsonString(row["error"]), R"({"code":"internal","message":"broke"})");
  EXPECT_TRUE(rig.logged("run " + s.run + " failed: internal rounds"));
  EXPECT_TRUE(rig.core->runs().empty());
  // The stored messages stay: the user's question and the failed answer.
  EXPECT_EQ(rig.core->store().messages(f.conv).size(), 2u);
}

// With false as its second argument the fixture does not finish loading the model, so a turn is
// accepted and stored but stays unsent. That is the state this test stops it in.
TEST(ChatTurns, SendRefusalsAndTheStopOfATurnStillWaitingForItsModel) {
  Faked f(R"({"mock": true})", false);
  Rig& rig = f.rig;
  const std::string conv = newConversation(rig);
  // The text is trimmed before the check, so white space alone counts as empty. An unknown
  // conversation and a request that names none get the same code.
  EXPECT_EQ(sendIn(rig, conv, " \n\t ").answer.code(), "empty");
  EXPECT_EQ(sendIn(rig, "gone", "hi").answer.code(), "no_conv");
  EXPECT_EQ(rig.call("chat.send", R"({"text":"hi"})").code(), "no_conv");
  Sent s = sendIn(rig, conv, "Waiting for the model");
  ASSERT_EQ(s.answer.code(), "");
  EXPECT_FALSE(rig.core->runs().at(s.run).sent);
  // One turn at a time holds even before the first has been sent to the engine.
  const Sent second = sendIn(rig, conv, "another");
  EXPECT_EQ(second.answer.code(), "busy");
  EXPECT_EQ(second.answer.message(),
            "Kelvo is still thinking about another question. Wait for it to finish (or stop it), "
            "then try again.");

  // The engine knows nothing of this turn, so there is no confirmation to wait for: the run is
  // gone and the row is stopped as soon as the call returns.
  ASSERT_EQ(rig.call("run.stop", runArgs(s.run)).code(), "");
  EXPECT_TRUE(rig.core->runs().empty());
  EXPECT_EQ(messageStatus(rig, s.message), "stopped");
  rig.flush();
  ASSERT_EQ(runTypes(rig, s.run), std::vector<std::string>{"stopped"});
  // The fallback "x" differs from the expected empty string, so the check proves that the field is
  // present and empty.
  EXPECT_EQ(rig.page->events("run").back()["ev"]["partial_answer"].as_string("x"), "");
  // A turn that was never sent must leave no recording behind.
  EXPECT_FALSE(std::filesystem::exists(rig.core->recordingURL(s.run)));
  // The load completes: nothing is sent for the stopped turn.
  f.done();
  rig.loop.runPending();
  EXPECT_EQ(rig.core->engine().state(), State::ready);
}

// A stop is a request to the engine, and the coordinator gives it one second. After that it ends
// the run itself with the text it has and restarts the engine.
TEST(ChatTurns, AStopTheEngineDoesNotConfirmRestartsItAfterOneSecond) {
  Faked f;
  Rig& rig = f.rig;
  Sent s = f.turn();
  f.ev(s.run, R"({"type":"reflect.delta","text":"So far [ANSWER]","n":1})");
  // Taken before the stop, so that the wait at the end can tell the restarted engine from the one
  // the turn ran on.
  const std::int64_t generation = rig.core->engine().generation();
  ASSERT_EQ(rig.call("run.stop", runArgs(s.run)).code(), "");
  EXPECT_TRUE(rig.core->runs().at(s.run).stopAsked.has_value());
  // The two steps lie on either side of the limit: at 0.9 s the run is still waiting, at 1.1 s it
  // has been given up.
  rig.elapse(0.9);
  EXPECT_EQ(rig.core->runs().count(s.run), 1u);
  rig.elapse(0.2);
  EXPECT_TRUE(rig.core->runs().empty());
  EXPECT_TRUE(rig.logged("stop not confirmed within 1 s; restarting the engine"));
  const Store::Row row = *rig.core->store().message(s.message);
  EXPECT_EQ(row["status"].as_string(""), "stopped");
  EXPECT_EQ(row["content"].as_string(""), "So far");
  // A restarted engine has no model loaded, so the coordinator must forget the old one.
  EXPECT_FALSE(rig.core->loadedModel().has_value());
  const json::Value recorded = Coordinator::readRecording(rig.core->recordingURL(s.run));
  // The engine sent no "stopped" event, so the coordinator wrote one itself, with the cleaned
  // partial text. The recording ends properly even so.
  EXPECT_EQ(recorded[recorded.size() - 1]["type"].as_string(""), "stopped");
  EXPECT_EQ(recorded[recorded.size() - 1]["partial_answer"].as_string(""), "So far");
  EXPECT_TRUE(rig.waitRestarted(generation));

  // A stop the engine confirms in time restarts nothing.
  f.done();
  Sent t = f.turn("Again");
  const std::int64_t now = rig.core->engine().generation();
  rig.call("run.stop", runArgs(t.run));
  f.ev(t.run, R"({"type":"stopped","partial_answer":"Part"})");
  // No text was streamed in this turn, so the stored answer can only come from the engine's
  // partial_answer.
  EXPECT_EQ((*rig.core->store().message(t.message))["content"].as_string(""), "Part");
  // Well past the one-second limit; an unchanged generation shows that the confirmation cancelled
  // the restart.
  rig.elapse(1.5);
  EXPECT_EQ(rig.core->engine().generation(), now);
}

// Only one judge pass can be in flight. The test holds the first one open while a second run
// finishes, then checks each way a pass can end: skipped, with a verdict, and with the engine
// gone.
TEST(ChatTurns, OneJudgeAtATimeAndARefusedPassBecomesASkippedOutcome) {
  // The engine never answers `judge`: its passes stay in flight until their
  // outcome event or the engine's end.
  Faked f(R"({"mock": true, "judge": "always"})", true, "", "judge");
  Rig& rig = f.rig;
  Sent a = f.turn("First");
  // Whether a run will be judged is settled when the turn is sent, before any result exists.
  EXPECT_EQ(rig.core->runJudged().count(a.run), 1u);
  f.ev(a.run, R"({"type":"result","mode":"deliberation","baseline":true,"answer":"A"})");
  ASSERT_TRUE(rig.core->judging().has_value());
  EXPECT_EQ(rig.core->keptRun().value_or(""), a.run);
  Sent b = f.turn("Second");
  f.ev(b.run, R"({"type":"result","mode":"deliberation","baseline":true,"answer":"B"})");
  // The second run finishes while the first is still being judged; it neither replaces that pass
  // nor gets a judge.start of its own.
  EXPECT_EQ(rig.core->judging()->run, a.run);
  rig.flush();
  ASSERT_EQ(rig.page->events("judge.start").size(), 1u);
  EXPECT_EQ(rig.page->events("judge.start")[0]["run"].as_string(""), a.run);

  // A skipped outcome is pushed and recorded but stores no verdict.
  f.ev(a.run, R"({"type":"judge","skipped":"no baseline"})");
  EXPECT_FALSE(rig.core->judging().has_value());
  EXPECT_TRUE(rig.logged("judge skipped run=" + a.run + ": no baseline"));
  EXPECT_TRUE(rig.core->store().query("SELECT judge_verdict FROM deliberations WHERE run = ?",
                                      {a.run})[0]["judge_verdict"].is_null());
  // A verdict for the second run (never judged by us) is stored and
  // pushed with the ids looked up in the store.
  f.ev(b.run, R"({"type":"judge","verdict":"tie","p_deliberation":0.4,"consistent":true})");
  EXPECT_EQ(rig.core->store().query("SELECT judge_verdict FROM deliberations WHERE run = ?",
                                    {b.run})[0]["judge_verdict"].as_string(""), "tie");
  rig.flush();
  // No pass is held for this run any more, so its message id must come from the stored row;
  // without it the page could not place the verdict.
  EXPECT_EQ(rig.page->events("run").back()["message_id"].as_string(""), b.message);
  // A judge outcome whose recording was deleted makes no file.
  std::filesystem::remove(rig.core->recordingURL(b.run));
  f.ev(b.run, R"({"type":"judge","verdict":"single"})");
  EXPECT_FALSE(std::filesystem::exists(rig.core->recordingURL(b.run)));

  // A judge in flight when the engine goes away: its refused reply is the outcome.
  Sent c = f.turn("Third");
  // From here the fake engine answers nothing, so the judge request is
  // still unanswered when the engine dies.
  rig.core->engine().request("quiet", json::Value::object());
  f.ev(c.run, R"({"type":"result","mode":"deliberation","baseline":true,"answer":"C"})");
  ASSERT_TRUE(rig.core->judging().has_value());
  ::kill(rig.core->engine().pid(), SIGKILL);
  // The pass ends only when its unanswered request is refused after the engine's death, which the
  // loop has to notice first.
  ASSERT_TRUE(until(rig, [&] { return !rig.core->judging().has_value(); }));
  rig.flush();
  const json::Value skipped = rig.page->events("run").back()["ev"];
  EXPECT_EQ(skipped["type"].as_string(""), "judge");
  EXPECT_EQ(skipped["run"].as_string(""), c.run);
  EXPECT_TRUE(skipped["skipped"].is_string());
}

// The engine's death is the only sign of the end here, so the coordinator makes up the error event
// itself and sends it to the row, the recording and the page.
TEST(ChatTurns, AnEngineThatEndsUnderARunFailsItAndKeepsItsText) {
  Faked f;
  Rig& rig = f.rig;
  Sent s = f.turn();
  f.ev(s.run, R"({"type":"reflect.delta","text":"[REFLECT]thinking[/REFLECT] [ANSWER]Yes","n":1})");
  ::kill(rig.core->engine().pid(), SIGKILL);
  ASSERT_TRUE(until(rig, [&] { return rig.core->runs().empty(); }));
  const Store::Row row = *rig.core->store().message(s.message);
  EXPECT_EQ(row["status"].as_string(""), "error");
  // Cleaning removes the tags but not what stands between them, so the reflection text stays in
  // the answer.
  EXPECT_EQ(row["content"].as_string(""), "thinking Yes");
  EXPECT_EQ(jsonString(row["error"]),
            R"({"code":"engine_restarted","message":"The engine restarted. Your conversation is safe."})");
  const json::Value recorded = Coordinator::readRecording(rig.core->recordingURL(s.run));
  EXPECT_EQ(recorded[recorded.size() - 1]["code"].as_string(""), "engine_restarted");
  EXPECT_FALSE(rig.core->loadedModel().has_value());
  rig.flush();
  EXPECT_EQ(rig.page->events("message").back()["message"]["status"].as_string(""), "error");
  EXPECT_EQ(runTypes(rig, s.run).back(), "error");
}

// ---- the turn request and the pure rules -------------------------------------------------

TEST(ChatTurns, TheTurnRequestFollowsTheSettings) {
  Faked f;
  Rig& rig = f.rig;
  Coordinator& core = *rig.core;
  // Updates the settings and builds the request from them without sending it. The settings stay in
  // place from call to call, so a later "{}" still runs with the values set before it.
  const auto request = [&](const char* settings, std::optional<std::string> advisor = {},
                           std::optional<std::string> playbook = {}) {
    core.settings().update(event(settings));
    return core.turnRequest(std::nullopt, json::Value::array(), "Q", "balanced", advisor, playbook);
  };
  // The lower end of the rules: max_lines 1 is raised to 2, and the switched-off options leave
  // their keys out entirely instead of sending false. So fanout, clarify and playbooks are missing
  // from the exact text below.
  json::Value r = request(R"({"max_lines":1,"fanout":"off","ask_first":false,"playbook_auto":false,"lang":"de"})");
  EXPECT_EQ(jsonString(r),
            R"({"history":[],"context_record":"","message":"Q","effort":"balanced","max_lines":2,)"
            R"("exchange":)" + jsonString(*core.settings()["exchange"]) +
                R"(,"answer_from":")" + core.settings().string("answer_from") +
                R"(","language":"de","decider":")" + core.settings().string("decider") + R"("})");
  r = request(R"({"max_lines":12,"fanout":"on","ask_first":true})");
  // The upper end: 12 lines are cut to 8, so the range sent is 2 to 8.
  EXPECT_EQ(r["max_lines"].as_int(0), 8);
  EXPECT_EQ(r["fanout"].as_string(""), "on");
  EXPECT_EQ(r["clarify"].as_string(""), "auto");

  // The advisor: the catalogue's name when the row has none, 20 of 25 facts.
  for (int i = 0; i < 25; ++i) core.store().addMemory("coach", "fact " + std::to_string(i), "told");
  r = request(R"({"playbook_auto":true,"learn_outcomes":true,"advisor_memory":"off"})", "coach");
  EXPECT_EQ(r["advisor"]["name"].as_string(""), "Coach");
  EXPECT_EQ(r["advisor"]["memory"].size(), 20u);
  // The fallbacks are the opposite of the expected values, so a missing key fails. The two flags
  // are independent: with advisor_memory off, learn is false, while learn_outcomes still sets
  // learn_after.
  EXPECT_EQ(r["learn"].as_bool(true), false);
  EXPECT_EQ(r["learn_after"].as_bool(false), true);
  ASSERT_EQ(r["playbooks"].size(), 1u);
  EXPECT_EQ(jsonString(r["playbooks"][0]),
            R"({"id":"plan","name":"Plan","summary":"Steps.","seeds":[],"answer_shape":"list",)"
            R"("suggested":true,"cues":["steps"]})");
  // An advisor that cannot be found is left out of the request rather than making it fail.
  EXPECT_EQ(request("{}", "nobody").find("advisor"), nullptr);
  r = request("{}", std::nullopt, "plan");
  EXPECT_EQ(jsonString(r["playbook"]), R"({"id":"plan","name":"Plan","seeds":[],"answer_shape":"list"})");
  // A playbook chosen by the user replaces the list of suggestions, although playbook_auto is
  // still on from the earlier update.
  EXPECT_EQ(r.find("playbooks"), nullptr);
}

// With "sometimes" the first turn that is not quick is judged, then every judge_every-th after it.
// For 3: balanced is number 1 and judged, quick is not counted, the next two are numbers 2 and 3
// and are not, and deep is number 4 and judged. An interval of 0 judges each turn, and "off"
// judges none.
TEST(ChatTurns, TheJudgeChoiceCountsNonQuickTurns) {
  const struct {
    const char* settings;
    std::vector<const char*> efforts;
    std::vector<bool> judged;
  } rows[] = {
      {R"({"judge":"sometimes","judge_every":3})",
       {"balanced", "quick", "balanced", "balanced", "deep"}, {true, false, false, false, true}},
      {R"({"judge":"sometimes","judge_every":0})", {"balanced", "balanced"}, {true, true}},
      {R"({"judge":"off"})", {"balanced", "deep"}, {false, false}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    // A new fixture for each row, so the count of turns starts again from nothing.
    Faked f;
    f.rig.core->settings().update(event(row.settings));
    for (std::size_t i = 0; i < row.efforts.size(); ++i) {
      json::Value more = json::Value::object();
      more.set("effort", row.efforts[i]);
      Sent s = f.turn("Turn", jsonString(more));
      EXPECT_EQ(f.rig.core->runJudged().count(s.run) == 1, row.judged[i]) << i;
      // The turn has to end here, or the next one in the loop would be refused as busy.
      f.ev(s.run, R"({"type":"result","mode":"direct"})");
    }
  }
}

TEST(ChatTurns, ResendTitlesAndHistory) {
  Faked f;
  Rig& rig = f.rig;
  const std::string conv = newConversation(rig);
  const std::string sixty(60, 'a');
  // The title comes from the question alone: the attached file's block is left out, and the 60
  // characters that remain fit without being cut.
  Sent s = sendIn(rig, conv, sixty + "\n\n[Attached file: x.txt]\nbody");
  EXPECT_EQ((*rig.core->store().conversation(conv))["title"].as_string(""), sixty);
  f.ev(s.run, R"({"type":"result","answer":"First answer","mode":"direct"})");
  // A resend of the same question stores no user message.
  Sent again = sendIn(rig, conv, sixty + "\n\n[Attached file: x.txt]\nbody", R"({"resend":true})");
  EXPECT_TRUE((*again.answer.result)["user_message"].is_null());
  // One question and two answers: the resend added only an answer.
  EXPECT_EQ(rig.core->store().messages(conv).size(), 3u);

  const std::string other = newConversation(rig);
  const Sent longer = sendIn(rig, other, std::string(61, 'b'));
  // The busy rule holds across conversations. The refused text must also leave no title behind,
  // since the next send in this conversation still sets it.
  EXPECT_EQ(longer.answer.code(), "busy");
  f.ev(again.run, R"({"type":"result","answer":"x","mode":"direct"})");
  // Line feeds become spaces in a title, and a long one is cut to 60 bytes including the ellipsis:
  // 18 for "line one line two ", 39 of the 50 letters, and 3 for the ellipsis in UTF-8.
  sendIn(rig, other, "line one\nline two " + std::string(50, 'c'));
  EXPECT_EQ((*rig.core->store().conversation(other))["title"].as_string(""),
            "line one line two " + std::string(39, 'c') + "\xE2\x80\xA6");

  auto row = [](const char* role, const char* content, const char* status) {
    json::Value r = json::Value::object();
    r.set("role", role);
    r.set("content", content);
    // An empty status leaves the key out, so the rows for users and the system have none.
    if (*status) r.set("status", status);
    return r;
  };
  // The later of two finished answers in a row wins, so "a1" gives way to "a1 deeper". A question
  // is kept even when it is empty. Of everything after it only the stopped answer remains: a
  // stopped answer counts as history, and the system row does not appear.
  const Store::Rows rows = {row("user", "q1", ""),          row("assistant", "a1", "done"),
                            row("assistant", "a1 deeper", "done"), row("user", "", ""),
                            row("assistant", "", "done"),   row("assistant", "half", "error"),
                            row("assistant", "run", "running"), row("system", "s", ""),
                            row("assistant", "stopped", "stopped")};
  EXPECT_EQ(jsonString(Coordinator::historyFor(rows)),
            R"([{"role":"user","content":"q1"},{"role":"assistant","content":"a1 deeper"},)"
            R"({"role":"user","content":""},{"role":"assistant","content":"stopped"}])");
}

// Tags are removed in a single pass and the ends are trimmed. In the third row, taking out the
// inner tag joins its surroundings into a new "[ANSWER]", which stays because the result is not
// searched again.
TEST(ChatTurns, CleanAnswerDropsTheTags) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {{"[ANSWER] Yes. [/ANSWER]\n", "Yes."},
              {"[REFLECT]think[/REFLECT] [ANSWER]A[/ANSWER]", "think A"},
              {"[ANS[ANSWER]WER]x", "[ANSWER]x"},
              {"  plain  ", "plain"},
              {"", ""}};
  for (const auto& row : rows) EXPECT_EQ(Coordinator::cleanAnswer(row.in), row.out) << row.in;
}

// ---- recordings ---------------------------------------------------------------------

class Panel final : public AttachedFiles::OpenPanel {
 public:
  // Answers at once, inside the call, so the tests can check the outcome on the next line without
  // running the loop. The request is kept for checks on what the panel was asked to show.
  void choose(const AttachedFiles::PanelRequest& request, Done done) override {
    seen = request;
    done(chosen);
  }
  AttachedFiles::PanelRequest seen;
  // What the user picks; no value stands for a cancelled panel.
  std::optional<std::vector<std::filesystem::path>> chosen;
};

TEST(ChatTurns, RecordingsAreLinesThatReadImportExportAndPrune) {
  Faked f;
  Rig& rig = f.rig;
  Coordinator& core = *rig.core;
  // The slash in the run id becomes an underscore, so the id cannot lead into another folder.
  const std::string file = core.recordingURL("a/b");
  EXPECT_EQ(std::filesystem::path(file).filename().string(), "a_b.jsonl");
  core.appendRecording(file, event(R"({"type":"meta","run":"a/b","t":0,"url":"x/y"})"));
  core.appendRecording(file, event(R"({"type":"result","run":"a/b","t":1.5})"));
  // The file is closed before it is read back and then overwritten from outside.
  core.closeRecording(file);
  // One event per line, each ended by a line feed, with the keys in their original order and
  // slashes not escaped.
  EXPECT_EQ(testing::readFile(file),
            "{\"type\":\"meta\",\"run\":\"a/b\",\"t\":0,\"url\":\"x/y\"}\n"
            "{\"type\":\"result\",\"run\":\"a/b\",\"t\":1.5}\n");
  // Blank and broken lines are left out; a last line without its line feed counts.
  testing::writeFile(file, "{\"a\":1}\n\nnot json\n{\"b\":2}");
  EXPECT_EQ(jsonString(Coordinator::readRecording(file)), R"([{"a":1},{"b":2}])");
  // A file that does not exist reads as an empty list, not as an error.
  EXPECT_EQ(jsonString(Coordinator::readRecording(file + ".none")), "[]");

  Panel panel;
  // Builds a reply callback that writes into the given Answer. It holds a reference, so the Answer
  // must outlive the call; a second use overwrites the first reply.
  const auto answer = [](Answer& a) {
    return [&a](std::optional<json::Value> r, std::optional<AppError> e) {
      a.replied = true;
      a.result = std::move(r);
      a.error = std::move(e);
    };
  };
  Answer imported;
  core.importRecording(panel, answer(imported));
  EXPECT_EQ(imported.text(), "{}");  // cancelled
  EXPECT_EQ(panel.seen.message, "Choose a recording (.jsonl) to replay");
  EXPECT_EQ(panel.seen.extensions, (std::vector<std::string>{"jsonl", "json", "txt"}));
  panel.chosen = std::vector<std::filesystem::path>{file};
  core.importRecording(panel, answer(imported));
  // Importing follows the same reading rules: the broken and blank lines written above are missing
  // from the events.
  EXPECT_EQ(imported.text(), R"({"name":"a_b.jsonl","events":[{"a":1},{"b":2}]})");

  // Two decoys: the export counts only names ending in lower-case ".jsonl", so of the three files
  // just a_b.jsonl is exported.
  testing::writeFile(rig.support + "/recordings/other.json", "{}");
  testing::writeFile(rig.support + "/recordings/upper.JSONL", "{}");
  const std::string target = rig.tmp.path + "/export";
  std::filesystem::create_directories(target);
  panel.chosen = std::vector<std::filesystem::path>{target};
  Answer exported;
  core.exportRecordings(panel, answer(exported));
  EXPECT_TRUE(panel.seen.folders);
  EXPECT_EQ(panel.seen.prompt, "Export");
  EXPECT_EQ(exported.text(), R"({"count":1})");
  core.exportRecordings(panel, answer(exported));
  // The file is already in the target folder from the first export, so the second one copies
  // nothing.
  EXPECT_EQ(exported.text(), R"({"count":0})");

  // Deleting all keeps the recording of the run in progress.
  Sent s = f.turn();
  // The event gives the active run a recording on disk; without it there would be nothing for the
  // deletion to spare.
  f.ev(s.run, R"({"type":"meta"})");
  const Answer deleted = rig.call("recordings.delete_all");
  // Only a_b.jsonl is deleted. The active run's file is spared, and upper.JSONL is not treated as
  // a recording here either.
  EXPECT_EQ(deleted.text(), R"({"deleted":1})");
  EXPECT_TRUE(std::filesystem::exists(core.recordingURL(s.run)));
  EXPECT_TRUE(std::filesystem::exists(rig.support + "/recordings/upper.JSONL"));
}

}  // namespace
}  // namespace kelvo::app
