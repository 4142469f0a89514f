// layer_kernels_bench.cpp: bench_layer_kernels, the token-mixer kernels of a
// Qwen3.5 0.8B layer (DeltaNet 16 key and 16 value heads of 128, attention 8
// heads over 2 key-value heads of 256) against the machine probe measured in
// the same run (machine_probe.h).
//
// Figures:
//   DeltaNet decode (gated_delta_dk128, one row for each of 1 and 8
//   sequences): 2 x the states' bytes (read and written once) / time, as a
//   share of the probe's copy bandwidth                       target >= 0.60
//   attention decode over 4096 positions (one step of 16 sequences:
//   attention_gqa_hd256_g4 with the model's split count, then the merge):
//   the keys' and values' bytes / time, as a share of the probe's read
//   bandwidth                                                 target >= 0.50
//   the 512-row chunked recurrence (gdn_prepare + gdn_chunk_s4) / the layer's
//   five 512-row products (qkv, z, a, b, out_proj; qmm4)      target <= 0.10
// States and caches rotate over slots worth well over the caches, so they
// come from memory. Medians of KELVO_BENCH_RUNS runs (default 5).
//
// Usage: bench_layer_kernels [kernel library path]
// Environment: KELVO_BENCH_POOL (kernel threads), KELVO_BENCH_RUNS,
// KELVO_BENCH_ONLY (one section: "deltanet", "attention" or "chunked").
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/machine_probe.h"
#include "engine/metal/metal_ctx.h"
#include "platform/gpu/kernel_pool.h"

