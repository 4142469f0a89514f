// fact_select_test.cpp: content terms, term matching, fact selection and
// nearest facts.
#include "engine/runtime/services/fact_select.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvo::runtime::memory {
namespace {

using Terms = std::vector<std::string>;
using Ids = std::vector<std::int32_t>;

TEST(FactTerms, Extraction) {
  struct Case {
    std::string text;
    Terms want;
  };
  const Case cases[] = {
      // Contractions and short words.
      {"don't", {}},
      {"I'm sure we're fine", {"fine"}},
      {"ok", {}},
      {"A4 paper", {"a4", "paper"}},
      {"Budget: the budget, BUDGETS and budgeting", {"budget"}},
      // Polish letters fold to ASCII; Polish stop words go.
      {"Łódź", {"lodz"}},
      {"Zażółć gęślą jaźń", {"zazolc", "gesla", "jazn"}},
      {"Czy mamy teraz zespół", {"zespol"}},
      // Other non-ASCII letters stay as they are.
      {"ÉCOLE", {"\xC3\x89""cole"}},
      {"café crème", {"caf\xC3\xA9", "cr\xC3\xA8me"}},
      {"日本語", {"日本語"}},
      // Numbers: digit groups join, decimals split.
      {"1,000", {"1000"}},
      {"1 000 000 users", {"1000000", "users"}},
      {"3.14159", {"14159"}},
      {"2.5", {}},
      {"price 2.50", {"price", "50"}},
      {"1,0000", {"0000"}},
      {"10 and 100", {"10", "100"}},
      // Latin-1 and general punctuation end a term; their bytes are skipped.
      {"team\xC2\xA0size", {"team", "size"}},
      {"cost\xE2\x80\x94" "benefit", {"cost", "benefit"}},
      {"\xE2\x82\xAC" "500", {"500"}},
      {"abc\xC2", {"abc"}},
      // A character cut off by the end contributes the bytes present.
      {"ab\xE6\x97", {"ab\xE6\x97"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(terms(c.text), c.want);
  }
}

TEST(FactTerms, SameTerm) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  const Case cases[] = {
      {"budget", "budgets", true},  {"team", "teams", true},     {"work", "worker", true},
      {"run", "running", false},    {"car", "cat", false},       {"10", "100", false},
      {"a4", "a4", true},           {"", "", true},              {"", "abc", false},
      {"organic", "organise", true},  // common prefix of 6
      {"planning", "planner", false},  // 5, and more than the last byte differs
      {"lodz", "lodzki", true},     {"abc", "abd", false},       {"cats", "cat", true},
      {"ab", "abc", false},           // common prefix below 3
      {"team", "tea", true},        {"teams", "tea", true},      {"team2", "team", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    EXPECT_EQ(same_term(c.a, c.b), c.want);
    EXPECT_EQ(same_term(c.b, c.a), c.want);
  }
}

TEST(FactTerms, QueryWeights) {
  const std::vector<grammar::HistoryTurn> history = {
      {"user", "kayak trips"},       // third user turn from the end: not read
      {"user", "violin lessons"},
      {"assistant", "garden ideas"},  // other roles are passed over
      {"user", "pottery class and violin"},
      {"assistant", "chess"},
  };
  std::vector<Weighted> q = query_terms("pottery budget", history);
  ASSERT_EQ(q.size(), 5u);
  const std::pair<const char*, double> want[] = {
      {"pottery", 1.0}, {"budget", 1.0}, {"class", 0.5}, {"violin", 0.5}, {"lessons", 0.5}};
  for (std::size_t i = 0; i < q.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(q[i].term, want[i].first);
    EXPECT_EQ(q[i].weight, want[i].second);
  }
  // One user turn contributes only that one.
  q = query_terms("", {{"user", "kayak"}, {"assistant", "violin"}});
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].weight, 0.5);
}

TEST(FactSelect, EverythingFits) {
  struct Case {
    const char* name;
    std::vector<std::string> facts;
    std::vector<std::int32_t> costs;
    std::int32_t budget;
  };
  const Case cases[] = {
      {"empty list", {}, {}, 0},
      {"exactly the budget", {"a kayak", "a violin", "a garden"}, {10, 20, 30}, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Selection s = select(c.facts, c.costs, c.budget, "kayak", {}, 1.0);
    Ids all(c.facts.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = std::int32_t(i);
    EXPECT_EQ(s.chosen, all);
    EXPECT_TRUE(s.left_out.empty());
    EXPECT_FALSE(s.by_relevance);
    EXPECT_EQ(s.relevance, std::vector<double>(c.facts.size(), 0.0));
  }
}

TEST(FactSelect, RanksWhenTheFactsDoNotFit) {
  const std::vector<std::string> facts = {
      "The team has five engineers",        // 0
      "Monthly budget is 20,000 EUR",       // 1
      "Lives in Kraków with two cats",      // 2
      "Prefers remote work over offices",   // 3
      "Budget reviews happen in March",     // 4
  };
  const std::vector<std::int32_t> costs = {10, 10, 10, 10, 10};
  Selection s = select(facts, costs, 20, "How should we split the budgets?", {}, 0.0);
  EXPECT_TRUE(s.by_relevance);
  EXPECT_EQ(s.chosen, (Ids{1, 4}));
  EXPECT_EQ(s.left_out, (Ids{0, 2, 3}));
  ASSERT_EQ(s.relevance.size(), 5u);
  EXPECT_NEAR(s.relevance[1], std::log(5.0 / 2), 1e-12);  // "budget" in two of five facts
  EXPECT_NEAR(s.relevance[4], std::log(5.0 / 2), 1e-12);
  EXPECT_EQ(s.relevance[0], 0);

  // The position bonus favours earlier facts among equals.
  Selection p = select(facts, costs, 20, "nothing relevant", {}, 1.0);
  EXPECT_EQ(p.chosen, (Ids{0, 1}));

  // A history turn counts at half weight.
  Selection h = select(facts, costs, 10, "", {{"user", "cats in Kraków"}}, 0.0);
  EXPECT_EQ(h.chosen, (Ids{2}));
  EXPECT_NEAR(h.relevance[2], 2 * 0.5 * std::log(5.0), 1e-12);
}

TEST(FactSelect, GreedyFillAndTies) {
  struct Case {
    const char* name;
    std::vector<std::string> facts;
    std::vector<std::int32_t> costs;
    std::int32_t budget;
    std::string question;
    double position_weight;
    Ids chosen, left_out;
  };
  const Case cases[] = {
      {"a single fact over the budget", {"kayak trips"}, {50}, 10, "kayak", 1.0, {}, {0}},
      {"equal priority: the earlier one first",
       {"kayak", "violin"}, {10, 10}, 10, "", 0.0, {0}, {1}},
      {"the best is too expensive, a lower one fits",
       {"violin lessons", "kayak trips weekly", "garden"}, {10, 30, 10}, 20, "kayak trips", 0.0,
       {0, 2}, {1}},
      {"no query terms: list order, each taken while it fits",
       {"kayak", "violin", "garden", "pottery"}, {10, 15, 5, 10}, 20, "what should I do", 0.5,
       {0, 2}, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Selection s = select(c.facts, c.costs, c.budget, c.question, {}, c.position_weight);
    EXPECT_TRUE(s.by_relevance);
    EXPECT_EQ(s.chosen, c.chosen);
    EXPECT_EQ(s.left_out, c.left_out);
  }
  // A single fact gets relevance ln 1 = 0.
  Selection one = select({"kayak trips"}, {50}, 10, "kayak", {}, 1.0);
  EXPECT_EQ(one.relevance, std::vector<double>{0.0});
}

TEST(FactSelect, Nearest) {
  const std::vector<std::string> facts = {
      "kayak violin garden",  // 0: three rare terms
      "kayak",                // 1: one shared term
      "pottery chess",        // 2: two rare terms
  };
  const std::string text = "kayak violin garden pottery chess";
  // Scores with smoothing 1: 0: ln 2 + 2 ln 4; 1: ln 2; 2: 2 ln 4.
  EXPECT_EQ(nearest(facts, text, 5), (Ids{0, 2}));  // 1 is below half of the best
  EXPECT_EQ(nearest(facts, text, 1), (Ids{0}));
  EXPECT_EQ(nearest(facts, text, 0), (Ids{}));
  EXPECT_EQ(nearest(facts, text, -3), (Ids{}));
  EXPECT_EQ(nearest(facts, "nothing shared here", 5), (Ids{}));
  EXPECT_EQ(nearest({}, text, 5), (Ids{}));

  // A term found in every fact counts in nearest but not in select.
  const std::vector<std::string> both = {"budget kayak", "budget violin"};
  EXPECT_EQ(nearest(both, "budgets", 5), (Ids{0, 1}));
  Selection s = select(both, {10, 10}, 10, "budgets", {}, 0.0);
  EXPECT_EQ(s.relevance, (std::vector<double>{0.0, 0.0}));
}

}  // namespace
}  // namespace kelvo::runtime::memory
