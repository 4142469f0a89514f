// The end-of-turn detector: its features against an independent float64
// reference (scripts/turn_features_reference, numpy) on silence and on
// espeak-ng speech of 3, 8 and 10 s, and a work area kept from call to call
// against a fresh one; the model's answer checked on graphs that give a set
// value; the features' layout as the model sees it; calls at once; the
// integrity check.
#include "voice/speech/turn_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "voice/speech/test_models.h"

namespace kelvo::turn {
namespace {

using speech::testing::model_bytes;
using speech::testing::ModelBytes;
using speech::testing::python;
using speech::testing::read_bytes;
using speech::testing::run_command;

// 14 s of espeak-ng speech at 16 kHz, made once.
const std::vector<float>& speech_samples() {
  static const std::vector<float> samples = [] {
    const std::string dir = speech::testing::temporary_folder("turn-speech");
    run_command("espeak-ng -w " + dir + "/s.wav \"The quick brown fox jumps over the lazy dog near "
                "the riverbank while the children watch from the old wooden bridge, laughing at "
                "every clumsy leap, and the evening sun slowly sinks behind the distant hills, "
                "painting the sky in shades of orange and deep purple.\" 2>&1 && sox " +
                dir + "/s.wav -r 16000 -c 1 -e floating-point -b 32 -t raw " + dir + "/s.f32 2>&1");
    const std::vector<std::uint8_t> bytes = read_bytes(dir + "/s.f32");
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
  }();
  return samples;
}

// The reference features of each sample list, in float64 (one run of the
// script for all).
std::vector<std::vector<double>> reference_features(const std::vector<std::vector<float>>& inputs) {
  const std::string dir = speech::testing::temporary_folder("turn-reference");
  std::string command = python() + " " KELVO_SCRIPTS_DIR "/turn_features_reference";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string stem = dir + "/" + std::to_string(i);
    std::ofstream out(stem + ".f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(inputs[i].data()),
              static_cast<std::streamsize>(inputs[i].size() * sizeof(float)));
    command += " " + stem + ".f32 " + stem + ".f64";
  }
  run_command(command + " 2>&1");
  std::vector<std::vector<double>> features;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::vector<std::uint8_t> bytes = read_bytes(dir + "/" + std::to_string(i) + ".f64");
    features.emplace_back(bytes.size() / sizeof(double));
    std::memcpy(features.back().data(), bytes.data(), features.back().size() * sizeof(double));
  }
  return features;
}

TEST(TurnFeatures, MatchTheFloat64Reference) {
  const std::vector<float>& speech = speech_samples();
  ASSERT_GE(speech.size(), 10u * kSampleRate);
  struct Case {
    const char* what;
    std::vector<float> samples;
  };
  const Case cases[] = {
      {"empty", {}},
      {"3 s", {speech.begin(), speech.begin() + 3 * kSampleRate}},  // after 5 s of silence
      {"8 s", {speech.begin(), speech.begin() + 8 * kSampleRate}},
      {"10 s", {speech.begin(), speech.begin() + 10 * kSampleRate}},  // only the last 8 s count
  };
  std::vector<std::vector<float>> inputs;
  for (const Case& c : cases) inputs.push_back(c.samples);
  const std::vector<std::vector<double>> references = reference_features(inputs);
  ASSERT_EQ(references.size(), inputs.size());
  const LogMel mel;
  for (std::size_t n = 0; n < inputs.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    const std::vector<float> got = mel.compute(c.samples);
    const std::vector<double>& want = references[n];
    ASSERT_EQ(got.size(), kFeatureCount);
    ASSERT_EQ(want.size(), kFeatureCount);
    // Tolerance 1e-4 on values that span 2 (8 decades of energy / 4): the
    // single-precision FFT loses relative precision in bands far below a
    // frame's loudest, where the worst differences seen are 2e-5 to 3e-5.
    double worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < kFeatureCount; ++i) {
      const double d = std::abs(got[i] - want[i]);
      if (d > worst) worst = d, at = i;
    }
    EXPECT_LE(worst, 1e-4) << "band " << at / kFrames << " frame " << at % kFrames << ": " << got[at]
                           << " against " << want[at];
  }
}

TEST(TurnFeatures, AKeptWorkGivesTheFeaturesOfAFreshOne) {
  // One Work through long and short inputs: nothing a longer call left in it
  // may reach the silent front of a shorter one.
  const std::vector<float>& speech = speech_samples();
  const LogMel mel;
  LogMel::Work work;
  for (const std::size_t seconds : {10, 3, 0, 8, 1}) {
    SCOPED_TRACE(seconds);
    const std::vector<float> samples(speech.begin(), speech.begin() + seconds * kSampleRate);
    mel.compute(samples, work);
    EXPECT_EQ(work.features, mel.compute(samples));
  }
}

