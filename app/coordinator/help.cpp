// help.cpp: redaction, the log excerpt, the write test and the system's
// version (rules in the header). Characters and case come from ICU.
#include "app/coordinator/help.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "app/services/characters.h"
#include "app/services/identifiers.h"
#include "engine/protocol/json/unicode.h"

namespace kelvo::app::Help {
namespace {

// One user-perceived character: its bytes and its lower-cased form.
struct Character {
  // A view into the text given to `characters`, so that text must outlive the list. This is why
  // callers hold the repaired copy in a local variable.
  std::string_view bytes;
  std::string lower;
  bool alphanumeric = false;  // its first scalar is a letter or a number
};

// Goes from UTF-8 to UTF-16, lowers the case there and converts back. If ICU fails, the input is
// returned unchanged, so the comparison falls back to exact bytes.
std::string lowerCased(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t n = 0;
  // This call only measures: with no buffer, ICU stores the needed length in `n` and reports an
  // overflow. The status must be reset afterwards, because ICU functions do nothing when handed a
  // failed one.
  u_strFromUTF8WithSub(nullptr, 0, &n, s.data(), static_cast<std::int32_t>(s.size()), 0xFFFD,
                       nullptr, &status);
  status = U_ZERO_ERROR;
  std::u16string wide(static_cast<std::size_t>(n), u'\0');
  u_strFromUTF8WithSub(wide.data(), n, nullptr, s.data(), static_cast<std::int32_t>(s.size()),
                       0xFFFD, nullptr, &status);
  // Lower-casing can lengthen text: U+0130 becomes two units. The empty locale passed below
  // selects ICU's root rules, so the result does not vary with the user's language.
  std::u16string lower(wide.size() * 3 + 4, u'\0');
  const std::int32_t m = u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()),
                                      wide.data(), n, "", &status);
  if (U_FAILURE(status)) return std::string(s);
  // One UTF-16 unit needs at most three bytes of UTF-8, and a surrogate pair needs four for its
  // two units.
  std::string out(static_cast<std::size_t>(m) * 3 + 4, '\0');
  std::int32_t bytes = 0;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &bytes, lower.data(), m, &status);
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

bool alphanumeric(std::string_view s) {
  char32_t c = 0;
  int error = 0;
  if (s.empty()) return false;
  kelvo::text::utf8_next(s, 0, c, error);
  // Letters and numbers of every script count. The underscore is neither, so "ann_x" becomes
  // "[user]_x" while "ann2" stays.
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

struct Closer {
  void operator()(UText* t) const { utext_close(t); }
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

// The characters of valid UTF-8 `s` (by code point should ICU fail).
std::vector<Character> characters(std::string_view s) {
  std::vector<Character> out;
  const auto add = [&out, s](std::size_t from, std::size_t to) {
    const std::string_view bytes = s.substr(from, to - from);
    out.push_back(Character{bytes, lowerCased(bytes), alphanumeric(bytes)});
  };
  UErrorCode status = U_ZERO_ERROR;
  // ICU reads the UTF-8 in place, so the boundaries it reports are byte offsets that `add` can use
  // directly.
  std::unique_ptr<UText, Closer> ut(
      utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status));
  std::unique_ptr<UBreakIterator, Closer> it(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  if (U_SUCCESS(status)) ubrk_setUText(it.get(), ut.get(), &status);
  if (U_FAILURE(status)) {
    // Here an accent stored as its own code point counts as a separate character, unlike in the
    // normal path.
    for (std::size_t at = 0; at < s.size();) {
      char32_t c = 0;
      int error = 0;
      const std::size_t n = kelvo::text::utf8_next(s, at, c, error);
      add(at, at + n);
      at += n;
    }
    return out;
  }
  // The iterator gives boundaries, so each character lies between two neighbouring ones. Empty
  // text has no second boundary and yields an empty list.
  std::int32_t from = ubrk_first(it.get());
  for (std::int32_t to = ubrk_next(it.get()); to != UBRK_DONE; to = ubrk_next(it.get())) {
    add(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
    from = to;
  }
  return out;
}

std::string valid(std::string_view s) {
  std::string out;
  kelvo::text::utf8_lossy(s, out, true);
  return out;
}

std::size_t characterCount(std::string_view s) {
  const std::string text = valid(s);
  return characters(text).size();
}

std::vector<std::string_view> split(std::string_view s, char at) {
  // There is one more piece than there are separators, and empty pieces are kept: "a  b" gives
  // "a", "" and "b". Joining them with the separator restores the text exactly.
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    const std::size_t end = s.find(at, from);
    pieces.push_back(s.substr(from, end == std::string_view::npos ? std::string_view::npos
                                                                   : end - from));
    if (end == std::string_view::npos) return pieces;
    from = end + 1;
  }
}

}  // namespace

Who here() {
  Who who;
  // The entry lies in storage that a later lookup may overwrite, so its strings are copied into
  // `who` here.
  const passwd* entry = ::getpwuid(::getuid());
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    who.home = home;
  } else if (entry != nullptr && entry->pw_dir != nullptr) {
    who.home = entry->pw_dir;
  }
  if (entry != nullptr && entry->pw_name != nullptr) who.user = entry->pw_name;
  // The last byte is never offered to gethostname, so the name is terminated even if it fills the
  // rest.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) who.host = host;
  return who;
}

