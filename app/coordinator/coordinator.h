// coordinator.h: the desktop application's core object. It owns the
// services (settings, database, model store, engine, system watcher, voice),
// answers every page command, receives every engine event and is the only
// producer of page events.
//
//   GLibLoop loop;
//   Coordinator core(loop, Coordinator::Setup::application());  // may throw AppError
//   core.ui = window;                       // the page's host, held weakly
//   core.start();                           // watcher, engine, model store
//   core.handle("settings.get", args, [](auto result, auto error) { ... });
//   core.quit();                            // recordings, voice, engine
//
// Creation, in this order: settings (settings.json); the engine supervisor,
// the system watcher and the voice supervisor (none starts anything); the
// support folders; the database (an AppError here ends creation before any
// of the rest); the model store, given the settings; the advisor catalogue
// (advisors.json, silently empty when unusable) and the built-in advisors
// and playbooks seeded from it; the engine's `mock` flag from the setting;
// then the services' callbacks, each holding the coordinator weakly.
//
// Page event queue. `push` appends one event to the outbox, or merges a text
// delta into one still waiting there, and arms a one-shot 1/30 s flush timer
// unless one is armed; its firing hands the whole outbox, in order, to the
// host as one batch (dropped when there is no host). So a burst of any length
// costs one batch per 1/30 s:
//
//            push (arms the timer)
//     idle ---------------------------> armed --+ push: append or merge
//       ^                                 |  <--+
//       +------ timer fires: one batch ---+
//
// A delta is a "run" or "studio" event whose `ev.type` ends in ".delta". It
// merges into the latest outbox entry of the same kind and run (a non-text
// run counts as none) whose `ev` has the same type, the same `id` in text
// form ("3" and 3 match; none is "") and the same `part` (none matches
// none: parts of a long answer stay apart); the walk from the newest entry
// stops at a non-delta of that kind and run, which is never merged across.
// Merging joins `text`, adds `n` (when either has one), takes the newer `t`
// (or drops it when the newer has none) and keeps the rest and the place.
//
// Engine states as the page sees them (uiState):
//   starting, loading -> "loading"; ready -> "busy" with a chat run, else
//   "ready"; busy -> "busy"; asleep -> "asleep"; problem -> "problem";
//   stopped, empty -> "loading" while a model loads, "ready" with one
//   loaded, else "empty".
//
// Model loading (model_loading.cpp): after each accepted `hello` the active
// model is loaded (`plan`, then `load` with its kept rates); a model loaded
// without kept rates is measured by a self-test 3 s later; after
// `keep_loaded_min` quiet minutes the model is unloaded (`asleep`) and loaded
// again by the next run. A load ends in one of: `load.done`, `load.error`,
// a failed `load` reply, or an engine exit; each settles the load's
// completion and everything waiting for it.
//
// Threads: everything runs on the main loop; no lock. The loop must outlive
// the coordinator. Timers and service callbacks hold it weakly (they do
// nothing once it is gone).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/coordinator/page_host.h"
#include "app/models/model_store.h"
#include "app/models/update_check.h"
#include "app/services/app_error.h"
#include "app/services/database.h"
#include "app/services/engine_supervisor.h"
#include "app/services/main_loop.h"
#include "app/services/paths.h"
#include "app/services/settings.h"
#include "app/services/system_probe.h"
#include "app/services/system_watcher.h"
#include "app/services/voice_supervisor.h"
#include "engine/protocol/json/json.h"

