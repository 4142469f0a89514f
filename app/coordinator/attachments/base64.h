// base64.h: standard base64 (RFC 4648 alphabet, "=" padding), strict: no
// white space, line breaks or other characters are skipped or written.
//
//   encodeBase64("hi")                        // "aGk="
//   base64Length("aGk=")                      // 2; none for "aGk", "a Gk="
//   decodeBase64("aGk=", 2)                   // "hi"
//
// The length is known before anything is decoded, so a caller can refuse a
// size before it allocates. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::app::AttachedFiles {

std::string encodeBase64(std::string_view in);

// The decoded length of `s`, or none when `s` is not strict base64 (the
// alphabet, a length that is a multiple of 4, up to two "=" at the very end).
std::optional<std::size_t> base64Length(std::string_view s);

// REQUIRES: base64Length(s) gave `length`.
std::string decodeBase64(std::string_view s, std::size_t length);

}  // namespace kelvo::app::AttachedFiles
