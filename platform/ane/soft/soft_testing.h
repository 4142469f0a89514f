// soft_testing.h: a tiny program of the split's text form, for the soft
// Neural Engine's tests: y = dequantize(x) x s, with x 2 x 3 int8, s a
// per-row fp16 scale, y 2 x 3 fp16 (rows of 64 bytes throughout).
#pragma once

#include <string>

namespace kelvo::platform::ane::soft::testing {

inline const char* const kTinyProgram =
    "program(1.3)\n"
    "{\n"
    "    func f8<ios18>(tensor_buffer<int8, shape=[1, 1, 2, 3], strides=[128, 128, 64, 1], "
    "interleave_factors=[1, 1, 1, 1]> x, tensor_buffer<fp16, shape=[1, 1, 2, 1], strides=[64, 64, 32, 1], "
    "interleave_factors=[1, 1, 1, 1]> s) {\n"
    "        tensor<int8, [1, 1, 2, 3]> x_t = tensor_buffer_to_tensor<ios17>(input = x);\n"
    "        tensor<fp16, [1, 1, 2, 1]> s_t = tensor_buffer_to_tensor<ios17>(input = s);\n"
    "        tensor<fp16, [1, 1, 2, 3]> x_d = dequantize(input = x_t, scale = fp16(0x1p-7));\n"
    "        tensor<fp16, [1, 1, 2, 3]> m = mul(x = x_d, y = s_t);\n"
    "        tensor_buffer<fp16, shape=[1, 1, 2, 3], strides=[64, 64, 32, 1], interleave_factors=[1, 1, 1, 1]> y = "
    "tensor_to_tensor_buffer<ios17>(input = m, interleave_factors = tensor<uint8, [4]>([1, 1, 1, 1]), "
    "strides = tensor<int64, [4]>([64, 64, 32, 1]));\n"
    "    } -> (y);\n"
    "}\n";

// `text` with the first `from` replaced by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace kelvo::platform::ane::soft::testing
