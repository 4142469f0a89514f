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
// Fused forms (attention q k v, the four DeltaNet input projections, the
// MLP gate+up pair with its activation and, from 2 rows, its row tables):
//   fused time / the separate products' time at 1 and 8 rows  target <= 1.0
//   fused one-row weight bytes / time / probe read            target >= 0.60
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
  metal::GBuf x, out, tables, sums, tables2, sums2;

  void plain(gpu::ComputeEncoder* e, const Mat& m, u32 rows) { plain_into(e, m, rows, out); }
  void plain_into(gpu::ComputeEncoder* e, const Mat& m, u32 rows, const metal::GBuf& out) {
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
    table(e, x, m.K, rows);
    e->end_encoding();
    cb->commit();
    metal::wait_checked(*cb);
  }
  // The row tables of `rows` rows of K floats in `in` (x8_table).
  void table(gpu::ComputeEncoder* e, const metal::GBuf& in, u32 K, u32 rows) {
    e->set_compute_pipeline_state(ctx.pipe("x8_table"));
    bind(e, in, 0), bind(e, tables, 1), bind(e, sums, 2);
    const u32 k[3] = {K, rows, K};
    e->set_bytes(k, sizeof k, 3);
    e->dispatch_threads({K / 64, 40, (rows + 7) / 8}, {4, 40, 1});
  }
  void rows8(gpu::ComputeEncoder* e, const Mat& m, u32 rows) { rows8_into(e, m, rows, out); }
  void rows8_into(gpu::ComputeEncoder* e, const Mat& m, u32 rows, const metal::GBuf& out) {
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

  // One fused dispatch of `ms` (one K) as Qwen35::encode_multi records it
  // for 1 row (qmv4s4_multi) or 2..32 rows (qmv8t_multi / qmv8t_pair with
  // the activation's row tables, Qwen3.5 pair mode 2), output i into outs[i].
  void multi(gpu::ComputeEncoder* e, const std::vector<const Mat*>& ms, u32 rows, bool pair,
             const std::vector<metal::GBuf>& outs) {
    const u32 n = static_cast<u32>(ms.size()), K = ms[0]->K, width = rows <= 1 && pair ? 4 : 8;
    const u32 at = rows <= 1 ? 10 : 9;
    u32 block[19] = {}, total = 0, widest = 0;
    for (u32 i = 0; i < n; ++i) {
      block[at + i] = total;
      if (!pair || i == 0) total += (ms[i]->N + width - 1) / width;
      widest = std::max(widest, ms[i]->N);
    }
    block[at + n] = total;
    for (u32 i = 0; i < 4; ++i) {
      const Mat& m = *ms[i < n ? i : 0];
      bind(e, m.w, 3 * i), bind(e, m.s, 3 * i + 1), bind(e, m.b, 3 * i + 2);
      bind(e, outs[i < n ? i : 0], (rows <= 1 ? 13 : 14) + i);
      block[(rows <= 1 ? 6 : 5) + i] = block[(rows <= 1 ? 15 : 14) + i] = i < n ? ms[i]->N : 0;
    }
    block[0] = K, block[1] = rows;
    if (rows <= 1) {
      block[2] = K, block[3] = n, block[4] = pair ? 1 : 0;
      e->set_compute_pipeline_state(ctx.pipe("qmv4s4_multi"));
      bind(e, x, 12);
      e->set_bytes(block, sizeof block, 17);
      e->dispatch_threadgroups({total, 1, 1}, {256, 1, 1});
      return;
    }
    block[2] = n, block[4] = pair ? 2 : 0;
    const u32 s = (rows + 7) / 8 == 1 && widest <= 4096 ? 16 : 8;
    const u32 b = (rows + 7) / 8;
    std::string name = std::string(pair ? "qmv8t_pair" : "qmv8t_multi") + "_s" + std::to_string(s) + "t1";
    if (b >= 2) name += "b" + std::to_string(b);
    e->set_compute_pipeline_state(ctx.pipe(name));
    bind(e, tables, 12), bind(e, sums, 13), bind(e, tables2, 19), bind(e, sums2, 20);
    e->set_bytes(block, sizeof block, 18);
    e->dispatch_threadgroups({total, 1, 1}, {32 * s, 1, 1});
  }
  // The separate form of multi: one product per matrix, and for a pair the
  // swiglu kernel and (from 2 rows) the row tables of its result.
  void separate(gpu::ComputeEncoder* e, const std::vector<const Mat*>& ms, u32 rows, bool pair,
                const std::vector<metal::GBuf>& outs) {
    for (std::size_t i = 0; i < ms.size(); ++i) {
      if (rows >= 2) {
        rows8_into(e, *ms[i], rows, outs[i]);
      } else {
        plain_into(e, *ms[i], rows, outs[i]);
      }
    }
    if (!pair) return;
    e->memory_barrier(gpu::BarrierScope::kBuffers);
    const u32 count = rows * ms[0]->N;
    e->set_compute_pipeline_state(ctx.pipe("swiglu"));
    bind(e, outs[0], 0), bind(e, outs[1], 1);
    e->set_bytes(&count, 4, 2);
    e->dispatch_threads({count, 1, 1}, {256, 1, 1});
    if (rows >= 2) {
      e->memory_barrier(gpu::BarrierScope::kBuffers);
      table(e, outs[0], ms[0]->N, rows);
    }
  }
  // Seconds per fused (or separate) form: `reps` of them over the copies.
  double fused_time(const std::vector<std::vector<Mat>>& sets, u32 rows, bool pair, bool fused, int reps,
                    const std::vector<metal::GBuf>& outs) {
    auto cb = ctx.queue->command_buffer();
    gpu::ComputeEncoder* e = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    for (int i = 0; i < reps; ++i) {
      std::vector<const Mat*> ms;
      for (const Mat& m : sets[static_cast<std::size_t>(i) % sets.size()]) ms.push_back(&m);
      if (fused) {
        multi(e, ms, rows, pair, outs);
      } else {
        separate(e, ms, rows, pair, outs);
      }
      e->memory_barrier(gpu::BarrierScope::kBuffers);
    }
    e->end_encoding();
    cb->commit();
    metal::wait_checked(*cb);
    return (cb->gpu_end_time() - cb->gpu_start_time()) / reps;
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
          ctx.alloc(u64{kMaxRows / 8} * 16 * 6144), ctx.alloc(u64{kMaxRows / 8} * 8 * 6144 / 64 * 4),
          ctx.alloc(u64{8 / 8} * 16 * 6144), ctx.alloc(u64{8 / 8} * 8 * 6144 / 64 * 4)};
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
  // Fused forms (4-bit): fused time / the separate products' time at 1 and
  // 8 rows (target <= 1.0), and the fused form's one-row bytes / time against
  // the probe's read bandwidth (target >= 0.60).
  struct FusedShape {
    const char* model;
    const char* name;
    std::vector<u32> N;
    u32 K;
    bool pair;
  };
  std::vector<FusedShape> fused_shapes = {
      {"0.8B", "attention q k v", {4096, 512, 512}, 1024, false},
      {"0.8B", "DeltaNet in x4", {6144, 2048, 16, 16}, 1024, false},
      {"0.8B", "gate+up pair", {3584, 3584}, 1024, true},
      {"2B", "DeltaNet in x4", {6144, 2048, 16, 16}, 2048, false},
      {"2B", "gate+up pair", {6144, 6144}, 2048, true},
  };
  if (quick) fused_shapes = {fused_shapes[1], fused_shapes[2]};
  std::printf("\n%-5s %-16s %5s | %9s %9s %6s %6s | %8s %8s %6s\n", "model", "fused form", "K", "1row us",
              "separate", "ratio", "/read", "8row us", "separate", "ratio");
  std::vector<metal::GBuf> outs;
  for (int i = 0; i < 4; ++i) outs.push_back(ctx.alloc(u64{8} * 6144 * 4));
  for (const FusedShape& sh : fused_shapes) {
    u64 one = 0;
    for (u32 N : sh.N) one += Mat{{}, {}, {}, N, sh.K, 4}.bytes();
    const std::size_t copies = std::max<u64>(1, (512ull << 20) / one);
    std::vector<std::vector<Mat>> sets(copies);
    for (std::size_t c = 0; c < copies; ++c) {
      for (std::size_t i = 0; i < sh.N.size(); ++i) sets[c].push_back(make_matrix(ctx, sh.N[i], sh.K, 4, c * 8 + i + 1));
    }
    const int reps = static_cast<int>(std::max<std::size_t>(copies, 16));
    std::vector<double> f1, s1, f8, s8, reads;
    for (int run = 0; run < runs; ++run) {
      reads.push_back(probe.measure(3).read.median);
      b.fused_time(sets, 1, sh.pair, true, static_cast<int>(copies), outs);  // warm
      f1.push_back(b.fused_time(sets, 1, sh.pair, true, reps, outs));
      s1.push_back(b.fused_time(sets, 1, sh.pair, false, reps, outs));
      b.build_tables(sets[0][0], 8);
      f8.push_back(b.fused_time(sets, 8, sh.pair, true, reps, outs));
      b.build_tables(sets[0][0], 8);
      s8.push_back(b.fused_time(sets, 8, sh.pair, false, reps, outs));
    }
    const double t1 = median(f1), r1 = median(f1) / median(s1), r8 = median(f8) / median(s8);
    const double bw = static_cast<double>(one) / t1 / 1e9 / median(reads);
    met += (r1 <= 1.0) + (r8 <= 1.0) + (bw >= 0.60);
    total += 3;
    std::printf("%-5s %-16s %5u | %9.1f %9.1f %5.2f%s %5.2f%s | %8.1f %8.1f %5.2f%s\n", sh.model, sh.name, sh.K,
                t1 * 1e6, median(s1) * 1e6, r1, r1 <= 1.0 ? " " : "*", bw, bw >= 0.60 ? " " : "*", median(f8) * 1e6,
                median(s8) * 1e6, r8, r8 <= 1.0 ? " " : "*");
  }
  std::printf("path %s: %d of %d figures meet their targets (* marks a miss)\n", isa.c_str(), met, total);
  if (!child && isa == "avx512") {
    std::printf("\n--- the same on the avx2 path ---\n");
    const std::string cmd = "KELVO_KERNEL_ISA=avx2 '/proc/" + std::to_string(getpid()) + "/exe' '" + kernels + "' --child";
    (void)!std::system(cmd.c_str());
  }
  return 0;
}
