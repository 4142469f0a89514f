// gpu_engine.h: the Engine that runs a real model on the compute device.
//
// One class template over the model family M (Qwen35 for Qwen3.5 and Qwen4
// checkpoints, Brenlow2 for the looped family; the host-memory test family
// of engine/metal/testing). The engine reaches its family through M's
// static interface:
//
//   typename M::Config           the parsed configuration (Config::from_json)
//   M::kv_bytes_per_token(c), M::recurrent_bytes_per_seq(c)
//   M::drafter_cost(folder, c)   {drafter weight bytes, state bytes per token}
//   M::weight_split(tensors)     the expert split of an opened folder
//   M(ctx, folder, config json, expert cache bytes)
// and, for a looped family (kLoopedFamily), Config::check,
// M::fixed_bytes_per_seq(c, rows), M::pass_rows() and the constructor's
// progress callback instead of the drafter, the expert split and the
// recurrent state; its fit is the same loop with the fixed bytes as a
// sequence's state.
//
// so that the engine builds over a family without weights in the tests.
//
//   LoadOptions o;  o.model_dir = dir;  o.kernels = path;
//   GpuEngineT<Qwen35> engine(o);          // throws the load's messages
//   std::int32_t s = engine.create();      // slot 0 first
//   engine.checkpoint(s); ... engine.truncate(s, n);
//
// Construction (the Qwen family): progress 0; the device; the context; the
// configuration; the streamed-expert fit; the model; the tokenizer (0.05);
// the weights paged in (0.05 + 0.75 f); the fit of context and sequences
// with the model's resident bytes (context halved before sequences drop,
// down to the request's minimums; fit.h); the slots allocated once at the
// final size; the drafter, which never fails a load (one "[engine] drafter
// not used: " line on standard error); the generator re-seeded with
// 0x5EED1234, so the first sequence seeds repeat after every load; the
// checkpoint budget; progress 1.
//
// Sequences (ids engine-wide, starting at 1, never reused) map to model
// slots. Free slots are a stack: slot 0 is taken first, the last released is
// reused first. A slot or drafter slot is always in exactly one of: a free
// stack, a live sequence, a retained entry (check_slots asserts it).
// Checkpoints: at most one rolling checkpoint per sequence (the length of its
// latest `checkpoint`), kept ones within the checkpoint budget and at most 16
// kept, non-rolling ones per sequence, evicted by their use stamps.
//
// Threads: everything on the driving thread, except interrupt and
// clear_interrupt (one atomic flag, release stores, acquire loads).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/engine.h"
#include "engine/base/grammar_state.h"
#include "engine/base/tokenizer.h"
#include "engine/metal/fit.h"
#include "engine/metal/grammar_cands.h"
#include "engine/metal/metal_ctx.h"
#include "engine/metal/prefix_store.h"
#include "engine/metal/sealed_keys.h"
#include "engine/protocol/json/json.h"
#include "engine/models/text_model.h"

namespace kelvo::metal {

namespace spec {
// The tokens a speculative verification ruled out for the next draw, and the
// sampling they belong to; empty with a default Sampling when none.
struct Pending {
  std::vector<std::int32_t> tokens;
  Sampling sampling;
};
}  // namespace spec

// One encoded picture: its feature rows (info.rows x the tower's output
// width floats) and the tokens it is fed as: start, rows x pad, end.
struct Img {
  ImageInfo info;
  GBuf features;
  std::vector<std::int32_t> tokens;
};

// One checkpoint of a sequence.
struct Ckpt {
  std::int32_t length = 0;
  bool rolling = false;  // made by `checkpoint`; at most one per sequence
  bool kept = false;     // counts against the limit and the budget when not rolling
  std::uint64_t stamp = 0;
  std::shared_ptr<TextModel::SavedState> state;  // shared by copies of the checkpoint
  spec::Pending pending;
};

// One live sequence. Invariant: tokens.size() == length (every operation
// that changes one changes the other), checkpoints ascending by length with
// no two of one length.
struct Seq {
  // Undo record of the last speculative step.
  struct Last {
    bool valid = false;
    bool chain = false;
    std::uint64_t generation = 0;
    std::int32_t base = 0;
    std::vector<std::int32_t> rows;
    std::vector<std::int32_t> added;
    void clear() { *this = Last{}; }
  };

