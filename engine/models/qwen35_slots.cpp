// qwen35_slots.cpp: a slot's state outside passes: clearing and forking
// slots, snapshots (SavedState) and their accounting, output-row copies, and
// flush, which applies the queued rollbacks.
//
// Snapshot blob (SavedState::state), in this order: for each DeltaNet layer
// in layer order the slot's "conv state" part (C x 12 bytes) then its "delta
// state" part (hv x dv x dk x 4); then, with the n-gram layer, its "ple conv
// state" part (hc x ng x (pk - 1) x H x 4) and its recent-token row
// ((ng - 1) x 4). Attention caches are never saved: the engine tracks a
// slot's length, and positions past it are overwritten by the next pass.
//
// Every operation but saved_bytes and copy_logit_row first flushes, so the
// host copies below read and write shared memory while the device is idle.
// Indexes come from the engine and become addresses: a slot outside the
// allocated slots, a token count outside 0 .. tokens per slot and an output
// row outside the tables are refused as logic errors before anything moves.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;

// With 8 slots the output tables hold 40 rows: 0 to 7 belong to the slots and 8 to 39 are scratch.
constexpr u64 kScratchRows = 32;  // output rows after the slots

// Callers run this ahead of flush, so a refused index leaves the rollback queue as it was.
void check_slot(int slot, int slots, const char* operation) {
  if (slot < 0 || slot >= slots) throw std::logic_error(std::string(operation) + ": slot outside the allocated slots");
}

// A blit command buffer (retained references) of `record`, waited for.
template <typename Record>
void blit_and_wait(metal::MetalCtx& ctx, Record record) {
  auto cb = ctx.queue->command_buffer();
  gpu::BlitEncoder* blit = cb->blit_encoder();
  record(blit);
  blit->end_encoding();
  cb->commit();
  // A failed command buffer surfaces here as an exception. The catch blocks in reset_slot and
  // copy_slot depend on that to mark the half-written slot lost.
  metal::wait_checked(*cb);
}

// Copies a slot's whole part inside one buffer. Source and destination ranges must not overlap in
// a blit, which holds as long as src and dst differ; copy_slot returns early when they are equal.
void copy_part(gpu::BlitEncoder* blit, const metal::GBuf& b, u64 part, int src, int dst) {
  blit->copy_from_buffer(b.buf, b.off + part * static_cast<u64>(src), b.buf, b.off + part * static_cast<u64>(dst), part);
}

}  // namespace

// An index outside the table answers false instead of throwing, so this can be asked while `lost`
// is still empty.
bool Qwen35::slot_lost(int slot) const {
  return slot >= 0 && static_cast<std::size_t>(slot) < lost.size() && lost[static_cast<std::size_t>(slot)] != 0;
}

// For operations that read a slot's state. reset_slot and restore_state don't call it, because
// they rewrite the state and so make a lost slot usable again.
void Qwen35::refuse_lost(int slot) const {
  if (slot_lost(slot)) throw std::runtime_error("This sequence's state was lost in a failed pass.");
}

// Used once a committed command buffer has failed: its rollbacks may have been partly applied, so
// they can't be queued again and their slots are given up.
void Qwen35::lose_slots(const std::vector<Rollback>& taken) {
  for (const Rollback& r : taken) lost[static_cast<std::size_t>(r.slot)] = 1;
}

// --- The n-gram part --------------------------------------------------------------

std::uint64_t Qwen35::ple_conv_bytes() const { return ple_conv_state.buf ? encode::slot_parts(config).ple : 0; }

// Writes the conv part and then the token row, and nothing at all without the n-gram layer.
// `bytes` needs room for part + row * 4 bytes, the same sum saved_bytes adds for this layer.
void Qwen35::save_ple(int slot, std::uint8_t* bytes) const {
  const u64 part = ple_conv_bytes(), row = recent_tokens.size() / static_cast<u64>(slot_count);
  if (part == 0) return;
  std::memcpy(bytes, ple_conv_state.ptr<const std::uint8_t>() + part * static_cast<u64>(slot), part);
  std::memcpy(bytes + part, recent_tokens.data() + row * static_cast<u64>(slot), row * 4);
}

