// accelerator.cpp: see accelerator.h.
#include "voice/speech/accelerator.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

namespace kelvo::accelerator {

namespace fs = std::filesystem;

namespace {

// Keeps two kinds of state: the record file in a folder, and the processor choice held in memory.
// An update of the record reads and parses the whole file, changes one or two fields, then
// serialises and rewrites all of it. The mutex covers the choice alone, not that read and rewrite,
// so callers must keep updates of one folder from overlapping. record_fault is the one function
// that touches both states.
std::mutex choice_mutex;
std::optional<std::pair<std::string, std::string>> choice;  // guarded by choice_mutex

// Appends v to out, recursing with depth + 1. The caller has already written the indentation in
// front of v, so only members and the closing bracket are indented here: at depth 1 members get 4
// spaces and the bracket 2.
void pretty(std::string& out, const json::Value& v, int depth) {
  const std::string inner(2 * (depth + 1), ' ');
  const std::string outer(2 * depth, ' ');
  if (v.is_object() && v.size() > 0) {
    out += "{\n";
    bool first = true;
    for (const auto& [key, value] : v.members()) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      json::write_string(out, key);
      out += ": ";
      pretty(out, value, depth + 1);
    }
    out += "\n" + outer + "}";
  } else if (v.is_array() && v.size() > 0) {
    out += "[\n";
    bool first = true;
    for (const json::Value& e : v.items()) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      pretty(out, e, depth + 1);
    }
    // Only empty containers reach the next two branches, which keeps them on one line.
    out += "\n" + outer + "]";
  } else if (v.is_object()) {
    out += "{}";
  } else if (v.is_array()) {
    out += "[]";
  } else {
    v.write(out);
  }
}

}  // namespace

std::optional<Record> parse(std::string_view text) {
  json::Value v;
  if (!json::parse(text, v) || !v.is_object()) return std::nullopt;
  Record r;
  // Indexed like kKeys, and the switch uses the same numbers, so a change in the order of the
  // names must be made in all three places.
  bool seen[6] = {};
  constexpr std::string_view kKeys[6] = {"version", "recognition", "synthesis", "measured", "pending", "fault"};
  for (const auto& [key, value] : v.members()) {
    const auto* at = std::find(std::begin(kKeys), std::end(kKeys), key);
    if (at == std::end(kKeys)) continue;  // other keys are ignored
    const std::size_t i = static_cast<std::size_t>(at - std::begin(kKeys));
    if (seen[i]) return std::nullopt;
    seen[i] = true;
    switch (i) {
      case 0:
      case 1:
      case 2:
        if (!value.is_string()) return std::nullopt;
        (i == 0 ? r.version : i == 1 ? r.recognition : r.synthesis) = value.as_string();
        break;
      case 3:
        // Null is a valid value here, so presence is judged by seen[3] and not by the value.
        r.measured = value;
        break;
      case 4:
        // An explicit null passes both tests and leaves pending empty, just as a missing key does.
        if (value.is_string()) {
          r.pending = value.as_string();
        } else if (!value.is_null()) {
          return std::nullopt;
        }
        break;
      default:
        if (!value.is_bool()) return std::nullopt;
        r.fault = value.as_bool(false);
    }
  }
  // Index 4, pending, is the one key left out of this check.
  if (!seen[0] || !seen[1] || !seen[2] || !seen[3] || !seen[5]) return std::nullopt;
  return r;
}

std::string serialize(const Record& r) {
  json::Value v = json::Value::object();
  v.set("version", r.version);
  v.set("recognition", r.recognition);
  v.set("synthesis", r.synthesis);
  v.set("measured", r.measured);
  v.set("pending", r.pending ? json::Value(*r.pending) : json::Value());
  v.set("fault", r.fault);
  std::string out;
  pretty(out, v, 0);
  return out;
}

std::optional<Record> read(const fs::path& folder) {
  std::ifstream in(folder / std::string(kRecordFile), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Reaching the end of the file does not set the bad bit; a real read error does.
  if (in.bad()) return std::nullopt;
  return parse(text);
}

void write(const fs::path& folder, const Record& record) {
  std::error_code ec;
  // The error_code form does not throw. If the folder cannot be made, the stream below fails to
  // open and the insertion writes nothing.
  fs::create_directories(folder, ec);  // 0777 before the process's mask
  std::ofstream out(folder / std::string(kRecordFile), std::ios::binary | std::ios::trunc);
  out << serialize(record);
}

void mark_pending(const fs::path& folder, std::string_view stage) {
  auto r = read(folder);
  if (!r) return;
  r->pending = std::string(stage);
  write(folder, *r);
}

void clear_pending(const fs::path& folder) {
  auto r = read(folder);
  // With nothing pending the file is left untouched instead of being rewritten.
  if (!r || !r->pending) return;
  r->pending.reset();
  write(folder, *r);
}

void record_fault(const fs::path& folder) {
  {
    // The block releases the mutex before the file work, so processor_status is not turned away
    // during disk access.
    std::lock_guard<std::mutex> lock(choice_mutex);
    choice.emplace("cpu", "cpu");
  }
  auto r = read(folder);
  if (!r) return;
  r->fault = true;
  r->pending.reset();
  write(folder, *r);
}

std::optional<json::Value> processor_status() {
  std::unique_lock<std::mutex> lock(choice_mutex, std::try_to_lock);
  // The order matters: choice may be read only once the lock is owned.
  if (!lock.owns_lock() || !choice) return std::nullopt;
  const auto word = [](const std::string& x) { return x == "directml" ? "gpu" : "cpu"; };
  json::Value v = json::Value::object();
  v.set("recognition", word(choice->first));
  v.set("synthesis", word(choice->second));
  return v;
}

json::Value TestResult::to_json() const {
  json::Value v = json::Value::object();
  if (ms) v.set("ms", *ms);
  v.set("ok", ok);
  return v;
}

bool transcript_passes(std::string_view transcript) {
  std::string lower(transcript);
  // The unsigned char parameter is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII text can be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Plain substring searches: the order of the words is free, and "particles" would count as
  // "articles".
  return lower.find("retrieval") != std::string::npos && lower.find("articles") != std::string::npos;
}

}  // namespace kelvo::accelerator
