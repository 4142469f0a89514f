// request_fuzz.cpp: request validation and decoding.
//
// Input: the JSON text of one request. Every command that has rules is
// checked (with and without the mock flag), and the two decoders run on the
// request whether or not it passed: the `run` and `verify` tools decode
// requests nobody validated. Property: nothing throws (beyond allocation),
// crashes or leaks, whatever the request holds.
#include <cstdint>
#include <string>

#include "engine/protocol/json/json.h"
#include "engine/protocol/request_decode.h"
#include "engine/protocol/studio_decode.h"
#include "engine/protocol/validation.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json::Value request = json::parse_or_null(fuzz::as_text(data, size));
  static const char* const kCommands[] = {
      "deliberate", "prefill_draft", "studio",   "load",  "plan", "reconverge",
      "think_deeper", "judge",       "learn",    "selftest", "hello",
  };
  for (const char* cmd : kCommands) {
    for (bool mock : {true, false}) {
      (void)worker::check_request(cmd, request, mock);
    }
  }
  const runtime::Request r = worker::request_from(request);
  const runtime::StudioRequest s = worker::studio_from(request);
  (void)r;
  (void)s;
  (void)hash::parse_hex64(request["seed"].as_string());
  return 0;
}
