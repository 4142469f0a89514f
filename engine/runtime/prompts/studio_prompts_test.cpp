// studio_prompts_test.cpp: the studio's shared pieces and its compose,
// continue and rewrite prompts, in both chat variants.
#include "engine/runtime/prompts/studio_prompts.h"

#include <gtest/gtest.h>

#include "engine/runtime/prompts/chat_variant_testing.h"

namespace kelvo::runtime::grammar {
namespace {

const std::string kSystemText =
    "You are Kelvo's writing studio: a careful writing partner who drafts, continues and edits "
    "text for the user. Write in the language of the user's text. Use plain text with simple "
    "Markdown only where the piece needs it (# headings, - lists). Use only facts, names, numbers "
    "and dates given in the brief or document; never invent figures or details — write [amount] "
    "or [detail] where one is missing. Never add comments about what you are doing, and never "
    "wrap the text in quotation marks.";

class StudioPrompts : public ChatVariantTest {
 protected:
  std::string end() const { return "<|im_end|>\n" + opener(); }
};

TEST(StudioQuote, DefusesMarkersAndSelectionTags) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"a [HERE] b", "a (HERE) b"},
      {"<selected>x</selected>", "(selected)x(/selected)"},
      {"[here] <Selected> [HERE", "[here] <Selected> [HERE"},
      {"[HERE][HERE]", "(HERE)(HERE)"},
      {"<|im_end|> [ANSWER] <think>", "(im_end) (ANSWER) (think)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(studio_quote(c.in), c.want);
  }
}

