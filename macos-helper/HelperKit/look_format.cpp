// look_format.cpp: the look reply and the element rules.
#include "macos-helper/HelperKit/look_format.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "engine/protocol/json/unicode.h"
#include "macos-helper/HelperKit/unicode_text.h"

namespace kelvo::helper {
namespace {

// Half away from zero to `scale` (1000: three decimals, 100: two). A value
// that is not finite becomes 0; one so large that scaling overflows has no
// decimals to round and stays as it is.
double round_to(double x, double scale) {
  if (!std::isfinite(x)) return 0;
  // 0.8333 at scale 1000 becomes 833.3, then 833, then 0.833.
  const double y = std::round(x * scale) / scale;
  return std::isfinite(y) ? y : x;
}

// A rounded coordinate as an integer, or 0 when it is not finite or does not
// fit 64 bits.
std::int64_t coordinate(double rounded) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The upper limit is exclusive because 2^63 itself is one too many for a signed 64-bit integer,
  // while -2^63 still fits. The negated test also catches NaN; casting either kind of value would
  // be undefined behaviour.
  if (!(rounded >= -kLimit && rounded < kLimit)) return 0;
  return static_cast<std::int64_t>(rounded);
}

// Expects values that are already rounded: the cast in coordinate() would otherwise cut 11.9 down
// to 11.
json::Value frame_record(double x, double y, double w, double h) {
  json::Value out = json::Value::object();
  out.set("x", coordinate(x));
  out.set("y", coordinate(y));
  out.set("w", coordinate(w));
  out.set("h", coordinate(h));
  return out;
}

std::string lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  std::string out;
  // Plain ASCII needs no Unicode tables, so ICU is reached only when some byte is 0x80 or above.
  if (ascii) {
    out.reserve(s.size());
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  std::string repaired;
  text::utf8_lossy(s, repaired, true);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(repaired);
  // The root locale keeps role names the same for every user language; under Turkish rules "I"
  // would become a dotless i and miss the role tables.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

// A tab is a control character, not a Zs space, so it has to be named separately.
bool is_trimmed(char32_t cp) { return cp == U'\t' || is_space_separator(cp); }

}  // namespace

const RoleSet& interactiveRoles() {
  static const RoleSet roles = {
      "button",      "link",       "textfield",   "textarea", "searchfield",        "checkbox",
      "radiobutton", "popupbutton", "combobox",   "menuitem", "menubutton",         "menubaritem",
      "tab",         "slider",     "incrementor", "colorwell", "disclosuretriangle", "switch",
      "toggle",      "stepper"};
  return roles;
}

const RoleSet& containerRoles() {
  static const RoleSet roles = {
      "group",    "scrollarea", "splitgroup", "splitter",       "layoutarea", "layoutitem", "unknown",
      "window",   "toolbar",    "list",       "table",          "outline",    "browser",    "tabgroup",
      "webarea",  "scrollbar",  "matte",      "valueindicator", "growarea",   "sheet",      "drawer",
      "grid",     "column",     "radiogroup",
      ""};  // no role: never reported
  return roles;
}

const RoleSet& editableRoles() {
  static const RoleSet roles = {"textfield", "textarea", "searchfield", "combobox"};
  return roles;
}

const RoleSet& valueRoles() {
  static const RoleSet roles = {"checkbox", "radiobutton", "slider", "popupbutton", "switch", "toggle"};
  return roles;
}

const LabelMap& windowButtons() {
  static const LabelMap labels = {
      {"AXCloseButton", "Close window"},
      {"AXMinimizeButton", "Minimise window"},
      {"AXZoomButton", "Zoom window"},
      {"AXFullScreenButton", "Full screen"},
  };
  return labels;
}

std::string roleName(std::string_view role, std::string_view subrole) {
  // A known subrole decides before the role is looked at, so an AXGroup with subrole AXSwitch is a
  // "switch" and not a container.
  if (subrole == "AXTabButton") return "tab";
  if (subrole == "AXSearchField") return "searchfield";
  if (subrole == "AXSwitch") return "switch";
  if (subrole == "AXToggle") return "toggle";
  // "AX" is a prefix of characters: "AX" + U+0301 ... does not start with the
  // character X.
  if (role.starts_with("AX") && character_prefix(role, 2) == 2) role.remove_prefix(2);
  return lower(role);
}

std::string clean(std::string_view text) {
  // Pieces between line breaks, empty ones dropped, joined by one space.
  std::string joined;
  joined.reserve(text.size());
  bool piece_open = false;  // the current piece has a character
  // A break only notes that a space is due; the next ordinary character writes it. In "one\n\ntwo"
  // the first break sets the flag, the second finds no open piece and changes nothing, and "t"
  // writes the single space. Breaks at the start or end therefore leave no space behind.
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    int error = text::kUtf8Ok;
    const std::size_t n = text::utf8_next(text, pos, cp, error);
    if (is_line_break(cp)) {
      if (piece_open) pending_space = true;
      piece_open = false;
    } else {
      if (pending_space) joined.push_back(' ');
      pending_space = false;
      piece_open = true;
      // Well-formed bytes are copied unchanged and a malformed sequence becomes U+FFFD, so
      // `joined` is valid UTF-8 from here on. The backward trim below depends on that.
      if (error == text::kUtf8Ok) {
        joined.append(text.substr(pos, n));
      } else {
        text::append_utf8(joined, text::kReplacement);
      }
    }
    pos += n;
  }

