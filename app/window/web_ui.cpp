// web_ui.cpp: the main window, its web view and the system panels.
#include "app/window/web_ui.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "app/coordinator/attachments/attached_files.h"
#include "app/coordinator/export/export.h"
#include "app/services/json_text.h"
#include "app/services/log.h"

namespace kelvo::app {
namespace {

// Hosts the UI page in a GTK window and carries traffic between that page, the desktop and the
// coordinator. The constructor builds the window, then the web view inside it, and loads the page
// last, when the scheme and signal handlers it needs are in place. Script messages go through the
// bridge to the coordinator, and their replies may come back later. GTK and WebKit call static
// handlers that get the object as their data pointer, so the destructor disconnects them before it
// destroys the window. The frame members follow the window's normal state and are what a save
// writes to disk.
constexpr const char* kFrameName = "KelvoMainWindow";
// The signal connected in `buildWebView` repeats this name as a literal in its detail, so the two
// must change together or messages no longer reach `onMessage`.
constexpr const char* kHandler = "kelvo";

// The window's background: light and dark appearance.
constexpr GdkRGBA kLight = {0.961, 0.945, 0.914, 1.0};
constexpr GdkRGBA kDark = {0.039, 0.043, 0.071, 1.0};

// Gives false, so the light colour, when there are no default settings to ask. The window and the
// web view each read it once while being built, so a later change of theme does not recolour them.
bool prefersDark() {
  gboolean dark = FALSE;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  }
  return dark != FALSE;
}

// A file chooser for one request; `done` runs once with the chosen paths
// (none when cancelled). The chooser is released after its answer.
void choose(GtkWindow* parent, GtkFileChooserAction action, const std::string& title,
            const std::string& accept, bool multiple, const std::vector<std::string>& extensions,
            const std::string& name,
            std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
  // An empty `accept` becomes null, which makes GTK use its own label for the button instead of
  // showing a blank one.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), parent, action, accept.empty() ? nullptr : accept.c_str(), nullptr);
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, multiple);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    if (!name.empty()) gtk_file_chooser_set_current_name(files, name.c_str());
  }
  // Without extensions no filter is added and the chooser shows every file. With {"png", "jpg"}
  // the patterns are *.png and *.jpg and the filter is labelled "png, jpg".
  if (!extensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string label;
    for (const std::string& ext : extensions) {
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      label += (label.empty() ? "" : ", ") + ext;
    }
    gtk_file_filter_set_name(filter, label.c_str());
    gtk_file_chooser_add_filter(files, filter);
  }
  using Done = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;
  // The signal carries only a plain pointer, and this function returns before the user answers, so
  // the callback is moved to the heap. The response handler takes it back and frees it.
  auto* held = new Done(std::move(done));
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response,
                                                       gpointer data) {
                     std::unique_ptr<Done> d(static_cast<Done*>(data));
                     // Stays empty unless the user accepts, so a cancelled chooser gives nullopt
                     // rather than an empty list.
                     std::optional<std::vector<std::filesystem::path>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       chosen.emplace();
                       GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                       for (GSList* l = list; l; l = l->next) {
                         chosen->emplace_back(static_cast<char*>(l->data));
                       }
                       // GTK hands over both the list and its strings. The paths above are copies,
                       // so both can be freed here.
                       g_slist_free_full(list, g_free);
                     }
                     // Drops the reference from gtk_file_chooser_native_new. The callback below no
                     // longer needs the dialog, since the chosen paths are already copied.
                     g_object_unref(dialog);
                     (*d)(std::move(chosen));
                   }),
                   held);
  // Returns at once; the answer arrives through the main loop.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

// The open and save panels over GtkFileChooserNative.
struct WebUI::Panels final : AttachedFiles::OpenPanel, Export::SavePanel {
  GtkWindow* parent;
  explicit Panels(GtkWindow* w) : parent(w) {}

