// Tests of the studio combine: the note pass and its batches, the synthesis
// budgets and the combined branch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/run_state.h"
#include "engine/runtime/studio/studio_run.h"
#include "engine/runtime/studio/studio_testing.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;

class CombineTest : public StudioTest {
 protected:
  static StudioRequest combine(std::size_t drafts) {
    StudioRequest r = request("combine", 0);
    r.document.clear();
    r.target.clear();
    for (std::size_t i = 0; i < drafts; ++i) r.drafts.push_back({"", "draft " + std::to_string(i)});
    return r;
  }
};

TEST_F(CombineTest, NotesAreNamedAndNumberedByDraft) {
  StudioRequest r = combine(4);
  r.drafts[1].name = "   ";
  r.drafts[2].name = " Intro ";
  skip_script();
  // The fourth note is blank, the first one has a second line.
  queue_script({kA, kNewline, kB, kImEnd});
  queue_script({kC, kImEnd});
  queue_script({kD, kImEnd});
  queue_script({kSpace, kNewline, kImEnd});
  queue_script({kE, kDot, kImEnd});  // the synthesis
  const std::vector<json::Value> events = run(r);

  const std::vector<json::Value> notes = of_type(events, "studio.note");
  ASSERT_EQ(notes.size(), 3u);
  const char* names[] = {"Draft 1", "Draft 2", "Intro"};
  const char* texts[] = {"a", "c", "d"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(notes[i]["id"].as_int(0), std::int64_t(i + 1));
    EXPECT_EQ(notes[i]["name"].as_string(), names[i]);
    EXPECT_EQ(notes[i]["text"].as_string(), texts[i]);
  }
  const json::Value& result = events.back();
  ASSERT_EQ(result["type"].as_string(), "studio.result");
  EXPECT_EQ(result["text"].as_string(), "e.");
  EXPECT_EQ(result["notes"].size(), 3u);
  ASSERT_EQ(result["branches"].size(), 1u);
  EXPECT_EQ(result["branches"][0]["id"].as_int(-1), 0);
  EXPECT_EQ(result["branches"][0]["voice"].as_string(), "combined");
  EXPECT_EQ(result["branches"][0]["name"].as_string(), "Combined");
  // The synthesis branch and four note forks read the shared prompt.
  EXPECT_EQ(result["saved_tokens"].as_int(0), 4 * result["shared_tokens"].as_int(0));
}

TEST_F(CombineTest, NotesComeInBatchesAsSequencesAllow) {
  struct Case {
    const char* name;
    std::size_t drafts;
    std::int32_t sequences;
    std::vector<std::size_t> note_feeds;  // sequences per feed of the note pass
    std::int64_t notes;
  };
  const Case cases[] = {
      {"eight at once", 8, 16, {8}, 8},
      {"two per batch", 5, 3, {2, 2, 1}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.log.clear();
    fake_.max_sequences = c.sequences;
    const std::vector<json::Value> events = run(combine(c.drafts));
    std::vector<std::size_t> feeds;
    for (const FakeEngine::Call& call : fake_.log) {
      if (call.kind == "feed") feeds.push_back(call.seqs.size());
    }
    ASSERT_GE(feeds.size(), 2u);
    // The first feed is the shared prompt, the last the synthesis turn.
    EXPECT_EQ(std::vector<std::size_t>(feeds.begin() + 1, feeds.end() - 1), c.note_feeds);
    EXPECT_EQ(std::int64_t(of_type(events, "studio.note").size()), c.notes);
    EXPECT_EQ(events.back()["type"].as_string(), "studio.result");
  }
}

TEST_F(CombineTest, NotesAreShortAndSingleLine) {
  skip_script();
  const std::vector<json::Value> events = run(combine(2));
  for (const json::Value& n : of_type(events, "studio.note")) {
    EXPECT_EQ(n["text"].as_string(), std::string(48, 'a'));  // filler to the note limit
  }
}

// Filler tokens never end the synthesis, so it writes exactly its budget.
TEST_F(CombineTest, SynthesisBudgetByKind) {
  struct Case {
    const char* name;
    const char* target;
    const char* before;
    const char* length;
    std::int32_t max_tokens;
    std::int32_t tokens;
  };
  const Case cases[] = {
      {"replacement of a short target", "cat", "", "paragraph", 0, 160},
      {"replacement capped", "cat", "", "paragraph", 30, 30},
      {"continuation of a sentence", "", "The cat", "sentence", 300, 60},
      {"continuation of a section", "", "The cat", "section", 0, 600},
      {"piece", "", "", "paragraph", 0, 900},
      {"piece capped", "", "", "paragraph", 40, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StudioRequest r = combine(2);
    r.target = c.target;
    r.before = c.before;
    r.length = c.length;
    r.max_tokens = c.max_tokens;
    const std::vector<json::Value> events = run(r);
    const json::Value branch = of_type(events, "studio.branch").at(0);
    EXPECT_EQ(branch["tokens"].as_int(0), c.tokens);
    EXPECT_TRUE(branch["cut"].as_bool(false));
  }
}

TEST_F(CombineTest, NoSequenceForTheSynthesis) {
  // Room is counted with 8 sequences; during the note pass only the shared
  // prompt and the two note forks remain, and the notes keep theirs.
  fake_.on_call = [this](int n) {
    if (n == 1) fake_.max_sequences = 3;
    if (n == 2) fake_.full = true;  // after the notes' feed: nothing more
  };
  const std::vector<json::Value> events = run(combine(2));
  EXPECT_TRUE(of_type(events, "studio.branch").empty());
  const json::Value& result = events.back();
  ASSERT_EQ(result["type"].as_string(), "studio.result");
  EXPECT_EQ(result["text"].as_string(), "");
  EXPECT_EQ(result["branches"][0]["status"].as_string(), "failed");
  EXPECT_EQ(result["branches"][0]["error"].as_string(), "no free sequence");
}

}  // namespace
}  // namespace kelvo::runtime
