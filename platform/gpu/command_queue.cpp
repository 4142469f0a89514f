// command_queue.cpp: encoding into command buffers and running them on the
// queue's worker.
#include "platform/gpu/command_queue.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/gpu/kernel_pool.h"

namespace kelvo::gpu {
namespace {

// A programming error of the caller: stop with the reason.
[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "gpu: %s\n", what);
  std::abort();
}

std::uint64_t monotonic_nanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return __builtin_mul_overflow(a, b, out);
}

bool range_inside(std::uint64_t offset, std::uint64_t size, std::uint64_t length) {
  return offset <= length && size <= length - offset;
}

constexpr std::uint32_t kMaxBindings = KELVO_KERNEL_MAX_BINDINGS;

// One recorded dispatch: everything the kernel calls need, resolved at encode
// time (buffers are host memory, so their addresses are final).
struct DispatchRec {
  const ComputePipelineState* pipe = nullptr;
  std::array<kelvo_binding, kMaxBindings> bindings{};
  std::uint64_t groups[3] = {0, 0, 0};
  std::uint64_t group_size[3] = {0, 0, 0};
  std::uint64_t threads[3] = {0, 0, 0};
  std::string error;  // set at encode time: the dispatch fails its command buffer
};

// Storage that destroyed command buffers hand on to the next ones: their
// set_bytes chunks and dispatch lists. A pass allocates a few hundred
// kilobytes of them and frees all of them when it ends; given back to the C
// heap, that memory went back to the system at every pass (the heap's top
// passed its trim threshold) and returned as fresh pages, each one a fault,
// while the next pass was encoded: about 1 ms of a 1-row decode pass of a
// small model here. Kept up to kKeepBytes; anything more is freed.
class Spares {
 public:
  static constexpr std::size_t kChunk = 64 * 1024;  // bytes of a set_bytes chunk
  static constexpr std::size_t kKeepBytes = 16u << 20;

  std::unique_ptr<std::uint8_t[]> take_chunk() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!chunks_.empty()) {
        std::unique_ptr<std::uint8_t[]> c = std::move(chunks_.back());
        chunks_.pop_back();
        kept_ -= kChunk;
        return c;
      }
    }
    return std::make_unique<std::uint8_t[]>(kChunk);
  }

  std::vector<DispatchRec> take_dispatches() {
    std::lock_guard<std::mutex> lock(mu_);
    if (lists_.empty()) return {};
    std::vector<DispatchRec> list = std::move(lists_.back());
    lists_.pop_back();
    kept_ -= list.capacity() * sizeof(DispatchRec);
    return list;
  }

  void give_chunks(std::vector<std::unique_ptr<std::uint8_t[]>>& chunks) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : chunks) {
      if (!room(kChunk)) break;
      chunks_.push_back(std::move(c));
    }
  }

  void give_dispatches(std::vector<DispatchRec>& list) {
    list.clear();  // outside the lock: the records' strings
    std::lock_guard<std::mutex> lock(mu_);
    if (list.capacity() > 0 && room(list.capacity() * sizeof(DispatchRec))) lists_.push_back(std::move(list));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;  // guarded by mu_
  std::vector<std::vector<DispatchRec>> lists_;          // guarded by mu_
  std::size_t kept_ = 0;                                  // guarded by mu_: bytes held

  // Counts `bytes` as kept when they fit under kKeepBytes (mutex held).
  bool room(std::size_t bytes) {
    if (kept_ + bytes > kKeepBytes) return false;
    kept_ += bytes;
    return true;
  }
};

}  // namespace

// --- What a command buffer holds -------------------------------------------

class ComputeEncoderImpl;
class BlitEncoderImpl;

struct Encoded {
  Spares* spares;  // the queue's; outlives this record (first: the encoders' destructors use it)
  enum class Kind { kCompute, kBlit, kSignal, kWait };
  struct Point {
    Kind kind;
    std::size_t index;  // into computes / blits / events
  };
  struct EventPoint {
    std::shared_ptr<SharedEvent> event;
    std::uint64_t value;
  };

  std::vector<Point> points;
  std::vector<std::unique_ptr<ComputeEncoderImpl>> computes;
  std::vector<std::unique_ptr<BlitEncoderImpl>> blits;
  std::vector<EventPoint> events;
  std::vector<CommandBuffer::Handler> handlers;
  bool encoder_open = false;

