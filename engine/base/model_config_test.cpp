/*
 * Checks how config.json texts become model records, comparing whole records rather than single
 * fields. Each table row pairs a JSON text with a function that edits a default-constructed record
 * into the expected one. check_rows parses the text, runs the record type's from_json and passes
 * both records to expect_same, which expands a hand-kept field list into one check per field. A
 * row therefore also shows that fields it does not mention kept their defaults. Rows share no
 * state, so their order does not matter.
 */
#include "engine/base/model_config.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

// Field list as an X-macro: the caller supplies X, which is applied to each name. A field added to
// Qwen35Config has to be added here too; otherwise no row compares it and a wrong value passes
// unnoticed.
#define QWEN35_FIELDS(X)                                                                          \
  X(model_type) X(hidden_size) X(num_hidden_layers) X(vocab_size) X(intermediate_size)            \
  X(num_attention_heads) X(num_key_value_heads) X(head_dim) X(rotary_dim) X(rope_theta)           \
  X(rms_norm_eps) X(linear_num_key_heads) X(linear_num_value_heads) X(linear_key_head_dim)        \
  X(linear_value_head_dim) X(linear_conv_kernel_dim) X(full_attention_interval) X(mrope_h)        \
  X(mrope_w) X(tie_word_embeddings) X(num_experts) X(num_experts_per_tok) X(moe_intermediate_size) \
  X(shared_expert_intermediate_size) X(norm_topk_prob) X(bits) X(group_size) X(eos_ids)           \
  X(hc_count) X(hc_lowrank) X(indexer_n_heads) X(indexer_head_dim) X(indexer_budget)              \
  X(indexer_compress_ratio) X(ple_layer) X(ple_embed_dim) X(ple_conv_kernel_size) X(ngram_size)   \
  X(heads_per_ngram) X(ngram_vocab_size_base) X(seed) X(eos_id) X(gate_sigmoid)

#define VISION_FIELDS(X)                                                                           \
  X(depth) X(hidden_size) X(num_heads) X(intermediate_size) X(out_hidden_size) X(patch_size)       \
  X(spatial_merge_size) X(temporal_patch_size) X(in_channels) X(num_position_embeddings)          \
  X(image_token_id) X(vision_start_token_id) X(vision_end_token_id) X(deepstack_layers)

// The trailing semicolon is part of the macro because the lists place the expansions side by side
// with no separator. EXPECT rather than ASSERT lets one run report every differing field, and #f
// names it. Floats are compared exactly, so expected values have to round to the same float as the
// value read.
#define EXPECT_FIELD(f) EXPECT_EQ(got.f, want.f) << #f;

// One overload per record type, so the check_rows template picks the matching field list from the
// type of its arguments.
void expect_same(const Qwen35Config& got, const Qwen35Config& want) { QWEN35_FIELDS(EXPECT_FIELD) }
void expect_same(const VisionConfig& got, const VisionConfig& want) { VISION_FIELDS(EXPECT_FIELD) }

// A syntax error in a row is recorded as a failure with the parser's message, but the function
// still returns and the comparison still runs, so field mismatches may follow. ASSERT_TRUE is not
// an option here because gtest's fatal assertions need a function returning void.
json::Value parse(const std::string& text) {
  json::Value v;
  std::string error;
  EXPECT_TRUE(json::parse(text, v, &error)) << error << " in " << text;
  return v;
}

// Each row: a config.json text and how the record read from it differs from
// a default-constructed one.
template <typename Record>
struct Row {
  const char* name;
  const char* json;
  // Receives a default-constructed record and writes only the differences. It is a std::function
  // and not a plain function pointer because the newer-variant rows capture a local helper by
  // reference; that helper has to outlive the table.
  std::function<void(Record&)> want;
};
using QwenCase = Row<Qwen35Config>;

// Record and N are deduced from the array, so a table can grow without a count to maintain.
template <typename Record, std::size_t N>
void check_rows(const Row<Record> (&rows)[N]) {
  for (const Row<Record>& row : rows) {
    // Adds the row name to any failure reported during this iteration, including those raised
    // inside parse and expect_same, whose own source lines are the same for every row.
    SCOPED_TRACE(row.name);
    Record want;
    row.want(want);
    expect_same(Record::from_json(parse(row.json)), want);
  }
}

