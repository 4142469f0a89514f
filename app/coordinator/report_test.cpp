// report_test.cpp: the support report: the system lines for a known state,
// the log excerpt with this machine's real names, home folder and
// addresses, report files and the save panel, and the page's error lines.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_testing.h"
#include "app/coordinator/export/export.h"
#include "app/coordinator/help.h"
#include "app/services/app_version.h"

namespace kelvo::app {
namespace {

using State = EngineSupervisor::State;
using testing::event;
using testing::Rig;

// The 64-bit type matters: 8 * kGiB is 2^33, more than a 32-bit integer holds.
constexpr std::uint64_t kGiB = 1ull << 30;

// Asks the system the same question as the report does, so the expected text fits whichever
// machine runs the test.
std::string cores() { return std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)); }

TEST(Report, SystemLinesOfAKnownState) {
  Rig rig;
  // Fixed figures with round results: 8 GiB prints as 8.0 GB and the 3 GiB of free space below as
  // 3.0 GB.
  rig.probe.memory = 8 * kGiB;
  rig.probe.processor = "Test CPU";
  rig.probe.capacity = VolumeCapacity{std::nullopt, static_cast<std::int64_t>(3 * kGiB)};
  // Shared by both expectations, so none of the state changes made between them may touch these
  // first lines. The engine version is "?" because no engine has reported one.
  const std::string head = "Kelvo " + appVersion() + " (" + appCommit() + "), engine ?\n" +
                           Help::systemVersion() + "\nChip: Test CPU, " + cores() +
                           " cores\nMemory: 8.0 GB\nDisk: 3.0 GB free\n";
  // The expected text is redacted as well: a user or host name on the test machine could match a
  // word in it, and both sides must then change alike.
  EXPECT_EQ(rig.call("report.collect").result.value()["system"].as_string(""),
            Help::redact(head + "Runs on: CPU\nModel: qwen3.5-4b-4bit, not loaded\n"
                                "Settings: effort=auto, max_lines=4, judge=sometimes, "
                                "decider=checks, lang=auto\nChecks: nothing found",
                         Help::here()));

  // Loaded with a reduced load, measured, in a problem, after a failed check.
  rig.core->settings().update(event(
      R"({"rates":{"qwen3.5-4b-4bit":{"single_tps":21.26,"lines":4.9,"lines_tps":60,"prefill_tps":912.6}},"effort":"deep"})"));
  // Supplies the context and sequence figures, yet the model line still says "not loaded", which
  // shows that the two are independent.
  rig.core->engineEvent(event(R"({"type":"load.done","model":{"context_max":4096,"max_sequences":6}})"));
  // One event covers the three cases of asFound: 4096 is a number, "6" a text, and
  // requested_sequences is left out and prints as 0.
  rig.core->engineEvent(event(
      R"({"type":"warning","code":"context_reduced","actual_context":4096,"requested_context":8192,"actual_sequences":"6"})"));
  // Shows up twice in the report, as the Problem line and as an [error] entry under Checks.
  rig.core->engine().setState(State::problem, event(R"({"code":"engine_crashloop","message":"Keeps stopping."})"));
  rig.core->engine().mock = true;
  rig.probe.saver = true;
  // The rates show the rounding: 21.26 becomes 21.3, 60 becomes 60.0 and 912.6 becomes 913, while
  // 4.9 lines are cut to 4, not rounded to 5.
  EXPECT_EQ(rig.call("report.collect").result.value()["system"].as_string(""),
            Help::redact(
                head +
                    "Runs on: simulated engine, Low Power Mode\n"
                    "Model: qwen3.5-4b-4bit, not loaded, context 4096, sequences 6\n"
                    "Reduced: context 4096 of 8192, sequences 6 of 0\n"
                    "Self-test: one line 21.3 t/s, 4 lines 60.0 t/s, reading 913 t/s\n"
                    "Settings: effort=deep, max_lines=4, judge=sometimes, decider=checks, lang=auto\n"
                    "Problem: engine_crashloop Keeps stopping.\n"
                    "Checks:\n[error] engine {\"message\":\"Keeps stopping.\"}",
                Help::here()));
  // The last system check's text is shown too.
  rig.core->engine().mock = false;
  // The engine's path does not exist, so the check cannot start it, and the text about that
  // failure is what the report must carry.
  Rig broken(testing::options("/nonexistent/kelvo-engine"));
  broken.call("app.check_pc");
  const std::string system = broken.call("report.collect").result.value()["system"].as_string("");
  // The line feeds on both sides make sure the heading and the text each stand on a line of their
  // own.
  EXPECT_NE(system.find("\nMac check:\nCould not run kelvo-engine doctor.\n"), std::string::npos)
      << system;
}

