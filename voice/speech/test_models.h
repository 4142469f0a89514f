// test_models.h: the ONNX graphs of the speech tests, made once per test
// process by scripts/make_voice_test_models (Debian's python3-onnx) in a
// temporary folder, and helpers to read them as embedded models.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/crypto/sha256.h"
#include "voice/speech/embedded_models.h"

namespace kelvo::speech::testing {

// A command's standard output; fails the test when it exits non-zero.
inline std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// A fresh temporary folder (kept: the tests' files are small).
inline std::string temporary_folder(const char* stem) {
  std::string pattern = std::string(::testing::TempDir()) + stem + "-XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

inline std::string python() {
  const std::string py = KELVO_PYTHON;
  EXPECT_FALSE(py.empty()) << "no python3 with onnx and numpy was found at configure time";
  return py;
}

// The folder of the test graphs, made on the first call.
inline const std::string& models_dir() {
  static const std::string dir = [] {
    const std::string d = temporary_folder("voice-models");
    run_command(python() + " " KELVO_SCRIPTS_DIR "/make_voice_test_models " + d + " 2>&1");
    return d;
  }();
  return dir;
}

// The folder of the speech-stack test models (scripts/make_speech_stack_models):
// the recogniser folder and the Kokoro folder as a voice folder holds them.
inline const std::string& stack_models_dir() {
  static const std::string dir = [] {
    const std::string d = temporary_folder("voice-stack-models");
    run_command(python() + " " KELVO_SCRIPTS_DIR "/make_speech_stack_models " + d + " 2>&1");
    return d;
  }();
  return dir;
}

// espeak-ng speaking `text`, as 32-bit float mono samples at 16 kHz.
inline std::vector<float> espeak_samples(const std::string& text) {
  const std::string dir = temporary_folder("espeak");
  run_command("espeak-ng -w " + dir + "/s.wav \"" + text + "\" 2>&1 && sox " + dir +
              "/s.wav -r 16000 -c 1 -e floating-point -b 32 -t raw " + dir + "/s.f32 2>&1");
  std::ifstream in(dir + "/s.f32", std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

inline std::string model_path(const std::string& name) { return models_dir() + "/" + name + ".onnx"; }

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A model's bytes kept with their digest, as the program embeds them.
struct ModelBytes {
  std::vector<std::uint8_t> bytes;
  std::string sha256;
  EmbeddedModel embedded() const { return {bytes, sha256}; }
};

inline ModelBytes model_bytes(const std::string& name) {
  ModelBytes m{read_bytes(model_path(name)), {}};
  m.sha256 = crypto::sha256_hex(m.bytes);
  return m;
}

}  // namespace kelvo::speech::testing
