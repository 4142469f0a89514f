// spell_numbers.cpp: the rule list and the number-reading library.
#include "voice/speech/text/spell_numbers.h"

#include <unicode/uchar.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "engine/protocol/json/unicode.h"

namespace kelvo::phonemes {

namespace {

constexpr std::array<std::string_view, 20> kOnes = {
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
    "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen",
    "nineteen"};
// Indexed by the tens digit; 0 and 1 are never read.
constexpr std::array<std::string_view, 10> kTens = {
    "", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};

// symbol is matched letter for letter, case included. singular is used when the number is written
// exactly "1", so "1.0 GB" gives "gigabytes".
struct Unit {
  std::string_view symbol, singular, plural;
};
// Tried in this order: a longer symbol comes before a shorter one it begins with.
constexpr std::array<Unit, 27> kUnits = {{
    {"tok/s", "token per second", "tokens per second"},
    {"tokens/s", "token per second", "tokens per second"},
    {"GB/s", "gigabyte per second", "gigabytes per second"},
    {"MB/s", "megabyte per second", "megabytes per second"},
    {"GiB", "gigabyte", "gigabytes"},
    {"GB", "gigabyte", "gigabytes"},
    {"MiB", "megabyte", "megabytes"},
    {"MB", "megabyte", "megabytes"},
    {"KB", "kilobyte", "kilobytes"},
    {"kB", "kilobyte", "kilobytes"},
    {"TB", "terabyte", "terabytes"},
    {"PB", "petabyte", "petabytes"},
    {"GHz", "gigahertz", "gigahertz"},
    {"MHz", "megahertz", "megahertz"},
    {"ms", "millisecond", "milliseconds"},
    {"\u00b5s", "microsecond", "microseconds"},
    {"secs", "second", "seconds"},
    {"sec", "second", "seconds"},
    {"s", "second", "seconds"},
    {"mins", "minute", "minutes"},
    {"min", "minute", "minutes"},
    {"hrs", "hour", "hours"},
    {"hr", "hour", "hours"},
    {"h", "hour", "hours"},
    {"kW", "kilowatt", "kilowatts"},
    {"W", "watt", "watts"},
    {"\u00d7", "times", "times"},
}};

struct Magnitude {
  std::string_view suffix, word;
};
// "B" is the letter B ("7B" is "seven B"), not billion.
constexpr std::array<Magnitude, 5> kMagnitudes = {{
    {"k", "thousand"}, {"K", "thousand"}, {"M", "million"}, {"x", "times"}, {"B", "B"}}};

// Both plurals are stored because they cannot be derived: "penny" becomes "pence".
struct Currency {
  std::string_view unit, units, sub_unit, sub_units;
};
constexpr Currency kDollar{"dollar", "dollars", "cent", "cents"};
constexpr Currency kEuro{"euro", "euros", "cent", "cents"};
constexpr Currency kPound{"pound", "pounds", "penny", "pence"};

const Currency& currency_of(std::string_view name) {
  if (name == "\u20ac" || name == "EUR") return kEuro;
  if (name == "\u00a3" || name == "GBP") return kPound;
  return kDollar;
}

// After a currency sign "B" means billion, unlike in kMagnitudes: "$7B" is "seven billion
// dollars", "7B" is "seven B".
std::string_view scale_word(std::string_view scale) {
  if (scale == "thousand" || scale == "k" || scale == "K") return "thousand";
  if (scale == "million" || scale == "mn" || scale == "m" || scale == "M") return "million";
  if (scale == "billion" || scale == "bn" || scale == "b" || scale == "B") return "billion";
  return "trillion";  // the pattern admits nothing else
}

// The pattern has no capturing group of its own, so each rule can wrap it and count its groups by
// hand. The fraction needs a digit after the dot: in "10." the full stop stays outside.
constexpr std::string_view kNum = "\\d[\\d,]*(?:\\.\\d+)?";

// The value of `s` when it reads as an unsigned 64-bit integer.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161 a final 5 passes
    // and gives UINT64_MAX, while a final 6 makes the limit one smaller and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Every ASCII digit of `s` as its digit word, other characters skipped.
std::string digit_words(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c < '0' || c > '9') continue;
    if (!out.empty()) out += ' ';
    out += kOnes[static_cast<std::size_t>(c - '0')];
  }
  return out;
}

std::string remove_commas(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ',') out += c;
  return out;
}

