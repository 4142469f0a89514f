// engine.h: the abstract inference engine and the records that cross it.
//
// Everything in the engine process that runs a model talks to an `Engine`: the
// pipe-protocol session, the deliberation runtime and its services, the tools.
// Two implementations exist, the engine on the compute device and the mock
// engine; callers never know which one they hold.
//
// An engine holds token sequences, each named by a small non-negative id and
// backed by model state (a cache slot on the device, a plain list in the mock).
// Callers create and fork sequences, feed prompt tokens in batches, ask for one
// sampled token per sequence per step (or several through speculative
// decoding), cut sequences back to checkpoints and release them:
//
//   std::int32_t s = engine.create();                 // -1: no slot
//   if (!engine.feed(s, prompt)) ...                  // interrupted
//   Sampling greedy;
//   greedy.temperature = 0;
//   std::vector<TokenEvent> ev = engine.step({{s, greedy}});
//   engine.release(s);
//
// Contract shared by every slot:
//  - "Unknown sequence" means an id the engine does not hold: never created,
//    released, retained, or negative. Callers pass only ids they hold. The
//    answers written below for unknown ids are the device engine's; the mock
//    engine throws "mock: bad sequence" from most operations instead.
//  - Misuse and exhausted resources throw std::runtime_error whose message is a
//    sentence for the user or a short operation-prefixed text; the engine stays
//    usable afterwards. Errors by contract: an unknown sequence given to `feed`,
//    `step`, `step_draft`, the speculative steps or `feed_image`; a feed that
//    would exceed `context_max`; a step on a sequence with nothing fed or
//    already at `context_max`; a forced token that the grammar refuses.
//  - Operations marked "dormant" have no caller in this build; every
//    implementation still provides them so that the interface is complete.
//
// Threads: an engine is driven by one thread at a time (the thread running the
// current command). Only `interrupt` and `clear_interrupt` may be called from
// another thread; the flag behind them is a single atomic value. Every other
// slot, including `stats`, runs on the driving thread.
//
// Interrupts: the flag starts clear. While it is set, `feed` returns false and
// `step` and the many-sequence `step_speculative` return empty lists, at once
// or at the next pass boundary. It stays set until `clear_interrupt`: a caller
// that sees an interrupted result decides whether the interruption was meant
// for it and otherwise clears the flag and feeds the unconsumed tail again,
// using `length` to see how much each sequence took.
//
// Implementations that override `feed` or the many-sequence `step_speculative`
// hide the same-named overloads of this class; they add `using Engine::feed;`
// and `using Engine::step_speculative;` so that callers holding the derived
// type still see them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvo {

class Tokenizer;  // engine/base/tokenizer.h
struct RgbImage;  // the decoded picture record (width, height, RGB pixel bytes)

namespace gbnf {
class Grammar;  // a compiled grammar, immutable and shared once built
}  // namespace gbnf

// A shared, immutable list of token ids (the allowed and banned sets of a
// `Sampling`). Copies of a `Sampling` share the list, never deep-copy it.
using TokenIdList = std::shared_ptr<const std::vector<std::int32_t>>;

// How one token is drawn for one sequence. A plain value type; copies share the
// id lists and the grammar.
struct Sampling {
  float temperature = 0.7f;       // 0 or below: greedy (the best candidate)
  std::int32_t top_k = 20;        // keep at most this many candidates; 0 or below: no limit
  float top_p = 0.8f;             // nucleus mass, applied only when below 1
  float min_p = 0.0f;             // applied only above 0: keep p >= min_p * best p
  float presence_penalty = 0.0f;  // subtracted once from every token the sequence sampled
  // 0 keeps the sequence's own generator; another value reseeds it from this
  // seed and the sequence id whenever it differs from the seed last applied to
  // that sequence (the device engine; the mock draws from one engine generator).
  std::uint64_t seed = 0;
  TokenIdList allowed;     // when present, only these ids are candidates
  TokenIdList banned;      // never candidates
  std::int32_t forced = -1;  // 0 or above: taken without sampling; below 0: none
  // Constrains the generated text once `trigger` has been seen; empty: none.
  std::shared_ptr<const gbnf::Grammar> grammar;
  // The grammar applies from the end of the first occurrence of this text in
  // the generated output; empty: from the first generated token.
  std::string trigger;
};

