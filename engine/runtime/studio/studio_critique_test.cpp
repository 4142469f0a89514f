// Tests of the studio critique: the critic state machine, the edit filters,
// the checks and their batches.
#include "engine/runtime/studio/studio_critique.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/run_state.h"
#include "engine/runtime/studio/studio_run.h"
#include "engine/runtime/studio/studio_testing.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;

// The marker list mixes letter cases because only ASCII letters are folded. The Polish marker's
// last letter is two UTF-8 bytes, so those must match exactly.
TEST(CritiqueFilters, DeletionMarkersAndOccurrences) {
  for (const char* marker : {"\"\"", "(DELETE)", "<empty>", "[Empty]", "(usu\xC5\x84)", "<delete>"}) {
    EXPECT_TRUE(deletion_marker(marker)) << marker;
  }
  // Near misses are not markers: the bare word without brackets, the empty text, a bracketed
  // phrase with an extra word, and two single quotes in place of two double ones.
  for (const char* text : {"delete", "", "(delete it)", "'' "}) {
    EXPECT_FALSE(deletion_marker(text)) << text;
  }
  // Of the two matches, at bytes 5 and 9, only the one inside "concat" begins before 9. The match
  // at the position itself is not counted, so the result is a zero-based occurrence.
  EXPECT_EQ(occurrences_before("A concat cat.", "cat", 9), 1);
  // The matches begin at 0, 1 and 2, and the first two lie before 2. A scan that jumped past each
  // match would find just the one at 0.
  EXPECT_EQ(occurrences_before("aaaa", "aa", 2), 2);  // overlapping ones count
  EXPECT_EQ(occurrences_before("cat", "cat", 0), 0);
}

class CritiqueTest : public StudioTest {
 protected:
  // One edit as the critic writes it, forced tokens included.
  Ids edit(const Ids& find, const Ids& replace, const Ids& why) const {
    // Three labels and four newlines frame the fields, so an edit whose fields are one token each
    // is ten tokens long. The token count in the limit test rests on that figure.
    Ids out = {id("Find:")};
    out.insert(out.end(), find.begin(), find.end());
    out.push_back(kNewline);
    out.push_back(id("Replace:"));
    out.insert(out.end(), replace.begin(), replace.end());
    out.push_back(kNewline);
    out.push_back(id("Why:"));
    out.insert(out.end(), why.begin(), why.end());
    out.push_back(kNewline);
    out.push_back(kNewline);  // the blank line, forced
    return out;
  }
  static Ids join(std::initializer_list<Ids> parts) {
    Ids out;
    for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  StudioRequest critique(std::size_t critics, const std::string& document) const {
    StudioRequest r = request("critique", critics);
    r.document = document;
    return r;
  }
};

// Follows a single edit through the whole command: the suggestion event, the branch event, the
// check scores and the final result must agree on it.
TEST_F(CritiqueTest, OneEditBecomesACheckedSuggestion) {
  StudioRequest r = critique(1, "A concat cat.");
  skip_script();
  // The scripted tokens carry a leading space, as words inside a text do. The expected find,
  // replace and why below have none, so the fields are trimmed before they are reported.
  queue_script(join({edit({id(" cat")}, {id(" dog")}, {id(" better")}), {id("Done")}}));
  const std::vector<json::Value> events = run(r);

  const std::vector<json::Value> s = of_type(events, "studio.suggestion");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["id"].as_string(), "s1");
  EXPECT_EQ(s[0]["branch"].as_int(0), 1);
  EXPECT_EQ(s[0]["critic"].as_string(), "v1");
  EXPECT_EQ(s[0]["find"].as_string(), "cat");
  EXPECT_EQ(s[0]["occurrence"].as_int(-1), 1);  // "cat" inside "concat" comes first
  EXPECT_EQ(s[0]["replace"].as_string(), "dog");
  EXPECT_EQ(s[0]["why"].as_string(), "better");

  const json::Value branch = of_type(events, "studio.branch").at(0);
  EXPECT_EQ(branch["status"].as_string(), "ok");
  EXPECT_EQ(branch["edits"].as_int(0), 1);
  // A critic's branch event carries the number of edits in place of a text, so the key must be
  // absent and not merely empty.
  EXPECT_EQ(branch.find("text"), nullptr);

