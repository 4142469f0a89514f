// line_scoring.cpp: ranking arithmetic for lines of thought.
#include "engine/runtime/line_scoring.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace kelvo::runtime::scoring {
namespace {

// A label log-probability as the arithmetic below can use it: never NaN,
// infinite or below the floor (an impossible label must not turn the position
// bias into -inf and every corrected value into NaN).
double usable_logprob(float x) {
  // Once NaN, -inf and values below the floor have left here, the only infinity that can reach the
  // next test is +inf.
  if (std::isnan(x) || x < kLogprobFloor) return kLogprobFloor;
  if (std::isinf(x)) return 0;  // +inf: certain
  return x;
}

// A non-finite entropy counts as 0 but its position still counts in the divisors of entropy_stats,
// so it pulls the averages down.
float usable_entropy(float x) { return std::isfinite(x) ? x : 0.0f; }

// Distinct words: runs of ASCII letters and digits and bytes >= 0x80, ASCII
// letters lower-cased. No minimum length, no stop words.
std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::string w;
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the test below,
    // splitting words at each non-ASCII character.
    unsigned char c = ch;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c >= 0x80) {
      w += ch;
    } else if (c >= 'A' && c <= 'Z') {
      w += char(c - 'A' + 'a');
    } else if (!w.empty()) {
      out.insert(std::move(w));
      // A moved-from string has an unspecified value, so it must be emptied before the next word
      // is collected.
      w.clear();
    }
  }
  if (!w.empty()) out.insert(std::move(w));
  return out;
}

}  // namespace

// The entropy discount scales p, and the bonus is added afterwards, undiscounted. With entropy at
// half of kHMax and lambda_h 0.5, f is 0.5 and p is multiplied by 0.75.
double final_score(double p, double entropy, bool use_entropy, double lambda_h, bool use_bonus,
                   double bonus) {
  if (!std::isfinite(p)) p = 0;
  double score = p;
  if (use_entropy) {
    double f = entropy / kHMax;
    if (!(f < 1)) f = 1;  // capped above (NaN too); not clamped below
    score = p * (1 - lambda_h * f);
  }
  return use_bonus ? score + bonus : score;
}

// Turns scores into shares of their sum; a missing, negative, NaN or infinite score counts as 0.
// Scores 3 and 1 plus a missing one give 0.75, 0.25 and 0. The shares add up to 1 only if ids has
// no repeats, since sum grows per id while out holds one entry per id.
std::map<std::int32_t, double> normalise(const std::map<std::int32_t, double>& scores,
                                         const std::vector<std::int32_t>& ids) {
  std::map<std::int32_t, double> out;
  double sum = 0;
  for (std::int32_t id : ids) {
    auto it = scores.find(id);
    double v = it != scores.end() && it->second > 0 && std::isfinite(it->second) ? it->second : 0;
    out[id] = v;
    sum += v;
  }
  if (ids.empty()) return out;
  // Finite scores can still overflow when added, so an infinite sum gets equal shares, just like a
  // sum of 0.
  if (sum > 0 && std::isfinite(sum)) {
    for (auto& [id, v] : out) v /= sum;
  } else {
    for (auto& [id, v] : out) v = 1.0 / double(ids.size());
  }
  return out;
}

// Weighs confidence 0.55, question words found in the text 0.25 and length 0.2, then normalises. A
// mean log-probability of 0, half the question's words and 300 bytes give 0.55 + 0.125 + 0.1 =
// 0.775 before the tiny constant.
std::map<std::int32_t, double> heuristic(const std::string& question,
                                         const std::vector<HeuristicInput>& inputs) {
  const std::set<std::string> q = words(question);
  std::map<std::int32_t, double> raw;
  std::vector<std::int32_t> ids;
  for (const HeuristicInput& in : inputs) {
    ids.push_back(in.id);
    double confidence = std::isnan(in.mean_logprob) ? 0.5 : std::exp(std::max(in.mean_logprob, -5.0));
    double shared = 0;
    // A question without words would otherwise divide 0 by 0 and make the score NaN.
    if (!q.empty()) {
      const std::set<std::string> t = words(in.text);
      std::size_t found = 0;
      for (const std::string& w : q) found += t.count(w);
      shared = 0.25 * double(found) / double(q.size());
    }
    double length = std::min(1.0, double(in.text.size()) / 600);
    raw[in.id] = 0.55 * confidence + shared + 0.2 * length + 0.000001;
  }
  return normalise(raw, ids);
}

