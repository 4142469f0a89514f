// The page bridge without a web view: the scripts it evaluates are the
// page, the command table is a fake.
#include "app/window/page_bridge.h"

#include <gtest/gtest.h>

#include "app/services/json_text.h"
#include "app/services/test_loop.h"

namespace kelvo::app {
namespace {

// Drives a PageBridge through fake hooks and a test loop whose clock moves only when a test
// advances it. Messages go in through Harness::post, and what the bridge does shows up in the
// harness's recorded scripts, handled commands, logs and counters. The tests compare whole JSON
// texts, so the order of keys matters as well as their values. Timer behaviour is checked by
// stepping the clock to just before and exactly onto the deadline.
json::Value event(const std::string& text) { return parseJSON(text).value(); }

// Holds the fakes and the bridge together. The hooks capture this, so a Harness must stay where it
// was constructed.
struct Harness {
  TestLoop loop;
  std::vector<std::string> scripts;  // evaluated, in order
  // Handed to every evaluation's callback as it is: none means success, a text means that each
  // evaluation fails with it until the value is reset.
  std::optional<std::string> failEvaluations;
  std::vector<std::string> logs;
  std::vector<std::pair<std::string, std::string>> handled;  // name, args JSON
  PageReply heldReply;  // the command table's late reply
  // Unless a test replaces it, the table answers at once with neither result nor error, which the
  // bridge turns into "{}".
  std::function<void(const std::string&, PageReply&)> answer = [](const std::string&,
                                                                  PageReply& reply) {
    reply(std::nullopt, std::nullopt);
  };
  int drags = 0, zooms = 0;
  bool fullscreen = false;
  // Declared last so that the members its hooks use are constructed before it and destroyed after
  // it.
  PageBridge bridge{loop, PageBridge::Hooks{
                              .evaluate =
                                  [this](const std::string& script, PageBridge::Evaluated done) {
                                    scripts.push_back(script);
                                    // The outcome is reported before evaluate returns, so a test
                                    // can look at logs straight after a send.
                                    done(failEvaluations);
                                  },
                              .handle =
                                  [this](const std::string& name, const json::Value& args,
                                         PageReply reply) {
                                    handled.emplace_back(name, jsonString(args));
                                    answer(name, reply);
                                  },
                              .drag = [this] { ++drags; },
                              .zoom = [this] { ++zooms; },
                              .chrome =
                                  [this] {
                                    json::Value g = json::Value::object();
                                    g.set("right", 0);
                                    g.set("cy", 0);
                                    g.set("fullscreen", fullscreen);
                                    return g;
                                  },
                              .log = [this](std::string line) { logs.push_back(line); },
                          }};

