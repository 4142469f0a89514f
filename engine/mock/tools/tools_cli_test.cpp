// tools_cli_test.cpp: build/bin/kelvo-engine in its tool modes (run, verify,
// doctor): exit statuses and output, then whole mock deliberations recorded
// and verified.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protocol/engine_config.h"
#include "engine/protocol/engine_process_testing.h"
#include "engine/protocol/json/json.h"
#include "engine/mock/tools/tools_testing.h"

namespace kelvo {
namespace {

using testing::args_text;
using testing::EngineProcess;
using testing::Ran;
using testing::run_engine;

// Runs the kelvo-engine program through run_engine and judges its run, verify and doctor modes by
// exit status, standard output and standard error. The last two tests chain the modes: the output
// of `run --mock --json` is saved in the fixture's temporary folder and handed to `verify`, once
// untouched and once with one token changed. Small helpers split output into lines, so that a
// check can name the line it means.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// compare stops at the end of `text`, so a text shorter than `head` is simply unequal and nothing
// is read past its end.
bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
// closed before an engine process is started to read it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// GoogleTest builds a new fixture object for each test, so every test has its own TempDir and
// recordings do not mix.
class ToolsCli : public ::testing::Test {
 protected:
  std::string path(const std::string& name) { return dir_.file(name); }

