#include "voice/engine/heard_words.h"

#include <gtest/gtest.h>

namespace kelvo::voice {
namespace {

TEST(SameWord, ToleratesRecognitionErrorsInLongerWordsOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"colour", "color", true},                    // distance 1, shorter 5
      {"cat", "cut", false},                        // shorter than 5, not equal
      {"cat", "cat", true},                         // equal bytes
      {"international", "internationally", true},   // distance 2, shorter 13
      {"weather", "whether", false},                // distance 2, 7 allow 1
      {"abcdefgh", "abcdefxy", true},               // 8 characters allow 2
      {"abcdefgh", "abcdexyz", false},              // but not 3
      {"", "", true},
      {"", "hello", false},
      // Characters, not bytes: é is two bytes but one character.
      {"café", "cafe", false},                      // shorter 4 characters
      {"cafés", "cafes", true},                     // 5 characters, one substitution
      {"ééééé", "éééé", false},                     // shorter 4 characters (8 bytes)
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_word(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(same_word(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

TEST(ComparisonWords, KeepAlphanumericsInFullLowerCaseBetweenUnicodeSpaces) {
  using W = std::vector<std::string>;
  EXPECT_EQ(comparison_words("Let me, CHECK"), (W{"let", "me", "check"}));
  EXPECT_EQ(comparison_words("  -- ... "), W{});
  // No-break space and ideographic space separate words; İ lower-cases to
  // two characters; digits and non-Latin letters stay.
  EXPECT_EQ(comparison_words("a\u00a0b\u3000c"), (W{"a", "b", "c"}));
  EXPECT_EQ(comparison_words("\u0130stanbul 42nd ΣΟΦΙΑ"), (W{"i\u0307stanbul", "42nd", "σοφια"}));
  EXPECT_EQ(comparison_words("don't"), (W{"dont"}));
}

TEST(ClassifyHeard, EchoPartEchoOrTheUserTalking) {
  struct Case {
    const char* heard;
    const char* said;
    bool suspicious;
    int result;
  } cases[] = {
      {"okay", "okay let me check that", false, 0},             // a lone echoed word
      {"stop please now", "let me check that for you", false, 2},
      {"me check that for you stop", "let me check that for you", false, 1},  // 5 of 6 marked
      {"banana", "let me check that for you", false, 2},        // lone word not spoken
      {"banana", "let me check that for you", true, 0},         // ignored when suspicious
      {"stop it now", "", false, 2},
      {"stop it now", "stop", false, 2},                        // one-word said text
      {"", "let me check", false, 0},
      {"  ", "let me check", true, 0},
      {"Let me, CHECK", "let me check", false, 1},              // case and punctuation
      // Two marked, three unmarked: the user is talking.
      {"let me stop right now", "let me check that", false, 2},
      // Two marked, two unmarked: still partly an echo.
      {"let me stop now", "let me check that", false, 1},
      // Words of the line, but not standing together in it.
      {"check let", "let me check", false, 2},
      // Recognition errors in long words still match.
      {"internationally broadcast", "an international broadcast", false, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_heard(c.heard, c.said, c.suspicious), c.result)
        << '"' << c.heard << "\" against \"" << c.said << '"';
}

TEST(StripEcho, CutsTheLeadingEchoAndNormalisesSpaces) {
  struct Case {
    const char* heard;
    const char* said;
    const char* result;
  } cases[] = {
      {"let me check  stop that now", "let me check that for you", "stop that now"},
      {"let me check  stop that now", "", "let me check stop that now"},
      {"  Let me,\tCHECK  ", "let me check", "Let me,\tCHECK"},  // all echo: trimmed whole
      {"stop let me check", "let me check", "stop let me check"},  // no leading pair
      {"", "let me check", ""},
      {"  one  ", "let me check", "one"},
      {"let me check that", "let me", "check that"},  // the echoed pair is cut
      {"okay\u00a0fine", "okay", "okay fine"},           // no-break space splits
  };
  for (const auto& c : cases)
    EXPECT_EQ(strip_echo(c.heard, c.said), c.result) << '"' << c.heard << "\" against \"" << c.said << '"';
}

}  // namespace
}  // namespace kelvo::voice
