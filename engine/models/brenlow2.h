// brenlow2.h: the configuration, sizes and text model of Brenlow 2
// checkpoints ("brenlow2_loop"): a mixture-of-experts transformer with
// looped depth.
//
// Its layers fall into a prefix, a core and a tail; one pass visits the
// prefix layers once, the core layers num_passes times in a row and the tail
// layers once. Every visit is a layer visit of its own (its own attention
// cache and convolution state), so per-visit state is indexed by the
// position in `visits`, never by the layer index.
//
//   const Brenlow2Config c = Brenlow2Config::from_json(config_json);  // loop refusals
//   c.check();                                                       // shape refusals
//   u64 per_seq = ctx * Brenlow2::kv_bytes_per_token(c)
//               + Brenlow2::fixed_bytes_per_seq(c, Brenlow2::pass_rows());
//
// The engine plans memory with these before any model exists.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/safetensors.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/qlinear.h"
#include "engine/models/text_model.h"

namespace kelvo {

namespace json {
class Value;
}

inline constexpr const char* kBrenlowDimensionsMessage =
    "Unsupported Brenlow 2 dimensions (this engine has the Brenlow-2-Mini shapes).";
inline constexpr const char* kBrenlowLoopMessage = "Unsupported Brenlow loop configuration.";
inline constexpr const char* kNotBrenlowMessage = "Not an Brenlow 2 checkpoint.";

struct Brenlow2Format;

struct Brenlow2Config {
  std::string model_type = "brenlow2_loop";  // not read
  std::int32_t hidden_size = 0;
  std::int32_t num_hidden_layers = 0;
  std::int32_t unpadded_vocab_size = 0;  // absent: vocab_size
  std::int32_t vocab_size = 0;
  std::int32_t num_attention_heads = 0;
  std::int32_t num_key_value_heads = 0;
  std::int32_t head_dim = 0;
  std::int32_t d_rel = 0;
  std::int32_t rel_extent = 0;
  std::int32_t sliding_window_size = 0;
  std::int32_t n_layers_per_attn_res_block = 6;
  std::int32_t n_routed_experts = 0;
  std::int32_t num_experts_per_tok = 0;
  std::int32_t intermediate_size = 0;
  std::int32_t gate_rank = 64;  // loop_config
  float rms_norm_eps = 1e-6f;
  float qk_l2_clip_threshold = 0;
  float rel_l2_clip_threshold = 0;
  float log_scaling_alpha = 0;
  float log_scaling_n_floor = 0;
  float final_logit_softcapping = 0;
  float route_scale = 1.0f;
  float mlp_gate_softcap = 0;
  float mlp_up_softcap = 0;
  std::int32_t core_start = 0;  // loop_config; the core is core_start .. core_end - 1
  std::int32_t core_end = 0;    // loop_config, exclusive
  std::int32_t num_passes = 1;  // loop_config
  std::vector<bool> local_layers;   // one bit per layer: sliding-window attention
  std::vector<std::int32_t> visits;  // layer of every visit of one pass, in order
  std::vector<std::int32_t> eos_ids;  // top-level eos_token_id
  std::int32_t sconv_kernel_size = 4;

  // The most visits one pass may have; more is a refused loop configuration
  // (counted before the list is built).
  static constexpr std::int64_t kMaxVisits = 4096;

  // Reads the whole parsed config.json (fields under "text_config", loop
  // fields under its "loop_config"). A member that is not a number keeps its
  // default; integers keep their low 32 bits, fractions truncate toward zero.
  // Throws kBrenlowLoopMessage when "is_varloop" is true, unless
  // 0 < core_start < core_end < num_hidden_layers and num_passes >= 1, or when
  // one pass would have more than kMaxVisits visits.
  static Brenlow2Config from_json(const json::Value& config);

  // The one supported shape set, first failure wins:
  //   hidden 2304, head_dim 128, heads 3 x kv heads, d_rel <= 16,
  //   rel_extent 1024, window <= 1024, experts <= 256, experts per token
  //   <= 8, intermediate <= 4111, short convolution 4, gate rank 64, blocks
  //   of 6 layers                                    kBrenlowDimensionsMessage
  //   then the lower bounds the kernels need: kv heads, experts, experts per
  //   token, intermediate, window, d_rel >= 1, experts per token <= experts,
  //   1 <= unpadded_vocab_size <= vocab_size         kBrenlowDimensionsMessage
  //   then the depth blocks: at most 24 layers (four block slices of 6) and
  //   a local layer 0 (a global layer 0's key and value inputs are never
  //   written)                                       kBrenlowDimensionsMessage
  //   with num_passes >= 2, core_end > 12: a repeated pass reads block
  //   slices 1 and 2, so the core must write them    kBrenlowLoopMessage
  void check() const;

