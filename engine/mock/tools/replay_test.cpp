// replay_test.cpp: content texts, phases, streams and the earliest divergence
// of synthetic event lists.
#include "engine/mock/tools/replay.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::runtime::replay {
namespace {

json::Value ev(const std::string& text) {
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
  // returning void. A malformed literal fails the test with its text printed, and the value is
  // still returned.
  json::Value v = json::parse_or_null(text);
  EXPECT_TRUE(v.is_object()) << text;
  return v;
}

std::vector<json::Value> events(const std::vector<std::string>& texts) {
  std::vector<json::Value> out;
  for (const std::string& t : texts) out.push_back(ev(t));
  return out;
}

// A small run: two lines writing deltas, a note, a score and the result.
std::vector<std::string> base_run() {
  return {
      R"({"type":"meta","model":"m","t":0})",
      R"({"type":"cycle.start","task":"q","effort":"balanced","t":0.1})",
      R"({"type":"round.start","round":1,"budget_tokens":64,"live":[1,2],"t":0.2})",
      R"({"type":"branch.delta","id":1,"text":"a","n":1,"t":0.3})",
      R"({"type":"branch.delta","id":2,"text":"b","n":2,"t":0.3})",
      R"({"type":"branch.delta","id":1,"text":"c","n":1,"t":0.4})",
      R"({"type":"branch.delta","id":2,"text":"d","n":1,"t":0.4})",
      R"({"type":"warning","message":"slow","t":0.5})",
      R"({"type":"note","id":1,"round":1,"text":"n1","t":0.6})",
      R"({"type":"score","stage":"final","method":"checks","probabilities":{"1":0.6,"2":0.4},"rejected":[],"latency_s":0.1,"t":0.7})",
      R"({"type":"reflect.delta","text":"ans","n":3,"t":0.8})",
      R"({"type":"result","mode":"deliberation","winner_branch":1,"answer":"ans","t":0.9})",
  };
}

TEST(ReplayContent, TextsAndPhasesOfEachType) {
  struct Row {
    std::string event;
    std::string content;
    std::string phase;
  };
  // Some literals are split after \x1f because a hex escape takes in every hex digit that follows:
  // "\x1fdeep" would swallow the d and both e's. Where the next letter is no hex digit, as in
  // "\x1fp", no split is needed. The rows also cover absent and null members, which show up as
  // "null", and types without content, whose text is empty.
  const std::vector<Row> rows = {
      {R"({"type":"cycle.start","task":"q","effort":"deep"})", "q\x1f" "deep", "understand"},
      {R"({"type":"propose.delta","text":"x","n":2})", "x\x1f" "2", "understand"},
      {R"({"type":"propose.done","mode":"deliberate","text":"p"})", "deliberate\x1fp", "understand"},
      {R"({"type":"playbook.auto","chosen":{"id":"pb"}})", "pb", "understand"},
      {R"({"type":"playbook.auto","chosen":null})", "none", "understand"},
      {R"({"type":"direct","reason":"quick"})", "quick", "understand"},
      {R"({"type":"fork","source":"model","seeds":[{"id":1,"strategy":"s","hypothesis":"h"}]})",
       "model\x1f" "1 s: h", "understand"},
      {R"({"type":"round.start","round":2,"budget_tokens":96,"live":[1,3]})",
       "2 budget 96 live [1,3]", "lines"},
      {R"({"type":"branch.start","id":4,"round":1})", "4 round 1", "lines"},
      {R"({"type":"branch.delta","id":4,"text":"t"})", "4\x1ft\x1fnull", "lines"},
      {R"({"type":"branch.done","id":4,"round":1,"status":"ok","tokens":9})", "4 round 1 ok 9",
       "lines"},
      {R"({"type":"baseline.done","tokens":12,"ok":true})", "12 true", "lines"},
      {R"({"type":"note","id":2,"round":1,"text":"n"})", "2 round 1: n", "notes"},
      {R"({"type":"board","round":1,"delivered":[1]})", "1 [1]", "notes"},
      {R"({"type":"prune","id":3})", "3", "notes"},
      {R"({"type":"score","stage":"final","method":"compare","fallback":true,"probabilities":{"2":0.3,"1":0.7},"rejected":[3]})",
       "final compare fallback 2 1 rejected [3]", "compare"},
      {R"({"type":"collapse","winner":2,"blended":[1]})", "winner 2 blended [1]", "compare"},
      {R"({"type":"reflect.delta","text":"a","n":1})", "a\x1f" "1", "answer"},
      {R"({"type":"reflect.done","text":"all","basis":2})", "all\x1f" "2", "answer"},
      {R"({"type":"memory.suggest","facts":["f"]})", "[\"f\"]", "learn"},
      {R"({"type":"result","mode":"direct","winner_branch":null,"answer":"x"})", "direct null\x1fx",
       "result"},
      {R"({"type":"stopped","partial_answer":"p"})", "stopped", "result"},
      {R"({"type":"error","code":"runtime","message":"m"})", "runtime: m", "result"},
      {R"({"type":"meta","model":"m"})", "", "result"},
      {R"({"type":"judge","verdict":"tie"})", "", "result"},
      {R"({"type":"outline","parts":[]})", "", "result"},
      {R"({"type":"warning","message":"w"})", "", "result"},
      {R"({"type":7})", "", "result"},
  };
  for (const Row& row : rows) {
    // Prints the event with a failure, since all rows share the same two expectations.
    SCOPED_TRACE(row.event);
    const json::Value e = ev(row.event);
    EXPECT_EQ(content(e), row.content);
    EXPECT_EQ(phase_of(e), row.phase);
  }
}

TEST(ReplayContent, ClipShowsSeparatorsAndCutsAtACharacter) {
  EXPECT_EQ(clip("a\x1f" "b"), "a|b");
  // Exactly at the limit: the text must come back whole and without an ellipsis.
  const std::string exact(240, 'x');
  EXPECT_EQ(clip(exact), exact);
  // "é" is two bytes; with 239 ASCII bytes first, byte 240 is its second
  // byte, so the cut moves back to byte 239.
  const std::string text = std::string(239, 'x') + "\xC3\xA9" + std::string(60, 'y');
  const std::string clipped = clip(text);
  EXPECT_EQ(clipped, std::string(239, 'x') + "\xE2\x80\xA6");
}

TEST(ReplayCompare, IdenticalRuns) {
  struct Row {
    const char* name;
    std::vector<std::string> replay;
  };
  std::vector<std::string> interleaved = base_run();
  // The order within each line stays the same and only the interleaving changes, so the streams
  // still match event by event.
  std::swap(interleaved[4], interleaved[5]);  // line 1's second delta before line 2's first
  std::vector<std::string> other_numbers = base_run();
  // The keys are unchanged, so the score still matches. Its differences are 0.6 - 0.4765433 =
  // 0.1234567 and 0.0000004, and the larger one is checked after the loop.
  other_numbers[9] =
      R"({"type":"score","stage":"final","method":"checks","probabilities":{"1":0.4765433,"2":0.4000004},"rejected":[],"latency_s":3,"t":9})";
  other_numbers[0] = R"({"type":"meta","model":"other","t":5})";
  other_numbers[7] = R"({"type":"warning","message":"different","t":1})";
  std::vector<std::string> extra_after_result = base_run();
  // This event comes after the result, where first_run has already stopped, so it must not be
  // counted or compared.
  extra_after_result.push_back(R"({"type":"cycle.start","task":"follow-up","effort":"quick"})");
  std::vector<std::string> no_bookkeeping;
  for (const std::string& e : base_run()) {
    // Dropping these events moves the later ones to lower indices in the replay. That must not
    // matter, because matching goes by order within a stream and not by index.
    if (e.find("\"meta\"") == std::string::npos && e.find("\"warning\"") == std::string::npos) {
      no_bookkeeping.push_back(e);
    }
  }
  const std::vector<Row> rows = {
      {"the same events", base_run()},
      {"parallel deltas interleaved otherwise", interleaved},
      {"other probabilities, timings and bookkeeping", other_numbers},
      {"a second run after the result", extra_after_result},
      {"no meta or warning events", no_bookkeeping},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Report r = compare(events(base_run()), events(row.replay));
    EXPECT_TRUE(r.identical);
    EXPECT_EQ(r.compared, 10);
    EXPECT_EQ(r.recorded_events, 10);
    // Fatal, because the lines below index into the vector.
    ASSERT_EQ(r.streams.size(), 3u);
    EXPECT_EQ(r.streams[0].stream, "answer");
    EXPECT_EQ(r.streams[1].stream, "line 1");
    EXPECT_EQ(r.streams[1].tokens_matched, 2);
    EXPECT_EQ(r.streams[2].tokens_recorded, 3);
    EXPECT_EQ(r.to_json().find("divergence"), nullptr);
  }
  const Report r = compare(events(base_run()), events(other_numbers));
  EXPECT_NEAR(r.max_p_delta, 0.1234567, 1e-12);
  EXPECT_EQ(r.to_json()["max_p_delta"].as_number(-1), 0.123457) << "rounded to 6 places";

  // With no events on either side there are no streams to walk, so the report keeps its defaults
  // and `streams` is written as an empty array.
  const Report empty = compare({}, {});
  EXPECT_TRUE(empty.identical);
  EXPECT_EQ(empty.to_json().dump(),
            R"({"identical":true,"compared":0,"recorded_events":0,"replayed_events":0,"max_p_delta":0,"streams":[]})");
}

TEST(ReplayCompare, FirstDivergence) {
  struct Row {
    const char* name;
    std::vector<std::string> recorded;
    std::vector<std::string> replay;
    int index;
    std::string type, phase, stream;
    int stream_tokens;
    std::string recorded_text, replayed_text;
  };
  std::vector<std::string> extra_delta = base_run();
  extra_delta.insert(extra_delta.begin() + 7, R"({"type":"branch.delta","id":2,"text":"e","n":1})");
  std::vector<std::string> other_text = base_run();
  other_text[5] = R"({"type":"branch.delta","id":1,"text":"X","n":1,"t":0.4})";
  std::vector<std::string> stopped = base_run();
  // Same position, another terminal type. The four main-stream events before it match, but none of
  // them has an `n`, so stream_tokens is 0.
  stopped[11] = R"({"type":"stopped","partial_answer":"ans","t":0.9})";
  std::vector<std::string> missing_note = base_run();
  // Without the note, the recorded note at index 8 meets the replay's score. The expected index is
  // the recorded position, and the two sides show events of different types.
  missing_note.erase(missing_note.begin() + 8);
  // Main stream differs at recorded position 11 (the result), line 2 at 6.
  std::vector<std::string> two_places = base_run();
  two_places[11] = R"({"type":"result","mode":"deliberation","winner_branch":2,"answer":"ans"})";
  two_places[6] = R"({"type":"branch.delta","id":2,"text":"D","n":1})";
  const std::vector<Row> rows = {
      {"an extra delta at the end of line 2", base_run(), extra_delta, -1, "branch.delta", "lines",
       "line 2", 3, "(no more events)", "branch.delta: 2|e|1"},
      {"another text in line 1", base_run(), other_text, 5, "branch.delta", "lines", "line 1", 1,
       "branch.delta: 1|c|1", "branch.delta: 1|X|1"},
      {"stopped instead of result", base_run(), stopped, 11, "result", "result", "", 0,
       "result: deliberation 1|ans", "stopped: stopped"},
      {"a note left out", base_run(), missing_note, 8, "note", "notes", "", 0,
       "note: 1 round 1: n1", "score: final checks 1 2 rejected []"},
      {"the earliest of two places", base_run(), two_places, 6, "branch.delta", "lines", "line 2",
       2, "branch.delta: 2|d|1", "branch.delta: 2|D|1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Report r = compare(events(row.recorded), events(row.replay));
    EXPECT_FALSE(r.identical);
    const Report::Divergence& d = r.divergence;
    EXPECT_EQ(d.index, row.index);
    EXPECT_EQ(d.type, row.type);
    EXPECT_EQ(d.phase, row.phase);
    EXPECT_EQ(d.stream, row.stream);
    EXPECT_EQ(d.stream_tokens, row.stream_tokens);
    EXPECT_EQ(d.recorded, row.recorded_text);
    EXPECT_EQ(d.replayed, row.replayed_text);
    const json::Value j = r.to_json();
    EXPECT_FALSE(j["identical"].as_bool(true));
    // The key must be present exactly when the divergence lies in a named stream; for the main
    // stream it is left out.
    EXPECT_EQ(j["divergence"].find("stream") != nullptr, !row.stream.empty());
  }
}

TEST(ReplayCompare, StreamOrderAndReportForm) {
  // Line 10 sorts before line 2; a stream only the replay has comes last.
  const std::vector<json::Value> recorded = events({
      R"({"type":"branch.delta","id":2,"text":"a","n":1})",
      R"({"type":"branch.delta","id":10,"text":"b","n":1})",
      R"({"type":"result","mode":"deliberation","winner_branch":2,"answer":"a"})",
  });
  // The two lines swap places, which is no difference. The extra reflect.delta forms a stream of
  // its own, so the result still matches the recorded result in the main stream, giving three
  // compared events in all.
  const std::vector<json::Value> replayed = events({
      R"({"type":"branch.delta","id":10,"text":"b","n":1})",
      R"({"type":"branch.delta","id":2,"text":"a","n":1})",
      R"({"type":"reflect.delta","text":"late","n":1})",
      R"({"type":"result","mode":"deliberation","winner_branch":2,"answer":"a"})",
  });
  const Report r = compare(recorded, replayed);
  // Compared as a whole string, so the order of the members is checked as well. The "answer"
  // stream has no recorded events, hence index -1 and tokens_recorded 0.
  EXPECT_EQ(r.to_json().dump(),
            "{\"identical\":false,\"compared\":3,\"recorded_events\":3,\"replayed_events\":4,"
            "\"max_p_delta\":0,\"divergence\":{\"index\":-1,\"phase\":\"answer\",\"type\":"
            "\"reflect.delta\",\"stream\":\"answer\",\"stream_tokens\":0,\"recorded\":\"(no more "
            "events)\",\"replayed\":\"reflect.delta: late|1\"},\"streams\":[{\"stream\":\"line "
            "10\",\"identical\":true,\"tokens_matched\":1,\"tokens_recorded\":1},{\"stream\":\"line "
            "2\",\"identical\":true,\"tokens_matched\":1,\"tokens_recorded\":1},{\"stream\":"
            "\"answer\",\"identical\":false,\"tokens_matched\":0,\"tokens_recorded\":0}]}");
}

TEST(ReplayCompare, LongResultIsClippedInTheReport) {
  // Mostly two-byte characters, so that the cut lands inside one. The heading "result:
  // deliberation 1|" takes 23 bytes, which leaves 217 for the answer. That is 36 groups of six and
  // one byte more, so byte 240 is the second half of an "é" and the cut moves back to 239.
  std::string answer;
  while (answer.size() < 300) answer += "\xC3\xA9t\xC3\xA9 ";  // "été " is six bytes
  const std::string rec = R"({"type":"result","mode":"deliberation","winner_branch":1,"answer":")" +
                          answer + "\"}";
  const Report r = compare(events({rec}), events({R"({"type":"stopped"})"}));
  ASSERT_FALSE(r.identical);
  const std::string& shown = r.divergence.recorded;
  // The 23 heading bytes plus the five bytes of the first "été"; the separator must already appear
  // as "|".
  EXPECT_EQ(shown.substr(0, 28), "result: deliberation 1|\xC3\xA9t\xC3\xA9");
  ASSERT_GE(shown.size(), 3u);
  EXPECT_EQ(shown.substr(shown.size() - 3), "\xE2\x80\xA6");
  // At most 240 bytes of text and three of ellipsis.
  EXPECT_LE(shown.size(), 243u);
  // The cut falls before a character, never inside one.
  const unsigned char last = static_cast<unsigned char>(shown[shown.size() - 4]);
  EXPECT_TRUE(last < 0x80 || (last & 0xC0) == 0x80) << int(last);
  EXPECT_NE(shown[shown.size() - 4], '\xC3');
}

}  // namespace
}  // namespace kelvo::runtime::replay
