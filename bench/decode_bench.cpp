// decode_bench.cpp: bench_decode, the engine's feed and greedy decode over
// random-weight 4-bit checkpoints of the Qwen3.5 0.8B and 2B shapes (the
// fixture writer's folders in <build>/model-fixtures, the Qwen3 tokenizer),
// without a drafter, against the machine probe's read bandwidth measured
// right before each timed run (machine_probe.h).
//
// One run: each of S sequences (S = 1 or 8, alternating, five runs each) is
// fed its own 128-token prompt in one feed, then all are stepped together 64
// times at temperature 0. Figures per S, medians over the five runs:
//   decode: the bytes a step moves as bench_model counts them
//   (decode_bytes.h) per second, as a share of read bandwidth
//                                     target >= 0.55 at 1, >= 0.45 at 8
//   tokens/s (all sequences), and at 8 the ratio to the 1-sequence rate
//   prefill tokens/s (S x 128 over the feed's wall time)
//   host time per step: (step_seconds - gpu_seconds) of the decode over its
//   steps, as a share of the step's wall time           target <= 0.03
// The 2B shape is printed against the same targets.
// Then, at 1 sequence, the same 64 tokens through step_draft with an oracle
// draft (the next 7 tokens of the plain run's greedy continuation): tokens
// per verification pass and tokens/s beside the plain rate of the same run
// (target: 8-row verification pass <= 1.5 x a 1-row decode pass, so seven
// accepted drafts give >= 4 x plain decode); the pass's time in plain steps
// is printed against the first form.
//
// Then 4 sequences through trees, on the 0.8B shape written sparse with a
// clear margin (every token is followed by token 40) and a block drafter that
// proposes 40 at every mask row, so every draft is right: each batch step
// shares the pass's 8 rows as trees of 2 nodes; tokens per verification pass
// (at most 8) and tokens/s beside plain decode of 4 sequences without
// drafting slots on the same engine, alternating, medians.
//
// Usage: bench_decode [kernel library path]
// Environment: KELVO_BENCH_QUICK (only the 0.8B shape), KELVO_BENCH_RUNS
// (runs per sequence count, default 5).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/decode_bytes.h"
#include "bench/machine_probe.h"
#include "bench/sparse_model.h"
#include "engine/metal/loading.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/testing/clear_margin.h"
#include "engine/models/testing/drafter_folder.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/json/json.h"
#include "platform/gpu/kernel_pool.h"

using namespace kelvo;
using bench::load_average;
using bench::median;

