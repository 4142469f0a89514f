// commands_test.cpp: the page command table: exact names, lenient arguments
// (missing keys, wrong kinds, huge texts), the replies and errors of each
// group, and the side effects of a settings change.
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/coordinator/coordinator.h"
#include "app/coordinator/coordinator_testing.h"
#include "app/services/identifiers.h"

namespace kelvo::app {
namespace {

using State = EngineSupervisor::State;
using testing::Answer;
using testing::event;
using testing::Rig;

// Sends page commands by name with JSON arguments to a coordinator built over fakes, and checks
// each Answer: how often it was replied to, its error code and message, or its result. Each test
// makes its own Rig and reads side effects through it, such as log lines, settings, files in the
// support folder or the engine's generation. Rows and calls within a test share that Rig and build
// on each other, so their order matters. The tests that start the engine wait for the empty state
// before noting the generation, because later checks for a restart compare against that number.
TEST(PageCommands, NamesMatchExactlyOrAnswerUnknownCall) {
  Rig rig(testing::options(KELVO_FAKE_ENGINE, "", false));
  // The names differ from real ones by a capital, a trailing space or a bare group prefix, so
  // trimming, case folding or prefix matching in the lookup would show here. models.list and
  // models.download do work elsewhere in this file; this rig has no model store, and without one
  // the model commands have no handler.
  for (const char* name : {"conv.List", "conv.list ", "", "conv", "voice.", "voice.nope",
                           "models.list", "models.download", "meet.run", "meet.stop"}) {
    SCOPED_TRACE(name);
    const Answer a = rig.call(name);
    EXPECT_EQ(a.replies, 1);
    EXPECT_EQ(a.code(), "unknown_call");
    EXPECT_EQ(a.message(), std::string("Unknown call ") + name);
  }
  // The control: a correct name on the same rig gives no error, so the failures above come from
  // the names and not from the rig's options.
  EXPECT_EQ(rig.call("conv.list").code(), "");
}

// Every command of the table with arguments of every wrong shape: each is
// answered once, as the defaults say, and nothing crashes.
TEST(PageCommands, MalformedArgumentsTakeTheDefaults) {
  Rig rig;
  // 1 << 17 is 131072 characters. The text goes under each listed key, so a command meets an
  // oversized value of the right kind whichever of them it reads.
  const std::string huge(1 << 17, 'x');
  json::Value hugeArgs = json::Value::object();
  for (const char* key : {"id", "q", "title", "text", "advisor", "name", "at", "preview", "run",
                          "kind", "source", "conv", "data", "meta", "line", "page", "url",
                          "html", "plain", "scale"}) {
    hugeArgs.set(key, huge);
  }
  // The number of shapes is also the expected number of saves at the end of the test, through
  // std::size, so a shape can be added without touching that check.
  const json::Value shapes[] = {
      json::Value::object(),
      event(R"({"id": 5, "q": [], "title": {}, "text": null, "advisor": 1.5, "meta": null,
                "data": "x", "preview": 3, "auto_activate": "yes", "source": false})"),
      hugeArgs,
      json::Value(42),  // not even an object: read as {}
  };
  // A new command has to be added here by hand. settings.set and engine.restart are left to
  // SettingsSideEffects and EngineRestartAndAnswerNow, which check what they change.
  const char* names[] = {"app.info",      "ui.flushed",       "ui.error",       "app.forget_crash",
                         "settings.get",  "conv.list",        "conv.create",    "conv.get",
                         "conv.rename",   "conv.delete",      "conv.set_advisor", "msg.meta",
                         "advisors.list", "advisor.save",     "advisor.reset",
                         "advisor.reset_learning", "memory.list", "memory.add", "memory.update",
                         "memory.delete", "memory.clear",     "run.answer_now", "file.read",
                         "models.list",   "models.download",  "models.pause",   "models.delete",
                         "models.verify", "models.use_local", "models.activate", "engine.status",
                         "quality.summary", "quality.clear",  "studio.list",    "studio.get",
                         "studio.save",   "studio.delete",    "meet.list",      "meet.get",
                         "meet.save",     "meet.delete",      "recordings.delete_all",
                         "voice.status",  "conv.export",      "file.pick",      "app.health",
                         "app.open_windows", "report.collect", "report.file",   "report.save",
                         "chat.send",     "run.stop",         "run.reconverge", "run.think_deeper",
                         "run.recording", "recording.import", "app.export_recordings",
                         "chat.draft",    "studio.run",       "studio.stop",
                         "app.attention", "open.url",         "clipboard.write",
                         "clipboard.write_html", "view.text_size", "app.open_logs"};
  for (const json::Value& args : shapes) {
    for (const char* name : names) {
      // The arguments are cut to 80 characters, or a failure with the huge shape would print more
      // than two million of them.
      SCOPED_TRACE(std::string(name) + " " + args.dump().substr(0, 80));
      const Answer a = rig.call(name, args);
      EXPECT_EQ(a.replies, 1);
      // Other errors are fine here: a command may refuse bad arguments with a code of its own,
      // such as "empty" or "not_installed". Only "internal" fails the test.
      EXPECT_NE(a.code(), "internal") << a.message();
    }
  }
  // Defaults at work.
  EXPECT_EQ(rig.call("msg.meta", R"({"id": "m"})").text(), "{}");
  // An id of the wrong kind gets the same answer as an id that finds nothing, a null conversation
  // with an empty list, rather than an error.
  EXPECT_EQ(rig.call("conv.get", R"({"id": 5})").text(), R"({"conv":null,"messages":[]})");
  // The text is usable, so "empty" comes from the advisor alone: 5 names none.
  EXPECT_EQ(rig.call("memory.add", R"({"text": "x", "advisor": 5})").code(), "empty");
  EXPECT_EQ(rig.call("file.read", R"({"data": 5})").code(), "unreadable");
  // An array is not unwrapped, even when its one element would be a usable id.
  EXPECT_EQ(rig.call("models.activate", R"({"id": ["small-1"]})").code(), "not_installed");
  EXPECT_EQ(rig.call("studio.get", R"({"id": 5})").text(), "null");
  rig.loop.runPending();
  rig.page->ready();
  rig.flush();
  // ui.flushed ran once for each of the 4 shapes, so 4 saves are expected; a save caused by
  // another command of the list would raise the count.
  EXPECT_EQ(rig.page->saves, static_cast<int>(std::size(shapes)));  // ui.flushed
}

TEST(PageCommands, AppInfoAndInterfaceErrors) {
  Rig rig;
  // 17179869184 is 16 times 2^30 and does not fit in 32 bits, so a narrowing on the way into the
  // JSON would change the number. The probe is filled after the coordinator was made, which means
  // app.info has to ask it at the time of the call.
  rig.probe.memory = 17179869184ull;
  rig.probe.processor = "Test CPU";
  rig.probe.languages = {"pt_BR.UTF-8"};
  // The first figure is absent, so disk_free_bytes has to fall back to the second, 123456789.
  rig.probe.capacity = VolumeCapacity{std::nullopt, 123456789};
  const json::Value info = rig.call("app.info").result.value();
  EXPECT_EQ(info["device"]["chip"].as_string(""), "Test CPU");
  EXPECT_EQ(info["device"]["memory_bytes"].as_uint(0), 17179869184ull);
  EXPECT_EQ(info["disk_free_bytes"].as_int(0), 123456789);
  // Only the language part of pt_BR.UTF-8 is reported; region and encoding are dropped.
  EXPECT_EQ(info["lang"].as_string(""), "pt");
  EXPECT_EQ(info["support_dir"].as_string(""), rig.support);
  EXPECT_EQ(info["models_dir"].as_string(""), rig.support + "/models");
  EXPECT_TRUE(info["native"].as_bool(false));
  EXPECT_FALSE(info["mock"].as_bool(true));
  EXPECT_EQ(info["platform"].as_string(""), "mac");

  json::Value args = json::Value::object();
  args.set("name", "Type\x01" "Error\u0085" + std::string(100, 'n'));
  args.set("at", "line\n2\t" + std::string(300, 'a'));
  rig.call("ui.error", args);
  // Control characters go first, then the cut is made: the 9 letters of TypeError and 51 n make
  // 60, the 5 characters of line2 and 195 a make 200. Cutting first would leave only 49 n and 193
  // a, since two control characters in each text would have used up places.
  EXPECT_TRUE(rig.logged("interface error TypeError" + std::string(51, 'n') + " at line2" +
                         std::string(195, 'a')));
}

TEST(PageCommands, ConversationsMessagesAndDeletion) {
  Rig rig;
  const json::Value conv = rig.call("conv.create").result.value();
  const std::string id = conv["id"].as_string("");
  // A new conversation starts with the active model's id, the same one models.list reports as
  // active, although nothing is installed or loaded here.
  EXPECT_EQ(conv["model_id"].as_string(""), "qwen3.5-4b-4bit") << conv.dump();
  rig.call("conv.rename", "{\"id\": \"" + id + "\", \"title\": \"Trip\"}");
  // The search text is the start of the new title, so a hit also proves that the rename was
  // stored.
  json::Value list = rig.call("conv.list", R"({"q": "Tri"})").result.value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0]["running"].as_bool(true));
  // A record put straight into the run map stands for a running chat without an engine. Its conv
  // is what makes conv.list report the conversation as running.
  rig.core->runs()["r1"].conv = id;
  EXPECT_TRUE(rig.call("conv.list").result.value()[0]["running"].as_bool(false));
  // The made-up run is taken out again so that the deletion below meets a conversation with
  // nothing in progress.
  rig.core->runs().clear();

  // Deleting removes the recordings of its runs and forgets the kept run.
  Store::MessageFields fields;
  // The slash is deliberate: left as it is in a file name, it would point into a subfolder.
  // recordingURL turns r/1 into r_1.jsonl.
  fields.run = "r/1";
  const std::optional<Store::Row> message =
      rig.core->store().addMessage(id, "assistant", "Hi", fields);
  ASSERT_TRUE(message.has_value());
  const std::string recording = rig.core->recordingURL("r/1");
  EXPECT_EQ(recording, rig.support + "/recordings/r_1.jsonl");
  testing::writeFile(recording, "{}\n");
  const std::string meta = "{\"id\": \"" + (*message)["id"].as_string("") + "\"}";
  EXPECT_EQ(rig.call("msg.meta", meta).text(), "{}");  // without meta: nothing stored
  // The row is read back from the database because the reply {} would look the same if something
  // had been stored.
  EXPECT_TRUE(rig.core->store().message((*message)["id"].as_string(""))
                  .value()["meta"].is_null());
  rig.call("conv.delete", "{\"id\": \"" + id + "\"}");
  // The run map is empty by now, so the recording can only be found through the run kept with the
  // stored message.
  EXPECT_FALSE(std::filesystem::exists(recording));
  EXPECT_EQ(rig.call("conv.list").result.value().size(), 0u);
  // Deleting a conversation that does not exist counts as success, so a repeated delete gives the
  // page no error.
  EXPECT_EQ(rig.call("conv.delete", R"({"id": "unknown"})").text(), "{}");
}

