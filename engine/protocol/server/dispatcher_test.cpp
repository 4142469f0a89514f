// dispatcher_test.cpp: the queued commands over real pipes, driving
// build/bin/kelvo-engine: hello, plan, load, unload, forget, the state table
// and the checks that come before any long command or follow-up runs.
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metal/loading.h"
#include "engine/metal/plan_reference_testing.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/server/engine_factory.h"
#include "engine/protocol/engine_process_testing.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using testing::EngineProcess;
using testing::frame;

// The frame with members whose values vary from run to run (`seconds`, and
// the cost model `rates`) replaced by 0, so that replies compare as text.
std::string steady(const std::string& text) {
  json::Value v = json::parse_or_null(text);
  for (const char* key : {"seconds", "rates"}) {
    // A null stays null: a status reply without a model has "rates":null and one with a model has
    // an object, which becomes 0, so the two remain distinct. Only top-level members are looked
    // at. Replacing a value keeps the member's place, which the text comparison relies on.
    if (v.find(key) != nullptr && !v[key].is_null()) v.set(key, 0);
  }
  return v.dump();
}

// As many frames are read as `expected` lists. A surplus frame would be taken for the first answer
// to the next request and shift the comparisons after it.
struct Exchange {
  std::string request;                 // one frame body
  std::vector<std::string> expected;   // the frames it must bring, in order (steady form)
};

struct DispatchCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<Exchange> exchanges;
  std::vector<std::string> log_lines;  // must appear in the log, in this order
};

// Each case gets its own engine process, so a loaded model carries over from one exchange to the
// next within a case but never into another case. A request is sent only after the frames of the
// one before it have been read.
void run_case(const DispatchCase& c) {
  SCOPED_TRACE(c.name);
  EngineProcess engine(c.args);
  for (const Exchange& x : c.exchanges) {
    SCOPED_TRACE(x.request);
    // A failed ASSERT returns from run_case alone, so the caller goes on with its remaining cases.
    // This works only because the function returns void.
    ASSERT_TRUE(engine.send(x.request));
    for (const std::string& want : x.expected) {
      std::string got;
      ASSERT_TRUE(engine.read_frame(got)) << "waiting for " << want;
      EXPECT_EQ(steady(got), want);
    }
  }
  // Closing the input tells the engine to finish. Its output must then end and its exit status be
  // 0, whatever errors the case provoked. The log is fetched after the wait, when nothing more can
  // be written to it.
  engine.close_input();
  EXPECT_TRUE(engine.read_end());
  EXPECT_EQ(engine.wait(), 0);
  const std::string log = engine.error_text();
  // Each search starts where the last match ended, so the order counts and a text listed twice
  // must occur twice. The entries are fragments, not whole lines: "]: loaded mock in " and "s
  // (context 8192" step over the load time between them.
  std::size_t at = 0;
  for (const std::string& line : c.log_lines) {
    const std::size_t found = log.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << log;
    // After a miss the position stays put, so one missing line does not make the later ones fail
    // as well.
    if (found != std::string::npos) at = found + line.size();
  }
}

// A folder that exists, for requests that need a real `model_dir`.
const std::string& some_dir() {
  // The folder is made on the first call and shared by later calls in this process. Nothing is put
  // into it, which is what makes the engine report a missing config.json. If mkdtemp fails, /tmp
  // takes its place.
  static const std::string dir = [] {
    char name[] = "/tmp/kelvo-model-XXXXXX";
    return std::string(::mkdtemp(name) ? name : "/tmp");
  }();
  return dir;
}

// The record the mock gives when a load names neither id nor sizes: 8192 tokens and 12 sequences.
// The member order has to match the one the dispatcher writes, since frames are compared as text.
const char* kMockModel =
    R"({"id":"mock","arch":"mock","display_name":"Mock model","context_max":8192,)"
    R"("max_sequences":12,"weight_bytes":0,"state_bytes":0,"vocab_size":937})";

std::string model_record(const char* id, int context, int sequences) {
  // Starting from the full record and replacing three members keeps their order. The display name
  // stays "Mock model" whatever the id is.
  json::Value m = json::parse_or_null(kMockModel);
  m.set("id", id);
  m.set("context_max", context);
  m.set("max_sequences", sequences);
  return m.dump();
}

std::string load_done(const std::string& model) {
  // The 0 for seconds is the value steady() puts there. There is no device member because a mock
  // load leaves it out.
  return R"({"type":"load.done","model":)" + model + R"(,"seconds":0})";
}

