// decode_loop.cpp: `Deliberator::generate`, the batched decode loop.
//
// One `Decoder` lives for one `generate` call. Each turn of its loop is one
// engine pass:
//
//   collect live streams -> context check -> baseline decision -> pass kind
//     -> engine call -> interrupted? (throw or clear and repeat)
//     -> apply tokens (token rule, acceptance of speculative tokens)
//     -> observe timings in the shared cost model
//
// Invariants after every pass:
//  - A stream's `text` + `pending` are the bytes of its accepted non-end
//    tokens (less what callers cut and what `done` dropped), and its sequence
//    holds its prompt plus exactly the tokens drawn for it, end token
//    included, unless the engine refused to take back surplus tokens (then the
//    stream is failed, or `solo`).
//  - Only passes of at most 8 rows are observed; the shared Rates is touched
//    only under the Deliberator's mutex and never across an engine call.
#include "engine/runtime/decode_loop.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

#include "engine/base/tokenizer.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

using Clock = std::chrono::steady_clock;
using Ids = std::vector<std::int32_t>;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A lost GPU device is never handled here: the engine process must see it.
bool lost_device(const std::exception& e) {
  return std::string_view(e.what()).find("Vulkan error -4 ") != std::string_view::npos;
}

// Length of the longest prefix of `p` that ends on a complete UTF-8
// character: the nearest of the last four bytes that is not a continuation
// byte starts a character; when that needs more bytes than remain, the prefix
// ends before it. Four continuation bytes in a row end nothing: all of `p`.
std::size_t complete_prefix(std::string_view p) {
  const std::size_t n = p.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const unsigned char c = static_cast<unsigned char>(p[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t need = c >= 0xF0 && c <= 0xF7   ? 4
                             : c >= 0xE0 && c <= 0xEF ? 3
                             : c >= 0xC0 && c <= 0xDF ? 2
                                                      : 1;
    return need > back ? n - back : n;
  }
  return n;
}

void fail(Deliberator::Gen& g, std::string message) {
  g.failed = true;
  g.error = std::move(message);
  g.pending.clear();
  g.done = true;
}

}  // namespace

class Deliberator::Decoder {
 public:
  Decoder(Deliberator& d, RunState& run, std::vector<Gen*>& streams, bool with_baseline)
      : d_(d),
        engine_(d.engine),
        tok_(d.engine.tokenizer()),
        run_(run),
        streams_(streams),
        context_max_(d.engine.model().context_max) {
    ends_ = d.engine.model().end_tokens;
    for (std::int32_t id : {tok_.im_end, tok_.end_of_text}) {
      if (id >= 0) ends_.push_back(id);
    }
    if (with_baseline && run.baseline_rides && !run.baseline.done) baseline_ = &run.baseline;
  }

  void run() {
    for (Gen* g : streams_) note_sampling(g->sampling);
    if (baseline_) note_sampling(baseline_->sampling);
    for (;;) {
      live_.clear();
      bool ended_batch = false;
      for (Gen* g : streams_) {
        if (!g->done) {
          live_.push_back(g);
        } else if (g->ends_batch) {
          ended_batch = true;
        }
      }
      if (live_.empty() || ended_batch) return;
      std::size_t kept = 0;
      lengths_.clear();
      for (Gen* g : live_) {
        const std::int32_t length = engine_.length(g->seq);
        if (context_full(*g, length)) continue;
        live_[kept++] = g;
        lengths_.push_back(length);
      }
      live_.resize(kept);
      if (live_.empty()) return;

      Gen* rider = nullptr;
      if (baseline_ && !baseline_->done &&
          !context_full(*baseline_, engine_.length(baseline_->seq)) && live_.size() <= 7 &&
          !live_[0]->solo) {
        rider = baseline_;
      }
      if (!rider && live_.size() == 1) {
        Gen& g = *live_[0];
        if (g.solo && eligible(g)) {
          single_pass(g);
          continue;
        }
        if (g.lookup_source && d_.options.lookup) {
          if (g.lookup_cooldown >= 1) {
            --g.lookup_cooldown;
          } else if (form_draft(g)) {
            lookup_pass(g);
            continue;
          }
        }
      }
      batched_pass(rider);
    }
  }

 private:
  using SamplingTuple = RunState::SamplingTuple;

