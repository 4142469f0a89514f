// run_seed.h: the default seed of a run or studio operation.
//
// A request without a seed of its own is seeded from its own text, so the same
// request always runs the same way: FNV-1a 64 over the parts joined by line
// feeds, with 0 and 1 (states the random generators cannot use) read as 1.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace kelvo::runtime {

inline std::uint64_t text_seed(std::initializer_list<std::string_view> parts) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) {
      h ^= static_cast<unsigned char>('\n');
      h *= 0x100000001b3ull;
    }
    first = false;
    for (unsigned char c : part) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  }
  return h <= 1 ? 1 : h;
}

}  // namespace kelvo::runtime
