// ffn_split.cpp: the split's plan, its surfaces' layout and the accessors.
#include <stdexcept>
#include <utility>

#include "engine/ane/ffn_split_impl.h"

namespace kelvo::ane {
namespace {

// Marked noreturn so that a branch ending in it counts as an exit: in plan(), code after the chunk
// choice runs only when a chunk was set.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

bool same_shape(const Matrix& m, std::uint32_t rows, std::uint32_t cols) {
  return m.rows == rows && m.cols == cols;
}

}  // namespace

FfnSplit::Impl::Impl(metal::MetalCtx& context, std::vector<Layer> taken)
    : ctx(context),
      layers(std::move(taken)),
      shared(std::make_shared<Shared>()),
      queue(std::make_unique<platform::SerialQueue>("kelvo.ane.submit")) {
  // Impl owns the queue and shared merely borrows the pointer. Since shared is reference counted
  // it can outlive Impl, so the pointer has to be cleared before the queue goes; post() reads null
  // as closed.
  shared->queue = queue.get();
}

void FfnSplit::Impl::set_lanes(int n) {
  if (n != 1 && n != 2) fail("one or two lanes");
  lane_count = n;
}

// Checks the request and derives the sizes that lay_out() builds from, so it must succeed first.
// Fields are written along the way, so a throw leaves the plan half filled.
void FfnSplit::Impl::plan(unsigned units_asked, unsigned min_asked, unsigned max_asked) {
  // Shapes: every layer's gate and up are I x H, its down H x I.
  if (layers.empty()) fail("no layers");
  hidden = layers.front().gate.cols;
  intermediate = layers.front().gate.rows;
  for (const Layer& l : layers) {
    if (!same_shape(l.gate, intermediate, hidden) || !same_shape(l.up, intermediate, hidden) ||
        !same_shape(l.down, hidden, intermediate)) {
      fail("the layers' feed-forwards differ in shape");
    }
  }

  // Hidden chunks. A hidden size of 0 would plan no chunk at all.
  const std::string unsupported = "hidden size " + std::to_string(hidden) + " not supported";
  if (hidden == 0 || hidden > kMaxHidden || hidden % kRowStep != 0) fail(unsupported);
  // Examples: 5120 gives two chunks of 2560, 4096 two of 2048, 256 a single chunk of 256, and 3072
  // fails because it exceeds 2560 and divides by neither.
  if (hidden % 2560 == 0) {
    chunk = 2560;
  } else if (hidden % 2048 == 0) {
    chunk = 2048;
  } else if (hidden <= 2560) {
    chunk = hidden;
  } else {
    fail(unsupported);
  }
  chunks = hidden / chunk;
  if (chunks >= 3) fail(unsupported);

  // The share, in whole units of 512 channels, and its pieces.
  if (units_asked == 0 || intermediate % kUnitChannels != 0 ||
      units_asked > intermediate / kUnitChannels) {
    fail("the share is not whole units");
  }
  units = units_asked;
  ane_channels = units * kUnitChannels;  // at most intermediate: no wrap
  // Zero when the units take the whole width, as with 6 units of 3072 channels.
  gpu_channels = intermediate - ane_channels;
  pieces.clear();
  // Full pieces come first and the remainder last: 6144 channels become 2560, 2560 and 1024.
  for (std::uint32_t left = ane_channels; left > 0;) {
    const std::uint32_t p = left < kPieceChannels ? left : kPieceChannels;
    pieces.push_back(p);
    left -= p;
  }

  // Pass sizes: multiples of 128 from min_rows rounded up, below
  // min(max_rows + 128, 2049). In 64 bits neither the sum nor the rounding
  // can wrap near 2^32.
  const std::uint64_t lo = std::max<std::uint64_t>(min_asked, kRowStep);
  // The extra step lets the last size round max_asked up: 500 gives an end of 628, so sizes run to
  // 512.
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{max_asked} + kRowStep, kMaxPass + 1);
  sizes.clear();
  for (std::uint64_t s = (lo + kRowStep - 1) / kRowStep * kRowStep; s < end; s += kRowStep) {
    sizes.push_back(static_cast<std::uint32_t>(s));
  }
  if (sizes.empty()) fail("no pass size to split");
  // Stays unrounded, unlike max_rows. With min_asked 200 the first size is 256, yet takes()
  // accepts 200 rows, which a 256-row pass can hold.
  min_rows = static_cast<std::uint32_t>(lo);  // lo <= max(min_asked, 128): fits
  max_rows = sizes.back();
}

