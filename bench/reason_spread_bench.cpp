// reason_spread_bench: host time per sampled token of `Reasoner::spread`
// beside the deliberation's decode loop `Deliberator::generate`, both over
// the scripted test engine with its call log off (an engine that costs
// almost nothing), on the same shape: 64 streams of 512 tokens, one token per
// stream and step. Spread runs with the calculator off and on (on: every
// piece is checked for "=" and a digit-free sampling is built). Each figure
// is the best of several runs; spread's includes its set-up and conclusion
// (prompts, forks, the vote over 64 candidates). Target: spread at most 2
// times the deliberation's time per token.
//
//   bench_reason_spread [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/decode_loop_reference.h"
#include "engine/reason/reasoner.h"
#include "engine/reason/spread.h"
#include "engine/runtime/fake_engine_testing.h"

namespace {

using kelvo::runtime::FakeEngine;
using kelvo::runtime::FakeTokenizer;
using Clock = std::chrono::steady_clock;

constexpr int kStreams = 64;
constexpr int kTokens = 512;  // per stream and run

struct Bench {
  Bench() : tok({"<|im_start|>", "<|im_end|>", "<|endoftext|>", "a", " "}), fake(tok, 1 << 20) {
    fake.record = false;
    fake.filler = 3;  // "a"
    fake.max_sequences = kStreams + 2;
    fake.speculative_creates = false;
    fake.speculative_forks = false;  // one token per stream and step, as in the decode loop
    fake.strategies = true;
  }
  FakeTokenizer tok;
  FakeEngine fake;
};

double deliberation_us_per_token(int runs) {
  Bench b;
  return kelvo::bench::decode_loop_us_per_token(b.fake, kStreams, kTokens, runs);
}

double spread_us_per_token(int runs, bool calculator) {
  Bench b;
  kelvo::reason::SpreadOptions o;
  o.samples = kStreams;
  o.max_tokens = kTokens;
  o.calculator = calculator;
  const std::vector<kelvo::ChatMessage> ask = {{"user", "a a a"}};
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    kelvo::reason::Reasoner reasoner(b.fake);
    const Clock::time_point start = Clock::now();
    const kelvo::reason::Outcome out = reasoner.spread(ask, o);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (out.tokens != kStreams * kTokens) std::fprintf(stderr, "spread: %d tokens\n", out.tokens);
    best = std::min(best, us / double(out.tokens));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::printf("spread vs decode loop, %d streams, %d tokens each, best of %d runs\n", kStreams,
              kTokens, runs);
  const double delib = deliberation_us_per_token(runs);
  const double plain = spread_us_per_token(runs, false);
  const double calc = spread_us_per_token(runs, true);
  std::printf("  %-28s %8.4f us per token\n", "Deliberator::generate", delib);
  std::printf("  %-28s %8.4f us per token  ratio %.2f\n", "spread, calculator off", plain, plain / delib);
  std::printf("  %-28s %8.4f us per token  ratio %.2f\n", "spread, calculator on", calc, calc / delib);
  const bool ok = plain <= 2.0 * delib && calc <= 2.0 * delib;
  std::printf("target: at most 2 times the decode loop: %s\n", ok ? "met" : "MISSED");
  return 0;
}
