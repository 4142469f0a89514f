// kelvo_script_test.cpp: the scripted model's options and vocabulary.
#include "engine/mock/kelvo_script.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base/tokenizer.h"

namespace kelvo {
namespace {

// Pins down how options text becomes script options, what the vocabulary holds, and that the
// engine and tokenizer factories agree with both. Each test builds its object from a literal JSON
// text and looks only at public results, so no state passes between tests. The vocabulary checks
// rest on exact counts and positions, so a change to the word tables or to the order in which they
// are added has to be matched here.
TEST(KelvoScriptOptions, NoOptionsGiveTheDefaults) {
  // Five texts without a usable object: empty, an object without keys, plain words, an array and a
  // truncated object. All must end in the same defaults.
  for (const char* text : {"", "{}", "not json", "[1,2]", "{\"prefer\":"}) {
    SCOPED_TRACE(text);
    const KelvoScript::Opts o = make_kelvo_script(text)->opts;
    EXPECT_EQ(o.prefer, 1);
    EXPECT_EQ(o.position_bias, 1.5);
    EXPECT_EQ(o.direct, "auto");
    EXPECT_EQ(o.clarify, "never");
    EXPECT_EQ(o.approaches, 0);
    EXPECT_FALSE(o.misbehave);
    EXPECT_TRUE(o.empty_lines.empty());
    EXPECT_EQ(o.throw_line, 0);
    EXPECT_EQ(o.throw_text, "mock: injected failure");
    EXPECT_EQ(o.inject, "");
    EXPECT_EQ(o.judge, "deliberation");
    EXPECT_EQ(o.fanout_parts, 3);
    EXPECT_EQ(o.fanout_form, "prose");
    EXPECT_EQ(o.outline, "ok");
    EXPECT_EQ(o.longform, "auto");
    EXPECT_TRUE(o.part_headings);
    EXPECT_EQ(o.studio_edits, 0);
    EXPECT_FALSE(o.studio_misquote);
    EXPECT_EQ(o.studio_no, "");
  }
}

TEST(KelvoScriptOptions, KindsAndConversions) {
  using Opts = KelvoScript::Opts;
  // One options text and a predicate on the result, so each row can test a field of a different
  // type.
  struct Row {
    const char* text;
    std::function<bool(const Opts&)> holds;
  };
  // Rows pair an accepted kind with a refused one where they can. For 1e300 the integer reading
  // saturates at the largest int64, whose low 32 bits are all ones, hence -1. In the judge row the
  // key appears twice and the later value wins.
  const Row rows[] = {
      {R"({"approaches":2.9})", [](const Opts& o) { return o.approaches == 2; }},
      {R"({"approaches":"4"})", [](const Opts& o) { return o.approaches == 0; }},
      {R"({"approaches":-2.9})", [](const Opts& o) { return o.approaches == -2; }},
      {R"({"prefer":4294967298})", [](const Opts& o) { return o.prefer == 2; }},  // low 32 bits
      {R"({"prefer":1e300})", [](const Opts& o) { return o.prefer == -1; }},      // saturated
      {R"({"position_bias":0})", [](const Opts& o) { return o.position_bias == 0.0; }},
      {R"({"position_bias":"2"})", [](const Opts& o) { return o.position_bias == 1.5; }},
      {R"({"position_bias":0.25})", [](const Opts& o) { return o.position_bias == 0.25; }},
      {R"({"part_headings":0})", [](const Opts& o) { return o.part_headings; }},
      {R"({"part_headings":false})", [](const Opts& o) { return !o.part_headings; }},
      {R"({"misbehave":1})", [](const Opts& o) { return !o.misbehave; }},
      {R"({"misbehave":true})", [](const Opts& o) { return o.misbehave; }},
      {R"({"studio_misquote":"true"})", [](const Opts& o) { return !o.studio_misquote; }},
      {R"({"studio_misquote":true})", [](const Opts& o) { return o.studio_misquote; }},
      {R"({"empty_lines":[2,"x",2]})",
       [](const Opts& o) { return o.empty_lines == std::set<std::int32_t>{0, 2}; }},
      {R"({"empty_lines":3})", [](const Opts& o) { return o.empty_lines.empty(); }},
      {R"({"throw_text":""})", [](const Opts& o) { return o.throw_text.empty(); }},
      {R"({"throw_text":7})", [](const Opts& o) { return o.throw_text == "mock: injected failure"; }},
      {R"({"judge":"tie","judge":"single"})", [](const Opts& o) { return o.judge == "single"; }},
      {R"({"inject":"NOTE:","fact_conflict":"moved","seam_fail":2,"studio_no":"x"})",
       [](const Opts& o) {
         return o.inject == "NOTE:" && o.fact_conflict == "moved" && o.seam_fail == 2 &&
                o.studio_no == "x";
       }},
      {R"({"latency_ms":6,"context":2048})", [](const Opts& o) { return o.prefer == 1; }},
  };
  for (const Row& r : rows) {
    // The predicate itself prints nothing useful on failure, so the trace names the row by its
    // text.
    SCOPED_TRACE(r.text);
    EXPECT_TRUE(r.holds(make_kelvo_script(r.text)->opts));
  }
}

TEST(KelvoScriptVocabulary, TextsAndPieces) {
  // Built with a non-default option, so that the comparison with a default script at the end means
  // something.
  const MockVocabulary v = make_kelvo_script("{\"misbehave\":true}")->vocabulary();
  // 50 name words, 17 topic words, 10 line templates and the word list: 50 + 17 + 10 + 1 = 78.
  ASSERT_EQ(v.texts.size(), 78u);
  EXPECT_EQ(v.texts.front(), "cost");
  EXPECT_EQ(v.texts[50], "cost");  // the first topic word
  // Index 67 is 50 + 17, the first template after both word groups.
  EXPECT_EQ(v.texts[67], "From the {n} angle, the first step is to look at {a} and {b}.");
  const std::string& words = v.texts.back();
  // Words are separated by single spaces, so the count of spaces plus one is the count of words.
  EXPECT_EQ(std::count(words.begin(), words.end(), ' ') + 1, 184);
  EXPECT_EQ(words.rfind("Established that", 0), 0u);

  // 50 quoted name words, 40 fixed pieces, 16 letters in two forms, two tie pieces and 10 digits:
  // 50 + 40 + 32 + 2 + 10 = 134.
  ASSERT_EQ(v.pieces.size(), 134u);
  const auto has = [&](const std::string& p) {
    return std::find(v.pieces.begin(), v.pieces.end(), p) != v.pieces.end();
  };
  for (const char* p : {"cost\"", "delay\"", " P", "P", " T", "T", "[/APPROACH]", " name=\"", "\"]",
                        "\n\n", "9"}) {
    EXPECT_TRUE(has(p)) << p;
  }
  // Just past the edges: Q follows the last menu letter, a bare name word is a text but not a
  // piece, and digits have no form with a leading space.
  for (const char* p : {" Q", "Q", "cost", " 9"}) EXPECT_FALSE(has(p)) << p;
  // The vocabulary does not depend on the options.
  EXPECT_EQ(make_kelvo_script("")->vocabulary().pieces, v.pieces);
}

TEST(KelvoScriptVocabulary, ChoiceAnswersAreSingleTokens) {
  const std::unique_ptr<Tokenizer> tok = make_kelvo_mock_tokenizer();
  for (const char* t : {" A", " H", " P", " T", "Yes", " No", "[/APPROACH]", "cost\"", "[NOTE]"}) {
    // A negative id would mean that the text is not one token, and a choice could then not be made
    // in a single step.
    EXPECT_GE(tok->single_token(t), 0) << t;
  }
}

TEST(KelvoMockEngine, ReadsTheSameOptionsText) {
  // Two keys belong to the engine and one to the script; each side has to pass over the other's.
  const std::unique_ptr<Engine> e =
      make_kelvo_mock_engine(R"({"context":2048,"model_id":"m-1","prefer":0})");
  EXPECT_EQ(e->model().context_max, 2048);
  EXPECT_EQ(e->model().id, "m-1");
  // A letter from the script's vocabulary shows that the engine's tokenizer was built from this
  // script.
  EXPECT_GE(e->tokenizer().single_token(" P"), 0);
}

}  // namespace
}  // namespace kelvo
