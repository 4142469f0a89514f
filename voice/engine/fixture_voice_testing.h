// fixture_voice_testing.h: what the test build of the voice process,
// kelvo-voice-fixture, reads: the asset table of small fixture files (named
// by KELVO_FIXTURE_ASSETS) with those files installed in a voice folder, and
// a scenario file (named by KELVO_VOICE_SCENARIO) for its sound-file devices
// and fixture models.
//
//   FixtureAssets assets(root, voice_folder, /*packs=*/false);
//   ScopedEnv records("KELVO_FIXTURE_ASSETS", assets.table.c_str());
//   write_scenario(root / "scenario.json", R"({"output": "..."})");
//
// Test-only; not part of any library.
#pragma once

#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "platform/crypto/sha256.h"
#include "voice/speech/fake_helper_testing.h"
#include "voice/speech/test_models.h"

namespace kelvo::voice::testing {

namespace fixture_fs = std::filesystem;

// A support folder and an empty data folder of its own for a voice process
// started by the test, and no helper unless a test names one.
struct ProcessFolders {
  fixture_fs::path root = speech::testing::temporary_folder("voice-process");
  speech::testing::ScopedEnv support{"KELVO_SUPPORT", (root / "support").c_str()};
  speech::testing::ScopedEnv data{"XDG_DATA_HOME", (root / "data").c_str()};
  speech::testing::ScopedEnv voice_dir{"TEVORA_VOICE_DIR", nullptr};
  speech::testing::ScopedEnv helper{"TEVORA_MACOS_HELPER", "/nonexistent/tevora-macos-helper"};
  fixture_fs::path voice() const { return root / "support" / "voice"; }
};

inline const std::string kFixtureContent = "a detector model of twenty-nine";

inline void write_fixture_file(const fixture_fs::path& path, const std::string& content) {
  fixture_fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Records over small files (the Neural Engine packs name members the real
// helper checks), written to root/assets.json; the processor files, and the
// packs when asked, installed in `voice`.
struct FixtureAssets {
  FixtureAssets(const fixture_fs::path& root, const fixture_fs::path& voice, bool packs)
      : table(root / "assets.json") {
    const std::string digest = crypto::sha256_hex(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(kFixtureContent.data()), kFixtureContent.size()));
    const std::string single = R"({"name":"%s","digest":")" + digest + R"(","size":31})";
    auto file = [&](const char* name) {
      std::string r = single;
      r.replace(r.find("%s"), 2, name);
      return r;
    };
    const std::string records = R"({"processor":[)" + file("silero_vad.onnx") +
        R"(,{"name":"k.tar","size":5000,"members":["k/model.onnx"],"marker":"k/model.onnx"},)" + file("lexicon.json") +
        R"(,{"name":"r.tar","size":7000,"members":["r/tokens.txt"],"marker":"r/tokens.txt"}],"neural_engine":[)" +
        file("silero_vad.onnx") +
        R"(,{"name":"a.tar","size":3000,"members":["coreml/kokoro-82m-coreml/ANE/vocab.json"],"marker":"coreml/kokoro-82m-coreml/ANE/vocab.json"})"
        R"(,{"name":"b.tar","size":4000,"members":["coreml/parakeet-tdt-0.6b-v3/parakeet_v3_vocab.json"],"marker":"coreml/parakeet-tdt-0.6b-v3/parakeet_v3_vocab.json"}]})";
    write_fixture_file(table, records);
    write_fixture_file(voice / "silero_vad.onnx", kFixtureContent);
    write_fixture_file(voice / "lexicon.json", kFixtureContent);
    write_fixture_file(voice / "k/model.onnx", "m");
    write_fixture_file(voice / "r/tokens.txt", "t 0");
    if (packs) speech::testing::install_neural_engine_packs(voice);
  }

  const fixture_fs::path table;  // for KELVO_FIXTURE_ASSETS
};

// A scenario file for KELVO_VOICE_SCENARIO (see voice_fixture_main.cpp).
inline void write_scenario(const fixture_fs::path& path, const std::string& json) { write_fixture_file(path, json); }

}  // namespace kelvo::voice::testing
