// mock_engine.h: the mock engine, an `Engine` whose model is a script.
//
// The mock lets the whole engine process run without a device or weights. It
// behaves like a real engine in everything a caller can see (sequence slots
// and eviction, checkpoints under a byte budget, retained sequences and
// `resume`, grammar-constrained sampling, speculative steps and `unstep`,
// statistics, simulated device time) while its logits come from a hash of the
// sequence and its script's wish for the next text:
//
//   auto engine = make_mock_engine(R"({"max_sequences": 4})", nullptr);
//   std::int32_t s = engine->create();
//   engine->feed(s, engine->tokenizer().encode("<|im_start|>assistant\n", true));
//   Sampling greedy;
//   greedy.temperature = 0;
//   engine->step({{s, greedy}});   // the first token of the reply
//
// It is deterministic: the same options, script and calls give the same
// tokens. A sequence is plain data (its tokens and the text they spell), so
// any length can be restored.
//
// Slots. The sequence id is the slot index. A slot is empty, live or retained:
//
//   empty --create/fork/resume--> live --retain--> retained --resume--> live
//   live --release--> empty        retained --eviction/forget_retained--> empty
//
//   transition                 by
//   empty -> live              create, fork, fork_speculative, resume
//   live -> empty              release
//   live -> retained           retain (its plain checkpoints become kept)
//   retained -> live           resume, when it reuses that sequence itself
//   retained -> empty          eviction, forget_retained
//
// A resume that matches only a checkpoint while a slot is empty copies the
// retained sequence into a new live slot and leaves it retained.
// `invariants_hold` checks the invariants below in tests.
//
// Only live ids are valid; most operations throw "mock: bad sequence" for any
// other id (the device engine answers 0, -1 or false instead). The `clock`
// stamp counter orders retained sequences and kept checkpoints from least to
// most recently used; it only grows.
//
// Checkpoints. A checkpoint is plain (made by `checkpoint`; at most one plain
// checkpoint that is not also kept exists per sequence, the newest), kept
// (made by `keep_checkpoint`, or turned kept by `retain`), or both. Every
// checkpoint is charged `checkpoint_bytes` against the budget; `make_room`
// drops the least recently used kept checkpoints (of retained sequences
// first) to fit, and a sequence holds at most 16 kept-only checkpoints.
//
// Pacing. With `sim_t1_ms` > 0 every batched operation waits, when it ends,
// for the simulated device time of its passes (formulas in mock_engine.cpp);
// otherwise `latency_ms` gives every step a least duration. `feed_us_per_token`
// pauses feeding before each block of 64 tokens. Time comes from a
// `PaceClock`, the steady clock unless a test installs its own.
//
// Prefix store and pictures (mock_prefix_store.cpp, mock_pictures.cpp). A
// stored prefix is a one-line record file of token ids (mock_prefix_store.h);
// `resume` reuses stored prefixes as it reuses retained sequences. A picture
// is a size plan and a hash of its pixels; it is fed as marker tokens.
//
// Threads: one thread drives the engine; only `interrupt` and
// `clear_interrupt` may come from another (the flag is one atomic value, read
// at every pacing slice, every 64th fed token when per-token pacing is on, in
// the latency wait and at the start of `step`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/engine.h"
#include "engine/base/grammar_state.h"
#include "engine/mock/mock_options.h"
#include "engine/mock/mock_prefix_store.h"
#include "engine/mock/mock_script.h"
#include "engine/mock/mock_tokenizer.h"

