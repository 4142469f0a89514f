// plain_text.h: bytes of unknown encoding as UTF-8 text.
//
//   plainText("\xff\xfeh\0i\0")   // "hi": UTF-16 by its byte-order mark
//   plainText("caf\xc3\xa9")      // "café": UTF-8
//   plainText("\x8a")             // "Š": not UTF-8, read as Windows-1250
//   plainText("a\0b")             // none: a zero byte in the first 8,192
//
// The order of tries:
//  1. FF FE or FE FF at the start: UTF-16 in that byte order (the mark is
//     dropped); text or none, final either way;
//  2. a zero byte in the first kSniffBytes bytes: none (not text);
//  3. UTF-8;
//  4. when `cut` (the bytes are the beginning of a longer file): UTF-8 up to
//     a last character that the cut interrupts (at most 3 of its bytes
//     present). A whole file is not given this try: its last bytes, "caf\xe9"
//     say, are Latin-1 or Windows-1250 text, not a cut character;
//  5. Windows code page 1250 (bytes it leaves undefined fail it);
//  6. ISO 8859-1, which takes every byte.
// Pure function, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::app::AttachedFiles {

inline constexpr std::size_t kSniffBytes = 8192;

std::optional<std::string> plainText(std::string_view bytes, bool cut = false);

// `bytes` converted from the iconv encoding `from` to UTF-8, or none when a
// byte sequence is invalid or incomplete in it.
std::optional<std::string> convertToUtf8(std::string_view bytes, const char* from);

// True when `s` is well-formed UTF-8.
bool validUtf8(std::string_view s);

}  // namespace kelvo::app::AttachedFiles
