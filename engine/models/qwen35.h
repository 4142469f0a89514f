// qwen35.h: the text model of Qwen3.5-family and Qwen4 checkpoints.
//
// A stack of layers: every full_attention_interval-th layer (index + 1 a
// multiple of the interval) is full attention, the others Gated DeltaNet
// linear attention, each followed by a dense MLP or a mixture of experts. A
// configuration with hc_count >= 1 is a Qwen4 checkpoint (hyper-connections,
// an indexer in the attention layers, one n-gram embedding layer).
//
//   metal::MetalCtx ctx(kernels);
//   auto sizes = Qwen35::kv_bytes_per_token(Qwen35Config::from_json(config));
//   Qwen35 model(ctx, folder, config, 0);   // throws a user-facing sentence
//
// Construction, in this order (a failure at any step throws, and every
// member built so far is destroyed again in reverse order: views first,
// then the weight files):
//   1. members at their initial values, the saved-bytes counter at 0
//   2. config = Qwen35Config::from_json; 3. summary
//   4. checks, first failure wins, before any file is opened:
//      hidden_size, layers, vocab >= 1      "This model's config.json is not a Qwen3.5-family configuration."
//      Qwen4 ranges (hc_count != 0)         "This Qwen4 configuration is not supported by this engine."
//      group_size 64                        "Only group-64 quantised weights are supported."
//      linear_key_head_dim 128              "Unsupported DeltaNet key size."
//      head_dim 128 or 256                  "Unsupported attention head size."
//      then, since kernels would compute wrongly or outside their buffers:
//      a negative width or interval         the first message again
//      linear_conv_kernel_dim != 4          "Unsupported DeltaNet convolution width."
//      attention layers: heads, kv heads >= 1, heads a multiple of kv heads
//                                           "Unsupported attention head grouping."
//      DeltaNet layers: key, value heads >= 1, value heads a multiple of key heads
//                                           "Unsupported DeltaNet head grouping."
//      rotary dims even and <= head_dim     "Unsupported rotary width."
//      (an interval of 0 makes every layer DeltaNet)
//   5. the weight files (SafeTensors::open); 6. streaming = budget != 0 and experts >= 1
//   7. not streaming: one whole-file view per file (empty when longer than the
//      device's largest buffer), then the text runs
//   8. the prefix; 9. bind_weights (every view checked against the widths its
//      kernels use); 10. Qwen4 n-gram hash and tables; 11. "expert ids"
//   12. streaming: the expert cache of min(experts x layers, budget / bytes
//       per expert) slots; the experts' views become its part buffers
//   13. vision weights (Qwen35Vision::open) when every file has its whole-file
//      view and the second mrope_section entry is >= 1; none otherwise
//
// Weight views (tensor()): in place over the mapped files through a text run
// or the whole-file view; copied into a buffer of its own when the data's file
// offset is not a multiple of 4 (listed in bound and weight_bytes, not in
// warm_list); read from disk into 256 MiB "weights" chunks when experts stream.
//
// Threads: built and used on the engine's main thread; see TextModel.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/model_config.h"
#include "engine/base/safetensors.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/expert_cache.h"
#include "engine/models/expert_gate.h"
#include "engine/models/ngram.h"
#include "engine/models/qlinear.h"
#include "engine/models/text_model.h"
#include "engine/models/vision.h"

namespace kelvo {

namespace json {
class Value;
}

class Qwen35 : public TextModel {
 public:
  // The configuration the engine parses for this family.
  using Config = Qwen35Config;

  // One device view over a stretch of one weight file.
  struct TextRun {
    std::uint64_t start = 0;  // byte offset in the file, a page multiple
    std::uint64_t end = 0;    // just past the stretch: a page multiple or the file's length
    metal::GBuf view;         // the mapped bytes start .. end, offset 0
  };

  // One layer's views; members a layer does not need stay empty.
  struct Layer {
    bool linear = false;  // (index + 1) not a multiple of the interval (or interval 0)
    metal::GBuf input_layernorm, post_attention_layernorm;  // Qwen3.5
    QLinear in_proj_qkv, in_proj_z, in_proj_a, in_proj_b, out_proj;  // linear layers
    metal::GBuf conv1d;
    metal::GBuf A_log;  // float32 (converted when stored as BF16)
    metal::GBuf dt_bias;
    metal::GBuf delta_norm;
    std::int32_t linear_index = 0;  // linear layers before this one
    QLinear q_proj, k_proj, v_proj, o_proj;  // full-attention layers
    metal::GBuf q_norm, k_norm;
    std::int32_t attn_index = 0;  // full-attention layers before this one
    QLinear gate_proj, up_proj, down_proj;  // dense MLP, or the shared expert
    QLinear router;
    QLinear shared_expert_gate;
    QLinear expert_gate_proj, expert_up_proj, expert_down_proj;  // stacked experts
    HcMix attn_hc, mlp_hc;  // Qwen4
    QLinear indexer_qk;     // Qwen4 full-attention layers
    metal::GBuf indexer_q_norm, indexer_k_norm;
    QLinear ple_key, ple_value;  // the Qwen4 n-gram embedding layer
    metal::GBuf ple_norm_key, ple_norm_query, ple_norm_conv, ple_conv;
    bool ple = false;
  };

  // The pass switches (read_switches); the pass Parts define their effect.
  struct Switches {
    bool row_tables = false;
    bool qwen35 = true;  // hc_count < 1
    bool multi_product = true;
    bool split_attention = false;
    int forecast_rows = 16;
    int forecast_width = 4;
    int forecast_depth = 1;
    bool hc_forecast = true;
    int rows8_cap = 1048576;
    int attention_split = 0;  // 0: computed
    bool nax = false;         // both probe flags
    bool paired = true;
    int nax_min_rows = 64;
    unsigned nax_tile_rows = 64, nax_tile_cols = 64;
    int nax_input_mode = 2;
    std::string nax_kernel = "qmm_nax_m64n64k64d";
    bool chunked_prefill = true;
    int chunk_width = 4;
    double cb_budget_ms = 40.0;
    bool tail_trim = false;
    int expert_block = 0;  // 0: no override
    bool tiled_attention = false;
    bool decode_gate = false;
    int expert_gate_rows = 16;
    bool hc_fast = true;  // the one-dispatch mixer (hc_up_mix) where it applies; off only in tests
  };

