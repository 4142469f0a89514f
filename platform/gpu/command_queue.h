// command_queue.h: the command queue, command buffers and their encoders.
//
// A CommandQueue owns one worker thread. Committed command buffers run on it
// one after another in commit order, never on the committing thread. A
// command buffer is a list of points, run in the order encoded:
//
//   compute encoder   dispatches (kernel parts on the device's KernelPool)
//   blit encoder      copies and fills
//   signal event      sets a SharedEvent to a value
//   wait event        blocks the worker until a SharedEvent reaches a value
//
// Compute encoders. A dispatch is split into pool-size parts (kernel_abi.h).
// In a serial encoder every dispatch is a parallel region of its own. In a
// concurrent encoder the dispatches between two memory barriers form one
// region and nothing orders them: the region hands out the parts of its
// last dispatch first, so that a missing barrier shows up as a wrong result
// (deterministically with a pool of one) rather than a rare race. Resource
// declarations (use_resource) are accepted and do nothing: every buffer is
// host memory and always resident.
//
// Status of a command buffer (the numbers of the platform):
//
//   0 not enqueued --commit--> 2 committed --worker--> 3 scheduled --+--> 4 completed
//                                                                      +--> 5 error
//
// A command buffer ends with 5 when a dispatch or a blit fails: a kernel
// returning nonzero or throwing, a dispatch without a pipeline, a binding
// offset past its buffer's end, a copy or fill outside a buffer, or a test
// failure (Device::fail_next_command_buffer). error() then holds the text
// (the kernel's message as is). The rest of its compute and blit work is
// skipped and its event waits are not waited for, but its event signals still
// fire, so nothing that waits on them hangs; later command buffers run.
//
// Completion, in this order on the worker: the status becomes final; the
// completed handlers run, in the order added; then wait_until_completed
// returns everywhere.
//
// Both kinds of command buffer (retained or unretained references) keep every
// bound buffer and pipeline alive until they complete.
//
// Misuse is a programming error and stops the process with a message:
// encoding into a committed command buffer, opening an encoder while another
// is open, committing with an encoder open, committing twice.
//
// Threads: a command buffer is encoded by one thread at a time; status(),
// error(), the times and wait_until_completed may be called from any thread.
// Destroying the queue waits until every committed buffer has completed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/device.h"
#include "platform/gpu/library.h"

