// Tests of the automatic playbook choice (playbook_choice.cpp): cue matching,
// the shortlist, the two menu orders, weights and decision, fit_seeds, and the
// choice on the FakeEngine with its failures.
#include "engine/runtime/explore/playbook_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/deliberator.h"
#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/fake_engine_testing.h"
#include "engine/runtime/explore/opening_testing.h"
#include "engine/runtime/release_pair.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// Checks the automatic playbook choice in two layers. The pure steps run on tables of inputs with
// their expected results; the whole choice then runs through a Deliberator over a FakeEngine whose
// letter logits the tests can script. In the engine tests the fixture makes the trunk before any
// fork, `prefer` predicts the coming menus from a copy of the generator state, and `choose` runs
// the choice and turns a stop or answer-now signal into a string. What the run did is then read
// from the collected events, the run state and the sequences still live in the engine.
Request::Playbook playbook(std::string id, std::string name, std::vector<std::string> cues = {},
                           bool suggested = false, double learned = 1.0) {
  Request::Playbook p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.summary = "Work through " + p.name + ".";
  p.cues = std::move(cues);
  p.suggested = suggested;
  p.learned_weight = learned;
  // One seed is enough to get past `shortlist`, which drops playbooks without any. Tests that need
  // another case clear or replace the seeds afterwards.
  p.seeds = {{0, p.name + " check", "Check it the " + p.name + " way.", "model"}};
  return p;
}

std::vector<std::string> names_of(const std::vector<Cand>& cands) {
  std::vector<std::string> out;
  for (const Cand& c : cands) out.push_back(c.playbook->name);
  return out;
}

// ---------------------------------------------------------------------------
// Pure steps

TEST(CueMatches, WordStartsAndWholeWords) {
  struct Case {
    const char* text;  // as cue_texts makes it: folded, space-padded
    const char* cue;
    bool match;
  };
  // The accented rows need whole characters, not bytes: é is C3 A9 and × is C3 97, so they share a
  // lead byte, yet only é in front of "plan" blocks the match. The text has to be folded already,
  // because only the cue is folded during matching.
  const Case cases[] = {
      {" we need a budget plan ", "budget", true},
      {" budgeting for next year ", "budget", true},    // a stem matches longer words
      {" our subbudget ", "budget", false},             // not after another letter
      {" our sub-budget ", "budget", true},             // a hyphen is no word character
      {" taxes are due ", "tax ", false},               // a trailing space: whole word only
      {" tax is due ", "tax ", true},
      {" about tax ", "tax ", true},                    // the padding ends the question
      {" taxes, then tax ", "tax ", true},              // a later occurrence passes
      {" file the tax", "tax ", true},                  // the end of the text passes
      {" new plan ", "PLAN", true},                     // the cue is case-folded
      {" \xC3\xA9t\xC3\xA9 ", "\xC3\x89T\xC3\x89", true},  // so are Latin capitals
      {" d\xC3\xA9plan ", "plan", false},               // é is a word character
      {" x\xC3\x97plan ", "plan", true},                // × is not
      {" a\xE2\x80\x94plan ", "plan", true},            // nor an em dash (U+2014)
      {" \xE6\x97\xA5\xE3\x80\x81plan ", "plan", true},  // nor 、 (U+3001)
      {" \xE6\x97\xA5plan ", "plan", false},            // but 日 is
      {" the #plan tag ", "#plan", true},
      {" a#plan ", "#plan", true},                      // a cue without a word start
      {" a plan ", "   ", false},                       // blank cues never match
      {" a plan ", "", false},
      {" a plan ", "plans", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.cue);
    EXPECT_EQ(cue_matches(c.text, c.cue), c.match);
  }
}

