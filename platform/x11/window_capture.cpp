// window_capture.cpp: Composite pixmaps read with XGetImage.
#include "platform/x11/window_capture.h"

#include "platform/x11/xlib_setup.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <unordered_set>

namespace kelvo::platform::x11 {
namespace {

// One poll this long with no event counts as the end of the redraw.
constexpr int kQuietMs = 50;
// Bounds the wait for a window that never stops drawing, such as an animation.
constexpr int kRedrawLimitMs = 500;

// State shared by all captures in the process. capture_window holds the mutex from its first look
// at `opened` until it returns, so the helpers that take a Connection or its display rely on that
// lock and take none themselves.
struct Connection {
  std::mutex mutex;
  Display* display = nullptr;  // guarded by mutex
  bool opened = false;         // an open was tried; guarded by mutex
  // Base number of the Damage extension's events; XDamageNotify is added to it to recognise a
  // damage event.
  int damage_event = 0;
  // False when the server has no Damage extension; wait_for_redraw then returns at once.
  bool damage = false;
  std::unordered_set<Window> redirected;  // frames this connection redirected; guarded by mutex
};

Connection& connection() {
  static Connection* c = new Connection();  // kept for the process: its redirections live with it
  return *c;
}

// The top-level child of the root that holds `w`; 0 when `w` is not a window.
Window frame_of(Display* d, Window w) {
  // Climbs one parent per round. The depth limit ends the walk even if the tree changes between
  // requests; a failed query returns 0, which capture_window reports as a missing window.
  for (int depth = 0; depth < 64; ++depth) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    // The child list isn't used, but Xlib allocates it, so it has to be freed in each round.
    if (children) XFree(children);
    // A parent of 0 means `w` is the root itself, which is then returned unchanged.
    if (parent == root || parent == 0) return w;
    w = parent;
  }
  return 0;
}

// Waits until `frame` reports no damage for kQuietMs, at most kRedrawLimitMs.
void wait_for_redraw(Connection& c, Window frame) {
  if (!c.damage) return;
  Display* d = c.display;
  const Damage damage = XDamageCreate(d, frame, XDamageReportNonEmpty);
  XSync(d, False);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRedrawLimitMs);
  for (;;) {
    bool damaged = false;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == c.damage_event + XDamageNotify) damaged = true;
    }
    // With XDamageReportNonEmpty the server reports only the change from undamaged to damaged.
    // Without emptying the region here, later drawing would raise no event and the window would
    // seem quiet too early.
    if (damaged) XDamageSubtract(d, damage, None, None);
    // Sends the subtract request before poll sleeps; left in Xlib's buffer, it would not re-arm
    // the report.
    XFlush(d);
    const auto now = std::chrono::steady_clock::now();
    if (now >= limit) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count();
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // The timeout shrinks near the limit: with 20 ms left it waits 20, not 50. poll sees only the
    // socket, so XPending also checks for events Xlib has already read into its queue.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(kQuietMs, left))) == 0 && XPending(d) == 0) break;
  }
  XDamageDestroy(d, damage);
  XSync(d, False);
}

// Position of the mask's lowest set bit, 0 for an empty mask: 0xff00 gives 8.
int shift_of(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

int bits_of(unsigned long mask) {
  int n = 0;
  for (; mask != 0; mask >>= 1) n += static_cast<int>(mask & 1);
  return n;
}

// Brings one colour field to 8 bits. Wider fields drop their low bits: 1023 of 10 bits becomes
// 255. Narrower ones are stretched so that full stays full: in 5 bits, 31 gives 255 and 16 gives
// 16 * 255 / 31 = 131. The empty mask returns early, as it has no field to scale.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const unsigned long v = (pixel & mask) >> shift_of(mask);
  const int bits = bits_of(mask);
  if (bits >= 8) return static_cast<std::uint8_t>(v >> (bits - 8));
  return static_cast<std::uint8_t>(v * 255 / ((1UL << bits) - 1));
}

}  // namespace

