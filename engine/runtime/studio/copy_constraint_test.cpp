// Tests of the copy constraint: word starts, passage ends, the allowed tokens
// of a Find line, and a random walk that must always copy the document.
#include "engine/runtime/studio/copy_constraint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/runtime/fake_engine_testing.h"

namespace kelvo::runtime {
namespace {

using Offsets = std::vector<std::uint32_t>;

// Drives the constraint that makes a Find line a copy of text from the document. Two tables pin
// where a passage may begin and end. The fixture then supplies a small vocabulary, CopyShared
// carries what the fields of one document have in common, and a CopyField follows one line:
// start_line first, then type for the tokens written, with continuations giving the tokens that
// may come next. Later tests cover used spans, long lines, shared lists and random walks compared
// with the document.
TEST(CopyWordStarts, WhereAPassageMayBegin) {
  struct Case {
    const char* document;
    Offsets starts;
  };
  // Offsets count bytes: the dash in the fourth case fills bytes 1 to 3, so y starts at 4. The
  // fallback without letters still obeys the hyphen rule: offset 4 follows an asterisk and counts,
  // while 1 and 7 follow a hyphen and do not.
  const Case cases[] = {
      {"", {}},
      {"l'homme dit", {0, 2, 8}},
      {"concat cat", {0, 7}},
      {"a-b (c) \"d\"", {0, 5, 9}},            // after a hyphen-minus: no start
      {"x\xE2\x80\x94y", {0, 4}},              // after an em dash
      {"\xC2\xAB" "ab\xC2\xBB cd", {2, 7}},    // after «, not at it
      {"-- ** --", {0, 3, 4, 6}},              // no letter at any start: all of them
      {"\xC3\xA9t\xC3\xA9 ok", {0, 6}},        // é starts a word; its second byte never
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(word_starts(c.document), c.starts);
  }
}

// An end is the offset just past the passage, so the bytes on both sides decide. In "cat sat", 3
// stands before a space and passes, while 2 splits the word. In the é cases, 2 falls between the
// letter's two bytes and 3 between two letters.
TEST(CopyField, WhereAPassageMayEnd) {
  struct Case {
    const char* document;
    std::size_t end;
    bool ok;
  };
  const Case cases[] = {
      {"cat sat", 0, true},         {"cat sat", 7, true},  {"cat sat", 3, true},
      {"cat sat", 2, false},        {"cat, sat", 3, true}, {"a\xC3\xA9z", 2, false},
      {"a\xC3\xA9z", 3, false},     {"x\xE2\x80\x94y", 1, true},
      {"x\xE2\x80\x94y", 4, true},  {"(cat)", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.document) + " @" + std::to_string(c.end));
    CopyField f(c.document);
    EXPECT_EQ(f.can_end_at(c.end), c.ok);
  }
}

class CopyTest : public ::testing::Test {
 protected:
  // The spellings overlap on purpose of the tables below: "cat" can be typed whole, as "ca" and
  // "t", or byte by byte. An expected list can name just the tokens present here.
  CopyTest()
      : tok_({"<|im_end|>", "\n", " ", "c", "a", "t", "ca", "cat", " cat", " c", "con", "s", "sat",
              " sat", ".", "x", "xx", "\r"}),
        vocab_(tok_) {}