namespace kelvo {

// A new mock engine from the options text (empty counts as "{}"; text that is
// not JSON gives every default) and a script; an empty script is replaced by
// `make_reply_script` of the same text. Never fails.
std::unique_ptr<Engine> make_mock_engine(std::string_view options_text,
                                         std::shared_ptr<const MockScript> script);

namespace mock {

// Inspection for tests; each looks at `engine` only when it is a MockEngine
// and answers empty or 0 for any other engine.
std::vector<std::string> fed_texts(const Engine& engine);  // decoded feeds (`record_feeds`)
std::int32_t unstepped(const Engine& engine);              // tokens taken back by `unstep`
// (slot id, tokens) of every live sequence, in slot order.
std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> sequences(const Engine& engine);

// Where pacing reads the time and sleeps. The engine calls it from its
// driving thread only.
class PaceClock {
 public:
  virtual ~PaceClock();
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The steady clock and real sleeps.
std::shared_ptr<PaceClock> steady_pace_clock();

// Simulated device milliseconds of one call (0 unless `sim_t1_ms` > 0).
// A feed of orders given as (sequence length before, tokens); the feed rows
// are split into passes of `feed_rows`.
double feed_cost_ms(const MockOptions& o,
                    const std::vector<std::pair<std::int32_t, std::int32_t>>& orders);
// A step of `requests` sequences of mean length `mean_length`, in passes of 8.
double step_cost_ms(const MockOptions& o, std::int32_t requests, double mean_length);
// One speculative call, whatever its requests and iterations.
double speculative_cost_ms(const MockOptions& o, double mean_length);

// One step of the mock's xorshift generator (13, 7, 17; 64-bit shifts, bits
// shifted out are lost). Sampling, stand-in states and picture features all
// draw from it: never change it.
inline std::uint64_t xorshift(std::uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// Internal to engine/mock: callers hold it as an `Engine` from
// `make_mock_engine`. Thread-compatible, see the file comment.
class MockEngine final : public Engine {
 public:
  MockEngine(const MockOptions& options, std::shared_ptr<const MockScript> script);
  ~MockEngine() override;

  const ModelInfo& model() const override { return model_; }
  const DeviceInfo& device() const override { return device_; }
  const Tokenizer& tokenizer() const override { return tokenizer_; }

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
  bool drop_checkpoint(std::int32_t seq, std::int32_t pos) override;

  void retain(std::int32_t seq) override;
  std::pair<std::int32_t, std::int32_t> resume(const std::vector<std::int32_t>& tokens) override;
  std::int32_t retained() const override;
  void forget_retained() override;
  bool set_checkpoint_budget(std::uint64_t bytes) override;
  bool open_prefix_store(const std::string& dir, std::uint64_t budget_bytes,
                         const std::uint8_t* key) override;
  bool store_prefix(std::int32_t seq) override;

  using Engine::feed;
  bool feed(const std::vector<Feed>& feeds) override;

  bool has_vision() const override;
  std::int32_t encode_image(const RgbImage& image, const ImageOptions& options) override;
  bool image_info(std::int32_t id, ImageInfo& out) const override;
  bool image_features(std::int32_t id, std::vector<float>& out) const override;
  void release_image(std::int32_t id) override;
  bool feed_image(std::int32_t seq, std::int32_t id) override;
  std::int32_t feed_rows() const override { return opts_.feed_rows; }

  std::vector<TokenEvent> step(const std::vector<StepRequest>& requests) override;
  bool can_speculate(std::int32_t seq) const override;
  std::int32_t fork_speculative(std::int32_t seq) override;
  using Engine::step_speculative;
  std::vector<std::vector<TokenEvent>> step_speculative(
      const std::vector<StepRequest>& requests) override;
  bool unstep(std::int32_t seq, std::int32_t n) override;
  void end_speculation(std::int32_t seq) override;

  float logit(std::int32_t seq, std::int32_t token) const override;
  std::vector<TokenCandidate> candidates(std::int32_t seq, std::int32_t k) const override;
  bool hidden_state(std::int32_t seq, std::vector<float>& out) const override;
  bool tap_state(std::int32_t seq, std::int32_t tap, std::vector<float>& out) const override;

  void interrupt() override { interrupted_.store(true, std::memory_order_release); }
  void clear_interrupt() override { interrupted_.store(false, std::memory_order_release); }
  EngineStats stats() const override;
  void reseed(std::uint64_t seed) override;

  // Replaces the clock of every later pacing wait, sleep and time measure.
  void set_clock(std::shared_ptr<PaceClock> clock);

  // The debug checker of the slot and checkpoint invariants: every checkpoint
  // lies within its sequence, in position order, at most one of them plain
  // and none plain in a retained sequence; each text spells its tokens; no
  // more draft slots are held than allowed; the generator is never 0.
  bool invariants_hold() const;

  const std::vector<std::string>& fed() const { return fed_; }
  std::int32_t unstepped_count() const { return unstepped_; }
  std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>> live_sequences() const;

 private:
  struct Ckpt {
    std::int32_t pos = 0;     // sequence length at the checkpoint
    bool plain = false;       // made by `checkpoint`
    bool kept = false;        // made by `keep_checkpoint` or turned kept by `retain`
    std::uint64_t stamp = 0;  // `clock_` at its last use
  };
  struct Seq {
    std::vector<std::int32_t> tokens;
    std::string text;                 // raw pieces of `tokens`: what the script reads
    std::set<std::int32_t> presence;  // tokens sampled by `step` (not fed ones)
    std::vector<Ckpt> ckpts;          // by `pos`, ascending
    std::int32_t picture_at = -1;     // length when its first picture was fed; -1: none
    bool retained = false;
    std::uint64_t stamp = 0;  // `clock_` at the last retain or reuse
    bool draft_slot = false;
    GrammarTrack grammar;
  };
  // One valid record file of the prefix store.
  struct Stored {
    std::string path;
    std::vector<std::int32_t> tokens;     // the stored prefix
    std::vector<std::int32_t> positions;  // restore positions within `tokens`, as stored
    std::uint64_t bytes = 0;              // the file's size
    std::uint64_t used = 0;  // `store_clock_` at its last write or reuse; 0 when found by opening
  };
  // A registered picture: what `image_info` reports and the hash of its pixels.
  struct Picture {
    ImageInfo info;
    std::uint64_t hash = 0;  // script hash of the pixel bytes
  };
  // The latest speculative step of one request.
  struct Last {
    std::int32_t seq = -1;
    std::int32_t base = 0;               // length before that call's tokens
    std::vector<std::int32_t> tokens;    // the tokens it appended
    std::set<std::int32_t> presence;     // `presence` before the call
  };
  // One pacing scope: its end, on success or error, waits until `start` plus
  // the simulated `ms` unless the engine is interrupted.
  class Pace {
   public:
    explicit Pace(MockEngine& engine);
    ~Pace();
    Pace(const Pace&) = delete;
    Pace& operator=(const Pace&) = delete;
    std::chrono::steady_clock::time_point start;
    double ms = 0;

   private:
    MockEngine& engine_;
  };

  // --- Slots (mock_engine.cpp) ---
  bool valid(std::int32_t seq) const;
  Seq& live(std::int32_t seq);  // throws "mock: bad sequence"
  const Seq& live(std::int32_t seq) const;
  Seq* occupied(std::int32_t seq) const;  // live or retained; null for an empty slot or bad id
  std::int32_t take_slot();  // lowest empty slot, else evicts the oldest retained; -1 when none
  void give_draft_slot(Seq& s, std::int32_t exclude);
  std::uint64_t tick() { return ++clock_; }
  void cut(Seq& s, std::int32_t n);
  bool make_room(std::uint64_t bytes);
  std::size_t checkpoint_count() const;
  bool interrupted() const { return interrupted_.load(std::memory_order_acquire); }
  void pace_wait(const Pace& pace);
  // Waits until `start` + `latency_ms`; false as soon as the engine is interrupted.
  bool latency_wait(std::chrono::steady_clock::time_point start);
  const GrammarVocab& grammar_vocab() const;

  // --- Prefix store (mock_prefix_store.cpp) ---
  PrefixRecordCheck store_check() const;
  bool load_stored(const std::string& path, Stored& out) const;  // false: not a valid record
  void trim_store(bool protect_newest);
  // The stored part of `resume`: true with {id, reused} when an entry beats
  // `best` tokens and a sequence could be made for it.
  bool resume_stored(const std::vector<std::int32_t>& want, std::int32_t best,
                     std::pair<std::int32_t, std::int32_t>& out);

  // --- Sampling (mock_sampling.cpp) ---
  void logits_for(const Seq& s, std::vector<float>& out) const;
  std::int32_t choose(const Seq& s, const Sampling& sampling, const std::vector<float>& logits);
  std::int32_t sample(const Seq& s, const Sampling& sampling, const std::vector<float>& logits,
                      const std::vector<std::int32_t>& candidates);
  bool stand_in(std::int32_t seq, std::string_view name, std::vector<float>& out) const;

  MockOptions opts_;
  std::shared_ptr<const MockScript> script_;
  MockTokenizer tokenizer_;
  ModelInfo model_;
  DeviceInfo device_;
  // Slots are made on first use, up to `slot_count_`: an id below
  // `slot_count_` but at or beyond the vector's end is an empty slot.
  std::int32_t slot_count_ = 0;
  std::vector<std::unique_ptr<Seq>> slots_;
  std::uint64_t clock_ = 0;
  std::uint64_t budget_ = 0;
  std::atomic<bool> interrupted_{false};
  EngineStats stats_;
  std::uint64_t rng_ = 1;
  std::vector<std::string> fed_;
  std::vector<Last> last_;
  std::int32_t unstepped_ = 0;
  bool in_speculation_ = false;
  mutable std::unique_ptr<GrammarVocab> grammar_vocab_;  // built on first need
  std::shared_ptr<PaceClock> clock_source_;
  // The prefix store: off while `store_dir_` is empty.
  std::string store_dir_;
  std::uint64_t store_budget_ = 0;   // bytes; 0: no limit
  std::uint64_t store_key_tag_ = 0;  // 0: no key
  std::uint64_t store_clock_ = 0;    // use stamps of `stored_`; only grows
  std::vector<Stored> stored_;       // in load and write order
  std::unordered_map<std::int32_t, Picture> pictures_;
  std::int32_t next_picture_ = 1;    // picture ids only grow
};

}  // namespace mock
}  // namespace kelvo
