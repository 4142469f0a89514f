// page_bridge.h: the two channels between the page and the application,
// without the web view. The window (web_ui.h) gives it a way to evaluate
// script in the page and the window actions; tests give their own.
//
//   PageBridge bridge(loop, hooks);
//   bridge.message(body, [](std::string replyJSON) { ... });  // page -> app
//   bridge.send(batch);     // app -> page: window.__kelvoEvent([...])
//
// Page to application: a command message is a text holding one JSON object
// with a text `type` and optionally an object `args`. Its reply is always a
// text of JSON: the command's result ("{}" when it has none), or
// {"__error": {"code", "message"}}; a body that is not such a text gets
// `bad_call` "Malformed call". "ui.ready", "window.drag" and "window.zoom"
// are answered here; every other type goes to the coordinator's command
// table, whose reply may come later and is passed on exactly then.
//
// Application to page: batches of page events go to `window.__kelvoEvent`
// as one evaluation each. Until the page has said `ui.ready` (since it was
// last loaded) batches are held, in order, and delivered as one batch right
// after it; the window geometry follows (`window.__kelvoChrome`). A failed
// evaluation is logged ("ui event failed: <error>") and not retried.
//
// Save flush (close and quit): `flushSaves` calls the page's
// `window.__kelvoBeforeClose` once for every group of waiting callbacks; they
// run when the page says `ui.flushed` (`saved`) or 1.0 s later, whichever
// comes first. With no ready page they run at once.
//
//   not ready --ui.ready--> ready --page process ended--> not ready
//   (held batches, flushes at once)      (reload: the page says ui.ready again)
//
// Main loop only. Timers hold the bridge weakly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/coordinator/coordinator.h"
#include "app/services/main_loop.h"
#include "engine/protocol/json/json.h"

namespace kelvo::app {

class PageBridge {
 public:
  // Reports the evaluation's error text, or none when it went well.
  using Evaluated = std::function<void(std::optional<std::string>)>;

  struct Hooks {
    std::function<void(const std::string& script, Evaluated done)> evaluate;
    // The coordinator's command table (Coordinator::handle).
    std::function<void(const std::string& name, const json::Value& args, PageReply reply)>
        handle;
    std::function<void()> drag;        // window.drag
    std::function<void()> zoom;        // window.zoom
    std::function<json::Value()> chrome;  // {right, cy, fullscreen}
    std::function<void(std::string)> log;
  };

  static constexpr double kFlushSeconds = 1.0;

  PageBridge(MainLoop& loop, Hooks hooks);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // One command message: `body` is its text (none when the page posted
  // something else); `reply` gets the reply text exactly once.
  void message(const std::optional<std::string>& body, std::function<void(std::string)> reply);

  // One batch of page events (held while the page is not ready).
  void send(std::vector<json::Value> batch);
  // {kind: "menu", command} at once, not through the coordinator's outbox.
  void menu(const std::string& command);
  void syncChrome();
  void flushSaves(std::function<void()> done);
  void saved();
  // The page's process ended; the window reloads the page.
  void pageEnded();

  bool ready() const { return ready_; }
  std::size_t held() const { return early_.size(); }
  // Set while the window closes after a save flush.
  bool closeFlushed = false;

  // {"__error": {"code", "message"}} as text.
  static std::string errorReply(const std::string& code, const std::string& message);

 private:
  void evaluate(const std::string& script, Evaluated done);

  MainLoop& loop_;
  Hooks hooks_;
  bool ready_ = false;
  std::vector<json::Value> early_;
  std::vector<std::function<void()>> afterFlush_;
  std::shared_ptr<PageBridge*> alive_;
};

}  // namespace kelvo::app
