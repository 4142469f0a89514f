// qwen35_pass.cpp: the fixed stages around the layers of a pass: the plan's
// checks and tables (setup_pass), the embedding, the head with its row
// statistics, the host copies after the pass, and the output accessors.
//
// Tables (pass buffers of allocate, one entry per row unless said):
//   pass tokens / slots / positions   u32 / u32 / i32
//   pass segments                     the 16-byte segment records unchanged
//   "rope3"                           3 x i32: position + the slot's rope delta, then the
//                                     picture rows' own three components
//   "tree"                            16 bytes per row of a tree pass (<= 32 rows):
//                                     {parent or -1, ancestor mask, segment start,
//                                     start + index in segment (the cache position)}
//   output rows / destinations        u32 per output
// The mask bits are row indices within the segment; a parent precedes its
// children, so its mask is final when a child's record is written.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_encode.h"

namespace kelvo {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using Plan = metal::PassPlanT<metal::GBuf>;

[[noreturn]] void bad_plan(const std::string& what) { throw std::runtime_error("bad pass plan: " + what); }

using encode::bind;
using encode::constants;

// The parent is a row index of the whole pass, while the mask's bits count from the segment's
// first row, so the two must not be mixed.
struct TreeRecord {
  std::int32_t parent;
  u32 mask;
  std::int32_t start;
  std::int32_t cache_position;
};
// setup_pass writes the table through this struct, so its size has to stay the table's 16 bytes
// per row.
static_assert(sizeof(TreeRecord) == 16);

constexpr u64 kTreeRows = 32;      // the "tree" table's records
// The row with index i sets bit i, so a full chain of 8 rows ends with mask 255.
constexpr u64 kTreeSegment = 8;    // rows of one tree segment (mask bits in use)
// The host tables for hidden rows and taps hold slot_count + 32 rows. The destination check in
// setup_pass spells the same 32 as a literal, so the two have to change together.
constexpr u64 kScratchRows = 32;   // output rows after the slots

}  // namespace

// --- setup_pass ------------------------------------------------------------------

