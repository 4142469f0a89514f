// note_text_test.cpp: cleaning and joining of note parts.
#include "engine/runtime/prompts/note_text.h"

#include <gtest/gtest.h>

namespace kelvo::runtime::grammar {
namespace {

TEST(CleanNotePart, PeelsMarkersLabelsAndOneLeadIn) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // list numbers, bullets, quotes, bold and labels, in any mix
      {"2) - Found: we found that the cache is cold", "The cache is cold"},
      {"**Found:** x", "X"},
      {"1. **Found:** x", "X"},
      {"\"it works\"", "It works\""},
      {"- * 12. Note: OPEN: finding: fine", "Fine"},
      {"Open problem: none", "None"},
      {"OPEN: x", "X"},
      {"Established: the fix holds", "The fix holds"},
      // a list number needs white space or the end after its "." or ")"
      {"3.5 million users", "3.5 million users"},
      {"3. 5 million users", "5 million users"},
      {"4)", ""},
      {"2024", "2024"},
      {"2024.", ""},
      {"v2. next", "V2. next"},
      // lead-in phrases: the longest that leaves four bytes
      {"We found: yes", "We found: yes"},
      {"we found that it", "That it"},
      {"So far, the cache is cold", "The cache is cold"},
      {"The main open problem is that the data is stale", "The data is stale"},
      {"This current line has established so far that rates fall", "Rates fall"},
      {"It shows: nothing new here", "Nothing new here"},
      {"established so far that x works", "X works"},
      {"The main challenge remains cost", "Cost"},
      {"found: we have shown the bound", "The bound"},
      {"We found that we found that x", "We found that x"},  // at most one phrase
      // nothing left, or nothing to change
      {"", ""},
      {"Found:", ""},
      {" * ** * ", ""},
      {"\xC3\xA9tude done", "\xC3\xA9tude done"},
      {"  plain text  ", "Plain text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_note_part(c.in), c.want);
  }
}

TEST(NoteText, JoinsTheTwoParts) {
  struct Case {
    const char* found;
    const char* open;
    const char* want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"A.", "", "A."},
      {"", "B.", "Open problem: B."},
      {"  A. ", "\tB.  ", "A. Open problem: B."},
      {"   ", " ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.found) + "|" + c.open);
    EXPECT_EQ(note_text(c.found, c.open), c.want);
  }
}

}  // namespace
}  // namespace kelvo::runtime::grammar
