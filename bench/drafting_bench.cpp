// drafting_bench.cpp: bench_drafting, speculative greedy decode with a block
// drafter and with a multi-token-prediction head on the random-shape Qwen3.5
// 0.8B model (hidden 1024, 24 layers,
// vocabulary 248,320; a sparse folder, so every layer's output is zero),
// against plain greedy decode of the same model in the same run.
//
// The target's final norm weight is 1 and its embedding rows u + small
// noise over the 16 groups of 64 columns (u = 1 on the first eight groups);
// head row 40 is 3u, 41 is -3u, rows 42 .. 73 are +-3 along one group each:
// every token is followed by token 40 with a clear margin. The agreeing
// drafter (layers 2, heads 8, kv heads 2, intermediate 2048, reading target
// layers 1, 12 and 22) has zero output projections, so its mask rows score
// the mask token's embedding and propose 40: every draft is accepted. The
// random drafter has drawn weights throughout and mask token 6, whose
// embedding lies off u (v = 1 - u, plus noise); its proposals are accepted
// only where they happen to be 40.
//
// One run: S sequences (S = 1, then 4) are fed a 128-token prompt each with
// capture and ingest, then decoded for 64 tokens each: plain (one row per
// sequence a pass), and speculative (propose 8-row blocks for all
// sequences in one drafting pass; verify with capture: a chain pass at 1
// sequence, a tree pass of chains at 4; roll back the rejected rows; ingest
// the kept ones). The multi-token-prediction head runs the same loop with
// its block (depth + 1 rows) at depths 1, 3 and 7, agreeing (it proposes
// 40: fc_embedding the identity, fc_hidden and its layer's output
// projections zero) and drawn. Figures, medians over KELVO_BENCH_RUNS runs
// (default 3), with the runs' range of the ratio:
//   accepted tokens/s against plain tokens/s (target >= 2x for the agreeing
//   drafter, >= 1.8x for the agreeing head at depth 3; the random ones'
//   ratios reported), drafts accepted per verify pass
//   a proposal's, an ingest's and a verify pass's time per step, each over
//   a plain step; for the head, a proposal's time per depth over a plain step
//   the BF16-to-4-bit conversion of the drafter's matrices against copying
//   their BF16 bytes
//
// Usage: bench_drafting [kernel library path]; KELVO_BENCH_ONLY=text runs
// only the drafters whose line names it (e.g. "agreeing head, depth 3").
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/sparse_model.h"
#include "engine/base/safetensors.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/qwen35.h"
#include "engine/models/testing/clear_margin.h"
#include "engine/models/testing/drafter_folder.h"
#include "engine/models/testing/mtp_folder.h"
#include "engine/models/testing/tensor_writer.h"
#include "platform/gpu/kernel_pool.h"

using namespace kelvo;
using Plan = metal::PassPlanT<metal::GBuf>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPrompt = 128, kTokens = 64, kBlock = 8, kTop = 40, kRandomMask = 6;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The benchmark's target: the model with its embedding and head replaced.
class Target : public Qwen35 {
 public:
  using Qwen35::Qwen35;
  // A 4-bit matrix of codes 0 whose row r, group g holds value(r, g).
  QLinear group_matrix(const QLinear& like, float (*value)(int, int)) {
    QLinear w = like;
    const std::uint64_t N = static_cast<std::uint64_t>(like.out_dim), K = static_cast<std::uint64_t>(like.in_dim);
    w.weight = ctx.alloc(N * K / 2);
    w.scales = ctx.alloc(N * K / 64 * 2);
    w.biases = ctx.alloc(N * K / 64 * 2);
    std::memset(w.weight.ptr(), 0, N * K / 2);
    std::memset(w.scales.ptr(), 0, N * K / 64 * 2);
    auto* b = w.biases.ptr<std::uint16_t>();
    for (std::uint64_t r = 0; r < N; ++r) {
      for (std::uint64_t g = 0; g < K / 64; ++g) {
        b[r * (K / 64) + g] = fixtures::bf16_from_float(value(static_cast<int>(r), static_cast<int>(g)));
      }
    }
    return w;
  }
  void make_agreeing() {
    QLinear embed = head;
    embed.out_dim = config.vocab_size;
    embed = group_matrix(embed, [](int r, int g) {
      const float u = g < 8 ? 1.0f : 0.0f, noise = 0.1f * static_cast<float>(((r * 37 + g * 11) % 17) - 8) / 8.0f;
      return (r == kRandomMask ? 1.0f - u : u) + noise;
    });
    embed_weight = embed.weight;
    embed_scales = embed.scales;
    embed_biases = embed.biases;
    // The sparse folder's final norm weight reads as zero: 1 as the norm uses it.
    final_norm = ctx.alloc(static_cast<std::uint64_t>(config.hidden_size) * 2);
    auto* w = final_norm.ptr<std::uint16_t>();
    for (int i = 0; i < config.hidden_size; ++i) w[i] = fixtures::bf16_from_float(1.0f - norm_offset);
    head = group_matrix(head, [](int r, int g) {
      if (r == kTop) return g < 8 ? 3.0f : 0.0f;
      if (r == kTop + 1) return g < 8 ? -3.0f : 0.0f;
      // Rows along single groups, both signs: a hidden state that is not
      // along u (the random drafter's) mostly prefers one of these.
      if (r >= kTop + 2 && r < kTop + 34) return g == (r - kTop - 2) / 2 ? ((r % 2) ? 3.0f : -3.0f) : 0.0f;
      return 0.1f * static_cast<float>(((r * 29 + g * 5) % 13) - 6) / 6.0f;
    });
  }
};