TEST(CueTexts, PadFoldAndLeaveAttachedFilesOut) {
  struct Case {
    const char* message;
    const char* proposal;
    const char* question;
    const char* with_proposal;
  };
  // The padding is added even around nothing. A message that starts with the file marker leaves an
  // empty question, so Q is two spaces and QP is those two, then "p" and a space. An empty
  // proposal likewise leaves a double space at the end of QP. The "budget" inside the attached
  // file reaches neither text.
  const Case cases[] = {
      {"Plan A?", "Compare.", " plan a? ", " plan a? compare. "},
      {"Plan?\n\n[Attached file: x.txt]\nbudget", "", " plan? ", " plan?  "},
      {"\n\n[Attached file: x.txt]\nbudget", "P", "  ", "  p "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CueTexts t = cue_texts(c.message, c.proposal);
    EXPECT_EQ(t.question, c.question);
    EXPECT_EQ(t.with_proposal, c.with_proposal);
  }
}

TEST(Shortlist, OrdersByCueHitsThenSuggestions) {
  std::vector<Request::Playbook> offered = {
      playbook("p0", "Plain"),
      playbook("p1", "Suggested", {}, /*suggested=*/true),
      playbook("p2", "Proposal hit", {"compare"}),
      playbook("p3", "Question hit", {"budget", "nothing"}),
      playbook("p4", "Two question hits", {"budget", "plan"}),
      playbook("p5", "Blank name"),
      playbook("p6", "No seeds", {"budget"}),
      playbook("p7", "Suggested hit", {"compare"}, /*suggested=*/true),
  };
  // Six of the eight playbooks stay after these two edits. The seedless one has a cue that does
  // occur in the question, so its absence shows that a hit does not make up for missing seeds.
  offered[5].name = "  ";
  offered[6].seeds.clear();
  // "budget" and "plan" occur in the question, "compare" only in the proposal. The two playbooks
  // with the cue "compare" therefore tie at one hit in all and none in the question, and the
  // suggested one goes first although it comes later in the request.
  const CueTexts texts = cue_texts("What budget should the plan have?", "Compare the options.");
  const std::vector<Cand> list = shortlist(offered, texts);
  EXPECT_EQ(names_of(list),
            (std::vector<std::string>{"Two question hits", "Question hit", "Suggested hit",
                                      "Proposal hit", "Suggested", "Plain"}));
  struct Hits {
    std::int32_t all, question;
    std::int64_t index;
  };
  // Rows follow the sorted order, while `index` keeps the place in the request: the first row, {2,
  // 2, 4}, is "Two question hits", offered as number 4.
  const Hits want[] = {{2, 2, 4}, {1, 1, 3}, {1, 0, 7}, {1, 0, 2}, {0, 0, 1}, {0, 0, 0}};
  ASSERT_EQ(list.size(), std::size(want));
  for (std::size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].playbook->name);
    EXPECT_EQ(list[i].all_hits, want[i].all);
    EXPECT_EQ(list[i].question_hits, want[i].question);
    EXPECT_EQ(list[i].index, want[i].index);
  }
}

TEST(MenuLimit, KeepsALabelForNoneAndHonoursTheSetting) {
  struct Case {
    std::size_t labels;
    std::int32_t setting, want;
  };
  // With 16 labels one goes to "None of these", leaving 15; a setting of 8 lowers that, 20 cannot
  // raise it, and 0 or -1 leaves it alone. No labels at all gives 0, not -1.
  const Case cases[] = {{16, 8, 8}, {16, 20, 15}, {16, 0, 15}, {16, -1, 15},
                        {5, 8, 4},  {1, 8, 0},    {0, 8, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.labels) + " labels, setting " + std::to_string(c.setting));
    EXPECT_EQ(menu_limit(c.labels, c.setting), c.want);
  }
}

