// claim_spans.cpp: the result span, the scan for numbers, times and names, and
// the per-span token statistics.
#include "engine/reason/claim_spans.h"

#include <algorithm>
#include <array>

#include "engine/runtime/answer_keys.h"

namespace kelvo::reason {
namespace {

// Kept in the order written here; sorted byte-wise on first use, so an entry
// added out of order cannot break the binary search.
constexpr std::array<std::string_view, 143> kGlueWords = {
    "a", "about", "add", "after", "all", "also", "an", "and", "another", "answer", "any", "are",
    "as", "assume", "at", "be", "because", "before", "between", "both", "but", "by", "calculate",
    "case", "check", "clue", "compute", "condition", "constraint", "convert", "correct", "divide",
    "each", "eight", "either", "end", "every", "false", "final", "find", "first", "five", "for",
    "four", "from", "given", "good", "he", "hence", "her", "here", "his", "how", "however", "i",
    "if", "in", "incorrect", "is", "it", "its", "known", "last", "less", "let", "more", "most",
    "multiply", "my", "neither", "next", "nine", "no", "not", "note", "now", "of", "ok", "okay",
    "on", "one", "only", "option", "or", "other", "otherwise", "our", "remaining", "result", "rule",
    "same", "second", "seven", "she", "similarly", "since", "six", "so", "solution", "some",
    "start", "step", "subtract", "suppose", "ten", "that", "the", "their", "them", "then", "there",
    "therefore", "these", "they", "third", "this", "those", "three", "thus", "to", "total", "true",
    "two", "unknown", "use", "using", "verify", "wait", "was", "we", "well", "were", "what", "when",
    "where", "which", "while", "who", "why", "with", "yes", "you", "your"};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_decoration(char c) { return is_space(c) || c == '$' || c == '*' || c == '_' || c == '`'; }
bool is_word_byte(char c) { return is_letter(c) || c == '-' || c == '\''; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (is_upper(c)) c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// [b, e) without decoration at either end.
void trim_decoration(std::string_view s, std::size_t& b, std::size_t& e) {
  while (b < e && is_decoration(s[b])) ++b;
  while (e > b && is_decoration(s[e - 1])) --e;
}

// The result span: from where the stated result starts (the position that
// `stated_result` reads from) to the end of its line, or the next non-blank
// line when that one is empty. Its ends are trimmed of decoration only:
// `stated_result` cleans the markup out of the text it returns, but a span
// has to keep the bytes as written.
bool result_bounds(std::string_view answer, std::string_view marker, ClaimSpan& span) {
  const std::size_t start = result_start(answer, marker);
  if (start == std::string_view::npos) return false;
  const std::size_t nl = answer.find('\n', start);
  std::size_t b = start, e = nl == std::string_view::npos ? answer.size() : nl;
  trim_decoration(answer, b, e);
  if (b == e && nl != std::string_view::npos) {
    b = nl;
    while (b < answer.size() && is_space(answer[b])) ++b;
    const std::size_t nl2 = answer.find('\n', b);
    e = nl2 == std::string_view::npos ? answer.size() : nl2;
    trim_decoration(answer, b, e);
  }
  if (b == e) return false;
  span = {"result", b, e};
  return true;
}

// Only spaces and tabs lie between `pos` and the line's start.
bool begins_line(std::string_view s, std::size_t pos) {
  while (pos > 0 && (s[pos - 1] == ' ' || s[pos - 1] == '\t')) --pos;
  return pos == 0 || s[pos - 1] == '\n';
}

// The number starting at digit `i`; returns the byte after it.
std::size_t scan_number(std::string_view s, std::size_t i, std::vector<ClaimSpan>& spans) {
  const std::size_t n = s.size();
  std::size_t j = i;
  while (j < n) {
    if (is_digit(s[j])) {
      ++j;
    } else if ((s[j] == ',' || s[j] == '.' || s[j] == '/' || s[j] == ':') && j + 1 < n &&
               is_digit(s[j + 1])) {
      j += 2;
    } else {
      break;
    }
  }
  if (j < n && s[j] == '%') ++j;
  // "3x", "2h": a coefficient or a one-letter unit, not a claim.
  if (j < n && is_letter(s[j]) && (j + 1 >= n || !is_letter(s[j + 1]))) return j;
  // "1. " or "2) " at a line start: a list marker.
  if (j + 1 < n && (s[j] == '.' || s[j] == ')') && s[j + 1] == ' ' && begins_line(s, i)) return j;

  const std::string_view number = s.substr(i, j - i);
  const std::size_t colon = number.find(':');
  bool time = (colon == 1 || colon == 2) && number.size() == colon + 3;
  for (char c : number) time = time && (is_digit(c) || c == ':');
  spans.push_back({time ? "time" : "number", i, j});
  return j;
}

std::size_t word_end(std::string_view s, std::size_t i) {
  while (i < s.size() && is_word_byte(s[i])) ++i;
  return i;
}

// The word starting at letter `i`, and the name it may start; returns the
// byte after the last word taken.
std::size_t scan_word(std::string_view s, std::size_t i, std::vector<ClaimSpan>& spans) {
  std::size_t e = word_end(s, i);
  if (!is_upper(s[i]) || e - i < 2 || glue_word(lowered(s.substr(i, e - i)))) return e;
  while (e + 1 < s.size() && s[e] == ' ' && is_upper(s[e + 1])) {
    const std::size_t next = word_end(s, e + 1);
    if (glue_word(lowered(s.substr(e + 1, next - e - 1)))) break;
    e = next;
  }
  spans.push_back({"name", i, e});
  return e;
}

}  // namespace

bool glue_word(std::string_view word) {
  static const std::array<std::string_view, kGlueWords.size()> sorted = [] {
    std::array<std::string_view, kGlueWords.size()> a = kGlueWords;
    std::sort(a.begin(), a.end());
    return a;
  }();
  return std::binary_search(sorted.begin(), sorted.end(), word);
}

std::vector<ClaimSpan> claim_spans(std::string_view answer, std::string_view marker) {
  std::vector<ClaimSpan> spans;
  ClaimSpan result;
  if (result_bounds(answer, marker, result)) spans.push_back(result);

  std::size_t i = 0;
  while (i < answer.size()) {
    const char c = answer[i];
    const char prev = i > 0 ? answer[i - 1] : '\0';
    if (is_digit(c) && !is_letter(prev) && !is_digit(prev)) {
      i = scan_number(answer, i, spans);
    } else if (is_letter(c) && !is_letter(prev) && !is_digit(prev) && prev != '\'' && prev != '-') {
      i = scan_word(answer, i, spans);
    } else {
      ++i;
    }
  }
  std::stable_sort(spans.begin(), spans.end(),
                   [](const ClaimSpan& a, const ClaimSpan& b) { return a.begin < b.begin; });
  return spans;
}

std::vector<SpanSignals> span_signals(const std::vector<ClaimSpan>& spans,
                                      const std::vector<TokenTrace>& traces, std::uint64_t offset,
                                      std::uint64_t text_length) {
  std::vector<SpanSignals> out;
  out.reserve(spans.size());
  for (const ClaimSpan& span : spans) {
    SpanSignals s;
    s.kind = span.kind;
    s.begin = span.begin;
    s.end = span.end;
    const std::uint64_t span_begin = offset + span.begin, span_end = offset + span.end;
    double logprob_sum = 0, drop_sum = 0;
    for (std::size_t i = 0; i < traces.size(); ++i) {
      const std::uint64_t start = traces[i].offset;
      const std::uint64_t end = i + 1 < traces.size() ? traces[i + 1].offset : text_length;
      if (start >= span_end) break;
      if (end <= span_begin || end <= start || traces[i].forced) continue;
      const TokenTrace& t = traces[i];
      if (s.tokens++ == 0) {
        s.min_logprob = t.logprob;
        s.max_entropy = t.entropy;
        s.min_gap = t.gap;
      } else {
        s.min_logprob = std::min<double>(s.min_logprob, t.logprob);
        s.max_entropy = std::max<double>(s.max_entropy, t.entropy);
        s.min_gap = std::min<double>(s.min_gap, t.gap);
      }
      logprob_sum += t.logprob;
      if (i + 1 < traces.size() && !traces[i + 1].after_insert) {
        const double drop = static_cast<double>(t.logit) - traces[i + 1].normalizer;
        if (s.drops++ == 0) {
          s.min_drop = s.max_drop = drop;
        } else {
          s.min_drop = std::min(s.min_drop, drop);
          s.max_drop = std::max(s.max_drop, drop);
        }
        drop_sum += drop;
      }
    }
    if (s.tokens > 0) s.mean_logprob = logprob_sum / s.tokens;
    if (s.drops > 0) s.mean_drop = drop_sum / s.drops;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kelvo::reason
