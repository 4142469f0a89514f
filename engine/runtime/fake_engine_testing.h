// fake_engine_testing.h: a scripted engine and a table tokenizer for tests of
// the deliberation core (test code only; the benchmarks use it as their
// zero-cost engine).
//
//   FakeTokenizer tok({"a", "b", "<|im_end|>", ...});   // id = index, bytes = text
//   FakeEngine fake(tok);
//   fake.max_sequences = 3;                             // `create` gives -1 beyond
//   fake.full = true;                                   // ... or always
//   std::int32_t s = fake.create();
//   fake.script(s, {1, 2, 3});                          // the next tokens drawn for s
//   fake.faults[2] = {FakeEngine::Fault::kThrow, "boom"};  // the 2nd driving call throws
//   ...
//   EXPECT_EQ(fake.live(), (std::set<std::int32_t>{s})); // nothing leaked
//   EXPECT_TRUE(fake.errors.empty());                    // no double release, no misuse
//
// Driving calls are `feed`, `step`, `step_draft` and both `step_speculative`;
// they are numbered from 1 in `calls`. Before each, `on_call` runs (a test can
// request a stop there, as the reader thread would), then the fault of that
// number, if any: kThrow throws std::runtime_error with the message; kInterrupt
// sets the interrupt flag (a feed then takes `take` tokens of each order
// first). While the flag is set, feeds return false and steps return empty, as
// the device engine does. With `block_at` a driving call waits until another
// thread interrupts the engine (for thread tests).
//
// Tokens are drawn from the sequence's script, then from `filler`. A
// speculating sequence (`fork_speculative` while `speculative_forks`, or
// `create` while `speculative_creates`) returns the next `spec_sizes` entry
// (default `spec_len`) tokens per speculative step, others one. `step_draft`
// accepts draft tokens while they equal the script's next tokens. `unstep`
// works right after a speculative or draft step of that sequence, for at most
// the tokens that step returned, unless `unstep_ok` is false.
//
// Misuse is recorded in `errors`: releasing an id that is not live (twice, or
// never made), an unknown sequence in any operation (which also throws, like
// the engines), a non-zero `max_tokens` (unless `strategies` is set).
//
// Opt-in for the reasoning strategies (the defaults above stay as they are):
//   fake.strategies = true;   // honour `forced` and `max_tokens`, answer
//                             // `candidates`, count `stats`
//   fake.reply = [&](const std::vector<std::int32_t>& held) { ... };
// With `strategies`, a speculative request with a forced token returns that
// one token and it takes the place of the script's next token (which is
// dropped); `max_tokens` bounds the tokens a request returns; `candidates`
// gives the token the sequence would draw next (script, else `filler`) first,
// then the ids of its `set_logit` values, highest first. `reply`, when set,
// scripts a sequence from the tokens it holds: after every feed that reaches
// it and when it is forked, its script becomes the reply's, and `logit` reads
// the reply's logits for the tokens it holds now (ids it does not name fall
// back to `set_logit`). So forks made inside a strategy get their own answers.
// `stuck` sequences refuse every `truncate` that changes their length.
// `new_scripts` hands one script to each sequence `create` or a fork makes,
// in the order they are made (after `reply`), while any are left.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/base/engine.h"
#include "engine/base/tokenizer.h"

namespace kelvo::runtime {

// A vocabulary given as a table: id i is the bytes `pieces[i]`. The pieces
// "<|im_start|>", "<|im_end|>", "<|endoftext|>", "<think>" and "</think>" set
// the special ids and are control tokens; `encode` matches them only with
// `special` set. Encoding is greedy longest match; bytes no piece covers are
// dropped.
class FakeTokenizer final : public Tokenizer {
 public:
  explicit FakeTokenizer(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const auto id = static_cast<std::int32_t>(i);
      ids_.emplace(pieces_[i], id);
      max_len_ = std::max(max_len_, pieces_[i].size());
      const std::string& p = pieces_[i];
      if (p == "<|im_start|>") im_start = id;
      if (p == "<|im_end|>") im_end = id;
      if (p == "<|endoftext|>") end_of_text = id;
      if (p == "<think>") think_open = id;
      if (p == "</think>") think_close = id;
    }
  }

