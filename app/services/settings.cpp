// settings.cpp: defaults, loading with repair, typed lookups and update
// (rules in the header).
#include "app/services/settings.h"

#include <algorithm>
#include <utility>

#include "app/services/json_text.h"
#include "app/services/paths.h"
#include "app/services/settings_file.h"

namespace kelvo::app {
namespace {

// Keeps the preferences in a sorted map that starts as a copy of this table, takes over the file's
// members and is then repaired, all within the constructor. Typed lookups read the map and turn to
// the table again when a stored value has the wrong kind. An update changes the map first and then
// writes the whole of it, so a failed write leaves memory ahead of the disk. The damage flag set
// while loading lasts until a write succeeds, and makes that write keep the old file under a
// second name.
json::Value makeDefaults() {
  json::Value d = json::Value::object();
  d.set("lang", "auto");
  d.set("theme", "system");
  d.set("robot", "on");
  d.set("robot_side", "left");
  d.set("login", false);
  d.set("effort", "auto");
  d.set("view", "compact");
  d.set("max_lines", 4);
  d.set("exchange", true);
  d.set("answer_from", "blend");
  d.set("decider", "checks");
  d.set("active_model", "qwen3.5-4b-4bit");
  d.set("keep_loaded_min", 15);
  d.set("playbook_auto", true);
  d.set("ask_first", false);
  d.set("judge", "sometimes");
  d.set("judge_every", 3);
  d.set("judge_show", false);
  d.set("advisor_memory", "ask");
  d.set("learn_outcomes", false);
  d.set("prefill_typing", false);
  d.set("prefill_answer", true);
  d.set("engine_figures", false);
  d.set("recordings_keep_days", 0);
  d.set("text_size", 1);
  d.set("check_updates", true);
  d.set("last_update_check", 0);
  d.set("pending_activate_model", "");
  d.set("load_seconds", json::Value::object());
  d.set("feedback_state", json::Value::object());
  d.set("useful", json::Value::object());
  d.set("lab", false);
  d.set("mock", false);
  d.set("first_run_done", false);
  d.set("rates", json::Value::object());
  d.set("local_models", json::Value::object());
  return d;
}

// Booleans pass too, so a stored true can answer integer() as 1.
bool isNumber(const json::Value& v) { return v.is_number() || v.is_bool(); }

// The integer value of a stored number or boolean.
std::int64_t integerOf(const json::Value& v) {
  return v.is_bool() ? (v.as_bool(false) ? 1 : 0) : v.as_int(0);
}

// A value that is no text matches nothing, so repair() replaces a stored 3 or null like an unknown
// word.
bool oneOf(const json::Value& v, std::initializer_list<std::string_view> texts) {
  return v.is_string() &&
         std::find(texts.begin(), texts.end(), std::string_view(v.as_string())) != texts.end();
}

}  // namespace

const json::Value& Settings::defaults() {
  // Built on the first call and then shared, so pointers that find() returns into it stay valid
  // between calls.
  static const json::Value d = makeDefaults();
  return d;
}

Settings::Settings() : Settings(Paths::shared().settings) {}

Settings::Settings(std::string file) : file_(std::move(file)) {
  for (const json::Member& m : defaults().members()) values_.emplace(m.first, m.second);
  load();
  // Has to follow load(), which copies in whatever the file holds without checking it.
  repair();
}

void Settings::load() {
  const SettingsText text = readSettingsText(file_);
  // A missing file is not damage: the flag stays false and the first write keeps no second copy.
  if (!text.exists) return;
  std::optional<json::Value> parsed;
  if (text.bytes) parsed = parseJSON(*text.bytes);
  // Unreadable, oversized and unparsable files, and JSON that is no object, all end here with the
  // defaults untouched.
  if (!parsed || !parsed->is_object()) {
    damaged_ = true;
    return;
  }
  for (const json::Member& m : parsed->members()) {
    if (std::find(retired.begin(), retired.end(), m.first) != retired.end()) continue;
    values_.insert_or_assign(m.first, m.second);  // a later duplicate wins
  }
}

void Settings::repair() {
  json::Value& decider = values_["decider"];
  if (oneOf(decider, {"self"})) {
    decider = "compare";
  } else if (!oneOf(decider, {"checks", "compare", "both"})) {
    decider = "checks";
  }
  json::Value& judge = values_["judge"];
  if (!oneOf(judge, {"off", "sometimes", "always"})) judge = "sometimes";
  json::Value& every = values_["judge_every"];
  // Only the integer value is compared: 5.9 counts as 5 and stays stored as 5.9, while true counts
  // as 1 and becomes 3.
  if (!isNumber(every) || !std::ranges::count(std::array<std::int64_t, 4>{2, 3, 5, 10}, integerOf(every))) {
    every = 3;
  }
}

std::optional<json::Value> Settings::operator[](std::string_view key) const {
  const auto it = values_.find(key);
  // A key held with a null value is still found; only a key that was never held gives nothing.
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string Settings::string(std::string_view key) const {
  const auto it = values_.find(key);
  if (it != values_.end() && it->second.is_string()) return it->second.as_string();
  const json::Value* d = defaults().find(key);
  return d && d->is_string() ? d->as_string() : std::string();
}

std::int64_t Settings::integer(std::string_view key) const {
  const auto it = values_.find(key);
  if (it != values_.end() && isNumber(it->second)) return integerOf(it->second);
  const json::Value* d = defaults().find(key);
  return d && d->is_integral() ? d->as_int(0) : 0;
}

bool Settings::boolean(std::string_view key) const {
  const auto it = values_.find(key);
  if (it != values_.end()) {
    if (it->second.is_bool()) return it->second.as_bool(false);
    // Compares the unrounded number, so 0.5 is true here although integer() gives 0.
    if (it->second.is_number()) return it->second.as_number(0) != 0;
  }
  const json::Value* d = defaults().find(key);
  return d && d->is_bool() && d->as_bool(false);
}

json::Value Settings::update(const json::Value& changes) {
  // Nothing is repaired here; an invalid choice stays in force until the file is next loaded.
  for (const json::Member& m : changes.members()) values_.insert_or_assign(m.first, m.second);
  write();
  return values();
}

json::Value Settings::values() const {
  json::Value all = json::Value::object();
  for (const auto& [key, value] : values_) all.set(key, value);
  return all;
}

void Settings::write() {
  if (file_.empty()) return;
  const json::Value all = values();
  if (jsonString(all) == "null") return;  // holds a NaN or an infinity
  // The flag is cleared only on success. After that the keep name is empty, so later writes leave
  // the kept file alone.
  if (replaceFile(file_, prettyJSON(all), damaged_ ? file_ + ".bad" : std::string())) {
    damaged_ = false;
  }
}

}  // namespace kelvo::app
