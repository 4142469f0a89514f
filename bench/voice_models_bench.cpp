// voice_models_bench: the voice process's two small models on random-weight
// graphs of the shipped sizes (scripts/make_voice_bench_models writes them
// into the build tree):
//
//   turn query  one end-of-turn probability (features of 8 s and one run of a
//               ~9 MB classifier with 8-bit weights, 2 intra-op threads),
//               against the listening loop's 40 ms receive wait, measured here
//               as a 40 ms timed wait on a condition variable: ratio <= 1.0
//               means a query fits in one wait.
//   word        one unknown five-letter word through an encoder-decoder of
//               hidden width 128 that ends after 8 sounds (one encoder run,
//               nine decoder runs), as a share of the word's spoken time at
//               13.5 letters a second (370 ms, a figure, not a measurement):
//               target <= 0.1.
//
// Each figure is the median of its runs after a warm-up.
//
//   bench_voice_models [runs]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/median_time.h"
#include "platform/crypto/sha256.h"
#include "voice/speech/pronunciation_model.h"
#include "voice/speech/turn_detector.h"

namespace {

using kelvo::bench::median_ms;

using Clock = std::chrono::steady_clock;
using namespace kelvo;

struct Model {
  std::vector<std::uint8_t> bytes;
  std::string sha256;
  speech::EmbeddedModel embedded() const { return {bytes, sha256}; }
};

Model read_model(const std::string& path) {
  Model m;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) m.bytes.insert(m.bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  m.sha256 = crypto::sha256_hex(m.bytes);
  return m;
}

// The listening loop's receive wait: a 40 ms timed wait that nothing wakes.
double receive_wait_ms(int runs) {
  std::mutex m;
  std::condition_variable cv;
  return median_ms(runs, [&](int) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::milliseconds(40), [] { return false; });
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string dir = KELVO_BENCH_MODELS;
  const std::string make = std::string(KELVO_PYTHON) + " " KELVO_SCRIPTS_DIR "/make_voice_bench_models " + dir;
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "bench_voice_models: %s failed\n", make.c_str());
    return 1;
  }

  // End-of-turn query on 8 s of noise at speech level.
  const Model turn = read_model(dir + "/turn.onnx");
  auto detector = turn::TurnDetector::load(turn.embedded());
  if (!detector) {
    std::fprintf(stderr, "bench_voice_models: %s\n", detector.error().c_str());
    return 1;
  }
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> samples(turn::kWindowSamples);
  for (float& s : samples) s = noise(rng);
  bool failed = false;
  const double query = median_ms(runs, [&](int) { failed |= !detector.value()->probability(samples).ok(); });
  const turn::LogMel mel;
  const double features = median_ms(runs, [&](int) { failed |= mel.compute(samples).empty(); });
  const double wait = receive_wait_ms(runs);
  std::printf("turn features %7.2f ms  (part of the query)\n", features);
  std::printf("turn query   %8.2f ms  model %zu bytes; receive wait measured %.2f ms; ratio %.3f (target <= 1.0)\n",
              query, turn.bytes.size(), wait, query / wait);

  // One unknown five-letter word per run: a new word each time, so the cache
  // never answers.
  const Model encoder = read_model(dir + "/g2p_encoder.onnx");
  const Model decoder = read_model(dir + "/g2p_decoder.onnx");
  auto g2p = g2p::PronunciationModel::load(encoder.embedded(), decoder.embedded());
  if (!g2p) {
    std::fprintf(stderr, "bench_voice_models: %s\n", g2p.error().c_str());
    return 1;
  }
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  std::size_t sounds = 0;
  const double word = median_ms(runs, [&](int i) {
    const unsigned n = static_cast<unsigned>(i + 1);
    std::string w;
    for (unsigned k = 0, v = n * 7919u; k < 5; ++k, v /= 26) w += letters[v % 26];
    auto p = g2p.value()->pronounce(w);  // distinct for every run: the cache never answers
    failed |= !p.ok();
    if (p.ok() && p.value()) sounds = p.value()->size();
  });
  const double spoken = 5.0 / 13.5 * 1000.0;
  std::printf("word         %8.2f ms  encoder %zu + decoder %zu bytes, %zu phoneme bytes; "
              "spoken %.1f ms; ratio %.4f (target <= 0.1)\n",
              word, encoder.bytes.size(), decoder.bytes.size(), sounds, spoken, word / spoken);
  if (failed) std::fprintf(stderr, "bench_voice_models: a run failed\n");
  return failed ? 1 : 0;
}