  // The drafter record (qwen35_drafter.cpp fills a block drafter). Owns all
  // its buffers; the model holds it through a unique owner.
  struct Drafter {
    // One drafter layer: BF16 norm weights as stored, 4-bit matrices.
    struct DLayer {
      metal::GBuf input_layernorm, post_attention_layernorm, q_norm, k_norm;
      QLinear q_proj, k_proj, v_proj, o_proj, gate_proj, up_proj, down_proj;
      DLayer() = default;
      DLayer(DLayer&&) = default;
      DLayer& operator=(DLayer&&) = default;
      DLayer(const DLayer&) = delete;
      DLayer& operator=(const DLayer&) = delete;
    };
    std::int32_t n_layers = 0;
    std::int32_t n_heads = 0;
    std::int32_t n_kv_heads = 0;
    std::int32_t head_dim = 0;
    std::int32_t intermediate = 0;
    std::int32_t sliding_window = 0;
    std::int32_t block = 8;  // rows of one proposal: the last accepted token + 7 mask positions
    std::int32_t slots = 0;  // drafting slots (separate key/value caches)
    float rope_theta = 1e7f;
    float eps = 1e-6f;
    std::int32_t mask_token = 0;
    std::vector<std::int32_t> target_layers;  // target layers whose outputs are the features, in order
    std::vector<bool> sliding;                // per layer: a sliding-window layer
    std::int32_t vocab = 98304;               // min(target vocabulary, 98304)
    QLinear fc;                               // T x hidden -> hidden
    QLinear head;                             // the target's head, out_dim = vocab (shared buffers)
    metal::GBuf hidden_norm, norm;
    std::vector<DLayer> layers;
    std::vector<metal::GBuf> k_cache, v_cache;  // per layer: "draft k", "draft v" (16-bit elements)
    metal::GBuf logits;                         // "draft logits": 64 rows of vocab floats
    metal::GBuf tokens, mask_rows, row_ids;     // 64 int32 each; row_ids 0 .. 63
    metal::GBuf stats;                          // 64 RowStats
    metal::GBuf cands;                          // 64 rows of 1,024 bytes of Cand records
    bool is_mtp = false;                        // a multi-token-prediction head
    std::int32_t depth = 3;                     // the prediction head's proposal depth, 1 .. 7
    // --- The multi-token-prediction head (qwen35_mtp_load.cpp loads it,
    // qwen35_mtp.cpp drafts with it). MTP position p pairs the target's
    // hidden state after token p with the embedding of token p + 1; its
    // output predicts token p + 2. W = hidden_size (Qwen3.5 form) or
    // hidden_size x hc_count (Qwen4 form, the whole set of streams).
    Layer mtp_layer;                            // the head's one full-attention layer
    QLinear fc_embedding, fc_hidden;            // the two halves of the input projection
    metal::GBuf pre_fc_norm_embedding, pre_fc_norm_hidden, final_norm;  // BF16, shifted
    metal::GBuf mtp_k, mtp_v;                   // "mtp k"/"mtp v": slot, position, kv heads x head_dim (16-bit)
    metal::GBuf pending_hidden;                 // one f32 row of W per drafter slot
    std::vector<bool> pending_valid;            // per drafter slot: pending_hidden holds a row
    // int32 row tables: ingest rows in entries 0 .. pass_rows - 1 (maps:
    // pending-row sources from pass_rows on), proposal rows depth-major from
    // entry 2R (R = max(pass_rows, 64)).
    metal::GBuf mtp_tokens, mtp_slots, mtp_positions, mtp_maps;
    metal::GBuf mtp_hidden, mtp_embedding;      // f32 row scratch: W and hidden_size wide
    std::int32_t last_requests = 0, last_depth = 0;  // of the last proposal
    bool qwen4_form = false;
    std::int32_t hc_width = 0;                  // W of the Qwen4 form
    HcMix hc_mixer;                             // the Qwen4 form's final mixer
    // What this drafter added to the model's weight and state counters; taken
    // off again when another drafter replaces it.
    std::uint64_t weight_bytes = 0, state_bytes = 0;
  };
  struct DrafterDeleter {
    void operator()(Drafter* d) const;
  };

  // --- Sizing, before any model exists (64-bit products) ------------------
  // floor(L / I) x (4 x kv_heads x head_dim + X), X the Qwen4 indexer keys
  // (2d + 2d / max(r, 1)); I = 0 counts as no attention layer.
  static std::uint64_t kv_bytes_per_token(const Qwen35Config& c);
  // The n-gram state: 4 x ((k - 1) x n x hc x hidden + n) - 4, 0 without an
  // n-gram layer.
  static std::uint64_t ple_bytes_per_seq(const Qwen35Config& c);
  // (L - floor(L / I)) x (4 Hv Dk Dv + 12 (2 Hk Dk + Hv Dv)) + ple_bytes_per_seq.
  static std::uint64_t recurrent_bytes_per_seq(const Qwen35Config& c);
  // The byte split of an open checkpoint for the memory plan.
  static WeightSplit weight_split(const SafeTensors& tensors);
  // {estimated device bytes of a drafter folder's weights, drafter state
  // bytes per context token of one drafting slot}; {0, 0} when the folder
  // holds no usable drafter. Reads only its config.json and the safetensors
  // headers; never throws.
  static std::pair<std::uint64_t, std::uint64_t> drafter_cost(const std::string& folder,
                                                              const Qwen35Config& target);

  // The configuration checks of construction step 4 (and the mends after
  // them); throws the first failing check's message.
  static void check_config(const Qwen35Config& c);

  Qwen35(metal::MetalCtx& ctx, const std::string& folder, const json::Value& config,
         std::uint64_t expert_cache_bytes);
  ~Qwen35() override;
  Qwen35(const Qwen35&) = delete;
  Qwen35& operator=(const Qwen35&) = delete;

  // The neural-accelerator probe: both flags false here (no device family).
  void nax_detect();
  // The switches at their fixed values, then switch_override when set.
  void read_switches();

