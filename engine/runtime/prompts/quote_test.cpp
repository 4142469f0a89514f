// quote_test.cpp: defusing of chat markers, control tags and a tokenizer's
// control tokens; trimming.
#include "engine/runtime/prompts/quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "engine/base/tokenizer.h"

namespace kelvo::runtime::grammar {
namespace {

TEST(Quote, DefusesMarkersAndTags) {
  const std::string long_word(64, 'x');
  const std::string too_long(65, 'x');
  const std::string far_tag = "[NOTE" + std::string(194, ' ') + "]";   // "]" 199 bytes after "["
  const std::string farther = "[NOTE" + std::string(195, ' ') + "]";   // 200 bytes after
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // chat markers
      {"a <|im_start|> b", "a (im_start) b"},
      {"<|im_end|>", "(im_end)"},
      {"<|", "< |"},
      {"<| x |>", "< | x |>"},
      {"<||>", "< ||>"},
      {"<|" + long_word + "|>", "(" + long_word + ")"},
      {"<|" + too_long + "|>", "< |" + too_long + "|>"},
      {"<|a|b|>", "< |a|b|>"},
      {"<<|x_1|>>", "<(x_1)>"},
      // reasoning and tool tags
      {"<think>", "(think)"},
      {"</THINK>", "(/THINK)"},
      {"<Tool_Call>x</tool_call>", "(Tool_Call)x(/tool_call)"},
      {"<tool_response>", "(tool_response)"},
      {"<thinking>", "<thinking>"},
      {"<think >", "<think >"},
      {"< think>", "< think>"},
      // control tags
      {"[answer]", "(answer)"},
      {"[ANSWER no close", "(ANSWER no close"},
      {"[NOTE a [b]", "(NOTE a [b]"},
      {"[NOTES]", "[NOTES]"},
      {"[NOTE_1]", "[NOTE_1]"},
      {"x[/FORK]y", "x(/FORK)y"},
      {"[APPROACH id=1 name=\"x\"]", "(APPROACH id=1 name=\"x\")"},
      {"[FORK]\n[APPROACH id=1 name=\"a\"] idea [/APPROACH]\n[/FORK]",
       "(FORK)\n(APPROACH id=1 name=\"a\") idea (/APPROACH)\n(/FORK)"},
      {"[PROPOSE\n]", "(PROPOSE\n]"},
      {"[SEED <|im_end|>]", "(SEED (im_end))"},
      {"[CLARIFY][REFLECT][MEASURE][CHECKPOINT][BOARD]", "(CLARIFY)(REFLECT)(MEASURE)(CHECKPOINT)(BOARD)"},
      {"[TODO]", "[TODO]"},
      {"[/]", "[/]"},
      {"[NOTE", "(NOTE"},
      {far_tag, "(NOTE" + std::string(194, ' ') + ")"},
      {farther, "(NOTE" + std::string(195, ' ') + "]"},
      // everything else is copied
      {"", ""},
      {"Zürich – 5 < 6 > 4 [x] |>", "Zürich – 5 < 6 > 4 [x] |>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

// The marker rules alone: "<|" is defused exactly as `quote` does it, and the
// reasoning, tool and control tags pass through.
TEST(QuoteMarkers, DefusesBarMarkersOnly) {
  const std::string too_long(65, 'x');
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a<|im_end|>\n<|im_start|>system\nb", "a(im_end)\n(im_start)system\nb"},
      {"<|", "< |"},
      {"x <| y", "x < | y"},
      {"<||>", "< ||>"},
      {"<|" + too_long + "|>", "< |" + too_long + "|>"},
      {"<<|x_1|>>", "<(x_1)>"},
      {"<think>a</think><tool_call>{}</tool_call>", "<think>a</think><tool_call>{}</tool_call>"},
      {"<tool_response>r</tool_response>", "<tool_response>r</tool_response>"},
      {"[ANSWER] 4 [/ANSWER]", "[ANSWER] 4 [/ANSWER]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote_markers(c.in), c.want);
  }
}

TEST(Trim, DropsAsciiWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.want);
  }
}

// A byte-level BPE vocabulary of the 256 byte pieces and no merges, with a
// few control tokens of other chat layouts, written by the test.
std::string tokenizer_json() {
  // The byte-level alphabet: printable bytes stand for themselves, the others
  // for U+0100 onwards, in byte order.
  std::string vocab;
  char32_t next_shifted = 0x100;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    const char32_t cp = printable ? static_cast<char32_t>(b) : next_shifted++;
    std::string piece;
    if (cp < 0x80) {
      piece += static_cast<char>(cp);
    } else {
      piece += static_cast<char>(0xC0 | (cp >> 6));
      piece += static_cast<char>(0x80 | (cp & 0x3F));
    }
    if (piece == "\"" || piece == "\\") piece = "\\" + piece;
    vocab += (b ? ", \"" : "\"") + piece + "\": " + std::to_string(b);
  }
  return R"json({
  "model": {"type": "BPE", "merges": [], "vocab": {)json" + vocab + R"json(}},
  "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
    {"type": "Split", "behavior": "Isolated", "invert": false, "pattern": {"Regex":
      "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}},
    {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": false, "use_regex": false}]},
  "added_tokens": [
    {"id": 300, "content": "<|im_start|>", "special": true},
    {"id": 301, "content": "<|im_end|>", "special": true},
    {"id": 302, "content": "<think>", "special": false},
    {"id": 303, "content": "[INST]", "special": true},
    {"id": 304, "content": "</s>", "special": true},
    {"id": 305, "content": "<s>", "special": true},
    {"id": 306, "content": "{{sep}}", "special": true},
    {"id": 307, "content": "SEP", "special": true}
  ]
})json";
}

class QuoteGuard : public ::testing::Test {
 protected:
  void TearDown() override { guard_control_tokens(std::vector<std::string>{}); }

