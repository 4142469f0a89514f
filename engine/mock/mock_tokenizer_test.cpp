#include "engine/mock/mock_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/mock/mock_script.h"
#include "engine/protocol/json/unicode.h"

namespace kelvo {
namespace {

std::vector<std::string> pieces_of(const MockTokenizer& tok, const std::vector<std::int32_t>& ids) {
  std::vector<std::string> out;
  for (std::int32_t id : ids) out.push_back(tok.token_bytes(id));
  return out;
}

TEST(MockTokenizer, VocabularySizes) {
  EXPECT_EQ(MockTokenizer(default_mock_vocabulary(), false).vocab_size(), 513);
  EXPECT_EQ(MockTokenizer(make_reply_script("{}")->vocabulary(), false).vocab_size(), 519);
  EXPECT_EQ(make_mock_tokenizer(nullptr)->vocab_size(), 519);
  const MockTokenizer pictures(default_mock_vocabulary(), true);
  EXPECT_EQ(pictures.vocab_size(), 516);
  EXPECT_EQ(pictures.vision_start, 513);
  EXPECT_EQ(pictures.image_pad, 514);
  EXPECT_EQ(pictures.vision_end, 515);
  EXPECT_EQ(pictures.piece_to_id("<|image_pad|>"), 514);
  EXPECT_EQ(MockTokenizer(default_mock_vocabulary(), false).vision_start, -1);
}

TEST(MockTokenizer, IdsAreAssignedInOrder) {
  MockVocabulary v;
  v.texts = {"the The it's x"};
  v.pieces = {"..", "the", "!"};  // "the" already exists, "!" is one byte
  const MockTokenizer tok(v, false);
  EXPECT_EQ(tok.end_of_text, 256);
  EXPECT_EQ(tok.im_start, 257);
  EXPECT_EQ(tok.im_end, 258);
  EXPECT_EQ(tok.think_open, 259);
  EXPECT_EQ(tok.think_close, 260);
  // Words in byte order, capitals first: The, it's, the ("x" alone adds only " x").
  const std::vector<std::string> want = {"The", " The", "the", " the", "it's", " it's", " x", ".."};
  ASSERT_EQ(tok.vocab_size(), 261 + static_cast<std::int32_t>(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(tok.token_bytes(261 + static_cast<std::int32_t>(i)), want[i]) << i;
  }
}

TEST(MockTokenizer, Encode) {
  const MockTokenizer tok(default_mock_vocabulary(), false);
  struct Row {
    const char* text;
    bool special;
    std::vector<std::string> want;
  };
  const Row table[] = {
      {"", false, {}},
      {"the answer", false, {"the", " answer"}},
      {"Theanswer", false, {"T", "he", "answer"}},  // longest match first, bytes last
      {"<|im_end|>", true, {"<|im_end|>"}},
      {"a<think>b", true, {"a", "<think>", "b"}},
      {"Yes.\n\n", false, {"Yes", ".", "\n\n"}},
      {"\xc3\xa9t\xc3\xa9", false, {"\xc3", "\xa9", "t", "\xc3", "\xa9"}},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(pieces_of(tok, tok.encode(row.text, row.special)), row.want);
  }
  // Without the flag a special token's text is plain text: several ids, none special.
  const std::vector<std::int32_t> plain = tok.encode("<|im_end|>", false);
  EXPECT_GT(plain.size(), 1u);
  for (std::int32_t id : plain) EXPECT_FALSE(id >= 256 && id <= 260) << id;
  EXPECT_EQ(tok.decode(plain), "<|im_end|>");
  EXPECT_EQ(tok.encode("<|im_end|>", true), std::vector<std::int32_t>{258});
}

TEST(MockTokenizer, Lookups) {
  const MockTokenizer tok(default_mock_vocabulary(), false);
  EXPECT_EQ(tok.piece_to_id("a"), 97);
  EXPECT_EQ(tok.piece_to_id("<think>"), 259);
  EXPECT_EQ(tok.piece_to_id("not a piece"), -1);
  EXPECT_EQ(tok.single_token(" Answer"), tok.piece_to_id(" Answer"));
  EXPECT_EQ(tok.single_token("<|im_start|>"), 257);
  EXPECT_EQ(tok.single_token("the answer"), -1);
  EXPECT_EQ(tok.single_token(""), -1);
  EXPECT_TRUE(tok.is_control(258));
  EXPECT_TRUE(tok.is_control(256));
  EXPECT_FALSE(tok.is_control(259));  // "<think>" does not begin with "<|"
  EXPECT_FALSE(tok.is_control(260));
  EXPECT_FALSE(tok.is_control(97));
  EXPECT_FALSE(tok.is_control(-1));
  EXPECT_EQ(tok.token_bytes(-1), "");
  EXPECT_EQ(tok.token_bytes(513), "");
}

// Decoding mends invalid UTF-8 as the model tokenizer does; the raw pieces
// stay available for the scripts.
TEST(MockTokenizer, DecodeRepairsInvalidUtf8) {
  const MockTokenizer tok(default_mock_vocabulary(), false);
  struct Row {
    std::vector<std::int32_t> ids;
    std::string want;
  };
  const Row table[] = {
      {{0xC3, 0xA9}, "\xc3\xa9"},                   // a whole character
      {{0xC3}, "\xef\xbf\xbd"},                      // cut off: U+FFFD
      {{0xFF, 'a'}, "\xef\xbf\xbd" "a"},             // never valid
      {{258, -5, 9999, 'x'}, "<|im_end|>x"},         // ids out of range add nothing
      {{0xE2, 0x82, 'x'}, "\xef\xbf\xbd" "x"},       // one stretch, one U+FFFD
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.want);
    const std::string text = tok.decode(row.ids);
    EXPECT_EQ(text, row.want);
    std::string check;
    EXPECT_EQ(text::utf8_lossy(text, check, true), text.size());
    EXPECT_EQ(check, text);  // valid UTF-8 passes through unchanged
  }
  std::string raw;
  const std::int32_t cut[] = {0xC3};
  tok.append_pieces(cut, 1, raw);
  EXPECT_EQ(raw, "\xc3");
}

}  // namespace
}  // namespace kelvo
