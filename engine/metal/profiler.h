// profiler.h: the GPU stage profiler, a development aid that is switched off.
//
// When on, a pass runner encodes its pass through a proxy compute encoder
// (KelvoProfEncoder) that cuts the pass into stages at memory barriers, has
// the queue take a timestamp at the start and end of every stage, names each
// stage after the kernels it ran ("<pass>:<kernel>+<kernel>"), and at process
// exit prints milliseconds per pass by stage. profiling() is a compile-time
// false in this build: no pass goes through the proxy and only the name
// registry that MetalCtx::pipe feeds runs. The rest is kept working (and
// tested) so that the switch can be turned.
//
// Pass runner pattern, only when profiling() is true:
//   auto prof = profile_begin(cb, "r8");
//   gpu::ComputeEncoder* enc = profile_encoder(prof);   // instead of cb->compute_encoder
//   ... encode ...; enc->end_encoding(); cb->commit(); cb->wait_until_completed();
//   profile_end(prof, true);  // false for all but the last buffer of a split pass
//
// Stages and samples. All proxies share one sample buffer of 2,048
// timestamps and start at sample 0, so one pass is profiled at a time. Stage
// i owns samples 2i (start) and 2i + 1 (end). A barrier when fewer than two
// samples remain does not split the stage; it reaches the real encoder.
//
// Exit report (standard error, nothing when no stage was ever measured),
// P = max(passes, 1):
//   "\n[profile] %ld passes, %.2f ms GPU per pass (stages summed)\n"
//   then per stage, largest first: "  %8.3f ms/pass %5.1f%%  %6ld  %s\n"
//   (ms / P, share of the total, stages measured, label)
//
// Threads: the registry, the totals and the sample buffer are process-wide and
// touched only under the profiler mutex. A proxy belongs to the thread that
// encodes its command buffer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gpu/command_queue.h"

namespace kelvo::metal {

// Whether passes are profiled: false in this build, never changed.
bool profiling();

// Records `name` for `pipeline` (replacing an earlier name).
void profile_name(const gpu::ComputePipelineState* pipeline, const std::string& name);
// The registered name, "?" when there is none.
std::string profile_lookup(const gpu::ComputePipelineState* pipeline);

// Time per stage label, summed over passes.
struct ProfileTotals {
  struct Acc {
    double ms = 0;
    std::int64_t count = 0;
  };
  std::map<std::string, Acc> stages;
  double total = 0;  // ms, every measured stage
  std::int64_t passes = 0;

  // The exit report's text; "" when no stage was measured.
  std::string report() const;
};

// The process-wide totals (a copy, taken under the mutex).
ProfileTotals profile_totals();

class KelvoProfEncoder final : public gpu::ComputeEncoder {
 public:
  // Opens the first stage on `cmd`; `samples` may be null (no timings).
  KelvoProfEncoder(std::shared_ptr<gpu::CommandBuffer> cmd,
                   std::shared_ptr<gpu::CounterSampleBuffer> samples, std::string tag);

  void set_compute_pipeline_state(const std::shared_ptr<gpu::ComputePipelineState>& pipe) override;
  void set_buffer(const std::shared_ptr<gpu::Buffer>& buffer, std::uint64_t offset,
                  std::uint32_t index) override;
  void set_buffer_offset(std::uint64_t offset, std::uint32_t index) override;
  void set_bytes(const void* bytes, std::uint64_t length, std::uint32_t index) override;
  void dispatch_threadgroups(gpu::Size groups, gpu::Size threads_per_group) override;
  void dispatch_threads(gpu::Size threads, gpu::Size threads_per_group) override;
  void memory_barrier(gpu::BarrierScope scope) override;
  void use_resource(const std::shared_ptr<gpu::Buffer>& buffer, unsigned usage) override;
  void use_resources(const std::vector<std::shared_ptr<gpu::Buffer>>& buffers,
                     unsigned usage) override;
  void end_encoding() override;

  // One label per finished stage, in order.
  const std::vector<std::string>& labels() const { return labels_; }
  const std::shared_ptr<gpu::CounterSampleBuffer>& samples() const { return samples_; }
  std::uint64_t next_sample() const { return next_; }

 private:
  void open_stage();
  void close_stage();

  std::shared_ptr<gpu::CommandBuffer> cmd_;
  gpu::ComputeEncoder* cur_ = nullptr;  // the real encoder of the current stage
  std::shared_ptr<gpu::CounterSampleBuffer> samples_;
  std::uint64_t next_ = 0;  // next free sample index
  std::vector<std::string> labels_;
  std::string label_;  // kernel names of the current stage, "+"-separated
  std::string tag_;    // "<pass>:" or ""
};

// A proxy for `cmd`, already inside its first stage; `pass` may be null.
std::shared_ptr<KelvoProfEncoder> profile_begin(const std::shared_ptr<gpu::CommandBuffer>& cmd,
                                                const char* pass);
// The proxy as the encoder to encode through.
gpu::ComputeEncoder* profile_encoder(const std::shared_ptr<KelvoProfEncoder>& proxy);
// After the command buffer completed: adds the proxy's stage times to the
// totals, and one pass when `count_pass`.
void profile_end(const std::shared_ptr<KelvoProfEncoder>& proxy, bool count_pass);

}  // namespace kelvo::metal
