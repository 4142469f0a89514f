// Tests of the opening reply (understand.cpp) on the FakeEngine: the trunk and
// the prefixes, the opening choice, the [FORK] block with its caps, the
// events, and answer-now and stop requests at every engine call.
#include "engine/runtime/explore/understand.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/runtime/deliberator.h"
#include "engine/runtime/deliberator_testing.h"
#include "engine/runtime/fake_engine_testing.h"
#include "engine/runtime/prompts/line_prompts.h"
#include "engine/runtime/prompts/opening_reply.h"
#include "engine/runtime/explore/opening_testing.h"
#include "engine/runtime/explore/playbook_choice.h"
#include "engine/runtime/run_signals.h"
#include "engine/runtime/run_state.h"

namespace kelvo::runtime {
namespace {

using Ids = std::vector<std::int32_t>;

// The prompt ends inside an open assistant turn, so whatever the trunk holds after it is the
// reply. Tests rely on this when they use `kPrompt.size()` as the byte offset of the first reply
// character in `held_text`.
constexpr std::string_view kPrompt =
    "<|im_start|>user\nWhich plan should we take?<|im_end|>\n<|im_start|>assistant\n";

// One opening on a fresh FakeEngine and Deliberator. The trunk gets `script`
// as its tokens at the first engine call after it exists; past the script the
// engine draws "<|im_end|>", which ends any stream at once.
struct Opening {
  // The script waits for the trunk because its sequence number is unknown until `understand` has
  // made it. The `scripted` flag keeps later engine calls from handing the script over again.
  // `at_call` runs after that step, so a test's own hook already sees a scripted trunk.
  explicit Opening(std::int32_t context = 4096) : tok(opening_vocab()), fake(tok, context) {
    fake.filler = tok.im_end;
    fake.on_call = [this](int n) {
      if (!scripted && run.trunk >= 0 && fake.live().count(run.trunk)) {
        fake.script(run.trunk, script);
        scripted = true;
      }
      if (at_call) at_call(n);
    };
    // With these defaults `line_caps` gives 2 lines, both of them forced, so the model is not
    // asked whether to open another approach. Tests of that choice must raise `max_lines`.
    request.max_lines = 2;
    request.effort = "balanced";
  }
  // The Deliberator goes first so that an engine error recorded while it is torn down still
  // counts. The streamed `front()` is evaluated only when the expectation fails, which is when the
  // list has an entry.
  ~Opening() {
    delib.reset();
    EXPECT_TRUE(fake.errors.empty()) << fake.errors.front();
  }

  std::int32_t id(std::string_view piece) const { return tok.single_token(piece); }
  // Calls append, so the script is drawn in the order the test says it. It has to be complete
  // before `go`, since the hook hands it over only once.
  void say(std::string_view text) {
    const Ids ids = tok.encode(text, false);
    script.insert(script.end(), ids.begin(), ids.end());
  }
  // The opening's logit for `piece` on every sequence the test may see.
  void prefer(std::string_view piece, float logit) {
    for (std::int32_t s = 0; s < 16; ++s) fake.set_logit(s, id(piece), logit);
  }
  // A model approach: its name as the model closes it, and its idea.
  void approach(std::string_view name, std::string_view idea) {
    // Only what the model draws belongs in the script. The `[APPROACH id=1 name="` head, the `] `
    // after the name and the closing ` [/APPROACH]` are fed by the opening; scripting them too
    // would make them appear twice.
    say(name);
    say("\"");
    say(idea);
  }

  // Makes the Deliberator and the run state; the run's framing and prefix
  // plan may be changed before `go`.
  void begin(Options options = {}) {
    // `run.request` is assigned here, so changes to `request` must come before `begin`. Fields of
    // `run`, such as `seeds`, `framing` and `stable_tokens`, are set between `begin` and `go`.
    delib = std::make_unique<Deliberator>(fake, std::move(options));
    run.request = request;
    run.start = std::chrono::steady_clock::now();
    // Any other effort, "auto" or "fast" for example, gets the caps of "balanced". The raw word
    // stays in `run.request.effort`, and with it the opening is chosen by the model rather than
    // forced.
    const bool known = request.effort == "balanced" || request.effort == "deep" ||
                       request.effort == "quick";
    run.effort = known ? request.effort : "balanced";
    run.prompt_tokens = tok.encode(kPrompt, true);
    // `go` enters `understand` directly, so the current run must be named here. The stop and
    // answer-now requests of the last test address it by the id "run".
    DeliberatorPeer::set_current_run(*delib, run.request.run);
  }

  // Runs the opening; returns how it ended: "" normally, "stop", the
  // RuntimeError's code, or "failed: " and the text of another exception
  // (a stage after the direct answer that is not built yet, for one).
  std::string go() {
    // Handlers are tried in order, so the one for `std::exception` stays last as the catch-all. An
    // answer-now signal has to be turned into a direct answer inside `understand`; if one gets
    // out, the returned text matches no result a test accepts.
    Deliberator::Ctx ctx{&run, &sink};
    try {
      delib->understand(ctx);
    } catch (const StopRun&) {
      return "stop";
    } catch (const AnswerNowSignal&) {
      return "answer_now escaped";
    } catch (const RuntimeError& e) {
      return e.code;
    } catch (const std::exception& e) {
      return std::string("failed: ") + e.what();
    }
    return "";
  }

  // Gives back the run's sequences as the run entry does; returns what the
  // engine still holds.
  std::set<std::int32_t> release_run() {
    // Lines without a sequence carry -1 and are skipped. Each number is set back to -1 after its
    // release, so a second call releases nothing twice. The Deliberator's retained prefix is not
    // the run's and stays in the returned set.
    for (Deliberator::Line& l : run.lines) {
      if (l.seq >= 0) fake.release(l.seq);
      l.seq = -1;
    }
    if (run.trunk >= 0) fake.release(run.trunk);
    if (run.baseline_seq >= 0) fake.release(run.baseline_seq);
    run.trunk = run.baseline_seq = -1;
    return fake.live();
  }