  // --- Accessors (TextModel) -----------------------------------------------
  const Summary& summary() const override { return summary_; }
  SafeTensors& weights() override { return tensors; }
  const std::vector<const TensorRef*>& bound() const override { return bound_; }
  std::uint64_t weight_bytes() const override { return weight_bytes_; }
  ExpertCache* expert_cache() const override { return expert_cache_.get(); }
  void warm_weights() override;
  std::uint64_t state_bytes() const override { return state_bytes_; }
  Qwen35Vision* vision() const override { return vision_.get(); }
  int rope_delta(int slot) const override { return rope_deltas[slot]; }
  void set_rope_delta(int slot, int delta) override { rope_deltas[slot] = delta; }
  std::uint64_t saved_bytes_now() const override { return *saved_counter; }
  int scratch_row(int i) const override { return slot_count + i; }
  int draft_slots() const override { return drafter ? drafter->slots : 0; }
  bool has_drafter() const override { return drafter != nullptr; }
  bool drafter_is_mtp() const override { return drafter && drafter->is_mtp; }
  bool tree_passes() const override { return config.hc_count < 1; }
  int draft_block() const override { return drafter ? drafter->block : 1; }
  int taps() const override { return static_cast<int>(tap_layers.size()); }

  // One whole pass (qwen35_run.cpp): encodes, commits and waits; the
  // seconds from the start of encoding to the end of the host copies.
  // Throws the setup, encoding and "GPU error: " failures, having waited for
  // every command buffer of the pass it committed.
  double run(const metal::PassPlanT<metal::GBuf>& plan) override;
  // The plans' runs in order; their seconds summed (0 for none).
  double run_passes(const std::vector<metal::PassPlanT<metal::GBuf>>& plans) override;
  // Slot operations and state records.
  void reset_slot(int slot) override;
  void copy_slot(int src, int dst, int tokens) override;
  std::shared_ptr<SavedState> save_state(int slot, bool outputs, const std::shared_ptr<SavedState>& reuse) override;
  bool restore_state(int slot, const SavedState& saved) override;
  void flush() override;
  // Prefix-store records of the slot state (qwen35_records.cpp).
  std::uint64_t layout_key() const override;
  std::uint64_t cache_bytes(int tokens) const override;
  bool write_cache(sealed::Writer& writer, int slot, int tokens) override;
  bool read_cache(sealed::Reader& reader, std::uint64_t offset, int stored, int slot, int n) override;
  std::uint64_t draft_layout_key() const override;
  std::uint64_t draft_cache_bytes(int tokens) const override;
  bool write_draft_cache(sealed::Writer& writer, int slot, int tokens) override;
  bool read_draft_cache(sealed::Reader& reader, std::uint64_t offset, int stored, int slot, int n) override;
  bool write_saved(sealed::Writer& writer, const SavedState& saved) override;
  std::shared_ptr<SavedState> read_saved(sealed::Reader& reader, std::uint64_t offset) override;
  std::uint64_t saved_bytes(bool outputs) const override;
  void rollback(int slot, int pos, int keep) override;
  void rollback_path(int slot, int pos, const std::vector<int>& path) override;
  bool trim_pending(int slot, int drafter_slot, int keep) override;
  bool trim_chain(int slot, int drafter_slot, int pos, int rows, int keep) override;
  void copy_logit_row(int from, int to) override;
  // Loads the drafter of `folder` (qwen35_drafter.cpp): a folder holding
  // "mtp.safetensors" goes to load_mtp; else a "DFlashDraftModel" block
  // drafter with `sequences` drafting slots (at least 1), fewer when their
  // caches exceed `budget` bytes (0: no limit). False when the folder holds no
  // drafter this model can use (no config.json or model.safetensors, another
  // architecture, a Qwen4 target). Throws, leaving the installed drafter and
  // every counter as they were:
  //   "Unreadable drafter config"
  //   "This drafter was made for another model size."    hidden_size differs
  //   "Unsupported drafter shape"    head_dim not 128; no target layer ids; an id
  //        outside the target's layers; mask_token_id outside its vocabulary;
  //        layers, heads or kv heads < 1, heads not a multiple of kv heads;
  //        intermediate < 1; widths beyond the pass buffers the drafter
  //        shares ("A" to "E"); a tensor of another shape than the drafter's
  //   "Drafter tensor is not bf16: " + name
  //   "Unsupported drafter matrix " + name     not 2-D, empty, columns not a multiple of 512
  //   "The model file has no tensor " + name; the open and alloc errors
  // std::logic_error before allocate. Installing adds the drafter's 4-bit
  // matrices to weight_bytes and its caches to state_bytes, and takes off
  // what the drafter it replaces had added.
  bool load_drafter(const std::string& folder, int sequences, std::uint64_t budget) override;
  // The multi-token-prediction head's loader (qwen35_mtp_load.cpp): the
  // folder's "mtp.safetensors" (and optional config.json "draft_tokens") in
  // the Qwen3.5 form, or load_mtp4 when hc_count >= 1. True once installed.
  // Throws, keeping the previous drafter, counters and "draft features":
  //   "The MTP file has no tensor " + name; "MTP tensor is not bf16: " + name
  //   "The MTP layer was made for another model shape (" + name + ")."
  //   "The MTP layer's experts differ in shape (" + name + ")."     Qwen3.5
  //   "Unsupported MTP matrix " + name                               Qwen3.5
  //   "Unsupported MTP matrix shape"                                 Qwen4
  //   the open and alloc errors; std::logic_error before allocate.
  bool load_mtp(const std::string& folder, int sequences, std::uint64_t budget);
  bool load_mtp4(const SafeTensors& tensors, int depth, int sequences, std::uint64_t budget);
  // The last step of both forms: the head copy, caches, row tables and
  // output buffers of `d` (its slots set), the model's "draft features",
  // then `d` replaces the drafter. Throws the context's out-of-memory error,
  // changing nothing of the model.
  void install_mtp(std::unique_ptr<Drafter, DrafterDeleter> d);
  // BF16 [rows, columns] to a group-64 4-bit matrix on up to 8 threads; per
  // group lo/hi of the non-NaN values, scale = (hi - lo) / 15 when above
  // 1e-8 (else 1e-8), scale and lo rounded to BF16 (nearest, ties to even),
  // code = round((v - lo) / scale) half away from zero, clamped to 0 .. 15
  // (a NaN code is 0). Adds its bytes (codes, scales, biases) to `counted`.
  QLinear convert_bf16(const SafeTensors& st, const std::string& name, std::uint64_t& counted);
  void draft_ingest(int drafter_slot, int pos, int rows, int first_row) override;
  void draft_ingest_rows(int drafter_slot, int pos, const std::vector<int>& rows) override;
  std::vector<int> draft_propose(int drafter_slot, int pos, int token) override;
  std::vector<int> draft_propose_multi(const std::vector<DraftReq>& requests) override;
  void draft_copy(int src, int dst, int tokens) override;
  const float* draft_logits(int row) const override;
  const RowStats* draft_stats(int row) const override;
  const Cand* draft_cands(int row) const override;
  int draft_vocab() const override;