  void choose(const AttachedFiles::PanelRequest& request, OpenPanel::Done done) override {
    // The qualified name is needed because inside this struct plain `choose` finds the member
    // function and hides the free one.
    kelvo::app::choose(nullptr,
                       request.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                       : GTK_FILE_CHOOSER_ACTION_OPEN,
                       request.message, request.prompt, request.multiple, request.extensions, "",
                       std::move(done));
  }
  void save(const Export::SaveRequest& request, SavePanel::Done done) override {
    std::string name = request.name;
    // Only the first extension is used, and it is added without looking at the name: "chat" with
    // {"pdf", "txt"} suggests "chat.pdf".
    if (!request.extensions.empty()) name += "." + request.extensions.front();
    kelvo::app::choose(parent, GTK_FILE_CHOOSER_ACTION_SAVE, "Save", "Save", false,
                       request.extensions, name,
                       [done = std::move(done)](auto chosen) {
                         // The shared chooser reports a list, but a save wants one path, so the
                         // first is passed on. A cancel or an empty list becomes nullopt.
                         if (chosen && !chosen->empty()) return done(chosen->front());
                         done(std::nullopt);
                       });
  }
};

// The `setup` argument is moved into `setup_`, so `scheme_` reads the folder from the member. This
// relies on `setup_` being declared before `scheme_` in the class. The hooks capture `this` and
// read `web_` and `window_` when they are called, so they are usable only once both have been
// built.
WebUI::WebUI(GtkApplication* app, MainLoop& loop, Coordinator& core, Setup setup)
    : app_(app),
      loop_(loop),
      core_(core),
      setup_(std::move(setup)),
      scheme_(setup_.uiFolder),
      bridge_(loop, PageBridge::Hooks{
                        .evaluate = [this](const std::string& script,
                                           PageBridge::Evaluated done) {
                          // Keeps the completion callback alive across the asynchronous
                          // evaluation. The finish function owns it again and frees it after its
                          // single call.
                          auto* held = new PageBridge::Evaluated(std::move(done));
                          webkit_web_view_evaluate_javascript(
                              web_, script.c_str(), -1, nullptr, nullptr, nullptr,
                              +[](GObject* source, GAsyncResult* result, gpointer data) {
                                std::unique_ptr<PageBridge::Evaluated> d(
                                    static_cast<PageBridge::Evaluated*>(data));
                                GError* error = nullptr;
                                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                                    WEBKIT_WEB_VIEW(source), result, &error);
                                // The script's value is dropped: the bridge only learns whether
                                // evaluation failed, with nullopt standing for success.
                                if (value) g_object_unref(value);
                                std::optional<std::string> failure;
                                if (error) {
                                  failure = error->message;
                                  g_error_free(error);
                                }
                                (*d)(std::move(failure));
                              },
                              held);
                        },
                        .handle = [this](const std::string& name, const json::Value& args,
                                         PageReply reply) {
                          core_.handle(name, args, std::move(reply));
                        },
                        .drag = [this] { drag(); },
                        .zoom = [this] { zoomWindow(); },
                        .chrome = [this] { return chrome(); },
                        .log = [](std::string line) { log(std::move(line)); },
                    }) {
  // The order matters: the web view is added to `window_`, and the panels take the window as their
  // parent.
  buildWindow();
  buildWebView();
  panels_ = std::make_unique<Panels>(GTK_WINDOW(window_));
  std::string url = SchemeHandler::kPageURL;
  // A fragment of "smoke" makes the address end in "#smoke"; the "#" is added here, so the setting
  // must not include it.
  if (!setup_.fragment.empty()) url += "#" + setup_.fragment;
  webkit_web_view_load_uri(web_, url.c_str());
}

