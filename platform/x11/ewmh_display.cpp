// ewmh_display.cpp: Xlib calls behind EwmhDisplay.
#include "platform/x11/ewmh_display.h"
#include "platform/x11/xlib_setup.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace kelvo::platform::x11 {
namespace {

// One property as raw items. Format 32 items come back from Xlib as longs.
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;  // format 8
  std::vector<unsigned long> items;  // format 32
};

// Asks for up to 1 << 20 four-byte units (4 MiB) from the start of the property. Empty when the
// call fails or the property does not exist. When the property exists with another type than the
// one asked for, Xlib reports its real type and format with zero items, so callers check the
// format and must expect an empty list.
std::optional<Property> read_property(Display* d, Window w, Atom name, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &actual, &format, &count, &after,
                         &data) != Success ||
      actual == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual;
  p.format = format;
  if (format == 8) {
    p.bytes.assign(data, data + count);
  } else if (format == 32) {
    // Xlib hands format 32 data over as an array of longs, 8 bytes each on 64-bit Linux, so it
    // must not be read as 32-bit integers.
    const auto* longs = reinterpret_cast<const unsigned long*>(data);
    p.items.assign(longs, longs + count);
  }
  XFree(data);
  return p;
}

std::optional<unsigned long> cardinal(Display* d, Window w, Atom name) {
  auto p = read_property(d, w, name, XA_CARDINAL);
  if (!p || p->format != 32 || p->items.empty()) return std::nullopt;
  return p->items[0];
}

// Trailing NULs are dropped because some clients count the terminator in the property length; NULs
// inside the text stay.
std::string text_of(const Property& p) {
  std::string s(p.bytes.begin(), p.bytes.end());
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

}  // namespace

namespace internal {

// XInitThreads has to come before other Xlib calls in the process, hence the once flag and the
// call at the top of open(). The error handler is process-wide too: Xlib's default one ends the
// program, and a window can vanish between being listed and being queried. With this one, such a
// request just fails and its return value tells.
void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  });
}

}  // namespace internal

struct EwmhDisplay::State {
  Display* display = nullptr;
  Window root = 0;
  Atom client_list_stacking, wm_pid, net_wm_name, utf8_string, gtk_application_id, window_type,
      type_desktop, type_dock, type_menu, type_dropdown, type_popup, type_tooltip,
      type_notification, type_combo, type_dnd, wm_state, state_above, state_below, state_hidden,
      opacity, frame_extents, active_window;
};

std::unique_ptr<EwmhDisplay> EwmhDisplay::open() {
  internal::prepare_xlib();
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  auto s = std::make_unique<State>();
  s->display = d;
  s->root = DefaultRootWindow(d);
  // False creates an atom the server does not know yet, so the comparisons later on do not depend
  // on a window manager having registered the name first.
  auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  s->client_list_stacking = atom("_NET_CLIENT_LIST_STACKING");
  s->wm_pid = atom("_NET_WM_PID");
  s->net_wm_name = atom("_NET_WM_NAME");
  s->utf8_string = atom("UTF8_STRING");
  s->gtk_application_id = atom("_GTK_APPLICATION_ID");
  s->window_type = atom("_NET_WM_WINDOW_TYPE");
  s->type_desktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
  s->type_dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
  s->type_menu = atom("_NET_WM_WINDOW_TYPE_MENU");
  s->type_dropdown = atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU");
  s->type_popup = atom("_NET_WM_WINDOW_TYPE_POPUP_MENU");
  s->type_tooltip = atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
  s->type_notification = atom("_NET_WM_WINDOW_TYPE_NOTIFICATION");
  s->type_combo = atom("_NET_WM_WINDOW_TYPE_COMBO");
  s->type_dnd = atom("_NET_WM_WINDOW_TYPE_DND");
  s->wm_state = atom("_NET_WM_STATE");
  s->state_above = atom("_NET_WM_STATE_ABOVE");
  s->state_below = atom("_NET_WM_STATE_BELOW");
  s->state_hidden = atom("_NET_WM_STATE_HIDDEN");
  s->opacity = atom("_NET_WM_WINDOW_OPACITY");
  s->frame_extents = atom("_NET_FRAME_EXTENTS");
  s->active_window = atom("_NET_ACTIVE_WINDOW");
  return std::unique_ptr<EwmhDisplay>(new EwmhDisplay(std::move(s)));
}

EwmhDisplay::EwmhDisplay(std::unique_ptr<State> state) : state_(std::move(state)) {}

EwmhDisplay::~EwmhDisplay() { XCloseDisplay(state_->display); }

