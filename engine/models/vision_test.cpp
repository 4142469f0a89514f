// vision_test.cpp: the vision tower of tiny written checkpoints: which towers
// load (prefixes, refusals), views and copies, bind's layouts and messages,
// release, the picture kernels and the host preprocessing against numpy
// float64 (testdata/vision_reference.py), and whole encodings (shape, chunked
// attention, both patch layouts, the float64 tower, the dispatch order).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/models/qwen35_test_model.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/models/testing/tensor_writer.h"
#include "engine/models/vision.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using fixtures::ModelSpec;
using fixtures::PatchLayout;
using fixtures::TensorChange;
using testing::TestQwen35;

using Loaded = testing::TestModel;

// Tests go from a ModelSpec to a written checkpoint, a loaded model and, through vision_of, its
// tower, which is null when the model or the tower is absent. Expected numbers come from a Python
// script: a test writes raw arrays and args.json into a temporary folder, runs the script and
// reads float64 results back. Kernel tests skip the model and dispatch single kernels through Rig,
// feeding both sides the same input arrays. Encoding tests run a whole tower and compare its rows
// with the script, with other attention chunk limits, or with the other patch layout.
Qwen35Vision* vision_of(const Loaded& l) { return l.q ? l.q->vision() : nullptr; }

// A two-layer text model (hidden 512) with a depth-2 tower of hidden 64 and
// 4 heads over a 4 x 4 position grid.
ModelSpec tower(const std::string& prefix = "model.visual.", PatchLayout layout = PatchLayout::kFlat) {
  ModelSpec spec;
  spec.layers = 2;
  spec.full_attention_interval = 2;
  spec.draw_codes = true;
  spec.vision.depth = 2;
  spec.vision.prefix = prefix;
  spec.vision.patch_layout = layout;
  return spec;
}

// `largest` caps the size of one device buffer. Just the test of a weight file without a
// whole-file view passes it, with 1 MiB.
std::unique_ptr<Loaded> load(const ModelSpec& spec, std::uint64_t largest = 0) {
  return testing::load_test_model(spec, 2, largest);
}

// A picture of seeded random pixels.
RgbImage picture(int width, int height, std::uint64_t seed = 7) {
  RgbImage img;
  img.width = width;
  img.height = height;
  img.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  // The pixels depend on the size and the seed alone, so two calls with the same arguments give
  // the same picture. The shift keeps the top byte of each 64-bit draw, which always fits a pixel.
  fixtures::Rng rng(seed);
  for (auto& p : img.pixels) p = static_cast<std::uint8_t>(rng.next() >> 56);
  return img;
}

// `width` must be the tower's out_width, since an Encoded carries its row count but not its row
// length. The values are copied out, so the result may outlive the Encoded and its GPU buffer.
std::vector<float> rows_of(const Qwen35Vision::Encoded& e, int width) {
  const float* p = e.features.ptr<float>();
  return std::vector<float>(p, p + static_cast<std::size_t>(e.rows) * width);
}

// --- The numpy reference ------------------------------------------------------

template <typename T>
void write_raw(const fixtures::TempDir& dir, const std::string& name, const std::vector<T>& v) {
  // The file is the bare array in host byte order with no header, so each count, stride and
  // element type the script needs must travel in args.json.
  std::ofstream out(dir.file(name), std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

using Arg = std::pair<const char*, json::Value>;

json::Value args_of(const char* mode, std::initializer_list<Arg> list) {
  json::Value args = json::Value::object();
  args.set("mode", mode);
  for (const Arg& a : list) args.set(a.first, a.second);
  return args;
}

json::Value num(std::uint64_t v) { return json::Value(static_cast<long long>(v)); }

// Runs testdata/vision_reference.py on the files already in `dir` and `args`.
std::vector<double> reference(const fixtures::TempDir& dir, json::Value args) {
  {
    // The inner scope closes and flushes args.json before the script starts. Without it the script
    // could read an empty or partial file.
    std::ofstream out(dir.file("args.json"));
    out << args.dump();
  }
  const std::string command =
      std::string(KELVO_PYTHON_NUMPY) + " " KELVO_SOURCE_DIR "/testdata/vision_reference.py " + dir.path();
  // A non-zero exit status becomes an exception, so a failing script fails the test before out.f64
  // is read.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the reference failed: " + command);
  std::ifstream in(dir.file("out.f64"), std::ios::binary);
  std::vector<double> v;
  double d;
  while (in.read(reinterpret_cast<char*>(&d), sizeof d)) v.push_back(d);
  return v;
}

// The tolerance grows with the largest expected magnitude: with tol 2e-6 and a largest value of 3,
// the allowed error is 2e-6 * 4 = 8e-6 for every element. The added 1 keeps a floor when all
// expected values are near zero. The length comes from `want`, so `got` must point at no fewer
// floats.
void expect_near_all(const float* got, const std::vector<double>& want, double tol, const std::string& what) {
  SCOPED_TRACE(what);
  double most = 0;
  for (double w : want) most = std::max(most, std::fabs(w));
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], tol * (1 + most)) << i;
}

