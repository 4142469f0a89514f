// expert_gate.h: the expert gate, as far as the mixture-of-experts encoder
// and the pass runner use it. At a streamed-expert stop the GPU signals the
// gate's shared event with a reach value and waits for the release value;
// the gate's thread runs the posted job (making the layer's experts
// resident) once the reach value is seen, then sets the release value.
//
// Protocol of one stop (the encoder's side):
//   J = next_value; next_value = J + 2
//   encode a signal of shared_event to J + 1, watch(buffer), commit it
//   post(J + 1, J + 2, job)
//   the next command buffer starts with a wait for J + 2
// After the pass has completed, drain() reports the first failure.
//
// The gate's thread is built by the expert streaming code; until then the
// constructor refuses (no model streams experts in this build, so no pass
// engages a gate).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/gpu/command_queue.h"
#include "platform/gpu/device.h"

namespace kelvo {

class ExpertGate {
 public:
  explicit ExpertGate(const std::shared_ptr<gpu::Device>& device);
  ~ExpertGate();
  ExpertGate(const ExpertGate&) = delete;
  ExpertGate& operator=(const ExpertGate&) = delete;

  // Marks the gate failed when the command buffer ends in error.
  void watch(gpu::CommandBuffer& cb);
  // Queues `job` to run once the event reaches `reach`; the event is then
  // set to `release` whatever the job does.
  void post(std::uint64_t reach, std::uint64_t release, std::function<void()> job);
  // Waits until every posted job has finished; throws the first job or
  // timeout message since the last drain.
  void drain();

  std::shared_ptr<gpu::SharedEvent> shared_event;
  std::uint64_t next_value = 0;  // the last value handed out (encoding thread only)
};

}  // namespace kelvo
