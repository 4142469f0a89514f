// qwen35_hc.cpp: the layer steps whose code comes with later stages: the
// Qwen4 n-gram embedding and sparse selection. Until then
// a pass that reaches one is refused with a sentence instead of running on
// with buffers nothing wrote.
#include <stdexcept>

#include "engine/models/qwen35.h"

namespace kelvo {
namespace {

[[noreturn]] void unavailable() {
  throw std::runtime_error("Qwen4 passes are not available in this build.");
}

}  // namespace

void Qwen35::encode_ple(gpu::ComputeEncoder*, const Layer&, std::uint32_t, std::uint32_t) { unavailable(); }

}  // namespace kelvo
