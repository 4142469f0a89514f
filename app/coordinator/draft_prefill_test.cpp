// draft_prefill_test.cpp: the next-answer prefill on the fake engine (its
// request log shows each `prefill_draft`; the test hands in the `prefill`
// events): the typing trigger's checks and request, the after-answer
// trigger, the one-in-flight-one-waiting queue, refusals and engine exits.
#include <signal.h>

#include <gtest/gtest.h>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_testing.h"
#include "app/services/json_text.h"

namespace kelvo::app {
namespace {

using State = EngineSupervisor::State;
using testing::event;
using testing::Faked;
using testing::Rig;
using testing::runArgs;
using testing::Sent;
using testing::until;

constexpr const char* kTyping = R"({"mock": true, "prefill_typing": true})";

// The `draft` texts of the prefills sent so far, in order.
std::vector<std::string> drafts(Faked& f) {
  f.sync();
  std::vector<std::string> out;
  for (const json::Value& r : f.rig.requests("prefill_draft")) {
    out.push_back(r["draft"].as_string("?"));
  }
  return out;
}

json::Value typed(const std::string& text, bool paste = false) {
  json::Value args = json::Value::object();
  args.set("text", text);
  if (paste) args.set("paste", true);
  return args;
}

void prefilled(Rig& rig) { rig.core->engineEvent(event(R"({"type":"prefill","ms":3})")); }

std::string repeated(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(DraftPrefill, TypedTextGoesFromEightHundredScalarsPastedTextAlways) {
  Faked f(kTyping);
  Rig& rig = f.rig;
  const std::string a799(799, 'a');
  const struct {
    const char* name;
    json::Value args;
    const char* draft;  // nullptr: nothing sent
  } rows[] = {
      {"799 typed", typed(a799), nullptr},
      {"800 typed", typed(a799 + "b"), "800"},
      // Scalars, not bytes: 799 two-byte letters are still too short.
      {"799 two-byte letters", typed(repeated("\xC3\xA9", 799)), nullptr},
      {"800 two-byte letters", typed(repeated("\xC3\xA9", 800)), "800"},
      // Counted after trimming, and sent trimmed.
      {"799 and spaces", typed("   " + a799 + "\n\n"), nullptr},
      {"a short paste", typed("\n hi \xE2\x80\x83", true), "hi"},
      {"a blank paste", typed(" \n\t\xE2\x80\x83", true), nullptr},
      {"text not a string", event(R"({"text": 5, "paste": true})"), nullptr},
      {"paste not a boolean", event(R"({"text": "hi", "paste": "yes"})"), nullptr},
  };
  std::size_t count = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(rig.call("chat.draft", row.args).text(), "{}");
    const std::vector<std::string> sent = drafts(f);
    ASSERT_EQ(sent.size(), count + (row.draft ? 1 : 0));
    EXPECT_EQ(rig.core->draftInFlight(), row.draft != nullptr);
    if (row.draft) {
      ++count;
      const std::string want = std::string(row.draft) == "800"
                                   ? row.args["text"].as_string()
                                   : std::string(row.draft);
      EXPECT_EQ(sent.back(), want);
    }
    prefilled(rig);
    EXPECT_FALSE(rig.core->draftInFlight());
  }
}

TEST(DraftPrefill, TheTypingRequestIsTheTurnRequestWithADraft) {
  Faked f(kTyping);
  Rig& rig = f.rig;
  // A new chat: no history, no context, the advisor and playbook given.
  rig.call("chat.draft", R"({"text":"Plan my week","paste":true,"advisor":"coach",)"
                         R"("playbook":"plan","effort":"deep","conv":"gone"})");
  f.sync();
  ASSERT_EQ(rig.requests("prefill_draft").size(), 1u);
  json::Value r = rig.requests("prefill_draft")[0];
  EXPECT_EQ(jsonString(r["history"]), "[]");
  EXPECT_EQ(r["context_record"].as_string("?"), "");
  EXPECT_EQ(r["advisor"]["id"].as_string(""), "coach");
  EXPECT_EQ(r["playbook"]["id"].as_string(""), "plan");
  EXPECT_EQ(r["effort"].as_string(""), "deep");
  EXPECT_EQ(r["draft"].as_string(""), "Plan my week");
  for (const char* key : {"message", "run", "baseline"}) EXPECT_EQ(r.find(key), nullptr) << key;
  prefilled(rig);

  // A conversation: its advisor (not the argument), its history, the
  // effort setting; an empty playbook is none.
  Sent s = f.turn("First question");
  f.ev(s.run, R"({"type":"result","mode":"direct","answer":"First answer"})");
  prefilled(rig);  // the after-answer prefill
  rig.call("conv.set_advisor", R"({"id":")" + f.conv + R"(","advisor":"coach"})");
  json::Value args = typed("Second", true);
  args.set("conv", f.conv);
  args.set("advisor", "someone");
  args.set("playbook", "");
  rig.call("chat.draft", args);
  f.sync();
  r = rig.requests("prefill_draft").back();
  EXPECT_EQ(r["draft"].as_string(""), "Second");
  EXPECT_EQ(jsonString(r["history"]),
            R"([{"role":"user","content":"First question"},)"
            R"({"role":"assistant","content":"First answer"}])");
  EXPECT_EQ(r["advisor"]["id"].as_string(""), "coach");
  EXPECT_EQ(r.find("playbook"), nullptr);
  EXPECT_EQ(r["effort"].as_string(""), rig.core->settings().string("effort"));
  // Everything else is what the turn itself would send.
  json::Value turn = rig.core->turnRequest(f.conv, r["history"], "", r["effort"].as_string(""),
                                           "coach", std::nullopt);
  for (const auto& [key, value] : turn.members()) {
    if (key != "message") {
      EXPECT_EQ(jsonString(r[key]), jsonString(value)) << key;
    }
  }
}

TEST(DraftPrefill, SettingsRunsPowerAndMemoryHoldPrefillsBack) {
  // Each row: a fresh rig, one change, then a typed draft and an answer's
  // prefill.
  const struct {
    const char* name;
    const char* settings;
    std::function<void(Faked&)> change;
    bool typing;
    bool answer;
  } rows[] = {
      {"as set", kTyping, [](Faked&) {}, true, true},
      {"typing off", R"({"mock": true, "prefill_typing": false})", [](Faked&) {}, false, true},
      {"answer off", R"({"mock": true, "prefill_typing": true, "prefill_answer": false})",
       [](Faked&) {}, true, false},
      {"on battery", kTyping, [](Faked& f) { f.rig.probe.power = PowerSource::battery; }, false,
       true},
      {"on mains", kTyping, [](Faked& f) { f.rig.probe.power = PowerSource::mains; }, true, true},
      {"power saver", kTyping, [](Faked& f) { f.rig.probe.saver = true; }, false, false},
      {"memory pressure", kTyping,
       [](Faked& f) {
         f.rig.probe.pressure = MemoryPressure::warning;
         f.rig.elapse(SystemWatcher::kPressureInterval);
         EXPECT_TRUE(f.rig.core->system().lowMemory());
       },
       false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Faked f(row.settings);
    Rig& rig = f.rig;
    row.change(f);
    rig.call("chat.draft", typed("typed", true));
    EXPECT_EQ(drafts(f), row.typing ? std::vector<std::string>{"typed"}
                                    : std::vector<std::string>{});
    prefilled(rig);
    Sent s = f.turn("Question");
    f.ev(s.run, R"({"type":"result","mode":"direct","answer":"A"})");
    std::vector<std::string> want;
    if (row.typing) want.push_back("typed");
    if (row.answer) want.push_back("");
    EXPECT_EQ(drafts(f), want);
    prefilled(rig);
  }

  // No prefill while a chat run is in progress or no model is ready.
  Faked f(kTyping, false);
  Rig& rig = f.rig;
  rig.call("chat.draft", typed("loading", true));
  f.done();
  Sent s = f.turn("Question");
  rig.call("chat.draft", typed("running", true));
  EXPECT_TRUE(drafts(f).empty());
  // A stopped run reads ahead as a finished one does.
  rig.call("run.stop", runArgs(s.run));
  f.ev(s.run, R"({"type":"stopped","partial_answer":"Half"})");
  EXPECT_EQ(drafts(f), std::vector<std::string>{""});
  const json::Value r = rig.requests("prefill_draft")[0];
  EXPECT_EQ(jsonString(r["history"]),
            R"([{"role":"user","content":"Question"},{"role":"assistant","content":"Half"}])");
}

TEST(DraftPrefill, OnePrefillInFlightAndTheNewestWaiting) {
  Faked f(kTyping);
  Rig& rig = f.rig;
  for (const char* text : {"one", "two", "three"}) rig.call("chat.draft", typed(text, true));
  EXPECT_EQ(drafts(f), std::vector<std::string>{"one"});
  ASSERT_TRUE(rig.core->pendingDraft().has_value());
  EXPECT_EQ((*rig.core->pendingDraft())["draft"].as_string(""), "three");
  prefilled(rig);
  EXPECT_EQ(drafts(f), (std::vector<std::string>{"one", "three"}));
  EXPECT_TRUE(rig.core->draftInFlight());
  EXPECT_FALSE(rig.core->pendingDraft().has_value());

  // An answer's prefill waits behind one in flight, but never replaces a
  // waiting typed one.
  Sent s = f.turn("Question");
  f.ev(s.run, R"({"type":"result","mode":"direct","answer":"A"})");
  ASSERT_TRUE(rig.core->pendingDraft().has_value());
  EXPECT_EQ((*rig.core->pendingDraft())["draft"].as_string("?"), "");
  rig.call("chat.draft", typed("four", true));
  EXPECT_EQ((*rig.core->pendingDraft())["draft"].as_string(""), "four");
  Sent t = f.turn("Again");
  EXPECT_FALSE(rig.core->pendingDraft().has_value()) << "chat.send drops the waiting one";
  f.ev(t.run, R"({"type":"result","mode":"direct","answer":"B"})");
  ASSERT_TRUE(rig.core->pendingDraft().has_value());  // the answer's
  rig.call("chat.draft", typed("five", true));
  EXPECT_EQ((*rig.core->pendingDraft())["draft"].as_string(""), "five");
  rig.call("studio.run", R"({"op":"compose"})");
  EXPECT_FALSE(rig.core->pendingDraft().has_value()) << "studio.run drops the waiting one";
  ASSERT_TRUE(rig.waitState(State::busy));
  rig.core->engineEvent(event(R"({"type":"studio.result","run":")" +
                              rig.core->studio()->run + R"("})"));

  // A follow-up leaves the waiting prefill in place (only chat.send and
  // studio.run drop it): the answer's prefill at its end is dropped behind
  // a waiting typed one, which goes when the one in flight ends.
  rig.call("chat.draft", typed("six", true));
  ASSERT_EQ(rig.call("run.think_deeper", runArgs(t.run)).code(), "");
  ASSERT_EQ(rig.core->runs().count(t.run), 1u);
  rig.call("chat.draft", typed("seven", true));  // nothing is prefilled during a run
  EXPECT_EQ((*rig.core->pendingDraft())["draft"].as_string(""), "six");
  f.ev(t.run, R"({"type":"result","mode":"direct","answer":"C"})");
  EXPECT_EQ((*rig.core->pendingDraft())["draft"].as_string(""), "six");
  prefilled(rig);
  EXPECT_EQ(drafts(f), (std::vector<std::string>{"one", "three", "six"}));

  // A waiting prefill is dropped when a run has started by the end of the
  // one in flight.
  rig.call("chat.draft", typed("eight", true));
  ASSERT_EQ(rig.call("run.think_deeper", runArgs(t.run)).code(), "");
  prefilled(rig);
  EXPECT_FALSE(rig.core->draftInFlight());
  EXPECT_FALSE(rig.core->pendingDraft().has_value());
  f.ev(t.run, R"({"type":"result","mode":"direct","answer":"D"})");
  EXPECT_EQ(drafts(f), (std::vector<std::string>{"one", "three", "six", ""}));

  // An engine exit clears the prefill in flight and the one waiting.
  rig.call("chat.draft", typed("nine", true));
  ASSERT_TRUE(rig.core->pendingDraft().has_value());
  ::kill(rig.core->engine().pid(), SIGKILL);
  ASSERT_TRUE(until(rig, [&] { return !rig.core->draftInFlight(); }));
  EXPECT_FALSE(rig.core->pendingDraft().has_value());
}

TEST(DraftPrefill, ARefusedPrefillEndsAtItsReply) {
  Faked f(kTyping, true, "prefill_draft");
  Rig& rig = f.rig;
  rig.call("chat.draft", typed("one", true));
  rig.call("chat.draft", typed("two", true));
  // Both are refused in turn: "two" goes when "one" is refused, then ends.
  ASSERT_TRUE(until(rig, [&] { return !rig.core->draftInFlight(); }));
  EXPECT_EQ(drafts(f), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(rig.core->pendingDraft().has_value());
}

}  // namespace
}  // namespace kelvo::app
