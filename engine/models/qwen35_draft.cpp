// qwen35_draft.cpp: block drafting on a Qwen35 target: feature capture in
// the target's passes, the queue of context ingests, block proposals, the
// copy of a drafting slot and the output rows.
//
// Feature rows: "draft features" holds, per pass row, T blocks of hidden
// floats, block k the output of target layer target_layers[k]. An ingest
// turns feature rows into the drafter's keys and values at cache positions
// of one drafting slot: fc product, hidden norm, then per drafter layer the
// k/v products and "dkv_write". A proposal runs blocks of rows (the last
// accepted token, then mask tokens) through the drafter's layers; each row
// attends to its slot's context and its whole block ("dattn_hd128"), and
// only the mask rows reach the head. Row records live in "draft rows":
// bytes 0 .. 1,023 the batched ingests' table, 1,024 .. 2,047 the
// proposals' ({slot, position, block end, 0} each), separate because a
// proposal's command buffer starts with the queued ingests.
//
// Every norm here takes its weight as stored (no norm offset).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using encode::bind;
using encode::constants;
using encode::f32_bits;

constexpr u64 kProposalTable = 1024;  // byte offset of the proposal table in "draft rows"

void barrier(gpu::ComputeEncoder* enc) { enc->memory_barrier(gpu::BarrierScope::kBuffers); }

struct RowRec {
  u32 slot;
  std::int32_t pos, end;
  u32 zero;
};

RowRec* table_at(const metal::GBuf& rows, u64 offset) {
  return reinterpret_cast<RowRec*>(rows.ptr<std::uint8_t>() + offset);
}

[[noreturn]] void bad_request() { throw std::runtime_error("bad draft request"); }

// "dkv_write" of `rows` key and value rows ("C", "D") of drafter layer l
// into its caches, rows placed by `block` and the row table `table`.
void dkv_write(metal::MetalCtx& ctx, gpu::ComputeEncoder* enc, const Qwen35::Drafter& d, std::size_t l,
               const metal::GBuf& keys, const metal::GBuf& values, const u32 (&block)[14], const metal::GBuf& table,
               u32 rows) {
  enc->set_compute_pipeline_state(ctx.pipe("dkv_write"));
  bind(enc, keys, 0);
  bind(enc, values, 1);
  bind(enc, d.layers[l].k_norm, 2);
  bind(enc, d.k_cache[l], 3);
  bind(enc, d.v_cache[l], 4);
  constants(enc, block, 5);
  bind(enc, table, 6);
  enc->dispatch_threadgroups({static_cast<u32>(d.n_kv_heads), rows, 1}, {static_cast<u32>(d.head_dim), 1, 1});
}

}  // namespace

// --- Feature capture ------------------------------------------------------------

void Qwen35::capture_features(gpu::ComputeEncoder* enc, int layer, u32 rows, u32 first) {
  // The Qwen4 head reads the streams instead (no target layers).
  if (!drafter || rows == 0) return;
  const Drafter& d = *drafter;
  const u32 H = static_cast<u32>(config.hidden_size), W = H * static_cast<u32>(d.target_layers.size());
  // A layer named twice fills each of its blocks: the drafter was trained on
  // both copies.
  for (std::size_t k = 0; k < d.target_layers.size(); ++k) {
    if (d.target_layers[k] != layer) continue;
    enc->set_compute_pipeline_state(ctx.pipe("feat_copy"));
    bind(enc, x, 0);
    bind(enc, {draft_features.buf, draft_features.off + u64{first} * W * 4}, 1);
    constants(enc, {H, static_cast<u32>(k), W}, 2);
    enc->dispatch_threads({H, rows, 1}, {256, 1, 1});
  }
}

// --- Queueing ingests --------------------------------------------------------------

