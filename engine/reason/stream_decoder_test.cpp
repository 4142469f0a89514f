// stream_decoder_test.cpp: characters split over tokens, broken bytes, the
// flush of an incomplete tail, and a real vocabulary's multi-byte text.
#include "engine/reason/stream_decoder.h"

#include <gtest/gtest.h>

#include "engine/reason/reason_testing.h"

namespace kelvo::reason {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(StreamDecoder, HoldsSplitCharactersAndRepairsBrokenBytes) {
  // Token ids: the euro sign E2 82 AC split 2 + 1, the emoji F0 9F 98 80
  // split 1 + 2 + 1, a byte that is never UTF-8, and plain text.
  testing::PieceTokenizer tok({"\xE2\x82", "\xAC", "\xF0", "\x9F\x98", "\x80", "\xFF", "a", "\xAC" "b"});
  struct Case {
    const char* name;
    std::vector<std::int32_t> tokens;
    std::vector<std::string> pushed;  // the text of each push
    std::string flushed;
  };
  const Case cases[] = {
      {"three bytes over two tokens", {0, 1}, {"", "\xE2\x82\xAC"}, ""},
      {"four bytes over three tokens", {2, 3, 4}, {"", "", "\xF0\x9F\x98\x80"}, ""},
      {"invalid byte", {6, 5, 6}, {"a", kFffd, "a"}, ""},
      {"continuation byte alone", {1, 6}, {kFffd, "a"}, ""},
      {"lead bytes broken off", {0, 6}, {"", kFffd + "a"}, ""},
      {"completion followed by text", {0, 7}, {"", "\xE2\x82\xAC" "b"}, ""},
      {"flush of an incomplete tail", {6, 0}, {"a", ""}, kFffd},
      {"flush of a three-byte start of four", {2, 3}, {"", ""}, kFffd},
      {"nothing pending", {}, {}, ""},
      {"unknown id adds nothing", {0, 99, 1}, {"", "", "\xE2\x82\xAC"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDecoder dec(tok);
    std::vector<std::string> pushed;
    for (std::int32_t t : c.tokens) pushed.push_back(dec.push(t));
    EXPECT_EQ(pushed, c.pushed);
    EXPECT_LE(dec.pending().size(), 3u);
    EXPECT_EQ(dec.flush(), c.flushed);
    EXPECT_EQ(dec.pending(), "");
    EXPECT_EQ(dec.flush(), "");
  }
}

TEST(StreamDecoder, RealVocabularyRoundTrip) {
  const Tokenizer* tok = testing::qwen3_tokenizer();
  ASSERT_NE(tok, nullptr) << testing::kQwen3Missing;
  const std::string text = "Zürich – 日本語のテキスト 😀🎉 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 naïve café";
  const std::vector<std::int32_t> ids = tok->encode(text, false);
  StreamDecoder dec(*tok);
  std::string out;
  bool held = false;  // some token ended inside a character
  for (std::int32_t id : ids) {
    const std::string piece = dec.push(id);
    held |= !dec.pending().empty();
    out += piece;
  }
  out += dec.flush();
  EXPECT_EQ(out, text);
  EXPECT_TRUE(held) << "the text should split at least one character over tokens";
}

}  // namespace
}  // namespace kelvo::reason
