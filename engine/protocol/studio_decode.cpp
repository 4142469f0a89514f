// studio_decode.cpp: see studio_decode.h.
#include "engine/protocol/studio_decode.h"

#include "engine/protocol/request_decode.h"

namespace kelvo::worker {

// Starts from a default-made record and overwrites it key by key. A string read without a fallback
// argument becomes empty when its key is missing or of the wrong kind.
runtime::StudioRequest studio_from(const json::Value& q) {
  runtime::StudioRequest s;
  s.run = q["run"].as_string();
  s.op = q["op"].as_string();
  s.brief = q["brief"].as_string();
  s.document = q["document"].as_string();
  s.before = q["before"].as_string();
  s.after = q["after"].as_string();
  s.target = q["target"].as_string();
  for (const json::Value& e : q["voices"].items()) {
    s.voices.push_back(
        {e["id"].as_string(), e["name"].as_string(), e["instruction"].as_string()});
  }
  for (const json::Value& e : q["drafts"].items()) {
    s.drafts.push_back({e["name"].as_string(), e["text"].as_string()});
  }
  s.instruction = q["instruction"].as_string();
  // Each field from here on that has a default passes its current value as the fallback, so the
  // defaults stay those of StudioRequest: an absent `max_edits` remains 3.
  s.length = q["length"].as_string(s.length);
  s.max_tokens = int32_of(q["max_tokens"], s.max_tokens);
  s.max_edits = int32_of(q["max_edits"], s.max_edits);
  s.check = q["check"].as_bool(s.check);
  s.language = q["language"].as_string(s.language);
  s.seed = seed_of(q["seed"]);
  return s;
}

}  // namespace kelvo::worker