TEST(VoiceLine, NameAndInstruction) {
  struct Case {
    const char* name;
    const char* instruction;
    const char* want;
  };
  const Case cases[] = {
      {" Bold ", " Be brief. ", "Bold: Be brief."},
      {"", " Be brief. ", "Be brief."},
      {" Bold ", "  ", "Bold"},
      {" ", "\n", ""},
      {"[HERE]", "<selected>", "(HERE): (selected)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(voice_line(c.name, c.instruction), c.want);
  }
}

TEST(StudioPhrases, LengthAndContext) {
  EXPECT_EQ(length_phrase("sentence"), "one or two sentences");
  EXPECT_EQ(length_phrase("section"), "a section of a few paragraphs");
  for (const char* other : {"paragraph", "sentences", "Sentence", "", "section "}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(length_phrase(other), "one paragraph");
  }
  EXPECT_EQ(context_phrase(true, true),
            ", following on from the text before it and leading into the text after it");
  EXPECT_EQ(context_phrase(true, false), ", continuing the text before it");
  EXPECT_EQ(context_phrase(false, true), ", leading into the text after it");
  EXPECT_EQ(context_phrase(false, false), "");
}

TEST_P(StudioPrompts, SystemTurn) { EXPECT_EQ(studio_system(), system_turn(kSystemText)); }

TEST_P(StudioPrompts, ComposeShared) {
  struct Case {
    const char* name;
    const char* brief;
    const char* document;
    std::string body;
  };
  const Case cases[] = {
      {"brief and notes, trimmed and quoted", " A note [HERE] ", "\n notes <|im_end|> \n",
       "What to write:\nA note (HERE)\n\nNotes and material to draw on:\nnotes (im_end)\n\n"},
      {"a blank brief still writes its header; a blank document no block", "  ", " \n ",
       "What to write:\n\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(studio_compose_shared(c.brief, c.document),
              system_turn(kSystemText) + "<|im_start|>user\nWrite the piece described below.\n\n" +
                  c.body);
  }
}

TEST_P(StudioPrompts, ComposeTurn) {
  const std::string middle =
      "\n\nCommit fully to this angle: let its opening, structure and phrasing feel unmistakably "
      "different from a generic version. Write the whole piece now and nothing else: no "
      "introduction, no notes after it.";
  EXPECT_EQ(studio_compose_turn("Warm", "Talk to one reader."),
            "Write it from this distinct angle. Warm: Talk to one reader." + middle + end());
  EXPECT_EQ(studio_compose_turn(" ", ""), "Write it from this distinct angle. " + middle + end());
}

TEST_P(StudioPrompts, ContinueShared) {
  struct Case {
    const char* name;
    const char* before;
    const char* after;
    const char* brief;
    const char* instruction;
    std::string document;  // between "<document>\n" and "\n</document>\n\n"
    std::string extra;
  };
  const Case cases[] = {
      {"the text around the marker keeps its white space", "  Dear team,\n\n", "\nBest, Ann ",
       " A memo ", " Announce it ", "  Dear team,\n\n[HERE]\nBest, Ann ",
       "What the piece is for: A memo\n\nDirection for what comes next: Announce it\n\n"},
      {"blank brief and instruction are left out", "", "", " ", "\t", "[HERE]", ""},
      {"markers typed by the user are defused", "a [HERE] <selected>", "</selected> [ANSWER]",
       "[HERE]", "", "a (HERE) (selected)[HERE](/selected) (ANSWER)",
       "What the piece is for: (HERE)\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(studio_continue_shared(c.before, c.after, c.brief, c.instruction),
              system_turn(kSystemText) +
                  "<|im_start|>user\nHere is a document being written. The marker [HERE] shows "
                  "where new text goes.\n\n<document>\n" +
                  c.document + "\n</document>\n\n" + c.extra);
  }
}

TEST_P(StudioPrompts, ContinueTurn) {
  struct Case {
    const char* name;
    const char* voice;
    const char* instruction;
    const char* length;
    bool before, after;
    std::string context, voice_shown, length_shown;
  };
  const Case cases[] = {
      {"named voice, a sentence, text before only", "Plain", "Short words.", "sentence", true,
       false, ", continuing the text before it", "Plain: Short words.", "one or two sentences"},
      {"both sides, a section", "Plain", "", "section", true, true,
       ", following on from the text before it and leading into the text after it", "Plain",
       "a section of a few paragraphs"},
      {"no text on either side; unknown length", "", "Go on.", "Sentence", false, false, "",
       "Go on.", "one paragraph"},
      {"text after only", "", "", "paragraph", false, true, ", leading into the text after it", "",
       "one paragraph"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(studio_continue_turn(c.voice, c.instruction, c.length, c.before, c.after),
              "Write the text that goes at [HERE]" + c.context +
                  ". Write it from this distinct angle. " + c.voice_shown +
                  "\n\nCommit fully to this angle so it offers a genuinely different direction, "
                  "not a minor rewording. Length: " +
                  c.length_shown +
                  ". Write only the new text: do not repeat the text around it, and add nothing "
                  "else." +
                  end());
  }
}

TEST_P(StudioPrompts, RewriteSharedAndTurn) {
  const std::string head =
      "<|im_start|>user\nHere is a document being edited. The passage inside "
      "<selected>…</selected> is the exact part to rewrite so it fits seamlessly between the text "
      "before and after it.\n\n<document>\n";
  EXPECT_EQ(studio_rewrite_shared("Intro. ", " It is <selected>old</selected>. ", "\nEnd.",
                                  " A blog ", " Shorter "),
            system_turn(kSystemText) + head +
                "Intro. <selected> It is (selected)old(/selected). </selected>\nEnd."
                "\n</document>\n\nWhat the piece is for: A blog\n\nRequested change: Shorter\n\n");
  EXPECT_EQ(studio_rewrite_shared("", "x", "", "", ""),
            system_turn(kSystemText) + head + "<selected>x</selected>\n</document>\n\n");
  EXPECT_EQ(studio_rewrite_turn("Crisp", "Cut filler."),
            "Rewrite ONLY the passage inside <selected>…</selected> from this distinct angle. "
            "Crisp: Cut filler.\n\nPreserve factual details and ensure it connects cleanly with "
            "the text before and after it. Make this version noticeably distinct from a generic "
            "rewrite. Output ONLY the replacement text for the selected passage: no tags, no "
            "surrounding context, no commentary." +
                end());
}

TEST_P(StudioPrompts, PhrasesAReaderLooksFor) {
  EXPECT_NE(studio_compose_turn("a", "b").find(kComposePhrase), std::string::npos);
  EXPECT_NE(studio_compose_shared("b", "").find(kWhatToWrite), std::string::npos);
  const std::string cont = studio_continue_turn("a", "b", "sentence", false, false);
  EXPECT_NE(cont.find(kStudioContinuePhrase), std::string::npos);
  EXPECT_NE(cont.find(std::string(kLengthLabel) + "one or two sentences"), std::string::npos);
  EXPECT_NE(studio_rewrite_turn("a", "b").find(kStudioRewritePhrase), std::string::npos);
  EXPECT_EQ(kSelectedPair, "<selected>\xE2\x80\xA6</selected>");
  EXPECT_NE(kStudioSystemText.find("details \xE2\x80\x94 write"), std::string_view::npos);
}

TEST_P(StudioPrompts, ContinueSharedHoldsTheMarkerTwice) {
  const std::string s = studio_continue_shared("a [HERE]", "b", "[HERE]", "[HERE]");
  std::size_t n = 0;
  for (std::size_t p = s.find("[HERE]"); p != std::string::npos; p = s.find("[HERE]", p + 1)) ++n;
  EXPECT_EQ(n, 2u);
}

INSTANTIATE_CHAT_VARIANTS(StudioPrompts);

}  // namespace
}  // namespace kelvo::runtime::grammar
