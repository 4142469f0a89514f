// prompt_plan_test.cpp: the framing step, the question text, history
// trimming and the prefix-reuse decisions of the planning step.
#include "engine/runtime/prompt_plan.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/runtime/prompts/chat_frame.h"
#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/request.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;
using grammar::HistoryTurn;

// Names are trimmed, then limited to 60 bytes. The limit counts bytes, not letters, so a name of
// two-byte letters holds at most 30 of them.
TEST(AdvisorName, TrimsAndCutsAtACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string in, out;
  };
  // The last case is the other side of the boundary: 58 bytes and the two-byte letter fill exactly
  // 60, so the letter stays whole and only the "y" goes.
  const Case cases[] = {
      {"  Ann  ", "Ann"},
      {std::string(60, 'x'), std::string(60, 'x')},
      {std::string(61, 'x'), std::string(60, 'x')},
      // 59 bytes and a two-byte letter straddling byte 60: 59 bytes stay.
      {std::string(59, 'x') + e_acute, std::string(59, 'x')},
      {std::string(58, 'x') + e_acute + "y", std::string(58, 'x') + e_acute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(advisor_name(c.in), c.out);
  }
}

TEST(QuestionText, AddsTheUnknownInstructionOnceWithTheRequestsMarker) {
  // Stops at the opening quote, so each expected string spells out the inserted marker itself and
  // shows which marker the sentence used and that it was trimmed.
  const std::string tail =
      " If the answer cannot be known from what you know or what you were given, write '";
  struct Case {
    const char* question;
    const char* marker;
    bool allowed;
    std::string out;
  };
  // The question loses its outer spaces only when the sentence is added. A marker that does not
  // occur in the question adds nothing, and an existing "<marker> unknown" is found in any case,
  // but only for the marker of this request.
  const Case cases[] = {
      {" How many? End with Final answer: ", "Final answer:", true,
       "How many? End with Final answer:" + tail + "Final answer: unknown'."},
      {"How many? Final answer:", "Final answer:", false, "How many? Final answer:"},
      {"How many?", "Final answer:", true, "How many?"},
      {"Final answer: x, or FINAL ANSWER: UNKNOWN", "Final answer:", true,
       "Final answer: x, or FINAL ANSWER: UNKNOWN"},
      // Another marker is named in the sentence and in the duplicate test.
      {"Give the Result: line", " Result: ", true,
       "Give the Result: line" + tail + "Result: unknown'."},
      {"Give the Result: or result: Unknown", "Result:", true,
       "Give the Result: or result: Unknown"},
      {"Final answer: unknown is fine; give the Result:", "Result:", true,
       "Final answer: unknown is fine; give the Result:" + tail + "Result: unknown'."},
      {"anything ::", " :: ", true, "anything ::"},  // a marker of colons names nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(question_text(c.question, c.marker, c.allowed), c.out);
  }
}

// A quarter of the context applies below 4096 but never less than 600: 4000 / 4 = 1000, while 2000
// / 4 = 500 is raised to 600.
TEST(HistoryReserve, FollowsTheContextSize) {
  EXPECT_EQ(history_reserve(8192), 1024);
  EXPECT_EQ(history_reserve(4096), 1024);
  EXPECT_EQ(history_reserve(4000), 1000);
  EXPECT_EQ(history_reserve(2000), 600);
}

// Every plan starts from a fresh RunState, but `delib_` keeps its retained prefix and draft
// between plans. The reuse tests set those two by hand before planning and inspect them
// afterwards.
class PlanTest : public FakeDeliberatorTest {
 protected:
  void SetUp() override { make(); }

  // The order matters: `frame` fills `run.framing`, from which `plan_prompt` builds the system
  // turn and the context block. The request is copied, so a test can change its own and plan
  // again.
  Deliberator::RunState planned(const Request& request) {
    Deliberator::RunState run;
    run.request = request;
    delib_->frame(run);
    delib_->plan_prompt(run);
    return run;
  }
  // A kept sequence holding `tokens`.
  std::int32_t held(const Ids& tokens) {
    // The sequence really exists in the fake engine, so `fake_.live()` can later show whether it
    // was released.
    std::int32_t s = fake_.create();
    fake_.feed(s, tokens);
    return s;
  }
};