fixtures::DrafterSpec drafter_spec(bool agreeing) {
  fixtures::DrafterSpec s = fixtures::drafter_0_8b();
  s.mask_token = agreeing ? 5 : kRandomMask;
  if (agreeing) fixtures::zero_drafter_outputs(s);
  return s;
}

int argmax(const float* l, int n) { return static_cast<int>(std::max_element(l, l + n) - l); }

// The drafter's greedy token of output row o: its best candidate (the
// candidates come in no particular order).
int best_candidate(const Qwen35& q, int o) {
  const TextModel::Cand* c = q.draft_cands(o);
  const auto top = std::max_element(c, c + q.draft_stats(o)->count,
                                    [](const TextModel::Cand& a, const TextModel::Cand& b) { return a.logit < b.logit; });
  return top->token;
}

// One row per sequence (slots 0 .. S - 1) at their positions, outputs into their rows.
Plan step_plan(const std::vector<int>& tokens, const std::vector<int>& pos) {
  Plan p;
  for (std::size_t s = 0; s < tokens.size(); ++s) {
    p.segments.push_back({static_cast<int>(s), static_cast<int>(s), 1, pos[s]});
    p.tokens.push_back(tokens[s]);
    p.slots.push_back(static_cast<int>(s));
    p.positions.push_back(pos[s]);
    p.out_rows.push_back(static_cast<int>(s));
    p.out_slots.push_back(static_cast<int>(s));
  }
  return p;
}

struct Figures {
  double plain_rate = 0, speculative_rate = 0, accepted = 0, propose_ms = 0, ingest_ms = 0, verify_ms = 0, step_ms = 0;
};

// Prompts with capture and ingest, for every sequence.
void feed_prompts(Target& q, int S, std::vector<int>& last) {
  last.assign(static_cast<std::size_t>(S), 0);
  for (int s = 0; s < S; ++s) {
    q.reset_slot(s);
    Plan p;
    p.segments.push_back({s, 0, kPrompt, 0});
    for (int i = 0; i < kPrompt; ++i) {
      p.tokens.push_back((i * 7919 + s * 104729) % 240000 + 17);
      p.slots.push_back(s);
      p.positions.push_back(i);
    }
    p.out_rows = {kPrompt - 1};
    p.out_slots = {s};
    p.capture = true;
    q.run(p);
    q.draft_ingest(s, 0, kPrompt, 0);
    last[static_cast<std::size_t>(s)] = argmax(q.logits(s), q.config.vocab_size);
  }
}

