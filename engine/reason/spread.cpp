// spread.cpp: `Reasoner::spread`, parallel samples from one prompt and the
// vote among them.
//
// One call, in stages:
//   set-up    prompts per distinct key (plain, or variant + compact +
//             calculator texts), their shared prefix fed once into the base
//   rounds    each round forks the base once per sample (the last sample of
//             the last round takes the base itself) and feeds the prompt rests
//   stepping  one `step_speculative` for all live samples per step, until
//             none is live; early stops, refills and staggered launches
//             between steps
//   conclusion  check questions, agreement groups, the vote, acceptance
//
// Each sample's value filling is one small state machine (`Fill`):
//
//        built-in value                 number begins (offer 0)
//   none ---------------> pending ---------------------------> queued
//    ^  \                  |   ^ white space forced (offer 1,     |
//    |   \ `evaluate`      |   | at most twice)                   |
//    |    \ value or a     +---+                                  |
//    |     \ forced marker        word (offer 2), third offer     |
//    |      +-------------------------> queued    or marker: none |
//    +--------------------------------------------- last token forced
//
//   state    queue            pending value   white-space count
//   none     used up          empty           0
//   pending  used up          set             0..2
//   queued   tokens unread    empty           0
// The step after a queue whose text ended in a digit uses the digit-free
// sampling once (`digits_next`, only in state none). `check_run` asserts the
// table in debug builds.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "engine/base/tokenizer.h"
#include "engine/reason/calculator.h"
#include "engine/reason/chat_templates.h"
#include "engine/reason/claim_spans.h"
#include "engine/reason/reasoner.h"
#include "engine/reason/spread.h"
#include "engine/reason/stream_decoder.h"
#include "engine/runtime/answer_keys.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {

// The two forms differ only in the white space around the closing tag. `run` encodes the text into
// `forcing_`, and `take_events` appends the same string to the sample's text, so the fed tokens
// and the recorded text stay in step.
const char* thinking_end_text(bool qwen4) {
  return qwen4 ? "\n\nConsidering the limited time by the user, I have to give the solution based "
                 "on the thinking directly now.</think>"
               : "\n\nConsidering the limited time by the user, I have to give the solution based "
                 "on the thinking directly now.\n</think>\n\n";
}

namespace {

using Clock = std::chrono::steady_clock;
using runtime::grammar::trim_view;

// Changes ASCII letters only. Other bytes, UTF-8 sequences included, pass unchanged, so the result
// has the same length as the input.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Takes plain `char` values, negative ones included, which `std::isdigit` would not accept without
// a cast.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class Fill { none, pending, queued };

// One running sample.
struct Run {
  // A sample starts inside its thinking exactly when the call has thinking on; the close token or
  // the forced ending in `take_events` clears the flag.
  Run(const Tokenizer& tokenizer, bool thinking) : decoder(tokenizer), in_thinking(thinking) {}

  std::int32_t seq = -1;  // -1 once released
  StreamDecoder decoder;
  std::string text;                // everything the sample's tokens decoded to, plus inserts
  std::vector<float> logprobs;     // of the sampled tokens
  double entropy = 0;              // summed over the sampled tokens
  int tokens = 0;                  // generated, forced ones included
  bool done = false;
  bool in_thinking;
  // Turned false when the engine refuses to take back drafted tokens. Such a sequence is neither
  // asked questions nor handed to the caller.
  bool clean = true;               // the sequence holds exactly what `text` says
  Fill fill = Fill::none;
  std::vector<std::int32_t> queued;  // tokens to force, one per step
  std::size_t next = 0;              // read position in `queued`
  std::string pending_value;         // a built-in value waiting for its place
  int spaces = 0;                    // white-space tokens forced while pending
  bool forced_now = false;           // this step forces an offered white-space token
  bool digits_next = false;          // the next free step uses the digit-free sampling
  // Moves into `digits_next` when the last queued token has been forced. It waits here because the
  // ban applies to the token after the value, not to the value itself.
  bool value_digit = false;          // the queued value ends in a digit
  int extra = 0;                     // budget added by a forced marker
  std::vector<TokenTrace> traces;
  bool mark_next = false;            // the next trace follows inserted text
};

// With `NDEBUG` the asserts vanish; the two `(void)` casts then keep the parameter and the local
// from being reported as unused.
void check_run(const Run& r) {
  const bool used_up = r.next >= r.queued.size();
  switch (r.fill) {
    case Fill::none:
      assert(used_up && r.pending_value.empty() && r.spaces == 0);
      break;
    case Fill::pending:
      assert(used_up && !r.pending_value.empty() && r.spaces <= 2 && !r.digits_next);
      break;
    case Fill::queued:
      assert(!used_up && r.pending_value.empty() && r.spaces == 0 && !r.digits_next);
      break;
  }
  assert(!r.forced_now || r.fill == Fill::pending);
  (void)r;
  (void)used_up;
}

// Prompt key of a sample: plain ones share the no-variant key, which sorts
// before every variant text (the reference prompt is the first in key order;
// any order would do, since the base holds only what all prompts share).
struct PromptKey {
  bool variant = false;
  std::string text;
  bool operator<(const PromptKey& o) const {
    // When the flags differ, the side without a variant is the smaller one: for {false, ""}
    // against {true, "a"} this returns `!false`, which is true. With equal flags the texts decide.
    return variant != o.variant ? !variant : text < o.text;
  }
};

// Averages the half-open range [from, to). An empty range gives 0 instead of dividing by zero.
double mean(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += v[i];
  return to > from ? sum / double(to - from) : 0.0;
}

// Holds the state of one call. It keeps references to the reasoner and the options, so both must
// outlive it, and it owns the base and sample sequences until the destructor. That ownership is
// why copying is disabled: two copies would release the same sequences twice.
class Spreader {
 public:
  Spreader(Reasoner& reasoner, const SpreadOptions& o)
      : r_(reasoner), engine_(reasoner.engine), tok_(engine_.tokenizer()), o_(o), meter_(engine_) {}
  Spreader(const Spreader&) = delete;
  Spreader& operator=(const Spreader&) = delete;