// Mirror of save_ple, so the two must keep the same order and sizes. It checks no length itself;
// restore_state compares the blob's size beforehand.
void Qwen35::restore_ple(int slot, const std::uint8_t* bytes) {
  const u64 part = ple_conv_bytes(), row = recent_tokens.size() / static_cast<u64>(slot_count);
  if (part == 0) return;
  std::memcpy(ple_conv_state.ptr<std::uint8_t>() + part * static_cast<u64>(slot), bytes, part);
  std::memcpy(recent_tokens.data() + row * static_cast<u64>(slot), bytes + part, row * 4);
}

// Rebuilds the slot's token history by going back to ple_verify_row and pushing the kept tokens
// again, newest at index 0. With a saved row {7, 5}, verify tokens {1, 2, 3} and kept = 2, the row
// becomes {1, 7} and then {2, 1}. Slots other than ple_verify_slot are left alone.
void Qwen35::ple_rollback_prev(int slot, int kept) {
  if (recent_tokens.empty() || slot != ple_verify_slot) return;
  const u64 n = recent_tokens.size() / static_cast<u64>(slot_count);
  if (n == 0 || ple_verify_row.size() != n) return;
  std::int32_t* row = recent_tokens.data() + n * static_cast<u64>(slot);
  std::copy(ple_verify_row.begin(), ple_verify_row.end(), row);
  // A negative `kept` pushes nothing, and one beyond the held tokens is capped: kept = 5 with 3
  // tokens pushes 3.
  const u64 push = std::min<u64>(static_cast<u64>(std::max(kept, 0)), ple_verify_tokens.size());
  for (u64 i = 0; i < push; ++i) {
    // The ranges overlap by all but one element, so the shift must run from the back; a forward
    // copy would spread row[0] over the whole row.
    std::copy_backward(row, row + n - 1, row + n);  // the oldest falls off
    row[0] = ple_verify_tokens[i];
  }
}

// --- Slot operations ---------------------------------------------------------------

void Qwen35::reset_slot(int slot) {
  check_slot(slot, slot_count, "reset_slot");
  // A rollback still queued for this slot would otherwise be applied after the clearing and write
  // old state into it.
  flush();
  rope_deltas[static_cast<std::size_t>(slot)] = 0;
  const encode::SlotParts parts = encode::slot_parts(config);
  const u64 s = static_cast<u64>(slot);
  try {
    blit_and_wait(ctx, [&](gpu::BlitEncoder* blit) {
      // conv_state and delta_state run in parallel, one entry of each per DeltaNet layer.
      // Attention caches and output rows are not cleared.
      for (std::size_t l = 0; l < conv_state.size(); ++l) {
        blit->fill_buffer(conv_state[l].buf, conv_state[l].off + parts.conv * s, parts.conv, 0);
        blit->fill_buffer(delta_state[l].buf, delta_state[l].off + parts.delta * s, parts.delta, 0);
      }
      if (ple_conv_state.buf) blit->fill_buffer(ple_conv_state.buf, ple_conv_state.off + parts.ple * s, parts.ple, 0);
    });
  } catch (...) {
    lost[s] = 1;  // partly cleared
    throw;
  }
  const u64 n = recent_tokens.size() / static_cast<u64>(slot_count);
  // The history restarts as a row of eos_id tokens, not zeros. Without an n-gram history n is 0
  // and there is nothing to fill.
  if (n >= 1) std::fill_n(recent_tokens.begin() + static_cast<std::ptrdiff_t>(n * s), n, config.eos_id);
  lost[s] = 0;
}

