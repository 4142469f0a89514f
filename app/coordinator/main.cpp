// main.cpp: the `kelvo` program's entry point.
//
// The application lives on one GLib main loop. A quit request (SIGTERM, and
// SIGINT from a terminal) ends the loop; the last line is then logged and the
// log drained before the process ends, so no line is lost at exit.
//
// Exit status: 0 after a quit request.
#include <csignal>

#include "app/services/app_version.h"
#include "app/services/glib_loop.h"
#include "app/services/log.h"

int main() {
  using namespace kelvo::app;
  GLibLoop loop;
  for (int signal : {SIGTERM, SIGINT}) loop.onSignal(signal, [&loop] { loop.quit(); });
  log("Kelvo " + appVersion() + " (" + appCommit() + ") started");
  loop.run();
  log("Kelvo quit");
  Log::shared().drain();
  return 0;
}