  explicit Encoded(Spares* s) : spares(s) {}
  ~Encoded() { spares->give_chunks(chunks); }

  // Byte blocks of set_bytes, in chunks whose addresses never move; blocks
  // larger than a chunk get one of their own.
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks, large;
  std::size_t chunk_used = 0;  // bytes used of chunks.back()
  static constexpr std::size_t kChunk = Spares::kChunk;

  void* copy_bytes(const void* bytes, std::size_t n) {
    const std::size_t need = (n + 15) & ~std::size_t{15};
    std::uint8_t* p;
    if (need > kChunk) {
      large.push_back(std::make_unique<std::uint8_t[]>(need));
      p = large.back().get();
    } else {
      if (chunks.empty() || chunk_used + need > kChunk) {
        chunks.push_back(spares->take_chunk());
        chunk_used = 0;
      }
      p = chunks.back().get() + chunk_used;
      chunk_used += need;
    }
    std::memcpy(p, bytes, n);
    return p;
  }

  // Completion state.
  std::atomic<int> status{static_cast<int>(Status::kNotEnqueued)};
  std::string error;  // written by the worker before status becomes final
  std::atomic<double> start_time{0}, end_time{0};
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;  // guarded by done_mu: handlers have run
};

// --- Compute encoder ---------------------------------------------------------

class ComputeEncoderImpl final : public ComputeEncoder {
 public:
  ComputeEncoderImpl(Encoded* owner, Device* device, const ComputePassDescriptor& d)
      : owner_(owner),
        device_(device),
        type_(d.dispatch_type),
        samples_(d.samples),
        dispatches_(owner->spares->take_dispatches()) {}
  ~ComputeEncoderImpl() override { owner_->spares->give_dispatches(dispatches_); }

  void set_compute_pipeline_state(const std::shared_ptr<ComputePipelineState>& pipe) override {
    check_open();
    if (pipe && pipe.get() != pipe_) kept_pipes_.push_back(pipe);
    pipe_ = pipe.get();
  }

  void set_buffer(const std::shared_ptr<Buffer>& buffer, std::uint64_t offset,
                  std::uint32_t index) override {
    check_open();
    check_index(index);
    if (buffer && buffer.get() != bufs_[index]) kept_buffers_.push_back(buffer);
    bufs_[index] = buffer.get();
    is_bytes_[index] = false;
    bind(index, offset);
  }

  void set_buffer_offset(std::uint64_t offset, std::uint32_t index) override {
    check_open();
    check_index(index);
    is_bytes_[index] = false;
    bind(index, offset);
  }

  void set_bytes(const void* bytes, std::uint64_t length, std::uint32_t index) override {
    check_open();
    check_index(index);
    bufs_[index] = nullptr;
    bad_[index].clear();
    is_bytes_[index] = length > 0;
    cur_[index] = {length ? owner_->copy_bytes(bytes, length) : nullptr, length};
  }

  void dispatch_threadgroups(Size groups, Size tg) override {
    DispatchRec& d = begin_dispatch(tg);
    const std::uint64_t g[3] = {groups.width, groups.height, groups.depth};
    const std::uint64_t s[3] = {tg.width, tg.height, tg.depth};
    for (int i = 0; i < 3; ++i) {
      d.groups[i] = g[i];
      if (mul_overflows(g[i], s[i], &d.threads[i]) && d.error.empty()) d.error = "grid too large";
    }
    end_dispatch(d, g, false);
  }

  void dispatch_threads(Size threads, Size tg) override {
    DispatchRec& d = begin_dispatch(tg);
    const std::uint64_t t[3] = {threads.width, threads.height, threads.depth};
    for (int i = 0; i < 3; ++i) {
      d.threads[i] = t[i];
      d.groups[i] = d.group_size[i] ? (t[i] + d.group_size[i] - 1) / d.group_size[i] : 0;
      if (t[i] > 0 && d.groups[i] == 0 && d.error.empty()) d.error = "grid too large";
    }
    end_dispatch(d, t, true);
  }

  void memory_barrier(BarrierScope) override {
    check_open();
    if (barriers_.empty() || barriers_.back() != dispatches_.size()) {
      barriers_.push_back(dispatches_.size());
    }
  }

  void use_resource(const std::shared_ptr<Buffer>&, unsigned) override { check_open(); }
  void use_resources(const std::vector<std::shared_ptr<Buffer>>&, unsigned) override {
    check_open();
  }

