// unicode.h: the engine's Unicode services: UTF-8 decoding and repair,
// character classes for the tokenizer's split rules, and normalisation form C.
//
// One rule of well-formed UTF-8 holds everywhere (the Unicode standard's table:
// no overlongs, no surrogates, nothing above U+10FFFF). Nothing here throws:
// an invalid stretch becomes U+FFFD when text is decoded, and passes through
// unchanged in `nfc`. Every function is safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelvo::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Error kinds of `utf8_next`.
inline constexpr int kUtf8Ok = 0;
inline constexpr int kUtf8Truncated = 1;  // the text ends inside the sequence
inline constexpr int kUtf8Invalid = 2;

// Decodes the sequence at byte `pos` (which must be inside `s`). Returns the
// bytes taken, at least 1: on an error the longest valid beginning of a
// sequence, and `cp` is U+FFFD. A `pos` outside `s` reads as kUtf8Truncated,
// 1 byte.
std::size_t utf8_next(std::string_view s, std::size_t pos, char32_t& cp, int& error);

// Appends `cp` in 1 to 4 bytes; does not check it.
void append_utf8(std::string& out, char32_t cp);

// Appends `in` to `out` with each invalid stretch replaced by U+FFFD. A sequence
// cut off by the end of `in` is held back when `final` is false (the return
// value is then the position of its first byte), else replaced. Returns the
// number of input bytes consumed.
std::size_t utf8_lossy(std::string_view in, std::string& out, bool final);

// Character-class flags (one byte per code point).
inline constexpr std::uint8_t kFlagLetter = 0x01;         // category L
inline constexpr std::uint8_t kFlagLetterOrMark = 0x02;   // categories L and M
inline constexpr std::uint8_t kFlagNumber = 0x04;         // category N
inline constexpr std::uint8_t kFlagWhiteSpace = 0x08;     // White_Space property
inline constexpr std::uint8_t kFlagUpperClass = 0x10;     // Lu, Lt, Lm, Lo, M
inline constexpr std::uint8_t kFlagLowerClass = 0x20;     // Ll, Lm, Lo, M

std::uint8_t char_flags(char32_t cp);

// Normalisation form C. Text whose bytes are all at most 0xCB is returned as a
// copy; otherwise `nfc_tables` normalises it. Invalid bytes stay in place.
std::string nfc(std::string_view s);
std::string nfc_tables(std::string_view s);

// Names the normalisation data: "tables, Unicode 14.0.0".
const char* nfc_implementation();

}  // namespace kelvo::text
