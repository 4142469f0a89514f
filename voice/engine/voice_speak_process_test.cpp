// Speaking over pipes against the test build of the voice process on its
// sound-file devices: espeak-ng says each sentence, the output device's
// file records what played.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "macos-helper/helper_process_testing.h"
#include "platform/audio/riff.h"
#include "voice/engine/fixture_voice_testing.h"
#include "voice/speech/stack/speech.h"

namespace kelvo::voice {
namespace {

namespace fs = std::filesystem;
using helper::testing::HelperProcess;
using speech::testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

const std::string kFixture = std::string(KELVO_TEST_BIN_DIR) + "/kelvo-voice-fixture";
const std::string kLongLine =
    "This line goes on for a while. It has a second sentence. And a third one follows it. "
    "A fourth keeps the voice busy. The fifth is the last.";

// The fixture voice set and a scenario whose speakers write out.wav.
struct SpeakRig {
  testing::ProcessFolders folders;
  testing::FixtureAssets assets{folders.root, folders.voice(), false};
  ScopedEnv records{"KELVO_FIXTURE_ASSETS", assets.table.c_str()};
  fs::path output = folders.root / "out.wav";
  fs::path scenario = folders.root / "scenario.json";
  ScopedEnv scenario_env{"KELVO_VOICE_SCENARIO", scenario.c_str()};

  SpeakRig() { testing::write_scenario(scenario, R"({"output": ")" + output.string() + R"("})"); }

  std::vector<float> played() const {
    platform::audio::WavFile wav;
    std::string error;
    EXPECT_TRUE(platform::audio::read_wav(output.string(), wav, error)) << error;
    return platform::audio::wav_floats(wav);
  }
};

std::string next_line(HelperProcess& p) {
  std::string line;
  EXPECT_TRUE(p.line(line));
  return line;
}

TEST(VoiceSpeakProcess, SpeakPlaysTheSentencesBetweenSpeakingOnAndOffAndThenReplies) {
  SpeakRig rig;
  HelperProcess voice(kFixture);
  voice.send(R"({"id":1,"op":"speak","text":"Hello there. How are you?","voice":"am_adam"})");
  EXPECT_EQ(next_line(voice), R"({"event":"speaking","on":true})");
  EXPECT_EQ(next_line(voice), R"({"event":"speaking","on":false})");
  EXPECT_EQ(next_line(voice), R"({"id":1,"ok":true})");
  voice.close_input();
  EXPECT_TRUE(voice.output_ends());
  EXPECT_EQ(voice.exit_code(), 0);
  // Both sentences played: the sound lasts about as long as espeak-ng's two
  // clips (their own silences trimmed) and the pause between them.
  const double first = speech::voiced_span(speech::testing::espeak_samples("Hello there."), 16000);
  const double second = speech::voiced_span(speech::testing::espeak_samples("How are you?"), 16000);
  const double heard = speech::voiced_span(rig.played(), 16000);
  EXPECT_GT(heard, first + second);
  EXPECT_LT(heard, first + second + 1.0);
}

TEST(VoiceSpeakProcess, StopSpeakingMidLineAnswersBothWithoutSpeakingOff) {
  SpeakRig rig;
  HelperProcess voice(kFixture);
  voice.send(R"({"id":1,"op":"speak","text":")" + kLongLine + R"("})");
  EXPECT_EQ(next_line(voice), R"({"event":"speaking","on":true})");
  voice.send(R"({"id":2,"op":"stop_speaking"})");
  const auto asked = Clock::now();
  std::set<std::string> replies = {next_line(voice), next_line(voice)};
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - asked).count(), 1.0);
  EXPECT_EQ(replies, (std::set<std::string>{R"({"id":1,"ok":true})", R"({"id":2,"ok":true})"}));
  voice.close_input();
  EXPECT_TRUE(voice.output_ends());  // no speaking off came
  EXPECT_EQ(voice.exit_code(), 0);
}

TEST(VoiceSpeakProcess, TheEndOfInputDuringASpeakStopsItAndExitsWithoutItsReply) {
  SpeakRig rig;
  HelperProcess voice(kFixture);
  voice.send(R"({"id":1,"op":"speak","text":")" + kLongLine + R"("})");
  EXPECT_EQ(next_line(voice), R"({"event":"speaking","on":true})");
  const auto closed = Clock::now();
  voice.close_input();
  EXPECT_TRUE(voice.output_ends());  // nothing more: no reply for the speak
  EXPECT_EQ(voice.exit_code(), 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - closed).count(), 2.0);
}

}  // namespace
}  // namespace kelvo::voice
