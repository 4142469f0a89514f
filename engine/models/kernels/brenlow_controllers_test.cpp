// brenlow_controllers_test.cpp: the Brenlow 2 message-state and controller
// kernels against float64 references through the harness (every part count
// gives the same bits), and the refusals of their grids and strides.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/models/kernels/brenlow_fixtures.h"
#include "engine/models/kernels/kernel_harness.h"

// Drives the five kernel entry points below from short integer shapes. A launch builder turns a
// shape into bindings, a constant block and a thread grid. The matching reference reads the sizes
// back out of that launch and replaces its output bindings with results computed in float64, and a
// table of cases hands both to the harness. The refusal test starts from the same launches, alters
// one constant or trims one buffer, and expects an error. Builders, references and kernels must
// agree on binding indices and on the word order of the block, so a change to either has to reach
// all three.
extern "C" int kelvo_k_br_msg_states(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_ctrl_in(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_ctrl_down(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_ctrl_out(const kelvo_kernel_call* call);
extern "C" int kelvo_k_br_ctrl_norm(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::bits_of;
using testing::bytes_of;
using testing::KernelCase;
using testing::Launch;
using testing::Shape;
using testing::uniform;
using testing::values_of;
using Bytes = std::vector<std::uint8_t>;
using u32 = std::uint32_t;

// Goes into the constant blocks as raw bits and into rms_of as a number, so kernel and reference
// add the same epsilon.
constexpr float kEps = 1e-6f;

// x / sqrt(mean(x^2) + eps) over n values, in float64.
std::vector<double> rms_of(const float* x, std::size_t n) {
  double squares = 0;
  // The braces widen one factor before the multiply, so the product is formed in float64 and not
  // rounded to float first.
  for (std::size_t i = 0; i < n; ++i) squares += double{x[i]} * x[i];
  // Epsilon sits inside the root, so a row of zeros is scaled by a finite 1 / sqrt(1e-6) = 1000
  // and stays zero.
  const double s = 1 / std::sqrt(squares / static_cast<double>(n) + kEps);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * s;
  return y;
}

// --- br_msg_states: shape {rows, H, in stride, out stride, states (grid y)} --------------

Launch msg_launch(const Shape& s) {
  const std::size_t rows = s[0], H = s[1], in_stride = s[2], out_stride = s[3];
  auto second = uniform(rows * in_stride, -1, 1, 21);
  for (std::size_t i = 0; i < H; ++i) second[i] *= 1e4f;  // norms are per row
  Launch l;
  // Outputs start as 0xee bytes, which lets padding that was never written be told from results.
  // The output has two slots a row even when the grid asks for one state.
  l.bindings = {bytes_of(uniform(rows * in_stride, -3, 3, 20)), bytes_of(second), Bytes(rows * 2 * out_stride * 4, 0xee),
                bytes_of(std::vector<u32>{static_cast<u32>(H), static_cast<u32>(in_stride),
                                          static_cast<u32>(out_stride), bits_of(kEps), 0, 0, 0})};
  l.outputs = {false, false, true, false};
  // The grid is given in threads: rows * 256 over a group of 256 makes one group a row, which is
  // the count the kernel reads as its rows.
  l.threads[0] = rows * 256, l.group_size[0] = 256;
  l.threads[1] = s[4];
  return l;
}

// Starts from the launch's own output bytes and overwrites only the H values of each state it
// computes, so stride padding and the slot of an absent second state keep their fill. With H 32,
// out stride 48 and one state, row 1 lands at (2 * 1 + 0) * 48 = 96 and floats 128 to 191 stay
// untouched.
void msg_reference(Launch& l) {
  const auto k = values_of<u32>(l.bindings[3]);
  const std::size_t H = k[0], in_stride = k[1], out_stride = k[2], rows = l.threads[0] / 256;
  auto out = values_of<float>(l.bindings[2]);
  for (std::size_t j = 0; j < std::min<std::size_t>(2, l.threads[1]); ++j) {
    const auto in = values_of<float>(l.bindings[j]);
    for (std::size_t r = 0; r < rows; ++r) {
      const auto y = rms_of(in.data() + r * in_stride, H);
      for (std::size_t i = 0; i < H; ++i) out[(2 * r + j) * out_stride + i] = static_cast<float>(y[i]);
    }
  }
  l.bindings[2] = bytes_of(out);
}

// --- the controllers ----------------------------------------------------------------
// Shape {kernel (0 in, 1 down, 2 out, 3 norm), rows, H, G, first, count, separate
// input slices, out row stride}. Every buffer a kernel reads is random, so each
// stage is checked on its own. Slice strides are those of a pass of rows + 1
// rows; a single output slice has stride 0.

struct Ctrl {
  // The initialiser in ctrl_of is positional, so the order of these fields must be kept.
  std::size_t kernel, rows, H, G, first, count, in_row, in_slice, out_row, out_slice;
};

// The input row stride is always H; only the output row stride comes from the shape. With 3 rows,
// H 64 and separate inputs, in_slice is (3 + 1) * 64 = 256, which leaves one unused row between
// slices. An in_slice of 0 makes every controller read the same rows.
Ctrl ctrl_of(const Shape& s) {
  Ctrl c{s[0], s[1], s[2], s[3], s[4], s[5], s[2], 0, s[7], 0};
  if (s[6] != 0) c.in_slice = (c.rows + 1) * c.in_row;
  if (c.count > 1) c.out_slice = (c.rows + 1) * c.out_row;
  return c;
}

// The controllers' buffers, bound at each kernel's indices (the weight
// matrices only for the kernel and controllers that read them: they are
// the large part).
struct CtrlBuffers {
  Bytes input, states, queries, messages, inputs, ctrl_states, outputs, output, block;
  Bytes down[4], forget[4], gain[4], norm[4];
};

CtrlBuffers buffers_of(const Ctrl& c) {
  const std::size_t H = c.H, G = c.G, rows = c.rows;
  CtrlBuffers b;
  // Ends at the last float read and not at a full slice: 3 controllers, slices of 256 and 3 rows
  // of 64 need 2 * 256 + 2 * 64 + 64 = 704 floats.
  b.input = bytes_of(uniform((c.count - 1) * c.in_slice + (rows - 1) * c.in_row + H, -4, 4, 30));
  std::vector<float> states(rows * 2 * H);
  for (std::size_t r = 0; r < 2 * rows; ++r) {  // normalised, as br_msg_states leaves them
    const auto raw = uniform(H, -1, 1, static_cast<u32>(31 + r));
    const auto y = rms_of(raw.data(), H);
    for (std::size_t i = 0; i < H; ++i) states[r * H + i] = static_cast<float>(y[i]);
  }
  b.states = bytes_of(states);
  b.queries = bytes_of(uniform(4 * H, -0.3f, 0.3f, 32));
  b.messages = bytes_of(uniform(rows * 4 * H, -1, 1, 33));
  b.inputs = bytes_of(uniform(rows * 8 * H, -1, 1, 34));
  b.ctrl_states = bytes_of(uniform(rows * 4 * G, -1, 1, 35));
  b.outputs = bytes_of(uniform(rows * 4 * H, -5, 5, 36));
  b.output = Bytes(((c.count - 1) * c.out_slice + (rows - 1) * c.out_row + H) * 4, 0xee);
  // Each controller's weights get their own seed, so using a neighbour's matrix changes the
  // result. Norms are filled before the skip and exist for all four; the other weights stay empty
  // for controllers outside first .. first + count - 1.
  for (u32 ctl = 0; ctl < 4; ++ctl) {
    b.norm[ctl] = bytes_of(uniform(H, 0.5f, 1.5f, 52 + ctl));
    if (ctl < c.first || ctl >= c.first + c.count) continue;
    if (c.kernel == 1) b.down[ctl] = bytes_of(uniform(G * 2 * H, -0.05f, 0.05f, 40 + ctl));
    if (c.kernel == 2) b.forget[ctl] = bytes_of(uniform(H * G, -0.4f, 0.4f, 44 + ctl));
    if (c.kernel == 2) b.gain[ctl] = bytes_of(uniform(H * G, -0.4f, 0.4f, 48 + ctl));
  }
  // Word order is that of the kernels' ctrl_of: H, first, input row and slice strides, epsilon
  // bits, output row and slice strides, G. The refusal test patches words by these positions.
  b.block = bytes_of(std::vector<u32>{static_cast<u32>(H), static_cast<u32>(c.first), static_cast<u32>(c.in_row),
                                      static_cast<u32>(c.in_slice), bits_of(kEps), static_cast<u32>(c.out_row),
                                      static_cast<u32>(c.out_slice), static_cast<u32>(G)});
  return b;
}

Launch ctrl_launch(const Shape& s) {
  const Ctrl c = ctrl_of(s);
  CtrlBuffers b = buffers_of(c);
  Launch l;
  switch (c.kernel) {
    case 0:
      // The random messages and inputs lend only their sizes here, since this kernel writes both
      // buffers.
      l.bindings = {b.input, b.states, b.queries, Bytes(b.messages.size(), 0xee), Bytes(b.inputs.size(), 0xee), b.block};
      l.outputs = {false, false, false, true, true, false};
      l.threads[0] = c.rows * 256, l.threads[1] = c.count;
      break;
    case 1:
      l.bindings = {b.down[0], b.down[1], b.down[2], b.down[3], b.inputs, Bytes(b.ctrl_states.size(), 0xee), b.block};
      l.outputs = {false, false, false, false, false, true, false};
      // Rows and controllers move to axes 1 and 2 for this kernel and for br_ctrl_out. Axis 0
      // carries the width, which the kernel takes from the block instead.
      l.threads[0] = c.G / 8 * 256, l.threads[1] = c.rows, l.threads[2] = c.count;
      break;
    default:
      // The out and norm kernels share one table of 18 bindings with the block at 16. Binding 15
      // is what the first writes and the second reads, so its contents and output flag depend on
      // the kernel.
      l.bindings = {b.forget[0], b.forget[1], b.forget[2], b.forget[3], b.gain[0],  b.gain[1],
                    b.gain[2],   b.gain[3],   b.norm[0],   b.norm[1],   b.norm[2],  b.norm[3],
                    b.input,     b.messages,  b.ctrl_states, b.outputs, b.block,    b.output};
      l.outputs.assign(18, false);
      if (c.kernel == 2) {
        l.bindings[15] = Bytes(b.outputs.size(), 0xee);
        l.outputs[15] = true;
        // Rounds H up to whole groups of 256: 64 gives 256 threads, 2304 gives 2304, or nine
        // groups.
        l.threads[0] = (c.H + 255) / 256 * 256, l.threads[1] = c.rows, l.threads[2] = c.count;
      } else {
        l.outputs[17] = true;
        l.threads[0] = c.rows * 256, l.threads[1] = c.count;
      }
  }
  l.group_size[0] = 256;
  return l;
}

double dot(const float* a, const float* b, std::size_t n) {
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += double{a[i]} * b[i];
  return sum;
}

// The launch does not say which kernel it is for, so the caller passes the number; it selects the
// block's binding and the axes that hold rows and count. Messages, inputs, states and outputs keep
// four controller slots a row whatever the count, indexed by ctl, while input and output slices
// are indexed by z. For controller 3 alone, z is 0 and row 1 sits at slot 1 * 4 + 3 = 7; slots 0
// to 2 of each row keep their fill.
void ctrl_reference(Launch& l, std::size_t kernel) {
  const auto k = values_of<u32>(l.bindings[kernel == 0 ? 5 : kernel == 1 ? 6 : 16]);
  const std::size_t H = k[0], first = k[1], in_row = k[2], in_slice = k[3], out_row = k[5], out_slice = k[6],
                    G = k[7];
  const std::size_t rows = kernel == 0 || kernel == 3 ? l.threads[0] / 256 : l.threads[1];
  const std::size_t count = kernel == 0 || kernel == 3 ? l.threads[1] : l.threads[2];
  const auto f = [&](unsigned i) { return values_of<float>(l.bindings[i]); };
  if (kernel == 0) {
    const auto in = f(0), states = f(1), queries = f(2);
    auto messages = f(3), inputs = f(4);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t z = 0; z < count; ++z) {
        const std::size_t ctl = first + z;
        const float* m[2] = {states.data() + r * 2 * H, states.data() + r * 2 * H + H};
        const double l0 = dot(queries.data() + ctl * H, m[0], H), l1 = dot(queries.data() + ctl * H, m[1], H);
        // The two-way softmax in one exponential, equal to the kernel's form that subtracts the
        // larger logit first. Logits 0 and ln 3 give 1 / (1 + 3) = 0.25 for the first state and
        // 0.75 for the second.
        const double a0 = 1 / (1 + std::exp(l1 - l0));
        const auto x = rms_of(in.data() + z * in_slice + r * in_row, H);
        for (std::size_t i = 0; i < H; ++i) {
          const double msg = a0 * m[0][i] + (1 - a0) * m[1][i];
          messages[(r * 4 + ctl) * H + i] = static_cast<float>(msg);
          inputs[(r * 4 + ctl) * 2 * H + i] = static_cast<float>(x[i]);
          // The message fills the second half of the 2 * H wide controller input, after the
          // normalised input, which is the layout the down matrices are multiplied against.
          inputs[(r * 4 + ctl) * 2 * H + H + i] = static_cast<float>(msg);
        }
      }
    }
    l.bindings[3] = bytes_of(messages);
    l.bindings[4] = bytes_of(inputs);
  } else if (kernel == 1) {
    const auto inputs = f(4);
    auto states = f(5);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t z = 0; z < count; ++z) {
        const std::size_t ctl = first + z;
        const auto down = f(static_cast<unsigned>(ctl));
        for (std::size_t g = 0; g < G; ++g) {
          states[(r * 4 + ctl) * G + g] =
              static_cast<float>(dot(down.data() + g * 2 * H, inputs.data() + (r * 4 + ctl) * 2 * H, 2 * H));
        }
      }
    }
    l.bindings[5] = bytes_of(states);
  } else if (kernel == 2) {
    const auto in = f(12), messages = f(13), states = f(14);
    auto outputs = f(15);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t z = 0; z < count; ++z) {
        const std::size_t ctl = first + z, at = (r * 4 + ctl) * H;
        const auto forget = f(static_cast<unsigned>(ctl)), gain = f(static_cast<unsigned>(4 + ctl));
        const float* s = states.data() + (r * 4 + ctl) * G;
        for (std::size_t i = 0; i < H; ++i) {
          const double fg = dot(forget.data() + i * G, s, G), gn = dot(gain.data() + i * G, s, G);
          // The forget value goes through a sigmoid and scales the input, while the gain value
          // multiplies the message as it is. Values of 0 and 0 would give half the input and no
          // message.
          outputs[at + i] =
              static_cast<float>(in[z * in_slice + r * in_row + i] / (1 + std::exp(-fg)) + gn * messages[at + i]);
        }
      }
    }
    l.bindings[15] = bytes_of(outputs);
  } else {
    const auto outputs = f(15);
    auto out = f(17);
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t z = 0; z < count; ++z) {
        const std::size_t ctl = first + z;
        const auto norm = f(static_cast<unsigned>(8 + ctl));
        const auto y = rms_of(outputs.data() + (r * 4 + ctl) * H, H);
        for (std::size_t i = 0; i < H; ++i) out[z * out_slice + r * out_row + i] = static_cast<float>(y[i] * norm[i]);
      }
    }
    l.bindings[17] = bytes_of(out);
  }
}

