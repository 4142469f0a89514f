// window_services.h: other applications' windows on screen, raising them, and
// the two permissions the screen services need.
//
//   op                     request                              reply
//   screen_windows         excludePids?, at? {x, y}             {windows: [record...], under?}
//   screen_raise           pid, windowId?                       {raised}
//   screen_access_request  which: "screen" | "accessibility"    {asked, granted, shown?}
//   screen_access          none                                 {screen, accessibility}
//
// Window record: {id, pid, app, title, frame: {x, y, w, h}, bundleId?}.
//
// On this platform the window server is the X11 display with its EWMH window
// manager (platform/x11): window numbers are X window ids of the managed
// clients, frames are the windows' bounds with the manager's decorations in
// root coordinates (pixels are points). The running application of a pid is
// named by its windows' WM_CLASS class and identified by _GTK_APPLICATION_ID
// (its bundleId) when set; the owner's name is the process's name in /proc.
//
// Permissions: screen recording is allowed when the display opens and its
// picture can be read; the helper is trusted for accessibility when the
// display opens and the AT-SPI registry answers. Without a display both are
// false. Nothing here can show a prompt or open settings; the asked marks
// (asked_marks.h) still follow the rules, so the replies are the same.
//
// These services keep no state in memory: every call opens its own display
// connection and reads the system as it is, so calls may run concurrently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/protocol/json/json.h"
#include "macos-helper/HelperKit/geometry.h"

namespace kelvo::helper {

// One listed window.
struct TargetWindow {
  std::uint32_t id = 0;
  std::int32_t pid = 0;
  std::string owner;                 // empty when unknown
  std::optional<std::string> title;  // only a non-empty name
  Rect frame;
};

// The running application of a pid, from its windows: named by the WM_CLASS
// class of the first of them that has one, identified by the first
// _GTK_APPLICATION_ID among them. None when no window of the pid has a class.
struct RunningApplication {
  std::string name;
  std::string bundle_id;  // empty when the application has none
};
std::optional<RunningApplication> runningApplication(std::int32_t pid);

// Screen-recording and accessibility tests; both never prompt.
bool screenRecordingAllowed();
bool accessibilityTrusted();

// The request's `excludePids` (numbers whose whole part fits 32 bits; other
// elements are passed over), plus the helper's own pid and its parent's.
std::unordered_set<std::int32_t> excludedPids(const json::Value& request);

// The on-screen windows of layer 0, front to back, not owned by an excluded
// process, at least `smallest` points in both directions and not wholly
// transparent.
std::vector<TargetWindow> onScreenWindows(const std::unordered_set<std::int32_t>& excluding,
                                          double smallest);

// The process of the focused window, when a window has the focus.
std::optional<std::int32_t> focusedPid();

// Throws HelperError request "pid is missing" and permission (accessibility).
json::Value raiseWindow(const json::Value& request);

// Throws HelperError permission (screen).
json::Value screenWindows(const json::Value& request);

// Throws HelperError request "which is screen or accessibility".
json::Value screenAccessRequest(const std::string& which);

// {screen, accessibility}.
json::Value screenAccess();

// The first of `candidates` whose minimum x, minimum y, width and height each
// differ from `listed` by less than `within` points (4 for a raise, 3 for the
// look's window); none when no candidate does.
std::optional<std::size_t> matchingWindow(const std::vector<Rect>& candidates, const Rect& listed,
                                          double within = 4);

// The whole part of a number when it fits a signed (an unsigned) 32-bit
// integer; none for other values, non-finite ones included.
std::optional<std::int32_t> whole_int32(const json::Value& v);
std::optional<std::uint32_t> whole_uint32(const json::Value& v);

}  // namespace kelvo::helper
