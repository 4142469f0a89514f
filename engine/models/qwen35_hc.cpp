// qwen35_hc.cpp: the Qwen4 hyper-connection operations the head uses.
//
// The stream mixers' kernels ("hc_norm", "hc_inject", the mixer products)
// come with the Qwen4 layers; until then a Qwen4 pass that reaches its head
// is refused with a sentence instead of reading streams nothing mixes.
#include <stdexcept>

#include "engine/models/qwen35.h"

namespace kelvo {
namespace {

[[noreturn]] void unavailable() {
  throw std::runtime_error("Qwen4 passes are not available in this build.");
}

}  // namespace

void Qwen35::encode_hc(gpu::ComputeEncoder*, const HcMix&, const metal::GBuf&, std::uint32_t, const metal::GBuf&,
                       const metal::GBuf&, bool, bool) {
  unavailable();
}

void Qwen35::encode_inject(gpu::ComputeEncoder*, std::uint32_t) { unavailable(); }

}  // namespace kelvo