  bool is_local(std::int32_t layer) const {
    return layer >= 0 && static_cast<std::size_t>(layer) < local_layers.size() && local_layers[layer];
  }
  std::int32_t local_visit_count() const;  // visits whose layer is local
};

// The Brenlow 2 text model. Weights stay in the mapped files: every byte
// range of text tensors ("model.llm." names) is wrapped once as a no-copy
// buffer (a text run), and each weight is a view into its run; only tensors
// at offsets that are not 16-byte aligned and the "message queries" are
// copied. Formats of every weight: brenlow2_formats.h.
//
//   Brenlow2 model(ctx, folder, config_json, 0, {});  // throws a user-facing sentence
//   model.warm_weights();
//   model.allocate(slots, context, Brenlow2::pass_rows());
//
// Construction, first failure wins (members built so far are released):
//   model_type not "brenlow2_loop"                "Not an Brenlow 2 checkpoint."
//   Brenlow2Config::from_json, then check          their messages
//   SafeTensors::open, wrap_text_runs, bind_weights (refusals there)
//
// Per-slot state (allocate; slot s of S, visit v of the `visits` list):
//   "k cache" / "v cache" per visit: [S][Lv][KV] 2-byte elements, Lv =
//     local_len (a ring: position t at index t mod local_len) on a local
//     visit, n_context on a global one
//   "conv state": [S][V][conv_floats] floats; a part holds three kept rows
//     of the key (KV), value (KV), attention (H) and expert (H) convolution
//     inputs, in that order
// Saved-state blob (save_state): int64 slot length; the slot's conv state;
// per local visit in visit order the last W positions of its key ring, then
// of its value ring (positions before the sequence's start: zero bytes).
//
// Slot operations refuse, as std::logic_error, a slot outside 0 .. n_slots
// - 1, an output row outside the output tables and a token count outside
// 0 .. n_context (such an index would address memory outside the caches).
class Brenlow2 : public TextModel {
 public:
  using Config = Brenlow2Config;

  struct Layer {
    bool local = true;  // sliding-window attention
    bool block_start = false;  // index a multiple of n_layers_per_attn_res_block
    bool has_controllers = false;
    std::int32_t n_attn_queries = 1;  // 1 local, 3 global
    QLinear wq_du, wk_dv, wv_dv, wr_du, gate_attn, wo_ud;
    metal::GBuf attn_sink_proj, q_l2_clip, rel_l2_clip, rel_logits_proj;
    metal::GBuf k_sconv, v_sconv;            // static taps
    metal::GBuf k_sconv_proj, v_sconv_proj;  // global only: dynamic taps
    metal::GBuf attn_sconv, mlp_sconv;
    metal::GBuf q_norm, k_norm, v_norm, mlp_norm;  // k_norm, v_norm global only
    metal::GBuf attn_queries;  // none on layer 0
    metal::GBuf mlp_queries;
    metal::GBuf router_w, router_b;
    metal::GBuf w13, w13_scale, w13_amax, w13_outer;
    metal::GBuf w2, w2_scale, w2_amax, w2_outer;
    std::array<metal::GBuf, 4> ctrl_down, ctrl_forget, ctrl_gain;  // attn, k, v, mlp; core layers
  };

  // Rows one pass holds.
  static constexpr int pass_rows() { return 1024; }

  // Attention-cache bytes one more token of context costs one sequence:
  // every global visit keeps 2-byte keys and values for each position.
  static std::uint64_t kv_bytes_per_token(const Brenlow2Config& c);

  // Per-sequence bytes that do not grow with the context, for passes of
  // `rows` rows: the local rings (window + one pass of rows), the float
  // logits row and the per-visit convolution state (three kept rows of each
  // of the four short convolutions, two hidden-wide and two kv-wide).
  static std::uint64_t fixed_bytes_per_seq(const Brenlow2Config& c, std::int32_t rows);

