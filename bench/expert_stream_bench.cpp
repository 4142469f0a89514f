// expert_stream_bench.cpp: bench_expert_stream, the expert streaming cache
// and the expert gate on a mixture-of-experts folder with real expert sizes
// (hidden 2048, expert width 512, 4-bit: 1,769,472 bytes per expert; 128
// experts, 8 per token, 4 layers; codes drawn), measured in the same run as
// their references.
//
// Figures:
//   expert reads: a model with a budget of two layers' experts; its cache's
//     `ensure` over the layers in turn (8 sweeps with 8 experts a call, as a
//     decode row routes them, and 2 with 64), every expert asked for not
//     resident, the file dropped from the page cache first. Expert bytes /
//     time in `ensure` against the same file's positioned-read bandwidth (16
//     threads, 4 MiB preads, the file dropped first). Target >= 0.70.
//   gated stops: 1-row decode passes of a model whose budget holds every
//     layer's experts (all resident, so each stop only hits) with the gate,
//     against the same passes without it (each stop commits, waits and
//     ensures on the pass thread) and against the model with its experts
//     bound as plain weights (no stops); the gated and the inline pass take
//     turns right after the plain one. Target: gated / without <= 1.02.
//
//   bench_expert_stream [--dir DIR] [--rounds N] [--passes N] [--only reads|gate] [--kernels PATH]
//
// DIR defaults to <build>/model-fixtures/qwen35-moe; a folder already there
// is reused (delete it to rewrite it). Environment: KELVO_BENCH_POOL (kernel
// threads; default all cores).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/sparse_model.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/expert_cache.h"
#include "engine/models/qwen35.h"
#include "engine/models/testing/model_folder.h"

using namespace kelvo;
using Plan = metal::PassPlanT<metal::GBuf>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReadThreads = 16;
constexpr std::uint64_t kPiece = 4u << 20;