// A global layer's attention read (three input slices), a local one's (one input
// slice read three times, a strided output), the FFN read (controller 3 alone),
// and one row of the model's widths.
std::vector<Shape> ctrl_shapes(std::uint64_t kernel) {
  return {{kernel, 3, 64, 16, 0, 3, 1, 64},
          {kernel, 2, 32, 8, 0, 3, 0, 40},
          {kernel, 4, 48, 8, 3, 1, 0, 48},
          {kernel, 1, 2304, 64, 0, 3, 1, 2304}};
}

TEST(BrenlowControllers, MatchTheirFloat64References) {
  // The kernel number appears twice in each controller case, in its shapes and in its reference
  // lambda, and the two must match or the reference reads the wrong bindings.
  const KernelCase cases[] = {
      // Both states, strided rows, and a grid of the first state only.
      {"br_msg_states", kelvo_k_br_msg_states, {{3, 64, 64, 64, 2}, {2, 2304, 2304, 2304, 2}, {4, 32, 40, 48, 1}},
       msg_launch, msg_reference, 2e-5},
      {"br_ctrl_in", kelvo_k_br_ctrl_in, ctrl_shapes(0), ctrl_launch, [](Launch& l) { ctrl_reference(l, 0); }, 2e-5},
      {"br_ctrl_down", kelvo_k_br_ctrl_down, ctrl_shapes(1), ctrl_launch, [](Launch& l) { ctrl_reference(l, 1); },
       2e-5},
      {"br_ctrl_out", kelvo_k_br_ctrl_out, ctrl_shapes(2), ctrl_launch, [](Launch& l) { ctrl_reference(l, 2); }, 2e-5},
      {"br_ctrl_norm", kelvo_k_br_ctrl_norm, ctrl_shapes(3), ctrl_launch, [](Launch& l) { ctrl_reference(l, 3); },
       2e-5},
  };
  for (const KernelCase& c : cases) testing::check_kernel(c);
}