  std::vector<std::int32_t> encode(std::string_view text, bool special) const override {
    std::vector<std::int32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t best = 0;
      std::int32_t id = -1;
      for (std::size_t n = std::min(max_len_, text.size() - i); n > 0; --n) {
        auto it = ids_.find(std::string(text.substr(i, n)));
        if (it == ids_.end() || (!special && is_control(it->second))) continue;
        best = n;
        id = it->second;
        break;
      }
      if (id < 0) {
        ++i;  // no piece: dropped
        continue;
      }
      out.push_back(id);
      i += best;
    }
    return out;
  }
  std::string decode(const std::vector<std::int32_t>& ids) const override {
    std::string out;
    for (std::int32_t id : ids) out += token_bytes(id);
    return out;
  }
  std::string token_bytes(std::int32_t id) const override {
    return id >= 0 && id < vocab_size() ? pieces_[std::size_t(id)] : std::string();
  }
  std::int32_t piece_to_id(std::string_view piece) const override { return single_token(piece); }
  std::int32_t single_token(std::string_view text) const override {
    auto it = ids_.find(std::string(text));
    return it == ids_.end() ? -1 : it->second;
  }
  std::int32_t vocab_size() const override { return static_cast<std::int32_t>(pieces_.size()); }
  bool is_control(std::int32_t id) const override {
    return id >= 0 && (id == im_start || id == im_end || id == end_of_text || id == think_open ||
                       id == think_close);
  }

 private:
  std::vector<std::string> pieces_;
  std::unordered_map<std::string, std::int32_t> ids_;
  std::size_t max_len_ = 0;
};

class FakeEngine final : public Engine {
 public:
  struct Fault {
    enum Kind { kInterrupt, kThrow };
    Kind kind = kInterrupt;
    std::string message;    // kThrow: the exception's message
    std::int32_t take = 0;  // kInterrupt on a feed: tokens each order takes first
  };

  // One driving call as the engine saw it.
  struct Call {
    std::string kind;  // "feed", "step", "step_speculative", "step_speculative1", "step_draft"
    std::vector<std::int32_t> seqs;
    std::vector<Sampling> sampling;      // steps: the requests' sampling, in order
    std::vector<std::int32_t> drafts;    // step_draft: the draft tokens
    bool interrupted = false;            // returned false / empty
    bool threw = false;                  // a kThrow fault
    std::vector<std::int32_t> max_tokens;  // steps: the requests' bounds, in order
    std::vector<std::vector<std::int32_t>> fed;  // feeds: each order's tokens, in order
  };

  explicit FakeEngine(const Tokenizer& tokenizer, std::int32_t context_max = 4096)
      : tokenizer_(tokenizer) {
    info.id = "fake";
    info.arch = "fake";
    info.vocab_size = tokenizer.vocab_size();
    info.context_max = context_max;
    device_.name = "fake";
  }
  using Engine::feed;
  using Engine::step_speculative;

  // --- Configuration (set by the test) -------------------------------------
  ModelInfo info;
  std::int32_t max_sequences = 8;
  std::int32_t rows = 64;  // feed_rows
  bool speculative_creates = false;
  bool speculative_forks = true;
  std::int32_t spec_len = 3;
  std::int32_t filler = 0;  // drawn when a sequence's script is empty
  bool unstep_ok = true;
  bool record = true;  // keep `log`
  bool full = false;   // `create` and the forks give -1 whatever the count
  // `checkpoint` succeeds and `truncate` cuts back to any length it holds.
  bool cuts = false;
  std::map<int, Fault> faults;
  std::function<void(int)> on_call;
  int block_at = 0;  // 0: never
  std::function<void()> on_interrupt;  // runs in `interrupt`, on the caller's thread
  bool strategies = false;             // see the file comment
  struct Reply {
    std::vector<std::int32_t> script;         // the tokens the sequence draws next
    std::map<std::int32_t, float> logits;     // its next-position logits
  };
  std::function<Reply(const std::vector<std::int32_t>& held)> reply;
  std::set<std::int32_t> stuck;
  std::deque<std::vector<std::int32_t>> new_scripts;

