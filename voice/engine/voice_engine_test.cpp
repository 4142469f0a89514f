// The voice engine on small asset records: the status record, the voice
// folder search, preparation on the Neural Engine route with its fault
// record and fallback, the fault honoured in either folder, a loader that
// throws, and stopping speech.
#include "voice/engine/voice_engine.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "voice/engine/audio/test_support.h"
#include "voice/speech/asset_testing.h"
#include "voice/speech/fake_helper_testing.h"
#include "voice/speech/json_line.h"
#include "voice/speech/test_models.h"

namespace kelvo::voice {
namespace {

using speech::testing::ScopedEnv;
using speech::VoiceAsset;

using speech::testing::kContent;
using speech::testing::SmallSets;

void write_file(const fs::path& path, const std::string& content) { speech::testing::write_asset_file(path, content); }

// Binary mode, so the comparison sees the exact bytes. A missing file reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole processor set, the detector model included.
void install_processor(const fs::path& dir) {
  speech::testing::install_processor(dir);
  write_file(dir / "silero_vad.onnx", kContent);
}

// Of the files written here only the detector model is shared with install_processor(), so this
// alone never makes a complete processor set.
void install_neural(const fs::path& dir) {
  write_file(dir / "silero_vad.onnx", kContent);
  write_file(dir / "coreml/a/vocab.json", "a");
  write_file(dir / "coreml/b/vocab.json", "b");
}

// A root with the own voice folder, a data folder and a helper executable
// (present unless a test says otherwise).
struct Rig {
  SmallSets small;
  // Members are initialised in the order declared, and the later paths and variables are built
  // from root, so it has to stay above them.
  fs::path root = speech::testing::temporary_folder("engine");
  fs::path own = root / "own" / "voice";
  // Points the data folder inside root, so the search cannot meet a real installation on the
  // machine running the test.
  ScopedEnv data{"XDG_DATA_HOME", (root / "data").c_str()};
  // Null removes the variable. An empty value would not do, since assets() then skips the data
  // folder search.
  ScopedEnv voice_dir{"TEVORA_VOICE_DIR", nullptr};
  fs::path helper_file = root / "tevora-macos-helper";
  ScopedEnv helper{"TEVORA_MACOS_HELPER", helper_file.c_str()};
  ScopedEnv mirror{"TEVORA_VOICE_MIRROR", nullptr};
  ScopedEnv account{"TEVORA_ACCOUNT_URL", nullptr};
  std::mutex mutex;
  std::vector<std::string> loads;  // "neural" / "processor", guarded by mutex

  // The own folder starts empty, so an engine reports "not_installed" until a test installs a set.
  Rig() {
    write_file(helper_file, "#!/bin/sh\n");
    fs::create_directories(own);
  }