  const json::Value checked = of_type(events, "studio.checked").at(0);
  // Scores are keyed by suggestion id, and the same value comes back as "p" of that suggestion in
  // the final result.
  EXPECT_DOUBLE_EQ(checked["scores"]["s1"].as_number(0), 0.5);  // equal Yes and No logits

  const json::Value& result = events.back();
  ASSERT_EQ(result["type"].as_string(), "studio.result");
  EXPECT_DOUBLE_EQ(result["suggestions"][0]["p"].as_number(0), 0.5);
  EXPECT_EQ(result["checks"].as_int(0), 1);
  // The default of -1 tells a missing counter from one that is present and zero.
  for (const char* key : {"same", "duplicate", "short"}) {
    EXPECT_EQ(result["dropped"][key].as_int(-1), 0) << key;
  }

  // The head set first, then the copy constraint on the Find line.
  const FakeEngine::Call& first = *std::find_if(fake_.log.begin(), fake_.log.end(),
                                                [](const auto& c) { return c.kind == "step"; });
  // At the start of an edit the critic may open a find line, say it is done, or end its turn.
  // Other tokens are masked out.
  EXPECT_EQ(*first.sampling[0].allowed, (Ids{id("Find:"), id("Done"), kImEnd}));
  // Takes the log entry right after the first step, which holds the sampling for the token that
  // follows "Find:".
  const FakeEngine::Call& second = *(std::find_if(fake_.log.begin(), fake_.log.end(),
                                                  [](const auto& c) { return c.kind == "step"; }) +
                                     1);
  const Ids& allowed = *second.sampling[0].allowed;
  // After the label the allowed tokens come from the document: " cat" occurs in it and " dog" does
  // not. A newline is not offered either, so the line cannot end before something has been copied.
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), id(" cat")), allowed.end());
  EXPECT_EQ(std::find(allowed.begin(), allowed.end(), id(" dog")), allowed.end());
  EXPECT_EQ(std::find(allowed.begin(), allowed.end(), kNewline), allowed.end());
}

// Sends one edit through each filter in a single stream, which also shows that dropped edits use
// up the critic's attempts.
TEST_F(CritiqueTest, EditsAreFilteredAndTheCriticStopsAfterItsLimit) {
  StudioRequest r = critique(1, "The cat sat. A cat.");
  // The limit equals the number of scripted edits, so the stream has to end by the count: the
  // script holds no closing "Done".
  r.max_edits = 5;
  skip_script();
  queue_script(join({
      edit({id(" A")}, {id(" dog")}, {id(" x")}),              // 1 byte: short
      edit({id("The")}, {id("The")}, {id(" x")}),              // unchanged
      edit({id(" cat")}, {id(" dog")}, {id(" x")}),            // accepted
      edit({id(" cat")}, {id(" x")}, {id(" x")}),              // same critic, same find
      edit({id(" sat")}, {id("(DELETE)")}, {id(" better")}),   // accepted as a deletion
  }));
  const std::vector<json::Value> events = run(r);
  const json::Value& result = events.back();
  ASSERT_EQ(result["type"].as_string(), "studio.result");
  EXPECT_EQ(result["dropped"]["short"].as_int(0), 1);
  EXPECT_EQ(result["dropped"]["same"].as_int(0), 1);
  // The fourth edit has another replacement than the third, yet it is dropped, because one critic
  // may suggest a given find only once.
  EXPECT_EQ(result["dropped"]["duplicate"].as_int(0), 1);
  ASSERT_EQ(result["suggestions"].size(), 2u);
  EXPECT_EQ(result["suggestions"][0]["find"].as_string(), "cat");
  EXPECT_EQ(result["suggestions"][0]["occurrence"].as_int(-1), 0);
  // Ids number the accepted suggestions and not the attempts: the fifth edit written becomes "s2".
  EXPECT_EQ(result["suggestions"][1]["id"].as_string(), "s2");
  EXPECT_EQ(result["suggestions"][1]["find"].as_string(), "sat");
  // The marker "(DELETE)" is turned into an empty replacement, so the receiver needs no knowledge
  // of the marker spellings.
  EXPECT_EQ(result["suggestions"][1]["replace"].as_string(), "");
  // Five attempts end the stream: no "Done" was needed, nothing more drawn.
  EXPECT_EQ(result["branches"][0]["tokens"].as_int(0), static_cast<std::int64_t>(5 * 10 - 1));
}