// Forks src into dst. Attention caches are copied only up to `tokens` positions, while the
// recurrent state is copied whole as it stands now, so `tokens` does not rewind the fork to an
// earlier point.
void Qwen35::copy_slot(int src, int dst, int tokens) {
  check_slot(src, slot_count, "copy_slot");
  check_slot(dst, slot_count, "copy_slot");
  // A count equal to token_capacity is valid and copies the full caches; 0 skips them.
  if (tokens < 0 || tokens > token_capacity) throw std::logic_error("copy_slot: token count outside the slot's tokens");
  rope_deltas[static_cast<std::size_t>(dst)] = rope_deltas[static_cast<std::size_t>(src)];
  // Settles both slots: src must have its rollbacks applied before it is read, and one queued for
  // dst must not land on top of the copy.
  flush();
  if (src == dst) return;
  const Qwen35Config& c = config;
  const encode::SlotParts parts = encode::slot_parts(c);
  const u64 T = static_cast<u64>(token_capacity), n = static_cast<u64>(tokens);
  // Values per position in a key or value cache. They are half precision, hence the factor 2 in
  // the byte counts below.
  const u64 KVW = static_cast<u64>(std::max(c.num_key_value_heads, 0)) * static_cast<u64>(std::max(c.head_dim, 0));
  const u64 id = static_cast<u64>(std::max(c.indexer_head_dim, 0));
  // At least 1, since it is used as a divisor below.
  const u64 ir = static_cast<u64>(std::max(c.indexer_compress_ratio, 1));
  const u64 V = static_cast<u64>(c.vocab_size), H = static_cast<u64>(c.hidden_size);
  // Within one slot's part: `bytes` from its start.
  auto copy_prefix = [&](gpu::BlitEncoder* blit, const metal::GBuf& b, u64 part, u64 bytes) {
    blit->copy_from_buffer(b.buf, b.off + part * static_cast<u64>(src), b.buf, b.off + part * static_cast<u64>(dst),
                           bytes);
  };
  try {
    blit_and_wait(ctx, [&](gpu::BlitEncoder* blit) {
      if (n > 0) {
        for (std::size_t a = 0; a < k_cache.size(); ++a) {
          // The stride between slots uses the full capacity T, the length only n. With T = 320,
          // KVW = 256 and n = 30, slots lie 163840 bytes apart and 15360 bytes are copied.
          copy_prefix(blit, k_cache[a], T * KVW * 2, n * KVW * 2);
          copy_prefix(blit, v_cache[a], T * KVW * 2, n * KVW * 2);
        }
        for (std::size_t a = 0; a < indexer_keys.size(); ++a) {
          copy_prefix(blit, indexer_keys[a], T * id * 2, n * id * 2);
          // Only complete blocks are copied: with ir = 4 and n = 30 that is 7 blocks, the last 2
          // tokens filling none. Below one full block the length would be 0, so the copy is
          // skipped.
          if (n >= ir) copy_prefix(blit, indexer_block_keys[a], T / ir * id * 2, n / ir * id * 2);
        }
      }
      for (std::size_t l = 0; l < conv_state.size(); ++l) {
        copy_part(blit, conv_state[l], parts.conv, src, dst);
        copy_part(blit, delta_state[l], parts.delta, src, dst);
      }
      if (ple_conv_state.buf) copy_part(blit, ple_conv_state, parts.ple, src, dst);
      // The output rows go along, so the fork's next token can be chosen without running a pass on
      // it first.
      copy_part(blit, logits_out, V * 4, src, dst);
      copy_part(blit, stats_out, sizeof(RowStats), src, dst);
      copy_part(blit, cands_out, kCandAreaBytes, src, dst);
    });
  } catch (...) {
    lost[static_cast<std::size_t>(dst)] = 1;  // partly copied
    throw;
  }
  const u64 row = recent_tokens.size() / static_cast<u64>(slot_count);
  // These tables live in host memory and are copied only after the blit has succeeded. Without the
  // n-gram layer `row` is 0 and this does nothing.
  std::copy_n(recent_tokens.begin() + static_cast<std::ptrdiff_t>(row * static_cast<u64>(src)), row,
              recent_tokens.begin() + static_cast<std::ptrdiff_t>(row * static_cast<u64>(dst)));
  if (hidden_on) std::copy_n(kept_hidden.begin() + src * H, H, kept_hidden.begin() + dst * H);
  const u64 taps = tap_layers.size();
  if (taps > 0) std::copy_n(tap_table.begin() + src * taps * H, taps * H, tap_table.begin() + dst * taps * H);
  // A lost source is not refused here; its flag travels with the copy, so the fork is refused
  // later just as the source would be.
  lost[static_cast<std::size_t>(dst)] = lost[static_cast<std::size_t>(src)];
}

