// screen_look.h: op `screen_look`, a look at one window of another
// application, and op `screen_warm`.
//
//   op           request                                        reply
//   screen_look  dir, windowId?, area? {x, y, w, h},            the look reply (look_format.h)
//                excludePids?
//   screen_warm  none                                           {seconds}
//
// A look chooses the window (`frontWindow`), pictures it (or the marked area
// of it) into a new PNG file in `dir` while its accessibility tree is walked
// on the request's own thread, recognises the text in the picture, keeps the
// look as the latest look (looks.h) and replies. Order of checks and errors:
//
//   1  dir not a text beginning with "/"     request     "dir must be an absolute folder"
//   2  screen recording not allowed          permission  "Screen Recording is not allowed for Tevora", which "screen"
//      accessibility not trusted             permission  "Accessibility is not allowed for Tevora", which "accessibility"
//   3  no windowId and no window in front    nothing     "No window is in front"
//      windowId names no listed window       gone        "That window has closed"
//      (a windowId that is no unsigned 32-bit whole number names none)
//   4  capture                               gone / capture (see `capture`)
//
// The tree walk (`walk`): breadth first from the window's element; each node
// reads the ten `fetched` attributes in one call, then at most 500 children;
// the walk stops at 0.4 s (tested before each node), after 6000 nodes or at
// the end of the queue. A node whose frame lies wholly outside the part its
// ancestors leave visible is skipped with its subtree; a scroll area clips
// its children to its frame. An empty container (group, web area or scroll
// area without children) covering more than a quarter of the window makes
// `readTree` walk once more after 0.25 s, never a third time.
//
// On this platform: the accessibility interface is AT-SPI
// (platform/atspi/accessibility.h), pictures are the window manager's frame
// through X Composite (platform/x11/window_capture.h), at one pixel per
// point; PNG files through libpng (platform/imaging); text recognition is
// Tesseract (platform/ocr). Programs here have no bundle, so web content
// accessibility is never switched on (`exposeWebContent` is false).
//
// Threads: requests may run concurrently; a look keeps its working state to
// itself and touches the shared latest look only once, under its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/protocol/json/json.h"
#include "macos-helper/HelperKit/geometry.h"
#include "macos-helper/HelperKit/look_format.h"
#include "macos-helper/looks.h"
#include "macos-helper/window_services.h"
#include "platform/atspi/accessibility.h"
#include "platform/x11/window_capture.h"

namespace kelvo::helper {

using platform::atspi::AttributeValue;
using platform::atspi::Element;

// Limits of one walk.
inline constexpr double kWalkSeconds = 0.4;
inline constexpr std::size_t kWalkNodes = 6000;
inline constexpr std::size_t kWalkChildren = 500;
inline constexpr double kMessagingTimeout = 0.25;  // seconds, the application's element
inline constexpr double kSecondWalkPause = 0.25;   // seconds
inline constexpr double kHoleShare = 0.25;         // a larger empty share walks again
inline constexpr int kLongestSide = 1600;          // pixels of a picture's longest side
inline constexpr double kFrontSmallest = 40;       // points: the smallest window a look takes

// The attributes read from every node, in this order (positions matter).
inline constexpr std::string_view kFetched[10] = {
    "AXRole", "AXSubrole", "AXTitle", "AXDescription", "AXValue",
    "AXHelp", "AXPlaceholderValue", "AXPosition", "AXSize", "AXEnabled"};

// What one reading of the tree found.
struct Tree {
  std::optional<std::string> title;
  std::optional<std::string> url;
  json::Value elements = json::Value::array();  // element records, look order
  std::vector<KeptElement> refs;                // one per element record, same order
  double seconds = 0;      // filled by readTree
  std::int64_t walks = 0;  // filled by readTree
  std::int64_t nodes = 0;
  std::int64_t webNodes = 0;
  double hole = 0;
  bool web = false;        // filled by readTree
};

// A picture and the file it was written to.
struct Captured {
  platform::x11::Picture picture;
  std::string path;
};

// The look; throws HelperError as in the table above.
json::Value screenLook(const json::Value& request);

// The window a look takes: with `only`, the listed window of that number;
// otherwise the focused application's front-most listed window, or the
// front-most of all when the focused application is excluded or has none
// listed. Listed: on screen, at least 40 x 40 points, not excluded.
std::optional<TargetWindow> frontWindow(const std::unordered_set<std::int32_t>& excluded,
                                        std::optional<std::uint32_t> only);

// The application's window element whose frame differs from `frame` by less
// than 3 points on each edge, else its focused window, else its main window.
Element windowElement(const Element& application, const Rect& frame);

// The marked area: `area`'s x, y, w, h (finite numbers) cut to the window
// `in` and widened to whole points; none when it is no such object, misses
// the window, or is narrower or lower than 24 points.
std::optional<Rect> markedArea(const json::Value& area, const Rect& in);

// Pictures `window` (or the `area` of it) into a new file
// "look-<ms>-<random>.png" in `into`, made with its parents when missing.
// Throws HelperError gone (picked and the window is no longer listed) or
// capture.
Captured capture(const TargetWindow& window, const std::filesystem::path& into, bool picked,
                 const std::optional<Rect>& area);

// The picture's size in pixels for `w` x `h` points at `scale` pixels per
// point, its longest side at most 1600: {width, height, scale used}.
struct PictureSize {
  int width = 1;
  int height = 1;
  double scale = 1;
};
PictureSize pictureSize(double w, double h, double point_pixel_scale);

// One or two walks of the window `window` of the application `pid`, timed.
Tree readTree(std::int32_t pid, const Rect& window, const std::optional<RunningApplication>& app);

// Switches on web content accessibility where an application needs it;
// false here: no program has a bundle to look into.
bool exposeWebContent(const Element& application, const std::optional<RunningApplication>& app);

// One bounded breadth-first reading of the window's tree.
Tree walk(const Element& application, const Rect& window);

// The text records of the texts recognised in `picture`, which shows the
// screen rectangle `frame`.
json::Value recognise(const platform::x11::Picture& picture, const Rect& frame);

// Op `screen_warm`: one recognition of a 64 x 32 white picture; {seconds}.
json::Value warmText();

// Accessibility readers, shared with the act side.
// A text value trimmed of white space and line breaks at both ends; none
// when it is no text or nothing is left. Numbers are not text here.
std::optional<std::string> string(const AttributeValue& value);
// The rectangle of a point and a size value; none unless both are such.
std::optional<Rect> rectangle(const AttributeValue& position, const AttributeValue& size);
// The shown label of a node's `fetched` values (title, description, value,
// help, placeholder at positions 2 to 6).
std::string labelOf(const std::vector<AttributeValue>& fetched, std::string_view role, std::string_view subrole);

}  // namespace kelvo::helper
