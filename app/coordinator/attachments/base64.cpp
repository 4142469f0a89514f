// base64.cpp: standard base64, strict both ways.
#include "app/coordinator/attachments/base64.h"

#include <array>
#include <cstdint>

namespace kelvo::app::AttachedFiles {
namespace {

constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each base64 character, -1 for any other byte.
const std::array<std::int8_t, 256>& base64Values() {
  // Filled on the first call and shared by later ones; the language makes this initialisation
  // happen once even with several threads.
  static const std::array<std::int8_t, 256> values = [] {
    std::array<std::int8_t, 256> v;
    v.fill(-1);
    for (std::size_t i = 0; i < kBase64.size(); ++i) {
      v[static_cast<unsigned char>(kBase64[i])] = static_cast<std::int8_t>(i);
    }
    return v;
  }();
  return values;
}

}  // namespace

std::string encodeBase64(std::string_view in) {
  // Starting out full of "=" puts the padding in place, so the tail below writes just its data
  // characters. Five bytes give (5 + 2) / 3 * 4 = 8 characters.
  std::string out((in.size() + 2) / 3 * 4, '=');
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    out[o++] = kBase64[v >> 18];
    out[o++] = kBase64[(v >> 12) & 63];
    out[o++] = kBase64[(v >> 6) & 63];
    out[o++] = kBase64[v & 63];
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    const std::uint32_t v = b[i] << 16 | (two ? b[i + 1] << 8 : 0);
    out[o++] = kBase64[v >> 18];
    out[o++] = kBase64[(v >> 12) & 63];
    // One leftover byte fills two characters and leaves "=="; two fill three and leave "=".
    if (two) out[o] = kBase64[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::size_t> base64Length(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::size_t body = s.size();
  while (body > 0 && body + 2 > s.size() && s[body - 1] == '=') --body;
  const std::array<std::int8_t, 256>& values = base64Values();
  for (std::size_t i = 0; i < body; ++i) {
    // "=" has the value -1 too, so padding in the middle is refused here.
    if (values[static_cast<unsigned char>(s[i])] < 0) return std::nullopt;
  }
  // Each padding character stands for one byte less: "aGVsbG8=" gives 8 / 4 * 3 - 1 = 5.
  return s.size() / 4 * 3 - (s.size() - body);
}

// Needs `s` to have passed base64Length and `length` to be its result; the inner loop reads four
// characters at a time without checking the end.
std::string decodeBase64(std::string_view s, std::size_t length) {
  const std::array<std::int8_t, 256>& values = base64Values();
  std::string out(length, '\0');
  std::size_t o = 0;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::int8_t d = values[static_cast<unsigned char>(s[i + k])];
      v = v << 6 | static_cast<std::uint32_t>(d < 0 ? 0 : d);  // "=" counts as 0
    }
    // Stopping at `length` keeps the zero bits that stand for padding from becoming extra bytes.
    for (int shift = 16; shift >= 0 && o < length; shift -= 8) {
      out[o++] = static_cast<char>((v >> shift) & 0xFF);
    }
  }
  return out;
}

}  // namespace kelvo::app::AttachedFiles