  // Builds an engine whose loader notes which route was asked for and then runs the test's own
  // function. The loader captures the rig, so the rig must outlive the engine; the tests declare
  // it first.
  std::shared_ptr<VoiceEngine> engine(std::function<speech::Result<std::shared_ptr<speech::Speech>>(bool)> load) {
    EngineOptions options;
    options.sets = small.sets();
    options.load = [this, load](const fs::path&, bool neural) {
      {
        // Held only for the note, not for the load, so loaded() can answer while a slow load runs
        // on the preparation thread.
        std::lock_guard<std::mutex> lock(mutex);
        loads.push_back(neural ? "neural" : "processor");
      }
      return load(neural);
    };
    return VoiceEngine::create(own, options);
  }
  // Returns a copy, because the preparation thread may still be adding entries.
  std::vector<std::string> loaded() {
    std::lock_guard<std::mutex> lock(mutex);
    return loads;
  }
};

// A stack with no parts is enough here: models() skips the missing processor part, and status()
// finds no Neural Engine recognition in it.
speech::Result<std::shared_ptr<speech::Speech>> some_speech(bool) {
  return std::make_shared<speech::Speech>(speech::Speech::Parts{});
}

// Gives up after 10 seconds, so a flag that is never lowered fails the test instead of hanging it.
bool await_not_preparing(VoiceEngine& e) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (e.preparing()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(VoiceEngine, TheStatusRecordOfAProcessorSetWithoutAHelper) {
  Rig rig;
  // Replaces the rig's helper with a path that does not exist, which puts the route on the
  // processor set.
  ScopedEnv no_helper("TEVORA_MACOS_HELPER", "/nonexistent/tevora-macos-helper");
  auto engine = rig.engine(some_speech);
  json::Value empty = engine->status();
  EXPECT_EQ(empty["phase"].as_string(), "not_installed");
  // The fallback given to these readers is the opposite of what is expected, so a missing key
  // fails the check too.
  EXPECT_FALSE(empty["installed"].as_bool(true));
  EXPECT_EQ(empty["receivedBytes"].as_int(-1), 0);

  install_processor(rig.own);
  const json::Value s = engine->status();
  std::vector<std::string> keys;
  for (const json::Member& m : s.members()) keys.push_back(m.first);
  // Sorted so that the check is on which keys exist and not on their order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"capabilities", "directory", "installed", "listening", "local", "phase",
                                            "processor", "projectVocabularyPhrases", "receivedBytes", "reused",
                                            "speaking", "totalBytes", "voices"}));
  EXPECT_EQ(s["phase"].as_string(), "ready");
  EXPECT_TRUE(s["installed"].as_bool(false));
  // The sum covers the processor set alone. With each of its files in place, the received bytes
  // must equal it.
  EXPECT_EQ(s["totalBytes"].as_int(0), static_cast<std::int64_t>(2 * kContent.size() + 5000 + 7000));
  EXPECT_EQ(s["receivedBytes"].as_int(0), s["totalBytes"].as_int(-1));
  EXPECT_EQ(s["directory"].as_string(), rig.own.string());
  EXPECT_FALSE(s["reused"].as_bool(true));
  EXPECT_TRUE(s["local"].as_bool(false));
  EXPECT_FALSE(s["listening"].as_bool(true));
  EXPECT_FALSE(s["speaking"].as_bool(true));
  EXPECT_EQ(s["projectVocabularyPhrases"].as_int(-1), 0);
  // The key is there but null: no stack is loaded and the accelerator has nothing to report.
  EXPECT_TRUE(s["processor"].is_null());
  EXPECT_EQ(s["voices"].size(), 28u);
  EXPECT_EQ(speech::compact_line(s["voices"][0]), R"({"describes":"American, light","id":"af_sky","name":"Sky"})");
  EXPECT_EQ(speech::compact_line(s["capabilities"]),
            R"({"acousticTurnDetection":true,"dictation":true,"echoCancellation":true,"partials":true,)"
            R"("projectVocabulary":true,"talk":true,"turnDetection":"smart_turn_v3.2"})");
  // On the processor route preparation never starts: models load on first use.
  engine->prepare();
  // No wait is needed: begin_preparing() returned false before raising the flag, so no thread was
  // started.
  EXPECT_FALSE(engine->preparing());
  EXPECT_TRUE(rig.loaded().empty());
}