  void end_encoding() override {
    check_open();
    open_ = false;
    owner_->encoder_open = false;
  }

  // On the worker: runs every region; false (with *error) when one fails.
  bool execute(Device& device, std::string* error);

 private:
  void check_open() const {
    if (!open_) misuse("encoding into an ended compute encoder");
  }
  static void check_index(std::uint32_t index) {
    if (index >= kMaxBindings) misuse("argument index past the argument table");
  }

  void bind(std::uint32_t index, std::uint64_t offset) {
    const Buffer* b = bufs_[index];
    offs_[index] = offset;
    bad_[index].clear();
    if (b == nullptr) {
      cur_[index] = {nullptr, 0};
    } else if (offset > b->length()) {
      char text[128];
      std::snprintf(text, sizeof text, "buffer offset %llu past the end (%llu bytes) at index %u",
                    static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(b->length()), index);
      bad_[index] = text;
      cur_[index] = {nullptr, 0};
    } else {
      cur_[index] = {static_cast<std::uint8_t*>(b->contents()) + offset, b->length() - offset};
    }
  }

  DispatchRec& begin_dispatch(Size tg) {
    check_open();
    DispatchRec& d = dispatches_.emplace_back();
    d.pipe = pipe_;
    d.bindings = cur_;
    d.group_size[0] = tg.width;
    d.group_size[1] = tg.height;
    d.group_size[2] = tg.depth;
    if (pipe_ == nullptr) {
      d.error = "dispatch without a compute pipeline";
      return d;
    }
    for (std::uint32_t i = 0; i < kMaxBindings; ++i) {
      if (!bad_[i].empty()) {
        d.error = pipe_->name() + ": " + bad_[i];
        return d;
      }
    }
    std::uint64_t per_group = 0;
    if (tg.width == 0 || tg.height == 0 || tg.depth == 0) {
      d.error = pipe_->name() + ": threadgroup size of 0";
    } else if (mul_overflows(tg.width, tg.height, &per_group) ||
               mul_overflows(per_group, tg.depth, &per_group) ||
               per_group > pipe_->max_total_threads_per_threadgroup()) {
      d.error = pipe_->name() + ": threadgroup larger than the kernel's limit of " +
                std::to_string(pipe_->max_total_threads_per_threadgroup()) + " threads";
    }
    return d;
  }

  // The test hooks: the dispatch trace and a chosen dispatch's failure.
  void end_dispatch(DispatchRec& d, const std::uint64_t grid[3], bool by_threads) {
    const std::string& name = d.pipe ? d.pipe->name() : std::string();
    if (device_->tracing()) {
      TracedDispatch t;
      t.kernel = name;
      t.by_threads = by_threads;
      t.after_barrier = !barriers_.empty() && barriers_.back() == dispatches_.size() - 1;
      for (int i = 0; i < 3; ++i) {
        t.grid[i] = grid[i];
        t.group_size[i] = d.group_size[i];
      }
      for (std::uint32_t i = 0; i < kMaxBindings; ++i) {
        if (!is_bytes_[i]) continue;
        const auto* p = static_cast<const std::uint8_t*>(cur_[i].ptr);
        t.constants.emplace_back(i, std::vector<std::uint8_t>(p, p + cur_[i].len));
      }
      for (std::uint32_t i = 0; i < kMaxBindings; ++i) {
        if (!is_bytes_[i] && bufs_[i] != nullptr) t.buffers.push_back({i, bufs_[i], offs_[i]});
      }
      device_->record_dispatch(std::move(t));
    }
    std::string message;
    if (d.pipe && device_->take_dispatch_failure(name, &message) && d.error.empty()) {
      d.error = std::move(message);
    }
  }

  bool run_region(Device& device, std::size_t first, std::size_t end, std::string* error);

  Encoded* owner_;
  Device* device_;
  DispatchType type_;
  SampleAttachment samples_;
  bool open_ = true;
  const ComputePipelineState* pipe_ = nullptr;
  std::array<kelvo_binding, kMaxBindings> cur_{};
  std::array<const Buffer*, kMaxBindings> bufs_{};
  std::array<std::uint64_t, kMaxBindings> offs_{};  // the offsets bound with them
  std::array<std::string, kMaxBindings> bad_{};
  std::array<bool, kMaxBindings> is_bytes_{};  // index holds a set_bytes block
  std::vector<DispatchRec> dispatches_;
  std::vector<std::size_t> barriers_;  // dispatch counts at each barrier
  // The {dispatch, part} list of a region whose dispatches differ in part
  // count (run_region; kept to reuse its memory).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tasks_;
  std::vector<std::uint32_t> parts_;  // of each live dispatch of the region (run_region)
  std::vector<std::shared_ptr<ComputePipelineState>> kept_pipes_;
  std::vector<std::shared_ptr<Buffer>> kept_buffers_;
};

