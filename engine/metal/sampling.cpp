// sampling.cpp: the index draw and the per-sequence seed mix of sampling.
#include <algorithm>
#include <limits>

#include "engine/metal/gpu_engine.h"

namespace kelvo::metal::spec {
namespace {

// Derives a seed from an id and a base seed, and draws an index in proportion to its weight,
// optionally leaving out listed tokens.
constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;

// SplitMix64's finalising mix.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool listed(const std::vector<std::int32_t>& list, std::int32_t token) {
  return std::find(list.begin(), list.end(), token) != list.end();
}

}  // namespace

std::uint64_t stream_seed(std::int32_t id, std::uint64_t seed) {
  // Going through uint32_t avoids sign extension: an id of -1 becomes 4294967295.
  const std::uint64_t i = static_cast<std::uint32_t>(id);
  return mix((mix(i + kGolden) ^ seed) + kGolden);
}

std::size_t draw_index(const double* p, std::size_t n, const C* c, const std::vector<std::int32_t>* excluded,
                       std::mt19937_64& generator) {
  bool excluding = false;
  double total = 0;
  if (excluded != nullptr && !excluded->empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!listed(*excluded, c[i].token)) total += p[i];
    }
    // If the exclusion leaves no weight, it is dropped and every entry takes part.
    excluding = total > 0;
  }
  if (!excluding) {
    total = 0;
    for (std::size_t i = 0; i < n; ++i) total += p[i];
  }
  // Exactly one generator output per draw, also for n = 0.
  const double u = static_cast<double>(generator()) * 0x1p-64;
  // The weights need not sum to 1: for {1, 3} and u = 0.5, left starts at 2, drops to 1, then to
  // -2, giving index 1.
  double left = total * u;
  std::size_t last = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < n; ++i) {
    if (excluding && listed(*excluded, c[i].token)) continue;
    last = i;
    left -= p[i];
    if (left <= 0) return i;
  }
  // Reached when rounding leaves a remainder, or with the maximum size_t when n is 0.
  return last;
}

}  // namespace kelvo::metal::spec