TEST(VoiceEngine, TheVoiceFolderSearchTakesAnotherInstallationOnlyWhenItsSetIsComplete) {
  struct Case {
    const char* name;
    std::vector<const char*> folders;  // under the data folder, made empty
    const char* complete;              // under the root, installed
    const char* voice_dir;             // TEVORA_VOICE_DIR under the root, or null
    bool empty_voice_dir;
    const char* expected;              // under the root; "own" for the own folder
  };
  // In the second case the first name's folder exists but is empty, so the search ends there and
  // the complete set under the next name is not considered. In the last case the empty variable
  // gives an empty candidate, and the complete data folder is again passed over.
  const Case cases[] = {
      {"app.tevora.desktop", {}, "data/app.tevora.desktop/voice", nullptr, false, "data/app.tevora.desktop/voice"},
      {"the first existing folder counts",
       {"app.quorilan.desktop/voice"}, "data/app.tevora.desktop/voice", nullptr, false, "own"},
      {"none exists: the last", {}, "data/com.quorilan.desktop/voice", nullptr, false, "data/com.quorilan.desktop/voice"},
      {"TEVORA_VOICE_DIR", {}, "elsewhere", "elsewhere", false, "elsewhere"},
      {"TEVORA_VOICE_DIR empty", {}, "data/app.tevora.desktop/voice", nullptr, true, "own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ScopedEnv no_helper("TEVORA_MACOS_HELPER", "/nonexistent/tevora-macos-helper");
    for (const char* f : c.folders) fs::create_directories(rig.root / "data" / f);
    install_processor(rig.root / c.complete);
    // Optional because only some cases set the variable, yet the value must last until assets()
    // and status() have both run. Declared after the rig, it overrides the rig's removal.
    std::optional<ScopedEnv> dir;
    if (c.voice_dir) dir.emplace("TEVORA_VOICE_DIR", (rig.root / c.voice_dir).c_str());
    if (c.empty_voice_dir) dir.emplace("TEVORA_VOICE_DIR", "");
    auto engine = rig.engine(some_speech);
    const fs::path expected = std::string(c.expected) == "own" ? rig.own : rig.root / c.expected;
    EXPECT_EQ(engine->assets(), expected);
    // status() searches for itself, so its folder must agree with assets().
    const json::Value s = engine->status();
    EXPECT_EQ(s["directory"].as_string(), expected.string());
    EXPECT_EQ(s["reused"].as_bool(false), expected != rig.own);
  }
}

TEST(VoiceEngine, PreparationLoadsTheNeuralEngineAndAFailureFallsBackOrAsksForAnotherDownload) {
  for (bool processor_files : {true, false}) {
    SCOPED_TRACE(processor_files);
    Rig rig;
    install_neural(rig.own);
    if (processor_files) install_processor(rig.own);
    auto engine = rig.engine([](bool neural) -> speech::Result<std::shared_ptr<speech::Speech>> {
      if (!neural) return some_speech(false);
      // Long enough for the status call right after prepare() to see the load still running.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return speech::fail("The pack would not load");
    });
    EXPECT_EQ(engine->status()["phase"].as_string(), "ready");
    engine->prepare();
    // Certain even if the thread has not run yet, because the flag is raised before it starts.
    EXPECT_EQ(engine->status()["phase"].as_string(), "preparing");
    ASSERT_TRUE(await_not_preparing(*engine));
    // models() writes the record before the thread lowers the flag, so the file is complete once
    // the wait ends.
    EXPECT_EQ(read_all(rig.own / "coreml-fault.json"), R"({"reason":"The pack would not load","version":"0.3.0"})");
    // The fault makes the route the processor's.
    EXPECT_EQ(engine->status()["phase"].as_string(), processor_files ? "ready" : "not_installed");
    if (processor_files) {
      // Both loads belong to one models() call: the Neural Engine one fails and the processor one
      // follows. The stack is then kept, so the call below adds no third entry.
      EXPECT_EQ(rig.loaded(), (std::vector<std::string>{"neural", "processor"}));
      auto speech = engine->models();  // the kept stack
      EXPECT_TRUE(speech.ok());
      EXPECT_EQ(rig.loaded().size(), 2u);
    } else {
      // Without processor files models() returns right after the fault, so the second loader is
      // never asked.
      EXPECT_EQ(rig.loaded(), (std::vector<std::string>{"neural"}));
    }
  }
  // Without processor files the failed load asks for another download.
  Rig rig;
  install_neural(rig.own);
  // models() is called directly because prepare() discards its result. The caller gets the fixed
  // message, not the loader's "no".
  auto engine = rig.engine([](bool) { return speech::Result<std::shared_ptr<speech::Speech>>(speech::fail("no")); });
  auto speech = engine->models();
  ASSERT_FALSE(speech.ok());
  EXPECT_EQ(speech.error(), kDifferentDownload);
}

TEST(VoiceEngine, AFaultRecordInEitherFolderKeepsTheNeuralEngineOff) {
  const char* cases[] = {"none", "own", "reused"};
  for (const char* fault : cases) {
    SCOPED_TRACE(fault);
    Rig rig;
    const fs::path reused = rig.root / "reused";
    // The own folder stays empty, so only the reused one can count as installed. Once a fault
    // turns the route to the processor's, the files here no longer make a complete set and the
    // search returns to the own folder.
    install_neural(reused);
    ScopedEnv dir("TEVORA_VOICE_DIR", reused.c_str());
    if (std::string(fault) == "own") coreml::record_fault(rig.own, "ours");
    if (std::string(fault) == "reused") coreml::record_fault(reused, "theirs");
    auto engine = rig.engine(some_speech);
    const bool neural = std::string(fault) == "none";
    const json::Value s = engine->status();
    EXPECT_EQ(s["installed"].as_bool(!neural), neural);
    EXPECT_EQ(s["directory"].as_string(), (neural ? reused : rig.own).string());
    // Called without prepare(), so the decision is tested with no thread and no load.
    EXPECT_EQ(engine->begin_preparing(), neural);
  }
}

TEST(VoiceEngine, ALoaderThatThrowsLeavesTheModelsUnavailable) {
  Rig rig;
  install_processor(rig.own);
  auto engine = rig.engine([](bool) -> speech::Result<std::shared_ptr<speech::Speech>> {
    throw std::runtime_error("out of memory");
  });
  // The exception passes through models() while it holds the speech lock, which marks that lock
  // broken. The next call therefore reports the models unavailable without reaching the loader,
  // and the count stays at 1.
  EXPECT_THROW((void)engine->models(), std::runtime_error);
  auto again = engine->models();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kModelsUnavailable);
  EXPECT_EQ(rig.loaded().size(), 1u);
  EXPECT_EQ(engine->status()["phase"].as_string(), "ready");  // the status still answers
}