namespace kelvo::app {

namespace ModelLoading {
struct Sizes;
}

// A page command's answer: a result (absent: {}) or an error, exactly once.
using PageReply = std::function<void(std::optional<json::Value>, std::optional<AppError>)>;

class Coordinator {
 public:
  // What the coordinator is made from; tests give their own.
  struct Setup {
    Paths paths;                  // the support folder and its files
    std::string engine;           // kelvo-engine
    std::string kernels;          // the kernel library ("": none)
    std::string advisors;         // advisors.json among the resources
    VoiceSupervisor::Setup voice;
    const SystemProbe* probe = nullptr;  // nullptr: machineProbe()
    // Makes the model store with the coordinator's Settings and main loop; empty while
    // there is no store (then no model is installed and the model commands
    // have no handler).
    std::function<std::unique_ptr<ModelStore>(Settings&, MainLoop&)> modelStore;
    std::function<void(std::string)> log;  // empty: the application log
    // The system check's time limit for `kelvo-engine doctor`, in seconds.
    double doctorSeconds = 60.0;
    // Starts a desktop program (argv, looked up in PATH) without waiting;
    // empty: GLib's asynchronous spawn. Tests record instead.
    std::function<void(const std::vector<std::string>&)> launch;
    // Shows a file selected in the file manager; empty: the desktop's
    // org.freedesktop.FileManager1 over D-Bus, best effort.
    std::function<void(const std::string&)> showFile;
    // Opens an address (http, https, mailto, file) in the desktop's default
    // program for it; empty: GIO's default handler. Tests record instead.
    std::function<void(const std::string&)> openURI;
    // The login item: the XDG autostart entry written for `login` true and
    // removed for false, and the program it starts ("": no login item).
    std::string autostart;
    std::string autostartProgram;
    // The update feed's address, and the authority file its server's
    // certificate is checked against ("": the system's; tests give theirs).
    std::string updateFeed = Help::latestURL();
    std::string updateCA;

    // The program's: Paths::shared(), kelvo-engine, kelvo.metallib and
    // advisors.json beside the program, the voice supervisor's own setup.
    static Setup application();
  };

  // One chat run in progress (filled by the chat turns).
  struct RunInfo {
    std::string conv;       // the conversation
    std::string message;    // the assistant message the run fills
    std::string recording;  // the run's recording file
    std::string answer;     // the answer text so far
    double started = 0;     // when the record was made (loop clock)
    std::optional<double> stopAsked;
    std::map<std::int64_t, std::string> parts;  // a long answer's parts
    bool sent = false;      // handed to the engine
  };

  // The studio or meeting operation in progress.
  struct StudioRun {
    std::string run;
    std::string context;  // "meet" for a meeting preparation
    double started = 0;   // loop clock
    std::optional<double> stopAsked;  // loop clock
    bool sent = false;    // handed to the engine
  };

  // A judge or learning pass in flight: its run, conversation and message.
  struct JudgeInfo {
    std::string run;
    std::string conv;
    std::string message;
  };

  using Completion = std::function<void(std::optional<AppError>)>;

  static constexpr double kFlushSeconds = 1.0 / 30.0;

  // Throws the database's AppError when it cannot be opened.
  Coordinator(MainLoop& loop, Setup setup);
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Launches the background work: the system watcher, the engine, the
  // model store's checks and resumptions, the pruning of old recordings,
  // then the automatic update check.
  void start();
  // Closes the recordings, ends the voice process, shuts the engine down.
  void quit();

  // ---- page events (coordinator.cpp) ----
  void push(json::Value event);
  void scheduleFlush();
  // Runs, in order, the callbacks that waited for a load; those added
  // meanwhile wait for the next call.
  void flushWaiting();
  // The AppError of a failed engine reply: its error's text `code` (else
  // "engine") and text `message` (else "The engine reported a problem.").
  static AppError errorOf(const json::Value& reply);
  // The error as the user is shown it ("busy", "unknown_run", "no_run"
  // get sentences of their own).
  static AppError friendly(AppError error);
  // No chat run and no studio operation in progress.
  bool isIdle() const { return runs_.empty() && !studio_; }

  // ---- update feed (coordinator.cpp; the check is update_check.h's) ----
  // The automatic check: not with the simulated engine, not when the
  // setting `check_updates` is off, not within a day of the last check.
  void maybeCheckUpdates();
  // One check; `reply` (may be empty) gets the page's answer. A newer
  // version is pushed as {kind "update"}, a catalogue refresh reloads the
  // model store and pushes {kind "models"}.
  void checkUpdates(bool manual, PageReply reply);

  // ---- page commands (commands.cpp) ----
  // Dispatches one command by its exact name; `reply` is called exactly
  // once, now or later on the main loop.
  void handle(const std::string& name, const json::Value& args, PageReply reply);
  // Merges `changes` into the settings with their side effects; returns
  // the complete settings object.
  json::Value setSettings(const json::Value& changes);

  // ---- model loading and self-test (model_loading.cpp) ----
  void loadActive();
  void maybeAutoActivate(const std::string& id);
  // The completion is kept until the load ends; a newer load drops it.
  void load(const std::string& model, Completion completion);
  // Calls `next` with nothing once a model is ready, or with the error
  // that kept one from loading.
  void ensureLoaded(Completion next);
  void resetIdle();
  void touchIdle();
  void requestSelftest(EngineSupervisor::Reply reply = {});
  void selftestEnded();
  // Every engine frame with a `type` (load and self-test outcomes,
  // warnings; the rest are handed to their owners or dropped).
  void engineEvent(const json::Value& event);

