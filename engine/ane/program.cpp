// program.cpp: the Neural Engine program text and its weights file.
//
// Every function of the program computes, for the rows of one pass, the
// Neural Engine's channels of the feed-forward: dequantize the 8-bit inputs
// and weights, multiply, gate with SiLU (written with tanh), rotate the
// product with the block rotation "rot", quantize it to 8 bits per row and
// multiply by the 8-bit down weights. Its output "y" holds the down
// projection's share for every row plus one row of per-row scales ("hsc")
// that the GPU's join applies: y[c][n] x y[H][n] x ts[n] is the share.
//
// Scale conventions shared with the GPU kernels: an 8-bit input q of "x{i}"
// in column n stands for q / 128 x ts[n]; an 8-bit weight q of "wg{i}",
// "wu{i}" or "wd{j}" in row a stands for q / 128 x that row's scale in "sg",
// "su" or "sd".
//
// The text is a format: every byte counts, since the program cache key is
// taken over it. Statement lines are
//   8 spaces, "tensor<{t}, [{d0}, {d1}, {d2}, {d3}]> {name} = {expression};\n"
//
// Weights file (little-endian):
//   bytes 0-3     u32 1           one blob
//   bytes 4-7     u32 2           format version
//   bytes 8-63    zero
//   bytes 64-67   u32 0xDEADBEEF  blob marker
//   bytes 68-71   u32 1           data type: 16-bit float
//   bytes 72-79   u64 A x 1024    data size
//   bytes 80-87   u64 128         data offset
//   bytes 88-127  zero
//   bytes 128-    the rotation: A rows of 512 halves, row after row
// Element (r, c) = s(r mod 512) x (-1)^popcount(r & c) x 1/sqrt(512) (the
// float 0x3D3504F3), computed in float and rounded to half, ties to even:
// U copies of one signed 512 x 512 Hadamard matrix, which the program applies
// as a grouped convolution to each block of 512 channels.
#include <bit>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>

#include "engine/ane/ffn_split_impl.h"
#include "platform/ane/half.h"

namespace kelvo::ane {
namespace {

std::string u(std::uint64_t n) { return std::to_string(n); }

// stem, k and tail as one name ("wg" 1 "_d": "wg1_d"), built by appending.
std::string nm(std::string_view stem, std::uint64_t k, std::string_view tail = "") {
  std::string s(stem);
  s += std::to_string(k);
  s += tail;
  return s;
}

// "fp16(%a)" of a scale.
std::string fp16(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "fp16(%a)", v);
  return b;
}

struct Dims {
  std::uint64_t d0, d1, d2, d3;
};
Dims rows_by(std::uint64_t d2, std::uint64_t d3) { return {1, 1, d2, d3}; }

class Writer {
 public:
  void line(const std::string& name, Dims d, const std::string& expr, const char* type = "fp16") {
    out += "        tensor<";
    out += type;
    out += ", [" + u(d.d0) + ", " + u(d.d1) + ", " + u(d.d2) + ", " + u(d.d3) + "]> " + name +
           " = " + expr + ";\n";
  }
  std::string out;
};

// An input of a function: its name, surface and the shape read from it.
struct Input {
  std::string name;
  const Surf* surf;
  std::uint32_t h, w;
};

std::string matmul(const std::string& x, const std::string& y) {
  return "matmul(transpose_x = bool(false), transpose_y = bool(false), x = " + x + ", y = " + y + ")";
}

std::string dequantize(const std::string& input) {
  return "dequantize(input = " + input + ", scale = " + fp16(1.0 / 128) + ")";
}

std::string shape4(Dims d) {
  return "tensor<int32, [4]>([" + u(d.d0) + ", " + u(d.d1) + ", " + u(d.d2) + ", " + u(d.d3) + "])";
}

// "{stem}{k}" = add(previous, {term}{k}) for k = 1 .. n - 1, from "{term}0";
// returns the last name ("{term}0" when n is 1).
std::string accumulate(Writer& w, const std::string& stem, const std::string& term, std::size_t n,
                       Dims d) {
  std::string last = term + "0";
  for (std::size_t k = 1; k < n; ++k) {
    const std::string acc = nm(stem, k);
    w.line(acc, d, "add(x = " + last + ", y = " + nm(term, k) + ")");
    last = acc;
  }
  return last;
}

}  // namespace

