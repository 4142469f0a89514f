// json_text.cpp: jsonString and parseJSON (rules in the header).
#include "app/services/json_text.h"

#include <cmath>

#include "engine/protocol/json/unicode.h"

namespace kelvo::app {
namespace {

// True when every number in `v` is finite.
bool writable(const json::Value& v) {
  // Recursion goes down one level per nested array or object and stops at the first number that is
  // not finite: for [1, [inf]] the inner call returns false and the outer one passes it on.
  switch (v.kind()) {
    case json::Kind::kNumber:
      return std::isfinite(v.as_number(0));
    case json::Kind::kArray:
      for (const json::Value& e : v.items()) {
        if (!writable(e)) return false;
      }
      return true;
    case json::Kind::kObject:
      for (const json::Member& m : v.members()) {
        if (!writable(m.second)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

bool validUtf8(std::string_view s) {
  // The loop header has no increment because each branch advances `i` itself: by one for an ASCII
  // byte, otherwise by what the decoder returns.
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    int error;
    i += text::utf8_next(s, i, cp, error);
    if (error != text::kUtf8Ok) return false;
  }
  return true;
}

std::string jsonString(const json::Value& value) {
  // The whole tree is checked before any text is made, so one bad number deep inside turns the
  // entire result into "null", not just its own element.
  if (!writable(value)) return "null";
  return value.dump();
}

std::optional<json::Value> parseJSON(std::string_view text) {
  if (!validUtf8(text)) return std::nullopt;
  json::Value v;
  // On failure `v` is dropped here, so a partly filled value never reaches the caller.
  if (!json::parse(text, v)) return std::nullopt;
  return v;
}

std::optional<json::Value> parseJSON(std::span<const std::uint8_t> bytes) {
  return parseJSON(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kelvo::app
