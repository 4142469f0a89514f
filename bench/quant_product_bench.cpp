// quant_product_bench.cpp: bench_quant_product, the quantised matrix products
// on the Qwen3.5 0.8B and 2B matrix shapes (the 248320-row head included),
// against the machine probe measured in the same run (machine_probe.h).
//
// Figures per matrix, 4- and 8-bit codes:
//   1 row      weight bytes (codes, scales, biases) / time, as a share of the
//              probe's read bandwidth                      target >= 0.60
//   8 rows     time / the 1-row time of the same matrix     target <= 1.5
//   512 rows   2 N K rows / time, as a share of the probe's float32 FMA peak
//                                                           target >= 0.45
//   the head's row statistics (row_stats_p1 + p2) of one row / its 1-row
//   4-bit product                                           target <= 0.10
// Kernels as the model chooses them: 4-bit 1 row qmv4s4 (qmv4_r1 from N =
// 32768), 4-bit 8 and 512 rows the rows8 kernels over row tables built
// before the timed section (a norm writes them in a pass); 8-bit qmv8_r1,
// qmv8_r8, qmm8. One-row timings rotate over copies of the matrix worth at
// least 512 MiB, so the weights come from memory, not from the caches.
//
// Each figure is the median of KELVO_BENCH_RUNS runs (default 5); the run's
// probe is taken right before each matrix. On the avx512 path the program
// then runs itself on the avx2 path (KELVO_KERNEL_ISA=avx2) and prints those
// figures beside.
//
// Usage: bench_quant_product [kernel library path]
// Environment: KELVO_BENCH_POOL (kernel threads), KELVO_BENCH_RUNS, KELVO_BENCH_QUICK (only the 0.8B up and head
// matrices).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/machine_probe.h"
#include "engine/metal/metal_ctx.h"
#include "platform/gpu/kernel_pool.h"

using namespace kelvo;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

struct Mat {
  metal::GBuf w, s, b;
  u32 N = 0, K = 0, bits = 4;
  u64 bytes() const { return u64{N} * K * bits / 8 + u64{N} * K / 64 * 4; }
};

Mat make_matrix(metal::MetalCtx& ctx, u32 N, u32 K, u32 bits, u64 seed) {
  Mat m;
  m.N = N, m.K = K, m.bits = bits;
  m.w = ctx.alloc(u64{N} * K * bits / 8);
  m.s = ctx.alloc(u64{N} * K / 64 * 2);
  m.b = ctx.alloc(u64{N} * K / 64 * 2);
  u64 x = seed * 0x9e3779b97f4a7c15ull + 1;
  auto* w = m.w.ptr<u64>();
  for (u64 i = 0; i < u64{N} * K * bits / 64; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    w[i] = x;
  }
  auto* s = m.s.ptr<std::uint16_t>();
  auto* b = m.b.ptr<std::uint16_t>();
  for (u64 i = 0; i < u64{N} * K / 64; ++i) {
    s[i] = 0x3c23;  // about 0.01
    b[i] = 0xbda3;  // about -0.08
  }
  return m;
}

void bind(gpu::ComputeEncoder* e, const metal::GBuf& g, u32 i) { e->set_buffer(g.buf, g.off, i); }

struct Bench {
  metal::MetalCtx& ctx;
  metal::GBuf x, out, tables, sums;

  void plain(gpu::ComputeEncoder* e, const Mat& m, u32 rows) {
    std::string name;
    if (m.bits == 4 && rows == 1) {
      name = m.N < 32768 ? "qmv4s4" : "qmv4_r1";
    } else if (rows <= 8) {
      name = "qmv" + std::to_string(m.bits) + "_r" + std::to_string(rows);
    } else {
      name = "qmm" + std::to_string(m.bits);
    }
    e->set_compute_pipeline_state(ctx.pipe(name));
    bind(e, m.w, 0), bind(e, m.s, 1), bind(e, m.b, 2), bind(e, x, 3), bind(e, out, 4);
    const u32 k[7] = {m.K, m.N, rows, m.K, m.N, 0, 0};
    e->set_bytes(k, sizeof k, 5);
    bind(e, out, 6);
    e->dispatch_threadgroups({(m.N + 7) / 8, 1, 1}, {64, 1, 1});
  }
  void build_tables(const Mat& m, u32 rows) {
    auto cb = ctx.queue->command_buffer();
    gpu::ComputeEncoder* e = cb->compute_encoder();
    e->set_compute_pipeline_state(ctx.pipe("x8_table"));
    bind(e, x, 0), bind(e, tables, 1), bind(e, sums, 2);
    const u32 k[3] = {m.K, rows, m.K};
    e->set_bytes(k, sizeof k, 3);
    e->dispatch_threads({m.K / 64, 40, (rows + 7) / 8}, {4, 40, 1});
    e->end_encoding();
    cb->commit();
    metal::wait_checked(*cb);
  }
  void rows8(gpu::ComputeEncoder* e, const Mat& m, u32 rows) {
    const u32 groups = (rows + 7) / 8;
    struct Part {
      u32 g0, b, n;
    } parts[2];
    int count = 0;
    if (rows <= 32) {
      parts[count++] = {0, groups, 1};
    } else {
      parts[count++] = {0, 4, (rows + 7) / 32};
      if (groups % 4) parts[count++] = {4 * ((rows + 7) / 32), groups % 4, 1};
    }
    const u32 s = groups == 1 && m.N <= 4096 ? 16 : 8;
    for (int i = 0; i < count; ++i) {
      std::string name = "qmv8t_s" + std::to_string(s) + "t1";
      if (parts[i].g0 != 0 || parts[i].b >= 2) {
        name += 'b';
        name += std::to_string(parts[i].b);
      }
      e->set_compute_pipeline_state(ctx.pipe(name));
      bind(e, m.w, 0), bind(e, m.s, 1), bind(e, m.b, 2), bind(e, tables, 3), bind(e, sums, 4), bind(e, out, 5);
      const u32 k[9] = {m.K, m.N, rows, m.N, 0, 0, 0, parts[i].g0, 0};
      e->set_bytes(k, sizeof k, 6);
      bind(e, out, 7);
      e->dispatch_threadgroups({(m.N + 7) / 8, parts[i].n, 1}, {32 * s, 1, 1});
    }
  }

