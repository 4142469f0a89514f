// brenlow2_buffers.cpp: Brenlow2::allocate, the named pass buffers, slot
// operations, saved states and the output rows.
//
// Symbols: S slots, T context positions, R rows per pass (at least 32), H
// hidden, A heads, Kh kv heads, D head_dim, KV = Kh D, E experts, K experts
// per token, I intermediate, G gate rank, U unpadded vocabulary, W window,
// V visits. The state-byte counter holds the attention caches, the
// convolution state and the slots' logits rows.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/models/brenlow2.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;

// Clamps a negative config value to 0 before it is widened. A plain cast would turn -1 into 2^64 -
// 1 and blow up the sizes multiplied from it; working in 64 bits also keeps large products from
// overflowing 32-bit ints.
u64 nonneg(std::int32_t v) { return v > 0 ? static_cast<u64>(v) : 0; }

constexpr const char* kNoFit = "This saved state does not fit this model.";

// Short keys of scratch and the buffers they name.
struct ScratchKey {
  const char* key;
  // A pointer to member rather than a buffer, so one static table serves any instance; scratch
  // resolves it through this.
  metal::GBuf Brenlow2::*buffer;
};

}  // namespace

// Records the dimensions first, since the buffer sizes and the later slot arithmetic depend on
// them. A non-empty made doubles as the run-once flag, so once a buffer has been recorded, a
// second call is refused even if a later allocation threw.
void Brenlow2::allocate(int slots, int tokens, int rows) {
  if (slots < 1 || tokens < 1 || rows < 1) throw std::logic_error("allocate needs at least one slot, token and pass row");
  if (!made.empty()) throw std::logic_error("allocate runs once per model");
  const Brenlow2Config& c = config;
  const u64 S = static_cast<u64>(slots), T = static_cast<u64>(tokens);
  const u64 R = std::max<u64>(static_cast<u64>(rows), 32);
  const u64 H = nonneg(c.hidden_size), A = nonneg(c.num_attention_heads), Kh = nonneg(c.num_key_value_heads);
  const u64 D = nonneg(c.head_dim), E = nonneg(c.n_routed_experts), K = nonneg(c.num_experts_per_tok);
  const u64 I = nonneg(c.intermediate_size), G = nonneg(c.gate_rank), U = nonneg(c.unpadded_vocab_size);
  const u64 W = nonneg(c.sliding_window_size), V = c.visits.size(), KV = Kh * D;
  // Each buffer goes through here so that made keeps a handle to it besides the member it is
  // assigned to.
  auto make = [&](u64 bytes, const char* label) {
    metal::GBuf b = ctx.alloc(bytes, label);
    made.push_back(b);
    return b;
  };

  // 1
  n_slots = slots;
  n_context = tokens;
  n_rows = static_cast<std::int32_t>(R);
  // Local visits keep their positions in a ring of this length. With W = 512 and R = 32 it holds
  // 544, so a full pass of 32 new positions can be written without overwriting the 512 before it.
  local_len = static_cast<std::int32_t>(R + W);
  state_bytes_ = 0;
  slot_len.assign(S, 0);
  // Covers keep_hidden(true) called before allocate, when the slot count was not yet set. A later
  // call sizes the array itself.
  if (keep_hidden_on) host_hidden.assign(H * (S + 32), 0.0f);
  // 2: a cache pair per visit, 2-byte elements
  for (const std::int32_t layer : c.visits) {
    // Caches are indexed by visit, not by layer, so a layer that appears twice in visits gets two
    // separate pairs. Local visits take the ring length, the others one entry per context
    // position.
    const u64 Lv = c.is_local(layer) ? static_cast<u64>(local_len) : T;
    k_caches.push_back(make(KV * S * Lv * 2, "k cache"));
    v_caches.push_back(make(KV * S * Lv * 2, "v cache"));
    // 4 bytes per element position: 2 for the key cache and 2 for the value cache.
    state_bytes_ += KV * S * Lv * 4;
  }
  // 3
  conv_floats = static_cast<std::uint32_t>(6 * (H + KV));
  // Laid out slot by slot, each slot holding V runs of conv_floats floats, so a slot's whole state
  // is one contiguous block that reset, copy and save handle with a single call.
  conv_state = make(S * V * conv_floats * 4, "conv state");
  std::memset(conv_state.ptr(), 0, conv_state.buf->length());
  state_bytes_ += S * V * conv_floats * 4;
  // 4: rows 0 .. S - 1 are the slots', the 32 after them scratch rows
  logits_out = make((S + 32) * U * 4, "logits");
  chunk_stats = make(8192, "chunk stats");
  chunk_cands = make(393216, "chunk candidates");
  // The accessors step through these rows by sizeof(RowStats) and kCandAreaBytes, so the 16 and
  // 1024 bytes per row here have to stay in agreement with those two.
  stats_out = make((S + 32) * 16, "stats");
  cands_out = make((S + 32) * 1024, "candidates");
  state_bytes_ += S * 4 * U;
  // 5: the pass buffers, float32 unless the row tables
  pass_tokens = make(4 * R, nullptr);
  pass_slots = make(4 * R, nullptr);
  pass_positions = make(4 * R, nullptr);
  row_in_segment = make(4 * R, nullptr);
  pass_segments = make(16 * R, nullptr);
  out_rows = make(4 * R, nullptr);
  out_dests = make(4 * R, nullptr);
  x = make(4 * R * H, "x");
  residual = make(4 * R * H, "residual");
  blocks = make(16 * R * H, "blocks");
  qkv_inputs = make(12 * R * H, "q k v inputs");
  depth_reads = make(12 * R * H, "depth reads");
  message_states = make(8 * R * H, "message states");
  messages = make(16 * R * H, "messages");
  ctrl_inputs = make(32 * R * H, "controller inputs");
  ctrl_states = make(16 * R * G, "controller states");
  ctrl_outputs = make(16 * R * H, "controller outputs");
  q = make(4 * R * A * D, "q");
  r = make(4 * R * A * nonneg(c.d_rel), "r");
  gate = make(4 * R * A * D, "gate");
  k = make(4 * R * KV, "k");
  v = make(4 * R * KV, "v");
  sink = make(4 * R * A, "sink");
  dynamic_k = make(16 * R * Kh, "dynamic k");
  dynamic_v = make(16 * R * Kh, "dynamic v");
  q_heads = make(4 * R * A * D, "q heads");
  profiles = make(4 * R * A * nonneg(c.rel_extent), "profiles");
  attention = make(4 * R * A * D, "attention");
  attention_out = make(4 * R * H, "attention out");
  expert_input = make(4 * R * H, "expert input");
  router = make(4 * R * E, "router");
  expert_input_fp4 = make(4 * R * H, "expert input fp4");
  expert_input_scale = make(4 * R, "expert input scale");
  gate_up = make(8 * R * K * I, "gate up");
  activation_fp4 = make(4 * R * K * I, "activation fp4");
  activation_scale = make(4 * R * K, "activation scale");
  expert_out = make(4 * R * K * H, "expert out");
  routed = make(4 * R * H, "routed");
  // Sized for the larger of a pass's rows and the output rows: 4 slots and R = 32 give max(32, 36)
  // = 36 rows.
  hlog = make(4 * H * std::max(R, S + 32), "hlog");
  moe_idx = make(4 * R * K, "moe idx");
  moe_w = make(4 * R * K, "moe w");
  moe_pairs = make(8 * R * K, "moe pairs");
  moe_offsets = make(4 * E + 4, "moe offsets");
  // R * K row and expert pairs cannot touch more than R * K distinct experts, nor more than E.
  // With R = 32, K = 2 and E = 128 that is 64 entries, plus one extra.
  moe_active = make(4 * std::min(R * K, E) + 4, "moe active");
  // Bounds the count of 32-pair tiles when each expert's pairs are split separately, as each
  // expert may add one partly filled tile. 64 pairs over 8 experts give 2 + 8 = 10 entries of 16
  // bytes, plus one extra.
  moe_tiles = make(16 * ((R * K + 31) / 32 + E) + 16, "moe tiles");
  // Evaluated left to right: the division rounds down before the last multiplication, so the size
  // is a multiple of 16. R = 40 gives 680 / 16 = 42, then 672 bytes.
  attention_tiles = make(17 * R / 16 * 16, "attention tiles");
  tile_count = 0;
}

