// window_services.cpp: the window list, raise and permission services over
// the X11 display and the AT-SPI registry.
#include "macos-helper/window_services.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "macos-helper/HelperKit/helper_error.h"
#include "macos-helper/HelperKit/look_format.h"
#include "macos-helper/asked_marks.h"
#include "platform/atspi/registry.h"
#include "platform/x11/ewmh_display.h"

namespace kelvo::helper {
namespace {

using platform::x11::EwmhDisplay;
using platform::x11::WindowInfo;

// Applies to the screen_windows listing alone; raiseWindow passes 0 instead, so a small window can
// still be raised by its id.
constexpr double kListedSmallest = 80;  // points, both directions

// Tests the range before truncating, with both bounds widened by just under one, so the callers'
// casts always stay in range. For 0 to 4294967295, -0.5 becomes 0 and 4294967295.9 becomes
// 4294967295, while -1 and 4294967296 give none.
std::optional<double> whole_in(const json::Value& v, double lo, double hi) {
  if (!v.is_number()) return std::nullopt;
  const double x = v.as_number(0);
  if (!(x > lo - 1 && x < hi + 1)) return std::nullopt;  // NaN and infinities fail too
  return std::trunc(x);
}

// The same two processes that excludedPids always adds to its set.
bool is_helper_or_parent(std::int64_t pid) { return pid == ::getpid() || pid == ::getppid(); }

// The process's name as /proc gives it, empty when it cannot be read. Read
// through stdio: a process that exits between open and read makes the read
// fail with ESRCH, which a std::ifstream would throw.
std::string process_name(std::int32_t pid) {
  std::string name;
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  if (std::FILE* f = std::fopen(path.c_str(), "r")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, f) != nullptr) name = buf;
    std::fclose(f);
  }
  // The kernel ends the name with a newline, which would otherwise show up in the owner field.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

Rect rect_of(const platform::x11::Bounds& b) { return {b.x, b.y, b.width, b.height}; }

// Keeps the order of `all`, so a front-to-back snapshot gives a front-to-back list. Both the
// search for the window under a point and the raise work from this result.
std::vector<TargetWindow> list_windows(const std::vector<WindowInfo>& all,
                                       const std::unordered_set<std::int32_t>& excluding,
                                       double smallest) {
  std::vector<TargetWindow> out;
  for (const WindowInfo& w : all) {
    // The window server's own options: on screen only, no desktop elements.
    if (!w.on_screen || w.desktop_element) continue;
    if (w.layer != platform::x11::kNormalLayer) continue;
    // The range is tested on the wider value, because narrowing first could turn an oversized pid
    // into some other process's. A window that reports no pid is dropped.
    if (!w.pid || *w.pid > INT32_MAX || *w.pid < INT32_MIN) continue;
    const auto pid = static_cast<std::int32_t>(*w.pid);
    if (excluding.count(pid)) continue;
    const Rect frame = rect_of(w.frame);
    // Written as a negated >= so that a size that compares false, as NaN does, is dropped as well.
    // A window exactly `smallest` wide and high is kept.
    if (!(frame.width_abs() >= smallest && frame.height_abs() >= smallest)) continue;
    // A window with no alpha value counts as visible; one with alpha 0 is dropped and one with
    // 0.01 stays.
    if (w.alpha && !(*w.alpha > 0)) continue;
    TargetWindow t;
    t.id = w.id;
    t.pid = pid;
    // Read only after all the filters have passed, so /proc is not opened for windows that are
    // skipped.
    t.owner = process_name(pid);
    if (!w.name.empty()) t.title = w.name;
    t.frame = frame;
    out.push_back(std::move(t));
  }
  return out;
}


// The system's rectangle test: left and top edges inside, right and bottom
// edges outside.
bool contains(const Rect& r, double x, double y) {
  // With min_x 100 and max_x 300, x = 100 is inside and x = 300 is not, so two windows that share
  // an edge never both hold a point on it.
  return x >= r.min_x() && x < r.max_x() && y >= r.min_y() && y < r.max_y();
}

// Works on a snapshot the caller already has, and looks at all windows of the pid, including those
// not on screen or too small to be listed.
std::optional<RunningApplication> running_application(const std::vector<WindowInfo>& all,
                                                      std::int32_t pid) {
  std::optional<RunningApplication> app;
  for (const WindowInfo& w : all) {
    // `w.pid` is optional; an empty one never equals a pid, so windows without an owner are passed
    // over.
    if (w.pid != pid) continue;
    if (!app && !w.wm_class.empty()) app = RunningApplication{w.wm_class, ""};
    if (app && app->bundle_id.empty() && !w.application_id.empty()) app->bundle_id = w.application_id;
  }
  return app;
}

}  // namespace

