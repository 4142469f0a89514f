// spell_numbers.h: numbers, amounts, units and a few symbols and
// abbreviations of an answer text written out in English words, so that the
// phonemiser only sees words ("$1,234.56" -> "one thousand two hundred
// thirty-four dollars and fifty-six cents", "5 GB" -> "five gigabytes").
//
// spell_numbers applies a fixed list of 32 rules in order, each in two passes
// over the whole text (the second catches matches that overlapped the first:
// "1–2–3" -> "1 to 2 to 3"). Before the rules every Unicode decimal digit is
// folded to its ASCII digit, so that "٣٠ GB" is read as written.
//
// Integer reading of a capture: an unsigned 64-bit integer from ASCII digits,
// an optional leading "+"; anything else (empty, other characters, beyond 64
// bits) reads as 0. Whole parts beyond 64 bits are read digit by digit where
// a number is read aloud.
//
// Thread safety: every function may be called from any thread; the rule list
// is built once, on the first spell_numbers call, and then only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voice/speech/text/pattern.h"

namespace kelvo::phonemes {

struct Rule {
  Pattern pattern;
  Replacer replace;
};

// The text with every rule applied.
std::string spell_numbers(std::string_view text);

// The 32 rules in order (built once by spell_numbers).
std::vector<Rule> rules();

// English cardinal words, no "and": 1234 -> "one thousand two hundred thirty-four".
std::string cardinal(std::uint64_t n);
// A digit string matching \d[\d,]*(?:\.\d+)? read aloud: commas dropped;
// the whole part as a cardinal when shorter than 2 bytes or up to 15 bytes
// without a leading zero, else digit by digit; " point " and the fraction's
// digits after it.
std::string say_number(std::string_view number);
// n read as a year: 1984 "nineteen eighty-four", 1905 "nineteen oh five".
std::string say_year(std::uint64_t n);
// An amount of money: currency symbol or code ("$", "USD", "€", "EUR", "£",
// "GBP"; anything else reads as dollars), the amount matching the number
// pattern, and an optional scale word ("k", "bn", "million", ...).
std::string say_money(std::string_view currency, std::string_view amount,
                      std::optional<std::string_view> scale);
// English ordinal words: 21 "twenty-first", 100 "one hundredth".
std::string ordinal(std::uint64_t n);

// The integer reading of a capture (0 when it does not read).
std::uint64_t integer_reading(std::string_view capture);
// `text` with every Unicode decimal digit replaced by its ASCII digit.
std::string fold_digits(std::string_view text);

}  // namespace kelvo::phonemes
