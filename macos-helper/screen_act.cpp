// screen_act.cpp: the press of a control of the latest look, or typing into it.
//
// The window list stands in for the window server's stacking order. The
// accessibility hit test at the point that would follow the covering
// window is the covering application's own element there: it belongs to
// the same process, so the window's owner is the answer.
#include "macos-helper/screen_act.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <thread>

#include "macos-helper/HelperKit/act_rules.h"
#include "macos-helper/HelperKit/helper_error.h"
#include "macos-helper/HelperKit/look_format.h"
#include "macos-helper/looks.h"
#include "macos-helper/screen_frame.h"
#include "macos-helper/window_services.h"
#include "platform/atspi/accessibility.h"
#include "platform/x11/input_events.h"

namespace kelvo::helper {
namespace {

using platform::x11::Bounds;
using platform::x11::WindowInfo;

bool holds(const Bounds& b, Point p) {
  return p.x >= b.x && p.x < b.x + b.width && p.y >= b.y && p.y < b.y + b.height;
}

bool holdsWhole(const Bounds& outer, const Bounds& inner) {
  return outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.width >= inner.x + inner.width &&
         outer.y + outer.height >= inner.y + inner.height;
}

void pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

// The click steps: the covered test, then the button's down and up.
void clickAt(Point p, std::int32_t pid, const std::unordered_set<std::int32_t>& excluded) {
  if (topWindowPid(p, excluded) != pid) throw HelperError("failed", "Another window covers that control");
  if (!platform::x11::click(p.x, p.y, kClickPause)) throw HelperError("failed", "The click could not be made");
}

// UTF-8 to UTF-16; a byte that begins no character becomes U+FFFD.
std::u16string utf16(std::string_view s) {
  std::u16string out;
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const int more = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    char32_t c = more == 0 ? b : more == 1 ? (b & 0x1f) : more == 2 ? (b & 0x0f) : (b & 0x07);
    bool good = more >= 0;
    for (int k = 1; good && k <= more; ++k) {
      if (i + k >= s.size()) {
        good = false;
        break;
      }
      const unsigned char t = static_cast<unsigned char>(s[i + k]);
      good = (t >> 6) == 2;
      c = (c << 6) | (t & 0x3f);
    }
    if (!good || c > 0x10ffff) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    i += static_cast<std::size_t>(more) + 1;
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
    }
  }
  return out;
}

// Characters (code points) of UTF-8 text: AT-SPI's text offsets.
int characterCount(std::string_view s) {
  int n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) >> 6) != 2 ? 1 : 0;
  return n;
}

// Whether the control, or one of its descendants down to five levels, has
// the keyboard focus (AT-SPI offers no application-wide focused element, so
// the chain from the focused element up to the control is searched from the
// control down). None when the control's own focused state is unreadable.
std::optional<bool> focus(const platform::atspi::Element& control) {
  const platform::atspi::AttributeValue own = platform::atspi::copy_attribute(control, "AXFocused");
  if (own.kind != platform::atspi::AttributeValue::Kind::kBoolean) return std::nullopt;
  std::vector<platform::atspi::Element> level = {control};
  std::size_t read = 0;  // a large container must not hold the act up
  for (int depth = 0; depth < kFocusLevels && !level.empty(); ++depth) {
    std::vector<platform::atspi::Element> next;
    for (const platform::atspi::Element& e : level) {
      if (++read > kFocusNodes) return false;
      const platform::atspi::AttributeValue f =
          depth == 0 ? own : platform::atspi::copy_attribute(e, "AXFocused");
      if (f.kind == platform::atspi::AttributeValue::Kind::kBoolean && f.boolean) return true;
      if (depth + 1 < kFocusLevels) {
        for (platform::atspi::Element& c : platform::atspi::copy_children(e, kFocusChildren)) next.push_back(c);
      }
    }
    level = std::move(next);
  }
  return false;
}

std::optional<std::string> valueText(const platform::atspi::Element& control) {
  const platform::atspi::AttributeValue v = platform::atspi::copy_attribute(control, "AXValue");
  if (v.kind != platform::atspi::AttributeValue::Kind::kText) return std::nullopt;
  return v.text;
}

// Whether the window that has the keyboard focus belongs to `pid`: keys go
// to that window, whoever it belongs to.
bool focusedWindowOf(std::int32_t pid) {
  auto display = platform::x11::EwmhDisplay::open();
  if (!display) return false;
  const std::optional<std::uint32_t> active = display->active_window();
  return active && display->window_pid(*active) == std::optional<std::int64_t>(pid);
}

json::Value acted(const char* how, const Rect& visible) {
  json::Value reply = json::Value::object();
  reply.set("acted", true);
  reply.set("how", how);
  reply.set("frame", rect(visible));
  return reply;
}

}  // namespace

