// app_delegate.cpp: launch, the menus, close and quit.
#include "app/window/app_delegate.h"

#include <csignal>
#include <utility>

#include "app/services/app_version.h"
#include "app/services/child_process.h"
#include "app/services/log.h"

namespace kelvo::app {
namespace {

// How long quit waits for the engine to end after `shutdown` (the
// supervisor terminates it after 1 s).
constexpr double kQuitGrace = 1.5;
// At this interval the wait in terminate() notices the engine's end about 10 ms after it shows,
// and looks some 150 times at most before the 1.5 s run out.
constexpr double kQuitPoll = 0.01;

}  // namespace

// Row order is menu order: installMenus() opens a new submenu whenever the title differs from the
// row above, so the rows of one menu must stay together. Each labelled row needs exactly one of
// `command` and `action`; with neither, installMenus() would build a string from a null pointer.
const std::vector<AppDelegate::MenuItem>& AppDelegate::menuTable() {
  static const std::vector<MenuItem> kTable = {
      {"Kelvo", "About Kelvo", nullptr, nullptr, "about"},
      {"Kelvo", nullptr, nullptr, nullptr, nullptr},
      {"Kelvo", "Settings…", "<Primary>comma", "settings", nullptr},
      {"Kelvo", "Models…", "<Primary><Shift>m", "models", nullptr},
      {"Kelvo", nullptr, nullptr, nullptr, nullptr},
      {"Kelvo", "Hide Kelvo", "<Primary>h", nullptr, "hide"},
      {"Kelvo", "Quit Kelvo", "<Primary>q", nullptr, "quit"},
      {"File", "New Chat", "<Primary>n", "new_chat", nullptr},
      {"File", "Export Conversation…", "<Primary>e", "export", nullptr},
      {"File", nullptr, nullptr, nullptr, nullptr},
      {"File", "Close Window", "<Primary>w", nullptr, "close"},
      {"Edit", "Undo", "<Primary>z", nullptr, "undo"},
      {"Edit", "Redo", "<Primary><Shift>z", nullptr, "redo"},
      {"Edit", nullptr, nullptr, nullptr, nullptr},
      {"Edit", "Cut", "<Primary>x", nullptr, "cut"},
      {"Edit", "Copy", "<Primary>c", nullptr, "copy"},
      {"Edit", "Paste", "<Primary>v", nullptr, "paste"},
      {"Edit", "Select All", "<Primary>a", nullptr, "select-all"},
      {"Edit", nullptr, nullptr, nullptr, nullptr},
      {"Edit", "Find Conversation", "<Primary>f", "find", nullptr},
      {"Thinking", "Answer Now", "<Primary>Return", "answer_now", nullptr},
      {"Thinking", "Stop", "<Primary>period", "stop", nullptr},
      {"Thinking", nullptr, nullptr, nullptr, nullptr},
      {"Thinking", "Watch the Thinking", "<Primary><Shift>e", "expand", nullptr},
      {"View", "Actual Size", "<Primary>0", "text_actual", nullptr},
      {"View", "Bigger", "<Primary>plus", "text_bigger", nullptr},
      {"View", "Smaller", "<Primary>minus", "text_smaller", nullptr},
      {"View", nullptr, nullptr, nullptr, nullptr},
      {"View", "Enter Full Screen", "F11", nullptr, "fullscreen"},
      {"Window", "Minimize", "<Primary>m", nullptr, "minimize"},
      {"Window", "Zoom", nullptr, nullptr, "zoom"},
      {"Help", "Keyboard Shortcuts", "<Primary>slash", "help", nullptr},
  };
  return kTable;
}

AppDelegate::AppDelegate(GLibLoop& loop, Options options)
    : loop_(loop), options_(std::move(options)) {}

// The window goes first because it was built on a reference to the coordinator, and app_ last
// because the window was given it too. After a completed run() the two resets find nothing left to
// do.
AppDelegate::~AppDelegate() {
  ui_.reset();
  core_.reset();
  if (app_) g_object_unref(app_);
}

int AppDelegate::run() {
  // Several copies may run side by side (tests, a second support folder):
  // no single-instance registration on the session bus.
  app_ = gtk_application_new("org.kelvo.Kelvo", G_APPLICATION_NON_UNIQUE);
  // "activate" arrives from inside g_application_run(), so launch() runs with the main loop
  // already set up. The unary plus turns the lambda into the plain function pointer that
  // G_CALLBACK can cast.
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<AppDelegate*>(self)->launch();
                   }),
                   this);
  // Installed before the loop runs; requestQuit() copes with a signal that comes while there is no
  // window yet.
  for (int signal : {SIGTERM, SIGINT}) loop_.onSignal(signal, [this] { requestQuit(); });
  log("Kelvo " + appVersion() + " (" + appCommit() + ") started");
  // GApplication gets a made-up argument list holding just a program name, so it does not parse
  // the real command line.
  char name[] = "kelvo";
  char* argv[] = {name, nullptr};
  const int status = g_application_run(G_APPLICATION(app_), 1, argv);
  // Testing core_ is enough: launch() makes ui_ only after core_ exists.
  if (core_) {
    ui_.reset();
    core_.reset();
  }
  // g_application_quit() carries no exit status, so a failed launch is reported through status_.
  return status_ != 0 ? status_ : status;
}

