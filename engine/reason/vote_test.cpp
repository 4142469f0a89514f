// vote_test.cpp: answer keys of whole answers; the vote's merging of clock
// and number keys, its groups, leaders, tie-breaks, weights and grades.
#include "engine/reason/vote.h"

#include <gtest/gtest.h>

namespace kelvo::reason {
namespace {

// Checks how an answer's text becomes a key and how the keys are then counted into groups, a
// winner and a grade. The vote tests build small candidate lists from ended candidates that are
// equal except for their key and launch index, then change single fields, so that one rule at a
// time decides. Most lists go through one helper that compares the votes written into the
// candidates and the returned tally with a table row. The later tests look at the leader within a
// group and at lists where nobody can vote.
TEST(ResultKey, StatedResultOrShortLastLine) {
  // 157 letters and " 42" make exactly 160 bytes, the longest last line that is still read. One
  // more "0" makes 161 and gives the empty key; the search does not go back to the 5 in the line
  // before.
  const std::string line160 = std::string(157, 'x') + " 42";
  struct Case {
    std::string text;
    std::string want;
  };
  // The text is trimmed before its last line is taken, so the blank lines after "Paris" do not
  // count as the last line. A stated result is used first, which is why the 200 letters after
  // "Final answer: 3" do not matter.
  const Case cases[] = {
      {"Adding them up.\nFinal answer: 42", "n:42"},
      {"**Final answer:** 1:30 pm", "t:13:30"},
      {"Final answer: cannot be determined", "u:"},
      {"Some working.\n  The answer is Paris  \n\n", "w:paris"},
      {"Final answer is 7", "n:7"},  // no colon: the last line is read
      {"First 5 then\n" + line160, "n:42"},
      {"First 5 then\n" + line160 + "0", ""},
      {"Final answer: 3\n" + std::string(200, 'y'), "n:3"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(result_key(c.text, "Final answer:"), c.want);
  }
}

// An ended candidate that states its result; index = position in the list.
Candidate ended(const std::string& key, std::int32_t index) {
  // The other fields keep their defaults: weight 1, not plain, log-probabilities 0. Ties therefore
  // fall through to the launch index or the key order unless a test sets a field.
  Candidate c;
  c.key = key;
  c.index = index;
  c.has_result = true;
  c.finished = true;
  return c;
}

// The index is taken from the list's size before the push, so it runs 0, 1, 2 and equals the
// position.
std::vector<Candidate> ended_all(const std::vector<std::string>& keys) {
  std::vector<Candidate> list;
  for (const std::string& k : keys) list.push_back(ended(k, static_cast<std::int32_t>(list.size())));
  return list;
}

std::vector<std::int32_t> group_votes(const std::vector<Candidate>& list) {
  std::vector<std::int32_t> out;
  for (const Candidate& c : list) out.push_back(c.group_votes);
  return out;
}

// `winner` is a position in `candidates`, not a launch index, and `group_votes` has one entry per
// candidate, 0 for one that took no part.
struct VoteCase {
  const char* name;
  std::vector<Candidate> candidates;
  std::vector<std::int32_t> group_votes;
  std::int32_t winner;
  std::int32_t winner_votes;
  std::int32_t runner_up_votes;
  Agreement agreement;
};

void check(const VoteCase& c) {
  SCOPED_TRACE(c.name);
  // `vote` writes into its list, so it works on a copy of the constant case.
  std::vector<Candidate> list = c.candidates;
  const Tally t = vote(list);
  EXPECT_EQ(group_votes(list), c.group_votes);
  EXPECT_EQ(t.winner, c.winner);
  EXPECT_EQ(t.winner_votes, c.winner_votes);
  EXPECT_EQ(t.runner_up_votes, c.runner_up_votes);
  // Comparing names makes a failure readable; the `std::string` makes it a comparison of text
  // instead of pointers.
  EXPECT_EQ(agreement_name(t.agreement), std::string(agreement_name(c.agreement)));
}

TEST(Vote, MergesClockAndNumberKeysOfOneQuantity) {
  using enum Agreement;
  // 1.33 hours are 79.8 minutes, within 0.31 of 1:20, while 1.3 hours are 78 and too far off. 720
  // is 12:00 in minutes and 0.2 is 0:12 in hours, so each time gets a partner while 12 stays
  // alone. "n:1.5,90" is a list and not one number. Where groups tie, the smallest key wins:
  // "n:0.2" comes before "n:720", which makes candidate 4 the winner.
  const VoteCase cases[] = {
      // 1.5 hours and 90 minutes are 1:30; the group's key is the smallest of
      // equal counts, "n:1.5", and its own candidate leads.
      {"1:30 with 1.5 and 90", ended_all({"t:01:30", "n:1.5", "n:90"}), {3, 3, 3}, 1, 3, 0, agreed},
      {"12:00 with 12 (hours)", ended_all({"t:12:00", "n:12"}), {2, 2}, 1, 2, 0, agreed},
      {"0:12 with 12 (minutes)", ended_all({"t:00:12", "n:12"}), {2, 2}, 1, 2, 0, agreed},
      // 12 fits both times, so it joins neither and the times stay apart.
      {"12:00, 0:12 and 12", ended_all({"t:12:00", "t:00:12", "n:12"}), {1, 1, 1}, 2, 1, 1, split},
      {"each time with its own number, 12 with none",
       ended_all({"t:12:00", "t:00:12", "n:12", "n:720", "n:0.2"}),
       {2, 2, 1, 2, 2},
       4,
       2,
       2,
       split},
      {"two numbers never merge", ended_all({"t:01:30", "n:1.5,90"}), {1, 1}, 1, 1, 1, split},
      {"hours rounded to two decimals", ended_all({"t:01:20", "n:1.33"}), {2, 2}, 1, 2, 0, agreed},
      {"hours off by more", ended_all({"t:01:20", "n:1.3"}), {1, 1}, 1, 1, 1, split},
      {"the larger count names the group", ended_all({"n:90", "t:01:30", "t:01:30"}), {3, 3, 3}, 1, 3, 0,
       agreed},
      {"other keys compare as strings", ended_all({"w:paris", "u:", "w:paris"}), {2, 1, 2}, 0, 2, 1, agreed},
  };
  for (const VoteCase& c : cases) check(c);
}

TEST(Vote, GroupsGradesAndWeights) {
  using enum Agreement;
  // Takes and returns the list by value, so calls can be nested to set several weights.
  auto weighted = [](std::vector<Candidate> list, std::size_t i, std::int32_t weight) {
    list[i].weight = weight;
    return list;
  };
  // Candidates 1 and 2 are neither finished nor cut, so their shared key and the high
  // log-probability count for nothing. One voter remains, and the grade is none.
  std::vector<Candidate> not_ended = ended_all({"w:a", "w:b", "w:b"});
  not_ended[1].finished = false;
  not_ended[2].finished = false;
  not_ended[2].mean_logprob = 5;
  // The cut candidate votes like a finished one, but the finished one leads the group, so the
  // winner is 1.
  std::vector<Candidate> cut = ended_all({"w:a", "w:a", ""});
  cut[0].finished = false;
  cut[0].cut = true;
  std::vector<Candidate> stale = ended_all({"w:a", ""});
  stale[1].group_votes = 9;
  // The grade looks at the number of candidates first and at votes second: a single candidate of
  // weight 4 has 4 votes and still gets none, while one of weight 3 against two others is agreed.
  const VoteCase cases[] = {
      {"x, x, y", ended_all({"w:x", "w:x", "w:y"}), {2, 2, 1}, 0, 2, 1, agreed},
      {"x, y, z", ended_all({"w:x", "w:y", "w:z"}), {1, 1, 1}, 0, 1, 1, split},
      {"one candidate", weighted(ended_all({"w:x"}), 0, 4), {4}, 0, 4, 0, none},
      {"a weight of 3 outvotes two", weighted(ended_all({"w:a", "w:a", "w:b"}), 2, 3), {2, 2, 3}, 2, 3, 2,
       agreed},
      {"weights below 1 count as 1", weighted(weighted(ended_all({"w:a", "w:a"}), 0, 0), 1, -5), {2, 2}, 0,
       2, 0, agreed},
      {"samples not ended take no part", not_ended, {1, 0, 0}, 0, 1, 0, none},
      {"cut samples vote, empty keys do not", cut, {2, 2, 0}, 1, 2, 0, agreed},
      {"a stale group count is cleared", stale, {1, 0}, 0, 1, 0, none},
  };
  for (const VoteCase& c : cases) check(c);
}

TEST(Vote, TiesBetweenGroups) {
  using enum Agreement;
  // Both groups have 2 votes. The one plain member decides for "w:b" before the tails (0 against
  // -3) are compared, and it also leads its group.
  std::vector<Candidate> plain = ended_all({"w:a", "w:a", "w:b", "w:b"});
  plain[3].plain = true;
  plain[0].tail_logprob = plain[1].tail_logprob = 0;  // a better tail does not outweigh
  plain[2].tail_logprob = plain[3].tail_logprob = -3;
  // The means are -1 for "w:a" and (-0.25 - 1.25) / 2 = -0.75 for "w:b", so "w:b" wins although it
  // holds the lowest single tail.
  std::vector<Candidate> tail = ended_all({"w:a", "w:a", "w:b", "w:b"});
  tail[0].tail_logprob = tail[1].tail_logprob = -1;
  tail[2].tail_logprob = -0.25;
  tail[3].tail_logprob = -1.25;  // mean -0.75
  tail[3].mean_logprob = 1;      // leads its group
  const VoteCase cases[] = {
      {"more plain members", plain, {2, 2, 2, 2}, 3, 2, 2, split},
      {"then the higher mean tail", tail, {2, 2, 2, 2}, 3, 2, 2, split},
      {"then the key first in byte order", ended_all({"w:b", "w:a", "w:b", "w:a"}), {2, 2, 2, 2}, 1, 2, 2,
       split},
  };
  for (const VoteCase& c : cases) check(c);
}

TEST(Vote, LeaderOfAGroup) {
  struct Case {
    const char* name;
    Candidate first, second;  // same key
    std::int32_t winner;
  };
  // Both candidates start with launch index 0 and equal fields, so only what `set` changes can
  // decide.
  auto with = [](auto set) {
    Candidate c = ended("w:a", 0);
    set(c);
    return c;
  };
  // The rows follow the order of the tie-breaks. A mean of -9 on the winning side shows that a
  // later rule cannot overturn an earlier one. With equal indexes the leader already found stays,
  // since a new one must be strictly better.
  const Case cases[] = {
      {"a stated result", with([](Candidate& c) { c.has_result = false; }),
       with([](Candidate& c) { c.mean_logprob = -9; }), 1},
      {"then finished over cut", with([](Candidate& c) { c.finished = false, c.cut = true; }),
       with([](Candidate& c) { c.mean_logprob = -9; }), 1},
      {"a stated result before finishing", with([](Candidate& c) { c.finished = false, c.cut = true; }),
       with([](Candidate& c) { c.has_result = false; }), 0},
      {"then the plain prompt", ended("w:a", 0), with([](Candidate& c) { c.plain = true, c.mean_logprob = -9; }),
       1},
      {"then the mean log-probability", with([](Candidate& c) { c.mean_logprob = -2; }),
       with([](Candidate& c) { c.mean_logprob = -1; }), 1},
      {"then the lower launch index", with([](Candidate& c) { c.index = 5; }),
       with([](Candidate& c) { c.index = 2; }), 1},
      {"the first of equals", ended("w:a", 3), ended("w:a", 3), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Candidate> list = {c.first, c.second};
    EXPECT_EQ(vote(list).winner, c.winner);
  }

  // In a merged group a candidate with the group's own key leads, however
  // much better another member's log-probability is.
  std::vector<Candidate> merged = ended_all({"t:01:30", "n:90", "n:90"});
  // "n:90" has two candidates against one, so it names the merged group. Only candidates 1 and 2
  // carry that key, and -4 beats -5; the -0.1 of the clock candidate is not considered.
  merged[0].mean_logprob = -0.1;
  merged[1].mean_logprob = -5;
  merged[2].mean_logprob = -4;
  const Tally t = vote(merged);
  EXPECT_EQ(t.winner, 2);
  EXPECT_EQ(t.winner_votes, 3);
}

TEST(Vote, NobodyTakesPart) {
  std::vector<Candidate> empty;
  const Tally none = vote(empty);
  EXPECT_EQ(none.winner, -1);
  EXPECT_EQ(none.winner_votes, 0);
  EXPECT_EQ(none.agreement, Agreement::none);

  // No key or not ended: the finished candidate with the best mean
  // log-probability, the first of equals.
  std::vector<Candidate> keyless = ended_all({"w:a", "", "", "", ""});
  // Candidate 0 has a key and the best mean but has not ended, and candidate 4 was cut, so neither
  // can be chosen. Among the finished ones -2 beats -3, and position 2 comes before its equal at
  // 3.
  keyless[0].finished = false;
  keyless[0].mean_logprob = 0;
  keyless[1].mean_logprob = -3;
  keyless[2].mean_logprob = -2;
  keyless[3].mean_logprob = -2;
  keyless[4].finished = false;
  keyless[4].cut = true;
  keyless[4].mean_logprob = -1;
  // Old votes must be cleared on this path too.
  keyless[3].group_votes = 7;
  Tally t = vote(keyless);
  EXPECT_EQ(t.winner, 2);
  EXPECT_EQ(t.winner_votes, 0);
  EXPECT_EQ(t.runner_up_votes, 0);
  EXPECT_EQ(t.agreement, Agreement::none);
  EXPECT_EQ(group_votes(keyless), std::vector<std::int32_t>(5, 0));

  // With nobody finished the winner stays at position 0, whatever the log-probabilities are.
  std::vector<Candidate> running = ended_all({"w:a", "w:b"});
  running[0].finished = running[1].finished = false;
  running[1].mean_logprob = 3;
  EXPECT_EQ(vote(running).winner, 0);
}

TEST(Vote, AgreementNames) {
  EXPECT_STREQ(agreement_name(Agreement::none), "none");
  EXPECT_STREQ(agreement_name(Agreement::agreed), "agreed");
  EXPECT_STREQ(agreement_name(Agreement::split), "split");
  // The enum has `int` as its fixed underlying type, so 7 is a valid value without a name and
  // takes the default branch.
  EXPECT_STREQ(agreement_name(static_cast<Agreement>(7)), "none");
  EXPECT_EQ(static_cast<int>(Agreement::agreed), 1);
  EXPECT_EQ(static_cast<int>(Agreement::split), 2);
}

}  // namespace
}  // namespace kelvo::reason
