#include "engine/base/token_trie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace kelvo::gbnf {
namespace {

// Reference: every token whose bytes the matcher accepts, in trie order
// (bytes ascending as unsigned, equal strings by id).
std::vector<std::int32_t> brute_force(const std::vector<std::string>& vocab, const Matcher& m) {
  std::vector<std::int32_t> ids(vocab.size());
  std::iota(ids.begin(), ids.end(), 0);
  std::stable_sort(ids.begin(), ids.end(), [&](std::int32_t a, std::int32_t b) {
    return std::string_view(vocab[a]) < std::string_view(vocab[b]);
  });
  std::vector<std::int32_t> out;
  for (std::int32_t id : ids)
    if (!vocab[id].empty() && m.accepts(vocab[id])) out.push_back(id);
  return out;
}

// A small vocabulary with the awkward cases: every one- and two-byte string
// over a few ASCII characters, whole and cut UTF-8 characters of each length,
// duplicates, empty strings, invalid bytes and a few longer pieces.
std::vector<std::string> test_vocab() {
  std::vector<std::string> v;
  const std::string alphabet = "ab\"[],1 x";
  for (char c : alphabet) v.push_back(std::string(1, c));
  for (char c : alphabet)
    for (char d : alphabet) v.push_back(std::string{c, d});
  const char* const extra[] = {
      "",
      "\xC3\xA9",
      "\xC3",
      "\xA9",
      "\xCE\xB1",
      "\xCE",
      "\xCE\xB1\xCE\xB2",
      "\xCF\x89",
      "\xE2\x82\xAC",
      "\xE2\x82",
      "\xE2",
      "\xF0\x9F\x98\x80",
      "\xF0\x9F",
      "\x98\x80",
      "\xF0",
      "\xFF",
      "\xC0\x80",
      "a\xC3",
      "\xA9"
      "b",
      "abab",
      "[1,1]",
      "\"ab\"",
      "a",
      "",
      "\xC3\xA9",
      "xx\xCE",
      "\xED\x9F\xBF",
      "\xF4\x8F\xBF",
      "\xEF\xBF\xBF",
      "aaaaaaaa",
      "b]",
  };
  for (const char* s : extra) v.push_back(s);
  return v;
}

TEST(TokenTrie, LayoutIsPreorder) {
  const std::vector<std::string> vocab{"b", "a", "ab", "", "abc", "a"};
  TokenTrie trie(vocab);
  // Nodes: a (tokens 1, 5), a-b (2), a-b-c (4), b (0).
  EXPECT_EQ(trie.bytes, (std::vector<std::uint8_t>{'a', 'b', 'c', 'b'}));
  EXPECT_EQ(trie.depth, (std::vector<std::uint32_t>{1, 2, 3, 1}));
  EXPECT_EQ(trie.skip, (std::vector<std::uint32_t>{3, 3, 3, 4}));
  EXPECT_EQ(trie.first, (std::vector<std::uint32_t>{0, 2, 3, 4, 5}));
  EXPECT_EQ(trie.tokens, (std::vector<std::int32_t>{1, 5, 2, 4, 0}));
  EXPECT_EQ(trie.max_len, 3u);

  TokenTrie high({"\xFF", "\x01", "\x80\x01", "\x80"});  // bytes order as unsigned
  EXPECT_EQ(high.tokens, (std::vector<std::int32_t>{1, 3, 2, 0}));
}

TEST(TokenTrie, AllowedEqualsBruteForce) {
  struct Case {
    const char* name;
    const char* grammar;
    std::vector<std::string> prefixes;  // matcher states to list from
  };
  const Case cases[] = {
      {"literal", "root ::= \"ab\"\n", {"", "a", "ab"}},
      {"repeat", "root ::= (\"ab\" | \"a\")* \"]\"\n", {"", "a", "ab", "aba"}},
      {"json-ish",
       "root ::= \"[\" (v (\",\" \" \"? v)*)? \"]\"\nv ::= [0-9]+ | \"\\\"\" [a-z]* \"\\\"\" | "
       "root\n",
       {"", "[", "[1", "[1,", "[\"a", "[[", "[1]"}},
      {"greek", "root ::= [\xCE\xB1-\xCF\x89]+\n", {"", "\xCE\xB1", "\xCE"}},
      {"not a", "root ::= [^a]*\n", {"", "b", "\xC3", "\xF0\x9F", "\xF0\x9F\x98"}},
      {"e acute or e", "root ::= (\"\xC3\xA9\" | \"e\") \"b\"?\n", {"", "\xC3", "\xC3\xA9"}},
      {"any", "root ::= .{1,3}\n", {"", "x", "\xE2\x82", "xyz"}},
      {"split ranges",
       "root ::= [a-c\xC3\xA0-\xC3\xBF\xE2\x82\xAC-\xE2\x82\xAF\xF0\x9F\x98\x80]+\n",
       {"", "a", "\xE2", "\xE2\x82"}},
      {"mixed",
       "root ::= [x ]* (\"\xF0\x9F\x98\x80\" | [\\U0001F600-\\U0001F64F])? \"b\"{0,2}\n",
       {"", "xx", "\xF0", "\xF0\x9F\x98\x80"}},
      {"empty class", "root ::= \"a\" []\n", {"", "a"}},
      {"finished", "root ::= \"a\"\n", {"a"}},
      // States that take every text byte and code point (inside a quoted
      // string) have whole subtrees allowed at once; states that refuse a
      // single text byte or code point must not.
      {"quoted",
       "root ::= \"\\\"\" ( [^\"\\\\\\x00-\\x1F] | \"\\\\\" [\"\\\\nt] )* \"\\\"\" \" \"?\n",
       {"", "\"", "\"ab", "\"\\", "\"\xC3", "\"\xE2\x82", "\"ab\""}},
      {"no euro", "root ::= [^\"\\\\\\x00-\\x1F\xE2\x82\xAC]*\n", {"", "ab", "\xE2"}},
      {"no 7F", "root ::= [^\"\\\\\\x00-\\x1F\\x7F]*\n", {"", "a"}},
      {"no supplementary", "root ::= [\\x20-\\uFFFF]*\n", {"", "a", "\xEF"}},
      {"lines", "root ::= ( [^\\n]* \"\\n\" ){0,2}\n", {"", "a b", "x\n"}},
  };
  // Text mixed with quotes, backslashes, control bytes, 0x7F, cut and broken
  // UTF-8 in one subtree.
  std::vector<std::string> vocab = test_vocab();
  for (const char* s : {"ab cd", "x\x7F", "a\"b", "a\\n", "\xC3\xA9t\xC3", "caf\xC3\xA9",
                        "\t", "a\xFF", "\xC3\xA9\xA9", "a\xE2\x82\xAC", "ab\n", "a b c",
                        "\xF0\x9F\x98\x80!", "\xEF\xBF\xBF\xF0", "b\xED\xA0\x80"})
    vocab.push_back(s);
  TokenTrie trie(vocab);
  const std::size_t words = (vocab.size() + 31) / 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = compile_grammar(c.grammar, "root");
    for (const std::string& prefix : c.prefixes) {
      SCOPED_TRACE("after: " + prefix);
      Matcher m(g);
      ASSERT_TRUE(m.accept(prefix));
      const std::vector<std::int32_t> want = brute_force(vocab, m);

      std::vector<std::int32_t> got{-7};  // appended to, not cleared
      trie.allowed(m, got);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), -7);
      got.erase(got.begin());
      EXPECT_EQ(got, want);