namespace {

constexpr int kPrompt = 128, kSteps = 64, kMost = 8;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

Qwen35Config config_of(const std::string& dir) {
  std::ifstream in(dir + "/config.json");
  std::stringstream text;
  text << in.rdbuf();
  json::Value config;
  if (!json::parse(text.str(), config)) throw std::runtime_error("unreadable config.json in " + dir);
  return Qwen35Config::from_json(config);
}

// A prompt of its own for sequence k: ids spread over the vocabulary.
std::vector<std::int32_t> prompt_of(int k, std::int32_t vocab) {
  std::vector<std::int32_t> t;
  for (int i = 0; i < kPrompt; ++i) t.push_back(static_cast<std::int32_t>((i * 7919L + k * 104729L + 17) % vocab));
  return t;
}

struct RunFigures {
  double decode_seconds = 0, bytes = 0, prefill_seconds = 0, host_seconds = 0;
};

// One run of `seqs` sequences; the sequences are released at the end.
// `continuation` receives the first sequence's greedy tokens.
RunFigures run_once(Engine& e, const Qwen35Config& c, int seqs, std::vector<std::int32_t>* continuation = nullptr) {
  Sampling greedy;
  greedy.temperature = 0;
  std::vector<std::int32_t> ids;
  std::vector<Engine::Feed> feeds;
  for (int k = 0; k < seqs; ++k) {
    ids.push_back(e.create());
    feeds.push_back({ids.back(), prompt_of(k, e.model().vocab_size)});
  }
  RunFigures f;
  auto t0 = std::chrono::steady_clock::now();
  if (!e.feed(feeds)) throw std::runtime_error("the feed was interrupted");
  f.prefill_seconds = seconds_since(t0);
  std::vector<StepRequest> q;
  for (std::int32_t id : ids) q.push_back({id, greedy, 1});
  const EngineStats before = e.stats();
  t0 = std::chrono::steady_clock::now();
  for (int s = 0; s < kSteps; ++s) {
    const std::vector<TokenEvent> ev = e.step(q);
    if (continuation != nullptr) continuation->push_back(ev.at(0).token);
    f.bytes += bench::decode_step_bytes(static_cast<std::uint64_t>(e.model().weight_bytes), c, seqs, kPrompt + s);
  }
  f.decode_seconds = seconds_since(t0);
  const EngineStats after = e.stats();
  f.host_seconds = (after.step_seconds - before.step_seconds) - (after.gpu_seconds - before.gpu_seconds);
  for (std::int32_t id : ids) e.release(id);
  return f;
}

// One sequence decoding the same kSteps tokens with the continuation as
// oracle drafts: {seconds, verification passes}.
std::pair<double, std::int64_t> oracle_run(Engine& e, const std::vector<std::int32_t>& continuation) {
  Sampling greedy;
  greedy.temperature = 0;
  const std::int32_t id = e.create();
  if (!e.feed(id, prompt_of(0, e.model().vocab_size))) throw std::runtime_error("the feed was interrupted");
  const std::int64_t passes = e.stats().verify_passes;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < continuation.size();) {
    const std::size_t from = std::min(continuation.size(), done + 1), to = std::min(continuation.size(), done + 8);
    const std::vector<std::int32_t> drafts(continuation.begin() + static_cast<std::ptrdiff_t>(from),
                                           continuation.begin() + static_cast<std::ptrdiff_t>(to));
    done += e.step_draft(id, greedy, drafts).size();
  }
  const double seconds = seconds_since(t0);
  const std::int64_t verified = e.stats().verify_passes - passes;
  e.release(id);
  return {seconds, verified};
}

// The 0.8B shape written sparse (every weight reads as zero, so every
// layer's output is zero and the head reads the last token's embedding)
// with embeddings u + small noise over the 16 groups of 64 columns (u = 1
// on the first eight), row 40 = 3u, final norm weight 1 and the tied head:
// every token is followed by 40. Its "dflash" drafter has zero output
// projections, so its mask rows score the mask token's embedding: 40.
void write_agreeing_0_8b(const std::string& dir) {
  const fixtures::ModelSpec shape = fixtures::qwen35_0_8b();
  fixtures::write_sparse_model_folder(dir, shape);
  fixtures::set_group_matrix(dir, shape.prefix + "embed_tokens", [](int r, int g) {
    const float u = g < 8 ? 1.0f : 0.0f;
    return r == 40 ? 3 * u : u + 0.1f * static_cast<float>(((r * 37 + g * 11) % 17) - 8) / 8.0f;
  });
  fixtures::set_bf16_tensor(dir, shape.prefix + "norm.weight", 1.0f);
  fixtures::DrafterSpec d = fixtures::drafter_0_8b();
  fixtures::zero_drafter_outputs(d);
  fixtures::write_drafter_folder(dir + "/dflash", d);
}

struct TreeFigures {
  double plain_rate = 0, tree_rate = 0, per_pass = 0;
};

// 4 sequences fed their prompts, with drafting slots or without.
std::vector<std::int32_t> fed_sequences(Engine& e, bool drafting) {
  std::vector<std::int32_t> ids;
  std::vector<Engine::Feed> feeds;
  for (int k = 0; k < 4; ++k) {
    ids.push_back(e.create());
    if (!drafting) e.end_speculation(ids.back());
    if (drafting && !e.can_speculate(ids.back())) throw std::runtime_error("a sequence got no drafting slot");
    feeds.push_back({ids.back(), prompt_of(k, e.model().vocab_size)});
  }
  if (!e.feed(feeds)) throw std::runtime_error("the feed was interrupted");
  return ids;
}

