// qwen4_bench.cpp: bench_qwen4, whole passes of a Qwen4 model (four streams
// of rank 256, the n-gram layer, indexers, experts) against a Qwen3.5 model of
// the same hidden size, layers and experts, measured in the same run.
//
// Figures (medians; ratios are the medians over pairs of steps of Qwen4 time
// over Qwen3.5 time, target <= 1.5):
//   decode, 1 sequence after a 128-token prompt            ms per step
//   decode, 8 sequences in one pass                        ms per step
//   prefill, one 512-token pass                            ms per pass
//   the stream mixer alone at 1, 8 and 512 rows: the three-dispatch path's
//   time over the one-dispatch path's                      target >= 1.3
//   streamed experts (a quarter of them cached, random weights): prefetch
//   hit rate and tokens/s (from the median step, 4 x KELVO_BENCH_STEPS
//   steps, the two models in turns) with the hyper-connection forecast on
//   and off; the tokens/s figure compared is the median over pairs of
//   steps of on's speed over off's                         on >= off
// The two timing models are written sparse (every weight reads as zero: the
// kernels' work does not depend on the values); the streamed one is written
// with drawn codes so that routing varies. Decode figures are medians over
// KELVO_BENCH_STEPS steps (default 16), prefill over KELVO_BENCH_RUNS passes
// (default 3), after one untimed pass each; the two models take their steps
// in turns, the order swapped every step (bench::paired_runs_ms), so that
// both see the same load of a shared machine and neither always runs in the
// wake of the other.
//
// Usage: bench_qwen4 [kernel library path]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/median_time.h"
#include "bench/segment_plans.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/qwen35.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/json/json.h"

using namespace kelvo;
using u64 = std::uint64_t;
using Plan = metal::PassPlanT<metal::GBuf>;

namespace {

constexpr int kPrompt = 128, kEight = 8, kPrefill = 512, kSlots = 1 + kEight, kTokens = 640;

using bench::Seg;

// One pass of the segments' rows.
Plan plan_of(const std::vector<Seg>& segs) { return bench::plan_of(segs, 4000); }

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::max(1, std::atoi(v)) : fallback;
}

fixtures::ModelSpec shape(bool qwen4) {
  fixtures::ModelSpec s;
  s.hidden = 1024;
  s.layers = 8;
  s.full_attention_interval = 4;
  s.vocab = 4096;
  s.heads = 8;
  s.kv_heads = 2;
  s.head_dim = 128;
  s.linear_key_heads = 4;
  s.linear_value_heads = 8;
  s.experts = 8;
  s.experts_per_token = 2;
  s.moe_ffn = 512;
  s.shared_ffn = 512;
  s.draw_codes = true;
  s.tokenizer = fixtures::TokenizerKind::kNone;
  if (qwen4) {
    s.qwen4.hc_count = 4;
    s.qwen4.hc_lowrank = 256;
    s.qwen4.ple_layer = 1;
    s.qwen4.indexer_budget = 256;
    s.qwen4.indexer_compress_ratio = 4;
  }
  return s;
}

json::Value read_config(const std::string& dir) {
  std::ifstream in(dir + "/config.json");
  std::stringstream text;
  text << in.rdbuf();
  json::Value config;
  if (!json::parse(text.str(), config)) throw std::runtime_error("unreadable config.json");
  return config;
}

struct Loaded {
  std::unique_ptr<metal::MetalCtx> ctx;
  std::unique_ptr<Qwen35> q;
};

// A model of the folder at `dir` on a device of its own.
Loaded load(const std::string& lib, const std::string& dir, u64 budget) {
  Loaded m;
  m.ctx = std::make_unique<metal::MetalCtx>(lib, gpu::Device::create(gpu::DeviceOptions{}));
  m.q = std::make_unique<Qwen35>(*m.ctx, dir, read_config(dir), budget);
  m.q->allocate(kSlots, kTokens, kPrefill);
  m.q->warm_weights();
  return m;
}

// One figure of both models: the medians and the median of the paired
// ratios (Qwen4 over Qwen3.5, bench::paired_ratio).
struct Figure {
  double qwen4 = 0, qwen35 = 0, ratio = 0;
};
struct Times {
  Figure one, eight, prefill;
};

template <class A, class B>
Figure figure(int runs, A a, B b) {
  const auto [ma, mb] = bench::paired_runs_ms(runs, std::move(a), std::move(b));
  return {bench::median(ma), bench::median(mb), bench::paired_ratio(ma, mb)};
}

// The three figures of both models, each step of one timed in turn with the
// same step of the other (bench::paired_runs_ms).
Times time_passes(Qwen35& a, Qwen35& b, int steps, int runs) {
  for (Qwen35* q : {&a, &b}) {
    q->run(plan_of({{0, kPrompt, 0}}));
    for (int s = 1; s <= kEight; ++s) q->run(plan_of({{s, kPrompt, 0}}));
  }
  const auto one = [](Qwen35& q) {
    return [&q, pos = kPrompt]() mutable { q.run(plan_of({{0, 1, pos++}})); };
  };
  const auto eight = [](Qwen35& q) {
    return [&q, pos = kPrompt]() mutable {
      std::vector<Seg> segs;
      for (int s = 1; s <= kEight; ++s) segs.push_back({s, 1, pos});
      q.run(plan_of(segs));
      ++pos;
    };
  };
  const auto prefill = [](Qwen35& q) {
    return [&q] {
      q.reset_slot(0);
      q.run(plan_of({{0, kPrefill, 0}}));
    };
  };
  Times t;
  t.one = figure(steps, one(a), one(b));
  t.eight = figure(steps, eight(a), eight(b));
  t.prefill = figure(runs, prefill(a), prefill(b));
  return t;
}

}  // namespace