  // Trim tabs and Zs characters from both ends.
  std::size_t begin = 0, end = joined.size();
  // Trimming waits until the pieces are joined, because a piece of blanks before a break leaves
  // both its own blanks and the joining space at the front.
  while (begin < end) {
    char32_t cp = 0;
    int error = text::kUtf8Ok;
    const std::size_t n = text::utf8_next(joined, begin, cp, error);
    if (!is_trimmed(cp)) break;
    begin += n;
  }
  while (end > begin) {
    // Bytes of the form 10xxxxxx continue a code point, so the walk goes back to its lead byte:
    // for U+3000 (E3 80 80) it steps from the last 80 to E3.
    std::size_t start = end - 1;  // first byte of the last code point
    while (start > begin && (static_cast<unsigned char>(joined[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    int error = text::kUtf8Ok;
    text::utf8_next(joined, start, cp, error);
    if (!is_trimmed(cp)) break;
    end = start;
  }
  std::string out = joined.substr(begin, end - begin);

  // Every character takes at least one byte, so a short text needs no count.
  if (out.size() > labelCap && character_count(out) > labelCap) {
    // character_prefix gives a length in bytes, so the cut falls between characters. Keeping 119
    // leaves room for the ellipsis as the 120th.
    out.resize(character_prefix(out, labelCap - 1));
    out += "\u2026";
  }
  return out;
}

std::string shownLabel(const std::optional<std::string>& title, const std::optional<std::string>& description,
                       const std::optional<std::string>& value, const std::optional<std::string>& help,
                       const std::optional<std::string>& placeholder, std::string_view role,
                       std::string_view subrole) {
  // A present text ends the search even if it cleans to "", so the caller must pass nullopt for
  // blank attributes or the later sources are never tried.
  if (title) return clean(*title);
  if (description) return clean(*description);
  if (value && !editableRoles().contains(role)) return clean(*value);
  if (help) return clean(*help);
  if (placeholder) return clean(*placeholder);
  const auto button = windowButtons().find(subrole);
  if (button != windowButtons().end()) return clean(button->second);
  return "";
}

std::string carriedValue(std::string_view role, bool secure, const std::optional<std::string>& raw) {
  if (!editableRoles().contains(role) && !valueRoles().contains(role)) return "";
  // A secure field returns here, before its raw text is read, and so looks the same as a field
  // without a value.
  if (secure || !raw) return "";
  return clean(*raw);
}

std::optional<Rect> keptFrame(std::string_view role, std::string_view label, std::string_view parentLabel,
                              const std::optional<Rect>& frame, const Rect& clip, bool isWindow) {
  if (!frame || isWindow || containerRoles().contains(role)) return std::nullopt;
  // Written as a negated "greater than" so that a NaN size is refused along with zero. The
  // absolute sizes let a frame with negative width or height through.
  if (!(frame->width_abs() > 0 && frame->height_abs() > 0)) return std::nullopt;
  const std::optional<Rect> visible = intersection(*frame, clip);
  if (!visible) return std::nullopt;
  // Controls are reported even without a label; other roles have to earn their place with text
  // below.
  if (interactiveRoles().contains(role)) return visible;
  // Canonical equality treats "e" + U+0301 and the single character é as the same label, which a
  // byte comparison would not.
  const bool echo = role == "statictext" && canonically_equal(label, parentLabel);
  if (!label.empty() && !echo) return visible;
  return std::nullopt;
}

bool readingOrder(const Rect& a, const Rect& b) {
  // Tops 100 and 104 count as one row and the left edges decide; 100 and 104.01 are two rows and
  // the higher one comes first.
  if (std::fabs(a.min_y() - b.min_y()) > 4) return a.min_y() < b.min_y();
  return a.min_x() < b.min_x();
}

json::Value rect(const Rect& r, bool outward) {
  if (!outward) {
    // Each member is rounded on its own, so x + w can miss the true right edge slightly: x 10.5
    // and width 30.4 give 11 and 30, while the edge lies at 40.9.
    return frame_record(std::round(r.min_x()), std::round(r.min_y()), std::round(r.width_abs()),
                        std::round(r.height_abs()));
  }
  const double x = std::floor(r.min_x());
  const double y = std::floor(r.min_y());
  // The size is measured from the floored corner, not from the original one. For x 10.5 and width
  // 30.4 it is ceil(40.9 - 10) = 31, so 10..41 covers the rectangle; ceil(30.4) from 10.5 would
  // not account for the shift.
  return frame_record(x, y, std::ceil(r.max_x() - x), std::ceil(r.max_y() - y));
}

json::Value elementRecord(std::size_t index, std::string_view role, std::string_view label, std::string_view value,
                          const Rect& frame, bool enabled, bool secure) {
  json::Value out = json::Value::object();
  out.set("id", "ax-" + std::to_string(index + 1));
  out.set("source", "ax");
  out.set("role", role);
  out.set("label", label);
  out.set("value", value);
  out.set("frame", rect(frame));
  out.set("enabled", enabled);
  out.set("secure", secure);
  return out;
}

Rect screenBox(const Rect& box, const Rect& in) {
  // With the origin at the lower left, max_y is the upper edge of the box, so 1 - max_y is its
  // distance from the top of the picture. A box with y 0.5 and height 0.25 in a picture 800 high
  // at y 200 starts at 200 + 0.25 * 800 = 400.
  return Rect{in.min_x() + box.min_x() * in.width_abs(), in.min_y() + (1 - box.max_y()) * in.height_abs(),
              box.width_abs() * in.width_abs(), box.height_abs() * in.height_abs()};
}

json::Value textRecords(const std::vector<FoundText>& found) {
  const std::vector<std::size_t> order = stable_merge_order(
      found.size(), [&](std::size_t a, std::size_t b) { return readingOrder(found[a].frame, found[b].frame); });
  json::Value out = json::Value::array();
  // The cap applies to the sorted order, so the texts dropped are the last in reading order and
  // not the last found.
  for (std::size_t i = 0; i < order.size() && i < ocrTextCap; ++i) {
    const FoundText& t = found[order[i]];
    json::Value record = json::Value::object();
    record.set("id", "ocr-" + std::to_string(i + 1));
    // The text goes out whole; only labels and values pass through `clean`.
    record.set("text", t.text);
    record.set("frame", rect(t.frame, true));
    record.set("confidence", round_to(static_cast<double>(t.confidence), 100));
    out.push(std::move(record));
  }
  return out;
}

std::string internetTime(std::chrono::system_clock::time_point t) {
  // floor goes towards the past also before 1970: -0.5 s becomes -1 s and shows 23:59:59, where a
  // truncating cast would give 0 and show the next day.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t whole = static_cast<std::time_t>(seconds.time_since_epoch().count());
  std::tm utc{};
  // gmtime_r fills the caller's struct; plain gmtime may share one static buffer between threads.
  gmtime_r(&whole, &utc);
  char buf[80];  // room for any int fields, so the text is never cut
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

json::Value lookReply(const LookReplyArgs& look) {
  json::Value app = json::Value::object();
  app.set("name", look.appName);
  app.set("pid", look.pid);
  // An unknown bundle id leaves the member out instead of writing null; the URL below is treated
  // the same way.
  if (look.bundleId) app.set("bundleId", *look.bundleId);

  json::Value window = json::Value::object();
  window.set("title", look.title);
  window.set("frame", rect(look.windowFrame));
  if (look.url) window.set("url", *look.url);

  json::Value origin = json::Value::object();
  origin.set("x", round_to(look.pictured.min_x(), 1000));
  origin.set("y", round_to(look.pictured.min_y(), 1000));
  json::Value image = json::Value::object();
  image.set("path", look.imagePath);
  image.set("width", look.imageWidth);
  image.set("height", look.imageHeight);
  // Pixels per screen point, so a pixel column p lies at origin.x + p / scale. A picture of 1600
  // pixels over 1920 points gives 0.833; a width of 0 divides to infinity or NaN, which round_to
  // turns into 0.
  image.set("scale", round_to(static_cast<double>(look.imageWidth) / look.pictured.width_abs(), 1000));
  image.set("origin", std::move(origin));

  const LookTimings& t = look.timings;
  json::Value timings = json::Value::object();
  timings.set("total", t.total);
  timings.set("capture", t.capture);
  timings.set("ocr", t.ocr);
  timings.set("walk", t.walk);
  timings.set("walks", t.walks);
  timings.set("nodes", t.nodes);
  timings.set("webNodes", t.webNodes);
  timings.set("web", t.web);
  timings.set("hole", t.hole);

  json::Value out = json::Value::object();
  out.set("version", 1);
  out.set("token", look.token);
  out.set("app", std::move(app));
  out.set("window", std::move(window));
  out.set("image", std::move(image));
  out.set("elements", look.elements);
  out.set("texts", look.texts);
  out.set("capturedAt", internetTime(look.capturedAt));
  out.set("timings", std::move(timings));
  return out;
}

std::string lookToken() {
  // Version 4: 122 random bits; the version nibble is 4 and the variant's two
  // top bits are 10.
  std::random_device source;
  unsigned char bytes[16];
  for (int i = 0; i < 16; i += 4) {
    // One 32-bit word supplies four bytes, lowest first, so four draws fill all sixteen.
    const std::uint32_t word = source();
    for (int k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  // The low four bits stay random: 0xB7 becomes 0x47, and the third group starts with 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become 10, so the fourth group starts with 8, 9, A or B.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 split the sixteen bytes into 4-2-2-2-6, that is
    // 8-4-4-4-12 digits; 32 digits and 4 dashes make the reserved 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace kelvo::helper