// None of these model types begins with "qwen4", so from_json returns before the newer keys are
// looked at. In the low-bits row, 4294967297 is 2^32 + 1, which leaves 1 after narrowing.
TEST(Qwen35Config, ReadsKeysDefaultsAndDerivedValues) {
  const QwenCase cases[] = {
      {"empty object", "{}", [](Qwen35Config&) {}},
      {"not an object", "[1,2]", [](Qwen35Config&) {}},
      {"head_dim and rotary_dim derived",
       R"({"hidden_size":4096,"num_attention_heads":32})",
       [](Qwen35Config& c) {
         c.hidden_size = 4096;
         c.num_attention_heads = 32;
         // Derived as 4096 / 32 = 128; the default rotary factor then gives 0.25 x 128 = 32.
         c.head_dim = 128;
         c.rotary_dim = 32;
       }},
      {"one head divides by 1", R"({"hidden_size":96,"num_attention_heads":1})",
       [](Qwen35Config& c) {
         c.hidden_size = 96;
         c.num_attention_heads = 1;
         // A head count below 2 uses the divisor 1, so head_dim is the full 96 and rotary_dim is
         // 0.25 x 96 = 24.
         c.head_dim = 96;
         c.rotary_dim = 24;
       }},
      {"every plain key",
       R"({"model_type":"qwen3_5","hidden_size":2048,"num_hidden_layers":24,"vocab_size":151936,
           "intermediate_size":6144,"num_attention_heads":16,"num_key_value_heads":2,"head_dim":256,
           "rope_theta":1000000,"rms_norm_eps":1e-5,"linear_num_key_heads":16,
           "linear_num_value_heads":32,"linear_key_head_dim":128,"linear_value_head_dim":128,
           "linear_conv_kernel_dim":3,"full_attention_interval":2,"tie_word_embeddings":true,
           "num_experts":64,"num_experts_per_tok":8,"moe_intermediate_size":512,
           "shared_expert_intermediate_size":1024,"eos_token_id":151645,
           "hc_count":3,"seed":99})",
       [](Qwen35Config& c) {
         c.model_type = "qwen3_5";
         c.hidden_size = 2048;
         c.num_hidden_layers = 24;
         c.vocab_size = 151936;
         c.intermediate_size = 6144;
         c.num_attention_heads = 16;
         c.num_key_value_heads = 2;
         // The explicit key replaces the derived 2048 / 16 = 128, and rotary_dim follows the
         // replaced value: 0.25 x 256 = 64.
         c.head_dim = 256;
         c.rotary_dim = 64;
         c.rope_theta = 1000000.0f;
         c.rms_norm_eps = 1e-5f;
         c.linear_num_key_heads = 16;
         c.linear_num_value_heads = 32;
         c.linear_key_head_dim = 128;
         c.linear_value_head_dim = 128;
         c.linear_conv_kernel_dim = 3;
         c.full_attention_interval = 2;
         c.tie_word_embeddings = true;
         c.num_experts = 64;
         c.num_experts_per_tok = 8;
         c.moe_intermediate_size = 512;
         c.shared_expert_intermediate_size = 1024;
         c.eos_ids = {151645};
         // hc_count and seed belong to the newer variant only.
       }},
      {"numbers truncate, other kinds give the default",
       R"({"hidden_size":4096.9,"num_hidden_layers":-3.7,"vocab_size":"151936","head_dim":true,
           "linear_conv_kernel_dim":null,"norm_topk_prob":"false"})",
       [](Qwen35Config& c) {
         // Truncation goes toward zero, so -3.7 gives -3 and not -4. The text "151936", the null
         // and the text "false" are of the wrong kind, which is why vocab_size,
         // linear_conv_kernel_dim and norm_topk_prob are not set here.
         c.hidden_size = 4096;
         c.num_hidden_layers = -3;
         // The boolean under "head_dim" is not a number, so the derived 4096 / 1 stays and
         // rotary_dim becomes 1024.
         c.head_dim = 4096;
         c.rotary_dim = 1024;
       }},
      {"32-bit fields keep the low bits", R"({"vocab_size":4294967297})",
       [](Qwen35Config& c) { c.vocab_size = 1; }},
      {"rope_parameters first, then the text settings",
       R"({"head_dim":128,"rope_theta":5000,"partial_rotary_factor":0.75,
           "rope_parameters":{"rope_theta":"x","partial_rotary_factor":0.5}})",
       [](Qwen35Config& c) {
         c.head_dim = 128;
         // The text "x" in rope_parameters does not count as a number, so the lookup moves on to
         // 5000 in the text settings. The rotary factor is a number in both places and
         // rope_parameters wins: 0.5 x 128 = 64.
         c.rope_theta = 5000.0f;
         c.rotary_dim = 64;
       }},
      {"mrope without interleaving is ignored",
       R"({"rope_parameters":{"mrope_section":[24,20,20]}})", [](Qwen35Config&) {}},
      {"interleaved mrope from rope_parameters",
       R"({"rope_parameters":{"mrope_section":[24,20,12],"mrope_interleaved":true}})",
       [](Qwen35Config& c) {
         // Only entries 1 and 2 are stored; the leading 24 just counts toward the required length
         // of three.
         c.mrope_h = 20;
         c.mrope_w = 12;
       }},
      {"mrope needs exactly three entries",
       R"({"mrope_section":[24,20,20,4],"mrope_interleaved":true})", [](Qwen35Config&) {}},
      {"mrope is read from rope_parameters when present",
       R"({"mrope_section":[24,20,20],"mrope_interleaved":true,"rope_parameters":{}})",
       [](Qwen35Config&) {}},
      {"text_config holds the sizes, the top level the tied embeddings",
       R"({"model_type":"wrapper","tie_word_embeddings":true,
           "text_config":{"model_type":"qwen3_5_text","hidden_size":1024,"tie_word_embeddings":false,
                          "eos_token_id":[1,2]},
           "hidden_size":77,"eos_token_id":9})",
       [](Qwen35Config& c) {
         // With text_config present, the top-level 77 and 9 are ignored. The tied flag goes the
         // other way: the top level's true beats the inner false.
         c.model_type = "qwen3_5_text";
         c.hidden_size = 1024;
         c.head_dim = 1024;
         c.rotary_dim = 256;
         c.tie_word_embeddings = true;
         c.eos_ids = {1, 2};
       }},
      {"text_config without model_type or tied flag falls back",
       R"({"model_type":"qwen3_5","text_config":{"tie_word_embeddings":true},"eos_token_id":[4]})",
       [](Qwen35Config& c) {
         // Each fallback is decided per key: the type and the eos list come from the top level,
         // while the tied flag comes from text_config because the top level has none.
         c.model_type = "qwen3_5";
         c.tie_word_embeddings = true;
         c.eos_ids = {4};
       }},
      {"an eos key in text_config wins even when null",
       R"({"text_config":{"eos_token_id":null},"eos_token_id":9})", [](Qwen35Config&) {}},
      {"eos elements that are not numbers read as 0", R"({"eos_token_id":[7,"x",8.5]})",
       [](Qwen35Config& c) { c.eos_ids = {7, 0, 8}; }},
      {"quantization first", R"({"quantization":{"bits":8},"quantization_config":{"bits":3,"group_size":32}})",
       [](Qwen35Config& c) { c.bits = 8; }},
      {"quantization_config otherwise", R"({"quantization_config":{"bits":3,"group_size":32}})",
       [](Qwen35Config& c) {
         // The two quantization objects are never merged. In the row above, group_size 32 is
         // ignored because "quantization" exists, even though that object has no group_size.
         c.bits = 3;
         c.group_size = 32;
       }},
      {"norm_topk_prob off only by false", R"({"norm_topk_prob":false})",
       [](Qwen35Config& c) { c.norm_topk_prob = false; }},
  };
  check_rows(cases);
}

