// model_bench.cpp: bench_model, whole passes of random-shape Qwen3.5 0.8B and
// 2B models (4-bit, tied, real shapes) against the machine probe measured in
// the same run (machine_probe.h), on all kernel threads and on 2.
//
// Figures per shape and thread count:
//   decode, 1 sequence after a 128-token prompt: the bytes a step moves
//   (weight_bytes once, 2 x recurrent_bytes_per_seq, the keys and values
//   read up to the step's position) per second, as a share of the probe's
//   read bandwidth                                            target >= 0.55
//   decode, 8 sequences in one pass (each after its own 128-token prompt):
//   weights once plus each sequence's state, keys and values per second, as
//   a share of read bandwidth; the aggregate tokens/s is printed beside the
//   1-sequence rate                                            target >= 0.45
//   prefill, one 512-token pass: 2 x the layers' matrix weights (head
//   excluded) x tokens/s, as a share of the probe's FMA peak   target >= 0.40
// The folder is written sparse (the weight files' data are holes, so every
// weight reads as zero) into a temporary folder removed at the end: the
// kernels' work and bytes do not depend on the values. Decode figures are
// medians over KELVO_BENCH_STEPS steps (default 16), prefill over
// KELVO_BENCH_RUNS passes (default 3), after one untimed pass each; the
// probe is taken right before each timed section.
//
// Usage: bench_model [kernel library path]
// Environment: KELVO_BENCH_QUICK (only the 0.8B shape), KELVO_BENCH_STEPS,
// KELVO_BENCH_RUNS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/decode_bytes.h"
#include "bench/machine_probe.h"
#include "bench/segment_plans.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/qwen35.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/json/json.h"
#include "platform/gpu/kernel_pool.h"

using namespace kelvo;
using u64 = std::uint64_t;
using Plan = metal::PassPlanT<metal::GBuf>;

