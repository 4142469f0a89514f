// device.cpp: device queries, host-memory buffers, events and sample buffers.
#include "platform/gpu/device.h"

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/device/machine.h"
#include "platform/gpu/command_queue.h"
#include "platform/gpu/kernel_pool.h"
#include "platform/gpu/library.h"

namespace kelvo::gpu {
namespace {

// Builds the host-backed device and the objects it hands out. Device::create fixes the memory
// limits and starts the kernel pool, and the factories then check their arguments, consult the
// armed test hooks and wrap the result in a shared pointer. Hook counters are atomics consumed by
// take_one, while pending failure messages and the dispatch trace sit behind their own mutexes.
// Events and sample buffers carry their own synchronization, so host threads and queue workers
// meet in them without a device lock.
constexpr std::uint64_t kAlign = 64;
constexpr std::uint64_t kMappedFrom = 2u << 20;  // 2 MiB: one huge page
// The error text in new_counter_sample_buffer spells this limit out, so change both together.
constexpr std::uint64_t kMaxSamples = 32768;

std::uint64_t page_size() { return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

// A failed query or an empty mask gives 1, so the pool size derived from it is never 0.
unsigned affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// --- Buffer ---------------------------------------------------------------

Buffer::~Buffer() {
  // The release call must match how new_buffer obtained the memory: free pairs with aligned_alloc,
  // and munmap needs the length given to mmap.
  switch (kind_) {
    case Kind::kHeap: std::free(data_); break;
    case Kind::kMapped: munmap(data_, length_); break;
    case Kind::kNoCopy: break;  // the caller's memory: no deallocator
  }
}

// --- SharedEvent ------------------------------------------------------------

namespace {

// Takes one from a positive hook count; false when none is left.
bool take_one(std::atomic<int>& count) {
  // A failed exchange reloads n, so the loop ends either with a successful decrement, n still
  // holding the old positive value, or with n at 0 or below. With a count of 1 and two racing
  // callers, one sees 1 and gets true, the other reloads 0 and gets false.
  int n = count.load();
  while (n > 0 && !count.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

}  // namespace

std::shared_ptr<SharedEvent> Device::new_shared_event() {
  // Tested before the portless hook, so an event that fails does not use up a portless count. With
  // both counts at 1, the first call returns null, the second an event without a port, the third a
  // normal one.
  if (take_one(fail_events_)) return nullptr;
  auto e = std::make_shared<SharedEvent>();
  if (take_one(portless_events_)) e->has_port_ = false;
  return e;
}

std::uint64_t SharedEvent::signaled_value() const {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

void SharedEvent::set_signaled_value(std::uint64_t value) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    value_ = value;
  }
  // Waiters may be waiting for different values, so all of them are woken and each rechecks its
  // own condition. Notifying after the unlock spares them from waking into a held mutex.
  changed_.notify_all();
}

bool SharedEvent::wait_until_signaled_value(std::uint64_t value, std::uint64_t timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before sleeping and after each wakeup, so a value already reached
  // returns at once and a spurious wakeup does not end the wait.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return value_ >= value; });
}

void SharedEvent::wait_for(std::uint64_t value) const {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [&] { return value_ >= value; });
}

// --- CounterSampleBuffer -----------------------------------------------------

CounterSampleBuffer::CounterSampleBuffer(std::uint64_t count) : samples_(count) {
  // Relaxed order is enough because no other thread can see the object during construction.
  for (auto& s : samples_) s.store(kCounterErrorValue, std::memory_order_relaxed);
}

std::vector<std::uint8_t> CounterSampleBuffer::resolve_counter_range(std::uint64_t first,
                                                                     std::uint64_t count) const {
  std::vector<std::uint8_t> out;
  // Written as a subtraction because first + count could wrap around. With 12 samples, first 10
  // and count 5, 5 exceeds the 2 that remain and the result is empty; the first test keeps the
  // subtraction from going below zero.
  if (first > samples_.size() || count > samples_.size() - first) return out;
  out.resize(count * 8);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Pairs with the release store in write_sample. Samples are loaded one by one, so the range is
    // not a single snapshot.
    const std::uint64_t v = samples_[first + i].load(std::memory_order_acquire);
    std::memcpy(out.data() + i * 8, &v, 8);
  }
  return out;
}

void CounterSampleBuffer::write_sample(std::uint64_t index, std::uint64_t value) {
  if (index < samples_.size()) samples_[index].store(value, std::memory_order_release);
}

// --- Device ------------------------------------------------------------------

Device::Device(const DeviceOptions& options) {
  const platform::Machine machine = platform::query_machine();
  name_ = machine.cpu_name.empty() ? "CPU" : machine.cpu_name;
  working_set_ = options.working_set ? options.working_set : machine.memory_bytes;
  max_buffer_length_ = options.max_buffer_length ? options.max_buffer_length : machine.memory_bytes;
  serial_concurrent_ = options.serial_concurrent;
  pool_ = std::make_unique<KernelPool>(options.pool_threads ? options.pool_threads : affinity_cpus());
}

// Defined here because destroying the unique_ptr needs the complete KernelPool type, which the
// header only forward-declares.
Device::~Device() = default;

std::shared_ptr<Device> Device::create(const DeviceOptions& options) {
  // The constructor is private, which rules out make_shared. Shared ownership is required, since
  // new_command_queue calls shared_from_this.
  return std::shared_ptr<Device>(new Device(options));
}

std::shared_ptr<Device> Device::system_default() {
  static const std::shared_ptr<Device> device = create();
  return device;
}

bool Device::allocation_fails() { return take_one(fail_allocations_); }

std::shared_ptr<Buffer> Device::new_buffer(std::uint64_t length, ResourceOptions) {
  // allocation_fails comes last because it consumes a count: a request refused for its length
  // leaves the armed failures untouched.
  if (length == 0 || length > max_buffer_length_ || allocation_fails()) return nullptr;
  if (length >= kMappedFrom) {
    // Anonymous mappings are zero-filled by the kernel; huge pages cut the TLB
    // misses of large activation and cache buffers.
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    // The result is ignored because this is advice: the mapping is usable with or without huge
    // pages.
    madvise(p, length, MADV_HUGEPAGE);
    return std::shared_ptr<Buffer>(new Buffer(p, length, Buffer::Kind::kMapped));
  }
  // Rounds up to a multiple of the alignment for aligned_alloc: 100 becomes 163 / 64 * 64 = 128.
  // The sum cannot overflow, as lengths here are below kMappedFrom, and the buffer still reports
  // the requested length.
  const std::uint64_t rounded = (length + kAlign - 1) / kAlign * kAlign;
  void* p = std::aligned_alloc(kAlign, rounded);
  if (p == nullptr) return nullptr;
  // aligned_alloc leaves memory uninitialized; clearing it gives small buffers the same zeroed
  // start as mapped ones.
  std::memset(p, 0, rounded);
  return std::shared_ptr<Buffer>(new Buffer(p, length, Buffer::Kind::kHeap));
}

std::shared_ptr<Buffer> Device::new_buffer_no_copy(void* pointer, std::uint64_t length,
                                                   ResourceOptions) {
  if (pointer == nullptr || reinterpret_cast<std::uintptr_t>(pointer) % page_size() != 0) {
    return nullptr;
  }
  if (length == 0 || length > max_buffer_length_ || allocation_fails()) return nullptr;
  return std::shared_ptr<Buffer>(new Buffer(pointer, length, Buffer::Kind::kNoCopy));
}

std::shared_ptr<Library> Device::new_library(const std::string& path, std::string* error) {
  return Library::open(path, error);
}

std::shared_ptr<ComputePipelineState> Device::new_compute_pipeline_state(
    const std::shared_ptr<Function>& function, std::string* error) {
  const kelvo_kernel_info& info = function->info();
  // The zero tests must precede the remainder, which would otherwise divide by zero. A width of 32
  // accepts a maximum of 1024 but refuses 1000, which leaves 8.
  if (info.execution_width == 0 || info.max_threads_per_group == 0 ||
      info.max_threads_per_group % info.execution_width != 0) {
    if (error) *error = "kernel " + function->name() + " declares invalid properties";
    return nullptr;
  }
  return std::make_shared<ComputePipelineState>(function);
}

std::shared_ptr<CommandQueue> Device::new_command_queue() {
  return std::make_shared<CommandQueue>(shared_from_this());
}

std::shared_ptr<CounterSampleBuffer> Device::new_counter_sample_buffer(
    const CounterSampleBufferDescriptor& descriptor, std::string* error) {
  if (descriptor.counter_set != kCounterSetTimestamp) {
    if (error) *error = "unknown counter set " + descriptor.counter_set;
    return nullptr;
  }
  if (descriptor.sample_count == 0 || descriptor.sample_count > kMaxSamples) {
    if (error) *error = "sample count must be 1 to 32768";
    return nullptr;
  }
  return std::make_shared<CounterSampleBuffer>(descriptor.sample_count);
}

void Device::fail_next_command_buffer(std::string message) {
  std::lock_guard<std::mutex> lock(fail_mu_);
  fail_next_ = true;
  fail_message_ = std::move(message);
}

bool Device::take_command_buffer_failure(std::string* message) {
  std::lock_guard<std::mutex> lock(fail_mu_);
  if (!fail_next_) return false;
  // Cleared under the lock, so when several queues ask, one of them gets the failure.
  fail_next_ = false;
  *message = std::move(fail_message_);
  return true;
}

void Device::fail_dispatch(std::string kernel, std::uint64_t skip, std::string message) {
  std::lock_guard<std::mutex> lock(fail_mu_);
  fail_kernel_ = std::move(kernel);
  fail_skip_ = skip;
  fail_dispatch_text_ = std::move(message);
  dispatch_failure_armed_.store(true);
}

bool Device::take_dispatch_failure(const std::string& kernel, std::string* message) {
  // Checked without the lock so that dispatches cost one atomic load while no failure is armed.
  if (!dispatch_failure_armed_.load()) return false;
  std::lock_guard<std::mutex> lock(fail_mu_);
  // Checked again under the lock, since another thread may have taken the failure in between.
  // Kernels of other names leave the skip count alone.
  if (!dispatch_failure_armed_.load() || kernel != fail_kernel_) return false;
  // With a skip of 2, the first two matching dispatches return false and the third takes the
  // failure.
  if (fail_skip_ > 0) {
    --fail_skip_;
    return false;
  }
  dispatch_failure_armed_.store(false);
  *message = std::move(fail_dispatch_text_);
  return true;
}

void Device::trace_dispatches(bool on) {
  std::lock_guard<std::mutex> lock(trace_mu_);
  if (on) trace_.clear();
  // Stored under trace_mu_, so once a call that stops recording returns, record_dispatch appends
  // nothing more until tracing is turned on again.
  tracing_.store(on);
}

void Device::record_dispatch(TracedDispatch dispatch) {
  std::lock_guard<std::mutex> lock(trace_mu_);
  // tracing() reads the flag without the lock, so a caller may arrive after recording stopped;
  // this check under the lock decides.
  if (tracing_.load()) trace_.push_back(std::move(dispatch));
}

std::vector<TracedDispatch> Device::dispatch_trace() const {
  // The lock covers the copy, so the caller's result is unaffected by later recording or clearing.
  std::lock_guard<std::mutex> lock(trace_mu_);
  return trace_;
}

const std::vector<std::uint8_t>* TracedDispatch::constant(std::uint32_t index) const {
  for (const auto& c : constants) {
    // Points into this dispatch's own storage, so the TracedDispatch must outlive the use of the
    // result; the same holds for buffer().
    if (c.first == index) return &c.second;
  }
  return nullptr;
}

const TracedDispatch::BoundBuffer* TracedDispatch::buffer(std::uint32_t index) const {
  for (const auto& b : buffers) {
    if (b.index == index) return &b;
  }
  return nullptr;
}

}  // namespace kelvo::gpu
