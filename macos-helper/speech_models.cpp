// speech_models.cpp: loading, warming and serving the speech engines.
#include "macos-helper/speech_models.h"

#include <chrono>
#include <system_error>

#include "macos-helper/protocol.h"

namespace kelvo::helper {
namespace {

// Builds the synthesis engine, then the recogniser, warms each with one call and passes later
// requests to them. The engine pointers and the layer count are shared state; mutex_ is held only
// to read or set them, so slow engine work does not block other callers. A request that finds its
// engine still null ends in the not_loaded error.
[[noreturn]] void not_loaded() { throw HelperError("not_loaded", "Speech is not loaded"); }

// The first pack file that does not exist (a folder of that name counts as
// existing), in the order of kPackFiles.
void check_pack(const std::filesystem::path& directory) {
  for (const char* file : kPackFiles) {
    // With an error code, exists() returns false instead of throwing, so a path that cannot be
    // checked is reported as missing.
    std::error_code ec;
    if (!std::filesystem::exists(directory / file, ec)) {
      throw HelperError("missing", std::string("The Core ML voice pack is incomplete: ") + file);
    }
  }
}

}  // namespace

double SpeechModels::load(const std::filesystem::path& directory) {
  const auto start = std::chrono::steady_clock::now();
  const auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  bool have_tts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    have_tts = tts_ != nullptr;
  }
  // Skipped when an earlier load got this far, so a retry for the recogniser does not check the
  // pack again.
  if (!have_tts) {
    check_pack(directory);
    speech::SynthesisSettings settings;
    settings.model_directory = directory;
    std::shared_ptr<speech::SynthesisManager> tts = package_.create_synthesis_manager(settings);
    tts->initialize();
    tts->synthesize_detailed("Hello.", "af_sky", 1.0f);  // warm-up; result discarded
    // Set only after the warm-up: a throw above leaves tts_ null and the next load starts over.
    std::lock_guard<std::mutex> lock(mutex_);
    tts_ = std::move(tts);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (asr_ != nullptr) return seconds();
  }

  speech::RecogniserModelRequest request;
  request.folder = directory / kRecogniserFolder;
  std::shared_ptr<speech::RecogniserModels> models = package_.load_recogniser_models(request);
  std::shared_ptr<speech::RecognitionManager> asr = package_.create_recognition_manager();
  asr->load_models(std::move(models));
  const int layers = asr->decoder_layer_count();
  {
    // One lock for both, so no reader pairs the new engine with an old layer count.
    std::lock_guard<std::mutex> lock(mutex_);
    asr_ = std::move(asr);
    decoderLayers_ = layers;
  }
  // Needs asr_ set first; if this throws, the load fails but the recogniser stays ready.
  transcribeDetailed(std::vector<float>(kRecognitionRate, 0.0f));  // warm-up; result discarded
  return seconds();
}

speech::Recognition SpeechModels::transcribeDetailed(std::vector<float> samples) {
  std::shared_ptr<speech::RecognitionManager> asr;
  int layers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    asr = asr_;
    layers = decoderLayers_;
  }
  if (asr == nullptr) not_loaded();
  // Pads with silence: 8000 samples become 16000, while 20000 pass unchanged.
  if (samples.size() < static_cast<std::size_t>(kRecognitionRate)) samples.resize(kRecognitionRate, 0.0f);
  std::unique_ptr<speech::DecoderState> state = asr->make_decoder_state(layers);
  return asr->transcribe(samples, *state, std::nullopt);
}

speech::Synthesis SpeechModels::synthesize(const std::string& text, const std::string& voice, float speed) {
  std::shared_ptr<speech::SynthesisManager> tts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tts = tts_;
  }
  if (tts == nullptr) not_loaded();
  return tts->synthesize_detailed(text, voice, speed);
}

}  // namespace kelvo::helper
