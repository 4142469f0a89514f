// interpret.cpp: the soft Neural Engine's operations and function runner.
#include "platform/ane/soft/interpret.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

#include "platform/ane/half.h"

namespace kelvo::platform::ane::soft {
namespace {

// An empty shape counts 1, so a scalar has one element; a zero dimension makes the count 0.
std::size_t count(const Shape& s) {
  std::size_t n = 1;
  for (std::int64_t d : s) n *= static_cast<std::size_t>(d);
  return n;
}

// Row-major strides of a shape, in elements.
std::vector<std::size_t> strides_of(const Shape& s) {
  std::vector<std::size_t> st(s.size(), 1);
  // Works from the last dimension outwards: {2, 3, 4} gives {12, 4, 1}. The loop stops after
  // writing st[0] and does nothing for rank 0 or 1.
  for (std::size_t k = s.size(); k-- > 1;) st[k - 1] = st[k] * static_cast<std::size_t>(s[k]);
  return st;
}

Tensor make(DType type, Shape shape) {
  Tensor t;
  t.type = type;
  // Has to come before the move below, which leaves `shape` unusable for counting.
  t.data.assign(count(shape), 0.0f);
  t.shape = std::move(shape);
  return t;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

float round_even(float v) { return std::nearbyint(v); }  // the default rounding mode: to nearest, ties to even

}  // namespace

Tensor Tensor::scalar(double v) {
  Tensor t;
  // Rounded like any computed value, so a literal operand carries no more precision than a tensor
  // element.
  t.data = {to_half(static_cast<float>(v))};
  return t;
}

// The round trip through 16 bits drops what a half cannot hold, while the result stays a float:
// 1/3 comes back as 0.333251953125. Operations that produce kFp16 apply it to each result element.
float to_half(float x) { return half_to_float(half_from_float(x)); }

Tensor dequantize(const Tensor& x, double scale) {
  Tensor out = make(DType::kFp16, x.shape);
  // The scale is itself rounded to a half before use, and each product is rounded again, so a
  // result can differ from one computed with the full double.
  const float s = to_half(static_cast<float>(scale));
  for (std::size_t i = 0; i < x.size(); ++i) out.data[i] = to_half(x.data[i] * s);
  return out;
}

// Divides by the half-rounded scale, rounds, then saturates. With scale 0.5, 1.25 gives 2.5 and so
// 2 (ties to even), and 100 gives 200 and so 127. Infinities saturate as well, which leaves whole
// numbers that write_buffer can convert to int8.
Tensor quantize(const Tensor& x, double scale) {
  Tensor out = make(DType::kInt8, x.shape);
  const float s = to_half(static_cast<float>(scale));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const float q = x.data[i] / s;
    // A value that is not a number has no nearest integer: it becomes 0.
    out.data[i] = std::isnan(q) ? 0.0f : std::clamp(round_even(q), -128.0f, 127.0f);
  }
  return out;
}

// Multiplies the last two dimensions batch by batch: {1, 1, 2, 3} by {1, 1, 3, 4} gives {1, 1, 2,
// 4}. Leading dimensions come from x and are not broadcast, so y needs the same ones, and its
// second-to-last dimension must equal K.
Tensor matmul(const Tensor& x, const Tensor& y) {
  const std::size_t r = x.shape.size();
  const auto M = static_cast<std::size_t>(x.shape[r - 2]), K = static_cast<std::size_t>(x.shape[r - 1]);
  const auto N = static_cast<std::size_t>(y.shape[r - 1]);
  Shape shape = x.shape;
  shape[r - 1] = y.shape[r - 1];
  Tensor out = make(DType::kFp16, shape);
  const std::size_t batches = count(shape) / (M * N);
  for (std::size_t b = 0; b < batches; ++b) {
    const float* xa = x.data.data() + b * M * K;
    const float* ya = y.data.data() + b * K * N;
    float* o = out.data.data() + b * M * N;
    for (std::size_t m = 0; m < M; ++m) {
      for (std::size_t n = 0; n < N; ++n) {
        float acc = 0;
        for (std::size_t k = 0; k < K; ++k) acc += xa[m * K + k] * ya[k * N + n];
        // The sum is kept in float and rounded once per element; rounding after every product
        // would give different results.
        o[m * N + n] = to_half(acc);
      }
    }
  }
  return out;
}

// A 1x1 kernel never mixes positions, so height and width fold into the single index p. Each
// output channel has cg weights, one per input channel of its group, and `groups` must divide both
// C and O.
Tensor conv1x1(const Tensor& x, const Tensor& w, std::int64_t groups) {
  const auto B = static_cast<std::size_t>(x.shape[0]), C = static_cast<std::size_t>(x.shape[1]);
  const std::size_t HW = static_cast<std::size_t>(x.shape[2] * x.shape[3]);
  const auto O = static_cast<std::size_t>(w.shape[0]);
  const std::size_t cg = C / static_cast<std::size_t>(groups), og = O / static_cast<std::size_t>(groups);
  Tensor out = make(DType::kFp16, {x.shape[0], w.shape[0], x.shape[2], x.shape[3]});
  for (std::size_t b = 0; b < B; ++b) {
    for (std::size_t o = 0; o < O; ++o) {
      // The division has to come first. With C = O = 4 and groups = 2, output 3 gives 3 / 2 * 2 =
      // 2 and reads input channels 2 and 3.
      const std::size_t first = o / og * cg;  // the group's first input channel
      for (std::size_t p = 0; p < HW; ++p) {
        float acc = 0;
        for (std::size_t c = 0; c < cg; ++c) acc += w.data[o * cg + c] * x.data[(b * C + first + c) * HW + p];
        out.data[(b * O + o) * HW + p] = to_half(acc);
      }
    }
  }
  return out;
}

Tensor binary(Binary op, const Tensor& x, const Tensor& y) {
  const std::size_t rank = std::max(x.shape.size(), y.shape.size());
  // Both shapes padded on the left with 1s to the common rank.
  auto padded = [rank](const Shape& s) {
    Shape p(rank - s.size(), 1);
    p.insert(p.end(), s.begin(), s.end());
    return p;
  };
  const Shape xs = padded(x.shape), ys = padded(y.shape);
  Shape shape(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    // Sizes must agree or one must be 1: {1, 1, 4, 1} with {3} gives {1, 1, 4, 3}, while 4 against
    // 3 fails.
    if (xs[k] != ys[k] && xs[k] != 1 && ys[k] != 1) fail("shapes do not broadcast");
    shape[k] = std::max(xs[k], ys[k]);
  }
  Tensor out = make(DType::kFp16, shape);
  const std::vector<std::size_t> os = strides_of(shape), xst = strides_of(xs), yst = strides_of(ys);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Splits the flat index into coordinates, outermost first, and skips dimensions of size 1 so
    // that their one element repeats. In the {1, 1, 4, 3} case, i = 5 is row 1, column 2, which
    // reads x[1] and y[2].
    std::size_t xi = 0, yi = 0, rest = i;
    for (std::size_t k = 0; k < rank; ++k) {
      const std::size_t c = rest / os[k];
      rest %= os[k];
      if (xs[k] != 1) xi += c * xst[k];
      if (ys[k] != 1) yi += c * yst[k];
    }
    const float a = x.data[xi], b = y.data[yi];
    float v = 0;
    switch (op) {
      case Binary::kAdd: v = a + b; break;
      case Binary::kMul: v = a * b; break;
      case Binary::kDiv: v = a / b; break;
      // std::max(a, b) answers a when b is not a number, so without the test the result would
      // depend on operand order.
      case Binary::kMax: v = std::isnan(a) || std::isnan(b) ? NAN : std::max(a, b); break;
    }
    out.data[i] = to_half(v);
  }
  return out;
}

