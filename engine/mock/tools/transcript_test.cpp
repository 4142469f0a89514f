// transcript_test.cpp: the printer over synthetic event lists.
#include "engine/mock/tools/transcript.h"

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo {
namespace {

// Feeds lists of JSON event texts to a `Printer` and compares the exact bytes it writes. `print`
// does the shared work: it runs one fresh printer over the events, writing to a stream in memory,
// and hands back the text with the final `failed` flag. Because the printer keeps state between
// events, the order inside a list matters, while separate lists do not affect each other. The
// tests cover the transcript formats, the JSON-lines mode and the cutting of excerpts.
struct Printed {
  std::string text;
  // Copied out of the printer, which is gone by the time the caller checks it.
  bool failed = false;
};

// What a printer writes for `events`, in order.
Printed print(bool json_lines, const std::vector<std::string>& events) {
  // Both variables are filled in by the memory stream and must outlive it; their values may be
  // read only after a flush or a close.
  char* buf = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buf, &size);
  Printed p;
  {
    // One printer serves the whole list, so strategies, gathered deltas and an open answer line
    // carry from event to event. It does not own the stream, which is closed below.
    Printer printer(json_lines, out);
    for (const std::string& e : events) printer(json::parse_or_null(e));
    p.failed = printer.failed;
  }
  // Closing comes before the copy: it brings `buf` and `size` up to date.
  std::fclose(out);
  // Copies by size and not up to the first zero byte, so the comparison sees the output in full.
  p.text.assign(buf, size);
  // The buffer of `open_memstream` comes from malloc and belongs to the caller, even after the
  // stream is closed.
  std::free(buf);
  return p;
}

// Table test of transcript mode. A row lists the events of one short run and the exact output
// expected, including stamps, indents and line feeds.
TEST(Printer, Transcript) {
  struct Row {
    const char* name;
    // Events as JSON text, in the order they are sent. Those without a `t` are stamped 0.00.
    std::vector<std::string> events;
    std::string out;
  };
  // Several numbers pin down rounding: a budget of 11.6 prints as 12, a `t` of 0.004 as 0.00, and
  // a latency of 0.125 as 0.12, since it lies exactly halfway and goes to the even digit. In the
  // excerpt row the line text is 100 + 1 + 99 = 200 bytes; the 160 that are kept are 100 a, one
  // space and 59 b, followed by the ellipsis. The late warning shows that a stamp closes a
  // streamed answer and that the following `reflect.done` then adds nothing.
  const std::vector<Row> rows = {
      {"meta and the question",
       {R"({"type":"meta","model":"mock","device":"Mock device","t":0.004})",
        R"({"type":"cycle.start","effort":"deep","budget_s":11.6,"max_lines":3,"coupling":"C1","task":"why","t":1.5})"},
       "[  0.00s] model mock on Mock device\n"
       "[  1.50s] question (deep, budget 12s, up to 3 lines, C1): why\n"},
      {"no t is stamped 0", {R"({"type":"direct","reason":"quick"})"},
       "[  0.00s] answering directly (quick)\n"},
      {"fork, deltas and branch.done with excerpt",
       {R"({"type":"fork","source":"model","seeds":[{"id":1,"strategy":"s-one","hypothesis":"h1"},{"id":2,"strategy":"s-two","hypothesis":"h2"}],"t":1})",
        R"({"type":"round.start","round":1,"live":[1,2],"budget_tokens":64,"t":1})",
        R"({"type":"branch.delta","id":1,"text":"first\n"})",
        R"({"type":"branch.delta","id":1,"text":"part"})",
        R"({"type":"branch.done","id":1,"round":1,"status":"ok","tokens":7,"entropy_mean":0.25,"t":2})",
        R"({"type":"branch.done","id":1,"round":2,"status":"ok","tokens":0,"entropy_mean":0,"t":3})",
        R"({"type":"branch.done","id":9,"round":1,"status":"failed","tokens":0,"t":3})"},
       "[  1.00s] 2 perspectives (model):\n"
       "           1. s-one \xE2\x80\x94 h1\n"
       "           2. s-two \xE2\x80\x94 h2\n"
       "[  1.00s] round 1: 2 lines, budget 64 tokens each\n"
       "[  2.00s] line 1 (s-one) round 1: ok, 7 tokens, entropy 0.250 | first part\n"
       "[  3.00s] line 1 (s-one) round 2: ok, 0 tokens, entropy 0.000 | \n"
       "[  3.00s] line 9 () round 1: failed, 0 tokens, entropy 0.000 | \n"},
      {"a 200-byte line text is cut to 160 bytes",
       {R"({"type":"branch.delta","id":3,"text":")" + std::string(100, 'a') + "\\n" +
            std::string(99, 'b') + "\"}",
        R"({"type":"branch.done","id":3,"round":1,"status":"ok","tokens":50,"entropy_mean":0.5})"},
       "[  0.00s] line 3 () round 1: ok, 50 tokens, entropy 0.500 | " + std::string(100, 'a') +
           " " + std::string(59, 'b') + "\xE2\x80\xA6\n"},
      {"score with checks and rejections, fallback",
       {R"({"type":"score","stage":"final","method":"checks","fallback":true,"latency_s":0.125,"probabilities":{"1":0.7,"2":0.3},"checks":{"1":{"answers":1,"sound":0.5,"specific":0.25,"quality":0.8}},"rejected":[{"id":2,"reason":"weak"}],"t":4})"},
       "[  4.00s] comparison (final, checks, fallback, 0.12s): 1=0.700 2=0.300\n"
       "           checks 1: answers 1.00, sound 0.50, specific 0.25 \xE2\x86\x92 0.80\n"
       "           set aside: line 2 (weak)\n"},
      {"playbook choice, baseline, board, prune, note, collapse",
       {R"({"type":"fork","source":"advisor","seeds":[{"id":2,"strategy":"plain","hypothesis":"h"}]})",
        R"({"type":"playbook.auto","chosen":{"name":"Triage"},"none":0.1,"options":{"a":0.5}})",
        R"({"type":"playbook.auto","chosen":null,"none":0.9})",
        R"({"type":"baseline.done","tokens":21,"alone_s":0.5})",
        R"({"type":"board","tokens":691})", R"({"type":"prune","id":3,"p":0.05})",
        R"({"type":"note","id":2,"text":"found it"})",
        R"({"type":"collapse","winner":2,"clarity":"close"})"},
       "[  0.00s] 1 perspectives (advisor):\n"
       "           2. plain \xE2\x80\x94 h\n"
       "[  0.00s] playbook: Triage (none 0.10) a=0.50\n"
       "[  0.00s] playbook: none (none 0.90)\n"
       "[  0.00s] single-pass answer written beside the lines: 21 tokens (0.50s alone)\n"
       "[  0.00s] notes exchanged (691 tokens read)\n"
       "[  0.00s] line 3 set aside early (p=0.050)\n"
       "[  0.00s] note from line 2: found it\n"
       "[  0.00s] chose line 2 (plain), close\n"},
      {"streamed answer after a line, closed by the next stamp",
       {R"({"type":"propose.done","mode":"deliberate","tokens":12,"t":1})",
        R"({"type":"reflect.delta","text":"Hello"})", R"({"type":"reflect.delta","text":" world"})",
        R"({"type":"warning","message":"late","t":2})", R"({"type":"reflect.done","text":"x"})"},
       "[  1.00s] understood (deliberate, 12 tokens)\n"
       "\nHello world\n"
       "[  2.00s] warning: late\n"},
      {"streamed answer closed by reflect.done",
       {R"({"type":"reflect.delta","text":"A"})", R"({"type":"reflect.done","text":"A"})",
        R"({"type":"stopped","t":5})"},
       "\nA\n\n[  5.00s] stopped\n"},
      {"answer in parts comes whole with reflect.done",
       {R"({"type":"outline","form":"essay","lanes":2,"parts":[{"id":1,"title":"Intro","tokens":80,"contract":"sets up"}]})",
        R"({"type":"reflect.delta","text":"ignored","part":1})",
        R"({"type":"reflect.done","text":"Whole text"})"},
       "[  0.00s] writing in 1 parts (essay), 2 at once:\n"
       "           1. Intro (80 tokens) \xE2\x80\x94 sets up\n"
       "\nWhole text\n\n"},
      {"judge verdict and skips",
       {R"({"type":"judge","verdict":"deliberation","p_deliberation":0.9,"p_single":0.05,"p_tie":0.05,"consistent":true,"latency_s":1.5})",
        R"({"type":"judge","verdict":"tie","consistent":1})",
        R"({"type":"judge","skipped":"no single-pass answer"})", R"({"type":"judge","skipped":7})"},
       "[  0.00s] judge: deliberation (deliberation 0.90, single 0.05, tie 0.05, consistent, 1.50s)\n"
       "[  0.00s] judge: tie (deliberation 0.00, single 0.00, tie 0.00, inconsistent, 0.00s)\n"
       "[  0.00s] judge skipped: no single-pass answer\n"
       "[  0.00s] judge skipped: \n"},
      {"memory suggestions",
       {R"({"type":"memory.suggest","facts":["likes tea","lives in Oslo"],"candidates":5,"checked":false,"probes":[[0.5]]})",
        R"({"type":"memory.suggest","facts":[],"candidates":0,"checked":true})"},
       "[  0.00s] remember? 2 of 5 suggested (unchecked)\n"
       "           - likes tea\n"
       "           - lives in Oslo\n"
       "           probes [[0.5]]\n"
       "[  0.00s] remember? 0 of 0 suggested\n"},
      {"result summary",
       {R"({"type":"result","timings":{"total_s":2,"understand_s":0.1,"explore_s":1,"compare_s":0.2,"converge_s":0.7},"tokens":{"generated_total":99},"engine_stats":{"passes":3},"prefix":{"hit":false},"fanout":null,"t":2})",
        R"({"type":"result"})"},
       "[  2.00s] done in 2.00s (understand 0.10, explore 1.00, compare 0.20, answer 0.70); 99 tokens "
       "generated\n"
       "           engine: {\"passes\":3}\n"
       "           rates:  null\n"
       "           prefix: {\"hit\":false}\n"
       "           fanout: null\n"
       "[  0.00s] done in 0.00s (understand 0.00, explore 0.00, compare 0.00, answer 0.00); 0 tokens "
       "generated\n"
       "           engine: null\n"
       "           rates:  null\n"
       "           prefix: null\n"},
      {"events without a format print nothing",
       {R"({"type":"branch.start","id":1})", R"({"type":"propose.delta","text":"x"})",
        R"({"type":"studio.result"})", R"({"type":3})"},
       ""},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure message, as the check itself is the same source line for
    // the whole table.
    SCOPED_TRACE(row.name);
    const Printed p = print(false, row.events);
    EXPECT_EQ(p.text, row.out);
    // No row holds an `error` event, so the flag must stay false; the row with a warning shows
    // that a warning does not set it.
    EXPECT_FALSE(p.failed);
  }
}