WebUI::~WebUI() {
  if (lastPress_) gdk_event_free(lastPress_);
  if (window_) {
    // Destroying the widgets can emit signals, and their handlers would then run on an object that
    // is being torn down. Disconnecting by data removes each handler registered with this object.
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(web_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    // Also disposes of the web view, which the window holds as its child; that is why `web_` has
    // no unref of its own, unlike the content manager and the context below.
    gtk_widget_destroy(window_);
  }
  if (content_) g_object_unref(content_);
  if (context_) g_object_unref(context_);
}

void WebUI::buildWindow() {
  window_ = gtk_application_window_new(app_);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, "Kelvo");
  gtk_window_set_default_size(w, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  GtkCssProvider* css = gtk_css_provider_new();
  const GdkRGBA c = prefersDark() ? kDark : kLight;
  char rule[160];
  // Turns the 0 to 1 channels into rounded CSS bytes. The light colour gives rgba(245,241,233,1):
  // 0.961 * 255 + 0.5 is 245.555, which is cut to 245.
  std::snprintf(rule, sizeof rule, "window { background-color: rgba(%d,%d,%d,1); }",
                static_cast<int>(c.red * 255 + 0.5), static_cast<int>(c.green * 255 + 0.5),
                static_cast<int>(c.blue * 255 + 0.5));
  gtk_css_provider_load_from_data(css, rule, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider.
  g_object_unref(css);
  // Runs after the default size is set, because a missing or rejected frame leaves that size in
  // force.
  restoreFrame();
  g_signal_connect(window_, "configure-event", G_CALLBACK(onConfigure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(onState), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(onFocus), this);
}

void WebUI::buildWebView() {
  context_ = webkit_web_context_new_ephemeral();
  // Must be registered before the first load, since the page itself is served through this scheme.
  // `onScheme` gets this object as its data.
  webkit_web_context_register_uri_scheme(context_, SchemeHandler::kScheme, onScheme, this,
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_), SchemeHandler::kScheme);
  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandler,
                                                                          nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::kelvo", G_CALLBACK(onMessage),
                   this);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The context and the content manager can be set only while the view is being constructed, so
  // they are passed as properties here and not set afterwards.
  web_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                      "user-content-manager", content_, "settings", settings,
                                      nullptr));
  g_object_unref(settings);
  const GdkRGBA background = prefersDark() ? kDark : kLight;
  // The same colour as the window's, so that the area does not flash in another colour before the
  // page has painted.
  webkit_web_view_set_background_color(web_, &background);
  g_signal_connect(web_, "decide-policy", G_CALLBACK(onPolicy), this);
  g_signal_connect(web_, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(web_, "web-process-terminated", G_CALLBACK(onTerminated), this);
  g_signal_connect(web_, "button-press-event", G_CALLBACK(onPress), this);
  g_signal_connect(web_, "notify::title", G_CALLBACK(onTitle), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_));
  // Shows only the web view. The window itself stays hidden until `present`.
  gtk_widget_show_all(GTK_WIDGET(web_));
}

void WebUI::present() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// ---- frame -------------------------------------------------------------------------

void WebUI::restoreFrame() {
  std::ifstream in(setup_.frameFile);
  std::stringstream text;
  text << in.rdbuf();
  // A file that cannot be opened is treated like one that does not parse: both give nullopt, and
  // the window is centred.
  const std::optional<json::Value> saved = in ? parseJSON(text.str()) : std::nullopt;
  const json::Value frame = saved && saved->is_object() ? (*saved)[kFrameName] : json::Value();
  const auto number = [&frame](const char* key) { return frame[key].as_int(-1); };
  // The object check comes first, so the fields are read only from a real frame. Both sizes must
  // reach the minimum: 900 x 640 is restored, while 300 x 200 is dropped as a whole, position
  // included.
  if (frame.is_object() && number("width") >= kMinWidth && number("height") >= kMinHeight) {
    x_ = static_cast<int>(number("x"));
    y_ = static_cast<int>(number("y"));
    width_ = static_cast<int>(number("width"));
    height_ = static_cast<int>(number("height"));
    gtk_window_set_default_size(GTK_WINDOW(window_), width_, height_);
    gtk_window_move(GTK_WINDOW(window_), x_, y_);
    placed_ = true;
  } else {
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  }
}

void WebUI::saveFrame() {
  // An empty path turns saving off.
  if (setup_.frameFile.empty()) return;
  json::Value frame = json::Value::object();
  frame.set("x", x_);
  frame.set("y", y_);
  frame.set("width", width_);
  frame.set("height", height_);
  // The file is rebuilt from this one entry, so any other key in it is lost on a save.
  json::Value all = json::Value::object();
  all.set(kFrameName, std::move(frame));
  // The text goes to a neighbouring file first, and the old frame stays in place until the rename
  // replaces it. The inner block closes the stream before that rename.
  const std::string partial = setup_.frameFile + ".partial";
  {
    std::ofstream out(partial, std::ios::trunc);
    out << jsonString(all) << "\n";
    if (!out) return;
  }
  // Selects the overload of rename that does not throw. When it fails the old frame file simply
  // stays.
  std::error_code ignored;
  std::filesystem::rename(partial, setup_.frameFile, ignored);
}

