// e2e_testing.h: what the end-to-end tests of the studio and of long answers
// share (test code only): a Deliberator over a scripted mock engine, the
// events of one command, and checks that hold for every event stream.
//
//   MockRun m(R"({"fanout_parts": 4})");
//   const std::vector<json::Value> events = m.studio(request);
//   EXPECT_EQ(m.engine->free_sequences(), m.engine->model().max_sequences);
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/engine.h"
#include "engine/mock/kelvo_script.h"
#include "engine/protocol/json/json.h"
#include "engine/protocol/json/unicode.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/options.h"
#include "engine/runtime/request.h"
#include "engine/runtime/studio/studio_request.h"

namespace kelvo::e2e {

// A fresh mock engine (the scripted model of `options`) and a Deliberator on
// it. `on_event`, when set, sees every event as it is emitted.
struct MockRun {
  explicit MockRun(std::string_view options, runtime::Options delib_options = {})
      : engine(make_kelvo_mock_engine(options)),
        delib(std::make_unique<runtime::Deliberator>(*engine, std::move(delib_options))) {}

  std::vector<json::Value> studio(const runtime::StudioRequest& r) {
    std::vector<json::Value> events;
    delib->studio(r, sink(events));
    return events;
  }
  std::vector<json::Value> deliberate(const runtime::Request& r) {
    std::vector<json::Value> events;
    delib->deliberate(r, sink(events));
    return events;
  }
  // Sequences still taken once the Deliberator has let go of what it keeps
  // for later (its kept run, draft and retained prefix): what a command left
  // behind. Ends the kept run, so call it after the last follow-up.
  std::int32_t held_sequences() {
    delib->forget();
    return engine->model().max_sequences - engine->free_sequences();
  }

  std::unique_ptr<Engine> engine;
  std::unique_ptr<runtime::Deliberator> delib;
  std::function<void(const json::Value&)> on_event;

 private:
  runtime::Deliberator::Sink sink(std::vector<json::Value>& events) {
    return [this, &events](const json::Value& ev) {
      events.push_back(ev);
      if (on_event) on_event(ev);
    };
  }
};

inline std::vector<json::Value> of_type(const std::vector<json::Value>& events,
                                        std::string_view type) {
  std::vector<json::Value> out;
  for (const json::Value& e : events) {
    if (e["type"].as_string() == type) out.push_back(e);
  }
  return out;
}

inline std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> out;
  for (const json::Member& m : object.members()) out.push_back(m.first);
  return out;
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    int error = text::kUtf8Ok;
    i += text::utf8_next(s, i, cp, error);
    if (error != text::kUtf8Ok) return false;
  }
  return true;
}

// The first string anywhere in `v` (keys included) that is not valid UTF-8,
// or nullptr.
inline const std::string* invalid_string(const json::Value& v) {
  if (v.is_string()) return valid_utf8(v.as_string()) ? nullptr : &v.as_string();
  for (const json::Value& e : v.items()) {
    if (const std::string* bad = invalid_string(e)) return bad;
  }
  for (const json::Member& m : v.members()) {
    if (!valid_utf8(m.first)) return &m.first;
    if (const std::string* bad = invalid_string(m.second)) return bad;
  }
  return nullptr;
}

// `v` without the members whose values are measured times, at any depth, so
// that two runs of one seed compare equal.
inline json::Value without_times(const json::Value& v) {
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const json::Value& e : v.items()) out.push(without_times(e));
    return out;
  }
  if (!v.is_object()) return v;
  json::Value out = json::Value::object();
  for (const json::Member& m : v.members()) {
    const std::string& k = m.first;
    const bool timed = k == "t" || k == "timings" || k == "writing_tps" ||
                       (k.size() > 2 && k.compare(k.size() - 2, 2, "_s") == 0);
    if (!timed) out.set(k, without_times(m.second));
  }
  return out;
}

inline std::string dump_all(const std::vector<json::Value>& events) {
  std::string out;
  for (const json::Value& e : events) out += without_times(e).dump() + "\n";
  return out;
}

}  // namespace kelvo::e2e