  // The reply text of one message (empty while it has not come).
  std::shared_ptr<std::string> post(const std::optional<std::string>& body) {
    // The string is shared with the callback, so a reply that comes after post has returned still
    // reaches the test.
    auto got = std::make_shared<std::string>();
    bridge.message(body, [got](std::string reply) { *got = std::move(reply); });
    return got;
  }
};

TEST(PageBridge, MalformedMessagesGetBadCallAndReachNothing) {
  Harness h;
  // These fail at different points: no text at all, text that does not parse (including valid JSON
  // followed by more), JSON that is not an object, and objects whose type is absent or not a text.
  const std::optional<std::string> bodies[] = {
      std::nullopt,  // not a text (an object, a number, ...)
      "42", "\"ui.ready\"", "{}", R"({"type": 5})", R"({"args": {}})", "[1]", "not json",
      R"({"type": "conv.list"} trailing)", "", "\xff\xfe",
  };
  for (const auto& body : bodies) {
    EXPECT_EQ(*h.post(body), R"({"__error":{"code":"bad_call","message":"Malformed call"}})")
        << body.value_or("(none)");
  }
  EXPECT_TRUE(h.handled.empty());
  EXPECT_FALSE(h.bridge.ready());
}

TEST(PageBridge, CommandsGoToTheTableAndTheirRepliesComeBackAsJSONText) {
  Harness h;
  h.answer = [&h](const std::string& name, PageReply& reply) {
    if (name == "none") return reply(std::nullopt, std::nullopt);
    if (name == "list") return reply(event("[1,\"two\",null]"), std::nullopt);
    if (name == "fails") return reply(std::nullopt, AppError("no_conv", "That chat is gone."));
    // Copying the reply keeps it callable after the handler has returned without answering.
    h.heldReply = reply;  // later
  };
  EXPECT_EQ(*h.post(R"({"type":"none"})"), "{}");
  EXPECT_EQ(*h.post(R"({"type":"list","args":{"q":"x"}})"), R"([1,"two",null])");
  EXPECT_EQ(*h.post(R"({"type":"fails"})"),
            R"({"__error":{"code":"no_conv","message":"That chat is gone."}})");
  // Arguments that are not an object reach the table as {}.
  EXPECT_EQ(*h.post(R"({"type":"none","args":[1,2]})"), "{}");
  const auto later = h.post(R"({"type":"later","args":{"run":"r1"}})");
  // Still empty: the bridge sends no interim answer while the table is holding the reply.
  EXPECT_EQ(*later, "");
  h.heldReply(event(R"({"run":"r1"})"), std::nullopt);
  EXPECT_EQ(*later, R"({"run":"r1"})");
  // The fourth entry was posted with [1,2] as its arguments and is recorded with {}.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"none", "{}"}, {"list", R"({"q":"x"})"}, {"fails", "{}"}, {"none", "{}"},
      {"later", R"({"run":"r1"})"}};
  EXPECT_EQ(h.handled, want);
}

TEST(PageBridge, BatchesWaitForUiReadyAndArriveInOneBatchInOrder) {
  Harness h;
  h.bridge.send({event(R"({"kind":"engine","state":"loading"})")});
  h.bridge.menu("settings");
  h.bridge.send({});  // nothing
  h.bridge.send({event(R"({"kind":"run","n":1})"), event(R"({"kind":"run","n":2})")});
  h.bridge.syncChrome();  // nothing before ui.ready
  EXPECT_TRUE(h.scripts.empty());
  // One engine event, one menu event, none from the empty batch and two run events make 4; events
  // are counted, not batches.
  EXPECT_EQ(h.bridge.held(), 4u);
  EXPECT_EQ(*h.post(R"({"type":"ui.ready"})"), "{}");
  EXPECT_TRUE(h.handled.empty());  // the bridge's own
  // Exactly two evaluations: the four held events as one batch, then the chrome geometry.
  ASSERT_EQ(h.scripts.size(), 2u);
  EXPECT_EQ(h.scripts[0],
            R"(window.__kelvoEvent([{"kind":"engine","state":"loading"},{"kind":"menu","command":"settings"},{"kind":"run","n":1},{"kind":"run","n":2}]))");
  EXPECT_EQ(h.scripts[1],
            R"(window.__kelvoChrome && window.__kelvoChrome({"right":0,"cy":0,"fullscreen":false}))");
  // Ready: each batch is one evaluation at once; a failed one is logged and
  // dropped.
  h.failEvaluations = "ReferenceError: __kelvoEvent is not defined";
  h.bridge.menu("stop");
  EXPECT_EQ(h.scripts.back(), R"(window.__kelvoEvent([{"kind":"menu","command":"stop"}]))");
  EXPECT_EQ(h.logs, (std::vector<std::string>{
                        "ui event failed: ReferenceError: __kelvoEvent is not defined"}));
  // The page's process ended: held again until the reloaded page is ready.
  h.failEvaluations.reset();
  h.bridge.pageEnded();
  // The count is kept because scripts still holds the earlier evaluations; index before is then
  // the first one made after the reload.
  const std::size_t before = h.scripts.size();
  h.bridge.send({event(R"({"kind":"run","n":3})")});
  EXPECT_EQ(h.scripts.size(), before);
  h.post(R"({"type":"ui.ready"})");
  // Only event 3 arrives. The failed "stop" event is not sent again, and the four delivered
  // earlier are no longer held.
  EXPECT_EQ(h.scripts[before], R"(window.__kelvoEvent([{"kind":"run","n":3}]))");
  h.fullscreen = true;
  h.bridge.syncChrome();
  EXPECT_EQ(h.scripts.back(),
            R"(window.__kelvoChrome && window.__kelvoChrome({"right":0,"cy":0,"fullscreen":true}))");
}

TEST(PageBridge, WindowCommandsAreTheBridgesOwn) {
  Harness h;
  EXPECT_EQ(*h.post(R"({"type":"window.drag"})"), "{}");
  // Arguments on a window command are ignored; the zoom hook takes none.
  EXPECT_EQ(*h.post(R"({"type":"window.zoom","args":{"x":1}})"), "{}");
  EXPECT_EQ(h.drags, 1);
  EXPECT_EQ(h.zooms, 1);
  EXPECT_TRUE(h.handled.empty());
}

TEST(PageBridge, SaveFlushesAskThePageOnceAndEndOnFlushedOrAfterOneSecond) {
  Harness h;
  int first = 0, second = 0;
  // No ready page: at once, and the page is not asked.
  h.bridge.flushSaves([&] { ++first; });
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(h.scripts.empty());

  h.post(R"({"type":"ui.ready"})");
  // Drops the chrome evaluation that ui.ready caused, so the next check sees flush scripts only.
  h.scripts.clear();
  h.bridge.flushSaves([&] { ++first; });
  h.bridge.flushSaves([&] { ++second; });
  // Two callers, one script: the second joined the group that was already waiting.
  EXPECT_EQ(h.scripts,
            (std::vector<std::string>{"window.__kelvoBeforeClose && window.__kelvoBeforeClose()"}));
  EXPECT_EQ(first, 1);
  h.loop.advance(0.5);
  h.bridge.saved();  // the page's ui.flushed
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);
  // The clock is now at 1.1 s, past the 1.0 s timer of the first group, whose callbacks have
  // already run and left the list.
  h.loop.advance(0.6);  // the first flush's timer runs nothing more
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 1);

  // A page that never answers: one second.
  h.bridge.flushSaves([&] { ++second; });
  // One script for each of the two groups since the clear.
  EXPECT_EQ(h.scripts.size(), 2u);
  // The group began at 1.1 s, so its timer is due at 2.1 s: at 2.099 s nothing has run, and the
  // last 0.001 s reaches it.
  h.loop.advance(0.999);
  EXPECT_EQ(second, 1);
  h.loop.advance(0.001);
  EXPECT_EQ(second, 2);
}

}  // namespace
}  // namespace kelvo::app
