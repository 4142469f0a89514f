// weight_views.h: small helpers the models share when they bind weights to
// views of the mapped weight files.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "engine/base/safetensors.h"

namespace kelvo::weight_views {

// The system page size: text runs start and end on page boundaries.
inline std::uint64_t page_size() {
  static const std::uint64_t p = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  return p;
}

inline std::uint64_t round_down(std::uint64_t v, std::uint64_t m) { return v / m * m; }
inline std::uint64_t round_up(std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; }

// The product of a tensor's dimensions (1 without dimensions).
inline std::int64_t elements(const TensorRef& t) {
  std::int64_t n = 1;
  for (std::int64_t d : t.shape) n *= d;
  return n;
}

}  // namespace kelvo::weight_views
