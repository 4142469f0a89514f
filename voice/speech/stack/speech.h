// speech.h: speech::Speech, the one speech back-end the voice engine loads
// and shares between listening and speaking: recognition, synthesis with
// its speaking-rate correction, and new voice-activity detectors.
//
// A Speech is assembled from parts: a recognition and a synthesis back-end
// (both the processor stack after load_with, both the Neural Engine after
// load_neural_engine; tests give scripted ones), the processor stack itself
// when there is one (run_recogniser needs it), and the path of the
// detector's model.
//
// On the Neural Engine (coreml::CoreMl through the macOS helper): hot words
// are not used; a transcript's seconds are the helper's duration, else the
// voiced span, and its route is "neural-engine". A sentence the Neural
// Engine cannot say is said by the processor stack of the same voice folder
// (loaded once, on the first such failure, and kept with its outcome for
// the life of the Speech) after the standard-error line
//   Tevora voice: the Neural Engine could not say a line (<first line of
//   the error, at most 120 characters>); the processor says it
// When that stack cannot load, the Neural Engine's error is the result. The
// next sentence tries the Neural Engine again.
//
// Speaking rate (synthesize): the sentence is synthesised at speed 1.0; when
// it has at least 8 letters and a voiced span (first to last sample above
// 0.02 in absolute value) longer than 0, ratio = letters per second / 13.5;
// outside 0.94 … 1.06 it is synthesised once more at 1 / ratio, held to
// 0.7 … 1.3, and that result is returned.
//
// Thread safety: every operation may be called from any thread; the parts
// lock for themselves.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "voice/speech/coreml.h"
#include "voice/speech/result.h"
#include "voice/speech/sherpa.h"
#include "voice/speech/stack/processor_stack.h"

namespace kelvo::speech {

struct Transcript {
  std::string text;
  std::optional<float> seconds;     // always set
  std::optional<float> confidence;  // only the Neural Engine gives one
  std::string route;                // "neural-engine" or "processor"
};

// A recognition back-end.
class Recognition {
 public:
  virtual ~Recognition() = default;
  virtual Result<Transcript> transcribe_detailed(std::span<const float> samples,
                                                 std::string_view hotwords) = 0;
};

// A synthesis back-end: one synthesis of a sentence at a speed.
class Synthesis {
 public:
  virtual ~Synthesis() = default;
  virtual Result<Audio> synthesize_at(std::string_view text, std::string_view voice_id, float speed) = 0;
};

// The processor stack as both back-ends.
class ProcessorBackend final : public Recognition, public Synthesis {
 public:
  explicit ProcessorBackend(std::shared_ptr<ProcessorStack> stack) : stack_(std::move(stack)) {}
  Result<Transcript> transcribe_detailed(std::span<const float> samples, std::string_view hotwords) override;
  Result<Audio> synthesize_at(std::string_view text, std::string_view voice_id, float speed) override;

 private:
  std::shared_ptr<ProcessorStack> stack_;
};

// The Neural Engine as both back-ends, with the processor stack that says
// what it cannot.
class NeuralEngineBackend final : public Recognition, public Synthesis {
 public:
  NeuralEngineBackend(std::shared_ptr<coreml::CoreMl> coreml, std::filesystem::path voice_folder,
                      StackOptions fallback_options)
      : coreml_(std::move(coreml)), voice_folder_(std::move(voice_folder)), options_(std::move(fallback_options)) {}
  Result<Transcript> transcribe_detailed(std::span<const float> samples, std::string_view hotwords) override;
  Result<Audio> synthesize_at(std::string_view text, std::string_view voice_id, float speed) override;

  coreml::CoreMl& coreml() { return *coreml_; }

 private:
  const Result<std::shared_ptr<ProcessorStack>>& fallback();

  std::shared_ptr<coreml::CoreMl> coreml_;
  const std::filesystem::path voice_folder_;
  const StackOptions options_;
  std::once_flag fallback_once_;
  std::optional<Result<std::shared_ptr<ProcessorStack>>> fallback_;  // set once under fallback_once_
};

class Speech {
 public:
  struct Parts {
    std::shared_ptr<Recognition> recognition;
    std::shared_ptr<Synthesis> synthesis;
    std::shared_ptr<ProcessorStack> processor;  // null when speech is not on the processor
    std::string detector_model;                 // silero_vad.onnx of the voice folder
    std::filesystem::path voice_folder;
  };

  explicit Speech(Parts parts) : parts_(std::move(parts)) {}

  // The processor stack of `voice_folder` with `choice` (the GPU model
  // folder serves "directml" only).
  static Result<std::shared_ptr<Speech>> load_with(const std::filesystem::path& voice_folder,
                                                   const ProcessorChoice& choice,
                                                   const std::filesystem::path& gpu_model_folder,
                                                   const StackOptions& options = {});

  // The Neural Engine back-end over `voice_folder`'s packs (both must be
  // installed, else "Voice has not been downloaded yet."), proved by
  // coreml::CoreMl::load, whose error text is returned as is. `options`
  // serve the fallback processor stack and the installed test.
  static Result<std::shared_ptr<Speech>> load_neural_engine(const std::filesystem::path& voice_folder,
                                                            const StackOptions& options = {},
                                                            coreml::Limits limits = {});

  // Text of 16 kHz mono samples; "" on any failure.
  std::string transcribe(std::span<const float> samples);
  Result<std::string> transcribe_with_vocabulary(std::span<const float> samples, std::string_view hotwords);
  Result<Transcript> transcribe_detailed(std::span<const float> samples, std::string_view hotwords);
  // The processor stack's recognition; an error when speech is not on the
  // processor.
  Result<std::string> run_recogniser(std::span<const float> samples, std::string_view hotwords);

  // A new detector over the detector model (threshold 0.5, silence 0.9 s,
  // speech 0.25 s, window 512, at most 60 s of speech, 16 kHz, one thread,
  // buffer 90 s), or "Voice detection could not start.".
  Result<std::unique_ptr<sherpa::VoiceDetector>> detector() const;

  Result<Audio> synthesize_at(std::string_view text, std::string_view voice_id, float speed);
  Result<Audio> synthesize(std::string_view text, std::string_view voice_id);

  const Parts& parts() const { return parts_; }

 private:
  Parts parts_;
};

// The voice process's detector settings over the model at `model`.
sherpa::DetectorSettings detector_settings(const std::string& model);

// Seconds between the first and the last sample above 0.02 in absolute
// value at `rate` samples a second; 0 when fewer than two positions qualify.
double voiced_span(std::span<const float> samples, double rate);

// The alphabetic characters of UTF-8 text (ASCII letters and the Unicode
// Alphabetic property).
std::size_t letters(std::string_view text);

// The speed of the second synthesis for `letter_count` letters over the
// audio, or none when the first result is kept.
std::optional<float> corrected_speed(std::size_t letter_count, std::span<const float> samples,
                                     double rate);

}  // namespace kelvo::speech