void Qwen35::setup_pass(const Plan& plan) {
  const u64 rows = plan.tokens.size();
  // 1.
  if (rows == 0 || rows > static_cast<u64>(pass_rows)) throw std::runtime_error("bad pass size");

  // The whole plan is checked before any table is written (the Part's own
  // messages where it names one, "bad pass plan: ..." for the rest).
  if (plan.slots.size() != rows || plan.positions.size() != rows) {
    // Checked before the loop below, which indexes all three lists with the same r.
    bad_plan("slots and positions must have one entry per row");
  }
  for (u64 r = 0; r < rows; ++r) {
    if (plan.tokens[r] < 0 || plan.tokens[r] >= config.vocab_size) bad_plan("token outside the vocabulary");
    if (plan.slots[r] < 0 || plan.slots[r] >= slot_count) bad_plan("slot outside the model's slots");
    if (plan.positions[r] < 0 || plan.positions[r] >= token_capacity) {
      bad_plan("position outside the slot's tokens");
    }
  }
  // Pictures (step 5's checks) and their feature rows.
  {
    // Picture rows of the spans seen so far. image_positions is one packed list of three values
    // per picture row in span order, so two spans of 2 rows need 12 entries.
    u64 consumed = 0;
    for (const Plan::ImageSpan& span : plan.images) {
      // The signs are tested first because a negative value cast to u64 would turn into a huge one
      // and could wrap the sums. A span of 0 rows passes.
      if (span.first < 0 || span.count < 0 || static_cast<u64>(span.first) + static_cast<u64>(span.count) > rows ||
          (consumed + static_cast<u64>(span.count)) * 3 > plan.image_positions.size()) {
        throw std::runtime_error("bad image rows");
      }
      consumed += static_cast<u64>(span.count);
      // A span may come without features: it then only brings positions, and its rows keep their
      // token embeddings.
      if (span.features.buf) {
        // Bytes from the buffer's start to the end of the span's last feature row. With hidden
        // size 512, feature row 1 and 2 rows this is 3 * 512 * 4 = 6144 plus the offset. The max
        // only keeps a negative row out of the cast; the next condition refuses it.
        const u64 need = (static_cast<u64>(std::max(span.feature_row, 0)) + static_cast<u64>(span.count)) *
                             static_cast<u64>(config.hidden_size) * 4 + span.features.off;
        if (span.feature_row < 0 || need > span.features.buf->length()) {
          bad_plan("a picture span reaches past its feature rows");
        }
      }
    }
  }
  const bool qwen4 = config.hc_count >= 1;
  const bool tree_plan = !plan.parents.empty();
  // 6.1-6.3.
  if (qwen4) {
    if (tree_plan || (plan.capture && !drafter_is_mtp())) {
      throw std::runtime_error("Qwen4 does not take tree or feature-capture passes.");
    }
    // Tested ahead of the general tape limit below, so that a Qwen4 model reports its own message.
    if (plan.tape && rows > 32) throw std::runtime_error("A Qwen4 speculative pass holds at most 32 rows.");
  }
  // No tape is recorded past 32 rows, so a rollback would replay garbage.
  if (plan.tape && rows > 32) bad_plan("a verify pass holds at most 32 rows");
  // The row limit is the size of the "tree" table, and the parent list is indexed by pass row
  // later on.
  if (tree_plan && (rows > kTreeRows || plan.parents.size() != rows)) throw std::runtime_error("bad tree pass");
  // Segments: cover the rows in order, agree with every row's slot, one
  // segment per slot (the DeltaNet kernels run segments in parallel).
  {
    // The first row not covered yet. Comparing each segment's start with it refuses gaps, overlaps
    // and segments out of order in one test.
    u64 next = 0;
    std::vector<bool> seen(static_cast<u64>(slot_count), false);
    for (const Plan::Seg& s : plan.segments) {
      if (s.first < 0 || s.count < 1 || static_cast<u64>(s.first) != next ||
          static_cast<u64>(s.first) + static_cast<u64>(s.count) > rows) {
        bad_plan("segments must cover the rows in order");
      }
      if (s.slot < 0 || s.slot >= slot_count) bad_plan("segment slot outside the model's slots");
      if (seen[static_cast<u64>(s.slot)]) bad_plan("a slot in two segments");
      seen[static_cast<u64>(s.slot)] = true;
      if (s.start < 0) bad_plan("segment start below 0");
      if (tree_plan && static_cast<u64>(s.count) > kTreeSegment) throw std::runtime_error("bad tree pass");
      for (u64 i = 0; i < static_cast<u64>(s.count); ++i) {
        const u64 q = static_cast<u64>(s.first) + i;
        if (plan.slots[q] != s.slot) bad_plan("a row's slot differs from its segment's");
        if (tree_plan) {
          // A tree row is cached at start + index, not at its position, so the position check
          // above does not cover it. With 64 tokens per slot, a start of 63 leaves room for one
          // row; a second would land on 64.
          if (static_cast<i64>(s.start) + static_cast<i64>(i) >= token_capacity) {
            bad_plan("tree cache position outside the slot's tokens");
          }
          const std::int32_t p = plan.parents[q];
          // A negative parent marks a root. Otherwise it has to lie between the segment's first
          // row and the row before this one, since the mask step reads the parent's finished
          // record.
          if (p >= 0 && (p < s.first || static_cast<u64>(p) >= q)) {
            bad_plan("a tree parent must precede its row within its segment");
          }
        } else if (static_cast<i64>(plan.positions[q]) != static_cast<i64>(s.start) + static_cast<i64>(i)) {
          // Tree rows are exempt from this, because siblings share one position.
          bad_plan("positions must run up from their segment's start");
        }
      }
      next = static_cast<u64>(s.first) + static_cast<u64>(s.count);
    }
    // Catches rows left over after the last segment, and a plan without segments.
    if (next != rows) bad_plan("segments must cover the rows in order");
  }
  // The value -1 stands for no snapshot.
  if (plan.snapshot != -1) {
    if (plan.snapshot < 0 || plan.snapshot >= slot_count) bad_plan("snapshot slot outside the model's slots");
    for (u64 r = 0; r < rows; ++r) {
      if (plan.slots[r] != plan.snapshot) bad_plan("a snapshot pass holds its slot's rows only");
    }
  }
  // Equal lengths let the loop below index both lists with i.
  if (plan.out_rows.size() != plan.out_slots.size()) bad_plan("output rows and destinations differ in length");
  if (plan.out_rows.size() > rows) bad_plan("more output rows than rows");
  for (u64 i = 0; i < plan.out_rows.size(); ++i) {
    if (plan.out_rows[i] < 0 || static_cast<u64>(plan.out_rows[i]) >= rows) bad_plan("output row outside the pass");
    // Destinations are the slots followed by 32 scratch rows: with 4 slots, 35 is the last one
    // accepted.
    if (plan.out_slots[i] < 0 || static_cast<i64>(plan.out_slots[i]) >= static_cast<i64>(slot_count) + 32) {
      bad_plan("output destination outside the output tables");
    }
  }

  // 2.
  read_switches();
  // 3.
  std::memcpy(pass_tokens.ptr(), plan.tokens.data(), rows * 4);
  // The checks above left no negative entries, so the plan's signed values can be copied bit for
  // bit into the unsigned tables.
  std::memcpy(pass_slots.ptr(), plan.slots.data(), rows * 4);
  std::memcpy(pass_positions.ptr(), plan.positions.data(), rows * 4);
  pass_row_count = static_cast<u32>(rows);
  pass_tape = plan.tape;
  pass_snapshot = plan.snapshot;
  // 4.
  pass_context = 0;
  // One past the highest position in the pass, whatever its slot: positions 20-49 and 0-9 give 50.
  for (std::int32_t p : plan.positions) pass_context = std::max(pass_context, static_cast<u32>(p) + 1);
  // 5.
  pass_rope3 = !plan.images.empty();
  // Stops at the first row whose slot has a delta. If there is none and no picture, "rope3" keeps
  // its old contents, so it may be read only when pass_rope3 is set.
  for (u64 r = 0; r < rows && !pass_rope3; ++r) pass_rope3 = rope_deltas[static_cast<u64>(plan.slots[r])] != 0;
  if (pass_rope3) {
    auto* r3 = rope3.ptr<std::int32_t>();
    for (u64 r = 0; r < rows; ++r) {
      const i64 v = static_cast<i64>(plan.positions[r]) + rope_deltas[static_cast<u64>(plan.slots[r])];
      // A text row repeats one value: position 4 in a slot with delta 100 becomes 104, 104, 104.
      r3[3 * r] = r3[3 * r + 1] = r3[3 * r + 2] = static_cast<std::int32_t>(v);
    }
    u64 consumed = 0;
    for (const Plan::ImageSpan& span : plan.images) {
      const u64 n = static_cast<u64>(span.count);
      // Has to follow the fill above, which wrote plain positions into the picture rows too. 12
      // bytes are three 32-bit components; the slot's delta is not added to them.
      std::memcpy(r3 + 3 * static_cast<u64>(span.first), plan.image_positions.data() + 3 * consumed, n * 12);
      consumed += n;
    }
  }
  // 6.4.
  pass_sparse = false;
  if (qwen4) {
    const std::int32_t ratio = config.indexer_compress_ratio;
    // Both sides are whole-number quotients. With ratio 4 and budget 64, context 67 gives 16 > 16,
    // which is false, and context 68 gives 17 > 16, which is true.
    pass_sparse = static_cast<i64>(pass_context / static_cast<u32>(ratio)) > config.indexer_budget / ratio;
  }
  // 7.
  std::memcpy(pass_segments.ptr(), plan.segments.data(), plan.segments.size() * 16);
  pass_longest_seg = 0;
  for (const Plan::Seg& s : plan.segments) pass_longest_seg = std::max(pass_longest_seg, static_cast<u32>(s.count));
  // 8.
  pass_tree = tree_plan;
  if (pass_tree) {
    auto* records = tree.ptr<TreeRecord>();
    for (const Plan::Seg& s : plan.segments) {
      for (std::int32_t i = 0; i < s.count; ++i) {
        const u64 q = static_cast<u64>(s.first + i);
        const std::int32_t p = plan.parents[q];
        // p counts from the start of the pass, as records does, so no segment offset is needed.
        const u32 parent_mask = p >= 0 ? records[p].mask : 0u;
        // For a segment on rows 2-5 with parents -1, 2, 2, 3 the masks come out as 1, 3, 5 and 11;
        // the last is bit 3 added to its parent's 3. Any negative parent is stored as -1.
        records[q] = {p >= 0 ? p : -1, parent_mask | (1u << i), s.start, s.start + i};
      }
    }
  }
  // 9.
  if (!plan.out_rows.empty()) {
    std::memcpy(out_rows.ptr(), plan.out_rows.data(), plan.out_rows.size() * 4);
    std::memcpy(out_dests.ptr(), plan.out_slots.data(), plan.out_slots.size() * 4);
  }
}