TEST(PageCommands, AdvisorsAndRememberedFacts) {
  Rig rig;
  const json::Value all = rig.call("advisors.list").result.value();
  ASSERT_EQ(all["advisors"].size(), 1u);
  EXPECT_EQ(all["advisors"][0]["id"].as_string(""), "coach");
  EXPECT_TRUE(all["advisors"][0]["learning"].is_array());
  EXPECT_EQ(all["playbooks"].size(), 1u);
  // The built-in advisor appears twice in the answer: among the stored advisors, where it was
  // seeded at creation, and in the catalogue it was seeded from.
  EXPECT_EQ(all["catalog"]["advisors"][0]["name"].as_string(""), "Coach");
  EXPECT_EQ(all["learn_min"].as_int(0), 8);

  // Each refused row breaks one condition: a text that is blank once trimmed, an advisor that does
  // not exist, no advisor at all. They share one code. The accepted row begins with U+2003, an em
  // space, so trimming has to know more than the ASCII blanks.
  const struct {
    const char* args;
    const char* code;
  } adds[] = {
      {R"({"text": " \n\t ", "advisor": "coach"})", "empty"},
      {R"({"text": "Likes tea", "advisor": "nobody"})", "empty"},
      {R"({"text": "Likes tea"})", "empty"},
      {R"({"text": "\u2003 Likes tea\n", "advisor": "coach"})", ""},
  };
  for (const auto& row : adds) {
    SCOPED_TRACE(row.args);
    const Answer a = rig.call("memory.add", row.args);
    EXPECT_EQ(a.code(), row.code);
    if (a.error) {
      EXPECT_EQ(a.message(), "There is nothing to remember.");
    } else {
      EXPECT_EQ(a.result.value()["text"].as_string(""), "Likes tea");
      EXPECT_EQ(a.result.value()["source"].as_string(""), "told");
    }
  }
  json::Value facts = rig.call("memory.list", R"({"advisor": "coach"})").result.value();
  // Four adds were tried and one fact is there, so the refused ones left nothing behind.
  ASSERT_EQ(facts.size(), 1u);
  const std::string fact = facts[0]["id"].as_string("");
  // An update to a blank text removes the fact instead of storing an empty one. That is why
  // memory.clear then finds nothing and reports 0 deleted.
  rig.call("memory.update", "{\"id\": \"" + fact + "\", \"text\": \"  \"}");
  EXPECT_EQ(rig.call("memory.list", R"({"advisor": "coach"})").result.value().size(), 0u);
  EXPECT_EQ(rig.call("memory.clear", R"({"advisor": "coach"})").text(), R"({"deleted":0})");

  const Answer saved = rig.call("advisor.save", R"({"advisor": {"name": "Mine"}})");
  EXPECT_EQ(saved.result.value()["name"].as_string(""), "Mine");
}

