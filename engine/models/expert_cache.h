// expert_cache.h: the expert streaming cache, as far as weight binding and
// the mixture-of-experts encoder use it: the record of one stacked expert
// tensor of a streamed layer, a forecast guess, and the slots that the
// encoder binds and fills through `ensure`. The reading side (reader
// threads, slot bookkeeping) is built on these by the expert streaming code;
// until then `ensure` refuses, and no model builds a cache (construction
// with an expert budget is refused).
#pragma once

#include <array>
#include <cstdint>

#include "engine/metal/metal_ctx.h"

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
  // One forecast expert: `depth` layers ahead of the routed layer, `rank`
  // its choice's place in its row (at most 15). The cache reads layer and
  // expert only.
  struct Guess {
    std::int32_t layer = 0;
    std::int32_t expert = 0;
    std::uint8_t depth = 0;
    std::uint8_t rank = 0;
  };

  // Makes experts ids[0 .. n - 1] of `layer` resident, writes their slots
  // into row `layer` of slot_table and queues the m guesses for prefetch.
  // On return the named slots hold those experts and stay untouched until
  // the next call. Throws std::runtime_error on failure.
  void ensure(int layer, const std::uint32_t* ids, int n, const Guess* guesses, int m);

  std::int32_t experts_per_layer = 0;  // E
  std::int32_t slots = 0;              // S
  // Buffer k ("experts") holds part k of every slot: S blocks of the first
  // layer's part-k bytes per expert, as stored in the file. Parts 0-8: the
  // gate, up and down matrices, each as codes, scales, biases.
  std::array<metal::GBuf, 9> part_bufs;
  // "expert slots": int32 [layer][expert], the slot holding each expert.
  metal::GBuf slot_table;
};

}  // namespace kelvo
