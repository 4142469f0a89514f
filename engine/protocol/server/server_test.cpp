// server_test.cpp: serve mode over real pipes.
//
// The "pipe-N.M" cases drive build/bin/kelvo-engine; the in-process cases run
// the reader loop or the writer of a Server on pipes of the test's own.
#include "engine/protocol/server/server.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protocol/engine_process_testing.h"
#include "engine/protocol/frame.h"
#include "engine/protocol/json/json.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo {
namespace {

using testing::EngineProcess;
using testing::frame;
using testing::frame_header;
using testing::Pipe;

// The reply the engine gives a frame that is not a JSON object: the parser's
// own error text after the prefix, or nothing for valid JSON of another kind.
std::string malformed_reply(std::string_view text) {
  // Running the same parser on the same text yields the expected error wording, so the cases need
  // not spell it out and do not break when the parser rephrases a message.
  json::Value ignored;
  std::string error;
  // This mirrors the reader: text that parses but is not an object leaves nothing after the
  // prefix.
  if (json::parse(text, ignored, &error)) error.clear();
  json::Value reply = json::Value::object();
  reply.set("id", nullptr);
  reply.set("ok", false);
  json::Value e = json::Value::object();
  e.set("code", "bad_request");
  e.set("message", "Malformed request: " + error);
  reply.set("error", e);
  return reply.dump();
}

// One write to the engine and the frames it must answer with, in order.
struct Step {
  // These are raw bytes, already framed by the case: several frames in one write, or a frame cut
  // short.
  std::string input;
  std::vector<std::string> replies;
};

struct PipeCase {
  const char* name;
  std::vector<Step> steps;
  // False is for cases where the engine must end by itself while its input is still open, as after
  // shutdown or an over-size header.
  bool close_input;  // end the input after the last step
  int status;        // exit status once the output has ended
};

// Steps run in lockstep: the replies of one are read before the next is written, so a later step
// can rely on the state its predecessor left. Failed assertions in here leave only this function,
// so the remaining cases still run; the trace names the one that failed.
void run_case(const PipeCase& c) {
  SCOPED_TRACE(c.name);
  EngineProcess engine({"--mock"});
  for (const Step& step : c.steps) {
    ASSERT_TRUE(engine.write(step.input));
    for (const std::string& expected : step.replies) {
      std::string got;
      ASSERT_TRUE(engine.read_frame(got)) << "waiting for " << expected;
      // Replies are compared as text, so key order and spacing are part of what is checked.
      EXPECT_EQ(got, expected);
    }
  }
  if (c.close_input) engine.close_input();
  EXPECT_TRUE(engine.read_end());
  EXPECT_EQ(engine.wait(), c.status);
}

// Without the mock flag a load builds the engine on the compute device from a
// real (tiny, generated) Qwen3.5 checkpoint: progress from 0 to 1, the fitted
// sizes in load.done, then stats and unload over the same pipe.
TEST(PipeProtocol, LoadsATinyCheckpointOnTheDevice) {
  fixtures::TempDir dir;
  fixtures::write_model_folder(dir.path(), fixtures::ModelSpec{});
  EngineProcess engine({});
  json::Value load = json::Value::object();
  load.set("cmd", "load");
  load.set("id", 1);
  load.set("model_id", "tiny");
  load.set("model_dir", dir.path());
  load.set("context", 1024);
  load.set("max_sequences", 2);
  ASSERT_TRUE(engine.send(load.dump()));
  std::string got;
  ASSERT_TRUE(engine.read_frame(got));
  EXPECT_EQ(got, R"({"id":1,"ok":true})");
  std::vector<double> fractions;
  json::Value done;
  // The loop ends at load.done, or when no frame can be read. In the latter case `done` stays null
  // and the model checks below fail.
  while (engine.read_frame(got)) {
    const json::Value ev = json::parse_or_null(got);
    const std::string type = ev["type"].as_string("");
    if (type == "load.progress") {
      // An event without a numeric fraction counts as -1, which breaks the start-at-0 or
      // rising-order checks below.
      fractions.push_back(ev["fraction"].as_number(-1));
      // The stage must be "weights" for every fraction below 1 and "ready" once 1 is reached.
      EXPECT_EQ(ev["stage"].as_string(""), fractions.back() < 1 ? "weights" : "ready");
      continue;
    }
    ASSERT_EQ(type, "load.done") << got;
    done = ev;
    break;
  }
  ASSERT_GE(fractions.size(), 4u);  // 0, 0.05, the weights paged in, 1
  EXPECT_EQ(fractions.front(), 0.0);
  // 0.05 has no exact binary form, so it gets a tolerance; 0 and 1 are exact and are compared
  // directly.
  EXPECT_NEAR(fractions[1], 0.05, 1e-6);
  EXPECT_EQ(fractions.back(), 1.0);
  // is_sorted alone would accept repeated values. Together with adjacent_find, which looks for
  // equal neighbours, the two checks demand that each fraction is larger than the one before it.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_EQ(std::adjacent_find(fractions.begin(), fractions.end()), fractions.end());  // strictly
  const json::Value& model = done["model"];
  EXPECT_EQ(model["id"].as_string(""), "tiny");
  EXPECT_EQ(model["arch"].as_string(""), "qwen3_5");
  // The context of 1024 and the two sequences asked for in the request must come back unchanged,
  // so the fitting step may not shrink them for so small a model.
  EXPECT_EQ(model["context_max"].as_int(0), 1024);
  EXPECT_EQ(model["max_sequences"].as_int(0), 2);
  EXPECT_EQ(model["vocab_size"].as_int(0), 320);
  EXPECT_GT(model["weight_bytes"].as_int(0), 0);
  EXPECT_GT(model["state_bytes"].as_int(0), 0);
  EXPECT_EQ(done["device"]["backend"].as_string(""), "cpu");

  ASSERT_TRUE(engine.send(R"({"cmd":"stats","id":2})"));
  ASSERT_TRUE(engine.read_frame(got));
  const json::Value stats = json::parse_or_null(got);
  EXPECT_EQ(stats["id"].as_int(0), 2);
  EXPECT_TRUE(stats["ok"].as_bool(false)) << got;
  // The default of -1 separates an absent "engine" section from a real count of zero: loading
  // alone must not run a pass.
  EXPECT_EQ(stats["engine"]["passes"].as_int(-1), 0) << got;
  ASSERT_TRUE(engine.send(R"({"cmd":"unload","id":3})"));
  ASSERT_TRUE(engine.read_frame(got)) << engine.error_text();
  EXPECT_EQ(json::parse_or_null(got)["ok"].as_bool(false), true) << got << engine.error_text();
  engine.close_input();
  EXPECT_TRUE(engine.read_end());
  EXPECT_EQ(engine.wait(), 0);
}

// Most cases here pin down what the reader answers by itself; the 4.x cases pass through the queue
// and the dispatcher. All use the mock engine and load no model.
TEST(PipeProtocol, ReaderAnswersAndMalformedFrames) {
  // Appended to another frame, this ping works as a probe: a pong shows that the reader went on,
  // as in 2.1, and silence shows that it stopped, as in 1.7 and 3.1.
  const std::string ping = frame(R"({"cmd":"ping","id":1})");
  const std::string pong = R"({"id":1,"ok":true})";
  // In 3.1 the header declares 67108865 bytes, one over 64 MiB (64 * 1048576 = 67108864). In 3.2
  // and 3.3 it declares 21, the length of the ping body, but input ends inside the header or the
  // body; that counts as a normal end of input, with no error reply and status 0. In 4.1 a numeric
  // cmd reads as an empty name, hence the empty text after "Unknown command: ".
  const std::vector<PipeCase> cases = {
      {"pipe-1.1 ping", {{ping, {pong}}}, true, 0},
      {"pipe-1.2 request without id", {{frame(R"({"cmd":"ping"})"), {R"({"id":null,"ok":true})"}}},
       true, 0},
      {"pipe-1.3 id copied as it came",
       {{frame(R"({"id":{"k":[1,"two",null]},"cmd":"ping"})"),
         {R"({"id":{"k":[1,"two",null]},"ok":true})"}}},
       true, 0},
      {"pipe-1.4 status without a model",
       {{frame(R"({"cmd":"status","id":4})"),
         {R"({"id":4,"ok":true,"state":"empty","model":null,"rates":null,"run":null})"}}},
       true, 0},
      {"pipe-1.5 stats before any model: no engine, rates or prefix",
       {{frame(R"({"cmd":"stats","id":5})"), {R"({"id":5,"ok":true})"}}}, true, 0},
      {"pipe-1.6 stop and answer_now without a model",
       {{frame(R"({"cmd":"stop","id":6,"run":"r-1"})") + frame(R"({"cmd":"stop","id":7})") +
             frame(R"({"cmd":"answer_now","id":8,"run":5})"),
         {R"({"id":6,"ok":true})", R"({"id":7,"ok":true})", R"({"id":8,"ok":true})"}}},
       true, 0},
      {"pipe-1.7 shutdown ends the engine with the input still open",
       {{frame(R"({"cmd":"shutdown","id":9})") + ping, {R"({"id":9,"ok":true})"}}}, false, 0},
      {"pipe-1.8 invalid UTF-8 in a string comes back as U+FFFD",
       {{frame("{\"cmd\":\"ping\",\"id\":\"a\xff" "b\"}"),
         {"{\"id\":\"a\xef\xbf\xbd" "b\",\"ok\":true}"}}},
       true, 0},
      {"pipe-2.1 invalid JSON, then the reader goes on",
       {{frame(R"({"cmd":)") + ping, {malformed_reply(R"({"cmd":)"), pong}}}, true, 0},
      {"pipe-2.2 valid JSON that is not an object",
       {{frame("[1,2]") + frame(R"("ping")"),
         {malformed_reply("[1,2]"), malformed_reply(R"("ping")")}}},
       true, 0},
      {"pipe-2.3 zero-length frame", {{frame(""), {malformed_reply("")}}}, true, 0},
      {"pipe-3.1 header over the limit: bad_request, rest never read, status 3",
       {{frame_header(67108865) + ping + ping,
         {R"({"id":null,"ok":false,"error":{"code":"bad_request","message":"A frame was over )"
          R"(the size limit, so the engine cannot read further and exits."}})"}}},
       false, 3},
      {"pipe-3.2 input ends after 2 header bytes",
       {{ping + frame_header(21).substr(0, 2), {pong}}}, true, 0},
      {"pipe-3.3 input ends in the middle of a body",
       {{ping + frame_header(21) + R"({"cmd":)", {pong}}}, true, 0},
      {"pipe-4.1 unknown queued commands get unknown_cmd, in order",
       {{frame(R"({"cmd":"frobnicate","id":1})") + frame(R"({"id":2})") +
             frame(R"({"cmd":5,"id":3})"),
         {R"({"id":1,"ok":false,"error":{"code":"unknown_cmd","message":"Unknown command: frobnicate"}})",
          R"({"id":2,"ok":false,"error":{"code":"unknown_cmd","message":"Unknown command: "}})",
          R"({"id":3,"ok":false,"error":{"code":"unknown_cmd","message":"Unknown command: "}})"}}},
       true, 0},
      {"pipe-4.2 a long command refused by its checks gives the busy flag back",
       {{frame(R"({"cmd":"deliberate","id":1})"),
         {R"({"id":1,"ok":false,"error":{"code":"bad_request","message":"`run` is required and )"
          R"(must be a string."}})"}},
        {frame(R"({"cmd":"studio","id":2})"),
         {R"({"id":2,"ok":false,"error":{"code":"bad_request","message":"`run` is required and )"
          R"(must be a string."}})"}}},
       true, 0},
  };
  // Case 4.2 depends on its two steps: studio is sent only after the refusal of deliberate was
  // read. Had the refusal kept the busy flag, studio would get "busy" instead of its own complaint
  // about `run`.
  for (const PipeCase& c : cases) run_case(c);
}