  void script(std::int32_t seq, std::vector<std::int32_t> tokens) {
    Seq& s = get(seq);
    s.script.insert(s.script.end(), tokens.begin(), tokens.end());
  }
  void spec_sizes(std::int32_t seq, std::vector<std::int32_t> sizes) {
    Seq& s = get(seq);
    s.spec_sizes.insert(s.spec_sizes.end(), sizes.begin(), sizes.end());
  }
  void set_logit(std::int32_t seq, std::int32_t token, float value) { logits_[{seq, token}] = value; }
  void set_speculative(std::int32_t seq, bool on) { get(seq).speculative = on; }
  // Makes `length` of the sequence `n` without feeding (a prompt that fills
  // the context).
  void set_length(std::int32_t seq, std::int32_t n) { get(seq).tokens.assign(std::size_t(n), filler); }

  // --- Observation ---------------------------------------------------------
  int calls = 0;
  std::vector<Call> log;
  std::vector<std::string> errors;
  std::vector<std::pair<std::int32_t, std::int32_t>> unsteps;  // (seq, n) asked
  int creates = 0, forks = 0, spec_forks = 0, releases = 0;

  std::set<std::int32_t> live() const {
    std::set<std::int32_t> out;
    for (const auto& [id, s] : seqs_) out.insert(id);
    return out;
  }
  const std::vector<std::int32_t>& held(std::int32_t seq) const {
    static const std::vector<std::int32_t> none;
    auto it = seqs_.find(seq);
    return it == seqs_.end() ? none : it->second.tokens;
  }
  bool interrupted() const { return interrupt_.load(); }

  // --- Engine ----------------------------------------------------------------
  const ModelInfo& model() const override { return info; }
  const DeviceInfo& device() const override { return device_; }
  const Tokenizer& tokenizer() const override { return tokenizer_; }

  std::int32_t create() override {
    ++creates;
    std::int32_t id = make();
    if (id >= 0) seqs_[id].speculative = speculative_creates;
    if (id >= 0) take_new_script(id);
    return id;
  }
  std::int32_t fork(std::int32_t seq) override {
    ++forks;
    return fork_of(seq, false);
  }
  std::int32_t fork_speculative(std::int32_t seq) override {
    ++spec_forks;
    return fork_of(seq, speculative_forks);
  }
  void release(std::int32_t seq) override {
    ++releases;
    if (seqs_.erase(seq) == 0) errors.push_back("release of a sequence not held: " + std::to_string(seq));
  }
  std::int32_t length(std::int32_t seq) const override {
    auto it = seqs_.find(seq);
    return it == seqs_.end() ? 0 : static_cast<std::int32_t>(it->second.tokens.size());
  }
  bool tokens(std::int32_t seq, std::vector<std::int32_t>& out) const override {
    auto it = seqs_.find(seq);
    if (it == seqs_.end()) return false;
    out = it->second.tokens;
    return true;
  }
  std::int32_t free_sequences() const override {
    return std::max(0, max_sequences - static_cast<std::int32_t>(seqs_.size()));
  }

  bool checkpoint(std::int32_t) override { return cuts; }
  bool truncate(std::int32_t seq, std::int32_t n) override {
    if (length(seq) == n) return true;
    if (!cuts || n < 0 || n > length(seq) || stuck.count(seq)) return false;
    get(seq).tokens.resize(std::size_t(n));
    return true;
  }
  bool keep_checkpoint(std::int32_t) override { return false; }
  std::vector<std::int32_t> checkpoints(std::int32_t) const override { return {}; }
  std::int32_t truncate_nearest(std::int32_t, std::int32_t) override { return -1; }
  bool drop_checkpoint(std::int32_t, std::int32_t) override { return false; }
  void retain(std::int32_t seq) override { release(seq); }
  std::pair<std::int32_t, std::int32_t> resume(const std::vector<std::int32_t>&) override {
    return {create(), 0};
  }
  std::int32_t retained() const override { return 0; }
  void forget_retained() override {}
  bool set_checkpoint_budget(std::uint64_t) override { return true; }
  bool open_prefix_store(const std::string&, std::uint64_t, const std::uint8_t*) override {
    return false;
  }
  bool store_prefix(std::int32_t) override { return false; }

