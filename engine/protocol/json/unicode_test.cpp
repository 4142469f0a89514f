/*
 * Checks UTF-8 decoding, lossy conversion, character flags and NFC normalisation against tables of
 * cases, loops over the code points and a data file. The case tables are walked by one loop each,
 * and a scoped trace names the row that failed. The utf8 helper builds normalisation input and
 * expected text with append_utf8, so those tests lean on the round trip that checks append_utf8
 * against utf8_next. Other tests read the lookup arrays directly and check the order and bounds
 * that lookups in them depend on. The flag rows include a letter new in Unicode 16.0, while
 * normalisation is pinned to 14.0.0.
 */
#include "engine/protocol/json/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/protocol/json/unicode_tables.h"

namespace kelvo::text {
namespace {

// Two bytes C3 A9 become "C3 A9 ", with a space after the last one too. Reading the text as
// unsigned char keeps bytes from 0x80 up from being sign-extended to FFFFFFC3 and the like.
std::string hex_bytes(std::string_view s) {
  std::string out;
  // Two digits, the space and the terminator fill the four bytes exactly.
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// Pads to four digits and grows beyond that: 0xE9 gives U+00E9, 0x1F600 gives U+1F600. The largest
// 32-bit value takes ten characters, which the buffer holds.
std::string u_plus(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

std::string utf8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

// ------------------------------------------------------------------ UTF-8 ---

TEST(Utf8Next, DecodesAndRejectsByTheWellFormedTable) {
  // `pos` is where decoding starts, and `length` is how many bytes the caller should step over, on
  // errors too.
  struct Case {
    std::string text;
    std::size_t pos;
    char32_t cp;
    int error;
    std::size_t length;
  };
  // The valid rows sit on the edges of each encoded length (0x80 and 0x7FF, 0x800 and 0xFFFF,
  // 0x10000 and 0x10FFFF) and on both sides of the surrogate gap. For errors the length shows
  // where decoding resumes: in E2 28 A1 the 28 cannot follow E2, so only one byte is taken and 28
  // is read next as "(". A position at the end still returns 1, so a caller has to compare it with
  // the size itself.
  const Case cases[] = {
      {"A", 0, 'A', kUtf8Ok, 1},
      {std::string(1, '\0'), 0, 0, kUtf8Ok, 1},
      {"\xC2\x80", 0, 0x80, kUtf8Ok, 2},
      {"\xC3\xA9", 0, 0xE9, kUtf8Ok, 2},
      {"\xDF\xBF", 0, 0x7FF, kUtf8Ok, 2},
      {"\xE0\xA0\x80", 0, 0x800, kUtf8Ok, 3},
      {"\xE2\x82\xAC", 0, 0x20AC, kUtf8Ok, 3},
      {"\xED\x9F\xBF", 0, 0xD7FF, kUtf8Ok, 3},
      {"\xEE\x80\x80", 0, 0xE000, kUtf8Ok, 3},
      {"\xEF\xBF\xBF", 0, 0xFFFF, kUtf8Ok, 3},
      {"\xF0\x90\x80\x80", 0, 0x10000, kUtf8Ok, 4},
      {"\xF0\x9F\x98\x80", 0, 0x1F600, kUtf8Ok, 4},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, kUtf8Ok, 4},
      {"x\xC3\xA9y", 1, 0xE9, kUtf8Ok, 2},
      // truncated: the text ends inside the sequence
      {"\xE2\x82", 0, kReplacement, kUtf8Truncated, 2},
      {"\xC3", 0, kReplacement, kUtf8Truncated, 1},
      {"\xF0\x9F\x98", 0, kReplacement, kUtf8Truncated, 3},
      {"a\xF0", 1, kReplacement, kUtf8Truncated, 1},
      // invalid: first bytes that start nothing
      {"\x80", 0, kReplacement, kUtf8Invalid, 1},
      {"\xBF\x80", 0, kReplacement, kUtf8Invalid, 1},
      {"\xC0\x80", 0, kReplacement, kUtf8Invalid, 1},
      {"\xC1\xBF", 0, kReplacement, kUtf8Invalid, 1},
      {"\xF5\x80\x80\x80", 0, kReplacement, kUtf8Invalid, 1},
      {"\xFF", 0, kReplacement, kUtf8Invalid, 1},
      // invalid second bytes: overlongs, surrogates, above U+10FFFF
      {"\xE2\x28\xA1", 0, kReplacement, kUtf8Invalid, 1},
      {"\xE0\x9F\xBF", 0, kReplacement, kUtf8Invalid, 1},
      {"\xED\xA0\x80", 0, kReplacement, kUtf8Invalid, 1},
      {"\xF0\x8F\xBF\xBF", 0, kReplacement, kUtf8Invalid, 1},
      {"\xF4\x90\x80\x80", 0, kReplacement, kUtf8Invalid, 1},
      // invalid later bytes: the valid beginning is taken, the bad byte is next
      {"\xE2\x82\x41", 0, kReplacement, kUtf8Invalid, 2},
      {"\xF0\x9F\x41", 0, kReplacement, kUtf8Invalid, 2},
      {"\xF0\x9F\x98\x41", 0, kReplacement, kUtf8Invalid, 3},
      {"\xF0\x9F\x98\xC3", 0, kReplacement, kUtf8Invalid, 3},
      // outside the text
      {"ab", 2, kReplacement, kUtf8Truncated, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_bytes(c.text) + "at " + std::to_string(c.pos));
    // Neither starting value appears in an expected result, so an output left unwritten fails the
    // row.
    char32_t cp = 0x1234;
    int error = -1;
    EXPECT_EQ(utf8_next(c.text, c.pos, cp, error), c.length);
    EXPECT_EQ(cp, c.cp);
    EXPECT_EQ(error, c.error);
  }
}

TEST(Utf8Next, RoundTripsEveryScalarValueThroughAppendUtf8) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Jumps over the surrogates, which are not scalar values; this same pass then tests U+E000.
    // The second loop covers the skipped range.
    if (cp == 0xD800) cp = 0xE000;
    std::string s;
    append_utf8(s, cp);
    // The shortest form is required: 0x7FF takes 2 bytes, 0x800 takes 3 and 0x10000 takes 4.
    const std::size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(s.size(), want) << u_plus(cp);
    char32_t got;
    int error;
    ASSERT_EQ(utf8_next(s, 0, got, error), want) << u_plus(cp);
    ASSERT_EQ(error, kUtf8Ok) << u_plus(cp);
    ASSERT_EQ(got, cp);
  }
  // Encoded surrogates are rejected at their second byte.
  for (char32_t cp = 0xD800; cp <= 0xDFFF; ++cp) {
    std::string s;
    append_utf8(s, cp);
    char32_t got;
    int error;
    // append_utf8 does not refuse surrogates: U+D800 is written as ED A0 80. After ED only 80 to
    // 9F may follow, so A0 is refused and the length is 1.
    ASSERT_EQ(utf8_next(s, 0, got, error), 1u) << u_plus(cp);
    ASSERT_EQ(error, kUtf8Invalid);
  }
}

TEST(Utf8Lossy, ReplacesEachInvalidStretchAndHoldsBackACutOffTail) {
  // `consumed` counts the input bytes dealt with. It falls short of the input size only when a
  // cut-off tail is held back for the next call.
  struct Case {
    std::string in;
    bool final;
    std::string out;
    std::size_t consumed;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // One replacement stands for one stretch as utf8_next measures it. In ED A0 80 z, the ED fails
  // alone and A0 and 80 each start nothing, so three are written; E2 82 before a fresh E2 is one
  // stretch and gives one. Bytes are held back only when the text ends inside a sequence: F0 9F 98
  // 41 is already known to be bad, so it is replaced even when more input may come.
  const Case cases[] = {
      {"", false, "", 0},
      {"", true, "", 0},
      {"plain", false, "plain", 5},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xF0\x9F\x98\x80", 10},
      {"a\xE2\x82", false, "a", 1},
      {"a\xE2\x82", true, "a" + r, 3},
      {"\xF0\x9F\x98", false, "", 0},
      {"\xF0\x9F\x98\x41", true, r + "A", 4},
      {"\xF0\x9F\x98\x41", false, r + "A", 4},
      {"\xE2\x28\xA1", true, r + "(" + r, 3},
      {"\x80\x80", false, r + r, 2},
      {"\xC0\x80", true, r + r, 2},
      {"\xED\xA0\x80z", true, r + r + r + "z", 4},
      {"x\xFFy\xC3", false, "x" + r + "y", 3},
      {"x\xFFy\xC3", true, "x" + r + "y" + r, 4},
      {"\xE2\x82\xE2\x82\xAC", true, r + "\xE2\x82\xAC", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex_bytes(c.in) + (c.final ? "final" : "not final"));
    // The leading "<" must survive, which shows that the output is appended to and not cleared.
    std::string out = "<";
    EXPECT_EQ(utf8_lossy(c.in, out, c.final), c.consumed);
    EXPECT_EQ(out, "<" + c.out);
  }
}

// A streaming decoder hands the held-back bytes in again with the next piece;
// cutting the input anywhere must give what one call over the whole gives.
TEST(Utf8Lossy, StreamedInPiecesMatchesOneCall) {
  // Mixes whole sequences of one to four bytes with two broken ones, the bytes of a surrogate and
  // a lone first byte at the end, so that cuts fall inside each kind.
  const std::string text =
      "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82z\xF0\x9F\x98\xFF\xED\xA0\x80\xC3";
  std::string whole;
  utf8_lossy(text, whole, true);
  for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    // Starting at cut1 lets the pieces be empty as well. The 21 bytes give 253 ways to cut the
    // text in three.
    for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
      SCOPED_TRACE(std::to_string(cut1) + "," + std::to_string(cut2));
      std::string out;
      std::string pending;
      for (std::string_view piece : {std::string_view(text).substr(0, cut1),
                                     std::string_view(text).substr(cut1, cut2 - cut1)}) {
        pending += piece;
        // Only the held-back bytes stay. With a cut after "a" and C3, the first call writes "a"
        // and keeps C3, which the next piece completes to U+00E9.
        pending.erase(0, utf8_lossy(pending, out, false));
      }
      pending += std::string_view(text).substr(cut2);
      // The final call may hold nothing back, so the lone C3 at the end is consumed and replaced
      // here.
      EXPECT_EQ(utf8_lossy(pending, out, true), pending.size());
      EXPECT_EQ(out, whole);
    }
  }
}

