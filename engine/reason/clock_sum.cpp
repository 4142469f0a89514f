// clock_sum.cpp: clock-time sums of the calculator.
#include "engine/reason/clock_sum.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>

#include "engine/reason/arithmetic.h"

namespace kelvo::reason {
namespace {

// Longer words first: the first row that matches wins.
struct TimeUnit {
  std::string_view word;
  int minutes;
};
// The minutes value doubles as the kind of word: duration_at takes 60 as an hour word and 1 as a
// minute word, so a row with another value would need its own case there.
constexpr TimeUnit kTimeUnits[] = {{"hours", 60}, {"hour", 60},   {"hrs", 60},  {"hr", 60},
                                   {"minutes", 1}, {"minute", 1}, {"mins", 1},  {"min", 1},
                                   {"h", 60},      {"m", 1}};

// Keeps the total within the range of a 64-bit long before std::lround in clock_sum converts it.
constexpr double kMaxMinutes = 1e15;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Returns t.size() when only spaces are left, so callers compare with the size before they index.
size_t skip_spaces(const std::string& t, size_t pos) {
  while (pos < t.size() && t[pos] == ' ') ++pos;
  return pos;
}

// H:MM or HH:MM at pos, minutes 0..59: minutes since midnight, pos moved past.
std::optional<long> clock_at(const std::string& t, size_t& pos) {
  // The scan moves a copy, so pos is unchanged on failure and chain_from can try a duration at the
  // same place.
  size_t p = pos;
  while (p < t.size() && is_digit(t[p])) ++p;
  const size_t hour_digits = p - pos;
  if (hour_digits < 1 || hour_digits > 2 || p + 2 >= t.size() || t[p] != ':' ||
      !is_digit(t[p + 1]) || !is_digit(t[p + 2]) || (p + 3 < t.size() && is_digit(t[p + 3])))
    return std::nullopt;
  const long hours = hour_digits == 1 ? t[pos] - '0' : (t[pos] - '0') * 10 + (t[pos + 1] - '0');
  const long minutes = (t[p + 1] - '0') * 10 + (t[p + 2] - '0');
  if (minutes > 59) return std::nullopt;
  pos = p + 3;
  // Hours are not limited here, so "99:59" gives 5999 as a term; clock_sum itself refuses a start
  // of 24:00 or later.
  return hours * 60 + minutes;
}

// A duration term at pos followed by its time-unit word (and, after an hour
// word, "and N minutes" or "N min"): its signed contribution in minutes.
std::optional<double> duration_at(const std::string& t, size_t& pos) {
  const size_t n = t.size();
  size_t q = pos;
  // A '+' or '-' ends the run even inside brackets, so "(10 + 5) min" gives nothing: no unit word
  // stands at the '+'.
  while (q < n && (is_digit(t[q]) || t[q] == ' ' || t[q] == '(' || t[q] == ')' || t[q] == '*' ||
                   t[q] == '.' || t[q] == '/'))
    ++q;
  size_t b = pos, e = q;
  while (b < e && is_white(t[b])) ++b;
  while (e > b && is_white(t[e - 1])) --e;
  const std::string term = t.substr(b, e - b);
  Arithmetic a{&term, nullptr};
  const double value = a.sum().value;
  a.skip_spaces();
  // The whole term has to be used up and its value finite; a term read only in part is refused.
  if (!a.ok || a.pos != term.size() || !std::isfinite(value)) return std::nullopt;
  const int per = time_unit_at(t, n, q);
  if (per == 0) return std::nullopt;
  double minutes = value * per;
  // "2 hours and 30 minutes" gives 120 + 30 = 150. The look-ahead moves only r; without a minute
  // word q stays behind the hour word, so in "2h30" chain_from meets the '3' where it needs an
  // operator.
  if (per == 60) {
    size_t r = skip_spaces(t, q);
    if (n - r >= 4 && lower(t[r]) == 'a' && lower(t[r + 1]) == 'n' && lower(t[r + 2]) == 'd' &&
        t[r + 3] == ' ')
      r += 4;
    const size_t run = r;
    double extra = 0;
    while (r < n && is_digit(t[r])) extra = extra * 10 + (t[r++] - '0');
    if (r > run) {
      r = skip_spaces(t, r);
      if (time_unit_at(t, n, r) == 1) {
        minutes += extra;
        q = r;
      }
    }
  }
  pos = q;
  return minutes;
}

// The chain of terms after a start time at pos; the total when it reaches the end.
std::optional<double> chain_from(const std::string& t, size_t pos, double total) {
  int terms = 0;
  for (;;) {
    pos = skip_spaces(t, pos);
    // A start without a term is no sum, so "9:30" alone gives nothing.
    if (pos == t.size()) return terms > 0 ? std::optional<double>(total) : std::nullopt;
    if (t[pos] != '+' && t[pos] != '-') return std::nullopt;
    const double sign = t[pos] == '+' ? 1 : -1;
    pos = skip_spaces(t, pos + 1);
    if (pos == t.size()) return std::nullopt;
    // A clock is tried before a duration: "1:15" adds 75 minutes, while "45 min" fails here and is
    // read below.
    if (auto clock = clock_at(t, pos)) {
      total += sign * static_cast<double>(*clock);
    } else {
      if (!is_digit(t[pos]) && t[pos] != '(') return std::nullopt;
      const auto minutes = duration_at(t, pos);
      if (!minutes) return std::nullopt;
      total += sign * *minutes;
    }
    ++terms;
  }
}

}  // namespace

int time_unit_at(const std::string& text, size_t end, size_t& pos) {
  for (const TimeUnit& u : kTimeUnits) {
    // The test of pos against end comes first because end - pos is unsigned and would wrap.
    if (pos > end || end - pos < u.word.size()) continue;
    bool same = true;
    for (size_t i = 0; i < u.word.size() && same; ++i) same = lower(text[pos + i]) == u.word[i];
    if (!same) continue;
    const size_t after = pos + u.word.size();
    // In "hm" the row "h" is refused because a letter follows, and no other row fits.
    if (after < end && is_alpha(text[after])) continue;
    pos = after;
    return u.minutes;
  }
  return 0;
}

std::string clock_sum(const std::string& text) {
  for (size_t s = 0; s < text.size(); ++s) {
    if (s > 0 && (is_digit(text[s - 1]) || text[s - 1] == ':' || text[s - 1] == '.')) continue;
    size_t pos = s;
    const auto start = clock_at(text, pos);
    if (!start || *start >= 24 * 60) continue;
    const auto total = chain_from(text, pos, static_cast<double>(*start));
    if (!total) continue;
    // Written as a negation so that NaN, as from infinity minus infinity, is refused too.
    if (!(std::fabs(*total) < kMaxMinutes)) return "";
    long minutes = std::lround(*total) % 1440;
    // The remainder keeps the sign: "0:00 - 1 min" gives -1, which becomes 1439, or "23:59".
    if (minutes < 0) minutes += 1440;
    char out[16];
    std::snprintf(out, sizeof out, "%02ld:%02ld", minutes / 60, minutes % 60);
    return out;
  }
  return "";
}

}  // namespace kelvo::reason
