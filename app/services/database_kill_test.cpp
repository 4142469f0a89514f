// A writer killed with SIGKILL in the middle of a burst of message writes
// must lose no message it had been told was written. The writer is a real
// child process (forked, so it starts in milliseconds even under the
// sanitizers); it reports each message on a pipe once `addMessage` has
// returned and again once its status update has returned. The parent kills
// it at a different point in each round, then opens the database as the
// next start would and checks every reported message.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "app/services/database.h"
#include "app/services/database_testing.h"

namespace kelvo::app {
namespace {

using testing::rawRows;
using testing::StoreFolder;

// The content of the writer's i-th message: its length varies so that some
// messages span several pages.
std::string contentOf(long i) {
  return "message " + std::to_string(i) + " " + std::string(100 + (i * 977) % 3000, 'a' + i % 26);
}

[[noreturn]] void writer(const Paths& paths, const std::string& conv, long first, int out) {
  try {
    Store store(paths, {[](std::string) {}, nullptr});
    for (long i = first;; ++i) {
      Store::MessageFields fields;
      fields.status = "running";
      fields.run = "run-" + std::to_string(i);
      const auto m = store.addMessage(conv, "assistant", contentOf(i), fields);
      if (!m) ::_exit(3);
      const std::string id = (*m)["id"].as_string();
      std::string line = "added " + std::to_string(i) + " " + id + "\n";
      if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
      store.updateMessage(id, std::nullopt, "done", std::nullopt);
      line = "done " + id + "\n";
      if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
    }
  } catch (...) {
    ::_exit(2);
  }
}

TEST(DatabaseKill, SigkillDuringMessageWritesLosesNoReportedMessage) {
  StoreFolder f;
  std::string conv;
  {
    auto s = f.open();
    conv = (*s->createConversation("m"))["id"].as_string();
  }
  struct Reported {
    long index;
    bool done;
  };
  std::map<std::string, Reported> reported;  // id -> what the writer said
  std::mt19937 random(56);
  long next = 0;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Kill points: right at the start (during opening), then after 1 to 9
    // reported messages, each plus 0-800 µs so that the kill lands anywhere
    // inside the next writes.
    const int target = round % 10;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(f.paths, conv, next, fds[1]);
    }
    ::close(fds[1]);
    std::string text;
    int added = 0;
    char buffer[4096];
    while (added < target) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0) << "the writer ended early";
      text.append(buffer, static_cast<std::size_t>(n));
      added = 0;
      for (std::size_t p = text.find("added "); p != std::string::npos; p = text.find("added ", p + 1)) {
        ++added;
      }
    }
    ::usleep(static_cast<useconds_t>(random() % 800));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);

    // Only whole lines count: a line cut by the kill was not fully reported.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string line = text.substr(start, end - start);
      char id[32];
      long index;
      if (std::sscanf(line.c_str(), "added %ld %31s", &index, id) == 2) {
        reported[id] = {index, false};
        next = std::max(next, index + 1);
      } else if (std::sscanf(line.c_str(), "done %31s", id) == 1) {
        reported[id].done = true;
      } else {
        FAIL() << "line " << line;
      }
    }

    // The next start: opens, repairs, and finds every reported message.
    auto s = f.open();
    ASSERT_EQ(s->query("PRAGMA integrity_check")[0]["integrity_check"].as_string(), "ok");
    const Store::Rows rows = s->messages(conv);
    std::map<std::string, const Store::Row*> byID;
    double last = 0;
    for (const auto& row : rows) {
      byID[row["id"].as_string()] = &row;
      EXPECT_GT(row["created"].as_number(0), last);
      last = row["created"].as_number(0);
      EXPECT_NE(row["status"].as_string(), "running");
    }
    for (const auto& [id, r] : reported) {
      const auto found = byID.find(id);
      ASSERT_NE(found, byID.end()) << "message " << r.index << " (" << id << ") was lost";
      const Store::Row& row = *found->second;
      EXPECT_EQ(row["content"].as_string(), contentOf(r.index));
      EXPECT_EQ(row["run"].as_string(), "run-" + std::to_string(r.index));
      if (r.done) {
        EXPECT_EQ(row["status"].as_string(), "done") << r.index;
      } else if (row["status"].as_string() != "done") {
        EXPECT_EQ(row["status"].as_string(), "error");
        EXPECT_EQ(row["error"]["code"].as_string(), "engine_restarted");
      }
    }
    // Rows beyond the reported ones are messages whose report the kill cut.
    EXPECT_LE(rows.size(), reported.size() + static_cast<std::size_t>(round + 1));
  }
  EXPECT_GT(reported.size(), 80u);
}

}  // namespace
}  // namespace kelvo::app
