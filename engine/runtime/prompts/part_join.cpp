// part_join.cpp: fences off, parts joined.
#include "engine/runtime/prompts/part_join.h"

#include <algorithm>

#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime::grammar {
namespace {

constexpr std::size_t kFenceMin = 3;

std::size_t backtick_run(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size() && s[i] == '`') ++i;
  return i - from;
}

// The fence length when `line` (without its line feed) opens a fenced block:
// at least three backquotes, then an info word with no backquote; else 0.
std::size_t opening_fence(std::string_view line) {
  const std::size_t n = backtick_run(line, 0);
  if (n < kFenceMin || line.find('`', n) != std::string_view::npos) return 0;
  return n;
}

// The fence length when `line` is a fence mark alone (white space around it
// allowed); else 0.
std::size_t bare_fence(std::string_view line) {
  const std::string_view t = trim_view(line);
  const std::size_t n = backtick_run(t, 0);
  return (n >= kFenceMin && n == t.size()) ? n : 0;
}

// True when the last line of `u`, a bare fence, closes a block that an
// earlier line of `u` opened, so that it belongs to the text.
bool closes_inner_block(std::string_view u, std::size_t last_line, std::size_t last_fence) {
  std::size_t open = 0;
  for (std::size_t at = 0; at < last_line;) {
    std::size_t nl = u.find('\n', at);
    if (nl == std::string_view::npos || nl > last_line) nl = last_line;
    const std::string_view line = u.substr(at, nl - at);
    if (open == 0) {
      open = opening_fence(trim_view(line));
    } else if (bare_fence(line) >= open) {
      open = 0;
    }
    at = nl + 1;
  }
  return open > 0 && last_fence >= open;
}

std::size_t longest_backtick_run(std::string_view s) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = backtick_run(s, i);
    longest = std::max(longest, n);
    i += n == 0 ? 1 : n;
  }
  return longest;
}

}  // namespace

std::string trim_blank_lines(std::string_view text) {
  std::size_t begin = 0, i = 0;
  while (i < text.size() && is_trim_space(text[i])) {
    if (text[i] == '\n') begin = i + 1;
    ++i;
  }
  if (i == text.size()) return {};
  std::size_t end = text.size();
  while (end > i && is_trim_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string unfence(std::string_view text) {
  std::string t = trim_blank_lines(text);
  const std::size_t first_nl = t.find('\n');
  if (opening_fence(std::string_view(t).substr(0, first_nl)) > 0) {
    t = first_nl == std::string::npos ? std::string() : t.substr(first_nl + 1);
  }
  std::string u = trim_blank_lines(t);
  const std::size_t last_nl = u.rfind('\n');
  const std::size_t last_line = last_nl == std::string::npos ? 0 : last_nl + 1;
  const std::size_t fence = bare_fence(std::string_view(u).substr(last_line));
  if (fence > 0 && !closes_inner_block(u, last_line, fence)) {
    u.resize(last_line == 0 ? 0 : last_nl);
  }
  return trim_blank_lines(u);
}

std::string join_parts(const Outline& outline, const std::vector<std::string>& texts) {
  const bool code = outline.form == "code";
  std::string joined;
  for (const std::string& text : texts) {
    const std::string piece = code ? unfence(text) : trim(text);
    if (piece.empty()) continue;
    if (!joined.empty()) joined += code ? "\n" : "\n\n";
    joined += piece;
  }
  if (!code || joined.empty()) return joined;
  const std::string fence(std::max(kFenceMin, longest_backtick_run(joined) + 1), '`');
  std::string out = fence;
  out += outline.lang;
  out += '\n';
  out += joined;
  out += '\n';
  out += fence;
  return out;
}

}  // namespace kelvo::runtime::grammar
