// coordinator_test.cpp: the coordinator against the real mock engine (start
// to quit, the page ready late), its page event queue: merging of text
// deltas, the flush rate, and events held for a page that is not ready; and
// the update check at start-up and on the page's request, against the
// loopback server over TLS.
#include "app/coordinator/coordinator.h"

#include <gtest/gtest.h>

#include "app/coordinator/coordinator_testing.h"
#include "app/services/app_version.h"
#include "app/services/identifiers.h"
#include "platform/crypto/sha256.h"
#include "platform/http/test_server.h"

namespace kelvo::app {
namespace {

using State = EngineSupervisor::State;
using testing::event;
using testing::Rig;
using testing::RigOptions;

// Start to quit with the mock engine, and with a page that becomes ready only after the load has
// finished. Until then the coordinator must queue the engine's reports, so the test can check the
// history from first to last when the page finally opens.
TEST(Coordinator, WithTheMockEngineThePageSeesLoadingThenReady) {
  Rig rig(testing::options(testing::realEngine(), R"({"mock": true})"));
  EXPECT_TRUE(rig.core->engine().mock);
  rig.core->start();
  // Compared straight after start(), before the test turns the loop, so these three store calls
  // are made inside start() itself. The comparison is exact: another call, a missing one or a
  // changed order fails.
  EXPECT_EQ(rig.store->calls,
            (std::vector<std::string>{"verify-unchecked", "resume-downloads", "resume-extras"}));
  ASSERT_TRUE(rig.waitFor([&] { return rig.core->loadedModel().has_value(); }));
  EXPECT_EQ(rig.core->engine().state(), State::ready);
  EXPECT_EQ(*rig.core->loadedModel(), "qwen3.5-4b-4bit");
  // This flush finds a page that is attached but not ready, so it must keep the queue instead of
  // emptying it. The states read after ready() below come from these same held events.
  rig.flush();
  EXPECT_TRUE(rig.page->batches.empty());  // held until the page is ready

  rig.page->ready();
  const std::vector<std::string> states = rig.page->states();
  // Only the ends and a lower bound are fixed, so the load may report progress any number of times
  // in between. The check is an ASSERT because front() and back() on an empty vector are
  // undefined.
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), "loading");  // the engine starting
  EXPECT_EQ(states.back(), "ready");
  const std::vector<json::Value> engine = rig.page->events("engine");
  bool estimated = false;
  // One event with a numeric "seconds" is enough; the others may lack it.
  for (const json::Value& ev : engine) estimated = estimated || ev["seconds"].is_number();
  EXPECT_TRUE(estimated);  // the load's estimate reached the page
  EXPECT_EQ(engine.back()["model_id"].as_string(""), "qwen3.5-4b-4bit");
  EXPECT_TRUE(engine.back()["kept_run"].is_null());
  // The page's engine event leaves the key out altogether, while the answer to engine.status
  // further down does carry mock as true. The two forms of the state are not interchangeable.
  EXPECT_TRUE(engine.back().find("mock") == nullptr);
  EXPECT_TRUE(engine.back()["context_max"].is_number()) << engine.back().dump();

  // A mock engine's first load is never measured.
  rig.elapse(5);
  EXPECT_FALSE(rig.core->selftestRunning());
  EXPECT_TRUE(rig.loggedStarting("measuring").empty());
  EXPECT_EQ(rig.loggedStarting("load qwen3.5-4b-4bit: ").size(), 1u);

  const testing::Answer status = rig.call("engine.status");
  EXPECT_EQ(status.result.value()["state"].as_string(""), "ready");
  EXPECT_TRUE(status.result.value()["mock"].as_bool(false));

  // quit() only begins the shutdown. The test has to wait for the stopped state before it reads
  // the log, since the engine's exit is reported through the loop. Status 0 with reason "exit"
  // shows that the process ended by itself and not by a signal.
  rig.core->quit();
  ASSERT_TRUE(rig.waitState(State::stopped));
  EXPECT_TRUE(rig.logged("engine exited status 0 reason exit"));
}

