// web_ui.h: the main window and the page's web view (GTK 3, WebKitGTK 4.1),
// the page's host as the coordinator sees it.
//
//   auto ui = std::make_shared<WebUI>(app, loop, core, setup);
//   core.ui = ui;          // batches of page events reach the page
//   ui->present();
//
// The web view: an ephemeral website data store (nothing the page keeps
// survives a restart), the `kelvo-app` scheme (registered as secure) serving
// the UI folder (ui_scheme.h), the script message handler with reply "kelvo"
// feeding the bridge (page_bridge.h), JavaScript on, element full screen off.
// Navigation stays on `kelvo-app` addresses: every other navigation is
// cancelled and new windows are never made (outside links open through the
// page command `open.url`). Frames cannot load at all (the scheme's content
// security policy has frame-src 'none'), so every message comes from the
// main frame. When the web process ends the page is reloaded and announces
// itself again.
//
// The window: "Kelvo", 1280 x 820 centred on a first launch, at least
// 720 x 560, its frame kept in `frameFile` (the object
// {"KelvoMainWindow": {x, y, width, height}}) and restored at the next
// launch; the window's title follows the page's title ("Kelvo" while the
// page has none).
//
// Main loop only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/page_host.h"
#include "app/services/main_loop.h"
#include "app/window/page_bridge.h"
#include "app/window/ui_scheme.h"

namespace kelvo::app {

class WebUI final : public PageHost {
 public:
  struct Setup {
    std::string uiFolder;   // served as kelvo-app://ui/
    std::string fragment;   // of the page's address ("": none)
    std::string frameFile;  // where the window frame is kept
  };

  static constexpr int kWidth = 1280, kHeight = 820;
  static constexpr int kMinWidth = 720, kMinHeight = 560;

  WebUI(GtkApplication* app, MainLoop& loop, Coordinator& core, Setup setup);
  ~WebUI() override;
  WebUI(const WebUI&) = delete;
  WebUI& operator=(const WebUI&) = delete;

  // PageHost.
  void send(std::vector<json::Value> batch) override { bridge_.send(std::move(batch)); }
  void saved() override { bridge_.saved(); }
  AttachedFiles::OpenPanel* openPanel() override;
  Export::SavePanel* savePanel() override;
  void attention() override;
  void setZoom(double scale) override;
  void writeClipboard(const std::string& plain, const std::optional<std::string>& html) override;

  PageBridge& bridge() { return bridge_; }
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web() const { return web_; }
  // Front and focus.
  void present();
  // Writes the window's frame to the frame file.
  void saveFrame();
  // Close requests of the window go here; true lets it close.
  std::function<bool()> shouldClose;
  // A close request now (the window manager's comes as an event later):
  // asks `shouldClose`, and hides the window when it agrees.
  void close();

 private:
  struct Panels;

  void buildWindow();
  void buildWebView();
  void restoreFrame();
  void drag();
  void zoomWindow();
  json::Value chrome() const;
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self);
  static void onScheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean onConfigure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean onState(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onFocus(GtkWidget*, GdkEventFocus*, gpointer self);
  static void onTitle(GObject*, GParamSpec*, gpointer self);

  GtkApplication* app_;
  MainLoop& loop_;
  Coordinator& core_;
  Setup setup_;
  SchemeHandler scheme_;
  PageBridge bridge_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* web_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GdkEvent* lastPress_ = nullptr;  // the latest left-button press in the window
  bool fullscreen_ = false;
  // The frame as last seen while the window was neither maximized nor full.
  int x_ = 0, y_ = 0, width_ = kWidth, height_ = kHeight;
  bool placed_ = false;
  std::unique_ptr<Panels> panels_;
};

}  // namespace kelvo::app
