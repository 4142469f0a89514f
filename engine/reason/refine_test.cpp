// Tests of conditions and refinement on the scripted test engine: the
// conditions prompt and questions, the draft, the reviews on forks and the
// flaws read from them, the checks on the answer's own sequence, the
// de-duplicated rewrite request, the handed-back sequence on every path, and
// the sequence discipline under faults at every driving call.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/reason/reason_fake_testing.h"
#include "engine/reason/reasoner.h"
#include "engine/reason/refine.h"

namespace kelvo::reason {
namespace {

using runtime::FakeEngine;
using testing::StrategyFake;
using Tokens = std::vector<std::int32_t>;

const std::vector<ChatMessage> kAsk = {{"user", "What is 3 * 4?"}};
// This head and the one below have to match the wording in refine.cpp exactly. The fake recognises
// reviews and checks by them and would otherwise answer with the draft.
const std::string kReviewHead = "Review your answer above for one kind of mistake only: ";
const std::string kCheckHead = "A reviewer of your answer says: \"";

// Reviews by lens (its first word), Yes by flaw, a draft and a rewrite.
struct RefineFake : StrategyFake {
  RefineFake() {
    // Room for the answer's sequence and a fork for each of the five default lenses, so reviews
    // are cut short only where a test lowers this.
    engine.max_sequences = 8;
    // The fake answers by the question last asked in the held tokens. It reads the members at the
    // time of the call, so a test may change them after construction; the captured pointer ties
    // the function to this object.
    engine.reply = [this](const Tokens& held) {
      const std::string q = asked(held);
      FakeEngine::Reply r;
      if (q.empty()) return r;
      if (q.starts_with(kReviewHead)) {
        const std::string lens = q.substr(kReviewHead.size());
        // The keys are beginnings of lenses, so the key "a" would match a lens such as "a
        // calculation that is wrong". A lens without a matching key gets an empty review.
        for (const auto& [head, reply] : reviews)
          if (lens.starts_with(head)) r.script = say(reply);
      } else if (q.starts_with(kCheckHead)) {
        // Cuts the flaw out of the question: it starts behind the head and ends before the closing
        // quote that precedes "Is the reviewer".
        const std::string flaw = q.substr(kCheckHead.size(), q.find("\" Is the reviewer") - kCheckHead.size());
        const double p = yes.count(flaw) ? yes[flaw] : 0.9;
        // Logarithms of p and 1 - p on four spellings each make the share of Yes equal p: for 0.9
        // it is 3.6 / (3.6 + 0.4).
        for (const char* w : {"Yes", " Yes", "yes", " yes"}) r.logits[id(w)] = float(std::log(p));
        for (const char* w : {"No", " No", "no", " no"}) r.logits[id(w)] = float(std::log(1 - p));
      } else if (q.starts_with("Reviewers found this in your answer:")) {
        request = q;
        r.script = say(rewrite);
      } else if (q.find("List what a correct answer must satisfy") != std::string::npos) {
        conditions_prompt = q;
        // Covers three forms at once: a plain line, a list item in bold, and a tag with nothing
        // behind it that must be dropped.
        r.script = say("Condition: a number\n- Condition: **exact**\nCondition:");
      } else {
        draft_prompt = q;
        r.script = say(draft);
      }
      return r;
    };
  }
  // Runs a whole refine and checks the bookkeeping as well: once a handed-back sequence is
  // released, no sequence may be live and the engine must have recorded no misuse.
  Refined run(const RefineOptions& o) {
    Reasoner r(engine);
    Refined out = r.refine(kAsk, o);
    if (out.sequence != -1) engine.release(out.sequence);
    EXPECT_EQ(engine.live(), std::set<std::int32_t>{});
    EXPECT_TRUE(engine.errors.empty());
    return out;
  }

