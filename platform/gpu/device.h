// device.h: the compute device, the stand-in for a Metal device on a machine
// whose "GPU" is its processor.
//
// What the engine expects of a GPU device, answered truthfully for the host:
//
//   query                       answer here
//   name()                      the processor's model name ("CPU" when unknown)
//   backend()                   "cpu"
//   recommended_working_set()   physical memory (or DeviceOptions::working_set)
//   has_unified_memory()        true: buffers are host memory
//   max_buffer_length()         physical memory (or DeviceOptions::max_buffer_length)
//   supports_family(f)          false for every family: no kernel that needs
//                               a GPU family (neural accelerators) is chosen
//   counter_sets()              {"timestamp"}: nanoseconds of CLOCK_MONOTONIC
//
// Memory. new_buffer gives zero-filled host memory aligned to 64 bytes;
// buffers of 2 MiB and more are anonymous mappings with huge pages advised.
// new_buffer_no_copy aliases caller memory (a mapped weights file) and never
// frees it: the caller keeps the memory alive as long as the buffer lives. It
// refuses a pointer that is not page-aligned, a length of 0 and a length over
// max_buffer_length. Refusals are null results, never exceptions.
//
// Ownership. Objects are handed out as shared pointers (the strong references
// of the platform): a buffer lives while any holder (a GBuf, a command buffer
// that binds it) holds it; a pipeline keeps its library loaded.
//
// Threads. Device queries and factories may be called from any thread. A
// Buffer's label is thread-compatible (set it before sharing the buffer).
//
// Test options (DeviceOptions, and the fail_* hooks) replace the buffer limit,
// the working set and the pool size, make allocations fail, fail the next
// command buffer or a chosen dispatch, and run concurrent encoders as serial
// ones. The dispatch trace records every dispatch as it is encoded (kernel,
// grid, threadgroup size, the byte blocks and the buffers bound, with their
// offsets), so model tests can check
// what a pass encoded without running it by hand.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelvo::gpu {

class Buffer;
class Library;
class ComputePipelineState;
class Function;
class CommandQueue;
class KernelPool;

using ResourceOptions = std::uint32_t;  // 0: shared storage, default cache mode and hazard tracking

enum class GpuFamily : int { Apple7 = 1007, Apple8 = 1008, Apple9 = 1009, Apple10 = 1010,
                             Metal3 = 5001, Metal4 = 5002 };

inline constexpr const char* kCounterSetTimestamp = "timestamp";
inline constexpr std::uint64_t kCounterErrorValue = ~std::uint64_t{0};

// One dispatch as encoded, in the dispatch trace (Device::trace_dispatches).
struct TracedDispatch {
  std::string kernel;               // the pipeline's kernel name; "" without one
  bool by_threads = false;          // grid counts threads (dispatch_threads), else threadgroups
  std::uint64_t grid[3] = {0, 0, 0};
  std::uint64_t group_size[3] = {0, 0, 0};
  // A memory barrier was encoded between the encoder's previous dispatch (or
  // its start) and this one.
  bool after_barrier = false;
  // The byte blocks bound with set_bytes at that moment, by argument index
  // (ascending).
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> constants;
  // The buffers bound with set_buffer at that moment, by argument index
  // (ascending), with their offsets. The pointer names the buffer for
  // comparison only: the trace does not keep it alive.
  struct BoundBuffer {
    std::uint32_t index = 0;
    const Buffer* buffer = nullptr;
    std::uint64_t offset = 0;
  };
  std::vector<BoundBuffer> buffers;

  // The block at `index`, or null when none is bound there.
  const std::vector<std::uint8_t>* constant(std::uint32_t index) const;
  // The buffer bound at `index`, or null when none is.
  const BoundBuffer* buffer(std::uint32_t index) const;
};

struct DeviceOptions {
  std::uint64_t max_buffer_length = 0;  // 0: physical memory
  std::uint64_t working_set = 0;        // 0: physical memory
  unsigned pool_threads = 0;            // 0: CPUs of this process's affinity mask
  bool serial_concurrent = false;       // run concurrent encoders as serial ones
};

class Buffer {
 public:
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void* contents() const { return data_; }
  std::uint64_t length() const { return length_; }
  bool no_copy() const { return kind_ == Kind::kNoCopy; }
  const std::string& label() const { return label_; }
  void set_label(std::string label) { label_ = std::move(label); }

 private:
  friend class Device;
  enum class Kind { kHeap, kMapped, kNoCopy };
  Buffer(void* data, std::uint64_t length, Kind kind) : data_(data), length_(length), kind_(kind) {}
  void* data_;
  std::uint64_t length_;
  Kind kind_;
  std::string label_;
};

// A 64-bit value shared by the host and the queue: command buffers signal it
// and wait for it at points of their command stream (CommandBuffer::
// encode_signal_event / encode_wait_for_event); the host sets and waits too.
// Thread-safe.
class SharedEvent {
 public:
  std::uint64_t signaled_value() const;
  // Sets the value and releases every wait whose value is reached.
  void set_signaled_value(std::uint64_t value);
  // Blocks until the value is at least `value` or `timeout_ms` passed;
  // true when reached.
  bool wait_until_signaled_value(std::uint64_t value, std::uint64_t timeout_ms) const;
  // Blocks without limit (the queue's worker uses it for encoded waits).
  void wait_for(std::uint64_t value) const;
  // Whether the event has a port by which other services (the Neural Engine)
  // signal and wait for it. The device's events always have one; a test hook
  // makes events without (as a validation layer's wrappers would be).
  bool has_port() const { return has_port_; }

 private:
  friend class Device;
  bool has_port_ = true;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::uint64_t value_ = 0;  // guarded by mu_
};