// The words with their last word made ordinal.
std::string ordinal_words(const std::string& words) {
  // A hyphen counts as a word break too: "twenty-one" keeps "twenty-" and turns "one" into
  // "first". With no break the whole text is the last word.
  std::size_t cut = words.find_last_of(" -");
  std::size_t head = cut == std::string::npos ? 0 : cut + 1;
  std::string_view last = std::string_view(words).substr(head);
  std::string out = words.substr(0, head);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIrregular = {{
      {"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
      {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}}};
  for (const auto& [word, ord] : kIrregular) {
    if (last == word) return out + std::string(ord);
  }
  if (!last.empty() && last.back() == 'y') {
    out += last.substr(0, last.size() - 1);
    return out + "ieth";
  }
  out += last;
  return out + "th";
}

// Rule patterns are fixed: a failure to compile is a programming error.
Pattern must_compile(std::string_view pattern) {
  auto compiled = Pattern::compile(pattern);
  if (!compiled) {
    std::fprintf(stderr, "%s\n", compiled.error().c_str());
    std::abort();
  }
  return std::move(compiled).value();
}

// templ needs at least one "{}", or replace throws on npos. The second search starts after the
// inserted a, so braces within a are not taken for a placeholder; b is ignored when there is no
// second one.
std::string fill(std::string_view templ, std::string_view a, std::string_view b = {}) {
  std::string out(templ);
  std::size_t at = out.find("{}");
  out.replace(at, 2, a);
  at = out.find("{}", at + a.size());
  if (at != std::string::npos) out.replace(at, 2, b);
  return out;
}

// The replacer keeps the view, not a copy, so text must outlive the rule; the callers pass string
// literals, which do.
Replacer constant(std::string_view text) {
  return [text](const Match&) { return std::string(text); };
}

// The symbols of a table's rows, escaped and joined with "|" in row order.
template <class Rows, class Key>
std::string alternative(const Rows& rows, Key key) {
  std::string out;
  for (const auto& row : rows) {
    if (!out.empty()) out += '|';
    out += escape_literal(row.*key);
  }
  return out;
}

// "19" and "9" make 1990, read "nineteen ninety", whose "y" turns into "ies". Words without a
// final "y" take "s": 1800 gives "eighteen hundreds", 2000 "two thousands".
std::string decade(std::string_view century, std::string_view digit) {
  std::string words = say_year(integer_reading(std::string(century) + std::string(digit) + "0"));
  if (!words.empty() && words.back() == 'y') {
    words.pop_back();
    return words + "ies";
  }
  return words + "s";
}

}  // namespace

// A real 0 and a failed reading look the same here, so code that must tell them apart, such as
// say_money, calls parse_u64.
std::uint64_t integer_reading(std::string_view capture) { return parse_u64(capture).value_or(0); }

std::string fold_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    char32_t cp = 0;
    int error = 0;
    std::size_t n = text::utf8_next(text, i, cp, error);
    // Superscripts and fractions are not decimal digits and pass through unchanged, as do bytes
    // that fail to decode.
    if (error == text::kUtf8Ok && u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
      out += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp)));
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  return out;
}