  bool feed(const std::vector<Feed>& feeds) override {
    Call* c = note("feed");
    for (const Feed& f : feeds) {
      Seq& s = get(f.seq);
      if (s.tokens.size() + f.tokens.size() > std::size_t(info.context_max)) {
        throw std::runtime_error("fake: feed exceeds the context");
      }
      s.last_step = 0;
      if (c) c->seqs.push_back(f.seq);
      if (c) c->fed.push_back(f.tokens);
    }
    const Fault* fault = begin_call(c);
    if (interrupt_.load()) {
      const std::int32_t take = fault && fault->kind == Fault::kInterrupt ? fault->take : 0;
      for (const Feed& f : feeds) {
        Seq& s = get(f.seq);
        const std::size_t n = std::min(f.tokens.size(), std::size_t(std::max(take, 0)));
        s.tokens.insert(s.tokens.end(), f.tokens.begin(), f.tokens.begin() + std::ptrdiff_t(n));
      }
      if (c) c->interrupted = true;
      return false;
    }
    std::int64_t fed = 0;
    for (const Feed& f : feeds) {
      Seq& s = get(f.seq);
      s.tokens.insert(s.tokens.end(), f.tokens.begin(), f.tokens.end());
      fed += static_cast<std::int64_t>(f.tokens.size());
      if (reply) rescript(s);
    }
    if (fed > 0) {
      ++counts_.passes;
      ++counts_.feed_passes;
      counts_.rows += fed;
      counts_.feed_rows += fed;
      counts_.tokens_fed += fed;
      counts_.peak_rows_per_pass = std::max(counts_.peak_rows_per_pass, fed);
    }
    return true;
  }

  bool has_vision() const override { return false; }
  std::int32_t encode_image(const RgbImage&, const ImageOptions&) override {
    throw std::runtime_error("fake: no vision");
  }
  bool image_info(std::int32_t, ImageInfo&) const override { return false; }
  bool image_features(std::int32_t, std::vector<float>&) const override { return false; }
  void release_image(std::int32_t) override {}
  bool feed_image(std::int32_t, std::int32_t) override { return false; }
  std::int32_t feed_rows() const override { return rows; }

  std::vector<TokenEvent> step(const std::vector<StepRequest>& requests) override {
    Call* c = note("step");
    check(requests, c);
    begin_call(c);
    if (interrupt_.load()) return mark_interrupted(c), std::vector<TokenEvent>{};
    std::vector<TokenEvent> out;
    for (const StepRequest& r : requests) out.push_back(draw(get(r.seq), r.seq));
    for (const StepRequest& r : requests) get(r.seq).last_step = 0;
    return out;
  }
  std::vector<TokenEvent> step_draft(std::int32_t seq, const Sampling& sampling,
                                     const std::vector<std::int32_t>& drafts) override {
    Call* c = note("step_draft");
    check({StepRequest{seq, sampling, 0}}, c);
    begin_call(c);
    if (c) c->drafts = drafts;
    if (interrupt_.load()) return mark_interrupted(c), std::vector<TokenEvent>{};
    Seq& s = get(seq);
    std::vector<TokenEvent> out = {draw(s, seq)};
    for (std::int32_t d : drafts) {
      if (s.script.empty() || s.script.front() != d) break;
      out.push_back(draw(s, seq));
    }
    s.last_step = static_cast<std::int32_t>(out.size());
    return out;
  }
  bool can_speculate(std::int32_t seq) const override {
    auto it = seqs_.find(seq);
    return it != seqs_.end() && it->second.speculative;
  }
  std::vector<TokenEvent> step_speculative(std::int32_t seq, const Sampling& sampling) override {
    Call* c = note("step_speculative1");
    check({StepRequest{seq, sampling, 0}}, c);
    begin_call(c);
    if (interrupt_.load()) return mark_interrupted(c), std::vector<TokenEvent>{};
    return speculate(seq);
  }
  std::vector<std::vector<TokenEvent>> step_speculative(
      const std::vector<StepRequest>& requests) override {
    Call* c = note("step_speculative");
    check(requests, c);
    begin_call(c);
    if (interrupt_.load()) return mark_interrupted(c), std::vector<std::vector<TokenEvent>>{};
    std::vector<std::vector<TokenEvent>> out;
    std::int64_t drawn = 0;
    for (const StepRequest& r : requests) {
      if (strategies && r.sampling.forced >= 0) {
        out.push_back({force(get(r.seq), r.seq, r.sampling.forced)});
      } else {
        out.push_back(speculate(r.seq, strategies ? r.max_tokens : 0));
      }
      drawn += static_cast<std::int64_t>(out.back().size());
    }
    const auto n = static_cast<std::int64_t>(requests.size());
    ++counts_.passes;
    ++counts_.decode_passes;
    counts_.rows += n;
    counts_.decode_rows += n;
    counts_.tokens_sampled += drawn;
    counts_.peak_rows_per_pass = std::max(counts_.peak_rows_per_pass, n);
    return out;
  }
  bool unstep(std::int32_t seq, std::int32_t n) override {
    unsteps.emplace_back(seq, n);
    Seq& s = get(seq);
    if (n == 0) return true;
    if (!unstep_ok || n < 0 || n > s.last_step) return false;
    s.tokens.erase(s.tokens.end() - n, s.tokens.end());  // n <= last_step <= size
    s.last_step = 0;
    return true;
  }
  void end_speculation(std::int32_t seq) override { get(seq).speculative = false; }

