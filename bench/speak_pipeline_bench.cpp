// Speaking pipeline benchmark, on the sound-file device in real time with a
// synthesiser stand-in of fixed cost (200 ms a sentence, each sentence a
// 0.6 s block of one sample value):
//
//   first sound   time from VoiceEngine::speak to the first non-zero sample
//                 the output device plays (1 ms device buffers), over a fresh
//                 engine each run (models handed over at once, speaker
//                 opened); the reference is one call of the stand-in timed
//                 in the same run. Target: ratio <= 1.05.
//   gaps          a 10-sentence answer: every block must follow the one
//                 before it after no more than the speaker's own pause
//                 (rate / 6 zeros). Target: 0 gaps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/median_time.h"
#include "platform/audio/file_host.h"
#include "voice/engine/voice_engine.h"

namespace {

using namespace kelvo;
namespace pa = platform::audio;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 24000;
constexpr auto kCost = std::chrono::milliseconds(200);
constexpr double kSentenceSeconds = 0.6;

class FixedCostSynthesis final : public speech::Synthesis {
 public:
  speech::Result<speech::Audio> synthesize_at(std::string_view, std::string_view, float) override {
    std::this_thread::sleep_for(kCost);
    const float value = 0.01f * static_cast<float>(++count_ % 50 + 1);  // each block its own value
    return speech::Audio{std::vector<float>(static_cast<std::size_t>(kSentenceSeconds * kRate), value), kRate};
  }

 private:
  std::atomic<int> count_{0};
};

std::shared_ptr<pa::FileHost> fresh_host() {
  auto host = std::make_shared<pa::FileHost>(pa::real_clock());
  pa::FileDeviceSpec out;
  out.name = "Bench speakers";
  out.config = {kRate, 1, pa::SampleFormat::f32, kRate / 1000};
  host->set_output(out);
  pa::install_host(host);
  return host;
}

std::shared_ptr<voice::VoiceEngine> fresh_engine(const std::string& folder) {
  auto synthesis = std::make_shared<FixedCostSynthesis>();
  auto models = [synthesis] {
    speech::Speech::Parts parts;
    parts.synthesis = synthesis;
    return std::make_shared<speech::Speech>(parts);
  }();
  voice::EngineOptions options;
  options.load = [models](const std::filesystem::path&, bool) -> speech::Result<std::shared_ptr<speech::Speech>> {
    return models;
  };
  return voice::VoiceEngine::create(folder, options);
}

std::string sentences(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "Sentence number " + std::to_string(i + 1) + " is here. ";
  return text;
}

bool sounds(const pa::FileHost& host) {
  const auto played = host.played();
  return std::any_of(played.begin(), played.end(), [](float x) { return x != 0.0f; });
}

}  // namespace

int main() {
  const std::string folder = "/tmp/kelvo-speak-bench";
  const voice::EventSink sink = [](json::Value) {};

  FixedCostSynthesis reference_synthesis;
  const double reference = bench::median_ms(5, [&] { (void)reference_synthesis.synthesize_at("x", "af_sky", 1); });

  std::vector<double> first;
  for (int run = -1; run < 7; ++run) {  // run -1 warms up
    auto host = fresh_host();
    auto engine = fresh_engine(folder);
    const auto start = Clock::now();
    auto spoken = std::async(std::launch::async, [&] { return engine->speak(sentences(3), std::nullopt, sink); });
    while (!sounds(*host)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (run >= 0) first.push_back(ms);
    engine->stop_speaking();
    spoken.wait();
  }
  std::sort(first.begin(), first.end());
  const double first_ms = first[first.size() / 2];

  // A 10-sentence answer: zero runs between the blocks.
  auto host = fresh_host();
  auto engine = fresh_engine(folder);
  const auto answered = engine->speak(sentences(10), std::nullopt, sink);
  engine->stop_speaking();  // closes the stream
  const auto played = host->played();
  int blocks = 0, gaps = 0;
  std::size_t zeros = 0, longest = 0;
  for (std::size_t i = 0; i < played.size(); ++i) {
    if (played[i] == 0.0f) {
      ++zeros;
      continue;
    }
    if (i == 0 || played[i] != played[i - 1]) {
      if (blocks > 0) {
        longest = std::max(longest, zeros);
        if (zeros > kRate / 6) ++gaps;
      }
      ++blocks;
    }
    zeros = 0;
  }
  pa::install_host(nullptr);

  std::printf("speak_pipeline: first sound %.1f ms, stand-in sentence %.1f ms (reference), ratio %.3f (target <= 1.05)\n",
              first_ms, reference, first_ms / reference);
  std::printf("speak_pipeline: 10-sentence answer %s, %d blocks, longest pause %.1f ms (the speaker's own %.1f ms), "
              "%d gaps (target 0)\n",
              answered ? "spoken" : answered.error().c_str(), blocks, 1000.0 * static_cast<double>(longest) / kRate,
              1000.0 / 6, gaps);
  return 0;
}
