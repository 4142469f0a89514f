// Loading a multi-token-prediction head onto a Qwen35 model: the group-64
// conversion (against a numpy version), both forms' records, buffers and
// counters, the depth and slot choices, the column rules, and the refusals
// that keep the installed drafter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "engine/models/logits_testing.h"
#include "engine/models/mtp_quantize.h"
#include "engine/models/qwen35_test_model.h"
#include "engine/models/testing/drafter_folder.h"
#include "engine/models/testing/mtp_folder.h"

namespace kelvo {
namespace {

using testing::load_test_model;
using testing::message_of;
using testing::TestModel;
using testing::TestQwen35;
using u64 = std::uint64_t;
using i64 = std::int64_t;

// The Qwen3.5 test model (hidden 512, 4 layers, 2 heads and 1 kv head of
// 256, vocabulary 320, drawn codes); `experts` 2 of 512 with a shared expert
// of 512 when set.
fixtures::ModelSpec qwen35_target(bool experts = false, bool offset = false) {
  fixtures::ModelSpec s;
  s.draw_codes = true;
  // With the flag set, a loaded model reports a norm_offset of 1, otherwise 0; the expected norm
  // values further down depend on it.
  s.offset_norms = offset;
  if (experts) s.experts = 2;
  return s;
}

// Two layers (DeltaNet then attention), 2 streams of 512, 2 experts, no
// n-gram layer.
fixtures::ModelSpec qwen4_target(bool offset = false) {
  fixtures::ModelSpec s = testing::two_layer_spec(true);
  s.offset_norms = offset;
  return s;
}

// The capacities given here decide the sizes the tests expect: tokens sets the length of the
// drafter's key and value rows (256 x 16 x 4 bytes a slot for one kv head), and rows sets
// draft_features and, above 64, the other row buffers. They are therefore allocated before any
// drafter is loaded.
std::unique_ptr<TestModel> target(const fixtures::ModelSpec& shape, int slots = 2, int tokens = 16, int rows = 8) {
  auto m = load_test_model(shape);
  m->q->allocate(slots, tokens, rows);
  return m;
}

// An absent buffer counts as 0 bytes, so a length check on it fails with a readable number instead
// of dereferencing null.
u64 len(const metal::GBuf& b) { return b.buf ? b.buf->length() : 0; }

// A target of `shape` (3 slots, 16 tokens, 8 pass rows) with a drawn head of
// its form loaded through load_drafter for 2 drafter slots, and the
// counters from before the load.
struct Loaded {
  std::unique_ptr<TestModel> m;
  // Kept beside the model because the tests reopen the written tensors from here to work out what
  // the loaded buffers should hold.
  fixtures::TempDir dir;
  u64 weights0 = 0, state0 = 0;
  // Refers to whatever drafter is installed at the time of the call. The dereference needs no
  // check because load_head throws before handing out a Loaded without a prediction head.
  const Qwen35::Drafter& d() const { return *m->q->drafter; }
};
// The counters are read after the target's own buffers exist and before load_drafter, so a later
// difference covers the head alone. A budget of 0 puts no limit on the 2 slots asked for. Failure
// is thrown rather than asserted, since gtest's ASSERT macros need a function returning void.
std::unique_ptr<Loaded> load_head(const fixtures::ModelSpec& shape) {
  auto l = std::make_unique<Loaded>();
  l->m = target(shape, 3, 16, 8);
  fixtures::write_mtp_folder(l->dir.path(), shape, {});
  l->weights0 = l->m->q->weight_bytes();
  l->state0 = l->m->q->state_bytes();
  if (!l->m->q->load_drafter(l->dir.path(), 2, 0) || !l->m->q->drafter_is_mtp()) {
    throw std::runtime_error("no prediction head loaded");
  }
  return l;
}

// The text for an absent buffer differs from an empty label, which several buffers are expected to
// carry, so a comparison with "" also proves that the buffer exists.
std::string label(const metal::GBuf& b) { return b.buf ? b.buf->label() : "(no buffer)"; }

// Copies count elements out of the buffer, starting at element first, not byte first. Nothing is
// bounds-checked: the caller keeps first + count within the buffer's length.
template <typename T>
std::vector<T> contents(const metal::GBuf& b, u64 count, u64 first = 0) {
  const T* p = b.ptr<T>() + first;
  return {p, p + count};
}

// quantize_rows of `rows` rows of a tensor of the written file (from
// element `offset`, rows `ld` apart, columns col0 ..), compared with rows
// first_row .. of the loaded matrix's buffers.
void expect_quantized(const QLinear& q, u64 first_row, const SafeTensors& st, const std::string& name, u64 offset,
                      u64 ld, int col0, int rows, const std::string& what) {
  SCOPED_TRACE(what);
  const int cols = q.in_dim, bits = static_cast<int>(q.bits);
  std::vector<std::uint16_t> copy;
  // The vector is handed over by reference and src may point into it, so it has to stay in scope
  // until the last use of src.
  const std::uint16_t* src = bf16_elements(st, st.get(name), copy) + offset;
  // Sizes of one output row: rw 32-bit words of codes and g groups of 64 columns. For 512 columns
  // at 4 bits that is 512 x 4 / 32 = 64 words and 8 groups.
  const u64 rw = u64(cols) * u64(bits) / 32, g = u64(cols) / 64;
  std::vector<std::uint32_t> codes(u64(rows) * rw);
  std::vector<std::uint16_t> scales(u64(rows) * g), biases(u64(rows) * g);
  quantize_rows(src, ld, col0, cols, bits, codes.data(), scales.data(), biases.data(), 0, rows);
  // Rows in the loaded buffers are contiguous, so first_row scales by the row size of each buffer.
  // For a stack of 512 x 512 experts at 4 bits, expert 1 starts at row 512: word 32768 of the
  // codes and entry 4096 of the scales and biases. The comparison is bit for bit, with no
  // tolerance.
  EXPECT_EQ(contents<std::uint32_t>(q.weight, codes.size(), first_row * rw), codes);
  EXPECT_EQ(contents<std::uint16_t>(q.scales, scales.size(), first_row * g), scales);
  EXPECT_EQ(contents<std::uint16_t>(q.biases, biases.size(), first_row * g), biases);
}

// A norm weight as loaded: each stored w as bf16((w + 1) - offset), or as stored.
void expect_norm(const metal::GBuf& b, const SafeTensors& st, const std::string& name, bool shift, float offset) {
  SCOPED_TRACE(name);
  const TensorRef& t = st.get(name);
  std::vector<std::uint16_t> copy;
  const std::uint16_t* src = bf16_elements(st, t, copy);
  const u64 n = t.nbytes / 2;
  // Checked first because the read below takes n elements whatever the buffer holds. A failed
  // ASSERT leaves this helper only; the calling test goes on.
  ASSERT_EQ(len(b), n * 2);
  std::vector<std::uint16_t> want(n);
  // The order of the arithmetic matters for an exact match: 1 is added first and the offset taken
  // away after, so with offset 1 a tiny w loses the bits that do not fit beside 1. A stored 0.25
  // becomes 1.25 with offset 0 and stays 0.25 with offset 1.
  for (u64 k = 0; k < n; ++k) want[k] = shift ? bf16_nearest((bf16_widen(src[k]) + 1.0f) - offset) : src[k];
  EXPECT_EQ(contents<std::uint16_t>(b, n), want);
}

// codes + 4 bytes per group, per matrix.
u64 matrix_bytes(const QLinear& q) {
  // A matrix that is not a stack may have an experts count of 0 and still counts once.
  const u64 n = u64(std::max(q.experts, 1)), r = u64(q.out_dim), c = u64(q.in_dim);
  // The 4 bytes are one 16-bit scale and one 16-bit bias. A 512 x 512 matrix at 4 bits takes
  // 131072 bytes of codes and 512 x 8 x 4 = 16384 of groups, 147456 together. At 16 bits the
  // values are stored directly, so there are no groups to add.
  return q.bits == 16 ? n * r * c * 2 : n * (r * c * q.bits / 8 + r * (c / 64) * 4);
}

// --- quantize_rows ------------------------------------------------------------------

// Rows of 256 BF16 values whose groups exercise the rounding rules; the
// rest drawn over a wide range.
std::vector<std::uint16_t> tricky_rows(int rows, int ld) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<std::uint16_t> v(static_cast<std::size_t>(rows) * ld);
  fixtures::Rng rng(5);
  // Everything is filled first and the crafted groups are written over it, so row 1's last group
  // and all later rows keep drawn values. The fixed seed gives the same rows on each run.
  for (auto& h : v) h = fixtures::bf16_from_float(rng.uniform(-3.0f, 3.0f));
  // Overwrites group g of row r with f(0) .. f(63). In the last crafted group the values run from
  // 0 to 255, so at 8 bits the step is 255 / 255 = 1 and each j + 0.5 lies exactly between two
  // codes, which shows how ties are rounded.
  auto set = [&](int r, int g, const std::function<float(int)>& f) {
    for (int j = 0; j < 64; ++j) v[std::size_t(r) * ld + std::size_t(g) * 64 + j] = fixtures::bf16_from_float(f(j));
  };
  set(0, 0, [](int) { return 0.3f; });                                      // all equal
  set(0, 1, [](int j) { return j == 0 ? -1.0f : j == 1 ? 1.0f : 0.0f; });   // the -1 .. +1 group
  set(0, 2, [&](int j) { return j % 5 == 0 ? nan : j * 0.25f; });           // NaNs among values
  set(0, 3, [&](int) { return nan; });                                      // all NaN
  set(1, 0, [&](int j) { return j == 7 ? inf : j * 0.5f; });                // an infinity
  set(1, 1, [&](int) { return -inf; });                                     // all -inf
  set(1, 2, [](int j) { return j == 0 ? 0.0f : j == 1 ? 255.0f : static_cast<float>(j) + 0.5f; });  // halves
  return v;
}

// Quantises the same rows here and in the Python script and compares the whole output, then checks
// a few codes, scales and biases worked out by hand. The second half matters because a mistake
// made in both versions would pass the first.
TEST(MtpQuantize, MatchesTheNumpyVersionBitForBit) {
  // An assertion rather than a skip: a build without the interpreter fails here and cannot pass
  // with the comparison left out.
  ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
  constexpr int kRows = 5, kLd = 256;
  const std::vector<std::uint16_t> src = tricky_rows(kRows, kLd);
  fixtures::TempDir dir;
  {
    // The inner scope closes the stream, so the bytes are on disk before the script opens the
    // file.
    std::ofstream out(dir.file("in.bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(src.data()), static_cast<std::streamsize>(src.size() * 2));
  }
  struct Case {
    int bits, col0, cols;
  };
  // The last two cases convert a slice of each row: the output is as narrow as the slice while
  // source rows stay 256 elements apart. Columns 64 + 128 cover groups 1 and 2, and 128 + 64 cover
  // group 2, so the NaN and tie groups are reached from a shifted start too.
  for (const Case& c : {Case{4, 0, 256}, Case{8, 0, 256}, Case{4, 64, 128}, Case{8, 128, 64}}) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, columns " + std::to_string(c.col0) + " + " + std::to_string(c.cols));
    const u64 rw = u64(c.cols) * c.bits / 32, g = u64(c.cols) / 64;
    // Filled with a non-zero pattern so that a word the conversion skips shows up as a difference;
    // a zero could pass for eight codes of 0.
    std::vector<std::uint32_t> codes(kRows * rw, 0xDEADBEEFu);
    std::vector<std::uint16_t> scales(kRows * g), biases(kRows * g);
    // Two row ranges, as two workers would write them.
    quantize_rows(src.data(), kLd, c.col0, c.cols, c.bits, codes.data(), scales.data(), biases.data(), 0, 2);
    // Both calls get the same output pointers, so the function has to place rows by their absolute
    // index: row 2 lands at word 2 x rw, not at the start.
    quantize_rows(src.data(), kLd, c.col0, c.cols, c.bits, codes.data(), scales.data(), biases.data(), 2, kRows);
    // The script takes its arguments by position: input, output, rows, row distance, first column,
    // columns, bits. Keep this order in step with the script.
    const std::string command = std::string(KELVO_PYTHON_NUMPY) + " " KELVO_SOURCE_DIR
                                "/testdata/quantize_rows_reference.py " + dir.file("in.bin") + " " +
                                dir.file("out.bin") + " " + std::to_string(kRows) + " " + std::to_string(kLd) + " " +
                                std::to_string(c.col0) + " " + std::to_string(c.cols) + " " + std::to_string(c.bits);
    // Each case writes to the same out.bin, so the test stops on a failed run instead of comparing
    // with the previous case's result.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(dir.file("out.bin"), std::ios::binary);
    const std::vector<char> ref((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The reference file is laid out as all codes, then all scales, then all biases. Scales and
    // biases have 2 bytes per group each, hence scales.size() * 4 for the pair. Comparing whole
    // vectors also catches a file of the wrong length.
    std::vector<char> got(codes.size() * 4 + scales.size() * 4);
    std::memcpy(got.data(), codes.data(), codes.size() * 4);
    std::memcpy(got.data() + codes.size() * 4, scales.data(), scales.size() * 2);
    std::memcpy(got.data() + codes.size() * 4 + scales.size() * 2, biases.data(), biases.size() * 2);
    EXPECT_EQ(got, ref);
  }

  // The rules themselves on the crafted groups of row 0, whole rows at 4 bits.
  std::vector<std::uint32_t> codes(kRows * 32);
  // Four groups per row of 256 columns, and 256 x 4 / 32 = 32 code words per row above.
  std::vector<std::uint16_t> scales(kRows * 4), biases(kRows * 4);
  quantize_rows(src.data(), kLd, 0, 256, 4, codes.data(), scales.data(), biases.data(), 0, kRows);
  // Reads the code of column j in group g of row 0. A group of 64 codes at 4 bits fills 8 words,
  // with the first column in the lowest bits: g = 1, j = 9 is word 8 + 1 = 9, shifted right by 4.
  const auto code = [&](int g, int j) { return (codes[std::size_t(g) * 8 + j / 8] >> (4 * (j % 8))) & 15u; };
  EXPECT_EQ(scales[0], fixtures::bf16_from_float(1e-8f));  // all equal: the least scale
  // The bias is the group's least value, so with all values equal it carries the whole value and
  // the codes below are 0.
  EXPECT_EQ(biases[0], fixtures::bf16_from_float(0.3f));
  for (int j = 0; j < 64; ++j) EXPECT_EQ(code(0, j), 0u);
  // Bf16 values near 2 / 15 = 0.13333 are 1 / 1024 apart; 0.13333 x 1024 = 136.53 rounds to 137,
  // and 137 / 1024 = 0.1337890625.
  EXPECT_EQ(fixtures::bf16_to_float(scales[1]), 0.1337890625f);  // 2 / 15 in bf16
  EXPECT_EQ(fixtures::bf16_to_float(biases[1]), -1.0f);
  EXPECT_EQ(code(1, 0), 0u);
  // The code is computed with the rounded scale: 2 / 0.1337890625 = 14.95, which rounds to 15.
  EXPECT_EQ(code(1, 1), 15u);
  EXPECT_EQ(code(1, 2), 7u);  // 1 / 0.1337890625 = 7.47
  EXPECT_EQ(scales[3], fixtures::bf16_from_float(1e-8f));  // all NaN: nothing to measure
  for (int j = 0; j < 64; ++j) EXPECT_EQ(code(3, j), 0u);
  // Nothing is written for an empty range or fewer than 64 columns.
  std::vector<std::uint32_t> untouched(32, 7u);
  quantize_rows(src.data(), kLd, 0, 256, 4, untouched.data(), scales.data(), biases.data(), 3, 3);
  // 32 columns are less than one group, so there is no scale or bias to form and the call returns
  // without touching its outputs.
  quantize_rows(src.data(), kLd, 0, 32, 4, untouched.data(), scales.data(), biases.data(), 0, 1);
  EXPECT_EQ(untouched, std::vector<std::uint32_t>(32, 7u));
}

// Both forms' column rules, on single matrices of a small file.
TEST(MtpQuantize, ColumnRulesOfBothForms) {
  fixtures::TempDir dir;
  std::vector<fixtures::TensorPlan> plans;
  // The widths are chosen around the group size: 768 is 12 groups and 1024 is 16, while 1000 is
  // not a whole number of groups.
  for (auto [name, cols] : {std::pair{"w768", 768}, {"w1024", 1024}, {"w1000", 1000}}) {
    plans.push_back(fixtures::uniform_tensor(name, "BF16", {64, cols}, -1.0f, 1.0f, 3));
  }
  plans.push_back(fixtures::uniform_tensor("w3d", "BF16", {1, 64, 512}, -1.0f, 1.0f, 3));
  plans.push_back(fixtures::uniform_tensor("f32", "F32", {64, 512}, -1.0f, 1.0f, 3));
  fixtures::write_safetensors(dir.file("m.safetensors"), plans);
  SafeTensors st;
  st.open(dir.path());
  metal::MetalCtx ctx(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create({}));

  struct Qwen35Case {
    const char* name;
    int bits;
    // A cols of -1 gives no explicit count, and the comparison below takes the width from the
    // loaded matrix. An explicit slice has to end within the tensor: on 768 columns, 256 + 512 =
    // 768 just fits and 512 + 512 = 1024 does not.
    i64 col0, cols;
    std::string message;  // empty: loads
  } qwen35[] = {
      {"w768", 8, 0, -1, ""},
      {"w768", 4, 0, -1, "Unsupported MTP matrix w768"},
      {"w768", 4, 256, 512, ""},
      {"w768", 4, 512, 512, "Unsupported MTP matrix w768"},  // past the tensor's columns
      {"w1024", 4, 0, -1, ""},
      {"w3d", 4, 0, -1, "Unsupported MTP matrix w3d"},
      {"f32", 4, 0, -1, "MTP tensor is not bf16: f32"},
      {"absent", 4, 0, -1, "The MTP file has no tensor absent"},
  };
  for (const Qwen35Case& c : qwen35) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.bits) + " bits from " + std::to_string(c.col0));
    u64 counted = 0;
    if (!c.message.empty()) {
      // The refusals are told apart by exact text, so changing a message in the loader means
      // changing it here as well.
      EXPECT_EQ(message_of([&] { quantize_mtp_matrix(ctx, st, c.name, c.bits, c.col0, c.cols, counted); }), c.message);
      // A refused matrix must leave the byte counter as it was, or the model's totals would
      // include weights that do not exist.
      EXPECT_EQ(counted, 0u);
      continue;
    }
    const QLinear q = quantize_mtp_matrix(ctx, st, c.name, c.bits, c.col0, c.cols, counted);
    EXPECT_EQ(q.bits, static_cast<std::uint32_t>(c.bits));
    // In this form a 768-column matrix loads at 8 bits but is refused at 4, where the Qwen4 cases
    // below accept the width and mark the matrix generic.
    EXPECT_FALSE(q.generic);
    EXPECT_EQ(label(q.weight), "mtp weights");
    EXPECT_EQ(counted, matrix_bytes(q));
    // The distance between source rows is the tensor's full width even when a slice is loaded: for
    // w768 from column 256 it is 768, while in_dim is 512.
    const u64 width = static_cast<u64>(st.get(c.name).shape[1]);
    expect_quantized(q, 0, st, c.name, 0, width, static_cast<int>(c.col0), 64, "bytes");
  }

  struct Qwen4Case {
    const char* name;
    // The width the model calls for, which is compared with the tensor as well as checked for
    // groups. Asking for 512 of w1024 is refused as another model's shape, whereas w1000 matches
    // its request and is refused for the width itself.
    i64 cols;
    bool generic;
    std::string message;
  } qwen4[] = {
      {"w768", 768, true, ""},
      {"w1024", 1024, false, ""},
      {"w1000", 1000, false, "Unsupported MTP matrix shape"},
      {"w1024", 512, false, "The MTP layer was made for another model shape (w1024)."},
  };
  for (const Qwen4Case& c : qwen4) {
    SCOPED_TRACE(std::string(c.name) + " as " + std::to_string(c.cols) + " columns");
    u64 counted = 0;
    if (!c.message.empty()) {
      EXPECT_EQ(message_of([&] { quantize_mtp4_matrix(ctx, st, c.name, 64, c.cols, counted); }), c.message);
      continue;
    }
    const QLinear q = quantize_mtp4_matrix(ctx, st, c.name, 64, c.cols, counted);
    // The flag is what tells a width such as 768 apart from 1024; the converted bytes follow the
    // same layout in both cases.
    EXPECT_EQ(q.generic, c.generic);
    EXPECT_EQ(q.in_dim, c.cols);
    EXPECT_EQ(counted, matrix_bytes(q));
    expect_quantized(q, 0, st, c.name, 0, u64(c.cols), 0, 64, "bytes");
  }
}

// --- The Qwen3.5 form ----------------------------------------------------------------

// Every quantised matrix of a Qwen3.5-form head with its source tensor.
std::vector<std::pair<std::string, const QLinear*>> qwen35_matrices(const Qwen35::Drafter& d) {
  // The returned pointers lead into the drafter's own layer, so the list is good only while that
  // drafter stays installed.
  const Qwen35::Layer& l = d.mtp_layer;
  const std::string M = "mtp.layers.0.";
  std::vector<std::pair<std::string, const QLinear*>> out = {
      {M + "self_attn.q_proj.weight", &l.q_proj}, {M + "self_attn.k_proj.weight", &l.k_proj},
      {M + "self_attn.v_proj.weight", &l.v_proj}, {M + "self_attn.o_proj.weight", &l.o_proj}};
  // The same three layer fields serve both kinds of model: they hold the plain MLP of a dense
  // layer, or the shared expert when a router is present. Only the tensor names differ.
  const std::string dense = l.router.present() ? M + "mlp.shared_expert." : M + "mlp.";
  out.push_back({dense + "gate_proj.weight", &l.gate_proj});
  out.push_back({dense + "up_proj.weight", &l.up_proj});
  out.push_back({dense + "down_proj.weight", &l.down_proj});
  if (l.router.present()) {
    out.push_back({M + "mlp.gate.weight", &l.router});
    out.push_back({M + "mlp.shared_expert_gate.weight", &l.shared_expert_gate});
  }
  // The two fc halves and the stacked experts are left out because they do not map one tensor to
  // one matrix; the caller compares those itself and adds their bytes.
  return out;
}

// Runs each combination of dense or expert layers with norm offset 0 or 1. Each matrix is rebuilt
// from the written file and compared, and its bytes are added to a running sum that must in the
// end equal the growth of the model's weight counter.
TEST(MtpLoad, Qwen35FormBuildsTheRecordBuffersAndCounters) {
  for (const bool experts : {false, true}) {
    for (const bool offset : {false, true}) {
      SCOPED_TRACE(std::string(experts ? "experts" : "dense") + (offset ? ", norm offset 1" : ", norm offset 0"));
      const auto loaded = load_head(qwen35_target(experts, offset));
      const auto& m = loaded->m;
      const fixtures::TempDir& dir = loaded->dir;
      const u64 weights0 = loaded->weights0, state0 = loaded->state0;
      const Qwen35::Drafter& d = loaded->d();
      EXPECT_FALSE(d.qwen4_form);
      // No draft_tokens is requested, so this is the form's default. The block is one longer than
      // the depth, here and in the other form.
      EXPECT_EQ(d.depth, 3);
      EXPECT_EQ(m->q->draft_block(), 4);
      EXPECT_EQ(m->q->draft_slots(), 2);
      EXPECT_EQ(m->q->draft_vocab(), 320);
      // The last of the target's four layers, counted from 0.
      EXPECT_EQ(d.target_layers, (std::vector<std::int32_t>{3}));
      // The head shares the target's output matrix rather than holding a copy, which is why its
      // bytes do not appear in the sum below.
      EXPECT_EQ(d.head.weight.buf, m->q->head.weight.buf);
      EXPECT_EQ(d.head.out_dim, 320);
      // One flag per drafter slot, all clear after a load: no slot has a pending hidden row yet.
      EXPECT_EQ(d.pending_valid, std::vector<bool>(2, false));
      EXPECT_EQ(d.last_requests, 0);
      EXPECT_EQ(d.last_depth, 0);
      EXPECT_FALSE(d.mtp_layer.linear);
      EXPECT_EQ(m->q->norm_offset, offset ? 1.0f : 0.0f);

      SafeTensors st;
      st.open(dir.path());
      EXPECT_EQ(d.fc_embedding.in_dim, 512);
      EXPECT_EQ(d.fc_hidden.in_dim, 512);
      // One tensor of 512 x 1024 is split by columns into two matrices. Columns 0 .. 511 apply to
      // the embedding and 512 .. 1023 to the hidden state, so both reads step 1024 elements from
      // row to row.
      expect_quantized(d.fc_embedding, 0, st, "mtp.fc.weight", 0, 1024, 0, 512, "fc_embedding");
      expect_quantized(d.fc_hidden, 0, st, "mtp.fc.weight", 0, 1024, 512, 512, "fc_hidden");
      u64 weights = matrix_bytes(d.fc_embedding) + matrix_bytes(d.fc_hidden);
      for (const auto& [name, q] : qwen35_matrices(d)) {
        EXPECT_FALSE(q->generic) << name;
        EXPECT_EQ(label(q->weight), "mtp weights") << name;
        // The router and the shared-expert gate are held at 8 bits, the others at 4. The dot in
        // the search text matters: "gate.weight" is not found in "gate_proj.weight".
        EXPECT_EQ(q->bits, name.find("gate.weight") != std::string::npos ||
                                   name.find("shared_expert_gate") != std::string::npos
                               ? 8u
                               : 4u)
            << name;
        expect_quantized(*q, 0, st, name, 0, u64(q->in_dim), 0, q->out_dim, name);
        weights += matrix_bytes(*q);
      }
      const Qwen35::Layer& l = d.mtp_layer;
      if (experts) {
        // The file has a separate tensor for each expert, while the loaded matrix stacks them: row
        // r of expert e sits at e x out_dim + r, so expert 1 begins at row 512.
        const std::string E = "mtp.layers.0.mlp.experts.";
        for (auto [part, q] : {std::pair{"gate_proj", &l.expert_gate_proj}, {"up_proj", &l.expert_up_proj},
                               {"down_proj", &l.expert_down_proj}}) {
          EXPECT_EQ(q->experts, 2);
          EXPECT_EQ(label(q->weight), "mtp experts");
          for (int e = 0; e < 2; ++e) {
            const std::string name = E + std::to_string(e) + "." + part + ".weight";
            expect_quantized(*q, u64(e) * u64(q->out_dim), st, name, 0, u64(q->in_dim), 0, q->out_dim, name);
          }
          weights += matrix_bytes(*q);
        }
      }
      for (auto [name, b] : {std::pair{"mtp.pre_fc_norm_embedding.weight", &d.pre_fc_norm_embedding},
                             {"mtp.pre_fc_norm_hidden.weight", &d.pre_fc_norm_hidden},
                             {"mtp.norm.weight", &d.final_norm},
                             {"mtp.layers.0.input_layernorm.weight", &l.input_layernorm},
                             {"mtp.layers.0.post_attention_layernorm.weight", &l.post_attention_layernorm},
                             {"mtp.layers.0.self_attn.q_norm.weight", &l.q_norm},
                             {"mtp.layers.0.self_attn.k_norm.weight", &l.k_norm}}) {
        expect_norm(*b, st, name, true, m->q->norm_offset);
        EXPECT_EQ(label(*b), "");
      }
      // The norms add nothing to the weight counter in this form.
      EXPECT_EQ(m->q->weight_bytes() - weights0, weights);
      // The record carries its own share of the counter, which the replacement test uses to check
      // that just the newest drafter is counted.
      EXPECT_EQ(d.weight_bytes, weights);
      // Per slot 1 kv head x 256 x 16 tokens x 4 bytes.
      const u64 B = 256 * 16 * 4;
      // B = 16384 bytes covers keys and values of one slot together. Two slots therefore need 2 x
      // B in all, B in each of mtp_k and mtp_v. The other buffers below are not part of the state
      // counter.
      EXPECT_EQ(m->q->state_bytes() - state0, 2 * B);
      // Expected label and size of each buffer. Those with a row per drafted position are made for
      // 64 rows although the target was allocated with 8, because 64 is the least. The logits hold
      // 64 floats for each of 320 tokens, and draft_features keeps the target's 8 rows.
      struct Buffer {
        const metal::GBuf* b;
        const char* label;
        u64 bytes;
      } buffers[] = {
          {&d.mtp_k, "mtp k", B}, {&d.mtp_v, "mtp v", B},
          {&d.pending_hidden, "mtp pending hidden", 2 * 512 * 4},
          {&d.mtp_tokens, "mtp tokens", 64 * 16 + 1024}, {&d.mtp_slots, "mtp slots", 64 * 16 + 1024},
          {&d.mtp_positions, "mtp positions", 64 * 16 + 1024}, {&d.mtp_maps, "mtp maps", 64 * 16 + 1024},
          {&d.mtp_hidden, "mtp hidden", 64 * 512 * 4}, {&d.mtp_embedding, "mtp embedding", 64 * 512 * 4},
          {&d.logits, "mtp logits", 320 * 256}, {&d.tokens, "", 256}, {&d.row_ids, "", 256},
          {&d.stats, "", 1024}, {&d.cands, "", 65536},
          {&m->q->draft_features, "draft features", 8 * 512 * 4},
      };
      for (const Buffer& b : buffers) {
        EXPECT_EQ(label(*b.b), b.label);
        EXPECT_EQ(len(*b.b), b.bytes) << b.label;
      }
      // row_ids is filled at load with 0 .. 63, and its 256 bytes are exactly those 64 integers.
      for (int r = 0; r < 64; ++r) EXPECT_EQ(d.row_ids.ptr<std::int32_t>()[r], r);
    }
  }
}

// --- The Qwen4 form ------------------------------------------------------------------

TEST(MtpLoad, Qwen4FormBuildsTheRecordBuffersAndCounters) {
  for (const bool offset : {false, true}) {
    SCOPED_TRACE(offset ? "norm offset 1" : "norm offset 0");
    const auto loaded = load_head(qwen4_target(offset));
    const auto& m = loaded->m;
    const fixtures::TempDir& dir = loaded->dir;
    const u64 weights0 = loaded->weights0, state0 = loaded->state0;
    const Qwen35::Drafter& d = loaded->d();
    EXPECT_EQ(m->q->norm_offset, offset ? 1.0f : 0.0f);
    EXPECT_TRUE(d.qwen4_form);
    // Two streams of 512 side by side. The hidden-state rows in this form have this width.
    EXPECT_EQ(d.hc_width, 1024);
    // In contrast to the Qwen3.5 form, no target layer is listed.
    EXPECT_TRUE(d.target_layers.empty());
    EXPECT_EQ(d.depth, 2);
    EXPECT_EQ(m->q->draft_block(), 3);
    // This form has no final norm; the ungated mixer checked below is its own addition. Code
    // handling both forms must therefore test the buffer before reading it.
    EXPECT_FALSE(d.final_norm.buf);

    SafeTensors st;
    st.open(dir.path());
    const std::string M = "mtp.layers.0.", X = M + "mlp.experts.";
    const Qwen35::Layer& l = d.mtp_layer;
    u64 weights = 0;
    struct Matrix {
      std::string name;
      const QLinear* q;
      bool generic;
    } matrices[] = {
        {"mtp.fc_embedding.weight", &d.fc_embedding, false}, {"mtp.fc_hidden.weight", &d.fc_hidden, false},
        {M + "self_attn.q_proj.weight", &l.q_proj, false}, {M + "self_attn.k_proj.weight", &l.k_proj, false},
        {M + "self_attn.v_proj.weight", &l.v_proj, false}, {M + "self_attn.o_proj.weight", &l.o_proj, false},
        {M + "mlp.shared_expert_gate.weight", &l.shared_expert_gate, false},
        {M + "mlp.shared_expert.gate_proj.weight", &l.gate_proj, false},
        {M + "mlp.shared_expert.up_proj.weight", &l.up_proj, false},
        {M + "mlp.shared_expert.down_proj.weight", &l.down_proj, false},
    };
    for (const Matrix& x : matrices) {
      // The shared-expert gate is at 4 bits here, unlike the 8 bits it gets in the Qwen3.5 form.
      EXPECT_EQ(x.q->bits, 4u) << x.name;
      EXPECT_EQ(x.q->generic, x.generic) << x.name;
      EXPECT_EQ(label(x.q->weight), "mtp weights") << x.name;
      expect_quantized(*x.q, 0, st, x.name, 0, u64(x.q->in_dim), 0, x.q->out_dim, x.name);
      weights += matrix_bytes(*x.q);
    }
    // Mixers: the gated ones' block_inject rows follow the down rows; the
    // up matrices (64 columns) are generic.
    for (auto [p, mix, gated] : {std::tuple{std::string("mtp.hyper_connection_mixer"), &d.hc_mixer, false},
                                 {M + "attn_hyper_connection", &l.attn_hc, true},
                                 {M + "mlp_hyper_connection", &l.mlp_hc, true}}) {
      SCOPED_TRACE(p);
      EXPECT_EQ(mix->gated, gated);
      // A gated mixer appends 2 rows of block_inject, one for each stream, to the 64 down rows: 64
      // + 2 = 66 in a single matrix. The two source tensors are compared separately, the second
      // from row 64.
      EXPECT_EQ(mix->down.out_dim, gated ? 66 : 64);
      EXPECT_EQ(mix->down.in_dim, 1024);
      EXPECT_FALSE(mix->down.generic);
      EXPECT_TRUE(mix->up.generic);
      expect_quantized(mix->down, 0, st, p + ".input_mix_weight_down.weight", 0, 1024, 0, 64, "down");
      if (gated) expect_quantized(mix->down, 64, st, p + ".block_inject_weight.weight", 0, 1024, 0, 2, "inject");
      expect_quantized(mix->up, 0, st, p + ".input_mix_weight_up.weight", 0, 64, 0, 1024, "up");
      // Mixer norms are kept as stored, without the shift by 1 that the layer's zero-centred norms
      // get.
      expect_norm(mix->norm, st, p + ".hc_norm.weight", false, 0.0f);
      EXPECT_EQ(label(mix->norm), "mtp norm");
      // Norm bytes count toward the weight counter in this form, so they go into the sum here and
      // below.
      weights += matrix_bytes(mix->down) + matrix_bytes(mix->up) + len(mix->norm);
    }
    // Stacked sets from their 3-D layout: expert e's gate rows at e x 2I x H,
    // its up rows I x H after them.
    for (int e = 0; e < 2; ++e) {
      const u64 eu = static_cast<u64>(e);
      // Gate and up rows share one source tensor but load into two stacks. For expert 1 the gate
      // rows start at element 1024 x 512 = 524288 and the up rows 262144 further on, at 786432;
      // each lands at row 512 of its own stack. The down tensor holds 512 rows per expert, so its
      // expert 1 starts at 262144.
      expect_quantized(l.expert_gate_proj, eu * 512, st, X + "gate_up_proj", eu * 1024 * 512, 512, 0, 512, "gate set");
      expect_quantized(l.expert_up_proj, eu * 512, st, X + "gate_up_proj", eu * 1024 * 512 + 512 * 512, 512, 0, 512,
                       "up set");
      expect_quantized(l.expert_down_proj, eu * 512, st, X + "down_proj", eu * 512 * 512, 512, 0, 512, "down set");
    }
    for (const QLinear* q : {&l.expert_gate_proj, &l.expert_up_proj, &l.expert_down_proj}) {
      EXPECT_EQ(q->experts, 2);
      EXPECT_EQ(label(q->weight), "mtp weights");
      // matrix_bytes multiplies by the expert count, so one addition covers the whole stack.
      weights += matrix_bytes(*q);
    }
    // The router stays BF16.
    EXPECT_EQ(l.router.bits, 16u);
    EXPECT_TRUE(l.router.generic);
    EXPECT_EQ(l.router.in_dim, 512);
    EXPECT_EQ(l.router.out_dim, 2);
    EXPECT_EQ(label(l.router.weight), "mtp router");
    const TensorRef& router = st.get(M + "mlp.gate.weight");
    // Stops the test before memcmp if the lengths differ, as the comparison reads the tensor's
    // full byte count from both sides.
    ASSERT_EQ(len(l.router.weight), router.nbytes);
    EXPECT_EQ(std::memcmp(l.router.weight.ptr(), st.data(router), router.nbytes), 0);
    weights += router.nbytes;
    // Norms: zero-centred, except pre_fc_norm_hidden, read by "rms_wide"
    // without the offset: w + 1 whatever the offset.
    expect_norm(d.pre_fc_norm_embedding, st, "mtp.pre_fc_norm_embedding.weight", true, m->q->norm_offset);
    expect_norm(d.pre_fc_norm_hidden, st, "mtp.pre_fc_norm_hidden.weight", true, 0.0f);
    expect_norm(l.q_norm, st, M + "self_attn.q_norm.weight", true, m->q->norm_offset);
    expect_norm(l.k_norm, st, M + "self_attn.k_norm.weight", true, m->q->norm_offset);
    for (const metal::GBuf* b : {&d.pre_fc_norm_embedding, &d.pre_fc_norm_hidden, &l.q_norm, &l.k_norm}) {
      EXPECT_EQ(label(*b), "mtp norm");
      weights += len(*b);
    }
    EXPECT_EQ(m->q->weight_bytes() - weights0, weights);
    // One attention layer's kv heads (1 x 256) for 16 tokens, both slots.
    EXPECT_EQ(m->q->state_bytes() - state0, 2u * 256 * 16 * 4);
    // Hidden rows carry both streams, 1024 floats, while embeddings stay at the model's 512. The
    // pending buffer has one row per slot, mtp_hidden 64 rows and draft_features the target's 8.
    EXPECT_EQ(len(d.pending_hidden), 2u * 1024 * 4);
    EXPECT_EQ(len(d.mtp_hidden), 64u * 1024 * 4);
    EXPECT_EQ(len(d.mtp_embedding), 64u * 512 * 4);
    EXPECT_EQ(len(m->q->draft_features), 8u * 1024 * 4);
  }
}

// --- Depth, slots, vocabulary, row counts ---------------------------------------------

TEST(MtpLoad, DepthComesFromDraftTokensClampedToOneToSeven) {
  // The forms share the reading and differ in the default: the Qwen4 form
  // runs the cases that keep it (qwen4 0: not run there).
  struct Case {
    const char* what;
    std::string config;  // empty: no config.json
    // A fraction is cut off, so 2.9 gives 2. The integer 4294967301 is 2^32 + 5 and its low 32
    // bits give 5. The clamp comes last: 9 becomes 7, and 0 and -3 become 1. Text that is not a
    // number or not valid JSON leaves the form's default instead of failing the load.
    int qwen35, qwen4;   // depth in each form
  } cases[] = {
      {"no config.json", "", 3, 2},
      {"0", fixtures::draft_tokens_config(0), 1, 0},
      {"-3", fixtures::draft_tokens_config(-3), 1, 0},
      {"9", fixtures::draft_tokens_config(9), 7, 7},
      {"2.9", fixtures::draft_tokens_config(2.9), 2, 0},
      {"5", fixtures::draft_tokens_config(5), 5, 0},
      {"2^32 + 5 keeps its low 32 bits", "{\"draft_tokens\": 4294967301}", 5, 0},
      {"1e30 saturates, then -1", "{\"draft_tokens\": 1e30}", 1, 0},
      {"a string", fixtures::draft_tokens_config("5"), 3, 2},
      {"not JSON", "{\"draft_tokens\": ", 3, 2},
      {"not an object", "[5]", 3, 0},
  };
  for (const bool qwen4 : {false, true}) {
    const fixtures::ModelSpec shape = qwen4 ? qwen4_target() : qwen35_target();
    auto m = target(shape);
    fixtures::TempDir dir;
    fixtures::write_mtp_folder(dir.path(), shape, {});
    for (const Case& c : cases) {
      const int want = qwen4 ? c.qwen4 : c.qwen35;
      // 0 can serve as the skip mark because the clamp keeps every real depth at 1 or more.
      if (want == 0) continue;
      SCOPED_TRACE(std::string(qwen4 ? "Qwen4: " : "Qwen3.5: ") + c.what);
      // Clears the previous case's config, without which the first case would not test an absent
      // file. Removing a file that does not exist is not an error here.
      std::filesystem::remove(dir.file("config.json"));
      // The temporary stream is destroyed at the end of the statement, so the text is written out
      // before load_drafter reads it.
      if (!c.config.empty()) std::ofstream(dir.file("config.json"), std::ios::binary) << c.config;
      // All cases load into the same model, each head replacing the one before, so the depth has
      // to be read afresh on each load.
      ASSERT_TRUE(m->q->load_drafter(dir.path(), 1, 0));
      EXPECT_EQ(m->q->drafter->depth, want);
      EXPECT_EQ(m->q->draft_block(), want + 1);
    }
  }
}

// The slot count is the wanted number, limited by how many slots of B = 16384 bytes the budget
// covers, and at least 1. A budget of 2 x B + 7 = 32775 covers two, so 6 wanted become 2; B - 1
// covers none, yet one slot is still made. A budget of 0 means no limit, and spare budget does not
// raise a smaller wish.
TEST(MtpLoad, DrafterSlotsFollowTheWantedCountAndBudget) {
  const fixtures::ModelSpec shape = qwen35_target();
  auto m = target(shape);
  fixtures::TempDir dir;
  fixtures::write_mtp_folder(dir.path(), shape, {});
  const u64 B = 256 * 16 * 4;  // kv heads x head_dim x tokens x 4
  struct Case {
    int wanted;
    u64 budget;
    int slots;
  } cases[] = {
      {6, 0, 6}, {0, 0, 1}, {-3, 0, 1}, {6, B - 1, 1}, {6, 2 * B + 7, 2}, {2, 5 * B, 2}, {0, 5 * B, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.wanted) + " wanted, budget " + std::to_string(c.budget));
    ASSERT_TRUE(m->q->load_drafter(dir.path(), c.wanted, c.budget));
    const Qwen35::Drafter& d = *m->q->drafter;
    EXPECT_EQ(m->q->draft_slots(), c.slots);
    const u64 S = static_cast<u64>(c.slots);
    // Half of a slot's B bytes are keys and half are values. All the per-slot buffers must follow
    // the chosen count, not the wanted one.
    EXPECT_EQ(len(d.mtp_k), S * B / 2);
    EXPECT_EQ(len(d.mtp_v), S * B / 2);
    EXPECT_EQ(len(d.pending_hidden), S * 512 * 4);
    EXPECT_EQ(d.pending_valid.size(), S);
  }
}

