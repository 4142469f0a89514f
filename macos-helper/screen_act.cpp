// screen_act.cpp: the press of a control of the latest look.
//
// The window list stands in for the window server's stacking order. The
// accessibility hit test at the point that would follow the covering
// window is the covering application's own element there: it belongs to
// the same process, so the window's owner is the answer.
#include "macos-helper/screen_act.h"

#include <chrono>
#include <cstdint>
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

json::Value acted(const char* how, const Rect& visible) {
  json::Value reply = json::Value::object();
  reply.set("acted", true);
  reply.set("how", how);
  reply.set("frame", rect(visible));
  return reply;
}

}  // namespace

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
  if (!look || !namesLatestLook(step, look->stamp(), ActClock::now())) {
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

  if (step.kind != "press") throw HelperError("failed", "Typing into a control is not available yet");
  if (platform::atspi::perform_press(kept.element)) return acted("press", now->visible);
  // A click needs a part of the control in sight: without one it would land
  // on whatever now covers the control's old place.
  if (!now->seen) throw HelperError("moved", "That control has changed since the look");
  pause(kClickFallback);
  clickAt(centre(now->visible), step.pid, excluded);
  return acted("click", now->visible);
}

}  // namespace kelvo::helper