// Must agree byte for byte with what save_state writes, since restore_state uses it to validate a
// blob. With outputs, a vocabulary of 320 adds 1280 bytes of logits plus the candidate area;
// RowStats is not counted.
std::uint64_t Qwen35::saved_bytes(bool outputs) const {
  const encode::SlotParts parts = encode::slot_parts(config);
  u64 bytes = static_cast<u64>(conv_state.size()) * (parts.conv + parts.delta);
  // Evaluated left to right: tokens per slot first, then 4 bytes for each.
  if (ple_conv_state.buf) bytes += parts.ple + recent_tokens.size() / static_cast<u64>(slot_count) * 4;
  if (outputs) {
    const u64 H = static_cast<u64>(config.hidden_size);
    bytes += static_cast<u64>(config.vocab_size) * 4 + kCandAreaBytes;
    if (hidden_on) bytes += H * 4;
    bytes += static_cast<u64>(tap_layers.size()) * H * 4;
  }
  return bytes;
}

std::shared_ptr<TextModel::SavedState> Qwen35::save_state(int slot, bool outputs,
                                                          const std::shared_ptr<SavedState>& reuse) {
  check_slot(slot, slot_count, "save_state");
  // A queued rollback is part of the slot's state, so it has to be applied before the state is
  // read.
  flush();
  refuse_lost(slot);
  // May hand back the caller's own snapshot to be refilled when nobody else holds it, so every
  // field has to be set again below.
  std::shared_ptr<SavedState> snap = SavedState::reusable(reuse);
  const encode::SlotParts parts = encode::slot_parts(config);
  const u64 s = static_cast<u64>(slot);
  snap->rope_delta = rope_deltas[s];
  snap->state.resize(saved_bytes(false));
  std::uint8_t* at = snap->state.data();
  for (std::size_t l = 0; l < conv_state.size(); ++l) {
    std::memcpy(at, conv_state[l].ptr<const std::uint8_t>() + parts.conv * s, parts.conv);
    at += parts.conv;
    std::memcpy(at, delta_state[l].ptr<const std::uint8_t>() + parts.delta * s, parts.delta);
    at += parts.delta;
  }
  save_ple(slot, at);
  snap->outputs = outputs;
  // Cleared even when no outputs are wanted; a reused snapshot would otherwise keep the rows of
  // its earlier save.
  snap->logits.clear();
  snap->cands.clear();
  snap->hidden.clear();
  snap->taps.clear();
  snap->stats = RowStats{};
  if (outputs) {
    const u64 V = static_cast<u64>(config.vocab_size), H = static_cast<u64>(config.hidden_size);
    snap->logits.assign(logits(slot), logits(slot) + V);
    snap->stats = *stats(slot);
    snap->cands.assign(cands(slot), cands(slot) + kCandCapacity);
    if (hidden_on) snap->hidden.assign(hidden(slot), hidden(slot) + H);
    const u64 taps = tap_layers.size();
    if (taps > 0) snap->taps.assign(tap_table.begin() + s * taps * H, tap_table.begin() + (s + 1) * taps * H);
  }
  // For a reused snapshot this replaces its earlier contribution to the counter instead of adding
  // a second one.
  snap->account(saved_counter, saved_bytes(outputs));
  return snap;
}