// The support folder is placed below a regular file, so it can't be created whatever rights the
// user has. The constructor must then throw an AppError with code "storage" and leave no half-made
// coordinator behind.
TEST(Coordinator, ADatabaseThatCannotBeOpenedFailsCreation) {
  testing::TempFolder tmp;
  testing::writeFile(tmp.path + "/file", "not a folder");
  TestLoop loop;
  Coordinator::Setup setup;
  setup.paths = Paths::at(tmp.path + "/file/support");
  setup.engine = KELVO_FAKE_ENGINE;
  setup.log = [](std::string) {};
  setup.voice.log = [](std::string) {};
  try {
    Coordinator core(loop, setup);
    // Reached only if the constructor returned. It records the failure without throwing, so the
    // catch below can't mistake it for the expected error.
    ADD_FAILURE() << "made a coordinator without a database";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code, "storage");
  }
}

// errorOf must give a usable code and message for any shape of failed reply: no error at all, an
// error that is a bare string, and an object whose fields have the wrong types all fall back to
// the general "engine" error. Only the well-formed last row passes its own code and message
// through.
TEST(Coordinator, ErrorsOfEngineRepliesAndTheirFriendlyForms) {
  const struct {
    const char* reply;
    const char* code;
    const char* message;
  } rows[] = {
      {R"({"ok": false})", "engine", "The engine reported a problem."},
      {R"({"ok": false, "error": "busy"})", "engine", "The engine reported a problem."},
      {R"({"ok": false, "error": {"code": 7, "message": ["x"]}})", "engine",
       "The engine reported a problem."},
      {R"({"ok": false, "error": {"code": "no_model", "message": "No model."}})", "no_model",
       "No model."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.reply);
    const AppError e = Coordinator::errorOf(event(row.reply));
    EXPECT_EQ(e.code, row.code);
    EXPECT_EQ(e.message, row.message);
  }
  // friendly() replaces the message for codes it knows and keeps the code, so callers can still
  // branch on it. An error like load_failed keeps the message it came with.
  EXPECT_EQ(Coordinator::friendly(AppError("no_run", "x")).code, "no_run");
  EXPECT_EQ(Coordinator::friendly(AppError("no_run", "x")).message,
            "This deliberation is no longer in memory, so it can't be continued. Ask again to "
            "start a new one.");
  EXPECT_EQ(Coordinator::friendly(AppError("busy", "x")).message,
            "Kelvo is still thinking about another question. Wait for it to finish (or stop it), "
            "then try again.");
  EXPECT_EQ(Coordinator::friendly(AppError("load_failed", "Broken.")).message, "Broken.");
}

// ---- the page event queue ----------------------------------------------------------

// A page event of `kind` and `run` around `ev`.
json::Value pageEvent(const char* kind, const char* run, const std::string& ev) {
  json::Value e = json::Value::object();
  e.set("kind", kind);
  // A null run leaves the key out entirely. One row below puts such an event next to one whose run
  // is the number 5, and the two must merge as events without a run.
  if (run != nullptr) e.set("run", run);
  e.set("ev", event(ev));
  return e;
}