TEST(PageCommands, StudioAndMeetingSaves) {
  Rig rig;
  const std::string preview(300, 'p');
  const json::Value doc =
      rig.call("studio.save", "{\"title\": \"Essay\", \"preview\": \"" + preview + "\"}")
          .result.value();
  const json::Value got =
      rig.call("studio.get", "{\"id\": \"" + doc["id"].as_string("") + "\"}").result.value();
  // A preview is cut when saved, not refused: of 300 characters 200 come back.
  EXPECT_EQ(got["preview"].as_string(""), std::string(200, 'p'));
  // The save gave no data, and the document reads back with an empty object rather than null.
  EXPECT_EQ(got["data"].dump(), "{}");
  const json::Value meeting =
      rig.call("meet.save", R"({"title": "Sync", "data": {"b": [1, 2], "a": "x"}})").result.value();
  // The save named no kind; "internal" is the default.
  EXPECT_EQ(meeting["kind"].as_string(""), "internal");
  const json::Value back =
      rig.call("meet.get", "{\"id\": \"" + meeting["id"].as_string("") + "\"}").result.value();
  // The members return in the order they were sent, b before a, so the data must not pass through
  // anything that sorts its keys.
  EXPECT_EQ(back["data"].dump(), R"({"b":[1,2],"a":"x"})");
  EXPECT_EQ(rig.call("meet.list").result.value().size(), 1u);
  rig.call("meet.delete", "{\"id\": \"" + meeting["id"].as_string("") + "\"}");
  EXPECT_EQ(rig.call("meet.list").result.value().size(), 0u);
}

