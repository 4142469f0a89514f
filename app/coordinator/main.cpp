// main.cpp: the `kelvo` program's entry point.
//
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

#include "app/coordinator/coordinator.h"
#include "app/services/app_version.h"
#include "app/services/glib_loop.h"
#include "app/services/log.h"

namespace {

// How long the loop waits at quit for the engine to end after `shutdown`:
// the supervisor terminates it after 1 s, this leaves it time to go.
constexpr double kQuitGrace = 1.5;
constexpr double kQuitPoll = 0.01;

}  // namespace

int main() {
  using namespace kelvo::app;
  GLibLoop loop;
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
  log("Kelvo quit");
  Log::shared().drain();
  return 0;
}
