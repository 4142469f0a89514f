// model_loading_test.cpp: the load arithmetic (plan and spare, estimates,
// kept measurements), and loads, self-tests, idle unloads and engine states
// against the engine supervisor's fake engine, whose replies are all "ok",
// with the engine's load and self-test events handed in by the test.
#include "app/coordinator/model_loading.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_testing.h"

namespace kelvo::app {
namespace {

using State = EngineSupervisor::State;
using testing::event;
using testing::Rig;

TEST(ModelLoading, PlanAndSpareArithmetic) {
  const struct {
    const char* name;
    std::int64_t maxLines;
    const char* plan;
    // The first number is always p + 1, while sequences and drafts move together: p + 1 and 7 with
    // a spare, p and 6 without. The budgets sit on the edges: 0.9 × 1078 = 970.2 holds the need of
    // 970, 0.9 × 1077 = 969.3 does not. With streamed experts 111112 × 9 = 1,000,008 is just over
    // the limit of 1 + 1,000,000.
    std::int64_t planned, sequences, drafts;
  } rows[] = {
      // p = 8: need = 100 x 9 + 10 x 7 = 970
      {"room for the spare", 4, R"({"ok":true,"budget_bytes":1078,"sequence_bytes":100,"drafter_state_bytes":10})", 9, 9, 7},
      {"0.9 of the budget is the margin", 4, R"({"ok":true,"budget_bytes":1077,"sequence_bytes":100,"drafter_state_bytes":10})", 9, 8, 6},
      {"streamed experts: budget + 1,000,000", 4, R"({"ok":true,"budget_bytes":1,"sequence_bytes":100,"drafter_state_bytes":10,"streams_experts":true})", 9, 9, 7},
      {"streamed experts over the margin", 4, R"({"ok":true,"budget_bytes":1,"sequence_bytes":111112,"streams_experts":true})", 9, 8, 6},
      {"a budget of 0 has no spare", 4, R"({"ok":true,"budget_bytes":0})", 9, 8, 6},
      {"a failed plan has no spare", 4, R"({"ok":false,"budget_bytes":100000,"sequence_bytes":1})", 9, 8, 6},
      {"missing numbers count as 0", 4, R"({"budget_bytes":5})", 9, 9, 7},
      {"mistyped numbers count as 0", 4, R"({"budget_bytes":"5"})", 9, 8, 6},
      {"max_lines 1: p is 6", 1, R"({"budget_bytes":1e12,"sequence_bytes":1})", 7, 7, 7},
      {"max_lines 1 without room", 1, R"({})", 7, 6, 6},
      {"max_lines 8: p is 12", 8, R"({})", 13, 12, 6},
  };
  for (const auto& row : rows) {
    // Names the row in a failure message, since all rows share the same three expectations.
    SCOPED_TRACE(row.name);
    const ModelLoading::Sizes s = ModelLoading::sizesFrom(event(row.plan), row.maxLines);
    EXPECT_EQ(s.planSequences, row.planned);
    EXPECT_EQ(s.maxSequences, row.sequences);
    EXPECT_EQ(s.draftSequences, row.drafts);
  }
  // Without sequence_bytes the need is 0, so any budget above 0 grants the spare. The cache size
  // is one byte short of 2,500 MB, to show how the log line turns bytes into MB.
  ModelLoading::Sizes streamed = ModelLoading::sizesFrom(
      event(R"({"budget_bytes":1e9,"streams_experts":true,"expert_cache_bytes":2499999999})"), 4);
  // 2499999999 bytes print as 2499 MB: the fraction is dropped, where rounding would give 2500.
  EXPECT_EQ(ModelLoading::logLine("m", streamed),
            "load m: 9 sequences (one spare for the retained prefix), experts read from disk "
            "through a 2499 MB cache");
  EXPECT_EQ(ModelLoading::logLine("m", ModelLoading::sizesFrom(event("{}"), 4)),
            "load m: 8 sequences (no room for a spare)");
}

// Without a usable kept time the size decides: 10,000,000,000 bytes × 0.5 s per 1,000,000,000 = 5
// s. An unknown size counts as 3,000,000,000 bytes, so 1.5 s, which the lower clamp raises to 3. A
// kept 0.4 is not above 0.5 and falls back to the size, and 12.5 rounds up to 13. A kept text, or
// an array in place of the object, is passed over like a missing entry.
TEST(ModelLoading, EstimatesFromKeptTimesAndSizes) {
  const struct {
    const char* kept;
    const char* entry;  // "" for none
    std::int64_t seconds;
  } rows[] = {
      {R"({})", R"({"size_bytes":10000000000})", 5},
      {R"({})", "", 3},
      {R"({})", R"({"size_bytes":1000})", 3},
      {R"({})", R"({"size_bytes":1e15})", 120},
      {R"({"m":0.4})", R"({"size_bytes":10000000000})", 5},
      {R"({"m":0.6})", "", 1},
      {R"({"m":12.5})", "", 13},
      {R"({"m":400})", "", 300},
      {R"({"m":"12"})", "", 3},
      {R"([1])", "", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.kept) + " " + row.entry);
    std::optional<json::Value> entry;
    // An empty text leaves the optional unset, which stands for a model with no catalogue object.
    if (*row.entry) entry = event(row.entry);
    EXPECT_EQ(ModelLoading::estimate(event(row.kept), "m", entry), row.seconds);
  }
}

// The event's `rates` object is kept under the name `table`, and the event's `type` is not carried
// over. The comparison is on the serialized text, so the order of the keys counts too.
TEST(ModelLoading, SelftestEntriesKeepWhatTheEventGives) {
  EXPECT_EQ(jsonString(ModelLoading::selftestEntry(event(R"({"type":"selftest.done"})"))),
            R"({"single_tps":0,"lines_tps":0,"lines":4,"prefill_tps":0,"table":{}})");
  EXPECT_EQ(jsonString(ModelLoading::selftestEntry(event(
                R"({"single_tps":21.5,"lines_tps":60,"lines":6,"prefill_tps":900,"rates":{"a":1}})"))),
            R"({"single_tps":21.5,"lines_tps":60,"lines":6,"prefill_tps":900,"table":{"a":1}})");
  EXPECT_EQ(ModelLoading::selftestLines(1), 2);
  EXPECT_EQ(ModelLoading::selftestLines(12), 8);
}

// A rig whose active model "small-1" (10 GB in the catalogue) is installed,
// started until the fake engine has accepted its load.
struct Loaded {
  explicit Loaded(const std::string& settings = "") : rig(testing::options(KELVO_FAKE_ENGINE, settings)) {
    rig.store->installedIDs = {"small-1", "big-1", "lab-1", "nope-1"};
    // Set before start(), because the start reads the active model to choose what to load.
    rig.core->settings().update(event(R"({"active_model":"small-1"})"));
    rig.page->ready();
    rig.core->start();
    // The fake engine is a real process, so the load has to be waited for. This is an EXPECT
    // because the fatal ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(rig.waitFor([&] { return !rig.loggedStarting("load small-1: ").empty(); }));
  }
  // Ends the load in progress by handing the coordinator the event itself. The default gives a
  // display name that differs from the catalogue's, so that a test can tell which of the two is
  // used, and a time with more decimals than are kept.
  void done(const std::string& ev = R"({"type":"load.done","model":{"display_name":"Engine name","context_max":8192,"max_sequences":8},"seconds":12.345})") {
    rig.core->engineEvent(event(ev));
  }
  Rig rig;
};

TEST(ModelLoading, ALoadFromHelloToReadyThenItsFirstSelftest) {
  Loaded l;
  Rig& rig = l.rig;
  // The plan reply carries no budget, which counts as 0, so the load asks p = 4 + 4 = 8 sequences
  // and no spare.
  EXPECT_EQ(rig.loggedStarting("load small-1: "),
            std::vector<std::string>{"load small-1: 8 sequences (no room for a spare)"});
  EXPECT_EQ(rig.core->loadingModel().value_or(""), "small-1");
  EXPECT_EQ(rig.core->engine().state(), State::loading);
  rig.core->engineEvent(event(R"({"type":"load.progress","fraction":0.5,"stage":"weights"})"));
  // Progress without a fraction still reaches the page, as fraction 0 (checked below).
  rig.core->engineEvent(event(R"({"type":"load.progress"})"));
  l.done();
  EXPECT_EQ(rig.core->loadedModel().value_or(""), "small-1");
  EXPECT_FALSE(rig.core->loadingModel().has_value());
  EXPECT_EQ(rig.core->engine().state(), State::ready);
  // The catalogue's name replaces the one the engine reported; the other fields are the engine's.
  EXPECT_EQ(jsonString(rig.core->engineInfo()),
            R"({"display_name":"Small One","context_max":8192,"max_sequences":8})");
  // The load time is kept per model id with one decimal: 12.345 becomes 12.3.
  EXPECT_EQ(jsonString(rig.setting("load_seconds")), R"({"small-1":12.3})");
  EXPECT_TRUE(rig.core->idleTimerArmed());
  rig.flush();
  std::vector<std::string> engine;
  for (const json::Value& ev : rig.page->events("engine")) engine.push_back(jsonString(ev));
  // Fatal, because with fewer than four events the unsigned index size() - 4 would wrap around and
  // read far outside the vector.
  ASSERT_GE(engine.size(), 4u);
  // The estimate of 5 s comes from the catalogue size of 10 GB, as no load time was kept when this
  // load began.
  EXPECT_EQ(engine[engine.size() - 4],
            R"({"kind":"engine","state":"loading","model_id":"small-1","kept_run":null,"display_name":"Small One","seconds":5})");
  EXPECT_EQ(engine[engine.size() - 3], R"({"kind":"engine","state":"loading","fraction":0.5})");
  EXPECT_EQ(engine[engine.size() - 2], R"({"kind":"engine","state":"loading","fraction":0})");
  EXPECT_EQ(engine.back(),
            R"({"kind":"engine","state":"ready","model_id":"small-1","kept_run":null,"display_name":"Small One","context_max":8192,"max_sequences":8})");

  // No kept rates: measured 3 s later.
  rig.elapse(2.9);
  // 2.9 s is just short of kSelftestDelay; the next 0.1 s completes the 3 s.
  EXPECT_FALSE(rig.core->selftestRunning());
  rig.elapse(0.1);
  EXPECT_TRUE(rig.logged("measuring small-1 after its first load"));
  EXPECT_TRUE(rig.core->selftestRunning());
  int after = 0;
  // Callbacks put in this list run when the self-test ends, here exactly once.
  rig.core->afterSelftest().push_back([&] { ++after; });
  rig.core->engineEvent(event(R"({"type":"selftest.done","single_tps":20,"rates":{"k":2}})"));
  EXPECT_FALSE(rig.core->selftestRunning());
  EXPECT_EQ(after, 1);
  EXPECT_EQ(jsonString(rig.setting("rates")),
            R"({"small-1":{"single_tps":20,"lines_tps":0,"lines":4,"prefill_tps":0,"table":{"k":2}}})");
  rig.flush();
  EXPECT_EQ(jsonString(rig.page->events("selftest").back()),
            R"({"kind":"selftest","model_id":"small-1","rates":{"single_tps":20,"lines_tps":0,"lines":4,"prefill_tps":0,"table":{"k":2}}})");

  // A model with kept rates is not measured again.
  rig.core->load("small-1", nullptr);
  l.done();
  // 5 s is well past the 3 s delay, so a second measurement would have started by now. The one
  // line counted below belongs to the first load.
  rig.elapse(5);
  EXPECT_EQ(rig.loggedStarting("measuring").size(), 1u);
}

TEST(ModelLoading, TheAutomaticSelftestGivesWayToATurnAndShortLoadsAreNotKept) {
  Loaded l;
  // 0.15 s is below kKeptLoadMinimum (0.2), so nothing is stored. The event also lacks a model
  // object, and the display name must still come from the catalogue.
  l.done(R"({"type":"load.done","seconds":0.15})");
  EXPECT_EQ(jsonString(l.rig.setting("load_seconds")), "{}");
  EXPECT_EQ(l.rig.core->engineInfo()["display_name"].as_string(""), "Small One");
  // Raised after the load finished but before the 3 s are over, which calls off the measurement
  // that is waiting.
  l.rig.core->raiseAutoSelftestToken();  // a chat turn was sent
  l.rig.elapse(5);
  EXPECT_TRUE(l.rig.loggedStarting("measuring").empty());
  EXPECT_FALSE(l.rig.core->selftestRunning());

  // Without `seconds` the load time is the clock's.
  l.rig.core->load("small-1", nullptr);
  // Advances the loop's clock while the load is in progress; the measured 2.26 s is kept as 2.3.
  l.rig.loop.advance(2.26);
  l.done(R"({"type":"load.done","model":{}})");
  EXPECT_EQ(jsonString(l.rig.setting("load_seconds")), R"({"small-1":2.3})");
  EXPECT_EQ(jsonString(l.rig.core->engineInfo()), R"({"display_name":"Small One"})");
}

TEST(ModelLoading, ALoadErrorIsAProblemAndTheNextRunLoadsAgain) {
  Loaded l;
  Rig& rig = l.rig;
  std::vector<std::string> waited;
  // A load is already in progress, so this callback is held until that load ends instead of being
  // answered here.
  rig.core->ensureLoaded([&](std::optional<AppError> e) { waited.push_back(e ? e->code : "ok"); });
  std::optional<AppError> completion;
  rig.core->load("small-1", [&](std::optional<AppError> e) { completion = e; });
  // One event ends both waits, with different codes: a run waiting in ensureLoaded gets
  // `no_model`, while the completion given to load() gets the engine's own code.
  rig.core->engineEvent(event(R"({"type":"load.error","code":"load_failed"})"));
  EXPECT_EQ(waited, std::vector<std::string>{"no_model"});
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(completion->code, "load_failed");
  // The completion carries the event's missing message as an empty text; the fallback sentence is
  // filled in only for the problem shown to the page.
  EXPECT_EQ(completion->message, "");
  EXPECT_EQ(rig.core->engine().state(), State::problem);
  EXPECT_EQ(jsonString(rig.core->engineProblem()),
            R"({"code":"load_failed","message":"The model could not be loaded."})");
  EXPECT_FALSE(rig.core->loadingModel().has_value());

  // A failed load does not block later runs: unlike the problems in
  // NoLoadIsStartedIntoAnEngineThatCannotRun, this one lets ensureLoaded start a new load.
  rig.core->ensureLoaded([&](std::optional<AppError> e) { waited.push_back(e ? e->code : "ok"); });
  EXPECT_EQ(rig.core->loadingModel().value_or(""), "small-1");
  EXPECT_TRUE(rig.core->engineProblem().size() == 0);  // the load cleared it
  l.done();
  EXPECT_EQ(waited, (std::vector<std::string>{"no_model", "ok"}));
  // With the model loaded the callback runs before ensureLoaded returns.
  rig.core->ensureLoaded([&](std::optional<AppError> e) { waited.push_back(e ? e->code : "ok"); });
  EXPECT_EQ(waited.back(), "ok");
}

TEST(ModelLoading, AFailedLoadReplyIsAProblem) {
  Rig rig;  // never started: every request fails at once
  rig.core->settings().update(event(R"({"mock":true})"));
  rig.core->engine().mock = true;
  std::optional<AppError> completion;
  rig.core->load("m", [&](std::optional<AppError> e) { completion = e; });
  // Checked without running the loop: the failure reaches the completion inside the call to
  // load().
  ASSERT_TRUE(completion.has_value());
  EXPECT_EQ(completion->code, "engine_down");
  EXPECT_EQ(rig.core->engine().state(), State::problem);
  EXPECT_EQ(jsonString(rig.core->engineProblem()),
            R"({"code":"engine_down","message":"The engine is not running."})");
  // The failed plan does not stop the load from being sized and logged. A failure reply has no
  // budget, so the line reports p = 8 without a spare.
  EXPECT_TRUE(rig.logged("load m: 8 sequences (no room for a spare)"));
}

TEST(ModelLoading, AnEngineExitEndsTheLoad) {
  Loaded l;
  Rig& rig = l.rig;
  std::optional<AppError> completion;
  std::vector<std::string> waited;
  rig.core->load("small-1", [&](std::optional<AppError> e) { completion = e; });
  rig.core->ensureLoaded([&](std::optional<AppError> e) { waited.push_back(e ? e->code : "ok"); });
  // Guards the kill below: a pid of 0 would signal the test's own process group, and -1 every
  // process it may signal.
  ASSERT_GT(rig.core->engine().pid(), 0);
  ::kill(rig.core->engine().pid(), SIGKILL);
  // The exit is noticed through the loop, so the callbacks come some time after the signal.
  ASSERT_TRUE(rig.waitFor([&] { return completion.has_value(); }));
  EXPECT_EQ(completion->code, "engine_restarted");
  EXPECT_EQ(waited, std::vector<std::string>{"no_model"});
  EXPECT_FALSE(rig.core->loadingModel().has_value());
  rig.flush();
  const std::vector<std::string> states = rig.page->states();
  EXPECT_EQ(std::count(states.begin(), states.end(), "problem"), 0);  // a restart, not a failure
  // The page is told of the restart by the code on its latest engine event.
  EXPECT_EQ(rig.page->events("engine").back()["code"].as_string(""), "engine_restarted");
  // The new engine loads the active model again once greeted.
  rig.loop.advance(EngineSupervisor::restartDelay);
  EXPECT_TRUE(rig.waitFor([&] { return rig.core->loadingModel().has_value(); }));
}

// While the engine has no process until the user acts (a refused protocol,
// a crash loop, a missing program), a run gets that problem and no load is
// started.
TEST(ModelLoading, NoLoadIsStartedIntoAnEngineThatCannotRun) {
  {
    Rig rig(testing::options(KELVO_FAKE_ENGINE, "", true, "protocol2"));
    rig.core->start();
    ASSERT_TRUE(rig.waitState(State::problem));
    std::optional<AppError> got;
    rig.core->ensureLoaded([&](std::optional<AppError> e) { got = e; });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code, "protocol_mismatch");
    EXPECT_EQ(got->message, "The engine does not match this version of Kelvo. Reinstall Kelvo.");
    EXPECT_FALSE(rig.core->loadingModel().has_value());
    EXPECT_EQ(rig.call("engine.selftest").code(), "protocol_mismatch");
  }
  {
    Rig rig(testing::options(std::string("/nonexistent/kelvo-engine")));
    rig.core->start();
    // No wait is needed here: a missing program is found during start() itself.
    EXPECT_EQ(rig.core->engine().state(), State::problem);
    EXPECT_EQ(rig.call("engine.selftest").code(), "engine_missing");
  }
  {
    Rig rig;
    rig.core->engine().setState(State::problem,
                                event(R"({"code":"engine_crashloop","message":"Keeps stopping."})"));
    std::optional<AppError> got;
    rig.core->ensureLoaded([&](std::optional<AppError> e) { got = e; });
    EXPECT_EQ(got.value().code, "engine_crashloop");
    EXPECT_EQ(got.value().message, "Keeps stopping.");
    EXPECT_TRUE(rig.loggedStarting("load ").empty());
  }
}

