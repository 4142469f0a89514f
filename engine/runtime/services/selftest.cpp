// selftest.cpp: the throughput self-test (selftest.h has the plan and the
// result format).
//
// Sequences: the prompt sequence lives for the whole test; each pass forks
// its row forks and its speculative forks from it and releases them before
// the next measurement. All of them sit in SeqGuards, so a throw anywhere
// releases everything taken so far and leaves the Deliberator's cost model
// untouched (it is written only at the very end).
#include "engine/runtime/services/selftest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/seq_guard.h"

namespace kelvo::runtime {
namespace {

constexpr std::int32_t kChunk = 512;     // prefill chunk and the largest feed
constexpr std::int32_t kTimedSteps = 5;  // timed repetitions of each step measurement
constexpr std::int32_t kStepsPerSize = 1 + kTimedSteps;  // with the untimed one
constexpr std::int32_t kMaxForks = 8;
constexpr std::int32_t kMaxSpecLines = 4;
// Tokens one speculative step may add to a sequence, as far as the bound on
// the context is concerned.
constexpr std::int32_t kSpecStepTokens = 16;
constexpr std::int32_t kFeedSizes[] = {9, 16, 32, 64, 128, 512};
// Tokens the measurements after the prefill need at least: the row steps of
// eight forks and the token fed after each pass.
constexpr std::int32_t kMeasureRoom = kStepsPerSize * kMaxForks + 2;

// Slope that seeding with a single-row time t1 gives (rates.h).
double seeded_slope(double t1) { return std::max(t1, 0.01) * 0.05 / 7.86; }

// One self-test on one engine; members are the state shared by the passes.
class SelfTest {
 public:
  SelfTest(Deliberator& d, std::int32_t lines, const SelftestClock& now)
      : d_(d), e_(d.engine), now_(now), lines_(std::max(lines, 1)), prompt_(d.engine),
        forks_(d.engine) {}

  json::Value run();

 private:
  bool out_of_time() const { return now_() - start_ >= kSelftestBudgetMs; }
  std::int32_t context_max() const { return e_.model().context_max; }
  void feed_or_throw(std::int32_t seq, std::int32_t from, std::int32_t n);
  void prefill();
  void pass(bool first);
  void measure_rows();
  void measure_spec(std::int32_t k);
  void measure_feeds(bool first);
  Sampling greedy() const;
  double step_ms(const std::vector<StepRequest>& requests, bool speculative);

