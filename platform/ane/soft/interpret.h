// interpret.h: the operations of the program text, evaluated on the
// processor, and a whole function run over bound surfaces.
//
// Tensors are held in half precision: every operation rounds its results to
// the nearest half (ties to even); matmul and conv accumulate their products
// in single precision, in index order, and round once at the end. int8
// tensors hold whole numbers from -128 to 127.
//
// Binary operations broadcast: shapes align at their last dimension, and a
// dimension of 1 (or a missing one: an fp16 literal is a scalar) stretches
// to the other operand's.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ane/soft/mil.h"
#include "platform/ane/surface.h"

namespace kelvo::platform::ane::soft {

struct Tensor {
  DType type = DType::kFp16;
  Shape shape;
  std::vector<float> data;  // row-major, the last dimension fastest

  static Tensor scalar(double v);
  std::size_t size() const { return data.size(); }
};

// x rounded to the nearest half.
float to_half(float x);

Tensor dequantize(const Tensor& x, double scale);        // int8 -> fp16: q x scale
Tensor quantize(const Tensor& x, double scale);          // fp16 -> int8: to nearest, ties to even, saturating
Tensor matmul(const Tensor& x, const Tensor& y);         // [.., M, K] x [.., K, N]
Tensor conv1x1(const Tensor& x, const Tensor& weight, std::int64_t groups);  // [N, C, H, W] by [O, C / g, 1, 1]
enum class Binary { kAdd, kMul, kDiv, kMax };
Tensor binary(Binary op, const Tensor& x, const Tensor& y);
enum class Unary { kTanh, kAbs };
Tensor unary(Unary op, const Tensor& x);
Tensor reduce_max(const Tensor& x, std::vector<std::int64_t> axes, bool keep_dims);
Tensor reshape(const Tensor& x, const Shape& shape);
Tensor slice_by_size(const Tensor& x, const Shape& begin, const Shape& size);
Tensor concat(const std::vector<const Tensor*>& values, std::int64_t axis);

// Reads a tensor of buffer type `t` from a surface, and writes one. The type
// text's strides must be the surface's own layout (row stride = bytes per
// row / bytes per element, plane stride = height x row stride, element size
// and type as the surface's) and its shape must fit; otherwise
// std::runtime_error naming `what`.
Tensor read_buffer(const BufferType& t, const Surface& s, const std::string& what);
void write_buffer(const BufferType& t, const Tensor& x, Surface& s, const std::string& what);

// Runs a checked function: its parameters read from `inputs` (one surface
// per parameter, in order), its outputs written to `outputs` (one per
// output). Throws std::runtime_error (a layout that does not fit).
void run(const Function& f, const std::vector<std::uint8_t>& weights,
         const std::vector<std::shared_ptr<Surface>>& inputs,
         const std::vector<std::shared_ptr<Surface>>& outputs);

}  // namespace kelvo::platform::ane::soft