  // --- Block drafting (qwen35_draft.cpp) --------------------------------------
  // One queued context ingest: feature row first_row + i (or rows[i])
  // becomes drafter cache position pos + i of drafting slot `slot`.
  struct Ingest {
    std::int32_t slot = 0;
    std::int32_t pos = 0;
    std::int32_t count = 0;
    std::int32_t first_row = 0;        // 0 when `rows` is used
    std::vector<std::int32_t> rows;    // the pass rows, in order; empty when contiguous
    std::vector<std::int32_t> tokens;  // the rows' tokens (multi-token-prediction head only)
  };
  // Ingests encoded alone gather through a ring of this many maps of
  // kGatherRows rows; batches hold at most kDraftRows rows.
  static constexpr int kGatherMaps = 8, kGatherRows = 16, kDraftRows = 64;
  // After target layer `layer` of a capture pass: its output rows of "x"
  // into their block of "draft features" (feat_copy), from feature row
  // `first`; the first block naming the layer, and every later block naming
  // it again. Nothing without a block drafter or for a layer it does not read.
  void capture_features(gpu::ComputeEncoder* enc, int layer, std::uint32_t rows, std::uint32_t first);
  // The queued ingests into `enc`; the queue is emptied.
  void encode_pending(gpu::CommandBuffer& cb, gpu::ComputeEncoder* enc);
  // Two or more ingests of at most min(64, pass rows) rows in all as one
  // batch (one gather, fc product, norm and key/value product per layer);
  // else each alone.
  void encode_ingest_batch(gpu::ComputeEncoder* enc, const std::vector<Ingest>& list);
  void encode_ingest(gpu::ComputeEncoder* enc, const Ingest& ingest);
  const std::vector<Ingest>& queued_ingests() const { return pending_ingests; }
  // fc product of n feature rows from `source`, the hidden norm, then per
  // drafter layer the k/v products and dkv_write with `block` over the
  // ingest table.
  void encode_ingest_rows(gpu::ComputeEncoder* enc, const metal::GBuf& source, std::uint32_t n,
                          const std::uint32_t (&block)[14]);
  // "gathered features" and "gather maps" on first use ("gather map" too with `batch`).
  void make_gather_buffers(bool batch);
  // The multi-token-prediction head's drafting (qwen35_mtp.cpp). A proposal
  // runs every depth of every request in one command buffer, each depth's
  // greedy tokens read on the device by the next; output rows are
  // depth-major and mtp_row maps request-major rows onto them.
  std::vector<int> propose_mtp(const std::vector<DraftReq>& requests);
  void mtp_copy(int src, int dst, int tokens);
  void encode_ingest_mtp(gpu::ComputeEncoder* enc, const std::vector<Ingest>& list);
  // One Qwen4-form layer pass over `rows` rows; with `ingest` it stops after
  // the cache writes and writes no logits.
  void encode_mtp4(gpu::ComputeEncoder* enc, std::uint32_t rows, const metal::GBuf& tokens, const metal::GBuf& hidden,
                   const metal::GBuf& slots, const metal::GBuf& positions, bool ingest, const metal::GBuf& logits);
  int mtp_row(int row) const;
  // Qwen3.5 form: the layer input of `rows` rows into "x",
  // fc_embedding(norm(embedding of `tokens`)) + fc_hidden(norm("hlog")); with
  // `from_hidden` "hlog" is first "mtp hidden" through the target's final norm.
  void encode_mtp_input(gpu::ComputeEncoder* enc, const metal::GBuf& tokens, std::uint32_t rows, bool from_hidden);

  const Switches& switches() const { return sw; }
  bool nax_flag(int i) const { return nax_probe[i]; }

  // --- Buffers (qwen35_buffers.cpp) ------------------------------------------
  // Every buffer of the passes, slot operations and rollbacks, once, in the
  // order of the model's buffer table; fills state_bytes. Throws the
  // context's out-of-memory error (buffers made so far go with the model).
  void allocate(int slots, int tokens, int pass_rows) override;
  // Rows the row tables hold (R, at least 32, a multiple of 8).
  int row_capacity() const { return row_cap; }

  // --- Matrix products (qwen35_linear.cpp); they only record commands ------
  // out[dest(r) x out_stride + n] = (accumulate ? out : 0) + sum_k in[r x in_stride + k] w[n][k]
  // for r < rows, dest(r) = map[r] when `map` holds a buffer. The kernel is
  // chosen by rows, code width, shape and device: generic matrices take the
  // generic kernels; 4-bit plain matrices with 2 .. rows8 limit rows the
  // rows8 kernels over the row tables; the neural-accelerator kernel when
  // the switch is on (never on this device); else the plain kernels.
  // Throws std::logic_error "a mapped output on the plain matmul" (a map on a
  // generic matrix) and "a strided matrix view outside the rows8 kernels".
  void encode_linear(gpu::ComputeEncoder* enc, const QLinear& W, const metal::GBuf& input, std::uint32_t in_stride,
                     const metal::GBuf& output, std::uint32_t out_stride, std::uint32_t rows, bool accumulate,
                     const metal::GBuf& map);
  // RMS norm of rows rows of width floats (input row map[r] for output row r
  // with a map); the weight gets norm_offset unless `plain`. When the rows
  // take the rows8 path it writes the output's row tables too and the output
  // becomes the row-table owner.
  void norm(gpu::ComputeEncoder* enc, const metal::GBuf& input, const metal::GBuf& weight, const metal::GBuf& output,
            std::uint32_t width, std::uint32_t rows, const metal::GBuf& map, bool plain);
  // The row tables of an activation (x8_table); it becomes the owner.
  void encode_table(gpu::ComputeEncoder* enc, const metal::GBuf& input, std::uint32_t in_stride, std::uint32_t K,
                    std::uint32_t rows);
  // The 16-bit copy for the neural-accelerator kernel when it applies, else
  // the input itself.
  metal::GBuf nax_input(gpu::ComputeEncoder* enc, const metal::GBuf& input, std::uint32_t in_stride, std::uint32_t K,
                        std::uint32_t rows);
  void encode_nax(gpu::ComputeEncoder* enc, const QLinear& W, const metal::GBuf& input, std::uint32_t in_stride,
                  const metal::GBuf& output, std::uint32_t out_stride, std::uint32_t rows, bool accumulate,
                  const metal::GBuf& map);
  void encode_generic(gpu::ComputeEncoder* enc, const QLinear& W, const metal::GBuf& input, std::uint32_t in_stride,
                      const metal::GBuf& output, std::uint32_t out_stride, std::uint32_t rows, bool accumulate);
  // 2 <= rows <= min(R, rows8 cap), the row-table switch off, and not the
  // neural-accelerator kernel's rows.
  bool takes_rows8(std::uint32_t rows) const;

