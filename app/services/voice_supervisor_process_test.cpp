// voice_supervisor_process_test.cpp: the page's voice commands against the
// test build of the real voice process, kelvo-voice-fixture, on sound-file
// devices: its microphone plays a WAV, its speakers write one, espeak-ng
// says the sentences and a scripted recogniser hears "hello there".
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/voice_supervisor.h"
#include "app/services/voice_supervisor_testing.h"
#include "platform/audio/riff.h"
#include "voice/engine/fixture_voice_testing.h"
#include "voice/speech/stack/speech.h"

namespace kelvo::app {
namespace {

namespace fs = std::filesystem;
namespace pa = platform::audio;
using speech::testing::ScopedEnv;
using testing::Answer;
using testing::VoiceRig;

constexpr std::uint32_t kRate = 16000;
const std::string kLongLine =
    "This line goes on for a while. It has a second sentence. And a third one follows it. "
    "A fourth keeps the voice busy. The fifth is the last.";

json::Value args(const std::string& text) {
  std::optional<json::Value> v = parseJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value::object();
}

// `lead` seconds of silence, espeak-ng saying `words`, two seconds of
// silence, as a 16 kHz WAV.
std::string microphone_file(const fs::path& path, double lead, const std::string& words) {
  std::vector<float> samples(static_cast<std::size_t>(lead * kRate), 0.0f);
  const std::vector<float> said = speech::testing::espeak_samples(words);
  samples.insert(samples.end(), said.begin(), said.end());
  samples.resize(samples.size() + 2 * kRate, 0.0f);
  std::string error;
  EXPECT_TRUE(pa::write_wav(path.string(), pa::make_wav(samples, 1, kRate, pa::SampleFormat::f32), error)) << error;
  return path.string();
}

// The supervisor over kelvo-voice-fixture with the fixture voice set in its
// support folder and the scenario `extra` (JSON members) plus the speakers'
// file and an end-of-turn model: by default one that ends a turn as soon as
// it is asked.
struct FixtureRig {
  voice::testing::ProcessFolders folders;
  voice::testing::FixtureAssets assets{folders.root, folders.voice(), false};
  ScopedEnv records{"KELVO_FIXTURE_ASSETS", assets.table.c_str()};
  fs::path output = folders.root / "out.wav";
  fs::path scenario = folders.root / "scenario.json";
  ScopedEnv scenario_env{"KELVO_VOICE_SCENARIO", scenario.c_str()};
  VoiceRig rig{"", false};