TEST(MenuOrders, ShuffleThenReverseOrRotate) {
  // Worked by hand from the xorshift (13, 7, 17) and the shuffle from the top.
  struct Case {
    std::int32_t k;
    std::vector<std::int32_t> a, b;
    // Pins the number of generator steps as well as the order: a shuffle that drew once more or
    // less could still give the right `a` but would change the orders of later menus.
    std::uint64_t state_after;
  };
  // For k = 2 the first state is 0xdc1b77ae0bf34dad, which mod 3 is 0, so items 2 and 0 swap and
  // give {2, 1, 0}. The second state is even, so positions 1 and 0 swap and give {1, 2, 0}.
  // Starting that at position 2 and wrapping round gives B = {0, 1, 2}. Reversing would not do for
  // an odd count, as the middle item would stay in place.
  const Case cases[] = {
      {1, {0, 1}, {1, 0}, 0xdc1b77ae0bf34dadull},
      {2, {1, 2, 0}, {0, 1, 2}, 0x64f0eeb9026e6076ull},         // 3 items: rotated by 2
      {3, {3, 2, 0, 1}, {1, 0, 2, 3}, 0x7b07ce91e5906136ull},   // 4 items: reversed
      {4, {1, 3, 0, 2, 4}, {2, 4, 1, 3, 0}, 0x305f050c368dcc74ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.k);
    // Each case starts again from the same state, so the rows do not depend on each other. The
    // state must not be 0, which xorshift maps to 0 for ever.
    std::uint64_t rng = 0x9e3779b97f4a7c15ull;
    const MenuOrders o = menu_orders(c.k, rng);
    EXPECT_EQ(o.a, c.a);
    EXPECT_EQ(o.b, c.b);
    EXPECT_EQ(rng, c.state_after);
    for (std::size_t i = 0; i < o.a.size(); ++i) EXPECT_NE(o.a[i], o.b[i]) << "position " << i;
  }
}

TEST(MenuOptions, LettersFollowTheOrderAndNoneIsAnOption) {
  // The candidates point into this vector, so it has to outlive `menu`; passing a temporary to
  // `shortlist` would leave the pointers dangling.
  const std::vector<Request::Playbook> offered = {playbook("x", "Risk"), playbook("y", "Cost")};
  const std::vector<Cand> menu = shortlist(offered, cue_texts("q", ""));
  // Two playbooks make k = 2, so item 2 at the front of the order is "None of these" and takes the
  // letter A, while items 0 and 1 move on to B and C.
  const MenuOptions m = menu_options({2, 0, 1}, menu);
  ASSERT_EQ(m.options.size(), 3u);
  EXPECT_EQ(m.options[0].letter, "A");
  EXPECT_EQ(m.options[0].name, "None of these");
  EXPECT_EQ(m.options[0].summary, "weigh the most relevant perspectives freely");
  EXPECT_EQ(m.options[1].letter, "B");
  EXPECT_EQ(m.options[1].name, "Risk");
  EXPECT_EQ(m.options[1].summary, "Work through Risk.");
  EXPECT_EQ(m.options[2].letter, "C");
  EXPECT_EQ(m.options[2].name, "Cost");
  EXPECT_EQ(m.none_letter, "");
  EXPECT_EQ(m.shown, (std::vector<std::int32_t>{2, 0, 1}));
}