// With these mock settings a load brings a single progress frame, already at fraction 1, which the
// dispatcher labels "ready".
const char* kProgress = R"({"type":"load.progress","fraction":1,"stage":"ready"})";

std::string error_reply(int id, const char* code, const std::string& message) {
  // The message goes in without JSON escaping, so it must hold no quote, backslash or control
  // character. Backquotes, as in the check messages, are fine.
  return R"({"id":)" + std::to_string(id) + R"(,"ok":false,"error":{"code":")" + code +
         R"(","message":")" + message + R"("}})";
}

std::string ok(int id) { return R"({"id":)" + std::to_string(id) + R"(,"ok":true})"; }

TEST(Dispatcher, HelloPlanLoadUnloadForget) {
  // The request below also sends an app_version, which changes nothing in the reply. The empty
  // backend and vendor and the "unknown" kind are defaults of the device record, not values set
  // for the mock.
  const std::string hello_mock =
      R"({"id":1,"ok":true,"engine":"kelvo-engine","version":"0.3.1","engine_version":"0.1.0",)"
      R"("protocol":1,"features":["advisors","checks","auto_playbooks","judge","learn_after",)"
      R"("retain_prefix","prefill_draft","fanout","clarify","studio"],"device":{"name":"Mock )"
      R"(device","memory_bytes":17179869184,"working_set_bytes":12884901888,"unified_memory":true,)"
      R"("backend":"","vendor":"","kind":"unknown"},"mock":true})";
  // These figures do not depend on the request: the case asks about a folder named /nope, and
  // disp-1.7 gets the same text for an empty model_dir.
  const std::string mock_plan =
      R"({"id":2,"ok":true,"weight_bytes":1073741824,"total_bytes":2147483648,"fits":true,)"
      R"("note":"mock engine","budget_bytes":8589934592,"sequence_bytes":67108864,)"
      R"("drafter_state_bytes":0,"streams_experts":false,"expert_cache_bytes":0,)"
      R"("expert_total_bytes":0})";
  // The id is part of the text, so each exchange that expects this frame has to send id 9.
  const std::string status_empty =
      R"({"id":9,"ok":true,"state":"empty","model":null,"rates":null,"run":null})";
  // Some expectations follow from small details. In 1.2 the log line "loading " ends in a space
  // because the request has no model_id. In 1.3 model b gets exactly the 4096 tokens and 3
  // sequences it asked for, so no warning comes. In 1.4 only the context is cut, 32768 to 16384,
  // so the sequence pair reads 12 and 12. In 1.6 the failed load is first answered with ok, then
  // with load.error, and leaves the state empty.
  const std::vector<DispatchCase> cases = {
      {"disp-1.1 hello and plan with the mock flag",
       {"--mock"},
       {{R"({"cmd":"hello","id":1,"app_version":"9"})", {hello_mock}},
        {R"({"cmd":"plan","id":2,"model_dir":"/nope","context":4096,"max_sequences":2})",
         {mock_plan}}},
       {}},
      {"disp-1.2 load, status, stats, forget, unload",
       {"--mock"},
       {{R"({"cmd":"load","id":3})", {ok(3), kProgress, load_done(kMockModel)}},
        {R"({"cmd":"status","id":4})",
         {R"({"id":4,"ok":true,"state":"ready","model":)" + std::string(kMockModel) +
          R"(,"rates":0,"run":""})"}},
        {R"({"cmd":"forget","id":5})", {ok(5)}},
        {R"({"cmd":"unload","id":6})", {ok(6)}},
        {R"({"cmd":"status","id":9})", {status_empty}},
        {R"({"cmd":"stats","id":7})", {ok(7)}},
        {R"({"cmd":"forget","id":8})", {ok(8)}}},
       {"]: loading \n", "]: loaded mock in ", "s (context 8192, 12 sequences) on the mock (mock)\n",
        "]: unloading mock\n"}},
      {"disp-1.3 a second load drops the first model before it loads",
       {"--mock"},
       {{R"({"cmd":"load","id":1,"model_id":"a"})",
         {ok(1), kProgress, load_done(model_record("a", 8192, 12))}},
        {R"({"cmd":"load","id":2,"model_id":"b","context":4096,"max_sequences":3})",
         {ok(2), kProgress, load_done(model_record("b", 4096, 3))}}},
       {"]: loading a\n", "]: unloading a\n", "]: loading b\n", "]: loaded b in "}},
      {"disp-1.4 context reduced: one warning",
       {"--mock", "--mock-options", R"({"fit_context":16384})"},
       {{R"({"cmd":"load","id":1,"model_id":"q","context":32768,"max_sequences":12})",
         {ok(1), kProgress, load_done(model_record("q", 16384, 12)),
          R"({"type":"warning","message":"Memory is tight for this model on this Mac: a )"
          R"(conversation can hold 16384 tokens instead of 32768.","code":"context_reduced",)"
          R"("requested_context":32768,"actual_context":16384,"requested_sequences":12,)"
          R"("actual_sequences":12})"}}},
       {"]: Memory is tight for this model on this Mac: a conversation can hold 16384 tokens "
        "instead of 32768.\n"}},
      {"disp-1.5 both reduced, request's mock_options merged",
       {"--mock"},
       {{R"({"cmd":"load","id":1,"model_id":"q","context":8192,"max_sequences":12,)"
         R"("mock_options":{"fit_context":2048,"fit_sequences":4}})",
         {ok(1), kProgress, load_done(model_record("q", 2048, 4)),
          R"({"type":"warning","message":"Memory is tight for this model on this Mac: a )"
          R"(conversation can hold 2048 tokens instead of 8192, and 4 sequences fit at once )"
          R"(instead of 12.","code":"context_reduced","requested_context":8192,)"
          R"("actual_context":2048,"requested_sequences":12,"actual_sequences":4})"}}},
       {}},
      {"disp-1.6 without the mock flag: a load and a plan fail for want of a model",
       {},
       {{R"({"cmd":"load","id":1,"model_id":"m","model_dir":")" + some_dir() + R"("})",
         {ok(1), R"({"type":"load.error","message":"Missing config.json in the model folder.",)"
                 R"("code":"load_failed"})"}},
        {R"({"cmd":"status","id":9})", {status_empty}},
        {R"({"cmd":"plan","id":2,"model_dir":")" + some_dir() + R"("})",
         {error_reply(2, "internal", "Missing config.json in the model folder.")}}},
       {"]: loading m\n", "]: load failed: Missing config.json in the model folder.\n"}},
      {"disp-1.7 check_request comes first",
       {"--mock"},
       {{R"({"cmd":"load","id":1,"context":"8192"})",
         {error_reply(1, "bad_request", "`context` must be an integer from 256 to 1048576.")}},
        {R"({"cmd":"plan","id":2,"model_dir":""})", {mock_plan}},
        {R"({"cmd":"frobnicate","id":3})",
         {error_reply(3, "unknown_cmd", "Unknown command: frobnicate")}}},
       {}},
  };
  for (const DispatchCase& c : cases) run_case(c);
}

