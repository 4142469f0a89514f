#include "engine/base/gbnf_matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::gbnf {
namespace {

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A whole sentence: the text is taken and nothing more is needed.
bool matches_whole(const std::shared_ptr<const Grammar>& g, std::string_view text) {
  Matcher m(g);
  return m.accept(text) && m.complete();
}

// The same text fed one byte at a time.
bool matches_bytewise(const std::shared_ptr<const Grammar>& g, std::string_view text) {
  Matcher m(g);
  for (char c : text)
    if (!m.accept(std::string_view(&c, 1))) return false;
  return m.complete();
}

struct GrammarCase {
  const char* name;
  const char* grammar;
  std::vector<std::string> pass;
  std::vector<std::string> fail;
};

const char* const kJsonish =
    "root   ::= value\n"
    "value  ::= array | number | string\n"
    "array  ::= \"[\" ws ( value ( ws \",\" ws value )* )? ws \"]\"\n"
    "number ::= \"-\"? [0-9]+ (\".\" [0-9]+)?\n"
    "string ::= \"\\\"\" [^\"\\\\]* \"\\\"\"\n"
    "ws     ::= [ \\t\\n]*\n";

TEST(GbnfMatcher, SentencesMatchOrNot) {
  const GrammarCase cases[] = {
      {"literal", "root ::= \"abc\"\n", {"abc"}, {"", "ab", "abcd", "abd", "ABC"}},
      {"alternative or empty", "root ::= \"a\" | \"\"\n", {"", "a"}, {"aa", "b"}},
      {"empty root", "root ::=\n", {""}, {"a", " "}},
      {"bounded repeat", "root ::= \"a\"{2,3}\n", {"aa", "aaa"}, {"", "a", "aaaa"}},
      {"at least", "root ::= \"a\"{2,}\n", {"aa", "aaaaaaa"}, {"", "a", "aab"}},
      {"zero repeats", "root ::= \"x\" \"a\"{0} \"y\"\n", {"xy"}, {"xay", "x"}},
      {"literal repeated whole", "root ::= \"ab\"*\n", {"", "ab", "abab"}, {"a", "aba", "b", "ba"}},
      {"stacked operators", "root ::= x**\nx ::= \"x\"\n", {"", "x", "xxx"}, {"y"}},
      {"optional of a repeat", "root ::= (\"ab\"{2})? \"c\"\n", {"c", "ababc"}, {"abc", "abababc"}},
      {"class plus", "root ::= [a-z0-9_]+\n", {"abc_9", "z"}, {"", "ABC", "a-b"}},
      {"negated class", "root ::= [^\"\\\\]*\n", {"", "abc", "\xC3\xA9"}, {"a\"", "\\"}},
      {"any code point",
       "root ::= .{3}\n",
       {"abc", "\xCE\xB1\xCE\xB2\xCE\xB3", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
       {"ab", "abcd"}},
      {"greek letters",
       "root ::= [\xCE\xB1-\xCF\x89]+\n",
       {"\xCE\xB1\xCE\xB2\xCF\x89"},
       {"a", "\xCE\x91", "\xCE\xB1\xCE"}},
      {"empty class", "root ::= []\n", {}, {"", "a", "\xC3\xA9"}},
      {"any single", "root ::= [^]\n", {"x", "\xF4\x8F\xBF\xBF"}, {"", "xy"}},
      {"escapes",
       "root ::= \"\\x41\\u00e9\\U0001F600\\t\\n\\r\\\"\\\\\\[\\]\"\n",
       {"A\xC3\xA9\xF0\x9F\x98\x80\t\n\r\"\\[]"},
       {"A"}},
      {"right recursion", "root ::= \"x\" root | \"\"\n", {"", "x", "xxxx"}, {"y", "xy"}},
      {"nullable repeat", "root ::= \"a\" (\"b\"?)*\n", {"a", "ab", "abbb"}, {"", "b", "abc"}},
      {"repeat of alternatives",
       "root ::= (\"ab\" | \"a\"){2}\n",
       {"aa", "aab", "aba", "abab"},
       {"a", "ab", "aaa", "b"}},
      {"nested bounded repeats",
       "root ::= (\"a\"{1,3}){1,3}\n",
       {"a", "aaaa", repeated("a", 9)},
       {"", repeated("a", 10)}},
      {"long bounded repeat",
       "root ::= \"a\"{0,1000}\n",
       {"", "a", repeated("a", 1000)},
       {repeated("a", 1001), "b"}},
      // Found by fuzzing: every byte of such text can open or close a nested
      // repeat, so one step reaches the same stack from many; the matcher
      // expands each such stack once per step.
      {"ambiguous nested repeats",
       "root ::= [^\"\\\\] root*\n",
       {"l", "lo", repeated("l\r$", 40)},
       {"", "\"", repeated("l", 100) + "\\"}},
      // Found by fuzzing: repetitions of `root*` may all be empty, so the
      // minimum of two is no constraint; counting towards it made a new stack
      // per nesting level and empty repetition (seconds per byte).
      {"nested repeat of a nullable rule with a minimum",
       "root ::= [^\"\\\\]root *{2,}\n",
       {"l", "l\r\r\r$\r\r", repeated("l\r$", 20)},
       {"", "\"", repeated("l\r", 10) + "\xAF"}},
      {"bounded repeat of a nullable rule",
       "root ::= (\"a\"?){2,3}\n",
       {"", "a", "aa", "aaa"},
       {"aaaa", "b"}},
      {"multi-line alternatives",
       "root ::= \"a\" | # first\n  \"b\" |\n  ( \"c\"\n    \"d\" )\n",
       {"a", "b", "cd"},
       {"c", "ab"}},
      {"json-like",
       kJsonish,
       {"42", "-1.5", "[]", "[ ]", "[1, -2, [3, \"x\"]]", "\"\"", "[\"a u\"]"},
       {"[1,]", "[", "--1", "[1 2]", "1.", "\"a\"\"", "[\"a\\\"]"}},
  };
  for (const GrammarCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = compile_grammar(c.grammar, "root");
    for (const std::string& s : c.pass) {
      SCOPED_TRACE("must match: " + s);
      EXPECT_TRUE(matches_whole(g, s));
      EXPECT_TRUE(matches_bytewise(g, s));
    }
    for (const std::string& s : c.fail) {
      SCOPED_TRACE("must not match: " + s);
      EXPECT_FALSE(matches_whole(g, s));
      EXPECT_FALSE(matches_bytewise(g, s));
    }
  }
}

TEST(GbnfMatcher, CompleteAndContinue) {
  // A refused row accepts all but the last byte first, then checks that the
  // last byte is refused and leaves the state alone; the flags are read after
  // what was accepted.
  struct Case {
    const char* name;
    const char* grammar;
    std::string text;
    bool accepted, complete, can_continue, pending;
  };
  const Case cases[] = {
      {"fresh optional", "root ::= \"a\" | \"\"\n", "", true, true, true, false},
      {"optional taken", "root ::= \"a\" | \"\"\n", "a", true, true, false, false},
      {"second a refused", "root ::= \"a\" | \"\"\n", "aa", false, true, false, false},
      {"two of three", "root ::= \"a\"{2,3}\n", "aa", true, true, true, false},
      {"three of three", "root ::= \"a\"{2,3}\n", "aaa", true, true, false, false},
      {"four refused", "root ::= \"a\"{2,3}\n", "aaaa", false, true, false, false},
      {"half a beta", "root ::= [\xCE\xB1-\xCF\x89]+\n", "\xCE", true, false, true, true},
      {"whole beta", "root ::= [\xCE\xB1-\xCF\x89]+\n", "\xCE\xB2", true, true, true, false},
      {"emoji lead refused", "root ::= [\xCE\xB1-\xCF\x89]+\n", "\xF0", false, false, true, false},
      {"two-byte lead outside", "root ::= [\xCE\xB1-\xCF\x89]+\n", "\xC3", false, false, true,
       false},
      {"three of four emoji bytes", "root ::= .\n", "\xF0\x9F\x98", true, false, true, true},
      {"C0 refused", "root ::= [^]*\n", "\xC0", false, true, true, false},
      {"F5 refused", "root ::= [^]*\n", "\xF5", false, true, true, false},
      {"stray continuation", "root ::= [^]*\n", "\x80", false, true, true, false},
      {"bad second byte", "root ::= [^]*\n", "\xE0\x80", false, false, true, true},
      {"nullable repeat ends", "root ::= \"a\" (\"b\"?)*\n", "a", true, true, true, false},
      {"empty class", "root ::= []\n", "", true, false, true, false},
      {"empty class refuses", "root ::= []\n", "a", false, false, true, false},
      {"empty root", "root ::=\n", "", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Matcher m(compile_grammar(c.grammar, "root"));
    const StackSet fresh = m.stacks;
    EXPECT_EQ(m.accepts(c.text), c.accepted);
    EXPECT_EQ(m.stacks, fresh);  // accepts changes nothing
    std::string prefix = c.text;
    if (!c.accepted) prefix.pop_back();
    ASSERT_TRUE(m.accept(prefix));
    if (!c.accepted) {
      const StackSet stacks = m.stacks;
      const Partial partial = m.partial;
      EXPECT_FALSE(m.accept(c.text.substr(prefix.size())));
      EXPECT_EQ(m.stacks, stacks);
      EXPECT_EQ(m.partial, partial);
    }
    EXPECT_EQ(m.complete(), c.complete);
    EXPECT_EQ(m.can_continue(), c.can_continue);
    EXPECT_EQ(m.partial.need > 0, c.pending);
  }
}

TEST(GbnfMatcher, WithoutGrammarRefusesEverything) {
  Matcher m;
  EXPECT_FALSE(m.accept(""));
  EXPECT_FALSE(m.accepts("a"));
  EXPECT_FALSE(m.complete());
  EXPECT_FALSE(m.can_continue());
  Matcher real(compile_grammar("root ::= \"a\"\n", "root"));
  Matcher moved(std::move(real));
  EXPECT_TRUE(moved.accepts("a"));
}

// Domination pruning keeps the stack set small however many bounded
// repetitions have been taken.
TEST(GbnfMatcher, BoundedRepeatsStaySmall) {
  // After n letters the count may be anything from n/2 to n; only the lowest
  // survives, since it leaves the most repetitions open.
  auto g = compile_grammar("root ::= (\"a\" | \"aa\"){0,1000}\n", "root");
  Matcher m(g);
  std::size_t most = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(m.accept("a"));
    most = std::max(most, m.stacks.size());
  }
  EXPECT_LE(most, 4u);
  EXPECT_TRUE(m.complete());
  EXPECT_TRUE(m.accepts(repeated("a", 1000)));
  EXPECT_FALSE(m.accepts(repeated("a", 1001)));
  EXPECT_TRUE(matches_whole(g, repeated("a", 2000)));
  EXPECT_FALSE(matches_whole(g, repeated("a", 2001)));
}

// A grammar whose parses of the text multiply with every code point is
// refused with a message once one step would work more than the limit, long
// before it takes noticeable time; the matcher keeps its state and stays
// usable. Here every "a" doubles the ways the text so far can nest.
TEST(GbnfMatcher, AmbiguousInputStopsAtTheWorkLimit) {
  auto g = compile_grammar("root ::= \"a\" (root? root?)*\n", "root");
  Matcher m(g);
  ASSERT_TRUE(m.accept("aaaa"));
  std::size_t taken = 4;
  bool threw = false;
  for (; taken < 64 && !threw; ++taken) {
    const StackSet before = m.stacks;
    try {
      ASSERT_TRUE(m.accept("a"));
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kMsgExpandWork);
      EXPECT_EQ(m.stacks, before);
      threw = true;
    }
  }
  ASSERT_TRUE(threw);
  EXPECT_GT(taken, 8u);
  EXPECT_TRUE(m.complete());
  EXPECT_TRUE(m.can_continue());
  EXPECT_FALSE(m.accept("b"));
}

// Text that piles up empty-matching continuations is refused with a message
// once one expansion would descend past the limit; the matcher keeps the state
// it had before the refused call and stays usable. Each "(" leaves fifty
// empty-matching `e` behind, so the limit is reached after about two hundred.
TEST(GbnfMatcher, DeepInputStopsAtTheExpansionLimit) {
  auto g =
      compile_grammar("root ::= \"(\" root" + repeated(" e", 50) + " | \"\"\ne ::= \"\"\n", "root");
  Matcher m(g);
  ASSERT_TRUE(m.accept(repeated("(", 100)));
  EXPECT_TRUE(m.complete());

  std::size_t taken = 100;
  bool threw = false;
  for (; taken < 100000 && !threw; ++taken) {
    const StackSet before = m.stacks;
    try {
      m.accept("(");
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), kMsgExpandDepth);
      EXPECT_EQ(m.stacks, before);
      threw = true;
    }
  }
  ASSERT_TRUE(threw);
  EXPECT_LE(taken, kMaxExpandDepth / 50 + 1);
  EXPECT_TRUE(m.complete());
  EXPECT_TRUE(m.can_continue());
}

}  // namespace
}  // namespace kelvo::gbnf