TEST(PageCommands, ModelCommandsAndTheirErrors) {
  Rig rig;
  rig.store->downloadErrors.emplace("big-1", AppError("disk_full", "No room."));
  // The rows run from top to bottom on one rig. An AppError planted in the store reaches the page
  // with its own code, here "disk_full", while the fs-error rows get a code named after the
  // command, "download" or "delete", with the system's text as the message.
  const struct {
    const char* name;
    const char* args;
    const char* code;
    const char* message;
  } rows[] = {
      {"models.download", R"({"id": "big-1"})", "disk_full", "No room."},
      {"models.download", R"({"id": "fs-error"})", "download", "Permission denied"},
      {"models.download", R"({"id": "small-1", "auto_activate": true})", "", ""},
      {"models.delete", R"({"id": "fs-error"})", "delete", "Device or resource busy"},
      {"models.delete", R"({"id": "small-1"})", "", ""},
      {"models.activate", R"({"id": "small-1"})", "not_installed",
       "That model is not installed yet."},
      {"models.pause", R"({"id": "small-1"})", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + row.args);
    const Answer a = rig.call(row.name, row.args);
    EXPECT_EQ(a.code(), row.code);
    EXPECT_EQ(a.message(), row.message);
  }
  // auto_activate only notes the id for later. The note outlives the delete, the refused activate
  // and the pause in the rows after it, and the active model is still the old one.
  EXPECT_EQ(rig.setting("pending_activate_model").as_string(""), "small-1");
  EXPECT_EQ(rig.call("models.list").result.value()["active"].as_string(""), "qwen3.5-4b-4bit");
  EXPECT_EQ(rig.call("models.verify").text(), R"({"ok":true})");
  EXPECT_EQ(rig.call("models.use_local").text(), "{}");
  rig.store->verifies = false;
  // Each command is called twice, once for the code and once for the message, so the failure has
  // to repeat and not be used up by the first call.
  for (const char* name : {"models.verify", "models.use_local"}) {
    EXPECT_EQ(rig.call(name).code(), "damaged");
    EXPECT_EQ(rig.call(name).message(), "This model file did not pass verification.");
  }
}

