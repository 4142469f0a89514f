// qwen35_mtp.cpp: drafting with the multi-token-prediction head: ingests of
// accepted rows, proposals of chains of tokens, the copy of a drafting slot's
// head state and the mapping of the proposal's output rows.
//
// MTP position p pairs the target's hidden state after token p (its pass row
// of "draft features") with the embedding of token p + 1; the head's layer
// keeps its key and value at position p of the slot's "mtp k"/"mtp v", and
// the row's output predicts token p + 2. Each drafting slot keeps one
// pending hidden row, the state after its last ingested token, which pairs
// with the next ingest's first token.
//
// Row tables (int32 each): ingest rows from entry 0 (mtp_maps: the row's
// hidden source, a pass row or a slot's pending row; from entry pass_rows on
// the pass rows that become pending rows); proposal rows from entry 2R
// (R = max(pass_rows, 64)), depth-major: entry 2R + d x M + i is request i at
// depth d. A proposal runs every depth in one command buffer; depth d > 0
// embeds the greedy tokens that depth d - 1 left in the drafter's `tokens`.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using encode::at;
using encode::barrier;

[[noreturn]] void bad_request() { throw std::runtime_error("bad draft request"); }

// Saves the pass context length and tree flag for the head's layer and puts
// them back when it goes out of scope (also when encoding throws).
class PassContext {
 public:
  PassContext(std::uint32_t& context, bool& tree) : context_(context), tree_(tree), saved_(context), tree_saved_(tree) {
    tree_ = false;
  }
  ~PassContext() {
    context_ = saved_;
    tree_ = tree_saved_;
  }
  PassContext(const PassContext&) = delete;
  PassContext& operator=(const PassContext&) = delete;

 private:
  std::uint32_t& context_;
  bool& tree_;
  std::uint32_t saved_;
  bool tree_saved_;
};

}  // namespace

int Qwen35::mtp_row(int row) const {
  if (!drafter || !drafter->is_mtp) return row;
  const int D = drafter->last_depth, M = drafter->last_requests;
  if (D < 1 || row < 0 || row / D >= M) return row;
  return (row % D) * M + row / D;
}

void Qwen35::encode_mtp_input(gpu::ComputeEncoder* enc, const metal::GBuf& tokens, u32 rows, bool from_hidden) {
  const Drafter& d = *drafter;
  const u32 H = static_cast<u32>(config.hidden_size);
  table_owner = {};
  encode::embed4(ctx, enc, embed_weight, embed_scales, embed_biases, tokens, d.mtp_embedding, H, rows);
  barrier(enc);
  norm(enc, d.mtp_embedding, d.pre_fc_norm_embedding, hn, H, rows, {}, false);
  barrier(enc);
  encode_linear(enc, d.fc_embedding, hn, H, x, H, rows, false, {});
  barrier(enc);
  if (from_hidden) {
    norm(enc, d.mtp_hidden, final_norm, hlog, H, rows, {}, false);
    barrier(enc);
  }
  norm(enc, hlog, d.pre_fc_norm_hidden, d.mtp_embedding, H, rows, {}, false);
  barrier(enc);
  encode_linear(enc, d.fc_hidden, d.mtp_embedding, H, x, H, rows, true, {});
  barrier(enc);
}

// --- Ingest ---------------------------------------------------------------------

