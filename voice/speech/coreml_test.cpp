// The Neural Engine speech path against tevora-helper-fake (replies as the
// tests script them), the scripted helper program (a real round trip) and
// the fault record.
#include "voice/speech/coreml.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "engine/protocol/json/json.h"
#include "macos-helper/HelperKit/sample_text.h"
#include "voice/speech/fake_helper_testing.h"
#include "voice/speech/json_line.h"
#include "voice/speech/test_models.h"

namespace kelvo::coreml {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using speech::testing::FakeHelper;
using speech::testing::launcher;
using speech::testing::ScopedEnv;
using speech::testing::temporary_folder;

// A path that can't be opened gives an empty string instead of an error, so a record that was
// never written shows up as a failed comparison.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The start number and op of each request the fake received.
std::vector<std::string> calls(const FakeHelper& fake) {
  // Each recorded line is the start number, one space and the JSON request. Cutting at the first
  // space turns a synthesis sent to the second process into "2 synthesize", so a list of these
  // shows both the order of calls and which helper process got them.
  std::vector<std::string> out;
  for (const std::string& r : fake.requests()) {
    const std::size_t space = r.find(' ');
    out.push_back(r.substr(0, space) + " " + json::parse_or_null(r.substr(space + 1))["op"].as_string());
  }
  return out;
}

// The index counts from 0 over all starts of the helper. In these tests 0 is the speech_load that
// goes ahead of the first call, so the first real request is at 1. An index past the end throws
// and fails the test.
json::Value request_line(const FakeHelper& fake, std::size_t i) {
  const std::string r = fake.requests().at(i);
  return json::parse_or_null(r.substr(r.find(' ') + 1));
}

// A fake helper found through TEVORA_MACOS_HELPER, and a voice folder.
struct Rig {
  // The order of the members matters: env takes its value from fake.program(), so fake has to be
  // built first. The variable belongs to the whole process and is put back when the Rig goes, so a
  // Rig must exist before CoreMl::open and outlive the client made under it.
  explicit Rig(const std::string& script)
      : fake(script), env("TEVORA_MACOS_HELPER", fake.program().c_str()), voice(temporary_folder("voice")) {}
  FakeHelper fake;
  ScopedEnv env;
  fs::path voice;
};

std::string samples_of(std::initializer_list<float> s) {
  return helper::encode(std::vector<float>(s));
}

TEST(NeuralEngineSpeech, SynthesisRepliesAreCheckedBeforeTheirAudioIsUsed) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Both values are exact in binary, so the comparisons below can ask for equality without a
  // tolerance.
  const std::string two = samples_of({0.5f, -0.25f});
  struct Case {
    const char* name;
    std::string reply;  // fields of the synthesize reply
    // Samples and rate are compared only in rows whose error is null.
    std::vector<float> samples;
    std::uint32_t rate;
    const char* error;  // or null
  };
  // A rate that is missing, negative, fractional or text falls back to 24000, while 0 is refused.
  // One beyond 32 bits keeps its low 32 bits: 4294983296 - 4294967296 = 16000. Samples are four
  // bytes each, so 7 bytes give one sample and the other three are dropped, and 3 bytes give none.
  // Text that does not decode has its own message, and a single NaN or infinity refuses the whole
  // reply. An error reported by the helper is passed on word for word.
  const Case cases[] = {
      {"samples and rate", R"("samples":")" + two + R"(","rate":22050)", {0.5f, -0.25f}, 22050, nullptr},
      {"no rate", R"("samples":")" + two + R"(")", {0.5f, -0.25f}, 24000, nullptr},
      {"negative rate", R"("samples":")" + two + R"(","rate":-5)", {0.5f, -0.25f}, 24000, nullptr},
      {"rate with a fraction", R"("samples":")" + two + R"(","rate":16000.5)", {0.5f, -0.25f}, 24000, nullptr},
      {"rate as text", R"("samples":")" + two + R"(","rate":"16000")", {0.5f, -0.25f}, 24000, nullptr},
      {"rate beyond 32 bits", R"("samples":")" + two + R"(","rate":4294983296)", {0.5f, -0.25f}, 16000, nullptr},
      {"7 bytes", R"("samples":"AAAAPwECAw==")", {0.5f}, 24000, nullptr},
      {"rate 0", R"("samples":")" + two + R"(","rate":0)", {}, 0, "That could not be spoken."},
      {"not base64", R"("samples":"AAA")", {}, 0, "The voice returned no sound."},
      {"3 bytes only", R"("samples":"AQID")", {}, 0, "That could not be spoken."},
      {"empty", R"("samples":"")", {}, 0, "That could not be spoken."},
      {"samples not text", R"("samples":5)", {}, 0, "That could not be spoken."},
      {"NaN", R"("samples":")" + samples_of({0.5f, nan}) + R"(")", {}, 0, "That could not be spoken."},
      {"infinity", R"("samples":")" + samples_of({inf}) + R"(")", {}, 0, "That could not be spoken."},
      {"helper failure", R"("ok":false,"code":"failed","error":"The voice pack is damaged")", {}, 0,
       "The voice pack is damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's fields become the body of the reply object, and the four braces close reply,
    // synthesize, ops and the script. speech_load is not scripted, so the rows rely on the fake
    // accepting it unasked.
    Rig rig(R"({"ops":{"synthesize":{"reply":{)" + c.reply + "}}}}");
    auto coreml = CoreMl::open(rig.voice);
    const auto audio = coreml->synthesize("Hi", "am_puck", 1.25f);
    if (c.error) {
      ASSERT_FALSE(audio.ok());
      EXPECT_EQ(audio.error(), c.error);
      continue;
    }
    ASSERT_TRUE(audio.ok()) << audio.error();
    EXPECT_EQ(audio->samples, c.samples);
    EXPECT_EQ(audio->rate, c.rate);
  }
  // What went out: the pack folder to load, then the synthesis with the
  // speed as the 32-bit value.
  Rig rig(R"({"ops":{"synthesize":{"reply":{"samples":")" + two + R"("}}}})");
  ASSERT_TRUE(CoreMl::open(rig.voice)->synthesize("Hi", "am_puck", 1.25f).ok());
  // Ids run on across operations within one client, so the load has id 1 and the synthesis id 2,
  // both in start 1. The speed 1.25 is exact as a 32-bit value and prints unchanged.
  const std::vector<std::string> sent = rig.fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The folder differs from run to run, so the expected line is built here and put through
  // compact_line to get the same layout as the line sent.
  EXPECT_EQ(sent[0], "1 " + speech::compact_line(json::parse_or_null(
                                R"({"dir":")" + (rig.voice / "coreml").string() + R"(","id":1,"op":"speech_load"})")));
  EXPECT_EQ(sent[1], R"(1 {"id":2,"op":"synthesize","speed":1.25,"text":"Hi","voice":"am_puck"})");
}

TEST(NeuralEngineSpeech, TranscriptionGivesTrimmedTextAndNumbersOfAnyKind) {
  struct Case {
    const char* reply;
    const char* text;
    std::optional<float> confidence;
    std::optional<float> duration;
  };
  // A whole number counts as a confidence or duration just like a fraction. One that is text, null
  // or missing becomes nullopt, and a text that isn't a string becomes empty; neither fails the
  // call. Trimming also covers the Unicode spaces U+3000 and U+00A0, whose escapes are left for
  // the JSON parser by the raw strings.
  const Case cases[] = {
      {R"("text":"  hello there \n","confidence":0.75,"duration":1.5)", "hello there", 0.75f, 1.5f},
      {R"("text":"yes","confidence":1,"duration":2)", "yes", 1.0f, 2.0f},
      {R"("text":5,"confidence":"high","duration":null)", "", std::nullopt, std::nullopt},
      {R"("text":"\u3000x\u00a0")", "x", std::nullopt, std::nullopt},
  };
  // The 3.0 lies outside the usual -1 to 1. The check on the request below shows that samples go
  // out as given, neither clipped nor scaled.
  const std::vector<float> heard = {0.125f, -1.0f, 3.0f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Rig rig(std::string(R"({"ops":{"transcribe":{"reply":{)") + c.reply + "}}}}");
    const auto t = CoreMl::open(rig.voice)->transcribe_detailed(heard);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t->text, c.text);
    EXPECT_EQ(t->confidence, c.confidence);
    EXPECT_EQ(t->duration, c.duration);
    EXPECT_EQ(request_line(rig.fake, 1)["samples"].as_string(), helper::encode(heard));
  }
}

