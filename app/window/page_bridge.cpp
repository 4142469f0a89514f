// page_bridge.cpp: command messages, event batches, chrome and save flushes.
#include "app/window/page_bridge.h"

#include <utility>

#include "app/services/json_text.h"

namespace kelvo::app {

// Turns page messages into hook calls, and application events into script evaluated in the page.
// Each direction depends on ready_: a ui.ready message sets it and releases the batches held in
// early_, and pageEnded clears it so that later batches are held again. Save flushes gather their
// callbacks in afterFlush_, which saved() empties whether it is called from outside or by the
// timer. alive_ is a shared pointer to the bridge's own address, so a timer that outlives the
// bridge finds its weak pointer expired and does nothing.
PageBridge::PageBridge(MainLoop& loop, Hooks hooks)
    : loop_(loop), hooks_(std::move(hooks)), alive_(std::make_shared<PageBridge*>(this)) {}

PageBridge::~PageBridge() = default;

std::string PageBridge::errorReply(const std::string& code, const std::string& message) {
  json::Value error = json::Value::object();
  error.set("code", code);
  error.set("message", message);
  json::Value out = json::Value::object();
  out.set("__error", std::move(error));
  return jsonString(out);
}

// Without an evaluate hook the script is dropped and done never runs.
void PageBridge::evaluate(const std::string& script, Evaluated done) {
  if (hooks_.evaluate) hooks_.evaluate(script, std::move(done));
}

void PageBridge::message(const std::optional<std::string>& body,
                         std::function<void(std::string)> reply) {
  std::optional<json::Value> call = body ? parseJSON(*body) : std::nullopt;
  if (!call || !call->is_object() || !(*call)["type"].is_string()) {
    reply(errorReply("bad_call", "Malformed call"));
    return;
  }
  const std::string type = (*call)["type"].as_string();
  if (type == "ui.ready") {
    ready_ = true;
    // early_ is emptied after ready_ is set, so send evaluates the held events instead of putting
    // them back.
    std::vector<json::Value> held = std::exchange(early_, {});
    send(std::move(held));
    syncChrome();
    reply("{}");
    return;
  }
  if (type == "window.drag" || type == "window.zoom") {
    const std::function<void()>& action = type == "window.drag" ? hooks_.drag : hooks_.zoom;
    if (action) action();
    reply("{}");
    return;
  }
  const json::Value& given = (*call)["args"];
  const json::Value args = given.is_object() ? given : json::Value::object();
  if (!hooks_.handle) {
    reply(errorReply("unknown_call", "Unknown call " + type));
    return;
  }
  // The callback owns reply and uses no member of the bridge, so it may run long after this call.
  // An error takes precedence over a result.
  hooks_.handle(type, args,
                [reply = std::move(reply)](std::optional<json::Value> result,
                                           std::optional<AppError> error) {
                  if (error) {
                    reply(errorReply(error->code, error->message));
                  } else {
                    reply(result ? jsonString(*result) : std::string("{}"));
                  }
                });
}

void PageBridge::send(std::vector<json::Value> batch) {
  if (batch.empty()) return;
  if (!ready_) {
    for (json::Value& event : batch) early_.push_back(std::move(event));
    return;
  }
  json::Value events = json::Value::array();
  for (json::Value& event : batch) events.push(std::move(event));
  // log is copied into the callback, which therefore does not need the bridge when the evaluation
  // ends.
  evaluate("window.__kelvoEvent(" + jsonString(events) + ")",
           [log = hooks_.log](std::optional<std::string> error) {
             if (error && log) log("ui event failed: " + *error);
           });
}

void PageBridge::menu(const std::string& command) {
  json::Value event = json::Value::object();
  event.set("kind", "menu");
  event.set("command", command);
  std::vector<json::Value> batch;
  batch.push_back(std::move(event));
  send(std::move(batch));
}

void PageBridge::syncChrome() {
  if (!ready_) return;
  json::Value geometry = hooks_.chrome ? hooks_.chrome() : json::Value::object();
  if (!geometry.is_object()) geometry = json::Value::object();
  json::Value out = json::Value::object();
  out.set("right", geometry["right"].is_number() ? geometry["right"] : json::Value(0));
  out.set("cy", geometry["cy"].is_number() ? geometry["cy"] : json::Value(0));
  out.set("fullscreen", geometry["fullscreen"].as_bool(false));
  evaluate("window.__kelvoChrome && window.__kelvoChrome(" + jsonString(out) + ")",
           [](std::optional<std::string>) {});
}

void PageBridge::flushSaves(std::function<void()> done) {
  if (!ready_) {
    done();
    return;
  }
  afterFlush_.push_back(std::move(done));
  // A size above 1 means an earlier caller has already asked the page and started the timer; this
  // callback just joins that group.
  if (afterFlush_.size() > 1) return;
  evaluate("window.__kelvoBeforeClose && window.__kelvoBeforeClose()",
           [](std::optional<std::string>) {});
  loop_.after(kFlushSeconds, [weak = std::weak_ptr<PageBridge*>(alive_)] {
    if (std::shared_ptr<PageBridge*> self = weak.lock()) (*self)->saved();
  });
}

void PageBridge::saved() {
  // The list is taken out before anything runs, so a callback that calls flushSaves starts a new
  // group and does not change the vector being looped over.
  std::vector<std::function<void()>> waiting = std::exchange(afterFlush_, {});
  for (std::function<void()>& done : waiting) done();
}

// Callbacks already waiting in afterFlush_ stay there, and the timer still runs them.
void PageBridge::pageEnded() { ready_ = false; }

}  // namespace kelvo::app