// Looks a buffer up by short key and returns its host pointer, or null for an unknown key. Keys do
// not always match member names: "q" gives q_heads, while the member q is under "qlin".
void* Brenlow2::scratch(const std::string& key) const {
  static constexpr ScratchKey kKeys[] = {
      {"x", &Brenlow2::x},
      {"res", &Brenlow2::residual},
      {"qkv", &Brenlow2::qkv_inputs},
      {"qlin", &Brenlow2::q},
      {"klin", &Brenlow2::k},
      {"sink", &Brenlow2::sink},
      {"q", &Brenlow2::q_heads},
      {"prof", &Brenlow2::profiles},
      {"att", &Brenlow2::attention},
      {"o", &Brenlow2::attention_out},
      {"fin", &Brenlow2::expert_input},
      {"routed", &Brenlow2::routed},
      {"glin", &Brenlow2::gate},
      {"xq", &Brenlow2::expert_input_fp4},
      {"xo", &Brenlow2::expert_input_scale},
      {"gu", &Brenlow2::gate_up},
      {"aq", &Brenlow2::activation_fp4},
      {"ao", &Brenlow2::activation_scale},
      {"eo", &Brenlow2::expert_out},
      {"idx", &Brenlow2::moe_idx},
      {"w", &Brenlow2::moe_w},
      {"rlog", &Brenlow2::router},
  };
  for (const ScratchKey& s : kKeys) {
    if (key == s.key) return (this->*s.buffer).ptr();
  }
  return nullptr;
}

