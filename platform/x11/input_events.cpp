// input_events.cpp: XTest pointer and key events and the screens' bounds.
#include "platform/x11/input_events.h"

#include <chrono>
#include <cmath>
#include <map>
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

namespace {

// Keycodes whose mapping is empty, lowest first.
std::vector<KeyCode> spareKeycodes(Display* d) {
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(d, &low, &high);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
  std::vector<KeyCode> out;
  if (map == nullptr) return out;
  for (int k = low; k <= high; ++k) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && map[(k - low) * per + i] == NoSymbol;
    if (empty) out.push_back(static_cast<KeyCode>(k));
  }
  XFree(map);
  return out;
}

// The keysym of a character: Latin-1 keysyms are their code points, the
// rest are 0x01000000 plus the code point.
KeySym keysymOf(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 + c;
}

std::vector<char32_t> characters(std::u16string_view units) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (units[++i] - 0xdc00);
    }
    out.push_back(c);
  }
  return out;
}

void mapKey(Display* d, KeyCode k, KeySym sym) {
  // The same keysym on both levels: a lone letter would otherwise read as
  // its lower case without Shift.
  KeySym both[2] = {sym, sym};
  XChangeKeyboardMapping(d, k, 2, both, 1);
}

}  // namespace

bool type_text(std::u16string_view units, double pause) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  bool ok = XTestQueryExtension(d, &event, &error, &major, &minor) != 0;
  const std::vector<char32_t> text = characters(units);
  const std::vector<KeyCode> spare = ok ? spareKeycodes(d) : std::vector<KeyCode>{};
  std::map<char32_t, KeyCode> keys;
  for (char32_t c : text) {
    if (keys.count(c) != 0) continue;
    if (keys.size() == spare.size()) {
      ok = false;
      break;
    }
    const KeyCode k = spare[keys.size()];
    keys[c] = k;
    mapKey(d, k, keysymOf(c));
  }
  if (ok) {
    XSync(d, False);
    wait(pause);  // lets the focused client read the new mapping first
    for (char32_t c : text) {
      ok = ok && XTestFakeKeyEvent(d, keys[c], True, CurrentTime) != 0;
      XFlush(d);
      wait(pause);
      ok = ok && XTestFakeKeyEvent(d, keys[c], False, CurrentTime) != 0;
      XFlush(d);
      wait(pause);
    }
    wait(pause);
  }
  for (const auto& [c, k] : keys) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, k, 2, none, 1);
  }
  XSync(d, False);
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
