// pattern.cpp: PCRE2 behind Pattern.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "voice/speech/text/pattern.h"

#include <pcre2.h>

#include "engine/protocol/json/unicode.h"

namespace kelvo::phonemes {

namespace {

// Word characters of \b, and the White_Space characters of \s (Unicode's
// White_Space list, which has no U+180E).
constexpr std::string_view kWord = "[\\p{L}\\p{M}\\p{Nd}\\p{Pc}]";
// The set carries its own brackets, so it can replace `\s` only where a class may begin;
// `to_pcre2` leaves escapes inside a class alone.
constexpr std::string_view kSpace =
    "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]";

// Two alternatives: a word character behind and none ahead, or the reverse. The negative
// lookarounds also hold at the edges of the text, so "cat" has boundaries at offsets 0 and 3. The
// outer non-capturing group keeps the `|` from splitting the caller's pattern and leaves its group
// numbers unchanged.
std::string boundary() {
  std::string w(kWord);
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

}  // namespace

// Owns the PCRE2 code and frees it with the last Pattern that shares it. Copying a Code would free
// it twice, so it is handled through the shared_ptr only.
struct Pattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::optional<std::string_view> Match::group(std::size_t i) const {
  // Group i has its start at 2i and its end at 2i + 1. A group that matched an empty stretch
  // returns an empty view, not nullopt.
  if (i >= groups_ || ovector_[2 * i] == PCRE2_UNSET) return std::nullopt;
  return subject_.substr(ovector_[2 * i], ovector_[2 * i + 1] - ovector_[2 * i]);
}

std::string to_pcre2(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 64);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      char next = pattern[i + 1];
      // An escape is consumed as a pair, so `\[` opens no class, `\]` closes none, and in `\\b`
      // the second backslash cannot join the "b" to make a boundary.
      ++i;
      if (!in_class && next == 'b') {
        out += boundary();
      } else if (!in_class && next == 's') {
        out += kSpace;
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A "]" (after an optional "^") first in a class is a member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

// A backslash before ASCII punctuation or a space makes it literal, while before a letter or digit
// it could start an escape, so those stay bare: "Dr." becomes `Dr\.`. Bytes from 0x80 up are
// passed through to keep multi-byte characters whole.
std::string escape_literal(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    unsigned char u = static_cast<unsigned char>(c);
    bool plain = u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                 (c >= 'A' && c <= 'Z') || c == '_';
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  text::utf8_lossy(text, out, true);
  return out;
}

speech::Result<Pattern> Pattern::compile(std::string_view pattern) {
  std::string translated = to_pcre2(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return speech::fail("The pattern \"" + std::string(pattern) + "\" does not compile: " +
                        reinterpret_cast<const char*>(message) + " (at offset " +
                        std::to_string(offset) + ")");
  }
  // JIT where the platform has it; the interpreter otherwise (same results).
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto owned = std::make_shared<Code>();
  owned->code = code;
  return Pattern(std::move(owned));
}

std::string Pattern::replace_all(std::string_view text, const Replacer& replace) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (data == nullptr) throw std::bad_alloc();
  // Frees the match data on an early return and also when `replace` throws.
  std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> guard(data, pcre2_match_data_free);
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const std::size_t* ovector = pcre2_get_ovector_pointer(data);
  std::size_t groups = pcre2_get_ovector_count(data);
  std::string out;
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t start = 0;   // where the next search begins
  while (start <= text.size()) {
    // The whole text is passed with a start offset, not a shortened view, because the lookbehinds
    // of `\b` must see the character before `start`.
    int rc = pcre2_match(code_->code, subject, text.size(), start, 0, data, nullptr);
    if (rc < 0) break;  // no match (an error too: the text stays as it is)
    std::size_t begin = ovector[0], end = ovector[1];
    if (end < begin) break;  // \K tricks; none of our patterns use them
    out.append(text, copied, begin - copied);
    // The Match points into `ovector`, which the next search overwrites, so it is good only during
    // this call.
    out += replace(Match(text, ovector, groups));
    copied = end;
    if (end > begin) {
      start = end;
    } else {
      // Going on from here would set `copied` to size + 1, and the final append would throw
      // std::out_of_range.
      if (end >= text.size()) break;
      // Step over one whole character after an empty match.
      std::size_t next = end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
      // The skipped character is copied at once and both positions move past it. Replacing `x*` by
      // "-" in "ab" gives "-a-b-", the last "-" coming from the empty match at the end, which
      // `start <= text.size()` still allows.
      out.append(text, end, next - end);
      copied = start = next;
    }
  }
  out.append(text, copied, std::string_view::npos);
  return out;
}

std::string Pattern::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_all(text, [replacement](const Match&) { return std::string(replacement); });
}

}  // namespace kelvo::phonemes
