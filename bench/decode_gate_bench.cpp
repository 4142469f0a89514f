// decode_gate_bench.cpp: bench_decode_gate, single-sequence greedy decode of
// the random-shape Qwen3.5 0.8B model (4-bit, tied, real shapes, a sparse
// temporary folder) through Qwen35::run_step with the decode-gate switch
// forced on, against the same steps with it off, in the same run and on the
// same model.
//
// Figures, on all kernel threads and on 2 (no target: the switch stays off
// in this build, and this device has no launch latency to hide):
//   tokens per second of KELVO_BENCH_STEPS greedy steps (default 48) after a
//   128-token prompt, on against off
//   the median publish-to-logits time of a step that used its armed pass
//   (open the gate, wait, copy the logits row) against the median plain step
//
// Usage: bench_decode_gate [kernel library path]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/sparse_model.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/qwen35.h"
#include "platform/gpu/kernel_pool.h"

using namespace kelvo;
using Plan = metal::PassPlanT<metal::GBuf>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPrompt = 128;

Plan rows_of(int slot, int start, const std::vector<int>& tokens) {
  Plan p;
  const int n = static_cast<int>(tokens.size());
  p.segments.push_back({slot, 0, n, start});
  for (int i = 0; i < n; ++i) {
    p.tokens.push_back(tokens[static_cast<std::size_t>(i)]);
    p.slots.push_back(slot);
    p.positions.push_back(start + i);
  }
  p.out_rows.push_back(n - 1);
  p.out_slots.push_back(slot);
  return p;
}

int greedy(const Qwen35& q, int row) {
  const float* l = q.logits(row);
  return static_cast<int>(std::max_element(l, l + q.config.vocab_size) - l);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string lib = metal::find_metallib(argc > 1 ? argv[1] : "");
  const char* steps_text = std::getenv("KELVO_BENCH_STEPS");
  const int steps = steps_text ? std::max(4, std::atoi(steps_text)) : 48;
  std::printf("bench_decode_gate: load average %s; %d greedy steps\n", bench::load_average().c_str(), steps);
  bench::SparseModel model;
  bench::write_sparse_0_8b(model);
  std::vector<int> prompt;
  for (int i = 0; i < kPrompt; ++i) prompt.push_back(i * 7919 % 240000 + 17);

  for (unsigned threads : {0u, 2u}) {
    gpu::DeviceOptions options;
    options.pool_threads = threads;
    metal::MetalCtx ctx(lib, gpu::Device::create(options));
    Qwen35 q(ctx, model.dir.path(), model.config, 0);
    q.allocate(2, kPrompt + steps + 8, kPrompt);
    q.warm_weights();
    std::printf("\n0.8B, %u kernel threads, path %s\n", ctx.device->pool().size(), ctx.library->isa().c_str());
    double rate[2] = {0, 0};
    std::vector<double> plain_ms, opened_ms;
    for (int on = 0; on < 2; ++on) {
      q.switch_override = [on](Qwen35::Switches& s) { s.decode_gate = on != 0; };
      const int slot = on;
      q.run(rows_of(slot, 0, prompt));
      q.run_step(rows_of(slot, kPrompt, {greedy(q, slot)}), true);  // untimed: the first eligible step
      const Clock::time_point t0 = Clock::now();
      for (int i = 1; i <= steps; ++i) {
        const bool armed = q.armed_slot() == slot && q.armed_position() == kPrompt + i;
        const Clock::time_point s0 = Clock::now();
        q.run_step(rows_of(slot, kPrompt + i, {greedy(q, slot)}), true);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
        (armed ? opened_ms : plain_ms).push_back(ms);
      }
      rate[on] = steps / std::chrono::duration<double>(Clock::now() - t0).count();
      q.flush();  // releases the last armed step
    }
    std::printf("greedy decode: %.1f tokens/s with the gate against %.1f without (%.2fx)\n", rate[1], rate[0],
                rate[1] / rate[0]);
    std::printf("publish to logits %.2f ms (%zu steps) against a plain step %.2f ms (%zu steps): %.3f\n",
                bench::median(opened_ms), opened_ms.size(), bench::median(plain_ms), plain_ms.size(),
                bench::median(opened_ms) / bench::median(plain_ms));
  }
  std::printf("\nload average %s\n", bench::load_average().c_str());
  return 0;
}
