// fanout_testing.h: the fixture of the long-answer tests (test code only).
//
// A long answer forks many sequences whose ids the test cannot know in
// advance, so the model here reads the text a sequence holds instead:
//
//   OracleEngine engine(fake);
//   engine.reply = [](const std::string& held) { return std::string("Setup\""); };
//   engine.logit_of = [](const std::string& held, const std::string& token) { ... };
//
// At every step the next token of each stepped sequence is the first token of
// `reply(held text)` (end of turn when it is empty); every logit is
// `logit_of(held text, token text)`. Everything else is the FakeEngine's, with
// forks that cannot speculate so that one step is one token. `stats` counts
// one pass per feed or step call and its rows.
//
// The vocabulary holds every single byte (so any prompt encodes and decodes
// losslessly), the special tokens, "Yes"/"No", and the words the plan's
// choices start with, so each closed choice is decided by one logit.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol/json/json.h"
#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/fake_engine_testing.h"
#include "engine/runtime/prompts/outline.h"
#include "engine/runtime/prompts/part_prompts.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {

inline std::vector<std::string> fanout_vocab(bool yes_no = true) {
  std::vector<std::string> v = {"<|im_start|>", "<|im_end|>", "<|endoftext|>", "<think>",
                                "</think>"};
  for (int b = 1; b < 256; ++b) v.push_back(std::string(1, static_cast<char>(b)));
  if (yes_no) {
    for (const char* w : {"Yes", "No", " Yes", " No"}) v.push_back(w);
  }
  for (const char* w : {"prose", "code", "html", "javascript", "python", "typescript", "css",
                        "bash", "sql", "rust", "go", "markdown", "150", "300", "500", "800",
                        "[PART", "[/PART]", "[/OUTLINE]"}) {
    v.push_back(w);
  }
  return v;
}

class OracleEngine final : public Engine {
 public:
  using Engine::feed;
  using Engine::step_speculative;

  explicit OracleEngine(FakeEngine& inner) : in_(inner) {
    in_.speculative_forks = false;
    in_.speculative_creates = false;
  }

  std::function<std::string(const std::string& held)> reply;
  std::function<float(const std::string& held, const std::string& token)> logit_of;

  std::string held_text(std::int32_t seq) const { return in_.tokenizer().decode(in_.held(seq)); }