TEST_F(CritiqueTest, DuplicatesAcrossCritics) {
  struct Case {
    const char* name;
    const char* second_replace;
    std::size_t suggestions;
    std::int64_t duplicates;
  };
  // Two critics with the same find and replacement count as one suggestion. With a different
  // replacement both are kept, since they are two proposals for the same place.
  for (const Case& c : {Case{"same edit", " dog", 1, 1}, Case{"other replacement", " x", 2, 0}}) {
    SCOPED_TRACE(c.name);
    fake_.log.clear();
    skip_script();
    // Scripts are queued in critic order: this one is for the first critic and the next for the
    // second, whose edit is the one tested against the earlier suggestion.
    queue_script(join({edit({id(" cat")}, {id(" dog")}, {id(" x")}), {id("Done")}}));
    queue_script(join({edit({id(" cat")}, {id(c.second_replace)}, {id(" x")}), {id("Done")}}));
    const std::vector<json::Value> events = run(critique(2, "The cat sat."));
    EXPECT_EQ(events.back()["suggestions"].size(), c.suggestions);
    EXPECT_EQ(events.back()["dropped"]["duplicate"].as_int(-1), c.duplicates);
  }
}

// A critic with nothing to suggest is a success: its status is "ok" with zero edits, and the
// single token counted is "Done" itself.
TEST_F(CritiqueTest, DoneAtOnceAndNoChecks) {
  StudioRequest r = critique(1, "The cat sat.");
  skip_script();
  queue_script({id("Done")});
  const std::vector<json::Value> events = run(r);
  const json::Value branch = of_type(events, "studio.branch").at(0);
  EXPECT_EQ(branch["status"].as_string(), "ok");
  EXPECT_EQ(branch["edits"].as_int(-1), 0);
  EXPECT_EQ(branch["tokens"].as_int(0), 1);
  // Without suggestions there is nothing to score, so no checked event is sent at all.
  EXPECT_TRUE(of_type(events, "studio.checked").empty());
  EXPECT_EQ(events.back()["suggestions"].size(), 0u);
  // The three drop counters are listed even when nothing was dropped.
  EXPECT_EQ(events.back()["dropped"].size(), 3u);
}

TEST_F(CritiqueTest, LongLinesAreCutAndClosedByForcedNewlines) {
  StudioRequest r = critique(1, "The cat sat.");
  // With checks off, a suggestion's probability stays negative inside the run and is written as
  // null, which the assertion on "p" below relies on.
  r.check = false;
  // The replacement is cut at 160 tokens and the reason at 40. These lengths sit exactly on the
  // limits, so no text is lost and the newline after each comes from the cut.
  Ids replace(160, kA);
  Ids why(40, kB);
  // The newline after " cat" is the critic's own choice and ends the copied passage. From there on
  // the labels and the closing newlines are forced.
  Ids script = {id("Find:"), id(" cat"), kNewline, id("Replace:")};
  script.insert(script.end(), replace.begin(), replace.end());
  script.push_back(kNewline);  // forced: the line was cut
  script.push_back(id("Why:"));
  script.insert(script.end(), why.begin(), why.end());
  script.insert(script.end(), {kNewline, kNewline, id("Done")});
  skip_script();
  queue_script(script);
  const std::vector<json::Value> events = run(r);
  const json::Value& result = events.back();
  ASSERT_EQ(result["suggestions"].size(), 1u);
  EXPECT_EQ(result["suggestions"][0]["replace"].as_string(), std::string(160, 'a'));
  EXPECT_EQ(result["suggestions"][0]["why"].as_string(), std::string(40, 'b'));
  EXPECT_TRUE(result["suggestions"][0]["p"].is_null());
  // Forced tokens count as written too: 4 up to "Replace:", 160, the newline and "Why:", 40, then
  // two newlines and "Done" give 209.
  EXPECT_EQ(result["branches"][0]["tokens"].as_int(0), static_cast<std::int64_t>(script.size()));
  int forced = 0;
  for (const FakeEngine::Call& c : fake_.log) {
    // A negative value means that the step was free to sample. Index 0 is enough because one
    // critic decodes alone.
    if (c.kind == "step" && c.sampling[0].forced >= 0) ++forced;
  }
  EXPECT_EQ(forced, 5);  // "Replace:", "\n", "Why:", "\n", "\n"
}