// --- Loading ------------------------------------------------------------------

TEST(Qwen35Vision, TheTowerLoadsUnderEachPrefixAndPatchLayout) {
  struct Case {
    const char* prefix;
    PatchLayout layout;
    bool channels_first;
  };
  // A flat patch weight counts as channels first. Only the channels-last row expects the flag to
  // leave its default of true, so it is the one that proves bind sets it.
  for (const Case& c : {Case{"vision_tower.", PatchLayout::kFlat, true},
                        Case{"model.visual.", PatchLayout::kChannelsLast, false},
                        Case{"visual.", PatchLayout::kChannelsFirst, true},
                        Case{"model.vision_tower.", PatchLayout::kFlat, true}}) {
    SCOPED_TRACE(c.prefix);
    auto l = load(tower(c.prefix, c.layout));
    Qwen35Vision* v = vision_of(*l);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->prefix, c.prefix);
    EXPECT_FALSE(v->bound);  // nothing is bound at load
    EXPECT_EQ(v->weight_bytes, 0u);
    EXPECT_EQ(v->patch_weight.buf, nullptr);
    EXPECT_EQ(v->out_width(), 512);
    // 16-pixel patches merged two by two give 32, the multiple that encode demands of both picture
    // sides.
    EXPECT_EQ(v->patch_size() * v->merge_size(), 32);
    EXPECT_EQ(v->start_token(), fixtures::TinyTokenizer::kSize);
    EXPECT_EQ(v->end_token(), fixtures::TinyTokenizer::kSize + 1);
    EXPECT_EQ(v->pad_token(), fixtures::TinyTokenizer::kSize + 2);
    // The channel order is checked after bind because it is bind that settles it from the weight's
    // shape; before that the member holds just its default.
    v->bind();
    EXPECT_TRUE(v->bound);
    EXPECT_EQ(v->patch_channels_first, c.channels_first);
  }
}

