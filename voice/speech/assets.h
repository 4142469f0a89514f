// assets.h: the voice assets (downloadable model files and archives), the
// two fixed asset sets, the installed test, the received-bytes count, the
// paths of the model files inside the voice folder, and the user's
// Application Support folder.
//
// The installed test (VoiceAsset::present):
//   archive (has a marker)  every member, relative to the voice folder,
//                           exists and is a folder or a file of non-zero
//                           length; the archive file itself is not examined
//   single file             the file of that name in the voice folder has
//                           the recorded size and its SHA-256 (64 lower-case
//                           hexadecimal characters) is the recorded digest;
//                           any read error counts as not installed
//
// The digests of the shipped model files are not known to this build: the
// built-in records carry an empty digest, which no file matches, so no real
// voice set counts as installed here. Tests pass sets of their own.
//
// Thread safety: everything here is read-only or works on its arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo::speech {

struct VoiceAsset {
  std::string_view name;      // file name of the download in the voice folder
  std::string_view address;   // where it is fetched from ("" when unknown here)
  std::string_view digest;    // SHA-256 of the downloaded file
  std::span<const std::string_view> members;  // of an archive, relative paths
  std::uint64_t size = 0;     // of the downloaded file, in bytes
  std::optional<std::string_view> marker;     // present exactly for archives
  std::uint8_t flag = 0;      // set only on the Kokoro processor archive

  bool present(const std::filesystem::path& voice_folder) const;
};

using AssetSet = std::span<const VoiceAsset>;

// The processor set, in order: the detector model, the Kokoro archive, the
// lexicon, the recogniser archive.
AssetSet processor_assets();
// The Neural Engine set, in order: the detector model, the Kokoro pack, the
// recogniser pack.
AssetSet neural_engine_assets();

// The two sets an installed test and a count work on.
struct AssetSets {
  AssetSet processor = processor_assets();
  AssetSet neural_engine = neural_engine_assets();
};

// The processor stack's assets are installed: the Kokoro archive, the
// lexicon and the recogniser archive (the detector model is not tested).
bool processor_installed(const std::filesystem::path& voice_folder, const AssetSets& sets = {});
// Both Neural Engine packs are installed (the Kokoro pack first).
bool packs_installed(const std::filesystem::path& voice_folder, const AssetSets& sets = {});

// The bytes present for the asset set coreml::chosen picks: each installed
// asset counts its size, any other the length of its "<name>.part" file
// capped at its size (0 when that is missing).
std::uint64_t received_bytes(const std::filesystem::path& voice_folder, const AssetSets& sets = {});

// The voice folder joined with a folder name and, when given, a file name,
// as text (invalid UTF-8 replaced by U+FFFD).
std::string member_path(const std::filesystem::path& voice_folder, std::string_view folder,
                        std::optional<std::string_view> file = std::nullopt);

// The model files of the processor stack inside the voice folder.
inline constexpr std::string_view kKokoroFolder = "kokoro-multi-lang-v1_0";
inline constexpr std::string_view kRecogniserFolder = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
inline constexpr std::string_view kLexiconFile = "us_lexicon_cache.json";
inline constexpr std::string_view kDetectorModelFile = "silero_vad.onnx";

// HOME joined with "Library/Application Support"; none when HOME is unset
// or empty.
std::optional<std::filesystem::path> data_base();

}  // namespace kelvo::speech
