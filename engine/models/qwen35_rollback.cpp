// qwen35_rollback.cpp: taking back rejected draft rows after a verification
// pass.
//
// A verification pass records, per DeltaNet layer, the per-row inputs of its
// rows (the four tapes: qkv projection, convolved qkv, a, b) and, when it
// names a snapshot slot (a chain), that slot's states before the pass. A
// rollback replays only the kept rows from the tapes: a chain's from the
// snapshot, a tree path's from the slot's state (a tree pass leaves it as it
// was). Keys and values of a path's rows were written at their tree cache
// positions; the accepted ones move down to consecutive positions.
//
// Rollbacks wait in a queue and are recorded at the start of the next pass
// (or by flush) into one command buffer. Invariants: a chain record is
// alone in the queue; the kept rows of all records fit the 32-entry tables
// ("rollback rows", "rollback segments", "kv moves").
//
// Tables, written by encode_rollback in shared memory:
//   rollback segments   {slot, first table row, rows, position of the first kept row} (4 x i32)
//   rollback rows       per table row the tape row it replays (i32)
//   kv moves            {source, destination position} (2 x i32); a record's moves start
//                       at its first table row
#include <algorithm>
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

void check_slot(int slot, int slots, const char* operation) {
  if (slot < 0 || slot >= slots) throw std::logic_error(std::string(operation) + ": slot outside the allocated slots");
}

void check_tape_rows(int rows, const char* operation) {
  if (rows > Qwen35::kTapeRows) throw std::logic_error(std::string(operation) + ": rows outside the 32-row tape");
}

}  // namespace

void Qwen35::rollback(int slot, int pos, int keep) {
  check_slot(slot, slot_count, "rollback");
  if (keep < 0) throw std::logic_error("rollback: a negative row count");
  check_tape_rows(keep, "rollback");
  if (pos < 0 || static_cast<std::int64_t>(pos) + keep > token_capacity) {
    throw std::logic_error("rollback: position outside the slot's tokens");
  }
  flush();
  Rollback r{slot, pos, keep, std::vector<std::int32_t>(static_cast<std::size_t>(keep)), true};
  for (int j = 0; j < keep; ++j) r.rows[static_cast<std::size_t>(j)] = j;
  rollbacks.push_back(std::move(r));
  ple_rollback_slot = ple_verify_slot == slot ? slot : -1;
  ple_rollback_prev(slot, keep);
  chain_mark_slot = chain_mark_pos = -1;
}

void Qwen35::rollback_path(int slot, int pos, const std::vector<int>& path) {
  check_slot(slot, slot_count, "rollback_path");
  check_tape_rows(static_cast<int>(path.size()), "rollback_path");
  for (std::size_t j = 0; j < path.size(); ++j) {
    if (path[j] < 0 || path[j] >= kTapeRows || (j > 0 && path[j] <= path[j - 1])) {
      throw std::logic_error("rollback_path: rows outside the 32-row tape or not ascending");
    }
  }
  // The path's rows sit at pos + (row - first row); the last of them is the
  // furthest source of a move.
  const std::int64_t span = path.empty() ? 0 : path.back() - path.front() + 1;
  if (pos < 0 || pos + span > token_capacity) throw std::logic_error("rollback_path: position outside the slot's tokens");
  cancel_armed();
  std::size_t n = path.size();
  for (const Rollback& r : rollbacks) {
    if (r.slot == slot || r.snapshot) {
      flush();
      break;
    }
    n += static_cast<std::size_t>(r.count);
  }
  if (n > static_cast<std::size_t>(kTapeRows)) flush();
  rollbacks.push_back({slot, pos, static_cast<std::int32_t>(path.size()),
                       std::vector<std::int32_t>(path.begin(), path.end()), false});
}

bool Qwen35::trim_pending(int slot, int drafter_slot, int keep) {
  check_slot(slot, slot_count, "trim_pending");
  check_tape_rows(keep, "trim_pending");
  Rollback* r = nullptr;
  for (Rollback& q : rollbacks) {
    if (q.slot == slot && !q.snapshot) r = &q;
  }
  if (keep <= 0 || r == nullptr || r->count < keep) return false;
  const std::vector<std::int32_t> old_rows = r->rows;
  r->rows.resize(static_cast<std::size_t>(keep));
  r->count = keep;
  if (drafter_slot < 0) return true;
  // The drafter's ingest of the same accepted rows keeps the same rows.
  for (Ingest& in : pending_ingests) {
    if (in.slot != drafter_slot || in.pos != r->pos || in.rows != old_rows) continue;
    in.rows.resize(static_cast<std::size_t>(keep));
    if (!in.tokens.empty()) in.tokens.resize(static_cast<std::size_t>(keep));
    in.count = keep;
    break;
  }
  return true;
}

