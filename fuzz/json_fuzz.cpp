// json_fuzz.cpp: the JSON parser and the writer's round trip.
//
// Properties, for any bytes:
//  - parse never crashes and, when it fails, says "<what> at byte <N>" with N
//    inside the text (or at its end);
//  - what parses dumps to text that parses again and dumps to the same bytes
//    (the writer's output is a fixed point of parse + dump);
//  - write_string of the raw bytes is one JSON string that parses back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/protocol/json/json.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  json::Value v;
  std::string error;
  if (json::parse(text, v, &error)) {
    const std::string once = v.dump();
    json::Value again;
    std::string again_error;
    FUZZ_CHECK(json::parse(once, again, &again_error));
    FUZZ_CHECK(again.dump() == once);
    FUZZ_CHECK(again.kind() == v.kind());
    FUZZ_CHECK(again.size() == v.size());
  } else {
    const std::size_t at = error.rfind(" at byte ");
    FUZZ_CHECK(at != std::string::npos && at > 0);
    char* end = nullptr;
    const unsigned long long byte = std::strtoull(error.c_str() + at + 9, &end, 10);
    FUZZ_CHECK(end && *end == '\0' && end != error.c_str() + at + 9);
    FUZZ_CHECK(byte <= size);
  }

  std::string quoted;
  json::write_string(quoted, text);
  json::Value s;
  FUZZ_CHECK(json::parse(quoted, s) && s.is_string());
  if (s.as_string() == text) {
    // Valid UTF-8 comes back unchanged, so its quoting is stable too.
    std::string twice;
    json::write_string(twice, s.as_string());
    FUZZ_CHECK(twice == quoted);
  }
  return 0;
}
