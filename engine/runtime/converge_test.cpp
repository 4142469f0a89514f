// converge_test.cpp: the final answer over the FakeEngine: the prompt's three
// lists and excerpt budget, the answer stream (deltas, the ban switch, the cut
// at a control tag and at the limit), the fall-back to the winner's text, the
// prompt shrunk to fit the context, and the sequence released on every path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runtime/converge.h"
#include "engine/runtime/prompts/converge_prompt.h"
#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;
using Line = Deliberator::Line;

Line make_line(std::int32_t id, std::string text, std::vector<std::string> notes = {}) {
  Line l;
  l.seed = {id, "way-" + std::to_string(id), "idea " + std::to_string(id), "model"};
  l.text = std::move(text);
  l.notes = std::move(notes);
  l.status = "ok";
  return l;
}

std::vector<std::int32_t> ids_of(const std::vector<grammar::ConvergeLine>& lines) {
  std::vector<std::int32_t> out;
  for (const grammar::ConvergeLine& l : lines) out.push_back(l.seed.id);
  return out;
}

TEST(ConvergeBudgetTest, DividesWhatTheContextLeaves) {
  struct Case {
    const char* name;
    std::int32_t context, prompt, reserve;
    std::size_t drawn;
    std::int32_t budget;
  };
  const Case cases[] = {
      {"two drawn on", 8192, 2000, 1500, 2, 1430},
      {"no drawn on, capped", 32768, 2000, 1500, 0, 1600},
      {"prompt too long: floor", 4096, 6000, 1500, 1, 64},
      {"truncated division", 3000, 0, 1500, 2, 366},
      {"just above the floor", 2400, 0, 1500, 7, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(converge_budget(c.context, c.prompt, c.reserve, c.drawn), c.budget);
  }
}

TEST(ConvergeListsTest, SetAsidePhraseByRejectionCode) {
  struct Case {
    bool rejected;
    const char* code;
    const char* phrase;
  };
  const Case cases[] = {
      {false, "vague", ""},
      {true, "off_question", "it did not answer the question that was asked"},
      {true, "unsound", "a step of its reasoning did not hold up"},
      {true, "vague", "it stayed general and gave nothing concrete to act on"},
      {true, "weak", "it held up clearly less well than the others"},
      {true, "Vague", "it held up clearly less well than the others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Line l = make_line(1, "t");
    l.rejected = c.rejected;
    l.reason = c.code;
    EXPECT_EQ(set_aside_phrase(l), c.phrase);
  }
}

TEST(ConvergeListsTest, WinnerDrawnOnAndSetAside) {
  FakeTokenizer tok(small_vocab());
  std::vector<Line> lines = {make_line(1, "abcdefg", {"n1"}), make_line(2, "bb", {"n2"}),
                             make_line(3, "cc", {"n3a", "n3b"}), make_line(4, "dd"),
                             make_line(5, "ee")};
  lines[2].rejected = true;
  lines[2].reason = "unsound";
  lines[3].status = "failed";
  // The winner's id and a failed line's id in the drawn-on list: the winner is
  // shown once, the failed line nowhere.
  const ConvergeLists l = converge_lists(tok, lines, lines[0], {4, 1, 2}, {4, 64, true});
  EXPECT_EQ(l.basis.seed.id, 1);
  EXPECT_EQ(l.basis.text, "a \xE2\x80\xA6 efg");  // 4 tokens: 1 ahead, 3 behind
  EXPECT_EQ(l.basis.notes, (std::vector<std::string>{"n1"}));
  EXPECT_EQ(ids_of(l.drawn_on), (Ids{2}));
  EXPECT_EQ(l.drawn_on[0].text, "bb");
  EXPECT_EQ(l.drawn_on[0].reason, "");
  EXPECT_EQ(ids_of(l.set_aside), (Ids{3, 5}));
  EXPECT_EQ(l.set_aside[0].text, "");
  EXPECT_EQ(l.set_aside[0].reason, "a step of its reasoning did not hold up");
  EXPECT_EQ(l.set_aside[0].notes, (std::vector<std::string>{"n3a", "n3b"}));
  EXPECT_EQ(l.set_aside[1].reason, "");
  EXPECT_TRUE(l.blend("blend"));
  EXPECT_FALSE(l.blend("best"));

  const ConvergeLists bare = converge_lists(tok, lines, lines[0], {4}, {64, 64, false});
  EXPECT_TRUE(bare.drawn_on.empty());
  EXPECT_FALSE(bare.blend("blend")) << "nothing drawn on: build on the basis";
  EXPECT_EQ(ids_of(bare.set_aside), (Ids{2, 3, 5}));
  for (const grammar::ConvergeLine& s : bare.set_aside) EXPECT_TRUE(s.notes.empty());
}

class ConvergeTest : public FakeDeliberatorTest {
 protected:
  void SetUp() override {
    fake_.speculative_forks = false;  // one token per step: the stream is easy to follow
    make();
    rs.request.run = "r";
    rs.request.message = "q";
    rs.start = std::chrono::steady_clock::now();
    rs.trunk = prompt(4);
    rs.lines = {make_line(1, "winner text"), make_line(2, "other")};
  }
  void TearDown() override {
    if (rs.trunk >= 0) fake_.release(rs.trunk);
    EXPECT_TRUE(fake_.live().empty()) << "a sequence was left behind";
    FakeDeliberatorTest::TearDown();
  }

  // Scripts the answer sequence when the prompt is fed to it, and notes how
  // many prompt tokens it took (its length at the first step).
  void answer_with(Ids tokens) {
    fake_.on_call = [this, tokens](int) {
      const FakeEngine::Call& c = fake_.log.back();
      if (c.kind == "feed" && answer_seq < 0) {
        answer_seq = c.seqs[0];
        fake_.script(answer_seq, tokens);
      } else if (c.kind != "feed" && fed < 0) {
        fed = fake_.length(answer_seq) - fake_.length(rs.trunk);
      }
    };
  }
  void converge(std::int32_t winner = 1, const Ids& drawn_on = {}) {
    delib_->converge(ctx, winner, drawn_on);
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const json::Value& e : events) out.push_back(e["type"].as_string());
    return out;
  }
  const json::Value& done() const { return events.back(); }

  Deliberator::RunState rs;
  std::vector<json::Value> events;
  Deliberator::Sink sink = [this](const json::Value& e) { events.push_back(e); };
  Deliberator::Ctx ctx{&rs, &sink};
  std::int32_t answer_seq = -1;
  std::int32_t fed = -1;
};

TEST_F(ConvergeTest, StreamsTheAnswerAndEndsWithReflectDone) {
  rs.answer_cut = rs.unknown = rs.unedited = true;  // left from an earlier answer
  rs.partial_answer = "old";
  answer_with({kA, kSpace, kEuroHead, kEuroTail, kDot, kImEnd});
  converge(1, {2});

  ASSERT_EQ(types(), (std::vector<std::string>{"reflect.delta", "reflect.delta", "reflect.delta",
                                               "reflect.delta", "reflect.done"}));
  const char* pieces[] = {"a", " ", "\xE2\x82\xAC", "."};
  const std::int64_t counts[] = {1, 1, 2, 1};  // the euro sign took two tokens
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i]["text"].as_string(), pieces[i]);
    EXPECT_EQ(events[i]["n"].as_int(-1), counts[i]);
  }
  EXPECT_EQ(done().dump().substr(done().dump().find("\"text\"")),
            "\"text\":\"a \xE2\x82\xAC.\",\"tokens\":5,\"basis\":1,\"unedited\":false}");
  EXPECT_EQ(rs.answer, "a \xE2\x82\xAC.");
  EXPECT_EQ(rs.partial_answer, "a \xE2\x82\xAC.");
  EXPECT_EQ(rs.answer_tokens, 5);
  EXPECT_EQ(rs.basis, 1);
  EXPECT_FALSE(rs.answer_cut || rs.unknown || rs.unedited || rs.answer_concluded);
  EXPECT_EQ(delib_->stage.load(), Deliberator::kStageConverge);

  // The answer stream: answer sampling, and no "[" token for the first token
  // only.
  std::vector<const FakeEngine::Call*> steps;
  for (const FakeEngine::Call& c : fake_.log) {
    if (c.kind != "feed") steps.push_back(&c);
  }
  ASSERT_EQ(steps.size(), 6u);
  const Sampling& first = steps[0]->sampling[0];
  EXPECT_EQ(first.banned, delib_->tag_bans);
  EXPECT_FLOAT_EQ(first.temperature, 0.7f);
  EXPECT_FLOAT_EQ(first.top_p, 0.8f);
  EXPECT_EQ(first.top_k, 20);
  EXPECT_FLOAT_EQ(first.presence_penalty, 0.5f);
  EXPECT_FLOAT_EQ(first.min_p, 0.0f);
  for (std::size_t i = 1; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i]->sampling[0].banned, delib_->bans) << "step " << i;
  }
}