  // Every sequence still held, except the one handed to the caller.
  ~Spreader() {
    // `run` returns a copy of `out_`, so `out_.sequence` still names the winner's sequence here
    // and that one is left to the caller. Samples already released carry -1.
    for (Run& run : runs_)
      if (run.seq != -1 && run.seq != out_.sequence) engine_.release(run.seq);
    // The base is -1 when a sample has taken it over; that sample's entry in `runs_` then accounts
    // for the sequence.
    if (base_ != -1) engine_.release(base_);
  }

  Outcome run(const std::vector<ChatMessage>& messages);

 private:
  static constexpr const char* kAllDone = "all_done";
  static constexpr const char* kInterrupted = "interrupted";

  bool plain_index(int i) const {
    if (o_.refill && i >= n_) return false;  // refill launches are never plain
    // Either the index falls among the first `plain_samples`, or it is the primary sample 0 and
    // that one is asked to be plain.
    return i < o_.plain_samples || (o_.primary && o_.primary_plain && i == 0);
  }
  PromptKey key_of_sample(int i) const { return key_for(i, plain_index(i)); }
  PromptKey key_for(int i, bool plain) const {
    if (plain) return {};
    // Without variants the key still has `variant` set, because the compact and calculator texts
    // go only into such prompts.
    if (o_.variants.empty()) return {true, ""};
    // Variants are dealt out in turn: with three of them, samples 0 to 4 get 0, 1, 2, 0, 1.
    return {true, o_.variants[std::size_t(i) % o_.variants.size()]};
  }
  double since_start() const { return meter_.seconds(); }

  void build_prompts(const std::vector<ChatMessage>& messages);
  // Creates sample `index` on `seq` and adds its prompt rest to `feeds`.
  void add_sample(std::int32_t seq, int round, bool plain, std::vector<Engine::Feed>& feeds);
  // Step 11 and 12 for round r; false: the call ends with `stop_`.
  bool launch_round(int r);
  // One step of every live sample; false: the call ends with `stop_` (or a
  // waiting reason when `stop_` is empty and no sample is live).
  bool step();
  void take_events(Run& run, Candidate& cand, bool from_queue, const std::vector<TokenEvent>& events,
                   std::vector<Engine::Feed>& thinking_feeds);
  void finish(std::size_t i, bool finished);
  // Takes back `rest` tokens drawn past a sample's end when it stays open.
  void take_back_rest(Run& run, std::size_t rest);
  int staggered_launch(bool force);
  int live() const;
  void queue_text(Run& run, const std::string& text, bool digits_check);
  void conclude();
  bool ask_questions();

  Reasoner& r_;
  Engine& engine_;
  const Tokenizer& tok_;
  const SpreadOptions& o_;
  CallMeter meter_;
  Outcome out_;

