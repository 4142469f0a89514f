// mtp_quantize.h: BF16 matrices of a drafter file converted at load into the
// group-64 quantised form the model's own matrices have (qlinear.h), so the
// drafters run on the model's matrix-product kernels.
//
//   std::uint64_t counted = 0;
//   QLinear w = quantize_mtp_matrix(ctx, st, "mtp.fc.weight", 4, 0, hidden, counted);
//
// Quantised form, per row and group g of 64 columns (c = 32 / bits codes per
// word, G = cols / 64 groups per row):
//   lo, hi   the least and greatest of the 64 values, NaNs ignored (+inf, -inf
//            when all are NaN)
//   scale    bf16 of max((hi - lo) / (2^bits - 1), 1e-8), a NaN difference
//            counting as below 1e-8; bias = bf16 of lo (both round to nearest,
//            ties to even, on the float's bits, with no case for NaN or
//            infinity), at scales/biases[r x G + g]
//   code     round((v - bias) / scale) with halves away from zero, clamped to
//            0 .. 2^bits - 1 (a NaN quotient gives 0), in float32
//   words    code j of the group in word r x (cols x bits / 32) + g x (64 / c)
//            + j / c at bit (j mod c) x bits; every word written whole
// The result does not depend on how rows are split among workers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/safetensors.h"
#include "engine/metal/metal_ctx.h"
#include "engine/models/qlinear.h"

namespace kelvo {

// The upper half of a float's bits, rounded to nearest, ties to even: add
// 0x7FFF plus the lowest kept bit, keep the upper 16 bits.
std::uint16_t bf16_nearest(float f);
float bf16_widen(std::uint16_t h);

// Quantises rows row_begin .. row_end - 1 of a BF16 matrix whose rows are
// `ld` elements apart, columns col0 .. col0 + cols - 1, into output arrays
// indexed by absolute row (codes: cols x bits / 32 words a row; scales and
// biases: cols / 64 a row). Nothing when row_begin >= row_end or cols < 64.
// REQUIRES: bits 4 or 8, cols a multiple of 64.
void quantize_rows(const std::uint16_t* src, std::uint64_t ld, int col0, int cols, int bits, std::uint32_t* codes,
                   std::uint16_t* scales, std::uint16_t* biases, int row_begin, int row_end);

// The conversion's worker count: the hardware concurrency clamped to 1 .. 8.
unsigned quantize_workers();
// Runs work(0) .. work(n - 1) on n threads and joins them all.
void run_workers(unsigned n, const std::function<void(unsigned)>& work);

// The BF16 elements of a tensor of an opened file at a 2-byte aligned
// address: the mapping itself, or a copy kept in `copy` when the tensor
// starts at an odd offset.
const std::uint16_t* bf16_elements(const SafeTensors& st, const TensorRef& t, std::vector<std::uint16_t>& copy);

// Where the rows of a quantised part come from: row k of expert e at
// src + e x expert_stride + k x ld, from column col0.
struct RowSource {
  const std::uint16_t* src = nullptr;
  std::uint64_t ld = 0;
  int col0 = 0;
  std::uint64_t expert_stride = 0;
};
// Rows row0 .. row0 + rows - 1 of every matrix of `q` (max(experts, 1) of
// them) from `source`, on quantize_workers() threads: worker t of T takes
// rows rows x t / T .. rows x (t + 1) / T of every matrix.
void quantize_part(const QLinear& q, int row0, int rows, const RowSource& source);

// A quantised matrix of `rows` x `cols` codes (`experts` matrices stacked
// when non-zero) with its three buffers made under `label` and nothing
// written; `counted` grows by rows x cols x bits / 8 + rows x (cols / 64) x 4
// per matrix (max(experts, 1) of them).
QLinear alloc_quantized(metal::MetalCtx& ctx, int rows, int cols, int bits, int experts, const char* label,
                        std::uint64_t& counted);

// The multi-token-prediction head's tensor `name`: "The MTP file has no
// tensor " + name when absent, "MTP tensor is not bf16: " + name when of
// another dtype.
const TensorRef& mtp_tensor(const SafeTensors& st, const std::string& name);

// One matrix of the Qwen3.5-form head: columns col0 .. col0 + cols - 1 (all
// when cols < 0) of a 2-D BF16 tensor at `bits` (4 or 8), buffers "mtp
// weights", converted on quantize_workers() threads, each a contiguous row
// range (rows x t / T .. rows x (t + 1) / T). Throws mtp_tensor's messages,
// then "Unsupported MTP matrix " + name unless the tensor is 2-D, has rows and
// columns (each below 2^31), the columns are a multiple of 512 (4-bit) or 256
// (8-bit) and lie inside the tensor.
QLinear quantize_mtp_matrix(metal::MetalCtx& ctx, const SafeTensors& st, const std::string& name, int bits,
                            std::int64_t col0, std::int64_t cols, std::uint64_t& counted);

// The rows and columns of a Qwen3.5-form head matrix at `bits`, all columns,
// under quantize_mtp_matrix's rule and messages.
std::pair<int, int> mtp_matrix_dims(const SafeTensors& st, const std::string& name, int bits);

// The elements of a Qwen4-form head tensor (bf16_elements): mtp_tensor's
// messages, then "The MTP layer was made for another model shape (" + name +
// ")." unless its shape is exactly `shape`, then "Unsupported MTP matrix
// shape" when its last dimension is not a multiple of 64 (or any dimension
// is 0 or 2^31 or more).
const std::uint16_t* mtp4_source(const SafeTensors& st, const std::string& name, const std::vector<std::int64_t>& shape,
                                 std::vector<std::uint16_t>& copy);

// One matrix of the Qwen4-form head, 4-bit: the tensor must have exactly the
// shape {rows, cols} (mtp_tensor's messages, then "The MTP layer was made for
// another model shape (" + name + ")."); columns that are not a multiple of
// 64 throw "Unsupported MTP matrix shape". `generic` is set when the columns
// are not a multiple of 512. Buffers "mtp weights".
QLinear quantize_mtp4_matrix(metal::MetalCtx& ctx, const SafeTensors& st, const std::string& name, std::int64_t rows,
                             std::int64_t cols, std::uint64_t& counted);

}  // namespace kelvo