TEST(TurnFeatures, SilenceIsTheFloorEverywhere) {
  // All energies fall to 1e-10: log10 = -10 = top, so (-10 + 4) / 4 exactly.
  const LogMel mel;
  for (const std::vector<float>& samples : {std::vector<float>{}, std::vector<float>(200000, 0.0f)}) {
    const std::vector<float> got = mel.compute(samples);
    ASSERT_EQ(got.size(), kFeatureCount);
    EXPECT_EQ(std::count(got.begin(), got.end(), -1.5f), static_cast<std::ptrdiff_t>(kFeatureCount));
  }
}

TEST(TurnDetector, AnswersTheModelsProbabilityOnlyWhenItIsOne) {
  const std::string invalid(kInvalidMessage);
  struct Case {
    const char* model;
    std::optional<float> probability;  // nothing: the invalid-probability message
  };
  const Case cases[] = {
      {"turn_one", 1.0f},           {"turn_quarter", 0.25f},      {"turn_zero", 0.0f},
      {"turn_above_one", std::nullopt}, {"turn_below_zero", std::nullopt}, {"turn_nan", std::nullopt},
      {"turn_infinite", std::nullopt},  {"turn_empty", std::nullopt},
  };
  const std::vector<float> samples(speech_samples().begin(), speech_samples().begin() + 2 * kSampleRate);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const ModelBytes m = model_bytes(c.model);
    auto detector = TurnDetector::load(m.embedded());
    ASSERT_TRUE(detector.ok()) << detector.error();
    auto p = detector.value()->probability(samples);
    if (c.probability) {
      ASSERT_TRUE(p.ok()) << p.error();
      EXPECT_EQ(p.value(), *c.probability);
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error(), invalid);
    }
  }
}

TEST(TurnDetector, TheModelReadsBandsByFrames) {
  // The probe answers sigmoid(feature of band 5, frame 700).
  const ModelBytes m = model_bytes("turn_probe");
  auto detector = TurnDetector::load(m.embedded());
  ASSERT_TRUE(detector.ok()) << detector.error();
  const std::vector<float> samples(speech_samples().begin(), speech_samples().begin() + 9 * kSampleRate);
  auto p = detector.value()->probability(samples);
  ASSERT_TRUE(p.ok()) << p.error();
  const float feature = LogMel().compute(samples)[5 * kFrames + 700];
  EXPECT_NEAR(p.value(), 1.0 / (1.0 + std::exp(-static_cast<double>(feature))), 1e-6);
  EXPECT_NE(feature, LogMel().compute(samples)[700 * kBands + 5]);  // the transposed place differs
}

TEST(TurnDetector, CallsAtOnceEachAnswerForTheirOwnSamples) {
  // The probe answers from one feature, which differs between the two
  // inputs: a call that read the other's features would answer its value.
  const ModelBytes m = model_bytes("turn_probe");
  auto loaded = TurnDetector::load(m.embedded());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const TurnDetector& detector = *loaded.value();
  const std::vector<float>& speech = speech_samples();
  const std::vector<float> inputs[2] = {{speech.begin(), speech.begin() + 9 * kSampleRate},
                                        {speech.begin() + 3 * kSampleRate, speech.begin() + 12 * kSampleRate}};
  float alone[2];
  for (int i = 0; i < 2; ++i) {
    auto p = detector.probability(inputs[i]);
    ASSERT_TRUE(p.ok()) << p.error();
    alone[i] = p.value();
  }
  ASSERT_NE(alone[0], alone[1]);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i)
    callers.emplace_back([&, i] {
      for (int n = 0; n < 8; ++n) {
        auto p = detector.probability(inputs[i]);
        if (!p.ok() || p.value() != alone[i]) ++wrong;
      }
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(TurnDetector, IntegrityCheckComesFirst) {
  ModelBytes changed = model_bytes("turn_one");
  changed.bytes[changed.bytes.size() / 3] ^= 0x80;
  auto detector = TurnDetector::load(changed.embedded());
  ASSERT_FALSE(detector.ok());
  EXPECT_EQ(detector.error(), kIntegrityMessage);

  ModelBytes garbage{{'n', 'o', 't', ' ', 'o', 'n', 'n', 'x'}, {}};
  garbage.sha256 = crypto::sha256_hex(garbage.bytes);
  auto bad = TurnDetector::load(garbage.embedded());
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), ::testing::StartsWith(std::string(kStartMessage)));
  EXPECT_GT(bad.error().size(), kStartMessage.size());

  auto embedded = TurnDetector::load();
  if (speech::embedded_turn_detector().bytes.empty()) {  // nothing embedded in this build
    ASSERT_FALSE(embedded.ok());
    EXPECT_EQ(embedded.error(), kIntegrityMessage);
  } else {
    EXPECT_TRUE(embedded.ok()) << embedded.error();
  }
}

}  // namespace
}  // namespace kelvo::turn
