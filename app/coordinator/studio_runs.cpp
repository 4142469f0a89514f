// studio_runs.cpp: the writing studio's and the meeting room's one engine
// operation at a time: studio.run, its stop and its failure. The relay of its
// events is in run_events.cpp (studioEvent), its end at an engine exit in
// engine_crashes.cpp.
//
// The operation in progress is `studio_`:
//   waiting     made by studioRun (sent false): a stop clears it at once
//               (the engine never hears of it), a load error fails it, a
//               ready model dispatches it (behind a running self-test);
//   sent        handed to the engine: its studio.result / stopped / error
//               event ends it, a refused `studio` fails it, a stop asks the
//               engine;
//   stop asked  the engine's `stopped` ends it; without one within
//               kStopGrace the application writes its own `stopped` and
//               restarts the engine (a restart in between leaves it alone).
// It never exists together with a chat run: studioRun refuses while `runs_`
// holds one, chat.send and the follow-ups while `studio_` is present.
//
// Every callback checks that `studio_` still holds its run: a stop, a
// failure or a new operation may have replaced it meanwhile.
//
// Errors made here (code, message):
//   bad_request  "Unknown studio operation."
//   busy         kChatBusyText; studioBusyError
#include <utility>

#include "app/coordinator/coordinator.h"
#include "app/services/identifiers.h"

namespace kelvo::app {
namespace {

constexpr const char* kChatBusyText =
    "Kelvo is answering in a chat. Wait for it to finish (or stop it), then try again.";
constexpr double kStopGrace = 1.0;

constexpr const char* kOperations[] = {"compose", "continue", "critique",
                                       "combine", "rewrite",  "react"};
// Copied from the page's arguments into the request when present and not
// null, in this order; the engine checks their values.
constexpr const char* kCopied[] = {"brief",  "document",  "before",    "after",
                                   "target", "length",    "max_tokens", "max_edits",
                                   "check",  "drafts",    "instruction"};

bool known(const std::string& op) {
  for (const char* name : kOperations) {
    if (op == name) return true;
  }
  return false;
}

bool failed(const json::Value& reply) {
  return reply["ok"].is_bool() && !reply["ok"].as_bool(true);
}

}  // namespace

void Coordinator::studioRun(const json::Value& args, PageReply reply) {
  const std::string op = args["op"].is_string() ? args["op"].as_string() : std::string();
  if (!known(op)) return reply(std::nullopt, AppError("bad_request", "Unknown studio operation."));
  if (!runs_.empty()) return reply(std::nullopt, AppError("busy", kChatBusyText));
  if (studio_) return reply(std::nullopt, studioBusyError());

  const std::string run = newID();
  json::Value request = json::Value::object();
  request.set("run", run);
  request.set("op", op);
  request.set("language", requestLanguage());
  if (op != "combine") {
    const json::Value& voices = args["voices"];
    request.set("voices", voices.is_array() ? voices : json::Value::array());
  }
  for (const char* key : kCopied) {
    const json::Value* value = args.find(key);
    if (value != nullptr && !value->is_null()) request.set(key, *value);
  }
  std::string context = op == "react" ? "meet" : "studio";
  if (args["context"].is_string()) context = args["context"].as_string();

  keptRun_.reset();
  ++autoSelftestToken_;
  StudioRun record;
  record.run = run;
  record.context = context;
  record.started = loop_.clock();
  studio_ = std::move(record);

  json::Value answer = json::Value::object();
  answer.set("run", run);
  reply(std::move(answer), std::nullopt);

  loop_.cancel(idleTimer_);
  idleTimer_ = 0;
  pendingDraft_.reset();

  ensureLoaded([weak = std::weak_ptr<Coordinator*>(alive_), run,
                request = std::move(request)](std::optional<AppError> error) {
    Alive self = weak.lock();
    if (!self) return;
    Coordinator& c = **self;
    if (!c.studio_ || c.studio_->run != run) return;
    if (error) return c.studioFailed(run, *error);
    if (c.selftestRunning_) {
      c.afterSelftest_.push_back(c.guarded([run, request](Coordinator& later) {
        later.dispatchStudio(run, request);
      }));
    } else {
      c.dispatchStudio(run, request);
    }
  });
}

void Coordinator::dispatchStudio(const std::string& run, json::Value request) {
  if (!studio_ || studio_->run != run) return;
  studio_->sent = true;
  engine_.request("studio", std::move(request),
                  [weak = std::weak_ptr<Coordinator*>(alive_), run](const json::Value& reply) {
                    Alive self = weak.lock();
                    if (!self) return;
                    Coordinator& c = **self;
                    if (failed(reply)) return c.studioFailed(run, friendly(errorOf(reply)));
                    if (c.studio_ && c.studio_->run == run) {
                      c.engine_.setState(EngineSupervisor::State::busy);
                    }
                  });
}

json::Value Coordinator::studioEventOf(
    const std::string& type,
    std::initializer_list<std::pair<const char*, json::Value>> fields) const {
  json::Value ev = json::Value::object();
  ev.set("type", type);
  ev.set("run", studio_ ? studio_->run : std::string());
  for (const auto& [key, value] : fields) ev.set(key, value);
  ev.set("t", studio_ ? loop_.clock() - studio_->started : 0.0);
  return ev;
}

void Coordinator::pushStudio(const std::string& run, json::Value ev) {
  json::Value page = json::Value::object();
  page.set("kind", "studio");
  page.set("run", run);
  page.set("ev", std::move(ev));
  push(std::move(page));
}

void Coordinator::studioFailed(const std::string& run, const AppError& error) {
  if (!studio_ || studio_->run != run) return;
  pushStudio(run, studioEventOf("error", {{"code", error.code},
                                          {"message", error.message},
                                          {"stage", "studio"}}));
  studio_.reset();
  if (engine_.state() == EngineSupervisor::State::busy) {
    engine_.setState(EngineSupervisor::State::ready);
  }
  resetIdle();
}

void Coordinator::stopStudio(const std::string& run) {
  if (!studio_ || (!run.empty() && run != studio_->run)) return;
  const std::string current = studio_->run;
  if (!studio_->sent) {
    // The engine never saw the operation: nothing to stop there, and the
    // waiting dispatch finds no record and sends nothing.
    pushStudio(current, studioEventOf("stopped", {{"branches", json::Value::array()}}));
    studio_.reset();
    resetIdle();
    return;
  }
  studio_->stopAsked = loop_.clock();
  json::Value fields = json::Value::object();
  fields.set("run", current);
  engine_.request("stop", std::move(fields));
  const std::int64_t generation = engine_.generation();
  loop_.after(kStopGrace, guarded([current, generation](Coordinator& c) {
                c.studioStopUnconfirmed(current, generation);
              }));
}

void Coordinator::studioStopUnconfirmed(const std::string& run, std::int64_t generation) {
  if (!studio_ || studio_->run != run || !studio_->stopAsked ||
      engine_.generation() != generation) {
    return;
  }
  say("studio stop not confirmed within 1 s; restarting the engine");
  pushStudio(run, studioEventOf("stopped", {{"branches", json::Value::array()}}));
  studio_.reset();
  loadedModel_.reset();
  engine_.restart();
}

}  // namespace kelvo::app