  std::vector<std::string> texts(const TokenIdList& ids) const {
    std::vector<std::string> out;
    for (std::int32_t id : *ids) out.push_back(tok_.token_bytes(id));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before vocab_, which is built from it; members are initialized in
  // declaration order.
  FakeTokenizer tok_;
  CopyVocab vocab_;
  static constexpr std::int32_t kNl = 1;
};

TEST_F(CopyTest, AllowedTokensAlongTheFindLine) {
  struct Case {
    const char* name;
    const char* document;
    std::vector<std::string> typed;  // tokens typed before asking
    std::vector<std::string> allowed;
  };
  // In the last case, "ca" rules out start 0, where the document reads "con", and leaves start 7.
  // The "cat" inside "concat" begins at 3, which is no word start.
  const Case cases[] = {
      {"empty document", "", {}, {"\n"}},
      {"start: text or one space first", "cat", {}, {" ", " c", " ca" /*not a token*/, " cat", "c", "ca", "cat"}},
      {"after one space only text", "cat", {" "}, {"c", "ca", "cat"}},
      {"no newline after 1 or 2 bytes", "cat sat", {"c", "a"}, {"t"}},
      {"newline at a word end", "cat sat", {"cat"}, {"\n", " ", " sat"}},
      {"never inside a word", "cats", {"cat"}, {"s"}},
      {"nothing follows: newline", "cat", {"cat"}, {"\n"}},
      {"a line break ends the passage", "cat\r\nsat", {"cat"}, {"\n"}},
      {"cat after concat only from the word", "concat cat", {"c", "a"}, {"t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyShared shared(vocab_, c.document, kNl);
    CopyField f(c.document);
    f.start_line(shared.word_starts);
    for (const std::string& t : c.typed) f.type(t);
    std::vector<std::string> want = c.allowed;
    std::erase(want, std::string(" ca"));
    // Both sides are sorted by bytes, so the order of token ids does not matter. Lists written
    // inline in later tests must already be in that order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(texts(continuations(shared, f)), want);
  }
}

TEST_F(CopyTest, UsedSpansBindOnlyTheirCritic) {
  const std::string doc = "cat sat cat";
  CopyShared shared(vocab_, doc, kNl);
  CopyField mine(doc);
  CopyField other(doc);
  // The span is half open and goes in before start_line, which then leaves out start 4.
  mine.used.push_back({4, 7});  // "sat"
  mine.start_line(shared.word_starts);
  other.start_line(shared.word_starts);
  EXPECT_EQ(mine.starts, (Offsets{0, 8}));
  EXPECT_EQ(other.starts, (Offsets{0, 4, 8}));
  for (const char* t : {"cat", " "}) mine.type(t);
  // "cat " at 0 runs into the span: the passage ends before it.
  EXPECT_EQ(texts(continuations(shared, mine)), (std::vector<std::string>{"\n"}));
  EXPECT_NE(texts(continuations(shared, other)), (std::vector<std::string>{"\n"}));
}

// After 300 bytes the full stop is still offered, and once it is typed the line must end although
// " xx" follows. With no stop in the document, 280 bytes already force the newline, even in the
// middle of a run of letters.
TEST_F(CopyTest, LongLinesEndNearAFullStop) {
  std::string doc(300, 'x');
  doc += ". xx";
  CopyShared shared(vocab_, doc, kNl);
  CopyField f(doc);
  f.start_line(shared.word_starts);
  for (int i = 0; i < 150; ++i) f.type("xx");
  EXPECT_EQ(texts(continuations(shared, f)), (std::vector<std::string>{"\n", "."}));
  f.type(".");
  EXPECT_EQ(texts(continuations(shared, f)), (std::vector<std::string>{"\n"}));

  std::string no_stop(500, 'x');
  CopyShared shared2(vocab_, no_stop, kNl);
  CopyField g(no_stop);
  g.start_line(shared2.word_starts);
  for (int i = 0; i < 140; ++i) g.type("xx");
  EXPECT_EQ(texts(continuations(shared2, g)), (std::vector<std::string>{"\n"}));
}

TEST_F(CopyTest, StartOfLineSetsAreShared) {
  CopyShared shared(vocab_, "cat sat", kNl);
  CopyField a("cat sat");
  CopyField b("cat sat");
  a.start_line(shared.word_starts);
  b.start_line(shared.word_starts);
  EXPECT_EQ(continuations(shared, a), continuations(shared, b));  // the same list
  // With bytes 0 to 3 used, b can start only at 4, so its line opens on "sat" and cannot take a's
  // list.
  b.used.push_back({0, 3});
  b.start_line(shared.word_starts);
  EXPECT_NE(continuations(shared, a), continuations(shared, b));
}

// Whatever the critic draws among the allowed tokens, the passage is a copy
// of the document that begins at a word start and stays on one line.
TEST_F(CopyTest, RandomWalksCopyTheDocument) {
  const std::string doc = "The cat sat.\r\nA concat cat sat, cats sat.\nxx cat";
  CopyShared shared(vocab_, doc, kNl);
  std::mt19937 rng(7);
  for (int walk = 0; walk < 300; ++walk) {
    SCOPED_TRACE(walk);
    CopyField f(doc);
    // Marks the first "cat" as used in every third walk, so restricted starts are walked too.
    if (walk % 3 == 0) f.used.push_back({4, 7});
    f.start_line(shared.word_starts);
    for (int step = 0; step < 60; ++step) {
      const TokenIdList next = continuations(shared, f);
      // Stops the test before the modulo below would divide by zero.
      ASSERT_FALSE(next->empty());
      const std::int32_t t = (*next)[rng() % next->size()];
      if (t == kNl) break;
      f.type(tok_.token_bytes(t));
    }
    const std::string p = f.passage();
    // A walk may draw the newline before any text, which leaves no position to compare.
    if (p.empty()) continue;
    const std::uint32_t at = f.position();
    EXPECT_EQ(doc.substr(at, p.size()), p);
    EXPECT_TRUE(std::binary_search(shared.word_starts.begin(), shared.word_starts.end(), at));
    EXPECT_EQ(p.find('\n'), std::string::npos);
    EXPECT_EQ(p.find('\r'), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvo::runtime
