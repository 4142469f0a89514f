// Tests of combine on the scripted test engine: the streams' prompts and
// notes, key findings, the note block, tool mode (call counting, the call
// vote, the writer made to call, repeats refused and written again with the
// trigger banned), call keys, held text, and the sequence discipline under
// faults at every driving call.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/gbnf_grammar.h"
#include "engine/reason/combine.h"
#include "engine/reason/reason_fake_testing.h"
#include "engine/reason/reasoner.h"

namespace kelvo::reason {
namespace {

using runtime::FakeEngine;
using runtime::FakeTokenizer;
using Tokens = std::vector<std::int32_t>;

// The default conversation of CombineFake::run. Expected prompts below spell out its question or
// its tail "eat?", so a new wording here has to be carried into them.
const std::vector<ChatMessage> kAsk = {{"user", "Where should we eat?"}};
// How a finished prompt ends: the assistant's turn is opened with an empty think block. Tests put
// it after "<|im_end|>\n" to show that nothing else follows the last user message.
const std::string kOpener = "<|im_start|>assistant\n<think>\n\n</think>\n\n";

// Adds two pieces to the shared vocabulary. With the trigger as one token, single_token can name
// it and a ban can list it. The two-byte character gives NoteBlock something to cut through.
std::vector<std::string> combine_pieces() {
  std::vector<std::string> p = testing::strategy_pieces();
  p.emplace_back("<tool_call>");
  p.emplace_back("\xC3\xA9");  // one two-byte character
  return p;
}

// Accepts one pair of braces with no brace inside and whitespace around it, so {"name": "z"} and
// {} both pass while a nested object would not. Scripted calls have to keep to this.
std::shared_ptr<const gbnf::Grammar> call_grammar() {
  return compile_grammar("root ::= ws \"{\" [^{}]* \"}\" ws\nws ::= [ \\t\\n]*\n", "root");
}

struct CombineFake {
  CombineFake() : tok(combine_pieces()), engine(tok, 1 << 16) {
    engine.strategies = true;
    engine.speculative_forks = false;
    engine.cuts = true;
    engine.filler = tok.single_token(".");
    engine.max_sequences = 20;
    // The prompts of each spread call (held at its first step), in order.
    engine.on_call = [this](int) {
      // The newest log entry is taken as the call at hand. A spread is a run of consecutive
      // step_speculative calls, so it begins where the entry before is of another kind; the size
      // test keeps the index valid when the log has a single entry.
      const FakeEngine::Call& c = engine.log.back();
      const bool first = c.kind == "step_speculative" &&
                         (engine.log.size() < 2 || engine.log[engine.log.size() - 2].kind != "step_speculative");
      if (!first) return;
      std::vector<std::string> texts;
      // Decoded now because the sequences still hold just their prompts; later steps add written
      // tokens.
      for (std::int32_t s : c.seqs) texts.push_back(tok.decode(engine.held(s)));
      prompts.push_back(texts);
    };
  }
  // The closing im_end makes the scripted reply stop there, so "" stands for a stream that writes
  // nothing.
  Tokens say(const std::string& t) const {
    Tokens out = tok.encode(t, false);
    out.push_back(tok.im_end);
    return out;
  }
  // The streams' texts, then the writers'. Combine's prefix is made first;
  // the streams' base is taken by the last stream.
  void scripts(const std::vector<std::string>& streams, const std::vector<std::string>& writers) {
    // With streams a, b, c and one writer w the queue is: empty for the prefix, then c, a, b, w.
    // At least one stream text is needed, since back() is read.
    engine.new_scripts = {{}, say(streams.back())};
    for (std::size_t i = 0; i + 1 < streams.size(); ++i) engine.new_scripts.push_back(say(streams[i]));
    for (const std::string& w : writers) engine.new_scripts.push_back(say(w));
  }
  // Uses the options in o, which a test sets beforehand. The sequences are checked while the
  // Reasoner still exists, so releasing them is combine's own doing. A test that lends its own
  // sequence cannot use this, as live() would not be empty.
  Combined run(const std::vector<ChatMessage>& conv = kAsk) {
    Reasoner r(engine);
    Combined c = r.combine(conv, o);
    EXPECT_EQ(engine.live(), std::set<std::int32_t>{});
    EXPECT_TRUE(engine.errors.empty());
    return c;
  }
  // Tool mode with the test's call grammar.
  void tools() {
    // Set together with the trigger, because combine throws on a trigger without a grammar.
    o.grammar = call_grammar();
    o.trigger = "<tool_call>";
  }
  // The writer's prompt (the last spread's first prompt).
  const std::string& writer_prompt() const { return prompts.back().front(); }