// One request of a decode step.
struct StepRequest {
  std::int32_t seq = -1;
  Sampling sampling;
  // Bound on the tokens a speculative step may return for this request:
  // 0 = no bound, 1 = a plain single-token step (no drafting), above 1 = the
  // drafting depth is limited to this many tokens.
  std::int32_t max_tokens = 0;
};

// The result for one sequence of one step: seven 32-bit values, in this order.
struct TokenEvent {
  std::int32_t seq = -1;  // the request's sequence
  std::int32_t token = -1;  // the chosen id; -1 when none was chosen
  // logit - log_norm; 0 when `token` is -1 or outside the vocabulary.
  float logprob = 0.0f;
  float entropy = 0.0f;   // entropy of the row's distribution
  float log_norm = 0.0f;  // log-sum-exp of the row's logits
  float logit = 0.0f;     // raw logit of `token`; 0 when -1 or outside the vocabulary
  // Best logit minus the best of the remaining candidates, capped at 16; 16
  // when there is no second candidate or the difference is not finite.
  float margin = 0.0f;
};

// One entry of a sequence's next-token row.
struct TokenCandidate {
  std::int32_t token = -1;
  float logprob = 0.0f;  // logit minus the row's log_norm
};

// The loaded model; filled once when the engine is built, constant afterwards.
struct ModelInfo {
  std::string id;            // the `model_id` given at load
  std::string arch;          // "qwen3_5" for the default device family, "mock" for the mock
  std::string display_name;  // human-readable name
  std::int32_t vocab_size = 0;     // token ids the model scores: 0 .. vocab_size - 1
  std::int32_t hidden_size = 0;    // width of the hidden state
  std::int32_t layers = 0;         // model layers
  std::int32_t context_max = 0;    // most tokens one sequence may hold (after the memory fit)
  std::int32_t max_sequences = 0;  // most sequences that can exist at once
  std::int64_t weight_bytes = 0;   // model weight bytes resident
  std::int64_t state_bytes = 0;    // sequence state of all slots (caches, recurrent state)
  std::vector<std::int32_t> end_tokens;  // ids that end a generation
};

// The compute device. The pipe protocol takes `name`, `memory_bytes`,
// `working_set_bytes` and `unified_memory` from it and derives its own
// backend, vendor and kind keys from the name.
struct DeviceInfo {
  std::string name;
  std::uint64_t memory_bytes = 0;       // physical memory of the machine
  std::uint64_t working_set_bytes = 0;  // memory the device may use
  bool unified_memory = true;           // the device shares memory with the processor
  std::string backend;
  std::string vendor;
  std::int64_t kind = 0;  // device kind code
};

// What a model load is asked for. The protocol fills it from `load` and
// `plan`; `kernels` comes from the command line only, and `hidden_states`,
// `taps`, `memory_cap` and `reserve_bytes` keep their defaults in this build.
struct LoadOptions {
  std::string model_dir;
  std::string model_id;  // reported back as ModelInfo::id
  std::string kernels;   // path of the compute kernel library
  std::string backend = "auto";  // "auto", empty or "metal": the device engine
  std::int32_t max_sequences = 12;
  std::int32_t context = 8192;      // tokens per sequence wanted
  std::int32_t min_context = 2048;  // lower bound the memory fit keeps for the context
  std::int32_t min_sequences = 4;   // lower bound the memory fit keeps for the sequences
  std::string drafter;  // empty: look beside the model; "none": no drafter; else a path
  std::int32_t draft_sequences = 6;  // sequences that may hold a draft slot at once
  std::function<void(float)> progress;  // load progress 0 .. 1; may be empty
  bool hidden_states = false;  // keep each sequence's last hidden state readable
  std::vector<std::int32_t> taps;  // layers whose activations stay readable
  std::int64_t expert_cache_bytes = 0;  // streamed-expert cache; 0: the planner decides
  std::uint64_t memory_cap = 0;  // non-zero: the working set is taken as at most this
  // Non-zero: the budget is the working set minus this reserve minus the
  // planner's scratch allowance; 0: three quarters of the working set minus
  // 500,000,000 bytes. The weights are then taken out of the budget.
  std::uint64_t reserve_bytes = 0;
};