// Apart from the last row, these types reach the newer part of from_json, which forces
// norm_topk_prob to true and can replace hc_count with -1.
TEST(Qwen35Config, NewerVariantKeysAndChecks) {
  // The newer variant's own defaults, before any row changes them.
  auto newer = [](Qwen35Config& c, const char* type, std::int32_t hidden) {
    // Rows using this helper give no head count, so head_dim equals the hidden size, and the
    // default factor 0.25 makes rotary_dim a quarter of it, for example 64 / 4 = 16. Call it
    // before other edits, since it overwrites ple_embed_dim.
    c.model_type = type;
    c.hidden_size = hidden;
    c.head_dim = hidden;
    c.rotary_dim = hidden / 4;
    c.ple_embed_dim = hidden;
  };
  const QwenCase cases[] = {
      {"all newer keys",
       R"({"model_type":"qwen4_moe","hidden_size":64,"hc_count":2,"hc_lowrank":8,"indexer_n_heads":4,
           "indexer_head_dim":32,"indexer_budget":512,"indexer_compress_ratio":4,"ple_layer_ids":[6],
           "ple_embed_dim":16,"ple_conv_kernel_size":5,"ngram_size":2,"heads_per_ngram":4,
           "ngram_vocab_size_base":1000000000000,"seed":7,"eos_token_id":[11,12],
           "norm_topk_prob":false,"indexer_kv_heads":1})",
       [&](Qwen35Config& c) {
         newer(c, "qwen4_moe", 64);
         c.hc_count = 2;
         c.hc_lowrank = 8;
         c.indexer_n_heads = 4;
         c.indexer_head_dim = 32;
         c.indexer_budget = 512;
         c.indexer_compress_ratio = 4;
         // The single entry 6 is stored minus 1. The false norm_topk_prob in this text has no
         // counterpart here because the newer variant overrides it.
         c.ple_layer = 5;
         c.ple_embed_dim = 16;
         c.ple_conv_kernel_size = 5;
         c.ngram_size = 2;
         c.heads_per_ngram = 4;
         // Does not fit in 32 bits, so this value shows that the field is read without narrowing.
         c.ngram_vocab_size_base = 1000000000000;
         c.seed = 7;
         c.eos_ids = {11, 12};
         c.eos_id = 11;
       }},
      {"newer defaults", R"({"model_type":"qwen4","hidden_size":32})",
       [&](Qwen35Config& c) { newer(c, "qwen4", 32); }},
      {"top-level type decides when text_config has another",
       R"({"model_type":"qwen4","text_config":{"model_type":"qwen3_5_text","hidden_size":32}})",
       [&](Qwen35Config& c) { newer(c, "qwen3_5_text", 32); }},
      {"eos_id falls back to the top-level list",
       R"({"model_type":"qwen4","hidden_size":8,"text_config":{"model_type":"qwen4","hidden_size":8},
           "eos_token_id":[9,10]})",
       [&](Qwen35Config& c) {
         newer(c, "qwen4", 8);
         c.eos_ids = {9, 10};
         // text_config has no eos key, so eos_id comes from the first element of the already
         // filled eos_ids.
         c.eos_id = 9;
       }},
      {"eos_id of a single number", R"({"model_type":"qwen4","hidden_size":8,"eos_token_id":5})",
       [&](Qwen35Config& c) {
         newer(c, "qwen4", 8);
         c.eos_ids = {5};
         c.eos_id = 5;
       }},
      {"eos_id of a text first element", R"({"model_type":"qwen4","hidden_size":8,"eos_token_id":["a",3]})",
       [&](Qwen35Config& c) {
         newer(c, "qwen4", 8);
         // The text element becomes 0 in the list and also gives eos_id 0; the reader does not
         // skip ahead to 3.
         c.eos_ids = {0, 3};
       }},
      {"indexer_kv_heads other than 1", R"({"model_type":"qwen4","hidden_size":8,"hc_count":2,"indexer_kv_heads":2})",
       [&](Qwen35Config& c) {
         newer(c, "qwen4", 8);
         // The text asks for hc_count 2, so this shows that the unsupported mark replaces a value
         // already read.
         c.hc_count = -1;
       }},
      {"several ple layers", R"({"model_type":"qwen4","hidden_size":8,"hc_count":2,"ple_layer_ids":[1,2]})",
       [&](Qwen35Config& c) {
         newer(c, "qwen4", 8);
         // ple_layer keeps its default of -1, since it is set only from a list of exactly one
         // entry.
         c.hc_count = -1;
       }},
      {"sigmoid output gate", R"({"model_type":"qwen4","hidden_size":8,"output_gate_type":"sigmoid"})",
       [&](Qwen35Config& c) {
         newer(c, "qwen4", 8);
         c.gate_sigmoid = true;
       }},
      {"sigmoid hidden_act when no gate type", R"({"model_type":"qwen4","hidden_size":8,"hidden_act":"sigmoid"})",
       [&](Qwen35Config& c) {
         newer(c, "qwen4", 8);
         c.gate_sigmoid = true;
       }},
      {"gate type wins over hidden_act",
       R"({"model_type":"qwen4","hidden_size":8,"output_gate_type":"silu","hidden_act":"sigmoid"})",
       [&](Qwen35Config& c) { newer(c, "qwen4", 8); }},
      {"layer kinds that match the interval",
       R"({"model_type":"qwen4","hidden_size":8,"hc_count":1,"full_attention_interval":4,
           "layer_types":["linear_attention","linear_attention","linear_attention","full_attention"]})",
       [&](Qwen35Config& c) {
         newer(c, "qwen4", 8);
         // With interval 4, positions 1 to 3 expect linear and position 4 expects full because 4 %
         // 4 is 0, so hc_count survives.
         c.hc_count = 1;
       }},
      {"a full layer where a linear one belongs",
       R"({"model_type":"qwen4","hidden_size":8,"hc_count":1,"full_attention_interval":4,
           "layer_types":["linear_attention","linear_attention","full_attention","linear_attention"]})",
       [&](Qwen35Config& c) {
         newer(c, "qwen4", 8);
         // The third entry is the first mismatch: 3 % 4 is not 0, so a linear layer was expected
         // there.
         c.hc_count = -1;
       }},
      {"interval 0 means all linear",
       R"({"model_type":"qwen4","hidden_size":8,"hc_count":1,"full_attention_interval":0,
           "layer_types":["linear_attention","linear_attention","linear_attention","linear_attention"]})",
       [&](Qwen35Config& c) {
         newer(c, "qwen4", 8);
         c.hc_count = 1;
         // Zero is handled as its own case before the modulo, which would otherwise divide by
         // zero.
         c.full_attention_interval = 0;
       }},
      {"interval -1 means all full; a non-text entry counts as full",
       R"({"model_type":"qwen4","hidden_size":8,"hc_count":1,"full_attention_interval":-1,
           "layer_types":["full_attention",7,"sliding"]})",
       [&](Qwen35Config& c) {
         newer(c, "qwen4", 8);
         c.hc_count = 1;
         // Any entry other than the text "linear_attention" counts as full, so "sliding" passes as
         // well as 7.
         c.full_attention_interval = -1;
       }},
      {"older types ignore the newer keys",
       R"({"model_type":"qwen3_5","hc_count":2,"seed":7,"ple_layer_ids":[1,2],"output_gate_type":"sigmoid",
           "norm_topk_prob":false})",
       [](Qwen35Config& c) {
         // Two ple_layer_ids would mark a newer configuration with -1, yet hc_count stays 0 here.
         // norm_topk_prob keeps the false it was given, since nothing forces it back to true.
         c.model_type = "qwen3_5";
         c.norm_topk_prob = false;
       }},
  };
  check_rows(cases);
}