// Deltas join when kind, run, type, id and part agree. The first one keeps its place and its other
// fields, and the later one is added to it: "Hel" with n 1 and "lo" with n 2 become "Hello" with n
// 3. The ids 3 and "3" name the same line. Deltas of another run or kind in between don't stop the
// merge, but a non-delta of the same run does, or text would move ahead of the event it followed.
TEST(Coordinator, DeltasMergeWithinOneFlushAsTheRulesSay) {
  const struct {
    const char* name;
    // Pushed in this order with no flush in between, so whatever merges does so inside the queue.
    std::vector<json::Value> pushed;
    // Holds the order too: a merged delta stands where its first part was pushed. In the row with
    // another run's delta, A's "12" therefore comes before B's "x", although "2" was pushed last.
    std::vector<std::string> batch;  // the page's batch, as JSON texts
  } rows[] = {
      {"same run and line join; n adds; the later t",
       {pageEvent("run", "A", R"({"type":"branch.delta","id":3,"text":"Hel","n":1,"t":0.1})"),
        pageEvent("run", "A", R"({"type":"branch.delta","id":"3","text":"lo","n":2,"t":0.2})")},
       {R"({"kind":"run","run":"A","ev":{"type":"branch.delta","id":3,"text":"Hello","n":3,"t":0.2}})"}},
      {"a later copy without t drops it",
       {pageEvent("run", "A", R"({"type":"propose.delta","text":"a","t":0.1})"),
        pageEvent("run", "A", R"({"type":"propose.delta","text":"b"})")},
       {R"({"kind":"run","run":"A","ev":{"type":"propose.delta","text":"ab"}})"}},
      {"across another run's delta",
       {pageEvent("run", "A", R"({"type":"reflect.delta","text":"1"})"),
        pageEvent("run", "B", R"({"type":"reflect.delta","text":"x"})"),
        pageEvent("run", "A", R"({"type":"reflect.delta","text":"2"})")},
       {R"({"kind":"run","run":"A","ev":{"type":"reflect.delta","text":"12"}})",
        R"({"kind":"run","run":"B","ev":{"type":"reflect.delta","text":"x"}})"}},
      {"never across a non-delta of the same run",
       {pageEvent("run", "A", R"({"type":"branch.delta","id":1,"text":"a"})"),
        pageEvent("run", "A", R"({"type":"branch.done","id":1})"),
        pageEvent("run", "A", R"({"type":"branch.delta","id":1,"text":"b"})")},
       {R"({"kind":"run","run":"A","ev":{"type":"branch.delta","id":1,"text":"a"}})",
        R"({"kind":"run","run":"A","ev":{"type":"branch.done","id":1}})",
        R"({"kind":"run","run":"A","ev":{"type":"branch.delta","id":1,"text":"b"}})"}},
      {"other lines and other types stay apart",
       {pageEvent("run", "A", R"({"type":"branch.delta","id":1,"text":"a"})"),
        pageEvent("run", "A", R"({"type":"branch.delta","id":2,"text":"b"})"),
        pageEvent("run", "A", R"({"type":"propose.delta","text":"c"})"),
        pageEvent("run", "A", R"({"type":"reflect.delta","text":"d"})")},
       {R"({"kind":"run","run":"A","ev":{"type":"branch.delta","id":1,"text":"a"}})",
        R"({"kind":"run","run":"A","ev":{"type":"branch.delta","id":2,"text":"b"}})",
        R"({"kind":"run","run":"A","ev":{"type":"propose.delta","text":"c"}})",
        R"({"kind":"run","run":"A","ev":{"type":"reflect.delta","text":"d"}})"}},
      {"parts of a long answer stay apart",
       {pageEvent("run", "A", R"({"type":"reflect.delta","part":1,"text":"a"})"),
        pageEvent("run", "A", R"({"type":"reflect.delta","part":2,"text":"b"})"),
        pageEvent("run", "A", R"({"type":"reflect.delta","part":2,"text":"c","n":1})")},
       {R"({"kind":"run","run":"A","ev":{"type":"reflect.delta","part":1,"text":"a"}})",
        R"({"kind":"run","run":"A","ev":{"type":"reflect.delta","part":2,"text":"bc","n":1}})"}},
      {"studio deltas merge like run deltas; kinds stay apart",
       {pageEvent("studio", "S", R"({"type":"studio.delta","id":"b1","text":"x"})"),
        pageEvent("run", "S", R"({"type":"studio.delta","id":"b1","text":"y"})"),
        pageEvent("studio", "S", R"({"type":"studio.delta","id":"b1","text":"z","n":4})")},
       {R"({"kind":"studio","run":"S","ev":{"type":"studio.delta","id":"b1","text":"xz","n":4}})",
        R"({"kind":"run","run":"S","ev":{"type":"studio.delta","id":"b1","text":"y"}})"}},
      {"a run that is not a text counts as none",
       {pageEvent("run", nullptr, R"({"type":"propose.delta","text":"a"})"),
        event(R"({"kind":"run","run":5,"ev":{"type":"propose.delta","text":"b"}})")},
       {R"({"kind":"run","ev":{"type":"propose.delta","text":"ab"}})"}},
      {"texts that are not texts count as empty",
       {pageEvent("run", "A", R"({"type":"propose.delta","text":7,"n":"x","keep":true})"),
        pageEvent("run", "A", R"({"type":"propose.delta","text":"b","n":2})")},
       {R"({"kind":"run","run":"A","ev":{"type":"propose.delta","text":"b","n":2,"keep":true}})"}},
      {"no kind, or a type that is no delta, is appended unchanged",
       {event(R"({"ev":{"type":"propose.delta","text":"a"}})"),
        event(R"({"ev":{"type":"propose.delta","text":"b"}})"),
        pageEvent("run", "A", R"({"type":"propose.done","text":"a"})"),
        pageEvent("run", "A", R"({"type":"propose.done","text":"b"})")},
       {R"({"ev":{"type":"propose.delta","text":"a"}})",
        R"({"ev":{"type":"propose.delta","text":"b"}})",
        R"({"kind":"run","run":"A","ev":{"type":"propose.done","text":"a"}})",
        R"({"kind":"run","run":"A","ev":{"type":"propose.done","text":"b"}})"}},
  };
  // One rig serves all rows. Each row's flush empties the queue, so a delta can't merge into one
  // left over from the row before.
  Rig rig;
  rig.page->ready();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig.page->batches.clear();
    for (const json::Value& e : row.pushed) rig.core->push(e);
    rig.flush();
    // Must stop the test on failure, because batches[0] is read next. Leaving here also skips the
    // remaining rows.
    ASSERT_EQ(rig.page->batches.size(), 1u);
    std::vector<std::string> got;
    // Comparing serialised text also checks the order of keys and the type of each value, for
    // example that a merged id stays the number 3 and doesn't turn into "3".
    for (const json::Value& e : rig.page->batches[0]) got.push_back(jsonString(e));
    EXPECT_EQ(got, row.batch);
  }
}