void Qwen35::draft_ingest(int drafter_slot, int pos, int rows, int first_row) {
  if (!drafter || rows <= 0) return;
  // Every value becomes an address in the ingest kernels.
  if (drafter_slot < 0 || drafter_slot >= drafter->slots || pos < 0 || rows > token_capacity - pos ||
      first_row < 0 || rows > pass_rows - first_row) {
    throw std::logic_error("draft_ingest: slot, positions or rows out of range");
  }
  Ingest in;
  in.slot = drafter_slot;
  in.pos = pos;
  in.count = rows;
  in.first_row = first_row;
  if (drafter->is_mtp) {
    const auto* t = pass_tokens.ptr<const std::int32_t>() + first_row;
    in.tokens.assign(t, t + rows);
  }
  pending_ingests.push_back(std::move(in));
}

void Qwen35::draft_ingest_rows(int drafter_slot, int pos, const std::vector<int>& rows) {
  if (!drafter || rows.empty()) return;
  const int n = static_cast<int>(std::min<std::size_t>(rows.size(), static_cast<std::size_t>(kGatherRows) + 1));
  bool ok = drafter_slot >= 0 && drafter_slot < drafter->slots && pos >= 0 && n <= kGatherRows &&
            n <= token_capacity - pos;
  for (int r : rows) ok = ok && r >= 0 && r < pass_rows;
  if (!ok) throw std::logic_error("draft_ingest_rows: slot, positions or rows out of range, or more than 16 rows");
  // The ring has 8 maps: a ninth row-list ingest encoded alone would reuse
  // the first map before the GPU read it, so the queue lands first.
  const auto lists = std::count_if(pending_ingests.begin(), pending_ingests.end(),
                                   [](const Ingest& q) { return !q.rows.empty(); });
  if (lists >= kGatherMaps) flush();
  Ingest in;
  in.slot = drafter_slot;
  in.pos = pos;
  in.count = n;
  in.rows.assign(rows.begin(), rows.end());
  if (drafter->is_mtp) {
    const auto* t = pass_tokens.ptr<const std::int32_t>();
    for (int r : rows) in.tokens.push_back(t[r]);
  }
  pending_ingests.push_back(std::move(in));
}

// --- Encoding ingests -----------------------------------------------------------------

void Qwen35::encode_pending(gpu::CommandBuffer&, gpu::ComputeEncoder* enc) {
  if (pending_ingests.empty()) return;
  std::vector<Ingest> list = std::move(pending_ingests);
  pending_ingests.clear();
  if (drafter && drafter->is_mtp) {
    encode_ingest_mtp(enc, list);
  } else if (drafter) {
    encode_ingest_batch(enc, list);
  }
  table_owner2.reset();
}

void Qwen35::make_gather_buffers(bool batch) {
  const u64 W = static_cast<u64>(config.hidden_size) * drafter->target_layers.size();
  if (!gathered_features.buf) gathered_features = ctx.alloc(W * 256, "gathered features");
  if (!gather_maps.buf) gather_maps = ctx.alloc(512, "gather maps");
  if (batch && !gather_map.buf) gather_map = ctx.alloc(256, "gather map");
}

void Qwen35::encode_ingest_rows(gpu::ComputeEncoder* enc, const metal::GBuf& source, u32 n, const u32 (&block)[14]) {
  const Drafter& d = *drafter;
  const u32 H = static_cast<u32>(config.hidden_size), W = H * static_cast<u32>(d.target_layers.size());
  const u32 KV = static_cast<u32>(d.n_kv_heads * d.head_dim);
  encode_linear(enc, d.fc, source, W, x, H, n, false, {});
  barrier(enc);
  norm(enc, x, d.hidden_norm, hn, H, n, {}, true);
  barrier(enc);
  // Every layer's keys and values come from the same normed rows.
  for (std::size_t l = 0; l < d.layers.size(); ++l) {
    const Drafter::DLayer& layer = d.layers[l];
    if (!encode_multi(enc, {&layer.k_proj, &layer.v_proj}, hn, H, {C, D}, n, false)) {
      encode_linear(enc, layer.k_proj, hn, H, C, KV, n, false, {});
      encode_linear(enc, layer.v_proj, hn, H, D, KV, n, false, {});
    }
    barrier(enc);
    dkv_write(ctx, enc, d, l, C, D, block, draft_rows, n);
    barrier(enc);
  }
  table_owner = {};
}

