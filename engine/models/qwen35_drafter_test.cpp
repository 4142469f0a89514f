// Loading block drafters onto a Qwen35 model: the 4-bit conversion (against
// a numpy version), the record and buffers it builds, the drafting slots,
// the counters, and the refusals that leave an installed drafter in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/models/logits_testing.h"
#include "engine/models/qwen35_test_model.h"
#include "engine/models/testing/drafter_folder.h"

namespace kelvo {
namespace {

using testing::load_test_model;
using testing::message_of;
using testing::TestModel;
using u64 = std::uint64_t;

// The target of most tests: hidden 512, 4 layers, vocabulary 320; allocate
// with 2 slots, 16 tokens, 8 pass rows. Its shared pass rows hold: "A", "E"
// 1,024 floats, "B" 512, "C", "D" 256.
std::unique_ptr<TestModel> target() {
  // The default spec fixes the numbers the tests below work out by hand: vocabulary 320, so valid
  // token ids are 0 to 319, and 4 layers, so valid target layers are 0 to 3.
  auto m = load_test_model(fixtures::ModelSpec{});
  // The 16 tokens set the length of each drafting slot's key and value cache, and the 8 pass rows
  // the row count of draft_features. Changing either changes the byte counts expected below.
  m->q->allocate(2, 16, 8);
  return m;
}

// Takes the length of the whole buffer, not of a view into it, so it is meant for matrices whose
// data fills a buffer from offset 0.
std::vector<std::uint8_t> bytes_of(const metal::GBuf& b) {
  const auto* p = b.ptr<std::uint8_t>();
  return {p, p + b.buf->length()};
}

// Truncates, so it can replace a config.json that write_drafter_folder has already written. The
// stream closes on return, so a load that follows reads the complete text.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// An absent buffer counts 0 bytes, so a buffer that was never built shows up as a failed size
// check and not as a null dereference.
u64 len(const metal::GBuf& b) { return b.buf ? b.buf->length() : 0; }

// Every matrix of the drafter, by tensor name.
std::vector<std::pair<std::string, const QLinear*>> matrices(const Qwen35::Drafter& d) {
  // The order of this list matters: the conversion test passes the names to the reference script
  // in this order and reads its output back in the same order. The pointers lead into d and die
  // with it, so they must not be kept across another load_drafter.
  std::vector<std::pair<std::string, const QLinear*>> out = {{"fc.weight", &d.fc}};
  for (std::size_t i = 0; i < d.layers.size(); ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    const auto& l = d.layers[i];
    // The first entry spells out std::pair so that the element type of the list can be deduced;
    // the braced entries after it convert to that type.
    for (auto [n, q] : {std::pair{"self_attn.q_proj", &l.q_proj}, {"self_attn.k_proj", &l.k_proj},
                        {"self_attn.v_proj", &l.v_proj}, {"self_attn.o_proj", &l.o_proj},
                        {"mlp.gate_proj", &l.gate_proj}, {"mlp.up_proj", &l.up_proj},
                        {"mlp.down_proj", &l.down_proj}}) {
      out.push_back({p + n + ".weight", q});
    }
  }
  return out;
}

// fc.weight [512, 512] with groups that exercise the rounding rules; the
// rest drawn over a wide range.
std::vector<float> tricky_fc() {
  std::vector<float> v(512 * 512);
  // The fixed seed gives the same matrix on each run, so a mismatch can be reproduced.
  fixtures::Rng rng(3);
  for (float& x : v) x = rng.uniform(-3.0f, 3.0f);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // A group is 64 neighbouring columns, so row 0 has 512 / 64 = 8 of them. The loop crafts the
  // first six; groups 6 and 7 keep their random values.
  for (int j = 0; j < 64; ++j) {
    v[j] = 0.3f;                                    // row 0 group 0: all equal
    v[64 + j] = j % 5 == 0 ? nan : j * 0.25f;       // group 1: NaNs among values
    // The 0 and the 15 pin the range of the group, which makes the step (15 - 0) / 15 = 1. The
    // other values run from 0.5 to 14.5, inside that range, so each lies exactly halfway between
    // two codes.
    v[128 + j] = j == 0 ? 0.0f : j == 1 ? 15.0f : static_cast<float>(j % 15) + 0.5f;  // group 2: halves
    v[192 + j] = nan;                               // group 3: all NaN
    v[256 + j] = j == 7 ? inf : j * 0.5f;           // group 4: an infinity
    v[320 + j] = -inf;                              // group 5: all -inf
  }
  return v;
}

// Checks the conversion twice: a few codes worked out by hand, which show which rule broke, then
// the bytes of each matrix against the reference script's output.
TEST(DrafterConvert, MatchesTheNumpyVersionBitForBit) {
  // Without the interpreter the test fails here and is not skipped, so a build cannot silently
  // lose the comparison.
  ASSERT_STRNE(KELVO_PYTHON_NUMPY, "") << "no python3 importing numpy was found when the build was configured";
  auto m = target();
  fixtures::TempDir dir;
  fixtures::DrafterSpec spec;
  spec.values["fc.weight"] = tricky_fc();
  fixtures::write_drafter_folder(dir.path(), spec);
  ASSERT_TRUE(m->q->load_drafter(dir.path(), 1, 0));
  const Qwen35::Drafter& d = *m->q->drafter;

  // The rules themselves, on the crafted groups of row 0 (8 groups a row).
  const auto* scales = d.fc.scales.ptr<std::uint16_t>();
  const auto* biases = d.fc.biases.ptr<std::uint16_t>();
  const auto* words = d.fc.weight.ptr<std::uint32_t>();
  // With all values equal the range is 0, so the scale takes the small floor value 1e-8 instead of
  // 0. The bias alone carries 0.3, and the codes are 0.
  EXPECT_EQ(scales[0], fixtures::bf16_from_float(1e-8f));
  EXPECT_EQ(biases[0], fixtures::bf16_from_float(0.3f));
  // 64 codes of 4 bits fill 8 words, so group g of row 0 occupies words 8g to 8g + 7: group 2
  // starts at word 16 and group 3 at word 24.
  for (int w = 0; w < 8; ++w) EXPECT_EQ(words[w], 0u);
  EXPECT_EQ(fixtures::bf16_to_float(scales[2]), 1.0f);  // lo 0, hi 15
  for (int j = 2; j < 64; ++j) {  // k + 0.5 rounds away from zero, to k + 1
    // Codes are packed lowest bits first. For j = 17 the value is 2.5 and the code sits in word 16
    // + 2, bits 4 to 7; it must be 3, where rounding halves to even would give 2. The loop starts
    // at 2 because the first two codes belong to the values that pin the range.
    EXPECT_EQ((words[16 + j / 8] >> (4 * (j % 8))) & 15u, static_cast<unsigned>(j % 15 + 1)) << j;
  }
  EXPECT_EQ(scales[3], fixtures::bf16_from_float(1e-8f));  // all NaN: nothing to measure
  for (int w = 24; w < 32; ++w) EXPECT_EQ(words[w], 0u);

  const std::string out = dir.file("ref.bin");
  std::string command = std::string(KELVO_PYTHON_NUMPY) + " " KELVO_SOURCE_DIR "/testdata/drafter_convert_reference.py " +
                        dir.file("model.safetensors") + " " + out;
  for (const auto& [name, q] : matrices(d)) command += " " + name;
  // Fatal on failure, because the comparison below needs the file the script writes.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(out, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<std::uint8_t> ref((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t at = 0;
  for (const auto& [name, q] : matrices(d)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(q->bits, 4u);
    EXPECT_EQ(q->stride, 0u);
    EXPECT_EQ(q->experts, 0);
    EXPECT_FALSE(q->generic);
    // The script's output holds weight, scales and biases back to back for each matrix; `at` walks
    // through it. For fc, 512 x 512, that is 131,072 + 8,192 + 8,192 bytes.
    for (const metal::GBuf* b : {&q->weight, &q->scales, &q->biases}) {
      const std::vector<std::uint8_t> got = bytes_of(*b);
      // Must stop the test when the reference is too short, since std::equal would otherwise read
      // past its end.
      ASSERT_LE(at + got.size(), ref.size());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), ref.begin() + static_cast<std::ptrdiff_t>(at)));
      at += got.size();
    }
  }
  // The reference must be used up exactly; bytes left over would mean the two sides disagree about
  // sizes.
  EXPECT_EQ(at, ref.size());
}