// Two independent limits: the drafted vocabulary stops at 98304 tokens even if the model has more,
// and the row count R is the target's pass rows but at least 64. So 8 and 16 rows give 64, while
// 100 stays 100.
TEST(MtpLoad, VocabularyAndRowCounts) {
  struct Case {
    int vocab, pass_rows;
    int draft_vocab;
    u64 rows;  // R
  } cases[] = {{32000, 16, 32000, 64}, {100000, 8, 98304, 64}, {320, 100, 320, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE("vocabulary " + std::to_string(c.vocab) + ", " + std::to_string(c.pass_rows) + " pass rows");
    fixtures::ModelSpec shape = qwen35_target();
    shape.vocab = c.vocab;
    auto m = target(shape, 1, 16, c.pass_rows);
    fixtures::TempDir dir;
    fixtures::write_mtp_folder(dir.path(), shape, {});
    ASSERT_TRUE(m->q->load_drafter(dir.path(), 1, 0));
    const Qwen35::Drafter& d = *m->q->drafter;
    EXPECT_EQ(m->q->draft_vocab(), c.draft_vocab);
    // The head is the target's output matrix cut to the drafted vocabulary, so 100000 tokens leave
    // 98304 rows in use.
    EXPECT_EQ(d.head.out_dim, c.draft_vocab);
    EXPECT_EQ(len(d.logits), u64(c.draft_vocab) * 256);
    for (const metal::GBuf* b : {&d.mtp_tokens, &d.mtp_slots, &d.mtp_positions, &d.mtp_maps}) {
      // Each row takes 16 bytes and each buffer has 1024 more: 64 rows give 2048 bytes and 100
      // rows give 2624.
      EXPECT_EQ(len(*b), c.rows * 16 + 1024);
    }
    EXPECT_EQ(len(d.mtp_hidden), c.rows * 512 * 4);
    EXPECT_EQ(len(m->q->draft_features), u64(c.pass_rows) * 512 * 4);  // not rounded up
  }
  // 98,304 rows of 64 floats.
  EXPECT_EQ(98304u * 256, 25165824u);
}

// --- The agreeing head ---------------------------------------------------------------

// Column c of row r of a loaded quantised matrix (matrix e of a stack).
float weight_at(const QLinear& q, u64 r, u64 c, u64 e = 0) {
  // Undoes the packing for one value as scale x code + bias. At 4 bits a word holds 8 codes, so
  // column 70 of a 512-wide row is in word 8 of the row, shifted by 4 x 6 = 24 bits, and uses the
  // scale and bias of group 1. It applies to quantised matrices; one kept in BF16 has no groups.
  const u64 row = e * u64(q.out_dim) + r, per_word = 32 / q.bits, groups = u64(q.in_dim) / 64;
  const std::uint32_t word = q.weight.ptr<std::uint32_t>()[row * (u64(q.in_dim) / per_word) + c / per_word];
  const std::uint32_t code = (word >> (q.bits * (c % per_word))) & ((1u << q.bits) - 1);
  return bf16_widen(q.scales.ptr<std::uint16_t>()[row * groups + c / 64]) * static_cast<float>(code) +
         bf16_widen(q.biases.ptr<std::uint16_t>()[row * groups + c / 64]);
}

// Every value of the matrices exactly 0.
bool all_zero(const QLinear& q) {
  // A plain matrix is walked as a stack of one. Exact zeros are possible after quantisation
  // because a group of equal values gets code 0 everywhere and its bias is the value itself.
  for (u64 e = 0; e < u64(std::max(q.experts, 1)); ++e) {
    for (u64 r = 0; r < u64(q.out_dim); ++r) {
      for (u64 c = 0; c < u64(q.in_dim); ++c) {
        if (weight_at(q, r, c, e) != 0.0f) return false;
      }
    }
  }
  return true;
}

// What the agreeing head's construction rests on, as loaded: fc_embedding
// the identity within the 4-bit error, fc_hidden, o_proj and every down
// projection exactly 0 (the layer adds nothing to its input), the head's
// norms acting as 1 whatever the norm offset, and the Qwen4 final mixer
// collapsing equal streams to the normed row (up 0, hc_norm 1).
TEST(MtpLoad, TheAgreeingHeadLoadsAsIdentityInputAndAPassThroughLayer) {
  struct Case {
    const char* what;
    fixtures::ModelSpec shape;
  } cases[] = {{"Qwen3.5 dense", qwen35_target(false, true)},
               {"Qwen3.5 experts", qwen35_target(true)},
               {"Qwen4", qwen4_target(true)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = target(c.shape);
    fixtures::TempDir dir;
    fixtures::MtpSpec head;
    // Asks for the constructed head instead of drawn weights, so that the loaded values can be
    // predicted.
    head.agreeing = true;
    fixtures::write_mtp_folder(dir.path(), c.shape, head);
    ASSERT_TRUE(m->q->load_drafter(dir.path(), 1, 0));
    const Qwen35::Drafter& d = *m->q->drafter;
    const Qwen35::Layer& l = d.mtp_layer;
    double worst = 0;
    for (u64 r = 0; r < 512; ++r) {
      for (u64 k = 0; k < 512; ++k) {
        worst = std::max(worst, std::abs(double(weight_at(d.fc_embedding, r, k)) - (r == k ? 1.0 : 0.0)));
      }
    }
    // The group with the diagonal 1 spans 0 to 1, and its step 1 / 15 is 0.06689453125 in bf16.
    // The 1 gets code 15 and reads back as 1.00342, off by 0.0034; the zeros are exact. The limit
    // of 0.005 leaves a little room above that.
    EXPECT_LT(worst, 0.005);
    // Zero output projections are enough: attention adds its result through o_proj and the MLP
    // through down_proj, so what the matrices before them hold makes no difference.
    for (const QLinear* q : {&d.fc_hidden, &l.o_proj, &l.down_proj}) EXPECT_TRUE(all_zero(*q));
    // A dense layer has no expert stack to look at.
    if (l.expert_down_proj.present()) {
      EXPECT_TRUE(all_zero(l.expert_down_proj));
    }
    // Stored as 1 - norm_offset: the norm kernels add the offset back.
    const std::uint16_t one = bf16_nearest(1.0f - m->q->norm_offset);
    for (const metal::GBuf* b : {&d.pre_fc_norm_embedding, &d.final_norm}) {
      // The Qwen4 form has no final norm.
      if (!b->buf) continue;
      // With norm offset 1 each stored weight is 0, with offset 0 it is 1; either way the kernel
      // works with 1.
      EXPECT_EQ(contents<std::uint16_t>(*b, len(*b) / 2), std::vector<std::uint16_t>(len(*b) / 2, one));
    }
    if (d.qwen4_form) {
      EXPECT_TRUE(all_zero(d.hc_mixer.up));
      const u64 n = len(d.hc_mixer.norm) / 2;
      // The mixer norm is stored as 1 even though this Qwen4 case runs with norm offset 1, since
      // the mixer's norm is used without the offset.
      EXPECT_EQ(contents<std::uint16_t>(d.hc_mixer.norm, n), std::vector<std::uint16_t>(n, bf16_nearest(1.0f)));
    }
  }
}

// --- Replacing and refusing -------------------------------------------------------------

TEST(MtpLoad, AHeadReplacesABlockDrafterAndItsQueuedIngests) {
  const fixtures::ModelSpec shape = qwen35_target();
  auto m = target(shape, 2, 16, 8);
  // Taken before either drafter is loaded, so that bytes of the first one still counted after the
  // swap would show in the differences below.
  const u64 weights0 = m->q->weight_bytes(), state0 = m->q->state_bytes();
  fixtures::TempDir block, head;
  fixtures::write_drafter_folder(block.path(), fixtures::DrafterSpec{});
  ASSERT_TRUE(m->q->load_drafter(block.path(), 2, 0));
  m->q->draft_ingest(1, 0, 4, 0);
  // Makes sure that something is queued; otherwise the queue being empty after the swap would
  // prove nothing.
  ASSERT_EQ(m->q->queued_ingests().size(), 1u);
  fixtures::write_mtp_folder(head.path(), shape, {});
  // One slot: the queued ingest of slot 1 would write past the head's rows.
  ASSERT_TRUE(m->q->load_drafter(head.path(), 1, 0));
  EXPECT_TRUE(m->q->drafter_is_mtp());
  EXPECT_TRUE(m->q->queued_ingests().empty());
  // The growth since the start must equal the new head's own share, which holds only if the block
  // drafter's bytes were taken off again.
  EXPECT_EQ(m->q->weight_bytes() - weights0, m->q->drafter->weight_bytes);
  EXPECT_EQ(m->q->state_bytes() - state0, m->q->drafter->state_bytes);
  // The feature buffer belongs to the model and not to the drafter record, so it has to be made to
  // fit the new head: 8 pass rows of 512 floats.
  EXPECT_EQ(len(m->q->draft_features), 8u * 512 * 4);
}

// Each of three models first gets a good head. Every case then offers a folder altered in a few
// tensors, expects the load to fail with an exact message, and checks that the drafter, the
// counters and the feature buffer are those from before. A loader change that installs or counts
// anything before its last check would fail here.
TEST(MtpLoad, RefusalsLeaveTheInstalledDrafterAndCounters) {
  const std::string M = "mtp.layers.0.";
  const auto shape = [](const std::string& name) {
    return "The MTP layer was made for another model shape (" + name + ").";
  };
  // The values index models, specs and the saved state below, so their order has to match the
  // order of specs.
  enum Target { kDense, kExperts, kQwen4 };
  struct Case {
    const char* what;
    Target on;
    // A change names a tensor and gives it another type, another shape or, with the last flag,
    // removes it; the rest of the folder is written as usual. For the MLP of 448, gate and up keep
    // 512 columns and pass; down_proj then has 448 columns, 7 whole groups, and is still refused
    // at 4 bits, so the message names down_proj.
    std::vector<fixtures::TensorChange> changes;
    std::string message;
  } cases[] = {
      {"no fc", kDense, {{"mtp.fc.weight", "", {}, true}}, "The MTP file has no tensor mtp.fc.weight"},
      {"fc in F16", kDense, {{"mtp.fc.weight", "F16", {}}}, "MTP tensor is not bf16: mtp.fc.weight"},
      {"fc one half", kDense, {{"mtp.fc.weight", "", {512, 512}}}, shape("mtp.fc.weight")},
      {"q_proj without gates", kDense, {{M + "self_attn.q_proj.weight", "", {512, 512}}},
       shape(M + "self_attn.q_proj.weight")},
      {"k_proj", kDense, {{M + "self_attn.k_proj.weight", "", {512, 512}}}, shape(M + "self_attn.k_proj.weight")},
      {"v_proj", kDense, {{M + "self_attn.v_proj.weight", "", {512, 512}}}, shape(M + "self_attn.v_proj.weight")},
      {"o_proj", kDense, {{M + "self_attn.o_proj.weight", "", {512, 1024}}}, shape(M + "self_attn.o_proj.weight")},
      // Checked up front: fc goes before the later tensors.
      {"fc and o_proj", kDense,
       {{M + "self_attn.o_proj.weight", "", {512, 1024}}, {"mtp.fc.weight", "", {512, 512}}},
       shape("mtp.fc.weight")},
      {"a short norm", kDense, {{"mtp.pre_fc_norm_hidden.weight", "", {256}}}, shape("mtp.pre_fc_norm_hidden.weight")},
      {"q_norm of hidden width", kDense, {{M + "self_attn.q_norm.weight", "", {512}}},
       shape(M + "self_attn.q_norm.weight")},
      {"a norm in F32", kDense, {{"mtp.norm.weight", "F32", {}}}, "MTP tensor is not bf16: mtp.norm.weight"},
      {"no k_norm", kDense, {{M + "self_attn.k_norm.weight", "", {}, true}},
       "The MTP file has no tensor " + M + "self_attn.k_norm.weight"},
      {"an MLP wider than the pass buffers", kDense,
       {{M + "mlp.gate_proj.weight", "", {1024, 512}}, {M + "mlp.up_proj.weight", "", {1024, 512}},
        {M + "mlp.down_proj.weight", "", {512, 1024}}},
       shape(M + "mlp.gate_proj.weight")},
      {"down_proj of another width", kDense, {{M + "mlp.down_proj.weight", "", {512, 1024}}},
       shape(M + "mlp.down_proj.weight")},
      {"an MLP of 448", kDense,
       {{M + "mlp.gate_proj.weight", "", {448, 512}}, {M + "mlp.up_proj.weight", "", {448, 512}},
        {M + "mlp.down_proj.weight", "", {512, 448}}},
       "Unsupported MTP matrix " + M + "mlp.down_proj.weight"},
      {"router", kExperts, {{M + "mlp.gate.weight", "", {3, 512}}}, shape(M + "mlp.gate.weight")},
      {"shared-expert gate", kExperts, {{M + "mlp.shared_expert_gate.weight", "", {2, 512}}},
       shape(M + "mlp.shared_expert_gate.weight")},
      {"expert 0 gate", kExperts, {{M + "mlp.experts.0.gate_proj.weight", "", {1024, 512}}},
       shape(M + "mlp.experts.0.gate_proj.weight")},
      {"expert 0 up", kExperts, {{M + "mlp.experts.0.up_proj.weight", "", {1024, 512}}},
       shape(M + "mlp.experts.0.up_proj.weight")},
      {"shared expert wider than the pass buffers", kExperts,
       {{M + "mlp.shared_expert.gate_proj.weight", "", {2048, 512}}},
       shape(M + "mlp.shared_expert.gate_proj.weight")},
      {"expert 1 of another shape", kExperts, {{M + "mlp.experts.1.up_proj.weight", "", {1024, 512}}},
       "The MTP layer's experts differ in shape (" + M + "mlp.experts.1.up_proj.weight)."},
      {"expert 1 in 3-D", kExperts, {{M + "mlp.experts.1.down_proj.weight", "", {1, 512, 512}}},
       "Unsupported MTP matrix " + M + "mlp.experts.1.down_proj.weight"},
      {"no expert 1", kExperts, {{M + "mlp.experts.1.gate_proj.weight", "", {}, true}},
       "The MTP file has no tensor " + M + "mlp.experts.1.gate_proj.weight"},
      {"Qwen4 fc_hidden", kQwen4, {{"mtp.fc_hidden.weight", "", {512, 1024}}}, shape("mtp.fc_hidden.weight")},
      {"Qwen4 pre_fc_norm_hidden of one stream", kQwen4, {{"mtp.pre_fc_norm_hidden.weight", "", {512}}},
       shape("mtp.pre_fc_norm_hidden.weight")},
      {"Qwen4 no block_inject", kQwen4, {{M + "mlp_hyper_connection.block_inject_weight.weight", "", {}, true}},
       "The MTP file has no tensor " + M + "mlp_hyper_connection.block_inject_weight.weight"},
      {"Qwen4 mixer down in F32", kQwen4, {{"mtp.hyper_connection_mixer.input_mix_weight_down.weight", "F32", {}}},
       "MTP tensor is not bf16: mtp.hyper_connection_mixer.input_mix_weight_down.weight"},
      {"Qwen4 gate_up of one half", kQwen4, {{M + "mlp.experts.gate_up_proj", "", {2, 512, 512}}},
       shape(M + "mlp.experts.gate_up_proj")},
      {"Qwen4 router", kQwen4, {{M + "mlp.gate.weight", "", {4, 512}}}, shape(M + "mlp.gate.weight")},
  };
  std::unique_ptr<TestModel> models[3];
  fixtures::ModelSpec specs[3] = {qwen35_target(), qwen35_target(true), qwen4_target()};
  // Borrowed pointers used for comparing identity; the models own the drafters.
  const Qwen35::Drafter* installed[3];
  u64 weights[3], state[3];
  // Holding a reference keeps the original buffer alive, so a newly made buffer cannot have the
  // same address and be taken for it.
  std::shared_ptr<gpu::Buffer> features[3];
  fixtures::TempDir good[3];
  for (int t = 0; t < 3; ++t) {
    models[t] = target(specs[t]);
    fixtures::write_mtp_folder(good[t].path(), specs[t], {});
    ASSERT_TRUE(models[t]->q->load_drafter(good[t].path(), 2, 0));
    installed[t] = models[t]->q->drafter.get();
    weights[t] = models[t]->q->weight_bytes();
    state[t] = models[t]->q->state_bytes();
    features[t] = models[t]->q->draft_features.buf;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The models are shared by the cases and the saved values are not refreshed, so the first case
    // that leaves a trace makes the later ones on that model fail as well. Look at the earliest
    // failure first.
    TestQwen35& q = *models[c.on]->q;
    fixtures::TempDir dir;
    fixtures::MtpSpec head;
    head.changes = c.changes;
    fixtures::write_mtp_folder(dir.path(), specs[c.on], head);
    // The wanted slots and budget match the good load, so the altered tensors are the only reason
    // for a refusal.
    EXPECT_EQ(message_of([&] { q.load_drafter(dir.path(), 2, 0); }), c.message);
    EXPECT_EQ(q.drafter.get(), installed[c.on]);
    EXPECT_EQ(q.weight_bytes(), weights[c.on]);
    EXPECT_EQ(q.state_bytes(), state[c.on]);
    // Compares the buffer itself, not its size: a replacement of equal length would also be a
    // change to the installed drafter's inputs.
    EXPECT_EQ(q.draft_features.buf, features[c.on]);
  }
}

}  // namespace
}  // namespace kelvo
