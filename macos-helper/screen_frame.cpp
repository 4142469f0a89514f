// screen_frame.cpp: element frames of the latest look and window signatures.
#include "macos-helper/screen_frame.h"

#include <chrono>
#include <cmath>

#include "macos-helper/HelperKit/act_rules.h"
#include "macos-helper/HelperKit/helper_error.h"
#include "macos-helper/HelperKit/look_format.h"
#include "macos-helper/HelperKit/unicode_text.h"
#include "macos-helper/HelperKit/window_signature.h"
#include "macos-helper/screen_look.h"
#include "macos-helper/window_services.h"

namespace kelvo::helper {
namespace {

using Kind = AttributeValue::Kind;

// Compared by exact text. The walk in screenSignature uses this list for elements inside the
// window, and again for the application's focused window.
constexpr const char* kDialogSubroles[] = {"AXDialog", "AXSystemDialog", "AXApplicationDialog",
                                           "AXApplicationAlertDialog"};

// An unreadable subrole reaches this as the empty string, which matches no entry and so counts as
// no dialog.
bool is_dialog_subrole(std::string_view s) {
  for (const char* d : kDialogSubroles) {
    if (s == d) return true;
  }
  return false;
}

// The window of the look as listed on screen now.
std::optional<Rect> listed_frame(std::uint32_t id) {
  // None means the window is no longer listed. screenFrame then answers gone, while `current`
  // falls back on the clip kept with the element.
  for (const TargetWindow& w : onScreenWindows({}, 0)) {
    if (w.id == id) return w.frame;
  }
  return std::nullopt;
}

// An empty list also gives true, so the walk checks the size before relying on the answer.
bool all_errors(const std::vector<AttributeValue>& values) {
  for (const AttributeValue& v : values) {
    if (v.kind != Kind::kError) return false;
  }
  return true;
}

// `gone` false with a null frame means the control still exists but no part of it lies inside its
// clip region.
json::Value frame_reply(bool gone, const std::optional<Rect>& frame) {
  json::Value reply = json::Value::object();
  reply.set("gone", gone);
  reply.set("frame", frame ? rect(*frame) : json::Value());
  reply.set("visible", frame.has_value());
  return reply;
}

}  // namespace

// Carries the clip region over to where the window is now by keeping its distance from each window
// edge. With a look window of 0,0 800x600 and a clip of 10,50 780x500, the insets are 10, 50, 10
// and 50; a window now at 100,100 sized 1000x700 gives 110,150 980x600. None means the window is
// not listed; a default Rect means it is listed but leaves no region.
std::optional<Rect> clip(const KeptElement& kept, const Look& look) {
  const std::optional<Rect> now = listed_frame(look.windowId);
  if (!now) return std::nullopt;
  const Rect& w = look.windowFrame;
  const Rect& c = kept.clip;
  const Rect& n = *now;
  const Rect moved{n.min_x() + (c.min_x() - w.min_x()), n.min_y() + (c.min_y() - w.min_y()),
                   n.width_abs() - (c.min_x() - w.min_x()) - (w.max_x() - c.max_x()),
                   n.height_abs() - (c.min_y() - w.min_y()) - (w.max_y() - c.max_y())};
  // A window that shrank below the sum of its insets ends here: insets of 300 on both sides in a
  // window now 500 wide give -100.
  if (!(moved.width > 0 && moved.height > 0)) return Rect{};
  return intersection(moved, n).value_or(Rect{});
}

// Reads the control afresh in one request; the indexes below follow the order of kFetched. A
// control without a readable role or frame gives none, which screenAct reports as "gone" before it
// acts.
std::optional<Current> current(const KeptElement& kept, const Look& look) {
  const std::vector<std::string_view> names(std::begin(kFetched), std::end(kFetched));
  const std::vector<AttributeValue> v = platform::atspi::copy_attributes(kept.element, names);
  if (v.size() != 10) return std::nullopt;
  const std::optional<std::string> role = string(v[0]);
  if (!role) return std::nullopt;
  const std::optional<Rect> frame = rectangle(v[7], v[8]);
  if (!frame) return std::nullopt;
  Current out;
  out.subrole = string(v[1]).value_or("");
  // The label is worked out from the role and subrole, so both must be set first.
  out.role = roleName(*role, out.subrole);
  out.label = labelOf(v, out.role, out.subrole);
  out.frame = *frame;
  const Rect region = clip(kept, look).value_or(kept.clip);
  const std::optional<Rect> seen = intersection(*frame, region);
  // When nothing is in sight `visible` still holds the whole frame, so test `seen` before aiming
  // at its centre, as screenAct does before a click.
  out.visible = seen ? *seen : *frame;
  out.seen = seen.has_value();
  const AttributeValue& e = v[9];
  // A missing or unreadable enabled state counts as enabled.
  out.enabled = e.kind == Kind::kBoolean ? e.boolean : e.kind == Kind::kNumber ? e.number != 0 : true;
  return out;
}

json::Value screenFrame(const json::Value& request) {
  const json::Value& token = request["token"];
  const json::Value& element = request["element"];
  if (!token.is_string() || !element.is_string()) throw HelperError("request", "token and element are needed");
  const std::optional<Look> look = looks().latest();
  // Element names are looked up in the latest look only, so the token and age must pass first. An
  // age equal to lookLifetime is already stale.
  if (!look || look->token != token.as_string() ||
      std::chrono::duration<double>(looks().now() - look->at).count() >= lookLifetime) {
    throw HelperError("stale", "That look is no longer the latest; look again");
  }
  const auto kept = look->refs.find(element.as_string());
  if (kept == look->refs.end()) return frame_reply(true, std::nullopt);
  platform::atspi::Element e = kept->second.element;
  platform::atspi::set_messaging_timeout(e, kFrameTimeout);
  const std::vector<AttributeValue> v = platform::atspi::copy_attributes(e, {"AXRole", "AXPosition", "AXSize"});
  if (v.size() != 3 || !string(v[0])) return frame_reply(true, std::nullopt);
  const std::optional<Rect> r = rectangle(v[1], v[2]);
  if (!r) return frame_reply(true, std::nullopt);
  const std::optional<Rect> moved = clip(kept->second, *look);
  if (!moved) return frame_reply(true, std::nullopt);
  return frame_reply(false, intersection(*r, *moved));
}

// Rounds to steps of four points so that small shifts often leave the text unchanged: 101,40
// 300x22 gives "25,10,75,6", since 25.25 rounds to 25 and 5.5 to 6.
std::optional<std::string> quarterPoints(const Rect& r) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  const double members[4] = {r.min_x(), r.min_y(), r.width_abs(), r.height_abs()};
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const double q = std::round(members[i] * 0.25);
    // Converting a double outside the 64-bit range is undefined, so it is refused first; NaN fails
    // both comparisons and is refused too.
    if (!(q >= -kLimit && q < kLimit)) return std::nullopt;
    if (i) out += ",";
    out += std::to_string(static_cast<std::int64_t>(q));
  }
  return out;
}

