// sherpa.h: the voice process's layer over sherpa-onnx: the loaded library,
// the offline transducer recogniser with its streams, and the Silero
// voice-activity detector.
//
// The library. libsherpa-onnx-c-api.so sits in the library folder beside the
// programs' folder with the ONNX Runtime it was built against
// (onnx_runtime.h). library() opens ONNX Runtime first, so the copy in the
// process is the one sherpa-onnx then finds by its soname; a library whose
// SherpaOnnxGetVersionStr() is not the pinned release is refused, since our
// declarations of its configuration structs (sherpa_api.h) hold for that
// release only.
//
// Failures are values: an English sentence of ours (sherpa-onnx reports a
// failed creation only by a null object and a line on standard error).
//
// Thread safety: library() may be called from any thread. A Recogniser and
// a VoiceDetector are thread-compatible: one caller at a time (the owner
// locks); separate objects may be used on separate threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voice/speech/result.h"

namespace kelvo::sherpa {

// The sherpa-onnx release this build accepts, "1.13.8": the pinned npm
// package's version.
std::string_view pinned_version();

class Library;

// The process's library, opened on the first call (after ONNX Runtime) and
// kept to the end of the process; a failure is kept and answered again.
speech::Result<std::shared_ptr<const Library>> library();

// Opens the library file at `path` as a library of its own. Fails when it
// cannot be loaded, lacks one of our functions, or reports another version.
speech::Result<std::shared_ptr<const Library>> open_library(const std::string& path);

// The version the library reports.
std::string library_version(const Library& library);

// The settings of an offline transducer recogniser; texts left empty and
// numbers left at 0 are not set (the library's default applies).
struct RecogniserSettings {
  std::int32_t sample_rate = 0;
  std::int32_t feature_dim = 0;
  std::string encoder;
  std::string decoder;
  std::string joiner;
  std::string tokens;
  std::string model_type;
  std::string provider;
  std::int32_t threads = 0;
  bool debug = false;             // the library prints its configuration to standard error
  std::string decoding_method;    // "" is greedy search
  std::string modeling_unit;      // of hot words: "bpe", ...
  std::string bpe_vocab;          // a file of "piece<TAB>score" lines
  std::int32_t max_active_paths = 0;
  float lm_scale = 0;             // no language model is set; the scale only
  float hotwords_score = 0;
};

class Recogniser {
 public:
  // Fails with "The speech recogniser could not be created." when the
  // library refuses the settings or cannot load the models.
  static speech::Result<Recogniser> create(std::shared_ptr<const Library> library,
                                           const RecogniserSettings& settings);

  Recogniser(Recogniser&&) noexcept;
  Recogniser& operator=(Recogniser&&) noexcept;
  ~Recogniser();

  // Recognises 32-bit float mono samples at `sample_rate` in one stream,
  // made with `hotwords` as its hot-words list when that is not empty.
  // `around_decode` (when set) is called with true just before the decode
  // and with false just after it. The result's "text", or "" when it has
  // none. Fails when the library cannot make the stream.
  speech::Result<std::string> recognise(
      std::span<const float> samples, std::int32_t sample_rate, std::string_view hotwords,
      const std::function<void(bool decoding)>& around_decode = {}) const;

 private:
  struct Handle;
  explicit Recogniser(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

// The settings of a Silero voice-activity detector (0 or "": not set).
struct DetectorSettings {
  std::string model;
  float threshold = 0;
  float min_silence_seconds = 0;
  float min_speech_seconds = 0;
  std::int32_t window_size = 0;
  float max_speech_seconds = 0;
  std::int32_t sample_rate = 0;
  std::int32_t threads = 0;
  std::string provider;
  bool debug = false;
  float buffer_seconds = 0;
};

// A span of speech the detector found: the index of its first sample among
// all samples given to the detector, and its samples.
struct SpeechSegment {
  std::int64_t start = 0;
  std::vector<float> samples;
};

class VoiceDetector {
 public:
  // Fails with "Voice detection could not start." (the library refuses the
  // settings or the model).
  static speech::Result<std::unique_ptr<VoiceDetector>> create(
      std::shared_ptr<const Library> library, const DetectorSettings& settings);

  VoiceDetector(const VoiceDetector&) = delete;
  VoiceDetector& operator=(const VoiceDetector&) = delete;
  ~VoiceDetector();

  void accept_waveform(std::span<const float> samples);
  bool detected() const;  // speech is going on at the latest window
  bool empty() const;     // no finished segment is queued
  // The oldest finished segment. REQUIRES: !empty().
  SpeechSegment front() const;
  void pop();    // drops the oldest finished segment
  void clear();  // drops every finished segment

 private:
  struct Handle;
  explicit VoiceDetector(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

inline constexpr std::string_view kVoiceDetectionFailed = "Voice detection could not start.";

}  // namespace kelvo::sherpa
