// voices.cpp: see voices.h.
#include "voice/speech/voices.h"

#include <array>

#include "engine/protocol/json/json.h"

namespace kelvo::speech {

namespace {

// Holds the voice table in static storage and answers lookups by a linear scan, so returned
// pointers, references and spans stay valid for the whole run. Row order is independent of the
// speaker number: af_sky is row 0 but speaker 10, so rows can move without changing which speaker
// an id selects, except that row 0 is also the fallback. Speakers 0 to 27 each appear once.
// Removing a row without lowering 28 leaves a blank entry that an empty id would match.
constexpr std::array<Voice, 28> kCatalogue = {{
    {"af_sky", "Sky", "American, light", 10},
    {"am_puck", "Puck", "American, lively", 18},
    {"bm_fable", "Fable", "British, storyteller", 25},
    {"af_heart", "Heart", "American, warm", 3},
    {"af_bella", "Bella", "American, bright", 2},
    {"af_sarah", "Sarah", "American, even", 9},
    {"af_alloy", "Alloy", "American, neutral", 0},
    {"af_aoede", "Aoede", "American, smooth", 1},
    {"af_jessica", "Jessica", "American, casual", 4},
    {"af_kore", "Kore", "American, firm", 5},
    {"af_nova", "Nova", "American, crisp", 7},
    {"af_river", "River", "American, easy", 8},
    {"am_michael", "Michael", "American, steady", 16},
    {"am_fenrir", "Fenrir", "American, deep", 14},
    {"am_adam", "Adam", "American, plain", 11},
    {"am_echo", "Echo", "American, resonant", 12},
    {"am_eric", "Eric", "American, conversational", 13},
    {"am_liam", "Liam", "American, young", 15},
    {"am_onyx", "Onyx", "American, low", 17},
    {"am_santa", "Santa", "American, festive", 19},
    {"bf_emma", "Emma", "British, clear", 21},
    {"bf_isabella", "Isabella", "British, calm", 22},
    {"bf_alice", "Alice", "British, gentle", 20},
    {"bf_lily", "Lily", "British, bright", 23},
    {"bm_george", "George", "British, measured", 26},
    {"bm_daniel", "Daniel", "British, formal", 24},
    {"bm_lewis", "Lewis", "British, dry", 27},
    {"af_nicole", "Nicole ASMR", "American, whispered", 6},
}};

}  // namespace

json::Value Voice::serialize() const {
  json::Value v = json::Value::object();
  v.set("id", id);
  v.set("name", name);
  v.set("describes", describes);
  return v;
}

std::span<const Voice> catalogue() { return kCatalogue; }

// Matching is case-sensitive, so "AF_SKY" gives null. The reference in the loop matters: &v must
// point into the table, not at a loop copy.
const Voice* find(std::string_view id) {
  for (const Voice& v : kCatalogue) {
    if (v.id == id) return &v;
  }
  return nullptr;
}

// An empty or unknown id falls back silently; callers that must tell the difference use find.
const Voice& voice_or_default(std::string_view id) {
  const Voice* v = find(id);
  return v ? *v : kCatalogue.front();
}

}  // namespace kelvo::speech
