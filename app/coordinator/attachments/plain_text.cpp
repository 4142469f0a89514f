// plain_text.cpp: the decoder's tries, with iconv for UTF-16 and
// Windows-1250 and a direct mapping for Latin-1.
#include "app/coordinator/attachments/plain_text.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/protocol/json/unicode.h"

namespace kelvo::app::AttachedFiles {

namespace {

// The length of the longest well-formed UTF-8 beginning of `s`, and the kind
// of fault that ends it (kUtf8Ok when `s` is well-formed throughout).
std::pair<std::size_t, int> validPrefix(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    char32_t c;
    int error;
    const std::size_t n = text::utf8_next(s, at, c, error);
    if (error != text::kUtf8Ok) return {at, error};
    at += n;
  }
  return {s.size(), text::kUtf8Ok};
}

}  // namespace

bool validUtf8(std::string_view s) { return validPrefix(s).second == text::kUtf8Ok; }

std::optional<std::string> convertToUtf8(std::string_view bytes, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Most encodings take at most 3 UTF-8 bytes per input byte (a UTF-16 pair
  // of 4 bytes gives 4); one whose byte gives a letter and a combining mark
  // may take more, so the buffer grows when iconv runs out of room.
  out.resize(bytes.size() * 3 + 4);
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  std::size_t used = 0;
  for (;;) {
    char* o = out.data() + used;
    std::size_t outLeft = out.size() - used;
    const std::size_t rc = iconv(cd, &in, &inLeft, &o, &outLeft);
    used = out.size() - outLeft;
    if (rc != static_cast<std::size_t>(-1) && inLeft == 0) break;
    if (rc == static_cast<std::size_t>(-1) && errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    iconv_close(cd);
    return std::nullopt;
  }
  iconv_close(cd);
  out.resize(used);
  return out;
}

std::optional<std::string> plainText(std::string_view bytes, bool cut) {
  const auto starts = [&](const char* mark) { return bytes.starts_with(std::string_view(mark, 2)); };
  if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
    // "UTF-16" reads the mark, takes its byte order and drops it.
    return convertToUtf8(bytes, "UTF-16");
  }
  if (std::memchr(bytes.data(), 0, std::min(bytes.size(), kSniffBytes))) return std::nullopt;
  // UTF-8, or UTF-8 whose last character the limit cut: the only fault is a
  // sequence that the end of the bytes interrupts, within the last 3 bytes.
  const auto [valid, fault] = validPrefix(bytes);
  if (fault == text::kUtf8Ok) return std::string(bytes);
  if (cut && fault == text::kUtf8Truncated && bytes.size() - valid <= 3) {
    return std::string(bytes.substr(0, valid));
  }
  if (std::optional<std::string> t = convertToUtf8(bytes, "CP1250")) return t;
  std::string latin1;
  latin1.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) text::append_utf8(latin1, b);
  return latin1;
}

}  // namespace kelvo::app::AttachedFiles