  // Seconds per row-statistics pass of one row over N logits (both stages).
  double stats_time(u32 N, int reps) {
    const metal::GBuf dests = ctx.alloc(4), cs = ctx.alloc(8192), cc = ctx.alloc(393216), st = ctx.alloc(16),
                      cands = ctx.alloc(1024);
    for (u32 i = 0; i < N; ++i) out.ptr<float>()[i] = static_cast<float>((i * 2654435761u) % 4001) / 200.0f - 10.0f;
    auto cb = ctx.queue->command_buffer();
    gpu::ComputeEncoder* e = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    const u32 k[3] = {N, 64, N};
    for (int i = 0; i < reps; ++i) {
      e->set_compute_pipeline_state(ctx.pipe("row_stats_p1"));
      bind(e, out, 0), bind(e, dests, 1), bind(e, cs, 2), bind(e, cc, 3);
      e->set_bytes(k, sizeof k, 4);
      e->dispatch_threadgroups({16, 1, 1}, {1024, 1, 1});
      e->memory_barrier(gpu::BarrierScope::kBuffers);
      e->set_compute_pipeline_state(ctx.pipe("row_stats_p2"));
      bind(e, dests, 0), bind(e, cs, 1), bind(e, cc, 2), bind(e, st, 3), bind(e, cands, 4);
      e->set_bytes(k, sizeof k, 5);
      e->dispatch_threadgroups({1, 1, 1}, {256, 1, 1});
      e->memory_barrier(gpu::BarrierScope::kBuffers);
    }
    e->end_encoding();
    cb->commit();
    metal::wait_checked(*cb);
    return (cb->gpu_end_time() - cb->gpu_start_time()) / reps;
  }