TEST(DecidePlaybook, WeighsThenNeedsTheFloorAndToBeatNone) {
  struct Case {
    const char* name;
    std::map<std::int32_t, double> debiased;  // items 0, 1; 2 is "None of these"
    // This flag, the hits and the learned weight below apply to item 0 alone; item 1 keeps the
    // neutral values, so a change in the result comes from item 0's weight.
    bool suggested;
    std::int32_t question_hits;
    double learned;
    std::vector<double> final;
    std::int32_t best;
    bool chosen;
  };
  // The weight is boost x (1 + 0.5 x hits) x learned. First row: 1.5 x 2 = 3 lifts 0.25 to 0.75,
  // level with none, and a tie is refused. Second row: 7 hits count as 3, so 0.2 x 2.5 = 0.5 out
  // of 1.3 still loses to 0.6. In the fourth row 0.19 becomes 0.38 once divided by the sum 0.5,
  // which clears the floor of 0.2. With nothing read `best` is still 0, but its probability of 0
  // fails the floor.
  const Case cases[] = {
      // Exact binary fractions, so that the tie with none is exact.
      {"suggested with 2 question hits: x3", {{0, 0.25}, {1, 0.0}, {2, 0.75}}, true, 2, 1.0,
       {0.5, 0, 0.5}, 0, false},  // equal to none: not chosen
      {"hits count at most 3", {{0, 0.2}, {1, 0.2}, {2, 0.6}}, false, 7, 1.0,
       {0.5 / 1.3, 0.2 / 1.3, 0.6 / 1.3}, 0, false},
      {"learned weight", {{0, 0.3}, {1, 0.3}, {2, 0.4}}, false, 0, 2.0,
       {0.6 / 1.3, 0.3 / 1.3, 0.4 / 1.3}, 0, true},
      {"raw values are normalised first", {{0, 0.19}, {1, 0.18}, {2, 0.13}}, false, 0, 1.0,
       {0.19 / 0.5, 0.18 / 0.5, 0.13 / 0.5}, 0, true},
      {"missing items count 0", {{1, 0.5}}, false, 0, 1.0, {0, 1, 0}, 1, true},
      {"nothing read", {}, false, 0, 1.0, {0, 0, 0}, 0, false},
      {"ties go to the earlier", {{0, 0.4}, {1, 0.4}, {2, 0.2}}, false, 0, 1.0, {0.4, 0.4, 0.2},
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Request::Playbook> offered = {playbook("a", "A"), playbook("b", "B")};
    offered[0].suggested = c.suggested;
    offered[0].learned_weight = c.learned;
    // "A" is candidate 0 in every case: a suggestion can only move it forward, and without one the
    // request order decides.
    std::vector<Cand> menu = shortlist(offered, cue_texts("q", ""));
    // Set by hand because these playbooks have no cues, which lets the table ask for any count,
    // such as 7, without writing a question to match.
    menu[0].question_hits = c.question_hits;
    const PlaybookDecision d = decide_playbook(c.debiased, menu, PlaybookWeights{});
    ASSERT_EQ(d.final.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(d.final[i], c.final[i], 1e-12) << i;
    EXPECT_EQ(d.best, c.best);
    EXPECT_EQ(d.chosen, c.chosen);
  }
  // The floor: 0.19 is not enough.
  std::vector<Request::Playbook> offered = {playbook("a", "A")};
  const std::vector<Cand> one = shortlist(offered, cue_texts("q", ""));
  EXPECT_FALSE(decide_playbook({{0, 0.19}, {1, 0.81}}, one, PlaybookWeights{}).chosen);
  // The pair sums to 0.3, so the playbook ends at 0.2 / 0.3, about 0.67: above the floor and above
  // none at 0.33.
  EXPECT_TRUE(decide_playbook({{0, 0.2}, {1, 0.1}}, one, PlaybookWeights{}).chosen);
  PlaybookWeights high;
  // At 0.6 against 0.4 the playbook beats none, so only the raised floor can turn it down.
  high.floor = 0.7;
  EXPECT_FALSE(decide_playbook({{0, 0.6}, {1, 0.4}}, one, high).chosen);
}

TEST(ReleasePair, GivesBothBackOnce) {
  FakeTokenizer tok(opening_vocab());
  FakeEngine fake(tok);
  std::int32_t first = fake.create(), second = -1;
  {
    // The guard refers to the two variables rather than copying their values, so `second`, filled
    // only on the next line, is released too.
    ReleasePair release(fake, first, second);
    second = fake.create();
    release();
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, -1);
    EXPECT_TRUE(fake.live().empty());
    // Both slots are -1 by now, so this call must release nothing. That is why the count at the
    // end is 3: two from the first call and one from the destructor.
    release();
    first = fake.create();  // a slot filled again is released by the destructor
  }
  EXPECT_EQ(first, -1);
  EXPECT_TRUE(fake.live().empty());
  EXPECT_EQ(fake.releases, 3);
  EXPECT_TRUE(fake.errors.empty());
}

// ---------------------------------------------------------------------------
// On the engine

class PlaybookChoiceTest : public ::testing::Test {
 protected:
  // The engine is built over the tokenizer, so `tok_` has to stay declared before `fake_`: members
  // are initialised in the order of their declaration, not of this list.
  PlaybookChoiceTest() : tok_(opening_vocab()), fake_(tok_) {}
  void SetUp() override {
    delib_ = std::make_unique<Deliberator>(fake_, Options{});
    run_.start = std::chrono::steady_clock::now();
    run_.request.message = "What budget should the plan have?";
    run_.proposal = "Compare the options.";
    // The trunk has to be the first sequence made, since `prefer` counts on the two forks getting
    // the ids 1 and 2.
    run_.trunk = fake_.create();
    fake_.feed({{run_.trunk, tok_.encode("<|im_start|>user\nq<|im_end|>\n", true)}});
    DeliberatorPeer::set_current_run(*delib_, run_.request.run);
    delib_->stage.store(Deliberator::kStageUnderstand);
  }
  void TearDown() override {
    // The errors are read last, so that a bad release here or in the Deliberator's destructor is
    // caught as well. The message after << is evaluated only when the check fails, so `front()` is
    // not called on an empty list.
    fake_.release(run_.trunk);
    delib_.reset();
    EXPECT_TRUE(fake_.errors.empty()) << fake_.errors.front();
  }

  // Makes both menus prefer `item` (forks 1 and 2 read them).
  void prefer(std::int32_t item, std::int32_t k) {
    // A copy, so that looking ahead does not advance the Deliberator's own state; the choice then
    // draws exactly these orders. This holds only if `k` is the number of playbooks the menu will
    // show, as another count gives another shuffle.
    std::uint64_t rng = delib_->rng;
    const MenuOrders o = menu_orders(k, rng);
    auto letter = [&](const std::vector<std::int32_t>& order) {
      // The position of the item is its letter: in the order {1, 2, 0} item 0 stands third and is
      // "C". The two menus need different letters, since no item keeps its position between them.
      const auto pos = std::find(order.begin(), order.end(), item) - order.begin();
      return tok_.single_token(std::string(1, static_cast<char>('A' + pos)));
    };
    fake_.set_logit(1, letter(o.a), 5);
    fake_.set_logit(2, letter(o.b), 5);
  }
  // Runs the choice; "" or the signal that left it.
  std::string choose() {
    Deliberator::Ctx ctx{&run_, &sink_};
    // Only the two signals are turned into strings. Any other exception leaves this function and
    // fails the test, so "" means the choice returned normally.
    try {
      delib_->choose_playbook(ctx);
    } catch (const StopRun&) {
      return "stop";
    } catch (const AnswerNowSignal&) {
      return "answer_now";
    }
    return "";
  }

  FakeTokenizer tok_;
  FakeEngine fake_;
  std::unique_ptr<Deliberator> delib_;
  Deliberator::RunState run_;
  std::vector<json::Value> events_;
  Deliberator::Sink sink_ = [this](const json::Value& e) { events_.push_back(e); };
};

TEST_F(PlaybookChoiceTest, AChoiceInstallsItsSeedsShapeAndName) {
  Request::Playbook risk = playbook("pb-risk", "Risk review", {"budget"}, false, 0.8);
  // "Ask Ann" is meant to clash: once normalised it is "ask-ann", the name of an advisor seed set
  // below.
  risk.seeds = {{0, "Ask Ann", "What would Ann say.", "model"},
                {0, "Failure modes", "List how\r\nit fails.", "model"}};
  risk.answer_shape = "A short list of risks.";
  run_.request.playbooks = {playbook("pb-cost", "Cost"), risk};
  run_.seeds = {Seed{0, "ask-ann", "Ann's view.", "advisor"},
                Seed{0, "ask-bo", "Bo's view.", "advisor"}};
  // Item 0 is the risk playbook although it is offered second. Both playbooks are on the menu,
  // hence k = 2.
  prefer(0, 2);  // the shortlist puts the cue hit first
  ASSERT_EQ(choose(), "");

  ASSERT_EQ(events_.size(), 1u);
  const json::Value& e = events_[0];
  EXPECT_EQ(e["type"].as_string(), "playbook.auto");
  std::vector<std::string> keys;
  for (const auto& [key, value] : e["options"].members()) keys.push_back(key);
  // The options are listed in shortlist order, not in the shuffled order of either menu.
  EXPECT_EQ(keys, (std::vector<std::string>{"pb-risk", "pb-cost"}));
  EXPECT_EQ(e["shortlist"].dump(), R"(["pb-risk","pb-cost"])");
  // The cost playbook has the neutral weight 1.0 and is left out of the report.
  EXPECT_EQ(e["learned"].dump(), R"({"pb-risk":0.8})");
  EXPECT_EQ(e["candidates"].as_int(0), 2);
  EXPECT_EQ(e["chosen"].dump(), R"({"id":"pb-risk","name":"Risk review"})");
  const double total = e["options"]["pb-risk"].as_number(0) + e["options"]["pb-cost"].as_number(0) +
                       e["none"].as_number(0);
  EXPECT_NEAR(total, 1, 2e-4);
  EXPECT_GT(e["options"]["pb-risk"].as_number(0), e["none"].as_number(1));
  EXPECT_GE(e["latency_s"].as_number(-1), 0);

  // The playbook's seeds lead; the advisor's approach of the same name gives
  // way, the other advisor approach follows.
  std::vector<std::string> names, origins;
  for (const Seed& s : run_.seeds) {
    names.push_back(s.name);
    origins.push_back(s.origin);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"ask-ann", "failure-modes", "ask-bo"}));
  EXPECT_EQ(origins, (std::vector<std::string>{"playbook", "playbook", "advisor"}));
  // The carriage return and the line feed each become a space, which gives the two spaces here.
  EXPECT_EQ(run_.seeds[1].idea, "List how  it fails.");
  EXPECT_TRUE(run_.framing.fixed_approaches);
  EXPECT_EQ(run_.framing.answer_shape, "A short list of risks.");
  EXPECT_EQ(run_.playbook_id, "pb-risk");
  EXPECT_EQ(run_.playbook_name, "Risk review");
  EXPECT_TRUE(run_.playbook_auto);
  EXPECT_GT(run_.compare_read, 0);
  EXPECT_EQ(fake_.live(), std::set<std::int32_t>{run_.trunk});  // both forks went back
  EXPECT_EQ(fake_.forks, 2);
}

