// verify_test.cpp: settings restored from a receipt, receipt differences, and
// the verify command up to its first replay, driven in-process with a fake
// engine factory.
#include "engine/mock/tools/verify.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mock/kelvo_script.h"
#include "engine/mock/tools/tools_testing.h"
#include "engine/protocol/request_decode.h"

namespace kelvo::worker {
namespace {

// Keys holding the right JSON kind must change their member, and keys holding another kind must
// leave it as it was. The untouched members are compared with a second, default-built Options
// instead of literals, so the test need not know what the defaults are.
TEST(VerifySettings, RestoredByKind) {
  runtime::Options o;
  apply_settings(o, json::parse_or_null(R"({
      "line_speculation": false, "spec_sizing": 1, "budget_scale": 0.5, "lookup": true,
      "early_stop": "yes", "prune_ratio": 0.25, "lambda_h": null, "board_peers": 4294967298,
      "support_tokens": 100.9, "answer_ceiling": 900, "playbook_menu": "3",
      "fanout_max_repairs": -1, "fanout_seam_floor": 0.75, "effort": "deep",
      "fact_checks": false, "clarify_tokens": 5})"));
  const runtime::Options d;
  EXPECT_FALSE(o.line_speculation);
  EXPECT_EQ(o.spec_sizing, d.spec_sizing) << "a number is not a boolean";
  EXPECT_DOUBLE_EQ(o.budget_scale, 0.5);
  EXPECT_TRUE(o.lookup);
  EXPECT_EQ(o.early_stop, d.early_stop);
  EXPECT_DOUBLE_EQ(o.prune_ratio, 0.25);
  EXPECT_DOUBLE_EQ(o.lambda_h, d.lambda_h);
  EXPECT_EQ(o.board_peers, 2) << "low 32 bits of 2^32 + 2";
  // The fraction is cut off, not rounded: 100.9 gives 100, where rounding would give 101.
  EXPECT_EQ(o.support_tokens, 100);
  EXPECT_EQ(o.answer_ceiling, 900);
  // The text "3" is not read as a number, so the member keeps its default.
  EXPECT_EQ(o.playbook_menu, d.playbook_menu);
  EXPECT_EQ(o.fanout_max_repairs, -1);
  EXPECT_DOUBLE_EQ(o.fanout_seam_floor, 0.75);
  EXPECT_EQ(o.fact_checks, d.fact_checks) << "not restored";
  EXPECT_EQ(o.clarify_tokens, d.clarify_tokens) << "not restored";

  // A recorded 0 is a value like others and not a sign of absence. Starting from 77 shows that it
  // really overwrites the member, which a fresh Options might hide if its default were also 0.
  runtime::Options zero;
  zero.answer_ceiling = 77;
  apply_settings(zero, json::parse_or_null(R"({"answer_ceiling":0})"));
  EXPECT_EQ(zero.answer_ceiling, 0);
}

// Each row gives two receipts as JSON text and the exact lines expected. The vectors are compared
// element by element, so the order of the lines is checked as well as their words.
TEST(VerifyReceipt, Differences) {
  struct Row {
    const char* name;
    std::string recorded, replayed;
    std::vector<std::string> lines;
  };
  // A receipt compared with itself must give no lines at all, whatever mix of objects, numbers,
  // booleans and strings it holds.
  const std::string base =
      R"({"engine":{"version":"0.3.1","backend":"mock"},"device":"Mock device","model":{"id":"m","context_max":4096},"seed":"00000000000000ff","settings":{"effort":"balanced","round_tokens_fixed":true,"answer_ceiling":0}})";
  // Absence is not treated alike everywhere. A recorded backend, device or setting missing from
  // the replay is reported as "now null", but a replayed engine_version the recording lacks gives
  // no line, and neither does the replay's additional setting "extra". With duplicate keys the
  // last one counts: answer_ceiling 0 then 3 equals the replayed 3 and is silent, while lookup
  // true then false differs from true.
  const std::vector<Row> rows = {
      {"the same receipt", base, base, {}},
      {"another backend and device",
       R"({"engine":{"version":"0.3.1","backend":"metal","metal_compiler":"c"},"device":"M2"})",
       R"({"engine":{"version":"0.3.1","backend":"mock"},"device":"Mock device"})",
       {"engine backend: recorded metal, now mock", "Metal compiler: recorded c, now null",
        "device: recorded M2, now Mock device"}},
      {"engine version only when recorded", R"({"engine":{"version":"1"}})",
       R"({"engine":{"version":"1","engine_version":"0.1.0"}})", {}},
      {"engine version recorded", R"({"engine":{"engine_version":"0.0.9"}})",
       R"({"engine":{"engine_version":"0.1.0"}})",
       {"engine version: recorded 0.0.9, now 0.1.0"}},
      {"objects and numbers as compact JSON",
       R"({"model":{"files":{"config.json":"aa"},"context_max":4096},"sampling":[{"t":1}],"prompt":{"tokens":9}})",
       R"({"model":{"files":{"config.json":"bb"},"context_max":2048},"sampling":[{"t":1}],"prompt":{"tokens":9}})",
       {"model files: recorded {\"config.json\":\"aa\"}, now {\"config.json\":\"bb\"}",
        "context: recorded 4096, now 2048"}},
      {"settings in recorded order, round_tokens_fixed left out",
       R"({"settings":{"round_tokens_fixed":true,"effort":"deep","answer_ceiling":0,"lookup":false}})",
       R"({"settings":{"round_tokens_fixed":false,"effort":"quick","answer_ceiling":0,"extra":1}})",
       {"setting effort: recorded deep, now quick", "setting lookup: recorded false, now null"}},
      {"of duplicate settings the last counts",
       R"({"settings":{"answer_ceiling":0,"lookup":true,"answer_ceiling":3,"lookup":false}})",
       R"({"settings":{"answer_ceiling":3,"lookup":true}})",
       {"setting lookup: recorded false, now true"}},
      {"no replayed receipt", R"({"seed":"0a","model":{"id":"m"}})", "null",
       {"model id: recorded m, now null", "seed: recorded 0a, now null"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The replayed text "null" parses to a null value, so the row without a replayed receipt takes
    // the same path as the others and its recorded model id and seed are reported against null.
    EXPECT_EQ(receipt_differences(json::parse_or_null(row.recorded),
                                  json::parse_or_null(row.replayed)),
              row.lines);
  }
}

TEST(VerifyRecording, ReadIntoParts) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t events;
    std::vector<std::int32_t> budgets;
    std::int32_t round_tokens;
    std::size_t result;
  };
  // In the budgets row, 4294967298 is 2^32 + 2 and is kept as 2, so the list is 0, 2, 7 and
  // round_tokens is 2, the first that is not 0. The 9 comes after the first result at index 3 and
  // is left out, yet its event still counts among the 6. In the last row the text "5" reads as 0,
  // and result equals the event count, 1, which means none was found.
  const std::vector<Row> rows = {
      {"empty", "", 0, {}, 0, 0},
      {"skipped lines",
       "\n\r\nnot json\n[1]\n\"s\"\n{\"type\":\"meta\"}\r\n{\"type\":\"result\"}", 2, {}, 0,
       1},
      {"budgets before the first result, the first not 0 kept",
       "{\"type\":\"round.start\",\"budget_tokens\":0}\n"
       "{\"type\":\"round.start\",\"budget_tokens\":4294967298}\n"
       "{\"type\":\"round.start\",\"budget_tokens\":7}\n"
       "{\"type\":\"result\"}\n{\"type\":\"round.start\",\"budget_tokens\":9}\n"
       "{\"type\":\"result\"}\n",
       6, {0, 2, 7}, 2, 3},
      {"no result", "{\"type\":\"round.start\",\"budget_tokens\":\"5\"}", 1, {0}, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Recording rec = read_recording(row.text);
    EXPECT_EQ(rec.events.size(), row.events);
    EXPECT_EQ(rec.budgets, row.budgets);
    EXPECT_EQ(rec.round_tokens, row.round_tokens);
    EXPECT_EQ(rec.result, row.result);
  }
}

TEST(VerifyModelFolder, PlainNames) {
  struct Row {
    std::string name;
    bool plain;
  };
  // Only the exact names "." and ".." are refused, so "..x" is plain. The NUL case needs the
  // explicit length 3: built from the bare literal, the string would end at the NUL and become the
  // plain name "a".
  const std::vector<Row> rows = {
      {"qwen3.5-4b", true}, {"a b", true},   {"..x", true},      {"", false},
      {".", false},         {"..", false},   {"../evil", false}, {"a/b", false},
      {"/abs", false},      {"a\\b", false}, {std::string("a\0b", 3), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(plain_folder_name(row.name), row.plain);
  }
}

// Environment variables set for one test and restored afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable, which differs from setting it to an empty string. May be
  // called repeatedly, even for the same name.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    // The old value is copied into a string before the change, because the pointer from getenv may
    // no longer be valid once setenv or unsetenv has run. An empty optional records that the
    // variable was not set.
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Undone last to first, so that a name set twice ends with its original value. If HOME was A
    // and was set to B and then C, the saved values are A and B; going backwards restores B, then
    // A.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// What a command writes to standard output and standard error.
struct Captured {
  int status = 0;
  std::string out, err;
};

// Runs `body` with descriptors 1 and 2 pointing at temporary files, then puts the real ones back
// and reads the files. Working on descriptors catches output whichever library wrote it.
template <typename F>
Captured capture(F body) {
  // Text still buffered from before the call must go to the real outputs now, or it would be
  // flushed into the temporary files and counted as the command's.
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* files[2] = {std::tmpfile(), std::tmpfile()};
  // Duplicates of the real outputs, kept so that they can be put back after the call.
  const int saved[2] = {::dup(1), ::dup(2)};
  ::dup2(::fileno(files[0]), 1);
  ::dup2(::fileno(files[1]), 2);
  Captured c;
  c.status = body();
  // Must happen while 1 and 2 still point at the temporary files. After the switch back, the rest
  // of the command's text would go to the real output and be absent from the result.
  std::fflush(stdout);
  std::fflush(stderr);
  std::string* texts[2] = {&c.out, &c.err};
  for (int i = 0; i < 2; ++i) {
    ::dup2(saved[i], i + 1);
    ::close(saved[i]);
    // The redirected descriptor shares its file offset with this stream, so the offset stands
    // after the last byte written. Without the rewind the read would find nothing.
    std::rewind(files[i]);
    char buf[4096];
    // Appends by count, so NUL bytes in the output are kept, and stops at the first read that
    // returns 0.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, files[i])) > 0;) texts[i]->append(buf, n);
    std::fclose(files[i]);
  }
  return c;
}

// Supplies the two inputs of cmd_verify: a recording file on disk and an environment with a fake
// engine factory. Tests learn how far the command got from `load_`, which the factory fills before
// it does anything else.
class VerifyCommand : public ::testing::Test {
 protected:
  // A recording whose result carries `receipt` (raw JSON; empty: no result).
  std::string recording(const std::string& receipt) {
    // The counter gives each recording its own file, so several can exist side by side in one test
    // and their paths differ in the expected messages.
    const std::string path = dir_.file("r" + std::to_string(++recordings_) + ".jsonl");
    std::ofstream f(path, std::ios::binary);
    // Puts lines that must be skipped between the real events: a lone carriage return, text that
    // is not JSON, and an array. The kept events are the meta line and two round starts, with
    // budgets 0 and 96.
    f << R"({"type":"meta","model":"m"})" << "\n\r\nnot json\n[1]\n"
      << R"({"type":"round.start","round":1,"budget_tokens":0})" << "\n"
      << R"({"type":"round.start","round":2,"budget_tokens":96})" << "\n";
    // The receipt is pasted in as raw JSON, so "null" writes a result whose receipt is null, while
    // an empty string writes no result line. Both cases are tested.
    if (!receipt.empty()) f << R"({"type":"result","answer":"a","receipt":)" << receipt << "}\n";
    return path;
  }

  // An environment whose factory records the load description and then
  // refuses (`engine` false) or builds the mock engine.
  VerifyEnv env(bool mock, bool engine) {
    VerifyEnv e;
    e.mock = mock;
    // Captures the fixture by pointer, so the environment must not outlive the test.
    e.engine_factory = [this, engine](const json::Value& load) -> std::unique_ptr<Engine> {
      // Stored before the refusal below, so a test can inspect the load description even when no
      // engine is built.
      load_ = load;
      if (!engine) throw std::runtime_error("No model folder was given.");
      return make_kelvo_mock_engine("{}");
    };
    e.request_factory = [](const json::Value& r) { return request_from(r); };
    return e;
  }

  testing::TempDir dir_;
  int recordings_ = 0;
  // Empty means that the factory was not called since the last reset. Loops reset it for each row
  // so an earlier load cannot be mistaken for the current one.
  std::optional<json::Value> load_;  // the last load description
};

TEST_F(VerifyCommand, ArgumentsAndInputErrors) {
  const std::string usage =
      "usage: kelvo-engine verify [--model DIR] [--mock] [--catalog catalog.json] [--repeat N] "
      "[--json]\n                           [--out FILE] RECORDING.jsonl\n";
  const std::string good = recording(R"({"request":{"message":"q"},"seed":"ff"})");
  const std::string none = recording("");
  // The request here is a string instead of an object, and the command must answer as if there
  // were no receipt.
  const std::string no_request = recording(R"({"request":"q","seed":"ff"})");
  const std::string no_receipt = recording("null");
  const std::string receipt_message =
      " has no result with a receipt (recorded before receipts, or the run did not finish)\n";
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{}, usage},
      {{good, good}, usage},
      {{"--bogus", good}, usage},
      {{"-", good}, usage},
      {{"--json"}, usage},
      {{"--repeat"}, usage},
      {{"", good}, usage},
      {{dir_.path + "/missing.jsonl"}, "cannot read " + dir_.path + "/missing.jsonl\n"},
      {{none}, none + receipt_message},
      {{no_request}, no_request + receipt_message},
      {{"--json", no_receipt}, no_receipt + receipt_message},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::args_text(row.args));
    load_.reset();
    // The mock flag is on but the factory refuses, so a row that wrongly got as far as loading
    // would fail on both the message and `load_`.
    const VerifyEnv e = env(true, false);
    const Captured c = capture([&] { return cmd_verify(e, row.args); });
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(c.err, row.err);
    EXPECT_EQ(c.out, "");
    EXPECT_FALSE(load_.has_value()) << "no model is loaded before the input is known good";
  }
}

TEST_F(VerifyCommand, ModelFolderOfTheRecording) {
  struct Row {
    const char* name;
    std::string model;        // the receipt's `model` object
    std::vector<std::string> extra_args;
    bool mock;
    const char* support;      // KELVO_SUPPORT
    const char* xdg;          // XDG_DATA_HOME
    const char* home;         // HOME
    // An empty string and "-" differ: empty means the factory is called with no folder, "-" that
    // the command stops before calling it.
    std::string model_dir;    // loaded; "-" when nothing may be loaded
    std::string err;
  };
  const std::string refused =
      "which is not a folder name; give the model folder with --model\n";
  // The "--model wins" row records a name that is refused when used alone, which shows that the
  // check applies only when the recorded name is needed. A relative XDG_DATA_HOME is passed over
  // in favour of HOME, and a folder that is not a string, such as 7, counts as no name.
  const std::vector<Row> rows = {
      {"folder in the support folder", R"({"folder":"qwen","id":"q","context_max":4096,"max_sequences":6})",
       {}, false, "/sup", "/xdg", "/home/u", "/sup/models/qwen", ""},
      {"id when there is no folder", R"({"id":"q"})", {}, false, nullptr, "/xdg", "/home/u",
       "/xdg/Kelvo/models/q", ""},
      {"home when XDG_DATA_HOME is relative", R"({"folder":"qwen"})", {}, false, nullptr, "rel",
       "/home/u", "/home/u/.local/share/Kelvo/models/qwen", ""},
      {"no home: no folder", R"({"folder":"qwen"})", {}, false, nullptr, nullptr, nullptr, "", ""},
      {"no name: no folder", R"({"folder":7})", {}, false, "/sup", nullptr, nullptr, "", ""},
      {"--model wins", R"({"folder":"../../etc"})", {"--model", "/m/x"}, false, "/sup", nullptr,
       nullptr, "/m/x", ""},
      {"mock: no folder", R"({"folder":"qwen"})", {}, true, "/sup", nullptr, nullptr, "", ""},
      {"parent folder refused", R"({"folder":"../../etc"})", {}, false, "/sup", nullptr, nullptr,
       "-", "the recording names its model folder \"../../etc\", " + refused},
      {"absolute id refused", R"({"id":"/etc"})", {}, false, "/sup", nullptr, nullptr, "-",
       "the recording names its model folder \"/etc\", " + refused},
      {"NUL refused", R"({"folder":"a\u0000b"})", {}, false, "/sup", nullptr, nullptr, "-",
       "the recording names its model folder \"a\\u0000b\", " + refused},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared inside the loop, so each row's variables are restored before the next row starts.
    ScopedEnv vars;
    // All three variables are set or removed in every row, so the settings of the machine running
    // the test cannot change the result.
    vars.set("KELVO_SUPPORT", row.support);
    vars.set("XDG_DATA_HOME", row.xdg);
    vars.set("HOME", row.home);
    const std::string path =
        recording(R"({"request":{"message":"q"},"seed":"ff","model":)" + row.model + "}");
    std::vector<std::string> args = row.extra_args;
    args.push_back(path);
    load_.reset();
    // The factory always refuses here, so even rows with a good folder end with status 2; what
    // they check is the folder that was asked for.
    const VerifyEnv e = env(row.mock, false);
    const Captured c = capture([&] { return cmd_verify(e, args); });
    EXPECT_EQ(c.status, 2);
    if (row.model_dir == "-") {
      EXPECT_FALSE(load_.has_value());
      EXPECT_EQ(c.err, row.err);
      continue;
    }
    // An assertion that stops the test, because the next line reads through the optional.
    ASSERT_TRUE(load_.has_value());
    EXPECT_EQ((*load_)["model_dir"].as_string(), row.model_dir);
    EXPECT_EQ(c.err, "could not load the model: No model folder was given.\n");
  }
}

TEST_F(VerifyCommand, LoadDescriptionAndSeed) {
  struct Row {
    const char* name;
    std::string receipt;
    std::string load;
    std::string err;
  };
  // In the first row context_max becomes `context`, while max_sequences keeps its name. Wrong
  // kinds are dropped, or left as an empty text for model_id, as with the id 3. A missing seed,
  // "0" and "zz" all end with the same message.
  const std::vector<Row> rows = {
      {"context and sequences from the receipt",
       R"({"request":{"message":"q"},"model":{"id":"m1","context_max":2048,"max_sequences":5}})",
       R"({"model_dir":"","model_id":"m1","context":2048,"max_sequences":5})",
       "the receipt has no seed\n"},
      {"kinds other than numbers are left out",
       R"({"request":{"message":"q"},"seed":"0","model":{"id":3,"context_max":"2048"}})",
       R"({"model_dir":"","model_id":""})", "the receipt has no seed\n"},
      {"a seed that does not parse", R"({"request":{"message":"q"},"seed":"zz"})",
       R"({"model_dir":"","model_id":""})", "the receipt has no seed\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    load_.reset();
    // This time the engine is built, since the seed message is expected only after a successful
    // load.
    const VerifyEnv e = env(true, true);
    const std::string path = recording(row.receipt);
    const Captured c = capture([&] { return cmd_verify(e, {path}); });
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(c.err, row.err);
    ASSERT_TRUE(load_.has_value());
    // Compared as text, so a key that should have been left out, or a changed key order, fails the
    // row.
    EXPECT_EQ(load_->dump(), row.load);
  }
}

}  // namespace
}  // namespace kelvo::worker