// settings.set merges and returns everything; `mock` restarts the engine
// only when it changes, `keep_loaded_min` restarts the idle timer and
// `recordings_keep_days` prunes old recordings at once.
// The program's own store: the page's list for the catalogue and machine.
TEST(PageCommands, ModelListFromTheDiskStore) {
  testing::RigOptions o;
  o.diskStore = true;
  Rig rig(o);
  // 32 << 30 is 34359738368 bytes, 32 GiB; without the ull the shift would overflow an int. It is
  // set before the call because the recommendation depends on the machine.
  rig.probe.memory = 32ull << 30;
  const json::Value list = rig.call("models.list").result.value();
  // The recommended model differs from the active one: recommending a model does not switch to it.
  EXPECT_EQ(list["recommended_id"].as_string(""), "qwen4-35b-a3b-4bit");
  EXPECT_EQ(list["active"].as_string(""), "qwen3.5-4b-4bit");
  ASSERT_EQ(list["models"].size(), 4u);
  EXPECT_EQ(list["models"][2]["id"].as_string(""), "small-1");
  EXPECT_EQ(list["models"][2]["state"].as_string(""), "available");
  EXPECT_EQ(rig.call("models.download", R"({"id": "nope"})").code(), "unknown_model");
}

TEST(PageCommands, SettingsSideEffects) {
  Rig rig;
  rig.core->start();
  ASSERT_TRUE(rig.waitState(State::empty));
  const std::int64_t first = rig.core->engine().generation();

  // mock is already false, so this call changes nothing and must leave the engine alone.
  EXPECT_EQ(rig.call("settings.set", R"({"mock": false})").result.value()["theme"].as_string(""),
            "system");
  // A restart would not show at once, so the rig lets time pass before the unchanged generation
  // counts as proof.
  rig.elapse(1);
  EXPECT_EQ(rig.core->engine().generation(), first);
  rig.call("settings.set", R"({"mock": true})");
  EXPECT_TRUE(rig.core->engine().mock);
  ASSERT_TRUE(rig.waitRestarted(first));
  // A load begins only after an accepted hello, so once a model is loading, the arguments in the
  // new engine's hello can be read.
  ASSERT_TRUE(rig.waitFor([&] { return rig.core->loadingModel().has_value(); }));
  EXPECT_EQ(rig.core->engine().hello()["args"][0].as_string(""), "--mock");
  rig.call("settings.set", R"({"mock": false})");
  // first + 1 is the generation the previous restart led to, so this waits for a second one.
  ASSERT_TRUE(rig.waitRestarted(first + 1));
  EXPECT_FALSE(rig.core->engine().mock);

  EXPECT_FALSE(rig.core->idleTimerArmed());
  // The timer follows the setting at once, with no model loaded and no run needed, and 0 switches
  // it off.
  rig.call("settings.set", R"({"keep_loaded_min": 5})");
  EXPECT_TRUE(rig.core->idleTimerArmed());
  rig.call("settings.set", R"({"keep_loaded_min": 0})");
  EXPECT_FALSE(rig.core->idleTimerArmed());

  const std::string folder = rig.support + "/recordings/";
  for (const char* name : {"old.jsonl", "new.jsonl", "old.txt"}) testing::writeFile(folder + name, "{}\n");
  // Three days back, 259200 seconds: over the limit of 2 days set below. The age is judged by the
  // file's time, which utime sets, not by its name.
  const double old = now() - 3 * 86400;
  for (const char* name : {"old.jsonl", "old.txt"}) {
    struct utimbuf times{static_cast<time_t>(old), static_cast<time_t>(old)};
    ::utime((folder + name).c_str(), &times);
  }
  // 0 means no limit. Read as an age of zero days, it would delete all recordings.
  rig.call("settings.set", R"({"recordings_keep_days": 0})");
  EXPECT_TRUE(std::filesystem::exists(folder + "old.jsonl"));
  rig.call("settings.set", R"({"recordings_keep_days": 2})");
  EXPECT_FALSE(std::filesystem::exists(folder + "old.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(folder + "new.jsonl"));
  // This file is as old as the deleted one and stays because it does not end in .jsonl.
  EXPECT_TRUE(std::filesystem::exists(folder + "old.txt"));
  EXPECT_TRUE(rig.logged("deleted 1 recording(s) older than 2 days"));
  // new.jsonl is the one recording left, hence 1; the text file is neither removed nor counted.
  EXPECT_EQ(rig.call("recordings.delete_all").text(), R"({"deleted":1})");
  // Deleting all recordings leaves the limit for future ones as it was.
  EXPECT_EQ(rig.setting("recordings_keep_days").as_int(0), 2);
}

TEST(PageCommands, EngineRestartAndAnswerNow) {
  Rig rig;
  rig.core->start();
  ASSERT_TRUE(rig.waitState(State::empty));
  const std::int64_t first = rig.core->engine().generation();
  // With no run to hurry and no crash to forget, both commands still answer {} instead of an
  // error.
  EXPECT_EQ(rig.call("run.answer_now").text(), "{}");
  EXPECT_EQ(rig.call("app.forget_crash").text(), "{}");
  EXPECT_EQ(rig.call("engine.restart").text(), "{}");
  // The reply does not wait for the new process, so the test has to.
  ASSERT_TRUE(rig.waitRestarted(first));
  EXPECT_FALSE(rig.core->loadedModel().has_value());
}

}  // namespace
}  // namespace kelvo::app