  // ---- chat turns, stop and follow-ups (chat_turns.cpp) ----
  // chat.send: stores the messages and the deliberation row, replies with
  // {run, user_message, message}, then loads the model and sends
  // `deliberate`.
  void send(const json::Value& args, PageReply reply);
  json::Value turnRequest(const std::optional<std::string>& conv, json::Value history,
                          const std::string& message, const std::string& effort,
                          const std::optional<std::string>& advisorID,
                          const std::optional<std::string>& playbookID);
  // The history entries of message rows, oldest first (collapsed answers).
  static json::Value historyFor(const Store::Rows& rows);
  std::string playbookName(const json::Value& playbook) const;
  // Ends a run with an `error` event of the application's own.
  void failRun(const std::string& run, const AppError& error);
  void finishRun(const std::string& run);
  // Without the answer tags, trimmed.
  static std::string cleanAnswer(std::string_view text);
  void stop(const std::string& run);
  // `command` is "reconverge" or "think_deeper".
  void followUp(const std::string& command, const std::string& run,
                std::optional<json::Value> line, PageReply reply);
  AppError studioBusyError() const;

  // ---- studio and meeting operations (studio_runs.cpp) ----
  // studio.run: checks, replies with {run}, then loads the model and sends
  // `studio`.
  void studioRun(const json::Value& args, PageReply reply);
  // studio.stop; "" stands for the operation in progress.
  void stopStudio(const std::string& run);
  // Ends the operation `run` (when it is the one in progress) with an
  // `error` event of stage "studio".
  void studioFailed(const std::string& run, const AppError& error);

  // ---- next-answer prefill (draft_prefill.cpp) ----
  // chat.draft: the typing trigger.
  void draft(const json::Value& args);
  // Sends `prefill_draft` with `request`; the caller has seen that none is
  // in flight.
  void sendDraft(json::Value request);

  // The engine process ended (onCrash, planned restarts included): every
  // run and studio operation fails with "engine_restarted", and the
  // engine-bound bookkeeping is cleared (engine_crashes.cpp).
  void engineCrashed();

  // ---- run events, judge and learning (run_events.cpp) ----
  // Routing of an event that is not a load, self-test or warning outcome:
  // judge, memory.suggest, prefill, studio and chat-run events.
  void runEvent(const json::Value& event);
  void startJudge(const std::string& run, const std::string& conv, const std::string& message);
  void startLearn(const std::string& run, const std::string& conv, const std::string& message);
  void judgeEvent(const json::Value& event);
  void learnEvent(const json::Value& event);
  void studioEvent(const json::Value& event);
  // The next-answer prefill after a chat run's result or stop, and the end
  // of the prefill in flight (its `prefill` event or a refused reply).
  void readAnswerAhead(const std::string& conv);
  void prefillDone();

  // ---- engine state (engine_state.cpp) ----
  void engineState(EngineSupervisor::State state, const json::Value& details);
  std::string uiState(EngineSupervisor::State state) const;
  json::Value statusJSON() const;

  // ---- health check and system check (health.cpp) ----
  // `context_max` and `max_sequences` of the loaded model (0 when unknown).
  std::int64_t contextMax() const;
  std::int64_t maxSequences() const;
  // The findings, errors first, each {id, level, vars, actions}.
  json::Value healthIssues();
  json::Value health();
  // Runs `kelvo-engine doctor` on a worker thread; replies later.
  void checkPC(PageReply reply);
  // "updates" or "storage": the desktop's program for it, when it has one.
  void openSystemPage(const std::string& page);
  const std::string& lastCheckPC() const { return lastCheckPC_; }

  // ---- support report (report.cpp) ----
  // {system, log}: the machine and state lines and the log excerpt, redacted.
  json::Value reportCollect();
  // Writes reports/Kelvo-report-<8 hex>.txt; {name, folder}; throws
  // AppError "storage".
  json::Value reportFile(const std::string& text);
  void reportSave(const std::string& text, PageReply reply);
  // Logs "interface error <name> at <at>" (control characters removed,
  // cut to 60 and 200 scalars).
  void uiError(const json::Value& args);

