// script_text_test.cpp: the scripted model's text generators.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "engine/mock/kelvo_script.h"
#include "engine/mock/script_tables.h"
#include "engine/runtime/prompts/chat_frame.h"

namespace kelvo {
namespace {

// The result starts with one empty piece, so back() is valid from the first character. Empty
// pieces are kept: "a--b" gives "a", "" and "b", and an empty text gives one empty string.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

TEST(ScriptText, NamesAreStableWordsOfTheTable) {
  const auto s = make_kelvo_script("{}");
  const std::set<std::string_view> words(script::kNameWords.begin(), script::kNameWords.end());
  // The empty question is included because names must also come out well formed when there is
  // nothing to hash but the seed.
  for (const char* q : {"", "Should we price per seat?", "x"}) {
    for (std::int32_t k = 1; k <= 8; ++k) {
      SCOPED_TRACE(std::string(q) + " k=" + std::to_string(k));
      const std::string name = s->name_for(q, k);
      // A script with another option set must give the same name; of the options, only misbehave
      // may change it.
      EXPECT_EQ(name, make_kelvo_script("{\"prefer\":3}")->name_for(q, k));
      const std::vector<std::string> parts = split(name, '-');
      EXPECT_TRUE(parts.size() == 2 || parts.size() == 3);
      // A set drops duplicates, so equal sizes mean that no word is repeated within a name.
      EXPECT_EQ(std::set<std::string>(parts.begin(), parts.end()).size(), parts.size());
      for (const std::string& p : parts) EXPECT_TRUE(words.count(p)) << p;
      // 2 words for an even hash, 3 for an odd one.
      const std::uint64_t d = script_hash(q, static_cast<std::uint64_t>(k) * 7919 + 17);
      EXPECT_EQ(parts.size(), (d & 1) ? 3u : 2u);
    }
  }
  const auto bad = make_kelvo_script(R"({"misbehave":true})");
  EXPECT_EQ(bad->name_for("q", 3), "Bad Name 3!!");
}

TEST(ScriptText, Sentences) {
  const auto s = make_kelvo_script("{}");
  for (std::int32_t k = 1; k <= 4; ++k) {
    const std::string t = s->sentence_for("Which plan?", k);
    EXPECT_TRUE(t.starts_with("Decide by looking first at ")) << t;
    // The sentence must quote the name for the same question and k, which ties the two generators
    // together.
    EXPECT_TRUE(t.ends_with(", the way " + s->name_for("Which plan?", k) + " suggests.")) << t;
  }
  const std::string bad = make_kelvo_script(R"({"misbehave":true})")->sentence_for("q", 1);
  // The missing full stop is the point of the misbehaving sentence, so adding one to that text
  // fails here.
  EXPECT_EQ(bad.find('.'), std::string::npos);
}

TEST(ScriptText, Fill) {
  struct Row {
    const char* tmpl;
    const char* n;
    const char* a;
    const char* b;
    const char* out;
  };
  // The third row runs through all three passes: "{n}/{b}" becomes "{a}{b}/{b}", then "A{b}/{b}",
  // then "AB/B". The second row would never finish if replacement restarted at the inserted value.
  const Row rows[] = {
      {"{a} and {a}", "x", "cost", "y", "cost and cost"},
      {"From the {n} angle", "{n}", "a", "b", "From the {n} angle"},  // inserted once
      {"{n}/{b}", "{a}{b}", "A", "B", "AB/B"},  // a later pass replaces inside a value
      {"none", "n", "a", "b", "none"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.tmpl);
    EXPECT_EQ(fill(r.tmpl, r.n, r.a, r.b), r.out);
  }
}

TEST(ScriptText, LineText) {
  const auto four = make_kelvo_script(R"({"line_sentences":4})");
  const std::string t4 = four->line_text("cost-first", 1);
  EXPECT_TRUE(t4.ends_with(".\n\n")) << t4;
  // The first break found is also the last two characters, so no break comes before the end of the
  // fourth sentence.
  EXPECT_EQ(t4.find("\n\n"), t4.size() - 2);
  const std::string t5 = make_kelvo_script(R"({"line_sentences":5})")->line_text("cost-first", 1);
  EXPECT_TRUE(t5.starts_with(t4 + " ")) << t5;      // the fifth sentence follows "\n\n "
  EXPECT_NE(four->line_text("cost-first", 2), t4);  // rounds differ

  // The default count is 5..12 from the name and round.
  const auto s = make_kelvo_script("{}");
  for (const char* name : {"cost-first", "risk-pilot-plan", "a"}) {
    const std::string t = s->line_text(name, 1);
    // Repeats the count formula of line_text for round 1, where the start value is 1 * 101. A
    // change to the formula there has to be made here too.
    std::uint32_t h = 101;
    for (char c : std::string_view(name)) h = (h ^ static_cast<unsigned char>(c)) * 435u;
    // Counting full stops counts sentences only while each template holds exactly one and the
    // topics and these names hold none. A template with a decimal number or an abbreviation would
    // break the check.
    const std::size_t sentences = std::count(t.begin(), t.end(), '.');  // templates end in one
    EXPECT_EQ(sentences, h % 8 + 5) << t;
  }
}

TEST(ScriptText, StudioSentencesAndVoice) {
  const auto s = make_kelvo_script("{}");
  const std::string one = s->studio_sentences("the memo", 7, 1);
  const std::string three = s->studio_sentences("the memo", 7, 3);
  // The same text and seed must give the same first sentence whatever the count, so the longer
  // text begins with the shorter one.
  EXPECT_TRUE(three.starts_with(one + " ")) << three;
  EXPECT_NE(s->studio_sentences("the memo", 8, 1), one);

  struct Row {
    const char* user;
    const char* voice;
  };
  // The rows cover the stops and the trimming: a colon ends the first two voices, the quotes
  // around "warm" are kept, and a newline ends the third, whose outer spaces are dropped.
  const Row rows[] = {
      {"Work as the critic for clarity: read it", "clarity"},
      {"Write it from this distinct angle. \"warm\": friendly\nmore", "\"warm\""},
      {"Write it this way.  plain words \nnext", "plain words"},
      {"no marker here", "plain"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.user);
    EXPECT_EQ(KelvoScript::studio_voice(r.user), r.voice);
  }
}

TEST(ScriptText, DirectAnswerAndFact) {
  const auto s = make_kelvo_script("{}");
  EXPECT_EQ(s->direct_text("What is the capital of France?"), "The capital of France is Paris.");
  EXPECT_EQ(s->direct_text(""),
            "Here is the short answer: it depends on the budget, and the simple choice is the "
            "right one here.");
  const std::string q = "Is it good?";
  // The 17 is the size of kTopicWords and must follow it when a topic is added or removed.
  EXPECT_NE(s->direct_text(q).find(script::kTopicWords[script_hash(q) % 17]), std::string::npos);

  runtime::Framing framing;
  framing.facts = {"I live in Oslo"};
  // The prompt comes from the real builder, so this fails if the builder's heading or list format
  // stops matching what with_fact looks for.
  const std::string prompt = runtime::grammar::shared_prefix("", {}, "Hi", framing);
  EXPECT_EQ(KelvoScript::with_fact("Text.", prompt), "Text.\n\nKeeping in mind: I live in Oslo");
  EXPECT_EQ(KelvoScript::with_fact("Text.", "no section"), "Text.");
  // An item with nothing after the dash counts as no fact, so no empty "Keeping in mind" is added.
  EXPECT_EQ(KelvoScript::with_fact("T", "What you know about the user's situation:\n- "), "T");
  // Here the end-of-message marker, not a newline, closes the fact, and it must not leak into the
  // reply.
  EXPECT_EQ(KelvoScript::with_fact("T", "What you know about the user's situation\n- a<|im_end|>"),
            "T\n\nKeeping in mind: a");
}

}  // namespace
}  // namespace kelvo
