// speech_package_unavailable.cpp: the speech package on a platform without
// Core ML. Creating managers succeeds as the interface promises; every step
// that would run a model fails with a description the client shows.
#include <stdexcept>

#include "macos-helper/speech_package.h"

namespace kelvo::helper::speech {
namespace {

[[noreturn]] void no_core_ml(const char* what) {
  throw std::runtime_error(std::string(what) + " needs Core ML, which this system does not have");
}

class UnavailableSynthesis final : public SynthesisManager {
 public:
  void initialize() override { no_core_ml("Neural Engine speech synthesis"); }
  Synthesis synthesize_detailed(const std::string&, const std::string&, float) override {
    no_core_ml("Neural Engine speech synthesis");
  }
};

class UnavailableRecognition final : public RecognitionManager {
 public:
  void load_models(std::shared_ptr<RecogniserModels>) override { no_core_ml("Neural Engine speech recognition"); }
  int decoder_layer_count() override { return 0; }
  std::unique_ptr<DecoderState> make_decoder_state(int) override { return std::make_unique<DecoderState>(); }
  Recognition transcribe(const std::vector<float>&, DecoderState&, const std::optional<std::string>&) override {
    no_core_ml("Neural Engine speech recognition");
  }
};

class UnavailablePackage final : public Package {
 public:
  void set_model_download_base(const std::string&) override {}
  std::shared_ptr<SynthesisManager> create_synthesis_manager(const SynthesisSettings&) override {
    return std::make_shared<UnavailableSynthesis>();
  }
  std::shared_ptr<RecogniserModels> load_recogniser_models(const RecogniserModelRequest&) override {
    no_core_ml("Neural Engine speech recognition");
  }
  std::shared_ptr<RecognitionManager> create_recognition_manager() override {
    return std::make_shared<UnavailableRecognition>();
  }
};

}  // namespace

Package& unavailable_speech_package() {
  static UnavailablePackage* package = new UnavailablePackage;  // never destroyed: threads may use it at exit
  return *package;
}

}  // namespace kelvo::helper::speech
