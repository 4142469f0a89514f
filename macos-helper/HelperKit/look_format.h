// look_format.h: the look reply (version 1) and the rules that decide which
// accessibility elements a look reports, with what label, value and frame, and
// in which order.
//
// A look is one window of another application: a picture, the controls and
// texts of its accessibility tree, and the texts recognised in the picture.
// Everything here takes plain values and gives plain values or JSON objects;
// nothing touches the accessibility tree, the screen or the disk.
//
// Wire format (member order means nothing; integers stay integers):
//
//   look reply  {"version":1,
//                "token":"0F8C5E2A-61B4-4D3C-9A7E-3B2D1C0E9F8A",
//                "app":{"name":"Mail","pid":412,"bundleId":"com.apple.mail"},   bundleId only when known
//                "window":{"title":"Inbox","frame":FRAME,"url":"https://..."},  url only when known
//                "image":{"path":"/tmp/look.png","width":1600,"height":1000,
//                         "scale":0.833,"origin":{"x":-1.5,"y":25}},            three decimals
//                "elements":[ELEMENT...],  at most 400, reading order
//                "texts":[TEXT...],        at most 300, reading order
//                "capturedAt":"2026-12-16T03:15:13Z",                          UTC, whole seconds
//                "timings":{"total":..,"capture":..,"ocr":..,"walk":..,"walks":1,
//                           "nodes":..,"webNodes":..,"web":false,"hole":..}}
//   FRAME       {"x":11,"y":21,"w":30,"h":41}          integer screen points
//   ELEMENT     {"id":"ax-1","source":"ax","role":"button","label":"Send",
//                "value":"","frame":FRAME,"enabled":true,"secure":false}
//   TEXT        {"id":"ocr-1","text":"Inbox","frame":FRAME,"confidence":0.88}
//
// Labels and values are at most 120 characters (grapheme clusters). Roles
// travel as short lower-case names (`roleName`).
//
// Everything is pure and reentrant; the role tables are built once, on first
// use (thread-safe), and only read after that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/protocol/json/json.h"
#include "macos-helper/HelperKit/geometry.h"
#include "macos-helper/HelperKit/merge_sort.h"

namespace kelvo::helper {

inline constexpr std::size_t elementCap = 400;  // most accessibility elements in one look
inline constexpr std::size_t ocrTextCap = 300;  // most recognised texts in one look
inline constexpr std::size_t labelCap = 120;    // most characters in a label or value

// Hash of a string that also looks up string views without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using RoleSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
using LabelMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// Short role names (20): the controls a client can act on.
const RoleSet& interactiveRoles();
// Short role names (25, the empty name among them): structure, never reported.
const RoleSet& containerRoles();
// Short role names (4) whose value is typed text.
const RoleSet& editableRoles();
// Short role names (6) whose value is a state (checked, position, choice).
const RoleSet& valueRoles();
// Subroles of a window's title-bar buttons to the label shown for them.
const LabelMap& windowButtons();

// The short role name: `tab`, `searchfield`, `switch` or `toggle` by their
// subroles (AXTabButton, AXSearchField, AXSwitch, AXToggle, in that order),
// else the role without a leading "AX", lower-cased ("AXStaticText" gives
// "statictext"; "" gives "").
std::string roleName(std::string_view role, std::string_view subrole);

// A label or value as a look shows it: line breaks (runs of them too) become
// one space, spaces beside them stay; spaces, tabs and other Zs characters are
// trimmed from both ends; more than 120 characters become the first 119 and
// "…". Invalid UTF-8 is repaired with U+FFFD.
std::string clean(std::string_view text);

// The label of an element: the first present of title, description, value
// (not for editable roles: typed text is never a label), help, placeholder,
// the title-bar button label of `subrole`, else ""; then `clean`. Absent
// means the attribute is missing, not text, or empty after trimming.
std::string shownLabel(const std::optional<std::string>& title, const std::optional<std::string>& description,
                       const std::optional<std::string>& value, const std::optional<std::string>& help,
                       const std::optional<std::string>& placeholder, std::string_view role,
                       std::string_view subrole);

// The value an element carries: "" for roles that are neither editable nor
// value roles; else `clean` of `raw`, where a secure field or an absent value
// counts as "" (a password's text is never carried).
std::string carriedValue(std::string_view role, bool secure, const std::optional<std::string>& raw);

// The rectangle an element is reported under, or none when it is not reported:
// none for the window itself, container roles, a missing or empty frame, or
// one wholly outside `clip`; else the visible part (frame ∩ clip) when the
// role is interactive, or when the label is not empty and the element is not
// an echo (a `statictext` whose label equals its parent's label).
std::optional<Rect> keptFrame(std::string_view role, std::string_view label, std::string_view parentLabel,
                              const std::optional<Rect>& frame, const Rect& clip, bool isWindow);

// Whether `a` is read before `b`: tops more than 4 points apart are read top
// to bottom; otherwise (one row) left to right. Not a strict weak order: in a
// chain of near rows each top is within 4 points of the next but the ends are
// further apart. Only `stable_merge_order` sorts with it.
bool readingOrder(const Rect& a, const Rect& b);

// The elements a look reports, in reading order: the items for which
// `interactive` holds, then the others (each group in its given order), cut
// to `cap`, then sorted by `readingOrder` of `frame(item)` with a stable sort.
// Interactive elements therefore survive the cap first.
template <class T, class Interactive, class FrameOf>
std::vector<T> inLookOrder(std::vector<T> items, Interactive interactive, FrameOf frame,
                           std::size_t cap = elementCap) {
  std::vector<std::size_t> picked;
  picked.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (interactive(items[i])) picked.push_back(i);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!interactive(items[i])) picked.push_back(i);
  }
  if (picked.size() > cap) picked.resize(cap);
  std::vector<Rect> frames;
  frames.reserve(picked.size());
  for (std::size_t i : picked) frames.push_back(frame(items[i]));
  const std::vector<std::size_t> order =
      stable_merge_order(picked.size(), [&](std::size_t a, std::size_t b) { return readingOrder(frames[a], frames[b]); });
  std::vector<T> out;
  out.reserve(order.size());
  for (std::size_t k : order) out.push_back(std::move(items[picked[k]]));
  return out;
}