  // Rounds, samples per round, and their product. The product bounds the launches when refilling.
  int k_ = 1, n_ = 1, total_ = 1;
  std::map<PromptKey, std::vector<std::int32_t>> prompts_;
  std::vector<std::int32_t> shared_;
  std::int32_t base_ = -1;
  Sampling sampling_, digit_free_;
  std::vector<std::int32_t> forcing_;
  std::string thinking_end_;
  std::string marker_;      // trimmed result marker
  std::string marker_low_;  // lower-cased too
  // Set when finished sequences are still needed, for questions or for the caller. Otherwise
  // `finish` releases each one at once.
  bool stay_open_ = false;
  // With staggering, `first_` samples start in round 0 and `held_` more wait for
  // `staggered_launch`; `held_` is 0 when nothing waits.
  int first_ = 0, held_ = 0;
  std::vector<Run> runs_;
  // Counts finished samples only; `conclude` uses the order to find the earliest accepted one.
  int next_order_ = 0;
  bool ended_in_step_ = false;  // a sample was finished during the current step
  std::string waiting_;         // an early stop waiting for the primary sample
  // Empty while the call goes on. Any text here ends the loops in `run` and becomes `stopped_by`.
  std::string stop_;
  // One step's requests, their samples and whether each forces a queued
  // token; kept between steps for their capacity.
  std::vector<StepRequest> requests_;
  std::vector<std::size_t> owner_;
  std::vector<char> from_queue_;
};

// Encodes one prompt per distinct key. Keys are computed as `add_sample` will compute them, so
// that its lookup finds each one.
void Spreader::build_prompts(const std::vector<ChatMessage>& messages) {
  for (int i = 0; i < total_; ++i) {
    PromptKey key = key_of_sample(i);
    if (prompts_.count(key)) continue;
    std::vector<ChatMessage> copy = messages;
    if (key.variant) {
      // The additions go to the end of the last message, so the prompts stay equal up to that
      // point and the shared prefix is long. This needs at least one message.
      std::string& content = copy.back().content;
      if (!key.text.empty()) content += "\n\n" + key.text;
      if (o_.compact) content += std::string("\n\n") + kCompactWorking;
      if (o_.calculator && o_.calculator_hint) {
        // After the compact text the calculator note continues the same paragraph; without it the
        // note gets its own.
        content += o_.compact ? " " : "\n\n";
        content += o_.calculator_text.empty() ? std::string(kArithmeticNote) : o_.calculator_text;
      }
    }
    std::string text = chat_text(tok_, copy, /*add_generation_prompt=*/true, o_.thinking, o_.effort);
    // The prefill becomes part of the prompt. It therefore does not appear in a sample's text,
    // which starts empty.
    text += o_.prefill;
    prompts_.emplace(std::move(key), tok_.encode(text, /*special=*/true));
  }
}

// Appends to `runs_` and `out_.candidates` together, so that one index serves both. A reference to
// an element of either vector must not be held across this call, since growth can move the
// elements. The caller has to feed `feeds` before the next step.
void Spreader::add_sample(std::int32_t seq, int round, bool plain, std::vector<Engine::Feed>& feeds) {
  const int index = static_cast<int>(runs_.size());
  runs_.emplace_back(tok_, o_.thinking);
  Run& run = runs_.back();
  run.seq = seq;
  // Room for the whole budget up front (within reason), so that the per-token
  // records do not grow by copying.
  const int budget = plain && o_.plain_max_tokens > 0 ? o_.plain_max_tokens : o_.max_tokens;
  // Bounds the reservation to at most 4104 records, whatever the budget. The vectors may still
  // grow past it; the clamp limits memory, not the sample's length.
  const std::size_t room = std::size_t(std::clamp(budget, 0, 4096)) + 8;
  run.traces.reserve(room);
  run.logprobs.reserve(room);
  run.text.reserve(room * 4);
  Candidate c;
  c.index = index;
  c.round = round;
  c.weight = 1;
  // -1 means no margin was measured; a real one is set in `take_events` right after the result
  // marker.
  c.margin = -1.0;
  // -1 stays for a sample that is cut, since `finish` numbers only the finished ones.
  c.order = -1;
  const PromptKey key = key_for(index, plain);
  if (key.variant) c.variant = key.text;
  c.plain = plain;
  if (plain) c.weight = std::max(o_.plain_weight, 1);
  out_.candidates.push_back(std::move(c));
  const std::vector<std::int32_t>& prompt = prompts_.at(key);
  // The fork already holds the shared prefix, so only the tokens after it are fed. If the prefix
  // is 900 tokens and the prompt 940, that is the last 40; a prompt equal to the prefix needs no
  // feed.
  if (prompt.size() > shared_.size())
    feeds.push_back({seq, std::vector<std::int32_t>(prompt.begin() + std::ptrdiff_t(shared_.size()),
                                                    prompt.end())});
}

// Starts the samples of one round and feeds all their prompt rests in one engine call. If
// sequences run out part-way, the round goes on with those already started.
bool Spreader::launch_round(int r) {
  // The base may be used up only when nothing will fork from it later: no further round, no
  // refills and no held samples.
  const bool last = r + 1 == k_ && !o_.refill && held_ == 0;
  const int count = r == 0 && held_ > 0 ? first_ : n_;
  std::vector<Engine::Feed> feeds;
  for (int j = 0; j < count; ++j) {
    // True only for the first sample of the whole call, the one that counts as primary.
    const bool none_yet = runs_.empty();
    std::int32_t seq = -1;
    // The base is taken early when no sequence is free, as a fork would have nowhere to go.
    // `base_` is then -1, so the next pass finds no sequence and ends the loop.
    if (last && base_ != -1 && (j == n_ - 1 || engine_.free_sequences() == 0)) {
      seq = base_;
      base_ = -1;
      // The base came with speculation unless `run` ended it; only a primary first sample keeps it
      // after taking the base over.
      if (!(o_.primary && none_yet)) engine_.end_speculation(seq);
    } else if (base_ != -1) {
      bool speculative;
      if (o_.primary) {
        speculative = none_yet;
      } else {
        // Without a primary, the first samples of the round speculate. With `speculative` at 3,
        // these are j = 0, 1, 2 in an earlier round and j = 0, 1 in the last.
        speculative = j < (last ? o_.speculative - 1 : o_.speculative);
      }
      seq = speculative ? engine_.fork_speculative(base_) : engine_.fork(base_);
    }
    if (seq == -1) {
      // Without even one sample the round cannot run, so the call ends with what earlier rounds
      // produced.
      if (j == 0) {
        stop_ = kAllDone;
        return false;
      }
      break;
    }
    add_sample(seq, r, plain_index(int(runs_.size())), feeds);
  }
  if (!feeds.empty() && !engine_.feed(feeds)) {
    stop_ = kInterrupted;
    return false;
  }
  // Taken after the feed, so it covers the set-up and the first round's prompts but no generated
  // token.
  if (r == 0) out_.first_seconds = since_start();
  out_.rounds = r + 1;
  return true;
}

int Spreader::live() const {
  int n = 0;
  for (const Run& run : runs_) n += run.done ? 0 : 1;
  return n;
}

// Replaces whatever the sample was filling, a pending value included. Text that encodes to no
// tokens leaves the state at none, which is why callers look for `Fill::queued` before they count
// a filled value.
void Spreader::queue_text(Run& run, const std::string& text, bool digits_check) {
  run.queued = tok_.encode(text, /*special=*/false);
  run.next = 0;
  run.pending_value.clear();
  run.spaces = 0;
  run.digits_next = false;
  // Set only for values. The forced marker passes false, because a digit right after it is a
  // legitimate answer.
  run.value_digit = digits_check && !text.empty() && is_digit(text.back());
  run.fill = run.queued.empty() ? Fill::none : Fill::queued;
}

// The engine has already put a step's drafted tokens into the sequence. They matter only if it is
// read again, so nothing is taken back when the sequence is about to be released.
void Spreader::take_back_rest(Run& run, std::size_t rest) {
  if (rest == 0 || !stay_open_ || run.seq == -1) return;
  if (!engine_.unstep(run.seq, static_cast<std::int32_t>(rest))) run.clean = false;
}

// Closes a sample exactly once: splits thinking from answer, computes the confidence figures,
// derives the key and weight, and asks for acceptance. `finished` is true only when the model
// wrote an end token; the budget, the context limit and early stops pass false. It may release the
// sequence, so any `unstep` must come first.
void Spreader::finish(std::size_t i, bool finished) {
  Run& run = runs_[i];
  Candidate& c = out_.candidates[i];
  assert(!run.done);
  run.done = true;
  ended_in_step_ = true;
  c.finished = finished;
  c.cut = !finished;
  c.seconds = since_start();
  if (finished) c.order = next_order_++;
  c.tokens = run.tokens;

  const std::string& raw = run.text;
  std::size_t answer_from = 0;
  if (o_.thinking) {
    const std::size_t end = raw.find("</think>");
    // The thinking never closed, so all the text counts as thinking and the answer is empty.
    if (end == std::string::npos) {
      c.thinking_text = runtime::grammar::trim(raw);
      c.text.clear();
    } else {
      c.thinking_text = runtime::grammar::trim(std::string_view(raw).substr(0, end));
      // 8 is the length of "</think>".
      c.text = runtime::grammar::trim(std::string_view(raw).substr(end + 8));
      // The search for the answer below starts here, so that the same words inside the thinking
      // are not matched.
      answer_from = end;
    }
  } else {
    c.text = runtime::grammar::trim(raw);
  }

  const std::vector<float>& lp = run.logprobs;
  const std::size_t n = lp.size();
  c.mean_logprob = mean(lp, 0, n);
  // Mean of the last 24 sampled tokens, or of all when there are fewer.
  c.tail_logprob = mean(lp, n - std::min<std::size_t>(n, 24), n);
  c.weakest_logprob = 0;
  if (n > 0) {
    // Finds the lowest mean over any 32 consecutive sampled tokens, so a short unsure stretch
    // shows even in a long, confident text. The sum slides: each step adds the new value and drops
    // the oldest. With 34 tokens, windows starting at 0, 1 and 2 are compared; with 10 there is
    // one window of 10.
    const std::size_t w = std::min<std::size_t>(n, 32);
    double window = 0;
    for (std::size_t k = 0; k < w; ++k) window += lp[k];
    double lowest = window;
    for (std::size_t k = w; k < n; ++k) {
      window += double(lp[k]) - double(lp[k - w]);
      lowest = std::min(lowest, window);
    }
    c.weakest_logprob = lowest / double(w);
  }
  c.mean_entropy = run.tokens > 0 ? run.entropy / double(run.tokens) : 0.0;

  if (!c.text.empty()) {
    // Trace offsets count from the start of `raw`, while the spans are found in the trimmed
    // answer, so the answer's place in `raw` is needed to match them.
    const std::size_t at = raw.find(c.text, answer_from);
    if (at != std::string::npos)
      c.spans = span_signals(claim_spans(c.text, o_.result_marker), run.traces, at, raw.size());
  }

  if (o_.key_of) {
    c.key = c.text.empty() ? std::string() : o_.key_of(c.text);
    c.has_result = !c.key.empty();
  } else {
    c.has_result = !stated_result(c.text, o_.result_marker).empty();
    // A cut sample without a stated result gets an empty key; its ending is only where it was
    // stopped, not a conclusion.
    c.key = finished || c.has_result ? result_key(c.text, o_.result_marker) : std::string();
  }
  if (c.forced && c.key == "u:") {  // a forced "unknown" says nothing
    c.key.clear();
    c.has_result = false;
  }
  // A plain sample keeps its extra weight only if it stated a result unprompted. An empty or
  // forced one counts as 1.
  if (c.plain) c.weight = c.has_result && !c.forced ? std::max(o_.plain_weight, 1) : 1;
  if (finished && !c.text.empty() && o_.accept) c.accepted = o_.accept(c.text);

  if (!stay_open_) {
    // Releasing at once frees the sequence for a refill or a held sample.
    engine_.release(run.seq);
    run.seq = -1;
  }
}

// Applies one step's events to a sample. An event list holds the token asked for and possibly
// drafted ones after it, all already in the sequence. Whoever leaves the loop early must therefore
// take back the `rest` tokens that follow, or the sequence would run ahead of `text`.
void Spreader::take_events(Run& run, Candidate& cand, bool from_queue,
                           const std::vector<TokenEvent>& events,
                           std::vector<Engine::Feed>& thinking_feeds) {
  const std::size_t i = static_cast<std::size_t>(cand.index);
  const bool step_forced = run.forced_now || from_queue;
  if (run.forced_now) {
    // The state stays pending after a forced white-space token, so the next step offers the value
    // again.
    run.forced_now = false;
  } else if (from_queue) {
    if (++run.next >= run.queued.size()) {
      run.digits_next = run.value_digit;
      run.value_digit = false;
      run.fill = Fill::none;
    }
  }
  const std::vector<std::int32_t>& ends = engine_.model().end_tokens;
  const int limit_base = cand.plain && o_.plain_max_tokens > 0 ? o_.plain_max_tokens : o_.max_tokens;
  for (std::size_t j = 0; j < events.size(); ++j) {
    const TokenEvent& ev = events[j];
    const std::size_t rest = events.size() - j - 1;
    // Only the first event can be the token a request forced; any after it came from the model.
    const bool forced = step_forced && j == 0;
    const std::int32_t id = ev.token;
    const bool end = id >= 0 && (id == tok_.im_end || id == tok_.end_of_text ||
                                 std::find(ends.begin(), ends.end(), id) != ends.end());
    TokenTrace tr;
    // Recorded before the piece is appended, so it is the position where this token's text begins.
    tr.offset = run.text.size();
    tr.logprob = ev.logprob;
    tr.entropy = ev.entropy;
    tr.normalizer = ev.log_norm;
    tr.logit = ev.logit;
    tr.gap = ev.margin;
    tr.forced = forced;
    tr.after_insert = run.mark_next;
    run.mark_next = false;
    run.traces.push_back(tr);
    // An end token leaves a trace but adds no text and is not counted in `tokens`.
    if (end) {
      take_back_rest(run, rest);
      finish(i, true);
      return;
    }
    const std::string piece = run.decoder.push(id);
    if (!piece.empty()) {
      run.text += piece;
      if (o_.on_text) o_.on_text(cand.index, piece);
    }
    ++run.tokens;
    // Forced tokens use up budget but say nothing about the model's confidence, so they stay out
    // of these sums.
    if (!forced) {
      run.logprobs.push_back(ev.logprob);
      run.entropy += ev.entropy;
    }
    if (id >= 0 && id == tok_.think_close) run.in_thinking = false;

    // The vote margin right after the result marker.
    if (rest == 0 && !o_.key_of && !run.in_thinking && !marker_low_.empty() &&
        piece.find(':') != std::string::npos) {
      // A short tail is enough to look for the marker and avoids lower-casing the whole text at
      // each colon.
      const std::size_t from = run.text.size() > 48 ? run.text.size() - 48 : 0;
      const std::string tail = lower(trim_view(std::string_view(run.text).substr(from)));
      if (tail.size() >= marker_low_.size() &&
          tail.compare(tail.size() - marker_low_.size(), marker_low_.size(), marker_low_) == 0) {
        // The candidates are those at the sequence's end, hence the `rest == 0` condition: with
        // drafted tokens behind the marker they would belong to a later place. Log-probabilities
        // of -0.1 and -2.4 give a margin of 2.3.
        const std::vector<TokenCandidate> best = engine_.candidates(run.seq, 2);
        if (best.size() == 2) cand.margin = double(best[0].logprob) - double(best[1].logprob);
      }
    }

    // The calculator: a value for working that the model just ended in "=".
    if (!forced && !run.in_thinking && (!cand.plain || o_.calculator_on_plain)) {
      const bool builtin_trigger = o_.calculator && piece.find('=') != std::string::npos;
      const bool evaluate_trigger =
          o_.evaluate && piece.find_first_of(o_.evaluate_on) != std::string::npos;
      if (builtin_trigger || evaluate_trigger) {
        // Built-in arithmetic goes first; the caller's `evaluate` is asked only when it yields
        // nothing.
        std::string value = o_.calculator ? pending_arithmetic(run.text) : std::string();
        bool builtin = !value.empty();
        if (!builtin && o_.evaluate) value = o_.evaluate(run.text);
        if (!value.empty()) {
          // The value must directly follow the piece that triggered it, so drafted tokens behind
          // that piece are removed first.
          if (rest == 0 || engine_.unstep(run.seq, static_cast<std::int32_t>(rest))) {
            // A built-in value waits until `step` sees that the model is about to write a number.
            // A value from `evaluate` is queued without that test.
            if (builtin) {
              run.fill = Fill::pending;
              run.pending_value = std::move(value);
              run.spaces = 0;
            } else {
              // Text that already ends in a space gets the value alone, which avoids a double
              // space.
              const bool bare = !run.text.empty() && run.text.back() == ' ';
              queue_text(run, bare ? value : " " + value, true);
              if (run.fill == Fill::queued) ++cand.filled;
            }
            check_run(run);
            // The remaining events were just taken back and must not be read. The token budget is
            // compared with >=, so the next token still meets it.
            return;
          }
          // The drafted tokens stay: the value is dropped.
        }
      }
    }

    // The token budget, and the marker written into a sample that reached it.
    if (run.tokens >= limit_base + run.extra) {
      // The marker is forced at most once, and only into an answer that is past its thinking, has
      // no queue in progress and states no result yet. `unstep` comes last, so tokens are removed
      // only when the marker will really be written.
      if (o_.force_answer && !o_.key_of && !marker_.empty() && !cand.forced && !run.in_thinking &&
          run.next >= run.queued.size() && stated_result(run.text, o_.result_marker).empty() &&
          (rest == 0 || engine_.unstep(run.seq, static_cast<std::int32_t>(rest)))) {
        queue_text(run, "\n\n" + marker_, false);
        // Leaves room for the marker and a short answer after it. With a limit of 512, a marker of
        // 4 tokens and `answer_tokens` at 16, the sample is cut at 532. The queue must be filled
        // first, as its size is used here.
        run.extra = static_cast<int>(run.queued.size()) + std::max(o_.answer_tokens, 1);
        cand.forced = true;
        check_run(run);
        return;
      }
      take_back_rest(run, rest);
      finish(i, false);
      return;
    }
  }
  // Tested after the whole step, so drafted tokens may carry the thinking a little past its limit.
  if (!run.done && run.in_thinking && !forcing_.empty() && run.tokens >= o_.thinking_tokens) {
    // Collected rather than fed here, so that `step` feeds all samples in one call. Fed tokens
    // bring no events, which is why the text, the flag and the callback are handled by hand.
    thinking_feeds.push_back({run.seq, forcing_});
    run.text += thinking_end_;
    run.mark_next = true;
    run.in_thinking = false;
    if (o_.on_text) o_.on_text(cand.index, thinking_end_);
  }
  check_run(run);
}

// Builds one request per live sample, runs them together, then applies the results in the same
// order. Filling decisions are made while building, because they depend on what the model would
// write next.
bool Spreader::step() {
  const std::int64_t context = engine_.model().context_max;
  std::vector<StepRequest>& requests = requests_;
  std::vector<std::size_t>& owner = owner_;
  std::vector<char>& from_queue = from_queue_;
  requests.clear();
  owner.clear();
  from_queue.clear();
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    Run& run = runs_[i];
    if (run.done) continue;
    // Cuts the sample while the forced thinking end would still fit. With a context of 4096 and 20
    // forcing tokens, that happens at length 4074.
    if (std::int64_t(engine_.length(run.seq)) + std::int64_t(forcing_.size()) + 2 >= context) {
      finish(i, false);
      continue;
    }
    StepRequest req{run.seq, sampling_, 0};
    if (run.fill == Fill::pending) {
      // Two white-space tokens have been forced without a number following; the value is dropped
      // and the sample goes on with ordinary sampling in this same step.
      if (run.spaces > 1) {
        run.pending_value.clear();
        run.spaces = 0;
        run.fill = Fill::none;
      } else {
        std::int32_t space = -1;
        switch (offer_for(engine_, tok_, run.seq, space)) {
          case 1:  // white space first: force it and offer the value again
            req.sampling.forced = space;
            run.forced_now = true;
            ++run.spaces;
            break;
          // The queue is read further down in this pass, so the value's first token is forced in
          // this step already.
          case 0: {  // a number begins: write the value instead
            const bool bare = !run.text.empty() && run.text.back() == ' ';
            const std::string value = bare ? run.pending_value : " " + run.pending_value;
            queue_text(run, value, true);
            if (run.fill == Fill::queued) ++out_.candidates[i].filled;
            break;
          }
          default:  // a word: the value has no place here
            run.pending_value.clear();
            run.spaces = 0;
            run.fill = Fill::none;
        }
      }
    }
    // Remembered for `take_events`, since the queue position moves on only after the engine has
    // really made the step.
    bool queued = false;
    if (!run.forced_now) {
      if (run.next < run.queued.size()) {
        req.sampling.forced = run.queued[run.next];
        queued = true;
      } else if (run.digits_next) {
        // Keeps the model from lengthening the inserted number: after "12" a sampled "5" would
        // read as 125. One token per step here, so that the ban covers just this token.
        req.sampling = digit_free_;
        req.max_tokens = 1;
        run.digits_next = false;
      }
    }
    // With a primary sample, only sample 0 may advance several tokens in a step.
    if (o_.primary && i != 0) req.max_tokens = 1;
    check_run(run);
    requests.push_back(std::move(req));
    owner.push_back(i);
    from_queue.push_back(queued ? 1 : 0);
  }
  // Every live sample was just cut at the context limit. This is no failure; the caller sees that
  // none is live.
  if (requests.empty()) return true;
  const std::vector<std::vector<TokenEvent>> results = engine_.step_speculative(requests);
  // Results are matched to requests by position, so a different count cannot be used and is
  // treated as an interruption.
  if (results.size() != requests.size()) {
    stop_ = kInterrupted;
    return false;
  }
  std::vector<Engine::Feed> thinking_feeds;
  for (std::size_t k = 0; k < results.size(); ++k) {
    const std::size_t i = owner[k];
    take_events(runs_[i], out_.candidates[i], from_queue[k] != 0, results[k],
                thinking_feeds);
  }
  if (!thinking_feeds.empty() && !engine_.feed(thinking_feeds)) {
    stop_ = kInterrupted;
    return false;
  }
  return true;
}

