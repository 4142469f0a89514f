// qwen35_buffers_test.cpp: Qwen35::allocate's buffers, in the order of
// creation with their labels and sizes, for a dense, a mixture-of-experts, a
// Qwen4 and an n-gram configuration; the row-table capacity, the state-byte
// counter, the zero-filled states and the host tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/models/qwen35_test_model.h"

namespace kelvo {
namespace {

using fixtures::ModelSpec;
using testing::TestQwen35;
using u64 = std::uint64_t;

// Checks a model's memory layout by working it out a second time: expected labels and byte counts
// are derived from the configuration, then compared index by index with q.made, to which allocate
// appends each buffer as it creates it. Order therefore matters as much as size, and a buffer
// added, dropped or moved in allocate needs the same change in the expected table. The table also
// sums the state bytes, which must agree with the model's own counter.
struct Made {
  std::string label;
  u64 bytes;
  bool operator==(const Made&) const = default;
};
// Lets a failed comparison print the label and size; gtest finds it by argument lookup because it
// shares a namespace with Made.
std::ostream& operator<<(std::ostream& o, const Made& m) { return o << "\"" << m.label << "\" " << m.bytes; }

std::unique_ptr<testing::TestModel> load(const ModelSpec& spec) { return testing::load_test_model(spec); }

// Two layers at interval 2 give 2 / 2 = 1 attention layer and 2 - 1 = 1 DeltaNet layer, so both
// per-layer loops of the table run.
ModelSpec two_layers() {
  ModelSpec spec;
  spec.layers = 2;
  spec.full_attention_interval = 2;
  spec.draw_codes = true;
  return spec;
}

// The buffer table written out from the configuration, for S slots, T
// tokens and P pass rows with R table rows.
std::vector<Made> expected_table(const Qwen35Config& c, u64 S, u64 T, u64 P, u64 R, u64* state) {
  const u64 H = c.hidden_size, V = c.vocab_size, Dh = c.head_dim, Nh = c.num_attention_heads;
  const u64 KVW = c.num_key_value_heads * Dh, QW = Nh * Dh;
  const u64 hk = c.linear_num_key_heads, hv = c.linear_num_value_heads, dk = c.linear_key_head_dim,
            dv = c.linear_value_head_dim;
  const u64 C = 2 * hk * dk + hv * dv, VV = hv * dv, E = c.num_experts, k = c.num_experts_per_tok;
  // max(k, 1) keeps one expert width in the maximum even when k is 0.
  const u64 U = std::max<u64>({u64(c.intermediate_size), u64(c.shared_expert_intermediate_size),
                               std::max<u64>(k, 1) * c.moe_intermediate_size});
  const u64 hc = std::max(c.hc_count, 0);
  const u64 KMAX = std::max<u64>({H * std::max<u64>(hc, 1), u64(c.ple_embed_dim), H, C, QW, VV, U});
  const u64 W = 4 * P, G = R / 8;
  const u64 Lf = c.num_hidden_layers / c.full_attention_interval, Ll = c.num_hidden_layers - Lf;
  std::vector<Made> t;
  *state = 0;
  t.push_back({"rope3", std::max<u64>(P, 32) * 12});
  for (u64 i = 0; i < Lf; ++i) {
    t.push_back({"k cache", S * T * KVW * 2});
    t.push_back({"v cache", S * T * KVW * 2});
    *state += S * T * KVW * 4;
  }
  for (u64 i = 0; i < Ll; ++i) {
    t.push_back({"conv state", S * C * 12});
    t.push_back({"delta state", S * 4 * hv * dv * dk});
    *state += S * C * 12 + S * 4 * hv * dv * dk;
  }
  t.push_back({"logits", (S + 32) * V * 4});
  t.push_back({"chunk stats", 8192});
  t.push_back({"chunk candidates", 393216});
  t.push_back({"stats", (S + 32) * 16});
  t.push_back({"candidates", (S + 32) * 1024});
  for (u64 i = 0; i < Ll; ++i) {
    // allocate makes the four tapes inside a braced list, whose elements C++ evaluates left to
    // right, so this order is fixed.
    for (u64 n : {C, C, hv, hv}) t.push_back({"tape", n * 128});
    t.push_back({"conv snapshot", C * 12});
    t.push_back({"delta snapshot", hv * dv * dk * 4});
  }
  *state += V * S * 4;
  for (int i = 0; i < 3; ++i) t.push_back({"", P * 4});
  t.push_back({"attention partials", Nh * 4096});
  t.push_back({"attention partial sums", Nh * Dh * 2048});
  t.push_back({"", P * 16});
  t.push_back({"half A segments", P * 16});
  t.push_back({"half B segments", P * 16});
  t.push_back({"", P * 4});
  t.push_back({"", P * 4});
  t.push_back({"x", W * H});
  t.push_back({"hn", W * H});
  t.push_back({"A", W * std::max<u64>({C, 2 * QW, U, H})});
  t.push_back({"B", W * std::max<u64>({QW, VV, H})});
  t.push_back({"C", W * std::max<u64>({hv, KVW, std::max<u64>(E, 1)})});
  t.push_back({"D", W * std::max<u64>({hv, KVW, 16})});
  t.push_back({"E", W * std::max<u64>({C, QW, U})});
  t.push_back({"F", W * std::max<u64>({QW, VV, H})});
  t.push_back({"tree", 512});
  t.push_back({"rollback rows", 128});
  t.push_back({"rollback segments", 512});
  t.push_back({"kv moves", 256});
  t.push_back({"row tables", KMAX * G * 16});
  // The integer division comes before the multiplication, as in allocate: a product KMAX G of 100
  // gives 100 / 64 = 1, then 32 bytes. Reordering the factors would change the size.
  t.push_back({"row sums", KMAX * G / 64 * 32});
  t.push_back({"row tables 2", U * G * 16});
  t.push_back({"row sums 2 (8 parts per group)", U * G * 4 / 256 * 256});
  // The larger of the two row counts decides: 3 slots and 36 pass rows give max(35, 36) = 36 rows.
  t.push_back({"hlog", std::max(S + 32, P) * H * 4});
  if (hc >= 1) {
    const u64 id = c.indexer_head_dim, ir = c.indexer_compress_ratio, ih = c.indexer_n_heads;
    // Tokens past the last whole block get no block key. The ratio must be above 0 here, whereas
    // allocate guards its division.
    const u64 r = c.hc_lowrank, blocks = T / ir;
    for (u64 i = 0; i < Lf; ++i) {
      t.push_back({"indexer keys", S * T * id * 2});
      t.push_back({"indexer block keys", S * blocks * id * 2});
      *state += S * T * id * 2 + S * blocks * id * 2;
    }
    t.push_back({"indexer rows", W * (ih + 1) * id});
    t.push_back({"indexer queries", W * ih * id});
    t.push_back({"indexer scores", blocks * 256});
    t.push_back({"key selection", W * (c.indexer_budget / ir + 2)});
    t.push_back({"streams", W * hc * H});
    t.push_back({"stream norm", W * hc * H});
    t.push_back({"mix down", W * (r + hc)});
    t.push_back({"mix act", W * r});
    t.push_back({"mix up", W * hc * H});
    t.push_back({"stream weights", W * hc});
    if (c.ple_layer >= 0) {
      // A kernel of 4 with 3-grams gives 3 x 3 = 9 frames. The kernel must be at least 1, or the
      // negative factor wraps in the unsigned product.
      const u64 frames = u64(c.ngram_size) * (c.ple_conv_kernel_size - 1);
      t.push_back({"ple key", W * hc * H});
      t.push_back({"ple value", W * H});
      t.push_back({"ple gated", W * hc * H});
      t.push_back({"ple rows", W * u64(c.ple_embed_dim)});
      t.push_back({"ple conv state", S * 4 * hc * H * frames});
      *state += S * 4 * hc * H * frames;
      t.push_back({"ple snapshot", hc * H * frames * 4});
      t.push_back({"ple tape", hc * H * 128});
    }
  }
  if (E >= 1) {
    const u64 n = k * P;
    t.push_back({"moe idx", n * 4});
    t.push_back({"moe w", n * 4});
    t.push_back({"moe pairs", n * 8});
    t.push_back({"moe offsets", E * 4 + 4});
    t.push_back({"moe act", n * 4 * c.moe_intermediate_size});
    t.push_back({"moe out", H * n * 4});
    // The smaller of pairs and experts bounds the list: n = 3 x 36 = 108 with 4 experts gives 4 x
    // 4 + 4 = 20 bytes.
    t.push_back({"moe active", std::min(n, E) * 4 + 4});
  }
  // This runs after the state sum, so the counter is expected to hold requested bytes, not the
  // enlarged ones.
  for (Made& m : t) m.bytes = m.bytes == 0 ? 16 : m.bytes;  // a 0-byte request gets 16 bytes
  return t;
}

TEST(Qwen35Buffers, TheTableHoldsForDenseExpertQwen4AndNgramModels) {
  struct Case {
    const char* name;
    ModelSpec spec;
    int slots, tokens, pass_rows, R;
  };
  std::vector<Case> cases;
  // R is the pass rows rounded up to a multiple of 8 and at least 32: 20 becomes 24, then 32.
  cases.push_back({"dense", two_layers(), 4, 64, 20, 32});
  ModelSpec moe = two_layers();
  moe.experts = 4;
  moe.moe_ffn = 512;
  moe.experts_per_token = 3;
  // 36 rows round up to 40, so here the capacity is neither the minimum nor the row count itself.
  cases.push_back({"mixture of experts", moe, 3, 32, 36, 40});
  ModelSpec qwen4 = two_layers();
  qwen4.qwen4.hc_count = 2;
  qwen4.qwen4.ple_layer = -1;
  qwen4.experts = 2;
  cases.push_back({"qwen4", qwen4, 2, 64, 512, 512});
  ModelSpec ngram = qwen4;
  ngram.qwen4.ple_layer = 0;
  cases.push_back({"qwen4 with n-gram layer", ngram, 4, 32, 7, 32});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = load(c.spec);
    TestQwen35& q = *m->q;
    q.allocate(c.slots, c.tokens, c.pass_rows);
    EXPECT_EQ(q.row_capacity(), c.R);
    u64 state = 0;
    const std::vector<Made> want = expected_table(q.config, c.slots, c.tokens, c.pass_rows, c.R, &state);
    std::vector<Made> got;
    for (const metal::GBuf& b : q.made) got.push_back({b.buf->label(), b.buf->length()});
    // A wrong count is reported without stopping, so the loop can still name the first buffer that
    // differs. ASSERT_EQ then ends the test, because one extra or missing buffer shifts those
    // after it.
    EXPECT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
      ASSERT_EQ(got[i], want[i]) << "buffer " << i;
    }
    EXPECT_EQ(q.state_bytes(), state);
    // With neural accelerators allocate makes one more buffer, between the kv moves and the row
    // tables, which the expected table does not have.
    EXPECT_FALSE(q.half_input.buf) << "no neural accelerators on this device";
    // Scratch rows start right after the slots' own rows.
    EXPECT_EQ(q.scratch_row(0), c.slots);
    EXPECT_EQ(q.rope_delta(c.slots - 1), 0);
    for (const auto& s : q.conv_state) {
      const auto* p = s.ptr<std::uint8_t>();
      EXPECT_TRUE(std::all_of(p, p + s.buf->length(), [](std::uint8_t v) { return v == 0; }));
    }
    if (c.spec.qwen4.hc_count >= 1 && c.spec.qwen4.ple_layer >= 0) {
      // For 3-grams each slot keeps n - 1 = 2 earlier tokens, preset to the end token, so 4 slots
      // make 8 entries. This is a host vector and does not appear in q.made.
      EXPECT_EQ(q.recent_tokens, std::vector<std::int32_t>(c.slots * 2, q.config.eos_id));
    } else {
      EXPECT_TRUE(q.recent_tokens.empty());
    }
  }
}

TEST(Qwen35Buffers, FourSlotsHold36OutputRowsAndCountTheirLogitsAsState) {
  auto m = load(two_layers());
  TestQwen35& q = *m->q;
  q.allocate(4, 16, 8);
  const u64 V = q.config.vocab_size;
  EXPECT_EQ(q.logits_out.buf->length(), 36 * V * 4);
  // What the slots' logits add: the counter less the caches and states.
  const u64 kv = 4 * 16 * q.config.num_key_value_heads * q.config.head_dim * 4;
  u64 recurrent = 0;
  for (const auto& s : q.conv_state) recurrent += s.buf->length();
  for (const auto& s : q.delta_state) recurrent += s.buf->length();
  // 4 slots x 4 bytes per logit leave 16 V. Counting the 32 extra rows too would leave 144 V.
  EXPECT_EQ(q.state_bytes() - kv - recurrent, 16 * V);
  // allocate checks its arguments before it changes anything, so the throw comes even though this
  // model already has its buffers.
  EXPECT_THROW(q.allocate(0, 16, 8), std::logic_error);
}

}  // namespace
}  // namespace kelvo
