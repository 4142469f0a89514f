// assets.cpp: see assets.h.
#include "voice/speech/assets.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "engine/protocol/json/unicode.h"
#include "platform/crypto/sha256.h"
#include "platform/folders/support_folder.h"
#include "voice/speech/coreml.h"

namespace kelvo::speech {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kKokoroMembers = {
    "kokoro-multi-lang-v1_0/model.onnx", "kokoro-multi-lang-v1_0/voices.bin",
    "kokoro-multi-lang-v1_0/tokens.txt", "kokoro-multi-lang-v1_0/LICENSE"};
constexpr std::array<std::string_view, 4> kRecogniserMembers = {
    "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/encoder.int8.onnx",
    "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/decoder.int8.onnx",
    "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/joiner.int8.onnx",
    "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/tokens.txt"};
constexpr std::array<std::string_view, 5> kKokoroPackMembers = {
    "coreml/kokoro-82m-coreml/ANE/vocab.json",
    "coreml/kokoro-82m-coreml/ANE/KokoroVocoder.mlmodelc/weights/weight.bin",
    "coreml/kokoro-82m-coreml/ANE/af_sky.bin", "coreml/kokoro/us_lexicon_cache.json",
    "coreml/kokoro/G2PEncoder.mlmodelc/weights/weight.bin"};
constexpr std::array<std::string_view, 5> kRecogniserPackMembers = {
    "coreml/parakeet-tdt-0.6b-v3/parakeet_v3_vocab.json",
    "coreml/parakeet-tdt-0.6b-v3/Encoder.mlmodelc/weights/weight.bin",
    "coreml/parakeet-tdt-0.6b-v3/Decoder.mlmodelc/weights/weight.bin",
    "coreml/parakeet-tdt-0.6b-v3/JointDecisionv3.mlmodelc/weights/weight.bin",
    "coreml/parakeet-tdt-0.6b-v3/Preprocessor.mlmodelc/weights/weight.bin"};

// The digests are empty: the shipped files' SHA-256 values are not known to
// this build (see assets.h). The Neural Engine packs are fetched from
// "/v1/downloads/" + digest + "/" + name below the pack base address
// (coreml::base), so their addresses cannot be written here either.
constexpr VoiceAsset kDetector{
    "silero_vad.onnx",
    "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx",
    "", {}, 643'854, std::nullopt, 0};

constexpr std::array<VoiceAsset, 4> kProcessorSet = {{
    kDetector,
    {"kokoro-multi-lang-v1_0.tar.bz2",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/kokoro-multi-lang-v1_0.tar.bz2",
     "", kKokoroMembers, 349'886'476, "kokoro-multi-lang-v1_0/voices.bin", 1},
    {"us_lexicon_cache.json", "", "", {}, 10'444'631, std::nullopt, 0},
    {"sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2",
     "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
     "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2",
     "", kRecogniserMembers, 487'170'055, "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/tokens.txt", 0},
}};

constexpr std::array<VoiceAsset, 3> kNeuralEngineSet = {{
    kDetector,
    {"tevora-voice-kokoro-coreml-1.tar", "", "", kKokoroPackMembers, 108'963'840,
     "coreml/kokoro-82m-coreml/ANE/vocab.json", 0},
    {"tevora-voice-parakeet-coreml-1.tar", "", "", kRecogniserPackMembers, 495'943'680,
     "coreml/parakeet-tdt-0.6b-v3/parakeet_v3_vocab.json", 0},
}};

// A member counts when it is a folder or a file of non-zero length; a
// symbolic link is followed.
bool member_present(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  return S_ISREG(st.st_mode) && st.st_size > 0;
}

// The length of a regular file, or none.
std::optional<std::uint64_t> file_length(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

bool VoiceAsset::present(const fs::path& voice_folder) const {
  if (marker) {
    return std::all_of(members.begin(), members.end(), [&](std::string_view m) {
      return member_present(voice_folder / fs::path(std::string(m)));
    });
  }
  const fs::path file = voice_folder / fs::path(std::string(name));
  const auto length = file_length(file);
  if (!length || *length != size) return false;
  const std::string digest_of_file = crypto::sha256_file(file.string());
  return !digest_of_file.empty() && digest_of_file == digest;
}

AssetSet processor_assets() { return kProcessorSet; }
AssetSet neural_engine_assets() { return kNeuralEngineSet; }

bool processor_installed(const fs::path& voice_folder, const AssetSets& sets) {
  // The Kokoro archive, the lexicon and the recogniser archive: every asset
  // of the set after the detector model.
  return sets.processor.size() == 4 &&
         std::all_of(sets.processor.begin() + 1, sets.processor.end(),
                     [&](const VoiceAsset& a) { return a.present(voice_folder); });
}

bool packs_installed(const fs::path& voice_folder, const AssetSets& sets) {
  return sets.neural_engine.size() == 3 && sets.neural_engine[1].present(voice_folder) &&
         sets.neural_engine[2].present(voice_folder);
}

std::uint64_t received_bytes(const fs::path& voice_folder, const AssetSets& sets) {
  const bool processor = processor_installed(voice_folder, sets);
  const AssetSet chosen =
      coreml::chosen(voice_folder, voice_folder, processor, sets) ? sets.neural_engine : sets.processor;
  std::uint64_t sum = 0;
  for (const VoiceAsset& a : chosen) {
    if (a.present(voice_folder)) {
      sum += a.size;
      continue;
    }
    const auto part = file_length(voice_folder / fs::path(std::string(a.name) + ".part"));
    sum += part ? std::min(*part, a.size) : 0;
  }
  return sum;
}

std::string member_path(const fs::path& voice_folder, std::string_view folder,
                        std::optional<std::string_view> file) {
  fs::path p = voice_folder / fs::path(std::string(folder));
  if (file) p /= fs::path(std::string(*file));
  std::string out;
  text::utf8_lossy(p.native(), out, true);
  return out;
}

std::optional<fs::path> data_base() {
  // The Application Support folder's stand-in is the XDG data folder, the
  // parent of the support folder when KELVO_SUPPORT is left aside.
  const std::string support =
      platform::support_folder_of(nullptr, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  if (support.empty()) return std::nullopt;
  return fs::path(support).parent_path();
}

}  // namespace kelvo::speech
