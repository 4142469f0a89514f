// run_events_test.cpp: value rounding, the envelope, the warning table and
// the error prefixes.
#include "engine/runtime/run_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

// Checks the rounding helpers, the event envelope and the message lookups through their returned
// values, with no sink attached. The rounding cases feed both helpers the same inputs, and the
// envelope case builds a run state by hand with a start time in the past. The last test compares
// the texts word for word, so rewording a covered message means changing it here too.
TEST(RunEvents, RoundsHalvesAwayFromZero) {
  struct Case {
    double x, r3, r4;
  };
  // 1.0625 and 0.03125 are exact in binary, so they give true ties: 1.0625 * 1000 is 1062.5, which
  // rounds to 1063 and gives 1.063. The negative rows check that ties below zero move down.
  const Case cases[] = {
      {1.2346, 1.235, 1.2346},  {1.2344, 1.234, 1.2344},  {1.0625, 1.063, 1.0625},
      {-1.0625, -1.063, -1.0625}, {0.03125, 0.031, 0.0313}, {-0.03125, -0.031, -0.0313},
      {2.0, 2.0, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    // Exact equality holds because dividing the whole number 1235 by 1000 yields the same double
    // as the literal 1.235.
    EXPECT_EQ(round3(c.x), c.r3);
    EXPECT_EQ(round4(c.x), c.r4);
  }
}

TEST(RunEvents, EnvelopeComesFirstWithTheRunClock) {
  Deliberator::RunState run;
  run.request.run = "r-7";
  run.start = std::chrono::steady_clock::now() - std::chrono::microseconds(1234600);
  Deliberator::Ctx ctx{&run, nullptr};
  json::Value ev = ctx.ev("note");
  ev.set("id", 3);
  // Three envelope members plus `id` make four. This is an ASSERT because the lines below index
  // into the members.
  ASSERT_EQ(ev.members().size(), 4u);
  EXPECT_EQ(ev.members()[0].first, "type");
  EXPECT_EQ(ev["type"].as_string(), "note");
  EXPECT_EQ(ev.members()[1].first, "run");
  EXPECT_EQ(ev["run"].as_string(), "r-7");
  EXPECT_EQ(ev.members()[2].first, "t");
  EXPECT_FALSE(ev["t"].is_integral());
  const double t = ev["t"].as_number(0);
  // Only a lower bound is checked, since time spent after `start` was set can only raise `t` above
  // 1.2346 s.
  EXPECT_GE(t, 1.235);
  EXPECT_EQ(t, round3(t));  // whole milliseconds
  ctx.emit(ev);             // no sink: dropped
}

TEST(RunEvents, WarningTableAndErrorPrefixes) {
  EXPECT_EQ(warning_message("all_lines_failed"),
            "None of the approaches produced usable text, so I answered directly.");
  EXPECT_EQ(warning_message("comparison_fallback"),
            "Simple pick: the usual comparison was unavailable.");
  EXPECT_EQ(warning_message("fewer_lines"), "");
  EXPECT_EQ(fewer_lines_message(3), "Memory is tight, so I am exploring at most 3 approaches.");
  EXPECT_EQ(fewer_branches_message(2), "Memory allows 2 at once; the rest were left out.");

  struct Case {
    const char* command;
    const char* prefix;
  };
  const Case cases[] = {{"deliberate", "The deliberation failed: "},
                        {"reconverge", "Rebuilding the answer failed: "},
                        {"think_deeper", "Thinking deeper failed: "},
                        {"studio", "The studio failed: "},
                        {"judge", ""}};
  for (const Case& c : cases) EXPECT_EQ(failure_prefix(c.command), c.prefix) << c.command;

  // Idle has no name of its own and falls through to the last return. EXPECT_STREQ compares the
  // characters, where EXPECT_EQ would compare the pointers.
  EXPECT_STREQ(stage_name(Deliberator::kStageIdle), "converge");
  EXPECT_STREQ(stage_name(Deliberator::kStageUnderstand), "understand");
  EXPECT_STREQ(stage_name(Deliberator::kStageExplore), "explore");
  EXPECT_STREQ(stage_name(Deliberator::kStageConverge), "converge");
}

}  // namespace
}  // namespace kelvo::runtime
