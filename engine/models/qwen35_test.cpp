// qwen35_test.cpp: constructing Qwen35 models from written model folders:
// prefixes, heads, DeltaNet weights, text runs, copied tensors, the matrix
// cases, the view checks, experts and the Qwen4 extras, with each failure's
// message (AddressSanitizer checks that failed constructions release all).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/models/qwen35_testing.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/reference.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using fixtures::ModelSpec;
using fixtures::TensorChange;
using testing::TestQwen35;

// A parse failure is recorded with EXPECT rather than thrown, so the test is marked failed but
// goes on with whatever value the parser left in `v`.
json::Value read_json(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  json::Value v;
  EXPECT_TRUE(json::parse(text.str(), v));
  return v;
}

// Member order matters because destruction runs in reverse: the model goes first, then the context
// it was constructed with by reference, and the temporary folder last. Moving `model` above `ctx`
// would leave a model alive after its context is gone.
struct Loaded {
  fixtures::TempDir dir;
  fixtures::WrittenModel written;
  std::unique_ptr<metal::MetalCtx> ctx;
  std::unique_ptr<TestQwen35> model;
};

// A `largest_buffer` of 0 still lets the first test get one view of its whole file; the text run
// test passes 1 MiB to force splitting.
std::unique_ptr<metal::MetalCtx> make_ctx(std::uint64_t largest_buffer = 0) {
  gpu::DeviceOptions options;
  options.pool_threads = 2;
  options.max_buffer_length = largest_buffer;
  return std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
}

// Writes `spec` and constructs the model; `error` receives the message of a
// failed construction (model null then).
std::unique_ptr<Loaded> load(const ModelSpec& spec, std::string* error = nullptr, std::uint64_t largest = 0,
                             std::uint64_t expert_budget = 0) {
  // The holder is returned even when construction fails, so callers must check `model` before
  // using it. The folder and the context are made before the try block: an exception from either
  // leaves this function and is not taken for the model's message.
  auto l = std::make_unique<Loaded>();
  l->written = fixtures::write_model_folder(l->dir.path(), spec);
  l->ctx = make_ctx(largest);
  try {
    // config.json is read back from the written folder, so changes made through `edit_config`
    // reach the model while the tensors keep their written shapes.
    l->model = std::make_unique<TestQwen35>(*l->ctx, l->dir.path(), read_json(l->dir.file("config.json")),
                                            expert_budget);
  } catch (const std::exception& e) {
    // Without an `error` to fill, a throw counts as a test failure here; with one, it is an
    // expected outcome and is handed to the caller to compare.
    if (error == nullptr) ADD_FAILURE() << e.what();
    if (error) *error = e.what();
  }
  return l;
}

// Turns a construction into one string, so a case table can hold successes and failures alike:
// "(loaded)" stands for success, anything else is the exact message. The model and its folder are
// released on return.
std::string load_error(const ModelSpec& spec, std::uint64_t expert_budget = 0) {
  std::string error;
  auto l = load(spec, &error, 0, expert_budget);
  if (l->model) return "(loaded)";
  return error;
}

// Two layers (DeltaNet, then attention) with drawn codes: cheap to write,
// for the cases that only need to reach a check.
ModelSpec small() {
  ModelSpec spec;
  spec.layers = 2;
  // Interval 2 over two layers makes layer 0 DeltaNet and layer 1 attention. That is why the cases
  // below break `linear_attn` tensors in layer 0 and `self_attn` tensors in layer 1.
  spec.full_attention_interval = 2;
  spec.draw_codes = true;
  return spec;
}

// Extends small() with two hyper-connection streams, the n-gram layer at layer 0 and two experts,
// the base that each Qwen4 failure case edits.
ModelSpec small_qwen4() {
  ModelSpec spec = small();
  spec.qwen4.hc_count = 2;
  spec.qwen4.ple_layer = 0;
  spec.experts = 2;
  return spec;
}

// Compares the buffer and the offset, not the length: two views that start at the same byte are
// equal here even if they differ in size.
bool same_view(const metal::GBuf& a, const metal::GBuf& b) { return a.buf == b.buf && a.off == b.off; }

