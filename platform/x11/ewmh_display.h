// ewmh_display.h: the window server, as an X11 display with an EWMH window
// manager presents it.
//
//   auto display = kelvo::platform::x11::EwmhDisplay::open();   // null: no display
//   if (display) for (const auto& w : display->windows_front_to_back()) ...
//
// What is read, per managed top-level window (the clients the manager lists):
//
//   _NET_CLIENT_LIST_STACKING   the order, bottom to top; reversed here
//   _NET_WM_PID                 the owner's process id (absent when unset)
//   _NET_WM_NAME / WM_NAME      the title (UTF-8 first, then the old name)
//   WM_CLASS                    the class part: the application's name
//   _GTK_APPLICATION_ID         the application's identifier, when set
//   _NET_WM_WINDOW_TYPE         desktop windows are desktop elements; docks,
//                               menus, tooltips, notifications sit on layers
//   _NET_WM_STATE               ABOVE / BELOW change the layer, HIDDEN takes
//                               the window off the screen
//   _NET_WM_WINDOW_OPACITY      alpha = value / 0xffffffff
//   _NET_FRAME_EXTENTS          the manager's frame around the client
//
// Bounds are in root-window pixels, which are this platform's screen points
// (no scaling). `frame` includes the window manager's decorations: that is
// what GTK's accessibility layer reports as a window's extents, so a
// window's list frame and its accessibility frame agree.
//
// One object holds one connection; it is not shared between threads (each
// call of the window services opens its own). X protocol errors of windows
// that vanish while they are read are ignored process-wide: such a window
// reads as missing properties, never as a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::platform::x11 {

struct Bounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Layers, in the spirit of a window server's levels: 0 holds normal and
// dialog windows; anything else is another layer.
inline constexpr int kNormalLayer = 0;
inline constexpr int kBelowLayer = -1;
inline constexpr int kAboveLayer = 3;
inline constexpr int kDockLayer = 20;
inline constexpr int kPopupLayer = 101;

struct WindowInfo {
  std::uint32_t id = 0;              // the client's X window id
  std::optional<std::int64_t> pid;   // _NET_WM_PID
  std::string name;                  // empty when the window has none
  std::string wm_class;              // class part of WM_CLASS, may be empty
  std::string application_id;        // _GTK_APPLICATION_ID, may be empty
  int layer = kNormalLayer;
  bool desktop_element = false;      // _NET_WM_WINDOW_TYPE_DESKTOP
  bool on_screen = false;            // mapped, viewable and not hidden
  std::optional<double> alpha;       // 0 .. 1 when the opacity is set
  Bounds frame;                      // with decorations, root coordinates
  Bounds client;                     // the client area alone
};

class EwmhDisplay {
 public:
  // The display named by $DISPLAY, or null when none opens.
  static std::unique_ptr<EwmhDisplay> open();
  ~EwmhDisplay();
  EwmhDisplay(const EwmhDisplay&) = delete;
  EwmhDisplay& operator=(const EwmhDisplay&) = delete;

  // Every managed window, front-most first. Empty when the manager keeps no
  // stacking list (no EWMH window manager runs).
  std::vector<WindowInfo> windows_front_to_back();

  // The window that has the focus (_NET_ACTIVE_WINDOW), when one has it.
  std::optional<std::uint32_t> active_window();

  // The owner of a window (_NET_WM_PID).
  std::optional<std::int64_t> window_pid(std::uint32_t window);

  // Asks the manager to raise and focus the window (a _NET_ACTIVE_WINDOW
  // message from a pager, as the specification allows for requests made on
  // the user's behalf). True when the message was sent.
  bool activate(std::uint32_t window);

  // Whether the screen's content can be read: a pixel of the root window
  // comes back from XGetImage.
  bool can_capture();

 private:
  struct State;
  explicit EwmhDisplay(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kelvo::platform::x11