TEST(Qwen35Vision, AnUnusableTowerMeansAModelWithoutVision) {
  auto edit = [](std::function<void(json::Value&)> f) {
    ModelSpec s = tower();
    s.edit_config = std::move(f);
    return s;
  };
  // A TensorChange is the tensor's name, a new dtype ("" keeps it), a new shape ({} keeps it) and
  // whether to leave the tensor out of the file.
  auto change = [](TensorChange c) {
    ModelSpec s = tower();
    s.changes.push_back(std::move(c));
    return s;
  };
  auto vision_key = [&](const char* key, json::Value value) {
    // This function runs later, inside load, after vision_key has returned. It therefore captures
    // key and value by copy; references to the parameters would dangle.
    return edit([=](json::Value& top) {
      // `vc` is a copy of the section, so the change reaches the configuration only through the
      // set that puts it back.
      json::Value vc = top["vision_config"];
      vc.set(key, value);
      top.set("vision_config", vc);
    });
  };
  // 15 lies between 3 x 3 and 4 x 4, so the position grid would have no whole side length.
  ModelSpec not_square = tower();
  not_square.vision.positions = 15;
  const std::string b1 = "model.visual.blocks.1.";
  json::Value one_index = json::Value::array();
  one_index.push(1);
  struct Case {
    const char* name;
    ModelSpec spec;
  };
  // Each row breaks one thing in a tower that otherwise loads. With hidden 64, 3 heads leave a
  // remainder and 32 heads give a head size of 2. The qkv matrix [64, 192] has as many elements as
  // the proper [192, 64], so an element count alone would pass it and the shape itself must be
  // checked. A flat patch needs 2 * 3 * 16 * 16 = 1536 values, not 768.
  const Case cases[] = {
      {"deepstack indexes", vision_key("deepstack_visual_indexes", one_index)},
      {"merge size 3", vision_key("spatial_merge_size", json::Value(3))},
      {"positions not a square", not_square},
      {"out_hidden_size off the text width", vision_key("out_hidden_size", json::Value(256))},
      {"heads not dividing hidden", vision_key("num_heads", json::Value(3))},
      {"head size not a multiple of 4", vision_key("num_heads", json::Value(32))},
      {"four channels", vision_key("in_channels", json::Value(4))},
      {"patch size 0", vision_key("patch_size", json::Value(0))},
      {"no image token", edit([](json::Value& top) { top.set("image_token_id", json::Value(-1)); })},
      {"no picture rotary sections", edit([](json::Value& top) {
         json::Value rope = top["rope_parameters"];
         rope.set("mrope_interleaved", false);
         top.set("rope_parameters", rope);
       })},
      {"a missing block tensor", change({b1 + "mlp.linear_fc2.weight", "", {}, true})},
      {"a missing bias", change({b1 + "attn.qkv.bias", "", {}, true})},
      {"a short bias", change({b1 + "norm2.bias", "", {32}, false})},
      {"an F32 bias", change({"model.visual.merger.linear_fc2.bias", "F32", {}, false})},
      {"a qkv matrix of the wrong shape", change({b1 + "attn.qkv.weight", "", {64, 192}, false})},
      {"a flat patch weight of the wrong width", change({"model.visual.patch_embed.proj.weight", "", {64, 768}, false})},
      {"an F32 position grid", change({"model.visual.pos_embed.weight", "F32", {}, false})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = load(c.spec);
    // vision_of also returns null when there is no model at all, so this line is what shows that
    // the text model still loaded and just the tower was refused.
    ASSERT_TRUE(l->q);
    EXPECT_EQ(vision_of(*l), nullptr);
  }
  // A weight file longer than the device's largest buffer has no whole-file
  // view: the text loads from its runs, without vision.
  auto small = load(tower(), 1 << 20);
  EXPECT_EQ(small->q->file_bufs[0].buf, nullptr);
  EXPECT_EQ(vision_of(*small), nullptr);
  // This is the control: the same checkpoint without the cap does have vision, so the null above
  // comes from the buffer limit and not from the spec.
  EXPECT_NE(vision_of(*load(tower())), nullptr);
}

TEST(Qwen35Vision, AlignedWeightsAreViewsAnUnalignedOneIsCopiedAndReleaseCountsAnew) {
  ModelSpec spec = tower();
  const std::string odd = "model.visual.blocks.0.attn.proj.weight";
  // This shifts one tensor's data to an offset of 2 modulo 4. Views need a multiple of 4, so
  // exactly this tensor has to be copied.
  spec.misaligned = odd;
  auto l = load(spec);
  Qwen35Vision& v = *vision_of(*l);
  v.bind();
  std::uint64_t all = 0;
  for (const auto& [name, t] : l->q->weights().tensors()) {
    // rfind with position 0 is a starts-with test. The sum covers every tower tensor in the file,
    // so its equality with weight_bytes below catches a weight that bind skips or counts twice.
    if (name.rfind("model.visual.", 0) == 0) all += t.nbytes;
  }
  const TensorRef& copied = l->q->weights().get(odd);
  ASSERT_EQ(copied.offset % 4, 2u);
  EXPECT_EQ(v.weight_bytes, all);
  EXPECT_EQ(v.copied_bytes, copied.nbytes);
  const TensorRef& patch = l->q->weights().get("model.visual.patch_embed.proj.weight");
  // A view shares the file's own buffer and differs only by its offset, which must equal the
  // tensor's offset in that file.
  EXPECT_EQ(v.patch_weight.buf, l->q->file_bufs[static_cast<std::size_t>(patch.file)].buf);
  EXPECT_EQ(v.patch_weight.off, patch.offset);
  ASSERT_EQ(v.blocks.size(), 2u);
  // The copy lives in another buffer, so its contents are compared with the file's bytes as well.
  EXPECT_NE(v.blocks[0].proj_weight.buf, l->q->file_bufs[0].buf);
  EXPECT_EQ(std::memcmp(v.blocks[0].proj_weight.ptr(), l->q->weights().data(copied), copied.nbytes), 0);

  v.bind();  // bound already: nothing is counted twice
  EXPECT_EQ(v.weight_bytes, all);
  v.release();
  EXPECT_FALSE(v.bound);
  EXPECT_EQ(v.weight_bytes, 0u);
  EXPECT_EQ(v.copied_bytes, 0u);
  EXPECT_TRUE(v.blocks.empty());
  EXPECT_EQ(v.patch_weight.buf, nullptr);
  EXPECT_EQ(v.merger_fc2_bias.buf, nullptr);
  // Binding again must arrive at the same totals. If release left either counter standing, the
  // second bind would add to it and double the figure.
  v.bind();
  EXPECT_TRUE(v.bound);
  EXPECT_EQ(v.weight_bytes, all);
  EXPECT_EQ(v.copied_bytes, copied.nbytes);
}

TEST(Qwen35Vision, BindRefusesOddPatchWeightsAndLeavesNothingBound) {
  const std::string patch = "model.visual.patch_embed.proj.weight";
  struct Case {
    const char* name;
    std::vector<std::int64_t> shape;
    const char* message;
  };
  // The first shape holds the right 2 * 3 * 16 * 16 = 1536 values per row but in an order bind
  // does not know. The last has a known order but just 3 * 2 * 16 * 8 = 768 values. The two
  // therefore reach different messages.
  const Case cases[] = {
      {"five dimensions of no known order", {64, 2, 3, 16, 16}, "Unsupported vision patch embedding layout."},
      {"four dimensions", {64, 6, 16, 16}, "Unsupported vision patch embedding layout."},
      {"channels first with the wrong pixel count", {64, 3, 2, 16, 8}, "Unsupported vision patch embedding size."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSpec spec = tower();
    spec.changes.push_back({patch, "", c.shape, false});
    auto l = load(spec);
    Qwen35Vision* v = vision_of(*l);
    // The four-dimensional weight is already refused at load, so there is no tower to bind and its
    // message is not compared.
    if (c.shape.size() != 5) {
      EXPECT_EQ(v, nullptr);  // only five dimensions are left to bind
      continue;
    }
    ASSERT_NE(v, nullptr);
    try {
      v->bind();
      ADD_FAILURE() << "bound";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(v->bound);
    EXPECT_EQ(v->weight_bytes, 0u);
    // The picture's size is valid, so the exception comes from bind: encode finds `bound` still
    // clear and tries to bind again.
    EXPECT_THROW(v->encode(picture(32, 32)), std::runtime_error);
  }
  auto l = load(tower());
  Qwen35Vision& v = *vision_of(*l);
  try {
    // The message names the type stored in the file (BF16), not the requested one (F32), and the
    // tensor's full name with its prefix.
    v.tensor("pos_embed.weight", "F32");
    ADD_FAILURE() << "no type error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported vision weight type (BF16) in model.visual.pos_embed.weight");
  }
  try {
    v.tensor("pos_embed.bias", "BF16");
    ADD_FAILURE() << "no lookup error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "The model file has no tensor model.visual.pos_embed.bias");
  }
  // The next allocation is made to fail. The size 3 << 20 is 3 * 1048576 bytes, which the message
  // reports as 3 MB. The failure is spent there, so the zero-byte request at the end succeeds and
  // gets the 16-byte minimum.
  l->ctx->device->fail_allocations(1);
  try {
    v.scratch(3u << 20);
    ADD_FAILURE() << "allocated";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Out of GPU memory for the picture (3 MB).");
  }
  EXPECT_EQ(v.scratch(0).buf->length(), 16u);
}

// --- Kernels against float64 ------------------------------------------------------

struct Rig {
  Rig() {
    gpu::DeviceOptions options;
    options.pool_threads = 3;
    ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
  }
  template <typename T>
  metal::GBuf buffer(const std::vector<T>& v) {
    metal::GBuf b = ctx->alloc(v.size() * sizeof(T));
    std::memcpy(b.ptr(), v.data(), v.size() * sizeof(T));
    return b;
  }
  // One dispatch: buffers by index, constant blocks by index.
  void run(const char* kernel, const std::vector<std::pair<unsigned, metal::GBuf>>& buffers,
           const std::vector<std::pair<unsigned, std::vector<std::uint32_t>>>& constants, gpu::Size grid,
           gpu::Size group, bool by_threads) {
    // The command buffer does not keep its buffers alive. The caller's GBufs must stay valid until
    // the GPU is done, which holds because run waits before it returns.
    auto cb = ctx->queue->command_buffer_with_unretained_references();
    gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    enc->set_compute_pipeline_state(ctx->pipe(kernel));
    for (const auto& [i, b] : buffers) enc->set_buffer(b.buf, b.off, i);
    for (const auto& [i, words] : constants) enc->set_bytes(words.data(), words.size() * 4, i);
    // The meaning of `grid` depends on this flag: a count of single threads for dispatch_threads,
    // but a count of whole threadgroups for dispatch_threadgroups.
    if (by_threads) {
      enc->dispatch_threads(grid, group);
    } else {
      enc->dispatch_threadgroups(grid, group);
    }
    enc->end_encoding();
    cb->commit();
    // The wait turns a failed command buffer into an exception. The test with an out-of-range
    // index relies on that.
    metal::wait_checked(*cb);
  }
  std::unique_ptr<metal::MetalCtx> ctx;
};

std::vector<float> uniform(std::size_t n, float lo, float hi, std::uint64_t seed) {
  fixtures::Rng rng(seed);
  std::vector<float> v(n);
  for (float& x : v) x = rng.uniform(lo, hi);
  return v;
}

// The values are those of `uniform` for the same arguments, rounded to bf16, so a float and a bf16
// array made from one seed differ by rounding alone.
std::vector<std::uint16_t> bf16s(std::size_t n, float lo, float hi, std::uint64_t seed) {
  std::vector<std::uint16_t> v;
  for (float x : uniform(n, lo, hi, seed)) v.push_back(fixtures::bf16_from_float(x));
  return v;
}

// Constant blocks are passed as 32-bit words, so a float goes in by its bit pattern: 1.0f becomes
// 0x3F800000. A plain conversion would pass the integer 1.
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

TEST(VisionKernels, ProductsMatchFloat64WithStridesBatchesBiasActivationAndAccumulation) {
  ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
  struct Case {
    const char* name;
    bool f32;
    std::uint32_t M, N, K, batch, pad, act;
    bool bias, acc;
  };
  // N past one 64-wide tile, K off every vector width, padded strides.
  for (const Case& c : {Case{"bf16 plain", false, 5, 70, 33, 1, 0, 0, false, false},
                        Case{"bf16 batched, bias, accumulate", false, 9, 12, 64, 2, 3, 0, true, true},
                        Case{"bf16 GELU tanh", false, 4, 20, 40, 1, 1, 1, true, false},
                        Case{"bf16 GELU exact", false, 4, 20, 40, 1, 0, 2, true, false},
                        Case{"f32 batched, bias", true, 7, 66, 17, 3, 2, 0, true, false},
                        Case{"f32 accumulate", true, 3, 5, 100, 2, 0, 0, false, true}}) {
    SCOPED_TRACE(c.name);
    // Strides count elements. For the batched bf16 case (M 9, N 12, K 64, pad 3), lda and ldb are
    // 67, ldc is 15, sa is 9 * 67 + 3 = 606, sb is 12 * 67 = 804 and sc is 9 * 15 + 1 = 136. The
    // extra 1 leaves a gap after each output matrix even without padding, so a write past its end
    // shows up. B is stored as N rows of K.
    const std::uint32_t lda = c.K + c.pad, ldb = c.K + c.pad, ldc = c.N + c.pad;
    const std::uint32_t sa = c.M * lda + c.pad, sb = c.N * ldb, sc = c.M * ldc + 1;
    const std::size_t na = std::size_t{c.batch} * sa, nb = std::size_t{c.batch} * sb, nc = std::size_t{c.batch} * sc;
    fixtures::TempDir dir;
    Rig rig;
    const auto A = uniform(na, -1, 1, 1), Bf = uniform(nb, -1, 1, 2), C = uniform(nc, -1, 1, 3),
               bias = uniform(c.N, -0.5f, 0.5f, 4);
    const auto Bh = bf16s(nb, -1, 1, 2), bias_h = bf16s(c.N, -0.5f, 0.5f, 4);
    write_raw(dir, "A.bin", A);
    if (c.f32) {
      write_raw(dir, "B.bin", Bf);
      write_raw(dir, "bias.bin", bias);
    } else {
      write_raw(dir, "B.bin", Bh);
      write_raw(dir, "bias.bin", bias_h);
    }
    // The script needs the starting contents of C: accumulation adds to them, and padding must
    // come back unchanged.
    write_raw(dir, "C.bin", C);
    const json::Value args =
        args_of("gemm", {{"M", num(c.M)}, {"N", num(c.N)}, {"K", num(c.K)}, {"batch", num(c.batch)},
                         {"lda", num(lda)}, {"ldb", num(ldb)}, {"ldc", num(ldc)}, {"sa", num(sa)}, {"sb", num(sb)},
                         {"sc", num(sc)}, {"act", num(c.act)}, {"acc", c.acc}, {"bias", c.bias}, {"f32", c.f32}});
    const std::vector<double> want = reference(dir, args);
    metal::GBuf a = rig.buffer(A), b = c.f32 ? rig.buffer(Bf) : rig.buffer(Bh), out = rig.buffer(C),
                bb = c.f32 ? rig.buffer(bias) : rig.buffer(bias_h);
    // Slot 2 always gets a buffer; without a bias, B fills it and the flag word is 0. The grid
    // counts tiles of 64 columns by 64 rows, rounded up: N = 70 gives (70 + 63) / 64 = 2 groups
    // across, and M = 5 gives 1 down.
    rig.run(c.f32 ? "vgemmh_f32" : "vgemmh_bf16", {{0, a}, {1, b}, {2, c.bias ? bb : b}, {3, out}},
            {{4, {c.M, c.N, c.K, lda, ldb, ldc, sa, sb, sc, c.act, c.acc ? 1u : 0u, c.bias ? 1u : 0u, bits(1.0f)}}},
            {(c.N + 63) / 64, (c.M + 63) / 64, c.batch}, {128, 1, 1}, false);
    ASSERT_EQ(want.size(), nc);
    expect_near_all(out.ptr<float>(), want, 2e-6, "C");  // padding untouched too
  }
}

TEST(VisionKernels, SoftmaxLayerNormAndPositionAddMatchFloat64) {
  ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
  Rig rig;
  {
    fixtures::TempDir dir;
    const std::uint32_t rows = 7, N = 300;
    const auto S = uniform(rows * N, -20, 20, 5);
    write_raw(dir, "S.bin", S);
    const json::Value args = args_of("softmax", {{"rows", num(rows)}, {"N", num(N)}});
    // The kernel overwrites its scores in place, so the script works from the file written above,
    // not from this buffer.
    metal::GBuf s = rig.buffer(S);
    // One threadgroup handles each row. Its 300 values exceed the group's 256 threads, so the test
    // reaches past one value per thread.
    rig.run("v_softmax", {{0, s}}, {{1, {N}}}, {rows, 1, 1}, {256, 1, 1}, false);
    expect_near_all(s.ptr<float>(), reference(dir, args), 1e-6, "softmax");
  }
  {
    fixtures::TempDir dir;
    const std::uint32_t rows = 5, H = 64;
    auto X = uniform(rows * H, -3, 5, 6);  // off-centre rows
    const auto W = bf16s(H, 0.5f, 1.5f, 7), B = bf16s(H, -0.2f, 0.2f, 8);
    write_raw(dir, "X.bin", X);
    write_raw(dir, "W.bin", W);
    write_raw(dir, "Bias.bin", B);
    const json::Value args = args_of("layernorm", {{"rows", num(rows)}, {"hidden", num(H)}, {"eps", 1e-6}});
    metal::GBuf x = rig.buffer(X), w = rig.buffer(W), b = rig.buffer(B);
    // Buffer x is both input and output. The word 0x358637BD is the float 1e-6, the same epsilon
    // the script receives as `eps`; the two must change together.
    rig.run("v_layernorm", {{0, x}, {1, w}, {2, b}, {3, x}}, {{4, {H, rows}}, {5, {0x358637BDu}}},
            {rows, 1, 1}, {256, 1, 1}, false);  // in place
    expect_near_all(x.ptr<float>(), reference(dir, args), 2e-6, "layernorm");
  }
  {
    fixtures::TempDir dir;
    const std::uint32_t N = 6, H = 64, S = 16;
    const auto X = uniform(N * H, -1, 1, 9);
    const auto P = bf16s(S * H, -1, 1, 10);
    std::vector<std::int32_t> I;
    std::vector<float> Wt;
    fixtures::Rng rng(11);
    // Each row of X gets four table indices below S and four weights. The weights need not sum to
    // one, because the kernel is checked as a plain weighted sum.
    for (std::uint32_t i = 0; i < N * 4; ++i) {
      I.push_back(static_cast<std::int32_t>(rng.next() % S));
      Wt.push_back(rng.uniform(0, 1));
    }
    write_raw(dir, "X.bin", X);
    write_raw(dir, "P.bin", P);
    write_raw(dir, "I.bin", I);
    write_raw(dir, "Wt.bin", Wt);
    const json::Value args = args_of("posadd", {{"N", num(N)}, {"hidden", num(H)}, {"S", num(S)}});
    metal::GBuf x = rig.buffer(X), p = rig.buffer(P), i = rig.buffer(I), wt = rig.buffer(Wt);
    rig.run("v_posadd", {{0, x}, {1, p}, {2, i}, {3, wt}}, {{4, {H}}}, {H, N, 1}, {H, 1, 1}, true);
    expect_near_all(x.ptr<float>(), reference(dir, args), 1e-6, "posadd");
    // An index past the table fails the command buffer, not the process.
    I[5] = static_cast<std::int32_t>(S);
    metal::GBuf bad = rig.buffer(I);
    EXPECT_THROW(rig.run("v_posadd", {{0, x}, {1, p}, {2, bad}, {3, wt}}, {{4, {H}}}, {H, N, 1}, {H, 1, 1}, true),
                 std::runtime_error);
  }
}

TEST(VisionKernels, TheHostPreprocessingMatchesFloat64) {
  ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
  VisionConfig c;
  c.patch_size = 16;
  c.temporal_patch_size = 2;
  c.num_position_embeddings = 16;
  struct Case {
    int width, height;
    bool channels_first;
  };
  // Several windows each way, one window row, one window column, one window.
  for (const Case& k : {Case{96, 64, true}, Case{96, 64, false}, Case{96, 32, true}, Case{32, 96, false},
                        Case{32, 32, true}}) {
    SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height) + (k.channels_first ? " first" : " last"));
    const RgbImage img = picture(k.width, k.height, 3);
    // A 96 x 64 picture has 6 * 4 = 24 patches, each of f = 1536 values. All four output arrays
    // are sized from N, because prepare is given bare pointers and no lengths.
    const std::size_t N = static_cast<std::size_t>(k.width / 16) * (k.height / 16), f = 2 * 3 * 16 * 16;
    std::vector<float> patches(N * f), weights(N * 4);
    std::vector<std::uint32_t> positions(N * 2);
    std::vector<std::int32_t> indices(N * 4);
    Qwen35Vision::prepare(img, c, k.channels_first, patches.data(), positions.data(), indices.data(),
                          weights.data());
    fixtures::TempDir dir;
    write_raw(dir, "pixels.bin", img.pixels);
    const json::Value args =
        args_of("prep", {{"width", k.width}, {"height", k.height}, {"patch", 16}, {"temporal", 2}, {"positions", 16},
                         {"layout", k.channels_first ? "channels_first" : "channels_last"}});
    const std::vector<double> want = reference(dir, args);
    ASSERT_EQ(want.size(), N * f + N * 2 + N * 4 + N * 4);
    for (std::size_t i = 0; i < N * f; ++i) ASSERT_NEAR(patches[i], want[i], 1e-6) << "patch value " << i;
    // The script returns the four arrays end to end: N * f patch values, 2N positions, 4N indices
    // and 4N weights. After the patches, indices therefore start at 2N and weights at 6N.
    // Positions and indices must match exactly, the others within 1e-6.
    const double* rest = want.data() + N * f;
    for (std::size_t i = 0; i < N * 2; ++i) ASSERT_EQ(positions[i], rest[i]) << "position " << i;
    for (std::size_t i = 0; i < N * 4; ++i) ASSERT_EQ(indices[i], rest[N * 2 + i]) << "index " << i;
    for (std::size_t i = 0; i < N * 4; ++i) ASSERT_NEAR(weights[i], rest[N * 6 + i], 1e-6) << "weight " << i;
  }
}

