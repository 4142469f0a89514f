// decode_loop_reference.h: the reference of the strategies' benchmarks: host
// time per token of the deliberation's decode loop `Deliberator::generate`
// over the scripted test engine, `streams` streams of `tokens` tokens, one
// token per stream and pass; the best of `runs` runs, in microseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/runtime/decode_loop.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/fake_engine_testing.h"
#include "engine/runtime/run_state.h"

namespace kelvo::bench {

// `fake` holds the tokens 3 ("a", its filler) and 4 (" ") and has room for
// `streams` sequences.
inline double decode_loop_us_per_token(runtime::FakeEngine& fake, int streams_n, int tokens_n, int runs) {
  using runtime::Deliberator;
  runtime::Options options;
  Deliberator delib(fake, options);
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    Deliberator::RunState run;
    Deliberator::Ctx ctx{&run, nullptr};
    std::vector<std::unique_ptr<Deliberator::Gen>> owned;
    std::vector<Deliberator::Gen*> streams;
    for (int i = 0; i < streams_n; ++i) {
      auto g = std::make_unique<Deliberator::Gen>();
      g->seq = fake.create();
      fake.feed(g->seq, {4, 3, 4});
      g->limit = tokens_n;
      streams.push_back(g.get());
      owned.push_back(std::move(g));
    }
    const auto start = std::chrono::steady_clock::now();
    delib.generate(ctx, streams, false);
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    long tokens = 0;
    for (const auto* g : streams) tokens += g->count;
    if (tokens != long(streams_n) * tokens_n) std::fprintf(stderr, "deliberation: %ld tokens\n", tokens);
    best = std::min(best, us / double(tokens));
    for (const auto* g : streams) fake.release(g->seq);
  }
  return best;
}

}  // namespace kelvo::bench
