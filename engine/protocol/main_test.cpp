// main_test.cpp: the command line, the exit statuses of kelvo-engine, the
// executable's folder and the log.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protocol/engine_config.h"
#include "engine/protocol/engine_process_testing.h"
#include "engine/protocol/log.h"

namespace kelvo {
namespace {

using testing::EngineProcess;

// The byte count, first line and last byte guard the text without a second copy of it; an edit
// that changes its length needs the new number here.
TEST(CommandLine, UsageTextIs980Bytes) {
  EXPECT_EQ(kUsage.size(), 980u);
  EXPECT_EQ(kUsage.substr(0, 7), "usage:\n");
  EXPECT_EQ(kUsage.back(), '\n');
}

TEST(CommandLine, Scanning) {
  struct Row {
    std::vector<const char*> args;  // after the program name
    bool mock;
    std::string kernels;
    std::string mock_options;
    std::string mode;
    std::vector<std::string> rest;
    bool usage;
  };
  const std::string base_kernels = "/opt/k/kelvo.metallib";
  // An option that takes a value takes the next word whatever it is, so "--kernels --help" sets a
  // path; with no word left, the option itself lands in `rest`. The first mode word wins, and a
  // later one, as in "run doctor", is an ordinary argument. Unknown options ask for the usage text
  // before a mode word but go to `rest` after it. Scanning ends at --help: the --kernels behind it
  // leaves the path as it was.
  const std::vector<Row> rows = {
      {{}, false, base_kernels, "", "", {}, false},
      {{"--mock"}, true, base_kernels, "", "", {}, false},
      {{"--kernels", "/x.lib", "--mock-options", "{\"a\":1}"}, false, "/x.lib", "{\"a\":1}", "", {},
       false},
      {{"--mock", "--mock-options", ""}, true, base_kernels, "", "", {}, false},
      {{"--kernels"}, false, base_kernels, "", "", {"--kernels"}, false},
      {{"--mock-options"}, false, base_kernels, "", "", {"--mock-options"}, false},
      {{"--kernels", "--help"}, false, "--help", "", "", {}, false},
      {{"run", "doctor"}, false, base_kernels, "", "run", {"doctor"}, false},
      {{"run", "--model", "/m", "--mock", "--kernels", "/k", "q?"}, true, "/k", "", "run",
       {"--model", "/m", "q?"}, false},
      {{"extra", "verify", "--json"}, false, base_kernels, "", "verify", {"extra", "--json"}, false},
      {{"--mock", "--help", "--kernels", "/k"}, true, base_kernels, "", "", {}, true},
      {{"doctor", "-h"}, false, base_kernels, "", "doctor", {}, true},
      {{"--device"}, false, base_kernels, "", "", {}, true},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const char* a : row.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    // The scan starts after the program name, so a placeholder has to fill the first place.
    std::vector<const char*> argv{"kelvo-engine"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    EngineConfig base;
    base.kernels = base_kernels;
    const CommandLine line = scan_command_line(static_cast<int>(argv.size()), argv.data(), base);
    EXPECT_EQ(line.config.mock, row.mock);
    EXPECT_EQ(line.config.kernels, row.kernels);
    EXPECT_EQ(line.config.mock_options, row.mock_options);
    EXPECT_EQ(line.mode, row.mode);
    EXPECT_EQ(line.rest, row.rest);
    EXPECT_EQ(line.usage, row.usage);
  }
}

TEST(CommandLine, ExitStatusOfThePrograms) {
  const std::string usage(kUsage);
  // Starts at the closing bracket because the elapsed time before it differs from run to run.
  const std::string serve = "]: serving the pipe protocol\n";
  const std::string serve_mock = "]: serving the pipe protocol (mock engine)\n";
  enum Expect { kUsageText, kExactText, kContains };
  struct Row {
    std::vector<std::string> args;
    int status;
    Expect expect;
    std::string text;  // standard error: exactly this, or containing it
  };
  // These rows start the real program. "--kernels" without a value gives the usage text by another
  // way than "--device": the scan leaves it in `rest`, and main refuses leftovers when there is no
  // mode. The verify row has status 2 as well, but with its own message in place of the usage
  // text.
  const std::vector<Row> rows = {
      {{"--help"}, 2, kUsageText, ""},
      {{"-h"}, 2, kUsageText, ""},
      {{"--backend", "metal"}, 2, kUsageText, ""},
      {{"--device"}, 2, kUsageText, ""},
      {{"--mock", "--help"}, 2, kUsageText, ""},
      {{"run", "--help"}, 2, kUsageText, ""},
      {{"--help", "run"}, 2, kUsageText, ""},
      {{"--kernels"}, 2, kUsageText, ""},
      {{"--mock", "--mock-options"}, 2, kUsageText, ""},
      {{"leftover"}, 2, kUsageText, ""},
      {{"doctor", "--mock"}, 0, kExactText, ""},
      {{"run", "doctor"}, 2, kUsageText, ""},
      {{"run"}, 2, kUsageText, ""},
      {{"verify", "/nowhere/rec.jsonl"}, 2, kExactText, "cannot read /nowhere/rec.jsonl\n"},
      {{}, 0, kContains, serve},
      {{"--mock"}, 0, kContains, serve_mock},
      {{"--kernels", "/nowhere/k.lib", "--mock-options", "{}", "--mock"}, 0, kContains, serve_mock},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const std::string& a : row.args) trace += a + " ";
    SCOPED_TRACE(trace);
    EngineProcess engine(row.args);
    engine.close_input();  // serve mode ends at once
    EXPECT_EQ(engine.wait(), row.status);
    const std::string err = engine.error_text();
    switch (row.expect) {
      case kUsageText: EXPECT_EQ(err, usage); break;
      case kExactText: EXPECT_EQ(err, row.text); break;
      case kContains: EXPECT_NE(err.find(row.text), std::string::npos) << err; break;
    }
  }
}

TEST(ExecutableDir, FolderOf) {
  struct Row {
    const char* path;
    const char* folder;
  };
  // The last separator of either kind ends the folder. A bare name gives "." and "/k" gives an
  // empty text, so adding "/" and a file name still makes a path in the right folder.
  for (const Row& row : {Row{"/usr/bin/kelvo-engine", "/usr/bin"}, Row{"bin/k", "bin"},
                         Row{"C:\\apps\\k.exe", "C:\\apps"}, Row{"a\\b/c", "a\\b"},
                         Row{"a/b\\c", "a/b"}, Row{"kelvo-engine", "."}, Row{"", "."},
                         Row{"/k", ""}}) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(folder_of(row.path), row.folder);
  }
}

TEST(ExecutableDir, IsTheResolvedFolderOfThisProgram) {
  // The argument is deliberately wrong: the folder must come from the running program and not from
  // the text passed in.
  const std::string dir = executable_dir("not/this");
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir[0], '/');
  EXPECT_NE(dir.back(), '/');
  // The test program has to be built under this name, or the lookup fails although the folder is
  // right.
  EXPECT_EQ(::access((dir + "/protocol_tests").c_str(), X_OK), 0) << dir;
}