// --- Embedding -----------------------------------------------------------------------

void Qwen35::encode_token_rows(gpu::ComputeEncoder* enc, u32 rows) {
  // Reads the token table, so setup_pass has to run before this is executed.
  encode::embed4(ctx, enc, embed_weight, embed_scales, embed_biases, pass_tokens, x,
                 static_cast<u32>(config.hidden_size), rows);
}

// Fills x from the token table, overwrites the picture rows that have features and, with
// hyper-streams configured, copies the result into streams.
void Qwen35::encode_embed(gpu::ComputeEncoder* enc, const Plan& plan) {
  // Drops an inject left over from an earlier pass, which encode_head would otherwise encode into
  // this one.
  inject_pending = false;
  const u32 H = static_cast<u32>(config.hidden_size), rows = static_cast<u32>(plan.tokens.size());
  encode_token_rows(enc, rows);
  // The picture kernel writes rows of x that the embedding has just written; without the barrier a
  // concurrent encoder could let the token rows win.
  enc->memory_barrier(gpu::BarrierScope::kBuffers);
  for (const Plan::ImageSpan& span : plan.images) {
    if (!span.features.buf) continue;
    // A view that begins at the span's first feature row; feature row 1 at hidden size 512 starts
    // 2048 bytes further on.
    const metal::GBuf features{span.features.buf,
                               span.features.off + static_cast<u64>(span.feature_row) * H * 4};
    enc->set_compute_pipeline_state(ctx.pipe("v_rows_in"));
    bind(enc, features, 0);
    bind(enc, x, 1);
    constants(enc, {H, static_cast<u32>(span.first), static_cast<u32>(span.count)}, 2);
    // One thread per value, hidden size by picture rows; the group is never wider than the grid.
    enc->dispatch_threads({H, static_cast<u32>(span.count), 1}, {std::min(H, 256u), 1, 1});
  }
  if (!plan.images.empty()) enc->memory_barrier(gpu::BarrierScope::kBuffers);
  if (config.hc_count >= 1) {
    enc->set_compute_pipeline_state(ctx.pipe("hc_tile"));
    bind(enc, x, 0);
    bind(enc, streams, 1);
    constants(enc, {H, static_cast<u32>(config.hc_count)}, 2);
    enc->dispatch_threads({encode::stream_step_x(rows, H), rows, 1}, {256, 1, 1});
    // The layers read streams next, so the copies have to be finished.
    enc->memory_barrier(gpu::BarrierScope::kBuffers);
  }
}