// The memory planner's answer, written to the pipe protocol under these names.
struct MemoryPlan {
  std::uint64_t weight_bytes = 0;             // resident weight bytes
  std::uint64_t kv_bytes_per_token = 0;       // attention cache per token per sequence
  std::uint64_t recurrent_bytes_per_seq = 0;  // fixed recurrent state per sequence
  std::uint64_t total_bytes = 0;              // planned total
  bool fits = false;                          // the plan fits the budget
  std::string note;                           // one-line explanation
  std::uint64_t budget_bytes = 0;             // memory budget used
  std::uint64_t sequence_bytes = 0;           // per sequence at the planned context
  std::uint64_t drafter_state_bytes = 0;      // state of the drafter
  bool streams_experts = false;               // routed experts streamed from disk
  std::uint64_t expert_cache_bytes = 0;       // planned expert cache
  std::uint64_t expert_total_bytes = 0;       // all routed experts
};

// Cumulative counters since the engine was built; `stats()` returns a copy.
// One flat record of 42 values, each 64 bits wide: the doubles are seconds,
// every other field a signed count. The first ten and the decode and verify
// pass counts are read outside the engines (the protocol's `stats` reply, run
// results); the rest serve the engines' own reports. Fields marked "now" are
// gauges filled when the copy is made.
struct EngineStats {
  std::int64_t passes = 0;              // model passes (feeding, decoding, verification)
  std::int64_t rows = 0;                // rows processed by those passes
  std::int64_t tokens_fed = 0;          // prompt tokens fed
  std::int64_t tokens_sampled = 0;      // tokens returned by step operations
  double gpu_seconds = 0;               // device time of all passes
  double feed_seconds = 0;              // wall time in feed operations
  double step_seconds = 0;              // wall time in step operations
  std::int64_t peak_rows_per_pass = 0;  // largest row count of one pass
  std::int64_t drafted = 0;             // draft tokens proposed
  std::int64_t draft_kept = 0;          // draft tokens accepted
  std::int64_t feed_passes = 0;
  std::int64_t feed_rows = 0;
  std::int64_t decode_passes = 0;       // plain decoding passes
  std::int64_t decode_rows = 0;
  std::int64_t verify_passes = 0;       // draft-verification passes
  std::int64_t verify_rows = 0;
  double grammar_seconds = 0;           // choosing grammar-allowed candidates
  std::int64_t grammar_scans = 0;       // widened candidate scans (device engine)
  std::int64_t grammar_exact = 0;       // exact whole-vocabulary fallbacks (device engine)
  std::int64_t resume_calls = 0;
  std::int64_t resume_hits = 0;         // `resume` calls that reused a prefix
  std::int64_t resume_tokens = 0;       // tokens asked for by `resume`
  std::int64_t resume_reused = 0;       // tokens reused by `resume`
  std::int64_t retained_evicted = 0;    // retained sequences dropped to make room
  std::int64_t checkpoints_dropped = 0; // kept checkpoints dropped for the budget
  double checkpoint_seconds = 0;        // making and restoring checkpoints
  std::int64_t retained = 0;            // now: retained sequences
  std::int64_t checkpoints = 0;         // now: checkpoints of all sequences
  std::int64_t checkpoint_bytes = 0;    // now: checkpoint state held
  std::int64_t checkpoint_budget = 0;   // now: the checkpoint budget
  std::int64_t store_writes = 0;        // prefix-store files written
  std::int64_t store_bytes_written = 0;
  std::int64_t store_reads = 0;         // prefix-store files read
  std::int64_t store_bytes_read = 0;
  double store_seconds = 0;             // time on prefix-store files
  std::int64_t store_files = 0;         // now: files in the prefix store
  std::int64_t store_bytes = 0;         // now: bytes in the prefix store
  std::int64_t expert_hits = 0;         // streamed-expert cache hits (device engine only)
  std::int64_t expert_misses = 0;
  std::int64_t expert_bytes_read = 0;   // expert bytes read from the weight files
  double expert_read_seconds = 0;       // time reading experts
  std::int64_t expert_cache_size = 0;   // bytes of the expert cache (slots x slot size)
};
static_assert(sizeof(EngineStats) == 42 * 8, "EngineStats is 42 flat 64-bit fields");

// Size bounds for a picture after resizing, counted in blocks of the engine's
// picture factor squared. The lower bound counts as at least 1, the upper as
// at least the lower.
struct ImageOptions {
  std::int32_t max_blocks = 0;
  std::int32_t min_blocks = 0;
};