Tensor unary(Unary op, const Tensor& x) {
  Tensor out = make(DType::kFp16, x.shape);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Whatever is not kTanh is computed as abs, so a new Unary value needs its own branch here.
    out.data[i] = to_half(op == Unary::kTanh ? std::tanh(x.data[i]) : std::fabs(x.data[i]));
  }
  return out;
}

Tensor reduce_max(const Tensor& x, std::vector<std::int64_t> axes, bool keep_dims) {
  Tensor t = x;
  // Largest axis first, because erasing a dimension shifts only those after it. Reducing {1, 2, 3,
  // 4} over axes 1 and 3 without keep_dims gives {1, 2, 3} and then {1, 3}. The axes must be
  // distinct and not negative.
  std::sort(axes.rbegin(), axes.rend());
  for (std::int64_t a : axes) {
    const auto axis = static_cast<std::size_t>(a);
    Shape shape = t.shape;
    shape[axis] = 1;
    Tensor out = make(t.type, shape);
    const std::vector<std::size_t> st = strides_of(t.shape);
    const auto n = static_cast<std::size_t>(t.shape[axis]);
    // Views the data as outer x n x inner. For {2, 3, 4} and axis 1 that is 2 x 3 x 4, and element
    // (1, 2, 3) sits at (1 * 3 + 2) * 4 + 3 = 23.
    const std::size_t inner = st[axis], outer = t.size() / (n * inner);
    for (std::size_t o = 0; o < outer; ++o) {
      for (std::size_t i = 0; i < inner; ++i) {
        float m = -INFINITY;
        for (std::size_t k = 0; k < n; ++k) {
          const float v = t.data[(o * n + k) * inner + i];
          // Testing m as well makes a NaN stick once seen. No to_half is needed, since the maximum
          // is one of the existing elements.
          m = std::isnan(v) || std::isnan(m) ? NAN : std::max(m, v);
        }
        out.data[o * inner + i] = m;
      }
    }
    if (!keep_dims) out.shape.erase(out.shape.begin() + a);
    t = std::move(out);
  }
  return t;
}