std::string FfnSplit::Impl::function(std::uint32_t R) const {
  const std::uint64_t H = hidden, C = chunk, A = ane_channels;
  const Lane& lane = lanes[0];
  const Set& set = sets[0];

  std::vector<Input> inputs;
  for (std::uint32_t i = 0; i < chunks; ++i) inputs.push_back({nm("x", i), &lane.in[i], chunk, R});
  inputs.push_back({"ts", &lane.scale, 1, R});
  for (std::uint32_t i = 0; i < chunks; ++i) {
    inputs.push_back({nm("wg", i), &set.gate[i], ane_channels, chunk});
    inputs.push_back({nm("wu", i), &set.up[i], ane_channels, chunk});
  }
  inputs.push_back({"sg", &set.gate_scale, ane_channels, 1});
  inputs.push_back({"su", &set.up_scale, ane_channels, 1});
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    inputs.push_back({nm("wd", j), &set.down[j], hidden, pieces[j]});
  }
  inputs.push_back({"sd", &set.down_scale, hidden, 1});

  // 1. Header; 2. every input as a tensor.
  Writer w;
  w.out = "    func ffn" + u(R) + "<ios18>(";
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (k > 0) w.out += ", ";
    w.out += inputs[k].surf->mil(inputs[k].h, inputs[k].w) + " " + inputs[k].name;
  }
  w.out += ") {\n";
  for (const Input& in : inputs) {
    w.line(in.name + "_t", rows_by(in.h, in.w), "tensor_buffer_to_tensor<ios17>(input = " + in.name + ")",
           in.surf->element_type());
  }

  // 3. Inputs dequantized; 4.-7. gate and up per chunk, summed and scaled.
  for (std::uint32_t i = 0; i < chunks; ++i) w.line(nm("x", i, "_d"), rows_by(C, R), dequantize(nm("x", i, "_t")));
  const Dims ar = rows_by(A, R);
  for (const char* p : {"g", "u"}) {
    const std::string m = p;
    const std::string wname = "w" + m;
    for (std::uint32_t i = 0; i < chunks; ++i) {
      w.line(nm(wname, i, "_d"), rows_by(A, C), dequantize(nm(wname, i, "_t")));
      w.line(nm(m, i), ar, matmul(nm(wname, i, "_d"), nm("x", i, "_d")));
    }
    const std::string last = accumulate(w, m + "a", m, chunks, ar);
    w.line(m + "s", ar, "mul(x = " + last + ", y = s" + m + "_t)");
  }

  // 8. SiLU(gate) x up, with silu(g) = g/2 x (1 + tanh(g/2)).
  w.line("gt", ar, "mul(x = gs, y = ts_t)");
  w.line("g2", ar, "mul(x = gt, y = " + fp16(1.0 / 2) + ")");
  w.line("th", ar, "tanh(x = g2)");
  w.line("t1", ar, "add(x = th, y = " + fp16(1.0) + ")");
  w.line("sl", ar, "mul(x = g2, y = t1)");
  w.line("h", ar, "mul(x = sl, y = us)");

  // 9.-12. The block rotation as a grouped 1x1 convolution over channels.
  const Dims channels = {1, A, 1, R};
  w.line("h4", channels, "reshape(x = h, shape = " + shape4(channels) + ")");
  const std::string rot_type = "tensor<fp16, [" + u(A) + ", 512, 1, 1]>";
  w.out += "        " + rot_type + " rot = const()[name = string(\"rot\"), val = " + rot_type +
           "(BLOBFILE(path = string(\"@model_path/weights.bin\"), offset = uint64(64)))];\n";
  w.line("hr4", channels,
         "conv(dilations = tensor<int32, [2]>([1, 1]), groups = int32(" + u(units) +
             "), pad = tensor<int32, [4]>([0, 0, 0, 0]), pad_type = string(\"valid\"), strides = "
             "tensor<int32, [2]>([1, 1]), weight = rot, x = h4)");
  w.line("hr", ar, "reshape(x = hr4, shape = " + shape4(ar) + ")");

  // 13. Per-row quantization to 8 bits: each column scaled to a largest
  // magnitude of 127 (at least 1/512 as the magnitude), read back as q / 128;
  // hsc = that magnitude x 128 / 127, so hd x hsc gives back hr.
  const Dims one = rows_by(1, R);
  w.line("ha", ar, "abs(x = hr)");
  w.line("pk", one, "reduce_max(x = ha, axes = tensor<int32, [1]>([2]), keep_dims = bool(true))");
  w.line("fl", one, "maximum(x = pk, y = " + fp16(1.0 / 512) + ")");
  w.line("iv", one, "real_div(x = " + fp16(127.0) + ", y = fl)");
  w.line("hs", ar, "mul(x = hr, y = iv)");
  w.line("hq", ar, "quantize(input = hs, scale = fp16(1), output_dtype = string(\"int8\"))", "int8");
  w.line("hd", ar, dequantize("hq"));
  w.line("hsc", one, "mul(x = fl, y = " + fp16(128.0 / 127) + ")");

  // 14.-16. Down, piece by piece, summed and scaled.
  const Dims hr = rows_by(H, R);
  std::uint64_t first = 0;
  for (std::size_t j = 0; j < pieces.size(); ++j) {
    const std::uint64_t P = pieces[j];
    w.line(nm("hd", j), rows_by(P, R),
           "slice_by_size(x = hd, begin = " + shape4({0, 0, first, 0}) + ", size = " + shape4(rows_by(P, R)) + ")");
    w.line(nm("wd", j, "_d"), rows_by(H, P), dequantize(nm("wd", j, "_t")));
    w.line(nm("d", j), hr, matmul(nm("wd", j, "_d"), nm("hd", j)));
    first += P;
  }
  const std::string last = accumulate(w, "da", "d", pieces.size(), hr);
  w.line("ds", hr, "mul(x = " + last + ", y = sd_t)");

  // 17.-19. The output: the down share and, as row H, the row scales.
  w.line("yt", rows_by(H + 1, R), "concat(axis = int32(2), interleave = bool(false), values = (ds, hsc))");
  const std::string n = u(lane.out.plane_stride());
  w.out += "        " + lane.out.mil(hidden + 1, R) +
           " y = tensor_to_tensor_buffer<ios17>(input = yt, interleave_factors = tensor<uint8, [4]>([1, 1, 1, 1]), "
           "strides = tensor<int64, [4]>([" + n + ", " + n + ", " + u(lane.out.row_stride()) + ", 1]));\n";
  w.out += "    } -> (y);\n";
  return w.out;
}