std::string replaceCI(std::string_view text, std::string_view target,
                      std::string_view replacement, bool word) {
  if (target.empty()) return std::string(text);
  const std::string source = valid(text);
  const std::vector<Character> chars = characters(source);
  const std::string wanted = valid(target);
  const std::vector<Character> want = characters(wanted);
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < chars.size();) {
    // The length test comes first, so the loop below never reads past the end. Adding to `i` also
    // avoids the unsigned wrap a subtraction would risk with a target longer than the text.
    bool match = i + want.size() <= chars.size();
    for (std::size_t k = 0; match && k < want.size(); ++k) {
      const Character& a = chars[i + k];
      const Character& b = want[k];
      // Lower-casing is not full case folding: "ß" stays "ß", so "STRASSE" does not match
      // "straße".
      match = a.bytes == b.bytes || a.lower == b.lower;
    }
    if (match && word) {
      // The neighbours are taken from the source, not from the output, so earlier replacements
      // cannot affect the word test.
      const bool before = i > 0 && chars[i - 1].alphanumeric;
      const std::size_t end = i + want.size();
      const bool after = end < chars.size() && chars[end].alphanumeric;
      match = !before && !after;
    }
    if (match) {
      out += replacement;
      // The scan resumes after the whole match: "aaaa" with "aa" replaced by "b" gives "bb".
      i += want.size();
    } else {
      out += chars[i].bytes;
      ++i;
    }
  }
  return out;
}

std::string withoutEmails(std::string_view line) {
  std::string out;
  bool first = true;
  for (std::string_view piece : split(line, ' ')) {
    if (!first) out += ' ';
    first = false;
    const std::size_t at = piece.find('@');
    const bool email = at != std::string_view::npos && at != 0 &&
                       piece.find('.', at + 1) != std::string_view::npos;
    out += email ? std::string_view("[email]") : piece;
  }
  return out;
}

std::string redact(std::string_view text, const Who& who) {
  std::string out(text);
  // The home folder goes first because its path usually holds the user name: once "/home/Ann" had
  // become "/home/[user]", it would no longer match.
  if (!who.home.empty()) out = replaceCI(out, who.home, "~", false);
  if (characterCount(who.host) >= kShortestName) out = replaceCI(out, who.host, "[mac]", true);
  if (characterCount(who.user) >= kShortestName) out = replaceCI(out, who.user, "[user]", true);
  std::string joined;
  bool first = true;
  for (std::string_view line : split(out, '\n')) {
    if (!first) joined += '\n';
    first = false;
    joined += withoutEmails(line);
  }
  return joined;
}

bool reportable(std::string_view line) {
  const std::size_t space = line.find(' ');
  // A line without a space has no stamp to drop and is taken whole as the message.
  const std::string_view message = space == std::string_view::npos ? line : line.substr(space + 1);
  if (message.rfind("voice", 0) == 0 || message.rfind("SQL ERROR", 0) == 0) return false;
  return message.find_first_not_of(" \t") != std::string_view::npos;
}

std::string logExcerpt(std::string_view log, const Who& who) {
  // The kept lines are views into this copy, so it must live until the excerpt is built.
  const std::string text = valid(log);
  std::vector<std::string_view> kept;
  for (std::string_view line : split(text, '\n')) {
    if (reportable(line)) kept.push_back(line);
  }
  // Comparing before subtracting keeps the unsigned difference from wrapping on a short log. With
  // 500 kept lines the excerpt starts at index 340.
  const std::size_t from = kept.size() > kLogLines ? kept.size() - kLogLines : 0;
  std::string excerpt;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (i > from) excerpt += '\n';
    // The limit applies before redaction, so a finished line can be longer: "ann" grows into
    // "[user]".
    excerpt += firstCharacters(kept[i], kLogLineCharacters);
  }
  return redact(excerpt, who);
}

std::string systemVersion() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown 0.0.0";
  // The release begins with the version numbers ("6.1.0-18-amd64").
  std::string numbers[3] = {"0", "0", "0"};
  const std::string_view release = u.release;
  std::size_t at = 0;
  // For "6.1.0-18-amd64" the three rounds read 6, 1 and 0, and the "-" ends the scan. A release
  // such as "6.1-rc" stops after two, leaving the third number at "0".
  for (std::string& n : numbers) {
    const std::size_t end = release.find_first_not_of("0123456789", at);
    const std::string_view digits = release.substr(at, end == std::string_view::npos ? end : end - at);
    if (digits.empty()) break;
    n = std::string(digits);
    if (end == std::string_view::npos || release[end] != '.') break;
    at = end + 1;
  }
  return std::string(u.sysname) + " " + numbers[0] + "." + numbers[1] + "." + numbers[2];
}

bool writable(const std::string& folder) {
  // With an empty folder the path below would point into the root directory.
  if (folder.empty()) return false;
  const std::string file = folder + "/.write-test-" + newID();
  // O_EXCL refuses a file that already exists, so the one removed below is the one made here.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(file.c_str());
  return true;
}

}  // namespace kelvo::app::Help
