// mil.h: the program text the soft Neural Engine reads, parsed and checked.
//
// The text form (one statement a line; the split writes exactly this):
//
//   program(1.3)
//   {
//       func NAME<ios18>(BUFFER_TYPE NAME, ...) {
//           tensor<T, [d0, d1, d2, d3]> NAME = OP(ARG = VALUE, ...);
//           tensor<fp16, [..]> NAME = const()[name = string("NAME"),
//               val = tensor<fp16, [..]>(BLOBFILE(path = string("@model_path/FILE"),
//                                                 offset = uint64(N)))];
//           BUFFER_TYPE NAME = tensor_to_tensor_buffer<ios17>(input = NAME, ...);
//       } -> (NAME);
//   }
//
//   BUFFER_TYPE  tensor_buffer<T, shape=[..], strides=[..], interleave_factors=[..]>
//   T            fp16 | int8
//   VALUE        NAME | fp16(NUMBER) | bool(true|false) | int32(N) | uint64(N)
//                | string("TEXT") | tensor<int32|int64|uint8, [n]>([N, ...]) | (NAME, ...)
//
// Numbers are decimal or C hexadecimal floats ("0x1.fcp+6"). A tensor's
// dimensions are 1 to 2^24 with at most 2^32 elements. Checking
// computes every statement's element type and shape from its operation and
// operands and compares them with the declared ones; a constant's blob header
// (marker 0xDEADBEEF, type 1 = 16-bit float, data size and offset, 64-bit
// little-endian) must describe data inside the weights file of exactly the
// declared size. Every failure is a MilError naming the line.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvo::platform::ane::soft {

class MilError : public std::runtime_error {
 public:
  MilError(int line, const std::string& what)
      : std::runtime_error("line " + std::to_string(line) + ": " + what), line(line) {}
  int line;
};

enum class DType { kFp16, kInt8 };
using Shape = std::vector<std::int64_t>;

struct BufferType {
  DType type = DType::kFp16;
  Shape shape, strides, interleave;
};

struct Value {
  enum Kind { kName, kFp16, kBool, kInt, kString, kList, kNames, kBlob } kind = kName;
  std::string text;                 // kName, kString; kBlob: the path
  double number = 0;                // kFp16
  std::int64_t integer = 0;         // kInt; kBlob: the offset
  bool flag = false;                // kBool
  std::vector<std::int64_t> list;   // kList
  std::vector<std::string> names;   // kNames
  Shape shape;                      // kBlob: the declared tensor's shape
};

struct Arg {
  std::string key;
  Value value;
};

struct Statement {
  int line = 0;
  bool buffer = false;  // declares a tensor_buffer (the output)
  DType type = DType::kFp16;
  Shape shape;
  BufferType buffer_type;  // when buffer
  std::string name;
  std::string op;          // "const" for constants
  std::vector<Arg> args;   // a constant's are those in brackets

  // The argument `key`; null when absent.
  const Value* arg(const std::string& key) const;
};

struct Param {
  BufferType type;
  std::string name;
};

struct Function {
  int line = 0;
  std::string name;
  std::vector<Param> params;
  std::vector<Statement> body;
  std::vector<std::string> outputs;
};

struct Program {
  std::vector<Function> functions;
};

// Parses the text; throws MilError.
Program parse(const std::string& text);
// Checks every function's statements against their operations and the
// weights file (the bytes of the one file the blobs name); throws MilError.
void check(const Program& program, const std::vector<std::uint8_t>& weights);

// An element type and shape, as checking computes them.
struct TypedShape {
  DType type;
  Shape shape;
};
std::string shape_text(const Shape& s);

}  // namespace kelvo::platform::ane::soft
