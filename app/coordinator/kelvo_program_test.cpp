// kelvo_program_test.cpp: build/bin/kelvo started for real: where its log
// goes, that it starts the engine and loads the active model on the mock
// engine, that a quit request (SIGTERM, SIGINT) shuts the engine down and
// ends the program with status 0 and every line of the log in the file, and
// that a database that cannot be opened ends it with status 1 and no engine.
// And the application killed (through kelvo-page-driver, the same
// coordinator with a page on pipes) in the middle of a turn, or after its
// engine died under a meeting, starts again with everything it had stored.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/app_version.h"
#include "app/services/database.h"
#include "app/services/paths.h"
#include "engine/protocol/json/json.h"
#include "app/services/services_testing.h"

extern char** environ;

namespace kelvo::app {
namespace {

using testing::isFolder;
using testing::modeOf;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

constexpr auto kPatience = std::chrono::seconds(30);  // bounds every wait

// One run of the program with its own support-folder variables (the rest of
// the environment is the test's). With `blockedAtStart` the child starts with
// SIGTERM and SIGINT blocked, so a signal sent at once waits for the program
// to install its handlers and unblock them, as a parent may arrange.
class Program {
 public:
  Program(const std::vector<std::string>& vars, bool blockedAtStart) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.rfind("KELVO_SUPPORT=", 0) == 0 || v.rfind("XDG_DATA_HOME=", 0) == 0 ||
          v.rfind("HOME=", 0) == 0 || v.rfind("https_proxy=", 0) == 0 ||
          v.rfind("HTTPS_PROXY=", 0) == 0 || v.rfind("no_proxy=", 0) == 0 ||
          v.rfind("NO_PROXY=", 0) == 0) {
        continue;
      }
      env.push_back(v);
    }
    // Without the mock engine the program checks the update feed at start:
    // its requests go to a closed loopback port, never off the machine.
    env.push_back("https_proxy=http://127.0.0.1:1");
    env.push_back("HTTPS_PROXY=http://127.0.0.1:1");
    env.insert(env.end(), vars.begin(), vars.end());
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string program = std::string(KELVO_BIN_DIR) + "/kelvo";
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    sigemptyset(&mask);
    if (blockedAtStart) {
      sigaddset(&mask, SIGTERM);
      sigaddset(&mask, SIGINT);
    }
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    if (::posix_spawn(&pid_, program.c_str(), nullptr, &attr, argv, envp.data()) != 0) {
      ADD_FAILURE() << "cannot start " << program;
      pid_ = -1;
    }
    posix_spawnattr_destroy(&attr);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void signal(int signo) { ASSERT_EQ(::kill(pid_, signo), 0); }