TEST(NeuralEngineSpeech, TheRoundTripPassesOnlyWhenBothWordsAreHeard) {
  // 48 samples at 24 kHz reach the transcription as 32 at 16 kHz.
  std::vector<float> spoken(48);
  // Each sample holds its own index, so a resampled value tells which position in the source it
  // was taken from.
  for (std::size_t i = 0; i < spoken.size(); ++i) spoken[i] = static_cast<float>(i);
  struct Case {
    const char* transcript;
    const char* error;
  };
  // The transcript has to contain both "welcome" and "tevora", in any case and with other words
  // around them. Each of the two longer failing rows lacks one word. The message quotes the
  // transcript after trimming and lower-casing, so "WELCOME TO THE VOICE " is reported without its
  // last space.
  const Case cases[] = {
      {"  Hello, and WELCOME to Tevora!  ", nullptr},
      {"welcome to TEVORA", nullptr},
      {"Hello, and welcome", R"(Core ML speech did not round-trip: heard "hello, and welcome")"},
      {"WELCOME TO THE VOICE ", R"(Core ML speech did not round-trip: heard "welcome to the voice")"},
      {"", R"(Core ML speech did not round-trip: heard "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transcript);
    // The reply names no rate, so the default of 24000 applies and the audio must be resampled
    // before it is transcribed. Dumping the transcript as a JSON value adds the quotes and any
    // escapes it needs.
    Rig rig(R"({"ops":{"synthesize":{"reply":{"samples":")" + helper::encode(spoken) +
            R"("}},"transcribe":{"reply":{"text":)" + json::Value(c.transcript).dump() + "}}}}");
    const auto loaded = CoreMl::load(rig.voice);
    if (c.error) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), c.error);
    } else {
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      // A successful load hands over the helper process still running, ready for the next call.
      EXPECT_EQ(loaded.value()->helper().running(), 1u);
    }
    // A transcript that does not match is final: the failing rows make the same three calls as the
    // passing ones, with no second attempt.
    EXPECT_EQ(calls(rig.fake), (std::vector<std::string>{"1 speech_load", "1 synthesize", "1 transcribe"}));
    const json::Value sent = request_line(rig.fake, 1);
    EXPECT_EQ(sent.dump(), R"({"id":2,"op":"synthesize","speed":1,"text":"Hello, and welcome to Tevora.","voice":"af_sky"})");
    // Going from 24000 to 16000 Hz steps 1.5 source samples per output sample. Output 1 lies
    // halfway between samples 1 and 2 and gives 1.5, and output 2 falls on sample 3.
    const auto at_16k = helper::decode(request_line(rig.fake, 2)["samples"].as_string());
    ASSERT_TRUE(at_16k.has_value());
    ASSERT_EQ(at_16k->size(), 32u);
    EXPECT_EQ((*at_16k)[1], 1.5f);
    EXPECT_EQ((*at_16k)[2], 3.0f);
  }
}