// Reads frames until the output ends; returns the ids in arrival order.
std::vector<std::int64_t> ids_until_end(EngineProcess& engine) {
  std::vector<std::int64_t> ids;
  std::string text;
  while (engine.read_frame(text)) ids.push_back(json::parse_or_null(text)["id"].as_int(-1));
  return ids;
}

// Both ways of ending place the marker behind the requests already queued, so the three commands
// must be answered in order before the engine exits.
TEST(PipeProtocol, QueuedRequestsRunBeforeTheEnd) {
  struct Row {
    const char* name;
    bool shutdown;  // else the input is closed
  };
  for (const Row& row : {Row{"pipe-4.3 shutdown", true}, Row{"pipe-4.4 end of input", false}}) {
    SCOPED_TRACE(row.name);
    EngineProcess engine({"--mock"});
    // The commands go out in a single write together with the shutdown, if there is one, so the
    // reader may meet the end while the main thread still has work queued.
    std::string input = frame(R"({"cmd":"frobnicate","id":1})") +
                        frame(R"({"cmd":"frobnicate","id":2})") +
                        frame(R"({"cmd":"frobnicate","id":3})");
    if (row.shutdown) input += frame(R"({"cmd":"shutdown","id":4})");
    ASSERT_TRUE(engine.write(input));
    if (!row.shutdown) engine.close_input();
    const std::vector<std::int64_t> ids = ids_until_end(engine);
    // The shutdown reply comes from the reader and may overtake the others.
    std::vector<std::int64_t> queued;
    for (std::int64_t id : ids) {
      if (id != 4) queued.push_back(id);
    }
    EXPECT_EQ(queued, (std::vector<std::int64_t>{1, 2, 3}));
    // `queued` was just checked to hold three ids, so a total of 4 means exactly one shutdown
    // reply, and 3 means nothing extra was sent.
    EXPECT_EQ(ids.size(), row.shutdown ? 4u : 3u);
    EXPECT_EQ(engine.wait(), 0);
  }
}