void Qwen35::encode_ingest_batch(gpu::ComputeEncoder* enc, const std::vector<Ingest>& list) {
  if (list.empty()) return;
  u64 total = 0;
  for (const Ingest& in : list) total += static_cast<u64>(in.count);
  // A batch runs through "x", "hn", "C" and "D", which hold pass_rows rows.
  const u64 limit = static_cast<u64>(std::min(kDraftRows, pass_rows));
  if (list.size() == 1 || total > limit) {
    for (const Ingest& in : list) encode_ingest(enc, in);
    return;
  }
  const Drafter& d = *drafter;
  const u32 W = static_cast<u32>(config.hidden_size) * static_cast<u32>(d.target_layers.size());
  const u32 P = static_cast<u32>(total);
  table_owner = {};
  make_gather_buffers(true);
  auto* map = gather_map.ptr<std::int32_t>();
  RowRec* table = table_at(draft_rows, 0);
  u32 p = 0;
  for (const Ingest& in : list) {
    for (int i = 0; i < in.count; ++i, ++p) {
      map[p] = in.rows.empty() ? in.first_row + i : in.rows[static_cast<std::size_t>(i)];
      table[p] = {static_cast<u32>(in.slot), in.pos + i, 0, 0};
    }
  }
  enc->set_compute_pipeline_state(ctx.pipe("gather_rows"));
  bind(enc, draft_features, 0);
  bind(enc, gathered_features, 1);
  bind(enc, gather_map, 2);
  constants(enc, {W}, 3);
  enc->dispatch_threads({W, P, 1}, {256, 1, 1});
  barrier(enc);
  const u32 block[14] = {static_cast<u32>(d.n_heads), static_cast<u32>(d.n_kv_heads), static_cast<u32>(d.head_dim),
                         f32_bits(d.rope_theta), f32_bits(d.eps), 0, static_cast<u32>(token_capacity), 0, 0, 0, P,
                         0, 0, 1};
  encode_ingest_rows(enc, gathered_features, P, block);
}

void Qwen35::encode_ingest(gpu::ComputeEncoder* enc, const Ingest& in) {
  const Drafter& d = *drafter;
  const u32 W = static_cast<u32>(config.hidden_size) * static_cast<u32>(d.target_layers.size());
  const u32 n = static_cast<u32>(in.count);
  table_owner = {};
  metal::GBuf source{draft_features.buf, draft_features.off + static_cast<u64>(in.first_row) * W * 4};
  if (!in.rows.empty()) {
    make_gather_buffers(false);
    const u32 m = gather_count % kGatherMaps;
    ++gather_count;
    auto* map = gather_maps.ptr<std::int32_t>() + m * kGatherRows;
    const std::size_t listed = std::min(in.rows.size(), static_cast<std::size_t>(kGatherRows));
    std::copy(in.rows.begin(), in.rows.begin() + static_cast<std::ptrdiff_t>(listed), map);
    enc->set_compute_pipeline_state(ctx.pipe("gather_rows"));
    bind(enc, draft_features, 0);
    bind(enc, gathered_features, 1);
    bind(enc, {gather_maps.buf, gather_maps.off + u64{m} * kGatherRows * 4}, 2);
    constants(enc, {W}, 3);
    enc->dispatch_threads({W, n, 1}, {256, 1, 1});
    barrier(enc);
    source = gathered_features;
  }
  const u32 block[14] = {static_cast<u32>(d.n_heads), static_cast<u32>(d.n_kv_heads), static_cast<u32>(d.head_dim),
                         f32_bits(d.rope_theta), f32_bits(d.eps), 0, static_cast<u32>(token_capacity),
                         static_cast<u32>(in.slot), static_cast<u32>(in.pos), 0, n, 0, 0, 0};
  encode_ingest_rows(enc, source, n, block);
}

// --- Proposals ---------------------------------------------------------------------------