// --- Head --------------------------------------------------------------------------------

void Qwen35::encode_head(gpu::ComputeEncoder* enc, u32 n) {
  // 1.
  if (n == 0) return;
  const u32 H = static_cast<u32>(config.hidden_size), V = static_cast<u32>(config.vocab_size);
  // 2.
  if (config.hc_count >= 1) {
    // A pending inject has to reach streams before the final step reads them. Clearing the flag
    // keeps it from being encoded twice.
    if (inject_pending) {
      encode_inject(enc, inject_rows);
      inject_pending = false;
    }
    encode_hc(enc, final_hc, streams, n, hlog, out_rows, false, false);
  } else {
    // Passing out_rows gathers just the output rows, so hlog is packed: its row i belongs to
    // output i, not to pass row i. after_pass relies on that order.
    norm(enc, x, final_norm, hlog, H, n, out_rows, false);
  }
  // 3.
  enc->memory_barrier(gpu::BarrierScope::kBuffers);
  // 4. Only the vocabulary's columns: a head with padding rows past the
  // vocabulary would otherwise write into the next logits row.
  QLinear unembed = head;
  // unembed is a local copy, so the limit does not shrink the model's own head.
  unembed.out_dim = std::min(unembed.out_dim, config.vocab_size);
  // Input rows are packed, while out_dests spreads the results: the logits of output i go to row
  // out_dests[i]. The statistics below are given the same destinations.
  encode_linear(enc, unembed, hlog, H, logits_out, V, n, false, out_dests);
  // 5.
  enc->memory_barrier(gpu::BarrierScope::kBuffers);
  // 6-8.
  encode::row_stats(ctx, enc, logits_out, out_dests, chunk_stats, chunk_cands, stats_out, cands_out, V,
                    static_cast<u32>(kCandTop), n);
}

// --- After the pass ----------------------------------------------------------------