TEST(Dispatcher, HelloWithoutTheMockFlagReportsThisMachine) {
  EngineProcess engine({});
  ASSERT_TRUE(engine.send(R"({"cmd":"hello","id":1})"));
  std::string text;
  ASSERT_TRUE(engine.read_frame(text));
  const json::Value reply = json::parse_or_null(text);
  EXPECT_EQ(reply["protocol"].as_int(0), 1);
  // The fallback is true, so a reply without the `mock` member fails here too and does not pass
  // for false.
  EXPECT_FALSE(reply["mock"].as_bool(true));
  // The test process queries the device itself and compares the text. Both processes run on the
  // same machine, so the records must agree member by member.
  EXPECT_EQ(reply["device"].dump(), device_json(query_device()).dump());
  EXPECT_EQ(reply["device"]["backend"].as_string(), "cpu");
  // The whole frame is searched, so neither word may turn up in any field, not just in the device
  // record.
  EXPECT_EQ(text.find("Apple"), std::string::npos) << text;
  EXPECT_EQ(text.find("metal"), std::string::npos) << text;
  engine.close_input();
  EXPECT_TRUE(engine.read_end());
  EXPECT_EQ(engine.wait(), 0);
}

// `plan` without the mock flag: the engine's plan of a folder of the real 2B
// shapes (headers only) on this machine, its twelve fields in order, as the
// reference script works it out from the same headers.
TEST(Dispatcher, PlanWithoutTheMockFlagAnswersTheEnginesPlan) {
  // The expected plan comes from a Python script, so without an interpreter the test fails with
  // this message and is not skipped.
  ASSERT_STRNE(KELVO_PYTHON, "") << "no python3 was found when the build was configured";
  fixtures::TempDir dir;
  fixtures::ModelSpec spec = fixtures::qwen35_2b();
  // The folder gets no tokenizer; the plan has to come out without one.
  spec.tokenizer = fixtures::TokenizerKind::kNone;
  fixtures::write_sparse_model_folder(dir.path(), spec);
  // model_id and draft_sequences are sent to the engine but not handed to the reference below, so
  // the test also shows that they leave the plan unchanged.
  const json::Value request = json::parse_or_null(
      R"({"cmd":"plan","id":4,"model_dir":")" + dir.path() +
      R"(","context":300,"max_sequences":3,"min_context":1024,"min_sequences":2,"expert_cache_bytes":-1,)"
      R"("model_id":"not read","draft_sequences":0})");
  json::Value options = json::Value::object();
  // The values are copied from the request itself, so engine and reference cannot drift apart when
  // a size is edited.
  for (const char* key : {"context", "max_sequences", "min_context", "min_sequences", "expert_cache_bytes"}) {
    options.set(key, request[key]);
  }
  const json::Value plan = testing::reference_plan_here(dir.path(), options);
  // Stops early when the reference gave no usable plan, and catches a field added on one side
  // only: twelve is the number plan_fields sets without the mock flag.
  ASSERT_EQ(plan.size(), 12u);
  json::Value want = json::Value::object();
  // id and ok lead the reply, and the plan's fields follow in the reference's order. The
  // comparison is of text, so the order is tested along with the values.
  want.set("id", 4);
  want.set("ok", true);
  for (const json::Member& m : plan.members()) want.set(m.first, m.second);

  fixtures::TempDir broken;
  // A lone opening brace is a config.json that exists but cannot be parsed, unlike the empty
  // folder of disp-1.6, where the file is missing.
  std::ofstream(broken.file("config.json")) << "{";
  std::string parse_error;
  json::Value ignored;
  // The same single character is parsed here only for its error text, so the expected message
  // follows the parser's own wording.
  json::parse("{", ignored, &parse_error);
  // Both plans go to one process. The second fails by an exception that ends as an "internal"
  // reply, and the engine must still finish with status 0.
  run_case({"plan of a model folder",
            {},
            {{request.dump(), {want.dump()}},
             {R"({"cmd":"plan","id":5,"model_dir":")" + broken.path() + R"("})",
              {error_reply(5, "internal", "Unreadable config.json: " + parse_error)}}},
            {}});
  // The request asked for 300 tokens, yet the note speaks of 512 for each of the 3 sequences: the
  // plan does not take the context as given. The note read here is the reference's, which the
  // exchange above has compared with the engine's.
  EXPECT_NE(plan["note"].as_string().find("for 3 sequences of 512 tokens"), std::string::npos);
}

