// page_args.h: lenient reading of a page command's arguments.
//
//   std::string id = PageArgs::text(args, "id");              // "" unless a text
//   auto advisor = PageArgs::optionalText(args, "advisor");   // absent unless a text
//   bool auto_ = PageArgs::boolean(args, "auto_activate", false);
//
// Each key is looked up on its own. A key that is missing, or that holds a
// value of another JSON kind than the one asked for, counts as missing and
// the default applies; unknown keys are never looked at. So no command
// refuses its arguments, whatever the page sends.
//
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"

namespace kelvo::app::PageArgs {

inline std::string text(const json::Value& args, std::string_view key,
                        std::string_view fallback = "") {
  const json::Value& v = args[key];
  return v.is_string() ? v.as_string() : std::string(fallback);
}

inline std::optional<std::string> optionalText(const json::Value& args, std::string_view key) {
  const json::Value& v = args[key];
  if (v.is_string()) return v.as_string();
  return std::nullopt;
}

inline bool boolean(const json::Value& args, std::string_view key, bool fallback) {
  const json::Value& v = args[key];
  return v.is_bool() ? v.as_bool(fallback) : fallback;
}

inline json::Value object(const json::Value& args, std::string_view key) {
  const json::Value& v = args[key];
  return v.is_object() ? v : json::Value::object();
}

// True when the key is there at all, whatever it holds.
inline bool present(const json::Value& args, std::string_view key) {
  return args.find(key) != nullptr;
}

// `text` without the white space and line breaks at both ends (the
// characters of Unicode's White_Space property).
std::string trimmed(std::string_view text);

// How many Unicode scalar values `text` holds (a malformed UTF-8 sequence
// counts as one).
std::size_t scalars(std::string_view text);

// `text` without the characters of the Unicode control set (U+0000..U+001F,
// U+007F..U+009F), cut to its first `scalars` Unicode scalars.
std::string printable(std::string_view text, std::size_t scalars);

}  // namespace kelvo::app::PageArgs
