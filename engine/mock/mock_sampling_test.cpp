/*
 * Drives the mock engine through its public calls and checks which tokens it picks, which errors
 * it throws and what state it leaves behind. Most tests follow one path: build an engine from JSON
 * options, create a sequence, feed it tokens, step it, then compare the returned events with
 * values worked out in the test. A step appends the chosen token to the sequence, so tests that
 * need the same starting point again truncate, fork or read the logits first. Expected text comes
 * either from the reply script or from a script with fixed logits, which makes the sampling
 * arithmetic predictable. The later tests cover speculative steps, with the rules for taking
 * tokens back, and the read-only queries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/gbnf_grammar.h"
#include "engine/mock/mock_engine.h"
#include "engine/mock/mock_engine_testing.h"

namespace kelvo::mock {
namespace {

using Tokens = std::vector<std::int32_t>;


// The prompt ends with the assistant opener that ReplyScript::next searches for, so nothing
// follows the opener yet and the whole reply is due from its first byte.
Tokens chat_prompt(const Engine& e, const std::string& user) {
  return e.tokenizer().encode("<|im_start|>user\n" + user + "<|im_end|>\n<|im_start|>assistant\n", true);
}

// Greedy steps until an end token (at most `limit`); the pieces written and
// the last token.
std::pair<std::string, std::int32_t> write_greedily(Engine& e, std::int32_t seq, int limit = 200) {
  // The end token is returned but not added to the text. If the limit runs out first, the second
  // value is simply the last token written, so callers check it for 258 when they need to know
  // that the turn really ended.
  std::string text;
  std::int32_t token = -1;
  for (int i = 0; i < limit; ++i) {
    token = e.step({{seq, greedy_sampling()}}).at(0).token;
    if (token == 258 || token == 256) break;
    text += e.tokenizer().token_bytes(token);
  }
  return {text, token};
}

// Gives fixed logits to a few tokens and leaves the rest to the hash.
class FixedScript final : public MockScript {
 public:
  // The engine shares this object through a pointer, so the tests fill the fields before they
  // build the engine. While `logits` is empty the answer has neither logits nor text, which asks
  // for the end of the turn.
  std::vector<MockNext::Logit> logits;
  std::int32_t bias_token = -1;
  float bias = 0;
  MockNext next(std::string_view, const Tokenizer&) const override {
    MockNext n;
    n.logits = logits;
    n.bias_token = bias_token;
    n.bias = bias;
    return n;
  }
};

// Moves the script pointer into the engine; a test that passes its own copy can build several
// engines on one script, as the pipeline test does for each row.
std::unique_ptr<MockEngine> fixed_engine(std::shared_ptr<FixedScript> script,
                                         const char* options = "{}") {
  return std::make_unique<MockEngine>(read_mock_options(options), std::move(script));
}

TEST(MockSampling, ReplyScriptWritesItsReplyAndEnds) {
  struct Row {
    const char* options;
    std::string user;
    std::string want;
  };
  const Row table[] = {
      {"{}", "Hi", "This is the mock engine's reply. It writes the same short answer every time."},
      {R"({"reply": "Yes, the answer is 42!"})", "Q", "Yes, the answer is 42!"},
      {R"({"reply": "caf\u00e9 na\u00efve"})", "Q", "caf\xc3\xa9 na\xc3\xafve"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.options);
    auto e = make_mock_engine(row.options, nullptr);
    const std::int32_t s = e->create();
    ASSERT_TRUE(e->feed(s, chat_prompt(*e, row.user)));
    const auto [text, last] = write_greedily(*e, s);
    EXPECT_EQ(text, row.want);
    EXPECT_EQ(last, 258);
  }
  // After the empty think block the reply starts again from its beginning.
  auto e = make_mock_engine(R"({"reply": "Short."})", nullptr);
  const std::int32_t s = e->create();
  // Here the text after the opener is exactly the empty think block. The script strips it, is left
  // with an empty tail and so answers with the full reply.
  ASSERT_TRUE(e->feed(s, e->tokenizer().encode("<|im_start|>assistant\n<think>\n\n</think>\n\n", true)));
  EXPECT_EQ(write_greedily(*e, s).first, "Short.");
  // Without an assistant opener the turn ends at once.
  const std::int32_t t = e->create();
  ASSERT_TRUE(e->feed(t, {'x'}));
  EXPECT_EQ(write_greedily(*e, t).second, 258);
}

TEST(MockSampling, RepeatingReplyNeverEnds) {
  auto e = make_mock_engine(R"({"reply": "ab", "repeat": true})", nullptr);
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, chat_prompt(*e, "go")));
  // The limit is what ends this loop. After "ab" the script finishes the unit "ab " and adds
  // another, answering " ab ", whose first token is " ab"; the same happens after every further
  // unit, so five steps give one "ab" and four " ab".
  EXPECT_EQ(write_greedily(*e, s, 5).first, "ab ab ab ab ab");  // "ab" and " ab" are tokens
}

TEST(MockSampling, LogitsAreDeterministicAndBounded) {
  auto e = make_test_engine("{}");
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, chat_prompt(*e, "Hi")));
  const std::int32_t n = e->model().vocab_size;
  // The reply starts with "This", so the first token of that word is the one the engine lifts
  // above the hashed logits.
  const std::int32_t favoured = e->tokenizer().encode("This", false).at(0);
  for (int round = 0; round < 2; ++round) {
    for (std::int32_t j = 0; j < n; ++j) {
      const float v = e->logit(s, j);
      if (j == favoured) {
        EXPECT_TRUE(v == 6.0f || v == 7.0f || v == 8.0f) << v;
      } else {
        ASSERT_GE(v, -4.0f) << j;
        ASSERT_LE(v, -2.0f) << j;
      }
    }
  }
  // A fork holds the same text under another sequence number, so equal logits show that they
  // depend on the content and not on the slot.
  const std::int32_t twin = e->fork(s);
  for (std::int32_t j : {0, 100, favoured, n - 1}) EXPECT_EQ(e->logit(s, j), e->logit(twin, j));
  // A token id just outside either end of the vocabulary gets a very low logit, while an unknown
  // sequence is an error.
  EXPECT_EQ(e->logit(s, -1), -1.0e9f);
  EXPECT_EQ(e->logit(s, n), -1.0e9f);
  EXPECT_EQ(error_of([&] { e->logit(11, 0); }), "mock: bad sequence");
  // The favoured logit hangs on the prompt's first 64 bytes only.
  const std::uint64_t f = script_hash(std::string_view("<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n").substr(0, 64));
  // The remainder is 0, 1 or 2, which gives 8, 7 or 6: the three values accepted in the loop
  // above. The cast comes after the modulo, so the float conversion is exact.
  EXPECT_EQ(e->logit(s, favoured), 8.0f - static_cast<float>(f % 3));
}

TEST(MockSampling, TokenEventFields) {
  auto e = make_test_engine("{}");
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, chat_prompt(*e, "Hi")));
  std::vector<float> row;
  // The row has to be read before the step, because the step appends a token and the logits then
  // belong to a longer text.
  for (std::int32_t j = 0; j < e->model().vocab_size; ++j) row.push_back(e->logit(s, j));
  const TokenEvent ev = e->step({{s, greedy_sampling()}}).at(0);
  double z = 0;
  // Subtracting the chosen logit, the largest in the row, keeps every exponent at or below zero.
  // Adding it back after the logarithm gives the log of the sum over the whole vocabulary, which
  // `log_norm` must match.
  for (float v : row) z += std::exp(static_cast<double>(v) - ev.logit);
  EXPECT_EQ(ev.seq, s);
  EXPECT_EQ(ev.logit, row[static_cast<std::size_t>(ev.token)]);
  EXPECT_NEAR(ev.log_norm, ev.logit + std::log(z), 1e-4);
  EXPECT_NEAR(ev.logprob, ev.logit - ev.log_norm, 1e-6);
  EXPECT_GT(ev.entropy, 0.0f);
  EXPECT_GE(ev.margin, 8.0f);  // 6 at least against -2 at most
  EXPECT_LE(ev.margin, 10.0f);
}

// The pipeline on a row where four tokens stand out: 100 (5), 101 (4),
// 102 (3), 103 (2.9); every other token lies in [-4, -2].
TEST(MockSampling, Pipeline) {
  auto script = std::make_shared<FixedScript>();
  script->logits = {{100, 5}, {101, 4}, {102, 3}, {103, 2.9f}};
  auto ids = [](Tokens t) { return std::make_shared<const Tokens>(std::move(t)); };
  struct Row {
    const char* name;
    std::function<void(Sampling&)> set;
    std::int32_t want;
  };
  // The two "best of all" rows show the fallback: when the lists leave no candidate, both are
  // dropped, so even a banned 100 can win. {102, 101} yields 101 because logit 4 beats 3, whatever
  // the list order. With min_p 0.5, token 101 has exp(4 - 5), about 0.37 of the best probability,
  // and falls out. At temperature 50 that ratio is about 0.98, so only the top_p cut can make 100
  // certain.
  const Row table[] = {
      {"greedy", [](Sampling&) {}, 100},
      {"forced", [](Sampling& s) { s.forced = 102; }, 102},
      {"forced past the vocabulary is absent", [](Sampling& s) { s.forced = 513; }, 100},
      {"forced ignores the banned list", [&](Sampling& s) { s.forced = 102; s.banned = ids({102}); }, 102},
      {"allowed", [&](Sampling& s) { s.allowed = ids({102, 101}); }, 101},
      {"banned", [&](Sampling& s) { s.banned = ids({100}); }, 101},
      {"allowed all banned: best of all", [&](Sampling& s) { s.allowed = ids({101}); s.banned = ids({101}); }, 100},
      {"allowed out of range: best of all", [&](Sampling& s) { s.allowed = ids({-3, 9999}); s.banned = ids({100}); }, 100},
      {"top_k 1 at temperature 1", [](Sampling& s) { s.temperature = 1; s.top_k = 1; }, 100},
      {"top_p 0 keeps the first", [](Sampling& s) { s.temperature = 50; s.top_k = 0; s.top_p = 0; }, 100},
      {"min_p keeps only the best", [](Sampling& s) { s.temperature = 1; s.top_k = 0; s.top_p = 1; s.min_p = 0.5f; }, 100},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    auto e = fixed_engine(script);
    const std::int32_t s = e->create();
    ASSERT_TRUE(e->feed(s, {100, 1, 2}));
    // Truncating does not rewind the random generator, so the twenty draws use different random
    // numbers on the same three-token text. A filter that let a second candidate through would
    // very likely show up as a different token.
    for (int draw = 0; draw < 20; ++draw) {
      Sampling sampling = greedy_sampling();
      row.set(sampling);
      ASSERT_TRUE(e->truncate(s, 3));
      ASSERT_EQ(e->step({{s, sampling}}).at(0).token, row.want) << "draw " << draw;
    }
  }
}

TEST(MockSampling, PresencePenaltyAppliesToSampledTokensOnly) {
  auto script = std::make_shared<FixedScript>();
  script->logits = {{100, 5}, {101, 4}};
  auto e = fixed_engine(script);
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, {100}));
  Sampling penal = greedy_sampling();
  // Large enough to overturn the order: once 100 has been sampled it drops from 5 to -95 and 101
  // wins with 4. The last step asks for no penalty and gets 100 again, so the penalty belongs to
  // the request and is not stored in the logits.
  penal.presence_penalty = 100;
  EXPECT_EQ(e->step({{s, penal}}).at(0).token, 100);  // fed only: no penalty
  EXPECT_EQ(e->step({{s, penal}}).at(0).token, 101);  // sampled now
  EXPECT_EQ(e->step({{s, greedy_sampling()}}).at(0).token, 100);
}

// Four equal candidates: each draw takes the first whose running weight
// reaches u = (x >> 11) / 2^53, x advancing by the xorshift step from the seed.
TEST(MockSampling, DrawsFollowTheXorshiftGenerator) {
  auto script = std::make_shared<FixedScript>();
  script->logits = {{10, 1}, {11, 1}, {12, 1}, {13, 1}};
  for (std::uint64_t seed : {1ULL, 7ULL, 123456789ULL}) {
    SCOPED_TRACE(seed);
    auto e = fixed_engine(script, ("{\"seed\": " + std::to_string(seed) + "}").c_str());
    const std::int32_t s = e->create();
    ASSERT_TRUE(e->feed(s, {1}));
    Sampling sampling = unfiltered_sampling(1);
    // Listed in descending order on purpose of the check below: `want` counts up from 10, so equal
    // candidates must be ranked by token id and not by their place in this list.
    sampling.allowed = std::make_shared<const Tokens>(Tokens{13, 12, 11, 10});
    std::uint64_t x = seed;
    std::set<std::int32_t> seen;
    // The sequence grows with each draw, but the fixed script ignores the text, so the four
    // weights stay equal. The local `x` advances once per step, which holds only while the engine
    // uses one random number per sampled token.
    for (int draw = 0; draw < 64; ++draw) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // The shift leaves 53 bits, which a double holds exactly. Multiplying by 4 measures u in
      // units of one candidate's weight.
      const double u4 = static_cast<double>(x >> 11) / 9007199254740992.0 * 4;
      // Candidate k, counted from 0, has running weight k + 1, so the first to reach u4 is
      // ceil(u4) - 1. For u = 0.6, u4 is 2.4, the ceiling is 3 and the token is 12. The maximum
      // covers u = 0, where the formula would give -1.
      const std::int32_t want = 10 + std::max(0, static_cast<std::int32_t>(std::ceil(u4)) - 1);
      const std::int32_t got = e->step({{s, sampling}}).at(0).token;
      ASSERT_EQ(got, want) << "draw " << draw;
      seen.insert(got);
    }
    EXPECT_EQ(seen.size(), 4u);
  }
}

TEST(MockSampling, ReseedRestartsTheGenerator) {
  auto script = std::make_shared<FixedScript>();
  auto e = fixed_engine(script, R"({"seed": 5})");
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, {1}));
  // With no logits in the script, the end token is favoured by a gap of at most 12. Temperature
  // 100 shrinks that to a factor of about exp(0.12), or 1.13, so the draws spread over many tokens
  // and reveal the generator's state.
  const Sampling hot = unfiltered_sampling(100);
  auto draws = [&] {
    Tokens out;
    for (int i = 0; i < 16; ++i) {
      // Every draw starts from the same one-token text, including the first draw of a later run,
      // so two runs can differ only through the generator.
      e->truncate(s, 1);
      out.push_back(e->step({{s, hot}}).at(0).token);
    }
    return out;
  };
  const Tokens first = draws();
  EXPECT_GT(std::set<std::int32_t>(first.begin(), first.end()).size(), 8u);
  e->reseed(0);  // the configured seed
  EXPECT_EQ(draws(), first);
  e->reseed(5);
  EXPECT_EQ(draws(), first);
  e->reseed(6);
  EXPECT_NE(draws(), first);
}

TEST(MockSampling, ScriptLogitsAndBias) {
  auto script = std::make_shared<FixedScript>();
  // The ids -4 and 9999 lie outside the vocabulary. They must be ignored, or their logit of 99
  // would win the step below.
  script->logits = {{50, 1.5f}, {51, 1.25f}, {-4, 99}, {9999, 99}};
  script->bias_token = 51;
  script->bias = 0.5f;
  auto e = fixed_engine(script);
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, {1}));
  EXPECT_EQ(e->logit(s, 50), 1.5f);
  // The bias turns 1.25 into 1.75 and lifts token 51 over 50. These numbers are exact in binary,
  // so they can be compared without a tolerance.
  EXPECT_EQ(e->logit(s, 51), 1.75f);
  EXPECT_EQ(e->step({{s, greedy_sampling()}}).at(0).token, 51);
  const std::vector<float> lp = e->label_logprobs(s, {50, 51});
  // The two probabilities add up to 1 because label_logprobs normalises over the given labels
  // alone, not over the vocabulary.
  EXPECT_NEAR(std::exp(lp[0]) + std::exp(lp[1]), 1.0, 1e-6);
}

TEST(MockSampling, StepErrorsLeaveSequencesAlone) {
  auto e = make_test_engine(R"({"context": 4})");
  const std::int32_t a = e->create();
  const std::int32_t b = e->create();
  // With a context of 4, `b` is full from the start while `a` still has room, so a step over both
  // must fail because of `b`.
  ASSERT_TRUE(e->feed({{a, {1}}, {b, {1, 2, 3, 4}}}));
  EXPECT_EQ(error_of([&] { e->step({{a, greedy_sampling()}, {b, greedy_sampling()}}); }),
            "mock: context full");
  EXPECT_EQ(error_of([&] { e->step({{a, greedy_sampling()}, {7, greedy_sampling()}}); }),
            "mock: bad sequence");
  // `a` came first in both failing calls and would have been extended if the engine advanced
  // sequences before checking the whole batch.
  EXPECT_EQ(e->length(a), 1);
  EXPECT_TRUE(e->step({}).empty());
  const EngineStats st = e->stats();
  EXPECT_EQ(st.decode_passes, 1);
  // No step has succeeded so far; the failed calls and the empty one add nothing to the count of
  // rows.
  EXPECT_EQ(st.decode_rows, 0);
  e->interrupt();
  EXPECT_TRUE(e->step({{a, greedy_sampling()}}).empty());
  EXPECT_EQ(e->length(a), 1);
}

TEST(MockSampling, ScriptFailuresBeforeTheStepChangeNothing) {
  class Failing final : public MockScript {
   public:
    MockNext next(std::string_view, const Tokenizer&) const override { return {}; }
    // Throws for one sequence of a batch only, so the test can see what happens to the other.
    void before_step(std::string_view prompt) const override {
      if (prompt.find('!') != std::string_view::npos) throw std::runtime_error("mock: injected failure");
    }
  };
  auto e = std::make_unique<MockEngine>(MockOptions{}, std::make_shared<Failing>());
  const std::int32_t a = e->create();
  const std::int32_t b = e->create();
  ASSERT_TRUE(e->feed({{a, {'a'}}, {b, {'!'}}}));
  EXPECT_EQ(error_of([&] { e->step({{a, greedy_sampling()}, {b, greedy_sampling()}}); }),
            "mock: injected failure");
  // The hook passes for `a` before it throws for `b`. The length stays at 1 because the hooks for
  // all stepped sequences run before any logits are computed or tokens appended.
  EXPECT_EQ(e->length(a), 1);
  EXPECT_EQ(e->step({{a, greedy_sampling()}}).at(0).token, 258);  // an empty answer ends the turn
}

TEST(MockSampling, GrammarConstrainsTheText) {
  auto e = make_test_engine("{}");  // the script wants "This is ..."
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, chat_prompt(*e, "Yes or no?")));
  Sampling yes_no = greedy_sampling();
  yes_no.grammar = compile_grammar("root ::= \"yes\" | \"no\"\n", "root");
  std::string text;
  std::int32_t token = -1;
  for (int i = 0; i < 10 && token != 258; ++i) {
    token = e->step({{s, yes_no}}).at(0).token;
    if (token != 258) text += e->tokenizer().token_bytes(token);
  }
  // Neither word is what the script wants, so the hashed logits decide between them and both are
  // accepted. The end token can come only after a whole word, since the grammar allows nothing
  // shorter.
  EXPECT_TRUE(text == "yes" || text == "no") << text;
  EXPECT_EQ(token, 258);

  const std::int32_t t = e->create();
  ASSERT_TRUE(e->feed(t, chat_prompt(*e, "Again")));
  Sampling forced = yes_no;
  // No word of the grammar starts with 'x'. A forced token that exists but breaks the grammar is
  // an error, unlike one past the vocabulary, which counts as absent.
  forced.forced = 'x';
  EXPECT_EQ(error_of([&] { e->step({{t, forced}}); }),
            "step: the forced token is not allowed by the grammar");
  Sampling none = yes_no;
  // The list and the grammar have no token in common. With a grammar there is no fallback to the
  // best token of all, as there is for plain lists; the step throws.
  none.allowed = std::make_shared<const Tokens>(Tokens{'x', 'z'});
  EXPECT_EQ(error_of([&] { e->step({{t, none}}); }), "No token is allowed here by the grammar.");
  const std::int32_t before = e->length(t);
  // Rewinding keeps the grammar in step: after cutting back one token the
  // sequence may continue only as the grammar allows from there.
  forced.forced = 'y';
  ASSERT_EQ(e->step({{t, forced}}).at(0).token, 'y');
  ASSERT_TRUE(e->truncate(t, before));
  // Accepted only if the truncation also took the grammar back to its start: after 'y' it would
  // allow nothing but the rest of "yes".
  forced.forced = 'n';
  ASSERT_EQ(e->step({{t, forced}}).at(0).token, 'n');
  // After 'n' only "o" can follow. The refusal shows that the grammar now follows "no" and kept
  // nothing of the earlier 'y'.
  forced.forced = 'e';
  EXPECT_EQ(error_of([&] { e->step({{t, forced}}); }),
            "step: the forced token is not allowed by the grammar");
}

TEST(MockSpeculation, StepsAndUnstep) {
  struct Row {
    const char* name;
    const char* options;
    std::int32_t max_tokens;
    std::int32_t forced;
    std::int32_t fed;
    std::size_t events;
    bool recorded;  // a later `unstep` can take tokens back
  };
  // A `max_tokens` of 0 sets no bound. In the context row, two tokens are fed and three places are
  // free, yet the step writes two tokens instead of the four that speculation would give.
  // `recorded` matters only for rows with several events, because a single event can't be taken
  // back in any case.
  const Row table[] = {
      {"unbounded", R"({"speculate": 4})", 0, -1, 2, 4, true},
      {"bounded by max_tokens", R"({"speculate": 4})", 2, -1, 2, 2, false},
      {"a plain single-token request", R"({"speculate": 4})", 1, -1, 2, 1, false},
      {"a forced token stops drafting", R"({"speculate": 4})", 0, 7, 2, 1, false},
      {"near the end of the context", R"({"speculate": 4, "context": 5})", 0, -1, 2, 2, false},
      {"speculation off", "{}", 0, -1, 2, 1, true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    auto e = make_test_engine(row.options);
    const std::int32_t s = e->create();
    ASSERT_TRUE(e->feed(s, Tokens(static_cast<std::size_t>(row.fed), 'a')));
    Sampling sampling = greedy_sampling();
    sampling.forced = row.forced;
    const auto lists = e->step_speculative(std::vector<StepRequest>{{s, sampling, row.max_tokens}});
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].size(), row.events);
    EXPECT_EQ(e->length(s), row.fed + static_cast<std::int32_t>(row.events));
    if (row.events > 1) {
      // Asks for all but one token of the call, the most that can be taken back: 3 of 4 in the
      // unbounded row.
      EXPECT_EQ(e->unstep(s, static_cast<std::int32_t>(row.events) - 1), row.recorded);
    } else {
      EXPECT_FALSE(e->unstep(s, 1));  // at least one token of the call stays
    }
  }
}

TEST(MockSpeculation, UnstepTakesBackTheLatestStepOnly) {
  auto e = make_test_engine(R"({"speculate": 4})");
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, chat_prompt(*e, "Hi")));
  // Forked before the speculative step, so it can write the same continuation one token at a time
  // for comparison.
  const std::int32_t plain = e->fork(s);
  const std::int32_t base = e->length(s);
  const auto lists = e->step_speculative(std::vector<StepRequest>{{s, greedy_sampling()}});
  ASSERT_EQ(lists.at(0).size(), 4u);
  // Greedy speculation writes what plain steps write.
  for (const TokenEvent& ev : lists[0]) {
    EXPECT_EQ(e->step({{plain, greedy_sampling()}}).at(0).token, ev.token);
  }
  EXPECT_TRUE(e->unstep(s, 0));
  // Four tokens were written and one must stay, so 0 to 3 is the valid range. A refused call
  // leaves the record usable, as the successful call for 3 shows, and so do the plain steps on the
  // other sequence in between.
  EXPECT_FALSE(e->unstep(s, 4));
  EXPECT_FALSE(e->unstep(s, -1));
  EXPECT_TRUE(e->unstep(s, 3));
  EXPECT_EQ(e->length(s), base + 1);
  EXPECT_FALSE(e->unstep(s, 1));  // one token left of that call
  // Counts the tokens taken back, 3 in the single call that removed any; refused calls and the
  // call for 0 add nothing.
  EXPECT_EQ(unstepped(*e), 3);
  EXPECT_FALSE(e->unstep(plain, 1));  // not part of the latest call
  // The text follows: the next step continues the reply from the kept token.
  EXPECT_EQ(e->step({{s, greedy_sampling()}}).at(0).token, lists[0][1].token);
  ASSERT_EQ(e->step_speculative(std::vector<StepRequest>{{s, greedy_sampling()}}).at(0).size(), 4u);
  ASSERT_EQ(e->step({{s, greedy_sampling()}}).size(), 1u);
  EXPECT_FALSE(e->unstep(s, 1));  // the sequence moved on
  // A new sequence in the slot of a released one cannot take back its tokens,
  // even at the same length.
  ASSERT_EQ(e->step_speculative(std::vector<StepRequest>{{s, greedy_sampling()}}).at(0).size(), 4u);
  const std::int32_t length = e->length(s);
  e->release(s);
  // The slot must really be reused here, otherwise the refusal below would say nothing about stale
  // records.
  ASSERT_EQ(e->create(), s);
  ASSERT_TRUE(e->feed(s, Tokens(static_cast<std::size_t>(length), 'a')));
  EXPECT_FALSE(e->unstep(s, 1));
  EXPECT_EQ(e->length(s), length);
  EXPECT_TRUE(e->invariants_hold());
}

TEST(MockSpeculation, DraftSlotsLimitWhoDrafts) {
  auto e = make_test_engine(R"({"speculate": 3, "draft_slots": 1})");
  const std::int32_t a = e->create();
  const std::int32_t b = e->create();
  ASSERT_TRUE(e->feed({{a, {1}}, {b, {1}}}));
  const auto lists =
      e->step_speculative(std::vector<StepRequest>{{a, greedy_sampling()}, {b, greedy_sampling()}});
  ASSERT_EQ(lists.size(), 2u);
  // The single draft slot goes to the first request, which writes three tokens; the other still
  // advances, by one plain token.
  EXPECT_EQ(lists[0].size(), 3u);
  EXPECT_EQ(lists[1].size(), 1u);
  // Taking back nothing succeeds for `b` because it took part in the call, though its only token
  // has to stay. Its refusal does not disturb the record of `a`.
  EXPECT_TRUE(e->unstep(b, 0));
  EXPECT_FALSE(e->unstep(b, 1));
  EXPECT_TRUE(e->unstep(a, 2));
  EXPECT_TRUE(e->step_speculative(std::vector<StepRequest>{}).empty());
  EXPECT_EQ(error_of([&] { e->step_speculative(std::vector<StepRequest>{{9, greedy_sampling()}}); }),
            "mock: bad sequence");
}

TEST(MockQueries, Candidates) {
  auto e = make_test_engine("{}");
  const std::int32_t s = e->create();
  ASSERT_TRUE(e->feed(s, chat_prompt(*e, "Hi")));
  const std::int32_t n = e->model().vocab_size;
  // Asking for more than the vocabulary holds returns every token once, not an error.
  const std::vector<TokenCandidate> all = e->candidates(s, n + 50);
  ASSERT_EQ(all.size(), static_cast<std::size_t>(n));
  EXPECT_EQ(all[0].token, e->tokenizer().encode("This", false).at(0));
  double mass = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    mass += std::exp(static_cast<double>(all[i].logprob));
    if (i > 0) {
      // Falling log probability, with ties broken by the smaller id, is a strict order. It makes
      // shorter lists a stable prefix of longer ones and rules out a repeated token.
      ASSERT_TRUE(all[i - 1].logprob > all[i].logprob ||
                  (all[i - 1].logprob == all[i].logprob && all[i - 1].token < all[i].token));
    }
  }
  EXPECT_NEAR(mass, 1.0, 1e-4);
  const std::vector<TokenCandidate> top = e->candidates(s, 3);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[2].token, all[2].token);
  EXPECT_TRUE(e->candidates(s, 0).empty());
  EXPECT_TRUE(e->candidates(-1, 5).empty());
  EXPECT_TRUE(e->candidates(11, 5).empty());
  e->retain(s);
  // A retained sequence is an error here, while unknown numbers and a count of 0 just give an
  // empty list.
  EXPECT_EQ(error_of([&] { e->candidates(s, 5); }), "mock: bad sequence");
}

TEST(MockQueries, SyntheticStates) {
  auto e = make_test_engine(R"({"taps": 2})");
  const std::int32_t s = e->create();
  std::vector<float> hidden;
  EXPECT_FALSE(e->hidden_state(s, hidden));  // nothing fed
  ASSERT_TRUE(e->feed(s, {1, 2, 3}));
  ASSERT_TRUE(e->hidden_state(s, hidden));
  ASSERT_EQ(hidden.size(), 64u);
  for (float v : hidden) ASSERT_TRUE(v >= -3.0f && v < 3.0f) << v;  // three terms in [-1, 1)
  std::vector<float> again, tap0, tap1;
  ASSERT_TRUE(e->hidden_state(s, again));
  EXPECT_EQ(hidden, again);
  ASSERT_TRUE(e->tap_state(s, 0, tap0));
  ASSERT_TRUE(e->tap_state(s, 1, tap1));
  EXPECT_NE(tap0, hidden);
  EXPECT_NE(tap0, tap1);
  EXPECT_FALSE(e->tap_state(s, 2, tap0));
  EXPECT_FALSE(e->tap_state(s, -1, tap0));
  // Only the last 48 tokens count.
  const std::int32_t long_seq = e->create();
  const std::int32_t short_seq = e->create();
  Tokens tail(48, 9);
  Tokens longer = tail;
  // Now 49 tokens long, with a 5 that falls just outside the 48-token window. Equal states below
  // therefore show that neither the dropped token, the length nor the slot counts.
  longer.insert(longer.begin(), 5);
  ASSERT_TRUE(e->feed({{long_seq, longer}, {short_seq, tail}}));
  std::vector<float> a, b;
  ASSERT_TRUE(e->hidden_state(long_seq, a));
  ASSERT_TRUE(e->hidden_state(short_seq, b));
  EXPECT_EQ(a, b);
  e->retain(s);
  EXPECT_TRUE(e->hidden_state(s, again));  // retained sequences are answered
  EXPECT_FALSE(e->hidden_state(40, again));

  auto off = make_test_engine(R"({"hidden_states": false})");
  const std::int32_t t = off->create();
  ASSERT_TRUE(off->feed(t, {1}));
  EXPECT_FALSE(off->hidden_state(t, hidden));
  EXPECT_FALSE(off->tap_state(t, 0, hidden));  // no taps by default
}

}  // namespace
}  // namespace kelvo::mock