using namespace kelvo;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace {

// kC comes to 2 * 16 * 128 + 16 * 128 = 6144 floats for each row of E; buffers and parameter
// blocks below are sized from it.
constexpr u32 kKh = 16, kVh = 16, kD = 128, kC = 2 * kKh * kD + kVh * kD, kHidden = 1024;
constexpr u32 kHeads = 8, kKvh = 2, kHd = 256, kCtx = 4096;

// A GBuf is a buffer plus an offset, so both must be passed on; without the offset the kernel
// would read from the start of the underlying buffer.
void bind(gpu::ComputeEncoder* e, const metal::GBuf& g, u32 i) { e->set_buffer(g.buf, g.off, i); }

// The parameter blocks are arrays of u32, so a float goes in as its bit pattern; memcpy does this
// without breaking the aliasing rules.
u32 bits(float f) {
  u32 b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Fills with a xorshift sequence that depends only on the seed, so each run of the program gets
// the same data. Values lie in [-scale, scale] in steps of scale / 1000: a remainder of 0 gives
// -scale, 1000 gives 0 and 2000 gives +scale. The + 1 keeps seed 0 from giving a zero state, which
// xorshift can never leave.
metal::GBuf filled(metal::MetalCtx& ctx, u64 floats, float scale, u64 seed) {
  metal::GBuf b = ctx.alloc(floats * 4);
  u64 x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (u64 i = 0; i < floats; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b.ptr<float>()[i] = scale * (static_cast<float>(x % 2001) / 1000.0f - 1.0f);
  }
  return b;
}

// Takes a copy, so the caller's samples keep their order. With an even count it returns the upper
// of the two middle values (v[2] of four), not their mean.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Seconds per repetition of `encode` (reps in one command buffer).
template <typename Encode>
double timed(metal::MetalCtx& ctx, int reps, Encode encode) {
  // Every repetition is encoded before the command buffer is committed. An `encode` that writes
  // parameters into a shared buffer must therefore use a different place for each repetition, or
  // the last write would be seen by all of them. The time comes from the command buffer's own
  // start and end stamps, so encoding is not counted, and these are read only after the wait.
  auto cb = ctx.queue->command_buffer();
  gpu::ComputeEncoder* e = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  for (int i = 0; i < reps; ++i) {
    encode(e, i);
    // The encoder is concurrent: without this barrier the repetitions could overlap, and dividing
    // the total by `reps` would no longer give the time of one.
    e->memory_barrier(gpu::BarrierScope::kBuffers);
  }
  e->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
  return (cb->gpu_end_time() - cb->gpu_start_time()) / reps;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering lets each result appear as soon as it is ready, even when the output goes to a
  // pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  gpu::DeviceOptions options;
  if (const char* pool = std::getenv("KELVO_BENCH_POOL")) {
    options.pool_threads = static_cast<unsigned>(std::max(1, std::atoi(pool)));
  }
  metal::MetalCtx ctx(metal::find_metallib(argc > 1 ? argv[1] : ""), gpu::Device::create(options));
  const std::string isa = ctx.library->isa();
  // At least one run, since text that is not a number reads as 0 and the medians would then have
  // no samples.
  const int runs = std::max(1, std::getenv("KELVO_BENCH_RUNS") ? std::atoi(std::getenv("KELVO_BENCH_RUNS")) : 5);
  std::printf("bench_layer_kernels: %s, path %s, %u kernel threads, %d runs (medians)\n", ctx.device->name().c_str(),
              isa.c_str(), ctx.device->pool().size(), runs);
  // The probe works on the device's own thread pool, so bandwidth and kernels are measured with
  // the same threads.
  bench::MachineProbe probe(ctx.device->pool(), isa, 256ull << 20);
  // This first result is dropped; the shares below use measurements taken inside each run.
  probe.measure(1);
  int met = 0, total = 0;
  const std::string only = std::getenv("KELVO_BENCH_ONLY") ? std::getenv("KELVO_BENCH_ONLY") : "";
  // With the variable unset or empty every section runs. A name that matches none runs nothing,
  // and the last line then reports 0 of 0.
  const auto wanted = [&](const char* section) { return only.empty() || only == section; };

  // --- DeltaNet decode -------------------------------------------------------------
  constexpr u32 kSlots = 256;  // 256 MiB of states
  // One state is 16 heads of 128 * 128 floats: 16 * 16384 * 4 bytes = 1 MiB.
  const u64 head = u64{kD} * kD, state_bytes = u64{kVh} * head * 4;
  // These buffers are made whichever section is chosen, because the later ones use them too: the
  // chunked section binds E, a, b, a_log, dt, state and F, and attention binds tree. That is also
  // why E, a and b hold 512 rows although decode needs at most 8.
  const metal::GBuf state = filled(ctx, u64{kSlots} * kVh * head, 0.05f, 1);
  const metal::GBuf E = filled(ctx, 512ull * kC, 1.0f, 2), a = filled(ctx, 512ull * kVh, 1.0f, 3),
                    b = filled(ctx, 512ull * kVh, 1.0f, 4), a_log = filled(ctx, kVh, 1.0f, 5);
  const metal::GBuf dt = ctx.alloc(kVh * 2), F = ctx.alloc(512ull * kVh * kD * 4), snap = ctx.alloc(state_bytes),
                    tree = ctx.alloc(512), rollback = ctx.alloc(128), segs = ctx.alloc(kSlots * 16);
  const u32 block[13] = {kKh, kVh, kD, kD, kC, kC, bits(1e-6f), 0, 0, 0, 0, 0, 0};
  if (wanted("deltanet")) std::printf("\n%-34s %10s %8s %8s\n", "DeltaNet decode", "us", "GB/s", "/copy");
  for (u32 seqs : {1u, 8u}) {
    if (!wanted("deltanet")) break;
    std::vector<double> ts, copies;
    for (int run = 0; run < runs; ++run) {
      // Bandwidth is measured right before the kernel in each run, so a slow spell of the machine
      // tends to affect both sides of the ratio.
      copies.push_back(probe.measure(3).copy.median);
      // 256 repetitions of 1 sequence or 32 of 8 both visit each of the 256 slots exactly once, so
      // no state is still warm from an earlier repetition of the same pass.
      ts.push_back(timed(ctx, static_cast<int>(kSlots / seqs), [&](gpu::ComputeEncoder* e, int rep) {
        // Each repetition has its own group of four-integer records, as all of them are written
        // before any runs. Repetition 3 with 8 sequences starts at record 24, and the last one
        // ends at record 256, the size of `segs`.
        auto* s = segs.ptr<std::int32_t>() + 4 * static_cast<u64>(rep) * seqs;
        for (u32 i = 0; i < seqs; ++i) {
          // A record holds the state slot, the input row and a row count of 1. In repetition 2
          // with 8 sequences, i = 5 gives slot 21 and row 5.
          s[4 * i] = static_cast<std::int32_t>(static_cast<u32>(rep) * seqs + i), s[4 * i + 1] = static_cast<std::int32_t>(i);
          s[4 * i + 2] = 1, s[4 * i + 3] = 0;
        }
        e->set_compute_pipeline_state(ctx.pipe("gated_delta_dk128"));
        bind(e, E, 0), bind(e, a, 1), bind(e, b, 2), bind(e, a_log, 3), bind(e, dt, 4), bind(e, state, 5);
        bind(e, F, 6), bind(e, {segs.buf, 16ull * static_cast<u64>(rep) * seqs}, 7);
        e->set_bytes(block, sizeof block, 8);
        bind(e, snap, 9), bind(e, tree, 10), bind(e, rollback, 11);
        // The sizes are in threads, not groups: each head is split into 128 / 4 = 32 groups, so 8
        // sequences of 16 heads make 4096 groups.
        e->dispatch_threads({32, kD, seqs * kVh}, {32, 4, 1});
      }));
    }
    // For 8 sequences this counts 2 * 8 MiB, about 16.8 MB a repetition; at 400 us that would be
    // 41.9 GB/s.
    const double t = median(ts), gbs = 2.0 * state_bytes * seqs / t / 1e9, r = gbs / median(copies);
    met += r >= 0.60;
    ++total;
    std::printf("%-34s %10.1f %8.1f %7.2f%s\n", (std::to_string(seqs) + " sequence(s), states 1 MiB each").c_str(),
                t * 1e6, gbs, r, r >= 0.60 ? " " : "*");
  }

  // --- Attention decode over 4096 positions -------------------------------------------
  constexpr u32 kCacheSlots = 16;  // 64 MiB of keys and as much of values
  const u64 kv_halves = u64{kCacheSlots} * kCtx * kKvh * kHd;
  metal::GBuf kc = ctx.alloc(kv_halves * 2), vc = ctx.alloc(kv_halves * 2);
  // The added part stays below 512, so it changes only mantissa bits: every key and value is a
  // finite positive half, with no zeros, infinities or NaNs.
  for (u64 i = 0; i < kv_halves; ++i) {
    kc.ptr<std::uint16_t>()[i] = static_cast<std::uint16_t>(0x2c00 + (i * 7) % 512);  // small halves
    vc.ptr<std::uint16_t>()[i] = static_cast<std::uint16_t>(0x3000 + (i * 13) % 512);
  }
  const metal::GBuf rows_slot = ctx.alloc(kCacheSlots * 4),
                    rows_pos = ctx.alloc(kCacheSlots * 4), partials = ctx.alloc(kHeads * 4096),
                    partial_sums = ctx.alloc(u64{kHeads} * kHd * 2048), tables = ctx.alloc(16 * 2048),
                    sums = ctx.alloc(4096);
  // Each row reads its own cache slot, and the last position makes it cover the full 4096 entries.
  for (u32 i = 0; i < kCacheSlots; ++i) {
    rows_slot.ptr<u32>()[i] = i;
    rows_pos.ptr<std::int32_t>()[i] = kCtx - 1;
  }
  // One decode step of 16 sequences (one row each, at position 4095) in one
  // dispatch, with the model's split count for 16 rows over 2 key-value
  // heads: min(ceil(256 / 32), 4096 / 256, 512 / 16) = 8.
  const u32 arows = kCacheSlots;
  const u32 splits = std::min({std::max(1u, (256 + kKvh * arows - 1) / (kKvh * arows)), (kCtx + 255) / 256, 512 / arows});
  const metal::GBuf qs = filled(ctx, u64{arows} * kHeads * kHd, 1.0f, 6), gates = filled(ctx, u64{arows} * kHeads * kHd, 1.0f, 7),
                    outs = ctx.alloc(u64{arows} * kHeads * kHd * 4);
  const u32 ablock[14] = {kHeads, kKvh, kHd, 64, bits(1e7f), bits(1e-6f), bits(1.0f / 16.0f), kCtx, 0, 0, 0, 0, 0, 0};
  std::vector<double> ts, reads;
  for (int run = 0; run < runs && wanted("attention"); ++run) {
    reads.push_back(probe.measure(3).read.median);
    ts.push_back(timed(ctx, 2, [&](gpu::ComputeEncoder* e, int) {
      // Both passes take the same bindings. The first leaves its results for each split in
      // `partials` and `partial_sums`, and the second merges them.
      for (int pass = 0; pass < 2; ++pass) {
        e->set_compute_pipeline_state(ctx.pipe(pass == 0 ? "attention_gqa_hd256_g4" : "attention_merge_hd256"));
        bind(e, qs, 0), bind(e, gates, 1), bind(e, kc, 2), bind(e, vc, 3), bind(e, rows_slot, 4), bind(e, rows_pos, 5);
        bind(e, outs, 6), bind(e, tables, 8), bind(e, sums, 9), bind(e, tree, 10);
        e->set_bytes(ablock, sizeof ablock, 7);
        e->set_bytes(&splits, 4, 11);
        bind(e, partials, 12), bind(e, partial_sums, 13);
        if (pass == 0) {
          e->dispatch_threadgroups({kKvh, arows, splits}, {128, 1, 1});
          // The merge reads what the first pass wrote, so it must not start earlier; the barrier
          // in `timed` only comes after both passes.
          e->memory_barrier(gpu::BarrierScope::kBuffers);
        } else {
          e->dispatch_threadgroups({kHeads, arows, 1}, {32, 1, 1});
        }
      }
    }));
  }
  if (wanted("attention")) {
    // The first 2 stands for keys and values, the second for the bytes of a half: 2 * 4096 * 2 *
    // 256 * 2 * 16 = 128 MiB a step.
    const double t = median(ts), bytes = 2.0 * kCtx * kKvh * kHd * 2 * arows, gbs = bytes / t / 1e9,
                 r = gbs / median(reads);
    met += r >= 0.50;
    ++total;
    std::printf("\n%-34s %10s %8s %8s\n%-34s %10.1f %8.1f %7.2f%s\n", "attention decode", "us", "GB/s", "/read",
                ("16 x 4096 positions, " + std::to_string(splits) + " splits").c_str(), t * 1e6, gbs, r,
                r >= 0.50 ? " " : "*");
  }

  // --- 512-row chunked recurrence against the layer's 512-row products ---------------
  const u32 rows = 512, chunks = rows / 16;
  // `scratch` has two parts, and f is the length of the first in floats: 32 * 16 * 4096 =
  // 2,097,152. Both kernels receive it in `cblock`, so the allocation and this value must change
  // together.
  const u32 f = chunks * kKh * 4096;
  const metal::GBuf scratch = ctx.alloc((u64{f} + u64{chunks} * kVh * 1296) * 4);
  const metal::GBuf one_seg = ctx.alloc(16);
  {
    auto* s = one_seg.ptr<std::int32_t>();
    // The same record layout as in decode, here slot 0 from row 0 with all 512 rows.
    s[0] = 0, s[1] = 0, s[2] = static_cast<std::int32_t>(rows), s[3] = 0;
  }
  const u32 cblock[5] = {kKh, kVh, kC, chunks, f};
  struct Mat {
    metal::GBuf w, s, b;
    u32 N, K;
  };
  std::vector<Mat> mats;
  // In the order qkv, z, a, b, out_proj, each as N by K.
  for (const auto& [N, K] : std::vector<std::pair<u32, u32>>{{kC, kHidden}, {kVh * kD, kHidden}, {kVh, kHidden},
                                                            {kVh, kHidden}, {kHidden, kVh * kD}}) {
    // Half a byte for each element in the first buffer, and one 16-bit value for every 64 elements
    // in the other two. For 6144 by 1024 that is 3 MiB and 98,304 values each.
    Mat m{ctx.alloc(u64{N} * K / 2), ctx.alloc(u64{N} * K / 32), ctx.alloc(u64{N} * K / 32), N, K};
    for (u64 i = 0; i < u64{N} * K / 64; ++i) m.s.ptr<std::uint16_t>()[i] = 0x3c23, m.b.ptr<std::uint16_t>()[i] = 0xbda3;
    mats.push_back(m);
  }
  // The products share x and y, so x is sized for the largest K (2048) and y for the largest N
  // (6144).
  const metal::GBuf x = filled(ctx, u64{rows} * 2048, 1.0f, 8), y = ctx.alloc(u64{rows} * kC * 4);
  std::vector<double> tc, tp;
  for (int run = 0; run < runs && wanted("chunked"); ++run) {
    tc.push_back(timed(ctx, 2, [&](gpu::ComputeEncoder* e, int) {
      e->set_compute_pipeline_state(ctx.pipe("gdn_prepare"));
      bind(e, E, 0), bind(e, a, 1), bind(e, b, 2), bind(e, a_log, 3), bind(e, dt, 4), bind(e, one_seg, 5);
      e->set_bytes(cblock, sizeof cblock, 6);
      bind(e, scratch, 7);
      e->dispatch_threadgroups({kVh, chunks, 1}, {128, 1, 1});
      // `gdn_chunk_s4` uses the scratch that `gdn_prepare` fills, so the two must not overlap.
      e->memory_barrier(gpu::BarrierScope::kBuffers);
      e->set_compute_pipeline_state(ctx.pipe("gdn_chunk_s4"));
      bind(e, E, 0), bind(e, state, 1), bind(e, F, 2), bind(e, one_seg, 3);
      e->set_bytes(cblock, sizeof cblock, 4);
      bind(e, scratch, 5);
      e->dispatch_threadgroups({kVh * 4, 1, 1}, {128, 1, 1});
    }));
    tp.push_back(timed(ctx, 1, [&](gpu::ComputeEncoder* e, int) {
      for (const Mat& m : mats) {
        e->set_compute_pipeline_state(ctx.pipe("qmm4"));
        bind(e, m.w, 0), bind(e, m.s, 1), bind(e, m.b, 2), bind(e, x, 3), bind(e, y, 4);
        const u32 k[7] = {m.K, m.N, rows, m.K, m.N, 0, 0};
        e->set_bytes(k, sizeof k, 5);
        bind(e, y, 6);
        // Rounded up so that the matrices with N = 16 still get one group; N = 6144 gets 192, each
        // times 16 groups of rows.
        e->dispatch_threadgroups({(m.N + 31) / 32, rows / 32, 1}, {128, 1, 1});
      }
    }));
  }
  if (wanted("chunked")) {
    // `timed` already divides by its repetitions, so two of one and one of the other compare
    // directly. Here lower is better, unlike the bandwidth shares.
    const double r = median(tc) / median(tp);
    met += r <= 0.10;
    ++total;
    std::printf("\n512-row chunked recurrence %.3f ms, the layer's products %.2f ms: %.3f%s (target <= 0.10)\n",
                median(tc) * 1e3, median(tp) * 1e3, r, r <= 0.10 ? "" : " *");
  }
  // A full run has four figures: two for DeltaNet, one for attention and one for the chunked
  // recurrence. A miss is only printed; the exit status stays 0.
  std::printf("path %s: %d of %d figures meet their targets (* marks a miss)\n", isa.c_str(), met, total);
  return 0;
}