  float logit(std::int32_t seq, std::int32_t token) const override {
    if (token < 0 || token >= tokenizer_.vocab_size()) return -std::numeric_limits<float>::infinity();
    if (reply && seqs_.count(seq)) {
      const Reply r = reply(held(seq));
      auto own = r.logits.find(token);
      if (own != r.logits.end()) return own->second;
    }
    auto it = logits_.find({seq, token});
    return it == logits_.end() ? 0.0f : it->second;
  }
  std::vector<TokenCandidate> candidates(std::int32_t seq, std::int32_t k) const override {
    auto it = seqs_.find(seq);
    if (!strategies || k <= 0 || it == seqs_.end()) return {};
    const std::int32_t next = it->second.script.empty() ? filler : it->second.script.front();
    std::vector<TokenCandidate> out = {{next, 0.0f}};
    std::vector<TokenCandidate> rest;
    for (const auto& [key, value] : logits_)
      if (key.first == seq && key.second != next) rest.push_back({key.second, value});
    std::stable_sort(rest.begin(), rest.end(),
                     [](const TokenCandidate& a, const TokenCandidate& b) { return a.logprob > b.logprob; });
    for (const TokenCandidate& c : rest) {
      if (static_cast<std::int32_t>(out.size()) >= k) break;
      out.push_back(c);
    }
    return out;
  }
  bool hidden_state(std::int32_t, std::vector<float>&) const override { return false; }
  bool tap_state(std::int32_t, std::int32_t, std::vector<float>&) const override { return false; }

  void interrupt() override {
    interrupt_.store(true);
    if (on_interrupt) on_interrupt();
  }
  void clear_interrupt() override { interrupt_.store(false); }
  EngineStats stats() const override { return strategies ? counts_ : EngineStats{}; }
  void reseed(std::uint64_t) override {}

 private:
  struct Seq {
    std::vector<std::int32_t> tokens;
    std::deque<std::int32_t> script;
    std::deque<std::int32_t> spec_sizes;
    bool speculative = false;
    std::int32_t last_step = 0;  // tokens of the latest speculative or draft step
  };

  Seq& get(std::int32_t seq) {
    auto it = seqs_.find(seq);
    if (it == seqs_.end()) {
      errors.push_back("unknown sequence " + std::to_string(seq));
      throw std::runtime_error("fake: unknown sequence");
    }
    return it->second;
  }

  std::int32_t make() {
    if (full || static_cast<std::int32_t>(seqs_.size()) >= max_sequences) return -1;
    std::int32_t id = 0;
    while (seqs_.count(id)) ++id;  // ids come back after release, as the mock's do
    seqs_[id];
    return id;
  }