  std::int32_t slot = -1;
  std::int32_t draft_slot = -1;
  bool wants_draft = false;
  std::int32_t length = 0;
  std::vector<std::int32_t> tokens;
  bool logits_ready = false;
  // A pass over this sequence failed: its slot state is half applied, so
  // feed, step and the forks refuse it until `cut` restores a checkpoint.
  bool failed = false;
  std::vector<Ckpt> checkpoints;
  std::int32_t picture_start = -1;
  bool has_drawn = false;
  TokenEvent drawn;
  spec::Pending pending;
  std::set<std::int32_t> seen;  // ids generated, for the presence penalty
  std::mt19937_64 rng;
  std::uint64_t seed = 0;
  GrammarTrack grammar;
  Last last;
};

// One feeding order of a call: it points into the caller's lists (or the
// call's merged lists) and the sequence table, and owns nothing.
struct Work {
  Seq* seq = nullptr;
  const std::vector<std::int32_t>* tokens = nullptr;
  std::uint64_t done = 0;  // tokens placed in passes so far
  Img* img = nullptr;      // the picture whose placeholder rows these are; none for text
  std::int32_t rope_base = 0;  // a picture's slot rotary offset before it; 0 for text
};

namespace spec {
// An index below n drawn over the probabilities p[0 .. n-1] of the
// candidates `c` with one generator output; candidates whose token is in
// `excluded` take no part unless they hold all the mass. For n = 0 the
// largest size value.
std::size_t draw_index(const double* p, std::size_t n, const C* c, const std::vector<std::int32_t>* excluded,
                       std::mt19937_64& generator);
// The generator seed of sequence id `id` under the sampling seed `seed`.
std::uint64_t stream_seed(std::int32_t id, std::uint64_t seed);

// The walk of one draft tree: the accepted path of node indices from the
// root (0), and the tokens of the last path node's children when the
// target's draw there matched none of them (empty at a leaf).
struct Walk {
  std::vector<std::int32_t> path;
  std::vector<std::int32_t> rejected;
};

// Walks `tree` (root at 0, every parent before its children) from the root:
// draw(a) is the target's event at node a; the walk follows the first child
// of a holding that token, commit(event) recording it, and stops at a leaf or
// when no child matches.
template <typename Node, typename Draw, typename Commit>
Walk walk_tree(const std::vector<Node>& tree, Draw&& draw, Commit&& commit) {
  Walk w;
  w.path.push_back(0);
  if (tree.size() < 2) return w;
  std::int32_t a = 0;
  for (;;) {
    std::vector<std::int32_t> children;
    for (std::size_t k = 1; k < tree.size(); ++k) {
      if (tree[k].parent == a) children.push_back(tree[k].token);
    }
    if (children.empty()) return w;
    const TokenEvent e = draw(a);
    std::int32_t next = -1;
    for (std::size_t k = 1; k < tree.size() && next < 0; ++k) {
      if (tree[k].parent == a && tree[k].token == e.token) next = static_cast<std::int32_t>(k);
    }
    if (next < 0) {
      w.rejected = std::move(children);
      return w;
    }
    commit(e);
    w.path.push_back(next);
    a = next;
  }
}
}  // namespace spec

// A sequence moved out of the table, still holding its slots.
struct Retained {
  Seq seq;
  std::uint64_t stamp = 0;
};

// A looped family (Brenlow2) has a fixed per-sequence cost for its passes
// instead of a recurrent state, fixed rows per pass, and no drafter,
// pictures or streamed experts.
template <typename M>
concept kLoopedFamily = requires(const typename M::Config& c) { M::fixed_bytes_per_seq(c, 1); };

template <typename M>
class GpuEngineT : public Engine {
 public:
  // Builds a ready engine or throws (the load's messages unchanged).
  explicit GpuEngineT(const LoadOptions& options);
  ~GpuEngineT() override;

  const ModelInfo& model() const override { return info; }
  const DeviceInfo& device() const override { return device_; }
  const Tokenizer& tokenizer() const override { return *tokenizer_; }

  std::int32_t create() override;
  std::int32_t fork(std::int32_t seq) override;
  void release(std::int32_t seq) override;
  std::int32_t length(std::int32_t seq) const override;
  bool tokens(std::int32_t seq, std::vector<std::int32_t>& out) const override;
  std::int32_t free_sequences() const override;

  bool checkpoint(std::int32_t seq) override;
  bool truncate(std::int32_t seq, std::int32_t n) override;
  bool keep_checkpoint(std::int32_t seq) override;
  std::vector<std::int32_t> checkpoints(std::int32_t seq) const override;
  std::int32_t truncate_nearest(std::int32_t seq, std::int32_t n) override;
  bool drop_checkpoint(std::int32_t seq, std::int32_t n) override;

  void retain(std::int32_t seq) override;
  std::pair<std::int32_t, std::int32_t> resume(const std::vector<std::int32_t>& tokens) override;
  std::int32_t retained() const override { return static_cast<std::int32_t>(retained_.size()); }
  void forget_retained() override;
  bool set_checkpoint_budget(std::uint64_t bytes) override;
  bool open_prefix_store(const std::string& dir, std::uint64_t budget_bytes, const std::uint8_t* key) override;
  bool store_prefix(std::int32_t seq) override;

