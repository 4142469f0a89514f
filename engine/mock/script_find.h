// script_find.h: the substring tests the scripted model's readers share.
// Plain, case-sensitive byte searches. Internal to engine/mock.
#pragma once

#include <cstddef>
#include <string_view>

namespace kelvo::script {

inline bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Non-overlapping occurrences of a non-empty `part`.
inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t p = text.find(part); p != std::string_view::npos;
       p = text.find(part, p + part.size())) {
    ++n;
  }
  return n;
}

}  // namespace kelvo::script