namespace {

// How many parts a dispatch is split into. A grid of one threadgroup is one
// part: on the GPU it is one core's work, far too little to share out, and
// the other pool threads would only claim empty parts (a kernel's result does
// not depend on its part count, so this changes no bits). A region whose
// only part is that one then runs on the worker without waking the pool.
// A long one-dimensional grid (a product over a vocabulary's columns: tens of
// thousands of threadgroups, a millisecond of work) is cut into one part per
// kGroupsPerPart threadgroups, at most kMostPartsPerThread a thread. Parts are
// claimed one at a time, so a thread that falls behind (a shared machine, a
// busy memory channel) holds up one small part instead of its whole share.
// Other grids keep one part a thread: every part starts its streams through
// memory and its kernel's setup anew, which a product of some tens of
// microseconds does not win back, and a grid over rows may be a product that
// reads all its weights in every part. A kernel that knows better (its parts
// are compute-bound) asks for its own count (kernel_abi.h), up to
// kMostPartsPerThread a thread.
constexpr std::uint64_t kLongGrid = 8192, kGroupsPerPart = 2048;
constexpr std::uint64_t kMostPartsPerThread = 16;

// The call of part `part` of `parts` of d, without a message buffer.
kelvo_kernel_call call_of(const DispatchRec& d, std::uint32_t part, std::uint32_t parts) {
  kelvo_kernel_call call{};
  call.bindings = d.bindings.data();
  for (int i = 0; i < 3; ++i) {
    call.groups[i] = d.groups[i];
    call.group_size[i] = d.group_size[i];
    call.threads[i] = d.threads[i];
  }
  call.part = part;
  call.parts = parts;
  return call;
}

std::uint32_t parts_of(const DispatchRec& d, std::uint32_t pool_size) {
  const std::uint64_t groups = d.groups[0];
  const bool one_group = groups == 1 && d.groups[1] == 1 && d.groups[2] == 1;
  if (one_group) return 1;
  if (pool_size == 1) return 1;  // one thread has nothing to balance
  std::uint32_t parts = pool_size;
  if (d.groups[1] == 1 && d.groups[2] == 1 && groups >= kLongGrid) {
    parts = pool_size * static_cast<std::uint32_t>(std::min(kMostPartsPerThread, groups / kGroupsPerPart));
  }
  if (kelvo_parts_fn asked = d.pipe ? d.pipe->parts() : nullptr) {
    const kelvo_kernel_call call = call_of(d, 0, parts);
    const std::uint64_t want = asked(&call);
    if (want != 0) parts = static_cast<std::uint32_t>(std::min<std::uint64_t>(want, kMostPartsPerThread * pool_size));
  }
  return parts;
}

// The parts of one region and the first failure among them.
struct RegionRun {
  const DispatchRec* first;
  std::size_t count;
  std::uint32_t parts;  // of every dispatch when `tasks` is null
  // Otherwise task t is {dispatch, part} = tasks[t] (dispatches of different
  // part counts in one region), dispatch i in parts_each[i] parts.
  const std::pair<std::uint32_t, std::uint32_t>* tasks = nullptr;
  const std::uint32_t* parts_each = nullptr;
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::string error;  // guarded by mu

  void fail(std::string text) {
    std::lock_guard<std::mutex> lock(mu);
    if (!failed.exchange(true)) error = std::move(text);
  }

  // Task t: part t / count of dispatch count - 1 - t % count (last first).
  void operator()(std::uint64_t t) {
    std::size_t index = count - 1 - t % count;
    std::uint32_t part = static_cast<std::uint32_t>(t / count);
    if (tasks) {
      index = tasks[t].first;
      part = tasks[t].second;
    }
    const DispatchRec& d = first[index];
    char message[KELVO_KERNEL_MESSAGE_CAP];
    message[0] = '\0';
    kelvo_kernel_call call = call_of(d, part, tasks ? parts_each[index] : parts);
    call.message = message;
    call.message_cap = sizeof message;
    try {
      if (d.pipe->entry()(&call) != 0) {
        message[sizeof message - 1] = '\0';
        fail(message[0] ? std::string(message) : "kernel " + d.pipe->name() + " failed");
      }
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("kernel " + d.pipe->name() + " failed");
    }
  }
};

}  // namespace