// Starts the held samples when the first ones prove slow or end without a usable result. Returns
// how many were started, 0 when there is nothing to do, and -1 when the feed fails.
int Spreader::staggered_launch(bool force) {
  if (held_ <= 0 || base_ == -1) return 0;
  bool go = force;
  for (int j = 0; j < first_ && j < static_cast<int>(runs_.size()); ++j) {
    const Run& run = runs_[std::size_t(j)];
    const Candidate& c = out_.candidates[std::size_t(j)];
    if (run.done && c.has_result && !c.forced) {
      held_ = 0;  // a plain answer came: the others are not needed
      return 0;
    }
    // A first sample that ended without a stated result, or that has reached `stagger_tokens`,
    // releases the others.
    if (run.done || run.tokens >= o_.stagger_tokens) go = true;
  }
  if (!go) return 0;
  std::vector<Engine::Feed> feeds;
  int launched = 0;
  for (int h = 0; h < held_; ++h) {
    const std::int32_t seq = engine_.fork(base_);
    if (seq == -1) break;
    add_sample(seq, 0, false, feeds);
    ++launched;
  }
  // Cleared even if the forks ran out, so the held samples are tried only once.
  held_ = 0;
  if (!feeds.empty() && !engine_.feed(feeds)) return -1;
  return launched;
}

