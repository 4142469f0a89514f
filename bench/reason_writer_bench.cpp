// reason_writer_bench: host time per token of the strategies' parallel
// writer `write_pieces` beside the deliberation's decode loop
// `Deliberator::generate`, both over the scripted test engine with its call
// log off (an engine that costs almost nothing), on the same shape: 8
// streams of 2048 tokens, one token per stream and pass. The writer runs with
// the calculator off and on (on: every token's bytes are checked for "="
// and the step after a value would use the second sampling). Each figure is
// the best of several runs. Target: the writer at most 1.5 times the
// deliberation's time per token.
//
//   bench_reason_writer [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/decode_loop_reference.h"
#include "engine/reason/reasoner.h"
#include "engine/runtime/fake_engine_testing.h"

namespace {

using kelvo::runtime::FakeEngine;
using kelvo::runtime::FakeTokenizer;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 8;
constexpr int kTokens = 2048;  // per stream and run

struct Bench {
  Bench() : tok({"<|im_start|>", "<|im_end|>", "<|endoftext|>", "a", " "}), fake(tok, 1 << 20) {
    fake.record = false;
    fake.filler = 3;  // "a"
    fake.max_sequences = kStreams + 1;
    fake.speculative_creates = false;
  }
  FakeTokenizer tok;
  FakeEngine fake;
};

double deliberation_us_per_token(int runs) {
  Bench b;
  return kelvo::bench::decode_loop_us_per_token(b.fake, kStreams, kTokens, runs);
}

double writer_us_per_token(int runs, bool calculator) {
  Bench b;
  kelvo::Sampling sampling;
  kelvo::Sampling after = sampling;
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    std::vector<kelvo::reason::Piece> pieces(kStreams);
    for (auto& p : pieces) {
      p.sequence = b.fake.create();
      b.fake.feed(p.sequence, {4, 3, 4});
      p.max_tokens = kTokens;
    }
    const Clock::time_point start = Clock::now();
    kelvo::reason::write_pieces(b.fake, pieces, sampling, calculator ? &after : nullptr);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    long tokens = 0;
    for (const auto& p : pieces) tokens += p.tokens;
    if (tokens != long(kStreams) * kTokens) std::fprintf(stderr, "writer: %ld tokens\n", tokens);
    best = std::min(best, us / double(tokens));
    for (const auto& p : pieces) b.fake.release(p.sequence);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::printf("parallel writer vs decode loop, %d streams, %d tokens each, best of %d runs\n",
              kStreams, kTokens, runs);
  const double delib = deliberation_us_per_token(runs);
  const double plain = writer_us_per_token(runs, false);
  const double calc = writer_us_per_token(runs, true);
  std::printf("  %-28s %8.4f us per token\n", "Deliberator::generate", delib);
  std::printf("  %-28s %8.4f us per token  ratio %.2f\n", "write_pieces, calculator off", plain,
              plain / delib);
  std::printf("  %-28s %8.4f us per token  ratio %.2f\n", "write_pieces, calculator on", calc,
              calc / delib);
  const bool ok = plain <= 1.5 * delib && calc <= 1.5 * delib;
  std::printf("target: at most 1.5 times the decode loop: %s\n", ok ? "met" : "MISSED");
  return 0;
}
