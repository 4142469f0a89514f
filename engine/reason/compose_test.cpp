// Tests of composition on the scripted test engine: the planning prompt and
// its clamps, tagged and free plan lines, the opening and closing filter, a
// caller's plans, the sections in batches over one Fan with the title check,
// the document's form, the one-piece answer, relevant, and the sequence
// discipline under faults at every driving call.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reason/compose.h"
#include "engine/reason/reason_fake_testing.h"
#include "engine/reason/reasoner.h"

namespace kelvo::reason {
namespace {

using runtime::FakeEngine;
using testing::StrategyFake;
using Tokens = std::vector<std::int32_t>;

const std::vector<ChatMessage> kAsk = {{"user", "Plan my move."}};
// Tells a section prompt from the others in the reply hook, so it has to match the wording in
// Reasoner::compose.
const std::string kSectionHead = "\nWrite section ";

// Answers by what a prompt asks instead of by a queue of scripts, so the order in which sequences
// are made and batched does not matter. The prompts are kept for the tests to look at.
struct ComposeFake : StrategyFake {
  ComposeFake() {
    engine.max_sequences = 8;
    engine.reply = [this](const Tokens& held) {
      const std::string q = asked(held);
      FakeEngine::Reply r;
      if (q.empty()) return r;
      if (q.find("Plan it as a document") != std::string::npos) {
        plan_prompt = q;
        r.script = say(plan_reply);
      } else if (q.find(kSectionHead) != std::string::npos) {
        // The 8 is the length of " only: \"", so a points at the first letter of the title; the
        // title ends at the quotation mark before ". Write it".
        const std::size_t a = q.find(" only: \"") + 8;
        const std::string title = q.substr(a, q.find("\". Write it", a) - a);
        section_prompts[title] = q;
        // A title without a scripted section still gets some text, which lets PlanLines check that
        // no section was left unwritten. Asking count first keeps the lookup from adding entries
        // to the map.
        r.script = say(sections.count(title) ? sections[title] : "About " + title + ".");
      } else if (q.ends_with("Answer Yes or No.")) {
        // Recorded but given no script; Relevant expects 0.5 for a note answered this way.
        notes_asked.push_back(q);
      } else {
        // What is left is the conversation without an added request, which compose sends for an
        // answer in one piece.
        one_piece_prompt = q;
        r.script = say("All in one.");
      }
      return r;
    };
  }
  // Checks after the call that no sequence is left and the engine noted no error, so it suits runs
  // that are not expected to throw.
  Composition run(const ComposeOptions& o) {
    Reasoner r(engine);
    Composition c = r.compose(kAsk, o);
    EXPECT_EQ(engine.live(), std::set<std::int32_t>{});
    EXPECT_TRUE(engine.errors.empty());
    return c;
  }

