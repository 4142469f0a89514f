// brenlow2_passes_bench.cpp: bench_brenlow2_passes, Brenlow 2 passes over a
// random-weight Brenlow-2-Mini-shaped pack (hidden 2304, 24 layers, core
// 6..17 twice, 64 experts of 8 per token), against the machine probe's read
// bandwidth measured right before each timed section (machine_probe.h).
//
//   decode at 1 sequence: the bytes one step reads (every visit's dense
//   weights and its 8 chosen experts, the unembedding) per second, as a share
//   of read bandwidth                                   target >= 0.40
//   decode at 8 sequences: tokens/s, and the ratio to 1 sequence
//                                                       target >= 3
//   prefill: one pass of 1,024 rows, rows/s
//   31 and 32 rows (the switch to the tiled kernels): ms per row of each,
//   and their ratio                          target 32 / 31 <= 1.10
//
//   bench_brenlow2_passes [--dir DIR] [--layers N] [--steps N] [--kernels PATH] [--decode]
//
// --decode stops after the decode figures (no prefill, no 31/32 rows).
// DIR defaults to <build>/model-fixtures/brenlow2-mini (the load benchmark's
// folder; reused when present). --layers writes a shorter model of the same
// widths (core 1 .. N - 2, twice when that reaches past layer 12).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/machine_probe.h"
#include "bench/sparse_model.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/brenlow2.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "platform/gpu/kernel_pool.h"

using namespace kelvo;
using Plan = metal::PassPlanT<metal::GBuf>;