// Needs the lane count and the plan. Lane surfaces are as wide as the largest pass, so one
// allocation serves every size, with a column per row of the pass.
void FfnSplit::Impl::lay_out() {
  for (std::int32_t i = 0; i < lane_count; ++i) {
    Lane& lane = lanes[static_cast<std::size_t>(i)];
    for (std::uint32_t c = 0; c < chunks; ++c) lane.in[c] = Surf::narrow(chunk, max_rows);
    lane.scale = Surf::wide(1, max_rows);
    // The extra row, at index hidden, holds one scale per column, which the join multiplies into
    // that column's outputs.
    lane.out = Surf::wide(hidden + 1, max_rows);
  }
  for (Set& set : sets) {
    for (std::uint32_t c = 0; c < chunks; ++c) {
      set.gate[c] = Surf::narrow(ane_channels, chunk);
      set.up[c] = Surf::narrow(ane_channels, chunk);
    }
    set.down.clear();
    for (std::uint32_t p : pieces) set.down.push_back(Surf::narrow(hidden, p));
    set.gate_scale = Surf::wide(ane_channels, 1);
    set.up_scale = Surf::wide(ane_channels, 1);
    set.down_scale = Surf::wide(hidden, 1);
  }
}

void FfnSplit::Impl::retire(const std::string& why) { shared->retire(why); }

// The first reason wins; later calls change nothing. Flag and reason change under one lock, so a
// reader that sees the flag set also finds its reason.
void FfnSplit::Impl::Shared::retire(const std::string& why) {
  std::lock_guard<std::mutex> lock(state_mu);
  if (retired) return;
  retired = true;
  reason = why;
}

// Brings a lagging event up to its recorded value, so a command buffer waiting for that value can
// finish. Does nothing until both events exist.
void FfnSplit::Impl::Shared::release_events() {
  if (ready == nullptr || done == nullptr) return;
  const std::uint64_t r = ready_value.load(), d = done_value.load();
  if (ready->signaled_value() < r) ready->set_signaled_value(r);
  if (done->signaled_value() < d) done->set_signaled_value(d);
}

// The lock spans the null check and the async call, so nobody holding jobs_mu can clear the queue
// in between. On false the task was dropped without running.
bool FfnSplit::Impl::Shared::post(platform::SerialQueue::Task task) {
  std::lock_guard<std::mutex> lock(jobs_mu);
  if (queue == nullptr) return false;
  queue->async(std::move(task));
  return true;
}

FfnSplit::FfnSplit(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FfnSplit::FfnSplit(metal::MetalCtx& ctx, std::vector<Layer> layers, unsigned units, unsigned min_rows,
                   unsigned max_rows, int lanes)
    : impl_(std::make_unique<Impl>(ctx, std::move(layers))) {
  // A step that throws leaves impl_ built: its destructor tears the partial
  // record down as ~FfnSplit would.
  impl_->build(units, min_rows, max_rows, lanes);
}
FfnSplit::~FfnSplit() = default;

unsigned FfnSplit::units() const { return impl_->units; }
int FfnSplit::lanes() const { return impl_->lane_count; }
unsigned FfnSplit::min_rows() const { return impl_->min_rows; }
unsigned FfnSplit::gpu_channels() const { return impl_->gpu_channels; }
const std::string& FfnSplit::note() const { return impl_->note; }
std::uint64_t FfnSplit::bytes() const { return impl_->bytes; }

// True is a snapshot: another thread may retire the split right after the lock is released.
bool FfnSplit::takes(unsigned rows) const {
  if (rows < impl_->min_rows || rows > impl_->max_rows) return false;
  return !retired();
}

bool FfnSplit::retired() const {
  std::lock_guard<std::mutex> lock(impl_->shared->state_mu);
  return impl_->shared->retired;
}

// Returns a copy, because retire() may write the string once the lock is released.
std::string FfnSplit::reason() const {
  std::lock_guard<std::mutex> lock(impl_->shared->state_mu);
  return impl_->shared->reason;
}

}  // namespace kelvo::ane