  void note_sampling(const Sampling& s) {
    const SamplingTuple t = {s.temperature, static_cast<float>(s.top_k), s.top_p, s.min_p,
                             s.presence_penalty};
    auto& seen = run_.sampling_seen;
    if (std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(t);
  }

  // Ends a stream whose next token would not fit the model's context; true
  // when it did.
  bool context_full(Gen& g, std::int32_t length) {
    if (length + 1 < context_max_) return false;
    g.context_full = true;
    if (g.count == 0) {
      g.failed = true;
      g.error = "context full";
    }
    g.pending.clear();
    g.done = true;
    return true;
  }

  bool eligible(const Gen& g) const {
    return engine_.can_speculate(g.seq) && g.sampling.forced < 0 && !g.sampling.allowed;
  }

  bool is_end(std::int32_t token) const {
    return std::find(ends_.begin(), ends_.end(), token) != ends_.end();
  }

  // The token rule.
  void apply(Gen& g, const TokenEvent& ev) {
    g.last_token = ev.token;
    if (is_end(ev.token)) {
      g.ended = true;
      g.pending.clear();
      g.done = true;
      return;
    }
    g.pending += tok_.token_bytes(ev.token);
    const std::size_t n = complete_prefix(g.pending);
    if (n > 0) {
      std::string piece = g.pending.substr(0, n);
      g.pending.erase(0, n);
      g.text += piece;
      g.raw_text += piece;
      if (g.on_delta) g.on_delta(piece, g.count - g.delta_mark + 1);
      g.delta_mark = g.count + 1;
    }
    ++g.count;
    g.tokens.push_back(ev.token);
    if (g.entropies) g.entropies->push_back(ev.entropy);
    if (g.logprobs) g.logprobs->push_back(ev.logprob);
    if ((g.stop && g.stop(g)) || g.count >= g.limit) {
      g.pending.clear();
      g.done = true;
    }
  }

  // Takes back `n` surplus tokens of a finished stream's latest step.
  void take_back(Gen& g, std::size_t n) {
    if (!engine_.unstep(g.seq, static_cast<std::int32_t>(n)) && !g.solo) {
      g.failed = true;
      g.error = "speculative tokens could not be taken back";
    }
  }

  // The sorted copy of a banned set, made once per call. The entry keeps the
  // set alive, so its address cannot be reused by another set meanwhile.
  const Ids& sorted(const TokenIdList& set) {
    for (const auto& [list, ids] : sorted_) {
      if (list == set) return ids;
    }
    Ids ids = *set;
    std::sort(ids.begin(), ids.end());
    return sorted_.emplace_back(set, std::move(ids)).second;
  }

  // Every token of `inner` (null: none) is in `outer`; cached per pair.
  bool contained(const TokenIdList& inner, const TokenIdList& outer) {
    for (const auto& [a, b, result] : contained_) {
      if (a == inner && b == outer) return result;
    }
    bool result = true;
    if (inner) {
      const Ids& big = sorted(outer);
      for (std::int32_t id : *inner) {
        if (!std::binary_search(big.begin(), big.end(), id)) {
          result = false;
          break;
        }
      }
    }
    contained_.emplace_back(inner, outer, result);
    return result;
  }

  // Whether a speculative token after the first, drawn under `req`, may be
  // kept now that the stream's sampling is `g.sampling`.
  bool keeps(Gen& g, const Sampling& req, std::int32_t token) {
    const Sampling& s = g.sampling;
    if (s.temperature != req.temperature || s.top_k != req.top_k || s.top_p != req.top_p ||
        s.min_p != req.min_p || s.presence_penalty != req.presence_penalty ||
        s.seed != req.seed || s.allowed != req.allowed || s.forced != req.forced) {
      return false;
    }
    if (s.banned == req.banned) return true;
    // Only a wider banned set may still keep a token, and only one it allows.
    if (!s.banned || !contained(req.banned, s.banned)) return false;
    const Ids& ban = sorted(s.banned);
    return !std::binary_search(ban.begin(), ban.end(), token);
  }

  // Applies one stream's events of a speculative step; returns how many.
  std::int32_t accept(Gen& g, const std::vector<TokenEvent>& events, const Sampling& req) {
    std::size_t k = 0;
    bool rejected = false;
    for (; k < events.size() && !g.done; ++k) {
      if (k > 0 && !keeps(g, req, events[k].token)) {
        rejected = true;
        break;
      }
      apply(g, events[k]);
    }
    if (rejected) {
      if (engine_.unstep(g.seq, static_cast<std::int32_t>(events.size() - k))) {
        return static_cast<std::int32_t>(k);
      }
      // The sequence keeps them, so the text must too.
      for (; k < events.size() && !g.done; ++k) apply(g, events[k]);
    }
    if (k < events.size()) take_back(g, events.size() - k);
    return static_cast<std::int32_t>(k);
  }

  void build_requests(const std::vector<Gen*>& batch) {
    requests_.clear();
    for (Gen* g : batch) requests_.push_back(StepRequest{g->seq, g->sampling, 0});
  }

  int mean_length(const std::vector<Gen*>& batch) const {
    double sum = 0;
    for (const Gen* g : batch) sum += engine_.length(g->seq);
    return batch.empty() ? 0 : static_cast<int>(sum / double(batch.size()));
  }

  // The live streams, and `rider` last when it is not null, in `out`.
  const std::vector<Gen*>& batch_of(Gen* rider, std::vector<Gen*>& out) {
    out = live_;
    if (rider) out.push_back(rider);
    return out;
  }
  const std::vector<Gen*>& batch_of(Gen* rider) { return batch_of(rider, batch_); }

  void plain_pass(const std::vector<Gen*>& batch) {
    build_requests(batch);
    const Clock::time_point start = Clock::now();
    std::vector<TokenEvent> events;
    try {
      events = engine_.step(requests_);
    } catch (const std::exception& e) {
      if (lost_device(e)) throw;
      if (batch.size() == 1) {
        fail(*batch[0], e.what());
      } else {
        retry_each(batch);
      }
      return;
    }
    if (events.empty()) {
      d_.check_interrupt();
      return;
    }
    if (batch.size() <= 8) {
      const int context = mean_length(batch);
      const double ms = ms_since(start);
      std::lock_guard<std::mutex> lock(d_.mutex);
      d_.rates_.observe_pass(static_cast<int>(batch.size()), ms, context);
    }
    const std::size_t n = std::min(events.size(), batch.size());
    for (std::size_t k = 0; k < n; ++k) apply(*batch[k], events[k]);
  }

  // A plain batch failed: each stream steps alone, and only a stream whose own
  // step (or token) fails, fails. Nothing is observed.
  void retry_each(const std::vector<Gen*>& batch) {
    for (Gen* g : batch) {
      try {
        std::vector<TokenEvent> events = engine_.step({StepRequest{g->seq, g->sampling, 0}});
        if (events.empty()) {
          d_.check_interrupt();
          continue;
        }
        apply(*g, events[0]);
      } catch (const std::exception& e) {
        if (lost_device(e)) throw;
        fail(*g, e.what());
      }
    }
  }

  // Algorithm of the batched pass: plain, speculative, or sized by the run's
  // cost model.
  void batched_pass(Gen* rider) {
    const bool any = std::any_of(live_.begin(), live_.end(),
                                 [this](const Gen* g) { return engine_.can_speculate(g->seq); });
    if (!d_.options.line_speculation || !any) return plain_pass(batch_of(rider));
    if (!d_.options.spec_sizing) return speculative_pass(batch_of(rider), rider);
    const int n = static_cast<int>(live_.size());
    const int j = static_cast<int>(
        std::count_if(live_.begin(), live_.end(), [this](const Gen* g) { return eligible(*g); }));
    if (j == 0) return speculative_pass(batch_of(rider), rider);

    const bool rides = rider != nullptr;
    const double w = rides ? 0.25 : 0;  // the baseline counts as a quarter of a stream
    const int y = rides && eligible(*rider) ? 1 : 0;
    double sum = 0;
    for (std::int32_t len : lengths_) sum += len;
    const int d = static_cast<int>(sum / double(n));
    const Rates& r = run_.rates;
    const double plain = (w + n) / r.token_ms(n + (rides ? 1 : 0), d, false);
    const double without = (r.yield(j) * j + (n - j)) / r.spec_step_ms(j, d);
    const double with = rides ? (w * (1 - y) + r.yield(j + y) * (w * y + j) + (n - j)) /
                                    r.spec_step_ms(j + y, d)
                              : without;
    bool leave_out = rides && without > 1.05 * with;
    const double speculative = leave_out ? without : with;
    if (plain > 1.05 * speculative) {
      if (++run_.plain_predictions % 16 != 0) {
        ++run_.plain;
        return plain_pass(batch_of(rider));
      }
      ++run_.probes;  // a probe runs without the baseline
      leave_out = rides;
    }
    ++run_.steps;
    if (rides && leave_out) ++run_.without_baseline;
    speculative_pass(batch_of(leave_out ? nullptr : rider), rider);
  }

  // `rider` is the pass's riding baseline (in `batch` or left out); a failed
  // step falls back to a plain pass that carries it.
  void speculative_pass(const std::vector<Gen*>& batch, Gen* rider) {
    build_requests(batch);
    const int speculating = static_cast<int>(
        std::count_if(batch.begin(), batch.end(), [this](const Gen* g) { return eligible(*g); }));
    const Clock::time_point start = Clock::now();
    std::vector<std::vector<TokenEvent>> lists;
    try {
      lists = engine_.step_speculative(requests_);
    } catch (const std::exception& e) {
      if (lost_device(e)) throw;
      return plain_pass(batch_of(rider, fallback_));
    }
    const double ms = ms_since(start);
    if (lists.empty()) {
      d_.check_interrupt();
      return;
    }
    const int context = mean_length(batch);
    std::int32_t sum = 0;
    const std::size_t n = std::min(lists.size(), batch.size());
    for (std::size_t k = 0; k < n; ++k) sum += accept(*batch[k], lists[k], requests_[k].sampling);
    if (sum <= 0) return;
    const int rows = std::max(speculating, 1);
    const int plain = static_cast<int>(batch.size()) - speculating;
    run_.rates.observe_yield(rows, plain, sum);
    std::lock_guard<std::mutex> lock(d_.mutex);
    d_.rates_.observe_spec(rows, plain, ms, sum, context);
  }

  void single_pass(Gen& g) {
    const Sampling req = g.sampling;
    const Clock::time_point start = Clock::now();
    std::vector<TokenEvent> events;
    try {
      events = engine_.step_speculative(g.seq, req);
    } catch (const std::exception& e) {
      if (lost_device(e)) throw;
      return fail(g, e.what());
    }
    const double ms = ms_since(start);
    if (events.empty()) {
      d_.check_interrupt();
      return;
    }
    const std::int32_t applied = accept(g, events, req);
    const int length = engine_.length(g.seq);
    std::lock_guard<std::mutex> lock(d_.mutex);
    d_.rates_.observe_spec(1, 0, ms, std::max(applied, 1), length);
  }

  // Proposes the source tokens that followed the latest occurrence of the
  // stream's last k tokens (k = 4, 3, 2): the engine draws the next token
  // itself, the draft is what came after it. False when there is none.
  bool form_draft(const Gen& g) {
    draft_.clear();
    if (g.count < 2) return false;
    const int bound = std::min(std::max(g.limit - g.count - 1, 0), 7);
    const Ids& s = *g.lookup_source;
    const Ids& t = g.tokens;
    const int L = static_cast<int>(s.size());
    const int T = static_cast<int>(t.size());
    for (int k = 4; k >= 2; --k) {
      if (T < k || L < k + 1) continue;
      for (int n = L; n >= k + 1; --n) {
        if (!std::equal(t.end() - k, t.end(), s.begin() + (n - k - 1))) continue;
        const int m = std::min(n + bound, L);
        if (n < m) {
          draft_.assign(s.begin() + n, s.begin() + m);
          return true;
        }
      }
    }
    return false;
  }

  void lookup_pass(Gen& g) {
    std::vector<TokenEvent> events;
    try {
      events = engine_.step_draft(g.seq, g.sampling, draft_);
    } catch (const std::exception& e) {
      if (lost_device(e)) throw;
      return fail(g, e.what());
    }
    if (events.empty()) {
      d_.check_interrupt();
      return;
    }
    if (events.size() == 1) {  // no draft token accepted
      if (g.lookup_misses++ >= 2) {
        g.lookup_cooldown = 8;
        g.lookup_misses = 0;
      }
    } else {
      g.lookup_misses = 0;
    }
    std::size_t k = 0;
    for (; k < events.size() && !g.done; ++k) apply(g, events[k]);
    if (k < events.size()) take_back(g, events.size() - k);
  }

  Deliberator& d_;
  Engine& engine_;
  const Tokenizer& tok_;
  RunState& run_;
  std::vector<Gen*>& streams_;
  const std::int32_t context_max_;
  Ids ends_;                // end-of-turn, end-of-text and the model's end tokens
  Gen* baseline_ = nullptr;  // the run's baseline when it may ride along
  std::vector<Gen*> live_;   // this pass's live listed streams
  std::vector<std::int32_t> lengths_;  // their sequence lengths before the pass
  std::vector<Gen*> batch_;     // the pass's batch
  std::vector<Gen*> fallback_;  // the plain pass after a failed speculative one
  std::vector<StepRequest> requests_;
  Ids draft_;
  std::vector<std::pair<TokenIdList, Ids>> sorted_;
  std::vector<std::tuple<TokenIdList, TokenIdList, bool>> contained_;
};

void Deliberator::generate(Ctx& ctx, std::vector<Gen*>& streams, bool with_baseline) {
  Decoder(*this, *ctx.state, streams, with_baseline).run();
}

}  // namespace kelvo::runtime