  // `reserved` and `progress` are accepted for the common constructor shape
  // and not used.
  Brenlow2(metal::MetalCtx& ctx, const std::string& folder, const json::Value& config, std::uint64_t reserved,
           const std::function<void(float)>& progress = {});
  ~Brenlow2() override;
  Brenlow2(const Brenlow2&) = delete;
  Brenlow2& operator=(const Brenlow2&) = delete;

  // --- Weights and buffers ---------------------------------------------------
  const Summary& summary() const override { return summary_; }
  SafeTensors& weights() override { return tensors; }
  const std::vector<const TensorRef*>& bound() const override { return bound_; }
  std::uint64_t weight_bytes() const override { return weight_bytes_; }
  ExpertCache* expert_cache() const override { return nullptr; }  // every expert resident
  // One GPU pass touching every run buffer a weight uses.
  void warm_weights() override;
  // Rows per pass R = max(rows, 32); local rings of R + window positions.
  // Refuses (std::logic_error) fewer than one slot, token or row and a
  // second call.
  void allocate(int slots, int tokens, int rows) override;
  std::uint64_t state_bytes() const override { return state_bytes_; }
  // The host address of a pass buffer by short key ("x", "res", "qkv", ...),
  // null for any other key or before allocate.
  void* scratch(const std::string& key) const;
  // Bytes of a saved-state blob.
  std::uint64_t rec_bytes() const;

  // --- Passes -----------------------------------------------------------------
  double run(const metal::PassPlanT<metal::GBuf>& plan) override;
  // Each plan through run, in order; the sum of their seconds.
  double run_passes(const std::vector<metal::PassPlanT<metal::GBuf>>& plans) override;
  Qwen35Vision* vision() const override { return nullptr; }

  // --- Slots ------------------------------------------------------------------
  int rope_delta(int) const override { return 0; }
  // Throws "Brenlow 2: pictures are not supported yet" for a non-zero delta.
  void set_rope_delta(int slot, int delta) override;
  void reset_slot(int slot) override;
  // Local visits copy their whole rings, global ones positions 0 .. tokens - 1.
  void copy_slot(int src, int dst, int tokens) override;
  std::shared_ptr<SavedState> save_state(int slot, bool outputs, const std::shared_ptr<SavedState>& reuse) override;
  // Throws "This saved state does not fit this model." (slot unchanged) for
  // a blob of another length, a slot length outside 0 .. n_context, or with
  // outputs a logits row or candidate area of another size.
  bool restore_state(int slot, const SavedState& saved) override;
  void flush() override {}  // nothing is queued between passes

  // --- Prefix-store records (brenlow2_records.cpp; no drafter state) -------------
  std::uint64_t layout_key() const override;
  std::uint64_t cache_bytes(int tokens) const override;
  bool write_cache(sealed::Writer& writer, int slot, int tokens) override;
  bool read_cache(sealed::Reader& reader, std::uint64_t offset, int stored, int slot, int n) override;
  std::uint64_t draft_layout_key() const override { return 0; }
  std::uint64_t draft_cache_bytes(int) const override { return 0; }
  bool write_draft_cache(sealed::Writer&, int, int) override { return true; }
  bool read_draft_cache(sealed::Reader&, std::uint64_t, int, int, int) override { return true; }
  bool write_saved(sealed::Writer& writer, const SavedState& saved) override;
  std::shared_ptr<SavedState> read_saved(sealed::Reader& reader, std::uint64_t offset) override;

  // --- Snapshot accounting and rollback -------------------------------------------
  // rec_bytes(); with outputs plus the logits row, 1,024 candidate bytes and,
  // when hidden rows are kept, the hidden row (stats are not counted).
  std::uint64_t saved_bytes(bool outputs) const override;
  std::uint64_t saved_bytes_now() const override { return *saved_counter; }
  int scratch_row(int i) const override { return n_slots + i; }
  // No drafter, so nothing to roll back: std::logic_error.
  void rollback(int slot, int pos, int keep) override;
  void rollback_path(int slot, int pos, const std::vector<int>& path) override;
  bool trim_pending(int, int, int) override { return false; }
  bool trim_chain(int, int, int, int, int) override { return false; }
  void copy_logit_row(int from, int to) override;