  // --- Fused products (qwen35_multi.cpp) --------------------------------------
  // Up to four 4-bit products of one input in one dispatch (or one per row
  // part): output i = input x Ws[i] (dense rows of N_i floats, overwritten).
  // With `pair`, output 0 = SiLU(input x Ws[0]) x (input x Ws[1]) instead
  // (the other outputs are then not written), and a paired rows8 product
  // also writes the row tables of that activation for the down projection
  // (output 0's buffer becomes the second owner). False, having recorded
  // nothing, when the request does not suit a fused kernel:
  //   a generic matrix; accelerator rows (>= its minimum, switch on): not all
  //   4-bit, experts 0, one K, as many outputs; with pair also two matrices,
  //   stride 0, equal N and the library's "<kernel>_pair";
  //   otherwise: 2 .. rows8 limit rows exceeded, more than four matrices, a
  //   count other than the outputs', the row-table switch with >= 9 rows,
  //   a matrix not 4-bit, stacked or of another K.
  // Kernels: qmv4s4_multi (1 row), qmv_mmah4_multi (row-table switch on,
  // 2 .. 8 rows), qmv8t_multi_s<s>t1[b<b>] / qmv8t_pair_... (rows8 rows, over
  // the row tables of the input).
  bool encode_multi(gpu::ComputeEncoder* enc, const std::vector<const QLinear*>& Ws, const metal::GBuf& input,
                    std::uint32_t in_stride, const std::vector<metal::GBuf>& outputs, std::uint32_t rows, bool pair);
  // The attention split count for `rows` query rows of this pass (1 .. 64).
  int attn_splits(std::uint32_t rows) const;
  // Whether `rows` take the rows8 path, the row-table switch aside.
  bool r8_rows(std::uint32_t rows) const;

  // --- Pass setup, embedding and head (qwen35_pass.cpp) -------------------------
  // Checks the whole plan, then writes the pass tables and the per-pass
  // values. Every index of a plan becomes an address, so nothing is written
  // unless all of it holds (runtime errors):
  //   "bad pass size"                 no rows, or more than pass_rows
  //   "bad image rows"                a span past the last row, or image_positions
  //                                   short of 3 values per picture row
  //   "Qwen4 does not take tree or feature-capture passes."   Qwen4: parents, or
  //                                   capture without the multi-token-prediction head
  //   "A Qwen4 speculative pass holds at most 32 rows."        Qwen4: tape, > 32 rows
  //   "bad tree pass"                 parents: > 32 rows, a length other than rows,
  //                                   a segment of 9 or more rows
  //   "bad pass plan: " + what        every other fault: lengths, tokens, slots,
  //                                   positions, segments, outputs, snapshot rows,
  //                                   a tape beyond 32 rows, parents, feature rows
  void setup_pass(const metal::PassPlanT<metal::GBuf>& plan);
  // Token embeddings into "x" (embed4), picture feature rows (v_rows_in),
  // Qwen4: "x" tiled into the streams (hc_tile).
  void encode_embed(gpu::ComputeEncoder* enc, const metal::PassPlanT<metal::GBuf>& plan);
  // embed4: the embeddings of the first `rows` pass tokens into "x" (no barrier).
  void encode_token_rows(gpu::ComputeEncoder* enc, std::uint32_t rows);
  // The n output rows: final norm (Qwen4: the stream collapse) gathered into
  // "hlog", the head product into their "logits" rows, then their row
  // statistics and candidates (row_stats above 32 rows, else row_stats_p1,
  // barrier, row_stats_p2). Nothing when n is 0.
  void encode_head(gpu::ComputeEncoder* enc, std::uint32_t n);
  // After the pass completed: kept hidden rows and tapped layer rows into
  // the host tables, by output destination.
  void after_pass(const metal::PassPlanT<metal::GBuf>& plan);
  // Qwen4 hyper-connections (the Qwen4 layers' code): the mix of `rows`
  // stream rows (listed rows when `row_list` holds a buffer) into `output`,
  // and the fold of "x" into the streams.
  void encode_hc(gpu::ComputeEncoder* enc, const HcMix& mix, const metal::GBuf& stream_rows, std::uint32_t rows,
                 const metal::GBuf& output, const metal::GBuf& row_list, bool inject_first, bool post);
  void encode_inject(gpu::ComputeEncoder* enc, std::uint32_t rows);
  // Settles the pending inject before a stream step over `rows`: true when
  // it covers those rows, for the step to fold in (hc_norm's inject flag);
  // otherwise encoded now (encode_inject). Nothing is pending after it.
  bool take_inject(gpu::ComputeEncoder* enc, std::uint32_t rows);
  // The mixer's hc_norm of `rows` stream rows into `output`, which becomes
  // the first row-table owner when the mixer's down product reads row tables
  // (hc_norm writes them; a barrier first, so that no product of the region
  // before still reads the old ones).
  void encode_mix_norm(gpu::ComputeEncoder* enc, const HcMix& mix, const metal::GBuf& stream_rows,
                       const metal::GBuf& output, std::uint32_t rows, const metal::GBuf& row_list,
                       const metal::GBuf& inject_source, const metal::GBuf& inject_weights);
  // A guess of the sublayer input that `mix` would make of the current
  // streams (for expert forecasts), in forecast slice i (0 .. 3) of the guess
  // buffers, which it makes or regrows to min(16, pass rows) rows; the streams
  // are not changed. An empty buffer when the mixer is off the fast path or
  // rows > 16.
  metal::GBuf encode_hc_guess(gpu::ComputeEncoder* enc, const HcMix& mix, std::uint32_t rows, int i);
  // Clears each row-table owner that names b's buffer (at any offset).
  void forget_tables(const metal::GBuf& b);
  // count 32-bit values of b set to 0 (fill_zero), and forget_tables(b); no barrier.
  void encode_zero(gpu::ComputeEncoder* enc, const metal::GBuf& b, std::uint32_t count);