// True when `name` stands in `text` as a word, in any letter case.
bool standsAsWord(const std::string& text, const std::string& name) {
  std::string escaped;
  for (char c : name) {
    // A host name such as a.b must match literally; unescaped, its dot would match any character.
    // The cast is needed because isalnum is undefined for negative values.
    if (!std::isalnum(static_cast<unsigned char>(c))) escaped += '\\';
    escaped += c;
  }
  // A neighbouring letter or digit rules a match out, so "ann" is not found in "planning" but is
  // found in "/home/ann/".
  return std::regex_search(text, std::regex("(^|[^[:alnum:]])" + escaped + "($|[^[:alnum:]])",
                                            std::regex::icase));
}

// This machine's own home folder, user and host names in the log never
// reach the report where the rules replace them.
TEST(Report, TheLogExcerptHidesWhoTheUserIs) {
  Rig rig;
  const Help::Who who = Help::here();
  // Stops the test here, because searching for an empty home would succeed at position 0 and make
  // the later check meaningless.
  ASSERT_FALSE(who.home.empty());
  // The same path in capitals tests redaction regardless of case. The exact search for who.home
  // cannot see a leftover, but standsAsWord can when the path contains the user name.
  std::string upper = who.home;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string log;
  log += "2026-01-01T00:00:00Z opened " + who.home + "/Documents/plan.docx\n";
  log += "2026-01-01T00:00:00Z opened " + upper + "/x\n";
  // Puts the user name in two roles on one line: alone, where it becomes [user], and inside an
  // address, which must become [email].
  log += "2026-01-01T00:00:00Z user " + who.user + " on " + who.host + ", mail " + who.user +
         "@example.org.\n";
  // This line and the next must be missing from the excerpt altogether, not just redacted.
  log += "2026-01-01T00:00:00Z voice: " + who.user + "\n";
  log += "2026-01-01T00:00:00Z SQL ERROR (step) in: SELECT 1\n";
  // The place reportCollect reads from; it must be written before the call.
  testing::writeFile(rig.support + "/logs/kelvo.log", log);
  const json::Value report = rig.call("report.collect").result.value();
  const std::string excerpt = report["log"].as_string("");
  EXPECT_EQ(excerpt.find(who.home), std::string::npos) << excerpt;
  // The rest of the path has to survive, since only the home part is replaced by "~".
  EXPECT_NE(excerpt.find("opened ~/Documents/plan.docx"), std::string::npos) << excerpt;
  EXPECT_EQ(excerpt.find("voice"), std::string::npos);
  EXPECT_EQ(excerpt.find("SQL"), std::string::npos);
  EXPECT_NE(excerpt.find("[email]"), std::string::npos) << excerpt;
  for (const std::string& name : {who.user, who.host}) {
    // Names of one or two characters are not checked, here or below; so short a name can turn up
    // in the text as an ordinary word.
    if (name.size() <= 2) continue;
    EXPECT_FALSE(standsAsWord(excerpt, name)) << name << ": " << excerpt;
    EXPECT_FALSE(standsAsWord(report["system"].as_string(""), name)) << name;
  }
  if (who.user.size() > 2) {
    // Checks the placeholder along with its neighbours, so a rule that swallowed the surrounding
    // words would fail too.
    EXPECT_NE(excerpt.find("user [user] on"), std::string::npos) << excerpt;
  }
  if (who.host.size() > 2) {
    EXPECT_NE(excerpt.find(" on [mac], mail"), std::string::npos) << excerpt;
  }

  // Written as a report file, it stays so.
  const std::string text = report["system"].as_string("") + "\n\n" + excerpt;
  // Built as a value instead of a JSON literal, because the text holds line feeds and may hold
  // quotes that would need escaping.
  json::Value args = json::Value::object();
  args.set("text", text);
  const json::Value file = rig.call("report.file", args).result.value();
  const std::string saved = testing::readFile(file["folder"].as_string("") + "/" +
                                              file["name"].as_string(""));
  // Equality shows that report.file neither redacts nor alters: what was hidden at collection
  // stays hidden because the text is stored unchanged.
  EXPECT_EQ(saved, text);
  for (const std::string& name : {who.user, who.host}) {
    if (name.size() > 2) {
      EXPECT_FALSE(standsAsWord(saved, name)) << name;
    }
  }
}