// An encoded picture.
struct ImageInfo {
  std::int32_t width = 0;           // the source picture
  std::int32_t height = 0;
  std::int32_t resized_width = 0;
  std::int32_t resized_height = 0;
  std::int32_t rows = 0;            // picture rows the model reads, one per block
  std::int32_t grid_height = 0;     // blocks down
  std::int32_t grid_width = 0;      // blocks across
  std::int32_t fed_rows = 0;        // rows + 2 (the opening and closing markers)
  double seconds = 0;               // encoding time where the engine measures it; else 0
};

// The abstract engine. Slots are listed in their fixed order; "required" slots
// are pure, "optional" ones have the base behaviour written beside them.
class Engine {
 public:
  // One feeding order: tokens to append to one sequence, in order.
  struct Feed {
    std::int32_t seq = -1;
    std::vector<std::int32_t> tokens;
  };

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Slots 0, 1. Releases every sequence and all model resources.
  virtual ~Engine();

  // --- The model ---------------------------------------------------------

  // Slot 2, required. Constant for the engine's life.
  virtual const ModelInfo& model() const = 0;
  // Slot 3, required. Constant for the engine's life.
  virtual const DeviceInfo& device() const = 0;
  // Slot 4, required. The model's tokenizer, owned by the engine.
  virtual const Tokenizer& tokenizer() const = 0;

  // --- Sequences ---------------------------------------------------------

  // Slot 5, required. A new empty sequence with a non-negative id, or -1 when
  // no slot can be had. When no slot is free and a retained sequence exists,
  // the least recently retained one is dropped first. Ids may come back after
  // `release` (the mock's are slot indices): never keep one past its release.
  virtual std::int32_t create() = 0;
  // Slot 6, required. A new sequence holding the same tokens and model state
  // as `seq`, independent afterwards; -1 when `seq` is unknown or no slot can
  // be had (same eviction rule as `create`).
  virtual std::int32_t fork(std::int32_t seq) = 0;
  // Slot 7, required. Frees the sequence and any draft slot it holds; unknown
  // ids are ignored.
  virtual void release(std::int32_t seq) = 0;
  // Slot 8, required. Tokens the sequence holds; 0 when unknown.
  virtual std::int32_t length(std::int32_t seq) const = 0;
  // Slot 9, required, dormant. Copies the sequence's ids into `out`; false
  // when unknown or when the engine no longer holds the complete list.
  virtual bool tokens(std::int32_t seq, std::vector<std::int32_t>& out) const = 0;
  // Slot 10, required. How many more sequences `create` could return: free
  // slots plus retained sequences it may evict.
  virtual std::int32_t free_sequences() const = 0;

  // --- Checkpoints -------------------------------------------------------

  // Slot 11, required. Records a restore point (model and sampling state) at
  // the current length; false when unknown (or, in the mock, when the
  // checkpoint budget leaves no room).
  virtual bool checkpoint(std::int32_t seq) = 0;
  // Slot 12, required. Shortens the sequence to `n` tokens. True at once when
  // `n` is the length; false when `n` is greater, when unknown, or when the
  // position cannot be restored (the device engine restores only to a
  // checkpoint recorded at exactly `n`).
  virtual bool truncate(std::int32_t seq, std::int32_t n) = 0;
  // Slot 13, required, dormant. Marks the latest checkpoint as kept (not
  // discarded when the next one is made).
  virtual bool keep_checkpoint(std::int32_t seq) = 0;
  // Slot 14, required, dormant. Checkpoint positions, oldest first; empty when
  // unknown.
  virtual std::vector<std::int32_t> checkpoints(std::int32_t seq) const = 0;
  // Slot 15, required, dormant. When `n` is at least the length, returns the
  // length unchanged; otherwise cuts back to the latest checkpoint at or
  // before `n` and returns its position; -1 when unknown or there is none.
  virtual std::int32_t truncate_nearest(std::int32_t seq, std::int32_t n) = 0;
  // Slot 16, required, dormant. Forgets the checkpoint at `pos`; false when
  // unknown or none there.
  virtual bool drop_checkpoint(std::int32_t seq, std::int32_t pos) = 0;

