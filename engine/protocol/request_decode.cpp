// request_decode.cpp: see request_decode.h for the reading rules.
#include "engine/protocol/request_decode.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace kelvo::hash {

// Reads 1 to 16 hex digits of either case after an optional 0x; anything else, a sign or a space
// included, gives the empty result. "0x1F" takes 1, then 1 * 16 + 15, which is 31.
Hex64 parse_hex64(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
  }
  // Tested after the prefix is gone, so "0x" alone is refused. Sixteen digits of four bits fill 64
  // exactly, and the shift below never loses a bit.
  if (text.empty() || text.size() > 16) return {};
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return {};
    }
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return {value, true};
}

}  // namespace kelvo::hash

namespace kelvo::worker {

// The fallback is for values that are not numbers; numbers out of range go to the nearest limit.
// Clamping before the cast turns 3000000000 into 2147483647 and not into a negative number.
std::int32_t int32_of(const json::Value& v, std::int32_t fallback) {
  if (!v.is_number()) return fallback;
  const std::int64_t i = v.as_int(0);  // saturates at the 64-bit limits
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      i, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Text is read as hex and a number as it stands, so "10" gives 16 and 10 gives 10. Text can carry
// the full 64 bits.
std::uint64_t seed_of(const json::Value& v) {
  if (v.is_string()) return hash::parse_hex64(v.as_string()).value;
  return v.as_uint(0);  // negatives 0, at or above 2^63 INT64_MAX, not a number 0
}

namespace {

// One approach per element of an advisor's or a playbook's `seeds`; an
// element that is not an object gives an empty seed. No cap: validation holds
// the list to 8.
std::vector<runtime::Seed> seeds_from(const json::Value& list) {
  std::vector<runtime::Seed> seeds;
  for (const json::Value& e : list.items()) {
    runtime::Seed s;
    s.name = e["name"].as_string();
    s.idea = e["idea"].as_string();
    // Set here and not read from the element, so the input has no say in it.
    s.origin = "model";
    seeds.push_back(std::move(s));
  }
  return seeds;
}

// Changes only A to Z. Bytes of multi-byte UTF-8 characters stay as they are, and the locale plays
// no part.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

runtime::Request::Advisor advisor_from(const json::Value& a) {
  runtime::Request::Advisor advisor;
  advisor.id = a["id"].as_string();
  advisor.name = a["name"].as_string();
  advisor.brief = a["brief"].as_string();
  for (const json::Value& e : a["memory"].items()) {
    advisor.memory.push_back({e["id"].as_string(), e["text"].as_string()});
  }
  advisor.seeds = seeds_from(a["seeds"]);
  return advisor;
}

runtime::Request::Playbook playbook_from(const json::Value& p) {
  runtime::Request::Playbook playbook;
  playbook.id = p["id"].as_string();
  playbook.name = p["name"].as_string();
  playbook.answer_shape = p["answer_shape"].as_string();
  playbook.seeds = seeds_from(p["seeds"]);
  playbook.summary = p["summary"].as_string();
  playbook.suggested = p["suggested"].as_bool(false);
  // Validation refuses more than kMaxCues elements on the pipe; the cap here
  // bounds what the tools read from files nobody validated.
  for (const json::Value& e : p["cues"].items()) {
    // Counts the cues kept so far, so elements skipped by the next check do not use up the limit.
    if (playbook.cues.size() == runtime::Request::Playbook::kMaxCues) break;
    if (!e.is_string() || e.as_string().empty()) continue;
    playbook.cues.push_back(lower_ascii(e.as_string()));
  }
  // A weight that is not a number becomes 1.0.
  playbook.learned_weight = p["learned_weight"].as_number(1.0);
  return playbook;
}

}  // namespace

// Most optional fields pass the value that r already holds as the fallback, so their defaults live
// in runtime::Request and need no second copy here. Nothing is refused: a field of the wrong type
// is read as its fallback.
runtime::Request request_from(const json::Value& q) {
  runtime::Request r;
  r.run = q["run"].as_string(r.run);
  for (const json::Value& e : q["history"].items()) {
    r.history.push_back({e["role"].as_string("user"), e["content"].as_string()});
  }
  r.context_record = q["context_record"].as_string();
  r.message = q["message"].as_string();
  r.effort = q["effort"].as_string(r.effort);
  r.max_lines = int32_of(q["max_lines"], r.max_lines);
  r.exchange = q["exchange"].as_bool(r.exchange);
  r.answer_from = q["answer_from"].as_string(r.answer_from);
  r.language = q["language"].as_string(r.language);
  // Without an object the member keeps its initial state, which stays distinct from an advisor
  // whose fields are empty.
  if (q["advisor"].is_object()) r.advisor = advisor_from(q["advisor"]);
  if (q["playbook"].is_object()) r.playbook = playbook_from(q["playbook"]);
  for (const json::Value& e : q["playbooks"].items()) {
    // Elements that are not objects are dropped, whereas seeds_from turns them into empty entries.
    if (e.is_object()) r.playbooks.push_back(playbook_from(e));
  }
  r.learn = q["learn"].as_bool(r.learn);
  r.learn_after = q["learn_after"].as_bool(r.learn_after);
  r.decider = q["decider"].as_string(r.decider);
  r.baseline = q["baseline"].as_bool(r.baseline);
  r.seed = seed_of(q["seed"]);
  r.retain_prefix = q["retain_prefix"].as_bool(r.retain_prefix);
  r.fanout = q["fanout"].as_string(r.fanout);
  r.clarify = q["clarify"].as_string(r.clarify);
  r.conclude = q["conclude"].as_bool(r.conclude);
  r.conclude_tokens = int32_of(q["conclude_tokens"], r.conclude_tokens);
  r.unknown_allowed = q["unknown_allowed"].as_bool(r.unknown_allowed);
  r.result_marker = q["result_marker"].as_string(r.result_marker);
  return r;
}

}  // namespace kelvo::worker