// --- Slots -------------------------------------------------------------------------

void Brenlow2::check_slot(int slot, const char* operation) const {
  // Slot methods call this before any pointer arithmetic, because the row accessors such as logits
  // and hidden do no range check of their own.
  if (slot < 0 || slot >= n_slots) {
    throw std::logic_error(std::string(operation) + ": slot " + std::to_string(slot) + " outside the " +
                           std::to_string(n_slots) + " allocated slots");
  }
}

// Size of one saved record: an 8-byte length, the slot's convolution block, then W key and W value
// positions per local visit. The shared factor 4 is one float for the convolution part and two
// 2-byte elements, key and value, for the caches. local_visits must equal the number of local
// entries in visits, or save_state would write a different amount than is reserved. Caches of
// non-local visits are not part of the record.
std::uint64_t Brenlow2::rec_bytes() const {
  const u64 KV = nonneg(config.num_key_value_heads) * nonneg(config.head_dim);
  return (KV * nonneg(local_visits) * nonneg(config.sliding_window_size) + config.visits.size() * conv_floats) * 4 + 8;
}

std::uint64_t Brenlow2::saved_bytes(bool outputs) const {
  u64 bytes = rec_bytes();
  if (outputs) {
    bytes += nonneg(config.unpadded_vocab_size) * 4 + kCandAreaBytes;
    if (keep_hidden_on) bytes += nonneg(config.hidden_size) * 4;
  }
  return bytes;
}

// The caches need no clearing, since length 0 leaves no position to be read as valid. The
// convolution state has no such length guard, so it must be zeroed. The slot's output rows keep
// their old contents.
void Brenlow2::reset_slot(int slot) {
  check_slot(slot, "reset_slot");
  slot_len[static_cast<std::size_t>(slot)] = 0;
  const u64 block = config.visits.size() * conv_floats;
  std::memset(conv_state.ptr<float>() + static_cast<u64>(slot) * block, 0, block * 4);
}

// Makes dst a copy of src cut to tokens positions. The convolution state and the rings are taken
// as they stand whatever tokens is, so they match the new length when tokens equals src's current
// length.
void Brenlow2::copy_slot(int src, int dst, int tokens) {
  check_slot(src, "copy_slot");
  check_slot(dst, "copy_slot");
  if (tokens < 0 || tokens > n_context) {
    throw std::logic_error("copy_slot: " + std::to_string(tokens) + " tokens outside 0 .. " +
                           std::to_string(n_context));
  }
  slot_len[static_cast<std::size_t>(dst)] = tokens;
  const u64 block = config.visits.size() * conv_floats;
  float* conv = conv_state.ptr<float>();
  // memmove because src and dst may be the same slot.
  std::memmove(conv + static_cast<u64>(dst) * block, conv + static_cast<u64>(src) * block, block * 4);
  const u64 pos_bytes = nonneg(config.num_key_value_heads) * nonneg(config.head_dim) * 2;
  for (std::size_t i = 0; i < config.visits.size(); ++i) {
    const bool local = config.is_local(config.visits[i]);
    const u64 Lv = local ? static_cast<u64>(local_len) : static_cast<u64>(n_context);
    // A ring is copied whole because its live window can wrap. With L = 544, W = 512 and 600
    // tokens, positions 88 to 543 sit at their own index and 544 to 599 at 0 to 55. Other caches
    // are indexed by position directly, so the first tokens entries suffice.
    const u64 count = local ? Lv : static_cast<u64>(tokens);
    for (const metal::GBuf* cache : {&k_caches[i], &v_caches[i]}) {
      auto* base = cache->ptr<std::uint8_t>();
      std::memmove(base + static_cast<u64>(dst) * Lv * pos_bytes, base + static_cast<u64>(src) * Lv * pos_bytes,
                   count * pos_bytes);
    }
  }
  // Slot numbers are also the first output row numbers, so dst ends up with src's logits, stats,
  // candidates and hidden row too.
  copy_logit_row(src, dst);
}

