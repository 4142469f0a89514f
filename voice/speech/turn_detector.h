// turn_detector.h: the end-of-turn detector, which tells the listening loop
// how likely it is that the user has finished speaking, from the sound of the
// last 8 seconds. An audio classifier embedded in the program (checked
// against its SHA-256, run from memory on two intra-op threads) reads 80 x 800
// log-mel features, the Whisper feature extractor's recipe:
//
//   samples (16 kHz)  last 128,000, silence in front of shorter input
//   normalise         x <- (x - mean) / sqrt(variance + 1e-7), padding included,
//                     mean and variance accumulated in double
//   frames            800 frames of 400 at a hop of 160, the buffer reflected
//                     by 200 samples at each end; periodic Hann window
//   spectrum          FFT of 400, power of bins 0..200 (40 Hz apart)
//   mel               80 Slaney bands from 0 to 8,000 Hz, log10(max(e, 1e-10))
//   dynamic range     v <- (max(v, top - 8) + 4) / 4, top = the largest value
//
// Model: "input_features" float [batch, 80, 800] (bands x frames) ->
// "logits" float [batch, 1], read as the probability.
//
// Thread safety: LogMel::compute reads only tables made at load and may run
// on several threads at once, each with its own Work. TurnDetector::probability
// may too: one call at a time uses the detector's Work, made at load, and any
// other call at the same time a Work of its own.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <utility>
#include <span>
#include <string_view>
#include <vector>

#include "voice/speech/embedded_models.h"
#include "voice/speech/onnx_runtime.h"
#include "voice/speech/result.h"

namespace kelvo::turn {

inline constexpr int kSampleRate = 16000;
inline constexpr std::size_t kWindowSamples = 128000;  // 8 s
inline constexpr std::size_t kFrameLength = 400;       // 25 ms, also the FFT size
inline constexpr std::size_t kHop = 160;               // 10 ms
inline constexpr std::size_t kFrames = 800;
inline constexpr std::size_t kBins = 201;              // 0 .. 8,000 Hz
inline constexpr std::size_t kBands = 80;
inline constexpr std::size_t kFeatureCount = kBands * kFrames;

inline constexpr std::string_view kIntegrityMessage =
    "The bundled turn detector failed its integrity check.";
inline constexpr std::string_view kStartMessage = "Turn detection could not start: ";
inline constexpr std::string_view kInvalidMessage = "Turn detection returned an invalid probability.";

// The feature extractor: the filter bank and the window, made once.
class LogMel {
 public:
  LogMel();
  LogMel(const LogMel&) = delete;
  LogMel& operator=(const LogMel&) = delete;

  // The memory of one computation. A fresh buffer's pages are faulted in on
  // first touch, some 300 of them per call, which costs more than the
  // transform itself: a Work kept from call to call has them in place. The
  // FFT plan is a Work's too: the real transform writes the plan's scratch,
  // so two computations at once may not share one.
  struct Work {
    Work();
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    std::vector<float> padded;    // the 8 s buffer with its 200 reflected samples at each end
    std::vector<float> features;  // kFeatureCount, band-major
    void* plan;                   // kiss_fftr_cfg of length 400, forward
  };

  // The 80 x 800 features (band-major: value [b * 800 + t]) of the last 8 s
  // of `samples`, in work.features.
  void compute(std::span<const float> samples, Work& work) const;
  // The same in a Work of its own.
  std::vector<float> compute(std::span<const float> samples) const;

  // The filter bank: 80 rows of 201 weights.
  std::span<const float> filters() const { return filters_; }

 private:
  std::vector<float> filters_;  // kBands x kBins
  std::array<std::pair<std::size_t, std::size_t>, kBands> band_bins_;  // non-zero [first, last)
  std::vector<float> window_;   // kFrameLength
};

class TurnDetector {
 public:
  // The detector of the program's embedded model.
  static speech::Result<std::unique_ptr<TurnDetector>> load();
  // The detector of the given model bytes and digest (tests, other builds).
  static speech::Result<std::unique_ptr<TurnDetector>> load(const speech::EmbeddedModel& model);

  // The probability in [0, 1] that the turn has ended, from 16 kHz mono
  // samples of any length.
  speech::Result<float> probability(std::span<const float> samples) const;

 private:
  explicit TurnDetector(onnx::Session session) : session_(std::move(session)) {}

  onnx::Session session_;
  LogMel features_;
  mutable std::mutex work_mutex_;
  mutable LogMel::Work work_;  // guarded by work_mutex_
};

}  // namespace kelvo::turn
