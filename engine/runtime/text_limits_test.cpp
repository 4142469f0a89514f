// text_limits_test.cpp: excerpts and clips by tokens, stream endings, control
// tags and the answer limit.
#include "engine/runtime/text_limits.h"

#include <gtest/gtest.h>

#include "engine/base/tokenizer.h"
#include "engine/protocol/json/unicode.h"

namespace kelvo::runtime {
namespace {

// One token per byte, so token counts are byte counts and cuts fall inside
// multi-byte characters. Decoding repairs UTF-8 like the BPE tokenizer.
class ByteTokenizer final : public Tokenizer {
 public:
  // Each byte goes through unsigned char, so the bytes of a multi-byte letter become ids 128 to
  // 255 and not negative numbers, which token_bytes would turn into nothing.
  std::vector<std::int32_t> encode(std::string_view text, bool special) const override {
    special_seen = special;
    std::vector<std::int32_t> ids;
    for (unsigned char c : text) ids.push_back(c);
    return ids;
  }
  // Joins the bytes of all ids before repairing, so a character spread over several ids comes out
  // whole; only one that the cut left incomplete is replaced.
  std::string decode(const std::vector<std::int32_t>& ids) const override {
    std::string raw, out;
    for (std::int32_t id : ids) raw += token_bytes(id);
    text::utf8_lossy(raw, out, true);
    return out;
  }
  std::string token_bytes(std::int32_t id) const override {
    return id >= 0 && id < 256 ? std::string(1, char(id)) : std::string();
  }
  std::int32_t piece_to_id(std::string_view) const override { return -1; }
  std::int32_t single_token(std::string_view text) const override {
    return text.size() == 1 ? static_cast<unsigned char>(text[0]) : -1;
  }
  std::int32_t vocab_size() const override { return 256; }
  bool is_control(std::int32_t) const override { return false; }

