// line_compare.cpp: the lettered comparison of a run's lines.
//
// All lines are listed as options A, B, C ... after the user's question and
// the model's next-token probability of each option letter is read. A model
// favours some letter positions whatever they hold, so the same lines are read
// in two orders on two forks of the run's trunk (one batched feed, two label
// reads) and the position bias is removed before the readings are combined
// (scoring::debias). When the letters cannot be read, a heuristic from the
// lines' own decoding statistics and wording answers instead.
//
// Orders. The first order is a Fisher-Yates shuffle of 0..n-1 driven by the
// Deliberator's xorshift state (n - 1 draws per comparison; the state carries
// over to the next comparison of the run). The second order is the first
// reversed or, for odd n, the first rotated by n/2 + 1, so that no line keeps
// its letter in both readings:
//
//   n = 2  [a, b]        -> [b, a]
//   n = 3  [a, b, c]     -> [c, a, b]
//   n = 4  [a, b, c, d]  -> [d, c, b, a]
//
// Outcomes (the Ranking's members this file fills):
//
//   path                          method               fallback  stable   orders  readings
//   fewer than two lines          "single line"        false     -1       0       []
//   letters read, all finite      "self (<model id>)"  false     0 or 1   2       both orders
//   letters read, not finite      "heuristic"          true      -1       2       both orders
//   no letters / no sequence /
//   engine failure                "heuristic"          true      -1       0       []
//
// Every heuristic answer also emits a `comparison_fallback` warning whose
// detail is the reason ("" for a non-finite reading). Stop and answer-now
// signals pass through once both forks are released.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/runtime/prompts/choice_prompts.h"
#include "engine/runtime/deliberator.h"
#include "engine/runtime/explore/line_compare.h"
#include "engine/runtime/line_scoring.h"
#include "engine/runtime/run_events.h"
#include "engine/runtime/run_state.h"
#include "engine/runtime/seq_guard.h"

namespace kelvo::runtime {
namespace {

// Option framing per line and the rest of the comparison prompt beyond the
// run's own prompt, in tokens: what the excerpt budget leaves room for.
constexpr std::int32_t kOptionFrameTokens = 70;
constexpr std::int32_t kPromptFrameTokens = 300;

std::uint64_t xorshift_next(std::uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// The line id shown at the first position holding the highest log-probability
// (the earlier letter wins a tie); -1 when that position is outside the order.
std::int32_t reading_winner(const scoring::OrderReading& r) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < r.logprobs.size(); ++i) {
    if (r.logprobs[i] > r.logprobs[best]) best = i;
  }
  return best < r.order.size() && !r.logprobs.empty() ? r.order[best] : -1;
}

json::Value reading_json(const scoring::OrderReading& r) {
  json::Value options = json::Value::array();
  for (std::int32_t id : r.order) options.push(id);
  json::Value logprobs = json::Value::array();
  for (float lp : r.logprobs) logprobs.push(lp);
  json::Value out = json::Value::object();
  out.set("options", std::move(options));
  out.set("logprobs", std::move(logprobs));
  return out;
}

}  // namespace

std::vector<std::size_t> compare_orders(std::uint64_t& state, std::size_t n,
                                        std::vector<std::size_t>* second) {
  std::vector<std::size_t> first(n);
  for (std::size_t i = 0; i < n; ++i) first[i] = i;
  for (std::size_t i = n; i-- > 1;) {
    const std::uint64_t x = xorshift_next(state);
    std::swap(first[i], first[std::size_t(x % (i + 1))]);
  }
  if (second) {
    second->assign(first.rbegin(), first.rend());
    if (n % 2 == 1) {
      for (std::size_t k = 0; k < n; ++k) (*second)[k] = first[(n / 2 + 1 + k) % n];
    }
  }
  return first;
}

std::int32_t compare_excerpt_budget(std::int32_t context_max, std::int32_t prompt_tokens,
                                    std::int32_t n, bool final_pass) {
  const std::int64_t room = std::int64_t(context_max) -
                            (std::int64_t(kOptionFrameTokens) * n + prompt_tokens +
                             kPromptFrameTokens);
  const std::int64_t b = n > 0 ? room / n : 0;
  const std::int64_t lo = final_pass ? 48 : 32;
  const std::int64_t hi = final_pass ? 900 : 120;
  return static_cast<std::int32_t>(std::clamp(b, lo, hi));
}