std::vector<int> Qwen35::draft_propose_multi(const std::vector<DraftReq>& requests) {
  if (!drafter || requests.empty()) return {};
  if (drafter->is_mtp) return propose_mtp(requests);
  Drafter& d = *drafter;
  // The pass runs through the model's pass rows and the 64-record tables.
  const int limit = std::min(kDraftRows, pass_rows);
  int i = 0;
  for (const DraftReq& r : requests) {
    if (r.count < 2 || r.count > d.block || r.pos < 0 || r.pos > token_capacity - r.count || i + r.count > limit ||
        r.slot < 0 || r.slot >= d.slots || r.token < 0 || r.token >= config.vocab_size) {
      bad_request();
    }
    i += r.count;
  }
  std::vector<int> result;
  auto* tokens = pass_tokens.ptr<std::int32_t>();
  auto* mask_rows = d.mask_rows.ptr<std::int32_t>();
  RowRec* table = table_at(draft_rows, kProposalTable);
  i = 0;
  int e = 0;
  for (const DraftReq& r : requests) {
    result.push_back(e);
    const std::int32_t end = r.pos + r.count;
    tokens[i] = r.token;
    table[i] = {static_cast<u32>(r.slot), r.pos, end, 0};
    ++i;
    for (int j = 1; j < r.count; ++j, ++i, ++e) {
      tokens[i] = d.mask_token;
      table[i] = {static_cast<u32>(r.slot), r.pos + j, end, 0};
      mask_rows[e] = i;
    }
  }
  const u32 rows = static_cast<u32>(i), outs = static_cast<u32>(e);
  const u32 H = static_cast<u32>(config.hidden_size), Q = static_cast<u32>(d.n_heads * d.head_dim);
  const u32 KV = static_cast<u32>(d.n_kv_heads * d.head_dim);
  const bool one = requests.size() == 1;
  const metal::GBuf proposals{draft_rows.buf, draft_rows.off + kProposalTable};

  auto cb = ctx.queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  try {
    if (!pending_ingests.empty()) {
      encode_pending(*cb, enc);
      barrier(enc);
    }
    table_owner = {};
    encode_token_rows(enc, rows);
    barrier(enc);
    for (std::size_t l = 0; l < d.layers.size(); ++l) {
      const Drafter::DLayer& layer = d.layers[l];
      const bool sliding = d.sliding[l];
      const u32 block[14] = {static_cast<u32>(d.n_heads),
                             static_cast<u32>(d.n_kv_heads),
                             static_cast<u32>(d.head_dim),
                             f32_bits(d.rope_theta),
                             f32_bits(d.eps),
                             f32_bits(1.0f / std::sqrt(static_cast<float>(d.head_dim))),
                             static_cast<u32>(token_capacity),
                             one ? static_cast<u32>(requests[0].slot) : 0u,
                             one ? static_cast<u32>(requests[0].pos) : 0u,
                             one ? static_cast<u32>(requests[0].pos) : 0u,
                             rows,
                             sliding ? 1u : 0u,
                             sliding ? static_cast<u32>(d.sliding_window) : 0u,
                             one ? 0u : 1u};
      norm(enc, x, layer.input_layernorm, hn, H, rows, {}, true);
      barrier(enc);
      if (!encode_multi(enc, {&layer.q_proj, &layer.k_proj, &layer.v_proj}, hn, H, {A, C, D}, rows, false)) {
        encode_linear(enc, layer.q_proj, hn, H, A, Q, rows, false, {});
        encode_linear(enc, layer.k_proj, hn, H, C, KV, rows, false, {});
        encode_linear(enc, layer.v_proj, hn, H, D, KV, rows, false, {});
      }
      barrier(enc);
      enc->set_compute_pipeline_state(ctx.pipe("dq_prep"));
      bind(enc, A, 0);
      bind(enc, layer.q_norm, 1);
      bind(enc, E, 2);
      constants(enc, block, 3);
      bind(enc, proposals, 4);
      enc->dispatch_threadgroups({static_cast<u32>(d.n_heads), rows, 1}, {static_cast<u32>(d.head_dim), 1, 1});
      dkv_write(ctx, enc, d, l, C, D, block, proposals, rows);
      barrier(enc);
      enc->set_compute_pipeline_state(ctx.pipe("dattn_hd128"));
      bind(enc, E, 0);
      bind(enc, d.k_cache[l], 1);
      bind(enc, d.v_cache[l], 2);
      bind(enc, B, 3);
      constants(enc, block, 4);
      bind(enc, proposals, 5);
      enc->dispatch_threadgroups({static_cast<u32>(d.n_heads), rows, 1}, {128, 1, 1});
      barrier(enc);
      encode_linear(enc, layer.o_proj, B, Q, x, H, rows, true, {});
      barrier(enc);
      norm(enc, x, layer.post_attention_layernorm, hn, H, rows, {}, true);
      barrier(enc);
      encode_dense_mlp(enc, layer.gate_proj, layer.up_proj, layer.down_proj, rows);
    }
    const u32 V = static_cast<u32>(d.vocab);
    norm(enc, x, d.norm, hlog, H, outs, d.mask_rows, true);
    barrier(enc);
    encode_linear(enc, d.head, hlog, H, d.logits, V, outs, false, {});
    barrier(enc);
    encode::row_argmax(ctx, enc, d.logits, d.tokens, V, outs);
    // Tree drafts are always on in this system: every pass has its
    // statistics and candidates.
    encode::drafter_row_stats(ctx, enc, d.logits, d.row_ids, d.stats, d.cands, V, static_cast<u32>(kCandTop), outs);
    enc->end_encoding();
  } catch (...) {
    enc->end_encoding();
    throw;
  }
  cb->commit();
  metal::wait_checked(*cb);
  return result;
}