std::vector<std::u16string> typingChunks(std::u16string_view units) {
  std::vector<std::u16string> chunks;
  while (!units.empty()) {
    std::size_t n = units.size();
    if (n > kChunkUnits) {
      n = kChunkUnits;
      if (units[n - 1] >= 0xd800 && units[n - 1] <= 0xdbff) --n;
    }
    chunks.emplace_back(units.substr(0, n));
    units.remove_prefix(n);
  }
  return chunks;
}

std::optional<std::int32_t> coveringPid(const std::vector<WindowInfo>& windows,
                                        const std::vector<Bounds>& screens, Point point,
                                        const std::unordered_set<std::int32_t>& excluded) {
  for (const WindowInfo& w : windows) {
    if (!w.on_screen || w.desktop_element || !w.pid) continue;
    if (*w.pid < 1 || *w.pid > INT32_MAX || excluded.count(static_cast<std::int32_t>(*w.pid)) != 0) continue;
    if (w.layer < 0 || w.layer >= kScreenSaverLayer) continue;
    if (w.alpha && !(*w.alpha > 0)) continue;
    if (!holds(w.frame, point)) continue;
    if (w.layer != platform::x11::kNormalLayer) {
      bool overlay = false;
      for (const Bounds& s : screens) overlay = overlay || holdsWhole(w.frame, s);
      if (overlay) continue;
    }
    return static_cast<std::int32_t>(*w.pid);
  }
  return std::nullopt;
}

std::optional<std::int32_t> topWindowPid(Point point, const std::unordered_set<std::int32_t>& excluded) {
  auto display = platform::x11::EwmhDisplay::open();
  if (!display) return std::nullopt;
  return coveringPid(display->windows_front_to_back(), platform::x11::screens(), point, excluded);
}

json::Value screenAct(const json::Value& request) {
  const StepRequest step = stepRequest(request);
  if (!accessibilityTrusted()) {
    json::Value extra = json::Value::object();
    extra.set("which", "accessibility");
    throw HelperError("permission", "Accessibility is not allowed for Tevora", std::move(extra));
  }
  const std::optional<Look> look = looks().latest();
  if (!look || !namesLatestLook(step, look->stamp(), looks().now())) {
    throw HelperError("stale", "That look is no longer the latest; look again");
  }
  const auto found = look->refs.find(step.element);
  if (found == look->refs.end()) throw HelperError("gone", "That control was not in the look");
  KeptElement kept = found->second;
  platform::atspi::set_messaging_timeout(kept.element, kActTimeout);
  const std::optional<Current> now = current(kept, *look);
  if (!now) throw HelperError("gone", "That control is no longer there");

  const ControlNow control{now->role, now->subrole, now->label, now->visible, now->enabled};
  const std::unordered_set<std::int32_t> excluded = excludedPids(request);
  if (std::optional<HelperError> refusal = stepRefusal(step, control, excluded)) throw *refusal;

  json::Value raise = json::Value::object();
  raise.set("pid", step.pid);
  raise.set("windowId", step.windowId ? *step.windowId : look->windowId);
  raiseWindow(raise);

  // A click needs a part of the control in sight: without one it would land
  // on whatever now covers the control's old place.
  const auto clickVisible = [&] {
    if (!now->seen) throw HelperError("moved", "That control has changed since the look");
    clickAt(centre(now->visible), step.pid, excluded);
  };
  if (step.kind == "press") {
    if (platform::atspi::perform_press(kept.element)) return acted("press", now->visible);
    pause(kClickFallback);
    clickVisible();
    return acted("click", now->visible);
  }

  platform::atspi::grab_focus(kept.element);  // a refusal shows in the focus test
  pause(kFocusSettle);
  if (focus(kept.element) == false) {
    pause(kFocusRetry);
    clickVisible();
    pause(kFocusClickSettle);
    if (focus(kept.element) == false) throw HelperError("failed", "The field did not take the focus");
  }
  if (const std::optional<std::string> old = valueText(kept.element); old && !old->empty()) {
    if (!platform::atspi::select_text(kept.element, 0, characterCount(*old))) {
      throw HelperError("failed", "The field's text could not be selected to replace it");
    }
  }
  for (const std::u16string& chunk : typingChunks(utf16(step.text))) {
    if (!focusedWindowOf(step.pid) || !platform::x11::type_text(chunk, kKeyPause)) {
      throw HelperError("failed", "The text could not be typed");
    }
  }
  pause(kTypedSettle);
  json::Value reply = acted("type", now->visible);
  const std::optional<std::string> value = valueText(kept.element);
  reply.set("typed", value ? json::Value(value->find(step.text) != std::string::npos) : json::Value());
  if (const std::optional<Current> after = current(kept, *look)) reply.set("frame", rect(after->visible));
  return reply;
}

}  // namespace kelvo::helper