  // The order of these members matters: engine is built from tok. The hook in engine captures
  // this, so a CombineFake has to stay where it was built.
  FakeTokenizer tok;
  FakeEngine engine;
  CombineOptions o;
  // One entry per spread: the streams' prompts first, then one entry for each writing. A refused
  // call therefore makes three.
  std::vector<std::vector<std::string>> prompts;
};


TEST(Combine, LinesOfAttackInOrder) {
  {
    CombineFake f;
    f.o.streams = 3;
    f.scripts({"note a", "note b", "note c"}, {"Eat here."});
    const Combined c = f.run();
    ASSERT_EQ(f.prompts.size(), 2u);
    ASSERT_EQ(f.prompts[0].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
      EXPECT_TRUE(f.prompts[0][i].ends_with("Where should we eat?\n\n" + kLinesOfAttack[i] + "<|im_end|>\n" +
                                           kOpener))
          << f.prompts[0][i];
    // The notes come back in stream order, although the last stream's script stands ahead of the
    // others in the queue.
    EXPECT_EQ(c.notes, (std::vector<std::string>{"note a", "note b", "note c"}));
    EXPECT_EQ(c.text, "Eat here.");
    EXPECT_EQ(c.written, Written::none);  // no grammar
    EXPECT_NE(f.writer_prompt().find(
                  "Where should we eat?\n\nBefore you answer: several people have each looked at this "
                  "from one angle. Their notes follow.\n\n[1] note a\n\n[2] note b\n\n[3] note c\n\nNow "
                  "answer my question yourself. Treat the notes as leads, not as authority."),
              std::string::npos);
    // The streams and the writer forked combine's prefix: one sequence made.
    EXPECT_EQ(f.engine.creates, 1);
    EXPECT_EQ(c.reused_tokens, 0);  // nothing came from a caller's sequence
    // The three notes are equally long, so one is encoded and counted three times. The im_end that
    // say() adds is not in the expected count.
    EXPECT_EQ(c.tokens, int(3 * f.tok.encode("note a", false).size() + f.tok.encode("Eat here.", false).size()));
  }
  {
    CombineFake f;
    // A count of 0 still gives one stream, which takes the first of the caller's lines; "Y" goes
    // unused.
    f.o.streams = 0;
    f.o.lines_of_attack = {"X", "Y"};
    f.scripts({"n"}, {"w"});
    f.run();
    ASSERT_EQ(f.prompts[0].size(), 1u);
    EXPECT_TRUE(f.prompts[0][0].ends_with("eat?\n\nX<|im_end|>\n" + kOpener));
  }
}

TEST(Combine, NoteBlock) {
  const std::string a2399(2399, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> notes;
    std::string block;
  };
  // The limit is 2400 bytes: 2401 are cut and marked with " [...]", 2400 pass whole. In the third
  // row the character fills bytes 2400 and 2401, so the limit falls inside it and the cut moves
  // back to 2399.
  const Case cases[] = {
      {"2401 bytes", {std::string(2401, 'c')}, "[1] " + std::string(2400, 'c') + " [...]\n\n"},
      {"2400 bytes", {std::string(2400, 'c')}, "[1] " + std::string(2400, 'c') + "\n\n"},
      // The cut never splits a character: it moves back to where it starts.
      {"a character at the cut", {a2399 + "\xC3\xA9" + "b"}, "[1] " + a2399 + " [...]\n\n"},
      {"empty notes take no number", {"first", "", "third"}, "[1] first\n\n[2] third\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CombineFake f;
    f.o.streams = int(c.notes.size());
    // More than the longest note has bytes, so that the byte limit and not the token budget does
    // the cutting.
    f.o.note_tokens = 3000;
    f.scripts(c.notes, {"ok"});
    f.run();
    const std::string& p = f.writer_prompt();
    const std::string head = "Their notes follow.\n\n";
    const std::size_t from = p.find(head);
    ASSERT_NE(from, std::string::npos);
    const std::size_t to = p.find("Now answer my question yourself.");
    // Comparing the whole block, instead of searching for a part of it, also catches a stray
    // number or blank line.
    EXPECT_EQ(p.substr(from + head.size(), to - from - head.size()), c.block);
  }
  {
    // No note at all: the question alone.
    CombineFake f;
    f.o.streams = 2;
    f.scripts({"", ""}, {"ok"});
    f.run();
    EXPECT_TRUE(f.writer_prompt().ends_with("Where should we eat?<|im_end|>\n" + kOpener));
  }
}

TEST(Combine, KeyFindings) {
  CombineFake f;
  f.o.streams = 3;
  f.o.key_findings = true;
  // Stream 1 shows the stars around a finding stripped, and stream 2's finding is dropped as too
  // short. Stream 3 shows that the label matches in mixed case and that its last labelled line
  // wins. Three streams thus give two findings.
  f.scripts({"Answer.\nKey finding: **The rent doubles in May.**", "Key finding: too short",
             "key FINDING: first one here\nKey finding:  the last one counts here *"},
            {"ok"});
  const Combined c = f.run();
  EXPECT_EQ(c.findings, (std::vector<std::string>{"The rent doubles in May.", "the last one counts here"}));
  // The request for a finding stands between the question and the line of attack.
  EXPECT_TRUE(f.prompts[0][0].ends_with(
      "eat?\n\nAfter your answer, add one last line that starts with 'Key finding:' and states, in one "
      "sentence, the most important thing I have missed, if there is one.\n\n" +
      kLinesOfAttack[0] + "<|im_end|>\n" + kOpener));
  EXPECT_NE(f.writer_prompt().find("Where should we eat?\n\nBefore you answer: several quick looks at this "
                                   "each named one thing I may have missed. Some of them may be wrong.\n"
                                   "- The rent doubles in May.\n- the last one counts here\n\nCheck each"),
            std::string::npos);
  // The request is meant for the streams; in the writer's prompt it would ask for yet another
  // finding.
  EXPECT_EQ(f.writer_prompt().find("add one last line"), std::string::npos);
}

TEST(Combine, CallKeys) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  };
  const std::string t = "<tool_call>";
  // Keys drop whitespace outside strings and keep the members in written order, so the second row
  // still has args first. Text that is not JSON gets a key too. In the nested row the space after
  // the inner colon stays in the outer key, where it is inside a string, and goes in the inner
  // one. An object that is not closed gives no key.
  const Case cases[] = {
      {t + "\n{\"name\": \"w\",  \"args\": {\"city\": \"Oslo\"}}", {"{\"name\":\"w\",\"args\":{\"city\":\"Oslo\"}}"}},
      {t + "{\"args\": 1, \"name\": \"w\"}", {"{\"args\":1,\"name\":\"w\"}"}},
      {t + "{name: w,\n\t a b}", {"{name:w,ab}"}},
      // The first "{" after a trigger, wherever it stands.
      {t + " first " + t + "{\"a\": 1}", {"{\"a\":1}", "{\"a\":1}"}},
      {t + "{\"a\": 1} " + t + " none " + t + "{\"b\": 2}", {"{\"a\":1}", "{\"b\":2}", "{\"b\":2}"}},
      {t + "{\"a\": 1} " + t + " none", {"{\"a\":1}"}},
      // A trigger inside an object is found too.
      {t + "{\"a\": \"" + t + "{\\\"b\\\": 2}\"}", {"{\"a\":\"<tool_call>{\\\"b\\\": 2}\"}", "{\\\"b\\\":2}"}},
      {t + "{\"a\": 1} then " + t + "{\"b\": 2", {"{\"a\":1}"}},
      {t + "{", {}},
      {"<tool", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(call_keys(c.text, t), c.keys);
  }
  // With an empty trigger there are no keys, though the text holds a complete object.
  EXPECT_TRUE(call_keys(t + "{}", "").empty());
}

TEST(Combine, HeldTextHoldsTheTriggerBack) {
  std::string got;
  HeldText h;
  h.sink = [&](const std::string& s) { got += s; };
  h.trigger = "<tool_call>";
  h.push("Hi <tool");  // ends in the trigger's first five bytes
  // "Hi " cannot be part of the trigger and is shown at once; the five bytes after it wait for the
  // next push.
  EXPECT_EQ(got, "Hi ");
  h.push("_call>{\"a\": 1}");
  // Once the trigger is complete nothing more flows to the sink by itself: later pushes are
  // gathered in held until emit is called.
  EXPECT_TRUE(h.stopped);
  EXPECT_EQ(got, "Hi ");
  h.push(" more");
  EXPECT_EQ(got, "Hi ");
  h.emit(h.held.size());
  EXPECT_EQ(got, "Hi <tool_call>{\"a\": 1} more");
  HeldText other;
  other.trigger = "<tool_call>";
  // Assigns instead of appending, so got keeps the last piece alone and the check passes only if
  // that piece is the whole text.
  other.sink = [&](const std::string& s) { got = s; };
  other.push("a <b");  // "<" could begin it, "<b" cannot
  EXPECT_EQ(got, "a <b");
}

// Calls written by the streams, as the grammar takes them.
std::string call(const std::string& name) { return "<tool_call>\n{\"name\": \"" + name + "\"}"; }

TEST(Combine, ShareOfCallsMakesTheWriterCall) {
  struct Case {
    const char* name;
    int calls;  // of 8 streams, each a different call
    bool results;
    bool must_call;
  };
  // Half of the streams is enough to make the writer call: 4 of 8 does it, 3 of 8 does not.
  // Results in the conversation switch this off even at 8 of 8.
  const Case cases[] = {{"four of eight", 4, false, true},
                        {"three of eight", 3, false, false},
                        {"results already in", 8, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CombineFake f;
    f.o.streams = 8;
    f.tools();
    std::vector<std::string> notes;
    // The calls have different names, so none of them wins the vote tested in CallVote and a
    // writer is still needed.
    for (int i = 0; i < 8; ++i) notes.push_back(i < c.calls ? call(std::string(1, char('a' + i))) : "plain note");
    // The script is the object alone: a writer made to call has the trigger at the end of its
    // prompt, and the returned text has it put back in front.
    f.scripts(notes, {"{\"name\": \"z\"}"});
    std::vector<ChatMessage> conv = kAsk;
    if (c.results) conv.back().content = "<tool_response>sunny</tool_response>";
    const Combined out = f.run(conv);
    EXPECT_EQ(out.calls_in_notes, c.calls);
    EXPECT_EQ(out.must_call, c.must_call);
    EXPECT_EQ(out.have_results, c.results);
    if (c.must_call) {
      // The notes are dropped and the writer starts inside a call.
      EXPECT_TRUE(f.writer_prompt().ends_with("Where should we eat?<|im_end|>\n" + kOpener + "<tool_call>\n"));
      EXPECT_EQ(out.text, "<tool_call>\n{\"name\": \"z\"}");
      EXPECT_EQ(out.written, Written::call);
    } else if (c.results) {
      EXPECT_NE(f.writer_prompt().find("\n\n" + f.o.results_prompt + "<|im_end|>"), std::string::npos);
    } else {
      EXPECT_NE(f.writer_prompt().find("\n\n" + f.o.call_prompt + "<|im_end|>"), std::string::npos);
    }
  }
  {
    // A grammar without a trigger is no tool mode.
    CombineFake f;
    f.o.streams = 2;
    f.o.grammar = call_grammar();
    f.scripts({call("a"), call("a")}, {"{}"});
    const Combined out = f.run();
    // Without a trigger the calls in the notes are plain text and are not counted.
    EXPECT_EQ(out.calls_in_notes, 0);
    EXPECT_FALSE(out.must_call);
    EXPECT_EQ(out.written, Written::call);  // the whole text under the grammar
    EXPECT_EQ(f.writer_prompt().find(f.o.call_prompt), std::string::npos);
  }
}

TEST(Combine, CallVote) {
  struct Case {
    const char* name;
    std::vector<std::string> notes;
    bool consensus;
  };
  // Two votes of three win; two of four and one of one do not. A call made earlier in the
  // conversation rules out a win even at 2-1, yet the writer is still made to call.
  const Case cases[] = {
      {"2-1", {call("a"), call("b"), call("a")}, true},
      {"2-2", {call("a"), call("b"), call("a"), call("b")}, false},
      {"1", {call("a")}, false},
      {"2-1 with a call already made", {call("a"), call("b"), call("a")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CombineFake f;
    f.o.streams = int(c.notes.size());
    f.tools();
    std::vector<std::string> shown;
    f.o.on_text = [&](const std::string& s) { shown.push_back(s); };
    f.scripts(c.notes, {"{\"name\": \"z\"}"});
    std::vector<ChatMessage> conv = kAsk;
    // The conversation is picked by the case's name, so renaming the case changes what it tests.
    if (std::string(c.name).find("already") != std::string::npos)
      conv = {{"user", "Hi"}, {"assistant", call("a")}, {"user", "Thanks."}, {"assistant", "Fine."},
              {"user", "Where should we eat?"}};
    const Combined out = f.run(conv);
    EXPECT_TRUE(out.must_call);
    if (c.consensus) {
      EXPECT_EQ(out.text, call("a"));
      EXPECT_EQ(out.written, Written::call);
      // The winning call reaches on_text as one piece, equal to the returned text.
      EXPECT_EQ(shown, std::vector<std::string>{call("a")});
      EXPECT_EQ(f.prompts.size(), 1u);  // no writer
    } else {
      EXPECT_EQ(f.prompts.size(), 2u);
      EXPECT_EQ(out.text, "<tool_call>\n{\"name\": \"z\"}");
    }
  }
}

TEST(Combine, ARepeatedCallIsRefusedAndWrittenAgain) {
  // The earlier call has two spaces after the colon and call("w") has one: the repeat is found
  // although the texts differ.
  const std::vector<ChatMessage> conv = {{"user", "Weather in Oslo?"},
                                         {"assistant", "<tool_call>\n{\"name\":  \"w\"}"},
                                         {"user", "<tool_response>sunny</tool_response>"}};
  struct Case {
    const char* name;
    std::string first;
    bool matches;
    std::string shown;
  };
  // In the second row "Let me check. " was shown before the call appeared and cannot be taken
  // back. What was shown is then longer than the returned text, which stream_matches reports.
  const Case cases[] = {
      {"the call alone", call("w"), true, "It is sunny."},
      {"text before the call", "Let me check. " + call("w"), false, "Let me check. It is sunny."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CombineFake f;
    f.o.streams = 1;
    f.tools();
    std::string shown;
    f.o.on_text = [&](const std::string& s) { shown += s; };
    f.scripts({"It was sunny."}, {c.first, "It is sunny."});
    const Combined out = f.run(conv);
    EXPECT_TRUE(out.have_results);
    EXPECT_TRUE(out.repeated_call);
    EXPECT_EQ(out.stream_matches, c.matches);
    EXPECT_EQ(out.text, "It is sunny.");
    EXPECT_EQ(out.written, Written::answer);
    EXPECT_EQ(shown, c.shown);
    // The streams, the refused writing and the second writing.
    ASSERT_EQ(f.prompts.size(), 3u);
    EXPECT_NE(f.writer_prompt().find(f.o.results_prompt + "\n\n" + f.o.repeat_prompt + "<|im_end|>"),
              std::string::npos);
    // The second writing bans the trigger's token.
    const std::int32_t trigger = f.tok.single_token("<tool_call>");
    // The last logged call belongs to the second writing, so its sampling is where the ban has to
    // appear.
    const FakeEngine::Call& last = f.engine.log.back();
    ASSERT_TRUE(last.sampling[0].banned);
    EXPECT_NE(std::find(last.sampling[0].banned->begin(), last.sampling[0].banned->end(), trigger),
              last.sampling[0].banned->end());
  }
  {
    // A new call is no repeat: the held call follows at the end.
    CombineFake f;
    f.o.streams = 1;
    f.tools();
    std::string shown;
    f.o.on_text = [&](const std::string& s) { shown += s; };
    f.scripts({"note"}, {"Checking. " + call("x")});
    const Combined out = f.run(conv);
    EXPECT_FALSE(out.repeated_call);
    EXPECT_EQ(out.written, Written::call);
    EXPECT_EQ(shown, "Checking. " + call("x"));
  }
}

TEST(Combine, ArgumentErrors) {
  CombineFake f;
  Reasoner r(f.engine);
  CombineOptions o;
  // A grammar here would bind the streams, so combine refuses it and names the field to use.
  o.sampling.grammar = call_grammar();
  try {
    r.combine(kAsk, o);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "combine: the streams write free text; a grammar for the writer goes in CombineOptions::grammar");
  }
  CombineOptions t;
  t.trigger = "<tool_call>";
  try {
    r.combine(kAsk, t);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "combine: a grammar trigger without a grammar");
  }
  EXPECT_THROW(r.combine({}, CombineOptions{}), std::invalid_argument);
  // The three calls were rejected before the engine was driven.
  EXPECT_TRUE(f.engine.log.empty());
}

// Every driving call in turn throws or is interrupted; the caller's sequence
// stays as it was and nothing else is left.
TEST(Combine, FaultAtEveryDrivingCall) {
  for (const FakeEngine::Fault::Kind kind : {FakeEngine::Fault::kThrow, FakeEngine::Fault::kInterrupt}) {
    // The number of calls is not known beforehand, so the fault moves one call later per pass
    // until a run ends without reaching it.
    for (int at = 1;; ++at) {
      SCOPED_TRACE(std::to_string(at) + (kind == FakeEngine::Fault::kThrow ? " throw" : " interrupt"));
      CombineFake f;
      const std::vector<ChatMessage> conv = {{"user", "Weather in Oslo?"},
                                             {"assistant", call("w")},
                                             {"user", "<tool_response>sunny</tool_response>"}};
      // Stops partway through the conversation, so tokens that combine left behind in the caller's
      // sequence would show in held().
      const Tokens head = f.tok.encode("<|im_start|>user\nWeather", true);
      // Made before scripts() fills the queue, whose first entry is meant for combine's prefix.
      const std::int32_t mine = f.engine.create();
      ASSERT_TRUE(f.engine.feed(mine, head));
      f.engine.new_scripts.clear();
      // Takes the long way through: the first writing repeats the call already in the conversation
      // and is refused, so the faults reach both writings as well as the streams.
      f.scripts({"note a", call("v"), ""}, {call("w"), "It is sunny."});
      f.o.streams = 3;
      f.tools();
      f.o.sequence = mine;
      f.o.on_text = [](const std::string&) {};
      // Feeding head was call 1, so at = 1 strikes call 2, the first that combine makes.
      f.engine.faults[at + 1] = {kind, "boom", 1};
      Reasoner r(f.engine);
      bool threw = false;
      try {
        r.combine(conv, f.o);
      } catch (const std::runtime_error& e) {
        threw = true;
        EXPECT_STREQ(e.what(), "boom");
      }
      EXPECT_EQ(f.engine.live(), std::set<std::int32_t>{mine});
      EXPECT_EQ(f.engine.held(mine), head);
      EXPECT_TRUE(f.engine.errors.empty());
      // Fewer calls than the fault's number means it did not strike, and the scan is over. The
      // break follows the checks above, so they cover the undisturbed run too.
      if (f.engine.calls < at + 1) break;
      // A throw passes through to the caller, while an interrupt ends in a normal return.
      EXPECT_EQ(threw, kind == FakeEngine::Fault::kThrow);
      // Ends the test if the number of calls keeps growing, which would otherwise loop forever.
      ASSERT_LT(at, 300);
    }
  }
}

}  // namespace
}  // namespace kelvo::reason
