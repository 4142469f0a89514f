// part_join_test.cpp: cleaning and joining of the writers' texts.
#include "engine/runtime/prompts/part_join.h"

#include <gtest/gtest.h>

namespace kelvo::runtime::grammar {
namespace {

// Indentation survives because the cut falls after the last line feed of the blank run, not at the
// first visible character. In "\n\n    x = 1\n\n" the scan stops on x at offset 6, but the start
// was last moved to 2, so the four spaces stay. An all-blank input such as " \n\r\n\t" reaches the
// end of the scan and gives an empty string.
TEST(TrimBlankLines, KeepsTheFirstLinesIndentation) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"\n\n    x = 1\n\n", "    x = 1"},
      {"  a", "  a"},
      {" \t\n  a\n  b \n\t", "  a\n  b"},
      {" \n\r\n\t", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim_blank_lines(c.in), c.want);
  }
}

// The opening line is removed before the closing one is judged, and the last two rows depend on
// that order. In the "```md" row the rest still holds a "```bash" block that its own "```" closes,
// so no block is open at the final mark and that mark goes. In the "Run:" row the first line is no
// fence, the bash block is still open at the last line, and its mark stays.
TEST(Unfence, TakesOffOnlyTheWrappingFenceLines) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"fence with a language, one line, fence", "```python\nx = 1\n```", "x = 1"},
      {"a fence mark alone", "```", ""},
      {"a fence with a language alone", "```python", ""},
      {"code, a line feed, a fence", "x = 1\n```", "x = 1"},
      {"no fences: leading blank lines and trailing space go", "\n\n  x = 1\n  y = 2  \n\n",
       "  x = 1\n  y = 2"},
      {"blank lines inside the fence go", "\n```js\n\n  let a;\n\n```\n", "  let a;"},
      {"a longer fence and an indented close", "````\nf()\n  ````  ", "f()"},
      {"an unterminated block while streaming", "```python\ndef f():\n    return 1\n",
       "def f():\n    return 1"},
      // Code on the fence's line is never lost.
      {"code directly before a closing mark", "x = 1```", "x = 1```"},
      {"the last line is kept whole", "a = 1\nb = 2```", "a = 1\nb = 2```"},
      {"inline code on the first line is no fence", "```x``` + 1\ny", "```x``` + 1\ny"},
      {"fences inside the text stay", "```md\n# T\n```bash\nls\n```\nmore\n```",
       "# T\n```bash\nls\n```\nmore"},
      {"a closing fence that closes an inner block stays", "Run:\n```bash\nls\n```",
       "Run:\n```bash\nls\n```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unfence(c.in), c.want);
  }
}

TEST(JoinParts, JoinsProseAndWrapsCode) {
  // No form is set here, so the prose rows need a default form other than "code".
  Outline prose;
  Outline python;
  python.form = "code";
  python.lang = "python";
  // The language is left at its default, which must be empty for the expected blocks to open with
  // a plain "```" line.
  Outline bare;
  bare.form = "code";
  struct Case {
    const char* name;
    const Outline* outline;
    std::vector<std::string> texts;
    std::string want;
  };
  // The outer fence has max(3, longest inner run + 1) backquotes: a kept "```bash" block gives 4,
  // the run of five gives 6, and "``b``" gives 3. In the "nothing kept" row each text unfences to
  // an empty string, so the join returns before a fence is built.
  const Case cases[] = {
      {"prose: trimmed, empty texts skipped", &prose, {"  a  ", "", "b\n"}, "a\n\nb"},
      {"prose: nothing kept", &prose, {" ", "\n"}, ""},
      {"prose: fences are left alone", &prose, {"```\nx\n```"}, "```\nx\n```"},
      {"code: one block with the language", &python, {"```python\nx = 1\n```", "y = 2"},
       "```python\nx = 1\ny = 2\n```"},
      {"code: an empty language", &bare, {"a()", "\n\nb()\n"}, "```\na()\nb()\n```"},
      {"code: nothing kept gives no fence", &python, {"", "```", "```python\n\n```"}, ""},
      {"code: no texts", &python, {}, ""},
      {"code: more texts than parts, in order", &bare, {"1", "2", "3", "4"},
       "```\n1\n2\n3\n4\n```"},
      // The outer fence outruns every backquote run inside.
      {"code: kept fences get a longer outer fence", &bare,
       {"# Guide\n```bash\nls\n```", "done"}, "````\n# Guide\n```bash\nls\n```\ndone\n````"},
      {"code: kept backquotes on a code line", &python, {"x = 1```"}, "````python\nx = 1```\n````"},
      {"code: a run of five inside", &bare, {"s = '`````'"}, "``````\ns = '`````'\n``````"},
      {"code: inline backquotes keep the plain fence", &bare, {"`a` and ``b``"},
       "```\n`a` and ``b``\n```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(join_parts(*c.outline, c.texts), c.want);
  }
}

}  // namespace
}  // namespace kelvo::runtime::grammar