namespace {

constexpr int kSlots = 8, kPrompt = 16;

// Slots 0 .. seqs - 1 each at `length` positions fed by one row; every row
// an output into its slot's row.
Plan decode_plan(int seqs, int length, int vocab) {
  Plan p;
  for (int s = 0; s < seqs; ++s) {
    p.tokens.push_back((length * 7919 + s * 104729 + 17) % vocab);
    p.slots.push_back(s);
    p.positions.push_back(length);
    p.segments.push_back({s, s, 1, length});
    p.out_rows.push_back(s);
    p.out_slots.push_back(s);
  }
  return p;
}

// `rows` rows of one slot from position 0, the last one an output.
Plan prefill_plan(int slot, int rows, int vocab) {
  Plan p;
  for (int i = 0; i < rows; ++i) {
    p.tokens.push_back((i * 7919 + slot * 31 + 5) % vocab);
    p.slots.push_back(slot);
    p.positions.push_back(i);
  }
  p.segments.push_back({slot, 0, rows, 0});
  p.out_rows.push_back(rows - 1);
  p.out_slots.push_back(slot);
  return p;
}

// The bytes a 1-sequence decode step reads: per visit its layer's tensors
// except the experts, plus `per_token` experts' share of the expert tensors;
// the unembedding and the final norm and query once.
double step_bytes(SafeTensors& st, const Brenlow2Config& c) {
  std::vector<double> dense(static_cast<std::size_t>(c.num_hidden_layers), 0.0),
      experts(static_cast<std::size_t>(c.num_hidden_layers), 0.0);
  double head = 0;
  for (const auto& [name, t] : st.tensors()) {
    if (!name.starts_with("model.llm.")) continue;
    if (name.starts_with("model.llm.unembed") || name == "model.llm.norm.weight" ||
        name == "model.llm.attn_res.output_query") {
      head += static_cast<double>(t.nbytes);
    }
    if (!name.starts_with("model.llm.layers.")) continue;
    const int layer = std::atoi(name.c_str() + std::strlen("model.llm.layers."));
    auto& into = name.find(".mlp.experts.") != std::string::npos ? experts : dense;
    into[static_cast<std::size_t>(layer)] += static_cast<double>(t.nbytes);
  }
  double bytes = head;
  const double share = static_cast<double>(c.num_experts_per_tok) / c.n_routed_experts;
  for (const int l : c.visits) bytes += dense[static_cast<std::size_t>(l)] + share * experts[static_cast<std::size_t>(l)];
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string dir, kernels;
  int layers = 24, steps = 16;
  bool decode_only = false;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--dir") == 0 && more) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--layers") == 0 && more) {
      layers = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--steps") == 0 && more) {
      steps = std::max(2, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--kernels") == 0 && more) {
      kernels = argv[++i];
    } else if (std::strcmp(argv[i], "--decode") == 0) {
      decode_only = true;
    } else {
      std::fprintf(stderr,
                   "usage: bench_brenlow2_passes [--dir DIR] [--layers N] [--steps N] [--kernels PATH] [--decode]\n");
      return 2;
    }
  }
  const fixtures::Brenlow2Spec shape = fixtures::brenlow2_mini(layers);
  if (dir.empty()) {
    dir = KELVO_BENCH_BUILD_DIR "/model-fixtures/brenlow2-mini";
    if (shape.layers != 24) {
      // Two appends: g++ 12 warns (a false -Wrestrict) on "-" + to_string.
      dir += '-';
      dir += std::to_string(shape.layers);
    }
  }
  if (!std::filesystem::exists(dir + "/model.safetensors")) {
    const auto t0 = std::chrono::steady_clock::now();
    fixtures::write_brenlow2_folder(dir, shape);
    std::printf("wrote %s in %.1f s\n", dir.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const json::Value config = fixtures::brenlow2_config(shape);
  metal::MetalCtx ctx(metal::find_metallib(kernels));
  Brenlow2 model(ctx, dir, config, 0);
  model.warm_weights();
  model.allocate(kSlots, 2048, Brenlow2::pass_rows());
  const Brenlow2Config& c = model.config;
  const int V = c.unpadded_vocab_size;
  const double bytes = step_bytes(model.weights(), c);
  std::printf("Brenlow 2 (%d layers, %zu visits, %d experts of %d per token), weights %.2f GB, a 1-sequence "
              "step reads %.2f GB; load %s\n",
              c.num_hidden_layers, c.visits.size(), c.n_routed_experts, c.num_experts_per_tok,
              static_cast<double>(model.weight_bytes()) / 1e9, bytes / 1e9, bench::load_average().c_str());
  bench::MachineProbe probe(ctx.device->pool(), ctx.library->isa());

  // Decode at 1 and 8 sequences: each slot fed a prompt first.
  double rate[2] = {0, 0};
  for (const int seqs : {1, 8}) {
    for (int s = 0; s < seqs; ++s) {
      model.reset_slot(s);
      model.run(prefill_plan(s, kPrompt, V));
    }
    const bench::ProbeFigures f = probe.measure(5);
    bench::print_probe(f, stdout);
    std::vector<double> seconds;
    for (int i = 0; i < steps; ++i) seconds.push_back(model.run(decode_plan(seqs, kPrompt + i, V)));
    const double step = bench::median(seconds);
    const double tokens = seqs / step;
    rate[seqs == 8] = tokens;
    if (seqs == 1) {
      const double share = bytes / step / 1e9 / f.read.median;
      std::printf("decode 1 sequence: %.2f tokens/s, %.1f GB/s = %.2f of read bandwidth (target >= 0.40): %s\n",
                  tokens, bytes / step / 1e9, share, share >= 0.40 ? "met" : "MISSED");
    } else {
      const double ratio = rate[1] / rate[0];
      std::printf("decode 8 sequences: %.2f tokens/s, %.2f x 1 sequence (target >= 3): %s\n", tokens, ratio,
                  ratio >= 3 ? "met" : "MISSED");
    }
  }

  // Prefill of 1,024 rows, and 31 against 32 rows.
  if (!decode_only) {
    const bench::ProbeFigures f = probe.measure(5);
    bench::print_probe(f, stdout);
    model.reset_slot(0);
    const double s = model.run(prefill_plan(0, 1024, V));
    std::printf("prefill 1024 rows: %.3f s, %.1f rows/s\n", s, 1024 / s);
    double per_row[2] = {0, 0};
    for (const int rows : {31, 32}) {
      std::vector<double> seconds;
      for (int i = 0; i < 5; ++i) {
        model.reset_slot(1);
        seconds.push_back(model.run(prefill_plan(1, rows, V)));
      }
      per_row[rows == 32] = bench::median(seconds) / rows;
      std::printf("%d rows: %.2f ms per row\n", rows, per_row[rows == 32] * 1000);
    }
    const double jump = per_row[1] / per_row[0];
    std::printf("32 / 31 rows per row: %.3f (target <= 1.10): %s\n", jump, jump <= 1.10 ? "met" : "MISSED");
  }
  return 0;
}
