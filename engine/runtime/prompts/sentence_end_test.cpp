// sentence_end_test.cpp: sentence-boundary stop rules.
#include "engine/runtime/prompts/sentence_end.h"

#include <gtest/gtest.h>

namespace kelvo::runtime::grammar {
namespace {

TEST(SentenceEnd, BothTests) {
  struct Case {
    const char* text;
    bool ends;
    bool clean;
  };
  const Case cases[] = {
      {"", false, false},
      {" \t ", false, false},
      {"and then", false, false},
      {"It works.", true, true},
      {"It works. \t", true, true},
      {"Really!", true, true},
      {"Really?", true, true},
      {"line\n", true, true},
      {"It works: ", true, false},
      {"Note:", true, false},
      {"He said \"go.\"", true, true},
      {"(see above).", true, true},
      {"(done.)", true, true},
      {"*Bold.*", true, true},
      {"**Bold.**", false, false},  // only the byte before the closer counts
      {"x)", false, false},
      {")", false, false},
      {"\"", false, false},
      {"Wait\xE2\x80\xA6", true, false},      // …
      {"\xE5\xA5\xBD\xE3\x80\x82", true, true},  // 好。
      {".", true, false},
      {"Step 3.", true, false},
      {"3.", true, false},
      {"We shipped in 2019.", true, true},
      {"2019.", true, true},
      {"It costs $25.", true, true},
      {"(25.", true, true},
      {"line\n42.", true, true},
      {"x25.", true, false},
      {"See e.g.", true, false},
      {"the U.S.", true, false},
      {"John F.", true, false},
      {"F.", true, false},
      {"A.B.", true, false},
      {"He left A.", true, false},
      {"Plan B.", true, false},
      {"It is OK.", true, true},
      {"a ..", true, false},
      {"see -.", true, false},
      {"item #.", true, false},
      {"and/.", true, false},
      {"a (.", true, false},
      {"ok .", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ends_sentence(c.text), c.ends);
    EXPECT_EQ(ends_sentence_clean(c.text), c.clean);
  }
}

}  // namespace
}  // namespace kelvo::runtime::grammar