// Sends the same two events through both modes. An error sets `failed` only where the printer
// interprets events; the JSON-lines mode passes it on as text and leaves the flag alone.
TEST(Printer, ErrorSetsFailedOnlyInTranscriptMode) {
  const std::vector<std::string> events = {
      R"({"type":"warning","message":"w","t":0.5})",
      R"({"type":"error","message":"The deliberation failed: x","code":"runtime","t":1})"};
  const Printed transcript = print(false, events);
  EXPECT_TRUE(transcript.failed);
  // The error's `code` does not appear in the transcript: only the stamp and `message` are
  // printed.
  EXPECT_EQ(transcript.text,
            "[  0.50s] warning: w\n[  1.00s] error: The deliberation failed: x\n");

  const Printed lines = print(true, events);
  EXPECT_FALSE(lines.failed);
  // Checks that members keep their order and that numbers keep their short form, 0.5 and 1, with
  // no spaces added and one line feed after each event.
  EXPECT_EQ(lines.text,
            "{\"type\":\"warning\",\"message\":\"w\",\"t\":0.5}\n"
            "{\"type\":\"error\",\"message\":\"The deliberation failed: x\",\"code\":\"runtime\","
            "\"t\":1}\n");
}

// Calls the static `excerpt` directly, without a printer or a stream, so limits other than 160 can
// be tried.
TEST(Printer, Excerpt) {
  struct Row {
    std::string text;
    std::size_t limit;
    std::string out;
  };
  // The rows with 160 and 161 bytes sit on either side of the limit: the first is returned whole,
  // the second loses one byte and gains the ellipsis. In the first row only the line feed turns
  // into a space and the carriage return stays. The last text is two characters of two bytes each,
  // so a limit of 3 keeps the first and half of the second.
  const std::vector<Row> rows = {
      {"a\nb\r\nc", 160, "a b\r c"},
      {std::string(160, 'x'), 160, std::string(160, 'x')},
      {std::string(161, 'x'), 160, std::string(160, 'x') + "\xE2\x80\xA6"},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9\xC3\xE2\x80\xA6"},  // bytes, not characters
  };
  for (const Row& row : rows) {
    // The input text itself serves as the label, since these rows have no name.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Printer::excerpt(row.text, row.limit), row.out);
  }
}

}  // namespace
}  // namespace kelvo