TEST_F(ConvergeTest, HowTheAnswerEnds) {
  struct Case {
    const char* name;
    Ids script;
    std::int32_t ceiling;  // 5 and 10 both give the smallest limit, 16
    const char* answer;
    std::int32_t tokens;
    bool cut;
    std::vector<std::string> deltas;  // empty: not checked
    const char* message = "q";
    bool concluded = false;
  };
  Ids concluding(16, kA);
  concluding.insert(concluding.end(), {kB, kNewline, kC});
  Ids sentence = {kA, kB, kDot, kSpace, kC};
  sentence.resize(16, kSpace);
  const Case cases[] = {
      // The tag's piece has already gone out as a delta; the answer ends
      // before it and nothing after it is generated.
      {"control tag", {kA, kSpace, kB, kNewline, kTag, kC, kImEnd}, 0, "a b", 5, false,
       {"a", " ", "b", "\n", "[ANSWER]"}},
      {"token limit", Ids(20, kA), 10, "aaaaaaaaaaaaaaaa", 16, true,
       std::vector<std::string>(16, "a")},
      {"cut back to its last sentence", sentence, 5, "ab.", 16, true, {}},
      // A cut answer to a question that asks for a result gets a result line.
      {"cut, then a result line", concluding, 10, "aaaaaaaaaaaaaaaa\n\nFinal answer: b", 18, true,
       {}, "What is the final answer?", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.answer_ceiling = c.ceiling;
    make(options);
    events.clear();
    answer_seq = fed = -1;
    rs.request.message = c.message;
    answer_with(c.script);
    converge();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(done()["type"].as_string(), "reflect.done");
    EXPECT_EQ(done()["text"].as_string(), c.answer);
    EXPECT_EQ(done()["tokens"].as_int(-1), c.tokens);
    EXPECT_EQ(done().find("cut") != nullptr, c.cut);
    EXPECT_EQ(rs.answer_cut, c.cut);
    EXPECT_EQ(done().find("concluded") != nullptr, c.concluded);
    EXPECT_EQ(rs.answer_concluded, c.concluded);
    if (!c.deltas.empty()) {
      std::vector<std::string> deltas;
      for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        deltas.push_back(events[i]["text"].as_string());
      }
      EXPECT_EQ(deltas, c.deltas);
    }
  }
}

