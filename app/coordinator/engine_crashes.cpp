// engine_crashes.cpp: what an engine exit does to the work that needed it.
//
// Called by the engine supervisor after it has failed every pending request
// (their callbacks have run) and before it restarts the engine or declares a
// crash loop. Everything here is local: the engine is gone.
//
//   chat run        message "error" {engine_restarted, kChatText} (the text so
//                   far kept, cleaned), an `error` event recorded and pushed,
//                   the row pushed
//   studio / meet   an `error` event of stage "studio" pushed
//   load            its completion gets engine_restarted "The engine restarted."
//   the rest        kept run, follow-ups, prefill, judge and learning passes,
//                   judged runs, open recordings: cleared; waiting actions run
//                   (no model: "no_model"); a self-test is over
#include <utility>

#include "app/coordinator/coordinator.h"

namespace kelvo::app {
namespace {

constexpr const char* kCode = "engine_restarted";
constexpr const char* kChatText = "The engine restarted. Your conversation is safe.";
constexpr const char* kMeetText = "The engine restarted. Your meeting prep is safe.";
constexpr const char* kStudioText = "The engine restarted. Your document is safe.";

}  // namespace

void Coordinator::engineCrashed() {
  loadedModel_.reset();
  loadingModel_.reset();
  keptRun_.reset();

  json::Value error = json::Value::object();
  error.set("code", kCode);
  error.set("message", kChatText);
  std::map<std::string, RunInfo> ended;
  ended.swap(runs_);
  for (const auto& [run, info] : ended) {
    const std::string content = cleanAnswer(info.answer);
    store_->updateMessage(info.message,
                          content.empty() ? std::nullopt : std::optional<std::string>(content),
                          "error", error);
    json::Value ev = json::Value::object();
    ev.set("type", "error");
    ev.set("run", run);
    ev.set("code", kCode);
    ev.set("message", kChatText);
    ev.set("t", loop_.clock() - info.started);
    appendRecording(info.recording, ev);
    pushRun(run, info.conv, info.message, ev);
    pushMessage(info.message);
  }
  runFraming_.clear();

  if (studio_) {
    pushStudio(studio_->run,
               studioEventOf("error", {{"code", kCode},
                                       {"stage", "studio"},
                                       {"message", studio_->context == "meet" ? kMeetText
                                                                              : kStudioText}}));
    studio_.reset();
  }

  followUps_.clear();
  draftInFlight_ = false;
  pendingDraft_.reset();
  judging_.reset();
  learning_.reset();
  runJudged_.clear();
  closeAllRecordings();
  if (Completion done = std::exchange(pendingLoadCompletion_, nullptr)) {
    done(AppError(kCode, "The engine restarted."));
  }
  flushWaiting();
  selftestEnded();
}

}  // namespace kelvo::app
