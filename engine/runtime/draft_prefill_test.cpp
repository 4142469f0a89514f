// draft_prefill_test.cpp: `prefill_draft` over the FakeEngine: what is
// pre-filled (the stable part, whole feed passes of the typed words), how
// consecutive prefills reuse and give up the draft, refusals, cancels and
// interrupts in mid-feed, engine failures, and the next deliberation finding
// the drafted tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/draft_report.h"
#include "engine/runtime/request.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;

constexpr std::int32_t kRows = 4;  // the fake engine's feed pass

class DraftPrefillTest : public FakeDeliberatorTest {
 protected:
  void SetUp() override {
    fake_.rows = kRows;
    fake_.speculative_forks = false;  // a model without a drafter: no sequence speculates
    make();
  }

  static Request typed(const std::string& text) {
    Request r;
    r.run = "p";
    r.history = {{"user", "bad"}, {"assistant", "cab"}};
    r.message = text;
    return r;
  }

  DraftReport prefill(const std::string& text, const Deliberator::StopTest& cancel = {}) {
    return delib_->prefill_draft(typed(text), cancel);
  }

  // The stable part as prompt planning finds it for the conversation of `r`,
  // on a Deliberator of its own (planning gives up prefixes that no longer
  // fit).
  Ids stable_ids(const Request& r) {
    Deliberator planner(fake_, Options{});
    Deliberator::RunState probe;
    probe.request = r;
    planner.frame(probe);
    planner.plan_prompt(probe);
    return Ids(probe.prompt_tokens.begin(), probe.prompt_tokens.begin() + probe.stable_tokens);
  }
  std::int32_t stable_size() { return static_cast<std::int32_t>(stable_ids(typed("x y")).size()); }

  // Typed text whose complete words give `n` tokens of the new user turn
  // (its opener included), then one unfinished word.
  std::string words_for(std::int32_t n) {
    const auto opener = static_cast<std::int32_t>(delib_->encode("<|im_start|>user\n").size());
    return std::string(std::size_t(n - opener), 'a') + " b";
  }

  // The invariants every prefill leaves, however it ended.
  void expect_consistent() {
    const Deliberator::Retained& r = delib_->retained;
    const Deliberator::Draft& d = delib_->draft;
    std::set<std::int32_t> held;
    if (r.seq >= 0) {
      held.insert(r.seq);
      EXPECT_EQ(fake_.held(r.seq), r.tokens);
      EXPECT_FALSE(r.tokens.empty());
    }
    if (d.seq >= 0) {
      held.insert(d.seq);
      EXPECT_EQ(fake_.held(d.seq), d.tokens);
      EXPECT_EQ((static_cast<std::int32_t>(d.tokens.size()) - d.base) % kRows, 0);
    }
    EXPECT_EQ(fake_.live(), held);
    EXPECT_FALSE(delib_->prefilling.load());
    EXPECT_FALSE(fake_.interrupted());
    const PrefixStats stats = delib_->prefix_stats();
    EXPECT_EQ(stats.retained, static_cast<std::int32_t>(r.tokens.size()));
    EXPECT_EQ(stats.draft, d.seq >= 0 ? static_cast<std::int32_t>(d.tokens.size()) - d.base : 0);
  }
};