gboolean WebUI::onConfigure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<WebUI*>(data);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  // A widget without a GDK window yet counts as being in the normal state.
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  // Skips sizes that belong to a special state. A 900 x 640 window maximized to 1440 x 900 still
  // keeps 900 x 640, so the next launch opens at the size the user chose.
  if (!(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                 GDK_WINDOW_STATE_ICONIFIED))) {
    gtk_window_get_position(GTK_WINDOW(widget), &self->x_, &self->y_);
    gtk_window_get_size(GTK_WINDOW(widget), &self->width_, &self->height_);
  }
  self->bridge_.syncChrome();
  return FALSE;
}

gboolean WebUI::onState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<WebUI*>(data);
  const bool full = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // This event also reports changes such as maximizing or focus, so the page is told only when
  // full screen really flips. The member is set before the sync because `chrome` reads it.
  if (full != self->fullscreen_) {
    self->fullscreen_ = full;
    self->bridge_.syncChrome();
  }
  return FALSE;
}

void WebUI::close() {
  // With no `shouldClose` set, the window is hidden without asking. The widgets survive, so
  // `present` can show them again.
  if (!shouldClose || shouldClose()) gtk_widget_hide(window_);
}

gboolean WebUI::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WebUI*>(data)->close();
  return TRUE;  // the window is hidden, never destroyed, by a close
}

gboolean WebUI::onFocus(GtkWidget* widget, GdkEventFocus*, gpointer) {
  // Takes back the hint set by `attention` once the user has come to the window.
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
}

void WebUI::onTitle(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebUI*>(data);
  const gchar* title = webkit_web_view_get_title(self->web_);
  // A null title and an empty one are treated alike, so the title bar is never blank.
  gtk_window_set_title(GTK_WINDOW(self->window_), title && *title ? title : "Kelvo");
}

// ---- the page's channels -------------------------------------------------------------

gboolean WebUI::onMessage(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<WebUI*>(data);
  std::optional<std::string> body;
  // Anything but a string leaves `body` as nullopt, which lets the bridge tell a wrong type from
  // an empty string.
  if (value && jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    body = text ? text : "";
    g_free(text);
  }
  // The reply may come later (after an engine reply): it holds its own
  // references to the reply object and the page's script context.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // The callback must run exactly once: it gives up both references, so a second call would use
  // released objects and a call that never comes would leak them.
  self->bridge_.message(body, [reply, context](std::string answer) {
    JSCValue* out = jsc_value_new_string(context, answer.c_str());
    webkit_script_message_reply_return_value(reply, out);
    g_object_unref(out);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  // Tells WebKit that the message is handled, even when the answer has not been sent yet.
  return TRUE;
}

void WebUI::onScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WebUI*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  if (!uri) {
    // A request has to be finished in each case, or the page would wait for it, so a missing
    // address ends in an error.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT, "bad URL");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  SchemeHandler::Response answer = self->scheme_.respond(uri);
  const std::size_t size = answer.body.size();
  // Copies the body, because WebKit may read the stream after `answer` has gone out of scope.
  GBytes* bytes = g_bytes_new(answer.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_content_type(response,
                                              answer.header("Content-Type").c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean WebUI::onPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision on a response to WebKit's default. It also keeps responses away from
  // the cast below, which is valid only for navigation decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string prefix = std::string(SchemeHandler::kScheme) + ":";
  if (uri && g_ascii_strncasecmp(uri, prefix.c_str(), prefix.size()) == 0) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// A null result means no view is created for the page's request, in addition to the refusal of new
// windows in `onPolicy`.
GtkWidget* WebUI::onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void WebUI::onTerminated(WebKitWebView* web, WebKitWebProcessTerminationReason, gpointer data) {
  auto* self = static_cast<WebUI*>(data);
  // The window test waits for this exact text before it goes on, so a new wording must be changed
  // there too.
  log("web content process ended; reloading");
  // The bridge hears that the old page is gone before the reload starts, so it does not confuse
  // the old page with the new one.
  self->bridge_.pageEnded();
  webkit_web_view_reload(web);
}

// ---- window actions the page asks for --------------------------------------------------

gboolean WebUI::onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<WebUI*>(data);
  // Double and triple clicks arrive with their own event types and are left out. The event belongs
  // to GTK and ends with this handler, so a copy is kept for `drag`, which runs later when the
  // page asks.
  if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
    if (self->lastPress_) gdk_event_free(self->lastPress_);
    self->lastPress_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  }
  return FALSE;  // the page gets the press as ever
}

void WebUI::drag() {
  if (!lastPress_) return;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!gdk || !pointer) return;
  GdkModifierType mask{};
  gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &mask);
  // The page's request arrives some time after the press. If the button has been released
  // meanwhile, no move is started, as the window would otherwise follow a pointer that holds
  // nothing.
  if (!(mask & GDK_BUTTON1_MASK)) return;
  const GdkEventButton& press = lastPress_->button;
  // Starts from the position and time of the original press, not from where the pointer is now, so
  // the window keeps its place under the pointer.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, static_cast<gint>(press.x_root),
                             static_cast<gint>(press.y_root), press.time);
}

