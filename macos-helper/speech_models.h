// speech_models.h: the helper's speech bridge, `SpeechModels`.
//
// Owns the two speech engines of the package (speech_package.h), loads them
// from a Core ML voice pack folder that the client names, warms them up and
// serves `speech_load`, `synthesize` and `transcribe`.
//
// States (what the next load does):
//
//   Empty ──load: pack check, synthesis ok──▶ Synthesis ready ──recogniser ok──▶ Ready
//     ▲  │                                        │   ▲                         │
//     └──┘ any synthesis failure                  └───┘ recogniser load fails   └─ returns at once
//
//   state            tts_   asr_   load
//   Empty            empty  empty  checks the pack, loads synthesis, then recognition
//   Synthesis ready  set    empty  loads recognition only (no pack check)
//   Ready            set    set    returns at once
//
// A failed recogniser warm-up comes after asr_ is set: that load fails but the
// bridge is Ready. Nothing is ever unloaded.
//
// Thread-safe. The fields are read and written under `mutex_` for a moment
// only; every call into the package runs outside it, so a `synthesize` or
// `transcribe` during a load sees whatever is set at that moment (and may fail
// with not_loaded), and two loads at once may both load. Errors: HelperError
// "missing" and "not_loaded"; the package's own exceptions pass through.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "macos-helper/speech_package.h"

namespace kelvo::helper {

// The pack files, checked in this order, relative to the pack folder.
inline constexpr const char* kPackFiles[] = {
    "kokoro-82m-coreml/ANE/vocab.json",
    "kokoro/us_lexicon_cache.json",
    "parakeet-tdt-0.6b-v3/parakeet_v3_vocab.json",
};
inline constexpr const char* kRecogniserFolder = "parakeet-tdt-0.6b-v3";
inline constexpr int kRecognitionRate = 16000;  // samples per second; also the shortest input

class SpeechModels {
 public:
  explicit SpeechModels(speech::Package& package) : package_(package) {}
  SpeechModels(const SpeechModels&) = delete;
  SpeechModels& operator=(const SpeechModels&) = delete;

  // Loads what is not loaded yet from `directory`; returns the seconds taken.
  // Throws HelperError "missing" (first missing pack file) or the package's
  // failure.
  double load(const std::filesystem::path& directory);

  // Pads input shorter than one second with silence to 16,000 samples; a
  // fresh decoder state per call. Throws HelperError "not_loaded" or the
  // package's failure.
  speech::Recognition transcribeDetailed(std::vector<float> samples);

  // The samples unchanged. Throws HelperError "not_loaded" or the package's
  // failure.
  speech::Synthesis synthesize(const std::string& text, const std::string& voice, float speed);

 private:
  speech::Package& package_;
  std::mutex mutex_;
  std::shared_ptr<speech::SynthesisManager> tts_;    // guarded by mutex_
  std::shared_ptr<speech::RecognitionManager> asr_;  // guarded by mutex_
  int decoderLayers_ = 0;                            // guarded by mutex_
};

}  // namespace kelvo::helper