// Runs after all samples have ended and before the vote, since the agreement part rewrites the
// keys the vote counts. It needs the sequences that `stay_open_` kept.
bool Spreader::ask_questions() {
  // Checks: one reading per question of every sample that can still answer.
  const auto can_answer = [&](std::size_t i) {
    const Candidate& c = out_.candidates[i];
    const Run& run = runs_[i];
    return c.finished && !c.text.empty() && run.seq != -1 && run.clean;
  };
  if (!o_.checks.empty()) {
    // -1 marks a question that was not asked; it stays for samples that cannot answer.
    for (Candidate& c : out_.candidates) c.check_yes.assign(o_.checks.size(), -1.0);
    std::vector<Reading> readings;
    std::vector<std::pair<std::size_t, std::size_t>> slots;
    std::vector<std::string> turns;
    for (const std::string& q : o_.checks) turns.push_back(ask_turn(tok_, q, /*close_turn=*/false));
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (!can_answer(i)) continue;
      for (std::size_t q = 0; q < turns.size(); ++q) {
        readings.push_back({runs_[i].seq, turns[q]});
        // Reading k belongs to `slots[k]`, so all questions can go to the engine in one call.
        slots.emplace_back(i, q);
      }
    }
    if (!readings.empty()) {
      const std::vector<double> yes = r_.read_owned_yes(readings);
      for (std::size_t k = 0; k < slots.size(); ++k)
        out_.candidates[slots[k].first].check_yes[slots[k].second] = yes[k];
    }
  }

  // Agreement: without stated results, samples whose endings agree share a key.
  if (!o_.ask_agreement) return true;
  int with_result = 0;
  for (const Candidate& c : out_.candidates) with_result += c.has_result ? 1 : 0;
  // Two stated results can be compared by their keys, so no agreement is asked.
  if (with_result >= 2) return true;
  std::vector<std::size_t> gathered;
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    // Without this, a key derived from a finished text without a stated result would stay beside
    // the group keys set below.
    if (!out_.candidates[i].has_result) out_.candidates[i].key.clear();
    if (can_answer(i)) gathered.push_back(i);
  }
  // Highest mean log-probability first; equal ones by lower index, so runs repeat.
  std::stable_sort(gathered.begin(), gathered.end(), [&](std::size_t a, std::size_t b) {
    return out_.candidates[a].mean_logprob > out_.candidates[b].mean_logprob;
  });
  // Greedy grouping: the best remaining sample leads, and those that say yes join it. For A, B, C,
  // D with yes, no, yes, group s:0 is A, B, D; C then leads s:1 without any question. The leader
  // leaves the list each time, so the loop ends.
  for (int g = 0; !gathered.empty(); ++g) {
    Candidate& leader = out_.candidates[gathered.front()];
    leader.key = "s:" + std::to_string(g);
    const std::string question = "Another answer to my question ends like this: \"" +
                                 agreement_excerpt(leader.text) +
                                 "\" Does it come to the same conclusion as your answer? Answer "
                                 "Yes or No.";
    const std::string turn = ask_turn(tok_, question, /*close_turn=*/false);
    std::vector<Reading> readings;
    for (std::size_t k = 1; k < gathered.size(); ++k) readings.push_back({runs_[gathered[k]].seq, turn});
    std::vector<std::size_t> rest;
    if (!readings.empty()) {
      const std::vector<double> yes = r_.read_owned_yes(readings);
      for (std::size_t k = 1; k < gathered.size(); ++k) {
        // The leader is not asked, so the answer for `gathered[k]` stands at k - 1.
        if (yes[k - 1] >= 0.5) {
          out_.candidates[gathered[k]].key = leader.key;
        } else {
          rest.push_back(gathered[k]);
        }
      }
    }
    gathered = std::move(rest);
  }
  return true;
}