TEST_F(ConvergeTest, FallsBackToTheWinnersText) {
  struct Case {
    const char* name;
    bool no_sequence;
    Ids script;
    std::int32_t tokens;
    std::size_t streamed;  // deltas before the winner's text
  };
  const Case cases[] = {
      {"no free sequence", true, {}, 0, 0},
      {"white space only", false, {kSpace, kNewline, kImEnd}, 2, 2},
      {"nothing but an end token", false, {kImEnd}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    answer_seq = fed = -1;
    fake_.max_sequences = c.no_sequence ? 1 : 8;  // the trunk holds the only one
    answer_with(c.script);
    converge(1, {2});
    ASSERT_EQ(events.size(), c.streamed + 2);
    const json::Value& delta = events[c.streamed];
    EXPECT_EQ(delta.find("n"), nullptr) << "the winner's text goes out with `text` only";
    EXPECT_EQ(delta["text"].as_string(), "winner text");
    EXPECT_EQ(done()["text"].as_string(), "winner text");
    EXPECT_EQ(done()["tokens"].as_int(-1), c.tokens);
    EXPECT_EQ(done()["basis"].as_int(-1), 1);
    EXPECT_TRUE(done()["unedited"].as_bool(false));
    EXPECT_TRUE(rs.unedited);
    EXPECT_EQ(rs.answer, "winner text");
  }
}

TEST_F(ConvergeTest, UnknownWinnerSendsNothing) {
  try {
    converge(7, {1});
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.code, "unknown_line");
    EXPECT_STREQ(e.what(), "That perspective is not available for rebuilding.");
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(fake_.forks + fake_.spec_forks, 0);
}

TEST_F(ConvergeTest, StopReleasesTheAnswerSequence) {
  answer_with({kA, kB, kC});
  fake_.faults[3] = {FakeEngine::Fault::kInterrupt, "", 0};  // the second step
  delib_->stop.store(true);
  EXPECT_THROW(converge(), StopRun);
  EXPECT_EQ(rs.partial_answer, "a");
  EXPECT_EQ(types(), (std::vector<std::string>{"reflect.delta"}));
  EXPECT_EQ(fake_.live(), (std::set<std::int32_t>{rs.trunk}));
  fake_.clear_interrupt();
}

// The prompt is counted before it is fed and shrunk until the trunk, the
// prompt and the answer reserve fit the context: first the set-aside notes
// go, then the excerpts halve; when nothing fits, the winner's text is the
// answer and no sequence is forked.
TEST_F(ConvergeTest, ShrinksThePromptToFitTheContext) {
  const std::int32_t context = 3000, reserve = 100;
  fake_.info.context_max = context;
  rs.answer_reserve = reserve;
  rs.lines = {make_line(1, std::string(1500, 'a')), make_line(2, std::string(1000, 'c')),
              make_line(3, "dd", {std::string(300, 'b')})};
  const Ids drawn_on = {2};
  // B = (3000 - 0 - 100 - 400) / 2 = 1250, D = 480; halving goes 625/240,
  // 312/120, 156/64, 78/64, 64/64.
  auto size = [&](ConvergeShape shape) {
    const ConvergeLists l = converge_lists(tok_, rs.lines, rs.lines[0], drawn_on, shape);
    return static_cast<std::int32_t>(
        delib_->encode(grammar::converge_turn(l.basis, l.drawn_on, l.set_aside, false, false, ""))
            .size());
  };
  const ConvergeShape full{1250, 480, true}, no_notes{1250, 480, false}, halved{625, 240, false},
      smallest{64, 64, false};
  ASSERT_GT(size(full), size(no_notes));
  ASSERT_GT(size(no_notes), size(halved));
  struct Case {
    const char* name;
    std::int32_t trunk;  // tokens the trunk holds
    std::int32_t fed;    // prompt tokens fed; -1: nothing forked
  };
  const Case cases[] = {
      {"as planned", context - reserve - size(full), size(full)},
      {"set-aside notes dropped", context - reserve - size(no_notes), size(no_notes)},
      {"without notes still one token too long", context - reserve - size(no_notes) + 1,
       size(halved)},
      {"smallest form", context - reserve - size(smallest), size(smallest)},
      {"nothing fits", context - reserve - size(smallest) + 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    answer_seq = fed = -1;
    fake_.forks = fake_.spec_forks = 0;
    fake_.set_length(rs.trunk, c.trunk);
    answer_with({kA, kImEnd});
    converge(1, drawn_on);
    EXPECT_EQ(fed, c.fed);
    if (c.fed < 0) {
      EXPECT_EQ(fake_.forks + fake_.spec_forks, 0);
      EXPECT_TRUE(rs.unedited);
      EXPECT_EQ(rs.answer, rs.lines[0].text);
    } else {
      EXPECT_EQ(rs.answer, "a");
    }
  }
}

}  // namespace
}  // namespace kelvo::runtime