// Returns whether the output rows were restored too. After false, the slot's logits, stats and
// candidates are still those from before the call.
bool Qwen35::restore_state(int slot, const SavedState& saved) {
  check_slot(slot, slot_count, "restore_state");
  const u64 V = static_cast<u64>(config.vocab_size), H = static_cast<u64>(config.hidden_size);
  // Checked before anything moves: a snapshot of another model (or a damaged
  // record) would otherwise be read past its end.
  if (saved.state.size() != saved_bytes(false) ||
      (saved.outputs && (saved.logits.size() != V || saved.cands.size() != static_cast<u64>(kCandCapacity)))) {
    throw std::runtime_error("This saved state does not fit this model.");
  }
  // Without this, a rollback queued for the slot would later overwrite the restored state.
  flush();
  const encode::SlotParts parts = encode::slot_parts(config);
  const u64 s = static_cast<u64>(slot);
  rope_deltas[s] = saved.rope_delta;
  const std::uint8_t* at = saved.state.data();
  for (std::size_t l = 0; l < conv_state.size(); ++l) {
    std::memcpy(conv_state[l].ptr<std::uint8_t>() + parts.conv * s, at, parts.conv);
    at += parts.conv;
    std::memcpy(delta_state[l].ptr<std::uint8_t>() + parts.delta * s, at, parts.delta);
    at += parts.delta;
  }
  restore_ple(slot, at);
  lost[s] = 0;
  if (!saved.outputs) return false;
  std::memcpy(logits_out.ptr<float>() + s * V, saved.logits.data(), V * 4);
  std::memcpy(stats_out.ptr<RowStats>() + s, &saved.stats, sizeof(RowStats));
  std::memcpy(cands_out.ptr<std::uint8_t>() + s * kCandAreaBytes, saved.cands.data(), kCandAreaBytes);
  if (hidden_on && saved.hidden.size() == H) std::copy(saved.hidden.begin(), saved.hidden.end(), kept_hidden.begin() + s * H);
  const u64 taps = tap_layers.size();
  if (taps > 0 && saved.taps.size() == taps * H) {
    std::copy(saved.taps.begin(), saved.taps.end(), tap_table.begin() + s * taps * H);
  }
  return true;
}

// Rows may be slots or scratch rows in either direction. There is no flush, so queued rollbacks
// stay queued.
void Qwen35::copy_logit_row(int from, int to) {
  const u64 rows = static_cast<u64>(slot_count) + kScratchRows;
  if (from < 0 || to < 0 || static_cast<u64>(from) >= rows || static_cast<u64>(to) >= rows) {
    throw std::logic_error("copy_logit_row: row outside the output tables");
  }
  // memcpy must not be given overlapping ranges, and equal rows would overlap completely.
  if (from == to) return;
  const u64 V = static_cast<u64>(config.vocab_size), H = static_cast<u64>(config.hidden_size);
  const u64 f = static_cast<u64>(from), t = static_cast<u64>(to);
  std::memcpy(logits_out.ptr<float>() + t * V, logits_out.ptr<const float>() + f * V, V * 4);
  std::memcpy(stats_out.ptr<RowStats>() + t, stats_out.ptr<const RowStats>() + f, sizeof(RowStats));
  std::memcpy(cands_out.ptr<std::uint8_t>() + t * kCandAreaBytes, cands_out.ptr<const std::uint8_t>() + f * kCandAreaBytes,
              kCandAreaBytes);
  if (hidden_on) std::copy_n(kept_hidden.begin() + f * H, H, kept_hidden.begin() + t * H);
  const u64 taps = tap_layers.size();
  if (taps > 0) std::copy_n(tap_table.begin() + f * taps * H, taps * H, tap_table.begin() + t * taps * H);
}

void Qwen35::flush() {
  // Comes before the early return, so it happens even when nothing is queued.
  cancel_armed();
  if (rollbacks.empty() && pending_ingests.empty()) return;
  // This command buffer does not keep its resources alive, so they must outlive it; waiting for it
  // below before returning keeps that simple.
  auto cb = ctx.queue->command_buffer_with_unretained_references();
  const std::vector<Rollback> taken = encode_rollback(*cb);  // back in the queue when it throws
  if (!pending_ingests.empty()) {
    gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    try {
      encode_pending(*cb, enc);
    } catch (...) {
      // An encoder has to be ended before it is released, on the failure path too.
      enc->end_encoding();
      // Nothing was committed, so the slots are unchanged and the rollbacks can be retried. They
      // return to the front to stay ahead of later entries.
      rollbacks.insert(rollbacks.begin(), taken.begin(), taken.end());
      throw;
    }
    enc->end_encoding();
  }
  cb->commit();
  try {
    metal::wait_checked(*cb);
  } catch (...) {
    // Past the commit the rollbacks are not put back: some may already have taken effect, and
    // replaying them would start from altered state.
    lose_slots(taken);
    throw;
  }
}

}  // namespace kelvo