  explicit FixtureRig(const std::string& extra = "", const std::string& turn_graph = "turn_high") {
    std::string s = R"({"output": ")" + output.string() + R"(", "turn_model": ")" +
                    speech::testing::model_path(turn_graph) + "\"";
    if (!extra.empty()) s += ", " + extra;
    voice::testing::write_scenario(scenario, s + "}");
    // What the supervisor looks for before it starts the process.
    testing::makeFile((folders.voice() / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/tokens.txt").string());
    rig.support = (folders.root / "support").string();
    rig.data = (folders.root / "data").string();
    rig.make(KELVO_VOICE_FIXTURE);
  }

  // Page events of `type`.
  std::vector<json::Value> events(const std::string& type) const {
    std::vector<json::Value> out;
    for (const json::Value& e : rig.events)
      if (e["type"].as_string() == type) out.push_back(e);
    return out;
  }
  // Event types in order without levels and partials.
  std::vector<std::string> marks() const {
    std::vector<std::string> out;
    for (const json::Value& e : rig.events) {
      const std::string t = e["type"].as_string();
      if (t == "level" || t == "partial") continue;
      if (t == "speaking") out.push_back(e["on"].as_bool(false) ? "speaking on" : "speaking off");
      else if (t == "listening") out.push_back(e["active"].as_bool(false) ? "listening on" : "listening off");
      else out.push_back(t);
    }
    return out;
  }
  std::vector<float> played() const {
    pa::WavFile wav;
    std::string error;
    EXPECT_TRUE(pa::read_wav(output.string(), wav, error)) << error;
    return pa::wav_floats(wav);
  }
  // Quit, and wait for the process's exit.
  double quit() {
    const auto start = std::chrono::steady_clock::now();
    rig.voice->shutdown();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rig.waitForExit();
    return took;
  }
};

TEST(VoiceSupervisorProcess, PrepareGivesPreparingThenReadyWithTheLoadedStatus) {
  FixtureRig f;
  Answer prepare;
  f.rig.voice->handle("voice.prepare", json::Value::object(), prepare.reply());
  EXPECT_EQ(prepare.text(), "{}");
  ASSERT_TRUE(f.rig.waitFor([&] { return !f.events("ready").empty(); }));
  EXPECT_EQ(f.rig.eventTypes(), (std::vector<std::string>{"preparing", "ready"}));
  const json::Value status = f.events("ready")[0]["status"];
  EXPECT_TRUE(status["loaded"].as_bool(false)) << jsonString(status);
  EXPECT_EQ(status["mic"].as_string(), "granted");
  EXPECT_TRUE(f.rig.voice->loaded());
  EXPECT_LT(f.quit(), 0.35);
}

TEST(VoiceSupervisorProcess, ListenGivesListeningLevelsPartialsAndTheTranscriptOfATurn) {
  FixtureRig f(R"("input": ")" + microphone_file(fs::path(::testing::TempDir()) / "turn.wav", 1.0,
                                                "hello there, how are you today, I am fine thank you, "
                                                "the weather is nice and the sun is out today") + "\"");
  Answer listen;
  f.rig.voice->handle("voice.listen", args(R"({"language":"en"})"), listen.reply());
  ASSERT_TRUE(f.rig.waitFor([&] { return listen.calls == 1; }));
  EXPECT_EQ(listen.text(), "{}");
  ASSERT_TRUE(f.rig.waitFor([&] { return !f.events("transcript").empty(); }));
  const json::Value t = f.events("transcript")[0];
  EXPECT_EQ(t["text"].as_string(), "hello there");
  EXPECT_EQ(t["ended"].as_string(), "silence");
  EXPECT_GT(t["seconds"].as_number(0), 1.0);
  EXPECT_EQ(f.marks().front(), "listening on");
  EXPECT_EQ(f.marks().back(), "transcript");
  EXPECT_GT(f.events("level").size(), 10u);
  ASSERT_FALSE(f.events("partial").empty());
  EXPECT_EQ(f.events("partial")[0]["text"].as_string(), "hello there");
  EXPECT_FALSE(f.rig.voice->listening());
  f.quit();
}

TEST(VoiceSupervisorProcess, SpeakGivesSpeakingOnAndOffWithTheSentencesInTheOutputFile) {
  FixtureRig f;
  Answer speak;
  f.rig.voice->handle("voice.speak", args(R"({"text":"  Hello there. How are you?\n","append":false})"),
                      speak.reply());
  ASSERT_TRUE(f.rig.waitFor([&] { return speak.calls == 1; }));
  EXPECT_EQ(speak.text(), "{}");
  EXPECT_EQ(f.marks(), (std::vector<std::string>{"speaking on", "speaking off"}));
  EXPECT_FALSE(f.rig.voice->speaking());
  // The speakers' file is written as their stream closes: stopping speech
  // drops the speaker.
  Answer stop;
  f.rig.voice->handle("voice.stop_speaking", json::Value::object(), stop.reply());
  ASSERT_TRUE(f.rig.waitFor([&] { return stop.calls == 1; }));
  EXPECT_LT(f.quit(), 0.35);
  const double first = speech::voiced_span(speech::testing::espeak_samples("Hello there."), kRate);
  const double second = speech::voiced_span(speech::testing::espeak_samples("How are you?"), kRate);
  const double heard = speech::voiced_span(f.played(), kRate);
  EXPECT_GT(heard, first + second);
  EXPECT_LT(heard, first + second + 1.0);
}

TEST(VoiceSupervisorProcess, StopSpeakingMidLineEndsTheSpeakAtOnce) {
  FixtureRig f;
  Answer speak, stop;
  f.rig.voice->handle("voice.speak", args(R"({"text":")" + kLongLine + R"("})"), speak.reply());
  ASSERT_TRUE(f.rig.waitFor([&] { return !f.events("speaking").empty(); }));
  f.rig.voice->handle("voice.stop_speaking", json::Value::object(), stop.reply());
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.rig.waitFor([&] { return speak.calls == 1 && stop.calls == 1; }));
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count(), 1.0);
  EXPECT_EQ(speak.text(), "{}");
  EXPECT_EQ(stop.text(), "{}");
  EXPECT_EQ(f.marks(), (std::vector<std::string>{"speaking on"}));  // a stop raises no speaking off
  EXPECT_LT(speech::voiced_span(f.played(), kRate), 3.0);  // far from the whole line
  f.quit();
}