bool Qwen35::trim_chain(int slot, int drafter_slot, int pos, int rows, int keep) {
  check_slot(slot, slot_count, "trim_chain");
  check_tape_rows(rows, "trim_chain");
  check_tape_rows(keep, "trim_chain");
  if (keep <= 0 || rows < keep) return false;
  if (rows == keep) return true;
  Rollback* found = nullptr;
  for (Rollback& q : rollbacks) {
    if (q.slot == slot && q.snapshot && q.pos == pos) found = &q;
  }
  if (found != nullptr && found->count < keep) return false;
  if (found == nullptr && (chain_mark_slot != slot || chain_mark_pos != pos)) return false;
  // With a drafter, its queued ingest of the chain is shortened too.
  if (drafter_slot >= 0 && drafter) {
    Ingest* in = nullptr;
    for (Ingest& q : pending_ingests) {
      if (q.slot == drafter_slot && q.pos == pos && q.rows.empty()) in = &q;
    }
    if (in == nullptr || in->count < keep) return false;
    in->count = keep;
    if (!in->tokens.empty()) in->tokens.resize(static_cast<std::size_t>(keep));
  }
  if (found != nullptr) {
    found->count = keep;
    found->rows.resize(static_cast<std::size_t>(keep));
    ple_rollback_slot = ple_verify_slot == slot ? slot : -1;
    ple_rollback_prev(slot, keep);
  } else {
    rollback(slot, pos, keep);
  }
  chain_mark_slot = chain_mark_pos = -1;
  return true;
}

void Qwen35::encode_snapshot_blit(gpu::BlitEncoder* blit, int slot, bool ple) {
  const encode::SlotParts parts = encode::slot_parts(config);
  const u64 s = static_cast<u64>(slot);
  for (std::size_t l = 0; l < conv_state.size(); ++l) {
    blit->copy_from_buffer(conv_snapshot[l].buf, conv_snapshot[l].off, conv_state[l].buf,
                           conv_state[l].off + parts.conv * s, parts.conv);
    blit->copy_from_buffer(delta_snapshot[l].buf, delta_snapshot[l].off, delta_state[l].buf,
                           delta_state[l].off + parts.delta * s, parts.delta);
  }
  if (ple && ple_conv_state.buf) {
    blit->copy_from_buffer(ple_snapshot.buf, ple_snapshot.off, ple_conv_state.buf, ple_conv_state.off + parts.ple * s,
                           parts.ple);
  }
}