TEST_F(PlaybookChoiceTest, NoChoiceReportsAndChangesNothing) {
  struct Case {
    const char* name;
    std::vector<Request::Playbook> offered;
    bool event;
  };
  Request::Playbook unnamed = playbook("", "Named by name");
  Request::Playbook seedless = playbook("s", "Seedless");
  seedless.seeds.clear();
  // With equal letters two playbooks and none get a third each. That clears the floor of 0.2, but
  // a playbook must be strictly likelier than none, so nothing is chosen.
  const Case cases[] = {
      {"uniform letters: none is as likely", {playbook("a", "A"), playbook("b", "B")}, true},
      {"an empty id reports the name", {unnamed}, true},
      {"no playbook with seeds: silent", {seedless}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    run_.request.playbooks = c.offered;
    run_.seeds = {Seed{0, "ask-ann", "Ann's view.", "advisor"}};
    // Taken before the run to tell the cases apart: shuffling a menu advances the state, while a
    // run with no playbook to show must leave it as it was.
    const std::uint64_t rng = delib_->rng;
    ASSERT_EQ(choose(), "");
    ASSERT_EQ(events_.size(), c.event ? 1u : 0u);
    EXPECT_EQ(run_.seeds.size(), 1u);
    EXPECT_FALSE(run_.playbook_auto);
    EXPECT_EQ(fake_.live(), std::set<std::int32_t>{run_.trunk});
    if (!c.event) {
      EXPECT_EQ(delib_->rng, rng);
      continue;
    }
    EXPECT_NE(delib_->rng, rng);
    const json::Value& e = events_[0];
    EXPECT_TRUE(e["chosen"].is_null());
    EXPECT_EQ(e.find("learned"), nullptr);
    if (c.offered[0].id.empty()) {
      EXPECT_EQ(e["shortlist"].dump(), R"(["Named by name"])");
      EXPECT_NE(e["options"].find("Named by name"), nullptr);
    }
  }
}

TEST_F(PlaybookChoiceTest, EmptyIdIsChosenUnderItsName) {
  run_.request.playbooks = {playbook("", "Risk review")};
  prefer(0, 1);
  ASSERT_EQ(choose(), "");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["chosen"].dump(), R"({"id":"","name":"Risk review"})");
  EXPECT_EQ(events_[0]["shortlist"].dump(), R"(["Risk review"])");
  EXPECT_EQ(run_.playbook_id, "");
  // With an empty id, `playbook_id` looks the same as when nothing was chosen; this flag tells the
  // two apart.
  EXPECT_TRUE(run_.playbook_auto);
}