  std::string transcript() const {
    std::string out;
    for (const json::Value& e : events) {
      if (e["type"].as_string() == "propose.delta") out += e["text"].as_string();
    }
    return out;
  }
  // Event types, a run of `propose.delta` counted once.
  std::vector<std::string> kinds() const {
    // Only neighbouring deltas are merged: another event between two of them gives two entries,
    // which lets a test see where a warning or `playbook.auto` falls in the stream. Warnings carry
    // their code, as in "warning fewer_lines".
    std::vector<std::string> out;
    for (const json::Value& e : events) {
      const std::string& t = e["type"].as_string();
      if (t == "propose.delta" && !out.empty() && out.back() == t) continue;
      out.push_back(t == "warning" ? "warning " + e["code"].as_string() : t);
    }
    return out;
  }
  // Gives the first event of the type, or null when there is none. The pointer goes into `events`
  // and is valid only until the next event is added, so it is asked for after `go`.
  const json::Value* event(std::string_view type) const {
    for (const json::Value& e : events) {
      if (e["type"].as_string() == type) return &e;
    }
    return nullptr;
  }
  std::string held_text(std::int32_t seq) const { return tok.decode(fake.held(seq)); }
  std::vector<std::string> line_names() const {
    std::vector<std::string> out;
    for (const Deliberator::Line& l : run.lines) out.push_back(l.seed.name);
    return out;
  }

