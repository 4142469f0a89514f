// health_test.cpp: the health check's thresholds and order, the health
// object, the system check (the real `kelvo-engine doctor`, a program that
// cannot start, fails or hangs past its limit) and the settings programs.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_testing.h"

namespace kelvo::app {
namespace {

using State = EngineSupervisor::State;
using testing::event;
using testing::Rig;

// Memory rows use binary units of 2^30 bytes, while disk rows are written in decimal: 160'000'000
// bytes is 0.16 GB and is reported as "0.2".
constexpr std::uint64_t kGiB = 1ull << 30;

// The issues as "<level> <id> <vars>" texts, in their order.
std::vector<std::string> findings(Coordinator& c) {
  std::vector<std::string> out;
  const json::Value issues = c.healthIssues();
  for (const json::Value& i : issues.items()) {
    // The actions follow the vars as a fourth part, so a change in the buttons offered fails a row
    // just as a change in wording does. A finding without actions ends in "[]".
    out.push_back(i["level"].as_string("") + " " + i["id"].as_string("") + " " +
                  jsonString(i["vars"]) + " " + jsonString(i["actions"]));
  }
  return out;
}

// Each row gets a fresh Rig, sets only the facts it names and compares the complete list, so an
// extra finding or a swapped pair fails as well as a missing one.
TEST(Health, ThresholdsAndOrder) {
  const struct {
    const char* name;
    std::uint64_t memory;
    std::int64_t disk;         // 0: unknown
    std::int64_t context;      // 0: nothing loaded
    std::int64_t sequences;    // of a reduced load; 0: none
    const char* problem;       // engine problem code; "": none
    std::vector<std::string> damaged;
    std::vector<std::string> issues;
  } rows[] = {
      {"8 GiB, nothing loaded", 8 * kGiB, 10'000'000'000, 0, 0, "", {}, {}},
      {"6 GiB", 6 * kGiB, 0, 0, 0, "", {}, {R"(warn memory_low {"gb":6} [])"}},
      {"6.5 GiB rounds to 7", 6 * kGiB + kGiB / 2, 0, 0, 0, "", {}, {R"(warn memory_low {"gb":7} [])"}},
      {"unknown memory", 0, 0, 0, 0, "", {}, {}},
      {"a small context on 6 GiB with 2 sequences",
       6 * kGiB, 0, 1536, 2, "", {}, {R"(warn context_small {"tokens":1536} ["retry","models"])"}},
      {"context 2048 is enough", 8 * kGiB, 0, 2048, 0, "", {}, {}},
      {"disk of 2,000,000,000 bytes", 8 * kGiB, 2'000'000'000, 0, 0, "", {}, {}},
      {"one byte less", 8 * kGiB, 1'999'999'999, 0, 0, "", {},
       {R"(warn disk_low {"gb":"2.0"} ["storage"])"}},
      {"160 MB", 8 * kGiB, 160'000'000, 0, 0, "", {}, {R"(warn disk_low {"gb":"0.2"} ["storage"])"}},
      {"a reduced load of 5", 8 * kGiB, 0, 8192, 5, "", {}, {}},
      {"a reduced load of 1", 8 * kGiB, 0, 8192, 1, "", {},
       {R"(warn memory_tight {"model":"Small One"} ["retry","models"])"}},
      {"errors first, whatever order",
       8 * kGiB, 0, 0, 0, "load_failed", {"Big One"},
       {R"(error load_cpu {"model":"Small One","message":"It broke."} ["retry","models","report"])",
        R"(warn model_damaged {"model":"Big One"} ["models"])"}},
      {"another problem, with warnings raised before it in the table",
       6 * kGiB, 5, 0, 0, "engine_crashloop", {"Lab One", "Big One"},
       {R"(error engine {"message":"It broke."} ["retry","report"])",
        R"(warn model_damaged {"model":"Lab One"} ["models"])",
        R"(warn model_damaged {"model":"Big One"} ["models"])",
        R"(warn memory_low {"gb":6} [])", R"(warn disk_low {"gb":"0.0"} ["storage"])"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.core->settings().update(event(R"({"active_model":"small-1"})"));
    rig.probe.memory = row.memory;
    // A disk of 0 leaves the rig's own capacity in place. Otherwise the first figure stays absent
    // and the row's number is the only one the check has to go by.
    if (row.disk > 0) rig.probe.capacity = VolumeCapacity{std::nullopt, row.disk};
    rig.store->damaged = row.damaged;
    // The load comes before the warning and the problem below. Its context is tested against 2048:
    // 1536 raises context_small, 2048 raises nothing.
    if (row.context > 0) {
      json::Value done = event(R"({"type":"load.done","model":{}})");
      json::Value model = json::Value::object();
      model.set("context_max", row.context);
      // This figure is the same in each row. The row's `sequences` travels in the warning event
      // instead, where 1 raises memory_tight and 5 raises nothing.
      model.set("max_sequences", 4);
      done.set("model", model);
      rig.core->engineEvent(done);
    }
    if (row.sequences > 0) {
      json::Value warning = event(R"({"type":"warning","code":"context_reduced"})");
      warning.set("actual_sequences", row.sequences);
      rig.core->engineEvent(warning);
    }
    // The codes are C strings, so a first character of '\0' marks a row without a problem.
    if (*row.problem) {
      json::Value details = event(R"({"message":"It broke."})");
      details.set("code", row.problem);
      // The state is set directly, with no engine process failing. The code picks the finding:
      // "load_failed" expects load_cpu, which also offers "models", and "engine_crashloop" expects
      // the general engine error.
      rig.core->engine().setState(State::problem, details);
    }
    // The last row fixes the whole order: the engine error, the damaged models in the order the
    // store lists them, then memory, then disk.
    EXPECT_EQ(findings(*rig.core), row.issues);
  }
}

TEST(Health, AFolderThatTakesNoFileIsAnError) {
  Rig rig;
  rig.probe.memory = 8 * kGiB;
  // Moving the folder away frees its path for a plain file. Making a file beneath a plain file
  // fails for every user, root included, which removing write permission would not ensure.
  std::filesystem::rename(rig.support, rig.support + ".moved");
  testing::writeFile(rig.support, "a file where the folder was");
  EXPECT_EQ(findings(*rig.core),
            std::vector<std::string>{"error data_folder {\"path\":\"" + rig.support + "\"} [\"report\"]"});
}

TEST(Health, TheHealthObject) {
  Rig rig;
  rig.probe.memory = 16 * kGiB;
  rig.probe.processor = "Test CPU";
  // The exact text is compared, so the order of members counts too. With no model loaded, both
  // limits are 0 in the device and again at the top level.
  EXPECT_EQ(rig.call("app.health").text(),
            R"({"issues":[],"device":{"name":"Test CPU","backend":"cpu","kind":"integrated","memory_gb":16,"context_max":0,"max_sequences":0},"devices":[],"context_max":0,"max_sequences":0})");
  // The same rig is switched over, so the processor name and memory set above must now vanish from
  // the answer, along with the two limits.
  rig.core->engine().mock = true;
  EXPECT_EQ(rig.call("app.health").text(), R"({"issues":[],"device":{"backend":"mock"},"devices":[]})");
  const testing::Answer check = rig.call("app.check_pc");
  EXPECT_EQ(check.text(),
            R"x({"ok":true,"doctor":"Simulated engine (mock mode)","summary":"Simulated engine (mock mode)","devices":[],"health":{"issues":[],"device":{"backend":"mock"},"devices":[]}})x");
  // The simulated text is in the answer but is not kept as the last check.
  EXPECT_EQ(rig.core->lastCheckPC(), "");
}

// A shell script standing in for the engine program.
std::string script(const std::string& folder, const std::string& body) {
  // The file name is fixed, so a second script in the same folder would replace the first.
  const std::string path = folder + "/engine.sh";
  testing::writeFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(Health, TheSystemCheckRunsTheEngineDoctor) {
  testing::TempFolder tmp;
  const struct {
    const char* name;
    std::string engine;
    double limit;
    bool ok;
    std::string text;
  } rows[] = {
      {"a program that cannot start", tmp.path + "/missing", 60, false,
       "Could not run kelvo-engine doctor."},
      {"a failing program, both streams in one text", script(tmp.path + "", "echo ' out'; echo err >&2; exit 3"), 60,
       false, "out\nerr"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(testing::options(row.engine));
    rig.probe.memory = 16 * kGiB;
    const testing::Answer a = rig.call("app.check_pc");
    const json::Value r = a.result.value();
    // The fallback is the opposite of the expected value, so an answer without "ok" fails instead
    // of passing by default.
    EXPECT_EQ(r["ok"].as_bool(!row.ok), row.ok);
    // The script writes " out" to one stream and "err" to the other. The expected "out\nerr" shows
    // them joined, with the outer white space trimmed.
    EXPECT_EQ(r["doctor"].as_string(""), row.text);
    EXPECT_EQ(r["summary"].as_string(""), row.text);
    EXPECT_TRUE(r["health"]["issues"].is_array());
    // The text of a failed check is kept as well.
    EXPECT_EQ(rig.core->lastCheckPC(), row.text);
  }
  // The real engine's doctor.
  Rig rig(testing::options(testing::realEngine()));
  const json::Value r = rig.call("app.check_pc").result.value();
  EXPECT_TRUE(r["ok"].as_bool(false)) << r.dump();
  EXPECT_NE(r["doctor"].as_string("").find("device:"), std::string::npos) << r.dump();
  EXPECT_NE(r["doctor"].as_string("").find("kernels:"), std::string::npos) << r.dump();
  EXPECT_EQ(rig.core->lastCheckPC(), r["doctor"].as_string(""));
}

TEST(Health, ADoctorThatHangsIsStoppedAtItsLimit) {
  testing::TempFolder tmp;
  // More commands follow the sleep, so the shell runs it as a child process. Stopping the check
  // therefore concerns two processes, not just the shell.
  const std::string engine = script(tmp.path, "echo checking; sleep 30; echo never");
  testing::RigOptions o = testing::options(engine);
  o.doctorSeconds = 0.5;
  Rig rig(o);
  const auto start = std::chrono::steady_clock::now();
  const json::Value r = rig.call("app.check_pc").result.value();
  // Ten seconds leaves a slow machine ample room above the 0.5 s limit, yet stays well under the
  // 30 s the script would take if it were waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(r["ok"].as_bool(true));
  // What was printed before the stop is kept, and the notice follows on its own line.
  EXPECT_EQ(r["doctor"].as_string(""), "checking\nkelvo-engine doctor did not finish within 0.5 s.");
  // The script and its sleep are gone: nothing is left to reap.
  siginfo_t info{};
  // With WNOHANG, waitid returns 0 even when children exist and none has ended. It fails with
  // ECHILD when the process has no children, so a nonzero result rules out running ones too.
  EXPECT_NE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0);
}

TEST(Health, AChecksEndMeasuresAnIdleLoadedModel) {
  Rig rig;  // the fake engine prints nothing for `doctor` and exits 0
  rig.store->installedIDs = {"small-1"};
  rig.core->settings().update(event(R"({"active_model":"small-1"})"));
  rig.core->start();
  // The load must be under way before the event below can report it done.
  ASSERT_TRUE(rig.waitFor([&] { return rig.core->loadingModel().has_value(); }));
  rig.core->engineEvent(event(R"({"type":"load.done"})"));
  const json::Value r = rig.call("app.check_pc").result.value();
  EXPECT_TRUE(r["ok"].as_bool(false));
  // The fallback "x" tells a missing member from the empty text that is expected here.
  EXPECT_EQ(r["doctor"].as_string("x"), "");
  // The successful check found a loaded model with nothing to do, so its end started the
  // self-test.
  EXPECT_TRUE(rig.core->selftestRunning());
}

TEST(Health, SettingsPagesOpenTheDesktopsPrograms) {
  Rig rig;
  // Page names match by exact case. "Storage", the empty name and "network" still answer "{}" but
  // launch nothing.
  for (const char* page : {"storage", "Storage", "updates", "", "network"}) {
    json::Value args = json::Value::object();
    args.set("page", page);
    EXPECT_EQ(rig.call("app.open_windows", args).text(), "{}");
  }
  EXPECT_EQ(rig.launched, (std::vector<std::vector<std::string>>{
                              {"baobab"}, {"gnome-software", "--mode=updates"}}));
}

}  // namespace
}  // namespace kelvo::app
