// settings.h: the user's preferences and the values remembered between
// launches, kept in `settings.json` in the support folder.
//
//   Settings settings;                          // reads Paths::shared().settings once
//   settings.string("active_model");            // "qwen3.5-4b-4bit" by default
//   settings.integer("keep_loaded_min");        // 15
//   settings.boolean("mock");                   // false; a stored 1 or true is true
//   json::Value all = settings.update(changes); // sets, rewrites the file, returns all
//
// `values` starts as a copy of the 36 defaults; what the file holds replaces
// or adds to them (retired keys are dropped), and three keys whose stored
// values are no longer valid are repaired in memory ("decider", "judge",
// "judge_every"). A key, once held, is never removed.
//
// File format: one JSON object holding every key of `values`, keys in sorted
// (byte) order, one member per line, nested values indented by two spaces:
//
//   {
//     "active_model": "qwen3.5-4b-4bit",
//     "answer_from": "blend",
//     ...
//   }
//
// Every `update` rewrites the whole file atomically (settings_file.h): the
// old file stays whole until the new one is on disk. A file that exists but
// is not a JSON object is kept as "settings.json.bad" when the first update
// replaces it, so a damaged file is never silently lost. The file is read only
// at creation; changes that others make later are overwritten.
//
// Failures are never reported: a missing or damaged file means the defaults,
// a failed write leaves the values changed in memory (the next successful
// update writes them all), and a value of the wrong type makes a typed lookup
// fall back to the default, then to "", 0 or false.
//
// Used on the main loop's thread only; not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/json/json.h"

namespace kelvo::app {

class Settings {
 public:
  // Reads the application's settings file (Paths::shared().settings).
  Settings();
  // Reads `file` instead; an empty path reads nothing and never writes.
  explicit Settings(std::string file);

  // The 36 built-in defaults, an object in table order.
  static const json::Value& defaults();
  // Keys dropped when the file is read.
  static constexpr std::array<std::string_view, 2> retired = {"updates", "memory_limit_gb"};

  // The value held for `key`, or absent.
  std::optional<json::Value> operator[](std::string_view key) const;

  // The stored text; else the default when it is a text; else "".
  std::string string(std::string_view key) const;
  // The stored number's integer value (true is 1, false 0, a fraction is cut
  // off toward zero); else the default when it is an integer; else 0.
  std::int64_t integer(std::string_view key) const;
  // The stored number (non-zero is true) or boolean; else the default when it
  // is a boolean; else false.
  bool boolean(std::string_view key) const;

  // Sets every member of `changes` (any key, any value; anything but an
  // object changes nothing), rewrites the file and returns all values as an
  // object in sorted key order.
  json::Value update(const json::Value& changes);

  // All values as an object in sorted key order.
  json::Value values() const;

  const std::string& file() const { return file_; }

 private:
  void load();
  void repair();
  void write();

  std::string file_;
  std::map<std::string, json::Value, std::less<>> values_;
  // The file existed but could not be read as a JSON object; it is kept as
  // "<file>.bad" before the first write replaces it.
  bool damaged_ = false;
};

}  // namespace kelvo::app
