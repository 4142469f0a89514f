// calculator_fuzz.cpp: the calculator on any model text.
//
// Properties, for any bytes:
//  - pending_arithmetic never crashes and has no undefined behaviour;
//  - its result is empty, a time of day "HH:MM", or a bare number that
//    strtod reads whole, and never longer than its 48-byte buffer;
//  - the same text gives the same result (the calculator keeps no state).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/reason/calculator.h"
#include "fuzz/fuzz_support.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::as_text(data, size));
  const std::string value = reason::pending_arithmetic(text);
  FUZZ_CHECK(value.size() < 48);
  if (!value.empty()) {
    const bool clock = value.size() == 5 && value[2] == ':';
    char* end = nullptr;
    std::strtod(value.c_str(), &end);
    FUZZ_CHECK(clock || *end == '\0');
  }
  FUZZ_CHECK(reason::pending_arithmetic(text) == value);
  (void)reason::label_of(text);
  return 0;
}
