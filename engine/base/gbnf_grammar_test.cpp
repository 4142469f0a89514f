/*
 * Pins down the grammar compiler from both sides: the exact message for a refused text and the
 * tables built for an accepted one. Refusals go through `error_of`, which turns the exception into
 * a string, so that a table row can hold text, root and expected message. The structural tests
 * compile directly and follow indices from a rule to its sequences and on to their elements. The
 * nesting test also feeds text to a `Matcher`, to show that a grammar at the group limit still
 * matches.
 */
#include "engine/base/gbnf_grammar.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/gbnf_matcher.h"

namespace kelvo::gbnf {
namespace {

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// The message of the exception compile_grammar throws, or "" when it compiles.
std::string error_of(std::string_view text, std::string_view root = "root") {
  // Only `std::invalid_argument` becomes a string; any other exception leaves this function and
  // fails the calling test.
  try {
    compile_grammar(text, root);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// `n` counts pieces, not bytes or characters; 0 gives an empty string.
std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Messages are compared whole, so wording, offset and quoted excerpt are all fixed here. Offsets
// are zero-based and count bytes: in `root ::= "a" )` the atom `"a"` takes bytes 9 to 11 and a
// space byte 12, hence the `)` at byte 13. At the end of the text the offset equals the length and
// the excerpt is empty.
TEST(GbnfParser, ErrorMessages) {
  struct Case {
    const char* name;
    std::string text;
    std::string root;
    std::string message;
  };
  // One character in two bytes. The excerpt limit counts characters: `)` and 23 of these make 24
  // characters but 47 bytes, while a limit of 24 bytes would split the twelfth one.
  const std::string e_acute = "\xC3\xA9";
  // Malformed UTF-8 is reported at the byte that breaks the sequence: with the quote at byte 9, a
  // stray 80 fails at 10, E0 80 at 11 (E0 needs A0 or above next) and E2 82 `(` at 12. Short and
  // bad hex escapes are reported at their backslash instead. Left recursion means reaching the
  // same rule before any input is consumed: in `a ::= b a` with an optional `b`, `b` may match
  // nothing, so `a` begins with itself.
  const Case cases[] = {
      {"empty text", "", "root", "Grammar has no rule named root"},
      {"only comments", "# nothing\n  # here\n", "root", "Grammar has no rule named root"},
      {"root missing", "a ::= \"x\"\n", "root", "Grammar has no rule named root"},
      {"no assign at end", "root", "root", "Grammar expects ::= at byte 4: \"\""},
      {"line break before assign", "root # c\n::= \"a\"\n", "root",
       "Grammar expects ::= at byte 8: \"\n::= \"a\"\n\""},
      {"continuation line starts with bar", "root ::= \"a\"\n| \"b\"\n", "root",
       "Grammar expects a rule name at byte 13: \"| \"b\"\n\""},
      {"junk after rule", "root ::= \"a\" )", "root",
       "Grammar expects the end of a rule at byte 13: \")\""},
      {"position shows 24 whole characters", "root ::= \"a\" )" + repeated(e_acute, 30), "root",
       "Grammar expects the end of a rule at byte 13: \")" + repeated(e_acute, 23) + "\""},
      {"defined twice", "a ::= \"x\"\na ::= \"y\"\n", "a", "Grammar defines a twice"},
      {"unterminated string", "root ::= \"abc", "root", "Grammar has an unterminated string"},
      {"unterminated class", "root ::= [a-z", "root",
       "Grammar has an unterminated character class"},
      {"class opener last", "root ::= [", "root", "Grammar has an unterminated character class"},
      {"negated class opener last", "root ::= [^", "root",
       "Grammar has an unterminated character class"},
      {"range cut by the end", "root ::= [a-", "root", "Grammar ends inside a string or class"},
      {"unclosed group", "root ::= (\"a\"", "root", "Grammar expects ) at byte 13: \"\""},
      {"unclosed group at line end", "root ::= (\"a\" ]\n", "root",
       "Grammar expects ) at byte 14: \"]\n\""},
      {"brace not closed", "root ::= \"a\"{2,3", "root", "Grammar expects } at byte 16: \"\""},
      {"brace count then end", "root ::= \"a\"{2", "root",
       "Grammar expects , or } at byte 14: \"\""},
      {"brace count then junk", "root ::= \"a\"{2 x}", "root",
       "Grammar expects , or } at byte 15: \"x}\""},
      {"max below min", "root ::= \"a\"{3,2}", "root",
       "Grammar repeats at least 3 and at most 2 times"},
      {"star with no atom", "root ::= *", "root", "Grammar repeats nothing at byte 10: \"\""},
      {"braces with no atom", "root ::= {2}\n", "root",
       "Grammar repeats nothing at byte 12: \"\n\""},
      {"operator after bar", "root ::= \"a\" | +", "root",
       "Grammar repeats nothing at byte 16: \"\""},
      {"no number", "root ::= \"a\"{}", "root", "Grammar expects a number at byte 13: \"}\""},
      {"no number after comma", "root ::= \"a\"{2,", "root",
       "Grammar expects a number at byte 15: \"\""},
      {"ten digits", "root ::= \"a\"{1234567890}", "root",
       "Grammar has a repetition count out of range"},
      {"stray continuation byte", "root ::= \"\x80\"", "root",
       "Grammar is not valid UTF-8 at byte 10"},
      {"lead byte C0", "root ::= [\xC0\x80]", "root", "Grammar is not valid UTF-8 at byte 10"},
      {"lead byte F5", "root ::= \"\xF5\x80\x80\x80\"", "root",
       "Grammar is not valid UTF-8 at byte 10"},
      {"cut off by the end", "root ::= \"\xC3", "root", "Grammar is not valid UTF-8 at byte 11"},
      {"overlong E0", "root ::= \"\xE0\x80\x80\"", "root", "Grammar is not valid UTF-8 at byte 11"},
      {"surrogate", "root ::= \"\xED\xA0\x80\"", "root", "Grammar is not valid UTF-8 at byte 11"},
      {"above U+10FFFF", "root ::= \"\xF4\x90\x80\x80\"", "root",
       "Grammar is not valid UTF-8 at byte 11"},
      {"bad third byte", "root ::= \"\xE2\x82(\"", "root", "Grammar is not valid UTF-8 at byte 12"},
      {"backslash last", "root ::= \"\\", "root", "Grammar ends inside an escape"},
      {"unknown escape", "root ::= \"\\q\"", "root",
       "Grammar has an unknown escape at byte 10: \"\\q\"\""},
      {"no escape for dash", "root ::= [a\\-z]", "root",
       "Grammar has an unknown escape at byte 11: \"\\-z]\""},
      {"short hex escape", "root ::= \"\\x4", "root", "Grammar has a short escape at byte 10"},
      {"short unicode escape", "root ::= [\\u12]", "root", "Grammar has a short escape at byte 10"},
      {"bad hex escape", "root ::= \"\\x4g\"", "root", "Grammar has a bad hex escape at byte 10"},
      {"undefined rule", "root ::= foo\n", "root", "Grammar refers to an undefined rule: foo"},
      {"first undefined in rule order", "root ::= y x\n", "root",
       "Grammar refers to an undefined rule: y"},
      {"root check before undefined check", "a ::= b\n", "root", "Grammar has no rule named root"},
      {"direct left recursion", "a ::= a \"x\"\n", "a", "Grammar is left-recursive"},
      {"through a nullable prefix", "a ::= b a\nb ::= \"x\"?\n", "a", "Grammar is left-recursive"},
      {"through a repeat", "a ::= (a)*\n", "a", "Grammar is left-recursive"},
      {"indirect", "a ::= b \"x\"\nb ::= c\nc ::= a | \"y\"\n", "a", "Grammar is left-recursive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.text, c.root), c.message);
  }
}

// Checks compilation only; no text is matched. A line break after a bar, or inside an open group,
// continues the rule, whereas the same break before a bar ends it and is an error in the table
// above.
TEST(GbnfParser, AcceptedForms) {
  const char* const texts[] = {
      "root ::=",                           // matches only the empty text
      "root ::= \"a\" |",                   // "a" or the empty text
      "root ::= \"a\" |\n\"b\"\n",          // continuation after a bar
      "root ::= x**\nx ::= \"x\"\n",        // operators stack
      "root ::= \"x\"{2,}\n",               // unbounded maximum
      "root ::= \"x\"{ 2 , 3 }\n",          // spaces inside braces
      "root ::= (\"x\"{\n2\n,\n3\n})\n",    // line breaks inside braces, in a group
      "root ::= 123-x\n123-x ::= \"a\"\n",  // a name may start with a digit
      "root ::= \"x\" root | \"\"\n",       // right recursion
      "\n\n  # lead\nroot\t::= \"a\" # trailing\n\n",
      "root ::= ( \"a\"\n  | \"b\"\n  # comment inside\n)\n",
      "root ::= \"a\"{0} \"b\"{0,0}\n",
      "root ::= [\\x00-\\U0010FFFF] \"\\u00e9\\U0001F600\"\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of(text), "");
  }
}

// Ranges come out sorted, with overlapping and adjacent ones merged, whatever order the class
// lists them in. Negation is taken within 0 to `kMaxCodePoint`, so excluding a larger value
// removes nothing, yet a plain class keeps values above that limit. A reversed range adds nothing,
// and an empty list is a valid class that matches no character.
TEST(GbnfParser, ClassesAreNormalised) {
  struct Case {
    const char* text;
    Ranges ranges;  // of the only class
  };
  // The row of four escapes shows merging: `[`, `\` and `]` are the neighbours 0x5B, 0x5C and
  // 0x5D, so they become one range, and only `"` stays apart.
  const Case cases[] = {
      {"root ::= [a-]\n", {{'-', '-'}, {'a', 'a'}}},
      {"root ::= [-a]\n", {{'-', '-'}, {'a', 'a'}}},
      {"root ::= [z-a]\n", {}},
      {"root ::= []\n", {}},
      {"root ::= [^]\n", {{0, kMaxCodePoint}}},
      {"root ::= .\n", {{0, kMaxCodePoint}}},
      {"root ::= [a-cb-ex]\n", {{'a', 'e'}, {'x', 'x'}}},
      {"root ::= [a-bc-d]\n", {{'a', 'd'}}},  // adjacent ranges merge
      {"root ::= [^a-z]\n", {{0, 'a' - 1}, {'z' + 1, kMaxCodePoint}}},
      {"root ::= [^\\x00-\\U0010FFFF]\n", {}},
      {"root ::= [^\\U00110000]\n", {{0, kMaxCodePoint}}},
      {"root ::= [\\]\\[\\\\\\\"]\n", {{'"', '"'}, {'[', ']'}}},
      {"root ::= \"\\x41\"\n", {{'A', 'A'}}},
      {"root ::= [\xCE\xB1-\xCF\x89]\n", {{0x3B1, 0x3C9}}},  // α-ω
      {"root ::= [\\xFF-\\UFFFFFFFF\\x00]\n", {{0, 0}, {0xFF, 0xFFFFFFFF}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto g = compile_grammar(c.text, "root");
    // Must stop the test on failure, because the next line indexes element 0.
    ASSERT_EQ(g->classes.size(), 1u);
    EXPECT_EQ(g->classes[0].ranges, c.ranges);
  }
}

TEST(GbnfParser, CompiledStructure) {
  using E = Grammar::Elem;
  auto same = [](const E& a, const E& b) {
    return a.kind == b.kind && a.index == b.index && a.min == b.min && a.max == b.max;
  };

  // A literal under an operator is repeated whole, through an anonymous rule.
  auto g = compile_grammar("root ::= \"ab\"*\n", "root");
  // `root` is an index into `rules`, a rule lists indices into `seqs`, and a sequence holds the
  // elements; a repeat's `index` leads back into `rules`.
  ASSERT_EQ(g->rules[g->root].size(), 1u);
  const auto& top = g->seqs[g->rules[g->root][0]];
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].kind, Grammar::kRepeat);
  EXPECT_EQ(top[0].min, 0u);
  EXPECT_EQ(top[0].max, kUnbounded);
  const auto& inner = g->rules[top[0].index];
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_EQ(g->seqs[inner[0]].size(), 2u);

  // A single rule element is repeated directly; a repeat of a repeat wraps.
  g = compile_grammar("root ::= x{2,5}?\nx ::= \"x\"\n", "root");
  // `g` now holds another grammar, so `top` and `inner`, which refer into the previous one, must
  // not be used from here on.
  const auto& outer = g->seqs[g->rules[g->root][0]];
  ASSERT_EQ(outer.size(), 1u);
  // The index is compared with itself on purpose: the number given to the anonymous rule is left
  // open, and only kind, minimum and maximum are checked.
  EXPECT_TRUE(same(outer[0], E{Grammar::kRepeat, outer[0].index, 0, 1}));
  const auto& wrapped = g->seqs[g->rules[outer[0].index][0]];
  ASSERT_EQ(wrapped.size(), 1u);
  EXPECT_EQ(wrapped[0].min, 2u);
  EXPECT_EQ(wrapped[0].max, 5u);
  EXPECT_EQ(g->rules[wrapped[0].index].size(), 1u);  // the rule x itself

  // Empty alternatives are empty sequences; `""` is an atom without elements.
  g = compile_grammar("root ::= \"a\" |", "root");
  ASSERT_EQ(g->rules[g->root].size(), 2u);
  EXPECT_TRUE(g->seqs[g->rules[g->root][1]].empty());
  EXPECT_FALSE(g->nullable_repeat);
  g = compile_grammar("root ::= \"\"*\n", "root");
  // The flag is about the repeated rule being able to match the empty text, not about the repeat
  // itself: `"b"*` can match nothing but leaves it false, since every repetition consumes a `b`.
  EXPECT_TRUE(g->nullable_repeat);
  g = compile_grammar("root ::= \"a\" (\"b\"?)*\n", "root");
  EXPECT_TRUE(g->nullable_repeat);
  g = compile_grammar("root ::= \"a\" \"b\"*\n", "root");
  EXPECT_FALSE(g->nullable_repeat);

  // A repeat of a rule that matches the empty text needs no repetitions: its
  // minimum is stored as 0, its maximum kept.
  g = compile_grammar("root ::= (\"b\"?){2,5} \"a\"{2,5}\n", "root");
  const auto& pair = g->seqs[g->rules[g->root][0]];
  ASSERT_EQ(pair.size(), 2u);
  // Lowering the minimum changes no accepted text, because missing repetitions can each match
  // nothing. `"a"` always consumes, so its 2 has to stay.
  EXPECT_EQ(pair[0].min, 0u);
  EXPECT_EQ(pair[0].max, 5u);
  EXPECT_EQ(pair[1].min, 2u);
  EXPECT_EQ(pair[1].max, 5u);
}

TEST(GbnfParser, BoundsCutCodePointsIntoIntervals) {
  auto g = compile_grammar("root ::= [a-c] [b-d] [^\\U0010FFFF] [\\U00200000]\n", "root");
  // A range contributes its first code point and the one after its last: `[a-c]` gives `a` and
  // `d`, `[b-d]` gives `b` and `e`. The class at 0x200000, beyond `kMaxCodePoint`, contributes
  // only its start.
  const std::vector<std::uint32_t> want{0, 'a', 'b', 'd', 'e', kMaxCodePoint, 0x200000};
  EXPECT_EQ(g->bounds, want);
  struct Case {
    std::uint32_t cp, interval;
  };
  // Interval i starts at `bounds[i]` and runs up to the next bound, so `c` shares interval 2 with
  // `b`: no class here tells them apart.
  const Case cases[] = {{0, 0},   {'a' - 1, 0}, {'a', 1},      {'b', 2},          {'c', 2},
                        {'d', 3}, {'e', 4},     {0x10FFFE, 4}, {kMaxCodePoint, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(g->interval_of(c.cp), c.interval);
  }
}

// Deep nesting is refused with a message, never by exhausting the call stack.
TEST(GbnfParser, NestingLimits) {
  // Has to stay above `kMaxGroupDepth`, or the refusal below is no longer reached.
  const std::size_t far = 100000;
  const std::size_t rules = 20000;  // far beyond the chain limit, yet quick to parse

  std::string groups = "root ::= " + repeated("(", far) + "\"a\"" + repeated(")", far) + "\n";
  // `root ::= ` fills bytes 0 to 8, so the allowed parentheses start at byte 9 and end just before
  // this offset.
  const std::size_t bad = 9 + kMaxGroupDepth;  // the first '(' beyond the limit
  EXPECT_EQ(error_of(groups), "Grammar nests groups more than " + std::to_string(kMaxGroupDepth) +
                                  " deep at byte " + std::to_string(bad) + ": \"" +
                                  repeated("(", 24) + "\"");

  // Builds `r0 ::= r1`, `r1 ::= r2` and so on; no rule but the last consumes anything, so the
  // beginning of `r0` depends on the whole chain.
  std::string chain;
  for (std::size_t i = 0; i < rules; ++i)
    chain.append("r").append(std::to_string(i)).append(" ::= r").append(std::to_string(i + 1)).append("\n");
  chain += "r" + std::to_string(rules) + " ::= \"x\"\n";
  EXPECT_EQ(error_of(chain, "r0"), "Grammar chains more than " + std::to_string(kMaxRuleChain) +
                                       " rules that each begin with the next");

  // The same chain behind a consumed character is fine at any length.
  std::string tail;
  for (std::size_t i = 0; i < rules; ++i)
    tail.append("r").append(std::to_string(i)).append(" ::= \"a\" r").append(std::to_string(i + 1)).append("\n");
  tail += "r" + std::to_string(rules) + " ::= \"x\"\n";
  EXPECT_EQ(error_of(tail, "r0"), "");

  // An expansion that must unfold many counts of an empty-matching repeat.
  EXPECT_EQ(error_of("root ::= (\"a\"?){0,100000}\n"), kMsgExpandDepth);
  // Ties the fixed message to the constant: changing the limit fails here until the text follows.
  EXPECT_EQ(std::string(kMsgExpandDepth),
            "Grammar expands more than " + std::to_string(kMaxExpandDepth) + " levels deep");
  // Each count can be passed without input and leaves a different stack, so the `Seen` set does
  // not cut the descent; a hundred counts still fit under the limit.
  EXPECT_EQ(error_of("root ::= (\"a\"?){0,100}\n"), "");

  // Nesting just inside the limits compiles and matches.
  const std::size_t deep = kMaxGroupDepth;
  // With a depth of 2 this would read `root ::= ("x" | ("x" | "a")) "b"?`. Whatever the depth, the
  // texts are `x` or `a`, then an optional `b`; `a` is reached only through the innermost group.
  std::string inside =
      "root ::= " + repeated("(\"x\" | ", deep) + "\"a\"" + repeated(")", deep) + " \"b\"?\n";
  auto g = compile_grammar(inside, "root");
  for (const char* text : {"a", "ab", "x", "xb"}) {
    SCOPED_TRACE(text);
    // A fresh matcher for each text, since `accept` continues from what was fed before.
    Matcher m(g);
    EXPECT_TRUE(m.accept(text));
    EXPECT_TRUE(m.complete());
  }
  Matcher m(g);
  // After `x` only `b` or the end may follow, so the `a` makes the whole call fail.
  EXPECT_FALSE(m.accept("xa"));
}

}  // namespace
}  // namespace kelvo::gbnf