  std::int32_t fork_of(std::int32_t seq, bool speculative) {
    if (!seqs_.count(seq)) return -1;
    std::int32_t id = make();
    if (id < 0) return -1;
    seqs_[id].tokens = seqs_[seq].tokens;
    seqs_[id].speculative = speculative;
    if (reply) rescript(seqs_[id]);
    take_new_script(id);
    return id;
  }

  void take_new_script(std::int32_t id) {
    if (new_scripts.empty()) return;
    Seq& s = seqs_[id];
    s.script.assign(new_scripts.front().begin(), new_scripts.front().end());
    new_scripts.pop_front();
  }

  const Fault* begin_call(Call* c) {
    ++calls;
    if (on_call) on_call(calls);
    if (block_at == calls) {
      while (!interrupt_.load()) std::this_thread::yield();
    }
    auto it = faults.find(calls);
    if (it == faults.end()) return nullptr;
    if (it->second.kind == Fault::kThrow) {
      if (c) c->threw = true;
      throw std::runtime_error(it->second.message);
    }
    interrupt_.store(true);
    return &it->second;
  }

  Call* note(const char* kind) {
    if (!record) return nullptr;
    log.push_back(Call{kind, {}, {}, {}, false, false, {}, {}});
    return &log.back();
  }
  static void mark_interrupted(Call* c) {
    if (c) c->interrupted = true;
  }

  void check(const std::vector<StepRequest>& requests, Call* c) {
    for (const StepRequest& r : requests) {
      const Seq& s = get(r.seq);
      if (r.max_tokens != 0 && !strategies) errors.push_back("max_tokens is not 0");
      if (s.tokens.size() >= std::size_t(info.context_max)) {
        throw std::runtime_error("fake: step at the context end");
      }
      if (c) {
        c->seqs.push_back(r.seq);
        c->sampling.push_back(r.sampling);
        c->max_tokens.push_back(r.max_tokens);
      }
    }
  }

  TokenEvent draw(Seq& s, std::int32_t seq) {
    std::int32_t token = filler;
    if (!s.script.empty()) {
      token = s.script.front();
      s.script.pop_front();
    }
    s.tokens.push_back(token);
    TokenEvent ev;
    ev.seq = seq;
    ev.token = token;
    ev.logprob = -static_cast<float>(token) / 100.0f;
    ev.entropy = static_cast<float>(token) / 100.0f;
    return ev;
  }

  void rescript(Seq& s) {
    const Reply r = reply(s.tokens);
    s.script.assign(r.script.begin(), r.script.end());
  }

  // A forced token in place of the script's next one.
  TokenEvent force(Seq& s, std::int32_t seq, std::int32_t token) {
    if (!s.script.empty()) s.script.pop_front();
    s.script.push_front(token);
    TokenEvent ev = draw(s, seq);
    s.last_step = 1;
    return ev;
  }

  // `limit` > 0 bounds the tokens returned.
  std::vector<TokenEvent> speculate(std::int32_t seq, std::int32_t limit = 0) {
    Seq& s = get(seq);
    std::int32_t n = 1;
    if (s.speculative) {
      n = spec_len;
      if (!s.spec_sizes.empty()) {
        n = s.spec_sizes.front();
        s.spec_sizes.pop_front();
      }
    }
    if (limit > 0) n = std::min(n, limit);
    std::vector<TokenEvent> out;
    for (std::int32_t i = 0; i < std::max(n, 1); ++i) {
      if (s.tokens.size() >= std::size_t(info.context_max)) break;
      out.push_back(draw(s, seq));
    }
    s.last_step = static_cast<std::int32_t>(out.size());
    return out;
  }

  const Tokenizer& tokenizer_;
  DeviceInfo device_;
  std::map<std::int32_t, Seq> seqs_;
  std::map<std::pair<std::int32_t, std::int32_t>, float> logits_;
  std::atomic<bool> interrupt_{false};
  EngineStats counts_;  // returned by `stats` with `strategies`
};

}  // namespace kelvo::runtime
