// expert_gate.cpp: what this build has of the expert gate: nothing runs
// (see expert_gate.h), and the constructor says so.
#include "engine/models/expert_gate.h"

#include <stdexcept>

namespace kelvo {

ExpertGate::ExpertGate(const std::shared_ptr<gpu::Device>&) {
  throw std::runtime_error("Streaming experts from disk is not available in this build.");
}

ExpertGate::~ExpertGate() = default;

void ExpertGate::watch(gpu::CommandBuffer&) {}

void ExpertGate::post(std::uint64_t, std::uint64_t, std::function<void()>) {}

void ExpertGate::drain() {}

}  // namespace kelvo
