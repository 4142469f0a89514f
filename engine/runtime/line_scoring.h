// line_scoring.h: the numbers that rank lines of thought and say how clear a
// ranking is.
//
//   EntropyStats st = scoring::entropy_stats(line.entropies, line.logprobs, 32);
//   double s = scoring::final_score(p, st.mean, st.has_entropy, 0.3, false, 0);
//   std::map<int, double> p = scoring::debias({first_order, second_order}, nullptr);
//   std::string c = scoring::clarity({0.55, 0.45});     // "close"
//
// Every function is pure and re-entrant. Results are always finite numbers:
// log-probabilities that are NaN, infinite or below kLogprobFloor read as the
// floor, and entropies that are not finite read as 0, so nothing non-finite
// reaches an event.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelvo::runtime::scoring {

// ln 20: the entropy of a uniform choice among 20 tokens.
inline constexpr double kHMax = 2.995732273553991;

// The lowest log-probability a reading carries: about the log of the smallest
// positive single-precision value (1.4e-45), so every probability a float can
// hold is read unchanged, and an impossible label (-inf) reads as this.
inline constexpr double kLogprobFloor = -104.0;

struct HeuristicInput {
  std::int32_t id = 0;
  std::string text;
  double mean_logprob = 0;  // NaN when the line has no token statistics
};

// One reading of a lettered menu shown in one order.
struct OrderReading {
  std::vector<std::int32_t> order;  // the option id at position 0 (A), 1 (B) ...
  std::vector<float> logprobs;      // the label log-probability at each position
};

struct EntropyStats {
  double mean = 0;
  double weakest_window = 0;  // highest mean over any window of consecutive tokens
  double mean_logprob = 0;
  bool has_entropy = false;
};

// p x (1 - lambda_h x min(1, entropy / kHMax)) when use_entropy, else p; plus
// bonus when use_bonus.
double final_score(double p, double entropy, bool use_entropy, double lambda_h, bool use_bonus,
                   double bonus);

// Over exactly the listed ids: each positive finite score divided by the sum of
// such scores, the rest 0; uniform when no score is usable.
std::map<std::int32_t, double> normalise(const std::map<std::int32_t, double>& scores,
                                         const std::vector<std::int32_t>& ids);

// Fallback ranking from confidence, overlap with the question and length.
std::map<std::int32_t, double> heuristic(const std::string& question,
                                         const std::vector<HeuristicInput>& inputs);

// Removes the preference for a letter position from readings of the same
// options in several orders; returns probabilities per option id. `bias`, when
// not null, receives the mean log-probability of each position.
std::map<std::int32_t, double> debias(const std::vector<OrderReading>& readings,
                                      std::vector<double>* bias);

// "clear", "moderate" or "close", from the two largest values.
std::string clarity(std::vector<double> values);

// Mean entropy, the highest mean over `window` consecutive tokens (a window
// below 1 counts as 1), and the mean log-probability.
EntropyStats entropy_stats(const std::vector<float>& entropies,
                           const std::vector<float>& logprobs, int window);

}  // namespace kelvo::runtime::scoring
