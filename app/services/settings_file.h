// settings_file.h: the file operations under Settings (settings.h): reading
// the file once, writing values as indented JSON, and replacing the file so
// that a crash or a full disk never leaves it half written.
//
//   SettingsText t = readSettingsText(path);   // missing, unreadable, or bytes
//   replaceFile(path, prettyJSON(values));     // true once the new file is in place
//
// replaceFile writes "<path>.tmp" (0600, close-on-exec), flushes it to disk
// with fsync, and only then renames it over `path` and flushes the folder.
// Until that rename the old file is untouched; a "<path>.tmp" left by an
// interrupted write is replaced by the next one. With `keepAs`, the file at
// `path` (when there is one) first gets that second name, so its bytes
// survive the replacement; when that fails the replacement is not made.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"

namespace kelvo::app {

// Settings are a few kilobytes; a larger file than this is treated as
// damaged rather than read into memory.
inline constexpr std::size_t kSettingsFileLimit = 16u << 20;

struct SettingsText {
  bool exists = false;               // something stands at the path
  std::optional<std::string> bytes;  // its bytes, when it is a readable file within the limit
};

SettingsText readSettingsText(const std::string& path, std::size_t limit = kSettingsFileLimit);

// `value` as JSON text: objects and arrays with one member or element per
// line, indented by two spaces per level, object keys unique (the last
// duplicate wins) and in sorted byte order; empty ones as {} and []. Ends
// with a newline. The value must hold no NaN or infinity (check with
// jsonString first).
std::string prettyJSON(const json::Value& value);

// Replaces the file at `path` with `bytes` (rules above); false when any step
// failed, in which case the old file is as it was. `beforeRename` runs after
// the new bytes are on disk and before anything is renamed: tests use it to
// interrupt a write at its most delicate point.
bool replaceFile(const std::string& path, std::string_view bytes, const std::string& keepAs = "",
                 const std::function<void()>& beforeRename = {});

}  // namespace kelvo::app