  // The exit status; 128 + the signal when one ended it; -1 after kPatience
  // (the program is then killed).
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "kelvo did not end";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// True once `path` holds `text`, polling until kPatience has passed.
bool waitForText(const std::string& path, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (readFile(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A whole run: started first, quit last, each line stamped, the engine
// shut down (it exits by itself with status 0) in between.
void expectWholeLog(const std::string& log) {
  const std::string text = readFile(log);
  const std::string stamp = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z ";
  const std::regex whole(stamp + "Kelvo " + appVersion() + " \\((" + appCommit() +
                         ")\\) started\n(" + stamp + "[^\n]*\n)*" + stamp + "Kelvo quit\n");
  EXPECT_TRUE(std::regex_match(text, whole)) << text;
  // The engine ends by itself after `shutdown`; on a loaded machine its exit
  // (with the sanitizers' teardown) can outlast the supervisor's 1 s grace,
  // and then the supervisor's SIGTERM ends it: both are a clean shutdown.
  // Slower still, the program's own 1.5 s quit grace runs out before the
  // exit is reaped: the engine's own last line then shows it ended by itself.
  EXPECT_TRUE(text.find(" engine exited status 0 reason exit\n") != std::string::npos ||
              text.find(" engine exited status 15 reason signal\n") != std::string::npos ||
              text.find("]: exiting (code 0)\n") != std::string::npos)
      << text;
}

// Where the support folder is, by the variables the engine's tools read too.
TEST(KelvoProgram, LogsInTheSupportFolderAndQuitsOnSigterm) {
  TempFolder tmp;
  const struct {
    const char* name;
    std::vector<std::string> vars;
    std::string support;
  } rows[] = {
      {"KELVO_SUPPORT", {"KELVO_SUPPORT=" + tmp.path + "/sup", "HOME=" + tmp.path + "/h1"},
       tmp.path + "/sup"},
      {"absolute XDG_DATA_HOME", {"XDG_DATA_HOME=" + tmp.path + "/xdg", "HOME=" + tmp.path + "/h2"},
       tmp.path + "/xdg/Kelvo"},
      {"relative XDG_DATA_HOME is ignored", {"XDG_DATA_HOME=xdg", "HOME=" + tmp.path + "/h3"},
       tmp.path + "/h3/.local/share/Kelvo"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string log = row.support + "/logs/kelvo.log";
    Program kelvo(row.vars, false);
    ASSERT_TRUE(waitForText(log, " started\n"));
    kelvo.signal(SIGTERM);
    EXPECT_EQ(kelvo.wait(), 0);
    expectWholeLog(log);
    for (const char* folder : {"", "/models", "/recordings", "/manifests", "/logs"}) {
      EXPECT_EQ(modeOf(row.support + folder), 0700) << folder;
    }
  }
}

// A quit request that comes before the program is ready is still handled in
// full; without a support folder there is no database: the program ends
// with status 1 before it starts an engine, and makes nothing.
TEST(KelvoProgram, EarlyQuitRequests) {
  TempFolder tmp;
  const std::string file = tmp.path + "/plain";
  writeFile(file, "a file where a folder would be needed");
  const struct {
    const char* name;
    std::string support;
    int signo;
    bool logged;
    int status;
  } rows[] = {
      {"SIGTERM at once", tmp.path + "/a", SIGTERM, true, 0},
      {"SIGINT at once", tmp.path + "/b", SIGINT, true, 0},
      {"support folder cannot be made", file + "/Kelvo", SIGTERM, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Program kelvo({"KELVO_SUPPORT=" + row.support}, true);
    kelvo.signal(row.signo);
    EXPECT_EQ(kelvo.wait(), row.status);
    if (row.logged) {
      expectWholeLog(row.support + "/logs/kelvo.log");
    } else {
      EXPECT_FALSE(isFolder(row.support));
      EXPECT_EQ(readFile(file), "a file where a folder would be needed");
    }
  }
}

// With the mock engine chosen in the settings, the program loads the active
// model at start (plan, then load) and shuts the engine down at quit.
TEST(KelvoProgram, LoadsTheActiveModelOnTheMockEngineAndShutsItDown) {
  TempFolder tmp;
  const std::string support = tmp.path + "/sup";
  ASSERT_EQ(::mkdir(support.c_str(), 0700), 0);
  writeFile(support + "/settings.json", "{\"mock\": true, \"max_lines\": 4}");
  const std::string log = support + "/logs/kelvo.log";
  Program kelvo({"KELVO_SUPPORT=" + support}, false);
  ASSERT_TRUE(waitForText(log, "load qwen3.5-4b-4bit: "));
  // The mock engine's plan leaves room for the spare sequence.
  EXPECT_TRUE(waitForText(log, "load qwen3.5-4b-4bit: 9 sequences (one spare for the retained prefix)\n"))
      << readFile(log);
  kelvo.signal(SIGTERM);
  EXPECT_EQ(kelvo.wait(), 0);
  expectWholeLog(log);
  EXPECT_NE(readFile(log).find("engine started pid "), std::string::npos);
}

// The coordinator with its page on pipes (kelvo-page-driver), for killing
// the application in the middle of a turn.
class Driver {
 public:
  explicit Driver(const std::string& support) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("KELVO_SUPPORT=", 0) != 0) env.push_back(*e);
    }
    env.push_back("KELVO_SUPPORT=" + support);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string program = KELVO_PAGE_DRIVER;
    const std::string engine = std::string(KELVO_BIN_DIR) + "/kelvo-engine";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(engine.c_str()), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Driver() {
    kill();
    if (from_ != nullptr) std::fclose(from_);
    if (to_ >= 0) ::close(to_);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Sends a command and returns its reply, collecting the batches before it.
  json::Value call(const std::string& name, const std::string& args) {
    const std::string line = "{\"name\":\"" + name + "\",\"args\":" + args + "}\n";
    EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    for (;;) {
      const json::Value v = next();
      if (v.is_null()) return v;
      if (v.find("batch") == nullptr) return v;
    }
  }
  // The engine it started (its child kelvo-engine), or -1.
  pid_t engine() const {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string stat = readFile(it->path().string() + "/stat");
      // pid (comm) state ppid ...
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(kelvo-engine)") == std::string::npos) continue;
      if (std::atoi(stat.c_str() + close + 4) == pid_) return std::atoi(stat.c_str());
    }
    return -1;
  }
  // Reads page events until one satisfies `done`; false at the end of output
  // (the program is killed when none comes within kPatience).
  bool until(const std::function<bool(const json::Value&)>& done) {
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, kPatience, [&] { return over; })) ::kill(pid_, SIGKILL);
    });
    bool found = false;
    for (bool more = true; more && !found;) {
      const json::Value v = next();
      more = !v.is_null();
      for (const json::Value& ev : v["batch"].items()) found = found || done(ev);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      over = true;
    }
    cv.notify_one();
    watchdog.join();
    return found;
  }