TEST(ExecutableDir, DefaultKernelsPath) {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/kelvo-kernels-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string top = tmpl;
  const std::string bin = top + "/bin";
  const std::string resources = top + "/Resources";
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(resources.c_str(), 0700), 0);
  const std::string beside = bin + "/kelvo.metallib";
  // The expected path keeps its "..", since the result is compared as text.
  const std::string other = bin + "/../Resources/kelvo.metallib";
  // The temporary stream is closed at the end of the statement, so the file exists once touch
  // returns.
  auto touch = [](const std::string& path) { std::ofstream(path) << "k"; };

  // The three checks build on each other, so their order matters: no file yet, then only the one
  // in Resources, then both. The path beside the program is preferred and is also the answer when
  // neither can be read.
  EXPECT_EQ(default_kernels_path(bin), beside) << "neither readable";
  touch(resources + "/kelvo.metallib");
  EXPECT_EQ(default_kernels_path(bin), other) << "only the resources one";
  touch(beside);
  EXPECT_EQ(default_kernels_path(bin), beside) << "both";

  ::unlink(beside.c_str());
  ::unlink((resources + "/kelvo.metallib").c_str());
  ::rmdir(bin.c_str());
  ::rmdir(resources.c_str());
  ::rmdir(top.c_str());
}

