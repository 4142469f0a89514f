// decode_loop_bench: host overhead of the batched decode loop per pass and
// per token, over an engine that costs (almost) nothing: the scripted test
// engine with its call log off, drawing one fixed ASCII token.
//
// Three shapes of 8 streams each: plain passes (one token per stream and
// pass), plain passes with a delta callback and a stop predicate on every
// stream (what real callers attach), and batched speculative passes of 4
// tokens per stream. Each figure is the best of several runs of one
// `generate` call of 2048 tokens per stream. Target: under 20 microseconds
// per token.
//
//   bench_decode_loop [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/runtime/decode_loop.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/fake_engine_testing.h"
#include "engine/runtime/run_state.h"

namespace {

using kelvo::runtime::Deliberator;
using kelvo::runtime::FakeEngine;
using kelvo::runtime::FakeTokenizer;
using kelvo::runtime::Options;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 8;
constexpr int kTokens = 2048;  // per stream and run

struct Shape {
  const char* name;
  bool callbacks;
  bool speculative;
};

struct Figures {
  double pass_us = 1e300;
  double token_us = 1e300;
};

Figures measure(const Shape& shape, int runs) {
  FakeTokenizer tok({"<|im_start|>", "<|im_end|>", "<|endoftext|>", "a", " "});
  FakeEngine fake(tok, /*context_max=*/1 << 20);
  fake.record = false;
  fake.filler = 3;  // "a"
  fake.max_sequences = kStreams + 1;
  fake.speculative_creates = shape.speculative;
  fake.spec_len = 4;
  Options options;
  options.spec_sizing = false;  // every pass of the speculative shape speculates
  Deliberator delib(fake, options);
  Figures best;
  for (int r = 0; r < runs; ++r) {
    Deliberator::RunState run;
    Deliberator::Ctx ctx{&run, nullptr};
    std::vector<std::unique_ptr<Deliberator::Gen>> owned;
    std::vector<Deliberator::Gen*> streams;
    long deltas = 0;
    for (int i = 0; i < kStreams; ++i) {
      auto g = std::make_unique<Deliberator::Gen>();
      g->seq = fake.create();
      fake.feed(g->seq, {4, 3, 4});
      g->limit = kTokens;
      if (shape.callbacks) {
        g->on_delta = [&deltas](const std::string& piece, std::int32_t) { deltas += long(piece.size()); };
        g->stop = [](Deliberator::Gen& s) { return s.text.size() > std::size_t(1) << 30; };
      }
      streams.push_back(g.get());
      owned.push_back(std::move(g));
    }
    const int calls_before = fake.calls;
    const Clock::time_point start = Clock::now();
    delib.generate(ctx, streams, false);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    const int passes = fake.calls - calls_before;
    long tokens = 0;
    for (const auto* g : streams) tokens += g->count;
    if (tokens != long(kStreams) * kTokens) std::fprintf(stderr, "unexpected token count %ld\n", tokens);
    best.pass_us = std::min(best.pass_us, us / passes);
    best.token_us = std::min(best.token_us, us / double(tokens));
    for (const auto* g : streams) fake.release(g->seq);
    if (shape.callbacks && deltas == 0) std::fprintf(stderr, "no deltas\n");
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const Shape shapes[] = {
      {"plain", false, false},
      {"plain, with callbacks", true, false},
      {"speculative, 4 per step", false, true},
  };
  std::printf("decode loop, %d streams, %d tokens each, best of %d runs\n", kStreams, kTokens, runs);
  bool ok = true;
  for (const Shape& s : shapes) {
    const Figures f = measure(s, runs);
    std::printf("  %-26s %8.3f us per pass  %8.3f us per token\n", s.name, f.pass_us, f.token_us);
    ok = ok && f.token_us < 20.0;
  }
  std::printf("target: under 20 us per token: %s\n", ok ? "met" : "MISSED");
  return 0;
}