bool ComputeEncoderImpl::run_region(Device& device, std::size_t first, std::size_t end,
                                    std::string* error) {
  for (std::size_t i = first; i < end; ++i) {
    if (!dispatches_[i].error.empty()) {
      *error = dispatches_[i].error;
      return false;
    }
  }
  // Dispatches with no threads run no kernel calls.
  std::size_t n_live = 0;
  for (std::size_t i = first; i < end; ++i) {
    const auto& t = dispatches_[i].threads;
    if (t[0] && t[1] && t[2]) ++n_live;
  }
  if (n_live == 0) return true;
  std::vector<DispatchRec> compact;
  const DispatchRec* base = &dispatches_[first];
  if (n_live != end - first) {
    compact.reserve(n_live);
    for (std::size_t i = first; i < end; ++i) {
      const auto& t = dispatches_[i].threads;
      if (t[0] && t[1] && t[2]) compact.push_back(dispatches_[i]);
    }
    base = compact.data();
  }
  KernelPool& pool = device.pool();
  RegionRun region;
  region.first = base;
  region.count = n_live;
  parts_.resize(n_live);
  std::uint64_t n_tasks = 0;
  std::uint32_t most = 0;
  bool uniform = true;
  for (std::size_t i = 0; i < n_live; ++i) {
    parts_[i] = parts_of(base[i], pool.size());
    n_tasks += parts_[i];
    most = std::max(most, parts_[i]);
    uniform = uniform && parts_[i] == parts_[0];
  }
  region.parts = parts_[0];
  if (!uniform) {
    // The order of the uniform case: round r hands out part r of every
    // dispatch that has one, last dispatch first.
    tasks_.clear();
    for (std::uint32_t r = 0; r < most; ++r) {
      for (std::size_t i = n_live; i-- > 0;) {
        if (r < parts_[i]) tasks_.emplace_back(static_cast<std::uint32_t>(i), r);
      }
    }
    region.tasks = tasks_.data();
    region.parts_each = parts_.data();
  }
  pool.run(n_tasks, region);
  if (region.failed.load()) {
    *error = region.error;
    return false;
  }
  return true;
}

bool ComputeEncoderImpl::execute(Device& device, std::string* error) {
  if (samples_.buffer) samples_.buffer->write_sample(samples_.start_index, monotonic_nanos());
  const bool serial = type_ == DispatchType::kSerial || device.serial_concurrent();
  bool ok = true;
  if (serial) {
    for (std::size_t i = 0; ok && i < dispatches_.size(); ++i) ok = run_region(device, i, i + 1, error);
  } else {
    std::size_t start = 0;
    for (std::size_t cut : barriers_) {
      if (!ok) break;
      ok = run_region(device, start, cut, error);
      start = cut;
    }
    if (ok) ok = run_region(device, start, dispatches_.size(), error);
  }
  if (samples_.buffer) samples_.buffer->write_sample(samples_.end_index, monotonic_nanos());
  return ok;
}

// --- Blit encoder ----------------------------------------------------------

class BlitEncoderImpl final : public BlitEncoder {
 public:
  explicit BlitEncoderImpl(Encoded* owner) : owner_(owner) {}

  void copy_from_buffer(const std::shared_ptr<Buffer>& source, std::uint64_t source_offset,
                        const std::shared_ptr<Buffer>& destination,
                        std::uint64_t destination_offset, std::uint64_t size) override {
    check_open();
    ops_.push_back({Op::kCopy, source, source_offset, destination, destination_offset, size, 0});
  }

  void fill_buffer(const std::shared_ptr<Buffer>& buffer, std::uint64_t offset,
                   std::uint64_t length, std::uint8_t value) override {
    check_open();
    ops_.push_back({Op::kFill, nullptr, 0, buffer, offset, length, value});
  }

  void end_encoding() override {
    check_open();
    open_ = false;
    owner_->encoder_open = false;
  }

