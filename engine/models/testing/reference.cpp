// reference.cpp: float64 reads of written tensors.
#include "engine/models/testing/reference.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "engine/base/safetensors.h"

namespace kelvo::fixtures {
namespace {

// Reads written tensors back as doubles and gathers logits from an external script, giving tests
// values to compare with. QuantizedView looks its three tensors up once and keeps bare pointers
// into the bytes `st` hands out, so it must not be used after those bytes are gone. The element
// reads do no bounds checks; float_at looks its tensor up again at each call.
double bf16_value(const std::uint8_t* p) {
  std::uint16_t half;
  std::memcpy(&half, p, 2);
  const std::uint32_t bits = std::uint32_t{half} << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

QuantizedView::QuantizedView(const SafeTensors& st, const std::string& name) {
  const TensorRef& w = st.get(name + ".weight");
  const TensorRef& s = st.get(name + ".scales");
  const TensorRef& b = st.get(name + ".biases");
  if (w.shape.empty() || s.shape.empty()) throw std::runtime_error("QuantizedView: no dimensions in " + name);
  row_words_ = w.shape.back();
  groups_ = s.shape.back();
  cols_ = groups_ * 64;
  // The width is derived from the shapes: 4 groups mean 256 columns, so 32 words a row give 4 bits
  // and 64 words give 8. Zero columns give 0, which the check below rejects.
  bits_ = cols_ == 0 ? 0 : static_cast<int>(row_words_ * 32 / cols_);
  if ((bits_ != 4 && bits_ != 8) || w.dtype != "U32" || s.dtype != "BF16" || b.dtype != "BF16" ||
      b.nbytes != s.nbytes) {
    throw std::runtime_error("QuantizedView: not a 4- or 8-bit group-64 matrix: " + name);
  }
  // Dividing the byte count, not reading shape[0], makes a stacked [E, N, words] tensor count E x
  // N rows. row_words_ is nonzero here, since 0 would have given 0 bits.
  rows_ = static_cast<std::int64_t>(w.nbytes / 4) / row_words_;
  words_ = st.data(w);
  scales_ = st.data(s);
  biases_ = st.data(b);
}

std::uint32_t QuantizedView::code(std::int64_t r, std::int64_t c) const {
  const std::int64_t per_word = 32 / bits_;
  std::uint32_t word;
  // With 4 bits, column 13 is field 5 of word 1, so the shift is 20.
  std::memcpy(&word, words_ + 4 * (r * row_words_ + c / per_word), 4);
  return (word >> (bits_ * (c % per_word))) & ((1u << bits_) - 1);
}

double QuantizedView::scale(std::int64_t r, std::int64_t c) const {
  return bf16_value(scales_ + 2 * (r * groups_ + c / 64));
}

double QuantizedView::bias(std::int64_t r, std::int64_t c) const {
  return bf16_value(biases_ + 2 * (r * groups_ + c / 64));
}

double float_at(const SafeTensors& st, const std::string& name, std::int64_t i) {
  const TensorRef& t = st.get(name);
  const std::uint8_t* p = st.data(t);
  if (t.dtype == "BF16") return bf16_value(p + 2 * i);
  if (t.dtype == "F32") {
    float f;
    std::memcpy(&f, p + 4 * i, 4);
    return f;
  }
  throw std::runtime_error("float_at: " + name + " is " + t.dtype);
}

std::vector<double> reference_logits(const std::string& python, const std::string& script,
                                     const std::string& folder, const std::string& out,
                                     const std::vector<std::vector<int>>& seqs,
                                     const std::string& routing_file) {
  std::string command = python + " " + script + " ";
  if (!routing_file.empty()) command += "--routing " + routing_file + " ";
  command += folder + " " + out;
  // Each sequence becomes one comma-joined argument: {{5, 7}, {9}} appends " 5,7 9".
  for (const auto& s : seqs) {
    command += ' ';
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i) command += ',';
      command += std::to_string(s[i]);
    }
  }
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the reference failed: " + command);
  // The output is bare doubles in host byte order, without a header; the caller splits the flat
  // list by sequence length and vocabulary size.
  std::ifstream in(out, std::ios::binary);
  std::vector<double> v;
  double d;
  while (in.read(reinterpret_cast<char*>(&d), sizeof d)) v.push_back(d);
  return v;
}

}  // namespace kelvo::fixtures