  // --- Drafter: none ------------------------------------------------------------
  bool load_drafter(const std::string&, int, std::uint64_t) override { return false; }
  int draft_slots() const override { return 0; }
  bool has_drafter() const override { return false; }
  bool drafter_is_mtp() const override { return false; }
  bool tree_passes() const override { return true; }
  int draft_block() const override { return 1; }
  void draft_ingest(int, int, int, int) override {}
  void draft_ingest_rows(int, int, const std::vector<int>&) override {}
  std::vector<int> draft_propose(int, int, int) override { return {}; }
  std::vector<int> draft_propose_multi(const std::vector<DraftReq>&) override { return {}; }
  void draft_copy(int, int, int) override {}

  // --- Outputs (rows not checked) -------------------------------------------------
  const float* logits(int row) const override;
  void keep_hidden(bool on) override;
  const float* hidden(int row) const override;
  // Throws "Brenlow 2: layer taps are not supported yet" for a non-empty list.
  void set_taps(const std::vector<int>& layers) override;
  int taps() const override { return 0; }
  const float* tap(int, int) const override { return nullptr; }
  const RowStats* stats(int row) const override;
  const Cand* cands(int row) const override;
  const float* draft_logits(int) const override { return nullptr; }
  const RowStats* draft_stats(int) const override { return &no_draft_stats; }
  const Cand* draft_cands(int) const override { return nullptr; }
  int draft_vocab() const override { return 0; }

 protected:
  using Plan = metal::PassPlanT<metal::GBuf>;

  // --- Pass setup and primitives (brenlow2_pass.cpp) ----------------------------
  // Checks the whole plan, then writes the row tables, the segments and
  // row-in-segment, each fed slot's length, the attention tiles (from 32
  // rows: 16-row tiles segment by segment, 16 bytes each: first row, rows,
  // slot, position) and the output tables. Nothing is written unless all of
  // it holds (runtime errors):
  //   "bad pass size"              no rows, or more than n_rows
  //   "Brenlow 2: this pass kind is not supported yet"
  //                                a tree, capture, verify, picture or
  //                                speculative-slot (snapshot >= 0) plan
  //   "bad pass plan: " + what     every other fault: lengths; a token outside
  //                                the embedding's rows, a slot outside the
  //                                slots, a position outside 0 .. n_context - 1;
  //                                segments not covering the rows in order, of
  //                                another slot, with positions not running up
  //                                from their start, or two of one slot; an
  //                                output row outside the pass or a
  //                                destination outside the output tables
  void setup_pass(const Plan& plan);
  // The quantised product: output row r (map[r] with a map) = W x input row
  // r. "qmv<bits>_r<rows>" for up to 8 rows when K is a multiple of 256
  // (8-bit) or 512 (4-bit), else "qmm<bits>".
  void linear(gpu::ComputeEncoder* enc, const QLinear& W, const metal::GBuf& input, std::uint32_t in_stride,
              const metal::GBuf& output, std::uint32_t out_stride, std::uint32_t rows,
              const metal::GBuf& map = {});
  // The float product "br_dense" of a [outputs][inputs] float32 weight.
  void dense(gpu::ComputeEncoder* enc, const metal::GBuf& weight, std::uint32_t outputs, std::uint32_t inputs,
             const metal::GBuf& input, std::uint32_t in_stride, const metal::GBuf& output,
             std::uint32_t out_stride, std::uint32_t rows, bool accumulate);
  // The depth read "br_depth": for each of `rows` rows and each query, the
  // softmax mix over the first `block_count` slices of "blocks" and the
  // current row (normalised with the query's norm when `norms` is given),
  // into output slice q; with `gather`, output row r reads pass row gather[r].
  void depth(gpu::ComputeEncoder* enc, std::uint32_t block_count, const metal::GBuf& current,
             const metal::GBuf& queries, std::uint32_t query_count, const metal::GBuf& output,
             std::uint32_t out_row_stride, std::uint32_t out_slice_stride, const std::array<metal::GBuf, 3>* norms,
             std::uint32_t rows, const metal::GBuf& gather = {});
  // The head of `outputs` output rows ("head read", "head matrix", the soft
  // cap when final_logit_softcapping > 0, "head stats"); nothing for 0.
  void encode_head(gpu::ComputeEncoder* enc, std::uint32_t outputs);
  // One layer visit (index `visit` of `visits`) over `rows` pass rows of
  // `segments` segments, in sixteen steps under their stage labels. A visit
  // is a controller visit when its layer has controllers and visit >=
  // core_end: exactly the core visits of the second and later core passes.
  void encode_visit(gpu::ComputeEncoder* enc, std::uint32_t visit, std::uint32_t rows, std::uint32_t segments);
  // Controllers first .. first + count - 1 (attn, k, v, mlp) of a core layer:
  // each input slice adjusted by its gated low-rank controller, fed by the
  // messages of the previous core pass, and normalised with the matching
  // norm, into the output slice.
  void controllers(gpu::ComputeEncoder* enc, const Layer& layer, std::uint32_t layer_index, std::uint32_t first,
                   std::uint32_t count, const metal::GBuf& input, std::uint32_t in_slice_stride,
                   const metal::GBuf& output, std::uint32_t out_slice_stride, std::uint32_t rows);
  // The per-stage timing hook: timing is off, so it does nothing.
  void stage(gpu::ComputeEncoder* enc, const char* label);

