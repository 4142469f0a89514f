// claim_spans_test.cpp: result spans, numbers, times and names found in
// answer texts; the glue words; token statistics per span.
#include "engine/reason/claim_spans.h"

#include <gtest/gtest.h>

namespace kelvo::reason {
namespace {

// A span as "kind:text" of the answer, for readable expectations.
std::vector<std::string> described(std::string_view answer, std::string_view marker) {
  // Also checks for each span that it is not empty and lies inside the answer, so every case below
  // tests this too.
  std::vector<std::string> out;
  for (const ClaimSpan& s : claim_spans(answer, marker)) {
    EXPECT_LT(s.begin, s.end);
    EXPECT_LE(s.end, answer.size());
    out.push_back(s.kind + ":" + std::string(answer.substr(s.begin, s.end - s.begin)));
  }
  return out;
}

using Spans = std::vector<std::string>;

// Where a result and a number or time start at the same byte, the result comes first: it is found
// first and the sort is stable.
TEST(ClaimSpans, ResultSpan) {
  struct Case {
    std::string answer;
    std::string marker;
    Spans want;
  };
  // The last stated result wins, so "7" gives way to "8", but a later mention without a colon does
  // not displace "3". An empty rest of the line moves the span to the next non-blank line.
  // Trimming works only at the ends, so "$x$ `y` " keeps its inner '$' and backtick. A marker that
  // is empty or only colons yields no result.
  const Case cases[] = {
      {"The final answer is: 12:30 pm.", "Final answer:", {"result:12:30 pm.", "time:12:30"}},
      {"Final answer: 7\nFinal answer: 8", "Final answer:", {"number:7", "result:8", "number:8"}},
      {"**Final answer**:\n\n**42**", "Final answer:", {"result:42", "number:42"}},
      {"Final answer is 42", "Final answer:", {"number:42"}},
      {"Final answer isn't: 4", "Final answer:", {"number:4"}},
      {"final ANSWER: $x$ `y` ", "  Final answer::  ", {"result:x$ `y"}},
      {"Final answer： Paris", "Final answer:", {"result:Paris", "name:Paris"}},
      {"Final answer: see below\nFinal answer: nope", "Final answer:",
       {"result:nope"}},
      {"Final answer: 3\nFinal answer is nothing", "Final answer:", {"result:3", "number:3"}},
      {"Final answer:   \n   \n", "Final answer:", {}},
      {"Final answer: 5", "", {"number:5"}},
      {"Final answer: 5", " :: ", {"number:5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer + " / " + c.marker);
    EXPECT_EQ(described(c.answer, c.marker), c.want);
  }
}

TEST(ClaimSpans, NumbersTimesAndNames) {
  struct Case {
    std::string answer;
    Spans want;
  };
  // A list marker needs a line start and a space after it, so "1." alone and "Step 1. Add" still
  // give numbers. One letter after the digits drops the number ("3x"), two do not ("5km"). A time
  // needs one or two digits before its only colon and two after, so 123:45 and 1:5 stay numbers. A
  // single capital cannot start a name but can continue one, as in "Ann B Smith", while a glue
  // word or a double space ends it.
  const Case cases[] = {
      {"1. Add the costs", {}},
      {"  2) Then", {}},
      {"Step 1. Add", {"number:1"}},
      {"x\n 3. y", {}},
      {"1.", {"number:1"}},
      {"3x + 2", {"number:2"}},
      {"5km", {"number:5"}},
      {"25%", {"number:25%"}},
      {"1,234.56", {"number:1,234.56"}},
      {"3/4 and 1,", {"number:3/4", "number:1"}},
      {"12:45:30", {"number:12:45:30"}},
      {"9:30 and 12:45 and 123:45 and 1:5", {"time:9:30", "time:12:45", "number:123:45", "number:1:5"}},
      {"x2 and a3b", {}},
      {"New York City", {"name:New York City"}},
      {"The Eiffel Tower", {"name:Eiffel Tower"}},
      {"I saw A cat and dogs", {}},
      {"Mary-Jane O'Neil", {"name:Mary-Jane O'Neil"}},
      {"Paris Is  Lovely", {"name:Paris", "name:Lovely"}},
      {"Ann B Smith went", {"name:Ann B Smith"}},
      {"Then Rome.", {"name:Rome"}},
      {"don't-Stop O'Brien", {"name:O'Brien"}},
      // Letters are ASCII: "rich" and "COLE" start after a non-ASCII byte.
      {"Zürich ÉCOLE Bern", {"name:COLE Bern"}},
      {"Room 101 in Berlin", {"name:Room", "number:101", "name:Berlin"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(described(c.answer, "Final answer:"), c.want);
  }
}

TEST(ClaimSpans, GlueWords) {
  // "a" and "your" are the two ends of the sorted list, where a faulty binary search would be
  // likely to miss.
  for (const char* w : {"a", "answer", "therefore", "your", "i", "okay", "similarly", "between"}) {
    SCOPED_TRACE(w);
    EXPECT_TRUE(glue_word(w));
  }
  // Only exact lower-case words match: "The" fails here because lowering is left to the caller,
  // and longer forms such as "answers" are words of their own.
  for (const char* w : {"", "paris", "The", "answers", "yours", "b", "step1"}) {
    SCOPED_TRACE(w);
    EXPECT_FALSE(glue_word(w));
  }
}

// Traces over a full text of 20 bytes whose answer starts at byte 10.
TEST(SpanSignals, StatisticsOverOverlappingSampledTokens) {
  // Leaves `forced` and `after_insert` at false; the two tokens that need them are changed after
  // the list is built.
  auto trace = [](std::uint64_t offset, float logprob, float entropy, float normalizer, float logit,
                  float gap) {
    TokenTrace t;
    t.offset = offset;
    t.logprob = logprob;
    t.entropy = entropy;
    t.normalizer = normalizer;
    t.logit = logit;
    t.gap = gap;
    return t;
  };
  // Tokens that must not count carry extreme values (-9, -50, -40), so including one by mistake
  // would shift a minimum, maximum or mean.
  std::vector<TokenTrace> traces = {
      trace(8, -9, 9, 0, 0, 0),      // 0: [8, 10) ends where span A starts
      trace(10, -1, 0.5f, 0, 4, 2),  // 1: [10, 12) in A; next is 2
      trace(12, -50, 50, 1, 0, 0),   // 2: [12, 12) empty
      trace(12, -2, 1.5f, 5, 6, 1),  // 3: [12, 15) runs past A's end; next is 4
      trace(15, -1, 0.25f, 2, 2, 3), // 4: [15, 16) in B; next is inserted after
      trace(16, -3, 2.5f, 7, 1, 0.5f),  // 5: [16, 17) in B; after an insert
      trace(17, -40, 40, 4, 0, 0),   // 6: [17, 19) in B, forced
      trace(19, -60, 60, 0, 0, 0),   // 7: [19, 20) starts at B's end
  };
  traces[5].after_insert = true;
  traces[6].forced = true;
  // Positions are relative to the answer; with the offset of 10 the spans become [10, 14), [15,
  // 19) and [19, 20) in the full text.
  const std::vector<ClaimSpan> spans = {{"number", 0, 4}, {"name", 5, 9}, {"time", 9, 10}};
  const std::vector<SpanSignals> s = span_signals(spans, traces, 10, 20);
  ASSERT_EQ(s.size(), 3u);

  EXPECT_EQ(s[0].kind, "number");
  EXPECT_EQ(s[0].begin, 0u);
  EXPECT_EQ(s[0].end, 4u);
  EXPECT_EQ(s[0].tokens, 2);  // tokens 1 and 3
  EXPECT_DOUBLE_EQ(s[0].min_logprob, -2);
  EXPECT_DOUBLE_EQ(s[0].mean_logprob, -1.5);
  EXPECT_DOUBLE_EQ(s[0].max_entropy, 1.5);
  EXPECT_DOUBLE_EQ(s[0].min_gap, 1);
  // Token 1 takes its drop from trace 2, which is empty and not counted as a token itself but
  // still supplies the next normaliser.
  EXPECT_EQ(s[0].drops, 2);  // 4 - 1 and 6 - 2
  EXPECT_DOUBLE_EQ(s[0].min_drop, 3);
  EXPECT_DOUBLE_EQ(s[0].max_drop, 4);
  EXPECT_DOUBLE_EQ(s[0].mean_drop, 3.5);

  EXPECT_EQ(s[1].tokens, 2);  // tokens 4 and 5; the forced 6 does not count
  EXPECT_DOUBLE_EQ(s[1].min_logprob, -3);
  EXPECT_DOUBLE_EQ(s[1].mean_logprob, -2);
  EXPECT_DOUBLE_EQ(s[1].max_entropy, 2.5);
  EXPECT_DOUBLE_EQ(s[1].min_gap, 0.5);
  // The forced token 6 is left out of the count, yet its normaliser of 4 still serves the drop of
  // token 5.
  EXPECT_EQ(s[1].drops, 1);  // 4 -> 5 crosses an insert; 5 -> 6 is 1 - 4
  EXPECT_DOUBLE_EQ(s[1].min_drop, -3);
  EXPECT_DOUBLE_EQ(s[1].max_drop, -3);
  EXPECT_DOUBLE_EQ(s[1].mean_drop, -3);

  EXPECT_EQ(s[2].tokens, 1);  // the last token runs to the text's end
  EXPECT_DOUBLE_EQ(s[2].min_logprob, -60);
  // The last token has no next trace to take a normaliser from, so there is no drop and the mean
  // stays 0.
  EXPECT_EQ(s[2].drops, 0);
  EXPECT_DOUBLE_EQ(s[2].mean_drop, 0);
}

TEST(SpanSignals, ZeroWhenNoSampledTokenCounts) {
  // The two tokens cover [0, 3) and [3, 6) of a six-byte text. Their log-probability of -5 would
  // show in the statistics if a forced token were counted.
  std::vector<TokenTrace> forced(2);
  forced[0].offset = 0;
  forced[1].offset = 3;
  for (TokenTrace& t : forced) {
    t.forced = true;
    t.logprob = -5;
  }
  struct Case {
    const char* name;
    std::vector<TokenTrace> traces;
    ClaimSpan span;
  };
  // Three different ways to a count of 0: nothing to look at, a span beyond the text's end, and
  // overlapping tokens that are all forced.
  const Case cases[] = {
      {"no traces", {}, {"number", 0, 3}},
      {"no token overlaps", forced, {"name", 10, 12}},
      {"only forced tokens", forced, {"number", 0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SpanSignals> s = span_signals({c.span}, c.traces, 0, 6);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].kind, c.span.kind);
    EXPECT_EQ(s[0].tokens, 0);
    EXPECT_EQ(s[0].drops, 0);
    // With a count of 0 the division for the mean is skipped, so the fields must be exactly 0 and
    // not NaN.
    for (double v : {s[0].min_logprob, s[0].mean_logprob, s[0].max_entropy, s[0].min_gap, s[0].min_drop,
                     s[0].max_drop, s[0].mean_drop})
      EXPECT_EQ(v, 0);
  }
  // The output follows the spans, not the traces: no spans give an empty result even when traces
  // exist.
  EXPECT_TRUE(span_signals({}, forced, 0, 6).empty());
}

}  // namespace
}  // namespace kelvo::reason
