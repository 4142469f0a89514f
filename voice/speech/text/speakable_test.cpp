// Speakable text and the word table, as tables of reply texts.
#include "voice/speech/text/speakable.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::speech {
namespace {

// Each case is one whole reply, so states carry over its lines: the first goes through text, code
// and table in turn. A fence inside a table must not bring the table note back.
TEST(Speakable, RepliesBecomeSpokenText) {
  // The notes are written out here rather than taken from kCodeNote and kTableNote, so a change of
  // wording in the header fails these cases.
  const std::string code = "The code is shown on screen.";
  const std::string table = "The table is shown on screen.";
  struct Case {
    const char* name;
    std::string reply;
    std::string spoken;
  };
  const Case cases[] = {
      {"heading, bullet, numbered line, code, table and a sentence",
       "# Title\n- first\n1. second\n```\nint x;\nx++;\n```\n| a | b |\n| 1 | 2 |\nDone.",
       "Title first second " + code + " " + table + " Done."},
      {"a number that is not a list mark", "3.5 apples", "3.5 apples"},
      {"a numbered line with a parenthesis", "12)   twelfth", "twelfth"},
      {"bold and code marks", "a **bold** word and `code` here", "a bold word and code here"},
      {"a rule line", "---", ""},
      {"only the first run of marks", "- - item", "- item"},
      {"quote and bullet marks", ">\u2022# quoted", "quoted"},
      {"marks after white space stay", "> \u2022 quoted", "\u2022 quoted"},
      {"later table rows add nothing", "| a |\n| b |\n| c |\nafter", table + " after"},
      {"an empty line ends a table", "| a |\n\n| b |", table + " " + table},
      {"a rule line ends a table", "| a |\n***\n| b |", table + " " + table},
      {"a fence inside a table keeps the table", "| a |\n~~~\ncode\n~~~\n| b |", table + " " + code},
      {"an unclosed fence hides the rest", "before\n```python\nhidden\nstill hidden", "before " + code},
      {"carriage returns and white space", "  one  \r\n\ttwo\u00a0three  ", "one two three"},
      {"underscores and pipes inside a line", "snake_case a|b", "snakecase ab"},
      {"a two-byte fence is text", "``", ""},
      {"an empty reply", "", ""},
  };
  for (const Case& c : cases) {
    // Puts the case name into a failure message; EXPECT_EQ does not stop the loop, so the other
    // cases still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(speakable(c.reply), c.spoken);
  }
}

TEST(WordTable, WholeWordsOnlyInTableOrder) {
  // The order counts: "Dr" first makes "Doctor Who", which the third entry then turns into "the
  // Doctor". The empty form must leave the text alone. "5km" stays, as the digit before "km"
  // counts as alphanumeric.
  const names::Said said({{"Dr", "Doctor"}, {"", "never"}, {"Doctor Who", "the Doctor"}, {"km", "kilometres"}});
  struct Case {
    std::string text;
    std::string said;
  };
  const Case cases[] = {
      {"Dr Smith", "Doctor Smith"},
      {"Drive", "Drive"},
      {"Dr Who and Dr. No", "the Doctor and Doctor. No"},
      {"5km, 5 km", "5km, 5 kilometres"},
      {"\u00e9Dr Dr\u00e9 (Dr)", "\u00e9Dr Dr\u00e9 (Doctor)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(said.apply(c.text), c.said);
  }
  // With no entries the text comes back unchanged.
  EXPECT_EQ(names::Said().apply("Dr Smith"), "Dr Smith");
}

}  // namespace
}  // namespace kelvo::speech