  using Engine::feed;
  bool feed(const std::vector<Feed>& feeds) override;

  bool has_vision() const override;
  std::int32_t encode_image(const RgbImage& image, const ImageOptions& options) override;
  bool image_info(std::int32_t id, ImageInfo& out) const override;
  bool image_features(std::int32_t id, std::vector<float>& out) const override;
  void release_image(std::int32_t id) override;
  bool feed_image(std::int32_t seq, std::int32_t id) override;
  std::pair<std::uint64_t, std::uint64_t> vision_memory() const override;
  void release_vision() override;
  std::int32_t feed_rows() const override { return static_cast<std::int32_t>(feed_rows_); }

  std::vector<TokenEvent> step(const std::vector<StepRequest>& requests) override;
  std::vector<TokenEvent> step_draft(std::int32_t seq, const Sampling& sampling,
                                     const std::vector<std::int32_t>& drafts) override;
  bool can_speculate(std::int32_t seq) const override;
  std::int32_t fork_speculative(std::int32_t seq) override;
  using Engine::step_speculative;
  std::vector<TokenEvent> step_speculative(std::int32_t seq, const Sampling& sampling) override;
  std::vector<std::vector<TokenEvent>> step_speculative(const std::vector<StepRequest>& requests) override;
  bool unstep(std::int32_t seq, std::int32_t n) override;
  void end_speculation(std::int32_t seq) override;

  float logit(std::int32_t seq, std::int32_t token) const override;
  std::vector<TokenCandidate> candidates(std::int32_t seq, std::int32_t k) const override;
  bool hidden_state(std::int32_t seq, std::vector<float>& out) const override;
  bool tap_state(std::int32_t seq, std::int32_t tap, std::vector<float>& out) const override;

  void interrupt() override { interrupted.store(true, std::memory_order_release); }
  void clear_interrupt() override { interrupted.store(false, std::memory_order_release); }
  EngineStats stats() const override;
  void reseed(std::uint64_t seed) override { rng.seed(seed); }

  // Draws one token for sequence `s` (id `id`) from output row `row`; `g` is
  // the sequence's tracked grammar state when its track is active.
  TokenEvent sample(std::int32_t id, Seq& s, const Sampling& p, int row, const GrammarState* g);
  // The quality signals of the event's token in output row `row`.
  void set_signals(TokenEvent& e, int row) const;

  // One node of a draft tree: a vector of them holds the root at 0 and every
  // parent before its children; the node's position is the sequence's
  // length + depth; score sums the drafter scores of the path (root 0).
  struct Node {
    std::int32_t token = -1;
    std::int32_t parent = -1;
    std::int32_t depth = 0;
    double score = 0.0;
  };
  // One sequence of a tree verification: `first` is the token already drawn
  // from its own row (the root); `budget` the most nodes, root included.
  struct Spec {
    std::int32_t seq = -1;
    Seq* record = nullptr;
    const Sampling* sampling = nullptr;
    TokenEvent first;
    std::int32_t budget = 1;
  };
  // One token/probability entry of a sampling distribution.
  using Dist = std::vector<std::pair<std::int32_t, double>>;

  // Chain verification of `drafts` after the drawn `first` token: one pass of
  // first + up to 7 drafts; the events committed (first, then the accepted
  // drafts). `dists` (one distribution per draft position, or none) selects
  // the draft-distribution mode.
  std::vector<TokenEvent> verify(std::int32_t id, Seq& s, const Sampling& p, const TokenEvent& first,
                                 const std::vector<std::int32_t>& drafts, const std::vector<Dist>* dists);
  // Tree verification of every request in `specs` in one pass; `drafts`
  // given means the drafter has already proposed for the one request (draft
  // rows from 0).
  std::vector<std::vector<TokenEvent>> verify_trees(std::vector<Spec>& specs, const std::vector<int>* drafts);
  // The tree grown from the drafter's level lists at draft rows first_row ..
  // first_row + budget - 2, best cumulative score first.
  std::vector<Node> build_tree(const Sampling& p, std::int32_t first, std::int32_t budget, std::int32_t first_row);
  // The target's sampling distribution of output row `row` for `s`.
  Dist target_dist(const Seq& s, const Sampling& p, int row);
  static Dist finish_dist(std::vector<C> list, const Sampling& p);

  // Throws std::logic_error naming the first slot or drafter slot that is not
  // in exactly one of a free stack, a live sequence and a retained entry
  // (tests run it after every operation).
  void check_slots() const;

