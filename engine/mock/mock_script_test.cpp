#include "engine/mock/mock_script.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/mock/mock_tokenizer.h"

namespace kelvo {
namespace {

const std::string kOpener = "<|im_start|>assistant\n";
const std::string kThink = "<think>\n\n</think>\n\n";

TEST(ReplyScript, AnswersTheRestOfTheReply) {
  const ReplyScript script("Hello there.", false);
  const MockTokenizer tok(script.vocabulary(), false);
  struct Row {
    std::string prompt;
    std::string want;
  };
  const Row table[] = {
      {"no opener at all", ""},
      {"<|im_start|>assistant", ""},  // the opener needs its line break
      {kOpener, "Hello there."},
      {kOpener + "Hel", "lo there."},
      {kOpener + "Hello there.", ""},  // the reply is done: the turn ends
      {kOpener + "Goodbye", ""},       // off the script
      {kOpener + kThink, "Hello there."},
      {kOpener + kThink + "Hello", " there."},
      {kOpener + "<think>\n\n</think>\n", ""},  // an unfinished think block is text
      {kOpener + "Hello" + "<|im_end|>" + kOpener, "Hello there."},  // the last opener counts
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.prompt);
    const MockNext next = script.next(row.prompt, tok);
    EXPECT_EQ(next.text, row.want);
    EXPECT_TRUE(next.logits.empty());
    EXPECT_EQ(next.bias_token, -1);
  }
}

TEST(ReplyScript, RepeatsTheReplyWhileTheTailFollowsThePattern) {
  const ReplyScript script("ab", true);
  const MockTokenizer tok(script.vocabulary(), false);
  struct Row {
    std::string tail;
    std::string want;
  };
  const Row table[] = {
      {"", "ab ab "},
      {"a", "b ab "},
      {"ab ", "ab ab "},
      {"ab a", "b ab "},  // one unit and the first byte of the next
      {"ab ab", " ab "},
      {"ab b", ""},       // breaks the pattern
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.tail);
    EXPECT_EQ(script.next(kOpener + row.tail, tok).text, row.want);
  }
  EXPECT_EQ(ReplyScript("", true).next(kOpener, tok).text, "");
}

TEST(ReplyScript, FromOptions) {
  EXPECT_EQ(make_reply_script("")->reply,
            "This is the mock engine's reply. It writes the same short answer every time.");
  EXPECT_EQ(make_reply_script("garbage")->reply, make_reply_script("{}")->reply);
  EXPECT_EQ(make_reply_script(R"({"reply": ""})")->reply, "");
  EXPECT_FALSE(make_reply_script(R"({"repeat": 1})")->repeat);
  EXPECT_TRUE(make_reply_script(R"({"repeat": true})")->repeat);
  const auto script = make_reply_script(R"({"reply": "Zebra crossing"})");
  const MockVocabulary v = script->vocabulary();
  ASSERT_EQ(v.texts.size(), 2u);
  EXPECT_EQ(v.texts[1], "Zebra crossing");
}

TEST(ScriptHash, KeepsItsStartValue) {
  // The empty text hashes to the start value itself, which is not the usual
  // FNV offset basis; one byte moves it as 64-bit FNV-1a does.
  EXPECT_EQ(script_hash(""), 1469598103934665603ULL);
  EXPECT_EQ(script_hash("a"), (1469598103934665603ULL ^ 0x61) * 0x100000001B3ULL);
  EXPECT_EQ(script_hash("", 42), 42u);
  EXPECT_EQ(script_hash("\xff", 0), 0xffULL * 0x100000001B3ULL);  // bytes are unsigned
}

}  // namespace
}  // namespace kelvo