TEST(NeuralEngineSpeech, TheScriptedHelperProgramCompletesTheRoundTrip) {
  const fs::path voice = temporary_folder("voice");
  speech::testing::install_neural_engine_packs(voice);
  // At 16 kHz the scripted package's one-sample-per-byte speech survives
  // the resampling and is heard back as the text.
  const fs::path program = launcher(temporary_folder("scripted"), KELVO_TEST_BIN_DIR "/tevora-macos-helper-scripted",
                                    R"('{"rate":16000}')");
  ScopedEnv env("TEVORA_MACOS_HELPER", program.c_str());
  const auto loaded = CoreMl::load(voice);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // The character codes serve as sample values: the scripted helper reads one byte of text from
  // each sample, so these two are heard as "ok".
  auto heard = loaded.value()->transcribe_detailed(std::vector<float>{'o', 'k'});
  ASSERT_TRUE(heard.ok()) << heard.error();
  EXPECT_EQ(heard->text, "ok");
  EXPECT_EQ(heard->confidence, 0.5f);
  // The round trip inside load and the call above shared one process; a restart in between would
  // make this 2.
  EXPECT_EQ(loaded.value()->helper().starts(), 1u);
}

TEST(NeuralEngineSpeech, ACallIsRepeatedOnceAndANewHelperGetsSpeechFirst) {
  const std::string samples = R"({"reply":{"samples":")" + samples_of({0.5f}) + R"("}})";
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> calls;
    const char* error;
  };
  // When the helper exits or stays silent, a second process is started, and it must get
  // speech_load before the repeated synthesis. The start1 part of a script holds for the first
  // process only, so the second one answers. A not_loaded reply is repeated once in the same
  // process, and the second refusal is returned. Other failures, and a failed load, are returned
  // at once.
  const Case cases[] = {
      {"the helper exits",
       R"({"requires_load":true,"ops":{"synthesize":)" + samples + R"(},"start1":{"ops":{"synthesize":{"exit":true}}}})",
       {"1 speech_load", "1 synthesize", "2 speech_load", "2 synthesize"}, nullptr},
      {"the helper does not answer",
       R"({"requires_load":true,"ops":{"synthesize":)" + samples + R"(},"start1":{"ops":{"synthesize":{"silent":true}}}})",
       {"1 speech_load", "1 synthesize", "2 speech_load", "2 synthesize"}, nullptr},
      {"speech is not loaded",
       R"({"ops":{"synthesize":{"reply":{"ok":false,"code":"not_loaded","error":"Speech is not loaded"}}}})",
       {"1 speech_load", "1 synthesize", "1 synthesize"}, "Speech is not loaded"},
      {"another failure",
       R"({"ops":{"synthesize":{"reply":{"ok":false,"code":"failed","error":"No voice"}}}})",
       {"1 speech_load", "1 synthesize"}, "No voice"},
      {"the load fails",
       R"({"ops":{"speech_load":{"reply":{"ok":false,"code":"missing","error":"The pack is incomplete"}}}})",
       {"1 speech_load"}, "The pack is incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.script);
    // The silent row ends only when a time limit runs out, so these limits bound how long the test
    // takes.
    auto coreml = CoreMl::open(rig.voice, Limits{20s, 1s});
    const auto audio = coreml->synthesize("Hi", "af_sky", 1.0f);
    if (c.error) {
      ASSERT_FALSE(audio.ok());
      EXPECT_EQ(audio.error(), c.error);
    } else {
      ASSERT_TRUE(audio.ok()) << audio.error();
      EXPECT_EQ(audio->samples, std::vector<float>{0.5f});
    }
    EXPECT_EQ(calls(rig.fake), c.calls);
  }
}

