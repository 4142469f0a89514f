// main.cpp: the `kelvo` program's entry point.
//
//   kelvo            the window when a display is present, else headless
//   kelvo --smoke    the window, its page running its own test scenario
//
// With a display the program is the desktop application (app_delegate.h).
// Without one (a server, a test) it runs the coordinator alone, as follows.
// The application lives on one GLib main loop. The coordinator is made
// first; when it cannot be made (the database cannot be opened) the program
// logs "Kelvo could not start: <message>" and ends with status 1, before any
// child process is started. Otherwise it starts the coordinator (the engine
// and the watcher) and runs the loop. A quit request (SIGTERM, and SIGINT
// from a terminal) quits the coordinator, which sends the engine `shutdown`;
// the loop runs on until the engine has exited (at most kQuitGrace seconds),
// then the last line is logged and the log drained, so no line is lost.
//
// Exit status: 0 after a quit request; 1 when the coordinator cannot be made.
#include <csignal>
#include <memory>
#include <optional>
#include <cstring>

#include <gtk/gtk.h>

#include "app/coordinator/coordinator.h"
#include "app/services/app_version.h"
#include "app/services/glib_loop.h"
#include "app/services/log.h"
#include "app/window/app_delegate.h"

namespace {

// How long the loop waits at quit for the engine to end after `shutdown`:
// the supervisor terminates it after 1 s, this leaves it time to go.
constexpr double kQuitGrace = 1.5;
constexpr double kQuitPoll = 0.01;

int headless(kelvo::app::GLibLoop& loop) {
  using namespace kelvo::app;
  bool quitting = false;
  std::unique_ptr<Coordinator> core;
  const auto quit = [&] {
    if (quitting) return;
    quitting = true;
    if (!core) {
      loop.quit();
      return;
    }
    core->quit();
    const double deadline = loop.clock() + kQuitGrace;
    loop.every(kQuitPoll, [&loop, &core, deadline] {
      if (core->engine().pid() < 0 || loop.clock() >= deadline) loop.quit();
    });
  };
  for (int signal : {SIGTERM, SIGINT}) loop.onSignal(signal, quit);
  log("Kelvo " + appVersion() + " (" + appCommit() + ") started");
  try {
    core = std::make_unique<Coordinator>(loop, Coordinator::Setup::application());
  } catch (const AppError& e) {
    log("Kelvo could not start: " + e.message);
    Log::shared().drain();
    return 1;
  }
  core->start();
  loop.run();
  core.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvo::app;
  bool smoke = false;
  for (int i = 1; i < argc; ++i) smoke = smoke || std::strcmp(argv[i], "--smoke") == 0;
  GLibLoop loop;
  int status = 0;
  if (gtk_init_check(nullptr, nullptr)) {
    AppDelegate app(loop, {.fragment = smoke ? "smoke" : ""});
    status = app.run();
  } else {
    status = headless(loop);
  }
  if (status == 0) log("Kelvo quit");
  Log::shared().drain();
  return status;
}