TEST(BrenlowControllers, RefuseControllersPastTheFourAndNarrowStrides) {
  // Each fault is a valid shape with one word of its constant block replaced. Word 1 is the first
  // controller, 2 the input row stride and 5 the output row stride. Setting first to 2 with a
  // count of 3 reaches 5, past the four. The br_ctrl_down fault is refused although that kernel
  // writes no output slice, because the shared block reader checks both strides.
  const struct {
    const char* what;
    kelvo_kernel_fn kernel;
    Shape shape;
    unsigned word;
    u32 value;
    std::string message;
  } faults[] = {
      {"controllers 2 .. 4", kelvo_k_br_ctrl_in, {0, 2, 32, 8, 0, 3, 1, 32}, 1, 2,
       "br_ctrl_in: controllers 2 + 3 past the four"},
      {"controller 4", kelvo_k_br_ctrl_norm, {3, 2, 32, 8, 3, 1, 0, 32}, 1, 4,
       "br_ctrl_norm: controllers 4 + 1 past the four"},
      {"an input row stride below the width", kelvo_k_br_ctrl_out, {2, 2, 32, 8, 0, 3, 1, 32}, 2, 31,
       "br_ctrl_out: a stride below its width"},
      {"an output row stride below the width", kelvo_k_br_ctrl_down, {1, 2, 32, 8, 0, 3, 1, 32}, 5, 16,
       "br_ctrl_down: a stride below its width"},
  };
  for (const auto& f : faults) {
    Launch l = ctrl_launch(f.shape);
    // Patching happens after the launch is built, so buffers and grid still fit the valid shape
    // and only the constant is at fault.
    const unsigned block = f.shape[0] == 0 ? 5 : f.shape[0] == 1 ? 6 : 16;
    auto words = values_of<u32>(l.bindings[block]);
    words[f.word] = f.value;
    l.bindings[block] = bytes_of(words);
    std::string error;
    EXPECT_FALSE(testing::run_kernel(f.kernel, l, 1, &error)) << f.what;
    EXPECT_EQ(error, f.message) << f.what;
  }
  Launch msg = msg_launch({3, 64, 64, 64, 2});
  // This shape leaves no slack: (2 * 2 + 1) * 64 + 64 = 384 floats are needed and 3 * 2 * 64 = 384
  // are bound, so dropping one float makes the output too short.
  msg.bindings[2].resize(msg.bindings[2].size() - 4);
  std::string error;
  EXPECT_FALSE(testing::run_kernel(kelvo_k_br_msg_states, msg, 1, &error));
  // Searching backwards from position 0 can match only at the start, so this pins the message's
  // prefix and leaves its remaining wording free.
  EXPECT_EQ(error.rfind("br_msg_states: buffer 2", 0), 0u) << error;
}

}  // namespace
}  // namespace kelvo::kernels