std::string cardinal(std::uint64_t n) {
  if (n == 0) return "zero";
  static constexpr std::array<std::pair<std::uint64_t, std::string_view>, 4> kScales = {{
      {1'000'000'000'000ULL, " trillion"}, {1'000'000'000ULL, " billion"},
      {1'000'000ULL, " million"}, {1'000ULL, " thousand"}}};
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += ' ';
    out += part;
  };
  for (const auto& [scale, word] : kScales) {
    if (n >= scale) {
      // The recursion words the count of each scale. Below a trillion the count is under 1000; for
      // trillions it can reach 18,446,744, so 10^15 is "one thousand trillion". The count is at
      // least 1 here, so "zero" cannot slip in.
      add(cardinal(n / scale) + std::string(word));
      n %= scale;
    }
  }
  if (n != 0) {
    std::uint64_t h = n % 100;
    std::string two;
    if (h >= 20) {
      two = kTens[h / 10];
      if (h % 10 != 0) two += "-" + std::string(kOnes[h % 10]);
    } else {
      // For h == 0 this is "zero" but goes unspoken: n is then 100 or more and takes the middle
      // branch below.
      two = kOnes[h];
    }
    if (n < 100) {
      add(two);
    } else if (h == 0) {
      add(std::string(kOnes[n / 100]) + " hundred");
    } else {
      add(std::string(kOnes[n / 100]) + " hundred " + two);
    }
  }
  return out;
}

std::string say_number(std::string_view number) {
  std::string plain = remove_commas(number);
  std::size_t dot = plain.find('.');
  std::string_view whole = std::string_view(plain).substr(0, dot);
  std::string words;
  // An empty whole part meets the size test first, so whole[0] is not touched, and it reads as
  // zero. Up to 15 digits fit in 64 bits, so integer_reading cannot fall back to 0 for them. "007"
  // is spelled out digit by digit.
  if (whole.size() < 2 || (whole.size() <= 15 && whole[0] != '0')) {
    words = cardinal(integer_reading(whole));
  } else {
    words = digit_words(whole);
  }
  if (dot != std::string::npos && dot + 1 < plain.size()) {
    words += " point " + digit_words(std::string_view(plain).substr(dot + 1));
  }
  return words;
}

std::string say_year(std::uint64_t n) {
  if (n >= 2000 && n <= 2009) return cardinal(n);
  std::uint64_t y = n % 100;
  if (y == 0) return cardinal(n / 100) + " hundred";
  if (y >= 10) return cardinal(n / 100) + " " + cardinal(y);
  return cardinal(n / 100) + " oh " + std::string(kOnes[y]);
}

std::string say_money(std::string_view currency, std::string_view amount,
                      std::optional<std::string_view> scale) {
  const Currency& c = currency_of(currency);
  if (scale) {
    return say_number(amount) + " " + std::string(scale_word(*scale)) + " " + std::string(c.units);
  }
  std::string plain = remove_commas(amount);
  std::size_t dot = plain.find('.');
  if (dot == std::string::npos) {
    return say_number(plain) + " " + std::string(plain == "1" ? c.unit : c.units);
  }
  // Exactly two digits after the dot are read as cents; "$1.5" goes to the last line and is "one
  // point five dollars".
  if (plain.size() - dot - 1 == 2) {
    std::string_view whole = std::string_view(plain).substr(0, dot);
    std::uint64_t m = integer_reading(std::string_view(plain).substr(dot + 1));
    std::string sub = cardinal(m) + " " + std::string(m == 1 ? c.sub_unit : c.sub_units);
    // parse_u64 keeps "too big" apart from zero. A zero whole part leaves just the cents: "$0.50"
    // is "fifty cents" and "$0.00" is "zero cents".
    std::optional<std::uint64_t> v = parse_u64(whole);
    std::string head;
    if (!v) {
      // Beyond 64 bits: digit by digit, as say_number reads long numbers.
      head = say_number(whole) + " " + std::string(c.units);
    } else if (*v != 0) {
      head = cardinal(*v) + " " + std::string(*v == 1 ? c.unit : c.units);
    } else {
      return sub;
    }
    return m != 0 ? head + " and " + sub : head;
  }
  return say_number(amount) + " " + std::string(c.units);
}

std::string ordinal(std::uint64_t n) { return ordinal_words(cardinal(n)); }

// The order is part of the result. The number rules turn digits into words, so the special forms
// (money, decades, ordinals, units, versions, years) must run before the plain number rule near
// the end, which takes what is left. A new rule has to be placed by what the earlier ones still
// leave in the text.
std::vector<Rule> rules() {
  std::vector<Rule> list;
  auto add = [&list](std::string_view pattern, Replacer replace) {
    list.push_back(Rule{must_compile(pattern), std::move(replace)});
  };
  add("\\be\\.g\\.", constant("for example"));
  add("\\bi\\.e\\.", constant("that is"));
  add("\\betc\\.", constant("et cetera"));
  add("\\b[vV]s\\.?(\\s)", [](const Match& m) { return "versus" + std::string(m.text(1)); });
  // Runs before the units so that both ends are still digits: "10–20 GB" becomes "10 to 20 GB" and
  // then "ten to twenty gigabytes".
  add("(\\d)\\s*[\u2013\u2014]\\s*(\\d)",
      [](const Match& m) { return std::string(m.text(1)) + " to " + std::string(m.text(2)); });
  add("\\s&\\s", constant(" and "));
  add("[~\u2248]\\s?(\\d)", [](const Match& m) { return "about " + std::string(m.text(1)); });
  add("\\s(?:->|\u2192)\\s", constant(" to "));
  add("\u00b1", constant(" plus or minus "));
  add("/\\s?(?:month|mo)\\b", constant(" a month"));
  add("/\\s?(?:day)\\b", constant(" a day"));
  add("/\\s?(?:year|yr)\\b", constant(" a year"));
  add("/\\s?(?:week|wk)\\b", constant(" a week"));
  add("/\\s?(?:hour|hr)\\b", constant(" an hour"));
  // Must come before the number rules, or the "1K" in "$2/1K tokens" would be read as a "one
  // thousand" of its own.
  add("/\\s?1?M\\s?tok(?:en)?s?\\b", constant(" per million tokens"));
  add("/\\s?1?[kK]\\s?tok(?:en)?s?\\b", constant(" per thousand tokens"));
  // Group 4 is the optional scale, with no value when absent. The \b after it keeps "$5 kg" from
  // being read as thousands: the scale is given up and "$5" alone is replaced.
  add(fill("(-)?([$\u20ac\u00a3])\\s?({})(?:\\s?(thousand|million|billion|trillion|bn|mn|[kKmMbB])\\b)?",
           kNum),
      [](const Match& m) {
        std::string out = m.group(1) ? "minus " : "";
        return out + say_money(m.text(2), m.text(3), m.group(4));
      });
  add(fill("\\b({})\\s?(USD|EUR|GBP)\\b", kNum),
      [](const Match& m) { return say_money(m.text(2), m.text(1), std::nullopt); });
  add(fill("\\b({})\\s?%", kNum), [](const Match& m) { return say_number(m.text(1)) + " percent"; });
  add("\\b[pP](\\d{1,3}(?:\\.\\d+)?)\\b", [](const Match& m) { return "P " + say_number(m.text(1)); });
  // Must come before the units, whose "s" would read "1990s" as seconds. Here the groups are "19"
  // and "9".
  add("\\b(1[0-9]|20)(\\d)0s\\b", [](const Match& m) { return decade(m.text(1), m.text(2)); });
  add("\\b(\\d+)(?:st|nd|rd|th)\\b", [](const Match& m) {
    std::optional<std::uint64_t> n = parse_u64(m.text(1));
    // Beyond 64 bits: digit by digit, the last digit made ordinal.
    return n ? ordinal(*n) : ordinal_words(digit_words(m.text(1)));
  });
  // Group 4 is what follows the unit, put back at the end. \b alone fails between "×" and a space,
  // neither being a word character, so the third choice takes that space. "5 hats" is refused:
  // after "h" comes a letter.
  add(fill("\\b({})(\\s?)({})(\\b|$|[^\\p{L}\\p{N}])", kNum, alternative(kUnits, &Unit::symbol)), [](const Match& m) {
    std::string_view symbol = m.text(3);
    std::string_view word;
    for (const Unit& u : kUnits) {
      if (u.symbol == symbol) word = m.text(1) == "1" ? u.singular : u.plural;
    }
    return say_number(m.text(1)) + " " + std::string(word) + std::string(m.text(4));
  });
  add(fill("\\b({})({})\\b", kNum, alternative(kMagnitudes, &Magnitude::suffix)), [](const Match& m) {
    std::string_view word;
    for (const Magnitude& mag : kMagnitudes) {
      if (mag.suffix == m.text(2)) word = mag.word;
    }
    return say_number(m.text(1)) + " " + std::string(word);
  });
  // Needs two dots or more and runs before the plain number rule, which would take "1.2" out of
  // "1.2.3" and leave ".3".
  add("\\b\\d+(?:\\.\\d+){2,}\\b", [](const Match& m) {
    std::string_view whole = m.text(0);
    std::string out;
    for (std::size_t start = 0;;) {
      std::size_t dot = whole.find('.', start);
      if (start != 0) out += " point ";
      out += say_number(whole.substr(start, dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return out;
  });
  // Without the space the words would run together: "H100" would become "Hone hundred".
  add("(\\p{L})(\\d)",
      [](const Match& m) { return std::string(m.text(1)) + " " + std::string(m.text(2)); });
  add("(\\d)(\\p{L})",
      [](const Match& m) { return std::string(m.text(1)) + " " + std::string(m.text(2)); });
  // Covers 1100 to 2099; 1099 and 2100 go on to the next rule and are read as plain numbers.
  add("\\b(1[1-9]\\d\\d|20\\d\\d)\\b", [](const Match& m) { return say_year(integer_reading(m.text(1))); });
  add(fill("({})", kNum), [](const Match& m) { return say_number(m.text(1)); });
  add("\\s[+]\\s", constant(" plus "));
  add("\\s=\\s", constant(" equals "));
  // Takes one following white space with it, so "#1" and "# 1" read alike. A space before the sign
  // stays, which leaves two in a row.
  add("#(\\s?)", constant(" number "));
  return list;
}

std::string spell_numbers(std::string_view text) {
  static const std::vector<Rule> kRules = rules();  // one-time initialisation
  // Repair comes first, so the rules see valid UTF-8. Folding comes next because parse_u64 and
  // digit_words take ASCII digits alone.
  std::string current = fold_digits(valid_utf8(text));
  for (const Rule& rule : kRules) {
    for (int pass = 0; pass < 2; ++pass) current = rule.pattern.replace_all(current, rule.replace);
  }
  return current;
}

}  // namespace kelvo::phonemes