// ------------------------------------------------------- character classes ---

TEST(CharFlags, ClassifiesByCategoryAndWhiteSpace) {
  struct Case {
    char32_t cp;
    std::uint8_t flags;
  };
  // White space gives 0x08, the three number categories 0x04, marks 0x32 and letters without case
  // 0x33; a titlecase letter shares the value of an uppercase one. U+200B and the controls 0x1C
  // and 0x1F are not white space here. Unassigned code points and values above U+10FFFF are legal
  // arguments and give 0.
  const Case cases[] = {
      {'A', 0x13},      {'z', 0x23},      {0xE9, 0x23},     {0x301, 0x32},
      {0x4E00, 0x33},   {'5', 0x04},      {0xA0, 0x08},     {0x1F, 0},
      {'_', 0},         {'\t', 0x08},     {'\r', 0x08},     {' ', 0x08},
      {0x1C, 0},        {0x7F, 0},        {0x85, 0x08},     {0x1680, 0x08},
      {0x200A, 0x08},   {0x200B, 0},      {0x2028, 0x08},   {0x2029, 0x08},
      {0x202F, 0x08},   {0x205F, 0x08},   {0x3000, 0x08},   {0x1C5, 0x13},  // Lt
      {0x2B0, 0x33},    // Lm
      {0x660, 0x04},    // Nd
      {0x2160, 0x04},   // Nl
      {0xB2, 0x04},     // No
      {0x903, 0x32},    // Mc
      {0x20DD, 0x32},   // Me
      {0x1C89, 0x13},   // Lu, new in Unicode 16.0
      {0x1F600, 0},     {0x378, 0},       {0xAC00, 0x33},   {0xD7A3, 0x33},
      {0x20000, 0x33},  {0xE0100, 0x32},  {0x10FFFF, 0},    {0x110000, 0},
      {0xFFFFFFFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(u_plus(c.cp));
    EXPECT_EQ(char_flags(c.cp), c.flags);
  }
}

TEST(CharFlags, TableIsSortedDisjointAndAgreesWithAscii) {
  using tables::kUnicodeRangeCount;
  using tables::kUnicodeRanges;
  // Pins the table size, so a table with other rows needs a new number here.
  EXPECT_EQ(kUnicodeRangeCount, 2363u);
  for (std::size_t i = 0; i < kUnicodeRangeCount; ++i) {
    const auto& row = kUnicodeRanges[i];
    ASSERT_LE(row.first, row.last) << i;
    // A code point in no row has flags 0, so a row without flags would say nothing that a gap does
    // not.
    ASSERT_NE(row.flags & 0xFF, 0u) << i;
    if (i > 0) {
      const auto& prev = kUnicodeRanges[i - 1];
      // A strict comparison of one row's end with the next row's start proves both order and
      // disjointness.
      ASSERT_LT(prev.last, row.first) << i;
      // rows with equal flags would have been merged
      ASSERT_FALSE(prev.last + 1 == row.first && prev.flags == row.flags) << i;
    }
    EXPECT_EQ(char_flags(row.first), row.flags) << i;
    EXPECT_EQ(char_flags(row.last), row.flags) << i;
    // Where a gap precedes the row, the code point just before it must give 0. This catches a
    // lookup that picks the nearest row without checking its bounds.
    if (i > 0 && kUnicodeRanges[i - 1].last + 1 < row.first) {
      EXPECT_EQ(char_flags(row.first - 1), 0) << i;
    }
  }
  // The ASCII table and the range rows describe the same flags.
  for (char32_t cp = 0; cp < 0x80; ++cp) {
    std::uint8_t want = 0;
    // A plain scan, separate from the lookup inside char_flags. It may stop at the first row that
    // starts beyond cp because the rows were shown to be sorted above.
    for (std::size_t i = 0; i < kUnicodeRangeCount && kUnicodeRanges[i].first <= cp; ++i) {
      if (cp <= kUnicodeRanges[i].last) want = kUnicodeRanges[i].flags;
    }
    EXPECT_EQ(char_flags(cp), want) << u_plus(cp);
  }
}

// ---------------------------------------------------------- normalisation ---

TEST(NfcTables, HaveTheDocumentedShape) {
  using namespace tables;
  EXPECT_EQ(kNfcStage1Count, 6097u);
  EXPECT_EQ(kNfcStage2Count, 243u);
  EXPECT_EQ(kNfcInfoCount, 2025u);
  EXPECT_EQ(kNfcDecompCount, 3268u);
  EXPECT_EQ(kNfcComposeCount, 941u);
  // 6097 blocks of 32 code points make 195104, or 0x2FA20, so the last case below, U+2FA1D, lies
  // in the last block.
  EXPECT_EQ(kNfcStage1Count * kNfcBlockSize, static_cast<std::size_t>(kNfcLimit));

  const NfcInfo& zero = kNfcInfo[0];
  // Or-ing the four fields gives 0 only when each of them is 0.
  EXPECT_EQ(zero.ccc | zero.flags | zero.length | zero.decomp, 0);
  // Every stage 1 value must name a stage 2 block and every stage 2 value an info entry. The
  // chained lookup further down does no bounds checks and depends on both.
  for (std::size_t b = 0; b < kNfcStage1Count; ++b) ASSERT_LT(kNfcStage1[b], kNfcStage2Count);
  for (std::size_t b = 0; b < kNfcStage2Count; ++b) {
    for (std::size_t k = 0; k < kNfcBlockSize; ++k) ASSERT_LT(kNfcStage2[b][k], kNfcInfoCount);
  }
  for (std::size_t i = 0; i < kNfcInfoCount; ++i) {
    ASSERT_LE(kNfcInfo[i].length, 4) << i;
    // Equality is allowed, since a decomposition may end exactly at the end of the array.
    ASSERT_LE(kNfcInfo[i].decomp + kNfcInfo[i].length, kNfcDecompCount) << i;
    // whatever may combine backwards is unstable on its own
    if (kNfcInfo[i].flags & kNfcCombinesBack) {
      ASSERT_TRUE(kNfcInfo[i].flags & kNfcNotStable) << i;
    }
  }
  // Ordered by first, then by second. Being strict, the order also rules out a pair listed twice
  // with different results.
  for (std::size_t i = 1; i < kNfcComposeCount; ++i) {
    const NfcPair& a = kNfcCompose[i - 1];
    const NfcPair& b = kNfcCompose[i];
    ASSERT_TRUE(a.first < b.first || (a.first == b.first && a.second < b.second)) << i;
  }

  struct Case {
    char32_t cp;
    std::uint8_t ccc;
    std::uint8_t flags;
    std::u32string decomp;
  };
  // The marks U+0301 and U+0323 and the jamo U+1161 and U+11A8 can join what stands before them
  // and carry 0x03; characters that NFC always replaces, such as U+2126 and U+0958, carry 0x01.
  // Decompositions are stored in full: U+1E08 gives three code points, not U+00C7 and an accent.
  const Case cases[] = {
      {'A', 0, 0, U""},
      {0xE9, 0, 0, U"e\u0301"},
      {0x301, 230, 0x03, U""},
      {0x323, 220, 0x03, U""},
      {0x1E08, 0, 0, U"C\u0327\u0301"},
      {0x2126, 0, 0x01, U"\u03A9"},
      {0x958, 0, 0x01, U"\u0915\u093C"},
      {0x344, 230, 0x01, U"\u0308\u0301"},
      {0x1161, 0, 0x03, U""},
      {0x11A8, 0, 0x03, U""},
      {0x1100, 0, 0, U""},
      {0xAC00, 0, 0, U""},  // Hangul is arithmetic, not tables
      {0x2F800, 0, 0x01, U"\u4E3D"},
      {0x2FA1D, 0, 0x01, U"\U0002A600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(u_plus(c.cp));
    // The quotient picks the block and the remainder the place in it: 0xE9 is 233, so stage 1
    // entry 7 names the block and entry 9 of that block the info. Valid only below kNfcLimit.
    const NfcInfo& info = kNfcInfo[kNfcStage2[kNfcStage1[c.cp / 32]][c.cp % 32]];
    EXPECT_EQ(info.ccc, c.ccc);
    EXPECT_EQ(info.flags, c.flags);
    ASSERT_EQ(info.length, c.decomp.size());
    EXPECT_EQ(std::u32string(kNfcDecomp + info.decomp, info.length), c.decomp);
  }
}

TEST(Nfc, ComposesOrdersAndPassesInvalidBytesThrough) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Marks are sorted by combining class before they compose. For a, U+0328, U+0301, U+0323 the
  // classes 202, 230, 220 put the dot below ahead of the acute; the ogonek joins the base and the
  // other two have no composite with it. U+AC01 already has a trailing consonant, so a second one
  // stays apart. Invalid bytes are copied unchanged and separate their neighbours, so an accent
  // after FF does not reach the e before it.
  const Case cases[] = {
      {"e acute", utf8(U"e\u0301"), utf8(U"\u00E9")},
      {"jamo LVT", utf8(U"\u1100\u1161\u11A8"), utf8(U"\uAC01")},
      {"jamo LV", utf8(U"\u1100\u1161"), utf8(U"\uAC00")},
      {"syllable LV + T", utf8(U"\uAC00\u11A8"), utf8(U"\uAC01")},
      {"syllable LVT + T stays", utf8(U"\uAC01\u11A8"), utf8(U"\uAC01\u11A8")},
      {"ogonek acute dot", utf8(U"a\u0328\u0301\u0323"), utf8(U"\u0105\u0323\u0301")},
      {"ohm sign", utf8(U"\u2126"), utf8(U"\u03A9")},
      {"excluded composite", utf8(U"\u0958"), utf8(U"\u0915\u093C")},
      {"non-starter decomposition", utf8(U"\u0344"), utf8(U"\u0308\u0301")},
      {"reorders below precomposed", utf8(U"\u00E9\u0323"), utf8(U"\u1EB9\u0301")},
      {"blocked by same class", utf8(U"a\u0301\u0301"), utf8(U"\u00E1\u0301")},
      {"blocked by starter", utf8(U"a\u0062\u0301"), utf8(U"a\u0062\u0301")},
      {"starter second of pair", utf8(U"\u0B47\u0B3E"), utf8(U"\u0B4B")},
      {"leading mark", utf8(U"\u0301a"), utf8(U"\u0301a")},
      {"already NFC", utf8(U"na\u00EFve \u00E9t\u00E9 \u4E2D\u6587"),
       utf8(U"na\u00EFve \u00E9t\u00E9 \u4E2D\u6587")},
      {"ascii", "plain ASCII text, 123!", "plain ASCII text, 123!"},
      {"latin-1", utf8(U"\u00C0\u00FF\u00E9\u00DF"), utf8(U"\u00C0\u00FF\u00E9\u00DF")},
      {"empty", "", ""},
      {"FF between accents", utf8(U"e\u0301") + "\xFF" + utf8(U"a\u0300"),
       utf8(U"\u00E9") + "\xFF" + utf8(U"\u00E0")},
      {"FF splits a pair", "e\xFF" + utf8(U"\u0301"), "e\xFF" + utf8(U"\u0301")},
      {"truncated tail kept", utf8(U"e\u0301") + "\xCC", utf8(U"\u00E9") + "\xCC"},
      {"surrogate bytes kept", "a\xED\xA0\x80" + utf8(U"\u0301"), "a\xED\xA0\x80" + utf8(U"\u0301")},
      {"bad continuation kept", "\xCC\x41" + utf8(U"o\u0308"), "\xCC\x41" + utf8(U"\u00F6")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as hex so that a failure shows marks and invalid bytes readably.
    EXPECT_EQ(hex_bytes(nfc(c.in)), hex_bytes(c.out));
    EXPECT_EQ(hex_bytes(nfc_tables(c.in)), hex_bytes(c.out));
  }
  EXPECT_STREQ(nfc_implementation(), "tables, Unicode 14.0.0");
}

// A base carrying thousands of marks of two classes: the marks end up sorted
// by class, stably, and only the first mark next to the base composes.
TEST(Nfc, LongRunOfMarksIsOrderedStably) {
  std::u32string in = U"a";
  for (int i = 0; i < 5000; ++i) in += U"\u0301\u0323";
  // The dot below has class 220 and the acute 230, so all 5000 dots move in front. The first joins
  // the a as U+1EA1, leaving 4999, and no acute has a composite with that.
  std::u32string want = U"\u1EA1" + std::u32string(4999, U'\u0323') + std::u32string(5000, U'\u0301');
  EXPECT_EQ(nfc(utf8(in)), utf8(want));
}

// NormalizationTest of Unicode 14.0.0, NFC columns: c2 == NFC(c1) == NFC(c2)
// == NFC(c3) and c4 == NFC(c4) == NFC(c5); and X == NFC(X) for every code
// point not listed in part 1.
TEST(Nfc, PassesNormalizationTest) {
  // KELVO_SOURCE_DIR must be defined as a string literal, since it is joined to the path by
  // literal concatenation.
  std::ifstream file(KELVO_SOURCE_DIR "/testdata/normalization_test.txt");
  ASSERT_TRUE(file) << "testdata/normalization_test.txt";
  // Turns code points in hex, separated by spaces, into UTF-8: "0044 0307" gives the bytes 44 CC
  // 87.
  const auto parse = [](const std::string& field) {
    std::u32string cps;
    std::istringstream in(field);
    std::string hex;
    while (in >> hex) cps += static_cast<char32_t>(std::stoul(hex, nullptr, 16));
    return utf8(cps);
  };
  std::set<char32_t> part1;
  std::string part;
  std::string line;
  int rows = 0;
  int line_no = 0;
  while (std::getline(file, line)) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '@') {
      // The whole line is kept and later compared with "@Part1", so a part heading must carry
      // nothing else.
      part = line;
      continue;
    }
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, ';');) cols.push_back(f);
    // Adds the empty columns that splitting leaves out at the end of a line, and drops anything
    // after the fifth.
    cols.resize(5);
    std::vector<std::string> c;
    for (std::size_t i = 0; i < 5; ++i) {
      // An empty column repeats the one before it, and "=1" copies column 1, counted from one. The
      // row 1E0A;;0044 0307;; thus stands for 1E0A twice and the pair three times. The first
      // column must be filled, and a reference may only name an earlier column.
      if (cols[i].empty()) {
        c.push_back(c.back());
      } else if (cols[i][0] == '=') {
        c.push_back(c[std::stoul(cols[i].substr(1)) - 1]);
      } else {
        c.push_back(parse(cols[i]));
      }
    }
    SCOPED_TRACE("line " + std::to_string(line_no) + ": " + line);
    EXPECT_EQ(nfc(c[0]), c[1]);
    EXPECT_EQ(nfc(c[1]), c[1]);
    EXPECT_EQ(nfc(c[2]), c[1]);
    EXPECT_EQ(nfc(c[3]), c[3]);
    EXPECT_EQ(nfc(c[4]), c[3]);
    EXPECT_EQ(nfc_tables(c[0]), c[1]);
    if (part == "@Part1") {
      // A part 1 row has a single code point in its first column, so decoding at 0 gives the whole
      // of it.
      char32_t cp;
      int error;
      utf8_next(c[0], 0, cp, error);
      part1.insert(cp);
    }
    ++rows;
    // Stops at the first bad row, which keeps one mistake from printing thousands of failures.
    if (::testing::Test::HasFailure()) break;
  }
  // Without these minimums an empty or shortened data file would pass unnoticed.
  EXPECT_GT(rows, 18000);
  EXPECT_GT(part1.size(), 10000u);
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp == 0xD800) cp = 0xE000;
    // The code points listed in part 1 were tested by their rows; the others must come back
    // unchanged.
    if (part1.count(cp)) continue;
    const std::string s = utf8(std::u32string(1, cp));
    ASSERT_EQ(nfc(s), s) << u_plus(cp);
  }
}

}  // namespace
}  // namespace kelvo::text