  const ModelInfo& model() const override { return in_.model(); }
  const DeviceInfo& device() const override { return in_.device(); }
  const Tokenizer& tokenizer() const override { return in_.tokenizer(); }
  std::int32_t create() override { return in_.create(); }
  std::int32_t fork(std::int32_t s) override { return in_.fork(s); }
  void release(std::int32_t s) override { in_.release(s); }
  std::int32_t length(std::int32_t s) const override { return in_.length(s); }
  bool tokens(std::int32_t s, std::vector<std::int32_t>& out) const override {
    return in_.tokens(s, out);
  }
  std::int32_t free_sequences() const override { return in_.free_sequences(); }
  bool checkpoint(std::int32_t s) override { return in_.checkpoint(s); }
  bool truncate(std::int32_t s, std::int32_t n) override { return in_.truncate(s, n); }
  bool keep_checkpoint(std::int32_t s) override { return in_.keep_checkpoint(s); }
  std::vector<std::int32_t> checkpoints(std::int32_t s) const override { return in_.checkpoints(s); }
  std::int32_t truncate_nearest(std::int32_t s, std::int32_t n) override {
    return in_.truncate_nearest(s, n);
  }
  bool drop_checkpoint(std::int32_t s, std::int32_t p) override { return in_.drop_checkpoint(s, p); }
  void retain(std::int32_t s) override { in_.retain(s); }
  std::pair<std::int32_t, std::int32_t> resume(const std::vector<std::int32_t>& t) override {
    return in_.resume(t);
  }
  std::int32_t retained() const override { return in_.retained(); }
  void forget_retained() override { in_.forget_retained(); }
  bool set_checkpoint_budget(std::uint64_t b) override { return in_.set_checkpoint_budget(b); }
  bool open_prefix_store(const std::string& d, std::uint64_t b, const std::uint8_t* k) override {
    return in_.open_prefix_store(d, b, k);
  }
  bool store_prefix(std::int32_t s) override { return in_.store_prefix(s); }
  bool feed(const std::vector<Feed>& feeds) override {
    ++stats_.passes;
    for (const Feed& f : feeds) stats_.rows += static_cast<std::int64_t>(f.tokens.size());
    return in_.feed(feeds);
  }
  bool has_vision() const override { return false; }
  std::int32_t encode_image(const RgbImage& i, const ImageOptions& o) override {
    return in_.encode_image(i, o);
  }
  bool image_info(std::int32_t, ImageInfo&) const override { return false; }
  bool image_features(std::int32_t, std::vector<float>&) const override { return false; }
  void release_image(std::int32_t) override {}
  bool feed_image(std::int32_t, std::int32_t) override { return false; }
  std::int32_t feed_rows() const override { return in_.feed_rows(); }
  std::vector<TokenEvent> step(const std::vector<StepRequest>& requests) override {
    plan(requests);
    return in_.step(requests);
  }
  bool can_speculate(std::int32_t s) const override { return in_.can_speculate(s); }
  std::int32_t fork_speculative(std::int32_t s) override { return in_.fork_speculative(s); }
  std::vector<std::vector<TokenEvent>> step_speculative(
      const std::vector<StepRequest>& requests) override {
    plan(requests);
    return in_.step_speculative(requests);
  }
  bool unstep(std::int32_t s, std::int32_t n) override { return in_.unstep(s, n); }
  void end_speculation(std::int32_t s) override {
    ++end_speculations;
    in_.end_speculation(s);
  }
  float logit(std::int32_t s, std::int32_t token) const override {
    if (!logit_of || token < 0 || token >= in_.tokenizer().vocab_size()) return in_.logit(s, token);
    return logit_of(held_text(s), in_.tokenizer().token_bytes(token));
  }
  std::vector<TokenCandidate> candidates(std::int32_t, std::int32_t) const override { return {}; }
  bool hidden_state(std::int32_t, std::vector<float>&) const override { return false; }
  bool tap_state(std::int32_t, std::int32_t, std::vector<float>&) const override { return false; }
  void interrupt() override { in_.interrupt(); }
  void clear_interrupt() override { in_.clear_interrupt(); }
  EngineStats stats() const override { return stats_; }
  void reseed(std::uint64_t s) override { in_.reseed(s); }

  int end_speculations = 0;

 private:
  // Scripts the next token of every stepped sequence from its text.
  void plan(const std::vector<StepRequest>& requests) {
    ++stats_.passes;
    stats_.rows += static_cast<std::int64_t>(requests.size());
    const Tokenizer& tok = in_.tokenizer();
    for (const StepRequest& r : requests) {
      const std::string next = reply ? reply(held_text(r.seq)) : std::string();
      // The first token never spans more than a few bytes.
      const std::vector<std::int32_t> ids = tok.encode(std::string_view(next).substr(0, 32), false);
      in_.script(r.seq, {ids.empty() ? tok.im_end : ids[0]});
    }
  }

  FakeEngine& in_;
  EngineStats stats_;
};

// The text after the last `anchor` in `held`; npos-free: empty when absent.
inline std::string after_last(const std::string& held, std::string_view anchor) {
  const std::size_t at = held.rfind(anchor);
  return at == std::string::npos ? std::string() : held.substr(at + anchor.size());
}

// What is left to write of `full` when `written` is what was written of it;
// empty once it is all written or when `written` strayed from it.
inline std::string rest_of(const std::string& full, const std::string& written) {
  if (written.size() > full.size() || full.compare(0, written.size(), written) != 0) return {};
  return full.substr(written.size());
}

