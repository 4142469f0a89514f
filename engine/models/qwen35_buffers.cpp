// qwen35_buffers.cpp: Qwen35::allocate, the buffers of the passes, slot
// operations and rollbacks.
//
// Symbols (configuration keys): S slots, T tokens per slot, P rows per pass,
// H hidden, V vocabulary, I intermediate, Nh/Nkv heads, Dh head width, hk/hv
// DeltaNet key/value heads, dk/dv their widths, E experts, k per token, Im
// and Is expert widths, hc streams, r mixer rank, ih/id indexer heads and
// width, ib/ir indexer budget and compression, pe/pk/ng n-gram width, kernel
// and size. Derived: KVW = Nkv Dh, QW = Nh Dh, C = 2 hk dk + hv dv, VV = hv dv,
// U = max(I, Is, max(k, 1) Im), KMAX = max(H max(hc, 1), pe, H, C, QW, VV, U),
// W = 4 P (a float per pass row), R = the row-table rows (below), G = R / 8.
//
// The state-byte counter holds the key/value caches, the DeltaNet states, the
// slots' logits rows, the Qwen4 indexer keys and the n-gram state; snapshots,
// tapes and pass buffers are not state.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/models/qwen35.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;

u64 at_least0(int v) { return v > 0 ? static_cast<u64>(v) : 0; }

}  // namespace