  // Seconds per product: `reps` products in one command buffer, copy i of
  // `mats` for the i-th, a barrier between products.
  double time(const std::vector<Mat>& mats, u32 rows, int reps) {
    auto cb = ctx.queue->command_buffer();
    gpu::ComputeEncoder* e = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    for (int i = 0; i < reps; ++i) {
      const Mat& m = mats[static_cast<std::size_t>(i) % mats.size()];
      if (m.bits == 4 && rows >= 2) {
        rows8(e, m, rows);
      } else {
        plain(e, m, rows);
      }
      e->memory_barrier(gpu::BarrierScope::kBuffers);
    }
    e->end_encoding();
    cb->commit();
    metal::wait_checked(*cb);
    return (cb->gpu_end_time() - cb->gpu_start_time()) / reps;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Shape {
  const char* model;
  const char* name;
  u32 N, K;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool child = argc > 2 && std::strcmp(argv[2], "--child") == 0;
  const std::string kernels = metal::find_metallib(argc > 1 && std::strcmp(argv[1], "--child") != 0 ? argv[1] : "");
  gpu::DeviceOptions options;
  if (const char* pool = std::getenv("KELVO_BENCH_POOL")) {
    options.pool_threads = static_cast<unsigned>(std::max(1, std::atoi(pool)));
  }
  metal::MetalCtx ctx(kernels, gpu::Device::create(options));
  const std::string isa = ctx.library->isa();
  const int runs = std::max(1, std::getenv("KELVO_BENCH_RUNS") ? std::atoi(std::getenv("KELVO_BENCH_RUNS")) : 5);
  const bool quick = std::getenv("KELVO_BENCH_QUICK") != nullptr;
  std::printf("bench_quant_product: %s, path %s, %u kernel threads, %d runs (medians)\n", ctx.device->name().c_str(),
              isa.c_str(), ctx.device->pool().size(), runs);

  std::vector<Shape> shapes = {
      {"0.8B", "mlp up", 3584, 1024},       {"0.8B", "mlp down", 1024, 3584}, {"0.8B", "DeltaNet qkv", 6144, 1024},
      {"0.8B", "head", 248320, 1024},       {"2B", "mlp up", 6144, 2048},     {"2B", "mlp down", 2048, 6144},
      {"2B", "DeltaNet qkv", 6144, 2048},   {"2B", "head", 248320, 2048},
  };
  if (quick) shapes = {shapes[0], shapes[3]};

  constexpr u32 kMaxRows = 512;
  Bench b{ctx, ctx.alloc(u64{kMaxRows} * 6144 * 4), ctx.alloc(u64{kMaxRows} * 6144 * 4),
          ctx.alloc(u64{kMaxRows / 8} * 16 * 6144), ctx.alloc(u64{kMaxRows / 8} * 8 * 6144 / 64 * 4)};
  for (u64 i = 0; i < u64{kMaxRows} * 6144; ++i) b.x.ptr<float>()[i] = static_cast<float>((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
  bench::MachineProbe probe(ctx.device->pool(), isa, 256ull << 20);
  probe.measure(1);

  std::printf("%-5s %-13s %7s %5s %4s | %9s %8s %6s | %8s %6s | %9s %9s %6s\n", "model", "matrix", "N", "K", "bits",
              "1row us", "GB/s", "/read", "8row us", "/1row", "512row ms", "GFLOP/s", "/fma");
  int met = 0, total = 0;
  for (const Shape& sh : shapes) {
    for (u32 bits : {4u, 8u}) {
      const u64 one = Mat{{}, {}, {}, sh.N, sh.K, bits}.bytes();
      const std::size_t copies = std::max<u64>(1, (512ull << 20) / one);
      std::vector<Mat> mats;
      for (std::size_t i = 0; i < copies; ++i) mats.push_back(make_matrix(ctx, sh.N, sh.K, bits, i + 1));
      std::vector<double> t1s, t8s, t512s, reads, fmas;
      b.out = ctx.alloc(u64{kMaxRows} * std::max<u32>(sh.N <= 100000 ? sh.N : 0, (8 * sh.N + kMaxRows - 1) / kMaxRows) * 4);
      for (int run = 0; run < runs; ++run) {
        const bench::ProbeFigures f = probe.measure(3);
        reads.push_back(f.read.median);
        fmas.push_back(f.fma.median);
        b.time(mats, 1, static_cast<int>(copies));  // warm
        t1s.push_back(b.time(mats, 1, static_cast<int>(std::max<std::size_t>(copies, 16))));
        if (bits == 4) b.build_tables(mats[0], 8);
        t8s.push_back(b.time(mats, 8, static_cast<int>(std::max<std::size_t>(copies, 16))));
        if (sh.N > 100000) continue;  // the head multiplies output rows only, never a whole prefill
        if (bits == 4) b.build_tables(mats[0], kMaxRows);
        const std::vector<Mat> first(mats.begin(), mats.begin() + 1);
        t512s.push_back(b.time(first, kMaxRows, 3));
      }
      const double t1 = median(t1s), t8 = median(t8s), t512 = median(t512s);
      const double read = median(reads), fma = median(fmas);
      const double gbs = static_cast<double>(one) / t1 / 1e9;
      const double gflops = 2.0 * sh.N * sh.K * kMaxRows / t512 / 1e9;
      const double r1 = gbs / read, r8 = t8 / t1, r512 = gflops / fma;
      const bool wide = !t512s.empty();
      met += (r1 >= 0.60) + (r8 <= 1.5) + (wide && r512 >= 0.45);
      total += wide ? 3 : 2;
      std::printf("%-5s %-13s %7u %5u %4u | %9.1f %8.1f %5.2f%s | %8.1f %5.2f%s | ", sh.model, sh.name, sh.N, sh.K,
                  bits, t1 * 1e6, gbs, r1, r1 >= 0.60 ? " " : "*", t8 * 1e6, r8, r8 <= 1.5 ? " " : "*");
      if (wide) {
        std::printf("%9.2f %9.1f %5.2f%s\n", t512 * 1e3, gflops, r512, r512 >= 0.45 ? " " : "*");
      } else {
        std::printf("%9s\n", "-");
      }
      std::printf("      probe (same runs, medians): read %.1f GB/s, fma %.1f GFLOP/s\n", read, fma);
      if (sh.N > 100000 && bits == 4) {
        std::vector<double> ts;
        for (int run = 0; run < runs; ++run) ts.push_back(b.stats_time(sh.N, 16));
        const double ratio = median(ts) / t1;
        std::printf("      row statistics of one %u-logit row: %.1f us, %.3f of the row's head product%s"
                    " (target <= 0.10)\n", sh.N, median(ts) * 1e6, ratio, ratio <= 0.10 ? "" : " *");
      }
    }
  }
  std::printf("path %s: %d of %d figures meet their targets (* marks a miss)\n", isa.c_str(), met, total);
  if (!child && isa == "avx512") {
    std::printf("\n--- the same on the avx2 path ---\n");
    const std::string cmd = "KELVO_KERNEL_ISA=avx2 '/proc/" + std::to_string(getpid()) + "/exe' '" + kernels + "' --child";
    (void)!std::system(cmd.c_str());
  }
  return 0;
}
