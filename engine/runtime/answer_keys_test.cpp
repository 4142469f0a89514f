// answer_keys_test.cpp: stated results after a marker, markup cleaning and
// answer keys.
#include "engine/runtime/answer_keys.h"

#include <gtest/gtest.h>

namespace kelvo::reason {
namespace {

struct Case {
  std::string in;
  std::string want;
};

TEST(AnswerKeys, StatedResult) {
  const std::string m = "Final answer:";
  const Case cases[] = {
      {"Some reasoning.\n**Final answer:** 42.", "42"},
      {"final answer is: \\boxed{7}", "7"},
      {"Final answer: 3\nMore thought.\nFinal answer: 5", "5"},
      {"Final answer:\n\nParis", "Paris"},
      {"Final answer:\n\n\n  \n", ""},
      {"Final answer:\n\nParis\nLondon", "Paris"},
      {"The final answer is 42", ""},
      {"FINAL ANSWER __:__ yes", "yes"},
      {"Final answer\xEF\xBC\x9A" "Tokyo", "Tokyo"},  // full-width colon
      {"Final answer is Paris: no", ""},  // "is" must end before the colon
      {"final answer island: x", ""},     // "is" followed by a letter is no "is"
      {"Final answer: \\frac{1}{2}", "1/2"},
      {"Final answer: \\boxed{\\text{yes}}.", "yes"},
      {"Final answer: $5.00$", "5.00"},
      {"Final answer: 50\\%", "50%"},
      {"Final answer: \\boxed{7", "7"},
      {"Final answer: `x = 3` **", "x = 3"},
      {"Final answer: \\dfrac{a}", "a}"},  // no second group: only the command goes
      {"no marker here", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stated_result(c.in, m), c.want);
  }
  // The marker's case, surrounding spaces and trailing colons do not matter.
  EXPECT_EQ(stated_result("final answer: 9", "  Final Answer:: "), "9");
  EXPECT_EQ(stated_result("Result: 9", "Result"), "9");
  for (const char* empty : {"", "  ", ":::", " : "}) {
    SCOPED_TRACE(empty);
    EXPECT_EQ(stated_result("Final answer: 1\n: 2", empty), "");
  }
}

TEST(AnswerKeys, NormaliseResult) {
  const Case cases[] = {
      // Numbers.
      {"42", "n:42"},
      {"1,234.5 kg", "n:1234.5"},
      {"1,234,567", "n:1234567"},
      {"12 345", "n:12345"},
      {"3,5", "n:3.5"},
      {"3,500", "n:3500"},
      {"\xE2\x88\x92" "7", "n:-7"},  // U+2212 minus sign
      {"-7", "n:-7"},
      {"2-3", "n:2,3"},
      {"x-3", "n:3"},
      {"(1)-2", "n:1,2"},
      {"1/4", "n:0.25"},
      {"1 / 4", "n:0.25"},
      {"1/0", "n:1,0"},
      {"3 and 3", "n:3"},
      {"3 and 4 and 3", "n:3,4,3"},
      {"-0", "n:0"},
      {"x2 plus step_3 is 5", "n:5"},
      {"\\frac{3}{4}", "n:0.75"},
      {"0.1234567891", "n:0.123456789"},
      // Clock times.
      {"3:30 pm", "t:15:30"},
      {"12:15 a.m.", "t:00:15"},
      {"12:00 PM", "t:12:00"},
      {"9:05 and 17:45", "t:09:05,17:45"},
      {"25:99", "n:25,99"},
      {"at 3:30 pm on day 2", "t:15:30"},
      {"3:305", "n:3,305"},
      // Words.
      {"The Eiffel Tower", "w:eiffel tower"},
      {"Answer: B", "w:b"},
      {"a", ""},
      {"A", "w:a"},
      {"one two three four five six seven eight nine", ""},
      {"one two three four five six seven eight", "w:one two three four five six seven eight"},
      {"Zürich", "w:zürich"},
      // Cannot be known.
      {"It cannot be determined.", "u:"},
      {"The answer is UNKNOWN", "u:"},
      {"N/A", "u:"},
      {"(n/a)", "u:"},
      {"Not enough information, 2 options", "n:2"},  // a digit disables the phrase test
      // Phrases match whole words only.
      {"Spain/Andorra", "w:spain andorra"},
      {"n/a/b", "w:n b"},
      {"the unknowns", "w:unknowns"},
      {"no suchness", "w:no suchness"},
      {"unknown\xE2\x80\xA6", "u:"},  // an ellipsis is no letter
      {"unknown\xC3\xA9", "w:unknown\xC3\xA9"},
      // Nothing left.
      {"", ""},
      {"**$$**", ""},
      {"...", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise_result(c.in), c.want);
  }
}

TEST(AnswerKeys, ReplaceAll) {
  struct Replace {
    std::string text, search, replacement, want;
  };
  const Replace cases[] = {
      {"a**b**c", "**", "", "abc"},
      {"aaa", "a", "aa", "aaaaaa"},  // the replacement is never searched again
      {"50\\%", "\\%", "%", "50%"},
      {"abc", "", "x", "abc"},
      {"xyz", "q", "r", "xyz"},
  };
  for (const Replace& c : cases) {
    SCOPED_TRACE(c.text);
    std::string t = c.text;
    replace_all(t, c.search, c.replacement);
    EXPECT_EQ(t, c.want);
  }
}

}  // namespace
}  // namespace kelvo::reason