      std::vector<std::uint32_t> mask(words, 0xFFFFFFFFu);
      trie.allowed_mask(m, mask.data(), words);
      std::vector<std::uint32_t> want_mask(words, 0);
      for (std::int32_t id : want) want_mask[id / 32] |= 1u << (id % 32);
      EXPECT_EQ(mask, want_mask);
    }
  }
}

TEST(TokenTrie, PrefixesAllowedLongerRefused) {
  TokenTrie trie({"a", "ab", "abc", "b", "", "ab"});
  Matcher m(compile_grammar("root ::= \"ab\"\n", "root"));
  std::vector<std::int32_t> got;
  trie.allowed(m, got);
  EXPECT_EQ(got, (std::vector<std::int32_t>{0, 1, 5}));
}

TEST(TokenTrie, MaskCoversOnlyTheGivenWords) {
  std::vector<std::string> vocab(70, "a");
  vocab[3] = "b";
  TokenTrie trie(vocab);
  Matcher m(compile_grammar("root ::= \"a\"\n", "root"));

  std::uint32_t mask[3] = {0, 0, 0xFFFFFFFFu};
  trie.allowed_mask(m, mask, 2);
  EXPECT_EQ(mask[0], 0xFFFFFFFFu & ~(1u << 3));
  EXPECT_EQ(mask[1], 0xFFFFFFFFu);
  EXPECT_EQ(mask[2], 0xFFFFFFFFu);  // beyond the word count: untouched

  std::uint32_t one[2] = {0, 0xABCDu};
  trie.allowed_mask(m, one, 1);
  EXPECT_EQ(one[0], 0xFFFFFFFFu & ~(1u << 3));
  EXPECT_EQ(one[1], 0xABCDu);  // ids 32..69 have no word and set no bit
}

TEST(TokenTrie, NothingWithoutGrammarOrAfterTheEnd) {
  TokenTrie trie(test_vocab());
  std::vector<std::int32_t> got;
  std::uint32_t mask[4] = {1, 2, 3, 4};
  trie.allowed(Matcher(), got);
  trie.allowed_mask(Matcher(), mask, 4);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(mask[0] | mask[1] | mask[2] | mask[3], 0u);

  Matcher done(compile_grammar("root ::= \"ab\"\n", "root"));
  ASSERT_TRUE(done.accept("ab"));
  ASSERT_EQ(done.stacks.size(), 1u);  // only the empty stack
  trie.allowed(done, got);
  EXPECT_TRUE(got.empty());

  TokenTrie empty(std::vector<std::string>{"", ""});
  Matcher fresh(compile_grammar("root ::= [^]*\n", "root"));
  empty.allowed(fresh, got);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace kelvo::gbnf