  // Mutable because encode is const; holds the flag of the latest encode call only.
  mutable bool special_seen = false;
};

// Valid UTF-8 without replacement characters.
bool clean_utf8(const std::string& s) {
  std::string repaired;
  text::utf8_lossy(s, repaired, true);
  // Both tests are needed: U+FFFD is itself valid UTF-8, so a split character that decode already
  // replaced would pass the comparison alone.
  return repaired == s && s.find("\xEF\xBF\xBD") == std::string::npos;
}

const std::string kPolish = "ąęćńół";  // six two-byte letters

TEST(TextLimits, Excerpt) {
  ByteTokenizer tok;
  struct Case {
    std::string text;
    int n;
    bool tail_only;
    std::string want;
  };
  // The expected texts fit a head of n/3 tokens and a tail of the rest, with the ellipsis not
  // counted. For n=9 that is 3 and 6, "abc" and "efghij"; for n=2 the head is empty. With kPolish
  // and n=7, the head is 2 bytes, "ą", and the tail is 5 bytes, of which the stray half of "ń" is
  // dropped, leaving "ół".
  const Case cases[] = {
      {"abcdefghij", 10, false, "abcdefghij"},
      {"abcdefghij", 99, true, "abcdefghij"},
      {"abcdefghij", 9, false, "abc … efghij"},
      {"abcdefghij", 2, false, " … ij"},
      {"abcdefghij", 3, true, "…hij"},
      {"abcdefghij", 0, true, "…"},
      // Characters cut by either end of a piece are dropped.
      {kPolish, 9, false, "ą … ńół"},
      {kPolish, 7, false, "ą … ół"},
      {kPolish, 3, true, "…ł"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " n=" << c.n << (c.tail_only ? " tail" : ""));
    EXPECT_EQ(excerpt(tok, c.text, c.n, c.tail_only), c.want);
  }
  // Checks that excerpt encodes with the special flag set; the flag shows the last case's
  // encoding.
  EXPECT_TRUE(tok.special_seen);
}

TEST(TextLimits, Clip) {
  ByteTokenizer tok;
  struct Case {
    std::string text;
    int n;
    bool at_sentence;
    std::string want;
  };
  // At n=25 the cut is "First sentence. Second on", whose sentence ends at byte 15, far enough in
  // to stop there without an ellipsis. In "One. Two three " the end is at byte 4 of 15, so it is
  // passed over, and the trailing space goes before the ellipsis. In "ab. cd" the full stop is the
  // cut's last byte and still gets an ellipsis.
  const Case cases[] = {
      {"  Hello world.  ", 12, true, "Hello world."},  // fits once trimmed
      {"First sentence. Second one here and more", 25, true, "First sentence."},
      {"First sentence! Second one here and more", 25, true, "First sentence!"},
      {"First sentence. Second one here and more", 25, false, "First sentence. Second on…"},
      // The only sentence end lies in the first third: an ellipsis instead.
      {"One. Two three four five six.", 15, true, "One. Two three…"},
      {"No sentence end at all here", 10, true, "No sentenc…"},
      {"ab. cd", 3, true, "ab.…"},
      {kPolish, 3, false, "ą…"},
      {kPolish, 0, true, "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " n=" << c.n);
    EXPECT_EQ(clip(tok, c.text, c.n, c.at_sentence), c.want);
  }
}

// However the cut falls, no piece starts or ends inside a character.
TEST(TextLimits, CutsNeverSplitCharacters) {
  ByteTokenizer tok;
  // Mixes characters of one to four bytes. The literal is broken before "5" because a hex escape
  // would otherwise take that digit as its own.
  const std::string text = "Zażółć gęślą jaźń. \xE2\x82\xAC" "5 \xF0\x9F\x98\x80 końcówka";
  // With one token per byte, n visits each byte position, and the last round is the uncut text.
  for (int n = 0; n <= int(text.size()); ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(clean_utf8(excerpt(tok, text, n, false)));
    EXPECT_TRUE(clean_utf8(excerpt(tok, text, n, true)));
    EXPECT_TRUE(clean_utf8(clip(tok, text, n, false)));
    EXPECT_TRUE(clean_utf8(clip(tok, text, n, true)));
  }
}

TEST(TextLimits, RanOut) {
  struct Case {
    const char* name;
    bool ended, failed;
    int count, limit;
    bool context_full, trim;
    std::string text;
    bool want;
    std::string want_text;
  };
  const std::string cut = "This is a long first sentence. And then a cut";
  // An end token or a failure wins over a reached limit and leaves the text alone. Otherwise the
  // answer ran out when the count reaches the limit or the context is full, and only then is
  // trimming considered. The cut text keeps 30 of its 45 bytes; "First line." ends at 11 of 36,
  // too early, so nothing is removed. A quote, parenthesis or asterisk after the full stop is
  // dropped with the rest.
  const Case cases[] = {
      {"ended by an end token at its limit", true, false, 64, 64, false, true, cut, false, cut},
      {"failed", false, true, 64, 64, false, true, cut, false, cut},
      {"below the limit", false, false, 10, 64, false, true, cut, false, cut},
      {"context full below the limit", false, false, 10, 64, true, true, cut, true,
       "This is a long first sentence."},
      {"at the limit, no trim", false, false, 64, 64, false, false, cut, true, cut},
      {"cut back to a sentence end", false, false, 70, 64, false, true, cut, true,
       "This is a long first sentence."},
      {"sentence end in the first half", false, false, 64, 64, false, true,
       "First line.\nSecond part that goes on", true, "First line.\nSecond part that goes on"},
      {"later line feed", false, false, 64, 64, false, true, "Intro line\nSecond line\nthird li",
       true, "Intro line\nSecond line"},
      {"closing quote", false, false, 64, 64, false, true, "He said \"It is done.\" and then",
       true, "He said \"It is done."},
      {"closing parenthesis", false, false, 64, 64, false, true, "Done (mostly.) and", true,
       "Done (mostly."},
      {"closing asterisk", false, false, 64, 64, false, true, "**Bold claim.** and more", true,
       "**Bold claim."},
      {"ends with its sentence", false, false, 64, 64, false, true, " All done. ", true,
       "All done."},
      {"a decimal point is no sentence end", false, false, 64, 64, false, true,
       "Pi is 3.14 and more", true, "Pi is 3.14 and more"},
      {"empty", false, false, 64, 64, false, true, "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ran_out edits its argument in place, so each case works on a copy; comparing it afterwards
    // also proves that the untrimmed cases stay untouched.
    std::string text = c.text;
    EXPECT_EQ(ran_out(c.ended, c.failed, c.count, c.limit, c.context_full, text, c.trim), c.want);
    EXPECT_EQ(text, c.want_text);
  }
}

TEST(TextLimits, CutAtControlTag) {
  struct Case {
    std::string text;
    bool want;
    std::string want_text;
  };
  // The earliest tag decides, whether opening, closing or with attributes, and everything from it
  // on goes. White space before it stays, and lower-case "[answer]" is ordinary text.
  const Case cases[] = {
      {"Some answer\n[ANSWER] more", true, "Some answer\n"},
      {"Text [APPROACH name=\"x\"] y", true, "Text "},
      {"a [/FORK] b [MEASURE]", true, "a "},
      {"[CLARIFY]", true, ""},
      {"no tags [answer] here", false, "no tags [answer] here"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(cut_at_control_tag(text), c.want);
    EXPECT_EQ(text, c.want_text);
  }
}

TEST(TextLimits, AnswerLimit) {
  struct Case {
    int context_max, length, ceiling, want;
  };
  // The results fit context_max - length - 64, then the ceiling, then a floor of 16; a ceiling of
  // 0 means none. 4096 - 1000 - 64 gives 3032. With length 4000, 32 remain, the ceiling lowers
  // that to 10 and the floor lifts it to 16, so the floor must come last.
  const Case cases[] = {
      {4096, 4096, 0, 16},  // a full context
      {4096, 1000, 0, 3032},
      {4096, 1000, 500, 500},
      {4096, 1000, 5000, 3032},
      {4096, 4000, 10, 16},
      {4096, 4015, 0, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.length << " of " << c.context_max << ", ceiling "
                                    << c.ceiling);
    EXPECT_EQ(answer_limit(c.context_max, c.length, c.ceiling), c.want);
  }
}

}  // namespace
}  // namespace kelvo::runtime