TEST(Report, ReportFilesAndTheSavePanel) {
  Rig rig;
  const json::Value a = rig.call("report.file", R"({"text": "first"})").result.value();
  const json::Value b = rig.call("report.file", R"({"text": "second"})").result.value();
  EXPECT_EQ(a["folder"].as_string(""), rig.support + "/reports");
  EXPECT_EQ(a["folder"].as_string(""), b["folder"].as_string(""));
  // Two reports made in a row must not share a file.
  EXPECT_NE(a["name"].as_string(""), b["name"].as_string(""));
  EXPECT_TRUE(std::regex_match(a["name"].as_string(""), std::regex("Kelvo-report-[0-9a-f]{8}\\.txt")));
  EXPECT_EQ(testing::readFile(rig.support + "/reports/" + b["name"].as_string("")), "second");
  // The rig records what would be shown, in order, so no file manager opens during the test.
  EXPECT_EQ(rig.shown, (std::vector<std::string>{rig.support + "/reports/" + a["name"].as_string(""),
                                                  rig.support + "/reports/" + b["name"].as_string("")}));
  // A call without arguments still writes a file, with empty text. The length is 13 for
  // "Kelvo-report-", 8 for the identifier and 4 for ".txt".
  EXPECT_EQ(rig.call("report.file").result.value()["name"].as_string("").size(), 25u);  // empty text

  // A plain file under the folder's name makes creating the folder fail, on any machine and
  // without changing permissions.
  std::filesystem::remove_all(rig.support + "/reports");
  testing::writeFile(rig.support + "/reports", "a file where the folder goes");
  const testing::Answer failed = rig.call("report.file", R"({"text": "x"})");
  EXPECT_EQ(failed.code(), "storage");
  EXPECT_FALSE(failed.message().empty());
  // Still the two reports and the empty one: a report that could not be written is not shown.
  EXPECT_EQ(rig.shown.size(), 3u);

  // Through the save panel: saved, cancelled, failed; none without a panel.
  EXPECT_EQ(rig.call("report.save", R"({"text": "x"})").code(), "unknown_call");
  // Answers inside save itself, so each call below has its result at once. An empty `choice` plays
  // the user cancelling.
  struct Panel final : Export::SavePanel {
    void save(const Export::SaveRequest& request, Done done) override {
      asked.push_back(request.name);
      done(choice);
    }
    std::optional<std::filesystem::path> choice;
    std::vector<std::string> asked;
  } panel;
  rig.page->save = &panel;
  panel.choice = rig.tmp.path + "/mine.txt";
  EXPECT_EQ(rig.call("report.save", R"({"text": "the report"})").text(), R"({"saved":true})");
  EXPECT_EQ(testing::readFile(rig.tmp.path + "/mine.txt"), "the report");
  panel.choice.reset();
  EXPECT_EQ(rig.call("report.save", R"({"text": "y"})").text(), "{}");
  // The parent folder does not exist, so the write fails after the user has chosen. The code is
  // the writer's "export", where report.file would have said "storage".
  panel.choice = rig.tmp.path + "/missing/mine.txt";
  EXPECT_EQ(rig.call("report.save", R"({"text": "y"})").code(), "export");
  // Three requests for four calls: the first was refused before there was a panel, while the
  // cancelled and the failed one did ask.
  EXPECT_EQ(panel.asked, std::vector<std::string>(3, "Kelvo-report.txt"));
}

TEST(Report, PageErrorsAreLoggedWithoutControlCharacters) {
  Rig rig;
  // The JSON escapes become a real line feed and tab, which are dropped without a space in their
  // place: "3\t4" is logged as "34".
  EXPECT_EQ(rig.call("ui.error", R"({"name": "Type\nError", "at": "app.js:3\t4"})").text(), "{}");
  EXPECT_TRUE(rig.logged("interface error TypeError at app.js:34"));
  rig.call("ui.error", R"({"name": 5})");
  // A name that is not text and a missing place both count as empty, which leaves two spaces in a
  // row; the error is still logged.
  EXPECT_TRUE(rig.logged("interface error  at "));
}

}  // namespace
}  // namespace kelvo::app
