// script_long_test.cpp: the scripted model's long-answer and studio replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "engine/mock/script_tables.h"
#include "engine/mock/script_testing.h"
#include "engine/runtime/prompts/combine_prompts.h"
#include "engine/runtime/prompts/critique_prompts.h"
#include "engine/runtime/prompts/outline.h"
#include "engine/runtime/prompts/part_prompts.h"
#include "engine/runtime/prompts/studio_prompts.h"

namespace kelvo {
namespace {
namespace g = runtime::grammar;
using namespace script_testing;

// Its hash picks the topics in the outline test, which recomputes them from this same string.
constexpr const char* kLongQuestion = "Write a guide to composting";

// The 8 matches the limit given to outline_turn and the upper end of outline_full's clamp.
g::Outline outline_of(const std::string& text) { return g::parse_outline(text, 8); }

// Checks each outline twice: the reply obtained through the prompt must equal outline_full's text,
// and that text must parse back into the expected parts. This ties the script to the format the
// real parser reads.
TEST(ScriptLong, Outlines) {
  struct Row {
    const char* opts;
    std::size_t parts;
    const char* form;
    const char* lang;
  };
  // The part counts cover the default of 3 and both ends of the clamp: 12 comes down to 8 and 1
  // goes up to 2.
  const Row rows[] = {
      {"{}", 3, "prose", ""},
      {R"({"fanout_parts":12})", 8, "prose", ""},
      {R"({"fanout_parts":1})", 2, "prose", ""},
      {R"({"fanout_form":"code"})", 3, "code", "javascript"},
      {R"({"outline":"empty_title"})", 3, "prose", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.opts);
    const auto s = make_kelvo_script(r.opts);
    const std::string p = opening(kLongQuestion) + "[ANSWER]\nx" + g::outline_turn(8);
    const std::string full = s->outline_full(kLongQuestion);
    // The outline prompt forces the block's opening; the reply continues it.
    EXPECT_EQ(s->view(p).written + written(*s, p), full);
    const g::Outline o = outline_of(full);
    EXPECT_EQ(o.form, r.form);
    EXPECT_EQ(o.lang, r.lang);
    ASSERT_EQ(o.parts.size(), r.parts);
    // A second copy of the budgets that are local to outline_full, so a change there must be made
    // here too. The index is the id and not i, hence part 1 expects 300.
    const std::int32_t budgets[] = {150, 300, 500, 800};
    const std::uint64_t h = script_hash(kLongQuestion);
    for (std::size_t i = 0; i < o.parts.size(); ++i) {
      const std::int32_t id = static_cast<std::int32_t>(i + 1);
      // The script counts parts from 1, so i + 1 takes the place of its i in the topic formula.
      const std::string topic(script::kTopicWords[(h + 3 * (i + 1)) % 17]);
      EXPECT_EQ(o.parts[i].id, id);
      EXPECT_EQ(o.parts[i].tokens, budgets[id % 4]);
      EXPECT_EQ(o.parts[i].contract, "It covers " + topic + " in plain steps.");
      // The row has no field for empty titles, so the option's own text decides which expectation
      // applies.
      if (std::string_view(r.opts).find("empty_title") != std::string_view::npos) {
        EXPECT_EQ(o.parts[i].title, "");
      } else {
        EXPECT_EQ(o.parts[i].title[0], std::toupper(topic[0]));
      }
    }
  }
}

// Follows a long answer through its prompts: writing a part, judging the seam between two parts,
// and repairing it.
TEST(ScriptLong, PartsSeamsAndRepairs) {
  g::Outline prose;
  prose.form = "prose";
  prose.parts = {{1, "Intro", 300, "what it is"}, {2, "Body", 500, "the detail"}};
  g::Outline code = prose;
  code.form = "code";
  code.lang = "javascript";
  const auto s = make_kelvo_script("{}");
  // part_turn takes an index from 0 while the prompt numbers parts from 1, so index 1 asks for
  // part 2 and gives part2.
  EXPECT_EQ(written(*s, g::part_turn(code, 1)), "function part2() {\n  return 2;\n}");
  // Headings are on by default, and the part number 2 is passed on to studio_sentences. The next
  // case turns headings off and must return the sentences alone.
  EXPECT_EQ(written(*s, g::part_turn(prose, 1)), "## Body\n\n" + s->studio_sentences("Body", 2, 3));
  const auto bare = make_kelvo_script(R"({"part_headings":false})");
  EXPECT_EQ(written(*bare, g::part_turn(prose, 0)), bare->studio_sentences("Intro", 1, 3));

  struct Seam {
    const char* opts;
    std::size_t index;  // seam between part index+1 and index+2
    const char* answer;
  };
  // Index 1 is seam 2, which the option fails; index 2 is seam 3 and passes under the same option.
  // By default seam 1 passes.
  const Seam seams[] = {
      {R"({"seam_fail":2})", 1, "No"},
      {R"({"seam_fail":2})", 2, "Yes"},
      {"{}", 0, "Yes"},
  };
  for (const Seam& r : seams) {
    SCOPED_TRACE(std::string(r.opts) + std::to_string(r.index));
    EXPECT_EQ(choice_of(*make_kelvo_script(r.opts), g::seam_turn(r.index, "end.", "Start")),
              r.answer);
  }
  // Without a part number the seam number is 0, which the default fails.
  const std::string no_number = "<|im_start|>user\nwhere one ends and part two starts. " +
                                std::string(g::kYesNoOnly) + "<|im_end|>\n" +
                                std::string(g::kAssistantOpenStandard);
  EXPECT_EQ(choice_of(*s, no_number), "No");

  // The padding around both texts must go, leaving exactly one space at the join.
  EXPECT_EQ(written(*s, g::seam_repair_turn(0, "  the end.  ", " The start ")),
            "the end. The start");
  EXPECT_EQ(KelvoScript::repair_full("End of part 1:\nabc"), "");  // no start marker
}

TEST(ScriptLong, LongformDecision) {
  struct Row {
    const char* opts;
    const char* question;
    const char* answer;
  };
  // With the default option the question's words decide, and "DOCUMENT this" shows that case is
  // ignored. The last two rows show a fixed option overruling the question in both directions.
  const Row rows[] = {
      {"{}", "Write a guide to composting", "Yes"},
      {"{}", "DOCUMENT this", "Yes"},
      {"{}", "What is 2+2?", "No"},
      {R"({"longform":"yes"})", "What is 2+2?", "Yes"},
      {R"({"longform":"no"})", "Write a guide", "No"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.opts) + r.question);
    const auto s = make_kelvo_script(r.opts);
    std::string p = opening(r.question);
    p += "[ANSWER]\nx" + g::longform_turn();
    EXPECT_EQ(choice_of(*s, p), r.answer);
  }
}

TEST(ScriptLong, StudioWriting) {
  const auto s = make_kelvo_script("{}");
  // The brief holds a full stop and more than six words, so one prompt exercises both title rules.
  const std::string compose =
      g::studio_compose_shared("a short note. about seven words here and more", "") +
      g::studio_compose_turn("warm", "");
  // Takes the voice from the finished prompt, as long_rest does, so the expected sentences do not
  // rely on how the prompt words it.
  const std::string voice = KelvoScript::studio_voice(s->view(compose).user);
  // The stop after "note" is dropped and the title ends before "here", which follows the sixth
  // space.
  EXPECT_EQ(written(*s, compose), "# A short note about seven words\n\n" +
                                      s->studio_sentences(voice, 1, 3) + "\n\n" +
                                      s->studio_sentences(voice, 2, 3));
  // An empty brief leaves no title, so the default heading is used.
  EXPECT_TRUE(written(*s, g::studio_compose_shared("", "") + g::studio_compose_turn("", "x"))
                  .starts_with("# Draft\n\n"));

  // The selection is read between the message's first "<selected>" and
  // "</selected>". The real rewrite prompt names the pair ("<selected>…
  // </selected>") before the document, so its selection reads as "…".
  const std::string rewrite = g::studio_rewrite_shared("B.", std::string(200, 'x'), "A.", "", "") +
                              g::studio_rewrite_turn("warm", "");
  const std::string rv = KelvoScript::studio_voice(s->view(rewrite).user);
  // One sentence is expected although 200 bytes were selected, because the script reads the far
  // shorter "…" instead.
  EXPECT_EQ(written(*s, rewrite), s->studio_sentences(rv, 19, 1));
  const std::string asst(g::kAssistantOpenStandard);
  // The two sizes sit on either side of the 91-byte threshold. The prompt is written by hand so
  // that its first "<selected>" pair holds the real selection; as it names no voice, "plain" is
  // expected.
  for (std::size_t size : {90u, 91u}) {
    const std::string p = "<|im_start|>user\n<selected>" + std::string(size, 'x') + "</selected> " +
                          std::string(g::kStudioRewritePhrase) + "<|im_end|>\n" + asst;
    std::string want = s->studio_sentences("plain", 19, 1);
    if (size >= 91) want += " " + s->studio_sentences("plain", 23, 1);
    EXPECT_EQ(written(*s, p), want) << size;
  }

  struct Continue {
    const char* length;
    // A plain function pointer is enough because the lambdas capture nothing; the script and the
    // voice arrive as arguments.
    std::string (*want)(const KelvoScript&, const std::string&);
  };
  const Continue continues[] = {
      {"sentence",
       [](const KelvoScript& k, const std::string& v) { return k.studio_sentences(v, 7, 1); }},
      {"section",
       [](const KelvoScript& k, const std::string& v) {
         return k.studio_sentences(v, 7, 3) + "\n\n" + k.studio_sentences(v, 8, 3);
       }},
      {"paragraph",
       [](const KelvoScript& k, const std::string& v) {
         return k.studio_sentences(v, 7, 3) + "\n\n" + k.studio_sentences(v, 9, 1);
       }},
  };
  for (const Continue& c : continues) {
    SCOPED_TRACE(c.length);
    const std::string p = g::studio_continue_shared("B.", "", "", "") +
                          g::studio_continue_turn("warm", "", c.length, true, false);
    EXPECT_EQ(written(*s, p), c.want(*s, KelvoScript::studio_voice(s->view(p).user)));
  }
}

TEST(ScriptLong, Critique) {
  // Only two sentences qualify as quotes, of 25 and 20 bytes. The heading is dropped for its '#',
  // and "Short." is under 16 bytes and has no space.
  const std::string doc =
      "# A heading that is long enough\nThe plan starts in March. It needs two people.\nShort.";
  struct Row {
    const char* opts;
    std::string document;
    std::int32_t limit;
    std::vector<std::string> quotes;  // in order
  };
  // "?" marks a row where the voice's hash decides which sentence is quoted, so only the number of
  // suggestions is checked. The "Tiny" rows have no candidate and expect none, with or without
  // misquoting. The last row expects one quote, since the repeated misquote is skipped.
  const Row rows[] = {
      {"{}", doc, 3, {"It needs two people.", "The plan starts in March."}},
      {R"({"studio_edits":5})", doc, 1, {"?"}},  // one suggestion: the limit wins
      {"{}", "Tiny. Also tiny.", 3, {}},
      {R"({"studio_misquote":true})", "Tiny. Also tiny.", 3, {}},
      {R"({"studio_misquote":true})", doc, 3, {"This sentence is not in the document at all."}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.opts) + r.document);
    const auto s = make_kelvo_script(r.opts);
    const std::string p =
        g::studio_critique_shared(r.document, "") + g::studio_critique_turn("clarity", "", r.limit);
    // The prompt may already have opened the reply, so that opening is put back in front before
    // the text is searched.
    const std::string reply = s->view(p).written + written(*s, p);
    EXPECT_TRUE(reply.ends_with("Done")) << reply;
    std::vector<std::string> quotes;
    for (std::size_t at = reply.find("Find: "); at != std::string::npos;
         at = reply.find("Find: ", at + 1)) {
      // "Find: " is 6 bytes long, so the quote starts at at + 6 and runs up to the line's end.
      quotes.push_back(reply.substr(at + 6, reply.find('\n', at) - at - 6));
    }
    if (r.quotes.size() == 1 && r.quotes[0] == "?") {
      EXPECT_EQ(quotes.size(), 1u);
      continue;
    }
    // The order depends on the voice's hash; compare as sets of suggestions.
    std::sort(quotes.begin(), quotes.end());
    std::vector<std::string> want = r.quotes;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(quotes, want);
    for (const std::string& q : quotes) {
      std::string lower = q;
      lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
      // Looks for the whole three-line block with its closing blank line, so the order of the
      // lines, the lowered first letter and the voice's name are all checked together.
      EXPECT_NE(reply.find("Find: " + q + "\nReplace: In short, " + lower +
                           "\nWhy: It reads more directly from the clarity point of view.\n\n"),
                std::string::npos);
    }
  }
}

