// model_config_fuzz.cpp: the config.json readers.
//
// Input: config.json text. Both readers take any parsed value and must never
// throw, crash or convert a number out of range (UBSan aborts on a float to
// integer conversion that overflows).
#include <cstdint>

#include "engine/base/model_config.h"
#include "engine/protocol/json/json.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const json::Value doc = json::parse_or_null(fuzz::as_text(data, size));
  const Qwen35Config text = Qwen35Config::from_json(doc);
  const VisionConfig vision = VisionConfig::from_json(doc);
  (void)text;
  FUZZ_CHECK(vision.deepstack_layers >= 0);
  return 0;
}
