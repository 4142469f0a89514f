// slot_state_bench.cpp: bench_slot_state, a slot's snapshot and a chain
// rollback of the random-shape Qwen3.5 0.8B model (4-bit, tied, real shapes,
// a sparse temporary folder) against references measured in the same run.
//
// Figures, on all kernel threads and on 2:
//   save + restore of one slot with its output row (save_state refilling a
//   snapshot, restore_state), against copying the snapshot's bytes twice at
//   the probe's copy bandwidth (machine_probe.h: bytes read + written, so
//   twice is 4 x the bytes)                                  target <= 3x
//   a chain rollback keeping all 8 rows of an 8-row verification (the
//   replay of every DeltaNet layer from its tapes, applied by flush),
//   against that verification pass                          target <= 0.25
// Medians over KELVO_BENCH_RUNS repetitions (default 15) after one untimed
// repetition each; the probe is taken right before the snapshot section.
//
// Usage: bench_slot_state [kernel library path]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/machine_probe.h"
#include "bench/sparse_model.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/qwen35.h"
#include "platform/gpu/kernel_pool.h"

using namespace kelvo;
using u64 = std::uint64_t;
using Plan = metal::PassPlanT<metal::GBuf>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPrompt = 128, kChain = 8, kTokens = 256;

Plan rows_of(int slot, int start, int count) {
  Plan p;
  p.segments.push_back({slot, 0, count, start});
  for (int i = 0; i < count; ++i) {
    p.tokens.push_back((start + i) * 7919 % 240000 + 17);
    p.slots.push_back(slot);
    p.positions.push_back(start + i);
  }
  p.out_rows.push_back(count - 1);
  p.out_slots.push_back(slot);
  return p;
}

template <typename F>
double seconds_of(F f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string lib = metal::find_metallib(argc > 1 ? argv[1] : "");
  const char* runs_text = std::getenv("KELVO_BENCH_RUNS");
  const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 15;
  std::printf("bench_slot_state: load average %s; %d repetitions (medians)\n", bench::load_average().c_str(), runs);
  bench::SparseModel model;
  bench::write_sparse_0_8b(model);
  int met = 0, total = 0;
  const auto mark = [&](bool ok) {
    ++total;
    met += ok;
    return ok ? " " : "*";
  };

  for (unsigned threads : {0u, 2u}) {
    gpu::DeviceOptions options;
    options.pool_threads = threads;
    metal::MetalCtx ctx(lib, gpu::Device::create(options));
    Qwen35 q(ctx, model.dir.path(), model.config, 0);
    q.allocate(2, kTokens, kPrompt);
    q.warm_weights();
    q.run(rows_of(0, 0, kPrompt));
    const double snapshot_bytes = static_cast<double>(q.saved_bytes(true));
    std::printf("\n0.8B, %u kernel threads, path %s: a snapshot with outputs holds %.1f MB\n",
                ctx.device->pool().size(), ctx.library->isa().c_str(), snapshot_bytes / 1e6);
    bench::MachineProbe probe(ctx.device->pool(), ctx.library->isa(), 512ull << 20);
    probe.measure(1);

    // Snapshots.
    const bench::ProbeFigures f = probe.measure(3);
    std::shared_ptr<TextModel::SavedState> snap;
    std::vector<double> saves, restores;
    for (int i = -1; i < runs; ++i) {
      const double s = seconds_of([&] { snap = q.save_state(0, true, snap); });
      const double r = seconds_of([&] { q.restore_state(0, *snap); });
      if (i < 0) continue;
      saves.push_back(s);
      restores.push_back(r);
    }
    const double save = bench::median(saves), restore = bench::median(restores);
    const double reference = 4 * snapshot_bytes / (f.copy.median * 1e9);
    const double ratio = (save + restore) / reference;
    std::printf("save %.2f ms + restore %.2f ms = %.2fx two copies of the snapshot (%.2f ms at the probe's "
                "copy %.1f GB/s); target <= 3x%s\n",
                save * 1e3, restore * 1e3, ratio, reference * 1e3, f.copy.median, mark(ratio <= 3.0));

    // A chain rollback of all 8 rows against the 8-row verification.
    std::vector<double> verifies, rollbacks;
    for (int i = -1; i < runs; ++i) {
      Plan verify = rows_of(0, kPrompt, kChain);
      verify.snapshot = 0;
      verify.tape = true;
      const double v = seconds_of([&] { q.run(verify); });
      const double r = seconds_of([&] {
        q.rollback(0, kPrompt, kChain);
        q.flush();
      });
      if (i < 0) continue;
      verifies.push_back(v);
      rollbacks.push_back(r);
    }
    const double v = bench::median(verifies), r = bench::median(rollbacks), share = r / v;
    std::printf("8-row chain rollback %.2f ms = %.3f of the 8-row verification pass (%.2f ms); target <= 0.25%s\n",
                r * 1e3, share, v * 1e3, mark(share <= 0.25));
  }
  std::printf("\nload average %s; %d of %d figures at target (* below)\n", bench::load_average().c_str(), met, total);
  return 0;
}
