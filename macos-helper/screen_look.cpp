// screen_look.cpp: choosing, picturing, walking and reading one window.
#include "macos-helper/screen_look.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <future>
#include <random>
#include <system_error>
#include <thread>

#include "macos-helper/HelperKit/helper_error.h"
#include "macos-helper/HelperKit/unicode_text.h"
#include "platform/imaging/image_encoder.h"
#include "platform/ocr/text_recognizer.h"
#include "platform/x11/ewmh_display.h"

namespace kelvo::helper {
namespace {

using Kind = AttributeValue::Kind;
using SteadyClock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a look cannot distort a timing or
// make it negative.
double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Both missing permissions share the error code "permission"; the extra member `which` is what
// lets the caller tell them apart without parsing the message.
HelperError permission(const char* which, const char* message) {
  json::Value extra = json::Value::object();
  extra.set("which", which);
  return HelperError("permission", message, std::move(extra));
}

// A number as its shortest decimal text (0.5 gives "0.5", 1 gives "1").
std::string decimal(double x) {
  if (x == 0) return "0";  // -0 too
  // The shortest form of a double needs at most 24 characters, so the conversion cannot run out of
  // room and its error code is not checked.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// `AXRole` / `AXSubrole` as the walk takes them.
std::string role_text(const AttributeValue& v) { return string(v).value_or(""); }

// Takes the short names that `roleName` gives, not the "AX..." names; `walk` uses it to find
// containers that ought to have children.
bool is_hole_role(std::string_view short_role) {
  return short_role == "group" || short_role == "webarea" || short_role == "scrollarea";
}

// Absolute sides keep the area from going negative when a rectangle has a negative width or
// height.
double area_of(const Rect& r) { return r.width_abs() * r.height_abs(); }

// One generator per thread: concurrent requests draw numbers without a lock and without sharing
// state.
std::uint32_t random_u32() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

// One queued node of the walk.
struct Node {
  Element element;
  // The part of the window that the ancestors leave visible, fixed when the node is queued.
  Rect clip;
  std::string parentLabel;
  // True below a web area but not for the web area itself, so `webNodes` counts only what lies
  // inside one.
  bool inWeb = false;
};

// One reported element before it becomes a record.
struct Found {
  Element element;
  // The clip the element was reached with; a scroll area's own narrowing applies to its children,
  // not to this.
  Rect clip;
  std::string role;
  std::string label;
  std::string value;
  // The frame returned by `keptFrame`, not the raw position and size.
  Rect frame;
  bool enabled = true;
  bool secure = false;
  bool interactive = false;
};

}  // namespace

std::optional<std::string> string(const AttributeValue& value) {
  // The other kinds give none here, so a caller that wants numbers or booleans as text must
  // convert them itself, as `walk` does.
  if (value.kind != Kind::kText) return std::nullopt;
  std::string s = trim_white_space(value.text);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<Rect> rectangle(const AttributeValue& position, const AttributeValue& size) {
  if (position.kind != Kind::kPoint || size.kind != Kind::kSize) return std::nullopt;
  // A size value carries its width in `x` and its height in `y`.
  return Rect{position.x, position.y, size.x, size.y};
}

std::string labelOf(const std::vector<AttributeValue>& fetched, std::string_view role, std::string_view subrole) {
  // Position 6 is the last one read below, so a shorter list gives an empty label instead of an
  // access past its end.
  if (fetched.size() < 7) return "";
  return shownLabel(string(fetched[2]), string(fetched[3]), string(fetched[4]), string(fetched[5]),
                    string(fetched[6]), role, subrole);
}

std::optional<TargetWindow> frontWindow(const std::unordered_set<std::int32_t>& excluded,
                                        std::optional<std::uint32_t> only) {
  const std::vector<TargetWindow> windows = onScreenWindows(excluded, kFrontSmallest);
  // A chosen number is looked up in the already filtered list, so an excluded or too small window
  // is not found even when it is on screen. There is no fallback to another window.
  if (only) {
    for (const TargetWindow& w : windows) {
      if (w.id == *only) return w;
    }
    return std::nullopt;
  }
  if (windows.empty()) return std::nullopt;
  const std::optional<std::int32_t> pid = focusedPid();
  // From here on the order of the list decides: its first entry is taken as the front-most window,
  // and the loop below takes the first one of the focused application.
  if (!pid || excluded.count(*pid)) return windows.front();
  for (const TargetWindow& w : windows) {
    if (w.pid == *pid) return w;
  }
  return windows.front();
}

Element windowElement(const Element& application, const Rect& frame) {
  const AttributeValue windows = platform::atspi::copy_attribute(application, "AXWindows");
  if (windows.kind == Kind::kElements) {
    for (const Element& w : windows.elements) {
      const std::vector<AttributeValue> v = platform::atspi::copy_attributes(w, {"AXPosition", "AXSize"});
      const std::optional<Rect> r = rectangle(v[0], v[1]);
      // Windows are matched by frame because the window list's number is not among the attributes
      // read here. Of two windows with nearly the same frame, the first one listed wins.
      if (r && matchingWindow({*r}, frame, 3)) return w;
    }
  }
  for (const char* name : {"AXFocusedWindow", "AXMainWindow"}) {
    AttributeValue v = platform::atspi::copy_attribute(application, name);
    if (v.kind == Kind::kElement && v.element) return v.element;
  }
  // An empty element makes `walk` return an empty tree, so the look still succeeds with its
  // picture and texts.
  return Element();
}

std::optional<Rect> markedArea(const json::Value& area, const Rect& in) {
  if (!area.is_object()) return std::nullopt;
  double m[4];
  const char* keys[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    const json::Value& v = area[keys[i]];
    if (!v.is_number()) return std::nullopt;
    m[i] = v.as_number(0);
    if (!std::isfinite(m[i])) return std::nullopt;
  }
  // Cutting comes before rounding, so a mark that hangs over the window's edge is judged by the
  // part inside.
  const std::optional<Rect> cut = intersection(Rect{m[0], m[1], m[2], m[3]}, in);
  if (!cut) return std::nullopt;
  // The origin rounds down and the far edge rounds up, so no marked part is lost: x 10.4 with w
  // 30.2 ends at 40.6 and becomes 10 to 41, a width of 31.
  const double x0 = std::floor(cut->min_x()), y0 = std::floor(cut->min_y());
  const Rect r{x0, y0, std::ceil(cut->max_x()) - x0, std::ceil(cut->max_y()) - y0};
  // Tested on the widened size: 10.5 to 33.7 is only 23.2 wide but becomes 10 to 34, which is 24
  // and passes.
  if (r.width < 24 || r.height < 24) return std::nullopt;
  return r;
}

PictureSize pictureSize(double w, double h, double point_pixel_scale) {
  PictureSize out;
  const double longest = std::max(w, h);
  // Only shrinks, never enlarges beyond the display's scale. At scale 1, 2000 x 1000 points give
  // min(0.8, 1) = 0.8 and 1600 x 800 pixels, while 800 x 600 stays as it is.
  out.scale = longest > 0 ? std::min(kLongestSide / longest, point_pixel_scale) : point_pixel_scale;
  // Sizes are points of a window on screen: finite and far below int range.
  out.width = std::max(1, static_cast<int>(std::round(w * out.scale)));
  out.height = std::max(1, static_cast<int>(std::round(h * out.scale)));
  return out;
}

Captured capture(const TargetWindow& window, const std::filesystem::path& into, bool picked,
                 const std::optional<Rect>& area) {
  // Tested first so that a display that cannot be opened is reported as a capture error and not as
  // a closed window.
  if (!platform::x11::EwmhDisplay::open()) {
    throw HelperError("capture", "The screen could not be read: the display could not be opened");
  }
  bool listed = false;
  // No exclusions and no smallest size here: the only question is whether the window is still
  // listed, not whether a look would choose it.
  for (const TargetWindow& w : onScreenWindows({}, 0)) listed = listed || w.id == window.id;
  if (!listed) {
    if (picked) throw HelperError("gone", "That window has closed");
    throw HelperError("capture", "The window in front closed before it could be read");
  }
  const Rect source = area ? *area : window.frame;
  const PictureSize size = pictureSize(source.width_abs(), source.height_abs(), platform::x11::point_pixel_scale());
  const platform::x11::Bounds rect{source.min_x(), source.min_y(), source.width_abs(), source.height_abs()};
  platform::x11::Capture shot = platform::x11::capture_window(window.id, rect, size.width, size.height);
  if (!shot.ok) throw HelperError("capture", "The window could not be captured: " + shot.error);

  // With an error code the call does not throw its own exception for a folder that cannot be made;
  // the failure leaves as a HelperError like the others.
  std::error_code ec;
  std::filesystem::create_directories(into, ec);
  if (ec) throw HelperError("capture", "The look folder could not be made: " + ec.message());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::filesystem::path path =
      into / ("look-" + std::to_string(ms) + "-" + std::to_string(random_u32()) + ".png");
  const platform::x11::Picture& p = shot.picture;
  if (!platform::write_png_file(path.string(), p.rgba.data(), p.width, p.height)) {
    throw HelperError("capture", "The picture could not be written");
  }
  // `p` refers to `shot.picture`, so the move has to come after the file is written.
  return Captured{std::move(shot.picture), path.string()};
}

bool exposeWebContent(const Element&, const std::optional<RunningApplication>&) {
  // No running-application record here has a bundle address to look into.
  return false;
}

Tree walk(const Element& application, const Rect& window) {
  const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                 std::chrono::duration<double>(kWalkSeconds));
  Tree tree;
  const Element win = windowElement(application, window);
  if (!win) return tree;
  const std::vector<AttributeValue> head = platform::atspi::copy_attributes(win, {"AXTitle", "AXDocument"});
  tree.title = string(head[0]);
  if (auto doc = string(head[1]); doc && doc->find("://") != std::string::npos) tree.url = doc;

  const std::vector<std::string_view> fetched(std::begin(kFetched), std::end(kFetched));
  // The queue is never popped: `j` is its head, and nodes already read stay in place before it.
  std::vector<Node> queue;
  queue.push_back(Node{win, window, "", false});
  std::vector<Found> found;
  std::size_t j = 0;
  std::size_t taken = 0;
  for (;;) {
    // Tested between nodes only, so one slow read can carry the walk past its budget. Whatever was
    // found by then is still returned.
    if (SteadyClock::now() >= deadline) break;
    ++taken;
    // The node is copied out: appending children may move the queue.
    const Node node = queue[j];
    const std::vector<AttributeValue> values = platform::atspi::copy_attributes(node.element, fetched);
    // The code below indexes positions 0 to 9, so a node that did not answer with all ten values
    // is dropped together with its subtree.
    bool skip = values.size() != 10;
    std::string role, subrole, short_role, label;
    std::optional<Rect> frame;
    Rect child_clip = node.clip;
    if (!skip) {
      role = role_text(values[0]);
      subrole = role_text(values[1]);
      frame = rectangle(values[7], values[8]);
      // A node without a frame, or with an empty one, is not clipped away: its children may still
      // have frames of their own, and they inherit its clip unchanged.
      if (frame && frame->width > 0 && frame->height > 0) {
        // The window's element (j 0) is exempt, since its frame may differ from the window list's
        // and the whole tree hangs on it. The empty rectangle below can therefore only arise for
        // that first node.
        if (j > 0 && !intersection(*frame, node.clip)) skip = true;
        else if (role == "AXScrollArea") child_clip = intersection(node.clip, *frame).value_or(Rect{});
      }
    }
    if (!skip) {
      short_role = roleName(role, subrole);
      label = labelOf(values, short_role, subrole);
      bool children_in_web = role == "AXWebArea";
      if (node.inWeb) {
        ++tree.webNodes;
        children_in_web = true;
      }
      const bool secure = subrole == "AXSecureTextField";
      std::optional<std::string> raw;
      // For a secure field `raw` stays none, so `carriedValue` is not given the field's value.
      if (!secure) {
        raw = string(values[4]);
        // A slider at 0.5 carries "0.5" and a checked box "1"; without these two lines only text
        // values would be carried.
        if (!raw && values[4].kind == Kind::kNumber) raw = decimal(values[4].number);
        if (!raw && values[4].kind == Kind::kBoolean) raw = values[4].boolean ? "1" : "0";
      }
      // The window's own document address takes precedence; after that the first web area in
      // breadth-first order that has an address sets it.
      if (role == "AXWebArea" && !tree.url) {
        const AttributeValue address = platform::atspi::copy_attribute(node.element, "AXURL");
        if (address.kind == Kind::kUrl && !address.text.empty()) tree.url = address.text;
        else if (address.kind == Kind::kText) tree.url = string(address);
      }
      const bool interactive = interactiveRoles().contains(short_role);
      // Decides only whether this node is reported; its children are queued below either way.
      if (auto kept = keptFrame(short_role, label, node.parentLabel, frame, node.clip, j == 0)) {
        const AttributeValue& e = values[9];
        // A node that does not say whether it is enabled counts as enabled.
        const bool enabled = e.kind == Kind::kBoolean ? e.boolean : e.kind == Kind::kNumber ? e.number != 0 : true;
        found.push_back(Found{node.element, node.clip, short_role, label, carriedValue(short_role, secure, raw),
                              *kept, enabled, secure, interactive});
      }
      const std::vector<Element> children = platform::atspi::copy_children(node.element, kWalkChildren);
      for (const Element& child : children) queue.push_back(Node{child, child_clip, label, children_in_web});
      // The test for a window area above zero guards the division below.
      if (children.empty() && is_hole_role(short_role) && frame && area_of(window) > 0) {
        const std::optional<Rect> part = intersection(*frame, window);
        // Only the part inside the window counts: an empty group of 500 x 600 in a window of 1000
        // x 800 gives 300000 / 800000 = 0.375, above `kHoleShare`, so `readTree` walks again.
        const double share = part ? area_of(*part) / area_of(window) : 0;
        tree.hole = std::max(tree.hole, share);
      }
    }
    // `j` counts from 0, so the walk ends after the node at 5999, the 6000th.
    if (j >= kWalkNodes - 1 || j + 1 >= queue.size()) break;
    ++j;
  }
  tree.nodes = static_cast<std::int64_t>(taken);
  const std::vector<Found> ordered = inLookOrder(
      std::move(found), [](const Found& f) { return f.interactive; }, [](const Found& f) { return f.frame; });
  // Refs and records are pushed in the same pass; `screenLook` pairs them by index, so neither may
  // be filtered or sorted alone afterwards.
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const Found& f = ordered[i];
    tree.refs.push_back(KeptElement{f.element, f.clip});
    tree.elements.push(elementRecord(i, f.role, f.label, f.value, f.frame, f.enabled, f.secure));
  }
  return tree;
}

Tree readTree(std::int32_t pid, const Rect& window, const std::optional<RunningApplication>& app) {
  const auto start = SteadyClock::now();
  Element application = platform::atspi::application_element(pid);
  // Set before the first read, so that an application that does not answer cannot hold up the walk
  // for long.
  platform::atspi::set_messaging_timeout(application, kMessagingTimeout);
  const bool web = exposeWebContent(application, app);
  Tree tree = walk(application, window);
  std::int64_t walks = 1;
  // With `web` false the first condition never holds, so in practice only a large empty container
  // causes the second walk.
  if ((web && tree.webNodes < 10) || tree.hole > kHoleShare) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kSecondWalkPause));
    // The first tree is replaced, not merged: `nodes` and `hole` describe the second walk alone,
    // while `seconds` covers both walks and the pause.
    tree = walk(application, window);
    walks = 2;
  }
  tree.seconds = seconds_since(start);
  tree.walks = walks;
  tree.web = web;
  return tree;
}