// The desktop's double-click preference for title bars ("toggle-maximize"
// by default): "minimize" iconifies, "none" does nothing, anything else
// maximizes or restores.
void WebUI::zoomWindow() {
  gchar* action = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-titlebar-double-click", &action, nullptr);
  }
  // Stays null when there are no settings or no value, and then the default applies. The string is
  // a copy, so `action` can be freed right after.
  const std::string choice = action ? action : "toggle-maximize";
  g_free(action);
  GtkWindow* w = GTK_WINDOW(window_);
  if (choice == "minimize") {
    gtk_window_iconify(w);
  } else if (choice != "none") {
    gtk_window_is_maximized(w) ? gtk_window_unmaximize(w) : gtk_window_maximize(w);
  }
}

// The window's buttons are the desktop's, outside the page: no geometry.
json::Value WebUI::chrome() const {
  json::Value out = json::Value::object();
  out.set("right", 0);
  out.set("cy", 0);
  out.set("fullscreen", fullscreen_);
  return out;
}

// ---- desktop ------------------------------------------------------------------------

AttachedFiles::OpenPanel* WebUI::openPanel() { return panels_.get(); }
// The same object as `openPanel` returns, seen through its other base. It stays owned by this
// window, so callers must not delete it.
Export::SavePanel* WebUI::savePanel() { return panels_.get(); }

void WebUI::attention() {
  // An active window needs no hint, and one set now would stay until the next focus-in event
  // clears it.
  if (!gtk_window_is_active(GTK_WINDOW(window_))) {
    gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
  }
}

void WebUI::setZoom(double scale) { webkit_web_view_set_zoom_level(web_, scale); }

void WebUI::writeClipboard(const std::string& plain, const std::optional<std::string>& html) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_clear(clipboard);
  if (!html) {
    gtk_clipboard_set_text(clipboard, plain.c_str(), static_cast<gint>(plain.size()));
    // Asks the desktop's clipboard manager to keep the text after the program ends.
    gtk_clipboard_store(clipboard);
    return;
  }
  // Both kinds: text/html and the plain text targets.
  struct Both {
    std::string html, plain;
  };
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  // The last argument is the number handed back as `info` when someone pastes: 1 asks for the
  // HTML, 0 for plain text. The callback below depends on these two values.
  gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, 1);
  gtk_target_list_add_text_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  // Nothing is sent yet: the first function supplies the data when another program asks for it.
  // The strings therefore live in a heap copy, which the second function deletes when the
  // clipboard is cleared or gets new content.
  gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      +[](GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
        const auto* both = static_cast<const Both*>(data);
        if (info == 1) {
          // The 8 is the number of bits in one unit, so the length is counted in bytes.
          gtk_selection_data_set(selection, gdk_atom_intern_static_string("text/html"), 8,
                                 reinterpret_cast<const guchar*>(both->html.data()),
                                 static_cast<gint>(both->html.size()));
        } else {
          gtk_selection_data_set_text(selection, both->plain.c_str(),
                                      static_cast<gint>(both->plain.size()));
        }
      },
      +[](GtkClipboard*, gpointer data) { delete static_cast<Both*>(data); },
      new Both{*html, plain});
  // The clipboard has made its own copy of the targets, so the table can go.
  gtk_target_table_free(targets, count);
}

}  // namespace kelvo::app
