// The multi-token-prediction head in the Qwen4 form. Its layer pass: the
// refusals, the stream input (embedding, both input norms, the per-stream
// hidden projection and the add into every stream) against float64 on the
// host with the rest of the pass (layer, final mixer, head) run from that
// input, the fold of a pending inject, the ingest form that only writes the
// cache, and the target's capture of its folded streams. Drafting: chunkings
// and slot copies that must not change a proposal, and speculative greedy
// chains that must give the plain greedy tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/models/logits_testing.h"
#include "engine/models/qwen35_speculative_testing.h"
#include "engine/models/qwen35_test_model.h"
#include "engine/models/testing/mtp_folder.h"

namespace kelvo {
namespace {

using testing::message_of;
using testing::TestModel;
using testing::TestQwen35;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr int kSlots = 2, kTokens = 32, kPassRows = 24;

double widen(std::uint16_t h) {
  const u32 b = u32{h} << 16;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Row r, column c of a group-64 matrix of 4- or 8-bit codes (scale x code
// + bias), K columns.
double q_value(const metal::GBuf& codes, const metal::GBuf& scales, const metal::GBuf& biases, u64 K, u64 bits,
               u64 r, u64 c) {
  const u64 per = 32 / bits;
  const u32 word = codes.ptr<const u32>()[r * (K / per) + c / per];
  const u32 code = (word >> ((c % per) * bits)) & ((1u << bits) - 1);
  const u64 g = r * (K / 64) + c / 64;
  return widen(scales.ptr<const std::uint16_t>()[g]) * code + widen(biases.ptr<const std::uint16_t>()[g]);
}
double q_value(const QLinear& w, u64 r, u64 c) {
  return q_value(w.weight, w.scales, w.biases, static_cast<u64>(w.in_dim), w.bits, r, c);
}

// A Qwen4 target (hidden 512, 2 streams, 2 experts, 2 layers) with its
// prediction head for 2 drafting slots.
struct Rig {
  std::unique_ptr<TestModel> m;
  fixtures::TempDir head_dir;
  TestQwen35& q() { return *m->q; }
  Qwen35::Drafter& d() { return *m->q->drafter; }
};

// `before` may change the target's buffers before the head copies its head.
std::unique_ptr<Rig> rig(const fixtures::MtpSpec& head = {}, bool tied = true,
                         const std::function<void(TestQwen35&)>& before = nullptr) {
  auto r = std::make_unique<Rig>();
  fixtures::ModelSpec target;
  target.tied = tied;
  target.layers = 2;
  target.full_attention_interval = 2;
  target.draw_codes = true;
  target.experts = 2;
  target.qwen4.hc_count = 2;
  target.qwen4.ple_layer = -1;
  r->m = testing::load_test_model(target, 2);
  r->q().allocate(kSlots, kTokens, kPassRows);
  if (before) before(r->q());
  fixtures::write_mtp_folder(r->head_dir.path(), target, head);
  if (!r->q().load_drafter(r->head_dir.path(), kSlots, 0)) throw std::runtime_error("head not loaded");
  return r;
}

// The stream rows the layer starts from, in float64: the token's embedding
// RMS-normed with pre_fc_norm_embedding (plus the norm offset) through
// fc_embedding, added to every stream of fc_hidden applied per stream to
// the hidden row RMS-normed over all its W values with pre_fc_norm_hidden
// as stored.
std::vector<double> stream_input(TestQwen35& q, const Qwen35::Drafter& d, const std::vector<int>& tokens,
                                 const std::vector<double>& hidden) {
  const u64 H = static_cast<u64>(q.config.hidden_size), hc = static_cast<u64>(q.config.hc_count), W = H * hc;
  const double eps = q.config.rms_norm_eps, offset = q.norm_offset;
  const auto* wide_w = d.pre_fc_norm_hidden.ptr<const std::uint16_t>();
  const auto* emb_w = d.pre_fc_norm_embedding.ptr<const std::uint16_t>();
  std::vector<double> out(tokens.size() * W);
  for (u64 i = 0; i < tokens.size(); ++i) {
    std::vector<double> e(H), hn(H), sn(W);
    double sq = 0;
    for (u64 j = 0; j < H; ++j) {
      e[j] = q_value(q.embed_weight, q.embed_scales, q.embed_biases, H, 4, static_cast<u64>(tokens[i]), j);
      sq += e[j] * e[j];
    }
    for (u64 j = 0; j < H; ++j) hn[j] = e[j] / std::sqrt(sq / H + eps) * (widen(emb_w[j]) + offset);
    const double* h = hidden.data() + i * W;
    sq = 0;
    for (u64 k = 0; k < W; ++k) sq += h[k] * h[k];
    for (u64 k = 0; k < W; ++k) sn[k] = h[k] / std::sqrt(sq / W + eps) * widen(wide_w[k]);
    for (u64 n = 0; n < H; ++n) {
      double xe = 0;
      for (u64 j = 0; j < H; ++j) xe += q_value(d.fc_embedding, n, j) * hn[j];
      for (u64 s = 0; s < hc; ++s) {
        double acc = 0;
        for (u64 j = 0; j < H; ++j) acc += q_value(d.fc_hidden, n, j) * sn[s * H + j];
        out[i * W + s * H + n] = acc + xe;
      }
    }
  }
  return out;
}

// The rest of the pass from given stream rows: the head's layer, the fold of
// its last sublayer, the final mixer into "hlog" and the head product.
std::vector<float> logits_from_streams(Rig& r, const std::vector<double>& rows_in, u32 n, const metal::GBuf& logits) {
  TestQwen35& q = r.q();
  Qwen35::Drafter& d = r.d();
  float* s = q.streams.ptr<float>();
  for (std::size_t i = 0; i < rows_in.size(); ++i) s[i] = static_cast<float>(rows_in[i]);
  q.table_owner = {};
  q.table_owner2.reset();
  q.inject_pending = false;
  const u32 H = static_cast<u32>(q.config.hidden_size), V = static_cast<u32>(d.vocab);
  testing::run_encoded(*r.m, [&](gpu::ComputeEncoder* enc) {
    q.encode_layer_L(enc, d.mtp_layer, -1, n, 0, d.mtp_k, d.mtp_v, d.mtp_slots, d.mtp_positions);
    enc->memory_barrier(gpu::BarrierScope::kBuffers);
    if (q.inject_pending) q.encode_inject(enc, q.inject_rows);
    q.inject_pending = false;
    q.encode_hc(enc, d.hc_mixer, q.streams, n, q.hlog, {}, false, false);
    q.encode_linear(enc, d.head, q.hlog, H, logits, V, n, false, {});
  });
  q.table_owner = {};
  const float* l = logits.ptr<const float>();
  return std::vector<float>(l, l + u64{n} * V);
}

// One pass's row tables: slot `slot`, positions 0 .. n - 1, drawn tokens.
std::vector<int> set_rows(Rig& r, u32 n, int slot, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, r.d().vocab - 1);
  std::vector<int> tokens(n);
  for (u32 i = 0; i < n; ++i) {
    tokens[i] = u(rng);
    r.d().mtp_tokens.ptr<std::int32_t>()[i] = tokens[i];
    r.d().mtp_slots.ptr<std::int32_t>()[i] = slot;
    r.d().mtp_positions.ptr<std::int32_t>()[i] = static_cast<std::int32_t>(i);
  }
  r.q().pass_context = n;
  r.q().pass_tree = false;
  return tokens;
}

std::vector<double> drawn(u64 n, double lo, double hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = static_cast<float>(u(rng));  // values a float holds
  return v;
}

void put(const metal::GBuf& b, const std::vector<double>& v) {
  float* f = b.ptr<float>();
  for (std::size_t i = 0; i < v.size(); ++i) f[i] = static_cast<float>(v[i]);
}

// The bytes of slot `slot`'s first n positions of the head's key and value caches.
std::vector<std::uint8_t> cache_rows(Rig& r, int slot, u32 n) {
  const u64 per = static_cast<u64>(r.q().config.num_key_value_heads) * static_cast<u64>(r.q().config.head_dim) * 2;
  std::vector<std::uint8_t> out;
  for (const metal::GBuf* c : {&r.d().mtp_k, &r.d().mtp_v}) {
    const std::uint8_t* p = c->ptr<const std::uint8_t>() + static_cast<u64>(slot) * kTokens * per;
    out.insert(out.end(), p, p + n * per);
  }
  return out;
}

// Row counts outside 1 .. pass_rows, and a model whose head is gone.
TEST(Qwen4MtpLayer, BadCallsAreRefusedBeforeAnythingIsEncoded) {
  auto r = rig();
  TestQwen35& q = r->q();
  Qwen35::Drafter& d = r->d();
  struct Case {
    u32 rows;
    bool head;
    const char* message;
  };
  for (const Case& c : {Case{0, true, "encode_mtp4: rows"}, Case{kPassRows + 1, true, "encode_mtp4: rows"},
                        Case{1, false, "encode_mtp4: no Qwen4 head"}}) {
    SCOPED_TRACE(c.message);
    auto kept = std::move(q.drafter);
    if (c.head) q.drafter = std::move(kept);
    std::string message;
    const auto trace = testing::trace(*r->m, [&](gpu::ComputeEncoder* enc) {
      message = message_of([&] {
        q.encode_mtp4(enc, c.rows, d.mtp_tokens, d.mtp_hidden, d.mtp_slots, d.mtp_positions, false, d.logits);
      });
    });
    if (!c.head) q.drafter = std::move(kept);
    EXPECT_EQ(message, c.message);
    EXPECT_TRUE(trace.empty());
  }
}

// Rows of random hidden streams; the bound covers the products' 8-bit row
// inputs against float64 (a stream projected with the wrong stride, a norm
// over one stream or with an offset, or a missing add is off by far more).
TEST(Qwen4MtpLayer, LogitsMatchTheStreamInputComposedOnTheHost) {
  struct Case {
    const char* what;
    u32 rows;
    bool from_streams;  // the hidden rows are the model's streams, a sublayer output pending on them
  };
  // One head for all cases: each writes its rows' cache entries before it reads them.
  auto r = rig();
  TestQwen35& q = r->q();
  Qwen35::Drafter& d = r->d();
  for (const Case& c : {Case{"one row", 1, false}, Case{"five rows", 5, false},
                        Case{"the streams with a pending inject", 3, true}}) {
    SCOPED_TRACE(c.what);
    const u64 H = static_cast<u64>(q.config.hidden_size), hc = static_cast<u64>(q.config.hc_count), W = H * hc;
    const u32 n = c.rows, V = static_cast<u32>(d.vocab);
    const std::vector<int> tokens = set_rows(*r, n, 1, 7 + n);
    std::vector<double> hidden = drawn(n * W, -2, 2, 11 + n);
    const metal::GBuf source = c.from_streams ? q.streams : d.mtp_hidden;
    put(source, hidden);
    if (c.from_streams) {
      const std::vector<double> x = drawn(n * H, -1, 1, 12), w = drawn(n * hc, 0, 2, 13);
      put(q.x, x);
      put(q.stream_weights, w);
      q.inject_pending = true;
      q.inject_rows = n;
      for (u64 i = 0; i < n; ++i) {
        for (u64 s = 0; s < hc; ++s) {
          for (u64 h = 0; h < H; ++h) {
            const u64 k = i * W + s * H + h;
            hidden[k] = static_cast<float>(static_cast<float>(hidden[k]) +
                                           static_cast<float>(w[i * hc + s]) * static_cast<float>(x[i * H + h]));
          }
        }
      }
    }
    std::fill_n(d.logits.ptr<float>(), u64{n} * V, std::numeric_limits<float>::quiet_NaN());
    testing::run_encoded(*r->m, [&](gpu::ComputeEncoder* enc) {
      q.encode_mtp4(enc, n, d.mtp_tokens, source, d.mtp_slots, d.mtp_positions, false, d.logits);
    });
    EXPECT_FALSE(q.inject_pending);
    const std::vector<float> got(d.logits.ptr<const float>(), d.logits.ptr<const float>() + u64{n} * V);
    const metal::GBuf scratch = r->m->ctx->alloc(u64{n} * V * 4, "reference logits");
    const std::vector<float> want_f = logits_from_streams(*r, stream_input(q, d, tokens, hidden), n, scratch);
    const std::vector<double> want(want_f.begin(), want_f.end());
    for (u32 i = 0; i < n; ++i) {
      testing::expect_logits_match(got.data() + u64{i} * V, want.data() + u64{i} * V, V,
                                   "row " + std::to_string(i), 4e-2);
    }
  }
}

TEST(Qwen4MtpLayer, AnIngestPassWritesTheSameCacheEntriesAndNoLogits) {
  auto r = rig();
  TestQwen35& q = r->q();
  Qwen35::Drafter& d = r->d();
  const u64 W = static_cast<u64>(q.config.hidden_size) * static_cast<u64>(q.config.hc_count);
  const u32 n = 4, V = static_cast<u32>(d.vocab);
  set_rows(*r, n, 1, 3);
  put(d.mtp_hidden, drawn(n * W, -2, 2, 4));
  auto pass = [&](bool ingest) {
    testing::run_encoded(*r->m, [&](gpu::ComputeEncoder* enc) {
      q.encode_mtp4(enc, n, d.mtp_tokens, d.mtp_hidden, d.mtp_slots, d.mtp_positions, ingest, d.logits);
    });
  };
  pass(false);
  const std::vector<std::uint8_t> full = cache_rows(*r, 1, n);
  std::memset(d.mtp_k.ptr<std::uint8_t>(), 0, d.mtp_k.buf->length() - d.mtp_k.off);
  std::memset(d.mtp_v.ptr<std::uint8_t>(), 0, d.mtp_v.buf->length() - d.mtp_v.off);
  std::fill_n(d.logits.ptr<float>(), u64{n} * V, 1234.5f);
  pass(true);
  EXPECT_TRUE(cache_rows(*r, 1, n) == full) << "the ingest's cache entries differ";
  EXPECT_TRUE(std::all_of(d.logits.ptr<const float>(), d.logits.ptr<const float>() + u64{n} * V,
                          [](float v) { return v == 1234.5f; }));
  EXPECT_FALSE(q.inject_pending);
  EXPECT_FALSE(q.mtp_no_output);
}

// --- The target's side ---------------------------------------------------------------

// A capture pass hands the head every row's streams after the last layer
// with its last sublayer folded in, the streams the final mixer reads; the
// logits are those of the same pass without capture.
TEST(Qwen4MtpLayer, ACapturePassCopiesEveryRowsFoldedStreamsIntoTheDraftFeatures) {
  auto r = rig();
  TestQwen35& q = r->q();
  const u64 W = static_cast<u64>(q.config.hidden_size) * static_cast<u64>(q.config.hc_count);
  const int n = 7, V = q.config.vocab_size;
  // The same rows on fresh slots 0 (plain) and 1 (capture).
  auto plan_on = [&](int slot) {
    metal::PassPlanT<metal::GBuf> p = testing::plan_of({{slot, n, 0}});
    for (int i = 0; i < n; ++i) {
      p.out_rows.push_back(i);
      p.out_slots.push_back(q.scratch_row(i));
    }
    return p;
  };
  metal::PassPlanT<metal::GBuf> plan = plan_on(0);
  q.run(plan);
  std::vector<float> plain;
  for (int i = 0; i < n; ++i) plain.insert(plain.end(), q.logits(plan.out_slots[i]), q.logits(plan.out_slots[i]) + V);
  std::fill_n(q.draft_features.ptr<float>(), q.draft_features.buf->length() / 4, 0.0f);
  plan = plan_on(1);
  plan.capture = true;
  q.run(plan);
  EXPECT_EQ(std::memcmp(q.draft_features.ptr<const float>(), q.streams.ptr<const float>(), n * W * 4), 0);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(std::memcmp(q.logits(plan.out_slots[i]), plain.data() + static_cast<u64>(i) * V, V * 4u), 0) << i;
  }
}

// --- Drafting with the head ------------------------------------------------------------

using Plan = metal::PassPlanT<metal::GBuf>;

// Feeds `tokens` to target slot `slot` in captured passes of the given
// sizes, each ingested into drafting slot `dslot`.
void ingest_in_chunks(TestQwen35& q, int slot, int dslot, const std::vector<int>& tokens,
                      const std::vector<int>& sizes) {
  int pos = 0;
  for (int n : sizes) {
    Plan p = testing::feed(slot, pos, std::vector<int>(tokens.begin() + pos, tokens.begin() + pos + n));
    p.capture = true;
    q.run(p);
    q.draft_ingest(dslot, pos, n, 0);
    pos += n;
  }
}

std::vector<int> drawn_tokens(int n, int vocab, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(0, vocab - 1);
  std::vector<int> t(static_cast<std::size_t>(n));
  for (int& v : t) v = u(rng);
  return t;
}

// Every depth's logits of proposal request `i` (rows i x D ..).
std::vector<float> proposal_logits(TestQwen35& q, int i, int D) {
  const int V = q.draft_vocab();
  std::vector<float> out;
  for (int d = 0; d < D; ++d) out.insert(out.end(), q.draft_logits(i * D + d), q.draft_logits(i * D + d) + V);
  return out;
}

// The same 20 tokens ingested in one pass into drafting slot 0 and in
// chunks into slot 1 (chunks of one row with and without a pending row
// among them) give one proposal the same logits at every depth.
TEST(Qwen4MtpDrafting, ProposalsAfterIngestingASequenceInDifferentChunkingsAgree) {
  constexpr int n = 20;
  for (const std::vector<int>& chunks : {std::vector<int>{5, 1, 8, 6}, std::vector<int>{1, 4, 1, 14}}) {
    SCOPED_TRACE(chunks[0] == 5 ? "5, 1, 8, 6" : "1, 4, 1, 14");
    auto r = rig();
    TestQwen35& q = r->q();
    const std::vector<int> tokens = drawn_tokens(n + 1, q.config.vocab_size, 17);
    ingest_in_chunks(q, 0, 0, tokens, {n});
    ingest_in_chunks(q, 1, 1, tokens, chunks);
    const int block = q.draft_block(), D = block - 1;
    ASSERT_EQ(q.draft_propose_multi({{0, n, tokens[n], block}, {1, n, tokens[n], block}}),
              (std::vector<int>{0, D}));
    const std::vector<float> one = proposal_logits(q, 0, D), chunked = proposal_logits(q, 1, D);
    const std::vector<double> want(one.begin(), one.end());
    const int V = q.draft_vocab();
    for (int d = 0; d < D; ++d) {
      testing::expect_logits_match(chunked.data() + d * V, want.data() + d * V, static_cast<std::size_t>(V),
                                   "depth " + std::to_string(d), 1e-2);
    }
  }
}

// A copied drafting slot proposes exactly as its source, whatever it held.
TEST(Qwen4MtpDrafting, ACopiedSlotGivesTheSameProposals) {
  constexpr int n = 20;
  auto r = rig();
  TestQwen35& q = r->q();
  const std::vector<int> tokens = drawn_tokens(n + 1, q.config.vocab_size, 23);
  ingest_in_chunks(q, 0, 0, tokens, {12, 8});
  ingest_in_chunks(q, 1, 1, drawn_tokens(n, q.config.vocab_size, 24), {n});
  q.draft_copy(0, 1, n);
  const int block = q.draft_block(), D = block - 1;
  q.draft_propose_multi({{0, n, tokens[n], block}, {1, n, tokens[n], block}});
  EXPECT_TRUE(proposal_logits(q, 0, D) == proposal_logits(q, 1, D));
  const std::vector<int> first = q.draft_propose(0, n, tokens[n]), second = q.draft_propose(1, n, tokens[n]);
  EXPECT_EQ(first, second);
  EXPECT_EQ(static_cast<int>(first.size()), D);
}

// The clear-margin targets of the drafting tests in their Qwen4 form: the
// experts' outputs zero too, and the final mixer's up matrix, so that the
// streams keep the token's embedding and the target's head reads it normed.
void clear_margin_target4(TestQwen35& q, bool alternating) {
  testing::clear_margin_target(q, alternating);
  auto zero = [&](QLinear& w) {
    const u64 n = static_cast<u64>(w.out_dim) * static_cast<u64>(std::max(w.experts, 1)) * static_cast<u64>(w.in_dim);
    QLinear z = w;
    z.weight = q.ctx.alloc(n * w.bits / 8);
    z.scales = q.ctx.alloc(n / 64 * 2);
    z.biases = q.ctx.alloc(n / 64 * 2);
    for (const metal::GBuf* b : {&z.weight, &z.scales, &z.biases}) std::memset(b->ptr(), 0, b->buf->length());
    w = z;
  };
  for (auto& layer : q.layers) {
    if (layer.expert_down_proj.present()) zero(layer.expert_down_proj);
  }
  zero(q.final_hc.up);
}

TEST(Qwen4MtpDrafting, SpeculativeGreedyThroughTheHeadGivesThePlainGreedyTokens) {
  struct Case {
    const char* what;
    bool clear_margin, alternating;
    int accepted_at_least, accepted_at_most;  // drafts accepted over a run
  };
  for (const Case& c : {Case{"random target, random head", false, false, 0, 3},
                        Case{"agreeing head", true, false, 10, 10},
                        Case{"alternating target, agreeing head", true, true, 10, 10}}) {
    SCOPED_TRACE(c.what);
    fixtures::MtpSpec head;
    head.agreeing = c.clear_margin;
    auto prepare = [&](TestQwen35& q) {
      if (c.clear_margin) clear_margin_target4(q, c.alternating);
    };
    auto r = rig(head, !c.clear_margin, prepare);
    TestQwen35& q = r->q();
    // The fixture's precondition: every greedy choice clears the runner-up
    // by more than the passes' differences. A random target can come close
    // to a tie on one arithmetic path and not another, so the prompt is the
    // first of a few whose plain run clears it.
    std::vector<int> prompt, want;
    for (int seed = 0; seed < 8 && want.empty(); ++seed) {
      prompt.clear();
      q.reset_slot(1);
      for (int i = 0; i < 8; ++i) prompt.push_back((i * 53 + 11 + 7 * seed) % q.config.vocab_size);
      std::vector<double> margins;
      std::vector<int> tokens = testing::plain_greedy(q, 1, prompt, 16, margins);
      if (*std::min_element(margins.begin(), margins.end()) > 0.005) want = std::move(tokens);
    }
    ASSERT_FALSE(want.empty()) << "no prompt whose greedy run clears its runner-up by 0.005";
    const testing::Chain chain = testing::speculative_greedy(q, 0, prompt, 16);
    EXPECT_EQ(chain.tokens, want);
    EXPECT_GE(chain.accepted, c.accepted_at_least);
    EXPECT_LE(chain.accepted, c.accepted_at_most);
  }
}

}  // namespace
}  // namespace kelvo