  // ---- recordings (recordings.cpp) ----
  // runs/<run with "/" as "_">.jsonl in the recordings folder.
  std::string recordingURL(const std::string& run) const;
  // Appends the event as one line; the file is created and kept open by
  // its first line.
  void appendRecording(const std::string& path, const json::Value& event);
  void closeRecording(const std::string& path);
  void closeAllRecordings();
  // The file's JSON lines in order (blank and unparsable lines left out).
  static json::Value readRecording(const std::string& path);
  // recording.import and app.export_recordings; both need the host's open
  // panel.
  void importRecording(AttachedFiles::OpenPanel& panel, PageReply reply);
  void exportRecordings(AttachedFiles::OpenPanel& panel, PageReply reply);
  // Removes the .jsonl files of the recordings folder older than `days`
  // (all of them when absent), except the running chat's; returns how many.
  std::int64_t deleteRecordings(std::optional<std::int64_t> days);

  // The page's host; absent until the window sets it.
  std::weak_ptr<PageHost> ui;

  // ---- state, for the window, the support report and tests ----
  Settings& settings() { return settings_; }
  Store& store() { return *store_; }
  EngineSupervisor& engine() { return engine_; }
  VoiceSupervisor& voice() { return voice_; }
  SystemWatcher& system() { return system_; }
  ModelStore* models() { return models_.get(); }
  const Paths& paths() const { return setup_.paths; }
  const std::optional<std::string>& loadedModel() const { return loadedModel_; }
  const std::optional<std::string>& loadingModel() const { return loadingModel_; }
  const std::optional<std::string>& keptRun() const { return keptRun_; }
  const json::Value& engineInfo() const { return engineInfo_; }
  const json::Value& engineProblem() const { return engineProblem_; }
  const json::Value& reducedLoad() const { return reducedLoad_; }
  const json::Value& advisorCatalog() const { return advisorCatalog_; }
  bool selftestRunning() const { return selftestRunning_; }
  bool idleTimerArmed() const { return idleTimer_ != 0; }
  std::size_t outboxSize() const { return outbox_.size(); }
  std::map<std::string, RunInfo>& runs() { return runs_; }
  std::optional<StudioRun>& studio() { return studio_; }
  std::vector<std::function<void()>>& afterSelftest() { return afterSelftest_; }
  std::int64_t autoSelftestToken() const { return autoSelftestToken_; }
  const std::set<std::string>& runJudged() const { return runJudged_; }
  const std::map<std::string, std::string>& followUps() const { return followUps_; }
  const std::optional<JudgeInfo>& judging() const { return judging_; }
  const std::optional<JudgeInfo>& learning() const { return learning_; }
  std::int64_t judgeCounter() const { return judgeCounter_; }
  void raiseAutoSelftestToken() { ++autoSelftestToken_; }
  bool draftInFlight() const { return draftInFlight_; }
  const std::optional<json::Value>& pendingDraft() const { return pendingDraft_; }

 private:
  using Alive = std::shared_ptr<Coordinator*>;

  // Runs `task` with the coordinator while it exists.
  MainLoop::Task guarded(std::function<void(Coordinator&)> task);
  void say(std::string line) const;
  void flush();
  // Model store questions; without a store nothing is installed.
  bool installed(const std::string& id) const;
  bool pendingModel(const std::string& id) const;
  std::optional<json::Value> entryOf(const std::string& id) const;
  std::string directoryOf(const std::string& id) const;

  void sendLoad(const std::string& model, const std::string& folder,
                const ModelLoading::Sizes& sizes, std::uint64_t serial);
  void loadOutcome(const json::Value& event);
  void loadFailure(const json::Value& event);
  void selftestOutcome(const json::Value& event);
  void idleFired();
  void autoSelftest(std::int64_t token, const std::string& model);
  void installCallbacks();
  void dispatch(const std::string& run, json::Value request);
  // The `language` of engine requests: the `lang` setting, "auto" as the
  // system's language.
  std::string requestLanguage() const;
  void dispatchStudio(const std::string& run, json::Value request);
  void studioStopUnconfirmed(const std::string& run, std::int64_t generation);
  // {type, run, <fields>, t} of the studio operation in progress.
  json::Value studioEventOf(const std::string& type,
                            std::initializer_list<std::pair<const char*, json::Value>> fields) const;
  void pushStudio(const std::string& run, json::Value ev);
  // The prefill request: the turn request without `message`, with `draft`.
  json::Value draftRequest(const std::optional<std::string>& conv, json::Value history,
                           const std::string& effort, const std::optional<std::string>& advisor,
                           const std::optional<std::string>& playbook, const std::string& draft);
  // No chat run, a model loaded and the engine ready, no low-power mode,
  // no memory pressure, and (for `typing`) not on battery.
  bool prefillAllowed(bool typing) const;
  void chatRunEvent(const std::string& run, const json::Value& event);
  void endOfRun(const std::string& run, const RunInfo& info, const json::Value& event);
  void stopUnconfirmed(const std::string& run, std::int64_t generation);
  json::Value runEventOf(const std::string& type, const std::string& run,
                         std::initializer_list<std::pair<const char*, json::Value>> fields) const;
  void pushRun(const std::string& run, const std::string& conv, const std::string& message,
               const json::Value& ev);
  void pushMessage(const std::string& id);
  void sendPass(const std::string& run, bool judge);
  void passOutcome(const json::Value& event, std::optional<JudgeInfo>& inFlight, bool judge);

