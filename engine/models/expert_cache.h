// expert_cache.h: the expert streaming cache, as far as weight binding needs
// it: the record of one stacked expert tensor of a streamed layer. The cache
// itself (its slots, reader threads and part buffers) is built on this
// record by the expert streaming code.
#pragma once

#include <cstdint>

namespace kelvo {

class ExpertCache {
 public:
  // One stacked expert tensor of a streamed layer: expert e occupies the
  // bytes [offset + e x bytes, offset + (e + 1) x bytes) of weight file
  // `file` (an index into the model's file list, which is the cache's).
  struct Part {
    std::int32_t file = 0;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;  // per expert
  };
};

}  // namespace kelvo