TEST(ScriptLong, EditChecksAndCombining) {
  const std::string shared = g::studio_critique_shared("The plan.", "");
  struct Row {
    const char* opts;
    const char* replacement;
    const char* answer;
  };
  // The replacement alone is matched against studio_no: "delete it" contains "delete" and is
  // refused, while "keep it" passes under the same option. With no option set the answer is Yes.
  const Row rows[] = {
      {"{}", "delete it", "Yes"},
      {R"({"studio_no":"delete"})", "delete it", "No"},
      {R"({"studio_no":"delete"})", "keep it", "Yes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.opts) + r.replacement);
    EXPECT_EQ(choice_of(*make_kelvo_script(r.opts),
                        shared + g::studio_check_turn("The plan", r.replacement, "why")),
              r.answer);
  }

  const auto s = make_kelvo_script("{}");
  const std::string combine =
      g::studio_combine_shared("", "Doc.", "", "", {{"warm", "Draft one."}}, "");
  const std::string note = written(*s, combine + g::studio_combine_note_turn(1, "warm"));
  // The topic in the middle depends on a hash, so only the fixed text on both sides is compared.
  EXPECT_TRUE(note.starts_with("Brings a crisp framing of ")) << note;
  EXPECT_TRUE(note.ends_with(" with concrete detail.")) << note;
  EXPECT_EQ(
      written(*s, combine + g::studio_combine_write_turn({}, "", "", false, false, false, false)),
      "# Combined draft\n\n" + s->studio_sentences("combined", 11, 3) + "\n\n" +
          s->studio_sentences("combined", 12, 2));
  // Setting the first two flags selects the shorter reply: two sentences without the heading,
  // where the case above expects a whole draft.
  EXPECT_EQ(
      written(*s, combine + g::studio_combine_write_turn({}, "", "", true, true, false, false)),
      s->studio_sentences("combined", 11, 2));
}

}  // namespace
}  // namespace kelvo