// Takes a fresh snapshot for a single lookup; screenWindows uses the helper above instead, to stay
// on the snapshot it lists from.
std::optional<RunningApplication> runningApplication(std::int32_t pid) {
  auto display = EwmhDisplay::open();
  if (!display) return std::nullopt;
  return running_application(display->windows_front_to_back(), pid);
}

std::optional<std::int32_t> whole_int32(const json::Value& v) {
  auto x = whole_in(v, INT32_MIN, INT32_MAX);
  if (!x) return std::nullopt;
  return static_cast<std::int32_t>(*x);
}

std::optional<std::uint32_t> whole_uint32(const json::Value& v) {
  auto x = whole_in(v, 0, UINT32_MAX);
  if (!x) return std::nullopt;
  return static_cast<std::uint32_t>(*x);
}

bool screenRecordingAllowed() {
  auto display = EwmhDisplay::open();
  return display && display->can_capture();
}

bool accessibilityTrusted() {
  // The connection is opened only to prove that the display is reachable, and is dropped before
  // the registry is asked.
  if (!EwmhDisplay::open()) return false;
  return platform::atspi::registry_answers();
}

// A value that is not an array adds nothing, so the result then holds just the helper and its
// parent. Elements are truncated, so 1234.7 excludes pid 1234, and duplicates collapse in the set.
std::unordered_set<std::int32_t> excludedPids(const json::Value& request) {
  std::unordered_set<std::int32_t> out;
  const json::Value& list = request["excludePids"];
  if (list.is_array()) {
    for (const json::Value& v : list.items()) {
      if (auto pid = whole_int32(v)) out.insert(*pid);
    }
  }
  out.insert(static_cast<std::int32_t>(::getpid()));
  out.insert(static_cast<std::int32_t>(::getppid()));
  return out;
}

std::vector<TargetWindow> onScreenWindows(const std::unordered_set<std::int32_t>& excluding,
                                          double smallest) {
  auto display = EwmhDisplay::open();
  // An empty list therefore means either no display or no window that passes the filters.
  if (!display) return {};
  return list_windows(display->windows_front_to_back(), excluding, smallest);
}

std::optional<std::int32_t> focusedPid() {
  auto display = EwmhDisplay::open();
  if (!display) return std::nullopt;
  auto window = display->active_window();
  if (!window) return std::nullopt;
  auto pid = display->window_pid(*window);
  if (!pid || *pid > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*pid);
}

std::optional<std::size_t> matchingWindow(const std::vector<Rect>& candidates, const Rect& listed,
                                          double within) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Rect& c = candidates[i];
    if (std::abs(c.min_x() - listed.min_x()) < within && std::abs(c.min_y() - listed.min_y()) < within &&
        std::abs(c.width_abs() - listed.width_abs()) < within &&
        std::abs(c.height_abs() - listed.height_abs()) < within)
      return i;
  }
  return std::nullopt;
}

json::Value raiseWindow(const json::Value& request) {
  const std::optional<std::int32_t> pid = whole_int32(request["pid"]);
  if (!pid || *pid < 1) throw HelperError("request", "pid is missing");
  json::Value reply = json::Value::object();
  // Comes before the permission test, so a request for the helper or its parent gets raised: false
  // whether or not accessibility is granted.
  if (is_helper_or_parent(*pid)) {
    reply.set("raised", false);
    return reply;
  }
  if (!accessibilityTrusted()) {
    json::Value extra = json::Value::object();
    extra.set("which", "accessibility");
    throw HelperError("permission", "Accessibility is not allowed for Tevora", std::move(extra));
  }
  auto display = EwmhDisplay::open();
  bool frontmost = false, window_raised = false;
  // The permission test used a connection of its own, so this later open can still fail; the reply
  // is then raised: false, not an error.
  if (display) {
    const std::vector<WindowInfo> all = display->windows_front_to_back();
    // The application's windows, front to back.
    std::vector<const WindowInfo*> own;
    for (const WindowInfo& w : all) {
      // These pointers refer into `all`, which must stay alive and unchanged for as long as `own`
      // and `top` are used.
      if (w.pid == *pid) own.push_back(&w);
    }
    // The application to the front: its top window, the front-most one on
    // screen (else the front-most of all its windows).
    const WindowInfo* top = nullptr;
    for (const WindowInfo* w : own) {
      if (w->on_screen) { top = w; break; }
    }
    if (!top && !own.empty()) top = own.front();
    // Done before the windowId step, so that the requested window is activated last and ends up
    // above the application's top window.
    if (top) frontmost = display->activate(top->id);

    if (auto id = whole_uint32(request["windowId"])) {
      // Uses no exclusions and no minimum size, but the window must still be on screen, in the
      // normal layer and not wholly transparent.
      for (const TargetWindow& listed : list_windows(all, {}, 0)) {
        if (listed.id != *id) continue;
        // The application's accessible windows: the first whose frame
        // matches the listed window's is the one raised, by its number.
        std::vector<Rect> frames;
        for (const platform::atspi::Extents& e : platform::atspi::application_windows(*pid)) {
          frames.push_back({e.x, e.y, e.width, e.height});
        }
        // Only the existence of a match counts; the index is not used, since activation goes by
        // the listed window's id.
        if (matchingWindow(frames, listed.frame)) window_raised = display->activate(listed.id);
        break;
      }
    }  // a windowId outside 32 bits (or not finite) matches no window
  }
  // True when either activation succeeded, so it does not tell the caller which window came
  // forward.
  reply.set("raised", frontmost || window_raised);
  return reply;
}