  // --- Layers (qwen35_layer.cpp) --------------------------------------------------
  // One decoder layer of the pass: input norm (Qwen4: the stream mix), the
  // token mixer (Gated DeltaNet or full attention) with its cache, state,
  // tape and snapshot writes, the output projection into "x" and the
  // feed-forward block. A no-output layer (the last one with
  // last_no_output, or index -1 with mtp_no_output) stops after its cache
  // and state writes. `index` is the layer's place (-1: the
  // multi-token-prediction layer); k_cache / v_cache are the layer's caches
  // (unused by DeltaNet layers); slots / positions the row tables to use.
  void encode_layer_L(gpu::ComputeEncoder* enc, const Layer& layer, int index, std::uint32_t rows,
                      std::uint32_t segments, const metal::GBuf& k_cache, const metal::GBuf& v_cache,
                      const metal::GBuf& slots, const metal::GBuf& positions);
  // Layer i with its own caches and the pass's row tables.
  void encode_layer(gpu::ComputeEncoder* enc, int i, std::uint32_t rows, std::uint32_t segments);
  // The DeltaNet recurrence in 16-row chunks (gdn_prepare, gdn_chunk_s4,
  // scratch in "A") when the pass allows it; false, encoding nothing, else.
  bool encode_gdn_chunked(gpu::ComputeEncoder* enc, const Layer& layer, std::uint32_t segments,
                          const metal::GBuf& delta_state);
  // count floats from src to dst (copyf).
  void tape_copy(gpu::ComputeEncoder* enc, const metal::GBuf& src, const metal::GBuf& dst, std::uint32_t count);
  // The feed-forward blocks and the Qwen4 layer steps (their own code).
  void encode_mlp_L(gpu::ComputeEncoder* enc, const Layer& layer, std::uint32_t rows);
  // The SwiGLU block from "hn" into "x" (added) with these matrices, barriers
  // after it (the drafter's layers use it too).
  void encode_dense_mlp(gpu::ComputeEncoder* enc, const QLinear& gate, const QLinear& up, const QLinear& down,
                        std::uint32_t rows);
  // "A" = SiLU("A") x "E" over count values; "A" loses its row tables.
  void encode_swiglu(gpu::ComputeEncoder* enc, std::uint32_t count);
  // Router, shared expert and the routed experts (qwen35_moe.cpp). For a
  // streamed layer it ends the encoder after routing, makes the chosen
  // experts resident (inline, or through the expert gate) and goes on in a
  // new command buffer and encoder, stored as the current ones.
  void encode_moe(gpu::ComputeEncoder* enc, const Layer& layer, int index, std::uint32_t rows);
  // The n-gram embedding (qwen35_ple.cpp): the gated, convolved n-gram
  // signal of "ple rows" added to the streams, after the pending inject (if
  // any); the n-gram convolution state advances (and is saved for the
  // snapshot slot, taped in a verify pass).
  void encode_ple(gpu::ComputeEncoder* enc, const Layer& layer, std::uint32_t rows, std::uint32_t segments);
  bool encode_qsa(gpu::ComputeEncoder* enc, const Layer& layer, std::uint32_t rows);
  // The layer's feed-forward block by its index (encode_mlp_L).
  void encode_mlp(gpu::ComputeEncoder* enc, int index, std::uint32_t rows);

  // --- Slot state and rollback (qwen35_slots.cpp, qwen35_rollback.cpp) ------------
  // One queued rollback. A record with `snapshot` set (a chain rollback) is
  // always alone in the queue, and the kept rows of all queued records
  // together never exceed kTapeRows (the rollback tables' entries).
  struct Rollback {
    std::int32_t slot = 0;
    std::int32_t pos = 0;            // position of the first kept row
    std::int32_t count = 0;          // rows kept
    std::vector<std::int32_t> rows;  // the kept rows of the pass, in order (their tape rows)
    bool snapshot = false;           // restart from the snapshot (chain), else from the slot (path)
  };
  static constexpr int kTapeRows = 32;
  // Takes the whole rollback queue and records its work into `cb` (a blit of
  // the snapshot, or one compute encoder of key/value moves and DeltaNet
  // replays). Returns the records taken; when recording fails they are back
  // in the queue. Only the command buffer that carries them applies them.
  std::vector<Rollback> encode_rollback(gpu::CommandBuffer& cb);
  // The queued rollbacks (tests look at them before they are applied).
  const std::vector<Rollback>& queued_rollbacks() const { return rollbacks; }
  // The slot's n-gram convolution bytes (0 without the n-gram layer), and its
  // n-gram convolution part then recent-token row to or from `bytes`
  // (ple_conv_bytes() + (ngram_size - 1) x 4 bytes), in the blob's order.
  std::uint64_t ple_conv_bytes() const;
  void save_ple(int slot, std::uint8_t* bytes) const;
  void restore_ple(int slot, const std::uint8_t* bytes);
  // The slot's recent-token row as it was before the last verify pass, then
  // the first min(kept, its count) of that pass's tokens pushed into it;
  // nothing unless the slot is the verify record's.
  void ple_rollback_prev(int slot, int kept);
  // Before a pass is encoded (models with n-gram tables only): each row's
  // n-gram embedding rows into "ple rows" and its token into its slot's
  // recent-token row; the verify record for the plan's snapshot slot. Throws
  // std::logic_error "n-gram rows do not fill the PLE input" when the tables
  // do not give ple_embed_dim values, changing nothing.
  void ple_gather(const metal::PassPlanT<metal::GBuf>& plan);
  // A slot whose state a failed pass or slot operation may have half
  // written: passes and snapshots of it are refused until reset_slot,
  // restore_state or copy_slot rewrites it.
  bool slot_lost(int slot) const;