// Keeps the elements in their row-major order and changes only the shape, so the new shape must
// have the same element count.
Tensor reshape(const Tensor& x, const Shape& shape) {
  Tensor out = x;
  out.shape = shape;
  return out;
}

Tensor slice_by_size(const Tensor& x, const Shape& begin, const Shape& size) {
  Tensor out = make(x.type, size);
  const std::vector<std::size_t> xs = strides_of(x.shape), os = strides_of(size);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::size_t xi = 0, rest = i;
    for (std::size_t k = 0; k < size.size(); ++k) {
      // Each output coordinate is moved by `begin` and weighted with x's strides. Taking size {2,
      // 3} at {1, 2} from {4, 5}, i = 4 is (1, 1) and reads (1 + 1) * 5 + (1 + 2) = 13.
      xi += (rest / os[k] + static_cast<std::size_t>(begin[k])) * xs[k];
      rest %= os[k];
    }
    out.data[i] = x.data[xi];
  }
  return out;
}

// Copies whole runs, not single elements. Joining {2, 1, 3} and {2, 2, 3} on axis 1 gives {2, 3,
// 3} with runs of 3 and 6; the second value's run for o = 1 lands at 1 * 9 + 3 = 12. `values` must
// not be empty, and its shapes may differ only on the axis.
Tensor concat(const std::vector<const Tensor*>& values, std::int64_t axis) {
  const auto a = static_cast<std::size_t>(axis);
  Shape shape = values.front()->shape;
  shape[a] = 0;
  for (const Tensor* v : values) shape[a] += v->shape[a];
  Tensor out = make(values.front()->type, shape);
  const std::vector<std::size_t> st = strides_of(shape);
  const std::size_t outer = out.size() / (static_cast<std::size_t>(shape[a]) * st[a]);
  std::size_t at = 0;  // elements of the axis written so far, times the inner stride
  for (const Tensor* v : values) {
    const std::size_t block = static_cast<std::size_t>(v->shape[a]) * st[a];
    for (std::size_t o = 0; o < outer; ++o) {
      std::copy_n(v->data.data() + o * block, block, out.data.data() + o * shape[a] * st[a] + at);
    }
    at += block;
  }
  return out;
}