TEST(DrafterLoad, BuildsTheRecordBuffersAndCounters) {
  auto m = target();
  fixtures::TempDir dir;
  fixtures::DrafterSpec spec;
  spec.target_layers = {0, 2, 2, 3};  // a repeated layer is allowed; W = 2,048 outgrows the row tables
  spec.layer_types = {"sliding_attention"};  // shorter than the layers: the rest are full attention
  spec.edit_config = [](json::Value& c) {
    json::Value rope = json::Value::object();
    rope.set("rope_theta", 5e5);
    c.set("rope_parameters", std::move(rope));
  };
  const auto written = fixtures::write_drafter_folder(dir.path(), spec);
  // Baselines taken before the load, so that the differences below are the drafter's share alone.
  const u64 weights0 = m->q->weight_bytes(), state0 = m->q->state_bytes();
  // Asked before the load, as the memory plan does, and compared below with what the load really
  // allocated.
  const auto cost = Qwen35::drafter_cost(dir.path(), m->q->config);
  const metal::GBuf old_tables = m->q->row_tables;

  ASSERT_TRUE(m->q->load_drafter(dir.path(), 3, 0));
  ASSERT_TRUE(m->q->has_drafter());
  const Qwen35::Drafter& d = *m->q->drafter;
  EXPECT_EQ(d.n_layers, 2);
  EXPECT_EQ(d.n_heads, 4);
  EXPECT_EQ(d.n_kv_heads, 2);
  EXPECT_EQ(d.intermediate, 512);
  EXPECT_EQ(d.sliding_window, 4);
  EXPECT_EQ(d.mask_token, 5);
  EXPECT_EQ(d.target_layers, (std::vector<std::int32_t>{0, 2, 2, 3}));
  EXPECT_EQ(d.sliding, (std::vector<bool>{true, false}));
  EXPECT_FLOAT_EQ(d.rope_theta, 5e5f);
  EXPECT_FLOAT_EQ(d.eps, 1e-6f);
  EXPECT_EQ(m->q->draft_block(), 8);
  EXPECT_EQ(m->q->draft_slots(), 3);
  EXPECT_EQ(m->q->draft_vocab(), 320);
  EXPECT_FALSE(m->q->drafter_is_mtp());
  // The drafter uses the target's output head, the same buffer and not a copy, which is why
  // matrices() leaves it out and its bytes are not counted again.
  EXPECT_EQ(d.head.weight.buf, m->q->head.weight.buf);
  EXPECT_EQ(d.head.out_dim, 320);
  // One stretch of 512 features per listed target layer, with the repeated layer counted twice: 4
  // x 512.
  EXPECT_EQ(d.fc.in_dim, 2048);
  EXPECT_EQ(d.fc.out_dim, 512);

  // Caches: 3 slots x 16 tokens x 2 kv heads x 128 x 2 bytes per layer and tensor.
  ASSERT_EQ(d.k_cache.size(), 2u);
  for (const auto* caches : {&d.k_cache, &d.v_cache}) {
    for (const metal::GBuf& b : *caches) EXPECT_EQ(len(b), 3u * 16 * 2 * 128 * 2);
  }
  EXPECT_EQ(d.k_cache[0].buf->label(), "draft k");
  EXPECT_EQ(d.v_cache[1].buf->label(), "draft v");
  EXPECT_EQ(len(d.logits), 320u * 256);
  EXPECT_EQ(d.logits.buf->label(), "draft logits");
  // The identity map makes drafter_row_stats put the results of logits row r into row r.
  for (int r = 0; r < 64; ++r) EXPECT_EQ(d.row_ids.ptr<std::int32_t>()[r], r);
  EXPECT_EQ(len(d.tokens) + len(d.mask_rows) + len(d.stats) + len(d.cands), 256u + 256 + 1024 + 65536);
  EXPECT_EQ(len(m->q->draft_rows), 2048u);
  EXPECT_EQ(m->q->draft_rows.buf->label(), "draft rows");
  EXPECT_EQ(len(m->q->draft_features), 4u * 512 * 8 * 4);
  EXPECT_EQ(m->q->draft_features.buf->label(), "draft features");
  const u64 G = static_cast<u64>(m->q->row_capacity()) / 8;
  EXPECT_NE(m->q->row_tables.buf, old_tables.buf);
  EXPECT_EQ(len(m->q->row_tables), 2048 * G * 16);
  // The wider fc input sets this size: 2,048 / 64 = 32 column groups at 32 bytes for each group of
  // eight rows.
  EXPECT_EQ(len(m->q->row_sums), G * (2048 / 64) * 32);
  EXPECT_EQ(m->q->row_tables.buf->label(), "row tables");

  // The cost the memory plan used is what loading put on the GPU for
  // weights (4-bit matrices and norm copies); weight_bytes counts the
  // matrices only. State: per context token of one drafting slot.
  u64 norms = len(d.hidden_norm) + len(d.norm), matrices_bytes = 0;
  for (const auto& l : d.layers) {
    norms += len(l.input_layernorm) + len(l.post_attention_layernorm) + len(l.q_norm) + len(l.k_norm);
  }
  for (const auto& [name, q] : matrices(d)) matrices_bytes += len(q->weight) + len(q->scales) + len(q->biases);
  // The estimate works from tensor shapes and must still match to the byte. For fc, 512 x 2,048,
  // it gives 524,288 bytes of codes plus 512 x 32 x 4 = 65,536 of scales and biases; the norms are
  // one-dimensional and count their size in the file.
  EXPECT_EQ(cost.first, matrices_bytes + norms);
  EXPECT_EQ(m->q->weight_bytes() - weights0, matrices_bytes);
  // Per token the cost is 4 x 2 layers x 2 kv heads x 128 = 2,048 bytes, so 3 slots of 16 tokens
  // take 98,304, the sum of the four caches of 24,576 checked above.
  EXPECT_EQ(m->q->state_bytes() - state0, cost.second * 3 * 16);
  EXPECT_EQ(norms, 2 * 512 * 2 + 2 * (2 * 512 * 2 + 2 * 128 * 2));
  EXPECT_EQ(d.hidden_norm.ptr<std::uint16_t>()[0], fixtures::bf16_from_float(fixtures::bf16_to_float(
                                                       d.hidden_norm.ptr<std::uint16_t>()[0])));

  // A second drafter replaces the first, and only its own bytes stay counted.
  fixtures::TempDir small;
  fixtures::DrafterSpec one;
  one.layers = 1;
  one.layer_types.clear();
  fixtures::write_drafter_folder(small.path(), one);
  ASSERT_TRUE(m->q->load_drafter(small.path(), 1, 0));
  EXPECT_EQ(m->q->drafter->n_layers, 1);
  EXPECT_EQ(m->q->drafter->sliding, (std::vector<bool>{false}));
  EXPECT_EQ(m->q->weight_bytes() - weights0, m->q->drafter->weight_bytes);
  EXPECT_EQ(m->q->state_bytes() - state0, Qwen35::drafter_cost(small.path(), m->q->config).second * 16);
  // The features buffer follows the new drafter down as well: one target layer, so 512 floats a
  // row instead of 2,048.
  EXPECT_EQ(len(m->q->draft_features), 512u * 8 * 4);
}

