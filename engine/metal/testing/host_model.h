// host_model.h: a text-model family in host memory for the engine's tests.
//
// HostModel is a TextModel whose output rows are a fixed function of each
// slot's token history, so engine behaviour can be checked without weights:
// a slot's state is the list of tokens at its positions, and the output row
// of a pass row is computed from the history up to and including that row.
// Logits take one of five values (deliberate ties), so candidate order and
// tie-breaking by lower id are exercised.
//
//   HostSpec spec;                      // sizes the fit reads
//   write_host_folder(dir, spec);       // config.json (+ "host"), tokenizer.json
//   GpuEngineT<HostModel> engine(options_for(dir));
//
// The engine reaches the family through its static interface (Config,
// kv_bytes_per_token, recurrent_bytes_per_seq, drafter_cost, weight_split,
// the constructor), exactly as it reaches Qwen35. The sizes come from the
// configuration's "host" object:
//   kv_bytes_per_token, recurrent_bytes_per_seq, weight_bytes (u64 numbers)
//   pass_rows     rows of a feeding pass (the engine asks M::pass_rows); 512 when absent
//   streams_experts  true: expert_cache() answers an (empty) cache record
// A drafter folder holds "drafter.json":
//   weight_bytes, state_bytes    what drafter_cost answers
//   throw                        load_drafter throws this text
//   slots, block                 drafter slots (default 2), rows per proposal (default 4)
//   proposals                    the scripted tokens, proposal k at position p
//                                being proposals[(p + 1 + k) mod size]
//   levels                       [[[token, logit], ...], ...]: the candidate
//                                list of draft row k of every request
//                                (log_norm 0) while k < its size; the
//                                scripted proposal alone past it
//   room                         positions the drafter holds: a proposal
//                                reaching past it is empty (no room)
//
// Passes: every plan is recorded (`plans`); `fail_next_pass` makes the next
// run throw "host model: the pass failed" before it changes anything. A
// chain verification (tape, no parents) writes its rows like any pass;
// rollback(slot, pos, keep) then keeps pos + keep positions (trim_chain
// shortens a queued one, or queues one). A tree pass
// (parents) writes no history; rollback_path(slot, pos, rows) keeps the
// listed rows' tokens from pos on. Rollbacks apply before the next pass or
// at flush. Snapshots hold the history (and the output row when asked) and
// are accounted with saved_bytes: recurrent_bytes_per_seq, plus 4 x vocab
// with the output row.
//
// Records (prefix store): layout_key over the sizes; a slot's cache is its
// tokens, 4 bytes a position; a saved state is its history, rope delta and
// output row (host_model.cpp has the layout). The drafter keeps no state.
// Pictures: a folder written with `vision` holds a real tiny tower, opened
// with Qwen35Vision::open like a checkpoint's; passes record the picture rows
// and positions of their plans and otherwise treat them as tokens.
// Not modelled: hidden rows and taps (none kept).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/model_config.h"
#include "engine/base/safetensors.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/expert_cache.h"
#include "engine/models/qlinear.h"
#include "engine/models/text_model.h"
#include "engine/models/vision.h"
#include "engine/protocol/json/json.h"

namespace kelvo::testing {

struct HostConfig : Qwen35Config {
  std::uint64_t kv = 0, rec = 0, weights = 0;
  std::int32_t pass_rows = 0;  // 0: the Qwen engine's 512
  bool streams_experts = false;  // the model answers an expert cache (the engine then collects passes)
  static HostConfig from_json(const json::Value& config);
};

struct HostSpec {
  std::int32_t vocab = 320;
  std::int32_t hidden = 64;
  std::int32_t layers = 2;
  std::uint64_t kv_bytes_per_token = 1000;
  std::uint64_t recurrent_bytes_per_seq = 100000;
  std::uint64_t weight_bytes = 1000000;
  std::int32_t pass_rows = 0;  // rows of a feeding pass; 0: the Qwen engine's 512
  bool streams_experts = false;
  std::vector<std::int32_t> eos_ids = {5};
  std::string model_type = "qwen3_5";
  // A picture tower (patch 16, merge 2, one block of width 32) in
  // "model.safetensors", writing rows of `hidden` floats; its token ids are
  // the tiny tokenizer's size + 0, 1 (start, end) and + 2 (pad).
  bool vision = false;
};

// config.json and the tiny tokenizer.json into `dir` (created when missing).
void write_host_folder(const std::string& dir, const HostSpec& spec);
// drafter.json into `dir` (created when missing).
void write_host_drafter(const std::string& dir, const json::Value& drafter);

// The row function: the logit of `token` after `history` (one of five values).
float host_logit(const std::vector<std::int32_t>& history, std::int32_t token);

class HostModel final : public TextModel {
 public:
  using Config = HostConfig;

