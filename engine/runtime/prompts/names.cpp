// names.cpp: approach-name normalisers and Latin case folding.
#include "engine/runtime/prompts/names.h"

#include <vector>

namespace kelvo::runtime::grammar {
namespace {

inline constexpr std::size_t kNameMaxBytes = 64;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The lower-case form of the Latin letter `cp` (U+00C0..U+017E), or 0 when `cp`
// is not one of the letters this module knows.
char32_t latin_lower(char32_t cp) {
  if (cp < 0xC0 || cp > 0x17E || cp == 0xD7 || cp == 0xF7) return 0;
  if (cp <= 0xDE) return cp + 0x20;                           // À..Þ
  if (cp <= 0xFF) return cp;                                  // ß, à..ÿ
  if (cp == 0x130 || cp == 0x131 || cp == 0x138 || cp == 0x149) return cp;  // İ ı ĸ ŉ
  if (cp <= 0x137) return (cp % 2 == 0) ? cp + 1 : cp;        // Ā..ķ (pairs even, odd)
  if (cp <= 0x148) return (cp % 2 == 1) ? cp + 1 : cp;        // Ĺ..ň (pairs odd, even)
  if (cp <= 0x177) return (cp % 2 == 0) ? cp + 1 : cp;        // Ŋ..ŷ
  if (cp == 0x178) return 0xFF;                               // Ÿ -> ÿ
  return (cp % 2 == 1) ? cp + 1 : cp;                         // Ź..ž
}

// When `text` at `i` holds a two-byte Latin letter, appends its lower-case
// form to `out`, moves `i` past it and returns true; otherwise changes nothing.
bool append_utf8_latin_lower(std::string_view text, std::size_t& i, std::string& out) {
  if (i + 1 >= text.size()) return false;
  const auto lead = static_cast<unsigned char>(text[i]);
  const auto cont = static_cast<unsigned char>(text[i + 1]);
  if (lead < 0xC3 || lead > 0xC5 || (cont & 0xC0) != 0x80) return false;
  const char32_t lower = latin_lower((static_cast<char32_t>(lead & 0x1F) << 6) | (cont & 0x3F));
  if (lower == 0) return false;
  out += static_cast<char>(0xC0 | (lower >> 6));
  out += static_cast<char>(0x80 | (lower & 0x3F));
  i += 2;
  return true;
}

// Cuts `name` to at most 64 bytes without splitting a UTF-8 character, then
// drops trailing hyphens.
void finish_name(std::string& name) {
  if (name.size() > kNameMaxBytes) {
    std::size_t cut = kNameMaxBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
}

bool is_filler(std::string_view word) {
  static constexpr std::string_view kFiller[] = {
      "in",   "the",  "of",  "to",   "a",     "an",   "and", "or", "for", "on", "with", "at",
      "by",   "from", "also", "into", "as",    "is",   "are", "be", "its", "your", "my", "our",
      "their", "this", "that", "vs",  "via",   "then", "than", "it", "w",  "z",  "i",   "a",
      "o",    "na",   "do",  "od",   "po",    "za",   "dla", "lub", "oraz"};
  for (std::string_view f : kFiller) {
    if (word == f) return true;
  }
  return false;
}

}  // namespace

std::string sanitize_name(std::string_view name) {
  std::string out;
  bool pending = false;
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < name.size();) {
    const char c = name[i];
    const bool alnum = is_ascii_alnum(c);
    std::string letter;
    if (alnum || append_utf8_latin_lower(name, i, letter)) {
      if (pending && !out.empty()) {
        if (++hyphens == 4) break;  // at most four words
        out += '-';
      }
      pending = false;
      if (alnum) {
        out += ascii_lower(c);
        ++i;
      } else {
        out += letter;
      }
      continue;
    }
    if (c == ' ' || c == '-' || c == '_') pending = true;
    ++i;
  }
  finish_name(out);
  return out;
}

std::string tidy_name(std::string_view name) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < name.size() && words.size() < 4;) {
    if (is_ascii_alnum(name[i])) {
      word += ascii_lower(name[i]);
      ++i;
    } else if (!append_utf8_latin_lower(name, i, word)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
      ++i;
    }
  }
  if (!word.empty() && words.size() < 4) words.push_back(std::move(word));
  while (words.size() > 2 && is_filler(words.back())) words.pop_back();
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += '-';
    out += w;
  }
  finish_name(out);
  return out;
}

std::string fold_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (append_utf8_latin_lower(text, i, out)) continue;
    out += ascii_lower(text[i]);
    ++i;
  }
  return out;
}

}  // namespace kelvo::runtime::grammar