void AppDelegate::launch() {
  // A second "activate" would otherwise replace the running coordinator and window.
  if (launched_) return;
  launched_ = true;
  try {
    core_ = std::make_unique<Coordinator>(loop_, Coordinator::Setup::application());
  } catch (const AppError& e) {
    // This path leaves core_ and ui_ null, which is why the quit and menu paths test them.
    return fail(e.message);
  }
  WebUI::Setup setup;
  setup.uiFolder = programFolder() + "/ui";
  setup.fragment = options_.fragment;
  setup.frameFile = core_->paths().support + "/window.json";
  ui_ = std::make_shared<WebUI>(app_, loop_, *core_, setup);
  ui_->shouldClose = [this] { return windowShouldClose(); };
  core_->ui = ui_;
  // Must follow the creation of ui_, since several of the menu actions use it without a null
  // check.
  installMenus();
  core_->start();
  ui_->present();
}

// The alert of a coordinator that cannot be made; the application ends
// when it is dismissed.
void AppDelegate::fail(const std::string& message) {
  log("Kelvo could not start: " + message);
  status_ = 1;
  GtkWidget* alert = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                            GTK_BUTTONS_OK, "Kelvo could not start");
  // The message goes in as an argument, not as the format, so a percent sign in it is shown as it
  // is.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(alert), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(alert), "Kelvo");
  // The alert has to belong to the application: with no window and no hold, g_application_run()
  // would return as soon as activation ended.
  gtk_application_add_window(app_, GTK_WINDOW(alert));
  // "response" also comes when the alert is closed without pressing OK, so either way ends the
  // application.
  g_signal_connect(alert, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer self) {
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     g_application_quit(G_APPLICATION(static_cast<AppDelegate*>(self)->app_));
                   }),
                   this);
  gtk_widget_show(alert);
}