  // --- The pre-armed decode step (qwen35_step.cpp) ---------------------------------
  // A single sequence's next one-row pass, encoded and committed before its
  // token is known: it starts with "decode_gate", which waits for the host
  // to publish the token in the gate word (token | epoch << 20) and writes
  // it into the pass's token table. Only with the decode-gate switch.
  struct PassIo {
    metal::GBuf token, slot, position, segment, out_row, out_dest;  // one row each
  };
  // One decode step of one sequence: through the armed pass when it matches
  // the plan, else `run`; arms the next position when may_arm allows.
  double run_step(const metal::PassPlanT<metal::GBuf>& plan, bool may_arm);
  bool gate_eligible(const metal::PassPlanT<metal::GBuf>& plan) const;
  // Commits the slot's one-row pass at `pos` behind the gate; nothing for a
  // position at or beyond the slot's tokens.
  void arm_step(int slot, int pos);
  // Compare-exchanges the gate word from the last one stored to token |
  // epoch << 20; the word found (or the new one) becomes the last one.
  bool open_gate(std::uint32_t epoch, std::uint32_t token);
  // Releases an armed step with token 0, waits for it and puts the slot's
  // recurrent state back from the snapshot; a failed armed pass loses its
  // slot instead. Never throws.
  void cancel_armed() noexcept;
  // The slot's DeltaNet (and n-gram) state from the snapshot buffers.
  void blit_snapshot(int slot);
  // flush, then blit_snapshot.
  void restore_snapshot(int slot);
  void swap_pass_io(PassIo& io);
  // The armed step's slot and position; -1 when none is armed.
  int armed_slot() const { return armed.cb ? armed.slot : -1; }
  int armed_position() const { return armed.cb ? armed.pos : -1; }
  std::uint32_t armed_epoch() const { return armed.cb ? armed.epoch : 0; }

  // --- Running passes (qwen35_run.cpp) ------------------------------------------
  // The estimate of GPU milliseconds per row and layer: the learned value
  // once a split pass measured one, else one from the weight bytes.
  double row_layer_ms() const;
  // Row j of tap block t of "taps" = row out_rows[j] of "x" after layer l,
  // when l is tap t; nothing for layers not tapped.
  void capture_taps(gpu::ComputeEncoder* enc, int l, std::uint32_t n);

  // --- Outputs (TextModel); rows are not checked --------------------------------
  const float* logits(int row) const override;
  const RowStats* stats(int row) const override;
  const Cand* cands(int row) const override;
  void keep_hidden(bool on) override;
  const float* hidden(int row) const override;
  // Throws "Layer taps are not supported for Qwen4 yet." (Qwen4, a non-empty
  // list) and "A tapped layer is outside the model's layers." before any
  // change.
  void set_taps(const std::vector<int>& layers) override;
  const float* tap(int row, int index) const override;

 protected:
  // --- Weight binding --------------------------------------------------------
  QLinear qlinear(const std::string& name);
  void expert_part(const std::string& name, std::vector<ExpertCache::Part>& parts, int experts);
  HcMix hc_mix(const std::string& prefix, bool gated);
  void bind_qwen4(Layer& layer, const std::string& lp, int index);
  void wrap_text_runs();
  metal::GBuf tensor(const std::string& name);
  void bind_weights();

 public:
  // Members, in the order the model's design fixes (views after `tensors`,
  // so they are released before the files unmap).
  metal::GBuf stash;
  metal::MetalCtx& ctx;
  Qwen35Config config;  // read directly by the engine

 protected:
  Summary summary_;
  SafeTensors tensors;
  std::string prefix;
  std::vector<metal::GBuf> file_bufs;
  std::vector<std::vector<TextRun>> text_runs;
  std::vector<std::shared_ptr<gpu::Buffer>> warm_list;
  std::uint64_t weight_bytes_ = 0;
  bool streaming = false;
  std::vector<metal::GBuf> read_chunks;
  std::uint64_t read_used = 0;
  std::vector<std::vector<ExpertCache::Part>> expert_parts;
  std::unique_ptr<ExpertCache> expert_cache_;
  metal::GBuf expert_ids;
  std::vector<const TensorRef*> bound_;
  std::vector<Layer> layers;
  metal::GBuf embed_weight, embed_scales, embed_biases;
  metal::GBuf final_norm;
  QLinear head;
  int slot_count = 0;             // allocate's slots
  std::uint64_t state_bytes_ = 0;  // what allocate made
  std::shared_ptr<std::uint64_t> saved_counter;
  std::vector<std::int32_t> rope_deltas;  // one per slot (allocate)
  std::vector<int> tap_layers;            // set_taps
  Switches sw;
  bool nax_probe[2] = {false, false};
  std::unique_ptr<Drafter, DrafterDeleter> drafter;
  metal::GBuf draft_rows;      // "draft rows": ingest and proposal row records
  metal::GBuf draft_features;  // "draft features": T x hidden floats per pass row
  float norm_offset = 0.0f;
  HcMix final_hc;
  std::unique_ptr<NGramHash> ngram_hash;
  std::unique_ptr<NGramTables> ngram_tables;
  std::unique_ptr<Qwen35Vision> vision_;  // after tensors and file_bufs: released before them

  // --- What allocate makes (labels in quotes; the others have none) --------
  int token_capacity = 0;  // allocate's tokens per slot
  int pass_rows = 0;       // allocate's rows per pass
  int row_cap = 0;         // R
  metal::GBuf rope3;                                 // "rope3"
  std::vector<metal::GBuf> k_cache, v_cache;         // per full-attention layer
  std::vector<metal::GBuf> conv_state, delta_state;  // per linear layer, zero-filled
  metal::GBuf logits_out, chunk_stats, chunk_cands, stats_out, cands_out;  // "logits" .. "candidates"
  std::vector<std::array<metal::GBuf, 4>> tapes;     // per linear layer: C, C, hv, hv channels
  std::vector<metal::GBuf> conv_snapshot, delta_snapshot;
  metal::GBuf pass_tokens, pass_slots, pass_positions;  // unlabelled
  metal::GBuf attn_partials, attn_partial_sums;
  metal::GBuf pass_segments, half_a_segments, half_b_segments;  // the first unlabelled
  metal::GBuf out_rows, out_dests;                               // unlabelled
  metal::GBuf x, hn, A, B, C, D, E, F;
  metal::GBuf tree, rollback_rows, rollback_segments, kv_moves;
  metal::GBuf half_input;  // only with the neural accelerators
  metal::GBuf row_tables, row_sums, row_tables2, row_sums2, hlog;
  // Qwen4
  std::vector<metal::GBuf> indexer_keys, indexer_block_keys;  // per full-attention layer
  metal::GBuf indexer_rows, indexer_queries, indexer_scores, key_selection;
  metal::GBuf streams, stream_norm, mix_down, mix_act, mix_up, stream_weights;
  metal::GBuf ple_key_out, ple_value_out, ple_gated, ple_rows, ple_conv_state, ple_snapshot, ple_tape;
  std::vector<std::int32_t> recent_tokens;  // slots x (ngram_size - 1), the first end-of-sequence id
  // The forecast guesses (encode_hc_guess): four slices of guess_rows rows each.
  metal::GBuf guess_stream_norm, guess_mix_down, guess_input, guess_stream_weights;
  std::uint32_t guess_rows = 0;
  // Mixture of experts
  metal::GBuf moe_idx, moe_w, moe_pairs, moe_offsets, moe_act, moe_out, moe_active;
  // The routing of up to four later layers (encode_moe, made at the first forecast).
  metal::GBuf forecast_logits, forecast_idx, forecast_w, forecast_pairs, forecast_offsets, forecast_active;
  std::vector<ExpertCache::Guess> guesses;  // written only by the residency callback
  std::unique_ptr<ExpertGate> expert_gate;  // made at the first pass that engages it
  bool gate_engaged = false;                // this pass stops at the gate
  std::vector<metal::GBuf> made;  // every buffer allocate made, in creation order