std::shared_ptr<TextModel::SavedState> Brenlow2::save_state(int slot, bool outputs,
                                                            const std::shared_ptr<SavedState>& reuse) {
  check_slot(slot, "save_state");
  std::shared_ptr<SavedState> s = SavedState::reusable(reuse);
  const std::int64_t len = slot_len[static_cast<std::size_t>(slot)];
  const u64 W = nonneg(config.sliding_window_size);
  const u64 pos_bytes = nonneg(config.num_key_value_heads) * nonneg(config.head_dim) * 2;
  const u64 block = config.visits.size() * conv_floats * 4;
  s->rope_delta = 0;
  // The zero fill matters for a reused object: window positions before the start of the text are
  // skipped below and must not show older bytes.
  s->state.assign(rec_bytes(), 0);
  std::uint8_t* out = s->state.data();
  std::memcpy(out, &len, 8);
  out += 8;
  std::memcpy(out, conv_state.ptr<std::uint8_t>() + static_cast<u64>(slot) * block, block);
  out += block;
  const u64 L = static_cast<u64>(local_len);
  for (std::size_t i = 0; i < config.visits.size(); ++i) {
    if (!config.is_local(config.visits[i])) continue;
    for (const metal::GBuf* cache : {&k_caches[i], &v_caches[i]}) {
      const std::uint8_t* ring = cache->ptr<std::uint8_t>() + static_cast<u64>(slot) * L * pos_bytes;
      for (u64 j = 0; j < W; ++j, out += pos_bytes) {
        // Walks the last W positions, oldest first. With len = 3 and W = 8, t runs from -5 to 2:
        // five entries stay zero and positions 0 to 2 are copied. out advances either way, which
        // keeps the record layout fixed.
        const std::int64_t t = len - static_cast<std::int64_t>(W) + static_cast<std::int64_t>(j);
        if (t >= 0) std::memcpy(out, ring + static_cast<u64>(t) % L * pos_bytes, pos_bytes);  // else zeros
      }
    }
  }
  s->outputs = outputs;
  // Emptied even when outputs are not wanted, so a reused object cannot carry the results of an
  // earlier save.
  s->logits.clear();
  s->hidden.clear();
  s->taps.clear();
  s->cands.clear();
  s->stats = RowStats{};
  if (outputs) {
    const float* row = logits(slot);
    s->logits.assign(row, row + nonneg(config.unpadded_vocab_size));
    s->stats = *stats(slot);
    const Cand* c = cands(slot);
    s->cands.assign(c, c + kCandCapacity);
    if (keep_hidden_on) {
      const float* h = hidden(slot);
      s->hidden.assign(h, h + nonneg(config.hidden_size));
    }
  }
  s->account(saved_counter, saved_bytes(outputs));
  return s;
}

