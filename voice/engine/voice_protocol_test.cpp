// The voice protocol over pipes against build/bin/kelvo-voice: reply lines
// byte for byte, dropped lines, the end of the process, load and status
// with the real helper and a slow scripted one, and the probe switch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "macos-helper/helper_process_testing.h"
#include "platform/crypto/sha256.h"
#include "voice/engine/fixture_voice_testing.h"
#include "voice/speech/fake_helper_testing.h"
#include "voice/speech/test_models.h"

namespace kelvo::voice {
namespace {

namespace fs = std::filesystem;
using helper::testing::HelperProcess;
using speech::testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

// Runs the built programs as child processes and checks what a client would see: reply lines,
// files left in the voice folder, and the exit code. Each test makes its folders first, then sets
// any environment variables, and starts the process last, since a child receives its environment
// at launch. Requests then go in as lines and replies are read back in the order they arrive. Most
// tests finish by closing the input, which must end the process with status 0.
const std::string kVoice = std::string(KELVO_BIN_DIR) + "/kelvo-voice";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using Folders = testing::ProcessFolders;

// A missing line is recorded as a failure but does not stop the test; the caller goes on with
// whatever text is in the string.
std::string next_line(HelperProcess& p) {
  std::string line;
  EXPECT_TRUE(p.line(line));
  return line;
}

TEST(VoiceProtocol, RepliesAreCompactLinesWithSortedKeysAndTheRequestsId) {
  Folders folders;
  HelperProcess voice(kVoice);
  struct Case {
    const char* request;
    const char* reply;
  };
  // The ids include both ends of the signed 64-bit range, which a detour through a double would
  // round. Other rows pin that op is matched by exact case ("LOAD" is unknown), that a non-string
  // op is answered rather than dropped, that extra members are ignored, and that spaces or a
  // carriage return around the object do no harm.
  const Case cases[] = {
      {R"({"id":1,"op":"status"})", R"({"id":1,"loaded":false,"mic":"granted","neural_engine":false,"ok":true})"},
      {R"({"id":-3,"op":"stop_speaking"})", R"({"id":-3,"ok":true})"},
      {R"({"id":4,"op":"nope"})", R"({"code":"bad_request","error":"Unknown op","id":4,"ok":false})"},
      {R"({"id":5})", R"({"code":"bad_request","error":"Unknown op","id":5,"ok":false})"},
      {R"({"id":6,"op":"LOAD"})", R"({"code":"bad_request","error":"Unknown op","id":6,"ok":false})"},
      {R"({"id":7,"op":3})", R"({"code":"bad_request","error":"Unknown op","id":7,"ok":false})"},
      {R"({"op":"cancel","id":9223372036854775807,"extra":[1]})", R"({"id":9223372036854775807,"ok":true})"},
      {R"({"id":-9223372036854775808,"op":"stop"})", R"({"id":-9223372036854775808,"ok":true})"},
      {R"({"id":10,"op":"microphone"})", R"({"granted":true,"id":10,"ok":true})"},
      {"{\"id\":11,\"op\":\"status\"}\r", R"({"id":11,"loaded":false,"mic":"granted","neural_engine":false,"ok":true})"},
      {R"(  {"id":12,"op":"load"}  )", R"({"code":"missing","error":"The voice models are not installed.","id":12,"ok":false})"},
  };
  // One request is outstanding at a time, so each reply can be matched to its case without looking
  // at the id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const auto sent = Clock::now();
    voice.send(c.request);
    EXPECT_EQ(next_line(voice), c.reply);
    EXPECT_LT(seconds_since(sent), 5.0);  // nothing here waits for models
  }
  voice.close_input();
  EXPECT_TRUE(voice.output_ends());
  EXPECT_EQ(voice.exit_code(), 0);
}

TEST(VoiceProtocol, LinesWithoutAUsableIdGetNoOutputAndReadingGoesOn) {
  Folders folders;
  HelperProcess voice(kVoice);
  // The outer object counts as one level: with 127 arrays inside it the line is 128 deep, with 128
  // arrays it is 129. The two lines therefore sit on either side of the nesting limit.
  std::string deep_ok = R"({"id":50,"op":"stop_speaking","x":)";
  std::string deep_bad = R"({"id":51,"op":"stop_speaking","x":)";
  for (int i = 0; i < 127; ++i) deep_ok += "[";
  for (int i = 0; i < 127; ++i) deep_ok += "]";
  for (int i = 0; i < 128; ++i) deep_bad += "[";
  for (int i = 0; i < 128; ++i) deep_bad += "]";
  deep_ok += "}";
  deep_bad += "}";
  // An id must be written as an integer: 1.0 and 1e2 are whole numbers in value but are still
  // dropped, and 9223372036854775808 is one more than a signed 64-bit integer holds. Lines that
  // fail to parse are dropped even when a good id can be seen in them, as in the one with trailing
  // text.
  const std::vector<std::string> dropped = {
      R"({"id":2.5,"op":"status"})",  R"({"id":1.0,"op":"status"})",   R"({"op":"status"})",
      R"({"id":"1","op":"status"})",  R"({"id":null,"op":"status"})",  R"({"id":1e2,"op":"status"})",
      R"({"id":9223372036854775808,"op":"status"})", R"([1,2])",       "\r",
      "   ",                          "",                              R"({"id":1,"op":"status"} x)",
      R"({"id":1,"op":"status")",     deep_bad,                        "[\"\\\"\"]",
  };
  for (const std::string& line : dropped) voice.send(line);
  voice.send(deep_ok);  // 128 levels deep: read
  voice.send(R"({"id":99,"op":"stop_speaking"})");
  // Silence is proved without waiting: had a dropped line been answered, its reply would take one
  // of these two places or keep the output from ending cleanly after them. The set leaves the
  // order of the two replies open.
  std::set<std::string> replies = {next_line(voice), next_line(voice)};
  EXPECT_EQ(replies, (std::set<std::string>{R"({"id":50,"ok":true})", R"({"id":99,"ok":true})"}));
  voice.close_input();
  EXPECT_TRUE(voice.output_ends());
  EXPECT_EQ(voice.exit_code(), 0);
}

TEST(VoiceProtocol, ABadByteEndsTheProcessLikeTheEndOfInput) {
  Folders folders;
  HelperProcess voice(kVoice);
  voice.send(R"({"id":1,"op":"stop_speaking"})");
  EXPECT_EQ(next_line(voice), R"({"id":1,"ok":true})");
  // The byte 0xff cannot occur in UTF-8. The line has a valid id and op, yet no reply to it is
  // expected, only the end of the output.
  voice.send("{\"id\":2,\"op\":\"status\",\"x\":\"\xff\"}");  // input stays open
  EXPECT_TRUE(voice.output_ends());
  EXPECT_EQ(voice.exit_code(), 0);
}

// Both Neural Engine packs in the voice folder, and a helper found through
// TEVORA_MACOS_HELPER.
void install_packs(const Folders& folders) { speech::testing::install_neural_engine_packs(folders.voice()); }

TEST(VoiceProtocol, ANeuralEngineLoadThatFailsLeavesItsFaultAndAnswersMissing) {
  Folders folders;
  install_packs(folders);
  ScopedEnv helper("TEVORA_MACOS_HELPER", KELVO_BIN_DIR "/tevora-macos-helper");
  HelperProcess voice(kVoice);
  voice.send(R"({"id":1,"op":"load"})");
  // The processor files are missing too, so nothing is installed.
  EXPECT_EQ(next_line(voice), R"({"code":"missing","error":"The voice models are not installed.","id":1,"ok":false})");
  // The file is opened straight after the reply with no retry, so the load has to write its fault
  // record before it answers.
  std::ifstream in(folders.voice() / "coreml-fault.json");
  const std::string record{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(record,
            R"({"reason":"Neural Engine speech synthesis needs Core ML, which this system does not have","version":"0.3.0"})");
  voice.close_input();
  EXPECT_EQ(voice.exit_code(), 0);
}

TEST(VoiceProtocol, StatusAnswersAtOnceWhileAModelLoadIsSlow) {
  Folders folders;
  install_packs(folders);
  const fs::path program = speech::testing::launcher(folders.root, KELVO_TEST_BIN_DIR "/tevora-macos-helper-scripted",
                                                     R"('{"delay_ms":{"initialize":3000}}')");
  ScopedEnv helper("TEVORA_MACOS_HELPER", program.c_str());
  HelperProcess voice(kVoice);
  voice.send(R"({"id":1,"op":"load"})");
  // Gives the load time to get under way, so that the status request meets it in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto asked = Clock::now();
  voice.send(R"({"id":2,"op":"status"})");
  // The second request is answered first: replies follow completion, not the order of asking, and
  // clients have to match them by id.
  EXPECT_EQ(next_line(voice), R"({"id":2,"loaded":false,"mic":"granted","neural_engine":false,"ok":true})");
  EXPECT_LT(seconds_since(asked), 2.0);
  // The load ends after the helper's slow start (its round trip does not
  // pass at 24 kHz, so the fault is recorded).
  EXPECT_EQ(next_line(voice), R"({"code":"missing","error":"The voice models are not installed.","id":1,"ok":false})");
  // The helper holds initialize for 3 s and about 0.3 s had passed when status was asked, leaving
  // roughly 2.7 s. A bound of 2 s leaves slack and still shows that the load really was waiting
  // during the status reply.
  EXPECT_GE(seconds_since(asked), 2.0);
  EXPECT_TRUE(fs::exists(folders.voice() / "coreml-fault.json"));
  voice.close_input();
  EXPECT_EQ(voice.exit_code(), 0);
}

TEST(VoiceProtocol, TheProbeSwitchOnAnEmptyFolderPrintsTwoErrorLines) {
  Folders folders;
  const fs::path empty = folders.root / "empty";
  fs::create_directories(empty);
  // The GPU folder is passed but not created here. The second line repeats the cpu result and adds
  // directml, and errors in both still give exit code 0.
  HelperProcess probe(kVoice, {"--tevora-voice-probe", empty.string(), (folders.root / "gpu").string()});
  probe.close_input();
  const std::string first = next_line(probe);
  const std::string second = next_line(probe);
  EXPECT_EQ(first, R"({"cpu":{"error":"Voice has not been downloaded yet."}})");
  EXPECT_EQ(second,
            R"({"cpu":{"error":"Voice has not been downloaded yet."},"directml":{"error":"Voice has not been downloaded yet."}})");
  EXPECT_TRUE(probe.output_ends());
  EXPECT_EQ(probe.exit_code(), 0);
}


// ---- The test build with fixture asset records ----

const std::string kFixture = std::string(KELVO_TEST_BIN_DIR) + "/kelvo-voice-fixture";
// The fixture's asset table in the support folder's root; the processor
// files, and the packs when asked, in its voice folder.
struct Fixture {
  // Must be built before the fixture process starts, because its main reads the asset table once,
  // at start-up.
  Fixture(const Folders& folders, bool packs) : assets(folders.root, folders.voice(), packs) {}
  testing::FixtureAssets assets;
};

TEST(VoiceProtocol, OnTheProcessorRouteLoadAnswersAtOnceAndTheModelsWaitForFirstUse) {
  Folders folders;
  Fixture fixture(folders, false);
  ScopedEnv assets("KELVO_FIXTURE_ASSETS", (folders.root / "assets.json").c_str());
  HelperProcess voice(kFixture);
  voice.send(R"({"id":1,"op":"load"})");
  const json::Value reply = json::parse_or_null(next_line(voice));
  EXPECT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
  // The three members are id, ok and seconds.
  EXPECT_EQ(reply.size(), 3u);
  // The fallback of 9 lies above the bound, so a reply without a numeric seconds fails here
  // instead of passing as zero.
  EXPECT_LT(reply["seconds"].as_number(9), 5.0);  // no model load is awaited (a generous bound for busy machines)
  voice.send(R"({"id":2,"op":"status"})");
  // Here loaded is already true although no speech has been asked for.
  EXPECT_EQ(next_line(voice), R"({"id":2,"loaded":true,"mic":"granted","neural_engine":false,"ok":true})");
  voice.close_input();
  EXPECT_EQ(voice.exit_code(), 0);
}

// Uses the same helper as the earlier failing load, but with the processor files installed as
// well. The same fault is recorded, yet the load now succeeds, and status shows loaded true with
// neural_engine false.
TEST(VoiceProtocol, AFailedNeuralEngineLoadIsRecordedAndTheProcessorSetServes) {
  Folders folders;
  Fixture fixture(folders, true);
  ScopedEnv assets("KELVO_FIXTURE_ASSETS", (folders.root / "assets.json").c_str());
  ScopedEnv helper("TEVORA_MACOS_HELPER", KELVO_BIN_DIR "/tevora-macos-helper");
  HelperProcess voice(kFixture);
  voice.send(R"({"id":1,"op":"load"})");
  const json::Value reply = json::parse_or_null(next_line(voice));
  EXPECT_TRUE(reply["ok"].as_bool(false)) << reply.dump();
  // The preparation ran before the reply: its fault is on disk.
  std::ifstream in(folders.voice() / "coreml-fault.json");
  const std::string record{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(record,
            R"({"reason":"Neural Engine speech synthesis needs Core ML, which this system does not have","version":"0.3.0"})");
  voice.send(R"({"id":2,"op":"status"})");
  EXPECT_EQ(next_line(voice), R"({"id":2,"loaded":true,"mic":"granted","neural_engine":false,"ok":true})");
  voice.close_input();
  EXPECT_EQ(voice.exit_code(), 0);
}

}  // namespace
}  // namespace kelvo::voice
