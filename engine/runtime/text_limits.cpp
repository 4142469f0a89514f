// text_limits.cpp: token-bounded excerpts and clips, stream endings.
#include "engine/runtime/text_limits.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/protocol/json/unicode.h"
#include "engine/runtime/prompts/quote.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Drops a character cut off at the end of `s`: the nearest of the last four
// bytes that is not a continuation byte starts a character; when that needs
// more bytes than remain, the cut goes before it. Four continuation bytes in a
// row are no cut character and stay.
void drop_cut_tail(std::string& s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    const unsigned char c = s[n - back];
    if (is_continuation(char(c))) continue;
    std::size_t need = c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xE0 && c <= 0xEF ? 3
                                                  : c >= 0xC0 && c <= 0xDF ? 2 : 1;
    if (need > back) s.erase(s.end() - std::ptrdiff_t(back), s.end());
    return;
  }
}

// Drops the rest of a character cut off at the start of `s` (at most three
// continuation bytes).
void drop_cut_head(std::string& s) {
  std::size_t k = 0;
  while (k < 3 && k < s.size() && is_continuation(s[k])) ++k;
  s.erase(0, k);
}

// The raw bytes of ids[from, to), with the characters cut at either end
// dropped as asked, made valid UTF-8 the way `Tokenizer::decode` makes them.
std::string piece(const Tokenizer& tok, const Ids& ids, std::size_t from, std::size_t to,
                  bool cut_head, bool cut_tail) {
  std::string raw;
  for (std::size_t i = from; i < to; ++i) raw += tok.token_bytes(ids[i]);
  if (cut_head) drop_cut_head(raw);
  if (cut_tail) drop_cut_tail(raw);
  std::string out;
  text::utf8_lossy(raw, out, /*final=*/true);
  return out;
}

bool is_sentence_mark(char c) { return c == '.' || c == '!' || c == '?'; }

}  // namespace

std::string excerpt(const Tokenizer& tokenizer, const std::string& text, std::int32_t n,
                    bool tail_only) {
  const Ids ids = tokenizer.encode(text, true);
  const std::size_t count = ids.size();
  const std::size_t keep = std::size_t(std::max(n, 0));
  if (keep >= count) return text;
  if (tail_only) return std::string(kEllipsis) + piece(tokenizer, ids, count - keep, count, true, false);
  const std::size_t head = keep / 3;
  return piece(tokenizer, ids, 0, head, false, true) + " " + std::string(kEllipsis) + " " +
         piece(tokenizer, ids, count - (keep - head), count, true, false);
}

std::string clip(const Tokenizer& tokenizer, const std::string& text, std::int32_t n,
                 bool at_sentence) {
  std::string t = grammar::trim(text);
  const Ids ids = tokenizer.encode(t, true);
  const std::size_t keep = std::size_t(std::max(n, 0));
  if (keep >= ids.size()) return t;
  const std::string s = piece(tokenizer, ids, 0, keep, false, true);
  if (at_sentence && s.size() > 1) {
    for (std::size_t i = s.size() - 1; i >= 1; --i) {
      if (is_sentence_mark(s[i - 1]) && s[i] == ' ') {
        if (i > s.size() / 3) return grammar::trim(std::string_view(s).substr(0, i));
        break;
      }
    }
  }
  return grammar::trim(s) + std::string(kEllipsis);
}

bool ran_out(bool ended, bool failed, std::int32_t count, std::int32_t limit, bool context_full,
             std::string& text, bool trim) {
  const bool finished = ended || failed || (count < limit && !context_full);
  if (finished || !trim) return !finished;
  const std::size_t len = text.size();
  std::size_t cut = 0;
  bool found = false;
  if (len >= 2) {
    if (std::size_t lf = text.rfind('\n'); lf != std::string::npos) {
      cut = lf;
      found = true;
    }
  }
  for (std::size_t i = len; i >= 1; --i) {
    if (!is_sentence_mark(text[i - 1])) continue;
    const char next = i < len ? text[i] : '\0';
    if (i == len || grammar::is_trim_space(next) || next == '"' || next == ')' || next == '*') {
      if (!found || i > cut) cut = i;
      found = true;
      break;
    }
  }
  if (found && cut >= len / 2) text = grammar::trim(std::string_view(text).substr(0, cut));
  return true;
}

bool cut_at_control_tag(std::string& text) {
  std::size_t first = std::string::npos;
  for (std::string_view tag : kControlTags) first = std::min(first, text.find(tag));
  if (first == std::string::npos) return false;
  text.resize(first);
  return true;
}

std::int32_t answer_limit(std::int32_t context_max, std::int32_t length,
                          std::int32_t answer_ceiling) {
  const std::int32_t room = context_max - length - 64;
  std::int32_t limit = answer_ceiling > 0 && answer_ceiling < room ? answer_ceiling : room;
  return limit < 17 ? 16 : limit;
}

}  // namespace kelvo::runtime