// Averages the log-probabilities at each position, subtracts that average from each label, then
// averages per id and applies a softmax. Orders {1,2} and {2,1}, both reading {-1,-2}, with no
// value below the floor, have position averages -1 and -2; all corrected values are 0 and both ids
// get 0.5, as the preference was purely for the first place.
std::map<std::int32_t, double> debias(const std::vector<OrderReading>& readings,
                                      std::vector<double>* bias) {
  std::map<std::int32_t, double> out;
  if (readings.empty()) return out;
  // The first reading sets the number of positions, and each position's sum is divided by the
  // number of readings, so the averages hold only if all readings have this length.
  const std::size_t k = readings.front().order.size();
  if (k == 0) {
    if (bias) bias->clear();
    return out;
  }
  std::vector<double> position(k, 0.0);
  for (const OrderReading& r : readings)
    for (std::size_t i = 0; i < k && i < r.logprobs.size(); ++i)
      position[i] += usable_logprob(r.logprobs[i]);
  for (double& b : position) b /= double(readings.size());
  if (bias) *bias = position;

  std::map<std::int32_t, std::pair<double, int>> corrected;  // id -> (total, count)
  for (const OrderReading& r : readings) {
    for (std::size_t i = 0; i < k && i < r.logprobs.size() && i < r.order.size(); ++i) {
      auto& [total, count] = corrected[r.order[i]];
      total += usable_logprob(r.logprobs[i]) - position[i];
      ++count;
    }
  }
  double best = -HUGE_VAL;
  for (auto& [id, tc] : corrected) {
    tc.first /= tc.second;
    best = std::max(best, tc.first);
  }
  double z = 0;
  // Subtracting the best value makes the largest exponential 1, so z cannot underflow to 0 however
  // low the averages are.
  for (auto& [id, tc] : corrected) z += out[id] = std::exp(tc.first - best);
  for (auto& [id, p] : out) p /= z;
  return out;
}

std::string clarity(std::vector<double> values) {
  // A lone value has no rival, and the code below reads two elements.
  if (values.size() < 2) return "clear";
  // Descending, NaN first: a NaN among the two largest makes both tests below
  // false ("moderate"), and the comparator stays a strict weak order.
  std::sort(values.begin(), values.end(), [](double a, double b) {
    return (std::isnan(a) && !std::isnan(b)) || a > b;
  });
  const double top = values[0], second = values[1];
  // 0.65 against 0.35 is not clear, since twice 0.35 is 0.7; their gap of 0.3 is too wide for
  // close, so it ends as moderate.
  if (top >= 0.6 && top >= 2 * second) return "clear";
  if (top - second <= 0.15) return "close";
  return "moderate";
}

EntropyStats entropy_stats(const std::vector<float>& entropies,
                           const std::vector<float>& logprobs, int window) {
  EntropyStats st;
  const std::size_t n = entropies.size();
  if (n == 0) return st;
  st.has_entropy = true;
  double sum = 0;
  for (float e : entropies) sum += usable_entropy(e);
  st.mean = sum / double(n);
  if (!logprobs.empty()) {
    double lp = 0;
    for (float x : logprobs) lp += usable_logprob(x);
    st.mean_logprob = lp / double(logprobs.size());
  }
  // Keeps w between 1 and n. The maximum is taken before the cast, because a negative window would
  // become a huge unsigned number.
  const std::size_t w = std::min<std::size_t>(std::size_t(std::max(window, 1)), n);
  double run = 0;
  for (std::size_t i = 0; i < w; ++i) run += usable_entropy(entropies[i]);
  double most = run;
  for (std::size_t i = w; i < n; ++i) {
    // Slides the window one step by adding the entering value and dropping the leaving one.
    // Entropies {1,3,2,0} with window 2 give sums 4, 5 and 2, so weakest_window is 5 / 2 = 2.5,
    // the highest average entropy.
    run += double(usable_entropy(entropies[i]) - usable_entropy(entropies[i - w]));
    most = std::max(most, run);
  }
  st.weakest_window = most / double(w);
  return st;
}

}  // namespace kelvo::runtime::scoring