TEST(Dispatcher, CommandsThatNeedAModelOrAKeptRun) {
  // In the raw string \n and \t stay JSON escapes, so the engine decodes a message of white space
  // only. It is a valid string for the request check and is refused later as empty.
  const std::string deliberate_blank = R"({"cmd":"deliberate","id":1,"run":"r-1","message":" \n\t"})";
  // A complete request, so that it gets past the request check and fails for want of a model. Its
  // id is fixed at 5.
  const std::string studio =
      R"({"cmd":"studio","id":5,"run":"s-1","op":"compose","brief":"b",)"
      R"("voices":[{"id":"a","name":"A","instruction":"i"}]})";
  // Each failed check gives the busy flag back: the next long command is
  // never refused as busy.
  const std::vector<Exchange> without_model = {
      {R"({"cmd":"deliberate","id":1,"run":"r-1","message":"hi"})",
       {error_reply(1, "no_model", "No model is loaded.")}},
      {R"({"cmd":"reconverge","id":2,"run":"r-1","line":1})",
       {error_reply(2, "unknown_run", "That deliberation is no longer available to rebuild.")}},
      {R"({"cmd":"think_deeper","id":3,"run":"r-1"})",
       {error_reply(3, "unknown_run", "That deliberation is no longer available to continue.")}},
      {R"({"cmd":"selftest","id":4})", {error_reply(4, "no_model", "No model is loaded.")}},
      {studio, {error_reply(5, "no_model", "No model is loaded.")}},
      {R"({"cmd":"judge","id":6,"run":"r-1"})",
       {error_reply(6, "unknown_run", "That deliberation is no longer available to judge.")}},
      {R"({"cmd":"learn","id":7,"run":"r-1"})",
       {error_reply(7, "unknown_run", "That answer has nothing left to learn from.")}},
      {R"({"cmd":"prefill_draft","id":8,"draft":"Hel"})",
       {error_reply(8, "no_model", "No model is loaded.")}},
      {R"({"cmd":"deliberate","id":9})",
       {error_reply(9, "bad_request", "`run` is required and must be a string.")}},
  };
  // With a model loaded, the blank message gets past the model check and fails on its content. It
  // is sent again at the end to show that the refusals in between left the engine free for a long
  // command.
  const std::vector<Exchange> with_model = {
      {R"({"cmd":"load","id":20})", {ok(20), kProgress, load_done(kMockModel)}},
      {deliberate_blank, {error_reply(1, "bad_request", "The message is empty.")}},
      {R"({"cmd":"reconverge","id":2,"run":"r-1","line":1})",
       {error_reply(2, "unknown_run", "That deliberation is no longer available to rebuild.")}},
      {R"({"cmd":"think_deeper","id":3,"run":"r-1"})",
       {error_reply(3, "unknown_run", "That deliberation is no longer available to continue.")}},
      {R"({"cmd":"judge","id":6,"run":"r-1"})",
       {error_reply(6, "unknown_run", "That deliberation is no longer available to judge.")}},
      {R"({"cmd":"learn","id":7,"run":"r-1"})",
       {error_reply(7, "unknown_run", "That answer has nothing left to learn from.")}},
      {deliberate_blank, {error_reply(1, "bad_request", "The message is empty.")}},
  };
  run_case({"disp-2.1 without a model", {"--mock"}, without_model, {}});
  run_case({"disp-2.2 with a model but no kept run", {"--mock"}, with_model, {}});
}

