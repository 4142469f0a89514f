// mil_test.cpp: parsing and checking the program text; each failure names
// its line.
#include "platform/ane/soft/mil.h"

#include <gtest/gtest.h>

#include "platform/ane/soft/soft_testing.h"

namespace kelvo::platform::ane::soft {
namespace {

using testing::kTinyProgram;
using testing::replaced;

// Runs parse and then check, so a test sees one string whichever of them fails. Only MilError is
// turned into text; another exception escapes and fails the test. The default empty weights suit a
// program without blobs.
std::string error_of(const std::string& text, const std::vector<std::uint8_t>& weights = {}) {
  try {
    check(parse(text), weights);
  } catch (const MilError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Mil, ParsesTheTextForm) {
  const Program p = parse(kTinyProgram);
  ASSERT_EQ(p.functions.size(), 1u);
  const Function& f = p.functions[0];
  EXPECT_EQ(f.name, "f8");
  ASSERT_EQ(f.params.size(), 2u);
  EXPECT_EQ(f.params[0].name, "x");
  EXPECT_EQ(f.params[0].type.type, DType::kInt8);
  // Strides count elements, not bytes: 32 halves make a row of 64 bytes, and two such rows make
  // the 64 of the outer dimensions.
  EXPECT_EQ(f.params[1].type.strides, (Shape{64, 64, 32, 1}));
  ASSERT_EQ(f.body.size(), 5u);
  EXPECT_EQ(f.body[2].op, "dequantize");
  // 0x1p-7 is 2 to the power -7, which a double holds exactly, so comparing for equality is sound.
  EXPECT_EQ(f.body[2].arg("scale")->number, 1.0 / 128);  // a hexadecimal float
  EXPECT_EQ(f.body[3].line, 7);
  EXPECT_TRUE(f.body[4].buffer);
  EXPECT_EQ(f.outputs, (std::vector<std::string>{"y"}));
  EXPECT_EQ(error_of(kTinyProgram), "(no error)");
}

TEST(Mil, FailuresNameTheLine) {
  struct Case {
    const char* name;
    std::string from, to, error;
  } cases[] = {
      {"unknown operation", "m = mul(", "m = mull(", "line 7: unknown operation mull"},
      {"a changed shape", "[1, 1, 2, 3]> m =", "[1, 1, 2, 4]> m =",
       "line 7: m is declared tensor<fp16, [1, 1, 2, 4]> but computes tensor<fp16, [1, 1, 2, 3]>"},
      {"a changed type", "tensor<fp16, [1, 1, 2, 3]> x_d", "tensor<int8, [1, 1, 2, 3]> x_d",
       "line 6: x_d is declared tensor<int8, [1, 1, 2, 3]> but computes tensor<fp16, [1, 1, 2, 3]>"},
      {"an undefined operand", "y = s_t)", "y = q_t)", "line 7: mul: q_t is not defined"},
      {"a missing argument", "(x = x_d, y = s_t)", "(x = x_d)", "line 7: mul: no argument y"},
      {"defined twice", "x_d = dequantize", "x_t = dequantize", "line 6: x_t is defined twice"},
      {"not an input", "(input = s)", "(input = z)", "line 5: tensor_buffer_to_tensor: z is not an input of the function"},
      {"output strides", "([64, 64, 32, 1]));", "([64, 64, 16, 1]));",
       "line 8: tensor_to_tensor_buffer: strides differ from the buffer type's"},
      {"output not a buffer", "-> (y)", "-> (m)", "line 3: output m is not a tensor buffer of the function"},
      {"a missing semicolon", "scale = fp16(0x1p-7));", "scale = fp16(0x1p-7))",
       "line 7: expected ';', found 'tensor'"},
      {"another version", "program(1.3)", "program(1.2)", "line 1: expected program version 1.3, found '1.2'"},
      {"an unknown literal", "fp16(0x1p-7)", "fp32(0x1p-7)", "line 6: unknown literal type fp32"},
      {"a stray character", "x_d = ", "x_d = $", "line 6: unexpected character '$'"},
      {"a zero dimension", "[1, 1, 2, 3]> x_d", "[1, 0, 2, 3]> x_d", "line 6: shape [1, 0, 2, 3] is out of range"},
      {"a huge tensor", "[1, 1, 2, 3]> x_d", "[1, 65536, 65536, 3]> x_d",
       "line 6: shape [1, 65536, 65536, 3] is out of range"},
      {"an integer past 64 bits", "[1, 1, 2, 3]> x_d", "[1, 1, 99999999999999999999, 3]> x_d",
       "line 6: expected an integer, found '99999999999999999999'"},
      {"a truncated text", "    } -> (y);\n}\n", "    } -> (y);\n", "line 10: expected '}', found the end"},
  };
  for (const Case& c : cases) {
    // All rows share one expectation, so the trace is what tells a reader which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(replaced(kTinyProgram, c.from, c.to)), c.error);
  }
  const std::string wider_scale = replaced(replaced(kTinyProgram, "shape=[1, 1, 2, 1], strides=[64, 64, 32, 1]",
                                                    "shape=[1, 1, 2, 2], strides=[64, 64, 32, 1]"),
                                           "[1, 1, 2, 1]> s_t", "[1, 1, 2, 2]> s_t");
  EXPECT_EQ(error_of(wider_scale), "line 7: mul: shapes [1, 1, 2, 3] and [1, 1, 2, 2] do not broadcast");
}

// A constant's blob: the header at its offset names data inside the file of
// exactly the tensor's size.
TEST(Mil, ChecksTheBlobHeader) {
  const std::string text = replaced(
      kTinyProgram, "        tensor<fp16, [1, 1, 2, 3]> m =",
      "        tensor<fp16, [2, 2, 1, 1]> k = const()[name = string(\"k\"), val = tensor<fp16, [2, 2, 1, 1]>"
      "(BLOBFILE(path = string(\"@model_path/weights.bin\"), offset = uint64(64)))];\n"
      "        tensor<fp16, [1, 1, 2, 3]> m =");
  // Builds a zeroed file of the given length with the header at byte 64: marker, type, size and
  // data offset, ending at byte 88.
  auto file = [](std::uint32_t marker, std::uint64_t size, std::uint64_t offset, std::size_t bytes) {
    std::vector<std::uint8_t> w(bytes, 0);
    auto put = [&](std::size_t at, std::uint64_t v, int n) {
      // Writes the low byte first, so 0xDEADBEEF becomes EF BE AD DE. The bound on the file's
      // length drops bytes past the end, which lets the same helper make truncated files.
      for (int k = 0; k < n && at + k < w.size(); ++k) w[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
    };
    put(64, marker, 4);
    put(68, 1, 4);
    put(72, size, 8);
    put(80, offset, 8);
    return w;
  };
  // Data at 128 with 8 bytes ends at 136, so 136 bytes just fit and 135 are one short. The row
  // with another size has 160 bytes, enough for its 16, so only the mismatch with the tensor can
  // fail it.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> weights;
    std::string error;
  } cases[] = {
      {"whole", file(0xDEADBEEF, 8, 128, 136), "(no error)"},
      {"short of the data", file(0xDEADBEEF, 8, 128, 135), "line 7: const: the weights file is too short for the blob"},
      {"short of the header", file(0xDEADBEEF, 8, 128, 80),
       "line 7: const: the weights file is too short for the blob header"},
      {"no marker", file(0xDEADBEEE, 8, 128, 136), "line 7: const: no blob marker at offset 64"},
      {"another size", file(0xDEADBEEF, 16, 128, 160), "line 7: const: the blob's size differs from the tensor's"},
      {"no file", {}, "line 7: const: the weights file is too short for the blob header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(text, c.weights), c.error);
  }
  // Value::integer is signed, so the minus sign survives parsing and gets its own error instead of
  // turning into a huge offset.
  EXPECT_EQ(error_of(replaced(text, "uint64(64)", "uint64(-64)"), file(0xDEADBEEF, 8, 128, 136)),
            "line 7: const: a negative blob offset");
}

}  // namespace
}  // namespace kelvo::platform::ane::soft
