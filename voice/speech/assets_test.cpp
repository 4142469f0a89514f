// The voice assets on real files: the installed test of single files and
// archives, the received bytes, the model paths and the support folder; the
// voice catalogue; the Neural Engine decisions (pack base address, fault
// record, chosen set) and finding the helper executable.
#include "voice/speech/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "engine/protocol/json/json.h"
#include "platform/crypto/sha256.h"
#include "voice/speech/coreml.h"
#include "voice/speech/tevora_helper.h"
#include "voice/speech/asset_testing.h"
#include "voice/speech/fake_helper_testing.h"
#include "voice/speech/test_models.h"
#include "voice/speech/voices.h"

namespace kelvo::speech {
namespace {

namespace fs = std::filesystem;
using testing::install_processor;
using testing::kContent;
using testing::ScopedEnv;
using testing::SmallSets;
using testing::temporary_folder;

// Runs the asset, catalogue and Neural Engine decisions against small files that the tests write
// themselves, so no download or real model is needed. Several tests walk a table: each row gets a
// folder, the files it calls for are written there, and the answer is compared with the expected
// one. write_file lays down single files and install_processor a whole small set that matches
// SmallSets. Environment variables and the UNREACHABLE flag are process-wide state that these
// decisions read, so they have to be set before the call and must not stay changed for the next
// case.
void write_file(const fs::path& path, const std::string& content) {
  // Members lie in subfolders such as k/ or coreml/a/, and an ofstream does not make missing
  // folders. Without this step the write would fail silently and the case would test an absent
  // file.
  fs::create_directories(path.parent_path());
  // The unnamed stream closes at the end of the statement, so the next check reads the complete
  // file. An existing file is truncated, which is how the empty-member case replaces a full one.
  std::ofstream(path, std::ios::binary) << content;
}


TEST(VoiceAssets, ASingleFileIsInstalledOnlyWithItsSizeAndDigest) {
  const SmallSets small;
  const VoiceAsset& file = small.processor[0];
  std::string changed = kContent;
  // Flips the lowest bit of the eighth byte. The length stays that of kContent, so only the digest
  // can tell the two apart; kContent has to be at least 8 bytes long for this.
  changed[7] ^= 1;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    bool installed;
  };
  const Case cases[] = {
      {"the right bytes", kContent, true},
      {"one changed byte", changed, false},
      {"one byte more", kContent + "x", false},
      {"an empty file", std::string(), false},
      {"no file", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = temporary_folder("asset-file");
    // The nullopt row writes nothing, while the empty-string row still creates a file of 0 bytes,
    // so absence and emptiness are tested apart.
    if (c.content) write_file(dir / "silero_vad.onnx", *c.content);
    EXPECT_EQ(file.present(dir), c.installed);
  }
  const fs::path dir = temporary_folder("asset-folder");
  fs::create_directories(dir / "silero_vad.onnx");  // a folder of that name
  EXPECT_FALSE(file.present(dir));
}

TEST(VoiceAssets, AnArchiveIsInstalledWhenEveryMemberIsAFolderOrANonEmptyFile) {
  const SmallSets small;
  const VoiceAsset& archive = small.processor[1];
  struct Case {
    const char* name;
    // Alters a folder in which the small set is already installed, so a row differs from the good
    // state in one point at most. The lambdas capture nothing, which lets them convert to this
    // plain function pointer.
    void (*change)(const fs::path&);
    bool installed;
  };
  // The content of unpacked members is not compared: k/sub passes as an empty folder and also as a
  // file of one byte, whereas k/model.onnx fails once it is empty or gone.
  const Case cases[] = {
      {"all members", [](const fs::path&) {}, true},
      {"an empty member file", [](const fs::path& d) { write_file(d / "k/model.onnx", ""); }, false},
      {"an empty member folder", [](const fs::path& d) { fs::remove_all(d / "k/sub"); fs::create_directories(d / "k/sub"); }, true},
      {"a member missing", [](const fs::path& d) { fs::remove(d / "k/model.onnx"); }, false},
      {"a member folder that is a file", [](const fs::path& d) { fs::remove_all(d / "k/sub"); write_file(d / "k/sub", "x"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = temporary_folder("asset-archive");
    // Has to run before change(), which removes or overwrites members that it expects to find.
    install_processor(dir);
    c.change(dir);
    EXPECT_EQ(archive.present(dir), c.installed);
    EXPECT_FALSE(fs::exists(dir / "k.tar.bz2"));  // the archive itself is never looked at
  }
}

TEST(VoiceAssets, ReceivedBytesCountInstalledAssetsAndPartialDownloads) {
  // Without a helper coreml::chosen() answers false at its first check, so the processor set is
  // the one counted, whatever is installed on the machine that runs the test.
  ScopedEnv no_helper("TEVORA_MACOS_HELPER", "/nonexistent/tevora-macos-helper");
  const SmallSets small;
  const AssetSets sets = small.sets();
  {
    // Nothing installed, 1,000 bytes of the detector model downloaded.
    const fs::path dir = temporary_folder("received");
    write_file(dir / "silero_vad.onnx.part", std::string(1000, 'x'));
    // The record carries the full size because partial bytes are capped at it: 1,000 is below
    // 643,854, so the count stays exactly 1,000.
    const VoiceAsset big{"silero_vad.onnx", "", "", {}, 643'854, std::nullopt, 0};
    const std::array<VoiceAsset, 4> real_sizes = {big, small.processor[1], small.processor[2], small.processor[3]};
    EXPECT_EQ(received_bytes(dir, {real_sizes, small.neural}), 1000u);
    EXPECT_EQ(received_bytes(dir), 1000u);  // the built-in set has that record too
  }
  {
    // Installed assets count their full size; a ".part" beyond the size is capped.
    const fs::path dir = temporary_folder("received");
    install_processor(dir);
    write_file(dir / "silero_vad.onnx.part", std::string(500, 'x'));
    // The 500 partial bytes beside the installed file are not added on top of its full size, or
    // the sum would be 500 too high.
    EXPECT_EQ(received_bytes(dir, sets), kContent.size() + 5000 + kContent.size() + 7000);
    // Without its folder this archive no longer counts as installed, so its share now comes from
    // the partial file: 8,000 bytes capped at 7,000, which leaves the total as it was.
    fs::remove_all(dir / "r");
    write_file(dir / "r.tar.bz2.part", std::string(8000, 'x'));
    EXPECT_EQ(received_bytes(dir, sets), kContent.size() + 5000 + kContent.size() + 7000);
    // A full byte count does not mean installed: the last archive exists only as a partial
    // download.
    EXPECT_FALSE(processor_installed(dir, sets));
  }
}

TEST(VoiceAssets, NoBuiltInSetVerifiesWithoutTheShippedDigests) {
  // The built-in records have the Part's names, sizes and members.
  const AssetSet p = processor_assets();
  const AssetSet n = neural_engine_assets();
  ASSERT_EQ(p.size(), 4u);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(p[1].name, "kokoro-multi-lang-v1_0.tar.bz2");
  EXPECT_EQ(p[1].size, 349'886'476u);
  EXPECT_EQ(p[1].flag, 1);
  EXPECT_EQ(p[1].marker, "kokoro-multi-lang-v1_0/voices.bin");
  EXPECT_EQ(p[3].members.size(), 4u);
  EXPECT_EQ(n[0].name, p[0].name);
  EXPECT_EQ(n[2].size, 495'943'680u);
  EXPECT_EQ(n[1].members.size(), 5u);
  // A file of the right size whose digest cannot be known is not installed.
  const fs::path dir = temporary_folder("built-in");
  // The length equals the recorded size, so a size check alone would accept this file.
  write_file(dir / "silero_vad.onnx", std::string(643'854, 'x'));
  EXPECT_FALSE(p[0].present(dir));
}

TEST(VoiceAssets, MemberPathsAndTheSupportFolder) {
  EXPECT_EQ(member_path("/v", "kokoro-multi-lang-v1_0", "voices.bin"), "/v/kokoro-multi-lang-v1_0/voices.bin");
  EXPECT_EQ(member_path("/v", "silero_vad.onnx"), "/v/silero_vad.onnx");
  // The byte FF cannot occur in UTF-8. It comes back as U+FFFD, which is EF BF BD in UTF-8, so the
  // result is valid text.
  EXPECT_EQ(member_path("/v\xff", "a"), "/v\xef\xbf\xbd/a");

  // Unset for the HOME cases, because a value inherited from the machine would win over HOME and
  // hide them.
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  {
    // An empty HOME has to count as an unset one; joining it would give the relative path
    // .local/share, which depends on the working directory.
    ScopedEnv home("HOME", "");
    EXPECT_EQ(data_base(), std::nullopt);
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(data_base(), std::nullopt);
  }
  ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(data_base(), fs::path("/home/someone/.local/share"));
  // HOME is still set here, so this shows which variable wins. The value is used as it stands,
  // without .local/share added.
  ScopedEnv data("XDG_DATA_HOME", "/data");
  EXPECT_EQ(data_base(), fs::path("/data"));
}

TEST(VoiceCatalogue, TwentyEightVoicesInOrderWithEverySpeakerOnce) {
  const auto voices = catalogue();
  ASSERT_EQ(voices.size(), 28u);
  std::set<std::uint64_t> speakers;
  json::Value all = json::Value::array();
  for (const Voice& v : voices) {
    speakers.insert(v.speaker);
    all.push(v.serialize());
  }
  // 28 distinct unsigned numbers whose largest is 27 can only be 0 to 27, each used once. A
  // duplicate would shrink the set, and a gap would push the largest above 27.
  EXPECT_EQ(speakers.size(), 28u);
  EXPECT_EQ(*speakers.rbegin(), 27u);
  EXPECT_EQ(all.size(), 28u);
  // Comparing the dumped text pins the key order as well as the values, and shows that the speaker
  // number is not sent.
  EXPECT_EQ(all[0].dump(), R"({"id":"af_sky","name":"Sky","describes":"American, light"})");
  EXPECT_EQ(all[2].dump(), R"({"id":"bm_fable","name":"Fable","describes":"British, storyteller"})");
  EXPECT_EQ(all[27].dump(), R"({"id":"af_nicole","name":"Nicole ASMR","describes":"American, whispered"})");

  ASSERT_NE(find("bm_lewis"), nullptr);
  EXPECT_EQ(find("bm_lewis")->speaker, 27u);
  // Ids are compared exactly, so one capital letter is enough to miss.
  EXPECT_EQ(find("af_Sky"), nullptr);
  EXPECT_EQ(find(""), nullptr);
  EXPECT_EQ(voice_or_default("nobody").id, "af_sky");
  EXPECT_EQ(voice_or_default("am_puck").speaker, 18u);
}

TEST(NeuralEngineBase, TheMirrorOrTheAccountAddressWhenItIsSafe) {
  struct Case {
    const char* mirror;
    const char* account;
    std::optional<std::string> base;
  };
  // Picking a value comes before checking the address. An ftp or empty mirror is valid UTF-8, so
  // it is picked, then refused, and the good account address is not tried. The mirror FF FE is not
  // UTF-8 and is passed over.
  const Case cases[] = {
      {"  https://mirror.example.org/packs//  ", nullptr, "https://mirror.example.org/packs"},
      {"ftp://mirror.example.org", "https://account.example.org", std::nullopt},
      {"", "https://account.example.org", std::nullopt},
      {nullptr, "https://account.example.org/", "https://account.example.org"},
      {"\xff\xfe", "https://account.example.org", "https://account.example.org"},
      {"http://localhost:8080/v", nullptr, "http://localhost:8080/v"},
      {"http://127.0.0.1", nullptr, "http://127.0.0.1"},
      {"http://127.0.0.1:9/", nullptr, "http://127.0.0.1:9"},
      {"http://example.org", nullptr, std::nullopt},
      // Only this machine: a longer host, a user part, a port that is not a
      // number are refused.
      {"http://127.0.0.1.example.org/", nullptr, std::nullopt},
      {"http://localhost.example.org", nullptr, std::nullopt},
      {"http://127.0.0.1@example.org", nullptr, std::nullopt},
      {"http://user@localhost", nullptr, std::nullopt},
      {"http://localhost:80x", nullptr, std::nullopt},
      {"http://localhost:", nullptr, std::nullopt},
      {"http://127.0.0.2", nullptr, std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    // A null pointer must not reach std::string, so unset values are replaced by a word for the
    // trace.
    SCOPED_TRACE(std::string(c.mirror ? c.mirror : "(unset)") + " / " + (c.account ? c.account : "(unset)"));
    EXPECT_EQ(coreml::base_of(c.mirror, c.account), c.base);
  }
  // The table calls base_of() directly; this checks that base() reads the mirror variable and
  // applies the same trimming.
  ScopedEnv mirror("TEVORA_VOICE_MIRROR", " https://m.example.org/ ");
  ScopedEnv account("TEVORA_ACCOUNT_URL", nullptr);
  EXPECT_EQ(coreml::base(), "https://m.example.org");
}

TEST(NeuralEngineFault, OnlyARecordOfThisBuildCounts) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    bool faulted;
  };
  // White space around the object is accepted, but other text after it makes the whole parse fail.
  // The version has to be a string: the number 0.3 does not count although its object is well
  // formed.
  const Case cases[] = {
      {"this build's record", R"({"reason":"no helper","version":"0.3.0"})", true},
      {"white space around it", " \n{\"version\":\"0.3.0\"}\n", true},
      {"another version", R"({"reason":"x","version":"0.2.9"})", false},
      {"a version that is a number", R"({"version":0.3})", false},
      {"text after the object", R"({"version":"0.3.0"} x)", false},
      {"not JSON", "version 0.3.0", false},
      {"an array", R"(["0.3.0"])", false},
      {"no file", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = temporary_folder("fault");
    if (c.content) write_file(dir / "coreml-fault.json", *c.content);
    EXPECT_EQ(coreml::faulted(dir), c.faulted);
  }
}

TEST(NeuralEngineChoice, PacksWhenInstalledAndADownloadOnlyWhenNothingIs) {
  const SmallSets small;
  const AssetSets sets = small.sets();
  const fs::path helper = fs::path(temporary_folder("helper")) / "tevora-macos-helper";
  // A text file without execute permission is enough, since only its presence matters here.
  write_file(helper, "#!/bin/sh\n");
  ScopedEnv account("TEVORA_ACCOUNT_URL", nullptr);

  struct Case {
    const char* name;
    bool helper_present;
    bool processor;
    bool packs;
    bool fault;
    const char* mirror;
    bool unreachable;
    bool chosen;
  };
  // The rows cover the order of the checks in chosen(): a missing helper or a recorded fault
  // outweighs installed packs, and the base address matters only while nothing is installed.
  const Case cases[] = {
      {"nothing installed, no base address", true, false, false, false, nullptr, false, false},
      {"nothing installed, a base address", true, false, false, false, "https://m.example.org", false, true},
      {"nothing installed, a base address, unreachable", true, false, false, false, "https://m.example.org", true, false},
      {"processor installed, packs missing, a base address", true, true, false, false, "https://m.example.org", false, false},
      {"packs installed", true, false, true, false, nullptr, false, true},
      {"both installed", true, true, true, false, nullptr, false, true},
      {"packs installed but a fault recorded", true, false, true, true, nullptr, false, false},
      {"packs installed but no helper", false, false, true, false, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = temporary_folder("chosen");
    if (c.processor) install_processor(dir);
    if (c.packs) {
      write_file(dir / "coreml/a/vocab.json", "{}");
      write_file(dir / "coreml/b/vocab.json", "{}");
    }
    if (c.fault) write_file(dir / "coreml-fault.json", R"({"reason":"x","version":"0.3.0"})");
    // The row without a helper needs a path that does not exist, not an unset variable: with the
    // variable unset the search would go on to the folder of the test program.
    ScopedEnv helper_env("TEVORA_MACOS_HELPER", c.helper_present ? helper.c_str() : "/nonexistent");
    ScopedEnv mirror("TEVORA_VOICE_MIRROR", c.mirror);
    coreml::UNREACHABLE.store(c.unreachable);
    EXPECT_EQ(coreml::chosen(dir, dir, processor_installed(dir, sets), sets), c.chosen);
    // The flag is global, so it is cleared before the next row. EXPECT_EQ does not leave the loop
    // on a mismatch, so this line is reached then too.
    coreml::UNREACHABLE.store(false);
  }

  // received_bytes counts the chosen set: the packs, once they are installed.
  const fs::path dir = temporary_folder("chosen-bytes");
  write_file(dir / "coreml/a/vocab.json", "{}");
  write_file(dir / "coreml/b/vocab.json", "{}");
  ScopedEnv helper_env("TEVORA_MACOS_HELPER", helper.c_str());
  // With both packs installed chosen() answers before it looks at UNREACHABLE or the base address,
  // so the mirror variable plays no part in this sum.
  EXPECT_EQ(received_bytes(dir, sets), 3000u + 4000u);
}

TEST(HelperExecutable, TheVariableDecidesWhenItIsSet) {
  const fs::path folder = temporary_folder("helper-path");
  const fs::path helper = folder / "tevora-macos-helper";
  write_file(helper, "#!/bin/sh\n");
  {
    ScopedEnv env("TEVORA_MACOS_HELPER", helper.c_str());
    EXPECT_EQ(tevora_helper::path(), helper);
    EXPECT_TRUE(tevora_helper::Helper::present());
  }
  // Beside the test program, so that the later rules would find one.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "tevora-macos-helper";
  // Remembers whether the file is the test's own, so that a helper that was already there is
  // neither overwritten nor removed at the end.
  const bool made = !fs::exists(beside);
  if (made) write_file(beside, "#!/bin/sh\n");
  // A value naming a folder or a missing path has to end the search with nothing. The helper
  // beside the program proves it: a search that fell through would return that one.
  for (const std::string& value : {folder.string(), (folder / "missing").string()}) {
    SCOPED_TRACE(value);
    ScopedEnv env("TEVORA_MACOS_HELPER", value.c_str());
    EXPECT_EQ(tevora_helper::path(), std::nullopt);
    EXPECT_FALSE(tevora_helper::Helper::present());
  }
  {
    ScopedEnv env("TEVORA_MACOS_HELPER", nullptr);
    EXPECT_EQ(tevora_helper::path(), beside);
  }
  if (made) fs::remove(beside);
}

}  // namespace
}  // namespace kelvo::speech
