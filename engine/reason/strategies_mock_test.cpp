// The frame, the writer and the label readers on the mock engine, whose
// "model" is a small script that answers the strategies' prompts: lettered
// options (it favours Paris), Yes/No statements (Yes for "true") and a
// written reply with arithmetic, and a point to add to an answer.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/tokenizer.h"
#include "engine/mock/mock_engine.h"
#include "engine/mock/mock_script.h"
#include "engine/reason/answer.h"
#include "engine/reason/reasoner.h"
#include "engine/reason/spread.h"

namespace kelvo::reason {
namespace {

// Runs the reasoning strategies end to end without a real model. OnMock builds an engine around
// StrategyScript, a Reasoner drives that engine, and the script picks the next token from how the
// current prompt ends. The instruction wording is thus a contract between strategies and script: a
// prompt whose ending matches none of the known ones gets the written reply. The engine has four
// sequences, and every test but the writer's ends by checking that all four are free again.
constexpr const char* kReply = "Total: 3 * 4 = 12 apples.";
constexpr const char* kPoint = "Point: Count the apples again.";

class StrategyScript final : public MockScript {
 public:
  StrategyScript() : writer_(kReply, false), point_(kPoint, false) {}
  MockVocabulary vocabulary() const override {
    MockVocabulary v = writer_.vocabulary();
    v.texts.push_back("Yes No Paris Rome Oslo true false Options Answer");
    v.texts.push_back(kPoint);
    return v;
  }
  MockNext next(std::string_view prompt, const Tokenizer& tok) const override {
    // The last opener is the one for the turn being written, so earlier assistant turns stay
    // inside `asked`. Without an opener `asked` is empty, no ending below matches and the writer
    // answers.
    const std::size_t opener = prompt.rfind("<|im_start|>assistant\n");
    const std::string_view asked = prompt.substr(0, opener == std::string_view::npos ? 0 : opener);
    MockNext out;
    if (asked.ends_with("letter of the best option only.<|im_end|>\n")) {
      // The winning letter is the character just before the last ". Paris": options "A. Rome" and
      // "B. Paris" give 'B'. If Paris is not offered, '?' matches no letter and A to H all get
      // logit 0.
      const std::size_t paris = asked.rfind(". Paris");
      const char win = paris != std::string_view::npos && paris > 0 ? asked[paris - 1] : '?';
      for (char c = 'A'; c <= 'H'; ++c) add(out, tok, std::string(1, c), c == win ? 12.0f : 0.0f);
      return out;
    }
    if (asked.ends_with("Answer Yes or No.<|im_end|>\n")) {
      // The search covers the whole prompt, not just the last question. A "false" statement
      // therefore gets No only while no "true Answer" stands earlier in the same prompt.
      const bool yes = asked.find("true Answer") != std::string_view::npos ||
                       asked.find("Someone suggests adding") != std::string_view::npos;
      add(out, tok, "Yes", yes ? 12.0f : 0.0f);
      add(out, tok, "No", yes ? 0.0f : 12.0f);
      return out;
    }
    // The reply scripts get the full prompt, which includes whatever has been written after the
    // opener.
    if (asked.ends_with("reply with the single word None.<|im_end|>\n")) return point_.next(prompt, tok);
    return writer_.next(prompt, tok);
  }