  Deliberator& d_;
  Engine& e_;
  const SelftestClock& now_;
  const std::int32_t lines_;
  double start_ = 0;
  std::vector<std::int32_t> filler_;
  std::int32_t p_ = 0;           // prefill length P
  double prefill_ms_ = 0;
  SeqGuard prompt_;              // one entry: the prompt sequence
  SeqGuard forks_;               // the forks of the measurement in progress
  std::int32_t available_ = 1;   // forks a pass may take
  std::int32_t first_forks_ = 0; // forks the first pass obtained
  std::int32_t l_ = 1;           // L, the lines measured
  bool speculates_ = false;      // the prompt sequence can speculate
  SelftestMeasurements m_;
};

void SelfTest::feed_or_throw(std::int32_t seq, std::int32_t from, std::int32_t n) {
  const std::vector<std::int32_t> tokens(filler_.begin() + from, filler_.begin() + from + n);
  if (!e_.feed(seq, tokens)) throw std::runtime_error("interrupted");
}

Sampling SelfTest::greedy() const {
  Sampling s;
  s.temperature = 0;
  s.top_k = 20;
  s.top_p = 0.8f;
  s.min_p = 0;
  s.presence_penalty = 0;
  s.banned = d_.bans;
  return s;
}

// Milliseconds of one step of `requests`; an interrupted step (nothing came
// back) throws like an interrupted feed.
double SelfTest::step_ms(const std::vector<StepRequest>& requests, bool speculative) {
  const double t0 = now_();
  const bool empty = speculative ? e_.step_speculative(requests).empty() : e_.step(requests).empty();
  const double ms = now_() - t0;
  if (empty) throw std::runtime_error("interrupted");
  return ms;
}

void SelfTest::prefill() {
  const std::int32_t seq = prompt_.seqs[0];
  std::vector<double> xs, ys;
  for (std::int32_t done = 0; done < p_; done += kChunk) {
    const std::int32_t n = std::min(kChunk, p_ - done);
    const double t0 = now_();
    feed_or_throw(seq, done, n);
    const double ms = now_() - t0;
    prefill_ms_ += ms;
    // A prefill shortened for a small context may end in a partial chunk,
    // which says nothing about a 512-row pass.
    if (n == kChunk) {
      xs.push_back(done + kChunk / 2);
      ys.push_back(ms);
    }
  }
  m_.prefill = fit_line(xs, ys);
  if (m_.prefill.points > 0) {
    m_.e512 = std::max(m_.prefill.y_mean + (1024 - m_.prefill.x_mean) * m_.prefill.b, 0.01);
  }
}

void SelfTest::measure_rows() {
  const auto forks = static_cast<std::int32_t>(forks_.seqs.size());
  for (std::int32_t r = 1; r <= forks; ++r) {
    if (out_of_time()) break;
    // The first fork takes a token at every step of every row count.
    if (e_.length(forks_.seqs[0]) + kStepsPerSize > context_max()) break;
    std::vector<StepRequest> requests;
    for (std::int32_t i = 0; i < r; ++i) requests.push_back({forks_.seqs[std::size_t(i)], greedy(), 0});
    step_ms(requests, false);
    std::vector<double> times;
    for (std::int32_t i = 0; i < kTimedSteps; ++i) times.push_back(step_ms(requests, false));
    keep_best(m_.rows, r, median(times));
  }
  m_.rows_length = e_.length(forks_.seqs[0]);
}

void SelfTest::measure_spec(std::int32_t k) {
  const std::int32_t prompt = prompt_.seqs[0];
  bool all_speculate = true;
  while (static_cast<std::int32_t>(forks_.seqs.size()) < k) {
    const std::int32_t s = d_.new_seq(prompt, /*speculative=*/true, /*need_speculation=*/true);
    if (s < 0) break;
    forks_.seqs.push_back(s);
    if (!e_.can_speculate(s)) {
      all_speculate = false;
      break;
    }
  }
  if (all_speculate && static_cast<std::int32_t>(forks_.seqs.size()) == k) {
    std::vector<StepRequest> requests;
    for (std::int32_t s : forks_.seqs) requests.push_back({s, greedy(), 0});
    const auto fits = [&] {
      for (std::int32_t s : forks_.seqs) {
        if (e_.length(s) + kSpecStepTokens > context_max()) return false;
      }
      return true;
    };
    std::vector<double> times;
    if (fits()) {
      step_ms(requests, true);
      for (std::int32_t i = 0; i < kTimedSteps && fits(); ++i) times.push_back(step_ms(requests, true));
    }
    if (static_cast<std::int32_t>(times.size()) == kTimedSteps) {
      keep_best(m_.speculative, k, median(times));
      m_.spec_length = e_.length(forks_.seqs[0]);
    }
  }
  forks_.release();
}

void SelfTest::measure_feeds(bool first) {
  const std::int32_t seq = prompt_.seqs[0];
  const std::int32_t l0 = m_.prompt_length;
  for (std::int32_t n : kFeedSizes) {
    if (out_of_time() || static_cast<std::int32_t>(filler_.size()) < l0 + n) break;
    if (e_.length(seq) + n > context_max()) break;  // sizes ascend: no larger one fits either
    const std::int32_t reps = n < 128 ? 3 : 1;
    std::vector<double> times;
    for (std::int32_t i = first ? -1 : 0; i < reps; ++i) {
      const double t0 = now_();
      feed_or_throw(seq, l0, n);
      const double ms = now_() - t0;
      if (!e_.truncate(seq, l0)) throw std::runtime_error("selftest: could not cut the prompt back");
      if (i >= 0) times.push_back(ms);
    }
    keep_best(m_.feeds, n, median(times));
  }
}

void SelfTest::pass(bool first) {
  const std::int32_t prompt = prompt_.seqs[0];
  const std::int32_t want = first ? available_ : first_forks_;
  for (std::int32_t i = 0; i < want; ++i) {
    const std::int32_t s = d_.new_seq(prompt, /*speculative=*/false, /*need_speculation=*/true);
    if (s < 0) break;
    forks_.seqs.push_back(s);
  }
  if (forks_.seqs.empty()) throw std::runtime_error("no free sequence");
  const auto forks = static_cast<std::int32_t>(forks_.seqs.size());
  if (first) first_forks_ = forks;
  l_ = std::max(1, std::min(lines_, forks));

  measure_rows();
  forks_.release();

  if (speculates_) {
    for (std::int32_t k : {1, std::min(l_, kMaxSpecLines)}) {
      if (out_of_time()) break;
      measure_spec(k);
    }
  }
  measure_feeds(first);
  // A sequence cut back needs its last position fed again before it is
  // forked or stepped.
  if (e_.length(prompt) < context_max()) feed_or_throw(prompt, m_.prompt_length, 1);
}

json::Value SelfTest::run() {
  start_ = now_();
  filler_ = e_.tokenizer().encode(selftest_filler(), false);
  p_ = selftest_prefill_length(context_max());
  // A context too small for the standard prefill gets a shorter one, so the
  // measurements after it still fit.
  p_ = std::max(1, std::min(p_, context_max() - kMeasureRoom));
  if (static_cast<std::int32_t>(filler_.size()) < p_ + 128) {
    throw std::runtime_error("selftest: filler too short");
  }

  prompt_.seqs.push_back(d_.new_seq(-1, /*speculative=*/false, /*need_speculation=*/true));
  if (prompt_.seqs[0] < 0) throw std::runtime_error("no free sequence");
  e_.clear_interrupt();
  Rates r = d_.rates();

  prefill();
  const std::int32_t prompt = prompt_.seqs[0];
  m_.prompt_length = e_.length(prompt);
  available_ = std::clamp(d_.free_slots(), 1, kMaxForks);
  l_ = std::max(1, std::min(lines_, available_));
  speculates_ = e_.can_speculate(prompt);
  if (!e_.checkpoint(prompt)) throw std::runtime_error("selftest: no checkpoint");

  if (!out_of_time()) {
    pass(true);
    if (!out_of_time()) pass(false);
  }

  fold_selftest(r, m_);
  prompt_.release();
  r.measured = true;
  d_.set_rates(r);

  const auto best = [&](const std::map<int, double>& map, int key, double fallback) {
    auto it = map.find(key);
    return it == map.end() ? fallback : it->second;
  };
  const double t1 = best(m_.rows, 1, r.cost_ms(1, 1024));
  const double tl = best(m_.rows, l_, r.cost_ms(l_, 1024));
  json::Value out = json::Value::object();
  out.set("single_tps", round3(1000 / std::max(t1, 0.01)));
  out.set("lines_tps", round3(l_ * 1000 / std::max(tl, 0.01)));
  out.set("lines", l_);
  out.set("prefill_tps", round3(p_ / std::max(prefill_ms_ / 1000, 0.000001)));
  out.set("rates", r.to_json());
  out.set("seconds", round3((now_() - start_) / 1000));
  return out;
}

}  // namespace

std::string selftest_filler() {
  std::string text;
  while (text.size() < kSelftestFillerBytes) text += kSelftestSentence;
  return text;
}

std::int32_t selftest_prefill_length(std::int32_t context_max) {
  if (context_max < 912) return 512;
  if (context_max < 2960) return (context_max - 400) / 512 * 512;
  return 2048;
}

LineFit fit_line(const std::vector<double>& x, const std::vector<double>& y) {
  LineFit f;
  f.points = std::min(x.size(), y.size());
  if (f.points == 0) return f;
  for (std::size_t i = 0; i < f.points; ++i) {
    f.x_mean += x[i];
    f.y_mean += y[i];
  }
  f.x_mean /= double(f.points);
  f.y_mean /= double(f.points);
  double sxy = 0, sxx = 0;
  for (std::size_t i = 0; i < f.points; ++i) {
    sxy += (x[i] - f.x_mean) * (y[i] - f.y_mean);
    sxx += (x[i] - f.x_mean) * (x[i] - f.x_mean);
  }
  if (f.points >= 3 && sxx > 0) f.b = sxy / sxx;
  f.a = f.y_mean - f.b * f.x_mean;
  return f;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void keep_best(std::map<int, double>& map, int key, double ms) {
  auto [it, inserted] = map.emplace(key, ms);
  if (!inserted && ms < it->second) it->second = ms;
}

void fold_selftest(Rates& r, const SelftestMeasurements& m) {
  using Source = Rates::Source;
  const double l0 = m.prompt_length;
  // The prefill's estimate first: while the slope is seeded it follows the
  // single-row point, which this re-derives.
  if (m.e512 > 0) r.set_point(512, m.e512, Source::kSelfTest);
  auto f512 = m.feeds.find(512);
  if (f512 != m.feeds.end()) {
    const double f = f512->second;
    const auto one = m.rows.find(1);
    const double t1 = one == m.rows.end() ? r.cost_ms(1, 1024) : one->second;
    const double c = seeded_slope(t1);
    const LineFit& p = m.prefill;
    const double predicted = p.y_mean + (l0 + 256 - p.x_mean) * p.b;
    if (p.points > 2 && std::fabs(predicted - f) <= 0.15 * f) {
      const double s = p.b * 1000 / 512;
      if (s >= c / 4 && s <= 4 * c) {
        r.ctx_ms = s;
        r.ctx_src = Source::kSelfTest;
      }
    }
    const double corrected = std::max(f - r.ctx_ms * 512 * (l0 - 768) / 1000, f / 2);
    r.set_point(512, m.e512 > 0 ? std::min(m.e512, corrected) : corrected, Source::kSelfTest);
  }
  for (const auto& [rows, t] : m.rows) {
    r.set_point(rows, std::max(t - r.ctx_ms * rows * (m.rows_length - 1024) / 1000, t / 2),
                Source::kSelfTest);
  }
  const double ls = m.spec_length >= 0 ? m.spec_length : l0;
  for (const auto& [k, t] : m.speculative) {
    r.set_spec(k, std::max(t - r.ctx_ms * 8 * (ls - 1024) / 1000, t / 2), Source::kSelfTest);
  }
  for (const auto& [n, t] : m.feeds) {
    if (n == 512) continue;
    r.set_point(n, std::max(t - r.ctx_ms * n * (l0 - 1024 + n / 2) / 1000, t / 2),
                Source::kSelfTest);
  }
}

json::Value run_selftest(Deliberator& delib, std::int32_t lines, const SelftestClock& now_ms) {
  SelfTest test(delib, lines, now_ms);
  return test.run();
}

json::Value Deliberator::selftest(std::int32_t lines) {
  const SelftestClock steady = [] {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  return run_selftest(*this, lines, steady);
}

}  // namespace kelvo::runtime
