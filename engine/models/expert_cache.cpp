// expert_cache.cpp: what this build has of the expert streaming cache. No
// model builds a cache yet (an expert budget is refused at construction), so
// `ensure` is never reached; it refuses rather than leave slots unread.
#include "engine/models/expert_cache.h"

#include <stdexcept>

namespace kelvo {

void ExpertCache::ensure(int, const std::uint32_t*, int, const Guess*, int) {
  throw std::runtime_error("Streaming experts from disk is not available in this build.");
}

}  // namespace kelvo