TEST(VisionKernels, AttentionChunksStayWithinTheLimit) {
  using Chunk = Qwen35Vision::Chunk;
  // Chunk has no equality operator, so the fields are compared one by one. Order counts too:
  // chunks run by head first, then by row.
  auto same = [](const std::vector<Chunk>& a, const std::vector<Chunk>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const Chunk& x, const Chunk& y) {
             return x.h0 == y.h0 && x.heads == y.heads && x.r0 == y.r0 && x.rows == y.rows;
           });
  };
  // 24 patches: 2304 bytes of scores per head.
  EXPECT_TRUE(same(Qwen35Vision::chunks(24, 4, 268435456), {{0, 4, 0, 24}}));
  // Three heads of 2304 bytes fill the limit exactly, which is allowed, and the fourth head gets a
  // chunk of its own.
  EXPECT_TRUE(same(Qwen35Vision::chunks(24, 4, 3 * 2304), {{0, 3, 0, 24}, {3, 1, 0, 24}}));
  EXPECT_TRUE(same(Qwen35Vision::chunks(24, 2, 2303), {{0, 1, 0, 24}, {1, 1, 0, 24}}));  // at least 64 rows
  // 80 patches over the limit: 64 rows at least, then the rest.
  EXPECT_TRUE(same(Qwen35Vision::chunks(80, 2, 1000), {{0, 1, 0, 64}, {0, 1, 64, 16}, {1, 1, 0, 64}, {1, 1, 64, 16}}));
  // One row of scores takes 80 * 4 = 320 bytes, so 70 rows fit. That is above the minimum of 64,
  // so here the limit itself sets the cut and leaves 10 rows.
  EXPECT_TRUE(same(Qwen35Vision::chunks(80, 1, 80 * 4 * 70), {{0, 1, 0, 70}, {0, 1, 70, 10}}));
}

