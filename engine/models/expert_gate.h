// expert_gate.h: the expert gate. At a streamed-expert stop the GPU signals
// the gate's shared event with a reach value and waits for the release
// value; the gate's own thread runs the posted job (making the layer's
// experts resident) once the reach value is seen, then sets the release
// value, so the encoding thread never blocks at a stop.
//
// Protocol of one stop (the encoder's side, Qwen35::encode_moe):
//   J = next_value; next_value = J + 2
//   encode a signal of shared_event to J + 1, watch(buffer), commit it
//   post(J + 1, J + 2, job)
//   the next command buffer starts with a wait for J + 2
// After the pass has completed, drain() reports the first failure.
//
// Failures: a watched command buffer ending in error, or a reach value not
// seen within the time limit ("The GPU did not reach a streamed-expert
// stop."), set `failed`; a throwing job records its message. From then on
// every job is skipped until drain(), but its release value is still set,
// so the GPU runs to the end of the pass (whose outputs the pass then
// refuses).
//
// Threads: the encoding thread calls post, watch, drain and advances
// next_value; the gate thread runs jobs; `failed` is atomic because the
// completion handler sets it from the queue's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/gpu/command_queue.h"
#include "platform/gpu/device.h"

namespace kelvo {

class ExpertGate {
 public:
  struct Job {
    std::uint64_t reach = 0, release = 0;
    std::function<void()> function;
  };

  // Throws "Cannot create a Metal shared event for the expert gate." when
  // the device makes no event. `limit_seconds`: how long a job waits for its
  // reach value.
  explicit ExpertGate(const std::shared_ptr<gpu::Device>& device, double limit_seconds = 30.0);
  // Waits until no job is queued or running, then ends the thread.
  ~ExpertGate();
  ExpertGate(const ExpertGate&) = delete;
  ExpertGate& operator=(const ExpertGate&) = delete;

  // Marks the gate failed when the command buffer ends in error.
  void watch(gpu::CommandBuffer& cb);
  // Queues `job` to run once the event reaches `reach`; the event is then
  // set to `release` whatever the job does.
  void post(std::uint64_t reach, std::uint64_t release, std::function<void()> job);
  // Waits until every posted job has finished, clears `failed`, and throws
  // the first message recorded since the last drain.
  void drain();

  std::shared_ptr<gpu::SharedEvent> shared_event;
  std::uint64_t next_value = 0;  // the last value handed out (encoding thread only)

 private:
  void loop();
  void wait_reached(std::uint64_t value);
  void record(const std::string& message);

  const double limit_seconds_;
  std::mutex mu_;
  std::condition_variable work_cv_, idle_cv_;
  std::deque<Job> jobs_;
  bool in_job_ = false;
  bool stopping_ = false;
  std::atomic<bool> failed_{false};
  std::string first_error_;
  std::thread thread_;
};

}  // namespace kelvo