// The first two rows return before the top-level ids are read, because vision_config has to be an
// object. Vision numbers follow the same truncation, so a depth of 2.5 gives 2.
TEST(VisionConfig, ReadsTheVisionObjectAndTopLevelTokenIds) {
  const Row<VisionConfig> cases[] = {
      {"no vision_config ignores the top-level ids", R"({"image_token_id":151655,"vision_start_token_id":1})",
       [](VisionConfig&) {}},
      {"vision_config not an object", R"({"vision_config":[1],"image_token_id":151655})", [](VisionConfig&) {}},
      {"every key",
       R"({"image_token_id":151655,"vision_start_token_id":151652,"vision_end_token_id":151653,
           "vision_config":{"depth":27,"hidden_size":1152,"num_heads":16,"intermediate_size":4304,
                            "out_hidden_size":2048,"patch_size":14,"spatial_merge_size":4,
                            "temporal_patch_size":1,"in_channels":4,"num_position_embeddings":1024,
                            "deepstack_visual_indexes":[8,16,24],"image_token_id":5}})",
       [](VisionConfig& c) {
         c.depth = 27;
         c.hidden_size = 1152;
         c.num_heads = 16;
         c.intermediate_size = 4304;
         c.out_hidden_size = 2048;
         c.patch_size = 14;
         c.spatial_merge_size = 4;
         c.temporal_patch_size = 1;
         c.in_channels = 4;
         c.num_position_embeddings = 1024;
         // Taken from the top level; the 5 under the same key inside vision_config is ignored.
         c.image_token_id = 151655;
         c.vision_start_token_id = 151652;
         c.vision_end_token_id = 151653;
         // Only the number of indexes is kept, not the values 8, 16 and 24.
         c.deepstack_layers = 3;
       }},
      {"empty vision_config keeps defaults", R"({"vision_config":{},"vision_end_token_id":"7"})",
       [](VisionConfig&) {}},
      {"deepstack as an object counts members", R"({"vision_config":{"deepstack_visual_indexes":{"a":1,"b":2}}})",
       [](VisionConfig& c) { c.deepstack_layers = 2; }},
      {"deepstack as a number counts nothing", R"({"vision_config":{"deepstack_visual_indexes":5,"depth":2.5}})",
       [](VisionConfig& c) { c.depth = 2; }},
  };
  check_rows(cases);
}

}  // namespace
}  // namespace kelvo