// Common end of normal, early and interrupted calls. Its order matters: all samples are closed
// first, then questions may change keys, then the votes are counted, and the winner's sequence is
// chosen last.
void Spreader::conclude() {
  for (std::size_t i = 0; i < runs_.size(); ++i)
    if (!runs_[i].done) finish(i, false);
  // The engine's interrupt stays set until its owner clears it: every
  // question would be refused, so an interrupted call asks none, and an
  // interrupt that arrives while the questions are read stops them the same
  // way.
  if (o_.checks.size() > 0)
    for (Candidate& c : out_.candidates) c.check_yes.assign(o_.checks.size(), -1.0);
  if (stop_ != kInterrupted) {
    try {
      ask_questions();
    } catch (const std::runtime_error& e) {
      // Only this message means an interruption; any other error goes on to the caller.
      if (std::string_view(e.what()) != "read: interrupted") throw;
      stop_ = kInterrupted;
    }
  }

  const Tally t = vote(out_.candidates);
  out_.winner = t.winner;
  out_.winner_votes = t.winner_votes;
  out_.runner_up_votes = t.runner_up_votes;
  out_.agreement = t.agreement;
  // An accepted sample outranks the vote, and among several the one that finished first wins.
  // Accepted samples are finished ones, so their `order` is set.
  int accepted = -1;
  for (const Candidate& c : out_.candidates)
    if (c.accepted && (accepted == -1 || c.order < out_.candidates[std::size_t(accepted)].order))
      accepted = c.index;
  if (accepted != -1) out_.winner = accepted;

  out_.stopped_by = stop_;
  if (out_.winner >= 0) {
    const Candidate& w = out_.candidates[std::size_t(out_.winner)];
    const Candidate& c0 = out_.candidates[0];
    // Sample 0 agrees if it is the winner itself, or if its non-empty key has as many group votes
    // as the winner's and is either the same key or ahead of the runner-up.
    out_.first_agrees =
        c0.finished && (out_.winner == 0 || (!c0.key.empty() && c0.group_votes == w.group_votes &&
                                             (c0.key == w.key || c0.group_votes > out_.runner_up_votes)));
    out_.text = w.text;
    const Run& run = runs_[std::size_t(out_.winner)];
    // Handed over only when the sequence holds exactly the winner's complete text. Setting
    // `sequence` also makes the destructor leave it alone.
    if (o_.keep_winner && run.seq != -1 && run.clean && w.finished) out_.sequence = run.seq;
  }
  out_.tokens = 0;
  // Counts the tokens of all samples, not just the winner's.
  for (const Candidate& c : out_.candidates) out_.tokens += c.tokens;
  out_.engine = meter_.stats();
  out_.seconds = since_start();
}