// Four seeds go in and two come out. The playbook's "Risk" becomes "risk-view" and "Cost" falls
// away for its blank idea; the advisor's "risk view" normalizes to the name already taken and is
// dropped, which leaves "speed-first".
TEST_F(PlanTest, FramingAdoptsSeedsOncePlaybookFirst) {
  Request r;
  r.message = "m";
  r.advisor.name = "Ann";
  r.playbook.id = "pb";
  r.playbook.name = "Plan";
  r.playbook.seeds = {{0, "Risk", "Look\nat risks.", "model"}, {0, "Cost", "  ", "model"}};
  r.advisor.seeds = {{0, "risk view", "Other idea.", "model"}, {0, "Speed first", "Go.", "model"}};
  Deliberator::RunState run = planned(r);
  ASSERT_EQ(run.seeds.size(), 2u);
  EXPECT_EQ(run.seeds[0].name, "risk-view");
  EXPECT_EQ(run.seeds[0].origin, "playbook");
  EXPECT_EQ(run.seeds[0].idea, "Look at risks.");
  EXPECT_EQ(run.seeds[1].name, "speed-first");
  EXPECT_EQ(run.seeds[1].origin, "advisor");
  EXPECT_TRUE(run.framing.fixed_approaches);
  EXPECT_EQ(run.playbook_id, "pb");
  EXPECT_EQ(run.playbook_name, "Plan");
  EXPECT_FALSE(run.framing.may_fix_approaches);
}

// Remembered facts alone do not make an advisor, so the first plan neither uses them nor lists
// them as left out. Setting just the brief, without id or name, is enough to turn the selection
// on.
TEST_F(PlanTest, FramingSelectsFactsOnlyForAnAdvisor) {
  Request r;
  r.message = "tea";
  r.advisor.memory = {{"f1", "likes tea"}, {"f2", " \n "}, {"f3", "a\r\nb"}};
  Deliberator::RunState none = planned(r);
  EXPECT_TRUE(none.framing.facts.empty());
  EXPECT_TRUE(none.memory_used.empty());
  EXPECT_TRUE(none.memory_left_out.empty());

  r.advisor.brief = "Be brief.";
  Deliberator::RunState run = planned(r);
  EXPECT_EQ(run.framing.brief, "Be brief.");
  EXPECT_EQ(run.brief_tokens, static_cast<std::int32_t>(delib_->encode("Be brief.").size()));
  // The empty fact is no candidate; line breaks become spaces.
  EXPECT_EQ(run.memory_used, (std::vector<std::string>{"f1", "f3"}));
  // Each line break character is replaced by its own space, so "\r\n" leaves two spaces in "a  b".
  EXPECT_EQ(run.framing.facts, (std::vector<std::string>{"likes tea", "a  b"}));
  EXPECT_EQ(run.memory_tokens, static_cast<std::int32_t>(delib_->encode("likes tea").size() +
                                                         delib_->encode("a  b").size() + 4));
  EXPECT_FALSE(run.memory_by_relevance);
}

// Each refusing row differs from the first row in one field, so it pins one condition: a named
// effort, clarification switched off, a record that starts with an earlier clarification, or a
// single seed. An unknown effort such as "other" behaves like "auto".
TEST_F(PlanTest, ClarifyOnlyForAutomaticEffortWithoutSeedsOrAPreviousClarification) {
  struct Case {
    const char* effort;
    const char* clarify;
    const char* record;
    bool seeded;
    bool out;
  };
  const Case cases[] = {
      {"auto", "auto", "", false, true},
      {"other", "auto", "", false, true},
      {"balanced", "auto", "", false, false},
      {"auto", "off", "", false, false},
      {"auto", "auto", "Asked for clarification: which one?", false, false},
      {"auto", "auto", "Answered: x", false, true},
      {"auto", "auto", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.effort) + "/" + c.clarify + "/" + c.record);
    Request r;
    r.effort = c.effort;
    r.clarify = c.clarify;
    r.context_record = c.record;
    if (c.seeded) r.playbook.seeds = {{0, "a-b", "c", "model"}};
    EXPECT_EQ(planned(r).framing.clarify, c.out);
  }
}