Figures run_once(Target& q, int S) {
  Figures f;
  const int V = q.config.vocab_size, B = q.draft_block();
  std::vector<int> last, pos(static_cast<std::size_t>(S), kPrompt);
  // Plain.
  feed_prompts(q, S, last);
  q.flush();
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < kTokens; ++i) {
    q.run(step_plan(last, pos));
    for (int s = 0; s < S; ++s) {
      last[static_cast<std::size_t>(s)] = argmax(q.logits(s), V);
      ++pos[static_cast<std::size_t>(s)];
    }
  }
  const double plain = since(t0);
  f.plain_rate = S * kTokens / plain;
  f.step_ms = plain / kTokens * 1000;

  // Speculative.
  feed_prompts(q, S, last);
  q.flush();
  std::fill(pos.begin(), pos.end(), kPrompt);
  std::vector<int> made(static_cast<std::size_t>(S), 0);
  int passes = 0, accepted = 0;
  double propose = 0, ingest = 0, verify = 0;
  t0 = Clock::now();
  while (*std::min_element(made.begin(), made.end()) < kTokens) {
    std::vector<TextModel::DraftReq> reqs;
    for (int s = 0; s < S; ++s) {
      reqs.push_back({s, pos[static_cast<std::size_t>(s)], last[static_cast<std::size_t>(s)], B});
    }
    const Clock::time_point p0 = Clock::now();
    const std::vector<int> first = q.draft_propose_multi(reqs);
    propose += since(p0);
    Plan v;
    v.tape = true;
    v.capture = true;
    if (S == 1) v.snapshot = 0;
    for (int s = 0; s < S; ++s) {
      const int r0 = s * B;
      v.segments.push_back({s, r0, B, pos[static_cast<std::size_t>(s)]});
      for (int j = 0; j < B; ++j) {
        v.tokens.push_back(j == 0 ? last[static_cast<std::size_t>(s)]
                                  : best_candidate(q, first[static_cast<std::size_t>(s)] + j - 1));
        v.slots.push_back(s);
        v.positions.push_back(pos[static_cast<std::size_t>(s)] + j);
        if (S > 1) v.parents.push_back(j == 0 ? -1 : r0 + j - 1);
        v.out_rows.push_back(r0 + j);
        v.out_slots.push_back(q.scratch_row(r0 + j));
      }
    }
    const Clock::time_point v0 = Clock::now();
    q.run(v);
    verify += since(v0);
    ++passes;
    for (int s = 0; s < S; ++s) {
      const int r0 = s * B;
      int k = 0;
      while (k < B - 1 && v.tokens[static_cast<std::size_t>(r0 + k + 1)] == argmax(q.logits(q.scratch_row(r0 + k)), V)) {
        ++k;
      }
      const int keep = k + 1, at = pos[static_cast<std::size_t>(s)];
      if (S == 1) {
        if (keep < B) q.rollback(s, at, keep);
        q.draft_ingest(s, at, keep, 0);
      } else {
        std::vector<int> rows;
        for (int j = 0; j < keep; ++j) rows.push_back(r0 + j);
        q.rollback_path(s, at, rows);
        q.draft_ingest_rows(s, at, rows);
      }
      accepted += k;
      made[static_cast<std::size_t>(s)] += keep;
      pos[static_cast<std::size_t>(s)] += keep;
      last[static_cast<std::size_t>(s)] = argmax(q.logits(q.scratch_row(r0 + k)), V);
    }
  }
  const double speculative_seconds = since(t0);
  int total = 0;
  for (int m : made) total += m;
  f.speculative_rate = total / speculative_seconds;
  f.accepted = static_cast<double>(accepted) / (passes * S);
  f.propose_ms = propose / passes * 1000;
  f.verify_ms = verify / passes * 1000;
  // A step's ingests (a block's rows of every sequence) in a command buffer
  // of their own: what they add to the proposal's buffer they normally ride
  // in, at most.
  for (int i = 0; i < 8; ++i) {
    for (int s = 0; s < S; ++s) q.draft_ingest(s, kPrompt, B, s * B);
    const Clock::time_point i0 = Clock::now();
    q.flush();
    ingest += since(i0);
  }
  f.ingest_ms = ingest / 8 * 1000;
  return f;
}