TEST_F(DraftPrefillTest, RetentionOffPrefillsNothing) {
  struct Case {
    const char* name;
    bool option;
    bool request;
  };
  const Case cases[] = {{"off in the options", false, true}, {"off in the request", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.prefix_retention = c.option;
    make(o);
    Request r = typed(words_for(20));
    r.retain_prefix = c.request;
    const DraftReport report = delib_->prefill_draft(r, {});
    EXPECT_EQ(report.to_json().dump(),
              R"({"cached_tokens":0,"reused":0,"read":0,"drafted":0,"extended":0,"cancelled":false,"skipped":"off"})");
    EXPECT_EQ(delib_->prefix_stats().to_json().dump(), PrefixStats{}.to_json().dump());
    EXPECT_TRUE(fake_.live().empty());
  }
}

// Of the typed words only whole passes are drafted: 150 matching tokens with
// passes of 64 give 128.
TEST_F(DraftPrefillTest, DraftsWholeFeedPassesOfTheTypedWords) {
  fake_.rows = 64;
  const std::int32_t stable = stable_size();
  const DraftReport report = prefill(words_for(150));

  EXPECT_EQ(report.skipped, "");
  EXPECT_FALSE(report.cancelled);
  EXPECT_EQ(report.reused, 0);
  EXPECT_EQ(report.extended, stable);
  EXPECT_EQ(report.drafted, 128);
  EXPECT_EQ(report.read, stable + 128);
  EXPECT_EQ(report.cached_tokens, stable + 128);
  EXPECT_EQ(delib_->draft.base, stable);
  EXPECT_EQ(delib_->retained.tokens.size(), std::size_t(stable));
  ASSERT_GE(delib_->draft.tokens.size(), delib_->retained.tokens.size());
  EXPECT_TRUE(std::equal(delib_->retained.tokens.begin(), delib_->retained.tokens.end(),
                         delib_->draft.tokens.begin()));
  const PrefixStats stats = delib_->prefix_stats();
  EXPECT_EQ(stats.drafts, 1u);
  EXPECT_EQ(stats.draft_read, std::uint64_t(stable + 128));
  EXPECT_EQ(stats.extended, std::uint64_t(stable));
  EXPECT_TRUE(delib_->rates().to_json().dump() != Rates().to_json().dump());  // the feed was timed
  fake_.rows = kRows;
  expect_consistent();
}

// Nothing or a single word typed: only the stable part is pre-filled.
TEST_F(DraftPrefillTest, WithoutACompleteWordOnlyTheStablePartIsFilled) {
  const std::int32_t stable = stable_size();
  for (const char* text : {"", "  ", "abc"}) {
    SCOPED_TRACE(std::string("typed: \"") + text + "\"");
    make();
    const DraftReport report = prefill(text);
    EXPECT_EQ(report.cached_tokens, stable);
    EXPECT_EQ(report.read, stable);
    EXPECT_EQ(report.extended, stable);
    EXPECT_EQ(report.drafted, 0);
    EXPECT_LT(delib_->draft.seq, 0);
    expect_consistent();
  }
}

// The draft grows while the typed text extends it, is left alone while
// nothing is typed, and is replaced once an earlier word changes.
TEST_F(DraftPrefillTest, ConsecutivePrefillsReuseTheDraftWhileItStillFits) {
  const std::int32_t stable = stable_size();
  const std::string first = std::string(12, 'a') + " b";  // opener + 12 tokens fixed
  const DraftReport r1 = prefill(first);
  ASSERT_GT(r1.drafted, 0);

  struct Step {
    const char* name;
    std::string text;
    bool same_draft;  // the draft sequence of the first prefill is still in use
  };
  const Step steps[] = {
      {"nothing typed", "", true},
      {"more words", std::string(12, 'a') + " bcde fg c", true},
      {"an earlier word changed", std::string(12, 'a') + " dcde fg c", false},
  };
  std::int32_t drafted = r1.drafted;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const int forks = fake_.spec_forks;
    const DraftReport r = prefill(s.text);
    EXPECT_EQ(r.extended, 0);  // the stable part was already there
    EXPECT_EQ(fake_.spec_forks == forks, s.same_draft);
    if (s.same_draft) {
      EXPECT_EQ(r.reused, stable + drafted);
      EXPECT_EQ(r.read, r.drafted - drafted);
    } else {
      EXPECT_EQ(r.reused, stable);  // only the retained prefix was left
      EXPECT_EQ(r.read, r.drafted);
      EXPECT_EQ(delib_->prefix_stats().draft_wasted, std::uint64_t(drafted));
    }
    EXPECT_EQ(r.cached_tokens, stable + r.drafted);
    drafted = r.drafted;
    expect_consistent();
  }
}

// Another conversation: the retained prefix and the draft no longer fit and
// are replaced, not extended.
TEST_F(DraftPrefillTest, AChangedConversationReplacesThePrefix) {
  const std::string text = words_for(3 * kRows);
  ASSERT_EQ(prefill(text).drafted, 3 * kRows);
  Request other = typed(text);
  other.history[0].content = "dab";  // as long as before: only the tokens differ
  const Ids stable = stable_ids(other);

  const DraftReport r = delib_->prefill_draft(other, {});
  EXPECT_EQ(r.reused, 0);
  EXPECT_EQ(r.extended, static_cast<std::int32_t>(stable.size()));
  EXPECT_EQ(r.drafted, 3 * kRows);
  EXPECT_EQ(delib_->retained.tokens, stable);
  EXPECT_EQ(delib_->prefix_stats().draft_wasted, std::uint64_t(3 * kRows));
  expect_consistent();
}