double point_pixel_scale() { return 1.0; }

// `rgba` must hold width * height * 4 bytes. An empty source yields an all-zero picture, alpha
// included, and equal sizes are copied without averaging.
Picture scale_area(const std::uint8_t* rgba, int width, int height, int out_width, int out_height) {
  Picture out;
  out.width = std::max(1, out_width);
  out.height = std::max(1, out_height);
  out.rgba.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  if (width <= 0 || height <= 0) return out;
  if (width == out.width && height == out.height) {
    out.rgba.assign(rgba, rgba + out.rgba.size());
    return out;
  }
  // Each output pixel covers [x0, x1) x [y0, y1) of the source; partly
  // covered source pixels count by their covered share.
  const double fx = double(width) / out.width, fy = double(height) / out.height;
  for (int oy = 0; oy < out.height; ++oy) {
    const double y0 = oy * fy, y1 = (oy + 1) * fy;
    for (int ox = 0; ox < out.width; ++ox) {
      const double x0 = ox * fx, x1 = (ox + 1) * fx;
      double sum[4] = {0, 0, 0, 0}, weight = 0;
      // The bound on `height` keeps the index inside the source should rounding push y1 slightly
      // past the last row.
      for (int sy = int(y0); sy < height && sy < y1; ++sy) {
        const double wy = std::min<double>(sy + 1, y1) - std::max<double>(sy, y0);
        for (int sx = int(x0); sx < width && sx < x1; ++sx) {
          // The weight is the overlap area. Scaling 3 pixels to 2 makes fx 1.5, so output 0 takes
          // all of pixel 0 and half of pixel 1: values 0 and 90 give 45 / 1.5 = 30.
          const double w = wy * (std::min<double>(sx + 1, x1) - std::max<double>(sx, x0));
          const std::uint8_t* p = rgba + (static_cast<std::size_t>(sy) * width + sx) * 4;
          for (int k = 0; k < 4; ++k) sum[k] += w * p[k];
          weight += w;
        }
      }
      std::uint8_t* q = &out.rgba[(static_cast<std::size_t>(oy) * out.width + ox) * 4];
      for (int k = 0; k < 4; ++k) q[k] = weight > 0 ? static_cast<std::uint8_t>(std::lround(sum[k] / weight)) : 0;
    }
  }
  return out;
}