// --- Encoding ------------------------------------------------------------------------

TEST(Qwen35Vision, APictureEncodesIntoRowsOnItsWindowGridAndChunkingChangesNothing) {
  ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
  auto l = load(tower());
  Qwen35Vision& v = *vision_of(*l);
  const RgbImage img = picture(96, 64);
  const Qwen35Vision::Encoded e = v.encode(img);
  EXPECT_TRUE(v.bound);
  // The picture is 6 x 4 patches, and each 2 x 2 window becomes one row: 3 windows across, 2 down,
  // 6 rows in all.
  EXPECT_EQ(e.rows, 6);
  EXPECT_EQ(e.grid_h, 2);
  EXPECT_EQ(e.grid_w, 3);
  EXPECT_GT(e.seconds, 0);
  const std::vector<float> rows = rows_of(e, 512);
  ASSERT_TRUE(std::all_of(rows.begin(), rows.end(), [](float x) { return std::isfinite(x); }));

  fixtures::TempDir dir;
  write_raw(dir, "pixels.bin", img.pixels);
  // The script reads the tower's weights from the checkpoint folder itself, so `l`, which owns
  // that folder, must still be alive here.
  const json::Value args = args_of(
      "encode", {{"folder", l->dir.path().c_str()}, {"prefix", "model.visual."}, {"width", 96}, {"height", 64}});
  expect_near_all(rows.data(), reference(dir, args), 2e-4, "the float64 tower");

  // 24 patches: three heads per chunk, then one head with all rows per chunk.
  for (std::uint64_t limit : {std::uint64_t{3 * 2304}, std::uint64_t{2000}}) {
    SCOPED_TRACE(limit);
    v.score_limit = limit;
    // The comparison is exact, not within a tolerance: chunking may change how the attention work
    // is divided, but not one bit of the result.
    EXPECT_EQ(rows_of(v.encode(img), 512), rows);
  }
  // 80 patches: rows cut into 64 and 16.
  const RgbImage wide = picture(160, 128, 9);
  // The default limit is restored first so that `whole` is computed in one chunk: 80 * 80 * 4
  // bytes for 4 heads is 102400, far below 256 MiB.
  v.score_limit = 268435456;
  const std::vector<float> whole = rows_of(v.encode(wide), 512);
  v.score_limit = 1000;
  EXPECT_EQ(rows_of(v.encode(wide), 512), whole);
}