// Builds one WindowInfo per managed window from its attributes and properties. Each property is
// optional: when it is missing or has an unexpected format, the field keeps its default. The
// result is empty when the root window has no stacking list.
std::vector<WindowInfo> EwmhDisplay::windows_front_to_back() {
  State& s = *state_;
  Display* d = s.display;
  std::vector<WindowInfo> out;
  auto list = read_property(d, s.root, s.client_list_stacking, XA_WINDOW);
  if (!list || list->format != 32) return out;
  // The list is stored bottom to top, so walking it backwards gives the front window first.
  for (auto it = list->items.rbegin(); it != list->items.rend(); ++it) {
    const Window w = static_cast<Window>(*it);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(d, w, &attributes)) continue;  // gone meanwhile
    WindowInfo info;
    info.id = static_cast<std::uint32_t>(w);
    if (auto pid = cardinal(d, w, s.wm_pid)) info.pid = static_cast<std::int64_t>(*pid);
    if (auto name = read_property(d, w, s.net_wm_name, s.utf8_string); name && name->format == 8) {
      info.name = text_of(*name);
    } else if (auto old = read_property(d, w, XA_WM_NAME, AnyPropertyType); old && old->format == 8) {
      info.name = text_of(*old);
    }
    // The two strings are allocated separately by Xlib and each is freed here, after the class has
    // been copied.
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      if (hint.res_class) info.wm_class = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    if (auto id = read_property(d, w, s.gtk_application_id, s.utf8_string); id && id->format == 8) {
      info.application_id = text_of(*id);
    }
    // A window may list several types in order of preference. With an unknown type followed by
    // DOCK and MENU, the unknown one is skipped, DOCK sets kDockLayer and MENU is not looked at.
    if (auto types = read_property(d, w, s.window_type, XA_ATOM); types && types->format == 32) {
      for (unsigned long t : types->items) {
        if (t == s.type_desktop) info.desktop_element = true;
        else if (t == s.type_dock) info.layer = kDockLayer;
        else if (t == s.type_menu || t == s.type_dropdown || t == s.type_popup ||
                 t == s.type_tooltip || t == s.type_notification || t == s.type_combo ||
                 t == s.type_dnd)
          info.layer = kPopupLayer;
        else continue;
        break;  // the first type this list knows decides, as EWMH orders them
      }
    }
    bool hidden = false;
    // Has to run after the window type is settled: above and below only move a window still on
    // kNormalLayer, so a dock that is also marked above stays on kDockLayer.
    if (auto states = read_property(d, w, s.wm_state, XA_ATOM); states && states->format == 32) {
      for (unsigned long a : states->items) {
        if (a == s.state_hidden) hidden = true;
        if (info.layer == kNormalLayer && a == s.state_above) info.layer = kAboveLayer;
        if (info.layer == kNormalLayer && a == s.state_below) info.layer = kBelowLayer;
      }
    }
    // Viewable means the window and all its ancestors are mapped; the hidden state also rules out
    // windows the window manager marks as minimised.
    info.on_screen = attributes.map_state == IsViewable && !hidden;
    // Opacity is a 32-bit fraction where 0xffffffff is opaque; 0x80000000 gives about 0.5. The
    // mask drops upper bits that sign extension can set in a 64-bit long.
    if (auto alpha = cardinal(d, w, s.opacity)) info.alpha = static_cast<double>(*alpha & 0xffffffffUL) / 4294967295.0;
    int x = 0, y = 0;
    Window child = 0;
    // The position in the attributes is relative to the parent, often a window manager's frame, so
    // the client's own corner is translated to root coordinates instead.
    XTranslateCoordinates(d, w, s.root, 0, 0, &x, &y, &child);
    info.client = {double(x), double(y), double(attributes.width), double(attributes.height)};
    info.frame = info.client;
    // Extents come as left, right, top, bottom. A client at (100, 50) of 800 x 600 with extents 2,
    // 2, 30, 2 gets a frame at (98, 20) of 804 x 632. Without them the frame equals the client
    // area.
    if (auto ext = read_property(d, w, s.frame_extents, XA_CARDINAL);
        ext && ext->format == 32 && ext->items.size() == 4) {
      const double left = double(ext->items[0]), right = double(ext->items[1]);
      const double top = double(ext->items[2]), bottom = double(ext->items[3]);
      info.frame = {x - left, y - top, attributes.width + left + right,
                    attributes.height + top + bottom};
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::optional<std::uint32_t> EwmhDisplay::active_window() {
  auto w = read_property(state_->display, state_->root, state_->active_window, XA_WINDOW);
  // The property can exist and hold None, which means that no window is active.
  if (!w || w->format != 32 || w->items.empty() || w->items[0] == None) return std::nullopt;
  return static_cast<std::uint32_t>(w->items[0]);
}

std::optional<std::int64_t> EwmhDisplay::window_pid(std::uint32_t window) {
  auto pid = cardinal(state_->display, window, state_->wm_pid);
  if (!pid) return std::nullopt;
  return static_cast<std::int64_t>(*pid);
}

// Sends a request to the window manager, which decides whether to follow it. True means only that
// the event was sent, not that the window is now active.
bool EwmhDisplay::activate(std::uint32_t window) {
  State& s = *state_;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = s.active_window;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // source: a pager, acting for the user
  event.xclient.data.l[1] = CurrentTime;
  event.xclient.data.l[2] = 0;
  // EWMH requests go to the root window with these two masks, which is how the window manager
  // receives them.
  const Status sent = XSendEvent(s.display, s.root, False,
                                 SubstructureRedirectMask | SubstructureNotifyMask, &event);
  // Pushes the request out of Xlib's buffer and waits until the server has processed it; otherwise
  // it could sit there until a later call.
  XSync(s.display, False);
  return sent != 0;
}

// Tries a real read of the root window's top-left pixel. A refusal by the server comes back as a
// null image, since the handler set in prepare_xlib keeps the error from ending the process.
bool EwmhDisplay::can_capture() {
  XImage* image = XGetImage(state_->display, state_->root, 0, 0, 1, 1, AllPlanes, ZPixmap);
  if (!image) return false;
  XDestroyImage(image);
  return true;
}

}  // namespace kelvo::platform::x11
