// gpu_bench.cpp: the compute device's overheads and copyf's bandwidth, each
// beside a reference measured in the same run on the same threads.
//
//   dispatch       empty dispatches (copyf with a count of 0) per second in
//                  one concurrent encoder, without and with a barrier after
//                  each; reference: a bare spin barrier across as many
//                  threads as the kernel pool has. Target: a barrier-
//                  separated dispatch <= 2x the bare barrier.
//   round trip     commit and wait of an empty command buffer; reference: a
//                  condition-variable ping-pong between two threads. Target
//                  <= 2x.
//   copyf          copyf over the whole pool; reference: the same bytes
//                  copied by memcpy on the same pool threads, one slice each.
//                  Target >= 80% of the reference's bandwidth.
//
// Every figure is the best of several repetitions (the machine is shared).
// Usage: bench_gpu [kernel library path]  (default: kelvo.metallib beside it)
// Environment: KELVO_BENCH_SCALE scales the repetition counts, KELVO_BENCH_POOL
// replaces the pool size (the targets are for the full pool).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/metal/metal_ctx.h"
#include "platform/gpu/kernel_pool.h"

using namespace kelvo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

template <typename F>
double best_of(int reps, F f) {
  double best = 1e30;
  for (int i = 0; i < reps; ++i) best = std::min(best, f());
  return best;
}

// A sense-reversing spin barrier for `n` threads.
class SpinBarrier {
 public:
  explicit SpinBarrier(unsigned n) : n_(n) {}
  void wait(bool& local_sense) {
    local_sense = !local_sense;
    if (count_.fetch_add(1, std::memory_order_acq_rel) + 1 == n_) {
      count_.store(0, std::memory_order_relaxed);
      sense_.store(local_sense, std::memory_order_release);
    } else {
      while (sense_.load(std::memory_order_acquire) != local_sense) {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
      }
    }
  }

 private:
  const unsigned n_;
  alignas(64) std::atomic<unsigned> count_{0};
  alignas(64) std::atomic<bool> sense_{false};
};

// Runs `body(thread, round)` on n threads for `rounds` rounds, a barrier
// before and after each round; returns seconds per round.
template <typename Body>
double rounds_on_threads(unsigned n, int rounds, Body body) {
  SpinBarrier barrier(n);
  std::atomic<bool> go{false};
  auto run = [&](unsigned t) {
    bool sense = false;
    while (!go.load()) {
    }
    for (int r = 0; r < rounds; ++r) {
      barrier.wait(sense);
      body(t, r);
    }
    barrier.wait(sense);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < n; ++t) threads.emplace_back(run, t);
  const auto start = Clock::now();
  go.store(true);
  run(0);
  const double s = seconds_since(start);
  for (auto& th : threads) th.join();
  return s / rounds;
}

// Seconds per empty dispatch; `barrier` puts a barrier after each.
double dispatch_seconds(metal::MetalCtx& ctx, int dispatches, bool barrier) {
  const auto& copy = ctx.pipe("copyf");
  metal::GBuf dummy = ctx.alloc(64, "dummy");
  const std::uint32_t zero = 0;
  const std::uint64_t threads = ctx.device->pool().size();
  auto cb = ctx.queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  enc->set_compute_pipeline_state(copy);
  enc->set_buffer(dummy.buf, 0, 0);
  enc->set_buffer(dummy.buf, 0, 1);
  enc->set_bytes(&zero, 4, 2);
  for (int i = 0; i < dispatches; ++i) {
    enc->dispatch_threads({threads, 1, 1}, {1, 1, 1});
    if (barrier) enc->memory_barrier(gpu::BarrierScope::kBuffers);
  }
  enc->end_encoding();
  // Timed from the worker's start to its end: encoding is not the device's cost.
  cb->commit();
  metal::wait_checked(*cb);
  return (cb->gpu_end_time() - cb->gpu_start_time()) / dispatches;
}

double round_trip_seconds(metal::MetalCtx& ctx, int trips) {
  const auto start = Clock::now();
  for (int i = 0; i < trips; ++i) {
    auto cb = ctx.queue->command_buffer();
    cb->commit();
    cb->wait_until_completed();
  }
  return seconds_since(start) / trips;
}

double ping_pong_seconds(int trips) {
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;  // 0: the main thread's, 1: the partner's
  std::thread partner([&] {
    for (int i = 0; i < trips; ++i) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return turn == 1; });
      turn = 0;
      cv.notify_all();
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < trips; ++i) {
    std::unique_lock<std::mutex> lock(mu);
    turn = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return turn == 0; });
  }
  const double s = seconds_since(start) / trips;
  partner.join();
  return s;
}

