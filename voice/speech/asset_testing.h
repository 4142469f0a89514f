// asset_testing.h: small voice asset records for tests, whose files the
// tests write themselves: single files carry the digest of kContent,
// archives two members each (one of them a folder).
//
//   SmallSets small;
//   install_processor(dir);              // the Kokoro archive, lexicon, recogniser
//   processor_installed(dir, small.sets());
//
// Test-only; not part of any library.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/sha256.h"
#include "voice/speech/assets.h"

namespace kelvo::speech::testing {

namespace asset_fs = std::filesystem;

inline void write_asset_file(const asset_fs::path& path, const std::string& content) {
  asset_fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline const std::string kContent = "a detector model of twenty-nine";

// A processor set of small records: the single files carry the digest of
// kContent, the archives two members each.
struct SmallSets {
  std::string digest = crypto::sha256_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kContent.data()), kContent.size()));
  std::array<std::string_view, 2> kokoro_members = {"k/model.onnx", "k/sub"};
  std::array<std::string_view, 2> recogniser_members = {"r/a.onnx", "r/tokens.txt"};
  std::array<std::string_view, 1> pack_a = {"coreml/a/vocab.json"};
  std::array<std::string_view, 1> pack_b = {"coreml/b/vocab.json"};
  std::array<VoiceAsset, 4> processor;
  std::array<VoiceAsset, 3> neural;
  SmallSets() {
    const VoiceAsset detector{"silero_vad.onnx", "", digest, {}, kContent.size(), std::nullopt, 0};
    processor = {detector,
                 {"k.tar.bz2", "", "", kokoro_members, 5000, "k/model.onnx", 1},
                 {"lexicon.json", "", digest, {}, kContent.size(), std::nullopt, 0},
                 {"r.tar.bz2", "", "", recogniser_members, 7000, "r/tokens.txt", 0}};
    neural = {detector, {"a.tar", "", "", pack_a, 3000, "coreml/a/vocab.json", 0},
              {"b.tar", "", "", pack_b, 4000, "coreml/b/vocab.json", 0}};
  }
  AssetSets sets() const { return {processor, neural}; }
};

inline void install_processor(const asset_fs::path& dir) {
  write_asset_file(dir / "k/model.onnx", "m");
  asset_fs::create_directories(dir / "k/sub");
  write_asset_file(dir / "lexicon.json", kContent);
  write_asset_file(dir / "r/a.onnx", "a");
  write_asset_file(dir / "r/tokens.txt", "t 0");
}

}  // namespace kelvo::speech::testing