TEST(Qwen35, ATinyQwen35LoadsWithItsLayersAndAccessors) {
  auto l = load(ModelSpec{});
  ASSERT_TRUE(l->model);
  TestQwen35& m = *l->model;
  EXPECT_EQ(m.summary().model_type, "qwen3_5");
  EXPECT_EQ(m.summary().family, "qwen3_5");
  EXPECT_EQ(m.summary().hidden_size, 512);
  EXPECT_EQ(m.summary().layers, 4);
  EXPECT_EQ(m.summary().vocab_size, 320);
  EXPECT_EQ(m.summary().eos_ids, l->written.eos_ids);
  EXPECT_EQ(m.prefix, "model.");
  EXPECT_TRUE(m.tree_passes());
  EXPECT_FALSE(m.has_drafter());
  EXPECT_EQ(m.draft_block(), 1);
  EXPECT_EQ(m.draft_slots(), 0);
  EXPECT_FALSE(m.drafter_is_mtp());
  EXPECT_EQ(m.expert_cache(), nullptr);
  EXPECT_EQ(m.vision(), nullptr);
  EXPECT_EQ(m.saved_bytes_now(), 0u);
  EXPECT_EQ(m.expert_ids.buf, nullptr);  // dense: no expert ids

  // Interval 4: layer 3 is attention, the others DeltaNet, numbered apart.
  ASSERT_EQ(m.layers.size(), 4u);
  const bool linear[] = {true, true, true, false};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.layers[i].linear, linear[i]) << i;
  // Each kind of layer has its own counter: layer 2 is the third DeltaNet layer, so its index is
  // 2, while layer 3 is the first attention layer, so its index is 0.
  EXPECT_EQ(m.layers[2].linear_index, 2);
  EXPECT_EQ(m.layers[3].attn_index, 0);
  EXPECT_TRUE(m.layers[3].q_proj.present());
  EXPECT_FALSE(m.layers[0].q_proj.present());
  EXPECT_EQ(m.layers[3].q_proj.out_dim, 2 * 2 * 256);  // queries and gates
  // 512 + 512 = 1024 outputs, the same 1024 channels that the conv1d case further down keeps when
  // it changes the kernel width.
  EXPECT_EQ(m.layers[0].in_proj_qkv.out_dim, 2 * 2 * 128 + 4 * 128);
  EXPECT_NE(m.final_norm.buf, nullptr);

  // Tied: the head is the embedding at 4 bits.
  EXPECT_TRUE(same_view(m.head.weight, m.embed_weight));
  EXPECT_EQ(m.head.bits, 4u);
  EXPECT_EQ(m.head.in_dim, 512);
  EXPECT_EQ(m.head.out_dim, 320);
  EXPECT_EQ(m.norm_offset, 0.0f);

  // One file with a whole view and nothing to skip: no runs; views in place.
  ASSERT_EQ(m.file_bufs.size(), 1u);
  ASSERT_NE(m.file_bufs[0].buf, nullptr);
  EXPECT_TRUE(m.file_bufs[0].buf->no_copy());
  EXPECT_TRUE(m.text_runs[0].empty());
  EXPECT_EQ(m.warm_list, std::vector<std::shared_ptr<gpu::Buffer>>{m.file_bufs[0].buf});
  // Comparing addresses, not contents, is what shows that no copy was made; equal bytes would also
  // pass for a copy. The BF16 form of this tensor, tested below, gets its own buffer instead.
  const TensorRef& a_log = m.weights().get("model.layers.0.linear_attn.A_log");  // F32: in place
  EXPECT_EQ(m.layers[0].A_log.ptr<const std::uint8_t>(), m.weights().data(a_log));
  // The total is built from the tensors' file sizes. It equals weight_bytes() when no expert
  // budget is given; with one, the cache's slots count too, as the mixture-of-experts test checks.
  std::uint64_t bound_bytes = 0;
  for (const TensorRef* t : m.bound()) bound_bytes += t->nbytes;
  EXPECT_EQ(m.weight_bytes(), bound_bytes);
  // Every tensor but the head-less extras is bound once.
  EXPECT_EQ(m.bound().size(), l->written.tensors.size());
  // No expectation follows: the call just has to complete on a model whose warm list is the single
  // file buffer.
  m.warm_weights();

  m.nax_detect();
  EXPECT_FALSE(m.nax_flag(0));
  EXPECT_FALSE(m.nax_flag(1));
  // The override has to be set before read_switches(), which applies it; setting it afterwards
  // would leave `decode_gate` as the earlier read decided.
  m.switch_override = [](Qwen35::Switches& s) { s.decode_gate = true; };
  m.read_switches();
  EXPECT_TRUE(m.switches().qwen35);
  EXPECT_FALSE(m.switches().nax);
  EXPECT_EQ(m.switches().nax_tile_rows, 64u);
  EXPECT_EQ(m.switches().rows8_cap, 1048576);
  EXPECT_EQ(m.switches().cb_budget_ms, 40.0);
  EXPECT_TRUE(m.switches().decode_gate);  // the override, after the fixed values
}