  // The order of these members matters: the engine is built on the tokenizer and the Deliberator
  // on the engine, and destruction runs the other way round.
  FakeTokenizer tok;
  FakeEngine fake;
  Request request;
  std::unique_ptr<Deliberator> delib;
  Deliberator::RunState run;
  std::vector<json::Value> events;
  // Like the engine hook, the sink captures `this`, so an `Opening` has to stay where it was
  // built.
  Deliberator::Sink sink = [this](const json::Value& e) { events.push_back(e); };
  Ids script;
  bool scripted = false;
  // Gets the number of the engine call, counted from 1. It runs inside that call, so what it
  // changes can affect the rest of the same opening.
  std::function<void(int)> at_call;
};

Seed fixed_seed(const std::string& name, const std::string& origin) {
  return Seed{0, name, "Think about " + name + " first.", origin};
}

// ---------------------------------------------------------------------------
// Pure steps

TEST(PromptFingerprint, IsFnv1aOverLittleEndianIds) {
  // FNV-1a 64 of no bytes is the offset basis; of the bytes 01 00 00 00 it is
  // the basis folded with 1 and then with three zero bytes.
  std::uint64_t h = 14695981039346656037ull;
  // Unsigned 64-bit arithmetic wraps, which is what the hash needs. The zero bytes change nothing
  // in the xor but still multiply, so an id always costs four rounds, however small it is.
  for (unsigned byte : {1u, 0u, 0u, 0u}) {
    h ^= byte;
    h *= 1099511628211ull;
  }
  EXPECT_EQ(prompt_fingerprint({}), 14695981039346656037ull);
  EXPECT_EQ(prompt_fingerprint({1}), h);
  // As bytes, 1 is 01 00 00 00 and 256 is 00 01 00 00. Both comparisons therefore hash the same
  // byte values in different places, and a hash that ignored position would not tell them apart.
  EXPECT_NE(prompt_fingerprint({1, 256}), prompt_fingerprint({256, 1}));
  EXPECT_NE(prompt_fingerprint({1}), prompt_fingerprint({256}));  // byte order counts
}

// The lines are the smallest of the effort's limit, `max_lines` and `free - 2`, never below 0.
// Deep with 9 free wants 8 and gets 7, and 9 is not below 4, so `fewer` is set. With 3 free it is
// 3 - 2 = 1 and the cut stays silent.
TEST(LineCaps, FollowEffortLinesAndFreeSequences) {
  struct Case {
    const char* name;
    bool deep;
    std::int32_t max_lines, free, fixed;
    // `fit` leaves one line to the model when the fixed approaches would fill three or more lines:
    // 5 fixed in 4 lines give 3. `forced` is the larger of the effort's minimum and `fit`, but at
    // most `lines`: 3 here, 6 for deep with 6 fixed, and 1 when only one line is left.
    std::int32_t lines, fit, forced, want;
    bool fewer;
  };
  const Case cases[] = {
      {"balanced, roomy", false, 4, 20, 0, 4, 0, 2, 4, false},
      {"balanced caps at 4", false, 8, 20, 0, 4, 0, 2, 4, false},
      {"deep caps at 8", true, 8, 20, 0, 8, 0, 4, 8, false},
      {"deep, 9 free: one line fewer, warned", true, 8, 9, 0, 7, 0, 4, 8, true},
      {"5 free of 4 wanted: warned", false, 4, 5, 0, 3, 0, 2, 4, true},
      {"3 free: cut silently", false, 4, 3, 0, 1, 0, 1, 4, false},
      {"1 free: nothing", false, 4, 1, 0, 0, 0, 0, 4, false},
      {"5 fixed, 4 lines: one slot left to the model", false, 4, 20, 5, 4, 3, 3, 4, false},
      {"2 lines take 2 fixed", false, 2, 20, 2, 2, 2, 2, 2, false},
      {"deep forces 4 even with 1 fixed", true, 6, 20, 1, 6, 1, 4, 6, false},
      {"fixed beyond the minimum are all forced", true, 8, 20, 6, 8, 6, 6, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LineCaps caps = line_caps(c.deep, c.max_lines, c.free, c.fixed);
    EXPECT_EQ(caps.lines, c.lines);
    EXPECT_EQ(caps.fit, c.fit);
    EXPECT_EQ(caps.forced, c.forced);
    EXPECT_EQ(caps.want, c.want);
    EXPECT_EQ(caps.fewer, c.fewer);
  }
}

// In the first case the three others would fill all 3 slots, so the first 2 of them stay, a4 takes
// slot 3, and p3 and a5 follow. With a single slot nothing moves, because the advisor would push
// out the only other approach that fits.
TEST(SeatAdvisor, KeepsOneAdvisorApproachWhenSlotsAreShort) {
  struct Case {
    const char* name;
    std::vector<std::string> origins;  // "p" playbook, "a" advisor, in order
    std::int32_t fit;
    std::vector<std::string> want;     // the names afterwards
  };
  const Case cases[] = {
      {"others fill every slot: first advisor takes the last", {"p", "p", "p", "a", "a"}, 3,
       {"p1", "p2", "a4", "p3", "a5"}},
      {"room for all: order kept", {"p", "a"}, 2, {"p1", "a2"}},
      {"two slots: the advisor takes the second", {"p", "p", "a"}, 2, {"p1", "a3", "p2"}},
      {"others just fill the fit", {"p", "a", "p"}, 2, {"p1", "a2", "p3"}},
      {"others fewer than the fit: order kept", {"a", "p", "a"}, 3, {"a1", "p2", "a3"}},
      {"a single slot: no seat", {"p", "p", "a"}, 1, {"p1", "p2", "a3"}},
      {"only advisors", {"a", "a"}, 2, {"a1", "a2"}},
      {"only others", {"p", "p", "p"}, 2, {"p1", "p2", "p3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Seed> fixed;
    // A name is the origin letter plus the starting position counted from 1, so the expected lists
    // show where each approach came from: "a4" in third place has moved up by one.
    for (std::size_t i = 0; i < c.origins.size(); ++i) {
      fixed.push_back(fixed_seed(c.origins[i] + std::to_string(i + 1),
                                 c.origins[i] == "a" ? "advisor" : "playbook"));
    }
    seat_advisor(fixed, c.fit);
    std::vector<std::string> names;
    for (const Seed& s : fixed) names.push_back(s.name);
    EXPECT_EQ(names, c.want);
  }
}

TEST(TidyIdea, EndsCleanlyAndLosesListMarkers) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Length decides the cut. In "Compare the budget of both plans, and" the comma is at byte 32 of
  // 37, past the middle, so the tail goes. In "Weigh costs, then the risks and the" it is at 11 of
  // 35, and cutting there would lose most of the idea. A number counts as a list marker only with
  // "." or ")" after it, so "12 angry men" keeps its 12.
  const Case cases[] = {
      {"  Compare what each plan costs.  ", "Compare what each plan costs."},
      {"1. Compare what each plan costs.", "Compare what each plan costs."},
      {"12) Compare the plans.", "Compare the plans."},
      {"* Compare the plans.", "Compare the plans."},
      {"- Compare the plans.", "Compare the plans."},
      {"12 angry men decide.", "12 angry men decide."},
      // Cut at the last comma past the middle.
      {"Compare the budget of both plans, and", "Compare the budget of both plans\xE2\x80\xA6"},
      // A comma before the middle stays.
      {"Weigh costs, then the risks and the", "Weigh costs, then the risks and the\xE2\x80\xA6"},
      {"Check the numbers:", "Check the numbers\xE2\x80\xA6"},
      {"", "Approach the question as \"cost-view\" suggests."},
      {" \t ", "Approach the question as \"cost-view\" suggests."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The name matters only for the two blank texts, where it is quoted into the substitute
    // sentence.
    EXPECT_EQ(tidy_idea(c.text, "cost-view"), c.want);
  }
}

// ---------------------------------------------------------------------------
// The opening on the engine

TEST(Understand, ForksModelApproachesAndReportsTheOpeningInOrder) {
  Opening o;
  // The newline ends the one-line proposal. It is part of the reply and of the transcript, while
  // `run.proposal` holds the line without it.
  o.say("Weigh the costs against the risks.\n");
  o.approach("cost-first", "Start from what each plan costs.");
  o.approach("risk-first", "Look at what could go wrong first.");
  // Counted so that the token totals below can be compared with it. They equal the script's size
  // exactly, which means that tags and other fed pieces are not counted as tokens the model wrote.
  const auto scripted = static_cast<std::int32_t>(o.script.size());
  o.begin();
  ASSERT_EQ(o.go(), "");

  EXPECT_EQ(o.kinds(), (std::vector<std::string>{"propose.delta", "propose.done", "fork"}));
  const std::string block =
      "[FORK]\n"
      "[APPROACH id=1 name=\"cost-first\"] Start from what each plan costs. [/APPROACH]\n"
      "[APPROACH id=2 name=\"risk-first\"] Look at what could go wrong first. [/APPROACH]\n"
      "[/FORK]";
  const std::string opening = "[PROPOSE]\nWeigh the costs against the risks.\n" + block;
  EXPECT_EQ(o.transcript(), opening);
  EXPECT_EQ(o.run.proposal_text, opening);
  // The trunk holds exactly what was shown, and the closed turn.
  EXPECT_EQ(o.held_text(o.run.trunk), std::string(kPrompt) + opening + "<|im_end|>\n");
  EXPECT_TRUE(o.run.trunk_closed);
  EXPECT_EQ(o.run.proposal, "Weigh the costs against the risks.");
  EXPECT_EQ(o.run.understand_tokens, scripted);
  EXPECT_EQ(o.run.prompt_count, static_cast<std::int32_t>(o.run.prompt_tokens.size()));
  EXPECT_EQ(o.run.prompt_fingerprint, prompt_fingerprint(o.run.prompt_tokens));

  const json::Value& done = *o.event("propose.done");
  EXPECT_EQ(done["text"].as_string(), "[PROPOSE]\nWeigh the costs against the risks.\n" + block);
  EXPECT_EQ(done["tokens"].as_int(0), scripted);
  EXPECT_EQ(done["mode"].as_string(), "deliberate");
  // The whole event is compared as text, which also fixes the order of its keys. The time "t"
  // differs from run to run, so it is taken from the event itself.
  EXPECT_EQ(o.event("fork")->dump(),
            R"({"type":"fork","run":"run","t":)" + (*o.event("fork"))["t"].dump() +
                R"(,"source":"model","seeds":[)"
                R"({"id":1,"strategy":"cost-first","hypothesis":"Start from what each plan costs.","origin":"model"},)"
                R"({"id":2,"strategy":"risk-first","hypothesis":"Look at what could go wrong first.","origin":"model"}]})");

  ASSERT_EQ(o.run.lines.size(), 2u);
  // `understand` only lists the lines: they are live and "ok" but hold no engine sequence yet.
  // That is why `release_run` has only the trunk to give back here.
  for (const Deliberator::Line& l : o.run.lines) {
    EXPECT_TRUE(l.live);
    EXPECT_EQ(l.status, "ok");
    EXPECT_EQ(l.seq, -1);
  }
  EXPECT_EQ(o.run.lines[1].seed.id, 2);
  EXPECT_EQ(o.run.mode, "deliberation");
  // The run was given no stable point, so no retained prefix was forked and the engine must end up
  // empty.
  EXPECT_EQ(o.release_run(), std::set<std::int32_t>{});
}

// In the forced rows the logits point away from the expected tag, "quick" with PROPOSE at 9 for
// one, so they pass only if the logits are ignored. In the auto rows a 2 to 2 tie goes to the
// answer, and a CLARIFY at 3 that is not allowed leaves PROPOSE at 2 to win over ANSWER at 1.
TEST(Understand, OpeningFollowsTheEffortOrTheModelsChoice) {
  struct Case {
    const char* name;
    const char* effort;
    bool clarify_allowed;
    float answer, propose, clarify;  // logits of the tags' words
    const char* tag;                 // the opening shown first
    // Says why the run answers directly or who chose. It is "model" even when the model chose to
    // propose, and empty when the effort forced the proposal.
    const char* reason;              // direct_reason afterwards
  };
  const Case cases[] = {
      {"quick answers without asking", "quick", false, 0, 9, 0, "[ANSWER]", "quick"},
      {"balanced proposes without asking", "balanced", false, 9, 0, 9, "[PROPOSE]", ""},
      {"deep proposes without asking", "deep", true, 9, 0, 9, "[PROPOSE]", ""},
      {"auto: the model answers", "auto", false, 3, 1, 0, "[ANSWER]", "model"},
      {"auto: a tie answers", "auto", false, 2, 2, 0, "[ANSWER]", "model"},
      {"auto: the model proposes", "auto", false, 1, 3, 0, "[PROPOSE]", "model"},
      {"auto: the model clarifies", "auto", true, 1, 2, 3, "[CLARIFY]", "model"},
      {"auto: clarifying not allowed", "auto", false, 1, 2, 3, "[PROPOSE]", "model"},
      {"an unknown effort is auto", "fast", false, 3, 1, 0, "[ANSWER]", "model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opening o;
    o.request.effort = c.effort;
    o.say("Weigh the costs against the risks.\n");
    o.approach("cost-first", "Start from what each plan costs.");
    o.approach("risk-first", "Look at what could go wrong first.");
    o.prefer("ANSWER", c.answer);
    o.prefer("PROPOSE", c.propose);
    o.prefer("CLARIFY", c.clarify);
    o.begin();
    o.run.framing.clarify = c.clarify_allowed;
    // The result is not checked: after `[ANSWER]` or `[CLARIFY]` the run goes on past the opening,
    // and this test looks only at what the opening left behind.
    o.go();
    const std::string tag = c.tag;
    EXPECT_EQ(o.transcript().substr(0, tag.size()), tag);
    EXPECT_EQ(o.held_text(o.run.trunk).substr(kPrompt.size(), tag.size()), tag);
    EXPECT_EQ(o.run.direct_reason, c.reason);
    if (tag == "[PROPOSE]") {
      EXPECT_EQ(o.run.lines.size(), 2u);
      EXPECT_NE(o.event("fork"), nullptr);
    } else {
      EXPECT_TRUE(o.run.lines.empty());
      EXPECT_EQ(o.event("fork"), nullptr);
      EXPECT_EQ(o.run.mode, tag == "[ANSWER]" ? "direct" : "clarify");
      // The opening already chose to answer: no new turn asks for one.
      EXPECT_EQ(o.held_text(o.run.trunk).find(grammar::kDirectNowPhrase), std::string::npos);
    }
    o.release_run();
  }
}

// The room is the context less the prompt, and it must be more than 600 tokens: 600 ends with
// "too_long", 601 goes through the whole opening.
TEST(Understand, RefusesPromptsThatLeaveNoRoomAndRunsWithoutSequences) {
  struct Case {
    const char* name;
    std::int32_t context_minus_prompt;
    bool full;
    const char* ends;
  };
  const Case cases[] = {
      {"exactly 600 tokens of room", 600, false, "too_long"},
      {"601 tokens of room", 601, false, ""},
      {"no sequence at all", 2000, true, "no_room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context size has to be known before the engine is built, so a separate tokenizer with
    // the same vocabulary counts the prompt first.
    FakeTokenizer probe(opening_vocab());
    const auto prompt = static_cast<std::int32_t>(probe.encode(kPrompt, true).size());
    Opening o(prompt + c.context_minus_prompt);
    o.fake.full = c.full;
    o.say("Weigh the costs against the risks.\n");
    o.approach("cost-first", "Start from what each plan costs.");
    o.approach("risk-first", "Look at what could go wrong first.");
    o.begin();
    EXPECT_EQ(o.go(), c.ends);
    if (std::string(c.ends) == "too_long") {
      // The trunk is made before the length check, so it exists and is empty. It is still the
      // run's to release, even though the opening failed.
      ASSERT_GE(o.run.trunk, 0);
      EXPECT_EQ(o.fake.length(o.run.trunk), 0);  // nothing fed
    }
    if (std::string(c.ends) == "no_room") {
      EXPECT_EQ(o.run.trunk, -1);
    }
    if (std::string(c.ends).empty()) {
      EXPECT_EQ(o.run.lines.size(), 2u);
    }
    EXPECT_EQ(o.release_run(), std::set<std::int32_t>{});
  }
}

TEST(Understand, CarriesOutThePrefixPlan) {
  // Prompt ids [0, R) are the stable part; `retained` and `draft` are what
  // the Deliberator holds before the run, as numbers of prompt tokens (-1
  // none).
  struct Case {
    const char* name;
    // The first `stable` tokens of the prompt are what the new retained prefix should hold, and it
    // is forked off the trunk at that point.
    std::int32_t stable;     // the retain point; -1 reuse off
    std::int32_t retained;   // tokens the retained prefix holds
    // The draft is the retained prefix plus these tokens. With 10 retained and 3 drafted, a trunk
    // forked from the draft starts with 13 prompt tokens already read.
    std::int32_t drafted;    // draft tokens beyond the retained prefix (0 none)
    std::int32_t max_sequences;
    bool speculative_forks;
    // Afterwards:
    std::int32_t retained_after;  // tokens of the new retained prefix; -1 none
    std::int32_t reused_after;
    const char* miss_after;
    // `read_less` is what a fork saved. `yielded` counts a retained prefix given up to make room
    // for the draft's fork: with 2 sequences both are taken by prefix and draft, so the prefix
    // goes and the 13 drafted tokens are still used. With 1 sequence and no draft it goes too, but
    // nothing is reused and the miss is "none".
    std::uint64_t hits, read_less, yielded;  // read = prompt - read_less
  };
  const Case cases[] = {
      {"reuse off", -1, -1, 0, 8, false, -1, 0, "", 0, 0, 0},
      {"first question: a new retained prefix", 10, -1, 0, 8, false, 10, 0, "", 0, 0, 0},
      {"the fork speculates, the trunk not: no retained prefix", 10, -1, 0, 8, true, -1, 0, "", 0,
       0, 0},
      {"the retained prefix is forked and replaced", 10, 10, 0, 8, false, 10, 10, "", 1, 10, 0},
      {"the draft is forked; the retained prefix stays", 10, 10, 3, 8, false, 10, 13, "", 1, 13, 0},
      {"no room for the draft's fork: the retained prefix gives way", 10, 10, 3, 2, false, -1, 13,
       "", 1, 13, 1},
      {"no room for the retained prefix's fork: a fresh trunk", 10, 10, 0, 1, false, -1, 0, "none",
       0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opening o;
    o.fake.speculative_forks = c.speculative_forks;
    o.say("Weigh the costs against the risks.\n");
    o.approach("cost-first", "Start from what each plan costs.");
    o.approach("risk-first", "Look at what could go wrong first.");
    Options plain;
    plain.line_speculation = false;  // plain steps: scripts are drawn one token a step
    o.begin(plain);
    const Ids& p = o.run.prompt_tokens;
    Deliberator& d = *o.delib;
    // `go` starts at `understand`, after the prefix plan would have been made, so the test builds
    // by hand both the held sequences and the plan's numbers in `run`. The two have to agree.
    if (c.retained >= 0) {
      d.retained.seq = o.fake.create();
      d.retained.tokens.assign(p.begin(), p.begin() + c.retained);
      o.fake.feed({{d.retained.seq, d.retained.tokens}});
      o.run.reused = c.retained;
    }
    if (c.drafted > 0) {
      d.draft.seq = o.fake.fork(d.retained.seq);
      d.draft.tokens.assign(p.begin(), p.begin() + c.retained + c.drafted);
      d.draft.base = c.retained;
      // The fork already holds the first `retained` tokens, so only those after them are fed.
      // Feeding the full list would put the start of the prompt into the draft twice.
      o.fake.feed({{d.draft.seq, Ids(p.begin() + c.retained, p.begin() + c.retained + c.drafted)}});
      o.run.reused = c.retained + c.drafted;
      o.run.drafted = c.drafted;
    }
    o.run.stable_tokens = c.stable;
    o.fake.max_sequences = c.max_sequences;
    // Two lines need four free sequences: once the trunk holds the prompt,
    // the room returns.
    o.at_call = [&](int) {
      // Raising the limit any earlier would give the trunk and the prefix the very room that the
      // row denies them. The test for a trunk comes first because before that there is no sequence
      // whose length could be asked.
      if (o.run.trunk >= 0 && std::size_t(o.fake.length(o.run.trunk)) >= p.size()) {
        o.fake.max_sequences = 8;
      }
    };
    const std::string ends = o.go();
    EXPECT_TRUE(ends.empty() || ends.starts_with("failed")) << ends;

    const Ids held = o.fake.held(o.run.trunk);
    // `std::equal` with three iterators reads as many ids from `held` as the prompt has, so the
    // size must be asserted first.
    ASSERT_GE(held.size(), p.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), held.begin()));  // the whole prompt, in order
    if (c.retained_after < 0) {
      EXPECT_EQ(d.retained.seq, -1);
    } else {
      ASSERT_GE(d.retained.seq, 0);
      // The recorded ids and the engine's content are checked against each other: a later run
      // decides by the recorded ids what it can reuse, so a difference would put a wrong prompt
      // into its trunk.
      EXPECT_EQ(d.retained.tokens, Ids(p.begin(), p.begin() + c.retained_after));
      EXPECT_EQ(o.fake.held(d.retained.seq), d.retained.tokens);
    }
    EXPECT_EQ(d.draft.seq, -1);  // used or given up, never kept
    EXPECT_EQ(o.run.reused, c.reused_after);
    EXPECT_EQ(o.run.prefix_miss, c.miss_after);
    const PrefixStats st = d.prefix_stats();
    EXPECT_EQ(st.runs, 1u);
    EXPECT_EQ(st.hits, c.hits);
    EXPECT_EQ(st.reused, c.read_less);
    // Reused and read tokens add up to the prompt, so no token is counted twice or missed.
    EXPECT_EQ(st.read, p.size() - c.read_less);
    EXPECT_EQ(st.yielded, c.yielded);
    EXPECT_EQ(st.retained, std::max(c.retained_after, 0));
    EXPECT_EQ(st.draft_wasted, 0u);
    std::set<std::int32_t> left;
    // The retained prefix belongs to the Deliberator and outlives the run. It is the one sequence
    // that may remain after the run's own are released.
    if (d.retained.seq >= 0) left.insert(d.retained.seq);
    EXPECT_EQ(o.release_run(), left);
  }
}

// The baseline needs one free sequence beyond the lines and the two kept spare. The trunk takes
// one of `max_sequences`, so 2 lines need 2 + 2 + 1 = 5 free and thus 6 in all, and 8 lines need
// 11 free and 12 in all.
TEST(Understand, ForksTheBaselineOnlyWithSequencesToSpare) {
  struct Case {
    const char* name;
    const char* effort;
    std::int32_t max_lines, max_sequences;
    bool baseline;
  };
  const Case cases[] = {
      {"balanced, 2 lines, 5 free", "balanced", 2, 6, true},
      {"balanced, 2 lines, 4 free", "balanced", 2, 5, false},
      {"balanced caps at 4 lines: 7 free", "balanced", 8, 8, true},
      {"deep, 8 lines: 11 free", "deep", 8, 12, true},
      {"deep, 8 lines: 10 free", "deep", 8, 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opening o;
    o.request.effort = c.effort;
    o.request.max_lines = c.max_lines;
    o.request.baseline = true;
    o.fake.max_sequences = c.max_sequences;
    o.prefer("/FORK]", 5);  // beyond the forced approaches the model closes the block
    o.say("Weigh the costs against the risks.\n");
    // Four are scripted because deep forces four. Balanced with 2 lines draws only the first two
    // and leaves the rest of the script unused.
    for (const char* name : {"cost-first", "risk-first", "time-first", "team-first"}) {
      o.approach(name, std::string("Start from the ") + name + " view of it.");
    }
    Options plain;
    plain.line_speculation = false;
    o.begin(plain);
    ASSERT_EQ(o.go(), "");
    ASSERT_EQ(o.run.baseline_seq >= 0, c.baseline);
    if (!c.baseline) continue;
    EXPECT_EQ(o.held_text(o.run.baseline_seq), std::string(kPrompt) + "[ANSWER]\n");
    const Deliberator::Gen& b = o.run.baseline;
    EXPECT_EQ(b.seq, o.run.baseline_seq);
    // 4096 is the default context of `Opening`. The baseline may write until 64 tokens of it are
    // left.
    EXPECT_EQ(b.limit, 4096 - o.fake.length(o.run.baseline_seq) - 64);
    EXPECT_EQ(b.sampling.banned, o.delib->bans);
    EXPECT_FLOAT_EQ(b.sampling.presence_penalty, 0.5f);
    EXPECT_TRUE(o.run.baseline_rides);
    // The `[ANSWER]` tag goes into the fork alone. In the trunk it would stand before the proposal
    // and turn the main sequence into an answer as well.
    EXPECT_EQ(o.held_text(o.run.trunk).find("[ANSWER]"), std::string::npos);
    o.release_run();
  }
  // "quick" answers at once and never forks a baseline.
  Opening q;
  q.request.effort = "quick";
  q.request.baseline = true;
  q.begin();
  q.go();
  // Both kinds of fork are counted, so neither an ordinary nor a speculative one can go unnoticed.
  EXPECT_EQ(q.fake.forks + q.fake.spec_forks, 0);
  EXPECT_EQ(q.run.direct_reason, "quick");
  q.release_run();
}

// In the advisor row 3 lines leave 2 slots for the fixed approaches. p1 and p2 would take both, so
// a3 gets the second and p2 is left out. In the row with 2 lines both are forced, so the model is
// not asked, although it would open another.
TEST(Understand, FixedApproachesComeFirstWithinTheCaps) {
  struct Case {
    const char* name;
    std::int32_t max_lines;
    std::vector<std::string> origins;  // fixed approaches "p1", "a2" ...
    bool model_adds;                   // the model opens another approach when asked
    std::vector<std::string> lines;
    std::vector<std::string> left_out;
  };
  const Case cases[] = {
      {"5 fixed, 4 lines: 3 written, the model closes", 4, {"p", "p", "p", "p", "p"}, false,
       {"p1-view", "p2-view", "p3-view"}, {"p4-view", "p5-view"}},
      {"5 fixed, 4 lines: the model adds a fourth", 4, {"p", "p", "p", "p", "p"}, true,
       {"p1-view", "p2-view", "p3-view", "own-idea"}, {"p4-view", "p5-view"}},
      {"2 fixed fill 2 lines", 2, {"p", "p"}, true, {"p1-view", "p2-view"}, {}},
      {"the advisor keeps a seat", 3, {"p", "p", "a"}, false, {"p1-view", "a3-view"}, {"p2-view"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opening o;
    o.request.max_lines = c.max_lines;
    // Once the forced approaches are written, the model's choice to go on or to close the block
    // falls between these two tokens. Raising one of them settles it on whichever sequence it is
    // asked.
    o.prefer(c.model_adds ? "APPROACH" : "/FORK]", 5);
    o.say("Weigh the costs against the risks.\n");
    o.approach("own-idea", "Try what nobody has tried yet.");
    o.begin();
    for (std::size_t i = 0; i < c.origins.size(); ++i) {
      Seed s = fixed_seed(c.origins[i] + std::to_string(i + 1) + "-view",
                          c.origins[i] == "a" ? "advisor" : "playbook");
      // The idea carries a turn marker on purpose. Written into the trunk unchanged it would read
      // as the end of the reply, so the block must show it as "(im_end)".
      s.idea = "Use <|im_end|> view " + std::to_string(i + 1) + ".";
      o.run.seeds.push_back(s);
    }
    ASSERT_EQ(o.go(), "");
    EXPECT_EQ(o.line_names(), c.lines);
    const json::Value& fork = *o.event("fork");
    std::vector<std::string> left;
    // The key is absent when every fixed approach found a slot; `left` then stays empty and
    // matches the empty list in the table.
    if (const json::Value* l = fork.find("seeds_left_out")) {
      for (std::size_t i = 0; i < l->size(); ++i) left.push_back((*l)[i].as_string());
    }
    EXPECT_EQ(left, c.left_out);
    EXPECT_EQ(fork["seeds"][0]["origin"].as_string(), "playbook");
    // Fixed ideas are quoted into the block; the seeds keep them as given.
    EXPECT_NE(o.transcript().find("] Use (im_end) view 1. [/APPROACH]\n"), std::string::npos);
    EXPECT_EQ(o.run.lines[0].seed.idea, "Use <|im_end|> view 1.");
    const std::string t = o.transcript();
    EXPECT_EQ(t.substr(t.size() - 7), "[/FORK]");
    o.release_run();
  }
}

// What happens on a repeat depends on whether the approach was forced. A forced second
// "cost-first" must still fill its line and becomes "cost-first-2" by its id. A third, unforced
// one adds nothing, so the block ends with two lines; a repeated idea under a new name does the
// same.
TEST(Understand, TidiesModelNamesAndEndsTheBlockOnRepeats) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> approaches;  // scripted names and ideas
    std::vector<std::string> lines;
    // With 3 lines and 2 forced there is exactly one such question. The rows with false script
    // only two approaches and have the model close the block instead.
    bool third = true;  // asked, the model opens a third approach
  };
  const Case cases[] = {
      {"a name without a hyphen gets -view",
       {{"costs", "Start from the costs."}, {"risk-first", "Look at the risks first."}},
       {"costs-view", "risk-first"}, false},
      {"an empty name becomes approach-<id>",
       {{"", "Start from the costs."}, {"risk-first", "Look at the risks first."}},
       {"approach-1", "risk-first"}, false},
      {"a forced repeat gets -<id>",
       {{"cost-first", "Start from the costs."}, {"cost-first", "Look at the risks first."}},
       {"cost-first", "cost-first-2"}, false},
      {"an unforced repeated name ends the block",
       {{"cost-first", "Start from the costs."},
        {"risk-first", "Look at the risks first."},
        {"cost-first", "Count the costs again."}},
       {"cost-first", "risk-first"}},
      {"an unforced repeated idea ends the block",
       {{"cost-first", "Start from the costs."},
        {"risk-first", "Look at the risks first."},
        {"time-first", "Start from the costs."}},
       {"cost-first", "risk-first"}},
      {"an unforced new approach joins",
       {{"cost-first", "Start from the costs."},
        {"risk-first", "Look at the risks first."},
        {"time-first", "Ask what is urgent."}},
       {"cost-first", "risk-first", "time-first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opening o;
    o.request.max_lines = 3;  // forced: 2
    o.prefer(c.third ? "APPROACH" : "/FORK]", 5);
    o.say("Weigh the costs against the risks.\n");
    for (const auto& [name, idea] : c.approaches) o.approach(name, idea);
    o.begin();
    ASSERT_EQ(o.go(), "");
    EXPECT_EQ(o.line_names(), c.lines);
    const std::string t = o.transcript();
    // When a repeated approach is refused, the block must still be well formed: the last thing
    // before the close is a finished approach, not an opened head without its end.
    const std::string end = " [/APPROACH]\n[/FORK]";
    // Without this check a shorter transcript would make the subtraction below wrap around and
    // `substr` throw.
    ASSERT_GE(t.size(), end.size());
    EXPECT_EQ(t.substr(t.size() - end.size()), end);
    o.release_run();
  }
}

TEST(Understand, TightMemoryAnswersDirectlyOrExploresFewerLines) {
  struct Case {
    const char* name;
    const char* effort;
    // The trunk takes one sequence, so 4 leave 3 free and 3 - 2 = 1 line, too few to explore. With
    // 10 there are 9 free, which gives 7 of the 8 lines wanted.
    std::int32_t max_lines, max_sequences;
    std::vector<std::string> kinds;  // up to `fork` or the direct answer
    std::int32_t lines;
  };
  const Case cases[] = {
      {"3 free at the opening: no proposal", "balanced", 4, 4, {"warning no_room_for_lines"}, 0},
      {"deep, 9 free: 7 lines", "deep", 8, 10,
       {"propose.delta", "warning fewer_lines", "propose.delta", "propose.done", "fork"}, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opening o;
    o.request.effort = c.effort;
    o.request.max_lines = c.max_lines;
    o.fake.max_sequences = c.max_sequences;
    o.prefer("APPROACH", 5);
    o.say("Weigh the costs against the risks.\n");
    // Seven match the cap of 7. Deep forces the first four, and the raised APPROACH logit makes
    // the model open the other three.
    for (int i = 1; i <= 7; ++i) {
      o.approach("view-" + std::to_string(i), "Idea number " + std::to_string(i) + " is here.");
    }
    o.begin();
    o.go();
    std::vector<std::string> kinds = o.kinds();
    // Only the leading events are compared, since a direct answer may add its own. The minimum
    // keeps `resize` from padding a short list with empty names.
    kinds.resize(std::min(kinds.size(), c.kinds.size()));
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(static_cast<std::int32_t>(o.run.lines.size()), c.lines);
    if (c.lines == 0) {
      EXPECT_EQ(o.run.direct_reason, "memory");
      EXPECT_EQ(o.run.understand_tokens, 0);
      // The `[PROPOSE]` tag is already in the trunk when the lack of room turns up. The trunk is
      // kept, and the answer is asked for by the direct-answer phrase after it. No token was drawn
      // by then, hence the count of 0 above.
      EXPECT_EQ(o.held_text(o.run.trunk).substr(kPrompt.size(), 9), "[PROPOSE]");
      EXPECT_NE(o.held_text(o.run.trunk).find(grammar::kDirectNowPhrase), std::string::npos);
    } else {
      const json::Value& w = *o.event("warning");
      EXPECT_EQ(w["message"].as_string(), "Memory is tight, so I am exploring at most 7 approaches.");
      EXPECT_EQ(w["got"].as_int(0), 7);
      EXPECT_EQ(w["want"].as_int(0), 8);
    }
    o.release_run();
  }
}

TEST(Understand, AChosenPlaybookOpensTheBlock) {
  Opening o;
  Request::Playbook pb;
  pb.id = "pb-risk";
  pb.name = "Risk review";
  pb.cues = {"plan"};
  pb.seeds = {{0, "Failure modes", "List how it fails.", "model"},
              {0, "Fallback", "Name the way back.", "model"}};
  pb.answer_shape = "A short list of risks.";
  o.request.playbooks = {pb};
  o.request.message = "Which plan should we take?";
  o.say("Weigh the costs against the risks.\n");
  o.begin();
  // Both menus prefer the playbook's letter (trunk 0, menu forks 1 and 2).
  std::uint64_t rng = o.delib->rng;
  const MenuOrders orders = menu_orders(1, rng);
  // Turns an item's place in a menu into its letter: first place is 'A', second is 'B'. The two
  // menus may list the items in different orders, so the same playbook can have a different letter
  // in each.
  const auto at = [](const std::vector<std::int32_t>& order, std::int32_t item) {
    return static_cast<char>('A' + (std::find(order.begin(), order.end(), item) - order.begin()));
  };
  o.fake.set_logit(1, o.id(std::string(1, at(orders.a, 0))), 4);
  o.fake.set_logit(2, o.id(std::string(1, at(orders.b, 0))), 4);
  ASSERT_EQ(o.go(), "");

  EXPECT_EQ(o.kinds(), (std::vector<std::string>{"propose.delta", "playbook.auto", "propose.delta",
                                                  "propose.done", "fork"}));
  // The choice comes after the proposal and right before the block opens.
  for (std::size_t i = 0; i + 1 < o.events.size(); ++i) {
    if (o.events[i]["type"].as_string() == "playbook.auto") {
      EXPECT_EQ(o.events[i + 1]["text"].as_string(), "[FORK]\n");
    }
  }
  // Playbook names are tidied on their way into the block: "Failure modes" becomes
  // "failure-modes", and "Fallback", which has no hyphen, becomes "fallback-view". The origin
  // changes too, from the "model" given in the request to "playbook".
  EXPECT_EQ(o.line_names(), (std::vector<std::string>{"failure-modes", "fallback-view"}));
  EXPECT_EQ(o.run.lines[0].seed.origin, "playbook");
  EXPECT_TRUE(o.run.playbook_auto);
  EXPECT_EQ(o.run.playbook_id, "pb-risk");
  EXPECT_GT(o.run.compare_read, 0);
  EXPECT_EQ(o.release_run(), std::set<std::int32_t>{});  // the menu forks went back
}

// An answer-now request at the n-th engine call of a full opening: from the
// prompt feeding on, the opening gives way to a direct answer on the whole
// prompt; no lines, no `fork`, nothing held but the new retained prefix.
// A stop at the n-th call ends the opening the same way, leaving nothing.
TEST(Understand, AnswerNowAndStopAtEveryEngineCall) {
  // The counting run and all the interrupted runs share this setup. They must make the same engine
  // calls up to the n-th, or the count taken from the first would not cover the others.
  auto setup = [](Opening& o) {
    o.request.max_lines = 3;
    o.request.baseline = true;
    Request::Playbook pb;
    pb.name = "Risk review";
    pb.seeds = {{0, "failure-modes", "List how it fails.", "model"}};
    o.request.playbooks = {pb};
    // The trunk must not be a speculative fork's opposite, so with these forks off a retained
    // prefix is made at token 10 and the interrupted runs cover that step too.
    o.fake.speculative_forks = false;
    o.prefer("APPROACH", 5);
    o.say("Weigh costs and risks now.\n");
    o.approach("cost-a", "Count each cost.");
    o.approach("risk-b", "Name each risk.");
    Options plain;
    plain.line_speculation = false;
    o.begin(plain);
    o.run.stable_tokens = 10;
    o.run.seeds = {Seed{0, "ask-ann", "What would Ann do here.", "advisor"}};
  };
  int calls = 0;
  {
    // An undisturbed run counts the engine calls. Its three lines are the fixed "ask-ann", one
    // forced model approach, and one that the model chooses to open.
    Opening o;
    setup(o);
    ASSERT_EQ(o.go(), "");
    ASSERT_EQ(o.run.lines.size(), 3u);
    calls = o.fake.calls;
    o.release_run();
  }
  // Guards against a loop that tests next to nothing because the opening stopped early.
  ASSERT_GT(calls, 10);
  for (int n = 1; n <= calls; ++n) {
    for (const bool answer_now : {true, false}) {
      SCOPED_TRACE(std::string(answer_now ? "answer now" : "stop") + " at call " +
                   std::to_string(n));
      Opening o;
      setup(o);
      o.at_call = [&o, n, answer_now](int at) {
        if (at != n) return;
        if (answer_now) {
          o.delib->request_answer_now("run");
        } else {
          o.delib->request_stop("run");
        }
      };
      const std::string ends = o.go();
      // This also holds for n == calls. A request that arrives during the last engine call must
      // therefore still be noticed before `fork` is sent and the lines are made.
      EXPECT_EQ(o.event("fork"), nullptr);
      EXPECT_TRUE(o.run.lines.empty());
      if (answer_now) {
        EXPECT_TRUE(ends.empty() || ends.starts_with("failed")) << ends;
        EXPECT_EQ(o.run.direct_reason, "answer_now");
        // The request must be used up by this run; a flag left set would carry over to the next
        // one.
        EXPECT_FALSE(o.delib->answer_now.load());
        const Ids held = o.fake.held(o.run.trunk);
        const Ids& p = o.run.prompt_tokens;
        // A request during the feeding of the prompt does not cut it short: the direct answer
        // still stands on the whole prompt, in order.
        ASSERT_GE(held.size(), p.size());
        EXPECT_TRUE(std::equal(p.begin(), p.end(), held.begin()));
      } else {
        EXPECT_EQ(ends, "stop");
      }
      std::set<std::int32_t> left;
      // Whether the new retained prefix exists yet depends on n, so the expected set is built from
      // what the Deliberator holds. Any other sequence left, such as a baseline or a menu fork,
      // makes the comparison fail.
      if (o.delib->retained.seq >= 0) left.insert(o.delib->retained.seq);
      EXPECT_EQ(o.release_run(), left);
    }
  }
}

}  // namespace
}  // namespace kelvo::runtime
