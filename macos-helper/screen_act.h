// screen_act.h: pressing a control of the latest look.
//
//   op          request                                       reply
//   screen_act  token, element, kind, role, label, pid,       {acted: true, how: "press" | "click",
//               frame, windowId?, text?, excludePids?          frame: FRAME}
//
// In this order: the request (act_rules.h), accessibility trust, the latest
// look (`stale`), the element (`gone`), the control read afresh (`gone`),
// the safety rules (`moved`, `refused`), the window raised, then the press:
// the control's own action ("click", "press" or "activate"; `how` "press"),
// else, 0.15 s later, a left click at the centre of its visible part (`how`
// "click") when no other process's window covers that point.
//
// Errors besides those of act_rules.h and raiseWindow:
//   permission  "Accessibility is not allowed for Tevora" {which: "accessibility"}
//   stale       "That look is no longer the latest; look again"
//   gone        "That control was not in the look" / "That control is no longer there"
//   moved       "That control has changed since the look": a click is due but
//               no part of the control can be seen now (it would land on
//               whatever lies over its old place)
//   failed      "Another window covers that control" / "The click could not be made"
//               "Typing into a control is not available yet" (kind "type")
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "engine/protocol/json/json.h"
#include "macos-helper/HelperKit/geometry.h"
#include "platform/x11/ewmh_display.h"

namespace kelvo::helper {

inline constexpr double kActTimeout = 0.5;     // seconds: the control's messaging time-out
inline constexpr double kClickFallback = 0.15; // after a failed action, before the click
inline constexpr double kClickPause = 0.03;    // after the button's down and up events
// Windows on this layer or above (screen savers) never cover a control.
inline constexpr int kScreenSaverLayer = 1000;

// The owner of the front-most window that covers `point` (windows listed
// front to back): its owner known and not excluded, on a layer from 0 below
// the screen-saver layer, not wholly transparent, on screen and not a
// desktop element, its bounds holding the point, and, off layer 0, not
// covering a whole screen (a full-screen overlay covers nothing). None when
// no window passes.
std::optional<std::int32_t> coveringPid(const std::vector<platform::x11::WindowInfo>& windows,
                                        const std::vector<platform::x11::Bounds>& screens, Point point,
                                        const std::unordered_set<std::int32_t>& excluded);

// coveringPid over this display's windows and screens now.
std::optional<std::int32_t> topWindowPid(Point point, const std::unordered_set<std::int32_t>& excluded);

json::Value screenAct(const json::Value& request);

}  // namespace kelvo::helper