  // The row-table owners: the activation (buffer and offset) whose rows
  // "row tables"/"row sums" hold, and the buffer whose rows from offset 0
  // "row tables 2"/"row sums 2 (8 parts per group)" hold; none when empty.
  metal::GBuf table_owner;
  std::shared_ptr<gpu::Buffer> table_owner2;

  // --- Per pass (setup_pass), read by the layer encoders ---------------------
  std::uint32_t pass_row_count = 0;  // rows of the pass
  std::uint32_t pass_context = 0;    // largest position + 1
  bool pass_rope3 = false;           // "rope3" written
  bool pass_tree = false;            // a tree verification
  std::uint32_t pass_longest_seg = 0;  // most rows of a segment
  bool pass_sparse = false;          // Qwen4: sparse attention this pass
  bool pass_tape = false;            // the plan's tape (verify): record the DeltaNet tapes
  std::int32_t pass_snapshot = -1;   // the plan's snapshot slot (spec_slot), -1 none
  bool inject_pending = false;       // Qwen4: a sublayer output waits in "x"
  std::uint32_t inject_rows = 0;     // its rows
  bool last_no_output = false;       // the last layer's output is not needed
  bool mtp_no_output = false;        // the multi-token-prediction layer's output is not needed
  // --- The running pass (run) ---------------------------------------------------
  std::shared_ptr<gpu::CommandBuffer> cur_cb;  // the buffer the layer encoders record into
  gpu::ComputeEncoder* cur_enc = nullptr;      // its encoder
  std::vector<std::shared_ptr<gpu::CommandBuffer>> in_flight;  // committed mid-pass by layer encoders
  double row_layer_time = 0.0;                 // learned GPU ms per row and layer; 0 until measured
  std::int32_t chain_mark_slot = -1, chain_mark_pos = -1;  // the last chain-verify pass
  // --- Slot state and rollback ------------------------------------------------
  std::vector<Rollback> rollbacks;         // the queue, applied by the next pass or flush
  std::vector<std::uint8_t> lost;          // per slot: 1 while its state is lost
  std::int32_t ple_rollback_slot = -1;     // the slot whose n-gram snapshot a chain rollback restores
  // The n-gram verify record (filled by ple_gather): the slot whose history
  // was saved (-1 none), its history row before the pass, its tokens of the pass.
  std::int32_t ple_verify_slot = -1;
  std::vector<std::int32_t> ple_verify_row, ple_verify_tokens;
  // Throws "This sequence's state was lost in a failed pass." for a lost slot.
  void refuse_lost(int slot) const;
  // Marks the slots of these rollbacks lost (their command buffer failed).
  void lose_slots(const std::vector<Rollback>& taken);
  // Copies of the snapshot buffers into the slot's DeltaNet parts (and its
  // n-gram convolution part with `ple`, when the model has one).
  void encode_snapshot_blit(gpu::BlitEncoder* blit, int slot, bool ple);
  // --- The pre-armed decode step ---------------------------------------------------
  metal::GBuf decode_gate;           // "decode gate": the gate word first (made at the first arming)
  std::uint32_t last_gate_word = 0;  // what the host last stored there
  PassIo pass_io[2];                 // the armed passes' row tables, used in turn
  int io_index = 0;
  std::uint32_t gate_epoch = 0;      // 1 .. 4095 once armed
  struct Armed {
    std::shared_ptr<gpu::CommandBuffer> cb;  // none: nothing armed
    std::int32_t slot = -1, pos = -1, dest = -1;
    std::uint32_t epoch = 0;
  } armed;
  int plain_steps = 0;  // consecutive eligible steps without an armed step
  int cool_down = 0;    // eligible steps left without arming after a failed gate
  // --- Host outputs (keep_hidden, set_taps; filled by after_pass) -------------
  bool hidden_on = false;
  std::vector<float> kept_hidden;  // (slots + 32) x hidden_size
  int tap_stride = 0;              // rows per block of "taps"
  metal::GBuf taps_buf;            // "taps": tap count x hidden_size x tap stride floats
  std::vector<float> tap_table;    // (slots + 32) x tap count x hidden_size
  // --- Block drafting ------------------------------------------------------------
  std::vector<Ingest> pending_ingests;  // applied by the next pass, proposal or flush
  std::uint32_t gather_count = 0;       // gathers of single row-list ingests, never reset
  metal::GBuf gathered_features;        // "gathered features": 64 rows of T x hidden floats
  metal::GBuf gather_maps;              // "gather maps": 8 maps of 16 int32 rows
  metal::GBuf gather_map;               // "gather map": 64 int32 rows

 public:
  // Tests only (never reachable from the protocol): applied by read_switches
  // after the fixed values, to force a switch or a probe flag.
  std::function<void(Switches&)> switch_override;
  // The gate's waiting limit in microseconds (the armed pass's constant);
  // tests shorten it.
  std::uint32_t gate_limit_us = 200000;
};

// One "hc_norm" dispatch: `rows` rows of hc streams RMS-normed with their
// slices of `weight` into `output`; optional: a row list (output row i from
// stream row list[i]) and an inject folded into the streams first (stream s
// += inject_weights[s] x inject_source) and the output's row tables written
// into row_tables / row_sums; absent buffers are left empty.
void encode_hc_norm(metal::MetalCtx& ctx, gpu::ComputeEncoder* enc, const Qwen35Config& config,
                    const metal::GBuf& stream_rows, const metal::GBuf& weight, const metal::GBuf& output,
                    std::uint32_t rows, const metal::GBuf& row_list = {}, const metal::GBuf& inject_source = {},
                    const metal::GBuf& inject_weights = {}, const metal::GBuf& row_tables = {},
                    const metal::GBuf& row_sums = {});

}  // namespace kelvo