TEST_F(PlaybookChoiceTest, MenusShowAtMostTheSettingsCount) {
  for (int i = 0; i < 12; ++i) {
    // None has a cue, so only the suggestion sorts them: p10 and p11 come first, then the rest in
    // request order until the menu is full at eight.
    run_.request.playbooks.push_back(playbook("p" + std::to_string(i), "P" + std::to_string(i),
                                              {}, /*suggested=*/i >= 10));
  }
  ASSERT_EQ(choose(), "");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0]["shortlist"].dump(),
            R"(["p10","p11","p0","p1","p2","p3","p4","p5"])");
  // Counts the whole shortlist before it is cut to the menu, so it stays 12 while eight are shown.
  EXPECT_EQ(events_[0]["candidates"].as_int(0), 12);
}

TEST_F(PlaybookChoiceTest, FailuresWarnAndSignalsPassWithTheForksReleased) {
  struct Case {
    const char* name;
    // The trunk counts towards this limit. With 2 the first fork succeeds and the second cannot,
    // so the first has to be given back; with 1 there is no room for either.
    std::int32_t max_sequences;
    std::optional<FakeEngine::Fault> fault;  // on the menus' feed
    int signal;                              // 0 none, 1 stop, 2 answer now: at the feed
    const char* ends;
    const char* detail;  // of the warning; empty: no warning
  };
  const Case cases[] = {
      {"no second fork", 2, std::nullopt, 0, "", "no free sequence for choosing a playbook"},
      {"no fork at all", 1, std::nullopt, 0, "", "no free sequence for choosing a playbook"},
      {"the feed fails", 8, FakeEngine::Fault{FakeEngine::Fault::kThrow, "boom", 0}, 0, "", "boom"},
      {"a stop while the menus are fed", 8, std::nullopt, 1, "stop", ""},
      {"an answer now while the menus are fed", 8, std::nullopt, 2, "answer_now", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    run_.request.playbooks = {playbook("a", "A")};
    fake_.max_sequences = c.max_sequences;
    // The choice's first counted engine call is the feed of its menus, so a fault or signal placed
    // there strikes while both forks are held.
    const int feed_call = fake_.calls + 1;
    fake_.faults.clear();
    if (c.fault) fake_.faults[feed_call] = *c.fault;
    fake_.on_call = [&](int n) {
      if (n != feed_call || c.signal == 0) return;
      if (c.signal == 1) delib_->request_stop("");
      if (c.signal == 2) delib_->request_answer_now("");
    };
    EXPECT_EQ(choose(), c.ends);
    // The hook refers to `c` and `feed_call`, which end with this pass of the loop, so it must be
    // removed before they do.
    fake_.on_call = nullptr;
    // The flags and the engine's interrupt outlast the run that raised them; left set, they could
    // end the next case early.
    delib_->stop.store(false);
    delib_->answer_now.store(false);
    fake_.clear_interrupt();
    EXPECT_EQ(fake_.live(), std::set<std::int32_t>{run_.trunk});
    EXPECT_FALSE(run_.playbook_auto);
    if (*c.detail) {
      ASSERT_EQ(events_.size(), 1u);
      EXPECT_EQ(events_[0]["code"].as_string(), "playbook_choice_failed");
      EXPECT_EQ(events_[0]["message"].as_string(),
                "No playbook could be chosen for this question, so the perspectives are the "
                "model's own.");
      EXPECT_EQ(events_[0]["detail"].as_string(), c.detail);
    } else {
      EXPECT_TRUE(events_.empty());
    }
  }
}

TEST_F(PlaybookChoiceTest, FitSeedsNormalisesAndSkips) {
  struct Case {
    const char* name;
    std::vector<Seed> seeds;
    std::vector<Seed> existing;
    std::vector<std::string> names;
    std::vector<std::string> ideas;
  };
  const std::string long_idea = "One short start. " + std::string(60, 'x');
  // "Risk & Failure_modes" becomes "risk-failure-modes", while a single word such as "Cost" gets
  // "-view" added. Names are compared only after that, so "risk" clashes with the existing
  // "risk-view", and "Cost-View" with the "cost view" just before it. "!!" leaves no name at all
  // and is skipped. Each x costs one token here: 60 of them are cut to 40 plus an ellipsis,
  // whereas the long idea has a sentence end to fall back to and needs none.
  const Case cases[] = {
      {"names sanitised, -view added",
       {{7, "Risk & Failure_modes", " Look. ", "model"}, {0, "Cost", "Count.", "model"}},
       {},
       {"risk-failure-modes", "cost-view"},
       {"Look.", "Count."}},
      {"empty names and ideas skipped",
       {{0, "!!", "An idea.", "model"}, {0, "cost", "  ", "model"}, {0, "time", "Soon.", "model"}},
       {},
       {"time-view"},
       {"Soon."}},
      {"names already taken skipped",
       {{0, "cost view", "A.", "model"}, {0, "Cost-View", "B.", "model"}, {0, "risk", "C.", "model"}},
       {{0, "risk-view", "old", "advisor"}},
       {"cost-view"},
       {"A."}},
      {"ideas on one line, clipped to 40 tokens at a sentence",
       {{0, "a-b", "First line\r\nsecond line.", "model"},
        {0, "c-d", long_idea, "model"},
        {0, "e-f", std::string(60, 'x'), "model"}},
       {},
       {"a-b", "c-d", "e-f"},
       {"First line  second line.", "One short start.", std::string(40, 'x') + "\xE2\x80\xA6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The existing seeds only block names and are not returned, so the caller has to join the two
    // lists.
    const std::vector<Seed> out = delib_->fit_seeds(c.seeds, "playbook", c.existing);
    std::vector<std::string> names, ideas;
    for (const Seed& s : out) {
      names.push_back(s.name);
      ideas.push_back(s.idea);
      // Both fields are overwritten: the inputs have the origin "model", and one of them comes in
      // with id 7.
      EXPECT_EQ(s.origin, "playbook");
      EXPECT_EQ(s.id, 0);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(ideas, c.ideas);
  }
}

}  // namespace
}  // namespace kelvo::runtime
