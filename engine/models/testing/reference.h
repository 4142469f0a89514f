// reference.h: float64 reads of a written folder's tensors, straight from the
// mapped bytes, for comparing the models' own dequantisation with.
//
//   QuantizedView up(st, "model.layers.0.mlp.up_proj");   // the three tensors
//   double w = up.value(row, column);                      // scale x code + bias
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo {
class SafeTensors;
}  // namespace kelvo

namespace kelvo::fixtures {

// One group-64 quantised matrix (name + ".weight", ".scales", ".biases"),
// plain or stacked; rows count across the experts of a stacked one. Throws
// std::runtime_error when a tensor is missing or the widths do not give 4 or
// 8 bits.
class QuantizedView {
 public:
  QuantizedView(const SafeTensors& st, const std::string& name);

  std::int64_t rows() const { return rows_; }  // all rows, experts included
  std::int64_t cols() const { return cols_; }  // K
  int bits() const { return bits_; }
  std::uint32_t code(std::int64_t r, std::int64_t c) const;
  double scale(std::int64_t r, std::int64_t c) const;
  double bias(std::int64_t r, std::int64_t c) const;
  double value(std::int64_t r, std::int64_t c) const { return scale(r, c) * code(r, c) + bias(r, c); }

 private:
  const std::uint8_t* words_;
  const std::uint8_t* scales_;
  const std::uint8_t* biases_;
  std::int64_t rows_ = 0, cols_ = 0, row_words_ = 0, groups_ = 0;
  int bits_ = 0;
};

// Element i of a BF16 or F32 tensor, widened to double.
double float_at(const SafeTensors& st, const std::string& name, std::int64_t i);

// Every position's logits of each sequence of `seqs` from the float64 numpy
// reference of a dense Qwen3.5 folder (engine/models/testdata/
// qwen35_reference.py, run by `python`): vocabulary-sized rows, position
// after position, sequence after sequence. The script writes `out`. With
// `routing_file`, an expert folder's rows take the experts that file names.
// Throws std::runtime_error when the script fails.
std::vector<double> reference_logits(const std::string& python, const std::string& script,
                                     const std::string& folder, const std::string& out,
                                     const std::vector<std::vector<int>>& seqs,
                                     const std::string& routing_file = "");

}  // namespace kelvo::fixtures