  // Two sections, the fewest that compose writes as a document.
  std::string plan_reply = "Section: Costs | what it costs\nSection: Risks | what can go wrong";
  std::map<std::string, std::string> sections;
  std::string plan_prompt, one_piece_prompt;
  std::map<std::string, std::string> section_prompts;
  std::vector<std::string> notes_asked;
};

TEST(Compose, PlannedDocument) {
  ComposeFake f;
  // The first section repeats its title as a heading and loses that line; the second opens with
  // ordinary text and keeps both of its lines.
  f.sections = {{"Costs", "## Costs:\nRent is high."}, {"Risks", "Jobs may be scarce.\nPlan ahead."}};
  const Composition c = f.run(ComposeOptions{});
  EXPECT_EQ(c.titles, (std::vector<std::string>{"Costs", "Risks"}));
  EXPECT_EQ(c.covers, (std::vector<std::string>{"what it costs", "what can go wrong"}));
  EXPECT_EQ(c.sections, (std::vector<std::string>{"Rent is high.", "Jobs may be scarce.\nPlan ahead."}));
  EXPECT_EQ(c.document, "## Costs\n\nRent is high.\n\n## Risks\n\nJobs may be scarce.\nPlan ahead.");
  EXPECT_EQ(c.plan_text, f.plan_reply);
  EXPECT_TRUE(f.plan_prompt.ends_with(
      "Plan it as a document: list its sections in order, 8 at most, one per line, each as 'Section: "
      "<title> | <what it covers, in one sentence>'. Write nothing else."));
  // The listing numbers the sections from 1, and the same number names the section to write.
  EXPECT_NE(f.section_prompts["Risks"].find("Its plan:\n1. Costs: what it costs\n2. Risks: what can go wrong\n"
                                            "\nWrite section 2 only: \"Risks\". Write it as"),
            std::string::npos);
  // Counts the replies as they were written, so the "## Costs:" line is paid for although it is
  // cut from the section.
  int tokens = int(f.tok.encode(f.plan_reply, false).size());
  for (const auto& [t, s] : f.sections) tokens += int(f.tok.encode(s, false).size());
  EXPECT_EQ(c.tokens, tokens);
  // Two sections but one sequence created for them: they come from the shared base.
  EXPECT_EQ(f.engine.creates, 2);  // the planner and the Fan's base
}

TEST(Compose, PlanLines) {
  struct Row {
    const char* name;
    int max;
    std::string reply;
    std::vector<std::string> titles;
  };
  // Holds sixteen lines. A maximum of 30 is clamped to 12, so 14 lines are read and T13 and T14
  // are cut afterwards.
  std::string fourteen;
  for (int i = 1; i <= 16; ++i) fourteen += "Section: T" + std::to_string(i) + " | c\n";
  // In the free-lines row "Timeline" has neither a marker nor a separator and is dropped. In the
  // row after it the colon stands at index 70, past the limit of 60, while its neighbours count as
  // list items by their dash.
  const Row rows[] = {
      {"opening and closing dropped", 8,
       "Section: Introduction | hi\nSection: Costs | c\nSection: Risks | r\nSection: **Conclusion** | bye",
       {"Costs", "Risks"}},
      {"one would remain: kept whole", 8, "Section: Intro | hi\nSection: Costs | c\nSection: Final Thoughts | bye",
       {"Intro", "Costs", "Final Thoughts"}},
      {"free lines", 8, "Here it is.\n1. Costs: what it costs\n2) Risks | what can go wrong\nTimeline",
       {"Costs", "Risks"}},
      {"a colon too far in", 8,
       "- Costs: c\n" + std::string(70, 'x') + ": far\n- Risks: r", {"Costs", "Risks"}},
      {"clamped to 12 of 14 read", 30, fourteen,
       {"T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10", "T11", "T12"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ComposeFake f;
    // Too few sequences for twelve sections at once, so the last row has to go through several
    // batches.
    f.engine.max_sequences = 5;  // batches
    f.plan_reply = row.reply;
    ComposeOptions o;
    o.max_sections = row.max;
    o.section_tokens = 8;
    const Composition c = f.run(o);
    EXPECT_EQ(c.titles, row.titles);
    EXPECT_EQ(c.sections.size(), row.titles.size());
    // An empty section here would mean that a batch was skipped or stored under the wrong index.
    for (std::size_t k = 0; k < c.sections.size(); ++k) EXPECT_FALSE(c.sections[k].empty()) << k;
  }
  ComposeFake f;
  ComposeOptions o;
  // Clamped up to 2, and the planner is told the clamped number.
  o.max_sections = 1;
  f.run(o);
  EXPECT_NE(f.plan_prompt.find("in order, 2 at most"), std::string::npos);
}

TEST(Compose, CallersPlansAndOnePiece) {
  {
    ComposeFake f;
    ComposeOptions o;
    // One line is below the two that a document needs, so compose drops it and answers in one
    // piece.
    o.plan = {"Costs: what it costs"};
    o.section_tokens = 5;
    const Composition c = f.run(o);
    EXPECT_TRUE(c.titles.empty());
    EXPECT_TRUE(c.covers.empty());
    // The budget of 10 ends the reply before its full stop: the ten characters of "All in one"
    // take one token each.
    EXPECT_EQ(c.document, "All in one");  // cut at 2 x 5 tokens
    // The planner was not asked, even though the caller's plan turned out too short.
    EXPECT_EQ(f.plan_prompt, "");
    EXPECT_EQ(f.one_piece_prompt, "Plan my move.");
  }
  {
    ComposeFake f;
    ComposeOptions o;
    // In a plan from the model "Introduction" would be filtered out and the list cut to 12 at
    // most. The other lines have no separator, so the whole line is the title.
    for (int i = 0; i < 20; ++i) o.plan.push_back(i == 0 ? "Introduction | hi" : "S" + std::to_string(i));
    o.section_tokens = 4;
    f.engine.max_sequences = 20;
    const Composition c = f.run(o);
    EXPECT_EQ(c.titles.size(), 20u);  // no filter, no limit
    EXPECT_EQ(c.titles[0], "Introduction");
    EXPECT_EQ(c.plan_text, "");
  }
  {
    // A section that is only its repeated title becomes empty.
    ComposeFake f;
    f.sections = {{"Costs", "**Costs**"}};
    const Composition c = f.run(ComposeOptions{});
    EXPECT_EQ(c.sections[0], "");
    // The heading stays above an empty section, which leaves four newlines before the next
    // heading.
    EXPECT_EQ(c.document, "## Costs\n\n\n\n## Risks\n\nAbout Risks.");
  }
}

TEST(Compose, Relevant) {
  ComposeFake f;
  Reasoner r(f.engine);
  // The blank lines around the first note have to be gone from the question, which the search
  // below checks by its quotation marks.
  const std::vector<double> p = r.relevant(kAsk, {"\n\nThe lease ends in May.\n\n", "Buy milk."});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NEAR(p[0], 0.5, 1e-6);
  bool seen = false;
  // Searches the recorded questions instead of relying on the order in which they were asked.
  for (const std::string& q : f.notes_asked)
    seen = seen || q.find("Here is a note from my files: \"The lease ends in May.\" Does this note hold") !=
                       std::string::npos;
  EXPECT_TRUE(seen);
  EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
}

// Every driving call of a compose, in turn, throws or is interrupted: the
// error reaches the caller, an interrupt leaves the document empty, and
// nothing is left behind.
TEST(Compose, FaultAtEveryDrivingCall) {
  int calls = 0;
  {
    ComposeFake f;
    // Two sequences leave room for the Fan's base and one more. The faulted runs below use the
    // same limit, so that call numbers mean the same in both.
    f.engine.max_sequences = 2;
    f.run(ComposeOptions{});
    // The undisturbed run tells how many calls there are to fault.
    calls = f.engine.calls;
  }
  // Guards against a loop that would cover next to nothing.
  ASSERT_GT(calls, 4);
  for (int at = 1; at <= calls; ++at)
    for (const bool interrupt : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "call " << at << (interrupt ? " interrupt" : " throw"));
      ComposeFake f;
      f.engine.max_sequences = 2;
      f.engine.faults[at] = {interrupt ? FakeEngine::Fault::kInterrupt : FakeEngine::Fault::kThrow, "boom", 0};
      Reasoner r(f.engine);
      if (interrupt) {
        // Holds even when the last call is the one interrupted, because the document is put
        // together after the last batch.
        EXPECT_EQ(r.compose(kAsk, ComposeOptions{}).document, "");
      } else {
        try {
          r.compose(kAsk, ComposeOptions{});
          // Reached when compose swallowed the error or the fault did not strike.
          ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "boom");
        }
      }
      // Checked after both kinds of fault, while the Reasoner still exists, so the release cannot
      // be owed to its destructor.
      EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
      EXPECT_TRUE(f.engine.errors.empty());
    }
}

}  // namespace
}  // namespace kelvo::reason
