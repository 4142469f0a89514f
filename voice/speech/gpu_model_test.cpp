// The GPU variant of the voice model on models with transposed convolutions
// (scripts/make_gpu_voice_models): the rewrite checked by onnx itself, the
// nodes that stay, the size window for reuse, and malformed files.
#include "voice/speech/gpu_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/protocol/json/json.h"
#include "voice/speech/test_models.h"

namespace kelvo::gpu_model {
namespace {

namespace fs = std::filesystem;
using speech::testing::python;
using speech::testing::run_command;
using speech::testing::temporary_folder;

// The script runs on the first call only. Later calls, also from other tests, share the same
// folder, so tests must not change the files in it.
const std::string& models() {
  static const std::string dir = [] {
    const std::string d = temporary_folder("gpu-models");
    run_command(python() + " " KELVO_SCRIPTS_DIR "/make_gpu_voice_models " + d + " 2>&1");
    return d;
  }();
  return dir;
}

std::string model(const std::string& name) { return models() + "/" + name + ".onnx"; }

// Lets the script compare the prepared model with its source, so the check does not depend on the
// walker under test.
json::Value inspect(const std::string& source, const std::string& prepared) {
  return json::parse_or_null(run_command(python() + " " KELVO_SCRIPTS_DIR "/make_gpu_voice_models --inspect " +
                                         source + " " + prepared + " 2>&1"));
}

// A file that cannot be opened gives an empty string, not an error.
std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The packed and unpacked models must end with the same attributes. In the mixed model, the node
// named bad keeps everything because its output_padding of 4 is larger than its end pad of 3,
// while its neighbour still changes.
TEST(GpuModel, TransposedConvolutionsLoseTheirOutputPadding) {
  struct Case {
    const char* model;
    const char* convs;  // the ConvTranspose nodes' attributes after the rewrite
  };
  const Case cases[] = {
      {"unpacked", R"([{"attributes":{"kernel_shape":[3,3],"pads":[3,3,2,2],"strides":[2,2]},"name":"up"}])"},
      {"packed", R"([{"attributes":{"kernel_shape":[3,3],"pads":[3,3,2,2],"strides":[2,2]},"name":"up"}])"},
      {"mixed", R"([{"attributes":{"kernel_shape":[3,3],"output_padding":[4,1],"pads":[3,3,3,3],"strides":[2,2]},"name":"bad"},)"
                R"({"attributes":{"kernel_shape":[3,3],"pads":[2,2,2,1],"strides":[2,2]},"name":"good"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const fs::path folder = temporary_folder("gpu-prepared");
    auto prepared = prepare(model(c.model), folder);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_EQ(prepared.value(), (folder / "kokoro-directml/model.onnx").string());
    const json::Value report = inspect(model(c.model), prepared.value());
    EXPECT_EQ(report["convs"].dump(), c.convs);
    // A missing entry in the report counts as false and fails the test.
    EXPECT_TRUE(report["other_nodes_same"].as_bool(false));
    EXPECT_TRUE(report["rest_same"].as_bool(false));
    // Only the prepared file is left in the folder: no temporary file.
    std::size_t files = 0;
    // Each regular file adds one to the count, since true converts to 1.
    for (const auto& e : fs::directory_iterator(folder / "kokoro-directml")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
  }
}

TEST(GpuModel, NodesThatCannotChangeLeaveNothingWritten) {
  for (const char* name : {"too_large", "negative", "wrong_length", "none"}) {
    SCOPED_TRACE(name);
    const fs::path folder = temporary_folder("gpu-unchanged");
    auto prepared = prepare(model(name), folder);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error(), "The voice model has no node that needs changing for the GPU.");
    // The folder itself must not exist either, since prepare gives up before creating it.
    EXPECT_FALSE(fs::exists(folder / "kokoro-directml"));
  }
  auto missing = prepare("/nonexistent/model.onnx", temporary_folder("gpu-missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("No such file"));
}

TEST(GpuModel, AnEarlierPreparationOfAPlausibleSizeIsReused) {
  // The source padded to 10,000 bytes (an unknown field 15 at the end of the
  // model, which the walker copies), so that the window is not clipped at 0.
  const std::string base = bytes_of(model("unpacked"));
  std::string padded = base + "\x7a";  // field 15, wire type 2
  // What remains of the 10,000 bytes after the field's key and its two length bytes.
  const std::size_t body = 10'000 - padded.size() - 2;
  // Seven low bits with the continuation bit, then the rest: a body of 9000 would be written as A8
  // 46. Two bytes hold lengths from 128 to 16383; the size check below confirms that the sum works
  // out.
  padded.push_back(static_cast<char>(0x80 | (body & 0x7f)));
  padded.push_back(static_cast<char>(body >> 7));
  padded.append(body, 'x');
  ASSERT_EQ(padded.size(), 10'000u);
  const std::string source = temporary_folder("gpu-source") + "/model.onnx";
  std::ofstream(source, std::ios::binary) << padded;

  struct Case {
    std::size_t existing;
    bool reused;
  };
  // The sizes lie on both edges of the window and one byte outside each: 5904 and 10000 are kept,
  // 5903 and 10001 are replaced.
  const Case cases[] = {{10'000 - 4'096, true}, {10'000, true}, {10'000 - 4'097, false}, {10'001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing);
    const fs::path folder = temporary_folder("gpu-window");
    const fs::path destination = folder / "kokoro-directml/model.onnx";
    fs::create_directories(destination.parent_path());
    // The filler is not a model at all, so its survival shows that reuse goes by size alone.
    std::ofstream(destination, std::ios::binary) << std::string(c.existing, 'o');
    auto prepared = prepare(source, folder);
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    const std::string now = bytes_of(destination.string());
    EXPECT_EQ(now == std::string(c.existing, 'o'), c.reused);
    if (!c.reused) {
      auto expected = rewrite(padded);
      ASSERT_TRUE(expected.ok());
      EXPECT_EQ(now, expected->bytes);
      // The new file is smaller than its source, which is why the window has the source's size as
      // its upper edge.
      EXPECT_LT(now.size(), 10'000u);  // without the output_padding attribute
    }
  }
}

// Errors must come through unchanged from every depth. In the row with a bad node, the graph's two
// bytes are intact, but the node inside claims five bytes, so the failure appears only when the
// graph is split.
TEST(GpuModel, MalformedFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view message;
  };
  const std::string conv = bytes_of(model("unpacked"));
  // The lengths are given explicitly, so a row's bytes do not end at a zero. Splitting a literal,
  // as before "ab", keeps those letters from being read as part of the hex escape.
  const Case cases[] = {
      {"ends inside a varint", std::string("\x3a\x80", 2), kEndsEarly},
      {"a payload beyond the end", std::string("\x3a\x05" "ab", 4), kEndsEarly},
      {"a fixed 64-bit field cut short", std::string("\x09" "abc", 4), kEndsEarly},
      {"wire type 3", std::string("\x0b", 1), kNotOnnx},
      {"wire type 4", std::string("\x0c", 1), kNotOnnx},
      {"wire type 6", std::string("\x0e", 1), kNotOnnx},
      {"wire type 7", std::string("\x0f", 1), kNotOnnx},
      {"a length that overflows", std::string("\x3a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11), kMalformed},
      {"a ten-byte varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11), kMalformedNumber},
      {"a graph with a bad node", std::string("\x3a\x02\x0a\x05", 4), kEndsEarly},
      {"a model cut short", conv.substr(0, conv.size() - 3), kEndsEarly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = temporary_folder("gpu-malformed");
    const std::string source = folder.string() + "/model.onnx";
    std::ofstream(source, std::ios::binary) << c.bytes;
    // The target is a subfolder that does not exist yet, so its absence afterwards proves that
    // nothing was created before the error.
    auto prepared = prepare(source, folder / "gpu");
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error(), c.message);
    EXPECT_FALSE(fs::exists(folder / "gpu"));
  }
}

}  // namespace
}  // namespace kelvo::gpu_model
