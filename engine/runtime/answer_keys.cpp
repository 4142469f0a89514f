// answer_keys.cpp: stated results, markup cleaning, value scanning and keys.
#include "engine/runtime/answer_keys.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/protocol/json/unicode.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::reason {
namespace {

using runtime::grammar::trim_view;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
char lower(char c) { return is_upper(c) ? char(c - 'A' + 'a') : c; }
bool is_space(char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Phrases that say the result cannot be known. Matched on word boundaries of
// the lower-cased cleaned text, so "unknowns" or "Spain/Andorra" (which holds
// "n/a") do not count.
constexpr std::array<std::string_view, 37> kUnknownPhrases = {
    "unknown", "not known", "cannot be known", "can't be known", "cannot know",
    "cannot be determined", "can't be determined", "cannot determine", "can't determine",
    "not be determined", "undetermined", "indeterminate", "not determinable", "not given",
    "not stated", "not mentioned", "not provided", "not specified", "not in the passage",
    "does not provide", "does not state", "does not say", "does not mention",
    "doesn't provide", "doesn't state", "doesn't say", "doesn't mention", "no information",
    "insufficient information", "not enough information", "no record", "unanswerable",
    "not applicable", "n/a", "does not exist", "doesn't exist", "no such",
};

const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> set = {
      "the", "a",      "an",    "is", "are", "answer", "so",   "it",   "to",
      "of",  "and",    "or",    "that", "this", "be",   "should", "would", "in",
      "on",  "for",    "with",  "at", "by",  "as",     "will", "was",  "were",
  };
  return set;
}

// A letter, mark or number (ASCII or not) at byte `pos`.
bool word_char_at(std::string_view s, std::size_t pos) {
  const unsigned char c = s[pos];
  if (c < 0x80) return is_letter(char(c)) || is_digit(char(c));
  char32_t cp;
  int error;
  text::utf8_next(s, pos, cp, error);
  return error == text::kUtf8Ok &&
         (text::char_flags(cp) & (text::kFlagLetterOrMark | text::kFlagNumber)) != 0;
}

// The same test for the character that ends just before byte `pos` (> 0).
bool word_char_before(std::string_view s, std::size_t pos) {
  std::size_t j = pos - 1;
  while (j > 0 && pos - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  char32_t cp;
  int error;
  if (static_cast<unsigned char>(s[j]) < 0x80) return word_char_at(s, j);
  std::size_t len = text::utf8_next(s, j, cp, error);
  return j + len == pos && word_char_at(s, j);
}

// `phrase` occurs in `low` as whole words. A phrase with a slash ("n/a") must
// be a whole token: no slash may continue it either ("n/a/b", "w/n/a").
bool contains_phrase(std::string_view low, std::string_view phrase) {
  const bool slash = phrase.find('/') != std::string_view::npos;
  for (std::size_t p = low.find(phrase); p != std::string_view::npos;
       p = low.find(phrase, p + 1)) {
    const std::size_t end = p + phrase.size();
    if (p > 0 && (word_char_before(low, p) || (slash && low[p - 1] == '/'))) continue;
    if (end < low.size() && (word_char_at(low, end) || (slash && low[end] == '/'))) continue;
    return true;
  }
  return false;
}

// Position of the "}" that closes a group opened just before `from`, or npos.
std::size_t closing_brace(const std::string& s, std::size_t from) {
  int depth = 1;
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == '{') {
      ++depth;
    } else if (s[i] == '}') {
      if (depth == 1) return i;
      --depth;
    }
  }
  return std::string::npos;
}

}  // namespace

std::string clean(std::string s) {
  // 1. Wrappers keep their content: \boxed{x} -> x. Each search restarts at the
  // beginning, so nested wrappers all go.
  for (std::string_view w : {"\\boxed{", "\\text{", "\\mathrm{", "\\mathbf{"}) {
    for (std::size_t p = s.find(w); p != std::string::npos; p = s.find(w)) {
      std::size_t close = closing_brace(s, p + w.size());
      if (close == std::string::npos) {
        s.erase(p, w.size());
      } else {
        s.erase(close, 1);
        s.erase(p, w.size());
      }
    }
  }
  // 2. Fractions: \frac{a}{b} -> a/b.
  for (std::string_view f : {"\\dfrac{", "\\tfrac{", "\\frac{"}) {
    for (std::size_t p = s.find(f); p != std::string::npos; p = s.find(f)) {
      const std::size_t open1 = p + f.size();
      const std::size_t close1 = closing_brace(s, open1);
      std::size_t close2 = std::string::npos;
      if (close1 != std::string::npos && close1 + 2 < s.size() && s[close1 + 1] == '{')
        close2 = closing_brace(s, close1 + 2);
      if (close2 == std::string::npos) {
        s.erase(p, f.size());
        continue;
      }
      std::string joined = s.substr(open1, close1 - open1) + "/" +
                           s.substr(close1 + 2, close2 - close1 - 2);
      s.replace(p, close2 + 1 - p, joined);
    }
  }
  // 3. Bold, italics, code and math delimiters.
  for (std::string_view m : {"**", "__", "`", "$", "\\(", "\\)", "\\[", "\\]", "\\,"})
    replace_all(s, m, "");
  replace_all(s, "\\%", "%");
  // 4.-6. Trim, drop trailing full stops and stars, trim again.
  s = std::string(trim_view(s));
  while (!s.empty() && (s.back() == '.' || s.back() == '*')) s.pop_back();
  return std::string(trim_view(s));
}

