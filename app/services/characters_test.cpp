// Tests of cutting texts by user-perceived characters.
#include "app/services/characters.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::app {
namespace {

// Checks firstCharacters against the exact bytes expected, on texts whose characters span several
// code points. The constants are single clusters that the table joins and cuts between; the second
// test does the same at counts near 200.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
const std::string kThumbTone = "\U0001F44D\U0001F3FD";
const std::string kFlagFR = "\U0001F1EB\U0001F1F7";
// After kFlagFR this makes four regional indicators in a row, which pair up from the left, so the
// first break falls after the second one.
const std::string kFlagDE = "\U0001F1E9\U0001F1EA";
const std::string kRainbowFlag = "\U0001F3F3\uFE0F\u200D\U0001F308";
const std::string kKeycap = "1\uFE0F\u20E3";
const std::string kEAcute = "e\u0301";            // e + combining acute
const std::string kStacked = "a\u0301\u0323\u0308";  // three marks on one a
const std::string kHangul = "\u1100\u1161\u11A8";  // one syllable of jamo

// The invalid-bytes literal is split because a hex escape takes in every hex digit that follows,
// and a, b and c are hex digits.
TEST(Characters, CutsNeverSplitACluster) {
  const struct {
    const char* name;
    std::string text;
    // Counts characters, not bytes: kFamily has 25 bytes (four emoji of 4, three joiners of 3), so
    // n = 25 still returns it whole.
    std::size_t n;
    std::string cut;
  } cases[] = {
      {"ascii", "hello", 3, "hel"},
      {"all of it", "hello", 5, "hello"},
      {"more than there is", "hi", 200, "hi"},
      {"none", "hello", 0, ""},
      {"empty", "", 4, ""},
      {"combining acute", kEAcute + kEAcute + kEAcute, 2, kEAcute + kEAcute},
      {"stacked marks", kStacked + "b", 1, kStacked},
      {"family of four", "x" + kFamily + "y", 2, "x" + kFamily},
      {"family cut before", "x" + kFamily + "y", 1, "x"},
      {"skin tone", kThumbTone + kThumbTone, 1, kThumbTone},
      {"two flags", kFlagFR + kFlagDE, 1, kFlagFR},
      {"odd regional indicator", kFlagFR + "\U0001F1E9", 1, kFlagFR},
      {"rainbow flag", kRainbowFlag + "!", 1, kRainbowFlag},
      {"keycap", kKeycap + "2", 1, kKeycap},
      {"hangul jamo", kHangul + kHangul, 1, kHangul},
      {"crlf is one", "a\r\nb", 2, "a\r\n"},
      {"invalid bytes count one each", "\xff\xfe" "abc", 3, "\xff\xfe" "a"},
      {"text shorter than n bytes", kFamily, 25, kFamily},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstCharacters(c.text, c.n), c.cut);
  }
}

TEST(Characters, LongTextsCutAtTheCount) {
  // 250 accented letters of 3 bytes each: 200 stay, 600 bytes.
  std::string accents;
  for (int i = 0; i < 250; ++i) accents += kEAcute;
  EXPECT_EQ(firstCharacters(accents, 200).size(), 600u);
  // 199 letters and a family: the family is the 200th character, whole.
  const std::string edge = std::string(199, 'a') + kFamily + "tail";
  EXPECT_EQ(firstCharacters(edge, 200), std::string(199, 'a') + kFamily);
  // One character fewer drops all 25 bytes of the family, not just its last emoji.
  EXPECT_EQ(firstCharacters(edge, 199), std::string(199, 'a'));
}

}  // namespace
}  // namespace kelvo::app