TEST_F(PlanTest, PrefixMissStates) {
  Request r;
  r.message = "abc";
  r.history = {{"user", "aa"}, {"assistant", "bb"}};
  // First plan: nothing retained.
  Deliberator::RunState first = planned(r);
  EXPECT_EQ(first.prefix_miss, "none");
  ASSERT_GT(first.stable_tokens, 0);
  // Taken from the planned prompt itself: its first `stable_tokens` tokens are the stable part, so
  // the tests below need no separate encoding.
  const Ids stable(first.prompt_tokens.begin(), first.prompt_tokens.begin() + first.stable_tokens);

  // The whole stable part retained, then a part of it.
  for (std::size_t keep : {stable.size(), stable.size() / 2}) {
    SCOPED_TRACE(keep);
    delib_->retained = {held(Ids(stable.begin(), stable.begin() + std::ptrdiff_t(keep))),
                        Ids(stable.begin(), stable.begin() + std::ptrdiff_t(keep))};
    Deliberator::RunState run = planned(r);
    // An empty miss means the prefix was reused. Half of the stable part is still a prefix of it,
    // so `reused` is simply the retained length.
    EXPECT_EQ(run.prefix_miss, "");
    EXPECT_EQ(run.reused, static_cast<std::int32_t>(keep));
    // Released before the next round assigns a new sequence; overwriting `retained` would leave
    // the old one live and fail the last check of this test.
    delib_->drop_retained(false);
  }

  // A retained prefix of another conversation is released.
  Ids other = stable;
  // Only the last token differs, so a comparison that stops early would miss it. Choosing kB when
  // the token already is kA guarantees a real change.
  other.back() = other.back() == kA ? kB : kA;
  delib_->retained = {held(other), other};
  Deliberator::RunState changed = planned(r);
  EXPECT_EQ(changed.prefix_miss, "changed");
  EXPECT_EQ(changed.reused, 0);
  EXPECT_LT(delib_->retained.seq, 0);

  // Reuse turned off by the request or by the options: both prefixes go.
  delib_->retained = {held(stable), stable};
  // The third value is the draft's base: how many of its leading tokens belong to the stable part.
  delib_->draft = {held(first.prompt_tokens), first.prompt_tokens, first.stable_tokens};
  r.retain_prefix = false;
  Deliberator::RunState off = planned(r);
  EXPECT_EQ(off.prefix_miss, "off");
  // -1 stands for "no stable boundary", as in the split case, and is distinct from an empty stable
  // part.
  EXPECT_EQ(off.stable_tokens, -1);
  EXPECT_LT(delib_->retained.seq, 0);
  EXPECT_LT(delib_->draft.seq, 0);
  EXPECT_TRUE(fake_.live().empty());
}

TEST_F(PlanTest, SplitWhenTheStableBoundaryDoesNotTokenizeApart) {
  // A piece across the turn boundary: the stable part alone ends in "\n",
  // the whole prompt has "\n<|im_start|>" there.
  std::vector<std::string> pieces = small_vocab();
  pieces.push_back("\n<|im_start|>");
  FakeTokenizer tok(pieces);
  FakeEngine engine(tok);
  Deliberator d(engine, Options{});
  const Ids old = {kA};
  std::int32_t s = engine.create();
  engine.feed(s, old);
  d.retained = {s, old};
  Deliberator::RunState run;
  run.request.message = "abc";
  d.frame(run);
  d.plan_prompt(run);
  EXPECT_EQ(run.prefix_miss, "split");
  EXPECT_EQ(run.stable_tokens, -1);
  // A split gives up the retained prefix too; the empty live set shows that its sequence was
  // released and not merely forgotten.
  EXPECT_LT(d.retained.seq, 0);
  EXPECT_TRUE(engine.live().empty());
}