// Tokens at 300 a second for 2 s: at most one batch per 1/30 s (the timer
// is armed by the first token after a flush, so a little less), each a
// single merged event, and not a token lost.
TEST(Coordinator, ABurstOfDeltasReachesThePageAtTheFlushRate) {
  // With a token every 1/300 s and a flush 1/30 s after the first one queued, a batch takes ten
  // tokens, which gives 600 / 10 = 60 batches. If rounding lets the timer fire one step later, it
  // takes eleven and gives about 55. The bounds of 50 and 61 allow for both and for the last flush
  // by hand.
  Rig rig;
  rig.page->ready();
  std::string sent;
  for (int i = 0; i < 600; ++i) {
    // Each piece is a different number, so a lost, repeated or swapped token shows up when the
    // joined text is compared with what was sent.
    const std::string piece = std::to_string(i) + " ";
    sent += piece;
    json::Value ev = json::Value::object();
    ev.set("type", "reflect.delta");
    ev.set("text", piece);
    ev.set("n", 1);
    json::Value e = json::Value::object();
    e.set("kind", "run");
    e.set("run", "R");
    e.set("ev", ev);
    rig.core->push(e);
    rig.loop.advance(1.0 / 300.0);
  }
  // Delivers tokens still waiting for a timer when the loop ends; without it the totals below
  // could fall short.
  rig.flush();
  EXPECT_GE(rig.page->batches.size(), 50u);
  EXPECT_LE(rig.page->batches.size(), 61u);
  std::string got;
  std::int64_t count = 0;
  for (const auto& batch : rig.page->batches) {
    // A single event per batch proves that all its tokens were merged, not merely sent together.
    ASSERT_EQ(batch.size(), 1u);
    got += batch[0]["ev"]["text"].as_string("");
    count += batch[0]["ev"]["n"].as_int(0);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(count, 600);
  EXPECT_EQ(rig.core->outboxSize(), 0u);
}

// No page at all differs from a page that isn't ready: here the flush throws its batch away, where
// the other case holds it. The "models" event must not turn up after the page is put back, so only
// the later "system" event is seen.
TEST(Coordinator, AFlushWithoutAPageDropsItsBatch) {
  Rig rig;
  rig.core->ui.reset();
  rig.core->push(event(R"({"kind":"models"})"));
  rig.flush();
  EXPECT_EQ(rig.core->outboxSize(), 0u);
  rig.core->ui = rig.page;
  rig.page->ready();
  rig.core->push(event(R"({"kind":"system","low_memory":true})"));
  rig.flush();
  ASSERT_EQ(rig.page->events().size(), 1u);
  EXPECT_EQ(rig.page->events()[0]["kind"].as_string(""), "system");
}

// The services' reports reach the page: memory pressure and power, a
// catalogue change (which loads a model once one is installed while the
// engine is empty), download progress.
TEST(Coordinator, ServiceReportsBecomePageEvents) {
  // Drives each service by hand and reads what the page received. The order matters: the engine
  // must be empty before a model appears in the store, since that is the state in which a
  // catalogue change starts a load.
  Rig rig;
  rig.page->ready();
  rig.core->start();
  ASSERT_TRUE(rig.waitState(State::empty));
  rig.probe.pressure = MemoryPressure::warning;
  // The watcher reads the probe at intervals, so the new pressure goes unnoticed until one
  // interval has passed.
  rig.elapse(SystemWatcher::kPressureInterval);
  // The report says kind "other", yet the page gets "download": the coordinator sets the kind
  // itself and passes the id and fraction on.
  rig.store->onProgress(event(R"({"kind":"other","id":"small-1","fraction":0.5})"));
  // Has to be set before changed(), whose handler looks for an installed model at once. The
  // setting and loadingModel() are checked with no loop turn in between.
  rig.store->installedIDs = {"small-1"};
  rig.store->changed();
  EXPECT_EQ(rig.core->settings().string("active_model"), "small-1");
  EXPECT_EQ(rig.core->loadingModel().value_or(""), "small-1");
  rig.store->changed();  // loading already: no second load
  rig.flush();
  std::vector<std::string> kinds;
  for (const json::Value& ev : rig.page->events()) {
    const std::string kind = ev["kind"].as_string("");
    // Engine events from the load are mixed in with these and are left out. Both "models" events
    // remain, since only deltas merge.
    if (kind == "system" || kind == "download" || kind == "models") kinds.push_back(jsonString(ev));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       R"({"kind":"system","low_memory":true,"on_battery":false})",
                       R"({"kind":"download","id":"small-1","fraction":0.5})",
                       R"({"kind":"models"})", R"({"kind":"models"})"}));
  EXPECT_TRUE(rig.waitFor([&] { return !rig.loggedStarting("load small-1: ").empty(); }));
  // Gives a second load, had one been started, a chance to reach the log before the lines are
  // counted.
  rig.loop.runPending();
  EXPECT_EQ(rig.loggedStarting("load small-1: ").size(), 1u);
}

