// speech_package.h: what the helper asks of the on-device speech package.
//
// The package runs transducer speech recognition and neural speech synthesis
// on the Neural Engine through Core ML. The helper's speech bridge
// (speech_models.h) is written against this interface only; a program picks
// the implementation:
//
//   unavailable_speech_package()  this platform's: Core ML does not exist
//                                 here, so creating the managers succeeds
//                                 and initialising the synthesis manager
//                                 fails with its own description
//   a scripted package            the test program's (scripted_helper_main.cpp)
//
// Failures are thrown as std::exception; what() is the package's own
// description, which reaches the client unchanged as code "failed".
// Implementations must be safe to call from several threads at once; each
// manager serialises its own work.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::helper::speech {

// Synthesis: the settings the helper creates its manager with.
enum class LanguageVariant { kAmericanEnglish };
enum class SynthesisModelVersion { kOlder, kNewer };  // the helper asks for the older

struct SynthesisSettings {
  LanguageVariant language = LanguageVariant::kAmericanEnglish;
  std::string default_voice = "af_sky";
  std::filesystem::path model_directory;  // the voice pack folder
  // The package's default compute units for each synthesis stage and no model
  // store: both are left to the package, so they have no field here.
  SynthesisModelVersion version = SynthesisModelVersion::kOlder;
};

struct Synthesis {
  std::vector<float> samples;  // mono
  int rate = 0;                // samples per second
};

class SynthesisManager {
 public:
  virtual ~SynthesisManager() = default;
  // Loads the models, preloading no voices. Throws on failure.
  virtual void initialize() = 0;
  // Throws on failure (an unknown voice name included).
  virtual Synthesis synthesize_detailed(const std::string& text, const std::string& voice,
                                        float speed) = 0;
};

// Recognition.
enum class EncoderPrecision { kInt8, kFloat16 };

struct RecogniserModelRequest {
  std::filesystem::path folder;  // <pack>/parakeet-tdt-0.6b-v3
  int version = 3;               // the transducer recogniser's model version
  EncoderPrecision encoder = EncoderPrecision::kInt8;
  // No model configuration, compute-unit override or progress callback.
};

// Loaded recogniser models, opaque to the helper.
class RecogniserModels {
 public:
  virtual ~RecogniserModels() = default;
};

// A transducer decoder state, updated in place by one transcription.
class DecoderState {
 public:
  virtual ~DecoderState() = default;
};

struct Recognition {
  std::string text;
  float confidence = 0;
  double duration = 0;  // seconds, as the recogniser reports it
};

class RecognitionManager {
 public:
  virtual ~RecognitionManager() = default;
  virtual void load_models(std::shared_ptr<RecogniserModels> models) = 0;  // throws
  virtual int decoder_layer_count() = 0;
  virtual std::unique_ptr<DecoderState> make_decoder_state(int layers) = 0;  // never fails
  // `samples` are 16 kHz mono; no language means the recogniser's own choice.
  virtual Recognition transcribe(const std::vector<float>& samples, DecoderState& state,
                                 const std::optional<std::string>& language) = 0;  // throws
};

class Package {
 public:
  virtual ~Package() = default;
  // Where the package would download models from; the helper points it at an
  // address that never resolves, once, before anything else.
  virtual void set_model_download_base(const std::string& url) = 0;
  // Creation does not fail.
  virtual std::shared_ptr<SynthesisManager> create_synthesis_manager(const SynthesisSettings& s) = 0;
  virtual std::shared_ptr<RecogniserModels> load_recogniser_models(const RecogniserModelRequest& r) = 0;
  // The package's default recogniser configuration, no models; does not fail.
  virtual std::shared_ptr<RecognitionManager> create_recognition_manager() = 0;
};

// This platform's package: Core ML is absent. Lives as long as the process.
Package& unavailable_speech_package();

}  // namespace kelvo::helper::speech