// A long command that runs and ends (whatever its outcome in this build)
// leaves the server ready, the flag free and the statistics copy in place.
TEST(Dispatcher, SelftestEndsAndFreesTheEngine) {
  EngineProcess engine({"--mock", "--mock-options", R"({"latency_ms":0})"});
  ASSERT_TRUE(engine.send(R"({"cmd":"load","id":1})"));
  std::string text;
  // The three frames are the ok reply, one progress event and load.done; after the loop `text`
  // holds the last of them.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(engine.read_frame(text));
  ASSERT_EQ(json::parse_or_null(text)["type"].as_string(), "load.done");
  ASSERT_TRUE(engine.send(R"({"cmd":"selftest","id":2,"lines":2})"));
  ASSERT_TRUE(engine.read_frame(text));
  EXPECT_EQ(text, ok(2));
  ASSERT_TRUE(engine.read_frame(text));
  const std::string type = json::parse_or_null(text)["type"].as_string();
  // Either ending will do, as the test is about what the run leaves behind and not about its
  // result.
  EXPECT_TRUE(type == "selftest.done" || type == "selftest.error") << text;
  // Sent as soon as the first run's final event has been read, so the busy flag must already be
  // free by then.
  ASSERT_TRUE(engine.send(R"({"cmd":"selftest","id":3,"lines":2})"));
  ASSERT_TRUE(engine.read_frame(text));
  EXPECT_EQ(text, ok(3));  // not "busy"
  // Takes the second run's final event; left unread, it would be mistaken for the stats reply.
  ASSERT_TRUE(engine.read_frame(text));
  ASSERT_TRUE(engine.send(R"({"cmd":"stats","id":4})"));
  ASSERT_TRUE(engine.read_frame(text));
  const json::Value stats = json::parse_or_null(text);
  // An object here means that the server holds a valid copy of the engine's statistics, the one
  // made by the load or a later one.
  EXPECT_TRUE(stats["engine"].is_object()) << text;
  EXPECT_EQ(stats["engine"].members().size(), 10u);
  EXPECT_TRUE(stats["rates"].is_object());
  EXPECT_TRUE(stats["prefix"].is_object());
  engine.close_input();
  EXPECT_TRUE(engine.read_end());
  EXPECT_EQ(engine.wait(), 0);
  // Read only after the process has ended, so that the log is complete.
  const std::string log = engine.error_text();
  EXPECT_NE(log.find("]: selftest started\n"), std::string::npos) << log;
  EXPECT_NE(log.find("]: selftest ended after "), std::string::npos) << log;
}

}  // namespace
}  // namespace kelvo