std::vector<int> Qwen35::draft_propose(int drafter_slot, int pos, int token) {
  if (!drafter || pos > token_capacity - drafter->block) return {};
  const int block = drafter->block;
  draft_propose_multi({DraftReq{drafter_slot, pos, token, block}});
  const auto* tokens = drafter->tokens.ptr<const std::int32_t>();
  return std::vector<int>(tokens, tokens + block - 1);
}

// --- Copies and outputs ------------------------------------------------------------------

void Qwen35::draft_copy(int src, int dst, int tokens) {
  if (tokens < 1 || !drafter) return;
  if (drafter->is_mtp) {
    mtp_copy(src, dst, tokens);
    return;
  }
  const Drafter& d = *drafter;
  if (tokens > token_capacity || src < 0 || src >= d.slots || dst < 0 || dst >= d.slots) {
    throw std::logic_error("draft_copy: slots or count out of range");
  }
  flush();
  if (src == dst) return;
  const u64 P = static_cast<u64>(d.n_kv_heads) * static_cast<u64>(d.head_dim) * 2;
  const u64 S = P * static_cast<u64>(token_capacity), n = P * static_cast<u64>(tokens);
  auto cb = ctx.queue->command_buffer_with_unretained_references();
  gpu::BlitEncoder* blit = cb->blit_encoder();
  for (std::size_t l = 0; l < d.layers.size(); ++l) {
    for (const metal::GBuf* cache : {&d.k_cache[l], &d.v_cache[l]}) {
      blit->copy_from_buffer(cache->buf, cache->off + static_cast<u64>(src) * S, cache->buf,
                             cache->off + static_cast<u64>(dst) * S, n);
    }
  }
  blit->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
}

// The head's rows are depth-major; mtp_row maps request-major rows onto them
// (the identity for a block drafter).
const float* Qwen35::draft_logits(int row) const {
  return drafter->logits.ptr<const float>() + static_cast<u64>(mtp_row(row)) * static_cast<u64>(drafter->vocab);
}

const RowStats* Qwen35::draft_stats(int row) const { return drafter->stats.ptr<const RowStats>() + mtp_row(row); }

const TextModel::Cand* Qwen35::draft_cands(int row) const {
  return reinterpret_cast<const Cand*>(drafter->cands.ptr<const std::uint8_t>() +
                                       static_cast<u64>(mtp_row(row)) * 1024);
}

}  // namespace kelvo