  static std::uint64_t kv_bytes_per_token(const HostConfig& c) { return c.kv; }
  static std::uint64_t recurrent_bytes_per_seq(const HostConfig& c) { return c.rec; }
  static std::pair<std::uint64_t, std::uint64_t> drafter_cost(const std::string& folder, const HostConfig& c);
  static WeightSplit weight_split(const SafeTensors& tensors);
  static std::int32_t pass_rows(const HostConfig& c) { return c.pass_rows > 0 ? c.pass_rows : 512; }

  HostModel(metal::MetalCtx& ctx, const std::string& folder, const json::Value& config,
            std::uint64_t expert_cache_bytes);

  const Summary& summary() const override { return summary_; }
  SafeTensors& weights() override { return tensors_; }
  const std::vector<const TensorRef*>& bound() const override { return bound_; }
  std::uint64_t weight_bytes() const override { return config_.weights; }
  ExpertCache* expert_cache() const override { return config_.streams_experts ? &cache_ : nullptr; }
  void warm_weights() override { ++warmed; }
  void allocate(int slots, int tokens, int pass_rows) override;
  std::uint64_t state_bytes() const override { return state_bytes_; }

  double run(const metal::PassPlanT<metal::GBuf>& plan) override;
  double run_passes(const std::vector<metal::PassPlanT<metal::GBuf>>& plans) override;
  Qwen35Vision* vision() const override { return vision_.get(); }

  int rope_delta(int slot) const override { return rope_[static_cast<std::size_t>(slot)]; }
  void set_rope_delta(int slot, int delta) override { rope_[static_cast<std::size_t>(slot)] = delta; }
  void reset_slot(int slot) override;
  void copy_slot(int src, int dst, int tokens) override;
  std::shared_ptr<SavedState> save_state(int slot, bool outputs, const std::shared_ptr<SavedState>& reuse) override;
  bool restore_state(int slot, const SavedState& saved) override;
  void flush() override { apply_rollbacks(); }

  std::uint64_t layout_key() const override;
  std::uint64_t cache_bytes(int tokens) const override;
  bool write_cache(sealed::Writer&, int, int) override;
  bool read_cache(sealed::Reader&, std::uint64_t, int, int, int) override;
  std::uint64_t draft_layout_key() const override;
  std::uint64_t draft_cache_bytes(int tokens) const override;
  bool write_draft_cache(sealed::Writer&, int, int) override;
  bool read_draft_cache(sealed::Reader&, std::uint64_t, int, int, int) override;
  bool write_saved(sealed::Writer&, const SavedState&) override;
  std::shared_ptr<SavedState> read_saved(sealed::Reader&, std::uint64_t) override;

  std::uint64_t saved_bytes(bool outputs) const override;
  std::uint64_t saved_bytes_now() const override { return *saved_counter_; }
  int scratch_row(int i) const override { return slots_ + i; }
  void rollback(int slot, int pos, int keep) override;
  void rollback_path(int slot, int pos, const std::vector<int>& path) override;
  bool trim_pending(int slot, int drafter_slot, int keep) override;
  bool trim_chain(int slot, int drafter_slot, int pos, int rows, int keep) override;
  void copy_logit_row(int from, int to) override;