// Drives the whole call. The outer loop runs the rounds; the inner one steps the live samples and
// starts again when held samples are launched after all others have ended.
Outcome Spreader::run(const std::vector<ChatMessage>& messages) {
  k_ = std::clamp(o_.rounds, 1, 8);
  n_ = std::clamp(o_.samples, 1, 64);
  total_ = n_ * k_;
  if (engine_.free_sequences() < 1) throw std::runtime_error("spread: the engine has no free sequence");

  build_prompts(messages);
  const std::vector<std::int32_t>& reference = prompts_.begin()->second;
  std::vector<std::vector<std::int32_t>> all;
  for (const auto& [key, p] : prompts_) all.push_back(p);
  shared_ = common_prefix(all);
  std::size_t longest = 0;
  for (const auto& p : all) longest = std::max(longest, p.size());
  // Tested on the longest prompt, before any sequence is opened, with room for two more tokens.
  if (std::int64_t(longest) + 2 >= std::int64_t(engine_.model().context_max))
    throw std::runtime_error("The conversation is longer than this model's context allows.");
  out_.prompt_tokens = static_cast<int>(longest);
  out_.shared_tokens = static_cast<int>(shared_.size());

  sampling_ = with_bans(o_.sampling, tok_, o_.thinking);
  if (o_.calculator || o_.evaluate) {
    // Copied after `with_bans`, so the digit-free sampling keeps the ordinary bans and adds the
    // digits to them.
    digit_free_ = sampling_;
    digit_free_.banned = r_.no_digits(sampling_.banned);
  }
  marker_ = runtime::grammar::trim(o_.result_marker);
  marker_low_ = lower(marker_);

  std::int32_t reused = 0;
  bool fed = true;
  base_ = open_prompt(engine_, o_.keep, reference, static_cast<std::int32_t>(shared_.size()), reused, fed);
  if (base_ == -1) throw std::runtime_error("spread: the engine has no free sequence");
  out_.reused_tokens = reused;
  // Done before any fork, so that no sample starts out from a speculating base.
  if (o_.speculative <= 0) engine_.end_speculation(base_);
  if (!fed) {
    stop_ = kInterrupted;
    conclude();
    return out_;
  }

  if (o_.thinking && o_.thinking_tokens >= 1) {
    // Without a thinking limit `forcing_` stays empty, which switches off the forced ending in
    // `take_events`.
    thinking_end_ = thinking_end_text(tok_.qwen4_chat);
    forcing_ = tok_.encode(thinking_end_, /*special=*/true);
  }
  stay_open_ = o_.keep_winner || !o_.checks.empty() || o_.ask_agreement;
  first_ = std::min(std::max(o_.plain_samples, o_.primary && o_.primary_plain ? 1 : 0), n_);
  // Samples are held back only if some, but not all, come first: with 5 samples, 1 plain and
  // `stagger_tokens` set, 1 starts and 4 wait.
  held_ = first_ > 0 && first_ < n_ && o_.stagger_tokens > 0 ? n_ - first_ : 0;
  const int rounds_run = o_.refill ? 1 : k_;

  for (int r = 0; r < rounds_run && stop_.empty(); ++r) {
    if (!launch_round(r)) break;
    for (;;) {
      while (live() > 0) {
        ended_in_step_ = false;
        if (!step()) break;
        // Acceptance is looked at before held samples are launched, so an accepted answer starts
        // no further work.
        if (o_.accept && ended_in_step_) {
          bool any = false;
          for (const Candidate& c : out_.candidates) any = any || c.accepted;
          if (any) {
            stop_ = "accepted";
            break;
          }
        }
        if (staggered_launch(false) < 0) {
          stop_ = kInterrupted;
          break;
        }
        int live_now = 0, live_weight = 0, live_plain = 0;
        for (std::size_t i = 0; i < runs_.size(); ++i) {
          if (runs_[i].done) continue;
          const Candidate& c = out_.candidates[i];
          ++live_now;
          live_weight += std::max(c.weight, 1);
          // The weight that live plain samples could still bring into the vote; the "lead" test
          // below has to exceed it.
          if (c.plain) live_plain += std::max(c.weight, 1);
        }
        const int launched = static_cast<int>(runs_.size());
        const int unlaunched = o_.refill && base_ != -1 ? total_ - launched : 0;
        if (!waiting_.empty()) {
          // The other samples were cut when the reason was stored, so only the primary is still
          // running; its end makes the stored reason final.
          if (runs_[0].done) {
            stop_ = waiting_;
            break;
          }
          continue;
        }
        // The votes can change only when a sample ends, so other steps skip the count.
        if (ended_in_step_ && o_.lead_margin >= 1 && unlaunched + live_now >= 1) {
          const Tally t = vote(out_.candidates);
          const int margin = t.winner_votes - t.runner_up_votes;
          std::string reason;
          // A lead must also outweigh the plain samples still running. At 3 votes to 1 with
          // `lead_margin` 2, the margin of 2 is enough, but not while a plain sample of weight 3
          // is live.
          if (t.winner_votes > 1 && margin > live_plain && margin >= o_.lead_margin) {
            reason = "lead";
          } else if (t.winner_votes > 1 && margin > unlaunched + live_weight) {
            // The runner-up cannot catch up even if all the rest join it: a margin of 4 beats 1
            // unlaunched sample plus a live weight of 2.
            reason = "decided";
          }
          if (!reason.empty()) {
            if (o_.primary && !runs_[0].done) {
              for (std::size_t i = 1; i < runs_.size(); ++i)
                if (!runs_[i].done) finish(i, false);
              waiting_ = reason;
              continue;
            }
            stop_ = reason;
            break;
          }
        }
        if (o_.budget_seconds > 0 && since_start() > o_.budget_seconds) {
          stop_ = "budget";
          break;
        }
        if (ended_in_step_ && unlaunched > 0 && live_now < n_) {
          bool decided = false;
          if (!o_.accept) {
            const Tally t = vote(out_.candidates);
            // No refills once an answer has at least two votes and a sufficient lead. With
            // `accept` set the vote does not matter here and samples keep coming.
            decided = t.winner_votes >= 2 &&
                      t.winner_votes - t.runner_up_votes >= std::max(o_.lead_margin, 1);
          }
          if (!decided) {
            std::vector<Engine::Feed> feeds;
            while (live_now < n_ && static_cast<int>(runs_.size()) < total_) {
              const std::int32_t seq = engine_.fork(base_);
              if (seq == -1) break;
              // Refills have no rounds of their own, so one is derived from the index: with 4
              // samples per round, index 9 belongs to round 2.
              add_sample(seq, static_cast<int>(runs_.size()) / n_, false, feeds);
              ++live_now;
            }
            if (!feeds.empty() && !engine_.feed(feeds)) {
              stop_ = kInterrupted;
              break;
            }
          }
        }
      }
      if (!stop_.empty()) break;
      // No sample is live.
      const int launched = staggered_launch(true);
      if (launched < 0) {
        stop_ = kInterrupted;
        break;
      }
      if (launched > 0) continue;
      break;
    }
    if (!stop_.empty()) break;
    if (!waiting_.empty()) {
      stop_ = waiting_;
      break;
    }
    if (r + 1 == rounds_run) {
      stop_ = kAllDone;
      break;
    }
    if (!o_.accept) {
      const Tally t = vote(out_.candidates);
      // A clear lead between rounds makes the next round unnecessary: 3 votes to 2 suffice with
      // `lead_margin` at 1, but not at 2.
      if (t.winner_votes >= 2 && t.winner_votes - t.runner_up_votes >= std::max(o_.lead_margin, 1)) {
        stop_ = kAllDone;
        break;
      }
    }
  }
  if (stop_.empty()) stop_ = kAllDone;
  conclude();
  return out_;
}

}  // namespace