 private:
  json::Value next() {
    char* buffer = nullptr;
    std::size_t size = 0;
    const ssize_t n = ::getline(&buffer, &size, from_);
    json::Value v;
    if (n > 0) v = json::parse_or_null(std::string_view(buffer, static_cast<std::size_t>(n)));
    std::free(buffer);
    return v;
  }
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// The next start after a kill: the real program opens the database, loads
// the model and quits.
void startAndQuit(const std::string& support) {
  std::filesystem::remove(support + "/logs/kelvo.log");
  Program kelvo({"KELVO_SUPPORT=" + support}, false);
  ASSERT_TRUE(waitForText(support + "/logs/kelvo.log", "load "));
  kelvo.signal(SIGTERM);
  EXPECT_EQ(kelvo.wait(), 0);
}

// The application killed with SIGKILL while the engine writes an answer:
// the next start finds every earlier message as it was, the question of the
// interrupted turn kept, and its answer marked failed by the restart.
TEST(KelvoProgram, KilledInTheMiddleOfATurnRestartsWithEveryEarlierMessage) {
  TempFolder tmp;
  const std::string support = tmp.path + "/sup";
  ASSERT_EQ(::mkdir(support.c_str(), 0700), 0);
  writeFile(support + "/settings.json", "{\"mock\": true}");
  std::string conv, first, second;
  {
    Driver app(support);
    const json::Value created = app.call("conv.create", "{}");
    conv = created["reply"]["id"].as_string("");
    ASSERT_FALSE(conv.empty()) << created.dump();
    const json::Value a = app.call("chat.send", "{\"conv\":\"" + conv + "\",\"text\":\"First question\"}");
    first = a["reply"]["message"]["id"].as_string("");
    ASSERT_FALSE(first.empty()) << a.dump();
    ASSERT_TRUE(app.until([&](const json::Value& ev) {
      return ev["kind"].as_string("") == "message" && ev["message"]["id"].as_string("") == first &&
             ev["message"]["status"].as_string("") == "done";
    }));
    const json::Value b = app.call("chat.send", "{\"conv\":\"" + conv + "\",\"text\":\"Second question\"}");
    second = b["reply"]["message"]["id"].as_string("");
    ASSERT_TRUE(app.until([&](const json::Value& ev) {
      const std::string type = ev["ev"]["type"].as_string("");
      return ev["kind"].as_string("") == "run" && type.size() > 6 &&
             type.substr(type.size() - 6) == ".delta";
    }));
    app.kill();
  }
  startAndQuit(support);
  Store store(Paths::at(support));
  const Store::Rows rows = store.messages(conv);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["content"].as_string(""), "First question");
  EXPECT_EQ(rows[1]["id"].as_string(""), first);
  EXPECT_EQ(rows[1]["status"].as_string(""), "done");
  EXPECT_FALSE(rows[1]["content"].as_string("").empty());
  EXPECT_EQ(rows[2]["content"].as_string(""), "Second question");
  EXPECT_EQ(rows[3]["id"].as_string(""), second);
  EXPECT_EQ(rows[3]["status"].as_string(""), "error");
  EXPECT_EQ(rows[3]["error"]["code"].as_string(""), "engine_restarted");
}