inline bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The number written right after the last `label` in `text`; 0 when none.
inline int number_after(const std::string& text, std::string_view label) {
  const std::string rest = after_last(text, label);
  int n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
  }
  return n;
}

// What the model of a long answer does, read from the turn a sequence is in:
// the plan's choices and streams, each writer's part, the seam readings and
// the rewrite. Texts are written exactly as given (a title with its closing
// quote or a line break, a coverage sentence with its end).
struct LongAnswerModel {
  float longform_yes = 2, longform_no = 0;  // logits of the long-form question
  bool code = false;
  std::string lang = "python";
  std::vector<std::string> titles;
  std::vector<std::string> lengths;    // "150", "300", "500" or "800" per part
  std::vector<std::string> coverages;
  std::size_t parts = 0;               // where the model chooses to end the plan
  std::vector<std::string> writers;    // what the writer of part i + 1 writes
  std::map<int, float> seam_yes;       // right part number -> Yes logit (No is 0); default 3
  std::string rewrite;                 // what a seam rewrite writes
  std::vector<int> repaired_after;     // left part numbers of the rewrites asked, in order
  std::vector<std::string> repair_turns;  // the rewrite requests, in order
  // Called with the part number and the text written so far, before each
  // writer step (a test may stop the run there).
  std::function<void(int, const std::string&)> on_writer;

  static std::string last_turn(const std::string& held) {
    return after_last(held, "<|im_start|>user\n");
  }

  std::string reply(const std::string& held) {
    const std::string turn = last_turn(held);
    const std::string open = grammar::assistant_open();
    if (turn.find(grammar::kRepairPhrase) != std::string::npos) {
      const std::string written = after_last(turn, open);
      if (written.empty()) {
        repaired_after.push_back(number_after(turn, grammar::kSeamEnd));
        repair_turns.push_back(turn);
      }
      return rest_of(rewrite, written);
    }
    if (turn.find(grammar::kPartPhrase) != std::string::npos) {
      const int n = number_after(turn, grammar::kPartPhrase);
      const std::string written = after_last(turn, open);
      if (on_writer) on_writer(n, written);
      return n >= 1 && std::size_t(n) <= writers.size() ? rest_of(writers[std::size_t(n) - 1], written)
                                                         : std::string();
    }
    if (turn.find(grammar::kOutlinePhrase) != std::string::npos) {
      const std::string plan = after_last(held, grammar::kOutlineOpen);
      const std::size_t k = count(plan, grammar::kPartOpen);
      const std::string cur = after_last(plan, "title=\"");
      if (k == 0) return {};
      if (cur.find("tokens=") != std::string::npos) {
        return k <= coverages.size() ? rest_of(coverages[k - 1], after_last(cur, "] ")) : "";
      }
      return k <= titles.size() ? rest_of(titles[k - 1], cur) : "";
    }
    return {};
  }

  float logit(const std::string& held, const std::string& token) const {
    const std::string turn = last_turn(held);
    if (turn.find(grammar::kLongformPhrase) != std::string::npos) {
      return token == "Yes" ? longform_yes : token == "No" ? longform_no : 0;
    }
    if (turn.find(grammar::kSeamPhrase) != std::string::npos) {
      if (token != "Yes") return 0;
      auto it = seam_yes.find(number_after(turn, grammar::kSeamStart));
      return it == seam_yes.end() ? 3.0f : it->second;
    }
    if (turn.find(grammar::kOutlinePhrase) == std::string::npos) return 0;
    const std::size_t k = count(after_last(held, grammar::kOutlineOpen), grammar::kPartOpen);
    if (ends_with(held, grammar::kOutlineOpen)) return token == (code ? "code" : "prose") ? 1 : 0;
    if (ends_with(held, "lang=\"")) return token == lang ? 1 : 0;
    if (ends_with(held, "tokens=")) return k >= 1 && k <= lengths.size() && token == lengths[k - 1] ? 1 : 0;
    if (ends_with(held, "[/PART]\n")) {
      if (token == "[PART") return k < parts ? 1 : 0;
      if (token == "[/OUTLINE]") return k >= parts ? 1 : 0;
    }
    return 0;
  }