  std::string draft = "3 * 4 = 11";
  std::string rewrite = "3 * 4 = 12";
  // The first and the fourth review differ only by a final full stop, which cleaning removes, so
  // they yield the same flaw text. "Looks fine." has no tag and counts as no flaw.
  std::map<std::string, std::string> reviews = {
      {"a calculation", "Flaw: 3 * 4 is 12, not 11."},
      {"a number", "None"},
      {"a step", "None."},
      {"a case", "Flaw: 3 * 4 is 12, not 11"},
      {"a final answer", "Looks fine."},
  };
  // Keyed by the cleaned flaw text; a flaw not listed here is confirmed with 0.9.
  std::map<std::string, double> yes;
  // The prompts as the fake last saw them. An empty string means that this kind of question was
  // never asked.
  std::string request, draft_prompt, conditions_prompt;
};

TEST(Conditions, CountsAndQuestions) {
  for (const auto& [count, says] : std::vector<std::pair<int, std::string>>{{0, "At most 1 lines."},
                                                                            {20, "At most 12 lines."},
                                                                            {3, "At most 3 lines."}}) {
    RefineFake f;
    Reasoner r(f.engine);
    const std::vector<std::string> got = r.conditions(kAsk, count, 100);
    EXPECT_TRUE(f.conditions_prompt.ends_with(says)) << f.conditions_prompt;
    // A count of 0 is raised to 1, so only the first of the two usable lines is read back.
    const std::vector<std::string> want =
        count == 0 ? std::vector<std::string>{"a number"} : std::vector<std::string>{"a number", "exact"};
    EXPECT_EQ(got, want);
    EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
  }
  EXPECT_TRUE(Reasoner::check_questions({}).empty());
  // The question mark is added whatever the condition ends with, which is why the second question
  // has two.
  EXPECT_EQ(Reasoner::check_questions({"it is a number", "is it exact?"}),
            (std::vector<std::string>{"Does your answer satisfy this condition: it is a number? Answer Yes or No.",
                                      "Does your answer satisfy this condition: is it exact?? Answer Yes or No."}));
  RefineFake f;
  f.engine.full = true;
  Reasoner r(f.engine);
  try {
    r.conditions(kAsk, 3, 100);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "conditions: the engine has no free sequence");
  }
}

TEST(Refine, ReviewsChecksAndTheRewrite) {
  RefineFake f;
  const Refined out = f.run(RefineOptions{});
  EXPECT_EQ(out.asked, 5);
  EXPECT_EQ(out.draft, "3 * 4 = 11");
  EXPECT_EQ(out.answer, "3 * 4 = 12");
  EXPECT_TRUE(out.rewritten);
  ASSERT_EQ(out.flaws.size(), 2u);  // two lenses, one cleaned text
  EXPECT_EQ(out.flaws[0].row, 0);
  // Row 3 is the fourth lens, "a case"; its number is kept although the two lenses between
  // reported nothing.
  EXPECT_EQ(out.flaws[1].row, 3);
  EXPECT_EQ(out.flaws[0].text, out.flaws[1].text);
  EXPECT_NEAR(out.flaws[0].p_yes, 0.9, 1e-6);
  // The flaw is listed once although two lenses reported it.
  EXPECT_EQ(f.request,
            "Reviewers found this in your answer:\n- 3 * 4 is 12, not 11\nWrite your answer again in "
            "full with this corrected, in the same form as before.");
  EXPECT_EQ(f.draft_prompt, "What is 3 * 4?");
  // Draft, rewrite and all five reviews are counted, without end tokens. The two Yes/No checks add
  // nothing, because they read probabilities and write no text.
  int tokens = int(f.tok.encode(f.draft, false).size() + f.tok.encode(f.rewrite, false).size());
  for (const auto& [lens, reply] : f.reviews) tokens += int(f.tok.encode(reply, false).size());
  EXPECT_EQ(out.tokens, tokens);
  EXPECT_GT(out.engine.passes, 0);
  EXPECT_EQ(out.sequence, -1);
}

TEST(Refine, FlawsReadFromReviews) {
  struct Row {
    const char* review;
    const char* flaw;  // "" for none
  };
  // The word none is recognised by its letters at the start, so "Nonexistent total" also counts as
  // no flaw. The last row shows the tag found on a later line and only that line being used.
  const Row rows[] = {
      {"None", ""},
      {"Flaw: None.", ""},
      {"flaw: none of the above", ""},
      {"Flaw: Nonexistent total", ""},
      {"All good.", ""},
      {"Checked.\nFLAW: **the total is 11; it should be 12**.\nThat is all.", "the total is 11; it should be 12"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.review);
    RefineFake f;
    f.reviews = {{"a calculation", row.review}};
    RefineOptions o;
    o.lenses = {"a calculation that is wrong"};
    // Without checks a flaw found is kept at once and its probability stays at -1, so this test
    // depends on the reading of the review alone.
    o.min_yes = 0;
    const Refined out = f.run(o);
    EXPECT_EQ(out.asked, 1);
    if (*row.flaw == 0) {
      EXPECT_TRUE(out.flaws.empty());
      EXPECT_FALSE(out.rewritten);
      // The empty request shows that the rewrite was never asked for, not merely that it failed.
      EXPECT_EQ(f.request, "");
    } else {
      ASSERT_EQ(out.flaws.size(), 1u);
      EXPECT_EQ(out.flaws[0].text, row.flaw);
      EXPECT_TRUE(out.flaws[0].kept);
      EXPECT_EQ(out.flaws[0].p_yes, -1.0);
    }
  }
}

TEST(Refine, ConfirmationAtMinYes) {
  RefineFake f;
  f.reviews["a case"] = "Flaw: a case was missed";
  // At 0.5 the logits for Yes and No are equal, so the reading lies on the limit itself and must
  // be kept, while 0.49 falls below it.
  f.yes = {{"3 * 4 is 12, not 11", 0.5}, {"a case was missed", 0.49}};
  const Refined out = f.run(RefineOptions{});
  ASSERT_EQ(out.flaws.size(), 2u);
  EXPECT_TRUE(out.flaws[0].kept);
  EXPECT_FALSE(out.flaws[1].kept);
  EXPECT_EQ(f.request.find("a case was missed"), std::string::npos);
  // None confirmed: no rewrite.
  RefineFake g;
  // Both reported flaws have this text, so the single entry turns down both of them.
  g.yes = {{"3 * 4 is 12, not 11", 0.2}};
  const Refined none = g.run(RefineOptions{});
  EXPECT_FALSE(none.rewritten);
  EXPECT_EQ(none.answer, none.draft);
  EXPECT_EQ(g.request, "");
}

TEST(Refine, FewerReviewsAndAnEmptyRewrite) {
  {
    RefineFake f;
    f.engine.max_sequences = 3;  // the answer's sequence and two forks
    const Refined out = f.run(RefineOptions{});
    // Two forks fit, so only the first two lenses are asked. The first reports a flaw and the
    // second says None, which leaves one flaw; the short run is not an error.
    EXPECT_EQ(out.asked, 2);
    ASSERT_EQ(out.flaws.size(), 1u);
  }
  {
    RefineFake f;
    f.rewrite = "";
    const Refined out = f.run(RefineOptions{});
    EXPECT_FALSE(out.rewritten);
    EXPECT_EQ(out.answer, out.draft);
    // The rewrite was asked for and came back empty, which tells this case apart from one without
    // confirmed flaws.
    EXPECT_NE(f.request, "");
  }
}

TEST(Refine, KeepSequenceOnEveryPath) {
  struct Row {
    const char* name;
    int sequences;
    std::string review;
    double yes;
  };
  // The rows leave refine_from at different points: no fork possible, nothing reported, a flaw at
  // 0.1 below the limit of 0.5, and a finished rewrite.
  const Row rows[] = {
      {"no review", 1, "Flaw: x", 0.9},
      {"no flaw", 8, "None", 0.9},
      {"none kept", 8, "Flaw: wrong", 0.1},
      {"rewritten", 8, "Flaw: wrong", 0.9},
  };
  for (const Row& row : rows)
    for (const bool keep : {true, false}) {
      SCOPED_TRACE(row.name);
      RefineFake f;
      f.engine.max_sequences = row.sequences;
      f.reviews = {{"a", row.review}};
      f.yes = {{"wrong", row.yes}};
      RefineOptions o;
      o.lenses = {"a calculation that is wrong"};
      o.keep_sequence = keep;
      Reasoner r(f.engine);
      const Refined out = r.refine(kAsk, o);
      if (keep) {
        ASSERT_NE(out.sequence, -1);
        EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{out.sequence});
        // The kept sequence must end with the answer returned, draft or rewrite. A review or check
        // question left behind in it would show up here.
        EXPECT_TRUE(f.text(f.engine.held(out.sequence)).ends_with(f.text(f.say(out.answer))));
      } else {
        EXPECT_EQ(out.sequence, -1);
        EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
      }
    }
  {
    // A failed draft releases its sequence and reports -1; the draft holds
    // what was written before the interrupt.
    RefineFake f;
    int steps = 0;
    f.engine.on_call = [&](int n) {
      // The fault is set for the call now being made, so the fourth step itself is interrupted.
      // Steps are counted by their log entry, which leaves out the feeds.
      if (f.engine.log.back().kind.starts_with("step") && ++steps == 4)
        f.engine.faults[n] = {FakeEngine::Fault::kInterrupt, "", 0};
    };
    RefineOptions o;
    o.keep_sequence = true;
    Reasoner r(f.engine);
    const Refined out = r.refine(kAsk, o);
    // The option asks for the sequence, but it is handed back only once refine_from has run, and
    // an interrupted draft never gets there.
    EXPECT_EQ(out.sequence, -1);
    EXPECT_EQ(out.draft, "3 * 4");  // three steps written, the fourth interrupted
    EXPECT_EQ(out.answer, "3 * 4");
    EXPECT_EQ(out.tokens, 0);
    EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
  }
  {
    // The sequence form: the answer's turn is closed, the questions do not close it.
    RefineFake f;
    const std::int32_t s = f.engine.create();
    Tokens held = prompt_with(f.tok, kAsk, "");
    // Builds by hand what a finished draft leaves in a sequence: the prompt, then the tokens of
    // the draft.
    for (std::int32_t t : f.say(f.draft)) held.push_back(t);
    ASSERT_TRUE(f.engine.feed(s, held));
    RefineOptions o;
    o.keep_sequence = true;
    o.min_yes = 0;
    f.rewrite = "";
    Reasoner r(f.engine);
    const Refined out = r.refine(s, f.draft, o);
    EXPECT_EQ(out.sequence, s);
    for (const FakeEngine::Call& c : f.engine.log) {
      // The feed with five token lists is the one that puts the review questions on the five
      // forks.
      if (c.kind == "feed" && c.fed.size() == 5) {
        // The text starts with a newline and a new user turn, with no end marker before it, since
        // the given sequence has already closed the answer's turn.
        EXPECT_TRUE(f.text(c.fed[0]).starts_with("\n<|im_start|>user\n" + kReviewHead));
      }
    }
    f.engine.release(s);
  }
}

