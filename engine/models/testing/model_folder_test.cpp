// Tests of the model-folder writer: folders open with the weight reader, each
// tensor has the dtype and shape the loaders expect (a table written here from
// the checkpoint layout, not from the writer), quantised values dequantise in
// float64 to what was quantised, and every option shows in the files.
#include "engine/models/testing/model_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "engine/base/model_config.h"
#include "engine/base/safetensors.h"
#include "engine/base/tokenizer.h"
#include "engine/models/ngram.h"
#include "engine/models/testing/reference.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/models/testing/tensor_writer.h"
#include "engine/protocol/json/json.h"

namespace kelvo::fixtures {
namespace {

using ::testing::ElementsAre;
using Shape = std::vector<std::int64_t>;

// ---------------------------------------------------------------------------
// Quantisation

TEST(QuantizeRows, GroupCasesAndPackingOrder) {
  // One row of 64 columns is exactly one group, so a case needs only a single expected scale and
  // bias. The codes list just the columns worth checking; the value function fills all 64.
  struct Case {
    const char* name;
    std::function<float(int)> value;  // column -> value, 64 columns
    int bits;
    float scale, bias;
    std::vector<std::pair<int, std::uint32_t>> codes;  // column, code
  };
  // With equal values the range is 0, so the scale falls back to 1e-8 as bf16 stores it, the bias
  // holds the value and the codes are 0. In the 8-bit ramp column 63 is 63.75, not 63, so the
  // scale is exactly 63.75 / 255 = 0.25 and column c gets code 4c: 62 gives 248.
  const std::vector<Case> cases = {
      {"equal values", [](int) { return 0.75f; }, 4, bf16_to_float(bf16_from_float(1e-8f)), 0.75f,
       {{0, 0}, {63, 0}}},
      // Scale 2/15 rounds to the bf16 0.1337890625; 0 is 1 / 0.1338 = 7.47
      // steps above the bias, so code 7; +1 is code 15.
      {"-1 to +1 at 4 bits", [](int c) { return c == 0 ? -1.0f : c == 1 ? 1.0f : 0.0f; }, 4, 0.1337890625f, -1.0f,
       {{0, 0}, {1, 15}, {2, 7}, {63, 7}}},
      {"ramp at 8 bits", [](int c) { return c == 63 ? 63.75f : static_cast<float>(c); }, 8, 0.25f, 0.0f,
       {{0, 0}, {1, 4}, {62, 248}, {63, 255}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> row(64);
    for (int i = 0; i < 64; ++i) row[static_cast<std::size_t>(i)] = c.value(i);
    const Quantized q = quantize_rows(row, 1, 64, c.bits);
    // An assertion rather than an expectation, because the next lines index element 0 of scales
    // and biases.
    ASSERT_EQ(q.scales.size(), 1u);
    EXPECT_EQ(bf16_to_float(q.scales[0]), c.scale);
    EXPECT_EQ(bf16_to_float(q.biases[0]), c.bias);
    for (const auto& [col, code] : c.codes) EXPECT_EQ(code_at(q, 0, col), code) << "column " << col;
  }
  // Value j of a word sits at bit j x bits: a ramp 0..15 packs as 0x76543210.
  std::vector<float> ramp(64);
  // Each group runs from 0 to 15, so at 4 bits the scale is 15 / 15 = 1, the bias 0 and the code
  // equals the value. Word 0 then shows columns 0 to 7 and word 1 columns 8 to 15.
  for (int i = 0; i < 64; ++i) ramp[static_cast<std::size_t>(i)] = static_cast<float>(i % 16);
  const Quantized q4 = quantize_rows(ramp, 1, 64, 4);
  EXPECT_EQ(q4.words[0], 0x76543210u);
  EXPECT_EQ(q4.words[1], 0xFEDCBA98u);
  const Quantized q8 = quantize_rows(ramp, 1, 64, 8);  // scale 15/255 = 1/17: codes 0, 17, 34, 51
  EXPECT_EQ(q8.words[0], 0x33221100u);

  // Three separate refusals: a width that is not a whole number of 64-column groups, a bit width
  // that is not supported, and 64 values offered for a matrix of 2 x 64.
  EXPECT_THROW(quantize_rows(std::vector<float>(96), 1, 96, 4), std::invalid_argument);
  EXPECT_THROW(quantize_rows(std::vector<float>(64), 1, 64, 12), std::invalid_argument);
  EXPECT_THROW(quantize_rows(std::vector<float>(64), 2, 64, 4), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// The checkpoint layout, written out from the loaders' tables.

struct Expected {
  // The dtype as the safetensors header spells it, such as "U32" or "BF16", since it is compared
  // as text with the reader's.
  std::string dtype;
  Shape shape;
};
using Layout = std::map<std::string, Expected>;

// Adds the three tensors of one n x k matrix. Codes are packed into 32-bit words and there is one
// scale and bias per 64 columns: k = 512 at 4 bits gives 512 x 4 / 32 = 64 words and 8 groups per
// row. A positive expert count adds a leading dimension to all three; 0 leaves them
// two-dimensional.
void quantised(Layout& out, const std::string& name, std::int64_t experts, std::int64_t n, std::int64_t k, int bits) {
  Shape w = {n, k * bits / 32}, s = {n, k / 64};
  if (experts > 0) {
    w.insert(w.begin(), experts);
    s.insert(s.begin(), experts);
  }
  out[name + ".weight"] = {"U32", w};
  out[name + ".scales"] = {"BF16", s};
  out[name + ".biases"] = {"BF16", s};
}

// Builds the full name-to-shape table from the spec alone, without calling the writer, so an error
// in the writer cannot hide in the expectation. A positive hc_count selects the Qwen4 form, in
// which mixers take the place of the layer norms and the final norm.
Layout expected_layout(const ModelSpec& m) {
  Layout out;
  const std::string& p = m.prefix;
  const bool q4 = m.qwen4.hc_count > 0;
  // The count is widened to 64 bits before the product. Two streams of 512 give 1024, the width on
  // which the mixers work.
  const std::int64_t h = m.hidden, streams = std::int64_t{m.qwen4.hc_count} * h;
  // A gated mixer keeps its gate rows in the down matrix, below the low-rank rows: rank 64 with 2
  // streams gives 66 rows. The mixer after the last layer has no gate, so it has 64.
  auto mixer = [&](const std::string& name, bool gated) {
    out[name + ".hc_norm.weight"] = {"BF16", {streams}};
    quantised(out, name + ".input_mix_weight_down", 0, m.qwen4.hc_lowrank + (gated ? m.qwen4.hc_count : 0), streams,
              m.bits);
    quantised(out, name + ".input_mix_weight_up", 0, streams, m.qwen4.hc_lowrank, m.bits);
  };
  // The embedding stays at 4 bits whatever the spec's bits say; an untied head, further down,
  // follows the spec.
  quantised(out, p + "embed_tokens", 0, m.vocab, h, 4);
  if (q4) {
    mixer(p + "hyper_connection_mixer", false);
  } else {
    out[p + "norm.weight"] = {"BF16", {h}};
  }
  for (int i = 0; i < m.layers; ++i) {
    const std::string lp = p + "layers." + std::to_string(i) + ".";
    if (q4) {
      mixer(lp + "attn_hyper_connection", true);
      mixer(lp + "mlp_hyper_connection", true);
    } else {
      out[lp + "input_layernorm.weight"] = {"BF16", {h}};
      out[lp + "post_attention_layernorm.weight"] = {"BF16", {h}};
    }
    // Layers count from 1 here: with an interval of 4, layers 3, 7 and 11 have full attention and
    // the others linear attention.
    if ((i + 1) % m.full_attention_interval != 0) {
      const std::string a = lp + "linear_attn.";
      const std::int64_t kd = std::int64_t{m.linear_key_heads} * m.linear_key_dim;
      const std::int64_t vd = std::int64_t{m.linear_value_heads} * m.linear_value_dim;
      // Queries and keys have the key width and values their own: 2 key heads of 128 and 4 value
      // heads of 128 give 2 x 256 + 512 = 1024 rows. The convolution below runs over the same 1024
      // channels.
      quantised(out, a + "in_proj_qkv", 0, 2 * kd + vd, h, m.bits);
      quantised(out, a + "in_proj_z", 0, vd, h, m.bits);
      quantised(out, a + "in_proj_a", 0, m.linear_value_heads, h, m.bits);
      quantised(out, a + "in_proj_b", 0, m.linear_value_heads, h, m.bits);
      quantised(out, a + "out_proj", 0, h, vd, m.bits);
      // The last two axes swap with the form of the checkpoint: offset norms go with {channels, 1,
      // kernel}, plain norms with {channels, kernel, 1}. The two options therefore cannot be
      // varied separately.
      out[a + "conv1d.weight"] = {"BF16", m.offset_norms ? Shape{2 * kd + vd, 1, m.conv_kernel}
                                                         : Shape{2 * kd + vd, m.conv_kernel, 1}};
      out[a + "A_log"] = {m.a_log_dtype, {m.linear_value_heads}};
      out[a + "dt_bias"] = {"BF16", {m.linear_value_heads}};
      out[a + "norm.weight"] = {"BF16", {m.linear_value_dim}};
    } else {
      const std::string a = lp + "self_attn.";
      const std::int64_t q = std::int64_t{m.heads} * m.head_dim, kv = std::int64_t{m.kv_heads} * m.head_dim;
      // The query projection has twice the rows that o_proj takes as columns, while keys and
      // values are sized by the key-value heads.
      quantised(out, a + "q_proj", 0, 2 * q, h, m.bits);
      quantised(out, a + "k_proj", 0, kv, h, m.bits);
      quantised(out, a + "v_proj", 0, kv, h, m.bits);
      quantised(out, a + "o_proj", 0, h, q, m.bits);
      out[a + "q_norm.weight"] = {"BF16", {m.head_dim}};
      out[a + "k_norm.weight"] = {"BF16", {m.head_dim}};
      if (q4) {
        // One more block of indexer_head_dim rows than there are indexer heads, all in a single
        // matrix.
        quantised(out, a + "indexer.index_qk_proj", 0, std::int64_t{m.qwen4.indexer_heads + 1} * m.qwen4.indexer_head_dim,
                  h, m.bits);
        out[a + "indexer.q_layernorm.weight"] = {"BF16", {m.qwen4.indexer_head_dim}};
        out[a + "indexer.k_layernorm.weight"] = {"BF16", {m.qwen4.indexer_head_dim}};
      }
    }
    const std::string mp = lp + "mlp.";
    // With experts, the three expert matrices are stacked along a leading axis, while the router,
    // the shared expert and its one-row gate stay two-dimensional. Without experts there is one
    // plain feed-forward block of width ffn.
    if (m.experts > 0) {
      quantised(out, mp + "gate", 0, m.experts, h, m.bits);
      quantised(out, mp + "switch_mlp.gate_proj", m.experts, m.moe_ffn, h, m.bits);
      quantised(out, mp + "switch_mlp.up_proj", m.experts, m.moe_ffn, h, m.bits);
      quantised(out, mp + "switch_mlp.down_proj", m.experts, h, m.moe_ffn, m.bits);
      quantised(out, mp + "shared_expert.gate_proj", 0, m.shared_ffn, h, m.bits);
      quantised(out, mp + "shared_expert.up_proj", 0, m.shared_ffn, h, m.bits);
      quantised(out, mp + "shared_expert.down_proj", 0, h, m.shared_ffn, m.bits);
      quantised(out, mp + "shared_expert_gate", 0, 1, h, m.bits);
    } else {
      quantised(out, mp + "gate_proj", 0, m.ffn, h, m.bits);
      quantised(out, mp + "up_proj", 0, m.ffn, h, m.bits);
      quantised(out, mp + "down_proj", 0, h, m.ffn, m.bits);
    }
    // These tensors exist in a single layer, and only in the Qwen4 form. Unlike the linear
    // attention's convolution, this one keeps the {channels, kernel, 1} order whatever
    // offset_norms says.
    if (q4 && i == m.qwen4.ple_layer) {
      const std::string e = lp + "ple.";
      quantised(out, e + "key_proj", 0, streams, m.qwen4.ple_embed_dim, m.bits);
      quantised(out, e + "value_proj", 0, h, m.qwen4.ple_embed_dim, m.bits);
      for (const char* n : {"norm_key.weight", "norm_query.weight", "norm_conv.weight"}) out[e + n] = {"BF16", {streams}};
      out[e + "conv1d.weight"] = {"BF16", {streams, m.qwen4.ple_conv_kernel, 1}};
      // The table rows are checked by opening the tables (NGramTables).
    }
  }
  if (!m.tied) {
    // The loader's rule: the last "model." of the prefix becomes "lm_head.".
    const std::map<std::string, std::string> heads = {{"model.", "lm_head"},
                                                      {"language_model.model.", "language_model.lm_head"},
                                                      {"model.language_model.", "model.language_lm_head"}};
    // A head name in the spec wins over the derived one. Without it, a prefix that is not in the
    // table makes at() throw, so a new prefix needs a row above.
    const std::string head = m.head_name.empty() ? heads.at(p) : m.head_name;
    quantised(out, head, 0, m.vocab, h, m.bits);
  }
  return out;
}

// Names that the layout table does not list but that may be in a folder. The rfind calls with
// position 0 are prefix tests, so "mtp." counts only at the start of a name, whereas the vision
// names match anywhere because a model prefix can come before them.
bool is_extra(const std::string& name) {
  return name.find("visual.") != std::string::npos || name.find("vision_tower.") != std::string::npos ||
         name.rfind("mtp.", 0) == 0 || NGramTables::is_table(name) || name.rfind("fixture_pad.", 0) == 0;
}

// Every expected tensor is there with its dtype and shape, and nothing else
// is (apart from extras, n-gram tables and pads).
void expect_layout(const SafeTensors& st, const Layout& want) {
  for (const auto& [name, e] : want) {
    const TensorRef* t = st.find(name);
    if (t == nullptr) {
      // A missing tensor is recorded and skipped rather than ending the test, so one run lists
      // every missing name and the null pointer is not used.
      ADD_FAILURE() << "missing " << name;
      continue;
    }
    EXPECT_EQ(t->dtype, e.dtype) << name;
    EXPECT_EQ(t->shape, e.shape) << name;
  }
  // The reverse direction: without this pass a tensor written under a wrong name or left over from
  // another option would go unnoticed.
  for (const auto& [name, t] : st.tensors()) {
    if (!is_extra(name)) {
      EXPECT_TRUE(want.count(name)) << "unexpected " << name;
    }
  }
}

// Reads the folder's configuration through the loader's own parser, so the tests see the fields as
// the engine does and not as the writer put them.
Qwen35Config read_config(const std::string& dir) {
  std::ifstream in(dir + "/config.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json::Value doc;
  EXPECT_TRUE(json::parse(text, doc));
  return Qwen35Config::from_json(doc);
}

json::Value read_json(const std::string& path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json::parse_or_null(text);
}

// The index is flat over the whole tensor, not a row and column.
float bf16_at(const SafeTensors& st, const TensorRef& t, std::size_t i) {
  return static_cast<float>(float_at(st, t.name, static_cast<std::int64_t>(i)));
}

// ---------------------------------------------------------------------------
// Folders

TEST(ModelFolder, TinyQwen35OpensWithItsLayoutConfigAndTokenizer) {
  TempDir dir;
  ModelSpec spec;
  const WrittenModel m = write_model_folder(dir.path(), spec);
  // A single shard has the plain name; numbered names and an index belong to folders with several.
  EXPECT_THAT(m.files, ElementsAre("model.safetensors"));
  SafeTensors st;
  st.open(dir.path());
  expect_layout(st, expected_layout(spec));
  // The written byte count is the length of the whole file, header included. A plan's byte count,
  // in contrast, covers tensor data only, as the sparse test shows.
  EXPECT_EQ(st.files()[0].size, m.bytes);
  // The layout check ignores extras, so the equal counts add that the writer's own list leaves out
  // nothing the reader finds.
  EXPECT_EQ(m.tensors.size(), st.tensors().size());

  const Qwen35Config c = read_config(dir.path());
  EXPECT_EQ(c.model_type, "qwen3_5");
  EXPECT_EQ(c.hidden_size, 512);
  EXPECT_EQ(c.num_hidden_layers, 4);
  EXPECT_EQ(c.vocab_size, 320);
  EXPECT_EQ(c.head_dim, 256);
  // A quarter of head_dim: 256 / 4 = 64, so only part of each head is rotated.
  EXPECT_EQ(c.rotary_dim, 64);
  EXPECT_EQ(c.linear_key_head_dim, 128);
  EXPECT_EQ(c.linear_num_value_heads, 4);
  EXPECT_TRUE(c.tie_word_embeddings);
  EXPECT_EQ(c.bits, 4);
  EXPECT_EQ(c.group_size, 64);
  EXPECT_EQ(c.hc_count, 0);
  // ElementsAre also fixes the order. The first id matters on its own, since the Qwen4 test
  // expects the single eos_id to be the end-of-message token.
  EXPECT_THAT(c.eos_ids, ElementsAre(TinyTokenizer::kImEnd, TinyTokenizer::kEndOfText));
  EXPECT_EQ(m.eos_ids, c.eos_ids);

  const std::unique_ptr<Tokenizer> tok = Tokenizer::load(dir.file("tokenizer.json"));
  EXPECT_EQ(tok->vocab_size(), TinyTokenizer::kSize);
  // The model may have more rows than the tokenizer has ids, 320 here, but never fewer, or an
  // encoded id would fall outside the embedding table.
  EXPECT_LE(tok->vocab_size(), c.vocab_size);
  EXPECT_EQ(tok->im_start, TinyTokenizer::kImStart);
  EXPECT_EQ(tok->im_end, TinyTokenizer::kImEnd);
  EXPECT_EQ(tok->end_of_text, TinyTokenizer::kEndOfText);
  EXPECT_EQ(tok->think_open, TinyTokenizer::kThinkOpen);
  EXPECT_EQ(tok->think_close, TinyTokenizer::kThinkClose);
  // The marker at the start must come out as its one special id, not as the bytes of its text, and
  // decoding must give back the whole string, marker and newline included.
  const std::vector<std::int32_t> ids = tok->encode("<|im_start|>the theme is here\n", true);
  EXPECT_EQ(ids.front(), TinyTokenizer::kImStart);
  EXPECT_THAT(ids, ::testing::Contains(256 + 2));  // "Ġthe", the third merge
  EXPECT_EQ(tok->decode(ids), "<|im_start|>the theme is here\n");
}

TEST(ModelFolder, QuantisedMatricesDequantiseToTheirSourceRows) {
  for (int bits : {4, 8}) {
    SCOPED_TRACE(testing::Message() << bits << " bits");
    TempDir dir;
    ModelSpec spec;
    spec.bits = bits;
    spec.hidden = 256;  // 8-bit tiling
    spec.ffn = 256;
    spec.layers = 4;
    spec.experts = 2;  // stacked experts too
    spec.moe_ffn = 256;
    spec.shared_ffn = 256;
    spec.tied = false;
    // Makes the writer hand back the float rows it quantised; they are the reference for the loop
    // below.
    spec.keep_sources = true;
    const WrittenModel m = write_model_folder(dir.path(), spec);
    SafeTensors st;
    st.open(dir.path());
    expect_layout(st, expected_layout(spec));
    // An empty source map would let the loop below pass without comparing anything.
    ASSERT_FALSE(m.sources.empty());
    for (const auto& [name, source] : m.sources) {
      const QuantizedView q(st, name);
      const std::int64_t k = q.cols(), rows = q.rows();
      // Stops before the loops index the source by r * k + c, which would run past its end if the
      // sizes differed.
      ASSERT_EQ(static_cast<std::size_t>(rows * k), source.size()) << name;
      // The embedding is written at 4 bits in both rounds, so it needs the wider 4-bit tolerance
      // even when the rest has 8.
      const int b = name.ends_with("embed_tokens") ? 4 : bits;
      // Entries lie in +-sqrt(3 / K); half a step of the group's range plus
      // the bf16 rounding of its scale and bias.
      const double half = std::sqrt(3.0 / static_cast<double>(k));
      // For 256 columns the half range is sqrt(3 / 256) = 0.108. At 4 bits half a step is 0.108 /
      // 15 = 0.0072 and the bf16 part 0.0006, together about 0.0079; at 8 bits the bf16 part is
      // the larger one and the sum is about 0.0011.
      const double tolerance = half / ((1 << b) - 1) + 3 * half / 512;
      double worst = 0;
      for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t c = 0; c < k; ++c) {
          const double err = std::fabs(q.value(r, c) - source[static_cast<std::size_t>(r * k + c)]);
          worst = std::max(worst, err);
        }
      }
      EXPECT_LE(worst, tolerance) << name;
    }
  }
}

TEST(ModelFolder, DrawnCodesSpreadLikeAnInitialisedMatrix) {
  TempDir dir;
  ModelSpec spec;
  // With this option there are no source rows to compare with, so the test looks at the statistics
  // of the dequantised values instead.
  spec.draw_codes = true;
  spec.layers = 1;
  write_model_folder(dir.path(), spec);
  SafeTensors st;
  st.open(dir.path());
  expect_layout(st, expected_layout(spec));
  for (const char* name : {"model.layers.0.linear_attn.in_proj_qkv", "model.layers.0.linear_attn.out_proj",
                           "model.embed_tokens"}) {
    SCOPED_TRACE(name);
    const QuantizedView q(st, name);
    const std::int64_t rows = q.rows(), k = q.cols();
    double sum = 0, squares = 0, largest = 0;
    for (std::int64_t r = 0; r < rows; ++r) {
      for (std::int64_t c = 0; c < k; ++c) {
        const double v = q.value(r, c);
        sum += v;
        squares += v * v;
        largest = std::max(largest, std::fabs(v));
      }
    }
    // The root mean square stands in for the standard deviation without subtracting the mean,
    // which is fine because the next line holds the mean close to 0.
    const double n = static_cast<double>(rows * k), sd = std::sqrt(squares / n);
    EXPECT_NEAR(sum / n, 0.0, 0.05 / std::sqrt(static_cast<double>(k)));
    // Uniform values within sqrt(3 / K) have a standard deviation of 1 / sqrt(K), so the product
    // should be 1. For K = 512 that is a deviation of 0.044, and the limit on the largest value
    // below is 1.11 x 0.0765 = 0.085.
    EXPECT_NEAR(sd * std::sqrt(static_cast<double>(k)), 1.0, 0.1);
    EXPECT_LE(largest, 1.11 * std::sqrt(3.0 / static_cast<double>(k)));
  }
}

TEST(ModelFolder, ValuesAreScaledLikeAnInitialisedModel) {
  struct Case {
    bool offset_form;
    std::string a_log_dtype;
    Shape conv;
    float norm_center;
  };
  // The plain form stores norm weights around 1, the offset form stores their distance from 1 and
  // so centres on 0. A_log's dtype is set separately from the form, so the two cases also cover
  // both dtypes.
  for (const Case& c : {Case{false, "F32", {1024, 4, 1}, 1.0f}, Case{true, "BF16", {1024, 1, 4}, 0.0f}}) {
    SCOPED_TRACE(c.offset_form ? "offset form" : "plain form");
    TempDir dir;
    ModelSpec spec;
    spec.offset_norms = c.offset_form;
    spec.a_log_dtype = c.a_log_dtype;
    write_model_folder(dir.path(), spec);
    SafeTensors st;
    st.open(dir.path());
    expect_layout(st, expected_layout(spec));
    const std::string a = "model.layers.0.linear_attn.";
    EXPECT_EQ(st.get(a + "conv1d.weight").shape, c.conv);
    // One norm from each place that has them: after the last layer, inside linear attention,
    // inside full attention (layer 3) and before a layer's attention.
    for (const std::string& norm : {std::string("model.norm.weight"), a + "norm.weight",
                                    std::string("model.layers.3.self_attn.q_norm.weight"),
                                    std::string("model.layers.1.input_layernorm.weight")}) {
      const TensorRef& t = st.get(norm);
      // Within 0.1 and the bf16 rounding of 1.1.
      for (std::size_t i = 0; i < t.nbytes / 2; ++i) ASSERT_NEAR(bf16_at(st, t, i), c.norm_center, 0.1 + 1.0 / 256) << norm;
    }
    const TensorRef& a_log = st.get(a + "A_log");
    EXPECT_EQ(a_log.dtype, c.a_log_dtype);
    for (std::int64_t i = 0; i < 4; ++i) {
      const double v = float_at(st, a_log.name, i);
      EXPECT_GE(v, 0.0);
      // A_log is the logarithm of a value from 1 to 16, hence 0 to 2.77. Near the top bf16 steps
      // are 1/64, so rounding adds at most 0.008 and the margin of 0.01 covers it.
      EXPECT_LE(v, std::log(16.0) + 0.01);
    }
    const TensorRef& dt = st.get(a + "dt_bias");
    for (std::size_t i = 0; i < 4; ++i) EXPECT_LE(std::fabs(bf16_at(st, dt, i)), 0.1 + 1.0 / 1024);
  }
}

TEST(ModelFolder, PrefixesHeadsAndTextConfig) {
  struct Case {
    std::string prefix;
    bool tied, text_config;
    std::string head;       // expected head matrix, empty when tied
    std::string head_name;  // the spec's head name
  };
  // The first three rows derive the head's name from the prefix, the fourth overrides it, and the
  // last two are tied. Prefix and text_config vary separately, so a nested prefix is also tried
  // with a flat configuration.
  for (const Case& c : {Case{"model.", false, false, "lm_head", ""},
                        Case{"language_model.model.", false, true, "language_model.lm_head", ""},
                        Case{"model.language_model.", false, true, "model.language_lm_head", ""},
                        Case{"model.language_model.", false, true, "lm_head", "lm_head"},
                        Case{"model.language_model.", true, true, "", ""},
                        Case{"language_model.model.", true, false, "", ""}}) {
    SCOPED_TRACE(c.prefix + (c.tied ? " tied" : " untied ") + c.head);
    TempDir dir;
    ModelSpec spec;
    spec.prefix = c.prefix;
    spec.tied = c.tied;
    spec.head_name = c.head_name;
    spec.text_config = c.text_config;
    spec.layers = 1;
    write_model_folder(dir.path(), spec);
    SafeTensors st;
    st.open(dir.path());
    // For the tied rows this is also the check that no head was written, as it would count as an
    // unexpected tensor.
    expect_layout(st, expected_layout(spec));
    EXPECT_NE(st.find(c.prefix + "embed_tokens.weight"), nullptr);
    if (!c.head.empty()) {
      // 320 vocabulary rows of 512 columns at 4 bits: 512 x 4 / 32 = 64 words.
      EXPECT_EQ(st.get(c.head + ".weight").shape, (Shape{320, 64}));
    }
    const json::Value doc = read_json(dir.file("config.json"));
    EXPECT_EQ(doc["text_config"].is_object(), c.text_config);
    // The default passed is the opposite of the expected value, so a missing key fails instead of
    // passing by accident.
    EXPECT_EQ(doc["tie_word_embeddings"].as_bool(!c.tied), c.tied);
    const Qwen35Config cfg = Qwen35Config::from_json(doc);
    EXPECT_EQ(cfg.hidden_size, 512);
    EXPECT_EQ(cfg.tie_word_embeddings, c.tied);
    EXPECT_EQ(cfg.model_type, c.text_config ? "qwen3_5_text" : "qwen3_5");
  }
}

TEST(ModelFolder, ShardsOffsetsAndExtrasInTheMiddle) {
  TempDir dir;
  ModelSpec spec;
  spec.layers = 4;
  spec.shards = 3;
  // A scales tensor suits this: its elements are 2 bytes, so an offset of 2 beyond a multiple of 4
  // still falls on an element boundary.
  spec.misaligned = "model.layers.1.mlp.up_proj.scales";
  spec.vision.depth = 2;
  spec.mtp = true;
  const WrittenModel m = write_model_folder(dir.path(), spec);
  EXPECT_THAT(m.files, ElementsAre("model-00001-of-00003.safetensors", "model-00002-of-00003.safetensors",
                                   "model-00003-of-00003.safetensors"));
  SafeTensors st;
  st.open(dir.path());
  ASSERT_EQ(st.files().size(), 3u);
  expect_layout(st, expected_layout(spec));

  // Every tensor at a multiple of 4 but the chosen one; the index names each
  // tensor's file.
  const json::Value index = read_json(dir.file("model.safetensors.index.json"));
  for (const auto& [name, t] : st.tensors()) {
    // The reader's file number is an index into the writer's file list, so this ties the reader,
    // the index file and the returned names together.
    EXPECT_EQ(index["weight_map"][name].as_string(), m.files[static_cast<std::size_t>(t.file)]) << name;
    if (name.rfind("fixture_pad.", 0) == 0) continue;  // pads make the offsets
    EXPECT_EQ(t.offset % 4, name == spec.misaligned ? 2u : 0u) << name;
  }

  // The vision and mtp tensors lie between text tensors of one file.
  const TensorRef& vision = st.get("model.visual.blocks.1.attn.qkv.weight");
  const TensorRef& mtp = st.get("mtp.fc.weight");
  bool text_before = false, text_after = false;
  for (const auto& [name, t] : st.tensors()) {
    // Offsets can only be compared within one file, so tensors of other shards are skipped, and so
    // are the extras themselves.
    if (is_extra(name) || t.file != vision.file) continue;
    text_before |= t.offset < std::min(vision.offset, mtp.offset);
    text_after |= t.offset > std::max(vision.offset, mtp.offset);
  }
  EXPECT_EQ(mtp.file, vision.file);
  EXPECT_TRUE(text_before);
  EXPECT_TRUE(text_after);

  // The vision tower matches its configuration.
  const json::Value doc = read_json(dir.file("config.json"));
  const VisionConfig vc = VisionConfig::from_json(doc);
  EXPECT_EQ(vc.depth, 2);
  EXPECT_EQ(vc.out_hidden_size, 512);
  // The patch projection is stored flattened to two dimensions: one column for each channel value
  // of each pixel in a patch across its frames.
  EXPECT_EQ(st.get("model.visual.patch_embed.proj.weight").shape,
            (Shape{vc.hidden_size, vc.temporal_patch_size * vc.in_channels * vc.patch_size * vc.patch_size}));
  EXPECT_EQ(st.get("model.visual.pos_embed.weight").shape, (Shape{vc.num_position_embeddings, vc.hidden_size}));
  // The merger takes four vision widths at once and ends at 512, the text model's hidden size, so
  // its output can stand in for token embeddings.
  EXPECT_EQ(st.get("model.visual.merger.linear_fc2.weight").shape, (Shape{512, 4 * vc.hidden_size}));
  EXPECT_EQ(Qwen35Config::from_json(doc).mrope_h, 11);
}

// A Qwen4 model that the configuration checks of the loader accept.
ModelSpec tiny_qwen4() {
  ModelSpec spec;
  // This alone switches the spec to the Qwen4 form. Four layers are enough to include layer 3 with
  // full attention, and with it the indexer.
  spec.qwen4.hc_count = 2;
  spec.experts = 2;
  spec.layers = 4;
  return spec;
}

TEST(ModelFolder, Qwen4MixersIndexersNGramLayerAndTables) {
  TempDir dir;
  ModelSpec spec = tiny_qwen4();
  // Matrices are named here without ".weight", as the three tensors of a quantised one share the
  // name.
  spec.bf16_matrices = {"model.layers.0.mlp_hyper_connection.input_mix_weight_up"};
  write_model_folder(dir.path(), spec);
  SafeTensors st;
  st.open(dir.path());
  Layout want = expected_layout(spec);
  const std::string up = spec.bf16_matrices[0];
  // A bf16 matrix has no scales or biases, and its weight has one element per column: {1024, 64}
  // instead of the 8 packed words per row it has at 4 bits.
  want.erase(up + ".scales");
  want.erase(up + ".biases");
  want[up + ".weight"] = {"BF16", {1024, 64}};
  expect_layout(st, want);

  const Qwen35Config c = read_config(dir.path());
  EXPECT_EQ(c.model_type, "qwen4");
  EXPECT_EQ(c.hc_count, 2);  // layer_types agree with the interval
  EXPECT_EQ(c.ple_layer, 1);
  EXPECT_EQ(c.indexer_head_dim, 128);
  EXPECT_TRUE(c.gate_sigmoid);
  EXPECT_EQ(c.eos_id, TinyTokenizer::kImEnd);

  // The tables open against the hash the configuration describes and fill
  // ple_embed_dim.
  const NGramHash hash = NGramHash::build(c.vocab_size, c.ngram_size, c.heads_per_ngram, c.ngram_vocab_size_base,
                                          c.seed, 0, c.eos_id);
  NGramTables tables;
  tables.open(st, "model.layers.1.ple.ple_embedding.ngram_embedding.", hash);
  EXPECT_EQ(tables.tabs.size(), 4u);
  // The embedding vector is the tables' rows laid end to end, so the number of tables times the
  // width of one must give the configured size exactly.
  EXPECT_EQ(static_cast<std::int64_t>(tables.tabs.size()) * tables.dims, c.ple_embed_dim);
}

TEST(ModelFolder, ChangesMakeSingleTensorsWrong) {
  TempDir dir;
  ModelSpec spec;
  spec.layers = 1;
  // One change of each kind: a dtype alone, a shape alone, and a removal by the final flag. An
  // empty shape leaves the shape as it was, which the {512, 8} check below confirms.
  spec.changes = {{"model.layers.0.linear_attn.in_proj_z.biases", "F16", {}, false},
                  {"model.layers.0.linear_attn.conv1d.weight", "", {1024, 3}, false},
                  {"model.norm.weight", "", {}, true}};
  write_model_folder(dir.path(), spec);
  SafeTensors st;
  // The reader opens such a folder without complaint, because it does not check tensors against a
  // model; finding the wrong ones is left to the loaders under test.
  st.open(dir.path());
  EXPECT_EQ(st.get("model.layers.0.linear_attn.in_proj_z.biases").dtype, "F16");
  EXPECT_EQ(st.get("model.layers.0.linear_attn.in_proj_z.biases").shape, (Shape{512, 8}));
  EXPECT_EQ(st.get("model.layers.0.linear_attn.conv1d.weight").shape, (Shape{1024, 3}));
  EXPECT_EQ(st.find("model.norm.weight"), nullptr);

  // A change that names no tensor must throw. Otherwise a misspelt name would leave the folder
  // correct and a loader test would fail, or pass, for the wrong reason.
  ModelSpec typo = spec;
  typo.changes = {{"model.no_such.weight", "F32", {}, false}};
  EXPECT_THROW(write_model_folder(dir.path(), typo), std::invalid_argument);
  ModelSpec odd;
  odd.hidden = 96;  // K not a multiple of 64
  // The type differs from the std::invalid_argument of quantize_rows, and neither derives from the
  // other, so callers see a bad width as a runtime_error from the folder writer.
  EXPECT_THROW(write_model_folder(dir.path(), odd), std::runtime_error);
}

TEST(ModelFolder, ValuesDependOnTheSeedAndTheTensorOnly) {
  TempDir a, b, c;
  ModelSpec plain;
  plain.layers = 1;
  // Adds tensors and a second shard around the same model. If values came from one running
  // generator, the extra tensors would shift the ones after them.
  ModelSpec more = plain;
  more.vision.depth = 1;
  more.mtp = true;
  more.shards = 2;
  ModelSpec reseeded = plain;
  reseeded.seed = 2;
  write_model_folder(a.path(), plain);
  write_model_folder(b.path(), more);
  write_model_folder(c.path(), reseeded);
  SafeTensors sa, sb, sc;
  sa.open(a.path());
  sb.open(b.path());
  sc.open(c.path());
  for (const char* name : {"model.embed_tokens.weight", "model.layers.0.linear_attn.A_log", "model.norm.weight"}) {
    SCOPED_TRACE(name);
    const TensorRef& ta = sa.get(name);
    // The sizes must agree before memcmp, which reads ta.nbytes from both sides.
    ASSERT_EQ(ta.nbytes, sb.get(name).nbytes);
    EXPECT_EQ(std::memcmp(sa.data(ta), sb.data(sb.get(name)), ta.nbytes), 0);
    EXPECT_NE(std::memcmp(sa.data(ta), sc.data(sc.get(name)), ta.nbytes), 0);
  }
}

TEST(ModelFolder, EnsureReusesAFolderWrittenForTheSameSpec) {
  TempDir dir;
  ModelSpec spec;
  spec.layers = 1;
  spec.shards = 2;
  const WrittenModel first = ensure_model_folder(dir.path(), spec);
  EXPECT_GT(first.seconds, 0.0);
  // The modification time is the evidence that the second call leaves the file alone; equal
  // contents would not show it, since the same seed writes the same bytes.
  const auto stamp = std::filesystem::last_write_time(dir.file(first.files[0]));
  const WrittenModel again = ensure_model_folder(dir.path(), spec);
  // Zero seconds is how a caller tells a reused folder from a written one; the other fields are
  // filled in as after a write.
  EXPECT_EQ(again.seconds, 0.0);
  EXPECT_EQ(again.bytes, first.bytes);
  EXPECT_EQ(std::filesystem::last_write_time(dir.file(first.files[0])), stamp);

  // Another spec rewrites, and drops the old shards.
  spec.shards = 1;
  const WrittenModel other = ensure_model_folder(dir.path(), spec);
  EXPECT_GT(other.seconds, 0.0);
  SafeTensors st;
  st.open(dir.path());
  // Had the two numbered shards stayed beside the new single file, the reader could pick up
  // tensors of the earlier spec.
  EXPECT_EQ(st.files().size(), 1u);
}

TEST(ModelFolder, RealShapePresets) {
  struct Case {
    ModelSpec spec;
    int hidden, ffn;
  };
  for (const Case& c : {Case{qwen35_0_8b(), 1024, 3584}, Case{qwen35_2b(), 2048, 6144}}) {
    SCOPED_TRACE(c.hidden);
    // Only the configuration JSON is built, so the real sizes cost neither time nor disk space.
    const Qwen35Config cfg = Qwen35Config::from_json(model_config(c.spec));
    EXPECT_EQ(cfg.hidden_size, c.hidden);
    EXPECT_EQ(cfg.intermediate_size, c.ffn);
    EXPECT_EQ(cfg.num_hidden_layers, 24);
    EXPECT_EQ(cfg.full_attention_interval, 4);
    EXPECT_EQ(cfg.num_attention_heads, 8);
    EXPECT_EQ(cfg.num_key_value_heads, 2);
    // Must be given explicitly: for the smaller model hidden / heads would be 1024 / 8 = 128, half
    // the true value, while for the larger one 2048 / 8 happens to be right.
    EXPECT_EQ(cfg.head_dim, 256);
    EXPECT_EQ(cfg.rotary_dim, 64);
    EXPECT_EQ(cfg.linear_num_key_heads, 16);
    EXPECT_EQ(cfg.linear_num_value_heads, 16);
    EXPECT_EQ(cfg.linear_key_head_dim, 128);
    EXPECT_EQ(cfg.linear_value_head_dim, 128);
    EXPECT_EQ(cfg.linear_conv_kernel_dim, 4);
    EXPECT_EQ(cfg.vocab_size, 248320);
    EXPECT_TRUE(cfg.tie_word_embeddings);
    EXPECT_THAT(cfg.eos_ids, ElementsAre(151645, 151643));
    // The layout, planned without writing.
    const WrittenModel plan = plan_model_folder(c.spec);
    Layout want = expected_layout(c.spec);
    // Equal counts together with every planned name being found below mean that the two sets
    // agree, without a second loop for missing names.
    EXPECT_EQ(plan.tensors.size(), want.size());
    for (const WrittenTensor& t : plan.tensors) {
      ASSERT_TRUE(want.count(t.name)) << t.name;
      EXPECT_EQ(t.shape, want[t.name].shape) << t.name;
    }
  }
}

// A sparse folder of the real 2B shapes over two shards: the headers and
// offsets of the written folder, the full file lengths, almost nothing on disk.
TEST(ModelFolder, SparseFoldersHoldOnlyTheirHeaders) {
  ModelSpec spec = qwen35_2b();
  // Leaves the tokenizer file out, so the shards are what is measured.
  spec.tokenizer = TokenizerKind::kNone;
  spec.shards = 2;
  TempDir dir;
  const WrittenModel sparse = write_sparse_model_folder(dir.path(), spec);
  const WrittenModel plan = plan_model_folder(spec);
  SafeTensors st;
  st.open(dir.path());
  ASSERT_EQ(st.files().size(), 2u);
  std::uint64_t data = 0, on_disk = 0;
  for (const MappedFile& f : st.files()) {
    struct stat info;
    ASSERT_EQ(::stat(f.path.c_str(), &info), 0);
    // st_blocks counts allocated 512-byte units, unlike st_size, which gives the full length even
    // where a file has holes.
    on_disk += static_cast<std::uint64_t>(info.st_blocks) * 512;
  }
  ASSERT_EQ(sparse.tensors.size(), plan.tensors.size());
  for (const WrittenTensor& t : plan.tensors) {
    const TensorRef* ref = st.find(t.name);
    ASSERT_NE(ref, nullptr) << t.name;
    EXPECT_EQ(ref->shape, t.shape) << t.name;
    EXPECT_EQ(ref->dtype, t.dtype) << t.name;
    // The shard of each tensor must match too: the sparse folder is split exactly as the plan
    // says.
    EXPECT_EQ(ref->file, t.file) << t.name;
    data += ref->nbytes;
  }
  EXPECT_EQ(data, plan.bytes);
  EXPECT_GT(sparse.bytes, plan.bytes);  // the headers come on top
  // The limit is 4 MiB for both shards together, which leaves room for headers and block rounding
  // but not for the data of a model this size.
  EXPECT_LT(on_disk, 4u << 20) << "the data sections were written";
  EXPECT_TRUE(std::filesystem::exists(dir.file("config.json")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("fixture.stamp")));
}

}  // namespace
}  // namespace kelvo::fixtures