void Qwen35::encode_ingest_mtp(gpu::ComputeEncoder* enc, const std::vector<Ingest>& list) {
  if (!drafter || !drafter->is_mtp || list.empty()) return;
  Drafter& d = *drafter;
  const u32 H = static_cast<u32>(config.hidden_size);
  const u32 W = d.qwen4_form ? static_cast<u32>(d.hc_width) : H;
  const u32 P = static_cast<u32>(pass_rows);
  const u64 R = static_cast<u64>(std::max(pass_rows, kDraftRows));
  auto* tokens = d.mtp_tokens.ptr<std::int32_t>();
  auto* slots = d.mtp_slots.ptr<std::int32_t>();
  auto* positions = d.mtp_positions.ptr<std::int32_t>();
  auto* maps = d.mtp_maps.ptr<std::int32_t>();

  // 1. The rows, in queue order. A slot ingested earlier in the same list
  // pairs its next row with that ingest's last pass row (its pending row is
  // written only after this list), and only its last ingest's row becomes
  // its pending row.
  auto usable = [&](const Ingest& in) {
    return in.count >= 1 && in.tokens.size() == static_cast<std::size_t>(in.count) && in.slot >= 0 &&
           in.slot < d.slots;
  };
  std::vector<std::int32_t> in_list(static_cast<std::size_t>(d.slots), -1);
  // The pending-row maps lie below the proposal rows at 2R, which the host
  // may already have written for the proposal this ingest precedes.
  u64 ingested = 0;
  for (const Ingest& in : list) {
    if (usable(in) && in_list[static_cast<std::size_t>(in.slot)] < 0) ++ingested;
    if (usable(in)) in_list[static_cast<std::size_t>(in.slot)] = 0;
  }
  if (ingested > 2 * R - P) throw std::logic_error("encode_ingest_mtp: more slots than the row tables hold");
  std::fill(in_list.begin(), in_list.end(), -1);
  std::vector<bool> from_pending;  // per MTP row: the source is a slot's pending row
  std::vector<std::pair<std::int32_t, std::int32_t>> pending;  // (slot, pass row)
  u32 w = 0, C = 0;
  for (const Ingest& in : list) {
    const int n = in.count;
    if (!usable(in)) continue;
    const std::size_t s = static_cast<std::size_t>(in.slot);
    auto row_of = [&](int i) { return in.rows.empty() ? in.first_row + i : in.rows[static_cast<std::size_t>(i)]; };
    const bool held = in_list[s] >= 0 || d.pending_valid[s];
    const int f = held && in.pos > 0 ? 1 : 0;
    if (n > 1 - f && w < P) {
      for (int k = 0;; ++k) {
        const u32 e = w + static_cast<u32>(k);
        const bool pend = k == 0 && f == 1 && in_list[s] < 0;
        maps[e] = pend ? in.slot : k == 0 && f == 1 ? in_list[s] : row_of(k - f);
        from_pending.push_back(pend);
        tokens[e] = in.tokens[static_cast<std::size_t>(k - f + 1)];
        slots[e] = in.slot;
        positions[e] = in.pos + k - f;
        C = std::max(C, static_cast<u32>(in.pos + k - f) + 1);
        if (k - f + 2 >= n || w + static_cast<u32>(k) + 1 >= P) {
          w += static_cast<u32>(k) + 1;
          break;
        }
      }
    }
    const std::int32_t last = row_of(n - 1);
    in_list[s] = last;
    std::erase_if(pending, [&](const auto& p) { return p.first == in.slot; });
    pending.emplace_back(in.slot, last);
  }

  // 2. Hidden rows into "mtp hidden", one gather per run of one source kind.
  for (u32 first = 0; first < w;) {
    u32 end = first + 1;
    while (end < w && from_pending[end] == from_pending[first]) ++end;
    encode::gather_rows(ctx, enc, from_pending[first] ? d.pending_hidden : draft_features,
                        at(d.mtp_hidden, u64{first} * W * 4), at(d.mtp_maps, u64{first} * 4), W, end - first);
    first = end;
  }
  barrier(enc);

  // 3. The layer over the rows; its keys and values are what the ingest keeps.
  if (w > 0) {
    PassContext saved(pass_context, pass_tree);
    pass_context = C;
    if (d.qwen4_form) {
      encode_mtp4(enc, w, d.mtp_tokens, d.mtp_hidden, d.mtp_slots, d.mtp_positions, true, {});
      barrier(enc);
    } else {
      encode_mtp_input(enc, d.mtp_tokens, w, true);
      encode_layer_L(enc, d.mtp_layer, -1, w, 0, d.mtp_k, d.mtp_v, d.mtp_slots, d.mtp_positions);
      barrier(enc);
    }
  }

  // 4. Each ingested slot's last pass row becomes its pending row.
  for (std::size_t j = 0; j < pending.size(); ++j) {
    const u64 e = P + j;
    maps[e] = pending[j].second;
    encode::gather_rows(ctx, enc, draft_features, at(d.pending_hidden, static_cast<u64>(pending[j].first) * W * 4),
                        at(d.mtp_maps, e * 4), W, 1);
    d.pending_valid[static_cast<std::size_t>(pending[j].first)] = true;
  }
  if (!pending.empty()) barrier(enc);
  table_owner = {};
}

// --- Proposal -------------------------------------------------------------------

