// sample_text.h: audio samples as the helper protocol carries them.
//
// Sample text is standard base64 (RFC 4648 alphabet, '=' padding, no line
// breaks or other characters) of the samples' bytes, each sample a 32-bit
// IEEE float in little-endian order:
//
//   samples {1.0f}            bytes 00 00 80 3f      text "AACAPw=="
//   samples {}                bytes (none)           text ""
//
//   std::optional<std::vector<float>> s = helper::decode("AACAPw==");  // {1.0f}
//   helper::decode("AACA");    // none: 3 bytes are not whole samples
//   helper::decode("");        // an empty list, which is not none
//
// Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::helper {

// The samples of `text`, or none when it is not valid base64 (a character
// outside the alphabet, a length that is not a multiple of 4, padding
// anywhere but at the end) or its bytes are not a multiple of 4.
std::optional<std::vector<float>> decode(std::string_view text);

// The bytes of standard base64 `text` (same alphabet and padding rules as
// decode), or none when it is not valid base64; any byte count.
std::optional<std::string> decode_bytes(std::string_view text);

// The sample text of `samples`; decode(encode(s)) gives s bit for bit.
std::string encode(std::span<const float> samples);

}  // namespace kelvo::helper