 protected:
  // Internal operations shared with the feeding, speculation and prefix-store
  // code.
  void cut(Seq& s, std::size_t checkpoint_index);
  bool make_room(std::uint64_t bytes);
  void drop_retained(std::size_t index);
  const GrammarVocab& gvocab();
  // The mask of a token-id list (none for an absent list); grammar_cands.h.
  MaskBytes mask_for(const TokenIdList& list) { return metal::mask_for(mask_cache, list, info.vocab_size); }
  // The candidates of a draw from output row `row` of sequence `s` that the
  // grammar state `g` constrains; grammar_cands.h.
  void grammar_cands(const Seq& s, const Sampling& p, int row, const GrammarState& g, std::vector<C>& out);

  Seq* find(std::int32_t seq);
  const Seq* find(std::int32_t seq) const;
  std::uint64_t stamp() { return ++use_clock; }
  // Drops the least recently retained entry when no slot is free.
  void evict_for_slot();
  // A free drafter slot, else the one of the least recently retained entry
  // holding one (retained entry `except` left out), which keeps no drafter
  // slot then; -1 when none.
  std::int32_t take_draft_slot(std::size_t except = static_cast<std::size_t>(-1));
  // The pass loop of feeding: packs the works into passes of feed_rows rows.
  bool run_feeds(std::vector<Work>& works);
  // The picture rows a picture work adds to one plan (rows first .. first +
  // count - 1), and the slot's rotary delta once the picture is complete.
  void add_image_rows(PassPlanT<GBuf>& plan, const Work& w, std::int32_t first, std::int32_t count);
  std::int32_t image_rope_delta(const Work& w) const;
  // After a failed pass: each listed sequence back to its length before the
  // pass, its row not ready and the sequence refused until cut.
  void fail_sequences(const std::vector<std::pair<Seq*, std::int32_t>>& before);
  // The prefix store (gpu_engine_store.h). read_store_header fills `entry`
  // from the file at `path` when it is an entry of this engine and store;
  // trim_store deletes least recently used entries other than `keep` until
  // the budget holds; load_stored makes a sequence from point `point` of
  // entry `index` ({-1, 0} when it fails, the entry then deleted).
  bool read_store_header(const std::string& path, StoreEntry& entry);
  void touch(StoreEntry& entry);
  void trim_store(const StoreEntry* keep);
  std::pair<std::int32_t, std::int32_t> load_stored(std::size_t index, const StorePoint& point);
  // Construction step 7 of the Qwen family. The two build steps are member
  // templates so that an explicit instantiation of the engine compiles only
  // the one its family calls (clang 14 also compiles a member whose
  // constraint fails).
  template <typename F = M>
  void build_qwen(const LoadOptions& options, const json::Value& config_json, LoadProgress& progress);
  // The summary's fields common to the families (construction step 9).
  void fill_info(const LoadOptions& options, const std::string& model_type, const std::vector<std::int32_t>& eos_ids,
                 const FitSizes& sizes);
  // Construction step 7 of a looped family (kLoopedFamily).
  template <typename F = M>
  void build_looped(const LoadOptions& options, const json::Value& config_json, LoadProgress& progress);

  // Members, in the order their destruction needs reversed: the tokenizer and
  // the model (with its buffers) go before the context they were made from.
  std::vector<Mask> mask_cache;
  std::vector<C> cand_scratch;
  std::vector<double> prob_scratch;
  std::vector<std::int32_t> excluded_scratch;
  GrammarScratch grammar_scratch;  // grammar candidates, allowed ids, marks
  std::unique_ptr<GrammarVocab> grammar_vocab;
  DeviceInfo device_;
  DeviceInfo plan_device_;
  ModelInfo info;
  std::unique_ptr<MetalCtx> ctx;
  std::unique_ptr<M> model_;
  std::uint32_t feed_rows_ = 512;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::unordered_map<std::int32_t, Seq> seqs;
  std::vector<Retained> retained_;
  std::string model_dir;
  std::string drafter_dir;
  std::uint64_t model_key = 0, draft_key = 0;
  std::string store_dir;
  std::uint64_t store_budget = 0;
  std::vector<StoreEntry> store_entries;
  std::unique_ptr<sealed::Keys> store_keys;
  std::uint64_t temp_counter = 0;
  std::uint64_t use_clock = 0;
  std::uint64_t checkpoint_budget = 0;
  std::vector<std::int32_t> free_slots;  // a stack: back() is the top
  std::vector<std::int32_t> free_draft_slots;
  std::int32_t next_id = 1;
  std::unordered_map<std::int32_t, Img> images;
  std::int32_t next_image_id = 1;
  std::uint64_t generation = 0;
  std::atomic<bool> interrupted{false};
  EngineStats counters;
  std::mt19937_64 rng;
};

}  // namespace kelvo::metal