TEST_F(CritiqueTest, ChecksRunInBatchesOfEight) {
  // Twenty three-letter words, one edit each: four critics of five edits.
  const char letters[] = "abcdefg";
  std::string doc;
  std::vector<Ids> words;
  // Walks pairs of letters and skips equal ones, so each starting letter gives six words: "abg",
  // "acg" and so on up to "agg", then "bag". Twenty words end at "dbg". They are all different, so
  // no edit is dropped as a duplicate.
  for (int i = 0; static_cast<int>(words.size()) < 20; ++i) {
    const int x = i / 7 % 7, y = i % 7;
    if (x == y) continue;
    doc += std::string{letters[x], letters[y], 'g'} + " ";
    // The arithmetic on kA needs the letter tokens to have consecutive ids in alphabetical order.
    words.push_back({kA + x, kA + y, kG});
  }
  // Sixteen sequences leave room for the shared prompt, four critics and a batch of eight checks
  // together, 13 in all.
  fake_.max_sequences = 16;
  StudioRequest r = critique(4, doc);
  r.max_edits = 5;
  skip_script();
  for (int c = 0; c < 4; ++c) {
    Ids script;
    for (int e = 0; e < 5; ++e) {
      // Critic c takes words 5c to 5c+4, so the critics never share a find. The replacement "dd"
      // equals none of the words.
      const Ids one = edit(words[std::size_t(c * 5 + e)], {kD, kD}, {kE});
      script.insert(script.end(), one.begin(), one.end());
    }
    queue_script(script);
  }
  const std::vector<json::Value> events = run(r);
  const json::Value& result = events.back();
  ASSERT_EQ(result["suggestions"].size(), 20u);
  EXPECT_EQ(result["checks"].as_int(0), 20);
  EXPECT_EQ(of_type(events, "studio.checked").at(0)["scores"].size(), 20u);
  // The feeds after the last decoding step are the check batches.
  std::vector<std::size_t> batches;
  for (const FakeEngine::Call& c : fake_.log) {
    // Starting over at each decoding step leaves only the feeds that follow the last one. The
    // earlier feeds read the shared prompt and the critics' turns.
    if (c.kind == "step") batches.clear();
    if (c.kind == "feed") batches.push_back(c.seqs.size());
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{8, 8, 4}));
  // Every find is an exact copy of the document at a word start.
  for (std::size_t i = 0; i < 20; ++i) {
    const std::string find = result["suggestions"][i]["find"].as_string();
    const std::size_t at = doc.find(find);
    ASSERT_NE(at, std::string::npos) << find;
    // The words have three letters with spaces between them, so a find that began inside a word
    // would have to include a space.
    EXPECT_TRUE(at == 0 || doc[at - 1] == ' ') << find;
  }
}

// Uses the plain deliberator fixture and not the studio one, so that the vocabulary lacks what the
// critics' format needs.
class CritiqueVocabTest : public FakeDeliberatorTest {};

TEST_F(CritiqueVocabTest, VocabularyWithoutTheFormatFailsBeforeAnyFork) {
  make();
  StudioRequest r;
  r.run = "r1";
  r.op = "critique";
  r.document = "abc";
  r.voices = {{"v1", "Critic", ""}};
  std::vector<json::Value> events;
  delib_->studio(r, [&events](const json::Value& ev) { events.push_back(ev); });
  // The start event still comes first, because the shared prompt is read before the operation
  // begins. The error is then the closing event, with no result after it.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["type"].as_string(), "studio.start");
  EXPECT_EQ(events[1]["type"].as_string(), "error");
  EXPECT_EQ(events[1]["code"].as_string(), "runtime");
  // The message arrives without the general failure prefix, which shows that it was raised as a
  // StudioError and not caught as some other exception.
  EXPECT_EQ(events[1]["message"].as_string(),
            "The model's vocabulary cannot write the critics' format.");
  // The shared prompt is a fresh sequence and not a fork, so both counters stay at zero. It must
  // also be gone by the time the error has been sent.
  EXPECT_EQ(fake_.forks + fake_.spec_forks, 0);
  EXPECT_TRUE(fake_.live().empty());
}

}  // namespace
}  // namespace kelvo::runtime