std::vector<Qwen35::Rollback> Qwen35::encode_rollback(gpu::CommandBuffer& cb) {
  std::vector<Rollback> taken = std::move(rollbacks);
  rollbacks.clear();
  if (taken.empty()) return taken;
  const Qwen35Config& c = config;
  const Rollback& first = taken.front();
  gpu::ComputeEncoder* enc = nullptr;
  try {
    // 1. A chain that keeps nothing: the snapshot by blit alone.
    if (first.snapshot && first.count <= 0) {
      gpu::BlitEncoder* blit = cb.blit_encoder();
      encode_snapshot_blit(blit, first.slot, ple_rollback_slot == first.slot);
      blit->end_encoding();
      return taken;
    }
    // 2. The tables.
    struct MoveGroup {
      u32 slot, first, count;
    };
    std::vector<MoveGroup> groups;
    auto* seg = rollback_segments.ptr<std::int32_t>();
    auto* row = rollback_rows.ptr<std::int32_t>();
    auto* move = kv_moves.ptr<std::int32_t>();
    std::int32_t o = 0;
    u32 i = 0;
    for (const Rollback& r : taken) {
      if (r.count <= 0) continue;
      seg[4 * i] = r.slot, seg[4 * i + 1] = o, seg[4 * i + 2] = r.count, seg[4 * i + 3] = r.pos;
      u32 moves = 0;
      for (std::int32_t j = 0; j < r.count; ++j) {
        const std::int32_t t = r.rows[static_cast<std::size_t>(j)];
        row[o + j] = t;
        if (t - r.rows[0] != j) {
          move[2 * (o + static_cast<std::int32_t>(moves))] = r.pos + t - r.rows[0];
          move[2 * (o + static_cast<std::int32_t>(moves)) + 1] = r.pos + j;
          ++moves;
        }
      }
      if (moves > 0) groups.push_back({static_cast<u32>(r.slot), static_cast<u32>(o), moves});
      ++i;
      o += r.count;
    }
    if (i == 0) return taken;
    // 3. One region: every step below touches buffers of its own.
    const bool f = first.snapshot;
    enc = cb.compute_encoder(gpu::DispatchType::kConcurrent);
    if (ple_conv_state.buf) {
      if (f && first.slot != ple_rollback_slot) throw std::logic_error("PLE rollback without its snapshot");
      const u32 width = static_cast<u32>(c.hc_count * c.hidden_size);
      enc->set_compute_pipeline_state(ctx.pipe("ple_rebuild"));
      bind(enc, ple_conv_state, 0);
      bind(enc, ple_snapshot, 1);
      bind(enc, ple_tape, 2);
      bind(enc, rollback_rows, 3);
      bind(enc, rollback_segments, 4);
      constants(enc, {width, static_cast<u32>(c.ple_conv_kernel_size), static_cast<u32>(c.ngram_size), f ? 1u : 0u}, 5);
      enc->dispatch_threads({width, i, 1}, {256, 1, 1});
    }
    const u32 T = static_cast<u32>(token_capacity);
    const u32 KVW = static_cast<u32>(c.num_key_value_heads * c.head_dim);
    for (const MoveGroup& g : groups) {
      for (std::size_t a = 0; a < k_cache.size(); ++a) {
        enc->set_compute_pipeline_state(ctx.pipe("kv_move"));
        bind(enc, k_cache[a], 0);
        bind(enc, v_cache[a], 1);
        bind(enc, {kv_moves.buf, kv_moves.off + u64{g.first} * 8}, 2);
        constants(enc, {g.slot, T, KVW, g.count}, 3);
        enc->dispatch_threads({KVW, g.count, 1}, {256, 1, 1});
      }
    }
    const u32 kh = static_cast<u32>(c.linear_num_key_heads), vh = static_cast<u32>(c.linear_num_value_heads);
    const u32 kd = static_cast<u32>(c.linear_key_head_dim), vd = static_cast<u32>(c.linear_value_head_dim);
    const u32 conv = 2 * kh * kd + vh * vd;
    const u32 block[13] = {kh, vh, kd, vd, conv, conv, encode::f32_bits(c.rms_norm_eps), 0, 0, 0, 1, f ? 1u : 0u,
                           c.gate_sigmoid ? 1u : 0u};
    for (const Layer& layer : layers) {
      if (!layer.linear) continue;
      const std::size_t li = static_cast<std::size_t>(layer.linear_index);
      bind(enc, conv_snapshot[li], 6);
      bind(enc, tree, 7);
      bind(enc, rollback_rows, 8);
      bind(enc, delta_snapshot[li], 9);
      bind(enc, tree, 10);
      bind(enc, rollback_rows, 11);
      enc->set_compute_pipeline_state(ctx.pipe("conv_silu"));
      bind(enc, tapes[li][0], 0);
      bind(enc, E, 1);
      bind(enc, conv_state[li], 2);
      bind(enc, layer.conv1d, 3);
      bind(enc, rollback_segments, 4);
      constants(enc, block, 5);
      enc->dispatch_threads({conv, i, 1}, {256, 1, 1});
      enc->set_compute_pipeline_state(ctx.pipe("gated_delta_dk128"));
      bind(enc, tapes[li][1], 0);
      bind(enc, tapes[li][2], 1);
      bind(enc, tapes[li][3], 2);
      bind(enc, layer.A_log, 3);
      bind(enc, layer.dt_bias, 4);
      bind(enc, delta_state[li], 5);
      bind(enc, F, 6);
      bind(enc, rollback_segments, 7);
      constants(enc, block, 8);
      enc->dispatch_threads({32, vd, i * vh}, {32, 4, 1});
    }
    enc->end_encoding();
  } catch (...) {
    if (enc) enc->end_encoding();
    rollbacks = std::move(taken);
    throw;
  }
  return taken;
}

}  // namespace kelvo
