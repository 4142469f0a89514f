// rates.cpp: the cost model's arithmetic, its learning rules and its JSON form.
#include "engine/runtime/services/rates.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace kelvo::runtime {
namespace {

using Source = Rates::Source;
constexpr int kN = Rates::kGridSize;
constexpr auto& kRows = Rates::kRows;

// Milliseconds per pass of the reference model (single-row pass 7.86 ms).
constexpr std::array<double, kN> kShape = {7.86,  8.79,  9.2,   9.34,   9.79,
                                           10.12, 10.28, 10.72, 37.49,  40.39,
                                           49.91, 64.83, 119.71, 237.74, 479.02};
// Must equal kShape[0], just as kShapeRow8 must equal kShape[7]; otherwise seed(t1) would not give
// ms[0] = t1 and the speculative costs would be off scale.
constexpr double kShapeT1 = 7.86;
constexpr double kShapeRow8 = 10.72;
constexpr double kShapeCtx = 0.05;
// Speculative step of n = 1..8 sequences; no figure for five or more.
constexpr std::array<double, Rates::kSpecMax + 1> kSpecShape = {0,   10.9, 11.3, 11.4, 11.6,
                                                                0, 0,    0,    0};
// Indexed by sequence count. The 1 at five and more assumes no gain where there is no cost figure
// either.
constexpr std::array<double, Rates::kSpecMax + 1> kSeedYield = {1,    2.95, 2.31, 1.7, 1.63,
                                                                1, 1,    1,    1};
// Corrections multiply, so a point that reached 0 could never grow again and would give no usable
// prediction.
constexpr double kMinPoint = 0.001;

bool positive(double x) { return std::isfinite(x) && x > 0; }

// Where r falls on the grid: r lies between kRows[i] and kRows[i + 1] at
// fraction t. Only for 1 <= r <= 511.
struct Bracket {
  int i;
  double t;
};

// The loop stops at the last but one point, so kRows[i + 1] exists. For r = 12 it ends at i = 8 (9
// rows) with t = 3/7 towards 16 rows; a row count on the grid gives t = 0.
Bracket bracket(int r) {
  int i = 0;
  while (i + 1 < kN - 1 && kRows[i + 1] <= r) ++i;
  double t = double(r - kRows[i]) / double(kRows[i + 1] - kRows[i]);
  return {i, t};
}

// Grid lookup of r >= 1 on a 15-value table; linear beyond 512 rows.
double lookup(const std::array<double, kN>& v, int r) {
  // Priced in proportion to the last point: 1024 rows cost twice as much as 512.
  if (r >= 512) return v[kN - 1] * r / 512.0;
  Bracket b = bracket(r);
  return b.t > 0 ? (1 - b.t) * v[b.i] + b.t * v[b.i + 1] : v[b.i];
}

// Adds `share` of an observation of r rows (1..512) to the grid weights.
void spread(std::array<double, kN>& w, int r, double share) {
  if (r >= 512) {
    w[kN - 1] += share;
    return;
  }
  // The inverse of lookup(): the two parts add up to `share`. One observation of 12 rows puts 4/7
  // on the 9-row point and 3/7 on the 16-row point.
  Bracket b = bracket(r);
  w[b.i] += share * (1 - b.t);
  if (b.t > 0) w[b.i + 1] += share * b.t;
}

double round_to(double x, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

char letter(Source s) {
  switch (s) {
    case Source::kSelfTest: return 't';
    case Source::kObserved: return 'o';
    default: return 's';
  }
}

// An unknown letter counts as seeded, so its value gives way to a derived one once another point
// is measured.
Source from_letter(char c) {
  if (c == 't') return Source::kSelfTest;
  if (c == 'o') return Source::kObserved;
  return Source::kSeeded;
}

// The source letter at `index` of a member, or `fallback` when the member is
// missing, not a string or too short.
Source letter_at(const json::Value& text, std::size_t index, Source fallback) {
  if (!text.is_string() || index >= text.as_string().size()) return fallback;
  return from_letter(text.as_string()[index]);
}

}  // namespace

void Rates::seed(double t1_ms) {
  // Written as a negated comparison so that NaN is caught as well.
  if (!(t1_ms >= 0.01) || !std::isfinite(t1_ms)) t1_ms = 0.01;
  // All figures scale with the speed relative to the reference: seed(30) gives k of about 3.82,
  // and so about 40.9 ms for 8 rows.
  double k = t1_ms / kShapeT1;
  for (int i = 0; i < kN; ++i) {
    ms[i] = k * kShape[i];
    src[i] = Source::kSeeded;
  }
  ctx_ms = kShapeCtx * k;
  ctx_src = Source::kSeeded;
  for (int n = 0; n <= kSpecMax; ++n) {
    spec_ms[n] = k * kSpecShape[n];
    spec_yield[n] = kSeedYield[n];
    spec_src[n] = Source::kSeeded;
  }
  measured = false;
}

// Works on the ratio of value to kShape, so gaps follow the reference curve and not a straight
// line. Only seeded entries are written and only measured ones read, so the order of the loop does
// not matter.
void Rates::rescale_seeded() {
  std::array<bool, kN> known{};
  bool any = false;
  // Stores known[i] and collects it into `any` in one expression. With nothing measured the seeded
  // figures stay as they are.
  for (int i = 0; i < kN; ++i) any |= known[i] = src[i] != Source::kSeeded;
  if (!any) return;
  for (int i = 0; i < kN; ++i) {
    if (known[i]) continue;
    int lo = i - 1, hi = i + 1;
    while (lo >= 0 && !known[lo]) --lo;
    while (hi < kN && !known[hi]) ++hi;
    double ratio;
    if (lo >= 0 && hi < kN) {
      double rlo = ms[lo] / kShape[lo], rhi = ms[hi] / kShape[hi];
      // Interpolates by grid index, not by row count. With ratio 4 at index 0 and 2 at index 4,
      // index 1 gets 3.5, thus 3.5 * 8.79 = 30.8 ms.
      ratio = rlo + (rhi - rlo) * double(i - lo) / double(hi - lo);
    } else {
      // Outside the measured range the nearest measured ratio is carried on unchanged. One side
      // exists because `any` was true.
      int j = lo >= 0 ? lo : hi;
      ratio = ms[j] / kShape[j];
    }
    ms[i] = ratio * kShape[i];
  }
  if (ctx_src == Source::kSeeded) ctx_ms = ms[0] * kShapeCtx / kShapeT1;
  // Read after the loop, so it is up to date whether the 8-row point is measured or derived.
  // Entries whose shape is 0 stay 0, meaning no figure.
  double b = ms[7] / kShapeRow8;
  for (int n = 1; n <= kSpecMax; ++n)
    if (spec_src[n] == Source::kSeeded) spec_ms[n] = b * kSpecShape[n];
}

double Rates::cost_ms(int rows, int context) const {
  if (rows < 1) return 0;
  // Running minimum from above: no row count costs more than a larger one.
  std::array<double, kN> m;
  m[kN - 1] = ms[kN - 1];
  // Works on a copy and leaves ms as measured. If 4 rows hold 50 ms and 5 rows 40 ms, 4 rows are
  // priced at 40.
  for (int i = kN - 2; i >= 0; --i) m[i] = std::min(ms[i], m[i + 1]);
  double base = lookup(m, rows);
  // Zero at context 1024 and negative below it. A slope of 0.2 with 4 rows at context 2048 adds
  // about 0.82 ms.
  double term = ctx_ms * rows * (double(context) - 1024) / 1000;
  // Keeps a short context or a steep slope from pushing the price below half the base.
  return std::max(base + term, base / 2);
}

double Rates::feed_ms(int tokens, int context, int rows_per_pass) const {
  if (tokens < 1) return 0;
  int chunk = std::clamp(rows_per_pass, 1, 512);
  // 1300 tokens in passes of 512 cost two full passes and one of 276 rows. Without a remainder the
  // last term is 0.
  return (tokens / chunk) * cost_ms(chunk, context) + cost_ms(tokens % chunk, context);
}

double Rates::prefill_ms(int tokens, int start_context, int rows_per_pass) const {
  int chunk = std::clamp(rows_per_pass, 1, 512);
  double total = 0;
  for (int done = 0; done < tokens; done += chunk) {
    int rows = std::min(chunk, tokens - done);
    // 1000 tokens from context 0 in passes of 512 are priced at context 256 and, for the remaining
    // 488 rows, at 512 + 244 = 756.
    total += cost_ms(rows, start_context + done + rows / 2);
  }
  return total;
}

double Rates::row_cost() const {
  // The average over the three rows added to the first: 30 ms for one row and 39 ms for four give
  // 0.1.
  return std::max((cost_ms(4, 1024) / cost_ms(1, 1024) - 1) / 3, 0.0);
}

// Indexes without a clamp, so callers must pass n within 0..kSpecMax. Without a figure it returns
// 0, and the callers' max() then falls back to the plain pass.
double Rates::spec_term(int n, int context) const {
  if (!(spec_ms[n] > 0)) return 0;
  // The context share is that of 8 rows whatever n is. observe_spec() subtracts the same term, so
  // the two must change together.
  return spec_ms[n] + ctx_ms * 8 * (double(context) - 1024) / 1000;
}

double Rates::spec_step_ms(int n, int context) const {
  n = std::clamp(n, 1, kSpecMax);
  return std::max(cost_ms(n, context), spec_term(n, context));
}

double Rates::yield(int n) const {
  return std::max(spec_yield[std::clamp(n, 1, kSpecMax)], 1.0);
}

double Rates::token_ms(int rows, int context, bool speculative) const {
  if (rows < 1) return 0;
  if (speculative && rows <= kSpecMax)
    return std::max(cost_ms(rows, context), spec_term(rows, context)) /
           std::max(spec_yield[rows], 1.0);
  // Plain decoding is priced in passes of at most 8 rows: 20 sequences take two passes of 8 and
  // one of 4. Speculation with more than kSpecMax sequences is priced this way too.
  return (rows / 8) * cost_ms(8, context) + cost_ms(rows % 8, context);
}

void Rates::apply_observation(const std::array<double, kN>& weights, double q) {
  // Clamped corrections: a measured point moves at most 20 % up or 10 % down
  // per observation at full weight; a seeded point jumps to the observation,
  // held between a tenth and ten times its old value.
  double u = q < 0.5 ? -0.5 : std::min(q, 2.0) - 1;
  // For seeded points, applied in full: q = 3 triples the value at full weight.
  double v = q < 0.1 ? -0.9 : std::min(q, 10.0) - 1;
  for (int i = 0; i < kN; ++i) {
    double w = std::min(weights[i], 1.0);
    if (!(w > 1e-6)) continue;
    if (src[i] != Source::kSeeded)
      ms[i] *= 1 + 0.2 * w * u;
    else
      ms[i] *= 1 + w * v;
    // Must follow the update, which depends on the old source. A point under half weight stays
    // seeded, so rescale_seeded() below derives it anew if any point is measured. After 12 rows,
    // the 9-row point (4/7) counts as observed and the 16-row point (3/7) does not.
    if (w >= 0.5) src[i] = Source::kObserved;
    ms[i] = std::max(ms[i], kMinPoint);
  }
  measured = true;
  rescale_seeded();
}

void Rates::observe_pass(int rows, double ms_taken, int context) {
  if (rows < 1 || rows > 512 || !positive(ms_taken)) return;
  // Predicts from the stored grid and not from the running minimum of cost_ms(), since the ratio
  // corrects the stored points.
  double p = lookup(ms, rows);
  if (!positive(p)) return;
  // Takes out the context share to compare at context 1024, but keeps at least half of the
  // measured time.
  double x = std::max(ms_taken - ctx_ms * rows * (double(context) - 1024) / 1000, ms_taken / 2);
  std::array<double, kN> w{};
  spread(w, rows, 1.0);
  double q = x / p;
  if (!positive(q)) return;
  apply_observation(w, q);
}

void Rates::observe_feed(int tokens, double seconds, int context, int rows_per_pass) {
  if (tokens < 1 || !positive(seconds)) return;
  int chunk = std::clamp(rows_per_pass, 1, 512);
  // A feed that fits in one pass is an ordinary pass observation.
  if (tokens <= chunk) {
    observe_pass(tokens, 1000 * seconds, context);
    return;
  }
  int full = tokens / chunk, rest = tokens % chunk;
  double p_full = full * lookup(ms, chunk);  // 512 rows: exactly the last point
  double p_rest = rest > 0 ? lookup(ms, rest) : 0;
  double p = p_full + p_rest;
  if (!positive(p)) return;
  double x = std::max(1000 * seconds - ctx_ms * tokens * (double(context) - 1024) / 1000,
                      500 * seconds);
  std::array<double, kN> w{};
  // Splits the weight by predicted time, because only the total was measured. If the full passes
  // account for 900 of 1000 ms, their row count gets 0.9 and the remainder 0.1.
  spread(w, chunk, p_full / p);
  if (rest > 0) spread(w, rest, p_rest / p);
  double q = x / p;
  if (!positive(q)) return;
  apply_observation(w, q);
}

void Rates::observe_spec(int n, int plain, double ms_taken, int tokens, int context) {
  if (n < 1 || !positive(ms_taken) || tokens < 1) return;
  // Steps with more than 8 sequences are booked under 8. With n = 2, one plain sequence and 6
  // tokens, the yield is (6 - 1) / 2 = 2.5, never less than 1.
  int k = std::min(n, kSpecMax);
  double x = std::max(ms_taken - ctx_ms * 8 * (double(context) - 1024) / 1000, ms_taken / 2);
  // The plain sequences of the same step each contributed one token.
  double d = std::max(double(tokens - std::max(plain, 0)) / k, 1.0);
  if (spec_src[k] != Source::kSeeded && spec_ms[k] > 0) {
    double ratio = x / spec_ms[k];
    if (!positive(ratio)) return;
    // The same limits as for a measured grid point: at most 20 % up or 10 % down per step, with
    // 1.5 giving a factor of 1.1.
    spec_ms[k] *= ratio < 0.5 ? 0.9 : 1 + 0.2 * (std::min(ratio, 2.0) - 1);
    spec_yield[k] = 0.9 * spec_yield[k] + 0.1 * d;
  } else {
    // The first observation replaces the seeded cost outright, since there may be no figure to
    // correct, and meets the seeded yield halfway: 2.95 and 2 give 2.475.
    spec_ms[k] = x;
    spec_yield[k] = 0.5 * spec_yield[k] + 0.5 * d;
    spec_src[k] = Source::kObserved;
  }
  measured = true;
}

void Rates::observe_yield(int n, int plain, int tokens) {
  if (n < 1 || tokens < 1) return;
  double d = std::max(double(tokens - std::max(plain, 0)) / n, 1.0);
  // Updates the yield alone. Cost and source stay, so a first observe_spec() can still replace a
  // seeded cost.
  double& y = spec_yield[std::min(n, kSpecMax)];
  y = 0.9 * y + 0.1 * d;
}

void Rates::set_point(int rows, double ms_value, Source source) {
  if (!positive(ms_value)) return;
  // Needs an exact grid row, since a direct write has no weights to spread.
  auto it = std::find(kRows.begin(), kRows.end(), rows);
  if (it == kRows.end()) return;
  int i = int(it - kRows.begin());
  ms[i] = ms_value;
  src[i] = source;
  measured = true;
  rescale_seeded();
}

void Rates::set_spec(int n, double ms_value, Source source) {
  if (!positive(ms_value) || n < 1 || n > kSpecMax) return;
  // No grid point changes, so nothing has to be rescaled; marked as seeded, the value would be
  // overwritten by the next rescale that has a measured point.
  spec_ms[n] = ms_value;
  spec_src[n] = source;
}

json::Value Rates::to_json() const {
  // The summary figures go through cost_ms() and its running minimum, while "ms" holds the stored
  // points, so t1_ms can be lower than the first entry of "ms".
  double t1 = cost_ms(1, 1024);
  json::Value out = json::Value::object();
  out.set("v", 2);
  out.set("single_tps", round_to(1000 / t1, 3));
  out.set("lines_tps_4", round_to(4000 / cost_ms(4, 1024), 3));
  out.set("prefill_tps", round_to(512000 / cost_ms(512, 1024), 3));
  out.set("t1_ms", round_to(t1, 3));
  out.set("row_cost", round_to(row_cost(), 4));
  out.set("measured", measured);
  json::Value rows = json::Value::array(), values = json::Value::array();
  std::string letters;
  for (int i = 0; i < kN; ++i) {
    rows.push(kRows[i]);
    values.push(round_to(ms[i], 3));
    letters += letter(src[i]);
  }
  out.set("rows", rows);
  out.set("ms", values);
  out.set("src", letters);
  out.set("ctx_ms", round_to(ctx_ms, 5));
  out.set("ctx_src", std::string(1, letter(ctx_src)));
  json::Value speculative = json::Value::object();
  json::Value sms = json::Value::array(), syield = json::Value::array();
  std::string sletters;
  // Index 0 is unused, so the JSON lists start at n = 1; from_json() shifts them back with j + 1.
  for (int n = 1; n <= kSpecMax; ++n) {
    sms.push(round_to(spec_ms[n], 3));
    syield.push(round_to(spec_yield[n], 3));
    sletters += letter(spec_src[n]);
  }
  speculative.set("ms", sms);
  speculative.set("yield", syield);
  speculative.set("src", sletters);
  out.set("spec", speculative);
  return out;
}

namespace {

// The version 2 grid: exactly 15 rows equal to the grid and 15 positive values.
bool is_grid_form(const json::Value& v) {
  const json::Value& rows = v["rows"];
  const json::Value& ms = v["ms"];
  if (!rows.is_array() || !ms.is_array() || rows.size() != kN || ms.size() != kN) return false;
  for (int i = 0; i < kN; ++i) {
    // One differing row count rejects the whole grid, and from_json() then uses the summary
    // members, which to_json() writes as well.
    if (rows[i].as_int(0) != kRows[i]) return false;
    if (!positive(ms[i].as_number(-1))) return false;
  }
  return true;
}

// A number above 0, else -1.
double positive_member(const json::Value& v, const char* key) {
  double x = v[key].as_number(-1);
  return positive(x) ? x : -1;
}

}  // namespace

Rates Rates::from_json(const json::Value& v) {
  Rates r;
  // The early returns below therefore hand back a complete 30 ms model, still marked as not
  // measured.
  r.seed(30);
  if (!v.is_object()) return r;
  if (is_grid_form(v)) {
    const json::Value& ms = v["ms"];
    const json::Value& letters = v["src"];
    for (int i = 0; i < kN; ++i) {
      r.ms[i] = ms[i].as_number(0);
      r.src[i] = letter_at(letters, i, Source::kSelfTest);
    }
    double slope = v["ctx_ms"].as_number(-1);
    // Without a valid slope the seeded one stays and is derived from the single-row time at the
    // end.
    if (slope >= 0 && std::isfinite(slope)) {
      r.ctx_ms = slope;
      r.ctx_src = letter_at(v["ctx_src"], 0, Source::kSelfTest);
    }
    const json::Value& speculative = v["spec"];
    const json::Value& sms = speculative["ms"];
    const json::Value& syield = speculative["yield"];
    if (sms.is_array() && syield.is_array() && sms.size() == 8 && syield.size() == 8) {
      for (int j = 0; j < 8; ++j) {
        Source s = letter_at(speculative["src"], j, Source::kObserved);
        double cost = sms[j].as_number(-1), y = syield[j].as_number(-1);
        // Skipped entries stay seeded with their seed yield, and their cost is derived again at
        // the end. Thus a saved seeded cost is not read back.
        if (!positive(cost) || !(y >= 1) || !std::isfinite(y) || s == Source::kSeeded) continue;
        r.spec_ms[j + 1] = cost;
        r.spec_yield[j + 1] = y;
        r.spec_src[j + 1] = s;
      }
    }
  } else {
    double t1 = positive_member(v, "t1_ms");
    if (t1 < 0) {
      double tps = positive_member(v, "single_tps");
      if (tps > 0) t1 = 1000 / tps;
    }
    if (!positive(t1)) return r;
    // A given row_cost wins, then lines_tps, then lines_tps_4. With t1 = 30, 4 lines and 100
    // tokens per second, a pass takes 40 ms and f is (40/30 - 1) / 3 = 0.11.
    double f = v["row_cost"].as_number(-1);
    std::int64_t lines = v["lines"].as_int(4);
    double lines_tps = positive_member(v, "lines_tps");
    if (f < 0 && lines_tps > 0 && lines >= 2)
      f = (double(lines) * 1000 / lines_tps / t1 - 1) / double(lines - 1);
    double lines_tps_4 = positive_member(v, "lines_tps_4");
    if (f < 0 && lines_tps_4 > 0) f = (4000 / lines_tps_4 / t1 - 1) / 3;
    // Catches a missing, negative or NaN value alike.
    if (!(f >= 0)) f = 0.06;
    f = std::min(f, 2.0);
    // Must come before the loop, as seeding overwrites all points. The points above 8 rows keep
    // this shape until the final rescale.
    r.seed(t1);
    for (int k = 0; k < 8; ++k) {
      // The first eight grid points are exactly 1 to 8 rows, so k is the number of added rows: t1
      // = 30 and f = 0.1 give 39 ms for 4 rows.
      r.ms[k] = t1 * (1 + k * f);
      r.src[k] = Source::kSelfTest;
    }
    double prefill = positive_member(v, "prefill_tps");
    if (prefill > 0) {
      // Turns tokens per second into the time of one 512-row pass: 2560 per second make 200 ms.
      r.ms[kN - 1] = 512000 / prefill;
      r.src[kN - 1] = Source::kSelfTest;
    }
  }
  const json::Value& m = v["measured"];
  // Data without the flag counts as measured.
  r.measured = m.is_bool() ? m.as_bool(true) : true;
  // Has to run last, so that whatever is still seeded follows the values just read.
  r.rescale_seeded();
  return r;
}

}  // namespace kelvo::runtime