// Captures what `body` writes to standard error.
template <typename F>
std::string capture_stderr(F body) {
  // Sends text already buffered to the real standard error before descriptor 2 is redirected.
  std::fflush(stderr);
  FILE* file = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(file), 2);
  body();
  // Must come before descriptor 2 is restored, or buffered output of `body` would miss the file.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  // Writing through descriptor 2 moved the offset it shares with this file to the end, so reading
  // has to go back to the start.
  std::rewind(file);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  return text;
}

// Splits "kelvo-engine [t=S.SSSs( run=L)?]: MESSAGE\n" into its label and
// message; false when the line has another form.
bool split_log_line(const std::string& line, std::string& label, std::string& message) {
  const std::string head = "kelvo-engine [t=";
  if (line.compare(0, head.size(), head) != 0 || line.empty() || line.back() != '\n') return false;
  std::size_t at = head.size();
  const std::size_t digits = at;
  while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) ++at;
  if (at == digits || line.compare(at, 1, ".") != 0) return false;
  // The last byte is known to be a newline, which is no digit, so the loop returns before it can
  // read past the end.
  for (int i = 1; i <= 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[at + i]))) return false;
  }
  // Steps over the point and its three digits.
  at += 4;
  if (line.compare(at, 1, "s") != 0) return false;
  ++at;
  // The first "]: " ends the prefix. The message may hold another, but a label may not.
  const std::size_t close = line.find("]: ", at);
  if (close == std::string::npos) return false;
  label.clear();
  if (close != at) {
    if (line.compare(at, 5, " run=") != 0) return false;
    label = line.substr(at + 5, close - at - 5);
  }
  // The 4 taken off is the three bytes of "]: " and the final newline.
  message = line.substr(close + 3, line.size() - close - 4);
  return true;
}

TEST(Log, LineFormsAndLength) {
  struct Row {
    const char* name;
    const char* set_label;  // set before the line; nullptr: leave as is
    std::string message;
    std::string label;      // the label the line carries
    std::string written;
  };
  const std::string long_message(2000, 'm');
  // The rows run in order and share the process's label: "label kept" relies on the "r-9" set one
  // row earlier. The 2000-byte message loses 977 bytes, as the terminator takes one of the 1,024.
  const std::vector<Row> rows = {
      {"plain", nullptr, "loading qwen", "", "loading qwen"},
      {"cut to 1023 bytes", nullptr, long_message, "", long_message.substr(0, 1023)},
      {"labelled", "r-9", "deliberate started", "r-9", "deliberate started"},
      {"label kept", nullptr, "still", "r-9", "still"},
      {"label removed", "", "deliberate ended", "", "deliberate ended"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.set_label) set_log_run(row.set_label);
    // Passed through "%s" so that a percent sign in a message would not be read as a format.
    const std::string text = capture_stderr([&] { log("%s", row.message.c_str()); });
    std::string label, message;
    ASSERT_TRUE(split_log_line(text, label, message)) << text.substr(0, 80);
    EXPECT_EQ(label, row.label);
    EXPECT_EQ(message, row.written);
  }
  // The label belongs to the whole process, and later tests would otherwise inherit it.
  set_log_run("");
}

}  // namespace
}  // namespace kelvo