  testing::TempDir dir_;
};

TEST_F(ToolsCli, ExitStatusAndFirstLine) {
  const std::string usage_head = "usage:";
  const std::string verify_usage =
      "usage: kelvo-engine verify [--model DIR] [--mock] [--catalog catalog.json] [--repeat N] "
      "[--json]";
  const std::string no_result = path("no-result.jsonl");
  // A readable recording with only a meta event gets past the "cannot read" check and reaches the
  // one for a result with a receipt.
  write_file(no_result, "{\"type\":\"meta\"}\n");
  enum Stream { kOut, kErr };
  struct Row {
    std::vector<std::string> args;
    int status;
    Stream stream;
    int line;           // 0: the first line; -1: the last
    std::string text;   // that line holds this
  };
  // The same overlong prompt ends with status 1 in transcript mode but 0 with --json, where the
  // error event itself is the report. --help gives status 2 and the usage text, like an unknown
  // option. The run rows with status 2 cover a missing question, a missing model, bad seeds, stray
  // options and an unknown advisor.
  const std::vector<Row> rows = {
      {{"run"}, 2, kErr, 0, usage_head},
      {{"run", "--mock"}, 2, kErr, 0, usage_head},
      {{"run", "what", "is", "life"}, 2, kErr, 0, usage_head},
      {{"run", "--mock", "--seed", "0x0", "q"}, 2, kErr, 0, usage_head},
      {{"run", "--mock", "--seed", "xyz", "q"}, 2, kErr, 0, usage_head},
      {{"run", "--mock", "--bogus", "q"}, 2, kErr, 0, usage_head},
      {{"run", "--mock", "q", "-"}, 2, kErr, 0, usage_head},
      {{"run", "--help", "--mock", "q"}, 2, kErr, 0, usage_head},
      {{"run", "--model", "/nowhere/m", "q"}, 1, kErr, 0,
       "could not load the model: Missing config.json in the model folder."},
      {{"run", "--mock", "--catalog", "/nowhere.json", "--advisor", "x", "q"}, 2, kErr, -1,
       "no advisor x in /nowhere.json"},
      {{"run", "--mock", "--context", "200", "what", "is", "life"}, 1, kOut, -1,
       "s] error: This message is too long"},  // the prompt does not fit: an `error` event
      {{"run", "--mock", "--json", "--context", "200", "q"}, 0, kOut, -1, "{\"type\":\"error\""},
      {{"verify"}, 2, kErr, 0, verify_usage},
      {{"verify", "--mock", "a.jsonl", "b.jsonl"}, 2, kErr, 0, verify_usage},
      {{"verify", "--mock", "--bogus", "a.jsonl"}, 2, kErr, 0, verify_usage},
      {{"verify", "--mock", "/nowhere/r.jsonl"}, 2, kErr, 0, "cannot read /nowhere/r.jsonl"},
      {{"verify", no_result}, 2, kErr, 0, no_result + " has no result with a receipt"},
      {{"doctor", "--mock", "--model", "/m"}, 0, kOut, 0, "device:      Mock device"},
      {{"doctor", "--mock", "--model", "/m"}, 0, kOut, -1, "kernels:     "},
      {{"doctor"}, 0, kOut, 0, "device:      "},
      {{"doctor", "--model", "/nowhere/m"}, 1, kOut, -1, "plan:        not made: "},
      {{"doctor", "--help"}, 2, kErr, 0, usage_head},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(args_text(row.args));
    const Ran r = run_engine(row.args);
    EXPECT_EQ(r.status, row.status);
    const std::vector<std::string> lines = lines_of(row.stream == kOut ? r.out : r.err);
    // front() and back() are undefined on an empty vector, so a silent engine must stop the test
    // here.
    ASSERT_FALSE(lines.empty());
    const std::string& line = row.line == 0 ? lines.front() : lines.back();
    EXPECT_NE(line.find(row.text), std::string::npos) << line;
    // For the general usage text the whole of standard error must match, so no other message may
    // be mixed in. The verify rows expect a longer text of their own and skip this.
    if (row.text == usage_head) {
      EXPECT_EQ(r.err, std::string(kUsage));
    }
  }
}

TEST_F(ToolsCli, DoctorReportOfThisMachine) {
  // A kernels path that does not exist is reported as missing but does not change the status. The
  // checks below expect a machine that reports a CPU device and no GPU.
  const Ran r = run_engine({"doctor", "--kernels", "/nowhere/kelvo.metallib"});
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(starts_with(lines[0], "device:      ")) << lines[0];
  EXPECT_NE(lines[0].find(" on cpu"), std::string::npos) << lines[0];
  EXPECT_TRUE(starts_with(lines[1], "memory:      ")) << lines[1];
  EXPECT_EQ(lines[1].find("GPU"), std::string::npos) << "this machine has no GPU: " << lines[1];
  EXPECT_EQ(lines[2], "kernels:     /nowhere/kelvo.metallib (missing)");
}

TEST_F(ToolsCli, RunPrintsTheTranscript) {
  const Ran r = run_engine({"run", "--mock", "what", "is", "life"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(starts_with(r.err, "loaded mock in ")) << r.err;
  EXPECT_NE(r.err.find("(context 8192, "), std::string::npos) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_TRUE(starts_with(lines[0], "[")) << lines[0];
  EXPECT_NE(lines[0].find("s] model mock on Mock device"), std::string::npos) << lines[0];
  // The effort and the question are searched for separately, which leaves the text between them in
  // the parentheses open.
  EXPECT_NE(r.out.find("question (balanced, "), std::string::npos);
  EXPECT_NE(r.out.find("): what is life\n"), std::string::npos);
  EXPECT_NE(r.out.find("] done in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n           engine: {"), std::string::npos);
}

TEST_F(ToolsCli, RunJsonLinesEndWithTheResult) {
  const Ran r = run_engine({"run", "--mock", "--json", "--judge", "what", "is", "life"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u);
  std::string last_run_type;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 120));
    json::Value ev;
    ASSERT_TRUE(json::parse(line, ev));
    ASSERT_TRUE(ev.is_object());
    ASSERT_TRUE(ev["type"].is_string());
    // The verdict comes after the run's own events, so judge events are skipped here to find the
    // type that ended the run.
    if (ev["type"].as_string() != "judge") last_run_type = ev["type"].as_string();
  }
  EXPECT_EQ(last_run_type, "result");
  const json::Value judge = json::parse_or_null(lines.back());
  EXPECT_EQ(judge["type"].as_string(), "judge") << "--judge adds the verdict after the run";
  EXPECT_EQ(json::parse_or_null(lines.front())["run"].as_string(), "cli");
}

TEST_F(ToolsCli, SelftestAndJudgeInTheTranscript) {
  const Ran r = run_engine({"run", "--mock", "--selftest", "--judge", "--max-lines", "3", "why"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The leading newline requires an earlier line on standard error, so the self-test report cannot
  // be the first thing printed.
  EXPECT_NE(r.err.find("\nselftest: {\"single_tps\":"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("] single-pass answer written beside the lines: "), std::string::npos);
  EXPECT_NE(r.out.find("] judge"), std::string::npos) << r.out;
}

TEST_F(ToolsCli, RecordingOfAMockRunVerifies) {
  const Ran recorded = run_engine({"run", "--mock", "--json", "what", "is", "life"});
  ASSERT_EQ(recorded.status, 0);
  const std::string rec = path("run.jsonl");
  write_file(rec, recorded.out);
  const std::string out = path("replay.jsonl");

  const Ran text = run_engine({"verify", "--mock", "--out", out, rec});
  EXPECT_EQ(text.status, 0) << text.out << text.err;
  const std::vector<std::string> lines = lines_of(text.out);
  ASSERT_GE(lines.size(), 3u) << text.out;
  EXPECT_TRUE(starts_with(lines[0], "recording: " + rec + " (seed ")) << lines[0];
  EXPECT_TRUE(starts_with(lines[1], "replay 1: identical (")) << lines[1];
  EXPECT_TRUE(starts_with(lines[2], "          streams: ")) << lines[2];
  EXPECT_EQ(lines_of(read_file(out)).size(), lines_of(recorded.out).size());

  const Ran js = run_engine({"verify", "--mock", "--json", "--repeat", "2", rec});
  EXPECT_EQ(js.status, 0);
  ASSERT_EQ(lines_of(js.out).size(), 1u);
  const json::Value report = json::parse_or_null(js.out);
  EXPECT_EQ(report["recording"].as_string(), rec);
  // Ensures that the replay had tokens to compare, so "identical" is not reported for an empty
  // run.
  EXPECT_GT(report["round_tokens"].as_int(0), 0);
  EXPECT_TRUE(report["identical"].as_bool(false));
  ASSERT_EQ(report["replays"].size(), 2u);
  for (const json::Value& replay : report["replays"].items()) {
    EXPECT_TRUE(replay["identical"].as_bool(false));
    EXPECT_EQ(replay["receipt_differences"].dump(), "[]");
    // The two fallbacks differ, 0 against -1, so the check cannot pass when both members are
    // absent.
    EXPECT_EQ(replay["compared"].as_int(0), replay["recorded_events"].as_int(-1));
  }
}

TEST_F(ToolsCli, TamperedRecordingReportsItsFirstDivergence) {
  const Ran recorded = run_engine({"run", "--mock", "--json", "what", "is", "life"});
  ASSERT_EQ(recorded.status, 0);
  // The first token delta of the second line to write one gets another text.
  std::vector<std::string> lines = lines_of(recorded.out);
  int tampered_at = -1;
  std::string stream;
  for (std::size_t i = 0; i < lines.size() && tampered_at < 0; ++i) {
    json::Value ev = json::parse_or_null(lines[i]);
    if (ev["type"].as_string() != "branch.delta" || ev["id"].as_int(0) != 2) continue;
    ev.set("text", "TAMPERED");
    lines[i] = ev.dump();
    tampered_at = static_cast<int>(i);
    stream = "line " + ev["id"].dump();
  }
  ASSERT_GE(tampered_at, 0);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  const std::string rec = path("tampered.jsonl");
  write_file(rec, text);

  const Ran r = run_engine({"verify", "--mock", rec});
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> out = lines_of(r.out);
  ASSERT_GE(out.size(), 5u) << r.out;
  EXPECT_EQ(out[1].substr(0, out[1].find("), after")),
            "replay 1: diverges at event " + std::to_string(tampered_at) +
                " (branch.delta, phase lines, " + stream + " after 0 matching tokens")
      << out[1];
  EXPECT_EQ(out[2], "          recorded: branch.delta: 2|TAMPERED|1");
  EXPECT_TRUE(starts_with(out[3], "          replayed: branch.delta: 2|")) << out[3];
  // The three bytes are the UTF-8 form of the not-equal sign. The literal is split because a hex
  // escape would otherwise take in the following 0 as another digit.
  EXPECT_NE(out[4].find(" " + stream + " \xE2\x89\xA0" "0/"), std::string::npos) << out[4];

  const Ran js = run_engine({"verify", "--mock", "--json", rec});
  EXPECT_EQ(js.status, 1);
  // Held by value, because the parsed report is a temporary that is gone after this statement.
  const json::Value d = json::parse_or_null(js.out)["replays"][0]["divergence"];
  EXPECT_EQ(d["index"].as_int(-2), tampered_at);
  EXPECT_EQ(d["stream"].as_string(), stream);
}

}  // namespace
}  // namespace kelvo