  // --- Retained sequences and the prefix store ---------------------------

  // Slot 17, required, dormant. Keeps the sequence's state after the caller
  // lets go of it, so that `resume` can reuse it.
  virtual void retain(std::int32_t seq) = 0;
  // Slot 18, required, dormant. A sequence already holding the longest
  // reusable prefix of `tokens` (from retained sequences or the prefix store),
  // or a new empty one with 0 reused: {id, tokens reused}; id -1 when none
  // can be had.
  virtual std::pair<std::int32_t, std::int32_t> resume(const std::vector<std::int32_t>& tokens) = 0;
  // Slot 19, required, dormant. Number of retained sequences.
  virtual std::int32_t retained() const = 0;
  // Slot 20, required, dormant. Drops every retained sequence.
  virtual void forget_retained() = 0;
  // Slot 21, required, dormant. Sets the checkpoint-state budget and drops
  // kept checkpoints until the state held fits; true when it then fits.
  virtual bool set_checkpoint_budget(std::uint64_t bytes) = 0;
  // Slot 22, required, dormant. Opens an on-disk store of prompt prefixes in
  // `dir` with a byte budget; `key` is null or 32 bytes that seal the files.
  virtual bool open_prefix_store(const std::string& dir, std::uint64_t budget_bytes,
                                 const std::uint8_t* key) = 0;
  // Slot 23, required, dormant. Writes the sequence's state to the store.
  virtual bool store_prefix(std::int32_t seq) = 0;

  // --- Feeding -----------------------------------------------------------

  // Slot 24, required. Appends each order's tokens to its sequence, batching
  // all sequences into shared passes; orders with no tokens are skipped. True
  // when every token was consumed; false when interrupted, in which case each
  // sequence may have consumed a prefix of its tokens (`length` tells).
  // Throws for an unknown sequence and for a sequence that would exceed
  // `context_max`.
  virtual bool feed(const std::vector<Feed>& feeds) = 0;

  // --- Pictures (all dormant) ----------------------------------------------

  // Slot 25, required. Whether the model can read pictures.
  virtual bool has_vision() const = 0;
  // Slot 26, required. Encodes a picture; returns its id. Throws when the
  // model has no vision part or the picture is unusable.
  virtual std::int32_t encode_image(const RgbImage& image, const ImageOptions& options) = 0;
  // Slot 27, required. False when the id is unknown.
  virtual bool image_info(std::int32_t id, ImageInfo& out) const = 0;
  // Slot 28, required. Copies the encoded rows as floats; false when unknown.
  virtual bool image_features(std::int32_t id, std::vector<float>& out) const = 0;
  // Slot 29, required. Forgets an encoded picture.
  virtual void release_image(std::int32_t id) = 0;
  // Slot 30, optional. Bytes held by the vision part: {weights, converted
  // working copies}. Base: {0, 0}.
  virtual std::pair<std::uint64_t, std::uint64_t> vision_memory() const;
  // Slot 31, optional. Frees the vision part's memory. Base: nothing.
  virtual void release_vision();
  // Slot 32, required. Appends an encoded picture's rows to the sequence;
  // false when interrupted. Its only caller is `feed_with_images`.
  virtual bool feed_image(std::int32_t seq, std::int32_t id) = 0;
  // Slot 33, required. Most rows one feeding pass processes, for callers'
  // cost estimates.
  virtual std::int32_t feed_rows() const = 0;

  // --- Decoding ----------------------------------------------------------