  bool load_drafter(const std::string& folder, int sequences, std::uint64_t budget) override;
  int draft_slots() const override { return draft_slots_; }
  bool has_drafter() const override { return draft_slots_ > 0; }
  bool drafter_is_mtp() const override { return false; }
  int draft_block() const override { return draft_slots_ > 0 ? block_ : 1; }
  void draft_ingest(int drafter_slot, int pos, int rows, int first_row) override {
    ingests.push_back({drafter_slot, pos, rows, first_row});
  }
  void draft_ingest_rows(int, int, const std::vector<int>&) override {}
  std::vector<int> draft_propose(int drafter_slot, int pos, int token) override;
  std::vector<int> draft_propose_multi(const std::vector<DraftReq>& requests) override;
  void draft_copy(int, int, int) override {}

  const float* logits(int row) const override;
  void keep_hidden(bool) override {}
  const float* hidden(int) const override { return nullptr; }
  void set_taps(const std::vector<int>&) override {}
  int taps() const override { return 0; }
  const float* tap(int, int) const override { return nullptr; }
  const RowStats* stats(int row) const override { return &stats_[static_cast<std::size_t>(row)]; }
  const Cand* cands(int row) const override { return &cands_[static_cast<std::size_t>(row) * kCandCapacity]; }
  const float* draft_logits(int row) const override;
  const RowStats* draft_stats(int row) const override { return &dstats_[static_cast<std::size_t>(row)]; }
  const Cand* draft_cands(int row) const override {
    return &dcands_[static_cast<std::size_t>(row) * kCandCapacity];
  }
  int draft_vocab() const override { return config_.vocab_size; }

  // What the tests look at.
  const std::vector<std::int32_t>& history(int slot) const { return hist_[static_cast<std::size_t>(slot)]; }
  std::vector<metal::PassPlanT<metal::GBuf>> plans;  // every plan run, in order
  bool fail_next_pass = false;
  std::size_t fail_at = 0;  // non-zero: the pass recorded as plans[fail_at - 1] fails the same way
  std::vector<std::array<int, 4>> ingests;
  int run_passes_calls = 0;  // draft_ingest's arguments, in order
  // An output row to edit (tests of the sampling edge cases).
  float* row_logits(int row) { return &logits_[static_cast<std::size_t>(row) * static_cast<std::size_t>(config_.vocab_size)]; }
  RowStats& row_stats(int row) { return stats_[static_cast<std::size_t>(row)]; }
  Cand* row_cands(int row) { return &cands_[static_cast<std::size_t>(row) * kCandCapacity]; }
  int warmed = 0;
  int allocated = 0;  // allocate calls
  int alloc_slots = 0, alloc_tokens = 0, alloc_rows = 0;
  int drafter_sequences = -1;        // load_drafter's arguments
  std::uint64_t drafter_budget = 0;
  int resets = 0;

 private:
  struct PendingRollback {
    int slot = 0, pos = 0;
    std::vector<std::int32_t> tokens;  // kept from pos on
  };
  void apply_rollbacks();
  void write_row(int row, const std::vector<std::int32_t>& history);

  HostConfig config_;
  mutable ExpertCache cache_;
  Summary summary_;
  SafeTensors tensors_;
  std::vector<metal::GBuf> file_bufs_;   // whole-file views, for the tower
  std::unique_ptr<Qwen35Vision> vision_;  // with a "vision_config"; before the files unmap
  std::vector<const TensorRef*> bound_;
  std::uint64_t state_bytes_ = 0;
  std::shared_ptr<std::uint64_t> saved_counter_;
  int slots_ = 0, tokens_ = 0, rows_ = 0;
  std::vector<std::vector<std::int32_t>> hist_;
  std::vector<int> rope_;
  std::vector<float> logits_;
  std::vector<RowStats> stats_;
  std::vector<Cand> cands_;
  std::vector<PendingRollback> rollbacks_;
  metal::PassPlanT<metal::GBuf> last_;
  std::vector<std::vector<std::int32_t>> row_context_;  // per row of the last pass
  int draft_slots_ = 0, block_ = 4, room_ = 0;
  std::vector<std::int32_t> proposals_;
  std::vector<std::vector<Cand>> levels_;
  // Draft row `row` for proposal k of a request at `pos`: the level list k
  // when there is one, else the scripted token alone.
  std::int32_t write_draft_row(int row, int pos, int k);
  std::vector<float> dlogits_;
  std::vector<RowStats> dstats_;
  std::vector<Cand> dcands_;
};

}  // namespace kelvo::testing
