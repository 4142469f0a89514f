// qwen35_speculative_testing.h: what the drafting tests share: drawn feature
// rows, the runs of their float64 references, plain greedy decoding by
// one-row passes, a minimal speculative chain loop through the model's
// drafter (propose, verify with capture, roll back, ingest the kept rows),
// and clear-margin targets whose next token depends only on the last.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/models/qwen35_state_testing.h"
#include "engine/models/testing/tensor_writer.h"

namespace kelvo::testing {

// Every feature row drawn from `seed` (spread like hidden states); returns them.
inline std::vector<float> fill_features(TestQwen35& q, unsigned seed) {
  const std::uint64_t n = q.draft_features.buf->length() / 4;
  std::vector<float> v(n);
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  for (float& f : v) f = g(rng);
  std::memcpy(q.draft_features.ptr<float>(), v.data(), n * 4);
  return v;
}

inline std::vector<int> iota_rows(int first, int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = first + i;
  return v;
}

// `features` as float32 into `path`.
inline void write_floats(const std::string& path, const std::vector<float>& features) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(features.data()), static_cast<std::streamsize>(features.size() * 4));
}

// Runs a reference `command`; the float64 values it wrote into `out`.
inline std::vector<double> run_reference(const std::string& command, const std::string& out) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the reference failed: " + command);
  std::ifstream in(out, std::ios::binary);
  std::vector<double> v;
  double x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

inline int argmax(const float* l, int n) { return static_cast<int>(std::max_element(l, l + n) - l); }

// The prompt, then `steps` greedy tokens by one-row passes on `slot`; the
// margin of each step's choice over the runner-up, relative to 1 + |largest|.
inline std::vector<int> plain_greedy(TestQwen35& q, int slot, const std::vector<int>& prompt, int steps,
                                     std::vector<double>& margins) {
  const int V = q.config.vocab_size;
  std::vector<int> out;
  q.run(feed(slot, 0, prompt));
  for (int i = 0; i < steps; ++i) {
    std::vector<float> l(q.logits(slot), q.logits(slot) + V);
    const int t = argmax(l.data(), V);
    out.push_back(t);
    const float best = l[static_cast<std::size_t>(t)];
    l[static_cast<std::size_t>(t)] = -INFINITY;
    margins.push_back((best - *std::max_element(l.begin(), l.end())) / (1.0 + std::fabs(best)));
    q.run(feed(slot, static_cast<int>(prompt.size()) + i, {t}));
  }
  return out;
}

struct Chain {
  std::vector<int> tokens;
  int steps = 0, accepted = 0;  // verify passes, drafts accepted
};

// Speculative greedy on `slot` with drafting slot 0: the drafter proposes
// its block's drafts after the last token; a chain verify pass (snapshot,
// tapes, capture) checks them; the rejected rows are rolled back and the
// kept rows' features ingested.
inline Chain speculative_greedy(TestQwen35& q, int slot, const std::vector<int>& prompt, int steps) {
  const int V = q.config.vocab_size;
  Chain c;
  metal::PassPlanT<metal::GBuf> first = feed(slot, 0, prompt);
  first.capture = true;
  q.run(first);
  q.draft_ingest(0, 0, static_cast<int>(prompt.size()), 0);
  int t = argmax(q.logits(slot), V), pos = static_cast<int>(prompt.size());
  c.tokens.push_back(t);
  while (static_cast<int>(c.tokens.size()) < steps) {
    const std::vector<int> drafts = q.draft_propose(0, pos, t);
    const int n = static_cast<int>(drafts.size());
    std::vector<int> rows = {t};
    rows.insert(rows.end(), drafts.begin(), drafts.end());
    metal::PassPlanT<metal::GBuf> verify = feed(slot, pos, rows);
    verify.snapshot = slot;
    verify.tape = true;
    verify.capture = true;
    verify.out_rows.clear();
    verify.out_slots.clear();
    for (int i = 0; i <= n; ++i) {
      verify.out_rows.push_back(i);
      verify.out_slots.push_back(q.scratch_row(i));
    }
    q.run(verify);
    ++c.steps;
    int k = 0;
    while (k < n && drafts[static_cast<std::size_t>(k)] == argmax(q.logits(q.scratch_row(k)), V)) ++k;
    const int keep = k + 1;
    if (keep <= n) q.rollback(slot, pos, keep);
    q.draft_ingest(0, pos, keep, 0);
    c.accepted += k;
    c.tokens.insert(c.tokens.end(), drafts.begin(), drafts.begin() + k);
    t = argmax(q.logits(q.scratch_row(k)), V);
    c.tokens.push_back(t);
    pos += keep;
  }
  c.tokens.resize(static_cast<std::size_t>(steps));
  return c;
}