  // Command groups (commands.cpp); each returns false when `name` is not one
  // of its commands.
  bool appCommand(const std::string& name, const json::Value& args, PageReply& reply);
  bool chatCommand(const std::string& name, const json::Value& args, PageReply& reply);
  bool advisorCommand(const std::string& name, const json::Value& args, PageReply& reply);
  bool modelCommand(const std::string& name, const json::Value& args, PageReply& reply);
  bool studioCommand(const std::string& name, const json::Value& args, PageReply& reply);
  // app.attention, open.url, clipboard.write(_html), view.text_size,
  // app.open_logs (desktop_commands.cpp).
  bool desktopCommand(const std::string& name, const json::Value& args, PageReply& reply);
  // The `login` setting's side effect: the autostart entry written or removed.
  void setLoginItem(bool enabled);
  void deleteConversation(const std::string& id);
  void activate(const std::string& id, PageReply& reply);

  MainLoop& loop_;
  Setup setup_;

  // Fields of the design, in its order (main loop only).
  Settings settings_;
  EngineSupervisor engine_;
  SystemWatcher system_;
  VoiceSupervisor voice_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ModelStore> models_;
  std::map<std::string, RunInfo> runs_;
  std::map<std::string, int> recordingHandles_;  // standardized path -> open descriptor
  std::optional<std::string> loadedModel_;
  std::optional<std::string> loadingModel_;
  std::vector<std::function<void()>> waitingForLoad_;
  MainLoop::TimerId idleTimer_ = 0;
  json::Value engineInfo_ = json::Value::object();
  std::optional<std::string> keptRun_;
  std::optional<double> loadStarted_;  // loop clock
  std::int64_t autoSelftestToken_ = 0;
  std::optional<double> lastSaveTouch_;  // loop clock
  json::Value engineProblem_ = json::Value::object();
  json::Value reducedLoad_ = json::Value::object();
  json::Value advisorCatalog_ = json::Value::object();
  std::optional<StudioRun> studio_;
  // Chat-turn bookkeeping: the framing chosen at send (advisor, playbook),
  // the runs sent with a baseline for the judge, the turns counted by the
  // judge choice, the follow-up command of a running follow-up.
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>>
      runFraming_;
  std::set<std::string> runJudged_;
  std::int64_t judgeCounter_ = 0;
  std::map<std::string, std::string> followUps_;
  std::optional<JudgeInfo> judging_;
  std::optional<JudgeInfo> learning_;
  std::optional<json::Value> pendingDraft_;  // the prefill waiting behind one in flight
  bool draftInFlight_ = false;
  std::vector<json::Value> outbox_;
  MainLoop::TimerId flushTimer_ = 0;
  Completion pendingLoadCompletion_;
  std::uint64_t loadSerial_ = 0;  // of the latest load; older replies do nothing
  bool selftestRunning_ = false;
  std::vector<std::function<void()>> afterSelftest_;
  // Declared after the settings and the model store it uses: it goes first.
  std::unique_ptr<UpdateCheck> updates_;

  std::string lastCheckPC_;
  // System checks on their threads: those that have ended are joined when
  // the next one starts, the rest at destruction, after `checksCancelled_`
  // has ended their children.
  struct Check {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Check> checks_;
  std::shared_ptr<std::atomic<bool>> checksCancelled_ = std::make_shared<std::atomic<bool>>(false);

  Alive alive_;
};

}  // namespace kelvo::app
