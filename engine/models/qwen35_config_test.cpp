// qwen35_config_test.cpp: the configuration checks (first failure wins,
// before any file is opened), the sizing formulas, the byte split of a
// checkpoint and the cost of a drafter folder.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/models/qwen35.h"
#include "engine/models/qwen35_testing.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using fixtures::ModelSpec;

// Exercises the parts of Qwen35 that work from a configuration or a folder without running a pass.
// Fixture specs become JSON, each refusal case edits one such configuration, and the resulting
// message is compared exactly, first from check_config alone and then from the constructor. The
// size tests compare the static formulas with products written out by hand, and the folder tests
// write small safetensors files into temporary directories and recount their bytes.
const char* const kNotQwen = "This model's config.json is not a Qwen3.5-family configuration.";
const char* const kQwen4 = "This Qwen4 configuration is not supported by this engine.";

// Returns the refusal text, or an empty string when the configuration passes. Parsing happens
// inside the try as well, so a runtime_error from from_json is returned as a message too; an
// exception of another kind escapes and fails the test.
std::string check_message(const json::Value& config) {
  try {
    Qwen35::check_config(Qwen35Config::from_json(config));
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The smallest Qwen4 base the cases start from. It needs experts, since a Qwen4 configuration with
// none is refused, and it keeps the fixture's n-gram layer, which one case removes.
ModelSpec tiny_qwen4() {
  ModelSpec spec;
  spec.qwen4.hc_count = 2;
  spec.experts = 2;
  return spec;
}

// The bits stay at 4, so the group size is what a case varies.
json::Value quantization(int group) {
  json::Value q = json::Value::object();
  q.set("group_size", group);
  q.set("bits", 4);
  return q;
}

// Each edit is applied to a configuration that passes unedited, so the expected message can be put
// down to that edit. An empty message means the configuration must be accepted.
TEST(Qwen35Config, EachCheckHasItsMessageAndTheFirstFailingOneWins) {
  struct Case {
    const char* name;
    bool qwen4;
    std::function<void(json::Value&)> edit;
    std::string message;
  } cases[] = {
      {"valid Qwen3.5", false, [](json::Value&) {}, ""},
      {"valid Qwen4", true, [](json::Value&) {}, ""},
      {"no layer count", false, [](json::Value& c) { c.set("num_hidden_layers", json::Value()); }, kNotQwen},
      {"hidden 0", false, [](json::Value& c) { c.set("hidden_size", 0); }, kNotQwen},
      {"no vocabulary", false, [](json::Value& c) { c.set("vocab_size", -3); }, kNotQwen},
      {"hc_count 1", false, [](json::Value& c) { c.set("hc_count", 1); c.set("model_type", "qwen4"); }, kQwen4},
      {"Qwen4 without experts", true, [](json::Value& c) { c.set("num_experts", 0); }, kQwen4},
      {"Qwen4 lowrank 96", true, [](json::Value& c) { c.set("hc_lowrank", 96); }, kQwen4},
      {"Qwen4 indexer 64", true, [](json::Value& c) { c.set("indexer_head_dim", 64); }, kQwen4},
      {"Qwen4 budget off ratio", true, [](json::Value& c) { c.set("indexer_budget", 66); }, kQwen4},
      {"Qwen4 budget 0", true, [](json::Value& c) { c.set("indexer_budget", 0); }, kQwen4},
      {"Qwen4 budget below 0", true, [](json::Value& c) { c.set("indexer_budget", -4); }, kQwen4},
      {"Qwen4 budget of one block", true, [](json::Value& c) { c.set("indexer_budget", 4); }, ""},
      {"Qwen4 marked unsupported", true, [](json::Value& c) { c.set("indexer_kv_heads", 2); }, kQwen4},
      {"n-gram on an attention layer", true,
       [](json::Value& c) {
         // The ids count from 1, so 4 means layer 3. With an interval of 4 that is the attention
         // layer, where the n-gram layer is refused.
         json::Value ids = json::Value::array();
         ids.push(4);  // layer 3
         c.set("ple_layer_ids", std::move(ids));
       },
       kQwen4},
      {"n-gram too long", true, [](json::Value& c) { c.set("ngram_size", 9); }, kQwen4},
      {"Qwen4 without n-gram layer", true, [](json::Value& c) { c.set("ple_layer_ids", json::Value()); }, ""},
      {"group 32", false, [](json::Value& c) { c.set("quantization", quantization(32)); },
       "Only group-64 quantised weights are supported."},
      {"DeltaNet keys 64", false, [](json::Value& c) { c.set("linear_key_head_dim", 64); },
       "Unsupported DeltaNet key size."},
      {"head 64", false, [](json::Value& c) { c.set("head_dim", 64); }, "Unsupported attention head size."},
      {"first failure wins", false,
       [](json::Value& c) {
         // Three faults at once: the vocabulary is checked before the group size and the head
         // size, so its message is the one reported, whatever the order of the edits.
         c.set("quantization", quantization(32));
         c.set("head_dim", 64);
         c.set("vocab_size", 0);
       },
       kNotQwen},
      {"group before head size", false,
       [](json::Value& c) {
         c.set("quantization", quantization(32));
         c.set("head_dim", 64);
       },
       "Only group-64 quantised weights are supported."},
      // Refused beyond the checks above: kernels would compute wrongly.
      {"negative width", false, [](json::Value& c) { c.set("intermediate_size", -512); }, kNotQwen},
      {"negative interval", false, [](json::Value& c) { c.set("full_attention_interval", -4); }, kNotQwen},
      {"convolution 3", false, [](json::Value& c) { c.set("linear_conv_kernel_dim", 3); },
       "Unsupported DeltaNet convolution width."},
      {"3 heads over 2", false,
       [](json::Value& c) {
         // 3 heads cannot be shared evenly among 2 key/value heads, as 3 / 2 leaves a remainder of
         // 1.
         c.set("num_attention_heads", 3);
         c.set("num_key_value_heads", 2);
       },
       "Unsupported attention head grouping."},
      {"no kv heads", false, [](json::Value& c) { c.set("num_key_value_heads", 0); },
       "Unsupported attention head grouping."},
      {"no attention layer, odd heads", false,
       [](json::Value& c) {
         // Without attention layers the head grouping is not checked, so 0 key/value heads pass
         // here although the case above refuses them.
         c.set("full_attention_interval", 0);  // every layer DeltaNet
         c.set("num_key_value_heads", 0);
       },
       ""},
      {"5 value heads over 2", false, [](json::Value& c) { c.set("linear_num_value_heads", 5); },
       "Unsupported DeltaNet head grouping."},
      {"no DeltaNet layer", false,
       [](json::Value& c) {
         // At interval 1 each layer is an attention layer, which leaves no DeltaNet layer and
         // makes 0 key heads acceptable.
         c.set("full_attention_interval", 1);
         c.set("linear_num_key_heads", 0);
       },
       ""},
      {"odd rotary", false,
       [](json::Value& c) {
         json::Value rope = json::Value::object();
         // 0.2 x 256 = 51.2 gives a width of 51. Rotary embedding turns values in pairs, so an odd
         // width is refused.
         rope.set("partial_rotary_factor", 0.2);  // 51 of 256
         c.set("rope_parameters", std::move(rope));
       },
       "Unsupported rotary width."},
      {"rotary past the head", false,
       [](json::Value& c) {
         json::Value rope = json::Value::object();
         // 1.5 x 256 = 384 is even but wider than the head, so this case reaches the upper bound
         // and not the parity rule.
         rope.set("partial_rotary_factor", 1.5);
         c.set("rope_parameters", std::move(rope));
       },
       "Unsupported rotary width."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh configuration per case keeps one edit from leaking into the next.
    json::Value config = fixtures::model_config(c.qwen4 ? tiny_qwen4() : ModelSpec{});
    c.edit(config);
    EXPECT_EQ(check_message(config), c.message);
    // Accepted configurations stop here, because the constructor would go on to open the missing
    // folder.
    if (c.message.empty()) continue;
    // The constructor checks before it opens anything: the folder is missing.
    gpu::DeviceOptions options;
    options.pool_threads = 1;
    metal::MetalCtx ctx(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(options));
    try {
      testing::TestQwen35 model(ctx, "/nonexistent/model", config, 0);
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      // The same text as from check_config shows that the constructor ran the check first; a
      // failure to open the folder would read differently.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Qwen35Config, SizingFormulas) {
  Qwen35Config big;  // the worked example: 48 layers, 12 of them attention
  big.num_hidden_layers = 48;
  big.full_attention_interval = 4;
  big.num_key_value_heads = 2;
  big.head_dim = 256;
  big.linear_num_key_heads = 16;
  big.linear_num_value_heads = 32;
  big.linear_key_head_dim = 128;
  big.linear_value_head_dim = 128;
  // 48 / 4 = 12 attention layers, each with 2 x 256 values in two caches at 2 bytes: 512 x 4 =
  // 2048 bytes per token.
  EXPECT_EQ(Qwen35::kv_bytes_per_token(big), 12u * 2048);
  // The other 36 layers each hold a DeltaNet state of 4 x 32 x 128 x 128 = 2097152 bytes and a
  // convolution state of three float rows, 12 x (2 x 16 x 128 + 32 x 128) = 98304 bytes.
  EXPECT_EQ(Qwen35::recurrent_bytes_per_seq(big), 36u * (2097152 + 98304));
  EXPECT_EQ(Qwen35::ple_bytes_per_seq(big), 0u);
  big.full_attention_interval = 0;  // no attention layer, no division by zero
  EXPECT_EQ(Qwen35::kv_bytes_per_token(big), 0u);
  EXPECT_EQ(Qwen35::recurrent_bytes_per_seq(big), 48u * (2097152 + 98304));

  // The 0.8B model: 6 attention layers of 2 x 256, 18 DeltaNet layers of 16 x 128.
  const Qwen35Config small = Qwen35Config::from_json(fixtures::model_config(fixtures::qwen35_0_8b()));
  EXPECT_EQ(Qwen35::kv_bytes_per_token(small), 6u * 4 * 2 * 256);
  // Per layer 1048576 + 12 x 6144 = 1122304 bytes, so 20201472 over the 18 layers.
  EXPECT_EQ(Qwen35::recurrent_bytes_per_seq(small), 18u * (4 * 16 * 128 * 128 + 12 * (2 * 16 * 128 + 16 * 128)));

  // Qwen4: indexer keys (2 x 128 + 256 / 4) per attention layer; the n-gram
  // state of k = 4, n = 3, hc 2, hidden 512.
  const Qwen35Config q4 = Qwen35Config::from_json(fixtures::model_config(tiny_qwen4()));
  // One attention layer: 4 x 1 x 256 = 1024 bytes of caches, plus 256 for the indexer key and 64
  // for this token's share of a block key, 1344 in total.
  EXPECT_EQ(Qwen35::kv_bytes_per_token(q4), 1u * (4 * 1 * 256 + 256 + 64));
  // This equals 9 frames of 2 x 512 floats, 36864 bytes, plus 8 bytes, the size of the two 4-byte
  // recent tokens that allocate keeps per slot: 36872.
  const std::uint64_t ple = 4 * (3 * 3 * 2 * 512 + 3) - 4;
  EXPECT_EQ(Qwen35::ple_bytes_per_seq(q4), ple);
  // The n-gram state is added once per sequence, not once per DeltaNet layer: 3 x 274432 + 36872 =
  // 860168.
  EXPECT_EQ(Qwen35::recurrent_bytes_per_seq(q4), 3u * (4 * 4 * 128 * 128 + 12 * (2 * 2 * 128 + 4 * 128)) + ple);
}

TEST(Qwen35Config, TheWeightSplitCountsExpertsApartAndSkipsVisionAndMtp) {
  fixtures::TempDir dir;
  ModelSpec spec;
  spec.experts = 4;
  // Vision and prediction-head tensors are written so that there is something to leave out;
  // counting them would make the resident bytes too large.
  spec.vision.depth = 1;
  spec.mtp = true;
  spec.draw_codes = true;
  const fixtures::WrittenModel m = fixtures::write_model_folder(dir.path(), spec);
  SafeTensors st;
  st.open(dir.path());
  const WeightSplit w = Qwen35::weight_split(st);
  // The expected totals are recounted from the tensor names, so they follow the fixture's shapes
  // without fixed numbers.
  std::uint64_t experts = 0, resident = 0;
  for (const auto& [name, t] : st.tensors()) {
    if (name.find("visual") != std::string::npos || name.find("mtp.") != std::string::npos) continue;
    (name.find("switch_mlp.") != std::string::npos ? experts : resident) += t.nbytes;
  }
  EXPECT_EQ(w.expert_bytes, experts);
  EXPECT_EQ(w.resident_bytes, resident);
  EXPECT_EQ(w.expert_layers, 4u);  // one gate_proj weight per layer; its scales do not count
  EXPECT_EQ(w.experts, 4u);
  // The expert bytes are spread evenly over 4 layers and then 4 experts, giving the size of one
  // expert in one layer.
  EXPECT_EQ(w.bytes_per_expert, experts / 4 / 4);
  EXPECT_EQ(w.ngram_bytes, 0u);
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before a reader opens it.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Qwen35Config, DrafterCostOfBothKindsAndOfNeither) {
  const Qwen35Config target = Qwen35Config::from_json(fixtures::model_config(ModelSpec{}));
  using fixtures::TensorPlan;
  // Only names and shapes enter the expected costs, so the values drawn do not matter.
  auto bf16 = [](const std::string& name, std::vector<std::int64_t> shape) {
    return fixtures::uniform_tensor(name, "BF16", std::move(shape), -1, 1, 7);
  };

  fixtures::TempDir block;
  write_file(block.file("config.json"),
             R"({"architectures": ["DFlashDraftModel"], "num_hidden_layers": 2, "num_key_value_heads": 3,)"
             R"( "head_dim": 128})");
  fixtures::write_safetensors(block.file("model.safetensors"),
                              {bf16("layers.0.mlp.gate_proj.weight", {64, 512}),
                               bf16("layers.0.mlp.gate.weight", {8, 512}), bf16("norm.weight", {512})});
  // The cost is that of quantised weights, not of the stored BF16: 4-bit codes for gate_proj,
  // 8-bit for gate, each with 4 bytes per group of 64, while the one-dimensional norm stays at 2
  // bytes a value. That is 18432 + 4352 + 1024 = 23808.
  const std::uint64_t block_weights =
      (64 * 512 * 4 / 8 + 64 * 8 * 4) + (8 * 512 * 8 / 8 + 8 * 8 * 4) + 512 * 2;
  // The second number is cache bytes per token, from the drafter's own configuration: 2 layers x 3
  // heads x 128 x 4 bytes = 3072.
  EXPECT_EQ(Qwen35::drafter_cost(block.path(), target), std::make_pair(block_weights, std::uint64_t{4 * 2 * 3 * 128}));

  // A prediction head, even beside a block drafter: only its "mtp." tensors.
  fixtures::TempDir mtp;
  write_file(mtp.file("config.json"), R"({"architectures": ["DFlashDraftModel"]})");
  // The name has to begin with "mtp.": model.mtp.norm.weight merely contains it and is left out,
  // like other.weight.
  fixtures::write_safetensors(mtp.file("mtp.safetensors"),
                              {bf16("mtp.fc.weight", {64, 1024}), bf16("mtp.experts.weight", {2, 64, 128}),
                               bf16("model.mtp.norm.weight", {16}), bf16("other.weight", {4, 4})});
  // The three-dimensional tensor is costed as two 64 x 128 matrices: 36864 + 2 x 4608 = 46080.
  const std::uint64_t mtp_weights = (64 * 1024 / 2 + 64 * 16 * 4) + 2 * (64 * 128 / 2 + 64 * 2 * 4);
  // This folder's configuration gives no head sizes, so the cache cost is one layer with the
  // target's 1 head of 256: 1024 bytes per token.
  EXPECT_EQ(Qwen35::drafter_cost(mtp.path(), target),
            std::make_pair(mtp_weights, std::uint64_t{4 * 1 * 256}));

  // Each folder here must cost zero for both numbers and must not throw. Where the configuration
  // is the problem, a readable weights file is present, so the zeros cannot come from missing
  // weights.
  struct Case {
    const char* name;
    const char* config;  // null: no config.json
    bool weights;
  } none[] = {
      {"empty folder", nullptr, false},
      {"config without weights", R"({"architectures": ["DFlashDraftModel"]})", false},
      {"unparsable config", "{", true},
      {"another architecture", R"({"architectures": ["LlamaForCausalLM"]})", true},
  };
  for (const Case& c : none) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir d;
    if (c.config) write_file(d.file("config.json"), c.config);
    if (c.weights) fixtures::write_safetensors(d.file("model.safetensors"), {bf16("norm.weight", {512})});
    EXPECT_EQ(Qwen35::drafter_cost(d.path(), target), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  }
  fixtures::TempDir broken;  // a weights file that does not open
  write_file(broken.file("config.json"), R"({"architectures": ["DFlashDraftModel"]})");
  write_file(broken.file("model.safetensors"), "not a safetensors file");
  EXPECT_EQ(Qwen35::drafter_cost(broken.path(), target), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  // A folder that does not exist gives the same zeros, so a caller needs no check of its own
  // first.
  EXPECT_EQ(Qwen35::drafter_cost("/nonexistent/dflash", target), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

}  // namespace
}  // namespace kelvo
