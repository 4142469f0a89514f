// tensor_writer.h: safetensors files and group-64 quantised matrices for test
// model folders. Test support only: no program links it.
//
//   std::vector<TensorPlan> plans;
//   plans.push_back(float_tensor("model.norm.weight", "BF16", {512}, values));
//   Quantized q = quantize_rows(rows, n, k, 4);
//   add_quantized(plans, "model.layers.0.mlp.up_proj", q);
//   write_safetensors("/tmp/m/model.safetensors", plans.begin(), plans.end());
//
// File layout written (little-endian): 8-byte header length N, N bytes of JSON
// header padded with spaces to 8 modulo 16 (so the data section starts
// 16-byte aligned), then the tensors' bytes back to
// back in plan order (no holes). The header holds "__metadata__":
// {"format": "mlx"} and one member per tensor in plan order.
//
// Quantised layout (the checkpoints' own): ".weight" "U32" [N, K x bits / 32]
// (stacked experts [E, N, ...]); value j of a word sits at bit j x bits, so
// column c of a row is field c mod (32 / bits) of word c / (32 / bits);
// ".scales" and ".biases" "BF16" [N, K / 64]; column c of row r is
// scale[r][c / 64] x code + bias[r][c / 64].
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::fixtures {

// bfloat16: the upper half of a float's bits.
std::uint16_t bf16_from_float(float f);  // round to nearest, ties to even
float bf16_to_float(std::uint16_t bits);

// Bytes per element of a safetensors dtype name; 0 for an unknown one.
std::uint64_t dtype_bytes(std::string_view dtype);

// A seeded SplitMix64 stream. The same seed gives the same values everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  float uniform(float lo, float hi);  // [lo, hi)

 private:
  std::uint64_t state_;
};

// A seed for one named tensor, so that a tensor's values do not depend on
// which other tensors a folder holds.
std::uint64_t tensor_seed(std::uint64_t seed, std::string_view name);

// One tensor to write: its header entry and a function that fills its bytes
// (exactly nbytes(): element size x element count).
struct TensorPlan {
  std::string name;
  std::string dtype;
  std::vector<std::int64_t> shape;
  std::function<void(std::uint8_t* out)> fill;

  std::uint64_t nbytes() const;
};

// A group-64 affine quantised matrix of `rows` (x `experts` when stacked) by
// `cols` values.
struct Quantized {
  std::int64_t experts = 0;  // 0 for a plain matrix
  std::int64_t rows = 0;     // N per expert
  std::int64_t cols = 0;     // K
  int bits = 4;
  std::vector<std::uint32_t> words;   // (experts or 1) x rows x cols x bits / 32
  std::vector<std::uint16_t> scales;  // (experts or 1) x rows x cols / 64
  std::vector<std::uint16_t> biases;

  std::int64_t row_words() const { return cols * bits / 32; }
  std::int64_t groups() const { return cols / 64; }
};

// Quantises float rows (row-major, (experts or 1) x rows x cols values)
// group by group: lo and hi of the 64 values, scale =
// max((hi - lo) / (2^bits - 1), 1e-8) and bias = lo, each rounded to bf16; each
// code is round((v - bias) / scale) clamped to 0 .. 2^bits - 1. cols must be a
// multiple of 64 and bits 4 or 8 (std::invalid_argument otherwise).
Quantized quantize_rows(std::span<const float> values, std::int64_t rows, std::int64_t cols, int bits,
                        std::int64_t experts = 0);

// The code of column c of row r (r counts across experts).
std::uint32_t code_at(const Quantized& q, std::int64_t r, std::int64_t c);

// Appends name + ".weight", ".scales" and ".biases" for an already quantised
// matrix (values copied into the plans).
void add_quantized(std::vector<TensorPlan>& plans, const std::string& name, const Quantized& q);

// Appends the three tensors of a matrix whose codes are drawn directly: every
// code uniform over 0 .. 2^bits - 1, scale about 2 x `half_range` / levels
// (within 10%), bias = -scale x levels / 2, so values spread evenly over
// about [-half_range, half_range]. Cheap enough for real-shape models.
void add_drawn_quantized(std::vector<TensorPlan>& plans, const std::string& name, std::int64_t experts,
                         std::int64_t rows, std::int64_t cols, int bits, float half_range,
                         std::uint64_t seed);

// A bf16 or f32 tensor holding `values` (converted), or values drawn
// uniformly from [lo, hi) with `seed`.
TensorPlan float_tensor(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                        std::vector<float> values);
TensorPlan uniform_tensor(const std::string& name, const std::string& dtype,
                          std::vector<std::int64_t> shape, float lo, float hi, std::uint64_t seed);
// A tensor of any dtype filled with seeded random bytes.
TensorPlan random_bytes_tensor(const std::string& name, const std::string& dtype,
                               std::vector<std::int64_t> shape, std::uint64_t seed);

// Writes one safetensors file of the plans in order. Throws
// std::runtime_error "Cannot write <path>" when the file cannot be written.
void write_safetensors(const std::string& path, const std::vector<const TensorPlan*>& plans);
void write_safetensors(const std::string& path, const std::vector<TensorPlan>& plans);
// The same file with only its header written: the data section is a hole of
// the right length (a sparse file; reads give zeros). No fill is called, so a
// folder of a real model's size costs only its headers.
void write_safetensors_header(const std::string& path, const std::vector<const TensorPlan*>& plans);

}  // namespace kelvo::fixtures