TEST(Refine, DraftPromptNotes) {
  for (const bool compact : {false, true}) {
    RefineFake f;
    RefineOptions o;
    o.compact = compact;
    o.calculator = true;
    f.run(o);
    const std::string note = compact ? std::string(kCompactWorking) + " " : std::string();
    EXPECT_TRUE(f.draft_prompt.starts_with("What is 3 * 4?\n\n" + note)) << f.draft_prompt;
    // Something must follow the compact note, or the question when there is none: the arithmetic
    // note, whose wording this test leaves open.
    EXPECT_GT(f.draft_prompt.size(), ("What is 3 * 4?\n\n" + note).size());
  }
}

// Every driving call of a refine, in turn, throws or is interrupted: the
// error reaches the caller, an interrupt returns a result, and nothing is
// left but a handed-back sequence.
TEST(Refine, FaultAtEveryDrivingCall) {
  int calls = 0;
  {
    RefineFake f;
    f.run(RefineOptions{});
    // A run without faults tells how many driving calls there are, so the loop below covers new
    // calls by itself when the steps of refine change.
    calls = f.engine.calls;
  }
  // Guards against a run so short that the loop would pass while testing almost nothing.
  ASSERT_GT(calls, 6);
  for (int at = 1; at <= calls; ++at)
    for (const bool interrupt : {true, false})
      for (const bool keep : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "call " << at << (interrupt ? " interrupt" : " throw"));
        RefineFake f;
        f.engine.faults[at] = {interrupt ? FakeEngine::Fault::kInterrupt : FakeEngine::Fault::kThrow, "boom", 0};
        RefineOptions o;
        o.keep_sequence = keep;
        Reasoner r(f.engine);
        if (interrupt) {
          const Refined out = r.refine(kAsk, o);
          if (!out.rewritten) {
            // Whatever the interrupt cut off, a result without a rewrite must give the draft as
            // the answer.
            EXPECT_EQ(out.answer, out.draft);
          }
          // Even with keep set this can be -1, namely when the interrupt struck during the draft.
          if (out.sequence != -1) f.engine.release(out.sequence);
        } else {
          try {
            r.refine(kAsk, o);
            ADD_FAILURE() << "no error";
          } catch (const std::runtime_error& e) {
            // The engine's own message must arrive unchanged, whichever stage it was thrown in.
            EXPECT_STREQ(e.what(), "boom");
          }
        }
        // Holds for both kinds of fault: after an exception nobody has an id to release, so refine
        // itself must have given back the answer's sequence and the forks.
        EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{});
        EXPECT_TRUE(f.engine.errors.empty());
      }
}

}  // namespace
}  // namespace kelvo::reason
