// decode_bytes.h: the bytes one decode pass moves, as the model benchmarks
// count them: the weights once, and for each sequence its recurrent state
// (read and written: 2 x recurrent_bytes_per_seq) and its keys and values
// read up to and including the step's position.
#pragma once

#include <cstdint>

#include "engine/models/qwen35.h"

namespace kelvo::bench {

inline double decode_step_bytes(std::uint64_t weights, const Qwen35Config& c, int seqs, int pos) {
  const double state = 2.0 * static_cast<double>(Qwen35::recurrent_bytes_per_seq(c));
  const double kv = static_cast<double>(Qwen35::kv_bytes_per_token(c));
  return static_cast<double>(weights) + seqs * (state + kv * (pos + 1));
}

}  // namespace kelvo::bench