namespace {

constexpr int kPrompt = 128, kEight = 8, kPrefill = 512;
constexpr int kSlots = 1 + kEight;  // slot 0: the single sequence and the prefill; 1..8: the eight
constexpr int kTokens = 640;

using bench::Seg;

// One pass of the segments' rows.
Plan plan_of(const std::vector<Seg>& segs) { return bench::plan_of(segs, 240000); }

double wall_seconds(Qwen35& q, const Plan& p) {
  const auto t0 = std::chrono::steady_clock::now();
  q.run(p);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : fallback;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Shape {
  const char* name;
  fixtures::ModelSpec folder;
};

// The layers' matrix weights (N x K of every quantised matrix under
// "layers."; the embedding, which is also the head, excluded).
double layer_matrix_weights(const fixtures::WrittenModel& w, int bits) {
  double n = 0;
  for (const fixtures::WrittenTensor& t : w.tensors) {
    const bool codes = t.dtype == "U32" && t.shape.size() == 2 && t.name.size() > 7 &&
                       t.name.compare(t.name.size() - 7, 7, ".weight") == 0;
    if (codes && t.name.find("layers.") != std::string::npos)
      n += static_cast<double>(t.shape[0]) * static_cast<double>(t.shape[1]) * 32.0 / bits;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string lib = metal::find_metallib(argc > 1 ? argv[1] : "");
  const int steps = env_int("KELVO_BENCH_STEPS", 16), runs = env_int("KELVO_BENCH_RUNS", 3);
  std::vector<Shape> shapes = {{"0.8B", fixtures::qwen35_0_8b()}};
  if (!std::getenv("KELVO_BENCH_QUICK")) shapes.push_back({"2B", fixtures::qwen35_2b()});
  std::printf("bench_model: load average %s; %d decode steps, %d prefill passes (medians)\n",
              load_average().c_str(), steps, runs);
  int met = 0, total = 0;
  const auto mark = [&](double ratio, double target) {
    ++total;
    met += ratio >= target;
    return ratio >= target ? " " : "*";
  };

  for (Shape& shape : shapes) {
    shape.folder.tokenizer = fixtures::TokenizerKind::kNone;
    fixtures::TempDir dir;
    const fixtures::WrittenModel written = fixtures::write_sparse_model_folder(dir.path(), shape.folder);
    std::ifstream in(dir.file("config.json"));
    std::stringstream text;
    text << in.rdbuf();
    json::Value config;
    if (!json::parse(text.str(), config)) throw std::runtime_error("unreadable config.json");
    const double matrix = layer_matrix_weights(written, shape.folder.bits);

    for (unsigned threads : {0u, 2u}) {
      gpu::DeviceOptions options;
      options.pool_threads = threads;
      metal::MetalCtx ctx(lib, gpu::Device::create(options));
      Qwen35 q(ctx, dir.path(), config, 0);
      q.allocate(kSlots, kTokens, kPrefill);
      q.warm_weights();
      const u64 weights = q.weight_bytes(), state = 2 * Qwen35::recurrent_bytes_per_seq(q.config),
                kv = Qwen35::kv_bytes_per_token(q.config);
      std::printf("\n%s, %u kernel threads, path %s: weights %.1f MB, layer matrices %.1f M weights, "
                  "2 x state %.1f MB/seq, keys+values %.1f KB/token\n",
                  shape.name, ctx.device->pool().size(), ctx.library->isa().c_str(), weights / 1e6, matrix / 1e6,
                  state / 1e6, kv / 1e3);
      bench::MachineProbe probe(ctx.device->pool(), ctx.library->isa(), 512ull << 20);
      probe.measure(1);

      // The prompts: slot 0 in one pass, the eight in passes of four.
      q.run(plan_of({{0, kPrompt, 0}}));
      for (int s = 1; s <= kEight; s += 4)
        q.run(plan_of({{s, kPrompt, 0}, {s + 1, kPrompt, 0}, {s + 2, kPrompt, 0}, {s + 3, kPrompt, 0}}));

      // Decode: the bytes of a step at `pos` (its keys and values up to pos).
      const auto step_bytes = [&](int seqs, int pos) { return bench::decode_step_bytes(weights, q.config, seqs, pos); };
      std::printf("%-26s %9s %9s %8s %7s %7s\n", "", "ms/step", "tokens/s", "GB/s", "/read", "target");
      double one_rate = 0;
      for (int seqs : {1, kEight}) {
        const bench::ProbeFigures f = probe.measure(3);
        std::vector<double> ms, gbs;
        const int first = kPrompt;
        for (int i = -1; i < steps; ++i) {
          const int pos = first + i + 1;
          std::vector<Seg> segs;
          if (seqs == 1) segs.push_back({0, 1, pos});
          else for (int s = 1; s <= kEight; ++s) segs.push_back({s, 1, pos});
          const double t = wall_seconds(q, plan_of(segs));
          if (i < 0) continue;  // warm-up
          ms.push_back(t * 1e3);
          gbs.push_back(step_bytes(seqs, pos) / t / 1e9);
        }
        const double m = median(ms), g = median(gbs), r = g / f.read.median, rate = seqs * 1e3 / m;
        const double target = seqs == 1 ? 0.55 : 0.45;
        if (seqs == 1) one_rate = rate;
        std::printf("%-26s %9.2f %9.1f %8.1f %7.2f %6.2f%s", (std::to_string(seqs) + " sequence(s) decode").c_str(),
                    m, rate, g, r, target, mark(r, target));
        if (seqs > 1) std::printf("  (%.2fx the 1-sequence %.1f tokens/s)", rate / one_rate, one_rate);
        std::printf("   probe read %.1f GB/s\n", f.read.median);
      }

      // Prefill: one 512-token pass of slot 0.
      const bench::ProbeFigures f = probe.measure(3);
      q.run(plan_of({{0, kPrefill, 0}}));
      std::vector<double> secs;
      for (int i = 0; i < runs; ++i) secs.push_back(wall_seconds(q, plan_of({{0, kPrefill, 0}})));
      const double s = median(secs), tps = kPrefill / s, gflops = 2 * matrix * tps / 1e9, r = gflops / f.fma.median;
      std::printf("%-26s %9s %9s %8s %7s %7s\n", "", "ms/pass", "tokens/s", "GFLOP/s", "/fma", "target");
      std::printf("%-26s %9.1f %9.1f %8.1f %7.2f %6.2f%s   probe fma %.1f GFLOP/s\n", "512-token prefill", s * 1e3,
                  tps, gflops, r, 0.40, mark(r, 0.40), f.fma.median);
    }
  }
  std::printf("\nload average %s; %d of %d figures at target (* below)\n", load_average().c_str(), met, total);
  return 0;
}
