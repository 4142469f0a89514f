// screen_act.h: pressing a control of the latest look, or typing into it.
//
//   op          request                                       reply
//   screen_act  token, element, kind, role, label, pid,       {acted: true, how: "press" | "click" |
//               frame, windowId?, text?, excludePids?          "type", frame: FRAME, typed?}
//
// In this order: the request (act_rules.h), accessibility trust, the latest
// look (`stale`), the element (`gone`), the control read afresh (`gone`),
// the safety rules (`moved`, `refused`), the window raised, then the press:
// the control's own action ("click", "press" or "activate"; `how` "press"),
// else, 0.15 s later, a left click at the centre of its visible part (`how`
// "click") when no other process's window covers that point.
//
// Typing: the control asks for the focus; when neither it nor a descendant
// down to five levels (at most 500 elements read) has it, 0.1 s later the same click at its visible
// centre, and 0.15 s later the focus test again. Text already in the field
// is selected (all of it) so the typing replaces it. The text goes in
// chunks of 16 UTF-16 units (15 when the 16th begins a surrogate pair), as
// key events to the focused window, which must belong to `pid` before each
// chunk. `typed`: whether the field's value 0.1 s later contains the text
// (null when it cannot be read); `frame` is read afresh.
//
// Errors besides those of act_rules.h and raiseWindow:
//   permission  "Accessibility is not allowed for Tevora" {which: "accessibility"}
//   stale       "That look is no longer the latest; look again"
//   gone        "That control was not in the look" / "That control is no longer there"
//   moved       "That control has changed since the look": a click is due but
//               no part of the control can be seen now (it would land on
//               whatever lies over its old place)
//   failed      "Another window covers that control" / "The click could not be made"
//               "The field did not take the focus" / "The field's text could not be
//               selected to replace it" / "The text could not be typed" (the focused
//               window is another process's, or a key cannot be sent; chunks sent stay)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/protocol/json/json.h"
#include "macos-helper/HelperKit/geometry.h"
#include "platform/x11/ewmh_display.h"

namespace kelvo::helper {

inline constexpr double kActTimeout = 0.5;     // seconds: the control's messaging time-out
inline constexpr double kClickFallback = 0.15; // after a failed action, before the click
inline constexpr double kClickPause = 0.03;    // after the button's down and up events
inline constexpr double kFocusSettle = 0.05;      // after asking for the focus
inline constexpr double kFocusRetry = 0.1;        // focus not taken, before the focus click
inline constexpr double kFocusClickSettle = 0.15; // after the focus click
inline constexpr double kKeyPause = 0.008;        // after each key event
inline constexpr double kTypedSettle = 0.1;       // after typing, before reading the value
inline constexpr int kFocusLevels = 6;            // the control and five levels below it
inline constexpr std::size_t kFocusChildren = 100;  // children read per element in the focus test
inline constexpr std::size_t kFocusNodes = 500;     // elements read in all in the focus test
inline constexpr std::size_t kChunkUnits = 16;    // UTF-16 units per typed chunk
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

// The chunks in which text is typed: all remaining units when fewer than
// 17 remain, else 16, or 15 when the 16th is a high surrogate.
std::vector<std::u16string> typingChunks(std::u16string_view units);

json::Value screenAct(const json::Value& request);

}  // namespace kelvo::helper
