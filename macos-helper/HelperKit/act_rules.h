// act_rules.h: the pure side of acting on another application's control:
// reading a `screen_act` request, deciding whether it names the latest look,
// and the ordered safety rules over the control as it reads now.
//
// Calling order: stepRequest, then namesLatestLook with the latest look, then
// (after re-reading the control) stepRefusal; `centre` of the control gives
// the point to click.
//
// Request fields (read in this order; any failure throws HelperError
// "request", "token, element, kind (press or type), role, label, frame and
// pid are needed", empty extra):
//
//   key       JSON type                     becomes
//   token     string                        token
//   element   string                        element (the element's id in the look)
//   kind      "press" or "type" (exact)     kind
//   role      string                        role
//   label     string                        label
//   pid       number                        pid, fraction cut off; must fit int32
//   frame     {x, y, w, h} numbers          frame
//   windowId  number, optional              windowId, fraction cut off; must fit uint32
//   text      string, optional              text ("" when absent or not a string)
//
// Safety rules, first failure wins (each refusal has an empty extra):
//
//   #  refuse when                                        kinds        code     message
//   1  role now differs (as Unicode text)                  press, type  moved    That control has changed since the look
//   2  label now differs (as Unicode text)                 press, type  moved    (same)
//   3  centres more than 40 points apart                   press, type  moved    (same)
//   4  pid is excluded                                     press, type  refused  Tevora does not act on its own windows
//   5  subrole is AXSecureTextField                        press, type  refused  Tevora never types into a password field
//   6  role is not editable                                type         refused  That control does not take text
//   7  text empty or more than 120 characters              type         refused  The text must be 1 to 120 characters
//   8  text holds a line break, Cc or Cf                   type         refused  The text may not hold a line break or a control character
//   9  control not enabled                                 press, type  refused  That control is switched off
//
// Pure functions over values handed in; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "engine/protocol/json/json.h"
#include "macos-helper/HelperKit/geometry.h"
#include "macos-helper/HelperKit/helper_error.h"

namespace kelvo::helper {

inline constexpr double lookLifetime = 300.0;  // seconds: a look can be acted on while younger
inline constexpr double driftPoints = 40.0;    // largest distance of a control's centre from its look
inline constexpr std::size_t actTextCap = 120; // most characters one act types

// The clock of looks and acts: monotonic, so a changed wall clock neither
// ages nor revives a look.
using ActClock = std::chrono::steady_clock;

// One parsed `screen_act` request.
struct StepRequest {
  std::string token;    // the look's token as the look reply gave it
  std::string element;  // the element's `id` in that look
  std::string kind;     // "press" or "type"
  std::string role;     // the element's role name as the look gave it
  std::string label;    // the element's label as the look gave it
  std::int32_t pid = 0; // process of the looked-at window
  Rect frame;           // the element's frame as the look gave it
  std::optional<std::uint32_t> windowId;  // the looked-at window, when the request names one
  std::string text;     // what to type; "" when the request has none
};

// What identifies the latest look.
struct LookStamp {
  std::string token;
  std::int32_t pid = 0;
  std::uint32_t windowId = 0;
  ActClock::time_point at;  // when the look was stored
};

// The control as it reads at the moment of acting.
struct ControlNow {
  std::string role;     // short role name (roleName)
  std::string subrole;  // accessibility subrole, "" when none
  std::string label;    // the label a look shows
  Rect visible;         // the part of the control that can be seen now
  bool enabled = false;
};

// The request read from `request` (a JSON object); throws HelperError
// "request" as above. Keys other than the nine are ignored.
StepRequest stepRequest(const json::Value& request);

// The rectangle of an object holding the numbers x, y, w and h (origin (x, y),
// width w, height h; zero or negative sizes pass), or none when one of them is
// missing or not a number, or `object` is not an object.
std::optional<Rect> frameFrom(const json::Value& object);

// Whether `request` names the latest look: a look exists, the tokens match,
// the look is younger than 300 s at `now` (a stamp later than `now` is
// young), the pids match, and the request has no windowId or the same one.
bool namesLatestLook(const StepRequest& request, const std::optional<LookStamp>& look, ActClock::time_point now);

// The first safety rule the act breaks, as the refusal to reply with, or none
// when the act may go ahead.
std::optional<HelperError> stepRefusal(const StepRequest& request, const ControlNow& control,
                                       const std::unordered_set<std::int32_t>& excludedPids);

}  // namespace kelvo::helper
