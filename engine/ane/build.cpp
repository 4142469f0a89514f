// build.cpp: construction of a split (steps 2 to 14; step 1 is the record's
// constructor) and its teardown.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "engine/ane/ffn_split_impl.h"

namespace kelvo::ane {
namespace {

// Builds a split's record in one fixed order and takes it down in another. The build settles the
// lanes, the interface and the plan before it allocates surfaces or buffers, then finds the weight
// peaks on the GPU, compiles the program and makes two shared events; a failed check throws and
// skips the rest. Teardown therefore has to accept a half-built record. Job handlers may hold the
// shared state after the record is gone, so teardown stops and detaches that state instead of
// destroying it.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

constexpr std::uint32_t kQos = 21;  // quality of service of every Neural Engine call
constexpr int kInFlightPolls = 2000;  // teardown waits at most this many ms for jobs in flight

}  // namespace

// Needs the layout fields of s filled in beforehand. The surface and s.mem are two views of the
// same memory, one for the Neural Engine and one for the GPU.
void FfnSplit::Impl::make(Surf& s) {
  s.surface = platform::ane::create_surface({s.width, s.height, s.elem_bytes, s.row_bytes, s.alloc_bytes,
                                             s.elem_bytes == 1 ? platform::ane::kPixelL008
                                                               : platform::ane::kPixelL00h});
  if (s.surface == nullptr) fail("IOSurfaceCreate failed");
  // The kernels are given the planned row stride, so another stride is refused even when the
  // surface is large enough. A larger allocation is accepted, a smaller one is not.
  if (s.surface->bytes_per_row() != s.row_bytes || s.surface->alloc_size() < s.alloc_bytes) {
    s.surface = nullptr;
    fail("an IOSurface took another layout");
  }
  std::memset(s.surface->base_address(), 0, s.alloc_bytes);
  s.mem = ctx.wrap(s.surface->base_address(), s.alloc_bytes);
  bytes += s.alloc_bytes;
}

// Only lanes in use get surfaces, but both weight sets do, because staging alternates between
// them. One lane, one chunk and one down piece make 3 + 2 * 6 = 15 surfaces.
void FfnSplit::Impl::make_surfaces() {
  for (std::int32_t i = 0; i < lane_count; ++i) {
    Lane& lane = lanes[static_cast<std::size_t>(i)];
    for (std::uint32_t c = 0; c < chunks; ++c) make(lane.in[c]);
    make(lane.scale);
    make(lane.out);
  }
  for (Set& set : sets) {
    for (std::uint32_t c = 0; c < chunks; ++c) {
      make(set.gate[c]);
      make(set.up[c]);
    }
    for (Surf& d : set.down) make(d);
    make(set.gate_scale);
    make(set.up_scale);
    make(set.down_scale);
  }
}

void FfnSplit::Impl::make_buffers() {
  const std::uint64_t H = hidden, A = ane_channels;
  // The third size holds a four-byte peak for each of A gate rows, A up rows and H down rows per
  // layer. With H = 128, A = 512 and two layers that is 2 * (128 + 1024) * 4 = 9216 bytes.
  const std::uint64_t sizes_of[4] = {std::uint64_t{max_rows} * H * 2, 2048, layers.size() * (H + 2 * A) * 4, 16};
  rows_buf = ctx.alloc(sizes_of[0], "ane rows");
  signs_buf = ctx.alloc(sizes_of[1], "ane signs");
  row_scales_buf = ctx.alloc(sizes_of[2], "ane row scales");
  status = ctx.alloc(sizes_of[3], "ane status");
  for (std::uint64_t b : sizes_of) bytes += b;
  signs = split_signs();
  std::memcpy(signs_buf.ptr(), signs.data(), signs.size() * sizeof(float));
  std::memset(status.ptr(), 0, 16);
}

// Each step reads what earlier ones left: the lane count and layout shape the surfaces, the signs
// feed the peak kernels, and compiling binds surfaces that must already exist.
void FfnSplit::Impl::build(unsigned units_asked, unsigned min_asked, unsigned max_asked, int lanes_asked) {
  set_lanes(lanes_asked);                                   // 2
  api = ane::api();                                         // 3
  if (!api->reason.empty()) fail(api->reason);
  plan(units_asked, min_asked, max_asked);                  // 4
  const auto start = std::chrono::steady_clock::now();      // 5
  lay_out();

  make_surfaces();                                          // 6, 7
  make_buffers();                                           // 8, 9
  row_scales();                                             // 10
  compile(program(), weights());                            // 11, 12

  shared->ready = ctx.device->new_shared_event();           // 13
  shared->done = ctx.device->new_shared_event();
  if (shared->ready == nullptr || shared->done == nullptr) fail("no shared events");
  if (!shared->ready->has_port()) fail("the shared events have no port (Metal API validation on?)");

  char tail[200];                                           // 14
  // The note already holds the text from compiling, hence the leading semicolon. Megabytes are
  // decimal: 12,600,000 bytes print as 13 MB.
  std::snprintf(tail, sizeof tail, "; %u of %u units, %s, passes of %u-%u rows, %.0f MB, ready in %.1f s", units,
                intermediate / kUnitChannels, lane_count == 2 ? "two halves" : "plain split", sizes.front(),
                max_rows, static_cast<double>(bytes) / 1e6, seconds_since(start));
  note += tail;
}

FfnSplit::Impl::~Impl() {
  Shared& s = *shared;
  // Raised before the events are released, so that code woken by the release can already see that
  // the split is stopping.
  s.stop.store(true, std::memory_order_release);            // 1
  s.release_events();                                       // 2
  {
    std::lock_guard<std::mutex> lock(s.jobs_mu);            // 3
    s.pending.clear();
  }
  // The empty block serves as a barrier behind work queued earlier. The second one, after the
  // polling, covers blocks that finishing jobs posted in the meantime.
  queue->sync([] {});                                       // 4
  // Ends at once when nothing is in flight. Otherwise teardown goes on after 2000 sleeps even if a
  // job is still held.
  for (int i = 0; i < kInFlightPolls && s.in_flight.load() > 0; ++i) {  // 5
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  queue->sync([] {});                                       // 6
  // The loaded flag is set only after a successful load, so a build that failed earlier skips the
  // unload.
  if (loaded && model != nullptr && api != nullptr && api->client != nullptr) {  // 7
    platform::ane::Error ignored;
    api->client->unload_model(*model, {}, kQos, &ignored);
  }
  // 8. The split's references go in the Part's order. A job still in flight
  // keeps what it touches: its request holds its surfaces and events, its
  // handler the shared state (which no longer reaches the queue).
  for (Lane& lane : lanes) lane = Lane();
  for (Set& set : sets) set = Set();
  {
    std::lock_guard<std::mutex> lock(s.jobs_mu);
    // Cleared under the mutex and before the queue is reset, so a late handler that takes the lock
    // finds no queue instead of a dangling one.
    s.queue = nullptr;
  }
  queue.reset();
  // The events go with the shared state, when the last job lets it go.
  for (auto& by_lane : binds) {
    for (auto& v : by_lane) v.clear();
  }
  model = nullptr;
  rows_buf = signs_buf = row_scales_buf = status = metal::GBuf();
  layers.clear();
}

}  // namespace kelvo::ane