Deliberator::Ranking Deliberator::compare(Ctx& ctx, const std::vector<Line*>& lines,
                                          bool final_pass) {
  RunState& run = *ctx.state;
  Ranking out;
  out.readings = json::Value::array();
  const std::size_t n = lines.size();
  if (n < 2) {
    out.method = "single line";
    if (n == 1) out.probabilities[lines[0]->seed.id] = 1.0;
    return out;
  }

  std::string reason;
  bool read = false;
  if (letter_tokens.size() < n) {
    reason = "the tokenizer has no single-token option letters";
  } else {
    std::vector<std::size_t> second;
    const std::vector<std::size_t> first = compare_orders(rng, n, &second);
    const auto b = compare_excerpt_budget(engine.model().context_max,
                                          static_cast<std::int32_t>(run.prompt_tokens.size()),
                                          static_cast<std::int32_t>(n), final_pass);
    std::vector<std::string> excerpts(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!lines[i]->text.empty()) excerpts[i] = excerpt(lines[i]->text, b, !final_pass);
    }

    SeqGuard forks(engine);
    scoring::OrderReading readings[2];
    try {
      std::vector<std::int32_t> prompts[2];
      const std::vector<std::size_t>* orders[2] = {&first, &second};
      for (int r = 0; r < 2; ++r) {
        std::vector<grammar::CompareOption> options;
        for (std::size_t k = 0; k < n; ++k) {
          const Line& line = *lines[(*orders[r])[k]];
          grammar::CompareOption o;
          o.letter = std::string(1, char('A' + k));
          o.seed = line.seed;
          o.note = line.notes.empty() ? std::string() : line.notes.back();
          o.text = excerpts[(*orders[r])[k]];
          options.push_back(std::move(o));
          readings[r].order.push_back(line.seed.id);
        }
        prompts[r] = encode(grammar::compare_turn(run.request.message, options));
      }
      forks.seqs.push_back(new_seq(run.trunk, false, true));
      if (forks.seqs[0] >= 0) forks.seqs.push_back(new_seq(run.trunk, false, true));
      if (forks.seqs.back() < 0 || forks.seqs.size() < 2) {
        throw std::runtime_error("no free sequence for the comparison");
      }
      const auto fed = static_cast<std::int32_t>(prompts[0].size() + prompts[1].size());
      feed_all({{forks.seqs[0], std::move(prompts[0])}, {forks.seqs[1], std::move(prompts[1])}});
      run.compare_read += fed;

      const std::vector<std::int32_t> labels(letter_tokens.begin(),
                                             letter_tokens.begin() + std::ptrdiff_t(n));
      for (int r = 0; r < 2; ++r) readings[r].logprobs = engine.label_logprobs(forks.seqs[std::size_t(r)], labels);
      forks.release();

      out.readings.push(reading_json(readings[0]));
      out.readings.push(reading_json(readings[1]));
      out.probabilities = scoring::debias({readings[0], readings[1]}, nullptr);
      read = true;
    } catch (const std::exception& e) {
      // A stop or an answer-now signal is no std::exception: it leaves here,
      // the guard releasing both forks.
      forks.release();
      reason = e.what();
      out.readings = json::Value::array();
      out.probabilities.clear();
    }

    if (read) {
      out.method = "self (" + engine.model().id + ")";
      const std::int32_t w0 = reading_winner(readings[0]);
      out.stable = w0 >= 0 && w0 == reading_winner(readings[1]) ? 1 : 0;
      out.orders = 2;
      // scoring::debias reads a NaN log-probability as its floor, so a
      // reading the engine could not make (all letter logits impossible, or a
      // NaN logit) is caught here as well as in the probabilities.
      bool finite = true;
      for (const auto& [id, p] : out.probabilities) finite = finite && std::isfinite(p);
      for (const scoring::OrderReading& r : readings) {
        for (float lp : r.logprobs) finite = finite && !std::isnan(lp);
        finite = finite && r.logprobs.size() == n;
      }
      if (finite) return out;
    }
  }

  // Heuristic fallback: confidence, overlap with the question and length.
  std::vector<scoring::HeuristicInput> inputs;
  for (const Line* line : lines) {
    const scoring::EntropyStats st = scoring::entropy_stats(line->entropies, line->logprobs, 32);
    scoring::HeuristicInput in;
    in.id = line->seed.id;
    in.text = line->text.empty() && !line->notes.empty() ? line->notes.back() : line->text;
    in.mean_logprob = line->entropies.empty() ? std::numeric_limits<double>::quiet_NaN()
                                              : st.mean_logprob;
    inputs.push_back(std::move(in));
  }
  out.probabilities = scoring::heuristic(run.request.message, inputs);
  out.method = "heuristic";
  out.fallback = true;
  out.stable = -1;
  json::Value warning =
      warning_event(ctx, "comparison_fallback", warning_message("comparison_fallback"));
  warning.set("detail", reason);
  ctx.emit(warning);
  return out;
}

}  // namespace kelvo::runtime
