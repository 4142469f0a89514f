// log_test.cpp: the log's line format, order, rotation and failures.
#include "app/services/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/services_testing.h"

namespace kelvo::app {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

constexpr double kMarch1 = 1740837909.75;  // 2025-03-01T14:05:09.75Z

// A log over a fresh support folder with a clock that stands at 2025-03-01.
struct LogFixture : ::testing::Test {
  TempFolder tmp;
  Paths paths = Paths::at(tmp.path + "/Kelvo");
  std::string current = paths.logs + "/kelvo.log";
  std::string older = paths.logs + "/kelvo.1.log";

  Log makeLog() {
    return Log(paths, [] { return kMarch1; });
  }
  // A file of `size` bytes (sparse: quick to make at any size).
  void makeFile(const std::string& path, off_t size) {
    paths.ensure();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  static std::uintmax_t sizeOf(const std::string& path) {
    std::error_code e;
    const std::uintmax_t n = std::filesystem::file_size(path, e);
    return e ? 0 : n;
  }
};

TEST_F(LogFixture, LineFormat) {
  const struct {
    double seconds;
    const char* text;
    const char* line;
  } rows[] = {
      {kMarch1, "engine: ready", "2025-03-01T14:05:09Z engine: ready\n"},
      {0, "", "1970-01-01T00:00:00Z \n"},
      {-0.5, "before 1970", "1969-12-31T23:59:59Z before 1970\n"},
      {951782400, "leap day", "2000-02-29T00:00:00Z leap day\n"},
      {1e300, "no calendar", "0000-00-00T00:00:00Z no calendar\n"},
      {kMarch1, "two\nlines, \xE2\x9C\x93 kept",
       "2025-03-01T14:05:09Z two\nlines, \xE2\x9C\x93 kept\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(Log::line(row.seconds, row.text), row.line);
  }
}

// The first write makes the folders and the file; lines from many threads
// arrive whole, each thread's in its order; the file is owner-only.
TEST_F(LogFixture, LinesFromManyThreadsStayWholeAndInOrder) {
  {
    Log log = makeLog();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < 500; ++i) {
          std::string text = "w";  // appended, not "w" + ...: g++ 12 -Wrestrict at -O3
          log.write(text.append(std::to_string(t)).append(" ").append(std::to_string(i)));
        }
      });
    }
    for (std::thread& w : writers) w.join();
    log.drain();
    EXPECT_EQ(testing::modeOf(paths.logs), 0700);
    EXPECT_EQ(testing::modeOf(current), 0600);
  }
  const std::string text = readFile(current);
  const std::regex line("2025-03-01T14:05:09Z w([0-3]) ([0-9]+)");
  int next[4] = {0, 0, 0, 0};
  std::size_t at = 0, lines = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the last line has no line feed";
    std::smatch m;
    const std::string one = text.substr(at, end - at);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << one;
    at = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 2000u);
}

// Appends to an existing log rather than replacing it.
TEST_F(LogFixture, AppendsToTheCurrentFile) {
  paths.ensure();
  writeFile(current, "earlier\n");
  {
    Log log = makeLog();
    log.write("now");
  }
  EXPECT_EQ(readFile(current), "earlier\n2025-03-01T14:05:09Z now\n");
}

TEST_F(LogFixture, RotatesALogOverTheLimitWhenItOpens) {
  makeFile(current, Log::kRotateBytes + 1);
  writeFile(older, "the previous old log\n");
  {
    Log log = makeLog();
    log.write("first");
    log.write("second");
  }
  EXPECT_EQ(sizeOf(older), Log::kRotateBytes + 1) << "the old log replaced the older one";
  EXPECT_EQ(readFile(current), "2025-03-01T14:05:09Z first\n2025-03-01T14:05:09Z second\n");
}

// A log of exactly the limit stays on opening; the write that takes it over
// the limit closes it, and the one after rotates it.
TEST_F(LogFixture, ALogAtTheLimitRotatesAfterItsNextLine) {
  makeFile(current, Log::kRotateBytes);
  const std::string a = "2025-03-01T14:05:09Z a\n";
  Log log = makeLog();
  log.write("a");
  log.drain();
  EXPECT_EQ(sizeOf(current), Log::kRotateBytes + a.size());
  EXPECT_FALSE(std::filesystem::exists(older));
  log.write("b");
  log.write("c");
  log.drain();
  EXPECT_EQ(sizeOf(older), Log::kRotateBytes + a.size());
  EXPECT_EQ(readFile(current), "2025-03-01T14:05:09Z b\n2025-03-01T14:05:09Z c\n");
}

// Lines written while the file grows past the limit: the current file ends at
// most one line over it, and one old file is kept.
TEST_F(LogFixture, GrowingPastTheLimitKeepsOneOldFile) {
  const std::string text(30, 'x');
  const std::uintmax_t n = Log::line(kMarch1, text).size();
  makeFile(current, static_cast<off_t>(Log::kRotateBytes - n - 8));
  Log log = makeLog();
  for (int i = 0; i < 4; ++i) log.write(text);
  log.drain();
  // Line 1 leaves the file 8 bytes under the limit, line 2 takes it over and
  // closes it; line 3 rotates it and starts a new file with line 4.
  EXPECT_EQ(sizeOf(older), Log::kRotateBytes - 8 + n);
  EXPECT_EQ(sizeOf(current), 2 * n);
  std::size_t logs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(paths.logs)) {
    (void)entry;
    ++logs;
  }
  EXPECT_EQ(logs, 2u);
}

// A log whose folder cannot be made loses its lines without failing, and
// writes again once the folder can be made.
TEST_F(LogFixture, AFolderThatCannotBeMadeLosesLinesAndRetries) {
  writeFile(paths.support, "a file in the support folder's place");
  Log log = makeLog();
  log.write("lost");
  log.drain();
  EXPECT_FALSE(std::filesystem::exists(current));
  std::filesystem::remove(paths.support);
  log.write("kept");
  log.drain();
  EXPECT_EQ(readFile(current), "2025-03-01T14:05:09Z kept\n");
}

// Child processes must not inherit the log: its descriptor is close-on-exec.
TEST_F(LogFixture, TheFileIsClosedOnExec) {
  Log log = makeLog();
  log.write("x");
  log.drain();
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code e;
    if (std::filesystem::read_symlink(entry.path(), e) != current) continue;
    ++found;
    const int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace kelvo::app