namespace kelvo::gpu {

enum class Status : int {
  kNotEnqueued = 0,
  kEnqueued = 1,
  kCommitted = 2,
  kScheduled = 3,
  kCompleted = 4,
  kError = 5,
};

enum class DispatchType { kSerial, kConcurrent };
enum class BarrierScope : unsigned { kBuffers = 1 };
enum ResourceUsage : unsigned { kUsageRead = 1, kUsageWrite = 2 };

struct Size {
  std::uint64_t width = 1, height = 1, depth = 1;
};

// Where a compute encoder writes its start and end timestamps.
struct SampleAttachment {
  std::shared_ptr<CounterSampleBuffer> buffer;  // none: no samples
  std::uint64_t start_index = 0;
  std::uint64_t end_index = 0;
};

struct ComputePassDescriptor {
  DispatchType dispatch_type = DispatchType::kSerial;
  SampleAttachment samples;
};

// The compute encoder interface. The queue's own encoder implements it; so
// does the stage profiler's proxy (engine/metal/profiler.h), which forwards to
// a real one. Indexes are below KELVO_KERNEL_MAX_BINDINGS.
class ComputeEncoder {
 public:
  virtual ~ComputeEncoder() = default;
  virtual void set_compute_pipeline_state(const std::shared_ptr<ComputePipelineState>& pipe) = 0;
  virtual void set_buffer(const std::shared_ptr<Buffer>& buffer, std::uint64_t offset,
                          std::uint32_t index) = 0;
  virtual void set_buffer_offset(std::uint64_t offset, std::uint32_t index) = 0;
  // Copies `length` bytes now; the kernel sees the copy at `index`.
  virtual void set_bytes(const void* bytes, std::uint64_t length, std::uint32_t index) = 0;
  virtual void dispatch_threadgroups(Size groups, Size threads_per_group) = 0;
  virtual void dispatch_threads(Size threads, Size threads_per_group) = 0;
  virtual void memory_barrier(BarrierScope scope) = 0;
  virtual void use_resource(const std::shared_ptr<Buffer>& buffer, unsigned usage) = 0;
  virtual void use_resources(const std::vector<std::shared_ptr<Buffer>>& buffers,
                             unsigned usage) = 0;
  virtual void end_encoding() = 0;
};

class BlitEncoder {
 public:
  virtual ~BlitEncoder() = default;
  virtual void copy_from_buffer(const std::shared_ptr<Buffer>& source, std::uint64_t source_offset,
                                const std::shared_ptr<Buffer>& destination,
                                std::uint64_t destination_offset, std::uint64_t size) = 0;
  virtual void fill_buffer(const std::shared_ptr<Buffer>& buffer, std::uint64_t offset,
                           std::uint64_t length, std::uint8_t value) = 0;
  virtual void end_encoding() = 0;
};

struct CommandQueueState;  // the worker's side, shared with its command buffers
struct Encoded;            // what a command buffer holds (command_queue.cpp)

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
 public:
  using Handler = std::function<void(CommandBuffer&)>;
  ~CommandBuffer();
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  // The encoder stays owned by the command buffer; valid until it is destroyed.
  ComputeEncoder* compute_encoder(DispatchType type = DispatchType::kSerial);
  ComputeEncoder* compute_encoder(const ComputePassDescriptor& descriptor);
  BlitEncoder* blit_encoder();
  void encode_signal_event(const std::shared_ptr<SharedEvent>& event, std::uint64_t value);
  void encode_wait_for_event(const std::shared_ptr<SharedEvent>& event, std::uint64_t value);
  // Runs on the worker after the status is final (any time before commit).
  void add_completed_handler(Handler handler);

  void commit();
  // Returns once the buffer completed and its handlers ran; at once for a
  // buffer that was never committed.
  void wait_until_completed();

  Status status() const;
  const std::string& error() const;  // read after completion; empty unless kError
  // Seconds on CLOCK_MONOTONIC when the worker started and finished it; 0 before.
  double gpu_start_time() const;
  double gpu_end_time() const;
  const std::string& label() const { return label_; }
  void set_label(std::string label) { label_ = std::move(label); }
  bool retained_references() const { return retained_; }
  // The device of the queue that made this buffer.
  const std::shared_ptr<Device>& device() const;

 private:
  friend class CommandQueue;
  friend struct CommandQueueState;
  CommandBuffer(std::shared_ptr<CommandQueueState> queue, bool retained);
  void execute();  // on the worker

  std::shared_ptr<CommandQueueState> queue_;
  bool retained_;
  std::string label_;
  std::unique_ptr<Encoded> encoded_;
};

class CommandQueue {
 public:
  explicit CommandQueue(std::shared_ptr<Device> device);
  ~CommandQueue();  // waits for every committed buffer, then ends the worker
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  std::shared_ptr<CommandBuffer> command_buffer() { return make_command_buffer(true); }
  std::shared_ptr<CommandBuffer> command_buffer_with_unretained_references() {
    return make_command_buffer(false);
  }
  // Blocks until every buffer committed so far has completed.
  void wait_until_idle();
  // How many command buffers this queue has made.
  std::uint64_t command_buffers_made() const;
  const std::shared_ptr<Device>& device() const { return device_; }

 private:
  std::shared_ptr<CommandBuffer> make_command_buffer(bool retained);
  std::shared_ptr<Device> device_;
  std::shared_ptr<CommandQueueState> state_;
};

}  // namespace kelvo::gpu