TEST(Qwen35, PrefixesAndHeads) {
  struct Case {
    const char* name;
    std::string prefix;
    bool tied;
    bool remove_head;
    bool text_config;
    std::string head;  // the head's matrix name; "" for the embedding
  } cases[] = {
      {"model., untied", "model.", false, false, false, "lm_head"},
      {"language_model.model., untied", "language_model.model.", false, false, true, "language_model.lm_head"},
      {"model.language_model., untied", "model.language_model.", false, false, true, "model.language_lm_head"},
      {"untied without its head", "model.", false, true, false, ""},
      {"tied, language_model.model.", "language_model.model.", true, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSpec spec;
    spec.prefix = c.prefix;
    spec.tied = c.tied;
    spec.text_config = c.text_config;
    spec.layers = 1;
    spec.draw_codes = true;
    // The true in the last field drops the tensor. Just the head's weight goes, which is enough
    // for an untied model to fall back to the embedding as its head.
    if (c.remove_head) spec.changes = {{"lm_head.weight", "", {}, true}};
    auto l = load(spec);
    ASSERT_TRUE(l->model);
    TestQwen35& m = *l->model;
    EXPECT_EQ(m.prefix, c.prefix);
    EXPECT_EQ(m.head.bits, 4u);
    // An empty `head` covers both the tied model and the untied one without a head: each must
    // share the embedding's view, not hold an equal copy.
    if (c.head.empty()) {
      EXPECT_TRUE(same_view(m.head.weight, m.embed_weight));
    } else {
      const TensorRef& w = m.weights().get(c.head + ".weight");
      EXPECT_EQ(m.head.weight.ptr<const std::uint8_t>(), m.weights().data(w));
    }
  }
}

// Two reasons for a tensor to leave the mapped file: a type the kernels do not read directly
// (A_log in BF16) and an offset that is not a multiple of 4. Both must keep their values, and the
// byte count must stay that of the file's tensors.
TEST(Qwen35, DeltaNetWeightFormsAndTheUnalignedCopy) {
  ModelSpec spec;
  spec.a_log_dtype = "BF16";
  spec.offset_norms = true;
  spec.misaligned = "model.layers.1.mlp.up_proj.scales";
  auto l = load(spec);
  ASSERT_TRUE(l->model);
  TestQwen35& m = *l->model;
  EXPECT_EQ(m.norm_offset, 1.0f);  // conv1d [C, 1, 4]
  const std::string a = "model.layers.2.linear_attn.A_log";
  const float* values = m.layers[2].A_log.ptr<const float>();
  // Four values of 4 bytes make 16 bytes: the BF16 values were widened to float in a buffer of
  // exactly that size, where F32 values would have been viewed in the file.
  EXPECT_EQ(m.layers[2].A_log.buf->length(), 4u * 4);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(values[k], fixtures::float_at(m.weights(), a, k)) << k;

  const metal::GBuf& copied = m.layers[1].up_proj.scales;
  const TensorRef& t = m.weights().get(spec.misaligned);
  // Proves the setup before testing its effect: with the offset at a multiple of 4 there would be
  // no need for a copy, and the checks below would test nothing.
  EXPECT_EQ(t.offset % 4, 2u);
  EXPECT_FALSE(copied.buf->no_copy());
  EXPECT_EQ(std::memcmp(copied.ptr(), m.weights().data(t), t.nbytes), 0);
  // The copy is left out of the warm list but stays in bound(), so its bytes still count in
  // weight_bytes().
  EXPECT_EQ(std::count(m.warm_list.begin(), m.warm_list.end(), copied.buf), 0);
  EXPECT_NE(std::find(m.bound().begin(), m.bound().end(), &t), m.bound().end());
  std::uint64_t bound_bytes = 0;
  for (const TensorRef* b : m.bound()) bound_bytes += b->nbytes;
  EXPECT_EQ(m.weight_bytes(), bound_bytes);
}

// Runs start at page multiples, stay sorted and disjoint, skip every vision
// tensor, and hold every bound view that is not a copy.
void expect_runs_cover_the_text(TestQwen35& m, std::uint64_t largest) {
  const auto& files = m.weights().files();
  for (std::size_t f = 0; f < files.size(); ++f) {
    // Reset for each file, since offsets are relative to their own file. The first run then passes
    // the order check trivially.
    std::uint64_t last_end = 0;
    for (const Qwen35::TextRun& r : m.text_runs[f]) {
      // Rounding a start down to a page can put it before the previous run's end. If one run ends
      // at 10000 and the next begins at 8192, 8192 + 4096 = 12288 is still past 10000, so the pair
      // is accepted.
      EXPECT_EQ(r.start % 4096, 0u);
      EXPECT_GE(r.start + 4096, last_end);  // neighbours may share one page
      EXPECT_LE(r.end, files[f].size);
      EXPECT_LE(r.end - r.start, largest);
      last_end = r.end;
      for (const auto& [name, t] : m.weights().tensors()) {
        if (t.file != static_cast<int>(f) || name.find("visual") == std::string::npos) continue;
        // Only the pages a run shares with its neighbours may hold vision bytes.
        const bool overlaps = t.offset + 4096 < r.end && t.offset + t.nbytes > r.start + 4096;
        // For a run from 8192 to 40000, a vision tensor at 9000 may end as late as 12288, inside
        // the run's first page; one ending at 13000 is reported. The last page gets the same
        // allowance.
        EXPECT_FALSE(overlaps) << name;
      }
    }
  }
  // A warm buffer must be a run's view or a whole file's. A private copy in the list matches
  // neither and fails.
  for (const auto& buf : m.warm_list) {
    bool is_run = false;
    for (const auto& runs : m.text_runs) {
      for (const Qwen35::TextRun& r : runs) is_run |= r.view.buf == buf;
    }
    bool is_file = false;
    for (const metal::GBuf& fb : m.file_bufs) is_file |= fb.buf == buf;
    EXPECT_TRUE(is_run || is_file);
  }
}

TEST(Qwen35, TextRunsAroundVisionTensorsAndUnderASmallLargestBuffer) {
  ModelSpec spec;
  spec.vision.depth = 1;  // in the middle of the file
  spec.draw_codes = true;
  {
    auto l = load(spec);
    ASSERT_TRUE(l->model);
    TestQwen35& m = *l->model;
    ASSERT_NE(m.file_bufs[0].buf, nullptr);
    EXPECT_EQ(m.text_runs[0].size(), 2u);  // before and after the vision tensors
    // The largest 64-bit value turns off the length check, as this model was loaded without a
    // small buffer limit.
    expect_runs_cover_the_text(m, ~0ull);
    // Views of the text tensors come from the runs, not the whole file.
    EXPECT_EQ(m.layers[0].in_proj_qkv.weight.buf, m.text_runs[0][0].view.buf);
    // The first run holds layer 0 and the second layer 3, so the views of one model come from
    // different buffers. The whole-file buffer exists here too, yet the text tensors do not use
    // it.
    EXPECT_EQ(m.layers[3].q_proj.weight.buf, m.text_runs[0][1].view.buf);
  }
  // 1 MiB is below the file's size, so the whole-file view is gone, but well above one matrix:
  // in_proj_qkv's 1024 x 512 codes at 4 bits take 256 KiB. The text must therefore split into more
  // than the two runs seen above.
  const std::uint64_t largest = 1 << 20;
  auto l = load(spec, nullptr, largest);
  ASSERT_TRUE(l->model);
  TestQwen35& m = *l->model;
  EXPECT_EQ(m.file_bufs[0].buf, nullptr);  // longer than the largest buffer
  EXPECT_GT(m.text_runs[0].size(), 2u);
  expect_runs_cover_the_text(m, largest);
  EXPECT_EQ(m.vision(), nullptr);
}

TEST(Qwen35, QuantisedMatrixCases) {
  const std::string up = "model.layers.0.mlp.up_proj";
  struct Case {
    const char* name;
    std::function<void(ModelSpec&)> edit;
    std::string message;  // "(loaded)" when it loads
  } cases[] = {
      {"K 2560, 4-bit", [](ModelSpec& s) { s.ffn = 2560; }, "(loaded)"},
      {"K 2304, 4-bit", [](ModelSpec& s) { s.ffn = 2304; },
       "Unsupported matrix shape in model.layers.0.mlp.down_proj"},
      {"K 2304, 8-bit", [](ModelSpec& s) {
         // The same width is refused at 4 bits in the case above. The error names down_proj
         // because the MLP width is that matrix's input; for up_proj it is the output.
         s.ffn = 2304;
         s.bits = 8;
       },
       "(loaded)"},
      {"stacked experts off the tiling, Qwen4", [](ModelSpec& s) {
         // Replaces the whole spec, not just a field. Being Qwen4 does not help stacked experts:
         // the shared expert of width 2304 loads as a generic matrix in the Qwen4 test, while
         // `switch_mlp` is refused.
         s = small_qwen4();
         s.moe_ffn = 2304;
       },
       "Unsupported matrix shape in model.layers.0.mlp.switch_mlp.down_proj"},
      {"scales give 16 bits", [&](ModelSpec& s) {
         // Bits follow from the shapes: each scale covers 64 inputs, so 2 scales mean 128 inputs,
         // and 64 words x 32 bits / 128 = 16. In the next case 192 words x 32 / 512 inputs = 12.
         s.changes = {{up + ".scales", "", {512, 2}, false}, {up + ".biases", "", {512, 2}, false}};
       },
       "Unsupported quantisation (16 bits) in " + up},
      {"weight gives 12 bits", [&](ModelSpec& s) { s.changes = {{up + ".weight", "", {512, 192}, false}}; },
       "Unsupported quantisation (12 bits) in " + up},
      {"scales of width 0", [&](ModelSpec& s) { s.changes = {{up + ".scales", "", {512, 0}, false}}; },
       "Unsupported quantisation (0 bits) in " + up},
      {"biases missing", [&](ModelSpec& s) { s.changes = {{up + ".biases", "", {}, true}}; },
       "Unsupported quantised weight layout in " + up},
      {"biases F16", [&](ModelSpec& s) { s.changes = {{up + ".biases", "F16", {}, false}}; },
       "Unsupported quantised weight layout in " + up},
      {"weight of one dimension", [&](ModelSpec& s) { s.changes = {{up + ".weight", "", {512 * 64}, false}}; },
       "Unsupported quantised weight layout in " + up},
      {"unquantised in Qwen3.5", [&](ModelSpec& s) { s.bf16_matrices = {up}; },
       "Unquantised weights are not supported yet: " + up},
      {"scales missing", [&](ModelSpec& s) { s.changes = {{up + ".scales", "", {}, true}}; },
       "Unquantised weights are not supported yet: " + up},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSpec spec = small();
    // The edit runs on a fresh small() for each case, so one case's changes cannot leak into the
    // next.
    c.edit(spec);
    EXPECT_EQ(load_error(spec), c.message);
  }
}

TEST(Qwen35, ViewsAreCheckedAgainstTheWidthsTheirKernelsUse) {
  struct Case {
    const char* name;
    std::function<void(ModelSpec&)> edit;
    std::string message;
  } cases[] = {
      {"MLP wider in the config", [](ModelSpec& s) {
         // The config alone changes: it now claims 1024 while the file's matrices still have 512,
         // and the mismatch has to be caught at load, before a kernel uses the width.
         s.edit_config = [](json::Value& c) { c.set("intermediate_size", 1024); };
       },
       "Unsupported weight layout in model.layers.0.mlp.gate_proj"},
      {"more kv heads in the config", [](ModelSpec& s) {
         s.edit_config = [](json::Value& c) { c.set("num_key_value_heads", 2); };
       },
       "Unsupported weight layout in model.layers.1.self_attn.k_proj"},
      {"norm of 256", [](ModelSpec& s) { s.changes = {{"model.layers.0.input_layernorm.weight", "", {256}, false}}; },
       "Unsupported weight layout in model.layers.0.input_layernorm.weight"},
      {"final norm F32", [](ModelSpec& s) { s.changes = {{"model.norm.weight", "F32", {}, false}}; },
       "Unsupported weight layout in model.norm.weight"},
      {"A_log F16", [](ModelSpec& s) { s.changes = {{"model.layers.0.linear_attn.A_log", "F16", {}, false}}; },
       "Unsupported weight layout in model.layers.0.linear_attn.A_log"},
      {"conv1d of width 3", [](ModelSpec& s) {
         // Keeps the 1024 channels and shortens the kernel from 4 to 3, so the width is the one
         // thing wrong.
         s.changes = {{"model.layers.0.linear_attn.conv1d.weight", "", {1024, 3, 1}, false}};
       },
       "Unsupported weight layout in model.layers.0.linear_attn.conv1d.weight"},
      {"q_norm of 128", [](ModelSpec& s) { s.changes = {{"model.layers.1.self_attn.q_norm.weight", "", {128}, false}}; },
       "Unsupported weight layout in model.layers.1.self_attn.q_norm.weight"},
      {"no k_proj", [](ModelSpec& s) { s.changes = {{"model.layers.1.self_attn.k_proj.weight", "", {}, true}}; },
       "Unsupported attention layout in layer 1"},
      {"no up_proj", [](ModelSpec& s) { s.changes = {{"model.layers.0.mlp.up_proj.weight", "", {}, true}}; },
       "Unsupported MLP layout in layer 0"},
      {"no in_proj_z", [](ModelSpec& s) {
         // Its scales and biases stay in the file; a missing weight alone makes the layer's layout
         // unsupported.
         s.changes = {{"model.layers.0.linear_attn.in_proj_z.weight", "", {}, true}};
       },
       "Unsupported DeltaNet layout in layer 0"},
      {"no final norm", [](ModelSpec& s) { s.changes = {{"model.norm.weight", "", {}, true}}; },
       "The model file has no tensor model.norm.weight"},
      {"8-bit embedding", [](ModelSpec& s) { s.changes = {{"model.embed_tokens.weight", "", {320, 128}, false}}; },
       "Unsupported quantisation (8 bits) in model.embed_tokens"},
      {"embedding short of the vocabulary", [](ModelSpec& s) {
         // All three tensors shrink to 300 rows together, so they agree with each other and the
         // vocabulary of 320 is what refuses them.
         s.changes = {{"model.embed_tokens.weight", "", {300, 64}, false},
                      {"model.embed_tokens.scales", "", {300, 8}, false},
                      {"model.embed_tokens.biases", "", {300, 8}, false}};
       },
       "Unsupported quantised weight layout in model.embed_tokens"},
      {"tied head off the tiling", [](ModelSpec& s) { s.hidden = 768; },
       "Unsupported matrix shape in model.embed_tokens"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSpec spec = small();
    c.edit(spec);
    EXPECT_EQ(load_error(spec), c.message);
  }
}

TEST(Qwen35, MixtureOfExpertsLayers) {
  ModelSpec spec = small();
  spec.experts = 4;
  {
    auto l = load(spec);
    ASSERT_TRUE(l->model);
    TestQwen35& m = *l->model;
    ASSERT_NE(m.expert_ids.buf, nullptr);
    EXPECT_EQ(m.expert_ids.buf->label(), "expert ids");
    // The ids are the identity list, one entry for each of the 4 experts.
    EXPECT_EQ(std::vector<std::int32_t>(m.expert_ids.ptr<std::int32_t>(), m.expert_ids.ptr<std::int32_t>() + 4),
              (std::vector<std::int32_t>{0, 1, 2, 3}));
    const Qwen35::Layer& layer = m.layers[0];
    EXPECT_EQ(layer.expert_gate_proj.experts, 4);
    EXPECT_EQ(layer.router.out_dim, 4);
    EXPECT_EQ(layer.gate_proj.out_dim, 512);  // the shared expert, where a dense MLP would be
    EXPECT_EQ(layer.shared_expert_gate.out_dim, 1);
  }
  const std::string p = "model.layers.0.mlp.";
  // Takes away one weight at a time from the router, the stacked experts, the shared expert and
  // its gate; each loss alone must refuse the model.
  for (const std::string& removed : {p + "gate.weight", p + "switch_mlp.up_proj.weight",
                                     p + "shared_expert.down_proj.weight", p + "shared_expert_gate.weight"}) {
    SCOPED_TRACE(removed);
    ModelSpec broken = spec;
    broken.changes = {{removed, "", {}, true}};
    EXPECT_EQ(load_error(broken), "Unsupported mixture-of-experts layout");
  }
  // A budget for streamed experts: every other tensor is read into "weights"
  // chunks and the experts become parts; 8-bit experts cannot stream.
  ModelSpec eight = spec;
  // The 1 MiB budget would hold just 2 of even the 4-bit experts, too few for a layer of 4, yet
  // the message is about bits: that check comes before the one on the cache's size.
  eight.bits = 8;
  EXPECT_EQ(load_error(eight, 1 << 20), "Streaming experts needs 4-bit experts: " + p + "switch_mlp.gate_proj");
  // The cache holds min(experts x layers, budget / bytes per expert)
  // experts: fewer than one layer's is refused.
  const std::uint64_t per_expert = 3 * (512 * 512 / 2 + 2 * 512 * 512 / 64 * 2);
  // An expert is 3 matrices of 131072 bytes of codes plus 16384 bytes of scales and biases (2
  // bytes each, one pair per 64 weights): 442368 bytes in all.
  std::vector<std::uint64_t> weight_bytes;
  EXPECT_EQ(load_error(spec, 3 * per_expert + 1), "The expert cache must hold at least one layer's experts.");
  // The first budget gives 6 slots, its 5 spare bytes being dropped by the division; the second
  // would give 1000 but is capped at 4 experts x 2 layers = 8.
  for (std::uint64_t budget : {6 * per_expert + 5, 1000 * per_expert}) {
    SCOPED_TRACE(budget);
    auto l = load(spec, nullptr, 0, budget);
    ASSERT_TRUE(l->model);
    TestQwen35& m = *l->model;
    ExpertCache* cache = m.expert_cache();
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->slots, budget < 1000 * per_expert ? 6 : 4 * 2);
    EXPECT_EQ(cache->bytes_per_expert, per_expert);
    // Layer 1's expert matrix is a view of the cache's part buffer, not a buffer of its own.
    EXPECT_EQ(m.layers[1].expert_down_proj.weight.buf, cache->part_bufs[6].buf);
    weight_bytes.push_back(m.weight_bytes());
    EXPECT_EQ(cache->part_bufs[0].buf->label(), "experts");
    EXPECT_EQ(cache->slot_table.buf->label(), "expert slots");
  }
  // The slots count among the weight bytes.
  ASSERT_EQ(weight_bytes.size(), 2u);
  // 8 slots against 6, with all other weights equal, leaves a difference of exactly 2 experts.
  EXPECT_EQ(weight_bytes[1] - weight_bytes[0], 2 * per_expert);
}

TEST(Qwen35, AQwen4CheckpointWithItsMixersIndexerAndNGramLayer) {
  {
    ModelSpec spec = small_qwen4();
    // Width 2304 is the input of down_proj but the output of up_proj, so of the two only down_proj
    // becomes generic.
    spec.shared_ffn = 2304;  // off the tiling: generic in Qwen4
    auto l = load(spec);
    ASSERT_TRUE(l->model);
    TestQwen35& m = *l->model;
    EXPECT_EQ(m.summary().family, "qwen4");
    EXPECT_FALSE(m.tree_passes());
    EXPECT_TRUE(m.layers[0].down_proj.generic);
    EXPECT_FALSE(m.layers[0].up_proj.generic);
    EXPECT_EQ(m.final_norm.buf, nullptr);
    EXPECT_FALSE(m.final_hc.gated);
    EXPECT_EQ(m.final_hc.down.out_dim, 64);
    EXPECT_TRUE(m.layers[0].attn_hc.gated);
    // A layer's mixer has 2 outputs more than the final one's 64, matching its `gated` flag and
    // the two streams of the spec.
    EXPECT_EQ(m.layers[0].attn_hc.down.out_dim, 64 + 2);
    EXPECT_FALSE(m.layers[0].indexer_qk.present());
    EXPECT_EQ(m.layers[1].indexer_qk.out_dim, 3 * 128);
    EXPECT_TRUE(m.layers[0].ple);
    EXPECT_FALSE(m.layers[1].ple);
    ASSERT_NE(m.ngram_tables, nullptr);
    EXPECT_EQ(m.ngram_tables->tabs.size(), 4u);
    m.read_switches();
    EXPECT_FALSE(m.switches().qwen35);
  }
  const std::string mix = "model.layers.0.attn_hyper_connection";
  const std::string gated =
      "Unsupported Qwen4 gated residual in " + mix +
      " (a checkpoint with a separate block_inject_weight needs mlx-lm's conversion)";
  struct Case {
    const char* name;
    std::function<void(ModelSpec&)> edit;
    std::string message;
  } cases[] = {
      {"no mixer down matrix", [&](ModelSpec& s) { s.changes = {{mix + ".input_mix_weight_down.weight", "", {}, true}}; },
       gated},
      {"mixer norm of 512", [&](ModelSpec& s) { s.changes = {{mix + ".hc_norm.weight", "", {512}, false}}; },
       "Unsupported Qwen4 weight layout in " + mix + ".hc_norm.weight"},
      {"no indexer", [](ModelSpec& s) {
         s.changes = {{"model.layers.1.self_attn.indexer.index_qk_proj.weight", "", {}, true}};
       },
       "Unsupported Qwen4 indexer in layer 1"},
      {"no n-gram key projection", [](ModelSpec& s) { s.changes = {{"model.layers.0.ple.key_proj.weight", "", {}, true}}; },
       "Unsupported Qwen4 n-gram embedding layer"},
      {"n-gram convolution transposed", [](ModelSpec& s) {
         s.changes = {{"model.layers.0.ple.conv1d.weight", "", {4, 1024, 1}, false}};
       },
       "Unsupported Qwen4 n-gram convolution layout"},
      {"final mixer gated like a layer's", [](ModelSpec& s) {
         // 66 rows is the size a layer's mixer has, where the final one needs 64. The shapes still
         // describe 4 bits (16 scales x 64 = 1024 inputs, 128 words x 32 / 1024), so the row count
         // is what refuses it.
         const std::string down = "model.hyper_connection_mixer.input_mix_weight_down";
         s.changes = {{down + ".weight", "", {66, 128}, false},
                      {down + ".scales", "", {66, 16}, false},
                      {down + ".biases", "", {66, 16}, false}};
       },
       "Unsupported Qwen4 gated residual in model.hyper_connection_mixer (a checkpoint with a separate "
       "block_inject_weight needs mlx-lm's conversion)"},
      {"unquantised head", [](ModelSpec& s) {
         // Untying comes first because a tied model has no `lm_head` to leave unquantised. The
         // message differs from Qwen3.5's, which refuses any unquantised matrix by name.
         s.tied = false;
         s.bf16_matrices = {"lm_head"};
       },
       "Unsupported matrix shape in lm_head"},
      {"n-gram width not divisible", [](ModelSpec& s) {
         // 3 does not divide the embedding width and fails on that. The next case's 1 divides any
         // width, so it gets past this check and fails on the tables' own width.
         s.edit_config = [](json::Value& c) { c.set("heads_per_ngram", 3); };
       },
       "Unsupported n-gram embedding width."},
      {"n-gram tables narrower", [](ModelSpec& s) {
         s.edit_config = [](json::Value& c) { c.set("heads_per_ngram", 1); };
       },
       "The n-gram tables do not match ple_embed_dim."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelSpec spec = small_qwen4();
    c.edit(spec);
    EXPECT_EQ(load_error(spec), c.message);
  }
}

}  // namespace
}  // namespace kelvo
