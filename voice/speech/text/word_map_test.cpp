#include "voice/speech/text/word_map.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::phonemes {
namespace {

// "w12" and the like, built by append (g++ 12 -O3 warns falsely on "w" + text).
std::string numbered(char letter, int i) {
  std::string out(1, letter);
  out.append(std::to_string(i));
  return out;
}

// Every word is found with the text added last for it, whatever lies
// between: thousands of words, texts long enough for a block of their own
// (before and after which small entries go on), empty words and texts.
TEST(WordMap, FindsTheLastTextOfEveryWord) {
  WordMap map;
  EXPECT_EQ(map.find("a"), std::nullopt);
  const std::string huge(300 * 1024, 'h');  // past a quarter of a block
  const std::string big(1000 * 1024, 'b');  // fills most of a block
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(map.add(numbered('w', i), numbered('t', i)));
  ASSERT_TRUE(map.add("huge", huge));
  ASSERT_TRUE(map.add("w7", "after huge"));
  ASSERT_TRUE(map.add("big", big));
  ASSERT_TRUE(map.add("big2", big));
  ASSERT_TRUE(map.add("", "empty word"));
  ASSERT_TRUE(map.add("emptied", ""));
  ASSERT_TRUE(map.add("w19999", "last"));
  EXPECT_EQ(map.find("w0"), std::nullopt);  // not before seal
  map.seal();

  EXPECT_EQ(map.size(), 20000u + 5u);
  for (int i = 0; i < 20000; i += 7) {
    const std::string want = i == 7 ? "after huge" : i == 19999 ? "last" : numbered('t', i);
    EXPECT_EQ(map.find(numbered('w', i)), want) << i;
  }
  EXPECT_EQ(map.find("w19999"), "last");
  EXPECT_EQ(map.find("huge"), huge);
  EXPECT_EQ(map.find("big"), big);
  EXPECT_EQ(map.find("big2"), big);
  EXPECT_EQ(map.find(""), "empty word");
  EXPECT_EQ(map.find("emptied"), "");
  EXPECT_EQ(map.find("w20000"), std::nullopt);
  EXPECT_EQ(map.find("w"), std::nullopt);
  EXPECT_EQ(map.find("W1"), std::nullopt);
}

TEST(WordMap, EmptyMap) {
  WordMap map;
  map.seal();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find(""), std::nullopt);
}

}  // namespace
}  // namespace kelvo::phonemes