// Callbacks are settled from a list that a callback may itself extend. The nested call must
// neither be lost nor make "2" run again. With no model installed everything happens inside the
// ensureLoaded calls, so no loop turn is needed, and e.value() would throw if a callback came
// without an error.
TEST(Coordinator, CallbacksWaitingForALoadRunOnceInOrder) {
  Rig rig;
  std::vector<std::string> ran;
  rig.core->ensureLoaded([&](std::optional<AppError> e) { ran.push_back("1 " + e.value().code); });
  rig.core->ensureLoaded([&](std::optional<AppError> e) {
    ran.push_back("2 " + e.value().code);
    // Added while the list runs: waits for the next call.
    rig.core->ensureLoaded([&](std::optional<AppError> e2) { ran.push_back("3 " + e2.value().code); });
  });
  // Nothing is installed: the loads they started failed at once, each
  // settling what waited so far.
  EXPECT_EQ(ran, (std::vector<std::string>{"1 no_model", "2 no_model", "3 no_model"}));
}

// ---- update feed ---------------------------------------------------------------

// The loopback server over TLS (a throwaway authority) serving the feed.
struct FeedServer {
  // Relies on the order in which the members are declared, not on the order written here.
  FeedServer() : certs(http::makeTestCertificates(tmp.path)), server(certs.certificate, certs.key) {}
  RigOptions options(const std::string& settings) const {
    RigOptions o = testing::options(KELVO_FAKE_ENGINE, settings);
    o.updateFeed = server.url("/kelvo/latest.json");
    // Makes the rig's client accept the certificate of the throwaway authority, which no system
    // store knows.
    o.updateCA = certs.ca;
    return o;
  }
  // Counts the feed's path alone, so fetching the catalogue from the same server doesn't add to
  // it.
  std::size_t feedRequests() { return server.requests("/kelvo/latest.json").size(); }
  // Keep these three in this order: the certificates are written into the folder, and the server
  // is built from the certificates. Destruction runs the other way, so the server is gone before
  // its folder is.
  testing::TempFolder tmp;
  http::TestCertificates certs;
  http::TestServer server;
};