// The user speaks 2 s into the microphone file, for some seconds, while
// the voice says a long line: the listening side hears words that are not
// the line's and stops the speech.
TEST(VoiceSupervisorProcess, TheUsersWordsOverTheSpeechInterruptIt) {
  FixtureRig f(R"("input": ")" + microphone_file(fs::path(::testing::TempDir()) / "over.wav", 2.0,
                                                "hello there, how are you today, wait a moment please, "
                                                "I want to ask something else") + "\"");
  Answer listen, speak;
  f.rig.voice->handle("voice.listen", json::Value::object(), listen.reply());
  ASSERT_TRUE(f.rig.waitFor([&] { return listen.calls == 1; }));
  f.rig.voice->handle("voice.speak", args(R"({"text":")" + kLongLine + " " + kLongLine + R"("})"), speak.reply());
  ASSERT_TRUE(f.rig.waitFor([&] { return speak.calls == 1; }));
  EXPECT_EQ(speak.text(), "{}");
  const auto interrupted = f.events("interrupted");
  ASSERT_EQ(interrupted.size(), 1u) << ::testing::PrintToString(f.marks());
  EXPECT_EQ(interrupted[0]["by"].as_string(), "words");
  const auto m = f.marks();
  const auto at = std::find(m.begin(), m.end(), "interrupted");
  ASSERT_NE(at, m.end());
  ASSERT_NE(at + 1, m.end());
  EXPECT_EQ(*(at + 1), "speaking off");
  EXPECT_EQ(std::count(m.begin(), m.end(), "speaking off"), 1);
  f.quit();
}

// The voice's own line comes back into the microphone through the room
// (the acoustic loop) and is heard as the line's words: that echo stops
// nothing, and no partial transcript is made while the voice speaks.
TEST(VoiceSupervisorProcess, TheVoicesOwnEchoThroughTheRoomDoesNotInterruptIt) {
  FixtureRig f(R"("loop": {"delay_seconds": 0.04, "gain": 0.5}, "transcript": "this line goes on for a while")");
  Answer listen, speak;
  f.rig.voice->handle("voice.listen", json::Value::object(), listen.reply());
  ASSERT_TRUE(f.rig.waitFor([&] { return listen.calls == 1; }));
  f.rig.voice->handle("voice.speak", args(R"({"text":"This line goes on for a while. It goes on and on."})"),
                      speak.reply());
  ASSERT_TRUE(f.rig.waitFor([&] { return speak.calls == 1; }));
  EXPECT_EQ(speak.text(), "{}");
  EXPECT_TRUE(f.events("interrupted").empty()) << ::testing::PrintToString(f.marks());
  // No partial between speaking on and off.
  bool speaking = false;
  int on = 0;
  for (const json::Value& e : f.rig.events) {
    if (e["type"].as_string() == "speaking") {
      speaking = e["on"].as_bool(false);
      on += speaking ? 1 : 0;
    }
    EXPECT_FALSE(speaking && e["type"].as_string() == "partial") << jsonString(e);
  }
  EXPECT_EQ(on, 1);
  EXPECT_FALSE(f.rig.voice->speaking());
  f.quit();
}

// The user speaks just before the voice begins and is silent while it
// speaks: the words heard before the speech began are not taken for words
// over it (an end-of-turn model that never ends the turn keeps the session
// listening through the speech).
TEST(VoiceSupervisorProcess, WordsHeardBeforeTheSpeechBeganDoNotInterruptIt) {
  FixtureRig f(R"("input": ")" + microphone_file(fs::path(::testing::TempDir()) / "before.wav", 0.3,
                                                "hello there, how are you today") + "\"",
               "turn_low");
  const double words = static_cast<double>(speech::testing::espeak_samples("hello there, how are you today").size()) / kRate;
  Answer listen, speak;
  f.rig.voice->handle("voice.listen", json::Value::object(), listen.reply());
  ASSERT_TRUE(f.rig.waitFor([&] { return listen.calls == 1; }));
  // The speech begins just after the words end, while they are still within
  // the 3 s that a talked-over check would transcribe. A loaded machine's
  // listening loop can lag the wall clock, so the end of the words is also
  // taken from its levels: 300 ms of silence (twice the words' comma pause).
  std::this_thread::sleep_for(std::chrono::duration<double>(0.3 + words + 0.2));
  const std::size_t from = f.rig.events.size();
  ASSERT_TRUE(f.rig.waitFor([&] {
    int quiet = 0;
    for (std::size_t i = from; i < f.rig.events.size(); ++i) {
      const json::Value& e = f.rig.events[i];
      if (e["type"].as_string() != "level") continue;
      quiet = e["value"].as_number(1) == 0 ? quiet + 1 : 0;
    }
    return quiet >= 6;
  }));
  f.rig.voice->handle("voice.speak", args(R"({"text":"This line goes on for a while. It goes on and on."})"),
                      speak.reply());
  ASSERT_TRUE(f.rig.waitFor([&] { return speak.calls == 1; }));
  EXPECT_EQ(speak.text(), "{}");
  EXPECT_TRUE(f.events("interrupted").empty()) << ::testing::PrintToString(f.marks());
  EXPECT_TRUE(f.events("transcript").empty());  // the turn still runs
  f.quit();
}

}  // namespace
}  // namespace kelvo::app
