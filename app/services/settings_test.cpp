// Tests of Settings and its file: defaults, load and repair, typed lookups,
// the sorted indented write, the damaged-file keep, and crash safety.
#include "app/services/settings.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/services/json_text.h"
#include "app/services/services_testing.h"
#include "app/services/settings_file.h"

namespace kelvo::app {
namespace {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// Runs Settings and the file functions beneath it against real files in a temporary folder. Many
// of the tests put a chosen text on disk, construct a Settings on it and compare the lookups, or
// the file's bytes after an update. A second Settings on the same path plays the part of the next
// launch. The crash tests end a child process in the middle of its work and inspect what it left
// behind. This helper turns file text back into a value and records a failure when the text does
// not parse.
json::Value parsed(const std::string& text) {
  std::optional<json::Value> v = parseJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// GoogleTest builds a new fixture for each test, so no test sees another's files. The folder is
// declared before the path because the path's initializer reads it.
struct SettingsTest : ::testing::Test {
  TempFolder tmp;
  std::string file = tmp.path + "/settings.json";
};

TEST_F(SettingsTest, WithoutFileTheDefaultsAnswerAndNothingIsWritten) {
  Settings s(file);
  EXPECT_EQ(s.string("active_model"), "qwen3.5-4b-4bit");
  EXPECT_EQ(s.integer("keep_loaded_min"), 15);
  EXPECT_TRUE(s.boolean("check_updates"));
  EXPECT_FALSE(s.boolean("mock"));
  // A new default changes this count, and with it the 36 and 37 expected in the tests below.
  EXPECT_EQ(Settings::defaults().size(), 36u);
  EXPECT_EQ(s.values().size(), 36u);
  EXPECT_FALSE(s["load_seconds"]->is_array());
  EXPECT_TRUE(s["load_seconds"]->is_object());
  // A key without a default is absent, which differs from being held as null.
  EXPECT_FALSE(s["pending_downloads"]);
  // Construction only reads; the file first appears with an update.
  EXPECT_EQ(testing::modeOf(file), -1);
}

// The three repaired keys, as the file holds them and as Settings answers.
TEST_F(SettingsTest, RepairTable) {
  struct Row {
    const char* stored;  // members of the file's object
    const char* key;
    const char* expected;  // the value in memory afterwards, as JSON
  } rows[] = {
      {R"("decider":"self")", "decider", R"("compare")"},
      {R"("decider":"vote")", "decider", R"("checks")"},
      {R"("decider":"both")", "decider", R"("both")"},
      {R"("decider":"compare")", "decider", R"("compare")"},
      {R"("decider":3)", "decider", R"("checks")"},
      {R"("decider":null)", "decider", R"("checks")"},
      {R"("judge":"never")", "judge", R"("sometimes")"},
      {R"("judge":"off")", "judge", R"("off")"},
      {R"("judge":"always")", "judge", R"("always")"},
      {R"("judge":true)", "judge", R"("sometimes")"},
      {R"("judge_every":4)", "judge_every", "3"},
      {R"("judge_every":"5")", "judge_every", "3"},
      {R"("judge_every":10)", "judge_every", "10"},
      {R"("judge_every":2)", "judge_every", "2"},
      {R"("judge_every":5.9)", "judge_every", "5.9"},  // its integer value is 5
      {R"("judge_every":true)", "judge_every", "3"},
      {R"("judge_every":-3)", "judge_every", "3"},
      {R"("judge_every":{})", "judge_every", "3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    const std::string text = std::string("{") + row.stored + "}";
    writeFile(file, text);
    // Repair runs in the constructor, so each row needs a new object on the rewritten file.
    Settings s(file);
    ASSERT_TRUE(s[row.key]);
    // Comparing JSON text checks the kind as well as the value: a stored text "5" would not pass
    // for the number 5.
    EXPECT_EQ(jsonString(*s[row.key]), row.expected);
    EXPECT_EQ(readFile(file), text);  // the file is corrected by the next update only
  }
  // The repair lets 5.9 stand because its integer value is allowed; the lookup then cuts it to 5.
  writeFile(file, R"({"judge_every":5.9})");
  EXPECT_EQ(Settings(file).integer("judge_every"), 5);
}

// Also shows that an unknown key which is not retired, here pending_downloads, is loaded and
// written back.
TEST_F(SettingsTest, RetiredKeysAreDroppedAndGoneFromTheNextWrite) {
  writeFile(file, R"({"updates":true,"memory_limit_gb":8,"theme":"dark","pending_downloads":["a"]})");
  Settings s(file);
  EXPECT_FALSE(s["updates"]);
  EXPECT_FALSE(s["memory_limit_gb"]);
  EXPECT_EQ(s.string("theme"), "dark");
  EXPECT_EQ(jsonString(*s["pending_downloads"]), R"(["a"])");
  EXPECT_NE(readFile(file).find("\"updates\""), std::string::npos);
  // An update without changes still rewrites the file, which is what removes the retired keys from
  // disk.
  s.update(json::Value::object());
  const std::string text = readFile(file);
  EXPECT_EQ(text.find("\"updates\""), std::string::npos);
  EXPECT_EQ(text.find("memory_limit_gb"), std::string::npos);
  // The 36 defaults plus pending_downloads; theme only replaces a default.
  EXPECT_EQ(parsed(text).size(), 37u);
}

// The texts include broken JSON as well as sound JSON whose root is an array or a string, since
// load() accepts nothing but an object.
TEST_F(SettingsTest, FilesThatAreNotObjectsGiveDefaults) {
  for (const char* text : {"[1,2]", "not json", "", "\"decider\"", "{\"mock\":true", "\xff{}"}) {
    SCOPED_TRACE(text);
    writeFile(file, text);
    Settings s(file);
    // The yardstick is a Settings on a path where no file exists, so the comparison covers every
    // default at once.
    EXPECT_EQ(jsonString(s.values()), jsonString(Settings(tmp.path + "/none.json").values()));
  }
}

TEST_F(SettingsTest, TypedLookupsFallBackByKind) {
  writeFile(file, R"({"keep_loaded_min":true,"max_lines":false,"text_size":7.9,
    "recordings_keep_days":-2.5,"theme":42,"extra_text":1,"mock":1,"lab":true,
    "exchange":0,"check_updates":"yes","first_run_done":0.5,"view":null,
    "huge":1e300,"extra_bool":true})");
  Settings s(file);
  // Each key goes through all three lookups, because the result depends on the stored kind and not
  // on which lookup suits the key. The stored 42 for theme is 42 as an integer and true as a
  // boolean, but as a string it gives way to the default "system".
  struct Row {
    const char* key;
    std::int64_t integer;
    bool boolean;
    const char* string;
  } rows[] = {
      {"keep_loaded_min", 1, true, ""},   // true counts as 1
      {"max_lines", 0, false, ""},        // false as 0
      {"text_size", 7, true, ""},         // a fraction is cut off
      {"recordings_keep_days", -2, true, ""},
      {"theme", 42, true, "system"},      // a number: the default text
      {"extra_text", 1, true, ""},        // no default: ""
      {"mock", 1, true, ""},              // a stored number switches a boolean on
      {"lab", 1, true, ""},
      {"exchange", 0, false, ""},
      {"check_updates", 0, true, "yes"},  // a text: the default boolean, 0 (default is no integer)
      {"first_run_done", 0, true, ""},
      {"view", 0, false, "compact"},      // null: the defaults
      {"huge", INT64_MAX, true, ""},      // saturates
      {"extra_bool", 1, true, ""},
      {"never_set", 0, false, ""},
      {"last_update_check", 0, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(s.integer(row.key), row.integer);
    EXPECT_EQ(s.boolean(row.key), row.boolean);
    EXPECT_EQ(s.string(row.key), row.string);
  }
}

TEST_F(SettingsTest, UpdateWritesEveryKeySortedIndentedAndReturnsAll) {
  Settings s(file);
  json::Value change = json::Value::object();
  // Members are given out of order, b before a and y before x, to show that nested objects are
  // sorted too. The escaped letter must come out as its two UTF-8 bytes.
  change.set("zeta_custom", json::parse_or_null(R"({"b":[1,{"y":2,"x":"\u00e9"}],"a":{}})"));
  change.set("mock", true);
  change.set("rates", json::parse_or_null(R"({"m":{"single_tps":12.5}})"));
  const json::Value all = s.update(change);
  // Only zeta_custom is new; mock and rates replace defaults, so 36 grows to 37.
  EXPECT_EQ(all.size(), 37u);
  EXPECT_EQ(jsonString(all["zeta_custom"]["b"][1]["y"]), "2");
  EXPECT_TRUE(s.boolean("mock"));

  const std::string text = readFile(file);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(text.rfind("{\n  \"active_model\": \"qwen3.5-4b-4bit\",\n  \"advisor_memory\": ", 0), 0u);
  EXPECT_NE(text.find("  \"rates\": {\n    \"m\": {\n      \"single_tps\": 12.5\n    }\n  },\n"),
            std::string::npos);
  // The expected text runs to the closing brace and final newline, so it also shows that the
  // greatest key comes last without a comma.
  EXPECT_NE(text.find("  \"zeta_custom\": {\n    \"a\": {},\n    \"b\": [\n      1,\n      {\n"
                      "        \"x\": \"\xc3\xa9\",\n        \"y\": 2\n      }\n    ]\n  }\n}\n"),
            std::string::npos)
      << text;
  // One member per line at the top level, in sorted order.
  std::vector<std::string> keys;
  // The pattern is a newline, exactly two spaces and a quote, so deeper members do not match. A
  // match at p puts the key at p + 4; for lang the closing quote is at p + 8, which gives a length
  // of 4.
  for (std::size_t at = 0; (at = text.find("\n  \"", at)) != std::string::npos; ++at) {
    keys.push_back(text.substr(at + 4, text.find('"', at + 4) - at - 4));
  }
  EXPECT_EQ(keys.size(), 37u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(testing::modeOf(file), 0600);

  Settings again(file);  // what was written reads back as it was
  // Both sides go through the same sorted printer, so a difference can only come from the values.
  EXPECT_EQ(prettyJSON(again.values()), prettyJSON(all));
}

TEST_F(SettingsTest, UpdateAcceptsAnyValueAndOnlyObjects) {
  Settings s(file);
  json::Value change = json::Value::object();
  change.set("decider", "nonsense");  // the repair applies at load only
  change.set("lang", nullptr);
  s.update(change);
  EXPECT_EQ(s["decider"]->as_string(), "nonsense");
  EXPECT_TRUE(s["lang"]->is_null());
  // The null is held, but it is not a text, so the lookup answers with the default.
  EXPECT_EQ(s.string("lang"), "auto");
  // A value that is no object has no members to apply. The count stays 36 because the earlier
  // change touched only keys that have defaults.
  EXPECT_EQ(s.update(json::Value("text")).size(), 36u);
  // A new load reads "nonsense" back from the file and repairs it.
  EXPECT_EQ(Settings(file).string("decider"), "checks");
}

TEST_F(SettingsTest, FailedWriteKeepsValuesInMemoryAndTheNextWriteHasThemAll) {
  const std::string folder = tmp.path + "/sup";
  Settings s(folder + "/settings.json");  // the folder does not exist yet
  json::Value a = json::Value::object();
  a.set("theme", "dark");
  // The temp file cannot be created in a folder that does not exist, so the write fails while the
  // map keeps the change.
  s.update(a);
  EXPECT_EQ(s.string("theme"), "dark");
  EXPECT_EQ(testing::modeOf(folder + "/settings.json"), -1);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  json::Value b = json::Value::object();
  b.set("view", "full");
  // Each write puts out the whole map, so the theme from the failed attempt reaches the disk
  // together with the view.
  s.update(b);
  Settings back(folder + "/settings.json");
  EXPECT_EQ(back.string("theme"), "dark");
  EXPECT_EQ(back.string("view"), "full");
}

TEST_F(SettingsTest, DamagedFileIsKeptAsBadBeforeTheFirstWrite) {
  for (const char* damaged : {"{\"mock\": tru", "[\"not an object\"]"}) {
    SCOPED_TRACE(damaged);
    // An older kept file must give way, since keep() removes that name before linking the damaged
    // file to it.
    writeFile(file + ".bad", "an older one");
    writeFile(file, damaged);
    Settings s(file);
    EXPECT_FALSE(s.boolean("mock"));
    EXPECT_EQ(readFile(file), damaged);  // untouched until the first update
    json::Value change = json::Value::object();
    change.set("theme", "dark");
    s.update(change);
    EXPECT_EQ(readFile(file + ".bad"), damaged);
    EXPECT_EQ(parsed(readFile(file))["theme"].as_string(), "dark");
    // If the damage flag outlived the first write, this update would replace the kept bytes with
    // the sound file.
    change.set("theme", "light");  // later writes leave the kept file alone
    s.update(change);
    EXPECT_EQ(readFile(file + ".bad"), damaged);
  }
  // A sound file is never kept.
  std::filesystem::remove(file + ".bad");
  // The loop left a sound file behind, and its kept copy was just removed, so a new one could only
  // come from this update.
  Settings(file).update(json::Value::object());
  EXPECT_EQ(testing::modeOf(file + ".bad"), -1);
}

TEST_F(SettingsTest, UnreadableFileIsKeptAsBadToo) {
  // Mode 0 does not stop root from reading, so the file would load normally and the test would
  // prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  writeFile(file, R"({"theme":"dark"})");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  Settings s(file);
  EXPECT_EQ(s.string("theme"), "system");
  s.update(json::Value::object());
  // The kept name leads to the same file, by link or rename, and so still has mode 0; it must be
  // opened up before it can be read.
  ASSERT_EQ(::chmod((file + ".bad").c_str(), 0600), 0);
  EXPECT_EQ(readFile(file + ".bad"), R"({"theme":"dark"})");
  // The replacement was written from the defaults, as the unreadable theme never reached memory.
  EXPECT_EQ(Settings(file).string("theme"), "system");
}

TEST_F(SettingsTest, OversizedFileIsTreatedAsDamaged) {
  writeFile(file, R"({"theme":"dark"})");
  // The text is exactly 16 bytes long: a limit of 16 admits it and 15 does not.
  EXPECT_TRUE(readSettingsText(file, 16).bytes);
  const SettingsText big = readSettingsText(file, 15);
  EXPECT_TRUE(big.exists);
  EXPECT_FALSE(big.bytes);
  EXPECT_FALSE(readSettingsText(tmp.path + "/none").exists);
  EXPECT_TRUE(readSettingsText(tmp.path).exists);  // a folder stands there
  // A folder can be opened for reading but is not a regular file, so it counts as existing without
  // bytes.
  EXPECT_FALSE(readSettingsText(tmp.path).bytes);
}

// A write that dies after the new bytes are on disk but before the rename
// leaves the old file whole; the next write replaces the leftover.
TEST_F(SettingsTest, WriteInterruptedBeforeRenameLeavesTheOldFile) {
  writeFile(file, "old settings");
  // GoogleTest runs the statement in a child process, so the exit ends only the child and skips
  // all cleanup, as a crash would. Code 7 proves that the hook was reached.
  EXPECT_EXIT(replaceFile(file, "new settings", "", [] { ::_exit(7); }), ::testing::ExitedWithCode(7),
              "");
  EXPECT_EQ(readFile(file), "old settings");
  EXPECT_EQ(readFile(file + ".tmp"), "new settings");
  // The mode passed to open applies only to a newly created file, so a leftover with 0644 would
  // keep it if replaceFile did not set the mode itself.
  ASSERT_EQ(::chmod((file + ".tmp").c_str(), 0644), 0);
  // Also when the old file was damaged and was to be kept.
  EXPECT_EXIT(replaceFile(file, "newer", file + ".bad", [] { ::_exit(7); }),
              ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(readFile(file), "old settings");
  // The second name is made after the hook, so an interruption there leaves no kept file yet.
  EXPECT_EQ(testing::modeOf(file + ".bad"), -1);

  ASSERT_TRUE(replaceFile(file, "newest"));
  EXPECT_EQ(readFile(file), "newest");
  EXPECT_EQ(testing::modeOf(file), 0600);
  EXPECT_EQ(testing::modeOf(file + ".tmp"), -1);
}

// A process killed at any moment of repeated updates leaves a file that
// reads back as a whole settings object.
TEST_F(SettingsTest, KilledWriterNeverLeavesAPartialFile) {
  // Puts a whole file in place first, so a child killed before its first write still leaves
  // something to parse.
  Settings(file).update(json::Value::object());
  for (int round = 0; round < 12; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never leaves this branch: its loop has no end and only the signal stops it, so it
    // cannot go on to run the parent's checks.
    if (child == 0) {
      Settings s(file);
      json::Value big = json::Value::object();
      // Makes each file more than 100 kB, which widens the time in which a kill can land inside a
      // write.
      for (int i = 0; i < 2000; ++i) big.set(std::string(1, 'k').append(std::to_string(i)), std::string(40, 'x'));
      for (std::int64_t n = 0;; ++n) {
        json::Value change = json::Value::object();
        change.set("counter", n);
        change.set("big", big);
        s.update(change);
      }
    }
    // The delay grows from 3 ms in round 0 to 25 ms in round 11, so the kills fall at different
    // points of the child's work.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + round * 2));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::optional<json::Value> back = parseJSON(readFile(file));
    ASSERT_TRUE(back && back->is_object()) << "round " << round;
    // 36 when the child died before its first rename, 38 once counter and big have been written.
    EXPECT_GE(back->size(), 36u);
  }
}

}  // namespace
}  // namespace kelvo::app