TEST(DrafterLoad, DraftingSlotsFollowTheWantedCountAndBudget) {
  auto m = target();
  fixtures::TempDir dir;
  fixtures::write_drafter_folder(dir.path(), fixtures::DrafterSpec{});
  // The 512 is 4 x head_dim 128, a 16-bit key and a 16-bit value per element, which makes 32,768
  // bytes a slot.
  const u64 per_slot = 16 * 2 * 2 * 512;  // tokens x layers x kv heads x 512
  // Budget 0 sets no limit. Otherwise the count is the smaller of the wanted slots and the whole
  // slots that fit, and at least 1 in either case: 2 x 32,768 + 7 bytes hold 2 slots of the 6
  // wanted, and one byte less than a slot still gives 1.
  struct Case {
    int wanted;
    u64 budget;
    int slots;
  } cases[] = {
      {6, 0, 6}, {0, 0, 1}, {-3, 0, 1}, {6, per_slot - 1, 1}, {6, 2 * per_slot + 7, 2}, {2, 5 * per_slot, 2},
      {0, 5 * per_slot, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.wanted) + " wanted, budget " + std::to_string(c.budget));
    ASSERT_TRUE(m->q->load_drafter(dir.path(), c.wanted, c.budget));
    EXPECT_EQ(m->q->draft_slots(), c.slots);
    EXPECT_EQ(len(m->q->drafter->k_cache[0]), static_cast<u64>(c.slots) * 16 * 2 * 128 * 2);
  }
}

