// text_model.h: the model under the GPU engine, and the records it shares
// with the engine.
//
// One TextModel owns everything of one loaded checkpoint on the compute
// device: its weight files and the views of them, the per-slot state of the
// sequences (attention caches, recurrent states, positions), the pass
// buffers, the output tables (logits, RowStats, candidates), the optional
// drafter and the optional vision weights. The engine makes one model per
// loaded checkpoint (Qwen35 for "qwen3_5" and "qwen4", Brenlow2 for
// "brenlow2_loop") and drives it:
//
//   construction; weights() and bound() (prefault); warm_weights();
//   weight_bytes(); allocate() once; optional keep_hidden() and set_taps();
//   state_bytes(); optional load_drafter(), then draft_slots(); then any mix
//   of the slot, pass, output and drafter operations
//
// all on one thread (the engine's main thread); a model is not safe for
// concurrent calls. Threads a model owns (expert readers, the expert gate)
// are internal to it.
//
// Terms. A slot is one sequence's state (0 .. slots - 1, fixed by allocate).
// A row of a pass is one token processed. An output row is a row of the
// output tables: row s holds slot s's current output; the scratch rows after
// the slots' rows (scratch_row(i) = slots + i) hold the verification rows of
// the last pass.
//
// Output pointers. logits, stats, cands and the drafter's output operations
// point into shared buffers made once (by allocate, or when the drafter is
// loaded); hidden and tap point into host copies refreshed after each pass.
// They hold what the last completed pass wrote to the row (every pass waits
// for the device before it returns) and change with the next such pass.
// Output operations do not check the row: callers pass rows below the table
// sizes allocate made.
//
// Failures are std::runtime_error with one English sentence; calls the
// engine must never make and broken invariants are std::logic_error; device
// failures read "GPU error: " + description.
//
// Pass plans: the engine's field names are used (engine/metal/pass_plan.h
// maps them to the names of the model's own descriptions: segs = segments,
// out_dest = out_slots, spec_slot = snapshot, verify = tape, tree = parents,
// image_pos = image_positions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/metal/metal_ctx.h"
#include "engine/metal/pass_plan.h"

namespace kelvo {

class SafeTensors;
struct TensorRef;
class ExpertCache;
class Qwen35Vision;
namespace sealed {
class Writer;
class Reader;
}  // namespace sealed

// The statistics of one output row, written by the head kernels; the engine
// only reads them. 16 bytes per row, fields in this order (kernels write it).
struct RowStats {
  float max_logit;      // the row's largest logit
  float log_norm;       // ln of the sum of exp(logit) over the vocabulary:
                        // a token's log-probability is its logit - log_norm
  float entropy;        // of the row's softmax distribution, in nats
  std::uint32_t count;  // valid entries in the row's candidate area
};
static_assert(sizeof(RowStats) == 16, "RowStats is 16 bytes per output row");
static_assert(offsetof(RowStats, max_logit) == 0 && offsetof(RowStats, log_norm) == 4 &&
                  offsetof(RowStats, entropy) == 8 && offsetof(RowStats, count) == 12,
              "RowStats fields sit where the head kernels write them");

class TextModel {
 public:
  // One entry of a candidate area (8 bytes, written by the head kernels).
  struct Cand {
    std::int32_t token;  // vocabulary id
    float logit;         // the raw logit
  };
  // Each output row has a candidate area of 1024 bytes (128 entries); the
  // first RowStats::count entries are valid, in no particular order, and
  // nothing beyond them may be read. The head kernels are given kCandTop (the
  // number of highest logits a list holds) with the vocabulary size. Drafter
  // output rows use the same layouts.
  static constexpr int kCandCapacity = 128;
  static constexpr std::size_t kCandAreaBytes = 1024;
  static constexpr int kCandTop = 64;

  // One request of draft_propose_multi.
  struct DraftReq {
    std::int32_t slot;   // the sequence's drafter slot
    std::int32_t pos;    // position of `token` in the sequence
    std::int32_t token;  // the last accepted token, the request's first row
    std::int32_t count;  // rows, at most draft_block(): the token's row and count - 1 proposals
  };

  // What a model says about itself (the engine does not read it).
  struct Summary {
    std::string model_type;  // the configuration's model type ("brenlow2_loop" for Brenlow2)
    std::string family;      // "qwen3_5", "qwen4" or "brenlow2"
    std::int32_t hidden_size = 0;
    std::int32_t layers = 0;
    std::int32_t vocab_size = 0;
    std::vector<std::int32_t> eos_ids;
  };