namespace {

// The element offset of (i, j) of a buffer type's last two dimensions, after
// checking that its strides describe surface `s`.
void check_layout(const BufferType& t, const Surface& s, const std::string& what) {
  const std::uint32_t elem = t.type == DType::kInt8 ? 1 : 2;
  // Strides count elements, not bytes: 64 bytes per row of halves and height 4 give r = 32 and n =
  // 128, so the type must say [128, 128, 32, 1].
  const std::int64_t r = s.bytes_per_row() / elem;
  const std::int64_t n = r * s.height();
  if (s.bytes_per_element() != elem || s.bytes_per_row() % elem != 0) {
    fail(what + ": its element type does not match its surface");
  }
  if (t.strides != Shape{n, n, r, 1} || t.interleave != Shape{1, 1, 1, 1}) {
    fail(what + ": strides " + shape_text(t.strides) + " are not its surface's [" + std::to_string(n) + ", " +
         std::to_string(n) + ", " + std::to_string(r) + ", 1]");
  }
  // Only the last two dimensions may exceed 1, and they may be smaller than the surface, in which
  // case the rest of it is left alone.
  if (t.shape[0] != 1 || t.shape[1] != 1 || t.shape[2] > s.height() || t.shape[3] > s.width()) {
    fail(what + ": shape " + shape_text(t.shape) + " does not fit its surface");
  }
}

}  // namespace

Tensor read_buffer(const BufferType& t, const Surface& s, const std::string& what) {
  check_layout(t, s, what);
  Tensor out = make(t.type, t.shape);
  const auto rows = static_cast<std::size_t>(t.shape[2]), cols = static_cast<std::size_t>(t.shape[3]);
  const auto* base = static_cast<const std::uint8_t*>(s.base_address());
  for (std::size_t i = 0; i < rows; ++i) {
    // Rows start bytes_per_row apart, which can be more than the columns fill; the tensor is
    // packed, so the padding is dropped.
    const std::uint8_t* row = base + i * s.bytes_per_row();
    for (std::size_t j = 0; j < cols; ++j) {
      if (t.type == DType::kInt8) {
        // The signed cast matters: byte 0xFF is -1, not 255.
        out.data[i * cols + j] = static_cast<float>(static_cast<std::int8_t>(row[j]));
      } else {
        std::uint16_t h;
        // memcpy reads the two bytes without an aligned or typed pointer into the surface.
        std::memcpy(&h, row + 2 * j, 2);
        out.data[i * cols + j] = half_to_float(h);
      }
    }
  }
  return out;
}

void write_buffer(const BufferType& t, const Tensor& x, Surface& s, const std::string& what) {
  check_layout(t, s, what);
  const auto rows = static_cast<std::size_t>(t.shape[2]), cols = static_cast<std::size_t>(t.shape[3]);
  auto* base = static_cast<std::uint8_t*>(s.base_address());
  for (std::size_t i = 0; i < rows; ++i) {
    std::uint8_t* row = base + i * s.bytes_per_row();
    for (std::size_t j = 0; j < cols; ++j) {
      const float v = x.data[i * cols + j];
      if (t.type == DType::kInt8) {
        // Expects a whole number from -128 to 127, as quantize produces; the cast would cut off a
        // fraction, and a value outside the range has no defined result.
        row[j] = static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
      } else {
        const std::uint16_t h = half_from_float(v);
        std::memcpy(row + 2 * j, &h, 2);
      }
    }
  }
}

namespace {

Tensor blob(const Statement& s, const std::vector<std::uint8_t>& weights) {
  const Value& val = *s.arg("val");
  const auto at = static_cast<std::size_t>(val.integer);
  std::uint64_t offset = 0;
  // Reads eight bytes, lowest first, whatever the host's byte order: 00 01 followed by zeros is
  // 256. The result counts from the start of `weights`, not from `at`.
  for (int k = 0; k < 8; ++k) offset |= std::uint64_t{weights[at + 16 + k]} << (8 * k);
  Tensor out = make(DType::kFp16, val.shape);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint16_t h;
    std::memcpy(&h, weights.data() + offset + 2 * i, 2);
    out.data[i] = half_to_float(h);
  }
  return out;
}

}  // namespace