  bool execute(std::string* error) const {
    for (const Op& op : ops_) {
      if (!op.dst || !range_inside(op.dst_off, op.size, op.dst->length()) ||
          (op.kind == Op::kCopy &&
           (!op.src || !range_inside(op.src_off, op.size, op.src->length())))) {
        *error = op.kind == Op::kCopy ? "blit copy outside a buffer" : "blit fill outside a buffer";
        return false;
      }
      auto* dst = static_cast<std::uint8_t*>(op.dst->contents()) + op.dst_off;
      if (op.kind == Op::kCopy) {
        std::memmove(dst, static_cast<const std::uint8_t*>(op.src->contents()) + op.src_off, op.size);
      } else {
        std::memset(dst, op.value, op.size);
      }
    }
    return true;
  }

 private:
  struct Op {
    enum Kind { kCopy, kFill } kind;
    std::shared_ptr<Buffer> src;
    std::uint64_t src_off;
    std::shared_ptr<Buffer> dst;
    std::uint64_t dst_off;
    std::uint64_t size;
    std::uint8_t value;
  };
  void check_open() const {
    if (!open_) misuse("encoding into an ended blit encoder");
  }
  Encoded* owner_;
  bool open_ = true;
  std::vector<Op> ops_;
};

// --- The queue's worker -----------------------------------------------------

struct CommandQueueState {
  explicit CommandQueueState(std::shared_ptr<Device> d) : device(std::move(d)) {}

  void start() { worker = std::thread([this] { loop(); }); }

  void loop() {
    for (;;) {
      std::shared_ptr<CommandBuffer> next;
      {
        std::unique_lock<std::mutex> lock(mu);
        work_cv.wait(lock, [&] { return stop || !pending.empty(); });
        if (pending.empty()) return;  // stop, and drained
        next = std::move(pending.front());
        pending.pop_front();
      }
      next->execute();
      next.reset();  // release its buffers before the queue counts it done
      {
        std::lock_guard<std::mutex> lock(mu);
        ++completed;
      }
      idle_cv.notify_all();
    }
  }

  std::shared_ptr<Device> device;
  Spares spares;
  std::mutex mu;
  std::condition_variable work_cv, idle_cv;
  std::deque<std::shared_ptr<CommandBuffer>> pending;  // guarded by mu
  std::uint64_t committed = 0;                         // guarded by mu
  std::uint64_t completed = 0;                         // guarded by mu
  bool stop = false;                                   // guarded by mu
  std::atomic<std::uint64_t> made{0};
  std::thread worker;
};

// --- CommandBuffer -----------------------------------------------------------

CommandBuffer::CommandBuffer(std::shared_ptr<CommandQueueState> queue, bool retained)
    : queue_(std::move(queue)), retained_(retained), encoded_(std::make_unique<Encoded>(&queue_->spares)) {}

CommandBuffer::~CommandBuffer() = default;

namespace {
void check_encodable(const Encoded& e) {
  if (e.status.load() != static_cast<int>(Status::kNotEnqueued)) {
    misuse("encoding into a committed command buffer");
  }
  if (e.encoder_open) misuse("an encoder is still open on this command buffer");
}
}  // namespace

ComputeEncoder* CommandBuffer::compute_encoder(DispatchType type) {
  ComputePassDescriptor d;
  d.dispatch_type = type;
  return compute_encoder(d);
}

ComputeEncoder* CommandBuffer::compute_encoder(const ComputePassDescriptor& descriptor) {
  Encoded& e = *encoded_;
  check_encodable(e);
  e.encoder_open = true;
  // Its regions run after the rest of the encoding and the commit (some
  // tens of microseconds for a decode step): helpers asleep since the last
  // command buffer are woken now and come up meanwhile, instead of at the
  // first region, which waited for them (kernel_pool.h).
  queue_->device->pool().wake();
  e.computes.push_back(std::make_unique<ComputeEncoderImpl>(&e, queue_->device.get(), descriptor));
  e.points.push_back({Encoded::Kind::kCompute, e.computes.size() - 1});
  return e.computes.back().get();
}

BlitEncoder* CommandBuffer::blit_encoder() {
  Encoded& e = *encoded_;
  check_encodable(e);
  e.encoder_open = true;
  e.blits.push_back(std::make_unique<BlitEncoderImpl>(&e));
  e.points.push_back({Encoded::Kind::kBlit, e.blits.size() - 1});
  return e.blits.back().get();
}