const std::string kFetchedCatalog = R"({"version": "9", "models": [{"id": "m"}]})";

std::string feedWithCatalog(const http::TestServer& server) {
  // Computed from the very bytes served as the catalogue, so the digest in the feed still matches
  // when the constant is edited.
  const std::string digest = crypto::sha256_hex(
      {reinterpret_cast<const std::uint8_t*>(kFetchedCatalog.data()), kFetchedCatalog.size()});
  return R"({"version": "v999.1", "notes": "n", "catalog_url": ")" + server.url("/cat.json") +
         R"(", "catalog_sha256": ")" + digest + "\"}";
}

// Start-up checks the feed when allowed and a day has passed; a newer
// version reaches the page, the catalogue is stored and the store reloaded.
TEST(Coordinator, StartUpChecksForUpdatesOnceADay) {
  // Times are relative to now() because the check compares with the real clock. A day is 86,400 s,
  // so 86,401 is just due. A time in the future gives a negative age and counts as not due, while
  // the text "0" is no number and counts as never checked.
  const std::string recent = std::to_string(now() - 100);
  const std::string future = std::to_string(now() + 100);
  const std::string old = std::to_string(now() - 86'401);
  const struct {
    const char* name;
    std::string settings;
    bool checked;
  } rows[] = {
      {"no settings", "", true},
      {"a day and a second ago", R"({"last_update_check": )" + old + "}", true},
      {"not a number", R"({"last_update_check": "0"})", true},
      {"100 s ago", R"({"last_update_check": )" + recent + "}", false},
      {"100 s in the future", R"({"last_update_check": )" + future + "}", false},
      {"switched off", R"({"check_updates": false})", false},
      {"simulated engine", R"({"mock": true})", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server for each row starts its request count at zero. Declared before the rig, it also
    // outlives it.
    FeedServer feed;
    feed.server.serveBytes("/kelvo/latest.json", feedWithCatalog(feed.server));
    feed.server.serveBytes("/cat.json", kFetchedCatalog);
    Rig rig(feed.options(row.settings));
    rig.page->ready();
    const json::Value before = rig.setting("last_update_check");
    rig.core->start();
    if (!row.checked) {
      // The condition is never true, so the loop runs the full 0.3 s and an unwanted request has
      // time to arrive before the count is read.
      rig.loop.runUntil([] { return false; }, 0.3);
      EXPECT_EQ(feed.feedRequests(), 0u);
      EXPECT_EQ(rig.setting("last_update_check").dump(), before.dump());
      continue;
    }
    // The "models" event follows the catalogue's download, so waiting for it covers both requests
    // and the stored file checked below.
    ASSERT_TRUE(testing::until(rig, [&] { return !rig.page->events("models").empty(); }));
    EXPECT_EQ(feed.feedRequests(), 1u);
    EXPECT_GT(rig.setting("last_update_check").as_number(0), now() - 60);
    const std::vector<json::Value> updates = rig.page->events("update");
    ASSERT_EQ(updates.size(), 1u);
    // The feed names no url, so the event carries the default one. The version keeps its leading
    // "v", and the catalogue's fields are not passed to the page.
    EXPECT_EQ(jsonString(updates[0]), R"({"kind":"update","version":"v999.1","url":"https://kelvo.app/","notes":"n"})");
    EXPECT_EQ(testing::readFile(rig.support + "/catalog.json"), kFetchedCatalog);
    EXPECT_EQ(rig.store->calls.back(), "reload-catalog");
  }
}

// app.check_update: the feed's answer, the network error without a feed,
// and the simulated engine's answer without a request.
TEST(Coordinator, CheckUpdateCommand) {
  // Most rows switch the start-up check off, so the one request counted must come from the
  // command, which works in spite of that setting. mac_url wins over url, and missing notes become
  // an empty text. A 404 and a body that is no object give the same "network" error.
  const struct {
    const char* name;
    std::string settings;
    std::string feed;  // "": nothing served (404)
    std::string reply;
    std::string code;
    std::size_t requests;
  } rows[] = {
      {"newer version", R"({"check_updates": false})",
       R"({"version": "999.0", "mac_url": "https://a/mac", "url": "https://a/any"})",
       R"({"available":true,"up_to_date":false,"version":"999.0","current":")" + appVersion() +
           R"(","url":"https://a/mac","notes":""})",
       "", 1},
      {"no version", R"({"check_updates": false})", R"({"url": "https://a/any", "notes": "x"})",
       R"({"available":false,"up_to_date":true,"version":"","current":")" + appVersion() +
           R"(","url":"https://a/any","notes":"x"})",
       "", 1},
      {"no feed", R"({"check_updates": false})", "", "{}", "network", 1},
      {"not an object", R"({"check_updates": false})", "[1]", "{}", "network", 1},
      {"simulated engine", R"({"mock": true})", R"({"version": "999.0"})",
       R"({"up_to_date":true,"version":")" + appVersion() + "\"}", "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FeedServer feed;
    if (!row.feed.empty()) feed.server.serveBytes("/kelvo/latest.json", row.feed);
    Rig rig(feed.options(row.settings));
    rig.page->ready();
    rig.core->start();
    const testing::Answer a = rig.call("app.check_update");
    EXPECT_EQ(a.replies, 1);
    EXPECT_EQ(a.text(), row.reply);
    EXPECT_EQ(a.code(), row.code);
    if (!row.code.empty()) {
      EXPECT_EQ(a.message(),
                "Could not check for updates right now. Check your internet connection.");
    }
    // For the simulated engine this is 0 although a newer version is being served. The two failing
    // rows count 1, and the check after this one expects a failed attempt to move the time of the
    // last check as well.
    EXPECT_EQ(feed.feedRequests(), row.requests);
    // A manual check moves the time of the last check; the simulated one not.
    EXPECT_EQ(rig.setting("last_update_check").as_number(0) > now() - 60, row.requests != 0);
    // The update event is queued apart from the command's reply, so it needs a flush to reach the
    // page.
    rig.flush();
    EXPECT_EQ(rig.page->events("update").size(), row.name == std::string("newer version") ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kelvo::app