void Qwen35::after_pass(const Plan& plan) {
  // Reads hlog and the tap blocks from host memory, so the command buffer must have finished, and
  // the plan must be the one that was encoded.
  const u64 n = plan.out_rows.size(), H = static_cast<u64>(config.hidden_size);
  if (n == 0) return;
  if (hidden_on) {
    const float* rows = hlog.ptr<const float>();
    for (u64 i = 0; i < n; ++i) {
      // Only the destinations of this pass are overwritten; the others keep what an earlier pass
      // left there.
      std::memcpy(kept_hidden.data() + static_cast<u64>(plan.out_slots[i]) * H, rows + i * H, H * 4);
    }
  }
  if (!tap_layers.empty()) {
    const u64 taps = tap_layers.size(), stride = static_cast<u64>(tap_stride);
    const float* blocks = taps_buf.ptr<const float>();
    for (u64 t = 0; t < taps; ++t) {
      for (u64 j = 0; j < n; ++j) {
        // The layout is turned round: the device holds one block of stride rows per tap, the host
        // table keeps all taps of a destination together. With 2 taps and stride 512, tap 1 of
        // output 1 is read from row 513 and, for destination 2, stored in row 5.
        std::memcpy(tap_table.data() + (static_cast<u64>(plan.out_slots[j]) * taps + t) * H,
                    blocks + (t * stride + j) * H, H * 4);
      }
    }
  }
}

// --- Outputs -------------------------------------------------------------------------

const float* Qwen35::logits(int row) const {
  // The row here and in the accessors below is an output destination, a slot or slot_count plus a
  // scratch row, not a row of the pass.
  return logits_out.ptr<const float>() + static_cast<u64>(row) * static_cast<u64>(config.vocab_size);
}

const RowStats* Qwen35::stats(int row) const { return stats_out.ptr<const RowStats>() + row; }

const TextModel::Cand* Qwen35::cands(int row) const {
  return reinterpret_cast<const Cand*>(cands_out.ptr<const std::uint8_t>() + static_cast<u64>(row) * kCandAreaBytes);
}

// Either setting drops the stored rows, so pointers from hidden() end here, and switching on again
// starts from zeros.
void Qwen35::keep_hidden(bool on) {
  hidden_on = on;
  kept_hidden.clear();
  kept_hidden.shrink_to_fit();
  if (on) kept_hidden.assign((static_cast<u64>(slot_count) + kScratchRows) * static_cast<u64>(config.hidden_size), 0.0f);
}

const float* Qwen35::hidden(int row) const {
  return hidden_on ? kept_hidden.data() + static_cast<u64>(row) * static_cast<u64>(config.hidden_size) : nullptr;
}

void Qwen35::set_taps(const std::vector<int>& list) {
  // An empty list is let through, so callers can clear the taps on any model.
  if (config.hc_count >= 1 && !list.empty()) throw std::runtime_error("Layer taps are not supported for Qwen4 yet.");
  for (int layer : list) {
    if (layer < 0 || layer >= config.num_hidden_layers) {
      throw std::runtime_error("A tapped layer is outside the model's layers.");
    }
  }
  const u64 H = static_cast<u64>(config.hidden_size), outputs = static_cast<u64>(slot_count) + kScratchRows;
  // Rows per tap block, large enough for a full pass and for one row per destination: 600 slots
  // and 40 pass rows give 632.
  const int stride = std::max(pass_rows, slot_count + static_cast<int>(kScratchRows));
  // The buffer first: running out of memory changes nothing either.
  metal::GBuf blocks;
  if (!list.empty()) blocks = ctx.alloc(list.size() * H * static_cast<u64>(stride) * 4, "taps");
  // The checks and the device allocation above throw before this point, so a refused list leaves
  // the old taps working.
  tap_layers = list;
  tap_stride = stride;
  taps_buf = std::move(blocks);
  tap_table.clear();
  tap_table.shrink_to_fit();
  if (!list.empty()) tap_table.assign(outputs * list.size() * H, 0.0f);
}

const float* Qwen35::tap(int row, int index) const {
  const int taps = static_cast<int>(tap_layers.size());
  // With no taps set, this returns null for any index.
  if (index < 0 || index >= taps) return nullptr;
  return tap_table.data() +
         (static_cast<u64>(row) * static_cast<u64>(taps) + static_cast<u64>(index)) * static_cast<u64>(config.hidden_size);
}

}  // namespace kelvo