// An explicit ensure_loaded and the calls after it share one load. The start number stays 1
// throughout, so no call restarted the helper either.
TEST(NeuralEngineSpeech, SpeechIsLoadedOncePerHelper) {
  Rig rig(R"({"requires_load":true,"ops":{"synthesize":{"reply":{"samples":")" + samples_of({0.5f}) + R"("}}}})");
  auto coreml = CoreMl::open(rig.voice);
  EXPECT_TRUE(coreml->ensure_loaded().ok());
  EXPECT_TRUE(coreml->synthesize("a", "af_sky", 1.0f).ok());
  EXPECT_TRUE(coreml->transcribe_detailed(std::vector<float>{1.0f}).ok());
  EXPECT_TRUE(coreml->synthesize("b", "af_sky", 1.0f).ok());
  EXPECT_EQ(calls(rig.fake),
            (std::vector<std::string>{"1 speech_load", "1 synthesize", "1 transcribe", "1 synthesize"}));
}

TEST(NeuralEngineFault, TheRecordWrittenIsTheOneThatCounts) {
  const fs::path base = temporary_folder("fault");
  const fs::path voice = base / "a" / "voice";
  record_fault(voice, "The helper said \"no\"");
  // The folders a and voice did not exist before, so record_fault has to create them. The whole
  // text is compared, including the escaped quotes, the order of the keys and the version, so a
  // change to any of these must be made here too.
  EXPECT_EQ(read_all(voice / "coreml-fault.json"), R"({"reason":"The helper said \"no\"","version":"0.3.0"})");
  EXPECT_TRUE(faulted(voice));
  record_fault(voice, "later");  // replaces the old record
  EXPECT_EQ(read_all(voice / "coreml-fault.json"), R"({"reason":"later","version":"0.3.0"})");

  // A file where the folder should be: nothing is written, nothing thrown.
  std::ofstream(base / "blocked") << "x";
  record_fault(base / "blocked" / "voice", "x");
  EXPECT_FALSE(faulted(base / "blocked" / "voice"));
}

}  // namespace
}  // namespace kelvo::coreml