  // One slot's snapshot, held by the engine's checkpoints through shared
  // pointers; made only by save_state and read_saved. Host copies only, no
  // device buffer, so it may outlive the checkpoint and the model that made
  // it.
  //
  // Invariant: while a snapshot lives, `bytes` is included in `*counter`,
  // the model's saved-bytes counter (what saved_bytes_now reads). account()
  // keeps it when a snapshot is filled or refilled; the destructor
  // subtracts. The counter is shared, so it stays valid after its model is
  // gone.
  struct SavedState {
    std::shared_ptr<std::uint64_t> counter;  // the model's saved-bytes counter; null until accounted
    std::uint64_t bytes = 0;                 // saved_bytes(outputs) at save time
    std::int32_t rope_delta = 0;             // the slot's rotary position offset (Qwen35)
    std::vector<std::uint8_t> state;         // the recurrent state blob, in the family's layout
    bool outputs = false;                    // the snapshot holds the slot's output row too
    std::vector<float> logits;               // vocab_size values when outputs
    std::vector<float> hidden;               // hidden_size values when outputs and keep_hidden
    std::vector<float> taps;                 // taps x hidden_size values when outputs and taps set
    std::vector<Cand> cands;                 // the whole candidate area (128 entries) when outputs
    RowStats stats{};                        // when outputs

    SavedState() = default;
    ~SavedState();
    SavedState(const SavedState&) = delete;  // a copy would be counted twice
    SavedState& operator=(const SavedState&) = delete;

    // Accounts this snapshot with `new_bytes` on `to`: its old bytes leave its
    // old counter first (when it had one), then `to` gains `new_bytes`.
    void account(const std::shared_ptr<std::uint64_t>& to, std::uint64_t new_bytes);

    // What save_state fills: `reuse` when it is non-null and the caller's
    // reference is its only owner, else a new snapshot (leaving `reuse`
    // untouched for its other owners).
    static std::shared_ptr<SavedState> reusable(const std::shared_ptr<SavedState>& reuse);
  };

  virtual ~TextModel() = default;

  // --- Weights and buffers ---------------------------------------------
  virtual const Summary& summary() const = 0;
  // The open weight files.
  virtual SafeTensors& weights() = 0;
  // Every tensor bound from the mapped files, for prefaulting (empty for a
  // Qwen35 model whose experts stream from disk).
  virtual const std::vector<const TensorRef*>& bound() const = 0;
  // Bytes of weights on the device side (views, copies, the expert pool).
  virtual std::uint64_t weight_bytes() const = 0;
  virtual ExpertCache* expert_cache() const = 0;  // null without one
  // Runs one command touching every weight buffer in use.
  virtual void warm_weights() = 0;
  // Per-slot state for `slots` sequences of up to `tokens` positions, pass
  // buffers for up to `pass_rows` rows. Called once.
  virtual void allocate(int slots, int tokens, int pass_rows) = 0;
  virtual std::uint64_t state_bytes() const = 0;  // bytes allocate made

  // --- Passes ------------------------------------------------------------
  // Encodes one pass, runs it, waits and writes the output rows; the
  // wall-clock seconds from the start of encoding to the end of the pass.
  virtual double run(const metal::PassPlanT<metal::GBuf>& plan) = 0;
  // Several plans (in order, or layer by layer when experts stream); seconds.
  virtual double run_passes(const std::vector<metal::PassPlanT<metal::GBuf>>& plans) = 0;
  virtual Qwen35Vision* vision() const = 0;  // null without vision weights

  // --- Slots ---------------------------------------------------------------
  virtual int rope_delta(int slot) const = 0;
  virtual void set_rope_delta(int slot, int delta) = 0;
  // Clears a slot so a new sequence can start there.
  virtual void reset_slot(int slot) = 0;
  // The first `tokens` positions of the attention state and the whole
  // recurrent state of src into dst.
  virtual void copy_slot(int src, int dst, int tokens) = 0;
  // A snapshot of the slot (with its output row when `outputs`); refills
  // `reuse` when the caller's reference is its only owner, else makes a new
  // one (SavedState::reusable).
  virtual std::shared_ptr<SavedState> save_state(int slot, bool outputs,
                                                 const std::shared_ptr<SavedState>& reuse) = 0;
  // Writes a snapshot back; true when the output row was restored too (a
  // snapshot without outputs leaves the slot's output row as it was).
  virtual bool restore_state(int slot, const SavedState& saved) = 0;
  // Applies queued rollbacks and drafter work and waits for the device.
  virtual void flush() = 0;