// The draft and the stable part keep 600 tokens of the context free.
TEST_F(DraftPrefillTest, KeepsRoomAtTheEndOfTheContext) {
  const std::int32_t stable = stable_size();
  struct Case {
    const char* name;
    std::int32_t context;  // beyond stable + 600
    std::int32_t drafted;
    const char* skipped;
  };
  const Case cases[] = {
      {"room for two passes", 2 * kRows + 1, 2 * kRows, ""},
      {"room for one pass", 2 * kRows, kRows, ""},
      {"room for none", 1, 0, ""},
      {"not even the margin", 0, 0, "too_long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    fake_.info.context_max = stable + 600 + c.context;
    const DraftReport r = prefill(words_for(40));
    EXPECT_EQ(r.skipped, c.skipped);
    EXPECT_EQ(r.drafted, c.drafted);
    if (*c.skipped) {
      EXPECT_EQ(r.read, 0);
      EXPECT_EQ(delib_->prefix_stats().drafts, 0u);  // refused before counting
    }
    expect_consistent();
    fake_.info.context_max = 4096;
  }
}

// A newer command (the cancel test), an interrupt of the engine, or the
// reader thread's `interrupt_draft` stop the feed within one pass; the
// sequences keep what they took, a draft only in whole passes.
TEST_F(DraftPrefillTest, CancelsAndInterruptsStopTheFeedInMidPass) {
  const std::int32_t stable = stable_size();
  const std::int32_t prefix_calls = (stable + kRows - 1) / kRows;  // feeds of the stable part
  struct Case {
    const char* name;
    std::int32_t cancel_at;     // the cancel test answers true from this driving call on; 0 never
    std::int32_t interrupt_at;  // the engine is interrupted on this call ...
    std::int32_t take;          // ... after taking this many tokens
    bool by_reader;             // ... through interrupt_draft instead
    std::int32_t read, extended, drafted, cached;
  };
  const Case cases[] = {
      {"cancel before anything", 1, 0, 0, false, 0, 0, 0, 0},
      {"cancel in the stable part", 3, 0, 0, false, 2 * kRows, 2 * kRows, 0, 2 * kRows},
      {"interrupt in the stable part", 0, 3, 1, false, 2 * kRows + 1, 2 * kRows + 1, 0,
       2 * kRows + 1},
      {"cancel in the draft", prefix_calls + 2, 0, 0, false, stable + kRows, stable, kRows,
       stable + kRows},
      {"interrupt in the draft, part of a pass taken", 0, prefix_calls + 2, 1, false,
       stable + kRows + 1, stable, 0, stable},
      {"interrupt in the draft, nothing taken", 0, prefix_calls + 2, 0, false, stable + kRows,
       stable, kRows, stable + kRows},
      {"interrupt_draft from the reader", 0, prefix_calls + 2, 0, true, stable + kRows, stable,
       kRows, stable + kRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    fake_.calls = 0;
    fake_.faults.clear();
    fake_.on_call = nullptr;
    if (c.interrupt_at > 0 && c.by_reader) {
      fake_.on_call = [&](int call) {
        if (call == c.interrupt_at) delib_->interrupt_draft();
      };
    } else if (c.interrupt_at > 0) {
      fake_.faults[c.interrupt_at] = {FakeEngine::Fault::kInterrupt, "", c.take};
    }
    Deliberator::StopTest cancel;
    if (c.cancel_at > 0) cancel = [&] { return fake_.calls + 1 >= c.cancel_at; };
    const DraftReport r = prefill(words_for(3 * kRows), cancel);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.skipped, "");
    EXPECT_EQ(r.read, c.read);
    EXPECT_EQ(r.extended, c.extended);
    EXPECT_EQ(r.drafted, c.drafted);
    EXPECT_EQ(r.cached_tokens, c.cached);
    EXPECT_EQ(delib_->prefix_stats().draft_read, std::uint64_t(c.read));
    expect_consistent();
    fake_.on_call = nullptr;
  }
  fake_.faults.clear();
}

// The next prefill goes on from where a cancelled one stopped.
TEST_F(DraftPrefillTest, APrefillResumesWhereTheCancelledOneStopped) {
  const std::int32_t stable = stable_size();
  const DraftReport first = prefill(words_for(3 * kRows), [&] { return fake_.calls >= 2; });
  ASSERT_TRUE(first.cancelled);
  ASSERT_EQ(first.read, 2 * kRows);

  const DraftReport second = prefill(words_for(3 * kRows));
  EXPECT_FALSE(second.cancelled);
  EXPECT_EQ(second.reused, 2 * kRows);
  EXPECT_EQ(second.extended, stable - 2 * kRows);
  EXPECT_EQ(second.read, stable - 2 * kRows + 3 * kRows);
  EXPECT_EQ(second.drafted, 3 * kRows);
  expect_consistent();
}

TEST_F(DraftPrefillTest, RefusesWhenNoSuitableSequenceIsFree) {
  struct Case {
    const char* name;
    std::function<void(FakeEngine&, Deliberator&)> setup;
    const char* skipped;
    bool retained_after;
  };
  const Case cases[] = {
      {"no sequence at all", [](FakeEngine& f, Deliberator&) { f.full = true; }, "no_sequence",
       false},
      {"room for the prefix only", [](FakeEngine& f, Deliberator&) { f.max_sequences = 1; },
       "no_sequence", true},
      {"the prefix could speculate before",
       [](FakeEngine&, Deliberator& d) { d.speculative_prefix = true; }, "no_drafter", false},
      {"the draft cannot speculate like the prefix",
       [](FakeEngine& f, Deliberator&) {
         f.speculative_creates = true;
         f.speculative_forks = false;
       },
       "no_drafter", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    c.setup(fake_, *delib_);
    const DraftReport r = prefill(words_for(2 * kRows));
    EXPECT_EQ(r.skipped, c.skipped);
    EXPECT_EQ(r.drafted, 0);
    EXPECT_EQ(delib_->retained.seq >= 0, c.retained_after);
    EXPECT_EQ(delib_->prefix_stats().drafts, 1u);  // counted like any prefill that got this far
    expect_consistent();
    fake_.full = false;
    fake_.max_sequences = 8;
    fake_.speculative_creates = false;
    fake_.speculative_forks = false;
  }
}

// A stable part that does not tokenise as a prefix of the whole prompt
// cannot be reused: nothing is fed.
TEST(DraftPrefillSplitTest, AStablePartThatTokenisesDifferentlyIsRefused) {
  std::vector<std::string> pieces = small_vocab();
  pieces.push_back("\n<|im_start|>");  // joins the stable part's end to the tail's start
  FakeTokenizer tok(pieces);
  FakeEngine fake(tok);
  Deliberator delib(fake, Options{});
  Request r;
  r.message = "abc def";
  const DraftReport report = delib.prefill_draft(r, {});
  EXPECT_EQ(report.skipped, "split");
  EXPECT_EQ(report.read, 0);
  EXPECT_EQ(delib.prefix_stats().drafts, 0u);
  EXPECT_TRUE(fake.live().empty());
  EXPECT_FALSE(delib.prefilling.load());
}

// An engine failure in mid-feed goes to the caller; the sequence it was
// feeding is given up (its contents are unknown), nothing else is lost.
TEST_F(DraftPrefillTest, AnEngineFailureGivesUpTheSequenceBeingFed) {
  const std::int32_t stable = stable_size();
  const std::int32_t prefix_calls = (stable + kRows - 1) / kRows;
  struct Case {
    const char* name;
    std::int32_t fail_at;
    bool retained_after;
  };
  const Case cases[] = {
      {"in the stable part", 2, false},
      {"in the draft", prefix_calls + 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    fake_.calls = 0;
    fake_.faults.clear();
    fake_.faults[c.fail_at] = {FakeEngine::Fault::kThrow, "device lost", 0};
    EXPECT_THROW(prefill(words_for(3 * kRows)), std::runtime_error);
    EXPECT_LT(delib_->draft.seq, 0);
    EXPECT_EQ(delib_->retained.seq >= 0, c.retained_after);
    expect_consistent();
  }
  fake_.faults.clear();
}

// The point of it all: the question that follows finds the drafted tokens.
TEST_F(DraftPrefillTest, TheNextDeliberationReusesTheDraft) {
  const std::int32_t stable = stable_size();
  const std::string text = words_for(3 * kRows + 2);
  const DraftReport report = prefill(text);
  ASSERT_EQ(report.drafted, 3 * kRows);

  Deliberator::StageHooks hooks;
  hooks.understand = [this](Deliberator::Ctx& ctx) {
    delib_->stage.store(Deliberator::kStageUnderstand);
    ctx.state->mode = "direct";  // answered at once: the test ends here
  };
  DeliberatorPeer::set_stage_hooks(*delib_, &hooks);
  std::vector<json::Value> events;
  delib_->deliberate(typed(text + " cafe"), [&](const json::Value& e) { events.push_back(e); });

  const auto meta = std::find_if(events.begin(), events.end(),
                                 [](const json::Value& e) { return e["type"].as_string() == "meta"; });
  ASSERT_NE(meta, events.end());
  const json::Value& prefix = (*meta)["prefix"];
  EXPECT_TRUE(prefix["hit"].as_bool(false));
  EXPECT_EQ(prefix["drafted"].as_int(-1), 3 * kRows);
  EXPECT_EQ(prefix["reused"].as_int(-1), stable + 3 * kRows);
  EXPECT_TRUE(prefix["draft_miss"].is_null());
}

}  // namespace
}  // namespace kelvo::runtime
