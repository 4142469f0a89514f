// script_engine_test.cpp: the scripted model driving a mock engine, as the
// deliberation meets it: greedy steps write the script's replies, choices come
// out as the chosen letter, and an injected failure fails the step.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/mock/mock_engine_testing.h"
#include "engine/mock/script_testing.h"
#include "engine/runtime/prompts/judge_prompts.h"
#include "engine/runtime/prompts/line_prompts.h"

namespace kelvo {
namespace {
namespace g = runtime::grammar;
using namespace script_testing;

// Feeds `prompt` to a new sequence and steps greedily until the turn ends.
std::string generate(Engine& e, const std::string& prompt, int limit = 400) {
  const std::int32_t seq = e.create();
  EXPECT_TRUE(e.feed(seq, e.tokenizer().encode(prompt, true)));
  std::string text;
  for (int i = 0; i < limit; ++i) {
    const std::int32_t token = e.step({{seq, mock::greedy_sampling()}}).at(0).token;
    if (token == e.tokenizer().im_end) break;
    text += e.tokenizer().token_bytes(token);
  }
  e.release(seq);
  return text;
}

TEST(ScriptEngine, GreedyStepsWriteTheScriptsReplies) {
  const auto e = make_kelvo_mock_engine("{}");
  const auto s = make_kelvo_script("{}");
  const std::string line = line_prompt(*s, kQuestion, 1);
  const std::string note = line + s->line_text(s->name_for(kQuestion, 1), 1) + g::note_turn(false);
  EXPECT_EQ(generate(*e, note), written(*s, note));
  // A choice: the judge prefers the deliberated answer, by a margin over A's
  // position bias when it is B.
  const std::string judge =
      g::judge_prefix(kQuestion) + g::judge_options("Other.", "I recommend building on x.");
  EXPECT_EQ(generate(*e, judge, 1), " B");
}

TEST(ScriptEngine, InjectedFailureFailsTheStep) {
  const auto e = make_kelvo_mock_engine(R"({"throw_line":1,"throw_text":"boom"})");
  const auto s = make_kelvo_script("{}");
  const std::int32_t seq = e->create();
  ASSERT_TRUE(e->feed(seq, e->tokenizer().encode(line_prompt(*s, kQuestion, 1), true)));
  try {
    e->step({{seq, mock::greedy_sampling()}});
    ADD_FAILURE() << "the step did not fail";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "boom");
  }
}

}  // namespace
}  // namespace kelvo
