/*
 * Checks the spoken form of whole texts and, apart from that, the number functions behind it.
 * Tables of input and expected output, one per topic, are fed through a single parameterised test
 * body that calls spell_numbers, so a row goes through the full rule list and not just the rule it
 * is named for. The outputs are exact, spaces included. Separate tests at the end call cardinal,
 * say_year, ordinal, integer_reading and rules directly, and run spell_numbers on several threads
 * at once to check that they can share the rule list.
 */
#include "voice/speech/text/spell_numbers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kelvo::phonemes {
namespace {

// name becomes part of the test's name, so it must be unique within its table and made of letters
// and digits; googletest refuses spaces and duplicates.
struct Case {
  const char* name;
  const char* input;
  const char* output;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the row as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SpellNumbers : public ::testing::TestWithParam<Case> {};

// Runs once for each row of each table registered below. The input is added to the failure
// message, since the row prints as its name alone.
TEST_P(SpellNumbers, RewritesAsSpoken) {
  EXPECT_EQ(spell_numbers(GetParam().input), GetParam().output) << GetParam().input;
}

// Rows cover the branches of say_money: exact cents, no cents, zero dollars, another fraction, a
// scale. In the rate rows the slash rule runs first: "$1.50/M tokens" becomes "$1.50 per million
// tokens" before the amount is read.
const Case kMoney[] = {
    {"DollarsAndCents", "$1,234.56", "one thousand two hundred thirty-four dollars and fifty-six cents"},
    {"OnePoundOnePenny", "\u00a31.01", "one pound and one penny"},
    {"EuroCentsOnly", "\u20ac0.50", "fifty cents"},
    {"ZeroCents", "$0.00", "zero cents"},
    {"WholeDollars", "$5.00", "five dollars"},
    {"ScaleK", "$5k", "five thousand dollars"},
    {"MinusScaleM", "-$2.5M", "minus two point five million dollars"},
    {"PoundsBn", "\u00a33bn", "three billion pounds"},
    {"ScaleWordWithSpace", "$3 million", "three million dollars"},
    {"CodeUsd", "40 USD", "forty dollars"},
    {"CodeEurSingular", "1 EUR", "one euro"},
    {"OneDollar", "$1", "one dollar"},
    {"OtherFraction", "$1.5", "one point five dollars"},
    {"PerMonth", "$20/mo", "twenty dollars a month"},
    {"PerMillionTokens", "$1.50/M tokens", "one dollar and fifty cents per million tokens"},
    {"PerThousandTokens", "$2/1K tokens", "two dollars per thousand tokens"},
    {"PerDayYearWeekHour", "5/day 6/yr 7/ week 8/hr",
     "five a day six a year seven a week eight an hour"},
};
INSTANTIATE_TEST_SUITE_P(Money, SpellNumbers, ::testing::ValuesIn(kMoney),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows also hold the limits of a match: "5 hats" must not be five hours, "10 mins." keeps its full
// stop, and "1.0 GB" takes the plural because the number is not written "1".
const Case kUnits[] = {
    {"Gigabytes", "5 GB", "five gigabytes"},
    {"PerSecondSingular", "1 GB/s", "one gigabyte per second"},
    {"SingularOnlyForExactlyOne", "1.0 GB", "one point zero gigabytes"},
    {"GluedMilliseconds", "100ms", "one hundred milliseconds"},
    {"FullStopRemains", "10 mins.", "ten minutes."},
    {"Times", "5 \u00d7 3", "five times three"},
    {"Seconds", "30s", "thirty seconds"},
    {"Microseconds", "3\u00b5s", "three microseconds"},
    {"TokensPerSecond", "40 tok/s", "forty tokens per second"},
    {"UnitAtEnd", "2h", "two hours"},
    {"UnitBeforeLetterNotTaken", "5 hats", "five hats"},
    {"MagnitudeTimes", "2x faster", "two times faster"},
    {"MagnitudeLetterB", "Qwen 7B", "Qwen seven B"},
    {"MagnitudeThousand", "4K video", "four thousand video"},
    {"Percent", "12.5%", "twelve point five percent"},
    {"Percentile", "p95 latency", "P ninety-five latency"},
};
INSTANTIATE_TEST_SUITE_P(Units, SpellNumbers, ::testing::ValuesIn(kUnits),
                         [](const auto& info) { return std::string(info.param.name); });

// 2100 and 1099 lie just outside the year rule and are read as cardinals. "1th" shows that the
// suffix letters are not checked against the number.
const Case kYearsAndOrdinals[] = {
    {"Decade", "the 1990s", "the nineteen nineties"},
    {"DecadeTwenties", "2020s", "twenty twenties"},
    {"DecadeHundreds", "1800s", "eighteen hundreds"},
    {"DecadeThousands", "the 2000s", "the two thousands"},
    {"OrdinalFirst", "21st", "twenty-first"},
    {"OrdinalTwelfth", "12th", "twelfth"},
    {"OrdinalHundredth", "100th", "one hundredth"},
    {"OrdinalThird", "3rd", "third"},
    {"OrdinalZeroth", "0th", "zeroth"},
    {"OrdinalAnySuffix", "1th", "first"},
    {"OrdinalTwentieth", "20th", "twentieth"},
    {"Year1984", "1984", "nineteen eighty-four"},
    {"Year2005", "2005", "two thousand five"},
    {"YearOh", "1905", "nineteen oh five"},
    {"YearHundred", "1900", "nineteen hundred"},
    {"YearTwentyTen", "2010", "twenty ten"},
    {"OutsideYearsHigh", "2100", "two thousand one hundred"},
    {"OutsideYearsLow", "1099", "one thousand ninety-nine"},
};
INSTANTIATE_TEST_SUITE_P(YearsAndOrdinals, SpellNumbers, ::testing::ValuesIn(kYearsAndOrdinals),
                         [](const auto& info) { return std::string(info.param.name); });

// Fifteen digits are the longest whole part read as a cardinal, so rows stand on both sides of
// that limit. "GPT4o" needs both splitting rules: "GPT 4o", then "GPT 4 o".
const Case kNumbers[] = {
    {"Version", "1.2.3", "one point two point three"},
    {"VersionZero", "10.0.1", "ten point zero point one"},
    {"LettersAndDigits", "GPT4o", "GPT four o"},
    {"DigitThenLetter", "3D", "three D"},
    {"LetterThenNumber", "H100", "H one hundred"},
    {"LeadingZero", "007", "zero zero seven"},
    {"ZeroPoint", "0.5", "zero point five"},
    {"Million", "1,000,000", "one million"},
    {"MillionOne", "1000001", "one million one"},
    {"SixteenDigitsByDigit", "1234567890123456",
     "one two three four five six seven eight nine zero one two three four five six"},
    {"FifteenDigitsCardinal", "100000000000000", "one hundred trillion"},
    {"SixteenDigitAmountByDigit", "$1000000000000000 ", "one zero zero zero zero zero zero zero zero zero "
                                               "zero zero zero zero zero zero dollars "},
    {"EnDashRange", "1\u20132", "one to two"},
    {"EmDashChain", "1\u20132\u20143", "one to two to three"},
    {"RangeWithUnit", "10\u201320 GB", "ten to twenty gigabytes"},
    {"HyphenMinusStays", "5 - 3", "five - three"},
};
INSTANTIATE_TEST_SUITE_P(Numbers, SpellNumbers, ::testing::ValuesIn(kNumbers),
                         [](const auto& info) { return std::string(info.param.name); });

// "item #3" gives two spaces, one from the text and one from " number ". "E.g." stays because the
// pattern is lower case.
const Case kSymbols[] = {
    {"Ampersand", "A & B", "A and B"},
    {"Arrow", "a -> b", "a to b"},
    {"ArrowSymbol", "a \u2192 b", "a to b"},
    {"PlusMinus", "\u00b13", " plus or minus three"},
    {"About", "~50", "about fifty"},
    {"AboutAlmostEqual", "\u2248 7", "about seven"},
    {"Versus", "x vs. y", "x versus y"},
    {"VersusNoDot", "x Vs y", "x versus y"},
    {"PlusEquals", "2 + 2 = 4", "two plus two equals four"},
    {"NumberSign", "#1", " number one"},
    {"NumberSignSpace", "item #3", "item  number three"},
    {"ForExample", "e.g. this", "for example this"},
    {"ThatIs", "i.e. that", "that is that"},
    {"EtCetera", "cats etc. dogs", "cats et cetera dogs"},
    {"ExactLowerCase", "E.g. this", "E.g. this"},
    {"Unchanged", "Nothing to read here, friend.", "Nothing to read here, friend."},
    {"Empty", "", ""},
};
INSTANTIATE_TEST_SUITE_P(Symbols, SpellNumbers, ::testing::ValuesIn(kSymbols),
                         [](const auto& info) { return std::string(info.param.name); });

// Unicode decimal digits are read as written; whole parts beyond 64 bits are
// read digit by digit instead of as zero.
const Case kMends[] = {
    {"ArabicIndicDigits", "\u0663\u0660 GB", "thirty gigabytes"},
    {"DevanagariYear", "\u0967\u096f\u096e\u096a", "nineteen eighty-four"},
    {"FullwidthMoney", "$\uff15", "five dollars"},
    {"HugeMoneyWithCents", "$99,999,999,999,999,999,999.50",
     "nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine nine "
     "nine nine dollars and fifty cents"},
    {"HugeOrdinal", "123456789012345678901st",
     "one two three four five six seven eight nine zero one two three four five six seven eight "
     "nine zero first"},
    {"InvalidUtf8Repaired", "5 GB \xff", "five gigabytes \xef\xbf\xbd"},
};
// Twenty nines pass the 64-bit limit, so say_money spells the dollars digit by digit, yet the
// cents are still read as fifty. The ordinal has 21 digits and is spelled out too, with just its
// last word made ordinal.
INSTANTIATE_TEST_SUITE_P(Mends, SpellNumbers, ::testing::ValuesIn(kMends),
                         [](const auto& info) { return std::string(info.param.name); });

// Where PCRE2's own classes differ from the ones the rules are written in.
const Case kClasses[] = {
    // U+180E is not White_Space: no spaced ampersand.
    {"MongolianVowelSeparatorIsNoSpace", "A\u180e&\u180eB", "A\u180e&\u180eB"},
    // U+2003 is White_Space.
    {"EmSpaceIsSpace", "A\u2003&\u2003B", "A and B"},
    // A combining mark is a word character: no boundary between it and "e".
    {"MarkIsWordCharacter", "\u0301e.g.", "\u0301e.g."},
    // Connector punctuation other than "_" is a word character.
    {"ConnectorIsWordCharacter", "\u203fe.g.", "\u203fe.g."},
    // A superscript digit is a number but not a word character: "e.g." starts a word.
    {"SuperscriptIsNoWordCharacter", "\u00b2e.g.", "\u00b2for example"},
    // "½" is a number but not a word character, so a boundary follows "s".
    {"UnitBeforeVulgarFraction", "5 s\u00bd", "five seconds\u00bd"},
};
// An unchanged output here means that no white space or word start was found. In "5 s½" the \b
// choice of the unit rule has to match, as "½" is in \p{N} and the third choice refuses it.
INSTANTIATE_TEST_SUITE_P(Classes, SpellNumbers, ::testing::ValuesIn(kClasses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NumberLibrary, CardinalYearOrdinal) {
  EXPECT_EQ(cardinal(0), "zero");
  EXPECT_EQ(cardinal(1234), "one thousand two hundred thirty-four");
  // The count of trillions is worded by the same function, so it has its own "thousand" or, for
  // UINT64_MAX, "million".
  EXPECT_EQ(cardinal(1'000'000'000'000'000ULL), "one thousand trillion");
  EXPECT_EQ(cardinal(UINT64_MAX),
            "eighteen million four hundred forty-six thousand seven hundred forty-four trillion "
            "seventy-three billion seven hundred nine million five hundred fifty-one thousand six "
            "hundred fifteen");
  EXPECT_EQ(say_year(1100), "eleven hundred");
  EXPECT_EQ(ordinal(1'000'000), "one millionth");
  EXPECT_EQ(ordinal(42), "forty-second");
  EXPECT_EQ(ordinal(19), "nineteenth");
}

TEST(NumberLibrary, IntegerReading) {
  EXPECT_EQ(integer_reading("+42"), 42u);
  EXPECT_EQ(integer_reading("18446744073709551615"), UINT64_MAX);
  // Commas must be removed and other digits folded before the call. 18446744073709551616 is one
  // above the largest value and reads as 0, not as a wrapped number.
  for (const char* bad : {"", "+", "-1", "1,0", "18446744073709551616", "\u0663"}) {
    EXPECT_EQ(integer_reading(bad), 0u) << bad;
  }
}

// Also shows that the patterns compile, as rules aborts otherwise. Adding a rule means changing
// this count.
TEST(NumberLibrary, RuleListHasThirtyTwoRules) { EXPECT_EQ(rules().size(), 32u); }

TEST(NumberLibrary, ThreadsShareTheRules) {
  const std::string text = "$1,234.56 for 5 GB at 40 tok/s in the 1990s, v1.2.3 and #1";
  // The rule list is built here at the latest, before the threads start, so they share a finished
  // list.
  const std::string expected = spell_numbers(text);
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    // t is copied because the loop changes it; the rest is shared by reference, which holds as the
    // threads are joined before the test ends. Each thread writes its own element of got, so no
    // lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) got[t] = spell_numbers(text);
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, expected);
}

}  // namespace
}  // namespace kelvo::phonemes