TEST_F(PlanTest, DraftIsUsedOnlyWhenItExtendsTheWholeRetainedStablePart) {
  Request r;
  r.message = "abc abc abc";
  const Deliberator::RunState base = planned(r);
  const Ids& prompt = base.prompt_tokens;
  const std::int32_t st = base.stable_tokens;
  const Ids stable(prompt.begin(), prompt.begin() + st);
  auto first = [&](std::int32_t n) { return Ids(prompt.begin(), prompt.begin() + n); };
  // The cases cut the prompt at up to st + 3 tokens, and the usable draft must end before the
  // prompt does.
  ASSERT_GT(prompt.size(), std::size_t(st) + 3);

  struct Case {
    const char* name;
    Ids retained;   // empty: none
    Ids draft;
    std::int32_t draft_base;
    std::int32_t reused, drafted;
    const char* draft_miss;
  };
  // Agrees with the prompt through the whole stable part and one token more, then differs in its
  // last token.
  Ids wrong = first(st + 2);
  wrong.back() = wrong.back() == kA ? kB : kA;
  // With a usable draft, `reused` covers both parts: st retained tokens plus 3 drafted ones. A
  // refused draft does not cost the retained prefix, so `reused` falls back to st, to st - 1 when
  // one token less was retained, or to 0 without any. A draft equal to the whole prompt is refused
  // as well.
  const Case cases[] = {
      {"usable", stable, first(st + 3), st, st + 3, 3, ""},
      {"base differs", stable, first(st + 3), st - 1, st, 0, "changed"},
      {"runs past the prompt", stable, prompt, st, st, 0, "changed"},
      {"other tokens", stable, wrong, st, st, 0, "changed"},
      {"retained only partly", first(st - 1), first(st + 3), st, st - 1, 0, "changed"},
      {"no retained prefix", {}, first(st + 3), st, 0, 0, "changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.retained.empty()) delib_->retained = {held(c.retained), c.retained};
    delib_->draft = {held(c.draft), c.draft, c.draft_base};
    // The counter runs on across the cases, so each one compares against its value before
    // planning.
    const std::uint64_t wasted = delib_->prefix_stats().draft_wasted;
    Deliberator::RunState run = planned(r);
    EXPECT_EQ(run.reused, c.reused);
    EXPECT_EQ(run.drafted, c.drafted);
    EXPECT_EQ(run.draft_miss, c.draft_miss);
    if (*c.draft_miss) {
      EXPECT_LT(delib_->draft.seq, 0);
      // Only tokens beyond the draft's base count as wasted: st + 3 tokens on base st waste 3, on
      // base st - 1 they waste 4.
      EXPECT_EQ(delib_->prefix_stats().draft_wasted,
                wasted + c.draft.size() - std::size_t(c.draft_base));
    } else {
      EXPECT_GE(delib_->draft.seq, 0);  // the opening step forks and releases it
    }
    // Clears the retained prefix and any usable draft, so the case without a retained prefix
    // starts with none.
    delib_->forget();
  }
  EXPECT_TRUE(fake_.live().empty());
}

// The trimming rule applied literally: re-encode after every step.
struct Trimmed {
  std::int32_t dropped = 0;
  Ids tokens;
};
Trimmed trim_reference(const Deliberator& d, const Deliberator::RunState& framed,
                       std::int32_t context) {
  const Request& r = framed.request;
  std::vector<HistoryTurn> history = r.history;
  auto encode = [&] {
    grammar::PromptParts p = grammar::prompt_parts(r.context_record, history, r.message,
                                                   framed.framing);
    // Encoded as one string, because a token may span the boundary between the two parts.
    return d.encode(p.stable + p.tail);
  };
  Trimmed out;
  out.tokens = encode();
  const std::int64_t reserve = history_reserve(context);
  // A prompt below context - 600 keeps its history even when it is above context - reserve: at
  // 8192, 7500 tokens stay although the loop would trim from 7168 up. For the contexts tested
  // below the reserve is 600, so both limits coincide.
  if (std::int64_t(out.tokens.size()) < context - 600) return out;
  // When the history runs out, the prompt is returned even if it is still too long.
  while (std::int64_t(out.tokens.size()) >= context - reserve && !history.empty()) {
    // The five-turn history below goes in steps of 1, 1, 1 and 2: the assistant turn alone, the
    // user turn followed by "tool", the "tool" turn, then a pair. Dropping "tool" counts although
    // `prompt_parts` never showed it, so that step shortens nothing.
    const bool pair = history.size() >= 2 && history[0].role == "user" &&
                      history[1].role == "assistant";
    const int n = pair ? 2 : 1;
    history.erase(history.begin(), history.begin() + n);
    out.dropped += n;
    out.tokens = encode();
  }
  return out;
}

TEST(HistoryTrimming, DropsWholePairsAndMatchesTheStepByStepRule) {
  // Each history turn a few hundred tokens; the second tokenizer joins tokens
  // across turn boundaries, so per-turn counts do not add up there.
  std::vector<std::string> joined = small_vocab();
  joined.push_back("\n<|im_start|>");
  joined.push_back("aa");
  for (const std::vector<std::string>& pieces : {small_vocab(), joined}) {
    FakeTokenizer tok(pieces);
    const std::vector<std::vector<HistoryTurn>> histories = {
        {{"user", std::string(300, 'a')}, {"assistant", std::string(250, 'b')},
         {"user", std::string(200, 'c')}},
        {{"assistant", std::string(100, 'a')}, {"user", std::string(300, 'b')},
         {"tool", std::string(300, 'c')}, {"user", std::string(80, 'd')},
         {"assistant", std::string(120, 'e')}},
    };
    for (const auto& history : histories) {
      // Gathers the drop counts over all contexts, to prove that the range really reaches each
      // trimming stage and that a count of 1, half a pair, does not occur.
      std::set<std::int32_t> seen;
      for (std::int32_t context = 700; context <= 2000; context += 100) {
        SCOPED_TRACE(context);
        FakeEngine engine(tok, context);
        Deliberator d(engine, Options{});
        Deliberator::RunState run;
        run.request.message = "abc";
        run.request.history = history;
        d.frame(run);
        const Trimmed want = trim_reference(d, run, context);
        d.plan_prompt(run);
        EXPECT_EQ(run.history_dropped, want.dropped);
        EXPECT_EQ(run.prompt_tokens, want.tokens);
        seen.insert(run.history_dropped);
      }
      if (history.size() == 3) {
        // The first user+assistant pair goes first, then the last user turn.
        EXPECT_EQ(seen, (std::set<std::int32_t>{0, 2, 3}));
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::runtime