std::vector<int> Qwen35::propose_mtp(const std::vector<DraftReq>& requests) {
  if (!drafter || !drafter->is_mtp) throw std::logic_error("propose_mtp: no multi-token-prediction head");
  Drafter& d = *drafter;
  const int M = static_cast<int>(requests.size());
  int largest = 0;
  for (const DraftReq& r : requests) largest = std::max(largest, r.count);
  const int D = std::min(d.depth, std::max(1, largest - 1));
  // 2. Every value becomes an address; a depth's M rows pass through "x",
  // "hn", "hlog" and the expert buffers of pass_rows rows, and a count past
  // the block would have the caller read the next request's rows.
  if (M < 1 || static_cast<long long>(D) * M > kDraftRows || M > pass_rows) bad_request();
  for (const DraftReq& r : requests) {
    if (r.pos < 1 || static_cast<long long>(r.pos) + D > token_capacity || r.slot < 0 || r.slot >= d.slots ||
        r.count > d.block || r.token < 0 || r.token >= config.vocab_size) {
      bad_request();
    }
  }
  // 3.
  std::vector<int> result;
  for (int i = 0; i < M; ++i) result.push_back(i * D);
  d.last_requests = M;
  d.last_depth = D;
  // 4.
  const u64 b = 2 * static_cast<u64>(std::max(pass_rows, kDraftRows));
  auto* tokens = d.mtp_tokens.ptr<std::int32_t>();
  auto* slots = d.mtp_slots.ptr<std::int32_t>();
  auto* positions = d.mtp_positions.ptr<std::int32_t>();
  auto* maps = d.mtp_maps.ptr<std::int32_t>();
  for (int k = 0; k < D; ++k) {
    for (int i = 0; i < M; ++i) {
      const DraftReq& r = requests[static_cast<std::size_t>(i)];
      const u64 e = b + static_cast<u64>(k) * M + i;
      slots[e] = r.slot;
      positions[e] = r.pos - 1 + k;
      tokens[e] = k == 0 ? r.token : 0;
    }
  }
  for (int i = 0; i < M; ++i) maps[b + static_cast<u64>(i)] = requests[static_cast<std::size_t>(i)].slot;

  // 5-7.
  const u32 H = static_cast<u32>(config.hidden_size), V = static_cast<u32>(d.vocab), m = static_cast<u32>(M);
  const u32 W = d.qwen4_form ? static_cast<u32>(d.hc_width) : H;
  auto cb = ctx.queue->command_buffer_with_unretained_references();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  try {
    if (!pending_ingests.empty()) {
      encode_pending(*cb, enc);
      barrier(enc);
    }
    PassContext saved(pass_context, pass_tree);
    for (int k = 0; k < D; ++k) {
      const u64 bd = b + static_cast<u64>(k) * M;
      u32 context = 0;
      for (const DraftReq& r : requests) context = std::max(context, static_cast<u32>(r.pos + k));
      pass_context = context;
      const metal::GBuf source = k == 0 ? at(d.mtp_tokens, b * 4) : at(d.tokens, static_cast<u64>(k - 1) * M * 4);
      const metal::GBuf row_slots = at(d.mtp_slots, bd * 4), row_positions = at(d.mtp_positions, bd * 4);
      const metal::GBuf logits = at(d.logits, static_cast<u64>(k) * M * V * 4);
      if (k == 0) {
        encode::gather_rows(ctx, enc, d.pending_hidden, d.mtp_hidden, at(d.mtp_maps, b * 4), W, m);
      }
      if (d.qwen4_form) {
        if (k == 0) barrier(enc);
        encode_mtp4(enc, m, source, k == 0 ? d.mtp_hidden : streams, row_slots, row_positions, false, logits);
      } else {
        // Depth 0 starts from the slots' pending rows; a later depth from
        // "hlog", the previous depth's normalised output.
        encode_mtp_input(enc, source, m, k == 0);
        encode_layer_L(enc, d.mtp_layer, -1, m, 0, d.mtp_k, d.mtp_v, row_slots, row_positions);
        barrier(enc);
        table_owner = {};
        norm(enc, x, d.final_norm, hlog, H, m, {}, false);
        barrier(enc);
        encode_linear(enc, d.head, hlog, H, logits, V, m, false, {});
        barrier(enc);
      }
      encode::row_argmax(ctx, enc, logits, at(d.tokens, static_cast<u64>(k) * M * 4), V, m);
      barrier(enc);
    }
    encode::drafter_row_stats(ctx, enc, d.logits, d.row_ids, d.stats, d.cands, V, static_cast<u32>(kCandTop),
                              static_cast<u32>(D) * m);
    enc->end_encoding();
  } catch (...) {
    enc->end_encoding();
    table_owner = {};
    throw;
  }
  cb->commit();
  metal::wait_checked(*cb);
  table_owner = {};
  return result;
}

// --- Slot copy -------------------------------------------------------------------

void Qwen35::mtp_copy(int src, int dst, int tokens) {
  if (!drafter || !drafter->is_mtp || tokens < 1) return;
  Drafter& d = *drafter;
  if (tokens > token_capacity || src < 0 || src >= d.slots || dst < 0 || dst >= d.slots) {
    throw std::logic_error("draft_copy: slots or count out of range");
  }
  flush();
  if (src == dst) return;
  const u64 P = static_cast<u64>(config.num_key_value_heads) * static_cast<u64>(config.head_dim) * 2;
  const u64 S = P * static_cast<u64>(token_capacity);
  const u64 W = static_cast<u64>(d.qwen4_form ? d.hc_width : config.hidden_size) * 4;
  auto cb = ctx.queue->command_buffer();
  gpu::BlitEncoder* blit = cb->blit_encoder();
  if (tokens > 1) {
    for (const metal::GBuf* cache : {&d.mtp_k, &d.mtp_v}) {
      blit->copy_from_buffer(cache->buf, cache->off + static_cast<u64>(src) * S, cache->buf,
                             cache->off + static_cast<u64>(dst) * S, static_cast<u64>(tokens - 1) * P);
    }
  }
  blit->copy_from_buffer(d.pending_hidden.buf, d.pending_hidden.off + static_cast<u64>(src) * W, d.pending_hidden.buf,
                         d.pending_hidden.off + static_cast<u64>(dst) * W, W);
  blit->end_encoding();
  cb->commit();
  metal::wait_checked(*cb);
  d.pending_valid[static_cast<std::size_t>(dst)] = d.pending_valid[static_cast<std::size_t>(src)];
}

}  // namespace kelvo