namespace {

// Reads a number at the digit at `pos`: thousands groups ("1,234,567",
// "12 345"), then a decimal point or a decimal comma of one or two digits
// ("3,5"). Returns the value and sets `end` after the last byte used.
double read_number(const std::string& s, std::size_t pos, std::size_t& end) {
  const std::size_t n = s.size();
  std::size_t e = pos;
  while (e < n && is_digit(s[e])) ++e;
  std::string digits = s.substr(pos, e - pos);
  if (e - pos <= 3 && e < n && (s[e] == ',' || s[e] == ' ')) {
    const char sep = s[e];
    std::string grouped = digits;
    std::size_t q = e;
    int groups = 0;
    while (q < n && s[q] == sep && q + 3 < n && is_digit(s[q + 1]) && is_digit(s[q + 2]) &&
           is_digit(s[q + 3])) {
      grouped.append(s, q + 1, 3);
      q += 4;
      ++groups;
    }
    if (groups > 0 && (q == n || !is_digit(s[q]))) {
      digits = std::move(grouped);
      e = q;
    }
  }
  if (e < n) {
    if (s[e] == '.' && e + 1 < n && is_digit(s[e + 1])) {
      std::size_t d = e + 1;
      while (d < n && is_digit(s[d])) ++d;
      digits += '.';
      digits.append(s, e + 1, d - e - 1);
      e = d;
    } else if (s[e] == ',' && e + 1 < n && is_digit(s[e + 1])) {
      std::size_t d = e + 1;
      while (d < n && is_digit(s[d])) ++d;
      if (d - e - 1 <= 2) {
        digits += '.';
        digits.append(s, e + 1, d - e - 1);
        e = d;
      }
    }
  }
  end = e;
  return std::strtod(digits.c_str(), nullptr);  // the engine keeps the C locale
}

void skip_spaces(const std::string& s, std::size_t& i) {
  while (i < s.size() && s[i] == ' ') ++i;
}

// A clock time "h:mm" or "hh:mm" at `pos` (a run of `run` digits), with an
// optional am/pm after it. On success appends it and sets `end` after the minutes.
bool read_time(const std::string& s, std::size_t pos, std::size_t run, std::vector<std::string>* times,
               std::size_t& end) {
  const std::size_t colon = pos + run;
  if (run > 2 || colon >= s.size() || s[colon] != ':' || colon + 2 >= s.size()) return false;
  if (!is_digit(s[colon + 1]) || !is_digit(s[colon + 2])) return false;
  if (colon + 3 < s.size() && is_digit(s[colon + 3])) return false;  // exactly two digits
  int hours = std::atoi(s.substr(pos, run).c_str());
  int minutes = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
  std::size_t after = colon + 3, i = after;
  skip_spaces(s, i);
  std::string suffix = lowered(std::string_view(s).substr(i, 4));
  auto starts = [&](std::string_view x) { return suffix.compare(0, x.size(), x) == 0; };
  if ((starts("pm") || starts("p.m")) && hours < 12) hours += 12;
  if ((starts("am") || starts("a.m")) && hours == 12) hours = 0;
  if (hours >= 24 || minutes >= 60) return false;
  char buf[32];  // room for any two ints, which keeps the compiler's range check quiet
  std::snprintf(buf, sizeof buf, "%02d:%02d", hours, minutes);
  times->push_back(buf);
  end = after;
  return true;
}

void scan_values(const std::string& s, std::vector<std::string>* times,
                 std::vector<double>* values) {
  const std::size_t n = s.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (!is_digit(s[pos])) {
      ++pos;
      continue;
    }
    std::size_t run_end = pos;
    while (run_end < n && is_digit(s[run_end])) ++run_end;
    // Digits glued to a name (x2, step_3) are no values.
    if (pos > 0 && (is_letter(s[pos - 1]) || s[pos - 1] == '_')) {
      pos = run_end;
      continue;
    }
    std::size_t end;
    if (read_time(s, pos, run_end - pos, times, end)) {
      pos = end;
      continue;
    }
    double value = read_number(s, pos, end);
    // A minus sign, but not the one of a range such as 2-3.
    if (pos > 0 && s[pos - 1] == '-' &&
        (pos == 1 || !(is_digit(s[pos - 2]) || is_letter(s[pos - 2]) || s[pos - 2] == ')')))
      value = -value;
    else if (pos >= 3 && s.compare(pos - 3, 3, "\xE2\x88\x92") == 0)  // U+2212
      value = -value;
    // A fraction with a non-zero denominator; a zero one is read later on its own.
    std::size_t i = end;
    skip_spaces(s, i);
    if (i < n && s[i] == '/') {
      ++i;
      skip_spaces(s, i);
      if (i < n && is_digit(s[i])) {
        std::size_t den_end;
        double den = read_number(s, i, den_end);
        if (den != 0) {
          value /= den;
          end = den_end;
        }
      }
    }
    values->push_back(value);
    pos = end;
  }
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

void replace_all(std::string& text, std::string_view search, std::string_view replacement) {
  if (search.empty()) return;
  for (std::size_t p = text.find(search); p != std::string::npos;
       p = text.find(search, p + replacement.size()))
    text.replace(p, search.size(), replacement);
}

std::size_t result_start(std::string_view text, std::string_view marker) {
  std::string key = lowered(trim_view(marker));
  while (!key.empty() && key.back() == ':') key.pop_back();
  key = std::string(trim_view(key));
  if (key.empty()) return std::string_view::npos;

  const std::string low = lowered(text);
  auto skip_marks = [&](std::size_t& q) {
    while (q < low.size() && (low[q] == ' ' || low[q] == '\t' || low[q] == '*' || low[q] == '_')) ++q;
  };
  std::size_t start = std::string_view::npos;
  for (std::size_t p = low.find(key); p != std::string::npos; p = low.find(key, p + 1)) {
    std::size_t q = p + key.size();
    skip_marks(q);
    if (low.compare(q, 2, "is") == 0 && q + 2 < low.size() && !is_letter(low[q + 2])) {
      q += 2;
      skip_marks(q);
    }
    if (q < low.size() && low[q] == ':')
      start = q + 1;
    else if (low.compare(q, 3, "\xEF\xBC\x9A") == 0)  // full-width colon U+FF1A
      start = q + 3;
  }
  return start;
}

std::string stated_result(const std::string& text, const std::string& marker) {
  const std::size_t start = result_start(text, marker);
  if (start == std::string::npos) return "";

  std::size_t nl = text.find('\n', start);
  std::string result = clean(text.substr(start, nl == std::string::npos ? nl : nl - start));
  if (result.empty() && nl != std::string::npos) {
    std::size_t j = nl;
    while (j < text.size() && is_space(text[j])) ++j;
    std::size_t nl2 = text.find('\n', j);
    result = clean(text.substr(j, nl2 == std::string::npos ? nl2 : nl2 - j));
  }
  return result;
}

std::string normalise_result(const std::string& answer) {
  const std::string c = clean(answer);
  if (c.empty()) return "";
  const std::string low = lowered(c);
  bool digit = false;
  for (char ch : low) digit |= is_digit(ch);
  if (!digit)
    for (std::string_view phrase : kUnknownPhrases)
      if (contains_phrase(low, phrase)) return "u:";

  std::vector<std::string> times;
  std::vector<double> values;
  scan_values(c, &times, &values);
  if (!times.empty()) return "t:" + join(times, ',');
  if (!values.empty()) {
    std::vector<std::string> texts;
    for (double v : values) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.9g", v == 0 ? 0.0 : v);  // no "-0"
      if (texts.empty() || texts.back() != buf) texts.push_back(buf);
    }
    return "n:" + join(texts, ',');
  }

  std::vector<std::string> words;
  std::string w;
  auto flush = [&] {
    if (w.empty()) return;
    if (w.size() == 1 && is_upper(w[0]))
      words.push_back(std::string(1, lower(w[0])));  // an option label such as "B"
    else if (std::string l = lowered(w); !stop_words().count(l))
      words.push_back(std::move(l));
    w.clear();
  };
  for (char ch : c) {
    if (is_letter(ch) || is_digit(ch) || static_cast<unsigned char>(ch) >= 0x80)
      w += ch;
    else
      flush();
  }
  flush();
  if (words.empty() || words.size() > 8) return "";
  return "w:" + join(words, ' ');
}

}  // namespace kelvo::reason