 private:
  // Every spelling `label_forms` tries gets the same logit.
  static void add(MockNext& out, const Tokenizer& tok, const std::string& label, float logit) {
    std::string low = label;
    for (char& ch : low) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& v : {label, " " + label, low, " " + low}) {
      const std::int32_t id = tok.single_token(v);
      // Spellings without a single token are skipped, so a label missing from the vocabulary gets
      // no logit at all.
      if (id >= 0) out.logits.push_back({id, logit});
    }
  }
  ReplyScript writer_;
  ReplyScript point_;
};

struct OnMock : ::testing::Test {
  OnMock() : engine(make_mock_engine(R"({"max_sequences": 4})", std::make_shared<StrategyScript>())) {}
  std::unique_ptr<Engine> engine;
  const std::vector<ChatMessage> ask = {{"user", "Capital of France?"}};
};

TEST_F(OnMock, ChooseAndCheckAll) {
  Reasoner r(*engine);
  const Choice ch = r.choose(ask, {"Rome", "Paris", "Oslo"}, 3, "", -1);
  EXPECT_EQ(ch.best, 1);
  ASSERT_EQ(ch.passes.size(), 3u);
  // Logits of 12 against 0 put Paris near 0.9999. Index 1 is its place in the list passed in,
  // whatever letter it had in that pass.
  for (const auto& pass : ch.passes) EXPECT_GT(pass[1], 0.99);
  const std::vector<double> yes = r.check_all(ask, {"it is true", "it is false"});
  EXPECT_GT(yes[0], 0.99);
  EXPECT_LT(yes[1], 0.01);
  EXPECT_EQ(engine->free_sequences(), 4);
}

TEST_F(OnMock, WriterFillsTheValueAndEndsTheTurn) {
  Reasoner r(*engine);
  const Tokenizer& tok = engine->tokenizer();
  std::vector<Piece> pieces(2);
  for (Piece& p : pieces) {
    p.sequence = engine->create();
    ASSERT_TRUE(engine->feed(p.sequence, prompt_with(tok, ask, "")));
  }
  Sampling greedy = with_bans(Sampling{}, tok, false);
  greedy.temperature = 0;
  Sampling after = greedy;
  // A copy of the greedy settings that differs only in its ban list, which is derived from the
  // first one.
  after.banned = r.no_digits(greedy.banned);
  // Started after the prompts are fed, so the zero for tokens_fed below covers the writing alone.
  const CallMeter meter(*engine);
  EXPECT_TRUE(write_pieces(*engine, pieces, greedy, &after));
  for (const Piece& p : pieces) {
    EXPECT_EQ(p.text, kReply);
    EXPECT_TRUE(p.ended);
    EXPECT_TRUE(p.clean);
    EXPECT_EQ(p.filled, 1);
  }
  const EngineStats used = meter.stats();
  EXPECT_GT(used.passes, 0);
  EXPECT_EQ(used.tokens_fed, 0);
  for (const Piece& p : pieces) engine->release(p.sequence);
}

TEST_F(OnMock, SpreadFillsValuesChecksAndVotes) {
  Reasoner r(*engine);
  SpreadOptions o;
  o.samples = 3;
  o.calculator = true;
  // Each check brings the ending the script looks for. The first contains "true Answer" and gets
  // Yes; the second does not, so its Yes probability is about 1 / (1 + e^12), or 0.000006.
  o.checks = {"Is that true Answer Yes or No.", "Is that false Answer Yes or No."};
  o.keep_winner = true;
  std::string shown;
  o.on_text = [&](int sample, const std::string& piece) {
    // Pieces of all samples come through this one callback; without the filter `shown` would mix
    // three replies.
    if (sample == 0) shown += piece;
  };
  const Outcome out = r.spread(ask, o);
  ASSERT_EQ(out.candidates.size(), 3u);
  for (const Candidate& c : out.candidates) {
    EXPECT_EQ(c.text, kReply);
    EXPECT_EQ(c.filled, 1);
    EXPECT_TRUE(c.finished);
    ASSERT_EQ(c.check_yes.size(), 2u);
    EXPECT_GT(c.check_yes[0], 0.99);
    EXPECT_LT(c.check_yes[1], 0.01);
  }
  EXPECT_EQ(shown, kReply);
  EXPECT_EQ(out.stopped_by, "all_done");
  EXPECT_EQ(out.agreement, Agreement::agreed);
  EXPECT_EQ(out.winner_votes, 3);
  EXPECT_TRUE(out.first_agrees);
  EXPECT_GT(out.engine.tokens_sampled, 0);
  // keep_winner leaves one sequence with the caller, hence three free until the release below.
  ASSERT_NE(out.sequence, -1);
  EXPECT_EQ(engine->free_sequences(), 3);
  engine->release(out.sequence);
  EXPECT_EQ(engine->free_sequences(), 4);
}

TEST_F(OnMock, AnswerADefiniteQuestion) {
  Reasoner r(*engine);
  AnswerOptions o;
  o.depth = 1;
  // The kind is set by hand, so the test does not depend on the script classifying the request.
  o.classify = false;
  o.kind = 0;
  o.definite_instruction = "Show the working.";
  o.allow_unknown = true;
  const Answer a = r.answer(ask, o);
  EXPECT_EQ(a.text, kReply);
  EXPECT_EQ(a.agreement, Agreement::agreed);
  EXPECT_FALSE(a.doubtful);
  EXPECT_FALSE(a.unknown);
  EXPECT_GE(a.outcome.candidates.size(), 2u);
  EXPECT_EQ(engine->free_sequences(), 4);
}

TEST_F(OnMock, AnswerAnOpenRequestWithAdditions) {
  Reasoner r(*engine);
  AnswerOptions o;
  o.depth = 1;
  o.classify = false;
  o.kind = 1;
  o.additions = true;
  const Answer a = r.answer(ask, o);
  // The winner's sequence holds one of the four; three kinds are asked on
  // forks of it, all giving the same point, which is kept once.
  EXPECT_EQ(a.enriched.asked, 3);
  ASSERT_EQ(a.enriched.additions.size(), 3u);
  EXPECT_GT(a.enriched.additions[0].p_yes, 0.99);
  // The bullet carries the point without its "Point:" tag, after the unchanged reply.
  EXPECT_EQ(a.text, std::string(kReply) + "\n\nAlso worth knowing:\n- Count the apples again.");
  EXPECT_EQ(engine->free_sequences(), 4);
}

}  // namespace
}  // namespace kelvo::reason