Capture capture_window(std::uint32_t id, const Bounds& rect, int width, int height) {
  Capture out;
  Connection& c = connection();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Opens the connection on first use. Both failure paths clear `opened` again, so a later capture
  // makes a new attempt.
  if (!c.opened) {
    c.opened = true;
    internal::prepare_xlib();
    c.display = XOpenDisplay(nullptr);
    // `minor` goes in as the version asked for and comes back as the server's. Composite 0.2 is
    // the first with XCompositeNameWindowPixmap, hence the test: 0.1 is refused, 0.2 and 1.0 pass.
    int event = 0, error = 0, major = 0, minor = 2;
    if (c.display && !(XCompositeQueryExtension(c.display, &event, &error) &&
                       XCompositeQueryVersion(c.display, &major, &minor) && (major > 0 || minor >= 2))) {
      XCloseDisplay(c.display);
      c.display = nullptr;
      c.opened = false;  // "no composite" is final, but "no display" may change
      out.error = "the display has no Composite extension";
      return out;
    }
    if (c.display) c.damage = XDamageQueryExtension(c.display, &c.damage_event, &error);
  }
  if (!c.display) {
    c.opened = false;
    out.error = "the display could not be opened";
    return out;
  }
  Display* d = c.display;
  const Window frame = frame_of(d, static_cast<Window>(id));
  XWindowAttributes attributes;
  if (frame == 0 || !XGetWindowAttributes(d, frame, &attributes)) {
    out.error = "the window does not exist";
    return out;
  }
  // Composite can name a pixmap only for a viewable window, so this must be settled before the
  // request below.
  if (attributes.map_state != IsViewable) {
    out.error = "the window is not shown";
    return out;
  }
  // insert reports true only for a frame not yet in the set, so later captures of it skip both the
  // redirection and the wait.
  if (c.redirected.insert(frame).second) {
    XCompositeRedirectWindow(d, frame, CompositeRedirectAutomatic);
    XSync(d, False);
    wait_for_redraw(c, frame);
  }
  int fx = 0, fy = 0;
  Window child = 0;
  XTranslateCoordinates(d, frame, DefaultRootWindow(d), 0, 0, &fx, &fy, &child);
  // Named afresh for each capture, because the server allocates a new pixmap when the window is
  // resized or mapped again; a kept name would go on showing the old contents.
  const Pixmap pixmap = XCompositeNameWindowPixmap(d, frame);
  XSync(d, False);
  const int fw = attributes.width + 2 * attributes.border_width;
  const int fh = attributes.height + 2 * attributes.border_width;
  // The requested part in the pixmap's pixels (its origin is the outer
  // corner of the border), as whole pixels covering the rectangle.
  const double scale = point_pixel_scale();
  // fx is the root position of the frame's inside corner, while the pixmap starts at the border,
  // so the border width is added. With fx 100, a border of 1 and rect.x 90.5, floor(-9.5) + 1
  // gives rx = -9.
  const int rx = static_cast<int>(std::floor((rect.x - fx) * scale)) + attributes.border_width;
  const int ry = static_cast<int>(std::floor((rect.y - fy) * scale)) + attributes.border_width;
  const int rw = std::max(1, static_cast<int>(std::ceil(rect.width * scale)));
  const int rh = std::max(1, static_cast<int>(std::ceil(rect.height * scale)));
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(rw) * rh * 4, 0);
  // Makes the buffer opaque black beforehand; the copy below writes only colours, and only where
  // the frame and the rectangle overlap.
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  // Clips the request to the pixmap, since XGetImage fails for an area reaching outside it.
  const int x0 = std::max(rx, 0), y0 = std::max(ry, 0);
  const int x1 = std::min(rx + rw, fw), y1 = std::min(ry + rh, fh);
  if (x1 > x0 && y1 > y0) {
    XImage* image = XGetImage(d, pixmap, x0, y0, x1 - x0, y1 - y0, AllPlanes, ZPixmap);
    if (image == nullptr) {
      XFreePixmap(d, pixmap);
      c.redirected.erase(frame);  // an id used again by a new window: redirect it next time
      out.error = "the window's picture could not be read";
      return out;
    }
    // An image of a pixmap carries no visual, so no colour masks: they are
    // the frame window's visual's.
    const Visual* visual = attributes.visual;
    const unsigned long red = image->red_mask ? image->red_mask : visual ? visual->red_mask : 0;
    const unsigned long green = image->green_mask ? image->green_mask : visual ? visual->green_mask : 0;
    const unsigned long blue = image->blue_mask ? image->blue_mask : visual ? visual->blue_mask : 0;
    for (int y = 0; y < y1 - y0; ++y) {
      // Shifts the clipped image back to its place in the request: with rx = -9 and x0 = 0,
      // copying starts at column 9 and columns 0 to 8 stay black.
      std::uint8_t* row = &rgba[(static_cast<std::size_t>(y + y0 - ry) * rw + (x0 - rx)) * 4];
      for (int x = 0; x < x1 - x0; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        row[x * 4 + 0] = channel(pixel, red);
        row[x * 4 + 1] = channel(pixel, green);
        row[x * 4 + 2] = channel(pixel, blue);
      }
    }
    XDestroyImage(image);
  }
  XFreePixmap(d, pixmap);
  out.picture = scale_area(rgba.data(), rw, rh, width, height);
  out.ok = true;
  return out;
}

}  // namespace kelvo::platform::x11