void Qwen35::allocate(int slots, int tokens, int rows_per_pass) {
  if (slots < 1 || tokens < 1 || rows_per_pass < 1) {
    throw std::logic_error("allocate needs at least one slot, token and pass row");
  }
  const Qwen35Config& c = config;
  const u64 S = static_cast<u64>(slots), T = static_cast<u64>(tokens), P = static_cast<u64>(rows_per_pass);
  const u64 H = at_least0(c.hidden_size), V = at_least0(c.vocab_size), I = at_least0(c.intermediate_size);
  const u64 Nh = at_least0(c.num_attention_heads), Dh = at_least0(c.head_dim);
  const u64 hk = at_least0(c.linear_num_key_heads), hv = at_least0(c.linear_num_value_heads);
  const u64 dk = at_least0(c.linear_key_head_dim), dv = at_least0(c.linear_value_head_dim);
  const u64 Ex = at_least0(c.num_experts), k = at_least0(c.num_experts_per_tok);
  const u64 Im = at_least0(c.moe_intermediate_size), Is = at_least0(c.shared_expert_intermediate_size);
  const u64 hc = at_least0(c.hc_count), rk = at_least0(c.hc_lowrank);
  const u64 ih = at_least0(c.indexer_n_heads), id = at_least0(c.indexer_head_dim);
  const u64 ib = at_least0(c.indexer_budget), ir = at_least0(c.indexer_compress_ratio);
  const u64 pe = at_least0(c.ple_embed_dim), pk = at_least0(c.ple_conv_kernel_size), ng = at_least0(c.ngram_size);
  const u64 KVW = at_least0(c.num_key_value_heads) * Dh, QW = Nh * Dh, Cw = 2 * hk * dk + hv * dv, VV = hv * dv;
  const u64 U = std::max({I, Is, std::max<u64>(k, 1) * Im});
  const u64 KMAX = std::max({H * std::max<u64>(hc, 1), pe, H, Cw, QW, VV, U});
  const u64 W = P * 4;
  const int interval = c.full_attention_interval, L = c.num_hidden_layers;
  const u64 Lf = interval > 0 ? static_cast<u64>(L / interval) : 0, Ll = static_cast<u64>(L) - Lf;

  auto make = [&](u64 bytes, const char* label) {
    metal::GBuf b = ctx.alloc(bytes, label);
    made.push_back(b);
    return b;
  };
  auto zeroed = [&](u64 bytes, const char* label) {
    metal::GBuf b = make(bytes, label);
    std::memset(b.ptr(), 0, b.buf->length());
    return b;
  };

  // 1-2
  slot_count = slots;
  token_capacity = tokens;
  pass_rows = rows_per_pass;
  rope_deltas.assign(S, 0);
  lost.assign(S, 0);
  rope3 = make(std::max<u64>(P, 32) * 12, "rope3");
  state_bytes_ = 0;
  // 3-4
  for (u64 i = 0; i < Lf; ++i) {
    k_cache.push_back(make(S * T * KVW * 2, "k cache"));
    v_cache.push_back(make(S * T * KVW * 2, "v cache"));
    state_bytes_ += S * T * KVW * 4;
  }
  for (u64 i = 0; i < Ll; ++i) {
    conv_state.push_back(zeroed(S * Cw * 3 * 4, "conv state"));
    delta_state.push_back(zeroed(S * 4 * hv * dv * dk, "delta state"));
    state_bytes_ += S * Cw * 3 * 4 + S * 4 * hv * dv * dk;
  }
  // 5-7
  logits_out = make((S + 32) * V * 4, "logits");
  chunk_stats = make(8192, "chunk stats");
  chunk_cands = make(393216, "chunk candidates");
  stats_out = make((S + 32) * 16, "stats");
  cands_out = make((S + 32) * 1024, "candidates");
  for (u64 i = 0; i < Ll; ++i) {
    tapes.push_back({make(Cw * 128, "tape"), make(Cw * 128, "tape"), make(hv * 128, "tape"), make(hv * 128, "tape")});
    conv_snapshot.push_back(make(Cw * 12, "conv snapshot"));
    delta_snapshot.push_back(make(hv * dv * dk * 4, "delta snapshot"));
  }
  state_bytes_ += V * S * 4;
  // 8
  pass_tokens = make(P * 4, nullptr);
  pass_slots = make(P * 4, nullptr);
  pass_positions = make(P * 4, nullptr);
  attn_partials = make(Nh * 4096, "attention partials");
  attn_partial_sums = make(Nh * Dh * 2048, "attention partial sums");
  pass_segments = make(P * 16, nullptr);
  half_a_segments = make(P * 16, "half A segments");
  half_b_segments = make(P * 16, "half B segments");
  out_rows = make(P * 4, nullptr);
  out_dests = make(P * 4, nullptr);
  x = make(W * H, "x");
  hn = make(W * H, "hn");
  A = make(W * std::max({Cw, 2 * QW, U, H}), "A");
  B = make(W * std::max({QW, VV, H}), "B");
  C = make(W * std::max({hv, KVW, std::max<u64>(Ex, 1)}), "C");
  D = make(W * std::max({hv, KVW, u64{16}}), "D");
  E = make(W * std::max({Cw, QW, U}), "E");
  F = make(W * std::max({QW, VV, H}), "F");
  tree = make(512, "tree");
  rollback_rows = make(128, "rollback rows");
  rollback_segments = make(512, "rollback segments");
  kv_moves = make(256, "kv moves");
  // 9
  nax_detect();
  if (nax_probe[0]) half_input = make(P * KMAX * 2, "half input (neural accelerators)");
  // 10
  read_switches();
  u64 R = std::min<u64>(P, static_cast<u64>(std::max(sw.rows8_cap, 1)));
  R = (R + 7) / 8 * 8;
  if (R <= 32) R = 32;
  row_cap = static_cast<int>(R);
  const u64 G = R / 8;
  row_tables = make(KMAX * G * 16, "row tables");
  row_sums = make(KMAX * G / 64 * 32, "row sums");
  row_tables2 = make(U * G * 16, "row tables 2");
  row_sums2 = make(U * G * 4 / 256 * 256, "row sums 2 (8 parts per group)");
  hlog = make(std::max(S + 32, P) * H * 4, "hlog");
  // 11
  if (c.hc_count >= 1) {
    const u64 blocks = T / std::max<u64>(ir, 1);
    for (u64 i = 0; i < Lf; ++i) {
      indexer_keys.push_back(make(S * T * id * 2, "indexer keys"));
      indexer_block_keys.push_back(make(S * blocks * id * 2, "indexer block keys"));
      state_bytes_ += S * T * id * 2 + S * blocks * id * 2;
    }
    indexer_rows = make(W * (ih + 1) * id, "indexer rows");
    indexer_queries = make(W * ih * id, "indexer queries");
    indexer_scores = make(blocks * 256, "indexer scores");
    key_selection = make(W * ((ir != 0 ? ib / ir : 0) + 2), "key selection");
    streams = make(W * hc * H, "streams");
    stream_norm = make(W * hc * H, "stream norm");
    mix_down = make(W * (rk + hc), "mix down");
    mix_act = make(W * rk, "mix act");
    mix_up = make(W * hc * H, "mix up");
    stream_weights = make(W * hc, "stream weights");
    if (c.ple_layer >= 0) {
      const u64 frames = ng * (pk > 0 ? pk - 1 : 0);
      ple_key_out = make(W * hc * H, "ple key");
      ple_value_out = make(W * H, "ple value");
      ple_gated = make(W * hc * H, "ple gated");
      ple_rows = make(W * pe, "ple rows");
      ple_conv_state = zeroed(S * 4 * hc * H * frames, "ple conv state");
      state_bytes_ += S * 4 * hc * H * frames;
      recent_tokens.assign(S * (ng > 0 ? ng - 1 : 0), c.eos_id);
      ple_snapshot = make(hc * H * frames * 4, "ple snapshot");
      ple_tape = make(hc * H * 128, "ple tape");
    }
  }
  // 12
  if (Ex >= 1) {
    const u64 n = k * P;
    moe_idx = make(n * 4, "moe idx");
    moe_w = make(n * 4, "moe w");
    moe_pairs = make(n * 8, "moe pairs");
    moe_offsets = make(Ex * 4 + 4, "moe offsets");
    moe_act = make(n * 4 * Im, "moe act");
    moe_out = make(H * n * 4, "moe out");
    moe_active = make(std::min(n, Ex) * 4 + 4, "moe active");
  }
}

}  // namespace kelvo