namespace {
void add_event_point(Encoded& e, Encoded::Kind kind, const std::shared_ptr<SharedEvent>& event,
                     std::uint64_t value) {
  check_encodable(e);
  if (!event) misuse("an event point without an event");
  e.events.push_back({event, value});
  e.points.push_back({kind, e.events.size() - 1});
}
}  // namespace

void CommandBuffer::encode_signal_event(const std::shared_ptr<SharedEvent>& event,
                                        std::uint64_t value) {
  add_event_point(*encoded_, Encoded::Kind::kSignal, event, value);
}

void CommandBuffer::encode_wait_for_event(const std::shared_ptr<SharedEvent>& event,
                                          std::uint64_t value) {
  add_event_point(*encoded_, Encoded::Kind::kWait, event, value);
}

void CommandBuffer::add_completed_handler(Handler handler) {
  if (encoded_->status.load() != static_cast<int>(Status::kNotEnqueued)) {
    misuse("completed handler added after commit");
  }
  encoded_->handlers.push_back(std::move(handler));
}

void CommandBuffer::commit() {
  Encoded& e = *encoded_;
  if (e.status.load() != static_cast<int>(Status::kNotEnqueued)) misuse("command buffer committed twice");
  if (e.encoder_open) misuse("command buffer committed with an encoder open");
  e.status.store(static_cast<int>(Status::kCommitted));
  {
    std::lock_guard<std::mutex> lock(queue_->mu);
    if (queue_->stop) misuse("command buffer committed after its queue was destroyed");
    queue_->pending.push_back(shared_from_this());
    ++queue_->committed;
  }
  queue_->work_cv.notify_one();
}

void CommandBuffer::wait_until_completed() {
  Encoded& e = *encoded_;
  if (e.status.load() == static_cast<int>(Status::kNotEnqueued)) return;
  std::unique_lock<std::mutex> lock(e.done_mu);
  e.done_cv.wait(lock, [&] { return e.done; });
}

const std::shared_ptr<Device>& CommandBuffer::device() const { return queue_->device; }

Status CommandBuffer::status() const { return static_cast<Status>(encoded_->status.load()); }
const std::string& CommandBuffer::error() const { return encoded_->error; }
double CommandBuffer::gpu_start_time() const { return encoded_->start_time.load(); }
double CommandBuffer::gpu_end_time() const { return encoded_->end_time.load(); }

void CommandBuffer::execute() {
  Encoded& e = *encoded_;
  Device& device = *queue_->device;
  e.start_time.store(static_cast<double>(monotonic_nanos()) * 1e-9);
  e.status.store(static_cast<int>(Status::kScheduled));
  std::string error;
  bool ok = !device.take_command_buffer_failure(&error);
  for (const Encoded::Point& p : e.points) {
    switch (p.kind) {
      case Encoded::Kind::kCompute:
        if (ok) ok = e.computes[p.index]->execute(device, &error);
        break;
      case Encoded::Kind::kBlit:
        if (ok) ok = e.blits[p.index]->execute(&error);
        break;
      case Encoded::Kind::kSignal:
        e.events[p.index].event->set_signaled_value(e.events[p.index].value);
        break;
      case Encoded::Kind::kWait:
        if (ok) e.events[p.index].event->wait_for(e.events[p.index].value);
        break;
    }
  }
  e.end_time.store(static_cast<double>(monotonic_nanos()) * 1e-9);
  if (!ok) e.error = error.empty() ? "command buffer failed" : error;
  e.status.store(static_cast<int>(ok ? Status::kCompleted : Status::kError));
  for (auto& h : e.handlers) h(*this);
  {
    std::lock_guard<std::mutex> lock(e.done_mu);
    e.done = true;
  }
  e.done_cv.notify_all();
}

// --- CommandQueue ------------------------------------------------------------

CommandQueue::CommandQueue(std::shared_ptr<Device> device)
    : device_(std::move(device)), state_(std::make_shared<CommandQueueState>(device_)) {
  state_->start();
}

CommandQueue::~CommandQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->work_cv.notify_all();
  state_->worker.join();
}

std::shared_ptr<CommandBuffer> CommandQueue::make_command_buffer(bool retained) {
  state_->made.fetch_add(1);
  return std::shared_ptr<CommandBuffer>(new CommandBuffer(state_, retained));
}

void CommandQueue::wait_until_idle() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->idle_cv.wait(lock, [&] { return state_->completed == state_->committed; });
}

std::uint64_t CommandQueue::command_buffers_made() const { return state_->made.load(); }

}  // namespace kelvo::gpu