  // Slot 34, required. One token per request, in request order, all sequences
  // in shared passes; each token is appended to its sequence. Empty when
  // interrupted. Throws for an unknown sequence, a sequence with nothing fed
  // or already at `context_max`, and a forced token the grammar refuses.
  virtual std::vector<TokenEvent> step(const std::vector<StepRequest>& requests) = 0;
  // Slot 35, optional. Draws the next token and lets `drafts` (at most 7,
  // fewer near `context_max`) add further tokens in the same pass; the drawn
  // token first, then the added ones, all appended. Base: `step` of the single
  // request {seq, sampling, 0}; the drafts are ignored.
  virtual std::vector<TokenEvent> step_draft(std::int32_t seq, const Sampling& sampling,
                                             const std::vector<std::int32_t>& drafts);
  // Slot 36, required. Whether the sequence holds a draft slot and the model
  // has a drafter; false when unknown.
  virtual bool can_speculate(std::int32_t seq) const = 0;
  // Slot 37, required. As `fork`; the new sequence also takes a draft slot
  // when one is free.
  virtual std::int32_t fork_speculative(std::int32_t seq) = 0;
  // Slot 38, optional. One or more tokens for one sequence: drafted tokens
  // verified by the model plus the model's own next one. Base: `step` of the
  // single request {seq, sampling, 0}.
  virtual std::vector<TokenEvent> step_speculative(std::int32_t seq, const Sampling& sampling);
  // Slot 39, required. The same for many sequences: one list per request, in
  // request order, each at most `max_tokens` long when that is set; empty
  // when interrupted.
  virtual std::vector<std::vector<TokenEvent>> step_speculative(
      const std::vector<StepRequest>& requests) = 0;
  // Slot 40, required. Takes back the last `n` tokens of the sequence's latest
  // speculative step; valid only right after that step. `n` = 0 is true at
  // once; false when unknown or no longer possible.
  virtual bool unstep(std::int32_t seq, std::int32_t n) = 0;
  // Slot 41, required. Returns the sequence's draft slot; the sequence stays.
  virtual void end_speculation(std::int32_t seq) = 0;

  // --- Reading the next-token row ------------------------------------------

  // Slot 42, required. The token's raw logit in the sequence's next-token row.
  // For a token outside the vocabulary a value far below every real logit
  // (negative infinity on the device engine, also for an unknown sequence;
  // -1e9 in the mock).
  virtual float logit(std::int32_t seq, std::int32_t token) const = 0;
  // Slot 43, required, dormant. At most `k` candidates, best logprob first,
  // equal scores by lower id; empty when k <= 0, unknown, or nothing fed.
  virtual std::vector<TokenCandidate> candidates(std::int32_t seq, std::int32_t k) const = 0;
  // Slot 44, required, dormant. Copies the last hidden state (`hidden_size`
  // floats); false when unknown, not kept or not available.
  virtual bool hidden_state(std::int32_t seq, std::vector<float>& out) const = 0;
  // Slot 45, required, dormant. The same for one tapped layer.
  virtual bool tap_state(std::int32_t seq, std::int32_t tap, std::vector<float>& out) const = 0;

  // --- Control -------------------------------------------------------------

  // Slot 46, required. Sets the interrupt flag. The only slots callable from
  // any thread are this one and `clear_interrupt`.
  virtual void interrupt() = 0;
  // Slot 47, required. Clears the interrupt flag.
  virtual void clear_interrupt() = 0;
  // Slot 48, required. A copy of the counters, gauges filled in.
  virtual EngineStats stats() const = 0;
  // Slot 49, required. Reseeds the engine's random generator (the mock: 0
  // means its configured seed).
  virtual void reseed(std::uint64_t seed) = 0;

  // --- Helpers built on the slots ------------------------------------------

  // Feeds one sequence: slot 24 with the single order {seq, tokens}.
  bool feed(std::int32_t seq, const std::vector<std::int32_t>& tokens);

  // Log-probabilities of `labels` renormalised over the label set alone, in
  // label order, from `logit` (slot 42). Empty labels give an empty result; a
  // label listed twice counts twice; labels whose logits are all negative
  // infinity give NaN for every label.
  std::vector<float> label_logprobs(std::int32_t seq, const std::vector<std::int32_t>& labels) const;

  // Feeds a prompt holding picture placeholders: each exact run of the tokens
  // "<|vision_start|>" "<|image_pad|>" "<|vision_end|>" is replaced by the next
  // picture of `images` (ids from `encode_image`), fed with `feed_image`; the
  // text between runs goes through `feed`. The placeholder tokens themselves
  // are never fed. False as soon as a feed is interrupted. Throws
  // "feed_with_images: more picture placeholders than pictures" and
  // "feed_with_images: more pictures than placeholders in the prompt"; errors
  // of the slots pass through.
  bool feed_with_images(std::int32_t seq, const std::vector<std::int32_t>& tokens,
                        const std::vector<std::int32_t>& images);

 protected:
  Engine() = default;
};

// Whether speculative decoding may draft trees instead of single chains.
// Process-wide and always true: a flag set on first use and never changed.
bool tree_drafts();

}  // namespace kelvo
