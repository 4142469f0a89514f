// app_delegate.h: the desktop application's shell: the GtkApplication, the
// main menu and its shortcuts, launch, close and quit.
//
//   GLibLoop loop;
//   AppDelegate app(loop, {.fragment = ""});
//   return app.run();     // until quit; 1 when the coordinator cannot be made
//
// Launch: the coordinator is made (when that fails, the alert "Kelvo could
// not start" with the error's message, then the end, status 1, with no child
// process started); the window and its page (web_ui.h); the menus; the
// coordinator started; the window brought to the front.
//
// Almost every menu item hands its command to the page as the event
// {kind: "menu", command} (held until the page is ready); the rest are the
// window's and the editor's own. Shortcuts use Ctrl where a Mac uses
// Command; full screen is F11.
//
// Close and quit let the page save first: closing the window (its close
// button, Ctrl+W) waits for the page's `ui.flushed`, 1.0 s at most, then
// hides the window, which quits. Quit (Ctrl+Q, SIGTERM, SIGINT, the window
// gone) waits the same way while the window is visible, then keeps the
// window's frame, quits the coordinator and runs on until the engine has
// ended (1.5 s at most).
//
// Main loop only.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "app/coordinator/coordinator.h"
#include "app/services/glib_loop.h"
#include "app/window/web_ui.h"

namespace kelvo::app {

class AppDelegate {
 public:
  struct Options {
    std::string fragment;  // of the page's address ("smoke": the page's own test)
  };

  // One item of the main menu. `command`: the page's menu command, else
  // `action` names the application's own action ("app.<name>").
  struct MenuItem {
    const char* menu;     // the menu's title
    const char* label;    // nullptr: a separator
    const char* accel;    // GTK accelerator, nullptr: none
    const char* command;  // the menu event's command, nullptr: not one
    const char* action;   // an action of the application's own
  };
  static const std::vector<MenuItem>& menuTable();

  AppDelegate(GLibLoop& loop, Options options);
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  int run();
  // Quit as the menu, a signal or the window's close ask for it.
  void requestQuit();

 private:
  void launch();
  void fail(const std::string& message);
  void installMenus();
  void cmd(const std::string& command);
  void editing(const char* command);
  bool windowShouldClose();
  void terminate();

  GLibLoop& loop_;
  Options options_;
  GtkApplication* app_ = nullptr;
  std::unique_ptr<Coordinator> core_;
  std::shared_ptr<WebUI> ui_;
  bool launched_ = false;
  bool terminating_ = false;
  int status_ = 0;
};

}  // namespace kelvo::app