// Picks the part of an answer that most likely holds its conclusion, short enough to quote in a
// question.
std::string agreement_excerpt(const std::string& text) {
  std::string t = runtime::grammar::trim(text);
  const std::size_t p = t.rfind("\n\n");
  // The count includes the two line breaks, so the last paragraph is used from 39 bytes on. A
  // shorter one would say too little alone, and the whole text is kept.
  if (p != std::string::npos && t.size() - p > 40) t = runtime::grammar::trim(std::string_view(t).substr(p + 2));
  if (t.size() > 400) {
    // Keeps at most the last 400 bytes, starting after a sentence end if there is one. Of 1000
    // bytes the cut begins at 600; a ". " at 640 moves it to 642. The loop below then skips UTF-8
    // continuation bytes, so that no character is split.
    std::size_t from = t.size() - 400;
    const std::size_t stop = t.find(". ", from);
    if (stop != std::string::npos && stop + 2 < t.size()) from = stop + 2;
    while (from < t.size() && (static_cast<unsigned char>(t[from]) & 0xC0) == 0x80) ++from;
    t.erase(0, from);
  }
  return t;
}

Outcome Reasoner::spread(const std::vector<ChatMessage>& messages, const SpreadOptions& options) {
  check_conversation(messages, "spread");
  // Lives for this call only. Its destructor runs after the result has been copied out and also
  // when `run` throws, so the sequences are released on both ways.
  Spreader s(*this, options);
  return s.run(messages);
}

}  // namespace kelvo::reason
