// act_rules.cpp: request parsing, the latest-look test and the safety rules.
#include "macos-helper/HelperKit/act_rules.h"

#include <cmath>
#include <string_view>

#include "engine/protocol/json/unicode.h"
#include "macos-helper/HelperKit/look_format.h"
#include "macos-helper/HelperKit/unicode_text.h"

namespace kelvo::helper {
namespace {

// Every parse failure ends here, so the reply is the same whichever field was at fault. The tests
// compare the text word for word.
HelperError bad_request() {
  return HelperError("request", "token, element, kind (press or type), role, label, frame and pid are needed");
}

// Only the type is checked, so an empty string passes; a control without a label depends on that.
// The result is a reference, which stepRequest copies while the request is still alive.
const std::string& required_string(const json::Value& request, std::string_view key) {
  const json::Value* v = request.find(key);
  if (v == nullptr || !v->is_string()) throw bad_request();
  return v->as_string();
}

// A number converted to an integer of [lo, hi] with its fraction cut off;
// fails when the cut-off value falls outside (converting it would be
// undefined behaviour).
double whole_in_range(const json::Value& v, double lo, double hi) {
  const double x = v.as_number(0);
  // The bounds sit one beyond the range because the fraction is cut off afterwards: with hi
  // 2147483647, 2147483647.5 passes and becomes 2147483647, while 2147483648 fails. Written as a
  // negated test so that NaN fails too.
  if (!(x > lo - 1 && x < hi + 1)) throw bad_request();
  return std::trunc(x);
}

bool holds_forbidden_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    int error = text::kUtf8Ok;
    // Steps by decoded code point, since U+2028 or a zero width joiner spans several bytes and no
    // single byte would show it.
    pos += text::utf8_next(text, pos, cp, error);
    if (is_line_break(cp) || is_control_or_format(cp)) return true;
  }
  return false;
}

HelperError refused(const std::string& message) { return HelperError("refused", message); }

}  // namespace

std::optional<Rect> frameFrom(const json::Value& object) {
  if (!object.is_object()) return std::nullopt;
  double xywh[4];
  const char* keys[4] = {"x", "y", "w", "h"};
  for (int i = 0; i < 4; ++i) {
    const json::Value* v = object.find(keys[i]);
    // All four or nothing: the first key that is missing or not a number ends the read, so no
    // half-filled rectangle gets out.
    if (v == nullptr || !v->is_number()) return std::nullopt;
    xywh[i] = v->as_number(0);
  }
  return Rect{xywh[0], xywh[1], xywh[2], xywh[3]};
}

StepRequest stepRequest(const json::Value& request) {
  StepRequest out;
  out.token = required_string(request, "token");
  out.element = required_string(request, "element");
  out.kind = required_string(request, "kind");
  if (out.kind != "press" && out.kind != "type") throw bad_request();
  out.role = required_string(request, "role");
  out.label = required_string(request, "label");

  const json::Value* pid = request.find("pid");
  if (pid == nullptr || !pid->is_number()) throw bad_request();
  out.pid = static_cast<std::int32_t>(whole_in_range(*pid, -2147483648.0, 2147483647.0));

  const json::Value* frame = request.find("frame");
  if (frame == nullptr) throw bad_request();
  const std::optional<Rect> rect = frameFrom(*frame);
  if (!rect) throw bad_request();
  out.frame = *rect;

  const json::Value* window = request.find("windowId");
  // A windowId of another type counts as absent, but a number outside uint32 fails the whole
  // request.
  if (window != nullptr && window->is_number()) {
    out.windowId = static_cast<std::uint32_t>(whole_in_range(*window, 0.0, 4294967295.0));
  }

  const json::Value* text = request.find("text");
  // Absent text is no parse error, because a press needs none; for a type, stepRefusal later
  // refuses the empty string.
  if (text != nullptr && text->is_string()) out.text = text->as_string();
  return out;
}

bool namesLatestLook(const StepRequest& request, const std::optional<LookStamp>& look, ActClock::time_point now) {
  if (!look) return false;
  if (request.token != look->token) return false;
  // A stamp later than `now` skips the age test and so counts as young.
  if (look->at <= now) {
    // The age in whole clock ticks; one too large to hold is certainly old.
    ActClock::rep age = 0;
    if (__builtin_sub_overflow(now.time_since_epoch().count(), look->at.time_since_epoch().count(), &age)) {
      return false;
    }
    // Exactly 300 s is already too old.
    if (!(std::chrono::duration<double>(ActClock::duration(age)).count() < lookLifetime)) return false;
  }
  if (request.pid != look->pid) return false;
  return !request.windowId || *request.windowId == look->windowId;
}

std::optional<HelperError> stepRefusal(const StepRequest& request, const ControlNow& control,
                                       const std::unordered_set<std::int32_t>& excludedPids) {
  static const std::string kMoved = "That control has changed since the look";
  const bool typing = request.kind == "type";
  // Canonical equality lets a composed and a decomposed é match, but case and spaces still count.
  // The moved rules come first, so a changed control is reported as moved even in an excluded
  // process.
  if (!canonically_equal(control.role, request.role)) return HelperError("moved", kMoved);
  if (!canonically_equal(control.label, request.label)) return HelperError("moved", kMoved);
  // A distance that is not a number (centres beyond the double range) is no
  // proof that the control stayed: refused as moved.
  if (!(distance(control.visible, request.frame) <= driftPoints)) return HelperError("moved", kMoved);
  if (excludedPids.contains(request.pid)) return refused("Tevora does not act on its own windows");
  if (control.subrole == "AXSecureTextField") return refused("Tevora never types into a password field");
  // A press skips these rules, whatever text it carries.
  if (typing) {
    if (!editableRoles().contains(control.role)) return refused("That control does not take text");
    // Counts characters, not bytes: 120 times e plus a combining accent is 360 bytes and passes.
    if (request.text.empty() || character_count(request.text) > actTextCap) {
      return refused("The text must be 1 to " + std::to_string(actTextCap) + " characters");
    }
    if (holds_forbidden_character(request.text)) {
      return refused("The text may not hold a line break or a control character");
    }
  }
  // Tested last, so bad text for a switched-off field is reported as a text fault.
  if (!control.enabled) return refused("That control is switched off");
  return std::nullopt;
}

}  // namespace kelvo::helper