json::Value recognise(const platform::x11::Picture& picture, const Rect& frame) {
  std::vector<FoundText> found;
  for (const platform::ocr::Line& line :
       platform::ocr::recognise_lines(picture.rgba.data(), picture.width, picture.height)) {
    std::string text = trim_white_space(line.text);
    if (text.empty()) continue;
    const Rect box{line.box.x, line.box.y, line.box.width, line.box.height};
    // `frame` must be the rectangle the picture shows, or the texts land at the wrong place on the
    // screen.
    found.push_back(FoundText{screenBox(box, frame), std::move(text), line.confidence});
  }
  return textRecords(found);
}

json::Value warmText() {
  const auto start = SteadyClock::now();
  platform::x11::Picture blank;
  blank.width = 64;
  blank.height = 32;
  // Four bytes per pixel, 8192 in all; 255 in each makes every pixel opaque white.
  blank.rgba.assign(64 * 32 * 4, 255);
  // Takes the same path as a look's recognition and drops the result, so any first-use cost of the
  // recogniser is paid here.
  recognise(blank, Rect{0, 0, 64, 32});
  json::Value reply = json::Value::object();
  reply.set("seconds", seconds_since(start));
  return reply;
}

json::Value screenLook(const json::Value& request) {
  const json::Value& dir = request["dir"];
  if (!dir.is_string() || !dir.as_string().starts_with("/")) {
    throw HelperError("request", "dir must be an absolute folder");
  }
  if (!screenRecordingAllowed()) throw permission("screen", "Screen Recording is not allowed for Tevora");
  if (!accessibilityTrusted()) throw permission("accessibility", "Accessibility is not allowed for Tevora");

  const std::unordered_set<std::int32_t> excluded = excludedPids(request);
  const auto start = SteadyClock::now();
  const auto captured_at = std::chrono::system_clock::now();
  // A windowId that is a number but no unsigned 32-bit whole number names
  // no window: the look fails with gone rather than taking another one.
  const bool picked = request["windowId"].is_number();
  // A `windowId` that is not a number at all, such as a text, counts as not given, and the front
  // window is taken.
  const std::optional<std::uint32_t> only = picked ? whole_uint32(request["windowId"]) : std::nullopt;
  const std::optional<TargetWindow> target = picked && !only ? std::nullopt : frontWindow(excluded, only);
  if (!target) {
    if (picked) throw HelperError("gone", "That window has closed");
    throw HelperError("nothing", "No window is in front");
  }
  const std::optional<RunningApplication> app = runningApplication(target->pid);
  // An unusable area is no error: the whole window is pictured instead.
  const std::optional<Rect> marked = markedArea(request["area"], target->frame);
  const Rect pictured = marked.value_or(target->frame);

  const std::filesystem::path folder(dir.as_string());
  // The task borrows `target`, `folder` and `marked`. They are declared before the future, whose
  // destructor waits for the task, so they outlive it even when `readTree` throws.
  std::future<std::pair<Captured, double>> picture =
      std::async(std::launch::async, [&target, &folder, picked, &marked] {
        const auto begun = SteadyClock::now();
        Captured c = capture(*target, folder, picked, marked);
        return std::pair<Captured, double>(std::move(c), seconds_since(begun));
      });
  // The tree covers the whole window even when only an area is pictured, so elements may lie
  // outside the picture.
  Tree tree = readTree(target->pid, target->frame, app);
  auto [shot, capture_seconds] = picture.get();  // rethrows the capture's HelperError

  const auto ocr_start = SteadyClock::now();
  json::Value texts = recognise(shot.picture, pictured);
  const double ocr_seconds = seconds_since(ocr_start);

  const std::string token = lookToken();
  Look look;
  look.token = token;
  look.pid = target->pid;
  look.windowId = target->id;
  look.windowFrame = target->frame;
  // Must run before `tree.elements` is moved into the reply, since the ids are read from the
  // records.
  for (std::size_t i = 0; i < tree.refs.size(); ++i) {
    look.refs.emplace(tree.elements[i]["id"].as_string(), tree.refs[i]);
  }
  look.at = looks().now();
  // Comes after the steps that can fail with a HelperError, so a failed capture leaves the
  // previous look and its token in force.
  looks().replace(std::move(look));

  LookReplyArgs args;
  args.token = token;
  args.appName = app && !app->name.empty() ? app->name : target->owner;
  args.pid = target->pid;
  if (app && !app->bundle_id.empty()) args.bundleId = app->bundle_id;
  args.title = tree.title ? *tree.title : target->title.value_or("");
  args.windowFrame = target->frame;
  args.url = tree.url;
  args.imagePath = shot.path;
  args.imageWidth = shot.picture.width;
  args.imageHeight = shot.picture.height;
  args.pictured = pictured;
  args.elements = std::move(tree.elements);
  args.texts = std::move(texts);
  args.capturedAt = captured_at;
  // The capture and the tree walk overlap, so the single times may add up to more than the total.
  args.timings = LookTimings{seconds_since(start), capture_seconds, ocr_seconds, tree.seconds, tree.walks,
                             tree.nodes, tree.webNodes, tree.web, tree.hole};
  return lookReply(args);
}

}  // namespace kelvo::helper