struct CounterSampleBufferDescriptor {
  std::string counter_set = kCounterSetTimestamp;
  std::uint64_t sample_count = 0;  // 1 .. 32768
  std::string label;
};

// Timestamp samples written by the queue at the start and end of compute
// encoders that name this buffer (ComputePassDescriptor). Every sample starts
// as kCounterErrorValue. Read only after the command buffers that write it
// have completed.
class CounterSampleBuffer {
 public:
  explicit CounterSampleBuffer(std::uint64_t count);
  std::uint64_t sample_count() const { return samples_.size(); }
  // 8 bytes per sample (host byte order); empty when the range passes the end.
  std::vector<std::uint8_t> resolve_counter_range(std::uint64_t first, std::uint64_t count) const;
  // Written by the queue's worker; an index past the end is ignored.
  void write_sample(std::uint64_t index, std::uint64_t value);

 private:
  std::vector<std::atomic<std::uint64_t>> samples_;
};

class Device : public std::enable_shared_from_this<Device> {
 public:
  // A device with these options; `name` and memory come from /proc.
  static std::shared_ptr<Device> create(const DeviceOptions& options = {});
  // The process's default device, made at the first call with default options.
  static std::shared_ptr<Device> system_default();
  ~Device();

  const std::string& name() const { return name_; }
  const char* backend() const { return "cpu"; }
  std::uint64_t recommended_working_set() const { return working_set_; }
  bool has_unified_memory() const { return true; }
  std::uint64_t max_buffer_length() const { return max_buffer_length_; }
  bool supports_family(GpuFamily) const { return false; }
  bool serial_concurrent() const { return serial_concurrent_; }
  std::vector<std::string> counter_sets() const { return {kCounterSetTimestamp}; }

  // Null when the length is over max_buffer_length, memory is short, or a
  // test made allocations fail.
  std::shared_ptr<Buffer> new_buffer(std::uint64_t length, ResourceOptions options = 0);
  // Null when `pointer` is not page-aligned, length is 0 or over
  // max_buffer_length, or a test made allocations fail.
  std::shared_ptr<Buffer> new_buffer_no_copy(void* pointer, std::uint64_t length,
                                             ResourceOptions options = 0);
  // Loads a kernel library (library.h); null with *error set on failure.
  std::shared_ptr<Library> new_library(const std::string& path, std::string* error);
  // Null with *error set when the kernel's declared properties are invalid.
  std::shared_ptr<ComputePipelineState> new_compute_pipeline_state(
      const std::shared_ptr<Function>& function, std::string* error);
  std::shared_ptr<CommandQueue> new_command_queue();
  // Null when a test made shared events fail.
  std::shared_ptr<SharedEvent> new_shared_event();
  // Null with *error set for an unknown counter set or a count outside 1 .. 32768.
  std::shared_ptr<CounterSampleBuffer> new_counter_sample_buffer(
      const CounterSampleBufferDescriptor& descriptor, std::string* error);

  // The pool that runs kernels (kernel_pool.h); shared by this device's queues.
  KernelPool& pool() { return *pool_; }

  // Test hooks. The next `count` buffer allocations (new_buffer and
  // new_buffer_no_copy) fail.
  void fail_allocations(int count) { fail_allocations_.store(count); }
  // The next `count` shared events are not made (null), or made without a port.
  void fail_shared_events(int count) { fail_events_.store(count); }
  void portless_shared_events(int count) { portless_events_.store(count); }
  // The next command buffer that starts running on any queue of this device
  // ends with status 5 and `message`, running none of its work (its signals
  // still fire).
  void fail_next_command_buffer(std::string message);
  // Takes the pending failure of fail_next_command_buffer, if any.
  bool take_command_buffer_failure(std::string* message);
  // Fails one dispatch of `kernel` encoded from now on, after `skip` others of
  // that name: its command buffer ends with status 5 and `message` when that
  // dispatch's region is reached (the work before it runs, the rest of the
  // command buffer is skipped). Another call replaces a pending one.
  void fail_dispatch(std::string kernel, std::uint64_t skip, std::string message);
  // Called by encoders for every dispatch: true (with *message) for the one
  // fail_dispatch chose.
  bool take_dispatch_failure(const std::string& kernel, std::string* message);

  // Starts recording every dispatch encoded on this device's queues (the
  // record starts empty), or stops recording (the record is kept).
  void trace_dispatches(bool on);
  bool tracing() const { return tracing_.load(std::memory_order_relaxed); }
  void record_dispatch(TracedDispatch dispatch);
  // What was recorded, in encoding order.
  std::vector<TracedDispatch> dispatch_trace() const;

 private:
  explicit Device(const DeviceOptions& options);
  bool allocation_fails();

  std::string name_;
  std::uint64_t working_set_ = 0;
  std::uint64_t max_buffer_length_ = 0;
  bool serial_concurrent_ = false;
  std::unique_ptr<KernelPool> pool_;
  std::atomic<int> fail_allocations_{0};
  std::atomic<int> fail_events_{0};
  std::atomic<int> portless_events_{0};
  std::mutex fail_mu_;
  bool fail_next_ = false;        // guarded by fail_mu_
  std::string fail_message_;      // guarded by fail_mu_
  std::atomic<bool> dispatch_failure_armed_{false};
  std::string fail_kernel_;          // guarded by fail_mu_
  std::uint64_t fail_skip_ = 0;      // guarded by fail_mu_
  std::string fail_dispatch_text_;   // guarded by fail_mu_
  std::atomic<bool> tracing_{false};
  mutable std::mutex trace_mu_;
  std::vector<TracedDispatch> trace_;  // guarded by trace_mu_
};

// CPUs in this process's affinity mask (at least 1).
unsigned affinity_cpus();

}  // namespace kelvo::gpu