TEST(DrafterLoad, RefusalsLeaveTheInstalledDrafterAndCounters) {
  auto m = target();
  fixtures::TempDir good;
  fixtures::write_drafter_folder(good.path(), fixtures::DrafterSpec{});
  ASSERT_TRUE(m->q->load_drafter(good.path(), 2, 0));
  // Kept as identities, not contents: a refused load that rebuilt an equal drafter or equal
  // buffers would still fail the checks below.
  const Qwen35::Drafter* installed = m->q->drafter.get();
  const u64 weights = m->q->weight_bytes(), state = m->q->state_bytes();
  const metal::GBuf features = m->q->draft_features, tables = m->q->row_tables;

  // The returned closure captures by value because it runs later, when the folder is written and
  // these parameters are gone.
  const auto set = [](const char* key, json::Value v) {
    return [key, v](json::Value& c) { c.set(key, v); };
  };
  const auto dflash = [](const char* key, json::Value v) {
    return [key, v](json::Value& c) {
      // Copies the nested object, changes one key and puts it back, so the other settings stay
      // valid and only the changed one can cause the refusal.
      json::Value d = c["dflash_config"];
      d.set(key, v);
      c.set("dflash_config", std::move(d));
    };
  };
  const auto ids = [](std::vector<int> list) {
    json::Value a = json::Value::array();
    for (int i : list) a.push(i);
    return a;
  };
  json::Value other_arch = json::Value::array();
  other_arch.push("LlamaForCausalLM");
  // Shared by the limits on the config and by tensors of the wrong shape. The width cases overstep
  // the shared pass rows: 8 heads x 128 = 1,024 against B's 512, 4 kv heads x 128 = 512 against
  // C's 256, and an MLP of 1,536 against A's 1,024.
  const std::string shape = "Unsupported drafter shape";
  // Two kinds of refusal are told apart: a folder that is no block drafter makes load_drafter
  // return false, while a block drafter that cannot be used throws with a message naming the
  // reason.
  struct Case {
    const char* what;
    std::function<void(fixtures::DrafterSpec&)> change;
    std::string message;  // empty: load_drafter returns false
  } cases[] = {
      {"another architecture", [&](auto& s) { s.edit_config = set("architectures", other_arch); }, ""},
      {"another hidden size", [&](auto& s) { s.edit_config = set("hidden_size", 1024); },
       "This drafter was made for another model size."},
      {"head_dim 64", [&](auto& s) { s.edit_config = set("head_dim", 64); }, shape},
      {"no target layers", [&](auto& s) { s.edit_config = dflash("target_layer_ids", ids({})); }, shape},
      {"target layer past the last", [&](auto& s) { s.edit_config = dflash("target_layer_ids", ids({1, 4})); },
       shape},
      {"negative target layer", [&](auto& s) { s.edit_config = dflash("target_layer_ids", ids({-1})); }, shape},
      {"mask token past the vocabulary", [&](auto& s) { s.edit_config = dflash("mask_token_id", 320); }, shape},
      {"negative mask token", [&](auto& s) { s.edit_config = dflash("mask_token_id", -1); }, shape},
      {"no layers", [&](auto& s) { s.edit_config = set("num_hidden_layers", 0); }, shape},
      {"no kv heads", [&](auto& s) { s.edit_config = set("num_key_value_heads", 0); }, shape},
      {"heads not a multiple of kv heads", [&](auto& s) { s.heads = 3; }, shape},
      {"queries wider than B", [&](auto& s) { s.heads = 8; }, shape},
      {"keys wider than C", [&](auto& s) { s.heads = 4, s.kv_heads = 4; }, shape},
      {"MLP wider than A", [&](auto& s) { s.intermediate = 1536; }, shape},
      {"q_proj of another height", [&](auto& s) { s.changes = {{"layers.1.self_attn.q_proj.weight", "", {256, 512}}}; },
       shape},
      {"q_norm of another width", [&](auto& s) { s.changes = {{"layers.0.self_attn.q_norm.weight", "", {64}}}; },
       shape},
      {"fc in F16", [&](auto& s) { s.changes = {{"fc.weight", "F16", {}}}; }, "Drafter tensor is not bf16: fc.weight"},
      {"a norm in F32", [&](auto& s) { s.changes = {{"norm.weight", "F32", {}}}; },
       "Drafter tensor is not bf16: norm.weight"},
      {"columns not a multiple of 512",
       [&](auto& s) { s.changes = {{"layers.1.mlp.down_proj.weight", "", {512, 448}}}; },
       "Unsupported drafter matrix layers.1.mlp.down_proj.weight"},
      {"a 3-D matrix", [&](auto& s) { s.changes = {{"layers.0.mlp.up_proj.weight", "", {1, 512, 512}}}; },
       "Unsupported drafter matrix layers.0.mlp.up_proj.weight"},
      {"a missing tensor", [&](auto& s) { s.changes = {{"layers.1.input_layernorm.weight", "", {}, true}}; },
       "The model file has no tensor layers.1.input_layernorm.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::TempDir dir;
    // Each case starts from the default spec, which loads, and makes one change in a folder of its
    // own.
    fixtures::DrafterSpec spec;
    c.change(spec);
    fixtures::write_drafter_folder(dir.path(), spec);
    if (c.message.empty()) {
      EXPECT_FALSE(m->q->load_drafter(dir.path(), 2, 0));
    } else {
      EXPECT_EQ(message_of([&] { m->q->load_drafter(dir.path(), 2, 0); }), c.message);
    }
    // Checked after each case, so a refusal that comes late, such as one for a missing tensor,
    // must also leave nothing half replaced or counted.
    EXPECT_EQ(m->q->drafter.get(), installed);
    EXPECT_EQ(m->q->weight_bytes(), weights);
    EXPECT_EQ(m->q->state_bytes(), state);
    EXPECT_EQ(m->q->draft_features.buf, features.buf);
    EXPECT_EQ(m->q->row_tables.buf, tables.buf);
  }

  // Folder faults before any tensor is read.
  fixtures::TempDir no_weights, broken;
  // The config is a valid one, so the absent model.safetensors is the only ground for refusal.
  write_file(no_weights.file("config.json"), fixtures::drafter_config({}).dump());
  EXPECT_FALSE(m->q->load_drafter(no_weights.path(), 2, 0));
  EXPECT_FALSE(m->q->load_drafter(no_weights.path() + "/missing", 2, 0));
  fixtures::write_drafter_folder(broken.path(), fixtures::DrafterSpec{});
  // Cut-off JSON with both files present throws here, whereas drafter_cost answers {0, 0} for the
  // same folder.
  write_file(broken.file("config.json"), "{\"architectures\": [");
  EXPECT_EQ(message_of([&] { m->q->load_drafter(broken.path(), 2, 0); }), "Unreadable drafter config");
  EXPECT_EQ(m->q->drafter.get(), installed);
}

TEST(DrafterLoad, AQwen4TargetTakesNoBlockDrafter) {
  auto m = testing::load_two_layer(true);
  fixtures::TempDir dir;
  // The same default folder loads onto the other target, so the refusal comes from this model and
  // not from the files. It is a plain false, without an exception.
  fixtures::write_drafter_folder(dir.path(), fixtures::DrafterSpec{});
  const u64 weights = m->q->weight_bytes();
  EXPECT_FALSE(m->q->load_drafter(dir.path(), 2, 0));
  EXPECT_FALSE(m->q->has_drafter());
  EXPECT_EQ(m->q->weight_bytes(), weights);
}

}  // namespace
}  // namespace kelvo