TEST(PipeProtocol, FrameOfExactlyTheLimitIsRead) {
  // pipe-3.4: a 64 MiB ping, padded with a string member.
  const std::string head = R"({"cmd":"ping","id":7,"pad":")";
  std::string body = head;
  // The 2 leaves room for the closing quote and brace. The head is 28 bytes long, so the padding
  // is 67108864 - 28 - 2 = 67108834 characters.
  body.append(worker::kMaxFrameBytes - head.size() - 2, 'x');
  body += "\"}";
  // This guards the arithmetic above: a body one byte short would pass without testing the limit,
  // and one byte longer would be refused.
  ASSERT_EQ(body.size(), worker::kMaxFrameBytes);
  EngineProcess engine({"--mock"});
  ASSERT_TRUE(engine.send(body));
  // The large buffer is released before the wait for the reply.
  body = std::string();
  std::string reply;
  ASSERT_TRUE(engine.read_frame(reply));
  EXPECT_EQ(reply, R"({"id":7,"ok":true})");
  engine.close_input();
  EXPECT_TRUE(engine.read_end());
  EXPECT_EQ(engine.wait(), 0);
}

// The input is left open in every row, so the engine can end only because its output failed, not
// because it saw the end of input.
TEST(PipeProtocol, EndsWhenStandardOutputIsGone) {
  struct Row {
    const char* name;
    std::string input;  // written after the output was closed; input stays open
  };
  // Row 5.1 needs the failed write on the reader thread to wake the sleeping main loop. In 5.2 and
  // 5.3 the reader waits for bytes that do not come: 2 bytes of a header, or 6 of the 100 body
  // bytes declared. It must notice `stopping` there, or the join in run() would hang.
  const std::vector<Row> rows = {
      {"pipe-5.1 a reader reply fails while the main thread is idle",
       frame(R"({"cmd":"ping","id":1})")},
      {"pipe-5.2 a queued reply fails while the reader is inside a frame",
       frame(R"({"cmd":"frobnicate","id":1})") + frame_header(100).substr(0, 2)},
      {"pipe-5.3 as 5.2, stuck in the body",
       frame(R"({"cmd":"frobnicate","id":1})") + frame_header(100) + "{\"cmd\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EngineProcess engine({"--mock"});
    // The output is closed before anything is sent, so the very first reply is the write that
    // fails.
    engine.close_output();
    ASSERT_TRUE(engine.write(row.input));
    // A lost output does not change exit_code, so the status stays at its initial 0.
    EXPECT_EQ(engine.wait(), 0);
    const std::string log = engine.error_text();
    // The main loop logs this line on both of its ways out, from the wait or after a request, so
    // the check holds whichever thread's write failed first.
    EXPECT_NE(log.find("]: stdout is gone\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]: exiting (code 0)\n"), std::string::npos) << log;
  }
}

// ---- in process ----------------------------------------------------------

TEST(ServerReader, BusyFlagGenerationAndDraftStamp) {
  // The reader loop runs on the test's own thread with no main loop, so what it queued and the
  // flags it set stay in place to be inspected.
  Pipe in, out;
  Server server(EngineConfig{}, in.fd[0], out.fd[1]);
  const std::string input = frame(R"({"cmd":"deliberate","id":1})") +
                            frame(R"({"cmd":"studio","id":2})") +
                            frame(R"({"cmd":"prefill_draft","id":3,"draft":"Hel"})") +
                            frame(R"({"cmd":"frobnicate","id":4})");
  in.write(input);
  // The input is complete and closed before the loop starts, so read_loop returns at the end of
  // input and cannot block.
  in.close_write();
  server.read_loop();  // no main loop: nothing gives the flag back

  // Only the refused studio command is answered here. The other three wait in the queue for a main
  // thread that does not exist in this test.
  EXPECT_EQ(out.frames(),
            (std::vector<std::string>{
                R"({"id":2,"ok":false,"error":{"code":"busy","message":"Another deliberation, )"
                R"(studio run or self-test is running. Wait for it to finish, or stop it."}})"}));
  EXPECT_TRUE(server.busy);
  // Three queued commands and the end of input.
  EXPECT_EQ(server.generation, 4);
  std::vector<std::string> queued;
  // Reading the queue without its mutex is fine because no second thread was started.
  for (const json::Value& v : server.queue) queued.push_back(v.dump());
  // The prefill's draft_gen is 2 because it was the second command accepted, and "null" at the end
  // is the marker from end_input.
  EXPECT_EQ(queued, (std::vector<std::string>{
                        R"({"cmd":"deliberate","id":1})",
                        R"({"cmd":"prefill_draft","id":3,"draft":"Hel","draft_gen":2})",
                        R"({"cmd":"frobnicate","id":4})",
                        "null",
                    }));
}

