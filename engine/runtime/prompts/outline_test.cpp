// outline_test.cpp: the outline prompt, writer and parser.
#include "engine/runtime/prompts/outline.h"

#include <gtest/gtest.h>

#include "engine/runtime/prompts/chat_variant_testing.h"

namespace kelvo::runtime::grammar {
namespace {

// Checks the outline prompt, writer and parser against literal text, with the full wording of the
// prompt repeated here so that any edit to it shows up as a failure. The parser's tests move from
// exact round trips through loosely written but valid input to defects, where the error message
// must match exactly. Most inputs are small strings built from one valid outline with a single
// thing changed, so the message can be traced to that change. The table tests run row by row under
// a SCOPED_TRACE naming the row or its input.
std::string outline_question(const std::string& n) {
  return "Before you write the answer, plan it as parts that can be written separately and then "
         "joined in order. Write the plan in exactly this form:\n[OUTLINE form=\"prose\"]\n[PART "
         "id=1 title=\"...\" tokens=300] One sentence: what this part covers. [/PART]\n[PART id=2 "
         "title=\"...\" tokens=500] ... [/PART]\n[/OUTLINE]\nUse 2 to " +
         n +
         " parts: the real sections of the answer, in reading order, without overlaps. When what "
         "I asked for is one program or file (a single-file page, a script, a module), write "
         "[OUTLINE form=\"code\" lang=\"...\"] instead: then every part is a consecutive piece of "
         "that one file, and the answer is the file. tokens is the rough length of the part: 150, "
         "300, 500 or 800. For code, each part's sentence names the functions, classes, ids or "
         "variables it defines and those it uses from other parts.";
}

// Adds nothing to its base; it gives the suite a name of its own, which the instantiation further
// down refers to.
class OutlineTurn : public ChatVariantTest {};

// Limits below 2, negative ones included, must show as "2", because an outline with fewer than two
// parts would be refused by the parser.
TEST_P(OutlineTurn, AsksForTwoToNPartsAndEndsInsideTheHeader) {
  struct Case {
    std::int32_t max_parts;
    const char* shown;
  };
  const Case cases[] = {{8, "8"}, {3, "3"}, {2, "2"}, {1, "2"}, {0, "2"}, {-5, "2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_parts);
    // The expected text ends the previous turn, asks as the user, opens the reply with the
    // variant's opener() and stops inside the form's quotes. Nothing may follow that quote, or the
    // model could not go on with the form's name.
    EXPECT_EQ(outline_turn(c.max_parts), "<|im_end|>\n<|im_start|>user\n" +
                                             outline_question(c.shown) + "<|im_end|>\n" + opener() +
                                             "[OUTLINE form=\"");
  }
}

// A TEST_P body runs just for the parameters instantiated for its suite, so without this line the
// prompt would not be tested.
INSTANTIATE_CHAT_VARIANTS(OutlineTurn);

TEST(PartOpen, EndsInsideTheTitleQuotes) {
  EXPECT_EQ(part_open(1), "[PART id=1 title=\"");
  EXPECT_EQ(part_open(12), "[PART id=12 title=\"");
  // The writer does not validate ids. parse_outline would not read this one back: it finds no
  // digit right after "id=" and leaves the id at 0.
  EXPECT_EQ(part_open(-3), "[PART id=-3 title=\"");
}

TEST(Outline, TotalTokensSumsTheBudgets) {
  Outline o;
  // Without parts the sum is 0.
  EXPECT_EQ(o.total_tokens(), 0);
  o.parts = {{1, "a", 150, "x"}, {2, "b", 300, "y"}, {3, "c", 500, "z"}};
  EXPECT_EQ(o.total_tokens(), 950);
  // A default outline is a prose plan that has not been accepted; `ok` becomes true by parsing.
  EXPECT_EQ(Outline().form, "prose");
  EXPECT_FALSE(Outline().ok);
}

// Rows fill Outline in member order: ok, form, lang, parts, error. Rows with `ok` false are
// written like the others, since the writer does not look at it. In the last row the empty
// sentence leaves two spaces before [/PART], and the title keeps its outer spaces.
TEST(OutlineText, WritesTheTagLanguage) {
  struct Case {
    const char* name;
    Outline outline;
    std::string want;
  };
  const Case cases[] = {
      {"a new outline", Outline(), "[OUTLINE form=\"prose\"]\n[/OUTLINE]"},
      {"a prose outline's language is not written",
       {false,
        "prose",
        "python",
        {{1, "Intro", 150, "Sets the scene."}, {2, "Body", 500, "Argues."}},
        ""},
       "[OUTLINE form=\"prose\"]\n"
       "[PART id=1 title=\"Intro\" tokens=150] Sets the scene. [/PART]\n"
       "[PART id=2 title=\"Body\" tokens=500] Argues. [/PART]\n"
       "[/OUTLINE]"},
      {"a code outline with its language",
       {true, "code", "python", {{1, "Setup", 300, "Defines main()."}}, ""},
       "[OUTLINE form=\"code\" lang=\"python\"]\n"
       "[PART id=1 title=\"Setup\" tokens=300] Defines main(). [/PART]\n"
       "[/OUTLINE]"},
      {"a code outline without a language; fields as they stand",
       {false, "code", "", {{0, " t ", -1, ""}}, ""},
       "[OUTLINE form=\"code\"]\n[PART id=0 title=\" t \" tokens=-1]  [/PART]\n[/OUTLINE]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outline_text(c.outline), c.want);
  }
}

// Leaves out `ok` and `error`, so callers check those themselves.
void expect_same_plan(const Outline& got, const Outline& want) {
  EXPECT_EQ(got.form, want.form);
  EXPECT_EQ(got.lang, want.lang);
  // Returns from this helper alone on a mismatch, which keeps the loop from indexing past the
  // shorter list while the caller goes on to its next row.
  ASSERT_EQ(got.parts.size(), want.parts.size());
  for (std::size_t i = 0; i < want.parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.parts[i].id, want.parts[i].id);
    EXPECT_EQ(got.parts[i].title, want.parts[i].title);
    EXPECT_EQ(got.parts[i].tokens, want.parts[i].tokens);
    EXPECT_EQ(got.parts[i].contract, want.parts[i].contract);
  }
}

// The plans are chosen to survive the trip: titles and sentences are already trimmed, "c#" passes
// the language filter, and the prose plan has no language because the writer would drop it. The
// budgets 32 and 4000 are the two ends of the accepted range.
TEST(ParseOutline, RoundTripsOutlineText) {
  const Outline plans[] = {
      {true,
       "prose",
       "",
       {{1, "Why", 150, "The reasons."}, {2, "How", 4000, "The steps, in order."}},
       ""},
      {true,
       "code",
       "c#",
       {{1, "Types", 32, "Defines Foo; uses Bar from part 2."},
        {2, "Bar", 800, "Defines Bar."},
        {3, "Main", 300, "Uses Foo, Bar."}},
       ""},
      {true, "code", "", {{1, "A", 500, "a"}, {2, "B", 500, "b"}}, ""},
  };
  for (const Outline& plan : plans) {
    const std::string text = outline_text(plan);
    // The written text serves as the trace, so a failure shows exactly what the parser was given.
    SCOPED_TRACE(text);
    const Outline back = parse_outline(text, 8);
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.error, "");
    expect_same_plan(back, plan);
  }
}

// In the first row the third part starts after [/OUTLINE] and is not read. In the second, part 1
// ends where "[PART id=" begins again and part 2 ends with the text. In the third, line breaks
// inside a header do no harm, "+150 words" reads as 150, and a prose outline keeps its language,
// although outline_text would not write it.
TEST(ParseOutline, AcceptsLooseButValidOutlines) {
  struct Case {
    const char* name;
    std::string text;
    std::string form, lang;
    std::vector<OutlinePart> parts;
  };
  const Case cases[] = {
      {"text before the header and after the close is ignored; spaces around the form",
       "Plan: [OUTLINE form=\" code \" lang=\"Node.js\"][PART id=1 title=\" A \" tokens=32] x "
       "[/PART][PART id=2 title=\"B\" tokens=4000] y [/PART][/OUTLINE][PART id=3 title=\"C\" "
       "tokens=300] z [/PART]",
       "code",
       "nodejs",
       {{1, "A", 32, "x"}, {2, "B", 4000, "y"}}},
      {"missing closes end a sentence at the next entry or the end",
       "[OUTLINE form=\"prose\"]\n[PART id=1 title=\"A\" tokens=300] one\n[PART id=2 title=\"B\" "
       "tokens=500] two\n",
       "prose",
       "",
       {{1, "A", 300, "one"}, {2, "B", 500, "two"}}},
      {"entries over several lines, text between entries ignored",
       "[OUTLINE form=\"prose\" lang=\"Shell Script\"]\nnoise\n[PART id=1\n title=\"A\"\n "
       "tokens= +150 words]\n first\n sentence\n [/PART] between [PART id=2 title=\"B\" "
       "tokens=800]two[/PART]\n[/OUTLINE]",
       "prose",
       "shellscript",
       {{1, "A", 150, "first\n sentence"}, {2, "B", 800, "two"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outline o = parse_outline(c.text, 8);
    // Printing the error tells which rule refused the row, which a bare false would not.
    EXPECT_TRUE(o.ok) << o.error;
    // The leading true just fills the `ok` member; expect_same_plan does not compare it.
    expect_same_plan(o, {true, c.form, c.lang, c.parts, ""});
  }
}

// Each header is followed by the same two valid parts, so the outline is accepted whatever the
// language turns out to be: a missing or unreadable language is not a defect. In "C++ / Qt-6" the
// spaces and the slash vanish and the rest closes up to "c++qt-6".
TEST(ParseOutline, LanguageIsLoweredAndFiltered) {
  struct Case {
    const char* header;
    const char* lang;
  };
  const Case cases[] = {
      {"[OUTLINE form=\"code\" lang=\"C#\"]", "c#"},
      {"[OUTLINE form=\"code\" lang=\"Node.js\"]", "nodejs"},
      {"[OUTLINE form=\"code\" lang=\"C++ / Qt-6\"]", "c++qt-6"},
      {"[OUTLINE form=\"code\"]", ""},
      {"[OUTLINE form=\"code\" lang=\"python]", ""},  // no closing quote inside the header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const Outline o = parse_outline(std::string(c.header) +
                                        "[PART id=1 title=\"A\" tokens=300] a [PART id=2 "
                                        "title=\"B\" tokens=300] b",
                                    8);
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.lang, c.lang);
  }
}

TEST(ParseOutline, ReportsTheFirstDefect) {
  const std::string head = "[OUTLINE form=\"prose\"]\n";
  // Every field is a string, numbers included, so a row can put in text that is no number, such as
  // "x" for an id or a quoted budget.
  auto part = [](const std::string& id, const std::string& title, const std::string& tokens,
                 const std::string& sentence) {
    return "[PART id=" + id + " title=\"" + title + "\" tokens=" + tokens + "] " + sentence +
           " [/PART]\n";
  };
  // Two valid parts; a row keeps one or both and breaks a single thing around them.
  const std::string a = part("1", "A", "300", "a"), b = part("2", "B", "300", "b");
  struct Case {
    const char* name;
    std::string text;
    // Set per row because the row with too many parts needs a limit of 2; the others use 8, which
    // they do not reach.
    std::int32_t max_parts;
    std::string error;
  };
  // Some rows look alike but stop at different points. In `title="B] b` no quote follows, so the
  // title is open; in `title="B]x"` the title is complete and its "]" does not close the header.
  // 4294967596 is 2^32 + 300, so wrapping to 32 bits would give a valid 300, while saturation
  // gives a refused value. In the last row the outline ends inside part 1's title, so the second
  // entry lies beyond the end and one part is left.
  const Case cases[] = {
      {"empty text", "", 8, "no [OUTLINE] block"},
      {"a reply without the forced header", "prose\"]\n" + a + b + "[/OUTLINE]", 8,
       "no [OUTLINE] block"},
      {"no closing quote of the form", "[OUTLINE form=\"prose", 8, "the outline has no form"},
      {"a capital letter in the form", "[OUTLINE form=\"Prose\"]\n" + a + b, 8,
       "unknown form \"Prose\""},
      {"an empty form", "[OUTLINE form=\"  \"]\n" + a + b, 8, "unknown form \"\""},
      {"the header is not closed", "[OUTLINE form=\"code\" lang=\"go\"", 8,
       "the outline's header is not closed"},
      {"an entry without a title", head + "[PART id=1 tokens=300] a [/PART]\n" + b, 8,
       "a part has no title"},
      {"a title after the entry's first ]", head + "[PART id=1] title=\"A\"] a\n" + b, 8,
       "a part has no title"},
      {"a title is not closed", head + a + "[PART id=2 title=\"B] b", 8, "a title is not closed"},
      {"a part's header is not closed", head + a + "[PART id=2 title=\"B]x\" tokens=300", 8,
       "a part's header is not closed"},
      {"no parts", head + "[/OUTLINE]", 8, "the outline has fewer than two parts"},
      {"one part", head + a + "[/OUTLINE]", 8, "the outline has fewer than two parts"},
      {"an entry after the close is ignored", head + a + "[/OUTLINE]\n" + b, 8,
       "the outline has fewer than two parts"},
      {"too many parts", head + a + b + part("3", "C", "300", "c"), 2,
       "the outline has more than 2 parts"},
      {"ids 1 and 3", head + a + part("3", "B", "300", "b"), 8,
       "the parts are not numbered 1 to 2"},
      {"a five-digit id reads as four digits", head + a + part("12345", "B", "300", "b"), 8,
       "the parts are not numbered 1 to 2"},
      {"an id without digits", head + part("x", "A", "300", "a") + b, 8,
       "the parts are not numbered 1 to 2"},
      {"a blank title", head + a + part("2", "  ", "300", "b"), 8, "part 2 has no title"},
      {"two empty sentences name the first",
       head + part("1", "A", "300", " ") + part("2", "B", "300", ""), 8,
       "part 1 says nothing about what it covers"},
      {"budget 31", head + a + part("2", "B", "31", "b"), 8, "part 2 has no usable budget"},
      {"budget 4001", head + a + part("2", "B", "4001", "b"), 8, "part 2 has no usable budget"},
      {"a negative budget", head + a + part("2", "B", "-300", "b"), 8,
       "part 2 has no usable budget"},
      {"a budget in quotes", head + a + part("2", "B", "\"300\"", "b"), 8,
       "part 2 has no usable budget"},
      {"a budget before the title", head + a + "[PART id=2 tokens=300 title=\"B\"] b [/PART]", 8,
       "part 2 has no usable budget"},
      {"no budget", head + a + "[PART id=2 title=\"B\"] b [/PART]", 8,
       "part 2 has no usable budget"},
      {"a huge budget saturates instead of wrapping", head + a + part("2", "B", "4294967596", "b"),
       8, "part 2 has no usable budget"},
      {"a huge negative budget", head + a + part("2", "B", "-99999999999999999999", "b"), 8,
       "part 2 has no usable budget"},
      {"titles equal but for case",
       head + part("1", "Setup", "300", "a") + part("2", "setup", "300", "b"), 8,
       "two parts have the same title"},
      {"a close inside a title gives an empty sentence, not a crash",
       head + "[PART id=1 title=\"a[/OUTLINE]\" tokens=300] x [/PART]\n" + b, 8,
       "the outline has fewer than two parts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outline o = parse_outline(c.text, c.max_parts);
    // Both are checked, since a message alone would not prove that the outline was refused.
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, c.error);
  }
}

// A defect does not clear the result: form, language and the finished first part remain, and the
// second is missing because a part is stored after its sentence has been read.
TEST(ParseOutline, KeepsWhatWasReadBeforeTheDefect) {
  const Outline o = parse_outline(
      "[OUTLINE form=\"code\" lang=\"go\"][PART id=1 title=\"A\" tokens=300] a [/PART][PART id=2 "
      "title=\"B] b",
      8);
  EXPECT_EQ(o.error, "a title is not closed");
  EXPECT_EQ(o.form, "code");
  EXPECT_EQ(o.lang, "go");
  ASSERT_EQ(o.parts.size(), 1u);
  EXPECT_EQ(o.parts[0].contract, "a");
  // Here the tags are readable and just the values are wrong, so both parts are stored before the
  // numbering check refuses the outline. The id stops after four digits, 12345 giving 1234, and
  // the budget saturates at the 32-bit maximum.
  const Outline big = parse_outline(
      "[OUTLINE form=\"prose\"][PART id=1 title=\"A\" tokens=300] a [PART id=12345 title=\"B\" "
      "tokens=99999999999] b",
      8);
  ASSERT_EQ(big.parts.size(), 2u);
  EXPECT_EQ(big.parts[1].id, 1234);
  EXPECT_EQ(big.parts[1].tokens, 2147483647);
}

// A language is chosen by its position, so inserting or moving an entry changes what the existing
// choice numbers mean. The budgets are pinned as well, because the prompt text spells out the same
// four numbers by hand.
TEST(OutlineLanguages, TableOrder) {
  const std::string_view want[] = {"html", "javascript", "python", "typescript", "css",
                                   "bash", "sql",        "rust",   "go",         "markdown"};
  // Guards the fixed bound of 10 in the loop below.
  ASSERT_EQ(kOutlineLanguages.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(kOutlineLanguages[i], want[i]);
  EXPECT_EQ(kPartBudgets, (std::array<std::int32_t, 4>{150, 300, 500, 800}));
}

}  // namespace
}  // namespace kelvo::runtime::grammar