// The mixer alone: `calls` mixes of `rows` rows in one command buffer.
class MixerBench : public Qwen35 {
 public:
  using Qwen35::Qwen35;
  double ms(bool fast, std::uint32_t rows, int calls, int runs) {
    switch_override = [fast](Switches& s) { s.hc_fast = fast; };
    read_switches();
    const HcMix& mix = layers[0].attn_hc;
    const double t = bench::median_ms(runs, [&] {
      auto cb = ctx.queue->command_buffer_with_unretained_references();
      gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
      for (int i = 0; i < calls; ++i) encode_hc(enc, mix, streams, rows, hn, {}, false, false);
      enc->end_encoding();
      cb->commit();
      metal::wait_checked(*cb);
    });
    switch_override = nullptr;
    read_switches();
    return t / calls;
  }
};

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string lib = metal::find_metallib(argc > 1 ? argv[1] : "");
  const int steps = env_int("KELVO_BENCH_STEPS", 16), runs = env_int("KELVO_BENCH_RUNS", 3);
  int met = 0, total = 0;
  const auto mark = [&](bool ok) {
    ++total;
    met += ok;
    return ok ? " " : "*";
  };

  fixtures::TempDir dir4, dir35;
  fixtures::write_sparse_model_folder(dir4.path(), shape(true));
  fixtures::write_sparse_model_folder(dir35.path(), shape(false));
  Times t;
  {
    Loaded q4 = load(lib, dir4.path(), 0), q35 = load(lib, dir35.path(), 0);
    std::printf("bench_qwen4: hidden 1024, 8 layers, 8 experts; Qwen4 weights %.1f MB, Qwen3.5 %.1f MB\n",
                q4.q->weight_bytes() / 1e6, q35.q->weight_bytes() / 1e6);
    t = time_passes(*q4.q, *q35.q, steps, runs);
  }
  std::printf("%-28s %10s %10s %7s %7s\n", "", "Qwen4 ms", "Qwen3.5 ms", "ratio", "target");
  const auto row = [&](const char* what, const Figure& f) {
    std::printf("%-28s %10.3f %10.3f %7.2f <= 1.5%s\n", what, f.qwen4, f.qwen35, f.ratio, mark(f.ratio <= 1.5));
  };
  row("decode, 1 sequence", t.one);
  row("decode, 8 sequences", t.eight);
  row("prefill, 512 rows", t.prefill);

  {
    metal::MetalCtx ctx(lib, gpu::Device::create(gpu::DeviceOptions{}));
    MixerBench m(ctx, dir4.path(), read_config(dir4.path()), 0);
    m.allocate(kSlots, kTokens, kPrefill);
    std::printf("%-28s %10s %10s %7s %7s\n", "stream mixer", "fast ms", "3-disp ms", "ratio", "target");
    for (std::uint32_t rows : {1u, 8u, 512u}) {
      const int calls = rows >= 512 ? 4 : 32;
      const double fast = m.ms(true, rows, calls, runs * 3), slow = m.ms(false, rows, calls, runs * 3);
      std::printf("  %4u rows %17.4f %10.4f %7.2f >= 1.3%s\n", rows, fast, slow, slow / fast, mark(slow / fast >= 1.3));
    }
  }

  {
    // A quarter of the experts cached; the same decode steps with the
    // hyper-connection forecast on and off.
    fixtures::TempDir dir;
    fixtures::write_model_folder(dir.path(), shape(true));
    u64 budget = 0;
    {
      SafeTensors st;
      st.open(dir.path());
      budget = Qwen35::weight_split(st).expert_bytes / 4;
    }
    std::printf("%-28s %10s %10s %9s\n", "streamed experts", "hit rate", "tokens/s", "forecast");
    // Both models loaded side by side, their decode steps timed in turns.
    Loaded streamed[2] = {load(lib, dir.path(), budget), load(lib, dir.path(), budget)};
    u64 h0[2], m0[2];
    int pos[2] = {32, 32};
    for (int on = 0; on < 2; ++on) {
      Qwen35* q = streamed[on].q.get();
      q->switch_override = [on](Qwen35::Switches& w) { w.hc_forecast = on != 0; };
      q->read_switches();
      q->run(plan_of({{0, 32, 0}}));
      h0[on] = q->expert_cache()->hits;
      m0[on] = q->expert_cache()->misses;
    }
    const auto step = [&](int on) {
      return [&, on] { streamed[on].q->run(plan_of({{0, 1, pos[on]++}})); };
    };
    const auto [runs_off, runs_on] = bench::paired_runs_ms(steps * 4, step(0), step(1));
    const double ms[2] = {bench::median(runs_off), bench::median(runs_on)};
    // Tokens/s on over off within each pair of steps: the same moment of the
    // machine's load for both.
    const double gain = bench::paired_ratio(runs_off, runs_on);
    double rate[2] = {0, 0}, speed[2] = {0, 0};
    for (int on = 1; on >= 0; --on) {
      const ExpertCache* cache = streamed[on].q->expert_cache();
      const double hits = static_cast<double>(cache->hits - h0[on]), misses = static_cast<double>(cache->misses - m0[on]);
      rate[on] = hits / std::max(1.0, hits + misses);
      speed[on] = 1000.0 / ms[on];
      std::printf("  %-26s %10.3f %10.1f %9s\n", "", rate[on], speed[on], on ? "on" : "off");
    }
    std::printf("  tokens/s on / off, median of paired steps %.3f\n", gain);
    std::printf("  forecast on >= off: hit rate%s tokens/s%s\n", mark(rate[1] >= rate[0]), mark(gain >= 1.0));
  }
  std::printf("targets met: %d of %d\n", met, total);
  return 0;
}