TEST(ModelLoading, IdleUnloadAfterTheQuietMinutes) {
  Loaded l(R"({"keep_loaded_min": 1})");
  Rig& rig = l.rig;
  l.done();
  // Calls off the automatic self-test, which would otherwise start 3 s into the minute measured
  // here.
  rig.core->raiseAutoSelftestToken();
  // A run in progress when the timer fires keeps the model.
  rig.core->runs()["r"].conv = "c";
  rig.elapse(60);
  EXPECT_EQ(rig.core->loadedModel().value_or(""), "small-1");
  rig.core->runs().clear();
  // Starts the full minute again, so 59 s keep the model and one more second unloads it.
  rig.core->resetIdle();
  rig.elapse(59);
  EXPECT_EQ(rig.core->engine().state(), State::ready);
  rig.elapse(1);
  EXPECT_EQ(rig.core->engine().state(), State::asleep);
  EXPECT_FALSE(rig.core->loadedModel().has_value());
  rig.flush();
  // The event for the sleeping engine still describes the model that was unloaded, so the page can
  // go on showing its name and limits.
  EXPECT_EQ(jsonString(rig.page->events("engine").back()),
            R"({"kind":"engine","state":"asleep","model_id":"small-1","kept_run":null,"display_name":"Small One","context_max":8192,"max_sequences":8,"unloaded":true})");
  // The next run loads it again.
  bool ready = false;
  // The callback is held until the new load is done; `ready` becomes true only if it then comes
  // without an error.
  rig.core->ensureLoaded([&](std::optional<AppError> e) { ready = !e; });
  EXPECT_EQ(rig.core->loadingModel().value_or(""), "small-1");
  l.done();
  EXPECT_TRUE(ready);

  // keep_loaded_min 0: never unloaded.
  rig.core->settings().update(event(R"({"keep_loaded_min": 0})"));
  rig.core->resetIdle();
  EXPECT_FALSE(rig.core->idleTimerArmed());
}