// A studio document and a meeting saved by the page stay as saved when the
// engine dies under a studio operation and the application is then killed
// and started again.
TEST(KelvoProgram, SavedDocumentsAndMeetingsSurviveAnEngineCrashAndARestart) {
  TempFolder tmp;
  const std::string support = tmp.path + "/sup";
  ASSERT_EQ(::mkdir(support.c_str(), 0700), 0);
  writeFile(support + "/settings.json", "{\"mock\": true}");
  std::string doc, meeting;
  {
    Driver app(support);
    doc = app.call("studio.save", R"({"title":"Letter","preview":"Dear","data":{"body":"Dear Sam"}})")
              ["reply"]["id"].as_string("");
    meeting = app.call("meet.save", R"({"title":"Board","kind":"external","data":{"brief":"Q3"}})")
                  ["reply"]["id"].as_string("");
    ASSERT_FALSE(doc.empty());
    ASSERT_FALSE(meeting.empty());
    const json::Value started = app.call(
        "studio.run", R"({"op":"react","brief":"The Q3 numbers",)"
                      R"("instruction":"React to the plan.",)"
                      R"("voices":[{"id":"v1","name":"CFO","instruction":"Be plain."},)"
                      R"({"id":"v2","name":"Lawyer","instruction":"Be careful."}]})");
    const std::string run = started["reply"]["run"].as_string("");
    ASSERT_FALSE(run.empty()) << started.dump();
    ASSERT_TRUE(app.until([&](const json::Value& ev) {
      return ev["kind"].as_string("") == "studio" && ev["run"].as_string("") == run;
    }));
    const pid_t engine = app.engine();
    ASSERT_GT(engine, 0);
    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    json::Value end;
    ASSERT_TRUE(app.until([&](const json::Value& ev) {
      const std::string type = ev["ev"]["type"].as_string("");
      if (ev["kind"].as_string("") != "studio" || (type != "error" && type != "studio.result")) {
        return false;
      }
      end = ev["ev"];
      return true;
    }));
    EXPECT_EQ(end["code"].as_string(""), "engine_restarted") << end.dump();
    EXPECT_EQ(end["message"].as_string(""), "The engine restarted. Your meeting prep is safe.");
    app.kill();
  }
  startAndQuit(support);
  Store store(Paths::at(support));
  const std::optional<Store::Row> d = store.studioDoc(doc);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)["title"].as_string(""), "Letter");
  EXPECT_EQ((*d)["data"].dump(), R"({"body":"Dear Sam"})");
  const std::optional<Store::Row> m = store.meeting(meeting);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["kind"].as_string(""), "external");
  EXPECT_EQ((*m)["data"].dump(), R"({"brief":"Q3"})");
}

}  // namespace
}  // namespace kelvo::app