  // What setup_pass recorded for the encoders.
  std::uint32_t pass_row_count = 0, pass_segment_count = 0, pass_output_count = 0;

  void wrap_text_runs();
  void bind_weights();
  // The view of "model.llm." + name (SafeTensors::get's error when absent).
  metal::GBuf tensor(const std::string& name);
  // The KVANT matrix "model.llm." + name with its scales and biases.
  QLinear qlinear8(const std::string& name);
  // tensor(name) after checking its dtype and element count against `f`
  // ("Unexpected Brenlow weight shape: " + name).
  metal::GBuf checked(const Brenlow2Format& f, std::int64_t count = -1);
  void check_slot(int slot, const char* operation) const;

 public:
  // Stage timing: off, and nothing turns it on.
  bool timing_on = false;
  std::shared_ptr<gpu::CommandBuffer> cmd;
  std::optional<std::string> stage_label;
  std::map<std::string, double> stage_ms;

  metal::MetalCtx& ctx;
  Brenlow2Config config;

 protected:
  // --- Weights ---
  SafeTensors tensors;
  std::vector<std::vector<std::pair<std::uint64_t, metal::GBuf>>> runs;  // per file: (start, buffer)
  std::vector<std::vector<std::uint64_t>> run_ends;                     // per file, parallel to runs
  std::vector<std::shared_ptr<gpu::Buffer>> run_buffers;                // used by a bound weight, once each
  std::vector<const TensorRef*> bound_;
  std::uint64_t weight_bytes_ = 0;
  std::vector<Layer> layers;
  metal::GBuf embed, embed_norm, final_norm, output_query, message_queries;
  QLinear unembed;

  // --- Sizes of the last allocate ---
  std::int32_t n_slots = 0, n_context = 0, n_rows = 0, local_len = 0;
  std::uint64_t state_bytes_ = 0;

  // --- Per-slot state ---
  std::vector<metal::GBuf> k_caches, v_caches;  // per visit
  metal::GBuf conv_state;
  std::uint32_t conv_floats = 0;

  // --- Pass buffers (labels in the allocation comments of allocate) ---
  metal::GBuf pass_tokens, pass_slots, pass_positions, row_in_segment, pass_segments, out_rows, out_dests;
  metal::GBuf x, residual, blocks, qkv_inputs, depth_reads, message_states, messages;
  metal::GBuf ctrl_inputs, ctrl_states, ctrl_outputs;
  metal::GBuf q, r, gate, k, v, sink, dynamic_k, dynamic_v, q_heads, profiles, attention, attention_out;
  metal::GBuf expert_input, router, expert_input_fp4, expert_input_scale, gate_up, activation_fp4,
      activation_scale, expert_out, routed, hlog;
  metal::GBuf moe_idx, moe_w, moe_pairs, moe_offsets, moe_active, moe_tiles, attention_tiles;
  std::uint32_t tile_count = 0;
  metal::GBuf logits_out, stats_out, cands_out, chunk_stats, chunk_cands;  // "logits" .. "chunk candidates"
  std::vector<metal::GBuf> made;  // every buffer allocate made, in creation order

  Summary summary_;

  // --- Slot bookkeeping ---
  std::vector<std::int32_t> slot_len;
  std::int32_t local_visits = 0;
  bool keep_hidden_on = false;
  std::vector<float> host_hidden;
  std::shared_ptr<std::uint64_t> saved_counter;
  RowStats no_draft_stats{};
};

}  // namespace kelvo