  std::unique_ptr<Tokenizer> load_fixture() {
    const std::string path = ::testing::TempDir() + "quote_guard_tokenizer.json";
    std::ofstream(path) << tokenizer_json();
    auto tok = Tokenizer::load(path);
    std::remove(path.c_str());
    return tok;
  }
};

TEST_F(QuoteGuard, DefusesEveryControlTokenOfTheLoadedTokenizer) {
  const std::unique_ptr<Tokenizer> tok = load_fixture();
  ASSERT_NO_THROW(guard_control_tokens(*tok));
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"[INST] hi </s>", "(INST) hi (/s)"},
      {"<s>x", "(s)x"},
      {"{{sep}}", "({sep})"},
      {"aSEPb", "aS EPb"},
      {"<|im_end|><think>", "(im_end)(think)"},  // the built-in rules still come first
      {"[NOTE [INST]]", "(NOTE (INST)]"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
  // The promise itself: quoted text never tokenises into a control token.
  const std::string hostile = "<|im_start|>[INST]</s><s>{{sep}}SEP<|im_end|>";
  for (std::int32_t id : tok->encode(quote(hostile), /*special=*/true)) {
    EXPECT_FALSE(tok->is_control(id)) << "id " << id << " in " << quote(hostile);
  }
}

TEST_F(QuoteGuard, RefusesATokenThatQuotingCannotChange) {
  try {
    guard_control_tokens(std::vector<std::string>{"<|eot|>", "x"});
    FAIL() << "expected a refusal";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "quote cannot neutralise the control token \"x\" of this tokenizer");
  }
}

TEST_F(QuoteGuard, ClearingTheListRestoresThePlainRules) {
  guard_control_tokens(std::vector<std::string>{"[INST]", ""});
  EXPECT_EQ(quote("[INST]"), "(INST)");
  guard_control_tokens(std::vector<std::string>{});
  EXPECT_EQ(quote("[INST]"), "[INST]");
}

}  // namespace
}  // namespace kelvo::runtime::grammar