std::string FfnSplit::Impl::program() const {
  std::string text = "program(1.3)\n{\n";
  for (std::uint32_t r : sizes) text += function(r);
  text += "}\n";
  return text;
}

namespace {

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int k = 0; k < 8; ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
}

constexpr std::size_t kHeaderBytes = 128;
constexpr std::uint32_t kBlock = 512;

}  // namespace

std::vector<std::uint8_t> FfnSplit::Impl::weights() const {
  const std::uint64_t data = std::uint64_t{ane_channels} * kBlock * 2;
  std::vector<std::uint8_t> file(kHeaderBytes + data, 0);
  put32(file, 0, 1);
  put32(file, 4, 2);
  put32(file, 64, 0xDEADBEEFu);
  put32(file, 68, 1);
  put64(file, 72, data);
  put64(file, 80, kHeaderBytes);

  const float scale = std::bit_cast<float>(std::uint32_t{0x3D3504F3});  // 1/sqrt(512)
  // One signed block of 512 x 512, then repeated for each unit.
  std::vector<std::uint8_t> block(std::size_t{kBlock} * kBlock * 2);
  for (std::uint32_t r = 0; r < kBlock; ++r) {
    for (std::uint32_t c = 0; c < kBlock; ++c) {
      const float v = signs.at(r) * (std::popcount(r & c) % 2 == 0 ? 1.0f : -1.0f) * scale;
      const std::uint16_t h = platform::ane::half_from_float(v);
      const std::size_t at = (std::size_t{r} * kBlock + c) * 2;
      block[at] = static_cast<std::uint8_t>(h);
      block[at + 1] = static_cast<std::uint8_t>(h >> 8);
    }
  }
  for (std::uint32_t k = 0; k < units; ++k) {
    std::memcpy(file.data() + kHeaderBytes + k * block.size(), block.data(), block.size());
  }
  return file;
}

std::vector<float> split_signs() {
  std::mt19937 draw(kSignSeed);
  std::vector<float> s(kBlock);
  for (float& v : s) v = (draw() & 1u) == 0 ? 1.0f : -1.0f;
  return s;
}

}  // namespace kelvo::ane
