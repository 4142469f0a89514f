// sample_text.cpp: base64 of little-endian 32-bit floats.
#include "macos-helper/HelperKit/sample_text.h"

#include <array>
#include <bit>
#include <cstdint>

namespace kelvo::helper {
namespace {

// Both decoders go through one strict base64 pass that fills a byte string; one hands the bytes
// over as they are, the other regroups them in fours into floats. Encoding runs the opposite way,
// streaming each float's bytes through a 24-bit group. The reverse table is built from the
// alphabet at compile time, so the two directions cannot disagree.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each byte's 6-bit value in the alphabet, or -1.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  // Zero is a real value (that of 'A'), so unused bytes need a negative mark.
  for (auto& x : v) x = -1;
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr std::array<std::int8_t, 256> kValues = make_values();

// Standard base64 with padding; false on anything else.
bool base64_bytes(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  // The length check above guarantees at least four characters here, so size() - 2 stays in range.
  // "A===" counts as two pads, and its remaining '=' then fails the table lookup.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  out.clear();
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t data = last ? 4 - pad : 4;  // characters of the alphabet in this quad
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      std::int8_t v = 0;
      if (k < data) {
        v = kValues[c];
        if (v < 0) return false;  // also '=' before the padding
      }
      bits = bits << 6 | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>(bits >> 16 & 0xff));
    if (data > 2) out.push_back(static_cast<char>(bits >> 8 & 0xff));
    if (data > 3) out.push_back(static_cast<char>(bits & 0xff));
  }
  return true;
}

}  // namespace

std::optional<std::string> decode_bytes(std::string_view text) {
  std::string bytes;
  if (!base64_bytes(text, bytes)) return std::nullopt;
  return bytes;
}

std::optional<std::vector<float>> decode(std::string_view text) {
  std::string bytes;
  if (!base64_bytes(text, bytes) || bytes.size() % 4 != 0) return std::nullopt;
  std::vector<float> samples(bytes.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t u = 0;
    // Starts at the highest byte: 00 00 80 3f becomes 0x3f800000, which is 1.0f.
    for (int k = 3; k >= 0; --k) u = u << 8 | static_cast<unsigned char>(bytes[i * 4 + static_cast<std::size_t>(k)]);
    samples[i] = std::bit_cast<float>(u);
  }
  return samples;
}

std::string encode(std::span<const float> samples) {
  std::string out;
  out.reserve((samples.size() * 4 + 2) / 3 * 4);
  std::uint32_t bits = 0;  // up to three pending bytes
  int pending = 0;
  auto flush = [&](int bytes) {
    // Left-aligns a short group: a lone 0x3f becomes 0x3f0000, giving "Pw==".
    const std::uint32_t b = bits << (8 * (3 - bytes));
    out.push_back(kAlphabet[b >> 18 & 63]);
    out.push_back(kAlphabet[b >> 12 & 63]);
    out.push_back(bytes > 1 ? kAlphabet[b >> 6 & 63] : '=');
    out.push_back(bytes > 2 ? kAlphabet[b & 63] : '=');
  };
  for (const float f : samples) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    for (int k = 0; k < 4; ++k) {  // little-endian byte order whatever the host's
      bits = bits << 8 | (u >> (8 * k) & 0xff);
      if (++pending == 3) {
        flush(3);
        bits = 0;
        pending = 0;
      }
    }
  }
  // Four bytes per sample leave samples.size() % 3 bytes over: one sample ends in "==", two in
  // "=", three in none.
  if (pending > 0) flush(pending);
  return out;
}

}  // namespace kelvo::helper