void AppDelegate::installMenus() {
  struct Action {
    const char* name;
    void (*run)(AppDelegate&);
  };
  // These names must match the `action` column of menuTable(); GTK shows an item greyed out when
  // its action is not registered. The table is static because the handlers below read it after
  // this method has returned.
  static const Action kActions[] = {
      {"about",
       [](AppDelegate& d) {
         gtk_show_about_dialog(d.ui_->window(), "program-name", "Kelvo", "version",
                               appVersion().c_str(), "comments",
                               "A private assistant that thinks on this computer.", nullptr);
       }},
      {"hide", [](AppDelegate& d) { gtk_window_iconify(d.ui_->window()); }},
      {"quit", [](AppDelegate& d) { d.requestQuit(); }},
      {"close", [](AppDelegate& d) { d.ui_->close(); }},
      {"undo", [](AppDelegate& d) { d.editing(WEBKIT_EDITING_COMMAND_UNDO); }},
      {"redo", [](AppDelegate& d) { d.editing(WEBKIT_EDITING_COMMAND_REDO); }},
      {"cut", [](AppDelegate& d) { d.editing(WEBKIT_EDITING_COMMAND_CUT); }},
      {"copy", [](AppDelegate& d) { d.editing(WEBKIT_EDITING_COMMAND_COPY); }},
      {"paste", [](AppDelegate& d) { d.editing(WEBKIT_EDITING_COMMAND_PASTE); }},
      {"select-all", [](AppDelegate& d) { d.editing(WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
      {"fullscreen",
       [](AppDelegate& d) {
         GtkWindow* w = d.ui_->window();
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
         // There is no GdkWindow until the window is realized; that counts as not full screen.
         const bool full = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
         full ? gtk_window_unfullscreen(w) : gtk_window_fullscreen(w);
       }},
      {"minimize", [](AppDelegate& d) { gtk_window_iconify(d.ui_->window()); }},
      {"zoom",
       [](AppDelegate& d) {
         GtkWindow* w = d.ui_->window();
         gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
       }},
  };
  for (const Action& a : kActions) {
    GSimpleAction* action = g_simple_action_new(a.name, nullptr);
    g_signal_connect(action, "activate",
                     G_CALLBACK(+[](GSimpleAction* self, GVariant*, gpointer data) {
                       auto* d = static_cast<AppDelegate*>(data);
                       const char* name = g_action_get_name(G_ACTION(self));
                       // The signal's one data pointer is taken by the delegate, so the entry is
                       // found again by the action's name.
                       for (const Action& known : kActions) {
                         if (g_strcmp0(known.name, name) == 0) known.run(*d);
                       }
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    // The action map holds its own reference, so the one from creation is dropped.
    g_object_unref(action);
  }
  // One action serves all the page commands; the command travels as its string parameter.
  GSimpleAction* menu = g_simple_action_new("menu", G_VARIANT_TYPE_STRING);
  g_signal_connect(menu, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                     static_cast<AppDelegate*>(data)->cmd(g_variant_get_string(parameter, nullptr));
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(menu));
  g_object_unref(menu);

  // The menu bar: one submenu per title in table order, separators as
  // sections.
  GMenu* bar = g_menu_new();
  GMenu* submenu = nullptr;
  GMenu* section = nullptr;
  std::string current;
  // Sections are made on demand, so a separator with no items before it adds nothing.
  const auto closeSection = [&] {
    if (section) g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
    if (section) g_object_unref(section);
    section = nullptr;
  };
  // The open section must go in before its submenu is attached, and `current` must still hold the
  // old title here.
  const auto closeMenu = [&] {
    closeSection();
    if (submenu) g_menu_append_submenu(bar, current.c_str(), G_MENU_MODEL(submenu));
    if (submenu) g_object_unref(submenu);
    submenu = nullptr;
  };
  for (const MenuItem& item : menuTable()) {
    if (current != item.menu) {
      closeMenu();
      current = item.menu;
      submenu = g_menu_new();
    }
    if (!item.label) {
      closeSection();
      continue;
    }
    if (!section) section = g_menu_new();
    // For example "new_chat" gives "app.menu::new_chat", where the part after the colons becomes
    // the string parameter, while the action "quit" gives "app.quit".
    const std::string detailed = item.command ? std::string("app.menu::") + item.command
                                              : std::string("app.") + item.action;
    g_menu_append(section, item.label, detailed.c_str());
    if (item.accel) {
      std::vector<const char*> accels = {item.accel};
      // On many keyboards plus is Shift with the equals key, so Ctrl+= is accepted as well.
      if (std::string(item.accel) == "<Primary>plus") accels.push_back("<Primary>equal");
      accels.push_back(nullptr);
      gtk_application_set_accels_for_action(app_, detailed.c_str(), accels.data());
    }
  }
  // No further title follows the last menu, so it is attached here.
  closeMenu();
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

// A menu command for the page: the window comes to the front first.
void AppDelegate::cmd(const std::string& command) {
  if (!ui_) return;
  ui_->present();
  ui_->bridge().menu(command);
}

void AppDelegate::editing(const char* command) {
  if (ui_) webkit_web_view_execute_editing_command(ui_->web(), command);
}

bool AppDelegate::windowShouldClose() {
  PageBridge& bridge = ui_->bridge();
  // A close normally passes here twice. The first pass starts the flush and refuses; the flush's
  // callback sets closeFlushed and closes again, and that pass is allowed. A page that is not
  // ready is not asked to save.
  if (bridge.closeFlushed || !bridge.ready()) {
    // Posted so that the close finishes first; requestQuit() then finds the window hidden and goes
    // to terminate() without a second flush.
    loop_.post([this] { requestQuit(); });
    return true;
  }
  bridge.flushSaves([this] {
    PageBridge& b = ui_->bridge();
    b.closeFlushed = true;
    ui_->close();  // not gtk_window_close: its request would come after the reset
    b.closeFlushed = false;
  });
  return false;
}

void AppDelegate::requestQuit() {
  if (!ui_) {
    terminate();
    return;
  }
  // A hidden window means the page has already had its chance to save.
  if (gtk_widget_get_visible(GTK_WIDGET(ui_->window()))) {
    ui_->bridge().flushSaves([this] { terminate(); });
    return;
  }
  terminate();
}

void AppDelegate::terminate() {
  // Quit can be asked for again while a flush or the wait below is under way; a second pass would
  // quit the coordinator twice and start another timer.
  if (terminating_) return;
  terminating_ = true;
  if (!core_) {
    g_application_quit(G_APPLICATION(app_));
    return;
  }
  if (ui_) {
    // The frame is saved while the window is still on screen, before it is hidden.
    ui_->saveFrame();
    gtk_widget_hide(GTK_WIDGET(ui_->window()));
  }
  core_->quit();
  const double deadline = loop_.clock() + kQuitGrace;
  // Polling from a timer keeps the main loop turning, so the engine's exit can still be handled.
  // An engine gone after 0.2 s ends the wait at the next tick; one that stays holds it until the
  // deadline.
  loop_.every(kQuitPoll, [this, deadline] {
    if (core_->engine().pid() < 0 || loop_.clock() >= deadline) {
      g_application_quit(G_APPLICATION(app_));
    }
  });
}

}  // namespace kelvo::app