double copyf_seconds(metal::MetalCtx& ctx, metal::GBuf src, metal::GBuf dst, std::uint32_t n) {
  auto cb = ctx.queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  enc->set_compute_pipeline_state(ctx.pipe("copyf"));
  enc->set_buffer(src.buf, 0, 0);
  enc->set_buffer(dst.buf, 0, 1);
  enc->set_bytes(&n, 4, 2);
  enc->dispatch_threads({n, 1, 1}, {256, 1, 1});
  enc->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
  return cb->gpu_end_time() - cb->gpu_start_time();
}

void line(const char* what, double value, const char* unit, double reference, const char* ref_unit,
          double ratio, const char* target, bool ok) {
  std::printf("%-34s %10.3f %-8s reference %10.3f %-8s ratio %6.3f  target %s: %s\n", what, value,
              unit, reference, ref_unit, ratio, target, ok ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string kernels = metal::find_metallib(argc > 1 ? argv[1] : "");
  // KELVO_BENCH_POOL replaces the pool size (default: the whole affinity mask).
  gpu::DeviceOptions options;
  if (const char* pool_text = std::getenv("KELVO_BENCH_POOL")) {
    options.pool_threads = static_cast<unsigned>(std::max(1, std::atoi(pool_text)));
  }
  metal::MetalCtx ctx(kernels, gpu::Device::create(options));
  const unsigned pool = ctx.device->pool().size();
  std::printf("device: %s (%s), kernel pool %u threads, kernels %s (%s)\n",
              ctx.device->name().c_str(), ctx.device->backend(), pool, kernels.c_str(),
              ctx.library->isa().c_str());

  // Dispatch overhead beside a bare barrier on as many threads.
  // KELVO_BENCH_SCALE (default 1) scales every repetition count.
  const char* scale_text = std::getenv("KELVO_BENCH_SCALE");
  const double scale = scale_text ? std::max(0.001, std::atof(scale_text)) : 1.0;
  const int dispatches = std::max(10, static_cast<int>(20000 * scale));
  dispatch_seconds(ctx, 1000, true);  // warm the pool
  const double bare = best_of(5, [&] { return dispatch_seconds(ctx, dispatches, false); });
  const double fenced = best_of(5, [&] { return dispatch_seconds(ctx, dispatches, true); });
  const double barrier = best_of(5, [&] { return rounds_on_threads(pool, dispatches, [](unsigned, int) {}); });
  std::printf("%-34s %10.0f per second\n", "empty dispatches, no barrier", 1 / bare);
  std::printf("%-34s %10.0f per second\n", "empty dispatches, barrier after each", 1 / fenced);
  line("barrier-separated dispatch", fenced * 1e6, "us", barrier * 1e6, "us (spin)", fenced / barrier,
       "<= 2", fenced <= 2 * barrier);

  // Command-buffer round trip beside a condition-variable ping-pong.
  const int trips = std::max(10, static_cast<int>(5000 * scale));
  round_trip_seconds(ctx, 200);
  const double trip = best_of(5, [&] { return round_trip_seconds(ctx, trips); });
  const double pong = best_of(5, [&] { return ping_pong_seconds(trips); });
  line("empty command buffer round trip", trip * 1e6, "us", pong * 1e6, "us (cv)", trip / pong, "<= 2",
       trip <= 2 * pong);

  // copyf beside a plain parallel memcpy of the same bytes.
  const std::uint32_t n = 64u << 20;  // 256 MiB each way
  const std::uint64_t bytes = std::uint64_t{n} * 4;
  metal::GBuf src = ctx.alloc(bytes, "src"), dst = ctx.alloc(bytes, "dst");
  std::memset(src.ptr(), 1, bytes);
  std::memset(dst.ptr(), 2, bytes);
  copyf_seconds(ctx, src, dst, n);
  const double copyf = best_of(7, [&] { return copyf_seconds(ctx, src, dst, n); });
  auto* s = src.ptr<char>();
  auto* d = dst.ptr<char>();
  gpu::KernelPool& threads = ctx.device->pool();
  auto slice = [&](std::uint64_t t) {
    const std::uint64_t a = bytes * t / pool, b = bytes * (t + 1) / pool;
    std::memcpy(d + a, s + a, b - a);
  };
  const double plain = best_of(7, [&] {
    const auto start = Clock::now();
    threads.run(pool, slice);
    return seconds_since(start);
  });
  if (std::memcmp(s, d, bytes) != 0) {
    std::printf("copy check failed\n");
    return 1;
  }
  const double gbs = static_cast<double>(bytes) / copyf / 1e9;
  const double ref_gbs = static_cast<double>(bytes) / plain / 1e9;
  line("copyf bandwidth (bytes copied)", gbs, "GB/s", ref_gbs, "GB/s", gbs / ref_gbs, ">= 0.8",
       gbs >= 0.8 * ref_gbs);
  return 0;
}
