// speakable.cpp: see speakable.h.
#include "voice/speech/text/speakable.h"

#include "engine/protocol/json/unicode.h"
#include "voice/speech/text/phonemiser.h"

namespace kelvo::speech {

namespace {

using phonemes::is_white_space;

// The code point at `at` and its length in bytes (invalid bytes read as
// U+FFFD, one sequence at a time).
char32_t at_point(std::string_view s, std::size_t at, std::size_t& length) {
  char32_t cp;
  int error;
  length = text::utf8_next(s, at, cp, error);
  return cp;
}

std::string_view skip_white(std::string_view s) {
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t n;
    if (!is_white_space(at_point(s, at, n))) break;
    at += n;
  }
  return s.substr(at);
}

std::string_view trim_white(std::string_view s) {
  s = skip_white(s);
  // end is the byte after the last visible character so far, so one forward pass finds the cut:
  // for "a b  " it stops at 3.
  std::size_t end = 0;
  for (std::size_t at = 0; at < s.size();) {
    std::size_t n;
    const char32_t c = at_point(s, at, n);
    at += n;
    if (!is_white_space(c)) end = at;
  }
  return s.substr(0, end);
}

// An empty line also gives true, so speakable tests t.empty() before it.
bool rule_line(std::string_view t) {
  for (char c : t) {
    if (c != ' ' && c != '*' && c != '-' && c != '=' && c != '_') return false;
  }
  return true;
}

// Drops the leading run of list, heading and quote marks ("#", "*", "-",
// ">", "•").
std::string_view skip_marks(std::string_view s) {
  constexpr std::string_view kBullet = "\u2022";
  for (;;) {
    if (!s.empty() && (s[0] == '#' || s[0] == '*' || s[0] == '-' || s[0] == '>')) {
      s.remove_prefix(1);
    } else if (s.starts_with(kBullet)) {
      s.remove_prefix(kBullet.size());
    } else {
      return s;
    }
  }
}

// A leading "12." or "12)" followed by white space, with that white space.
std::string_view skip_number_mark(std::string_view s) {
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (!digits || digits >= s.size() || (s[digits] != '.' && s[digits] != ')')) return s;
  const std::string_view after = s.substr(digits + 1);
  // The caller passes trimmed text, so a bare "12." ends here and is spoken as it stands.
  if (after.empty()) return s;
  std::size_t n;
  // "3.5 apples" gets this far with after = "5 apples"; the 5 is no white space, so the number
  // stays.
  if (!is_white_space(at_point(after, 0, n))) return s;
  return skip_white(after);
}

}  // namespace

std::string speakable(std::string_view reply) {
  std::string collected;
  bool in_code = false;
  bool in_table = false;
  std::size_t start = 0;
  while (start <= reply.size()) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view t = trim_white(line);
    // The fence test comes before in_code, or a block could not be closed. It leaves in_table
    // alone, so a table that goes on after the block gets no second note.
    if (t.size() >= 3 && (t.starts_with("```") || t.starts_with("~~~"))) {
      if (!in_code) {
        collected.append(kCodeNote).push_back(' ');
        in_code = true;
      } else {
        in_code = false;
      }
    } else if (in_code) {
      // inside a code block: not spoken
    } else if (t.empty()) {
      in_table = false;
    } else if (t.starts_with('|')) {
      if (!in_table) collected.append(kTableNote).push_back(' ');
      in_table = true;
    } else if (rule_line(t)) {
      in_table = false;
    } else {
      // For "# 1. Title" the marks go first, then the space, then "1. ", which leaves "Title". The
      // order matters, as each step looks just at the start of what is left.
      const std::string_view rest = skip_number_mark(skip_white(skip_marks(t)));
      for (char c : rest) {
        // These marks are ASCII, and the bytes of a longer UTF-8 character are 0x80 or above, so a
        // byte filter cannot split one.
        if (c != '#' && c != '*' && c != '_' && c != '`' && c != '|') collected.push_back(c);
      }
      collected.push_back(' ');
      in_table = false;
    }
    if (end == reply.size()) break;
  }

  std::string out;
  std::size_t word = std::string::npos;
  // Runs one step past the last byte: the end counts as white space, which closes a word that
  // reaches it.
  for (std::size_t at = 0; at <= collected.size();) {
    std::size_t n = 1;
    const bool space = at == collected.size() || is_white_space(at_point(collected, at, n));
    if (space) {
      if (word != std::string::npos) {
        if (!out.empty()) out.push_back(' ');
        out.append(collected, word, at - word);
        word = std::string::npos;
      }
      if (at == collected.size()) break;
    } else if (word == std::string::npos) {
      word = at;
    }
    at += n;
  }
  return out;
}

}  // namespace kelvo::speech

namespace kelvo::names {

namespace {

// With "é" (0xC3 0xA9) before at, the loop goes back over 0xA9 to 0xC3. The start of the text
// gives false, so a word there counts as whole.
bool alphanumeric_before(std::string_view s, std::size_t at) {
  if (at == 0) return false;
  std::size_t begin = at - 1;  // back to the first byte of the character
  while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
  char32_t cp;
  int error;
  text::utf8_next(s, begin, cp, error);
  return phonemes::is_letter_or_digit(cp);
}

bool alphanumeric_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return false;
  char32_t cp;
  int error;
  text::utf8_next(s, at, cp, error);
  return phonemes::is_letter_or_digit(cp);
}

}  // namespace

// Neighbours are read from current, not next, so replacements made for one entry do not sway its
// own later matches, while the next entry sees them: "Dr Who" can become "Doctor Who" and then
// "the Doctor".
std::string Said::apply(std::string_view input) const {
  std::string current(input);
  for (const Entry& e : entries_) {
    // An empty form is found at every position with after equal to found, so the loop below would
    // never move on.
    if (e.written.empty()) continue;
    std::string next;
    std::size_t at = 0;
    for (;;) {
      const std::size_t found = current.find(e.written, at);
      if (found == std::string::npos) break;
      const std::size_t after = found + e.written.size();
      next.append(current, at, found - at);
      if (!alphanumeric_before(current, found) && !alphanumeric_at(current, after)) {
        next.append(e.spoken);
      } else {
        next.append(e.written);
      }
      at = after;
    }
    next.append(current, at, std::string::npos);
    current = std::move(next);
  }
  return current;
}

}  // namespace kelvo::names
