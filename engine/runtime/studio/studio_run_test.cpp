// Tests of the studio frame: request failures, room and branches, the event
// stream's ends, and the seed.
#include "engine/runtime/studio/studio_run.h"

#include <gtest/gtest.h>

#include "engine/runtime/run_state.h"
#include "engine/runtime/prompts/studio_prompts.h"
#include "engine/runtime/studio/studio_testing.h"

namespace kelvo::runtime {
namespace {

// Each failing request must produce a list holding just one "error" event, so the comparison of
// the whole list also proves that no "studio.start" or second closing event slipped out.
TEST_F(StudioTest, RequestFailuresEndWithOneErrorBeforeAnyStart) {
  struct Case {
    const char* name;
    StudioRequest request;
    std::int32_t sequences;  // the engine's
    const char* code;
    const char* message;
  };
  StudioRequest one_draft = request("combine", 0);
  one_draft.drafts = {{"a", "text"}};
  // Operation names match by exact case: "Compose" is unknown although "compose" runs in the tests
  // below.
  const Case cases[] = {
      {"unknown op", request("Compose"), 8, "bad_request", "Unknown studio operation."},
      {"one draft", one_draft, 8, "bad_request", "Combine needs at least two drafts."},
      {"no room", request("compose"), 1, "no_room",
       "There is not enough memory free for the studio right now."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The shared prompt takes one sequence, so an engine of 1 leaves none for a branch and gives
    // "no_room". The other two cases get 8, so only the request itself can fail them.
    fake_.max_sequences = c.sequences;
    const std::vector<json::Value> events = run(c.request);
    ASSERT_EQ(types(events), std::vector<std::string>{"error"});
    EXPECT_EQ(events[0]["code"].as_string(), c.code);
    EXPECT_EQ(events[0]["message"].as_string(), c.message);
    EXPECT_EQ(events[0]["stage"].as_string(), "studio");
    EXPECT_EQ(events[0]["run"].as_string(), "r1");
  }
}

// Checks both sides of the limit: a shared prompt of n tokens runs when the context holds n + 416
// and is refused at n + 415. With n = 50 that is 466 against 465.
TEST_F(StudioTest, SharedPromptMayFillTheContextUpToItsHeadroom) {
  const StudioRequest r = request("compose");
  // Measured with the same prompt builder and encoder as the run, so the boundary follows any
  // change of the prompt's wording; the "shared_tokens" check below confirms that the two agree.
  const auto n = static_cast<std::int32_t>(
      delib_->encode(grammar::studio_compose_shared(r.brief, r.document)).size());
  for (const std::int32_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    fake_.info.context_max = n + 416 - extra;
    const std::vector<json::Value> events = run(r);
    if (extra == 0) {
      EXPECT_EQ(events.back()["type"].as_string(), "studio.result");
      EXPECT_EQ(events.back()["shared_tokens"].as_int(0), n);
    } else {
      ASSERT_EQ(types(events), std::vector<std::string>{"error"});
      EXPECT_EQ(events[0]["code"].as_string(), "too_long");
    }
  }
}

TEST_F(StudioTest, BranchesFollowTheFreeSequences) {
  fake_.max_sequences = 4;  // the shared prompt and three branches
  const std::vector<json::Value> events = run(request("compose", 5));
  // An assertion, not an expectation, because events 0 and 1 are indexed next.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0]["type"].as_string(), "warning");
  EXPECT_EQ(events[0]["code"].as_string(), "fewer_branches");
  EXPECT_EQ(events[0]["message"].as_string(), "Memory allows 3 at once; the rest were left out.");
  EXPECT_EQ(events[0]["detail"].as_string(), "5 asked, 3 run");
  const json::Value& start = events[1];
  EXPECT_EQ(start["type"].as_string(), "studio.start");
  ASSERT_EQ(start["branches"].size(), 3u);
  // The voices left out are the last ones: v1 to v3 keep their order and take ids from 1.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(start["branches"][i]["id"].as_int(0), std::int64_t(i + 1));
    EXPECT_EQ(start["branches"][i]["voice"].as_string(), "v" + std::to_string(i + 1));
    EXPECT_EQ(start["branches"][i].find("text"), nullptr);
  }
}

TEST_F(StudioTest, KeptRunGivesWayOnlyWhenRoomIsTight) {
  struct Case {
    std::size_t voices;
    bool kept_after;
    std::size_t branches;
  };
  // Three sequences, one held by the kept run, leave 2 free. One voice needs 2 (shared prompt and
  // branch), so the kept run stays. Two voices need 3, so it is released. Three would need 4: it
  // is released too, and still only 2 branches fit.
  const Case cases[] = {{1, true, 1}, {2, false, 2}, {3, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.voices);
    fake_.max_sequences = 3;
    delib_->kept = std::make_unique<Deliberator::RunState>();
    delib_->kept->trunk = fake_.create();  // free 2
    const std::vector<json::Value> events = run(request("compose", c.voices));
    EXPECT_EQ(delib_->kept != nullptr, c.kept_after);
    EXPECT_EQ(of_type(events, "studio.start").at(0)["branches"].size(), c.branches);
    // Frees the trunk when the kept run survived, so that the next case starts again with all
    // three sequences.
    delib_->release_kept();
  }
}

TEST_F(StudioTest, ComposeResultCountsTheSparedPrefill) {
  const std::vector<json::Value> events = run(request("compose", 3));
  const json::Value& result = events.back();
  ASSERT_EQ(result["type"].as_string(), "studio.result");
  EXPECT_EQ(result["op"].as_string(), "compose");
  const std::int64_t shared = result["shared_tokens"].as_int(0);
  // Without this check, a missing or zero count would let the saving below pass as 2 * 0.
  EXPECT_GT(shared, 0);
  // Three branches fork one prefilled prompt, so two further prefills are spared. The default of
  // -1 keeps a missing key from passing as a count.
  EXPECT_EQ(result["saved_tokens"].as_int(-1), 2 * shared);
  // No script is queued, so each branch draws the filler token until its limit: 900 tokens each,
  // 2700 together.
  EXPECT_EQ(result["written_tokens"].as_int(0), 3 * 900);
  EXPECT_EQ(of_type(events, "studio.branch").size(), 3u);
  for (const char* key : {"read_s", "write_s", "check_s", "total_s"}) {
    EXPECT_NE(result["timings"].find(key), nullptr) << key;
  }
  for (const char* key :
       {"passes", "rows", "decode_passes", "decode_rows", "verify_passes", "tokens_sampled"}) {
    EXPECT_NE(result["engine"].find(key), nullptr) << key;
  }
}

TEST_F(StudioTest, StopAndFailureEndWithOneClosingEvent) {
  struct Case {
    const char* name;
    const char* op;
    int call;      // the engine call that stops or throws
    bool stop;
    const char* last;
  };
  const Case cases[] = {
      {"stop while the prompt is read", "compose", 1, true, "stopped"},
      {"stop of a critique before it starts", "critique", 1, true, "stopped"},
      {"failure reading the turns", "compose", 2, false, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and the call count live in the fake engine and outlast a case; resetting them makes
    // `call` count from the start of this run.
    fake_.faults.clear();
    fake_.calls = 0;
    if (c.stop) {
      fake_.on_call = [this, &c](int n) {
        if (n == c.call) delib_->request_stop("");
      };
    } else {
      // The previous case's handler would otherwise still request a stop at call 1, and the run
      // would end as "stopped" before reaching the fault at call 2.
      fake_.on_call = nullptr;
      fake_.faults[c.call] = {FakeEngine::Fault::kThrow, "boom", 0};
    }
    const std::vector<json::Value> events = run(request(c.op, 2));
    ASSERT_FALSE(events.empty());
    const json::Value& last = events.back();
    EXPECT_EQ(last["type"].as_string(), c.last);
    EXPECT_TRUE(of_type(events, "studio.result").empty());
    if (c.stop) {
      EXPECT_EQ(last["op"].as_string(), c.op);
      ASSERT_EQ(last["branches"].size(), 2u);
      for (std::size_t i = 0; i < 2; ++i) {
        const json::Value& b = last["branches"][i];
        // A stop is not a failure: branches that never wrote a token still report "ok", with a
        // count of 0.
        EXPECT_EQ(b["status"].as_string(), "ok");
        EXPECT_EQ(b["tokens"].as_int(-1), 0);
        if (std::string(c.op) == "critique") {
          EXPECT_EQ(b["edits"].as_int(-1), 0);
        } else {
          EXPECT_EQ(b["text"].as_string(), "");
        }
      }
      // The key must be there for a stopped critique even though no edit was proposed, and absent
      // for the other operation.
      EXPECT_EQ(last.find("suggestions") != nullptr, std::string(c.op) == "critique");
    } else {
      EXPECT_EQ(last["message"].as_string(), "The studio failed: boom");
      EXPECT_EQ(last["code"].as_string(), "runtime");
      EXPECT_EQ(last["stage"].as_string(), "studio");
    }
    // Checked in each case while the Deliberator is still alive; TearDown looks only after
    // destroying it.
    EXPECT_TRUE(fake_.live().empty());
  }
}

TEST(StudioSeed, RequestSeedWinsElseTheTextsHashed) {
  StudioRequest a;
  a.run = "r1";
  a.op = "compose";
  a.brief = "x";
  StudioRequest b = a;
  b.run = "r2";
  // The run id is part of the hash, so equal texts under different runs draw different seeds,
  // while the same request repeats its own.
  EXPECT_NE(studio_seed(a), studio_seed(b));
  EXPECT_EQ(studio_seed(a), studio_seed(a));
  // A given seed comes back unchanged over the whole range, including 1, the value that a hash of
  // 0 or 1 is mapped to, and the largest 64-bit number.
  for (const std::uint64_t given : {1ull, 42ull, 0xffffffffffffffffull}) {
    a.seed = given;
    EXPECT_EQ(studio_seed(a), given);
  }
}

}  // namespace
}  // namespace kelvo::runtime