TEST(ModelLoading, TheActiveModelOrTheFirstUsableOne) {
  const struct {
    const char* name;
    // `pending` holds the models still being downloaded.
    std::set<std::string> installed, pending;
    const char* before;   // the active model at start
    // The choice is written back to the setting only when a usable model was found; otherwise the
    // old id stays, even if it is not installed. In the second row small-1 wins although the set
    // sorts big-1 before it, so first does not mean first by id. In the last row the installed
    // small-1 is not taken, because the active model is still on its way.
    const char* active;   // after the choice
    const char* loading;  // "" for none
  } rows[] = {
      {"the active model when installed", {"big-1", "small-1"}, {}, "big-1", "big-1", "big-1"},
      {"else the first installed, supported and not experimental",
       {"lab-1", "nope-1", "small-1", "big-1"}, {}, "gone-1", "small-1", "small-1"},
      {"nothing usable: empty", {"lab-1", "nope-1"}, {}, "gone-1", "gone-1", ""},
      {"the active model downloading: empty", {"small-1"}, {"gone-1"}, "gone-1", "gone-1", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.store->installedIDs = row.installed;
    rig.store->pendingIDs = row.pending;
    json::Value active = json::Value::object();
    active.set("active_model", row.before);
    rig.core->settings().update(active);
    rig.core->start();
    // Each row ends in one of these two conditions, so rows with and without a usable model share
    // one wait.
    ASSERT_TRUE(rig.waitFor([&] {
      return rig.core->loadingModel().has_value() || rig.core->engine().state() == State::empty;
    }));
    EXPECT_EQ(rig.core->settings().string("active_model"), row.active);
    EXPECT_EQ(rig.core->loadingModel().value_or(""), row.loading);
  }
}

TEST(ModelLoading, AutomaticActivationAndTheActivateCommand) {
  Loaded l;
  Rig& rig = l.rig;
  l.done();
  rig.core->settings().update(event(R"({"pending_activate_model":"big-1"})"));
  // Calls the store's callback by hand, as if the download of big-1 had just been verified.
  rig.store->onVerified("big-1");
  EXPECT_EQ(rig.core->settings().string("pending_activate_model"), "");
  EXPECT_EQ(rig.core->settings().string("active_model"), "big-1");
  EXPECT_EQ(rig.core->loadingModel().value_or(""), "big-1");
  rig.flush();
  EXPECT_EQ(jsonString(rig.page->events("model_switched").back()),
            R"({"kind":"model_switched","id":"big-1","display_name":"Big One","name":"Big One","from_id":"small-1","previous_id":"small-1"})");
  l.done();
  EXPECT_EQ(rig.core->loadedModel().value_or(""), "big-1");
  // The loaded model cannot be deleted.
  EXPECT_EQ(rig.call("models.delete", R"({"id":"big-1"})").code(), "in_use");

  // The model already loaded: only the pending activation is cleared.
  rig.core->settings().update(event(R"({"pending_activate_model":"big-1"})"));
  rig.store->onVerified("big-1");
  EXPECT_EQ(rig.core->settings().string("pending_activate_model"), "");
  EXPECT_FALSE(rig.core->loadingModel().has_value());
  // Not while a run is in progress.
  rig.core->settings().update(event(R"({"pending_activate_model":"small-1"})"));
  rig.core->runs()["r"].conv = "c";
  rig.store->onVerified("small-1");
  // The request stays in the setting while a run is in progress, instead of being dropped.
  EXPECT_EQ(rig.core->settings().string("pending_activate_model"), "small-1");
  rig.core->runs().clear();

  // The command answers as soon as the load is under way; the expectations below find the model
  // loading, not loaded.
  EXPECT_EQ(rig.call("models.activate", R"({"id":"small-1"})").text(), "{}");
  EXPECT_EQ(rig.core->settings().string("active_model"), "small-1");
  EXPECT_EQ(rig.core->loadingModel().value_or(""), "small-1");
}

TEST(ModelLoading, TheSelftestCommand) {
  Loaded l;
  l.done();
  // The answer means that the self-test has started. Its outcome comes later as an engine event
  // and goes to the page as a `selftest` event.
  EXPECT_EQ(l.rig.call("engine.selftest").text(), "{}");
  EXPECT_TRUE(l.rig.core->selftestRunning());
  // An error must clear the running flag just as `selftest.done` does.
  l.rig.core->engineEvent(event(R"({"type":"selftest.error","message":"No time."})"));
  EXPECT_FALSE(l.rig.core->selftestRunning());
  l.rig.flush();
  EXPECT_EQ(jsonString(l.rig.page->events("selftest").back()),
            R"({"kind":"selftest","error":"No time."})");
  Rig none;  // nothing installed
  EXPECT_EQ(none.call("engine.selftest").code(), "no_model");
}

TEST(EngineState, PageWordsProblemsAndTheStatusObject) {
  Loaded l;
  Rig& rig = l.rig;
  Coordinator& c = *rig.core;
  // Loading.
  EXPECT_EQ(c.uiState(State::empty), "loading");
  // uiState combines the engine state it is given with what the coordinator knows: while a model
  // is loading, a starting engine reads as loading.
  EXPECT_EQ(c.uiState(State::starting), "loading");
  l.done();
  // With a model loaded and no run, even the stopped state reads as ready; a run in progress turns
  // ready into busy.
  EXPECT_EQ(c.uiState(State::stopped), "ready");
  EXPECT_EQ(c.uiState(State::ready), "ready");
  c.runs()["r"].conv = "c";
  EXPECT_EQ(c.uiState(State::ready), "busy");
  c.runs().clear();
  EXPECT_EQ(c.uiState(State::busy), "busy");
  EXPECT_EQ(c.uiState(State::asleep), "asleep");
  EXPECT_EQ(c.uiState(State::problem), "problem");

  c.engine().setState(State::problem, event(R"({"code":"load_failed"})"));
  EXPECT_EQ(jsonString(c.engineProblem()), R"({"code":"load_failed","message":""})");
  // A code that comes with the starting state does not replace the recorded problem; reaching
  // ready clears it.
  c.engine().setState(State::starting, event(R"({"code":"engine_restarted"})"));
  EXPECT_EQ(c.engineProblem()["code"].as_string(""), "load_failed");
  c.engine().setState(State::ready);
  EXPECT_EQ(c.engineProblem().size(), 0u);
  // A problem without a code gets the code `engine`, and one without a message, as above, an empty
  // text.
  c.engine().setState(State::problem, event(R"({"message":"Gone."})"));
  EXPECT_EQ(jsonString(c.engineProblem()), R"({"code":"engine","message":"Gone."})");

  EXPECT_EQ(jsonString(c.statusJSON()),
            R"({"state":"problem","model_id":"small-1","mock":false,"kept_run":null,"display_name":"Small One","context_max":8192,"max_sequences":8})");

  // This warning is kept as reducedLoad besides being logged; a warning without a run is logged
  // with run=-.
  c.engineEvent(event(R"({"type":"warning","code":"context_reduced","message":"Smaller.","actual_context":4096})"));
  EXPECT_TRUE(rig.logged("engine warning context_reduced run=-: Smaller."));
  EXPECT_EQ(c.reducedLoad()["actual_context"].as_int(0), 4096);
  // A code that is a number is still logged, and a warning of another kind leaves the kept one in
  // place.
  c.engineEvent(event(R"({"type":"warning","code":3,"run":"r9"})"));
  EXPECT_TRUE(rig.logged("engine warning 3 run=r9: "));
  EXPECT_EQ(c.reducedLoad()["actual_context"].as_int(0), 4096);
  c.load("small-1", nullptr);
  EXPECT_EQ(c.reducedLoad().size(), 0u);  // each load starts without one
}

}  // namespace
}  // namespace kelvo::app