json::Value screenWindows(const json::Value& request) {
  if (!screenRecordingAllowed()) {
    json::Value extra = json::Value::object();
    extra.set("which", "screen");
    throw HelperError("permission", "Screen Recording is not allowed for Tevora", std::move(extra));
  }
  auto display = EwmhDisplay::open();
  // One snapshot feeds the records, the application lookups and the `under` search, so they agree
  // with each other even if windows move meanwhile.
  const std::vector<WindowInfo> all = display ? display->windows_front_to_back() : std::vector<WindowInfo>{};
  const std::vector<TargetWindow> windows = list_windows(all, excludedPids(request), kListedSmallest);
  std::map<std::int32_t, std::optional<RunningApplication>> apps;  // each pid looked up once
  json::Value records = json::Value::array();
  for (const TargetWindow& w : windows) {
    auto found = apps.find(w.pid);
    // A lookup that finds no application is stored too, so a process without a window class is not
    // searched again for each of its windows.
    if (found == apps.end()) found = apps.emplace(w.pid, running_application(all, w.pid)).first;
    const std::optional<RunningApplication>& app = found->second;
    json::Value record = json::Value::object();
    record.set("id", static_cast<std::int64_t>(w.id));
    record.set("pid", static_cast<std::int64_t>(w.pid));
    // Falls back to the process name, which may itself be empty when /proc could not be read.
    record.set("app", app && !app->name.empty() ? app->name : w.owner);
    record.set("title", w.title.value_or(""));
    record.set("frame", rect(w.frame));
    if (app && !app->bundle_id.empty()) record.set("bundleId", app->bundle_id);
    records.push(std::move(record));
  }
  json::Value reply = json::Value::object();
  reply.set("windows", std::move(records));
  const json::Value& at = request["at"];
  // Without a valid point the reply has no `under` key at all, which differs from a null `under`.
  if (at.is_object() && at["x"].is_number() && at["y"].is_number()) {
    const double x = at["x"].as_number(0), y = at["y"].as_number(0);
    json::Value under;  // null when no listed window holds the point
    // The list runs front to back, so the first hit is the topmost listed window. Excluded or too
    // small windows are not in it, and the search looks straight through them.
    for (const TargetWindow& w : windows) {
      if (contains(w.frame, x, y)) {
        under = json::Value(static_cast<std::int64_t>(w.id));
        break;
      }
    }
    reply.set("under", std::move(under));
  }
  return reply;
}

json::Value screenAccessRequest(const std::string& which) {
  if (which != "screen" && which != "accessibility") {
    throw HelperError("request", "which is screen or accessibility");
  }
  const bool granted = which == "screen" ? screenRecordingAllowed() : accessibilityTrusted();
  json::Value reply = json::Value::object();
  reply.set("asked", true);
  reply.set("granted", granted);
  // Returns before the marks are touched, so a granted request has no `shown` and does not count
  // as having asked.
  if (granted) return reply;
  // The mark is read before it is set, so the first refused request answers "prompt" and one that
  // finds the mark answers "settings".
  if (askedMark(which)) {
    // Asked before: the place to change it would be the system's settings;
    // this platform has no such page to open.
    reply.set("shown", "settings");
  } else {
    setAskedMark(which);
    // Nothing can prompt here; the caller asks again with screen_access.
    reply.set("shown", "prompt");
  }
  return reply;
}

// Only reports: unlike screenAccessRequest it neither reads nor sets the asked marks, so it can be
// polled freely.
json::Value screenAccess() {
  json::Value reply = json::Value::object();
  reply.set("screen", screenRecordingAllowed());
  reply.set("accessibility", accessibilityTrusted());
  return reply;
}

}  // namespace kelvo::helper