fixtures::ModelSpec moe_shape() {
  fixtures::ModelSpec s;
  s.hidden = 2048;
  s.layers = 4;
  s.vocab = 4096;
  s.heads = 16;
  s.kv_heads = 2;
  s.head_dim = 256;
  s.linear_key_heads = 16;
  s.linear_value_heads = 32;
  s.linear_key_dim = 128;
  s.linear_value_dim = 128;
  s.full_attention_interval = 4;
  s.experts = 128;
  s.experts_per_token = 8;
  s.moe_ffn = 512;
  s.shared_ffn = 512;
  s.draw_codes = true;
  s.tokenizer = fixtures::TokenizerKind::kNone;
  return s;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Writes back and drops the file's pages, so that the next reads come from
// the disk.
void drop_cached(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// The whole file read by kReadThreads threads taking kPiece-byte preads from
// a shared cursor; bytes per second.
double pread_bandwidth(const std::string& path) {
  drop_cached(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const auto size = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
  std::atomic<std::uint64_t> cursor{0}, total{0};
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> readers;
  for (int i = 0; i < kReadThreads; ++i) {
    readers.emplace_back([&] {
      std::vector<char> block(kPiece);
      for (;;) {
        const std::uint64_t at = cursor.fetch_add(kPiece);
        if (at >= size) return;
        const ssize_t got = ::pread(fd, block.data(), std::min(kPiece, size - at), static_cast<off_t>(at));
        if (got <= 0) return;
        total += static_cast<std::uint64_t>(got);
      }
    });
  }
  for (auto& t : readers) t.join();
  const double s = seconds_since(t0);
  ::close(fd);
  return static_cast<double>(total.load()) / s;
}

std::unique_ptr<Qwen35> load(metal::MetalCtx& ctx, const std::string& dir, std::uint64_t budget) {
  std::ifstream in(dir + "/config.json");
  std::stringstream text;
  text << in.rdbuf();
  json::Value config;
  if (!json::parse(text.str(), config)) throw std::runtime_error("unreadable config.json");
  return std::make_unique<Qwen35>(ctx, dir, config, budget);
}

// Calls of `ensure` with n experts each, over the layers in turn: visit v of
// a layer takes the (v mod E / n)-th run of n in that layer's fixed random
// order. The cache holds 2E experts, fewer than a layer's runs make up over
// all layers, so no expert a Sweeps asks for is still resident from its own
// earlier calls.
struct Sweeps {
  std::vector<std::vector<std::uint32_t>> order;  // per layer
  int n = 0;
  int visit = 0;

  Sweeps(int layers, int experts, int per_call, std::mt19937& rng) : order(static_cast<std::size_t>(layers)), n(per_call) {
    for (auto& o : order) {
      o.resize(static_cast<std::size_t>(experts));
      std::iota(o.begin(), o.end(), 0u);
      std::shuffle(o.begin(), o.end(), rng);
    }
  }
  // `count` sweeps over the layers; {expert bytes read, seconds in ensure}.
  std::pair<double, double> run(ExpertCache& cache, int count) {
    const std::uint64_t misses = cache.misses.load();
    double seconds = 0;
    for (int i = 0; i < count; ++i, ++visit) {
      const auto at = static_cast<std::size_t>(visit * n % cache.experts_per_layer);
      for (std::size_t l = 0; l < order.size(); ++l) {
        const Clock::time_point t0 = Clock::now();
        cache.ensure(static_cast<int>(l), order[l].data() + at, n, nullptr, 0);
        seconds += seconds_since(t0);
      }
    }
    return {static_cast<double>(cache.misses.load() - misses) * static_cast<double>(cache.bytes_per_expert), seconds};
  }
};

Plan one_row(int slot, int position, int token) {
  Plan p;
  p.segments.push_back({slot, 0, 1, position});
  p.tokens = {token};
  p.slots = {slot};
  p.positions = {position};
  p.out_rows = {0};
  p.out_slots = {slot};
  return p;
}

double pass_ms(Qwen35& q, int slot, int position) {
  const Clock::time_point t0 = Clock::now();
  q.run(one_row(slot, position, (position * 131 + 7) % 4096));
  return seconds_since(t0) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string dir = KELVO_BENCH_BUILD_DIR "/model-fixtures/qwen35-moe";
  std::string kernels;
  int rounds = 5, passes = 24;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const bool more = i + 1 < argc;
    if (std::strcmp(argv[i], "--dir") == 0 && more) {
      dir = argv[++i];
    } else if (std::strcmp(argv[i], "--rounds") == 0 && more) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--passes") == 0 && more) {
      passes = std::max(2, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && more) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--kernels") == 0 && more) {
      kernels = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_expert_stream [--dir DIR] [--rounds N] [--passes N] [--only reads|gate] [--kernels PATH]\n");
      return 2;
    }
  }
  const fixtures::ModelSpec shape = moe_shape();
  const Clock::time_point w0 = Clock::now();
  const fixtures::WrittenModel written = fixtures::ensure_model_folder(dir, shape);
  if (written.files.size() != 1) {
    std::fprintf(stderr, "bench_expert_stream: expected one weight file in %s\n", dir.c_str());
    return 1;
  }
  const std::string file = dir + "/" + written.files[0];
  std::printf("bench_expert_stream: load average %s; %s, %.2f GB (%.1f s to write or reuse)\n",
              bench::load_average().c_str(), file.c_str(), static_cast<double>(written.bytes) / 1e9,
              seconds_since(w0));
  gpu::DeviceOptions options;
  if (const char* pool = std::getenv("KELVO_BENCH_POOL")) {
    options.pool_threads = static_cast<unsigned>(std::max(1, std::atoi(pool)));
  }
  metal::MetalCtx ctx(metal::find_metallib(kernels), gpu::Device::create(options));
  const int L = shape.layers, E = shape.experts;
  // Gate, up and down of one expert: 4-bit codes, BF16 scales and biases per 64.
  const std::uint64_t matrix = static_cast<std::uint64_t>(shape.moe_ffn) * static_cast<std::uint64_t>(shape.hidden);
  const std::uint64_t per_expert = 3 * (matrix / 2 + 2 * (matrix / 64) * 2);

  // --- Expert reads against positioned reads -------------------------------------
  if (only != "gate") {
    auto q = load(ctx, dir, 2 * static_cast<std::uint64_t>(E) * per_expert);
    ExpertCache& cache = *q->expert_cache();
    if (cache.bytes_per_expert != per_expert || cache.slots != 2 * E) {
      std::fprintf(stderr, "bench_expert_stream: unexpected cache of %d slots of %llu bytes\n", cache.slots,
                   static_cast<unsigned long long>(cache.bytes_per_expert));
      return 1;
    }
    std::printf("\nexpert reads: %d slots of %llu bytes, %zu readers\n", cache.slots,
                static_cast<unsigned long long>(cache.bytes_per_expert), static_cast<std::size_t>(kReadThreads));
    std::mt19937 rng(7);
    for (int n : {8, 64}) {
      Sweeps sweeps(L, E, n, rng);
      std::vector<double> ratios;
      for (int r = 0; r < rounds; ++r) {
        const double reference = pread_bandwidth(file);
        drop_cached(file);
        const auto [bytes, seconds] = sweeps.run(cache, n == 8 ? 8 : 2);
        const double rate = bytes / seconds;
        ratios.push_back(rate / reference);
        std::printf("  %2d experts a layer: %.2f GB/s (%.0f MB in %.3f s) against preads %.2f GB/s: %.2f\n", n,
                    rate / 1e9, bytes / 1e6, seconds, reference / 1e9, rate / reference);
      }
      std::printf("%2d experts a layer: median ratio %.2f (target >= 0.70)\n", n, bench::median(ratios));
    }
  }

  // --- Gated stops with every expert resident -------------------------------------
  if (only != "reads") {
    auto q = load(ctx, dir, static_cast<std::uint64_t>(L) * static_cast<std::uint64_t>(E) * per_expert);
    auto plain = load(ctx, dir, 0);
    ExpertCache& cache = *q->expert_cache();
    std::vector<std::uint32_t> all(static_cast<std::size_t>(E));
    std::iota(all.begin(), all.end(), 0u);
    for (int l = 0; l < L; ++l) cache.ensure(l, all.data(), E, nullptr, 0);
    const int tokens = 8 + passes + 8;
    q->allocate(2, tokens, 16);
    plain->allocate(1, tokens, 16);
    plain->warm_weights();
    auto gated = [&](bool on) {
      q->switch_override = [on](Qwen35::Switches& s) { s.expert_gate_rows = on ? 16 : 0; };
      q->read_switches();
    };
    // A few rows of context first (untimed); slot 0 gated, slot 1 inline.
    for (int p = 0; p < 8; ++p) {
      gated(true);
      pass_ms(*q, 0, p);
      gated(false);
      pass_ms(*q, 1, p);
      pass_ms(*plain, 0, p);
    }
    const std::uint64_t misses = cache.misses.load();
    std::vector<double> with_gate, without, resident;
    // The pass right after the plain model's is slower (its longer pass
    // leaves the caches and the pool cold): the gated and the inline pass
    // take that place in turn.
    for (int i = 0; i < passes; ++i) {
      const int p = 8 + i;
      for (int k = 0; k < 2; ++k) {
        const bool on = (k == 0) == (i % 2 == 0);
        gated(on);
        (on ? with_gate : without).push_back(pass_ms(*q, on ? 0 : 1, p));
      }
      resident.push_back(pass_ms(*plain, 0, p));
    }
    const double g = bench::median(with_gate), w = bench::median(without), r = bench::median(resident);
    std::printf("\ngated stops (%d stops a pass, %llu misses while timed):\n", L,
                static_cast<unsigned long long>(cache.misses.load() - misses));
    std::printf("  1-row pass %.3f ms with the gate against %.3f ms without: %.3f (target <= 1.02)\n", g, w, g / w);
    std::printf("  against %.3f ms with the experts bound as weights (no stops): %.3f\n", r, g / r);
  }
  std::printf("\nload average %s\n", bench::load_average().c_str());
  return 0;
}