  // --- Prefix-store records ----------------------------------------------
  virtual std::uint64_t layout_key() const = 0;
  virtual std::uint64_t cache_bytes(int tokens) const = 0;
  virtual bool write_cache(sealed::Writer& writer, int slot, int tokens) = 0;
  virtual bool read_cache(sealed::Reader& reader, std::uint64_t offset, int stored, int slot,
                          int n) = 0;
  virtual std::uint64_t draft_layout_key() const = 0;
  virtual std::uint64_t draft_cache_bytes(int tokens) const = 0;
  virtual bool write_draft_cache(sealed::Writer& writer, int slot, int tokens) = 0;
  virtual bool read_draft_cache(sealed::Reader& reader, std::uint64_t offset, int stored, int slot,
                                int n) = 0;
  virtual bool write_saved(sealed::Writer& writer, const SavedState& saved) = 0;
  virtual std::shared_ptr<SavedState> read_saved(sealed::Reader& reader, std::uint64_t offset) = 0;

  // --- Snapshot accounting and rollback ------------------------------------
  // Bytes a snapshot of one slot is accounted with.
  virtual std::uint64_t saved_bytes(bool outputs) const = 0;
  // Bytes held by all live snapshots of this model.
  virtual std::uint64_t saved_bytes_now() const = 0;
  // The output row of the i-th verification row of the last pass.
  virtual int scratch_row(int i) const = 0;
  // Queues restoring the slot's recurrent state to what it was after the
  // first `keep` rows of its last pass (whose first row had position pos).
  virtual void rollback(int slot, int pos, int keep) = 0;
  // The same for a tree pass, along the accepted path of rows.
  virtual void rollback_path(int slot, int pos, const std::vector<int>& path) = 0;
  // Shortens the slot's queued path rollback (and the matching queued
  // drafter ingest) to `keep` rows; false when nothing matches.
  virtual bool trim_pending(int slot, int drafter_slot, int keep) = 0;
  // The same for a chain pass that started at pos and kept `rows` rows,
  // queuing a rollback when none is queued. Base: false.
  virtual bool trim_chain(int slot, int drafter_slot, int pos, int rows, int keep);
  // Copies one output row (logits, RowStats, candidates, kept hidden row,
  // tap rows) to another.
  virtual void copy_logit_row(int from, int to) = 0;

  // --- Drafter ---------------------------------------------------------------
  // Loads a drafter for `sequences` drafting sequences within `budget` bytes
  // of state (0: no limit); false when the folder holds no usable drafter.
  virtual bool load_drafter(const std::string& folder, int sequences, std::uint64_t budget) = 0;
  virtual int draft_slots() const = 0;        // 0 without a drafter
  virtual bool has_drafter() const = 0;
  virtual bool drafter_is_mtp() const = 0;    // the multi-token-prediction head
  // The model can verify a tree of drafts in one pass. Base: true.
  virtual bool tree_passes() const;
  virtual int draft_block() const = 0;        // rows per drafter request; 1 without a drafter
  // Queues feeding `rows` rows of the last pass, from its output row
  // first_row, into the drafter slot at position pos.
  virtual void draft_ingest(int drafter_slot, int pos, int rows, int first_row) = 0;
  virtual void draft_ingest_rows(int drafter_slot, int pos, const std::vector<int>& rows) = 0;
  // One request of draft_block() rows; the proposed tokens.
  virtual std::vector<int> draft_propose(int drafter_slot, int pos, int token) = 0;
  // All requests in one drafter pass; per request its first drafter output row.
  virtual std::vector<int> draft_propose_multi(const std::vector<DraftReq>& requests) = 0;
  virtual void draft_copy(int src, int dst, int tokens) = 0;

  // --- Outputs ---------------------------------------------------------------
  virtual const float* logits(int row) const = 0;  // vocab_size values
  virtual void keep_hidden(bool on) = 0;
  virtual const float* hidden(int row) const = 0;  // hidden_size values, null when not kept
  virtual void set_taps(const std::vector<int>& layers) = 0;
  virtual int taps() const = 0;
  virtual const float* tap(int row, int index) const = 0;  // hidden_size values or null
  virtual const RowStats* stats(int row) const = 0;
  virtual const Cand* cands(int row) const = 0;
  virtual const float* draft_logits(int row) const = 0;
  virtual const RowStats* draft_stats(int row) const = 0;
  virtual const Cand* draft_cands(int row) const = 0;
  virtual int draft_vocab() const = 0;
};

static_assert(sizeof(TextModel::Cand) == 8 && offsetof(TextModel::Cand, logit) == 4,
              "a candidate is a token id and its logit, 8 bytes");
static_assert(TextModel::kCandCapacity * sizeof(TextModel::Cand) == TextModel::kCandAreaBytes,
              "a candidate area is 1024 bytes");
static_assert(sizeof(TextModel::DraftReq) == 16, "a drafter request is four 32-bit fields");

}  // namespace kelvo