TEST(ServerReader, LongCommandsAreExactlyFive) {
  for (const char* cmd : {"deliberate", "reconverge", "think_deeper", "selftest", "studio"}) {
    EXPECT_TRUE(is_long_command(cmd)) << cmd;
  }
  // The comparison is exact, so another case or a trailing space does not match. The judge and
  // learn follow-ups do not count as long commands either, although they too put the server in the
  // busy state.
  for (const char* cmd : {"", "judge", "learn", "prefill_draft", "load", "Deliberate", "studio "}) {
    EXPECT_FALSE(is_long_command(cmd)) << cmd;
  }
}

TEST(ServerSend, MessageOverTheFrameLimit) {
  const std::string big(worker::kMaxFrameBytes, 'x');  // with quotes, over the limit
  struct Row {
    const char* name;
    json::Value message;
    // An empty list means that nothing at all may reach the pipe.
    std::vector<std::string> written;
  };
  json::Value reply = json::Value::object();
  reply.set("id", 12);
  reply.set("ok", true);
  reply.set("text", big);
  json::Value result = Server::event("result");
  result.set("t", 1.5);
  result.set("run", "r-3");
  result.set("answer", big);
  json::Value studio = Server::event("studio.result");
  studio.set("run", "s-1");
  studio.set("text", big);
  json::Value delta = Server::event("branch.delta");
  delta.set("run", "r-3");
  delta.set("text", big);
  const std::vector<Row> rows = {
      {"a reply becomes a too_large error reply", reply,
       {R"({"id":12,"ok":false,"error":{"code":"too_large","message":"The reply was too large )"
        R"(to send (over the frame size limit)."}})"}},
      {"a terminal event becomes an error event of its run", result,
       {R"({"type":"error","run":"r-3","message":"The run's last event was too large to send )"
        R"((over the frame size limit).","code":"too_large"})"}},
      {"studio.result is terminal too", studio,
       {R"({"type":"error","run":"s-1","message":"The run's last event was too large to send )"
        R"((over the frame size limit).","code":"too_large"})"}},
      {"another event is dropped", delta, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pipe out;
    // send() does not touch the input, so an invalid descriptor is enough here.
    Server server(EngineConfig{}, -1, out.fd[1]);
    server.send(row.message);
    EXPECT_EQ(out.frames(), row.written);
    // Dropping a message for its size is not a failed write, and the server must go on serving.
    EXPECT_FALSE(server.stdout_gone);
  }
}

TEST(ServerSend, FailedWriteMarksStdoutGone) {
  ::signal(SIGPIPE, SIG_IGN);  // as the engine does: the write fails with EPIPE
  Pipe out;
  // With no read end left, a write to the pipe fails at once instead of filling its buffer.
  out.close_read();
  Server server(EngineConfig{}, -1, out.fd[1]);
  // The event is far below the frame limit, so the write itself is attempted and the size check
  // plays no part. No main loop is waiting, so the wake-up that follows has no effect.
  server.send(Server::event("warning"));
  EXPECT_TRUE(server.stdout_gone);
}

}  // namespace
}  // namespace kelvo