// Puts a record from save_state back into a slot and returns whether the output rows came with it.
// All checks run before the first write, so a rejected state leaves the slot unchanged. Caches of
// non-local visits are left as they are.
bool Brenlow2::restore_state(int slot, const SavedState& saved) {
  check_slot(slot, "restore_state");
  // -1 stays in place when the record has the wrong size, so the range test below rejects both a
  // bad size and a bad length.
  std::int64_t len = -1;
  if (saved.state.size() == rec_bytes()) std::memcpy(&len, saved.state.data(), 8);
  const bool fits = len >= 0 && len <= n_context &&
                    (!saved.outputs || (saved.logits.size() == nonneg(config.unpadded_vocab_size) &&
                                        saved.cands.size() == static_cast<std::size_t>(kCandCapacity)));
  if (!fits) throw std::runtime_error(kNoFit);
  slot_len[static_cast<std::size_t>(slot)] = static_cast<std::int32_t>(len);
  const u64 W = nonneg(config.sliding_window_size);
  const u64 pos_bytes = nonneg(config.num_key_value_heads) * nonneg(config.head_dim) * 2;
  const u64 block = config.visits.size() * conv_floats * 4;
  const std::uint8_t* in = saved.state.data() + 8;
  std::memcpy(conv_state.ptr<std::uint8_t>() + static_cast<u64>(slot) * block, in, block);
  in += block;
  const u64 L = static_cast<u64>(local_len);
  for (std::size_t i = 0; i < config.visits.size(); ++i) {
    if (!config.is_local(config.visits[i])) continue;
    for (const metal::GBuf* cache : {&k_caches[i], &v_caches[i]}) {
      std::uint8_t* ring = cache->ptr<std::uint8_t>() + static_cast<u64>(slot) * L * pos_bytes;
      for (u64 j = 0; j < W; ++j, in += pos_bytes) {
        const std::int64_t t = len - static_cast<std::int64_t>(W) + static_cast<std::int64_t>(j);
        // The record is ordered by position, not ring index, so it also fits a model allocated
        // with another pass size: position 600 goes to index 56 in a ring of 544 and to 24 in one
        // of 576.
        if (t >= 0) std::memcpy(ring + static_cast<u64>(t) % L * pos_bytes, in, pos_bytes);
      }
    }
  }
  // The slot's output rows still hold whatever was there before, so the caller must not take them
  // for this state's results.
  if (!saved.outputs) return false;
  std::memcpy(logits_out.ptr<float>() + static_cast<u64>(slot) * nonneg(config.unpadded_vocab_size),
              saved.logits.data(), saved.logits.size() * 4);
  std::memcpy(stats_out.ptr<RowStats>() + slot, &saved.stats, sizeof(RowStats));
  std::memcpy(cands_out.ptr<std::uint8_t>() + static_cast<u64>(slot) * kCandAreaBytes, saved.cands.data(),
              kCandAreaBytes);
  // Hidden values are optional: a state saved while they were not kept still restores and returns
  // true, leaving the hidden row untouched.
  if (keep_hidden_on && saved.hidden.size() == nonneg(config.hidden_size)) {
    std::copy(saved.hidden.begin(), saved.hidden.end(),
              host_hidden.begin() + static_cast<std::ptrdiff_t>(static_cast<u64>(slot) * saved.hidden.size()));
  }
  return true;
}

// --- Outputs ---------------------------------------------------------------------------

void Brenlow2::copy_logit_row(int from, int to) {
  // Accepts the scratch rows as well as the slots' rows, so results can be moved between the two.
  const int rows = n_slots + 32;
  if (from < 0 || from >= rows || to < 0 || to >= rows) {
    throw std::logic_error("copy_logit_row: a row outside the " + std::to_string(rows) + " output rows");
  }
  // Needed for more than speed: the memcpy calls below must not be given overlapping ranges. Two
  // different rows never overlap.
  if (from == to) return;
  const u64 U = nonneg(config.unpadded_vocab_size), H = nonneg(config.hidden_size);
  std::memcpy(logits_out.ptr<float>() + static_cast<u64>(to) * U, logits(from), U * 4);
  std::memcpy(stats_out.ptr<RowStats>() + to, stats(from), sizeof(RowStats));
  if (keep_hidden_on) std::memcpy(host_hidden.data() + static_cast<u64>(to) * H, hidden(from), H * 4);
  std::memcpy(cands_out.ptr<std::uint8_t>() + static_cast<u64>(to) * kCandAreaBytes, cands(from), kCandAreaBytes);
}

// Points into the live output buffer, so the values change when the row is next written;
// save_state copies them for that reason.
const float* Brenlow2::logits(int row) const {
  return logits_out.ptr<const float>() + static_cast<u64>(row) * nonneg(config.unpadded_vocab_size);
}

const RowStats* Brenlow2::stats(int row) const { return stats_out.ptr<const RowStats>() + row; }

const TextModel::Cand* Brenlow2::cands(int row) const {
  return reinterpret_cast<const Cand*>(cands_out.ptr<const std::uint8_t>() + static_cast<u64>(row) * kCandAreaBytes);
}

// May be called before or after allocate. Turning it on zeroes all rows, even if it was already
// on, and may move the array, so pointers from hidden must be fetched again.
void Brenlow2::keep_hidden(bool on) {
  keep_hidden_on = on;
  if (on) {
    host_hidden.assign(nonneg(config.hidden_size) * (nonneg(n_slots) + 32), 0.0f);
  } else {
    host_hidden.clear();
  }
}

// Null while hidden values are not kept, so callers check keep_hidden_on or the result before
// reading.
const float* Brenlow2::hidden(int row) const {
  return keep_hidden_on ? host_hidden.data() + static_cast<u64>(row) * nonneg(config.hidden_size) : nullptr;
}

}  // namespace kelvo