// A 4-bit matrix of codes 0 whose row r, group g holds the value
// value(r, g) (its bias), in new buffers.
inline QLinear group_matrix(metal::MetalCtx& ctx, const QLinear& like, const std::function<float(int, int)>& value) {
  QLinear w = like;
  const std::uint64_t N = static_cast<std::uint64_t>(like.out_dim), K = static_cast<std::uint64_t>(like.in_dim);
  w.weight = ctx.alloc(N * K / 2);
  w.scales = ctx.alloc(N * K / 64 * 2);
  w.biases = ctx.alloc(N * K / 64 * 2);
  std::memset(w.weight.ptr(), 0, N * K / 2);
  for (std::uint64_t r = 0; r < N; ++r) {
    for (std::uint64_t g = 0; g < K / 64; ++g) {
      w.scales.ptr<std::uint16_t>()[r * (K / 64) + g] = 0;
      w.biases.ptr<std::uint16_t>()[r * (K / 64) + g] =
          fixtures::bf16_from_float(value(static_cast<int>(r), static_cast<int>(g)));
    }
  }
  return w;
}

// Clear-margin targets whose next token depends only on the last one: every
// layer's output projection is zero, so the head reads the token's own
// embedding. Over the 8 groups of 64 columns, u = (1,1,1,1,0,0,0,0) and
// v = (0,0,0,0,1,1,1,1); embeddings u + small noise, except in the
// alternating form tokens A = 7 (u + v) and B = 9 (u - v). Head rows: small
// noise, except token 40 = 3u (agreeing) or A = 2u - 2v and B = 2u + 2v
// (alternating: A is followed by B and B by A). A drafter whose layer
// outputs are zero proposes, at every mask row, the head's choice for the
// mask token: 40 in the agreeing form (every draft accepted), one of A and B
// in the alternating form (every other draft accepted).
inline void clear_margin_target(TestQwen35& q, bool alternating) {
  auto noise = [](int r, int g) { return 0.1f * static_cast<float>(((r * 37 + g * 11) % 17) - 8) / 8.0f; };
  auto u = [](int g) { return g < 4 ? 1.0f : 0.0f; };
  auto v = [](int g) { return g < 4 ? 0.0f : 1.0f; };
  for (auto& layer : q.layers) {
    for (QLinear* w : {&layer.out_proj, &layer.o_proj, &layer.down_proj}) {
      if (w->weight.buf) *w = group_matrix(q.ctx, *w, [](int, int) { return 0.0f; });
    }
  }
  QLinear embed;
  embed.in_dim = q.config.hidden_size;
  embed.out_dim = q.config.vocab_size;
  embed.bits = 4;
  embed = group_matrix(q.ctx, embed, [&](int r, int g) {
    if (alternating && r == 7) return u(g) + v(g);
    if (alternating && r == 9) return u(g) - v(g);
    return u(g) + noise(r, g);
  });
  q.embed_weight = embed.weight;
  q.embed_scales = embed.scales;
  q.embed_biases = embed.biases;
  q.head = group_matrix(q.ctx, q.head, [&](int r, int g) {
    if (!alternating && r == 40) return 3 * u(g);
    if (alternating && r == 7) return 2 * u(g) - 2 * v(g);
    if (alternating && r == 9) return 2 * u(g) + 2 * v(g);
    return noise(r, g);
  });
}

}  // namespace kelvo::testing
