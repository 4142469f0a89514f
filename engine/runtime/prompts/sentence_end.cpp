// sentence_end.cpp: sentence-boundary tests used as stop rules.
#include "engine/runtime/prompts/sentence_end.h"

namespace kelvo::runtime::grammar {
namespace {

inline constexpr std::string_view kIdeographicStop = "。";  // U+3002
inline constexpr std::string_view kEllipsis = "…";          // U+2026

std::string_view drop_trailing_blanks(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  return t;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_letter(char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
bool is_stop(char c) { return c == '.' || c == '!' || c == '?'; }
bool is_closer(char c) { return c == ')' || c == '"' || c == '*'; }

bool ends_with(std::string_view t, std::string_view tail) {
  return t.size() >= tail.size() && t.substr(t.size() - tail.size()) == tail;
}

// Whether a "." at the end of `t` (at least two bytes) ends a sentence.
bool full_stop_ends(std::string_view t) {
  const std::size_t n = t.size();
  const char p = t[n - 2];
  if (p == ' ' || p == '(' || p == '-' || p == '#' || p == '.' || p == '/') return false;
  if (is_digit(p)) {
    std::size_t start = n - 2;
    while (start > 0 && is_digit(t[start - 1])) --start;
    if (n - 1 - start == 1) return false;  // "3." is a list number
    if (start == 0) return true;
    const char before = t[start - 1];
    return before == ' ' || before == '\n' || before == '$' || before == '(';
  }
  if (is_letter(p) && n >= 4 && t[n - 3] == '.') return false;          // "e.g.", "U.S."
  if (is_upper(p) && (n == 2 || t[n - 3] == ' ')) return false;         // "F."
  return true;
}

}  // namespace

bool ends_sentence(std::string_view text) {
  const std::string_view t = drop_trailing_blanks(text);
  if (t.empty()) return false;
  const char c = t.back();
  if (c == '\n' || c == '.' || c == '!' || c == '?' || c == ':') return true;
  if (is_closer(c) && t.size() >= 2) return is_stop(t[t.size() - 2]);
  return ends_with(t, kIdeographicStop) || ends_with(t, kEllipsis);
}

bool ends_sentence_clean(std::string_view text) {
  const std::string_view t = drop_trailing_blanks(text);
  if (t.empty()) return false;
  const char c = t.back();
  if (c == '\n' || c == '!' || c == '?') return true;
  if (c == '.') return t.size() >= 2 && full_stop_ends(t);
  if (is_closer(c) && t.size() >= 2) return is_stop(t[t.size() - 2]);
  return ends_with(t, kIdeographicStop);
}

}  // namespace kelvo::runtime::grammar