// The figures of one drafter at 1 and 4 sequences; with a head's `depth`,
// also its proposal's time per depth over a plain step.
void report(Target& q, int runs, const char* what, const char* target, int depth) {
  const char* only = std::getenv("KELVO_BENCH_ONLY");
  if (only && std::string(what).find(only) == std::string::npos) return;
  for (int S : {1, 4}) {
    std::vector<Figures> f;
    for (int r = 0; r < runs; ++r) f.push_back(run_once(q, S));
    auto med = [&](double Figures::*m) {
      std::vector<double> v;
      for (const Figures& x : f) v.push_back(x.*m);
      return bench::median(v);
    };
    std::vector<double> ratio;
    for (const Figures& x : f) ratio.push_back(x.speculative_rate / x.plain_rate);
    std::sort(ratio.begin(), ratio.end());
    const double step = med(&Figures::step_ms);
    std::printf("%s, %d sequence%s: %.1f accepted tokens/s against %.1f plain: %.2fx (runs %.2f .. %.2f)%s; "
                "%.2f drafts accepted a pass; per step: proposal %.2f ms, ingest %.2f ms, verify pass %.2f ms "
                "= %.2f, %.2f, %.2f of a plain step (%.2f ms)",
                what, S, S == 1 ? "" : "s", med(&Figures::speculative_rate), med(&Figures::plain_rate),
                bench::median(ratio), ratio.front(), ratio.back(), target, med(&Figures::accepted),
                med(&Figures::propose_ms), med(&Figures::ingest_ms), med(&Figures::verify_ms),
                med(&Figures::propose_ms) / step, med(&Figures::ingest_ms) / step, med(&Figures::verify_ms) / step, step);
    if (depth > 0) std::printf("; a proposal's depth %.2f of a plain step", med(&Figures::propose_ms) / depth / step);
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string lib = metal::find_metallib(argc > 1 ? argv[1] : "");
  const char* runs_text = std::getenv("KELVO_BENCH_RUNS");
  const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 3;
  std::printf("bench_drafting: load average %s; %d runs\n", bench::load_average().c_str(), runs);
  bench::SparseModel model;
  bench::write_sparse_0_8b(model);
  metal::MetalCtx ctx(lib, gpu::Device::create({}));
  Target q(ctx, model.dir.path(), model.config, 0);
  q.allocate(4, kPrompt + kTokens + 2 * kBlock, kPrompt);
  q.warm_weights();
  q.make_agreeing();
  std::printf("0.8B, %u kernel threads, path %s\n", ctx.device->pool().size(), ctx.library->isa().c_str());

  for (bool agreeing : {true, false}) {
    fixtures::TempDir dir;
    const std::vector<fixtures::WrittenTensor> written = fixtures::write_drafter_folder(dir.path(), drafter_spec(agreeing));
    if (!q.load_drafter(dir.path(), 4, 0)) {
      std::printf("drafter not loaded\n");
      return 1;
    }
    if (agreeing) {
      // Conversion against copying the same BF16 bytes.
      SafeTensors st;
      st.open(dir.path());
      std::vector<double> conv, copy;
      for (int r = 0; r < runs; ++r) {
        std::uint64_t bytes = 0, counted = 0;
        Clock::time_point t0 = Clock::now();
        for (const auto& t : written) {
          if (st.get(t.name).shape.size() == 2) q.convert_bf16(st, t.name, counted);
        }
        conv.push_back(since(t0));
        t0 = Clock::now();
        for (const auto& t : written) {
          const TensorRef& ref = st.get(t.name);
          if (ref.shape.size() != 2) continue;
          metal::GBuf b = ctx.alloc(ref.nbytes);
          std::memcpy(b.ptr(), st.data(ref), ref.nbytes);
          bytes += ref.nbytes;
        }
        copy.push_back(since(t0));
        if (r == 0) std::printf("conversion: %.1f MB of BF16 matrices\n", bytes / 1e6);
      }
      std::printf("conversion %.1f ms against copying %.1f ms: %.2fx the copy's time\n", bench::median(conv) * 1000,
                  bench::median(copy) * 1000, bench::median(conv) / bench::median(copy));
    }
    report(q, runs, agreeing ? "agreeing drafter" : "random drafter", agreeing ? " (target >= 2x)" : "", 0);
  }
  // The multi-token-prediction head (the target's own "mtp" folder) at depths
  // 1, 3 and 7: agreeing (fc_embedding the identity, fc_hidden and the
  // layer's output projections zero, so it proposes token 40 as the target
  // does) and drawn.
  for (bool agreeing : {true, false}) {
    for (int depth : {1, 3, 7}) {
      fixtures::TempDir dir;
      fixtures::MtpSpec head;
      head.agreeing = agreeing;
      head.config = fixtures::draft_tokens_config(json::Value(depth));
      fixtures::write_mtp_folder(dir.path(), fixtures::qwen35_0_8b(), head);
      if (!q.load_drafter(dir.path(), 4, 0) || !q.drafter_is_mtp() || q.draft_block() != depth + 1) {
        std::printf("head not loaded\n");
        return 1;
      }
      const std::string what = std::string(agreeing ? "agreeing" : "random") + " head, depth " + std::to_string(depth);
      report(q, runs, what.c_str(), agreeing && depth == 3 ? " (target >= 1.8x)" : "", depth);
    }
  }
  std::printf("\nload average %s\n", bench::load_average().c_str());
  return 0;
}