  static std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  void attach(OracleEngine& engine) {
    engine.reply = [this](const std::string& held) { return reply(held); };
    engine.logit_of = [this](const std::string& held, const std::string& token) {
      return logit(held, token);
    };
  }
};

// A well-formed valid UTF-8 text.
inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// An oracle engine, a Deliberator over it, a run state and a recording sink.
class FanoutFixture : public ::testing::Test {
 protected:
  FanoutFixture() : tok_(fanout_vocab()), fake_(tok_, 8192), engine_(fake_) {}

  // A fresh Deliberator, run state, model and sink over an engine holding no
  // sequence; without `yes_no` over a vocabulary with no Yes/No token.
  void make(Options options = {}, bool yes_no = true) {
    delib_.reset();
    engine_alt_.reset();
    fake_alt_.reset();
    tok_alt_.reset();
    if (!yes_no) {
      tok_alt_ = std::make_unique<FakeTokenizer>(fanout_vocab(false));
      fake_alt_ = std::make_unique<FakeEngine>(*tok_alt_, 8192);
      engine_alt_ = std::make_unique<OracleEngine>(*fake_alt_);
    }
    for (std::int32_t s : fake_.live()) fake_.release(s);
    fake().max_sequences = 16;
    fake().full = false;
    fake().faults.clear();
    fake().clear_interrupt();
    model_ = LongAnswerModel{};
    model_.attach(engine());
    delib_ = std::make_unique<Deliberator>(engine(), std::move(options));
    run_ = std::make_unique<Deliberator::RunState>();
    run_->start = std::chrono::steady_clock::now();
    run_->request.run = "r1";
    run_->request.fanout = "on";
    ctx_.state = run_.get();
    ctx_.sink = &sink_;
    events_.clear();
  }

  void TearDown() override {
    delib_.reset();
    const FakeEngine& f = fake_alt_ ? *fake_alt_ : fake_;
    EXPECT_TRUE(f.errors.empty()) << f.errors.front();
  }

  OracleEngine& engine() { return engine_alt_ ? *engine_alt_ : engine_; }
  FakeEngine& fake() { return fake_alt_ ? *fake_alt_ : fake_; }

  // The caller's sequence: a question and the opened assistant turn.
  std::int32_t answer_seq(const std::string& question = "Write a guide to tea.") {
    const std::int32_t s = engine().create();
    EXPECT_GE(s, 0);
    const std::string text = "<|im_start|>user\n" + question + "<|im_end|>\n" + grammar::assistant_open();
    engine().feed(s, engine().tokenizer().encode(text, true));
    return s;
  }

  // Events of one type, in order.
  std::vector<json::Value> of_type(std::string_view type) const {
    std::vector<json::Value> out;
    for (const json::Value& e : events_) {
      if (e["type"].as_string() == type) out.push_back(e);
    }
    return out;
  }

  static std::vector<std::string> keys(const json::Value& object) {
    std::vector<std::string> out;
    for (const auto& m : object.members()) out.push_back(m.first);
    return out;
  }

  FakeTokenizer tok_;
  FakeEngine fake_;
  OracleEngine engine_;
  std::unique_ptr<FakeTokenizer> tok_alt_;
  std::unique_ptr<FakeEngine> fake_alt_;
  std::unique_ptr<OracleEngine> engine_alt_;
  LongAnswerModel model_;
  std::unique_ptr<Deliberator> delib_;
  std::unique_ptr<Deliberator::RunState> run_;
  std::vector<json::Value> events_;
  Deliberator::Sink sink_ = [this](const json::Value& e) { events_.push_back(e); };
  Deliberator::Ctx ctx_;
};

}  // namespace kelvo::runtime