// A frame record {x, y, w, h} of integers. Not outward: minimum x and y, width
// and height, each rounded half away from zero (2.5 gives 3, -0.5 gives -1).
// Outward: x and y floored, w and h the ceilings of max x - x and max y - y,
// covering the whole rectangle. A member that is not finite or does not fit a
// signed 64-bit integer is written as 0.
json::Value rect(const Rect& r, bool outward = false);

// The element record of the element at 0-based `index` of a look's list:
// id "ax-<index + 1>", source "ax", frame = rect(frame).
json::Value elementRecord(std::size_t index, std::string_view role, std::string_view label, std::string_view value,
                          const Rect& frame, bool enabled, bool secure);

// The screen rectangle of a recogniser box. `box` is in unit coordinates of
// the picture with the origin at its lower-left corner; `in` is the screen
// rectangle the picture shows (origin top left, y downwards).
Rect screenBox(const Rect& box, const Rect& in);

// One text the recogniser found, its frame already in screen points.
struct FoundText {
  Rect frame;
  std::string text;
  float confidence = 0;  // 0 to 1
};

// The text records of a look (a JSON array): all found texts sorted by
// `readingOrder` of their frames (stable), then the first 300, numbered
// "ocr-1" on; frames rounded outward, confidence to two decimals (half away
// from zero; 0.875 gives 0.88).
json::Value textRecords(const std::vector<FoundText>& found);

// The measurements of a look (seconds are not rounded).
struct LookTimings {
  double total = 0;     // start of the look to the building of the reply
  double capture = 0;   // capture and writing the picture
  double ocr = 0;       // text recognition
  double walk = 0;      // all tree walks, the pause between them, switching on web content
  std::int64_t walks = 0;     // 1 or 2
  std::int64_t nodes = 0;     // nodes taken from the queue in the last walk
  std::int64_t webNodes = 0;  // of them inside web content
  bool web = false;           // web-content accessibility switched on
  double hole = 0;            // largest share of the window covered by an empty container
};

// What a look reply is built from.
struct LookReplyArgs {
  std::string token;  // `lookToken`
  std::string appName;
  std::int32_t pid = 0;
  std::optional<std::string> bundleId;
  std::string title;
  Rect windowFrame;
  std::optional<std::string> url;  // kept whole, query included
  std::string imagePath;           // absolute path of the PNG picture
  std::int64_t imageWidth = 0;     // pixels
  std::int64_t imageHeight = 0;
  Rect pictured;                   // the screen rectangle the picture shows
  json::Value elements = json::Value::array();  // element records
  json::Value texts = json::Value::array();     // text records
  std::chrono::system_clock::time_point capturedAt;
  LookTimings timings;
};

// The look reply, version 1. `scale` is imageWidth / width of `pictured` and
// `origin` the top-left corner of `pictured`, each to three decimals (half
// away from zero); a scale or origin that is not finite is written as 0.
json::Value lookReply(const LookReplyArgs& look);

// `capturedAt` text: "YYYY-MM-DDTHH:MM:SSZ" in UTC, the fraction of the second
// dropped (13.9 s past the minute shows 13).
std::string internetTime(std::chrono::system_clock::time_point t);

// A new look token: a random (version 4) UUID in upper-case 8-4-4-4-12 form.
std::string lookToken();

}  // namespace kelvo::helper
