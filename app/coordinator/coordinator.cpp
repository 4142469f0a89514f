// coordinator.cpp: creation, start, quit, the page event queue and the small
// helpers (design in the header).
#include "app/coordinator/coordinator.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/models/disk_model_store.h"
#include "app/services/advisors_file.h"
#include "app/services/child_process.h"
#include "app/services/log.h"

namespace kelvo::app {
namespace {

// Builds the coordinator from its services and carries their news to the page. Callbacks installed
// at the end of creation turn service events into page events and hand them to push, which joins
// text deltas where it can and arms one timer; flush then sends the outbox to the host as a batch.
// Timers and callbacks reach the coordinator through a weak pointer to alive_, which the
// destructor drops before anything else. The model store may be absent, so the helpers at the end
// answer for that case too.
bool endsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// The text of a member as the merge compares it: a text unchanged, a number
// or another value in its JSON form, none as "".
std::string textForm(const json::Value& v) {
  // A missing member reads as null, so no id, a null id and an empty text all compare as equal.
  if (v.is_null()) return "";
  if (v.is_string()) return v.as_string();
  return v.dump();
}

// An event's run for merging: its text `run`, else none.
std::optional<std::string> runOf(const json::Value& event) {
  const json::Value& run = event["run"];
  if (run.is_string()) return run.as_string();
  return std::nullopt;
}

// push relies on this check: after it, kind and ev.type are known to be texts and ev an object, so
// they are read without defaults. A "run" event with type "answer.delta" passes, one with
// "answer.done" does not.
bool isDelta(const json::Value& event) {
  const json::Value& kind = event["kind"];
  if (!kind.is_string() || (kind.as_string() != "run" && kind.as_string() != "studio")) {
    return false;
  }
  const json::Value& ev = event["ev"];
  return ev.is_object() && ev["type"].is_string() && endsWith(ev["type"].as_string(), ".delta");
}

// The merged `ev` of `target` and the newer `ev` of the same stream; the
// target's members keep their order.
json::Value merged(const json::Value& target, const json::Value& next) {
  json::Value out = target;
  // The older text goes first: "Hel" waiting and "lo" arriving give "Hello".
  out.set("text", target["text"].as_string("") + next["text"].as_string(""));
  // 3 and 2 give 5; a side without a numeric n counts as 0. When neither side has n, none is
  // added.
  if (target.find("n") != nullptr || next.find("n") != nullptr) {
    const auto count = [](const json::Value& n) { return n.is_number() ? n.as_int(0) : 0; };
    out.set("n", count(target["n"]) + count(next["n"]));
  }
  if (const json::Value* t = next.find("t")) {
    out.set("t", *t);
  } else if (out.find("t") != nullptr) {
    // The older t must not stay when the newer event has none. The object is rebuilt without it,
    // which keeps the other members in order.
    json::Value without = json::Value::object();
    for (const json::Member& m : out.members()) {
      if (m.first != "t") without.set(m.first, m.second);
    }
    out = std::move(without);
  }
  return out;
}

void defaultLog(std::string line) { log(std::move(line)); }

}  // namespace

Coordinator::Setup Coordinator::Setup::application() {
  Setup s;
  s.paths = Paths::shared();
  const std::string folder = programFolder();
  s.engine = folder + "/kelvo-engine";
  struct stat st;
  const std::string kernels = folder + "/kelvo.metallib";
  // Only a regular file counts. Otherwise kernels stays empty, which means no kernel library.
  if (::stat(kernels.c_str(), &st) == 0 && S_ISREG(st.st_mode)) s.kernels = kernels;
  s.advisors = folder + "/advisors.json";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Only absolute paths are used, as the XDG rules ask. /x/cfg gives
  // /x/cfg/autostart/kelvo.desktop; a relative or unset value falls back to .config under HOME. If
  // HOME is not absolute either, autostart stays empty and there is no login item.
  if (config != nullptr && *config == '/') {
    s.autostart = std::string(config) + "/autostart/kelvo.desktop";
  } else if (home != nullptr && *home == '/') {
    s.autostart = std::string(home) + "/.config/autostart/kelvo.desktop";
  }
  s.autostartProgram = folder + "/kelvo";
  s.voice.executable = folder + "/kelvo-voice";
  s.voice.support = s.paths.support;
  s.voice.dataHome = userDataFolder();
  s.voice.log = defaultLog;
  s.log = defaultLog;
  DiskModelStore::Setup store;
  store.paths = s.paths;
  store.shippedCatalog = folder + "/catalog.json";
  // The store's setup is captured by value because the function runs later, in the constructor,
  // when this local is gone.
  s.modelStore = [store](Settings& settings, MainLoop& loop) {
    return std::make_unique<DiskModelStore>(settings, loop, store);
  };
  return s;
}

// Members are built in the order the class declares them, and setup is moved from early. The later
// initializers therefore read setup_, not the parameter, and reordering the fields in the header
// could make them read it before it is filled.
Coordinator::Coordinator(MainLoop& loop, Setup setup)
    : loop_(loop),
      setup_(std::move(setup)),
      settings_(setup_.paths.settings),
      engine_(loop, setup_.engine, setup_.kernels,
              setup_.log ? setup_.log : std::function<void(std::string)>(defaultLog)),
      system_(loop, setup_.probe ? *setup_.probe : machineProbe()),
      voice_(loop, setup_.voice),
      alive_(std::make_shared<Coordinator*>(this)) {
  // The folders have to exist before the database is opened inside them.
  setup_.paths.ensure();
  Store::Hooks hooks;
  hooks.log = setup_.log;
  store_ = std::make_unique<Store>(setup_.paths, hooks);  // throws AppError "storage"
  if (setup_.modelStore) models_ = setup_.modelStore(settings_, loop_);
  advisorCatalog_ = readAdvisorCatalog(setup_.advisors);
  store_->seedBuiltins(advisorCatalog_);
  // Set here, before start() launches the engine, so the first process already runs in the chosen
  // mode.
  engine_.mock = settings_.boolean("mock");
  UpdateCheck::Setup updates;
  updates.feedURL = setup_.updateFeed;
  if (models_) {
    updates.cachedCatalog = models_->cachedCatalogPath();
    updates.reloadCatalog = [weak = std::weak_ptr<Coordinator*>(alive_)] {
      // models_ was checked when this callback was made, so it is used here without another test.
      if (Alive self = weak.lock()) (*self)->models_->reloadCatalog();
    };
  }
  updates.push = [weak = std::weak_ptr<Coordinator*>(alive_)](json::Value event) {
    if (Alive self = weak.lock()) (*self)->push(std::move(event));
  };
  updates.log = setup_.log;
  updates.caFile = setup_.updateCA;
  updates_ = std::make_unique<UpdateCheck>(settings_, loop_, std::move(updates));
  // Comes last, so that the store, the model store and the update check exist before a service can
  // call in.
  installCallbacks();
}

Coordinator::~Coordinator() {
  // From here on, lock() fails in the guarded tasks and callbacks, so one that still fires does
  // nothing instead of reaching a half-destroyed object.
  alive_.reset();
  // Raised before the joins: it ends the checks' child processes, and without it a join could wait
  // for a running check up to its time limit.
  checksCancelled_->store(true);
  for (Check& check : checks_) check.thread.join();
  loop_.cancel(flushTimer_);
  loop_.cancel(idleTimer_);
  closeAllRecordings();
  // The services' callbacks point here: none may run once the members go.
  engine_.onEvent = nullptr;
  engine_.onState = nullptr;
  engine_.onReady = nullptr;
  engine_.onCrash = nullptr;
  system_.onChange = nullptr;
  voice_.onEvent = nullptr;
}

// The lock shows that the coordinator exists but does not keep it alive, since the shared object
// is just a pointer to it. That is enough because tasks and destruction run on the same main loop;
// the pattern would not hold across threads.
MainLoop::Task Coordinator::guarded(std::function<void(Coordinator&)> task) {
  return [weak = std::weak_ptr<Coordinator*>(alive_), task = std::move(task)] {
    if (Alive self = weak.lock()) task(**self);
  };
}

void Coordinator::say(std::string line) const {
  if (setup_.log) {
    setup_.log(std::move(line));
  } else {
    log(std::move(line));
  }
}

void Coordinator::installCallbacks() {
  const std::weak_ptr<Coordinator*> weak = alive_;
  // Wraps a body that takes the coordinator first into a callback for the remaining arguments,
  // whatever their number and types, so one helper fits the differing signatures below.
  const auto with = [weak](auto body) {
    return [weak, body](auto&&... args) {
      if (Alive self = weak.lock()) body(**self, args...);
    };
  };
  if (models_) {
    models_->onChange = with([](Coordinator& c) {
      json::Value ev = json::Value::object();
      ev.set("kind", "models");
      c.push(std::move(ev));
      // A model that has just become available is loaded without waiting for a command. The three
      // conditions keep a change during a load, or with a model already in place, from starting
      // another load.
      if (!c.loadedModel_ && !c.loadingModel_ &&
          c.engine_.state() == EngineSupervisor::State::empty) {
        c.loadActive();
      }
    });
    models_->onProgress = with([](Coordinator& c, const json::Value& progress) {
      json::Value ev = progress.is_object() ? progress : json::Value::object();
      // Set after the copy, so it replaces a kind the progress object may carry. Progress that is
      // not an object still gives an event, with the kind alone.
      ev.set("kind", "download");
      c.push(std::move(ev));
    });
    models_->onVerified = with([](Coordinator& c, const std::string& id) {
      c.maybeAutoActivate(id);
    });
  }
  engine_.onEvent = with([](Coordinator& c, const json::Value& ev) { c.engineEvent(ev); });
  engine_.onState = with([](Coordinator& c, EngineSupervisor::State s, const json::Value& d) {
    c.engineState(s, d);
  });
  engine_.onReady = with([](Coordinator& c) { c.loadActive(); });
  engine_.onCrash = with([](Coordinator& c) { c.engineCrashed(); });
  system_.onChange = with([](Coordinator& c, bool lowMemory, bool battery) {
    json::Value ev = json::Value::object();
    ev.set("kind", "system");
    ev.set("low_memory", lowMemory);
    ev.set("on_battery", battery);
    c.push(std::move(ev));
  });
  // Passed on as they come: unlike the events above, these get no kind here and have to bring
  // their own.
  voice_.onEvent = with([](Coordinator& c, const json::Value& ev) { c.push(ev); });
}

void Coordinator::start() {
  system_.start();
  engine_.start();
  if (models_) {
    models_->verifyUncheckedInBackground();
    models_->resumePendingDownloads();
    models_->resumeExtrasInBackground();
  }
  const std::int64_t days = settings_.integer("recordings_keep_days");
  // Only a positive limit prunes; 0 keeps all recordings.
  if (days > 0) deleteRecordings(days);
  maybeCheckUpdates();
}

void Coordinator::maybeCheckUpdates() { updates_->maybeCheck(engine_.mock); }

void Coordinator::checkUpdates(bool manual, PageReply reply) {
  updates_->check(manual, engine_.mock, std::move(reply));
}

void Coordinator::quit() {
  closeAllRecordings();
  voice_.shutdown();
  engine_.shutdown();
}

// ---- page event queue ----------------------------------------------------------

void Coordinator::push(json::Value event) {
  if (isDelta(event)) {
    // ev, kind and type point into event, so event may be moved only after this block.
    const json::Value& ev = event["ev"];
    const std::optional<std::string> run = runOf(event);
    const std::string& kind = event["kind"].as_string();
    const std::string& type = ev["type"].as_string();
    // With r1 "Hel" and then a delta of r2 waiting, "lo" for r1 skips the r2 entry and joins the
    // first, so the outbox stays at two. A delta of r1 with another type, id or part is skipped as
    // well.
    for (auto it = outbox_.rbegin(); it != outbox_.rend(); ++it) {
      const json::Value& entry = *it;
      if (!entry["kind"].is_string() || entry["kind"].as_string() != kind) continue;
      if (runOf(entry) != run) continue;
      const json::Value& old = entry["ev"];
      if (!old.is_object()) continue;
      const std::string oldType = old["type"].as_string("");
      // Joining past this event would show the page text ahead of something that happened before
      // it, so the delta is appended instead.
      if (!endsWith(oldType, ".delta")) break;  // never merged across
      if (oldType != type) continue;
      if (textForm(old["id"]) != textForm(ev["id"])) continue;
      if (textForm(old["part"]) != textForm(ev["part"])) continue;
      // old points into the entry being changed; merged builds a separate value first, so nothing
      // is read after it was overwritten.
      it->set("ev", merged(old, ev));
      scheduleFlush();
      return;
    }
  }
  outbox_.push_back(std::move(event));
  scheduleFlush();
}

void Coordinator::scheduleFlush() {
  // An armed timer is left as it is. Restarting it on each push would hold events back for as long
  // as a steady stream lasts.
  if (flushTimer_ != 0) return;
  flushTimer_ = loop_.after(kFlushSeconds, guarded([](Coordinator& c) { c.flush(); }));
}

void Coordinator::flush() {
  // Cleared first, so that an event pushed while the host handles the batch arms a new timer
  // instead of waiting for one that has already fired.
  flushTimer_ = 0;
  if (outbox_.empty()) return;
  std::vector<json::Value> batch;
  // The swap leaves an empty outbox for events pushed during the send, so the batch on its way
  // does not change.
  batch.swap(outbox_);
  if (std::shared_ptr<PageHost> host = ui.lock()) host->send(std::move(batch));
}

void Coordinator::flushWaiting() {
  std::vector<std::function<void()>> taken;
  // A callback may add to waitingForLoad_, which could move the vector's storage during the loop;
  // the loop therefore runs over its own copy.
  taken.swap(waitingForLoad_);
  for (std::function<void()>& callback : taken) callback();
}

AppError Coordinator::errorOf(const json::Value& reply) {
  const json::Value& error = reply["error"];
  std::string code = "engine";
  std::string message = "The engine reported a problem.";
  // Code and message fall back separately: an error with only the code "busy" keeps it and gets
  // the default sentence, and a reply without an error object gets both defaults.
  if (error.is_object()) {
    if (error["code"].is_string()) code = error["code"].as_string();
    if (error["message"].is_string()) message = error["message"].as_string();
  }
  return AppError(std::move(code), std::move(message));
}

// Only the sentence changes. The code is kept, so whoever receives the error can still tell the
// cases apart.
AppError Coordinator::friendly(AppError error) {
  if (error.code == "busy") {
    return AppError("busy",
                    "Kelvo is still thinking about another question. Wait for it to finish (or "
                    "stop it), then try again.");
  }
  if (error.code == "unknown_run" || error.code == "no_run") {
    return AppError(error.code,
                    "This deliberation is no longer in memory, so it can't be continued. Ask "
                    "again to start a new one.");
  }
  return error;
}

// ---- the model store's answers ---------------------------------------------------

bool Coordinator::installed(const std::string& id) const {
  return models_ && models_->isInstalled(id);
}

bool Coordinator::pendingModel(const std::string& id) const {
  return models_ && models_->pending(id);
}

std::optional<json::Value> Coordinator::entryOf(const std::string& id) const {
  if (!models_) return std::nullopt;
  return models_->entry(id);
}

std::string Coordinator::directoryOf(const std::string& id) const {
  if (models_) return models_->directory(id);
  // Without a store the path is put together by hand: models folder, slash, id. An empty folder
  // gives an empty path, since joining would give "/small-1", a path at the file system's root.
  return setup_.paths.models.empty() ? std::string() : setup_.paths.models + "/" + id;
}

}  // namespace kelvo::app
