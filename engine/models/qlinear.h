// qlinear.h: the matrices of a Qwen35 model and the byte split of a
// checkpoint.
//
// Quantised tensor layout (mlx-lm's conversion; name + suffix):
//   ".weight"  "U32"  [N, K x bits / 32] or [E, N, K x bits / 32] (E stacked experts);
//                     each word packs 32 / bits codes of one row along K
//   ".scales"  "BF16" [N, K / 64] (or [E, N, K / 64])
//   ".biases"  "BF16" the scales' shape
// Column c of row r is scale[r][c / 64] x code + bias[r][c / 64]; the group
// is always 64. An unquantised matrix (Qwen4 only) is one 2-D ".weight"
// "BF16" [N, K].
#pragma once

#include <cstdint>

#include "engine/metal/metal_ctx.h"

namespace kelvo {

// One matrix as three device views plus its shape. An empty record (no
// views, dimensions 0, bits 4) is a matrix the checkpoint does not have. A
// plain value: copies share the buffers.
struct QLinear {
  metal::GBuf weight;  // packed words, or the BF16 weight; empty when absent or streamed
  metal::GBuf scales;  // empty for an unquantised matrix
  metal::GBuf biases;  // empty for an unquantised matrix
  std::int32_t in_dim = 0;   // K
  std::int32_t out_dim = 0;  // N
  std::uint32_t bits = 4;    // 4 or 8; 16 for BF16
  std::uint32_t stride = 0;  // input width of the full matrix for a view of its first K columns; 0: whole
  std::int32_t experts = 0;  // E for stacked experts, else 0
  bool generic = false;      // only the generic product kernels may take it

  bool present() const { return weight.buf != nullptr; }
};

// One Qwen4 hyper-connection mixer (prefix + ".hc_norm.weight",
// ".input_mix_weight_down", ".input_mix_weight_up").
struct HcMix {
  metal::GBuf norm;  // BF16, hc_count x hidden_size
  QLinear down;      // K = hc_count x hidden_size, N = hc_lowrank (+ hc_count when gated)
  QLinear up;        // K = hc_lowrank, N = hc_count x hidden_size
  bool gated = false;  // down also yields hc_count residual gates
};

// Bytes of a checkpoint by kind, for the memory plan (Qwen35::weight_split).
struct WeightSplit {
  std::uint64_t expert_bytes = 0;      // routed-expert tensors ("switch_mlp.")
  std::uint64_t resident_bytes = 0;    // every other counted tensor
  std::uint64_t bytes_per_expert = 0;  // expert_bytes / expert_layers / experts; 0 when a count is 0
  std::uint64_t ngram_bytes = 0;       // n-gram embedding tables
  std::uint32_t experts = 0;           // routed experts per layer
  std::uint32_t expert_layers = 0;     // layers with routed experts
};

}  // namespace kelvo