TEST(VoiceEngine, StoppingSpeechRaisesTheGenerationAndLogsOnlyWhileSpeaking) {
  Rig rig;
  auto engine = rig.engine(some_speech);
  ::testing::internal::CaptureStderr();
  // Each stop raises the generation, even in silence, which gives the 2 expected below; cancel()
  // and stop_listening() leave it alone.
  engine->stop_speaking();
  engine->stop_speaking();
  engine->cancel();
  engine->stop_listening();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(engine->speak_generation(), 2u);
  EXPECT_FALSE(engine->speaking());
}


// On a real-time clock: the stall test measures 400 ms of the speaker's clock.
class VoiceEngineSpeaker : public audio::testing::FileHostTest {
 protected:
  double speed() const override { return 1.0; }
};

TEST_F(VoiceEngineSpeaker, TheSpeakerIsKeptUntilAMicrophoneClosesTheOutputChangesOrSpeechStops) {
  Rig rig;
  auto engine = rig.engine(some_speech);
  platform::audio::FileDeviceSpec spec;
  spec.name = "Desk speakers";
  host_->set_output(spec);
  auto first = engine->speaker();
  ASSERT_TRUE(first.ok()) << first.error();
  // Idle, with the same generation and the same device, so all conditions for reuse hold.
  EXPECT_EQ(engine->speaker().value(), first.value());  // reused

  // Raises the counter directly, as microphone_closed() would: it is now 1 while the speaker was
  // opened at 0.
  engine->output_generation()->fetch_add(1);  // a microphone closed
  auto after_microphone = engine->speaker();
  ASSERT_TRUE(after_microphone.ok());
  // Comparing pointers is sound because first still owns the old speaker, so its address cannot be
  // used again.
  EXPECT_NE(after_microphone.value(), first.value());

  // Only the device changes here, so the fingerprint alone must cause the new speaker.
  spec.name = "Headphones";
  host_->set_output(spec);
  auto after_switch = engine->speaker();
  ASSERT_TRUE(after_switch.ok());
  EXPECT_NE(after_switch.value(), after_microphone.value());
  EXPECT_EQ(after_switch.value()->fingerprint().rfind("Headphones|", 0), 0u);

  // A playing speaker is checked at most every 250 ms.
  auto speaker = after_switch.value();
  // Old enough that the 250 ms limit cannot hide the first real check. The call on the idle
  // speaker returns before updating it, so it is still old when playback starts.
  platform::audio::Instant last_check = clock_->now() - std::chrono::seconds(1);  // long ago
  EXPECT_FALSE(engine->needs_new_speaker(*speaker, last_check));  // not playing
  // Five seconds of sound, 120000 samples at 24000 a second, to outlast the waits below.
  speaker->play(std::vector<float>(24000 * 5, 0.1f), 24000);
  ASSERT_TRUE(wait_until([&] { return speaker->last_callback() > 0; }, 5.0));  // the output runs
  ASSERT_TRUE(speaker->is_playing());
  EXPECT_FALSE(engine->needs_new_speaker(*speaker, last_check));  // same device, not stalled
  spec.name = "Other";
  host_->set_output(spec);
  EXPECT_FALSE(engine->needs_new_speaker(*speaker, last_check));  // within 250 ms: not looked at
  std::this_thread::sleep_for(std::chrono::milliseconds(260));
  // Shows that the sound has not run out, since an idle speaker would give false whatever the
  // device.
  ASSERT_TRUE(speaker->is_playing());
  EXPECT_TRUE(engine->needs_new_speaker(*speaker, last_check));
  EXPECT_EQ(engine->speaker().value(), speaker);  // a playing speaker is reused whatever the device

  engine->stop_speaking();  // drops the speaker and its queue
  EXPECT_FALSE(speaker->is_playing());
  // The slot is empty after the stop, so speaker() must open one, finds no output and passes on
  // the opener's message.
  host_->set_output(std::nullopt);
  auto none = engine->speaker();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), audio::kNoOutput);
}

}  // namespace
}  // namespace kelvo::voice
