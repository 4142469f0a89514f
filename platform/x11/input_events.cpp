// input_events.cpp: XTest pointer events and the screens' bounds.
#include "platform/x11/input_events.h"

#include <chrono>
#include <cmath>
#include <thread>

// Xlib last: its macros (None, Status, Bool ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kelvo::platform::x11 {
namespace {

void wait(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

bool click(double x, double y, double pause) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  bool ok = XTestQueryExtension(d, &event, &error, &major, &minor) != 0;
  if (ok) {
    ok = XTestFakeMotionEvent(d, -1, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)),
                              CurrentTime) != 0 &&
         XTestFakeButtonEvent(d, 1, True, CurrentTime) != 0;
    XFlush(d);
    wait(pause);
    ok = ok && XTestFakeButtonEvent(d, 1, False, CurrentTime) != 0;
    XFlush(d);
    wait(pause);
  }
  XCloseDisplay(d);
  return ok;
}

std::vector<Bounds> screens() {
  std::vector<Bounds> out;
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return out;
  for (int i = 0; i < ScreenCount(d); ++i) {
    out.push_back({0, 0, static_cast<double>(DisplayWidth(d, i)), static_cast<double>(DisplayHeight(d, i))});
  }
  XCloseDisplay(d);
  return out;
}

}  // namespace kelvo::platform::x11