// Runs the body once, top to bottom, keeping each result in `env` under its statement's name.
// Surfaces bind by position: inputs[k] belongs to f.params[k] and outputs[k] to f.outputs[k].
// Failures are thrown, and outputs written before one stay written.
void run(const Function& f, const std::vector<std::uint8_t>& weights,
         const std::vector<std::shared_ptr<Surface>>& inputs,
         const std::vector<std::shared_ptr<Surface>>& outputs) {
  if (inputs.size() != f.params.size() || outputs.size() != f.outputs.size()) {
    fail(f.name + ": " + std::to_string(inputs.size()) + " inputs and " + std::to_string(outputs.size()) +
         " outputs bound for " + std::to_string(f.params.size()) + " and " + std::to_string(f.outputs.size()));
  }
  std::map<std::string, const Surface*> bound;
  for (std::size_t k = 0; k < inputs.size(); ++k) bound[f.params[k].name] = inputs[k].get();
  std::map<std::string, Tensor> env;
  // at() throws when the name has no value yet, so a statement can only use results of earlier
  // ones.
  auto get = [&](const Statement& s, const std::string& key) -> const Tensor& { return env.at(s.arg(key)->text); };
  // Returns a copy, unlike get, because a literal operand has no entry in env to refer to.
  auto operand = [&](const Statement& s, const std::string& key) -> Tensor {
    const Value& v = *s.arg(key);
    return v.kind == Value::kFp16 ? Tensor::scalar(v.number) : env.at(v.text);
  };
  for (const Statement& s : f.body) {
    const std::string& op = s.op;
    Tensor t;
    if (op == "tensor_buffer_to_tensor") {
      const std::string& in = s.arg("input")->text;
      for (const Param& p : f.params) {
        if (p.name == in) t = read_buffer(p.type, *bound.at(in), "input " + in);
      }
    } else if (op == "tensor_to_tensor_buffer") {
      t = get(s, "input");
      for (std::size_t k = 0; k < f.outputs.size(); ++k) {
        // The surface is filled as soon as the conversion runs. A name that is not among the
        // function's outputs writes nothing.
        if (f.outputs[k] == s.name) write_buffer(s.buffer_type, t, *outputs[k], "output " + s.name);
      }
    } else if (op == "dequantize") {
      t = dequantize(get(s, "input"), s.arg("scale")->number);
    } else if (op == "quantize") {
      t = quantize(get(s, "input"), s.arg("scale")->number);
    } else if (op == "matmul") {
      t = matmul(get(s, "x"), get(s, "y"));
    } else if (op == "conv") {
      t = conv1x1(get(s, "x"), get(s, "weight"), s.arg("groups")->integer);
    } else if (op == "add" || op == "mul" || op == "real_div" || op == "maximum") {
      const Binary b = op == "add" ? Binary::kAdd : op == "mul" ? Binary::kMul : op == "real_div" ? Binary::kDiv : Binary::kMax;
      t = binary(b, operand(s, "x"), operand(s, "y"));
    } else if (op == "tanh" || op == "abs") {
      t = unary(op == "tanh" ? Unary::kTanh : Unary::kAbs, get(s, "x"));
    } else if (op == "reduce_max") {
      t = reduce_max(get(s, "x"), s.arg("axes")->list, s.arg("keep_dims")->flag);
    } else if (op == "reshape") {
      t = reshape(get(s, "x"), s.arg("shape")->list);
    } else if (op == "slice_by_size") {
      t = slice_by_size(get(s, "x"), s.arg("begin")->list, s.arg("size")->list);
    } else if (op == "concat") {
      std::vector<const Tensor*> values;
      // The pointers stay valid because env gains no entry until concat has returned.
      for (const std::string& n : s.arg("values")->names) values.push_back(&env.at(n));
      t = concat(values, s.arg("axis")->integer);
    } else if (op == "const") {
      t = blob(s, weights);
    } else {
      fail("unknown operation " + op);  // check() refuses it first
    }
    // The declared type replaces the one the operation set, without converting the data;
    // slice_by_size, concat and reduce_max pass it on to their results.
    t.type = s.type;
    env[s.name] = std::move(t);
  }
}

}  // namespace kelvo::platform::ane::soft
