// model_loading.cpp: which model the engine holds: loading the active model,
// automatic activation, waiting for a load, idle unload, the self-test, and
// the load and self-test outcomes among the engine's events.
#include "app/coordinator/model_loading.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/coordinator/coordinator.h"
#include "app/services/store_outcomes.h"

namespace kelvo::app {

// ---- arithmetic ------------------------------------------------------------------

namespace ModelLoading {

// Gives the number of sequences a load needs without a spare: four more than the lines, but at
// least six. One line gives 6 and four lines give 8.
std::int64_t baseSequences(std::int64_t maxLines) { return std::max<std::int64_t>(maxLines + 4, 6); }

// Turns the plan reply into load sizes by testing whether one sequence above the base fits. With
// four lines the base is 8, so the need counts nine sequences plus the drafter states. With a
// budget of 10 GB and no experts read from disk, a need up to 9 GB earns the spare, giving 9
// sequences and 7 for drafts; above that it is 8 and 6.
Sizes sizesFrom(const json::Value& plan, std::int64_t maxLines) {
  const std::int64_t p = baseSequences(maxLines);
  const auto number = [&plan](const char* key) {
    const json::Value& v = plan[key];
    return v.is_number() ? v.as_number(0) : 0.0;
  };
  Sizes s;
  s.planSequences = p + 1;
  s.streamsExperts = plan["streams_experts"].as_bool(false);
  s.expertCacheBytes = static_cast<std::int64_t>(number("expert_cache_bytes"));
  // Only an explicit false counts as a failed plan. A failed plan, or one with no positive budget,
  // skips the fit test but still yields usable sizes.
  const bool failed = plan["ok"].is_bool() && !plan["ok"].as_bool(true);
  const double budget = number("budget_bytes");
  if (!failed && budget > 0) {
    const double need = number("sequence_bytes") * static_cast<double>(p + 1) +
                        number("drafter_state_bytes") * static_cast<double>(kDrafterStates);
    // When experts are streamed the need may reach the whole budget, with 1,000,000 bytes of
    // tolerance; otherwise a tenth of the budget is held back.
    s.spare = s.streamsExperts ? need <= budget + 1'000'000 : need <= 0.9 * budget;
  }
  s.maxSequences = s.spare ? p + 1 : p;
  s.draftSequences = s.spare ? 7 : 6;
  return s;
}

// Predicts the load time in whole seconds. A kept measurement above 0.5 s wins, held to 1 to 300.
// Without one the guess is half a second per 10^9 bytes, held to 3 to 120: a 20 GB model gives 10,
// and an unknown size counts as 3 GB, whose 1.5 rounds to 2 and is raised to 3.
std::int64_t estimate(const json::Value& loadSeconds, const std::string& model,
                      const std::optional<json::Value>& entry) {
  const json::Value& kept = loadSeconds[model];
  if (loadSeconds.is_object() && kept.is_number() && kept.as_number(0) > 0.5) {
    return std::clamp<std::int64_t>(std::llround(kept.as_number(0)), 1, 300);
  }
  double bytes = 3'000'000'000.0;
  if (entry && (*entry)["size_bytes"].is_number()) bytes = (*entry)["size_bytes"].as_number(0);
  return std::clamp<std::int64_t>(std::llround(bytes / 1'000'000'000.0 * 0.5), 3, 120);
}

std::string logLine(const std::string& model, const Sizes& s) {
  std::string line = "load " + model + ": " + std::to_string(s.maxSequences) + " sequences (" +
                     (s.spare ? "one spare for the retained prefix" : "no room for a spare") + ")";
  if (s.streamsExperts) {
    // The division is on integers, so a part of a megabyte is cut off: 1,999,999 bytes shows as 1
    // MB.
    line += ", experts read from disk through a " + std::to_string(s.expertCacheBytes / 1'000'000) +
            " MB cache";
  }
  return line;
}

// Shapes a selftest.done event into the entry kept per model under the `rates` setting. A member
// that is null is treated like a missing one and takes the fallback, and a `rates` that is not an
// object becomes an empty table, which sendLoad then leaves out.
json::Value selftestEntry(const json::Value& event) {
  const auto given = [&event](const char* key, json::Value fallback) {
    const json::Value* v = event.find(key);
    return v != nullptr && !v->is_null() ? *v : fallback;
  };
  json::Value entry = json::Value::object();
  entry.set("single_tps", given("single_tps", 0));
  entry.set("lines_tps", given("lines_tps", 0));
  entry.set("lines", given("lines", 4));
  entry.set("prefill_tps", given("prefill_tps", 0));
  entry.set("table", event["rates"].is_object() ? event["rates"] : json::Value::object());
  return entry;
}

std::int64_t selftestLines(std::int64_t maxLines) {
  return std::clamp<std::int64_t>(maxLines, 2, 8);
}

}  // namespace ModelLoading

namespace {

json::Value object() { return json::Value::object(); }

json::Value details(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value d = json::Value::object();
  for (const auto& [key, value] : members) d.set(key, value);
  return d;
}

// The member of the setting `name` for `key`, the setting read as a map
// (an empty one when it is not an object).
json::Value settingMap(Settings& settings, const char* name) {
  std::optional<json::Value> v = settings[name];
  return v && v->is_object() ? *v : json::Value::object();
}

// A plain textual form for log lines: a text unchanged, none as `none`,
// another value as its JSON text.
std::string plain(const json::Value& v, const char* none = "") {
  if (v.is_null()) return none;
  if (v.is_string()) return v.as_string();
  return v.dump();
}

// A reply failed because the engine exited meanwhile: the exit ends the load
// (onCrash), so the load goes no further and is not marked a problem here.
bool endedByExit(const json::Value& reply) {
  return reply["ok"].is_bool() && !reply["ok"].as_bool(true) &&
         reply["error"]["code"].as_string("") == "engine_restarted";
}

// Engine problems that leave no engine to load into until the user acts.
bool blocksLoading(const json::Value& problem) {
  const std::string code = problem["code"].as_string("");
  return code == "engine_crashloop" || code == "protocol_mismatch" || code == "engine_missing";
}

}  // namespace

// ---- loading -----------------------------------------------------------------------

void Coordinator::loadActive() {
  // What was known of a loaded model is dropped first, so nothing below can take an earlier model
  // for one the engine still holds.
  loadedModel_.reset();
  keptRun_.reset();
  const std::string active = settings_.string("active_model");
  if (engine_.mock || installed(active)) {
    load(active, [](std::optional<AppError>) {});
    return;
  }
  // A substitute is sought only when the active model is not itself pending. The first installed
  // catalogue entry with full engine support that is not a lab model wins, and it is stored as the
  // active model before its load begins.
  if (!pendingModel(active) && models_) {
    const json::Value catalogue = models_->models();
    for (const json::Value& m : catalogue.items()) {
      const std::string id = m["id"].as_string("");
      if (!m["id"].is_string() || !installed(id)) continue;
      if (m["engine_support"].as_string("") != "yes" || m["lab"].as_bool(false)) continue;
      settings_.update(details({{"active_model", id}}));
      load(id, [](std::optional<AppError>) {});
      return;
    }
  }
  engine_.setState(EngineSupervisor::State::empty);
}

// Switches to a model that was marked for activation, once it is installed and the coordinator is
// idle. When a condition fails the mark stays in the settings, so a later call can still act on
// it.
void Coordinator::maybeAutoActivate(const std::string& id) {
  if (settings_.string("pending_activate_model") != id || !installed(id) || !isIdle()) return;
  // Another model's load is left to finish; loadOutcome then offers the pending model again.
  if (loadingModel_ && *loadingModel_ != id) return;
  // The mark is cleared before the load starts, otherwise the loadOutcome of this load would still
  // find a pending model.
  settings_.update(details({{"pending_activate_model", ""}}));
  if (loadedModel_ == id || loadingModel_ == id) return;
  // Read before active_model is overwritten below, as the switch message has to name the model
  // that was replaced.
  const std::string previous = settings_.string("active_model");
  std::string name = id;
  if (std::optional<json::Value> entry = entryOf(id)) {
    if ((*entry)["display_name"].is_string()) name = (*entry)["display_name"].as_string();
  }
  settings_.update(details({{"active_model", id}}));
  push(details({{"kind", "models"}}));
  load(id, [](std::optional<AppError>) {});
  if (!previous.empty() && previous != id) {
    push(details({{"kind", "model_switched"},
                  {"id", id},
                  {"display_name", name},
                  {"name", name},
                  {"from_id", previous},
                  {"previous_id", installed(previous) ? json::Value(previous) : json::Value()}}));
  }
}

// Starts a load in two steps: a `plan` request sizes it, then sendLoad asks for the load itself.
// Success arrives later as a load.done event, so the completion is parked in
// pendingLoadCompletion_ until loadOutcome, loadFailure or a refused load request takes it.
void Coordinator::load(const std::string& model, Completion completion) {
  if (!engine_.mock && !installed(model)) {
    if (completion) completion(AppError("no_model", "No model is loaded yet."));
    flushWaiting();
    return;
  }
  const std::optional<json::Value> entry = entryOf(model);
  loadingModel_ = model;
  loadStarted_ = loop_.clock();
  keptRun_.reset();
  // Emptied for the new load; engineEvent fills it when a context_reduced warning arrives.
  reducedLoad_ = object();
  engineInfo_ = object();
  const json::Value& shown = entry ? (*entry)["display_name"] : json::kNull;
  engineInfo_.set("display_name", shown.is_string() ? shown.as_string() : model);
  engine_.setState(
      EngineSupervisor::State::loading,
      details({{"seconds", ModelLoading::estimate(settingMap(settings_, "load_seconds"), model,
                                                  entry)}}));

  const std::int64_t maxLines = settings_.integer("max_lines");
  const std::string folder = directoryOf(model);
  pendingLoadCompletion_ = std::move(completion);
  // A load begun later takes over: the replies of this one then do nothing.
  const std::uint64_t serial = ++loadSerial_;
  // The plan is asked for one sequence above the base, the same count sizesFrom tests for the
  // spare. maxLines is captured by value so both use one number even if the setting changes before
  // the reply.
  engine_.request(
      "plan",
      details({{"model_dir", folder},
               {"max_sequences", ModelLoading::baseSequences(maxLines) + 1},
               {"context", ModelLoading::kContext}}),
      [weak = std::weak_ptr<Coordinator*>(alive_), model, folder, maxLines,
       serial](const json::Value& plan) {
        // The weak handle covers a coordinator destroyed before the reply. A plan refused for a
        // reason other than an engine exit still goes on to sendLoad.
        Alive self = weak.lock();
        if (!self || (*self)->loadSerial_ != serial || endedByExit(plan)) return;
        (*self)->sendLoad(model, folder, ModelLoading::sizesFrom(plan, maxLines), serial);
      });
}

void Coordinator::sendLoad(const std::string& model, const std::string& folder,
                           const ModelLoading::Sizes& sizes, std::uint64_t serial) {
  json::Value fields = details({{"model_dir", folder},
                                {"model_id", model},
                                {"max_sequences", sizes.maxSequences},
                                {"draft_sequences", sizes.draftSequences},
                                {"context", ModelLoading::kContext}});
  // Rates measured by an earlier self-test of this model go along with the load; with none stored
  // the field is omitted.
  const json::Value table = settingMap(settings_, "rates")[model]["table"];
  if (table.is_object() && table.size() > 0) fields.set("rates", table);
  say(ModelLoading::logLine(model, sizes));
  engine_.request("load", std::move(fields), [weak = std::weak_ptr<Coordinator*>(alive_),
                                              serial](const json::Value& reply) {
    Alive self = weak.lock();
    if (!self || (*self)->loadSerial_ != serial || endedByExit(reply)) return;
    // A reply that is not a refusal settles nothing here, because the outcome follows as load.done
    // or load.error.
    if (!(reply["ok"].is_bool() && !reply["ok"].as_bool(true))) return;
    Coordinator& c = **self;
    const AppError error = errorOf(reply);
    // Cleared before the callbacks run, so one that calls ensureLoaded again can start a new load
    // instead of waiting for the refused one.
    c.loadingModel_.reset();
    c.engine_.setState(EngineSupervisor::State::problem,
                       details({{"message", error.message}, {"code", error.code}}));
    // The member is emptied before the call, so a completion that starts another load can park its
    // own there without it being wiped.
    if (Completion done = std::exchange(c.pendingLoadCompletion_, nullptr)) done(error);
    c.flushWaiting();
  });
}

void Coordinator::ensureLoaded(Completion next) {
  using State = EngineSupervisor::State;
  if (engine_.state() == State::problem && blocksLoading(engineProblem_)) {
    next(AppError(engineProblem_["code"].as_string(""), engineProblem_["message"].as_string("")));
    return;
  }
  // loadedModel_ alone is not enough: load() leaves it set while a replacement is loading, and the
  // engine state tells the two apart.
  if (loadedModel_ && (engine_.state() == State::ready || engine_.state() == State::busy)) {
    next(std::nullopt);
    return;
  }
  // Queued before load() is called, because load() flushes the waiters at once when the active
  // model is not installed; this caller then gets its no_model error too.
  waitingForLoad_.push_back([weak = std::weak_ptr<Coordinator*>(alive_), next = std::move(next)] {
    Alive self = weak.lock();
    if (self && (*self)->loadedModel_) {
      next(std::nullopt);
    } else {
      next(AppError("no_model", "No model is loaded yet."));
    }
  });
  // With a load under way or the engine still starting, the caller only waits and no second load
  // is begun.
  if (!loadingModel_ && engine_.state() != State::starting) {
    load(settings_.string("active_model"), [](std::optional<AppError>) {});
  }
}

// ---- idle unload -------------------------------------------------------------------

void Coordinator::resetIdle() {
  // The old timer is cancelled before the setting is read, so a change to zero also stops a
  // countdown in progress. Zero or less means no idle unload; 10 minutes gives 600 seconds.
  loop_.cancel(idleTimer_);
  idleTimer_ = 0;
  const std::int64_t minutes = settings_.integer("keep_loaded_min");
  if (minutes <= 0) return;
  idleTimer_ = loop_.after(static_cast<double>(minutes) * 60.0,
                           guarded([](Coordinator& c) { c.idleFired(); }));
}

void Coordinator::idleFired() {
  idleTimer_ = 0;
  // A firing during activity leaves the model loaded and arms no new timer; a later resetIdle does
  // that.
  if (!isIdle() || !loadedModel_) return;
  // The model is taken as gone at once, whatever the engine answers, so a
  // run that comes before the reply loads it again behind the unload.
  engine_.request("unload", object(), [](const json::Value&) {});
  loadedModel_.reset();
  keptRun_.reset();
  engine_.setState(EngineSupervisor::State::asleep, details({{"unloaded", true}}));
}

// Restarts the idle countdown on activity, at most once per kTouchThrottle. The time is noted even
// when no model is loaded or work is running, so such a call also uses up the interval.
void Coordinator::touchIdle() {
  const double now = loop_.clock();
  if (lastSaveTouch_ && now - *lastSaveTouch_ < ModelLoading::kTouchThrottle) return;
  lastSaveTouch_ = now;
  if (loadedModel_ && isIdle()) resetIdle();
}

// ---- self-test -----------------------------------------------------------------------

void Coordinator::requestSelftest(EngineSupervisor::Reply reply) {
  // Stays set after an accepted request, since the test is still running then. selftestEnded
  // lowers it on a refusal, or on the selftest.done or selftest.error event.
  selftestRunning_ = true;
  engine_.request(
      "selftest",
      details({{"lines", ModelLoading::selftestLines(settings_.integer("max_lines"))}}),
      [weak = std::weak_ptr<Coordinator*>(alive_), reply = std::move(reply)](const json::Value& r) {
        Alive self = weak.lock();
        if (!self) return;
        if (r["ok"].is_bool() && !r["ok"].as_bool(true)) (*self)->selftestEnded();
        if (reply) reply(r);
      });
}

void Coordinator::selftestEnded() {
  selftestRunning_ = false;
  std::vector<std::function<void()>> taken;
  // The list is swapped out before the calls, so a callback may add to afterSelftest_ without
  // disturbing this loop; what it adds waits for the next self-test to end.
  taken.swap(afterSelftest_);
  for (std::function<void()>& callback : taken) callback();
}

// Runs after a delay, so everything is checked again: a newer load has raised the token, the model
// may have been unloaded or replaced, work may have begun, or rates may have been stored
// meanwhile.
void Coordinator::autoSelftest(std::int64_t token, const std::string& model) {
  if (token != autoSelftestToken_ || loadedModel_ != model || !isIdle()) return;
  if (engine_.state() != EngineSupervisor::State::ready) return;
  if (settingMap(settings_, "rates").find(model) != nullptr) return;
  say("measuring " + model + " after its first load");
  requestSelftest();
}

// ---- engine events -----------------------------------------------------------------

void Coordinator::engineEvent(const json::Value& event) {
  const std::string type = event["type"].as_string("");
  if (type == "load.progress") {
    const json::Value* fraction = event.find("fraction");
    push(details({{"kind", "engine"},
                  {"state", "loading"},
                  {"fraction", fraction != nullptr ? *fraction : json::Value(0)}}));
    return;
  }
  if (type == "load.done") return loadOutcome(event);
  if (type == "load.error") return loadFailure(event);
  if (type == "selftest.done") return selftestOutcome(event);
  if (type == "selftest.error") {
    const json::Value* message = event.find("message");
    push(details({{"kind", "selftest"},
                  {"error", message != nullptr ? *message : json::Value("")}}));
    // Called after the push, so the error is announced before the callbacks waiting for the end of
    // the test run.
    selftestEnded();
    return;
  }
  if (type == "warning") {
    say("engine warning " + plain(event["code"]) + " run=" + plain(event["run"], "-") + ": " +
        plain(event["message"]));
    if (event["code"].as_string("") == "context_reduced") reducedLoad_ = event;
  }
  // Judge, learning, prefill, studio and chat-run events (a warning of a
  // run among them) go to their owners; an event nobody owns is dropped.
  runEvent(event);
}

void Coordinator::loadOutcome(const json::Value& event) {
  // Moves the name across in one step, so from here on no load counts as running and ensureLoaded
  // may begin another.
  loadedModel_ = std::exchange(loadingModel_, std::nullopt);
  const json::Value& model = event["model"];
  if (model.is_object()) {
    json::Value info = object();
    for (const json::Member& m : engineInfo_.members()) {
      // Both limits are dropped before the event's values are copied in, so one the event does not
      // give is absent rather than left from before. The catalogue's display name is kept, and the
      // engine's only fills a gap.
      if (m.first != "context_max" && m.first != "max_sequences") info.set(m.first, m.second);
    }
    if (info.find("display_name") == nullptr && model.find("display_name") != nullptr) {
      info.set("display_name", model["display_name"]);
    }
    for (const char* key : {"context_max", "max_sequences"}) {
      if (const json::Value* v = model.find(key)) info.set(key, *v);
    }
    engineInfo_ = std::move(info);
  }
  if (loadedModel_ && loadStarted_) {
    const double seconds = event["seconds"].is_number() ? event["seconds"].as_number(0)
                                                        : loop_.clock() - *loadStarted_;
    // Only longer loads are remembered for estimate(). The engine's own figure is preferred, with
    // the time since load() as the fallback.
    if (seconds > ModelLoading::kKeptLoadMinimum) {
      json::Value kept = settingMap(settings_, "load_seconds");
      kept.set(*loadedModel_, roundedTo(seconds, 1));
      settings_.update(details({{"load_seconds", kept}}));
    }
  }
  loadStarted_.reset();
  // The state turns ready before the completion and the waiters run, so an ensureLoaded call made
  // from them succeeds at once. The idle countdown starts after them.
  engine_.setState(EngineSupervisor::State::ready);
  if (Completion done = std::exchange(pendingLoadCompletion_, nullptr)) done(std::nullopt);
  flushWaiting();
  resetIdle();

  const std::string pending = settings_.string("pending_activate_model");
  if (!pending.empty() && loadedModel_ != pending) maybeAutoActivate(pending);

  if (engine_.mock || !loadedModel_) return;
  if (settingMap(settings_, "rates").find(*loadedModel_) != nullptr) return;
  // Raising the token turns self-test timers from earlier loads into no-ops, so they need not be
  // cancelled.
  const std::int64_t token = ++autoSelftestToken_;
  loop_.after(ModelLoading::kSelftestDelay,
              guarded([token, model = *loadedModel_](Coordinator& c) {
                c.autoSelftest(token, model);
              }));
}

void Coordinator::loadFailure(const json::Value& event) {
  loadingModel_.reset();
  const json::Value& message = event["message"];
  const json::Value& code = event["code"];
  engine_.setState(
      EngineSupervisor::State::problem,
      details({{"message", message.is_string() ? message.as_string()
                                               : std::string("The model could not be loaded.")},
               {"code", code.is_string() ? code.as_string() : std::string("load_failed")}}));
  if (Completion done = std::exchange(pendingLoadCompletion_, nullptr)) {
    // The completion gets the fixed code load_failed, while the engine state set above carries the
    // event's own code when it has one.
    done(AppError("load_failed", message.as_string("")));
  }
  flushWaiting();
}

void Coordinator::selftestOutcome(const json::Value& event) {
  // The model may have been let go while the test ran; the result is then filed under the active
  // model.
  const std::string model = loadedModel_ ? *loadedModel_ : settings_.string("active_model");
  const json::Value entry = ModelLoading::selftestEntry(event);
  json::Value rates = settingMap(settings_, "rates");
  // The whole map is read, changed in one entry and written back, which keeps the rates of other
  // models. Once stored, the entry stops further automatic self-tests of this model.
  rates.set(model, entry);
  settings_.update(details({{"rates", rates}}));
  push(details({{"kind", "selftest"}, {"model_id", model}, {"rates", entry}}));
  selftestEnded();
}

}  // namespace kelvo::app