// Picks the window, then walks its elements breadth first, feeding roles, titles, static text and
// coarse frames into one hash for `shape`, while `page` joins title and address. The node limit or
// the deadline can end the walk early; `nodes` tells how far it got.
json::Value screenSignature(const json::Value& request) {
  const std::optional<std::int32_t> pid = whole_int32(request["pid"]);
  if (!pid || *pid < 1) throw HelperError("request", "pid is missing");
  if (!accessibilityTrusted()) {
    json::Value extra = json::Value::object();
    extra.set("which", "accessibility");
    throw HelperError("permission", "Accessibility is not allowed for Tevora", std::move(extra));
  }
  const auto start = looks().now();
  // Counted from before the window search, so that search uses up part of the same time budget.
  const auto deadline = start + std::chrono::duration_cast<ActClock::duration>(
                                    std::chrono::duration<double>(kSignatureSeconds));
  json::Value reply = json::Value::object();
  const auto seconds = [&start] { return std::chrono::duration<double>(looks().now() - start).count(); };

  // A windowId that is no unsigned 32-bit whole number names no window.
  const bool by_id = request["windowId"].is_number();
  const std::optional<std::uint32_t> id = by_id ? whole_uint32(request["windowId"]) : std::nullopt;
  std::optional<TargetWindow> window;
  if (!by_id || id) {
    for (const TargetWindow& w : onScreenWindows({}, 0)) {
      if (by_id ? w.id == *id : w.pid == *pid) {
        window = w;
        break;
      }
    }
  }
  // A window found by its id may belong to another process, which counts as gone too.
  if (!window || window->pid != *pid) {
    reply.set("gone", true);
    reply.set("page", "");
    reply.set("shape", "");
    return reply;
  }

  platform::atspi::Element app = platform::atspi::application_element(*pid);
  platform::atspi::set_messaging_timeout(app, kSignatureTimeout);
  const platform::atspi::Element win = windowElement(app, window->frame);
  reply.set("gone", false);
  // The window is listed but has no matching accessibility element: the title alone forms the
  // page, as in "Inbox|", and the shape stays empty.
  if (!win) {
    reply.set("page", window->title.value_or("") + "|");
    reply.set("shape", "");
    reply.set("seconds", seconds());
    return reply;
  }
  const std::vector<AttributeValue> head = platform::atspi::copy_attributes(win, {"AXDocument", "AXTitle"});
  std::optional<std::string> address = string(head[0]);
  // Text without a scheme is dropped, which lets the walk look for a web area's address instead.
  if (address && address->find("://") == std::string::npos) address.reset();

  Fnv hash;
  bool dialog = false;
  std::vector<platform::atspi::Element> queue{win};
  std::size_t index = 0;
  const std::vector<std::string_view> six = {"AXRole", "AXSubrole", "AXTitle", "AXValue", "AXPosition", "AXSize"};
  while (index < queue.size() && index < kSignatureNodes && looks().now() < deadline) {
    const platform::atspi::Element node = queue[index];
    const std::vector<AttributeValue> v = platform::atspi::copy_attributes(node, six);
    // An unreadable element adds nothing and its children are not visited, but it still counts in
    // `nodes`.
    if (v.size() == 6 && !all_errors(v)) {
      const std::string role = string(v[0]).value_or("");
      const std::string subrole = string(v[1]).value_or("");
      hash.add(role);
      hash.add(string(v[2]).value_or(""));
      // Other roles' values stay out of the hash, so text typed into a field does not change the
      // shape through its value.
      if (role == "AXStaticText") {
        const std::string value = string(v[3]).value_or("");
        hash.add(std::string_view(value).substr(0, character_prefix(value, 40)));
      }
      if (const std::optional<Rect> r = rectangle(v[4], v[5])) {
        if (auto q = quarterPoints(*r)) hash.add(*q);
      }
      if (role == "AXSheet" || is_dialog_subrole(subrole)) dialog = true;
      // The first web area that yields an address wins; later ones are not asked.
      if (!address && index < kSignatureWebSearch && role == "AXWebArea") {
        const AttributeValue url = platform::atspi::copy_attribute(node, "AXURL");
        if (url.kind == Kind::kUrl && !url.text.empty()) address = url.text;
        else if (url.kind == Kind::kText) address = string(url);
      }
      for (platform::atspi::Element& child : platform::atspi::copy_children(node, kWalkChildren)) {
        if (queue.size() >= kSignatureNodes) break;
        queue.push_back(std::move(child));
      }
    }
    ++index;
  }
  // A dialog can be a separate window that the walk never enters, so the application's focused
  // window is checked as well.
  if (!dialog) {
    const AttributeValue focused = platform::atspi::copy_attribute(app, "AXFocusedWindow");
    if (focused.kind == Kind::kElement && focused.element && !focused.element.same(win)) {
      dialog = is_dialog_subrole(string(platform::atspi::copy_attribute(focused.element, "AXSubrole")).value_or(""));
    }
  }
  hash.add(dialog ? "dialog" : "");
  // A listed title wins even when it is empty; the accessibility title serves only when the list
  // has none.
  const std::string title = window->title ? *window->title : string(head[1]).value_or("");
  reply.set("page", title + "|" + (address ? withoutQuery(*address) : std::string()));
  reply.set("shape", hash.hex());
  reply.set("seconds", seconds());
  reply.set("nodes", static_cast<std::int64_t>(index));
  return reply;
}

}  // namespace kelvo::helper