// kSteps tokens for each of 4 sequences: plain steps, then batch
// speculative steps (trees).
TreeFigures tree_run(Engine& e) {
  Sampling greedy;
  greedy.temperature = 0;
  TreeFigures f;
  std::vector<std::int32_t> ids = fed_sequences(e, false);
  std::vector<StepRequest> q;
  for (std::int32_t id : ids) q.push_back({id, greedy, 0});
  auto t0 = std::chrono::steady_clock::now();
  for (int s = 0; s < kSteps; ++s) e.step(q);
  f.plain_rate = 4.0 * kSteps / seconds_since(t0);
  for (std::int32_t id : ids) e.release(id);

  ids = fed_sequences(e, true);
  q.clear();
  for (std::int32_t id : ids) q.push_back({id, greedy, 0});
  std::vector<std::size_t> made(ids.size(), 0);
  const std::int64_t passes = e.stats().verify_passes;
  t0 = std::chrono::steady_clock::now();
  while (*std::min_element(made.begin(), made.end()) < static_cast<std::size_t>(kSteps)) {
    const std::vector<std::vector<TokenEvent>> lists = e.step_speculative(q);
    for (std::size_t k = 0; k < made.size(); ++k) made[k] += lists.at(k).size();
  }
  const double seconds = seconds_since(t0);
  double tokens = 0;
  for (std::size_t m : made) tokens += static_cast<double>(m);
  f.tree_rate = tokens / seconds;
  const std::int64_t verified = e.stats().verify_passes - passes;
  f.per_pass = verified > 0 ? tokens / static_cast<double>(verified) : 0;
  for (std::int32_t id : ids) e.release(id);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string lib = metal::find_metallib(argc > 1 ? argv[1] : "");
  const char* runs_text = std::getenv("KELVO_BENCH_RUNS");
  const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 5;
  struct Shape {
    const char* name;
    const char* folder;
    fixtures::ModelSpec model;
  };
  std::vector<Shape> shapes = {{"0.8B", "qwen35-0.8b", fixtures::qwen35_0_8b()}};
  if (!std::getenv("KELVO_BENCH_QUICK")) shapes.push_back({"2B", "qwen35-2b", fixtures::qwen35_2b()});
  // The probe runs on a pool of its own, as wide as the engine's (both take
  // the device's default thread count) and idle while the engine runs.
  metal::MetalCtx probe_ctx(lib, gpu::Device::create());
  bench::MachineProbe probe(probe_ctx.device->pool(), probe_ctx.library->isa(), 512ull << 20);
  probe.measure(1);
  std::printf("bench_decode: load average %s; %d runs per sequence count (medians), %u kernel threads, path %s\n",
              load_average().c_str(), runs, probe_ctx.device->pool().size(), probe_ctx.library->isa().c_str());
  int met = 0, total = 0;
  const auto mark = [&](bool ok) {
    ++total;
    met += ok;
    return ok ? " " : "*";
  };

  for (const Shape& shape : shapes) {
    const std::string dir = KELVO_BENCH_BUILD_DIR "/model-fixtures/" + std::string(shape.folder);
    std::filesystem::create_directories(dir);
    const fixtures::WrittenModel written = fixtures::ensure_model_folder(dir, shape.model);
    const Qwen35Config c = config_of(dir);
    LoadOptions o;
    o.model_dir = dir;
    o.model_id = shape.folder;
    o.kernels = lib;
    o.context = 1024;
    o.max_sequences = kMost;
    o.drafter = "none";
    std::unique_ptr<Engine> e = load_engine(o);
    std::printf("\n%s (%s, weights %.1f MB%s)\n", shape.name, dir.c_str(), e->model().weight_bytes / 1e6,
                written.seconds > 0 ? ", written now" : "");
    run_once(*e, c, 1);  // warm-up

    std::vector<RunFigures> one, eight;
    std::vector<double> read_one, read_eight;
    std::vector<std::int32_t> continuation;
    for (int r = 0; r < runs; ++r) {
      for (int seqs : {1, kMost}) {
        const bench::ProbeFigures p = probe.measure(3);
        (seqs == 1 ? read_one : read_eight).push_back(p.read.median);
        if (seqs == 1) continuation.clear();  // the 8-sequence run keeps it
        (seqs == 1 ? one : eight).push_back(run_once(*e, c, seqs, seqs == 1 ? &continuation : nullptr));
      }
    }
    std::printf("%-12s %9s %9s %8s %7s %7s %10s %9s %7s\n", "", "ms/step", "tokens/s", "GB/s", "/read", "target",
                "prefill/s", "host ms", "/step");
    double one_rate = 0;
    for (int seqs : {1, kMost}) {
      const std::vector<RunFigures>& v = seqs == 1 ? one : eight;
      const std::vector<double>& reads = seqs == 1 ? read_one : read_eight;
      std::vector<double> ms, gbs, share, rate, prefill, host, host_share;
      for (std::size_t i = 0; i < v.size(); ++i) {
        ms.push_back(v[i].decode_seconds * 1e3 / kSteps);
        gbs.push_back(v[i].bytes / v[i].decode_seconds / 1e9);
        share.push_back(gbs.back() / reads[i]);
        rate.push_back(seqs * kSteps / v[i].decode_seconds);
        prefill.push_back(seqs * kPrompt / v[i].prefill_seconds);
        host.push_back(v[i].host_seconds * 1e3 / kSteps);
        host_share.push_back(v[i].host_seconds / v[i].decode_seconds);
      }
      const double target = seqs == 1 ? 0.55 : 0.45, r = median(share), hs = median(host_share);
      if (seqs == 1) one_rate = median(rate);
      std::printf("%-12s %9.2f %9.1f %8.1f %7.2f %6.2f%s %10.1f %9.3f %6.3f%s", (std::to_string(seqs) + " seq").c_str(),
                  median(ms), median(rate), median(gbs), r, target, mark(r >= target), median(prefill), median(host), hs,
                  mark(hs <= 0.03));
      if (seqs > 1) std::printf("  (%.2fx the 1-sequence %.1f tokens/s)", median(rate) / one_rate, one_rate);
      std::printf("   probe read %.1f GB/s\n", median(reads));
    }

    // Oracle drafts, alternating with plain runs of one sequence.
    std::vector<double> oracle_rate, plain_rate, per_pass;
    try {
      for (int r = 0; r < runs; ++r) {
        plain_rate.push_back(kSteps / run_once(*e, c, 1).decode_seconds);
        const auto [seconds, passes] = oracle_run(*e, continuation);
        oracle_rate.push_back(kSteps / seconds);
        per_pass.push_back(passes > 0 ? static_cast<double>(kSteps) / static_cast<double>(passes) : 0);
      }
      const double ratio = median(oracle_rate) / median(plain_rate);
      // A verification pass's wall time in plain steps: tokens per pass over
      // the speed-up.
      const double pass_steps = ratio > 0 ? median(per_pass) / ratio : 0;
      std::printf("%-12s %9.1f tokens/s, %.2f tokens per verification pass, %.2fx the plain %.1f tokens/s"
                  " (target 4.00x)%s; a pass %.2f plain steps (target <= 1.50)%s\n",
                  "oracle draft", median(oracle_rate), median(per_pass), ratio, median(plain_rate), mark(ratio >= 4.0),
                  pass_steps, mark(pass_steps <= 1.5));
    } catch (const std::exception& x) {
      std::printf("%-12s not measured: %s\n", "oracle draft", x.what());
    }
  }
  // 4 sequences through trees.
  try {
    fixtures::TempDir dir;
    write_agreeing_0_8b(dir.path());
    LoadOptions o;
    o.model_dir = dir.path();
    o.model_id = "qwen35-0.8b-agreeing";
    o.kernels = lib;
    o.context = 1024;
    o.max_sequences = kMost;
    o.drafter = dir.file("dflash");
    o.draft_sequences = 4;
    std::unique_ptr<Engine> e = load_engine(o);
    tree_run(*e);  // warm-up
    std::vector<double> plain, trees, per_pass;
    for (int r = 0; r < runs; ++r) {
      const TreeFigures f = tree_run(*e);
      plain.push_back(f.plain_rate);
      trees.push_back(f.tree_rate);
      per_pass.push_back(f.per_pass);
    }
    std::printf("\n0.8B, clear margin, drafter agreeing\n%-12s %9.1f tokens/s, %.2f tokens per verification pass,"
                " %.2fx the plain 4-sequence %.1f tokens/s\n",
                "4 seq trees", median(trees), median(per_pass), median(trees) / median(plain), median(plain));
  } catch (const std::exception& x) {
    std::printf("%-12s not measured: %s\n", "4 seq trees", x.what());
  }
  std::printf("\nload average %s; %d of %d figures at target (* below)\n", load_average().c_str(), met, total);
  return 0;
}