TEST(Qwen35Vision, BothPatchLayoutsGiveTheSameRows) {
  auto flat = load(tower());
  auto last = load(tower("model.visual.", PatchLayout::kChannelsLast));
  const RgbImage img = picture(64, 64);
  const std::vector<float> a = rows_of(vision_of(*flat)->encode(img), 512);
  const std::vector<float> b = rows_of(vision_of(*last)->encode(img), 512);
  // This guards the comparison: if both towers had bound as channels first, equal rows would say
  // nothing about the other layout.
  ASSERT_FALSE(vision_of(*last)->patch_channels_first);
  ASSERT_EQ(a.size(), b.size());
  // The two layouts add up the same pixel products in different orders, so rounding may differ and
  // exact equality is not required.
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-4) << i;
}

TEST(Qwen35Vision, TheDispatchSequenceAndThePictureChecks) {
  auto l = load(tower());
  Qwen35Vision& v = *vision_of(*l);
  struct Bad {
    const char* name;
    RgbImage img;
  };
  RgbImage short_pixels = picture(96, 64);
  // One byte is dropped, leaving 18431 where 96 * 64 * 3 = 18432 are needed. The sides alone would
  // pass, as would the empty picture's zeros, which are multiples of 32, so encode has to check
  // more than divisibility.
  short_pixels.pixels.pop_back();
  for (const Bad& b : {Bad{"33 wide", picture(33, 64)}, Bad{"33 high", picture(64, 33)},
                       Bad{"empty", RgbImage{}}, Bad{"short pixels", short_pixels}}) {
    SCOPED_TRACE(b.name);
    try {
      v.encode(b.img);
      ADD_FAILURE() << "encoded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "encode: the picture must be resized to multiples of 32 pixels first.");
    }
    EXPECT_FALSE(v.bound);  // checked before anything is bound
  }

  v.score_limit = 3 * 2304;  // two chunks per block
  // Tracing starts after the model has loaded, so the trace holds this encode's dispatches alone.
  l->ctx->device->trace_dispatches(true);
  v.encode(picture(96, 64));
  std::vector<std::string> got;
  for (const gpu::TracedDispatch& d : l->ctx->device->dispatch_trace()) got.push_back(d.kernel);
  std::vector<std::string> want = {"vgemmh_bf16", "v_posadd"};
  for (int block = 0; block < 2; ++block) {
    // Each block begins with the first norm, the joint query, key and value product, and its
    // split.
    for (const char* k : {"v_layernorm", "vgemmh_bf16", "v_qkv_split"}) want.push_back(k);
    for (int chunk = 0; chunk < 2; ++chunk) {
      // Each attention chunk is a product for the scores, a softmax over them, and a product with
      // the values. Four heads under this limit make chunks of 3 and 1.
      for (const char* k : {"vgemmh_f32", "v_softmax", "vgemmh_f32"}) want.push_back(k);
    }
    // After attention come its output projection, the second norm and the two MLP products. GELU
    // has no dispatch of its own because the product kernel applies it through its activation
    // word.
    for (const char* k : {"vgemmh_bf16", "v_layernorm", "vgemmh_bf16", "vgemmh_bf16"}) want.push_back(k);
  }
  // The merger closes the sequence with a norm and two products, which makes 2 + 2 * 13 + 3 = 31
  // dispatches in all.
  for (const char* k : {"v_layernorm", "vgemmh_bf16", "vgemmh_bf16"}) want.push_back(k);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kelvo
