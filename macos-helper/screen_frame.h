// screen_frame.h: where an element of the latest look is now, and a cheap
// fingerprint of a window's accessibility tree.
//
//   op                request                  reply
//   screen_frame      token, element           {gone, frame: FRAME or null, visible}
//   screen_signature  pid (>= 1), windowId?    {gone, page, shape, seconds?, nodes?}
//
// Errors:
//   screen_frame      request  "token and element are needed"
//                     stale    "That look is no longer the latest; look again"
//                              (no look, another token, or 300 s old)
//   screen_signature  request  "pid is missing" (not a number, below 1, or
//                              beyond 32 bits), then permission (accessibility)
//
// A vanished window or element is no error: both answer `gone`.
//
// The signature walks at most 500 elements breadth first within 0.25 s,
// reading six attributes of each, and hashes (Fnv) each element's role and
// title, the first 40 characters of a static text's value and its frame in
// quarter points ("25,10,80,6"); then "dialog" when a sheet or dialog
// subrole was seen or the application's focused window is another window
// of a dialog subrole, else "". `page` is the window's title, "|" and the
// document's address without its query and fragment.
//
// Also here, for the act side: `clip` (a kept clip moved with its window)
// and `current` (a kept element read afresh).
#pragma once

#include <optional>
#include <string>

#include "engine/protocol/json/json.h"
#include "macos-helper/HelperKit/geometry.h"
#include "macos-helper/looks.h"

namespace kelvo::helper {

inline constexpr double kFrameTimeout = 0.25;      // seconds: element of screen_frame
inline constexpr double kSignatureTimeout = 0.25;  // seconds: application of screen_signature
inline constexpr double kSignatureSeconds = 0.25;  // the signature walk's budget
inline constexpr std::size_t kSignatureNodes = 500;
inline constexpr std::size_t kSignatureWebSearch = 80;  // nodes searched for a web area's address

// A kept element read afresh.
struct Current {
  std::string role;     // short role name
  std::string subrole;  // "" when none
  std::string label;    // as a look shows it
  Rect frame;           // the whole frame now
  Rect visible;         // the part of it that can be seen now (the whole frame when none)
  bool seen = true;     // some of the frame can be seen now (else `visible` is the whole frame)
  bool enabled = true;
};

// The kept clip moved with the look's window: its insets from the window's
// edges at look time kept against the window's bounds now, cut to them; the
// null rectangle (zero size) when no part is left; none when the window is
// not listed on screen.
std::optional<Rect> clip(const KeptElement& kept, const Look& look);

// The element's ten attributes read afresh; none when its role is not text
// or its position and size do not read.
std::optional<Current> current(const KeptElement& kept, const Look& look);

json::Value screenFrame(const json::Value& request);
json::Value screenSignature(const json::Value& request);

// The quarter-point text of a frame ("25,10,80,6"); none when a member is
// not finite or does not fit 64 bits once quartered.
std::optional<std::string> quarterPoints(const Rect& r);

}  // namespace kelvo::helper
