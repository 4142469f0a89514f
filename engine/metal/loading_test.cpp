// loading_test.cpp: the device query, the memory plan and the load entry.
//
// Plans are checked against testdata/plan_reference.py, which works the plan
// out on its own from the same config.json and safetensors headers. The
// fixture folders have the real Qwen3.5-0.8B and 2B shapes (and a
// mixture-of-experts and a Qwen4 variant) over sparse data sections: only
// their headers are written.
#include "engine/metal/loading.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metal/plan_reference_testing.h"
#include "engine/models/brenlow2.h"
#include "engine/models/qwen35.h"
#include "engine/models/testing/brenlow2_folder.h"
#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/models/testing/tensor_writer.h"
#include "platform/device/machine.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;
using fixtures::ModelSpec;
using fixtures::TensorPlan;
using testing::reference_plan;

// Decimal, not 2^30, so the expectations below can be written as 16e9 and the like.
constexpr std::uint64_t GB = 1000000000ull;

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before any reader opens the file.
  std::ofstream(path, std::ios::binary) << text;
}

// A header-only safetensors file of BF16 tensors.
void write_header(const std::string& path, const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& tensors) {
  fs::create_directories(fs::path(path).parent_path());
  std::vector<TensorPlan> plans;
  for (const auto& [name, shape] : tensors) plans.push_back(TensorPlan{name, "BF16", shape, nullptr});
  // Pointers are taken in a second loop, once plans has stopped growing. Taken while it was still
  // being filled, a reallocation would leave them dangling.
  std::vector<const TensorPlan*> list;
  for (const TensorPlan& p : plans) list.push_back(&p);
  fixtures::write_safetensors_header(path, list);
}

// A block drafter of `layers` layers of [n, n] matrices.
void write_dflash(const std::string& dir, int layers, std::int64_t n) {
  write_file(dir + "/config.json", R"({"architectures": ["DFlashDraftModel"], "num_hidden_layers": )" +
                                       std::to_string(layers) +
                                       R"(, "num_key_value_heads": 2, "head_dim": 128})");
  std::vector<std::pair<std::string, std::vector<std::int64_t>>> t;
  for (int i = 0; i < layers; ++i) {
    // BF16 takes 2 bytes a value, so n sets the drafter's size: with two layers, n = 2048 gives
    // four matrices of 8 MiB, while n = 32768 gives four of 2 GiB. That 8 GiB is more than the 4
    // GB device of the case that has to leave the drafter out, yet only a header is written.
    t.push_back({"layers." + std::to_string(i) + ".mlp.up_proj.weight", {n, n}});
    t.push_back({"layers." + std::to_string(i) + ".mlp.down_proj.weight", {n, n}});
  }
  t.push_back({"norm.weight", {n}});
  write_header(dir + "/model.safetensors", t);
}

void write_mtp(const std::string& dir) {
  // The file name is what drafter_folder looks for. This drafter has no config.json, unlike the
  // dflash one.
  write_header(dir + "/mtp.safetensors", {{"mtp.fc.weight", {2048, 4096}},
                                          {"mtp.layers.0.mlp.switch_mlp.up_proj.weight", {8, 512, 2048}},
                                          {"mtp.norm.weight", {2048}}});
}

ModelSpec header_only(ModelSpec s) {
  // Plans read only config.json and tensor headers, so the folders go without a tokenizer. The
  // spec is taken by value and the caller's copy stays as it was.
  s.tokenizer = fixtures::TokenizerKind::kNone;
  return s;
}

ModelSpec moe_2b() {
  // The 2B shape with 64 experts of width 512, 8 of them per token. This is the folder on which
  // the streaming cases run, and the PassScratch test works its scratch out by hand.
  ModelSpec s = fixtures::qwen35_2b();
  s.experts = 64;
  s.experts_per_token = 8;
  s.moe_ffn = 512;
  s.shared_ffn = 512;
  return header_only(s);
}

ModelSpec qwen4() {
  ModelSpec s;
  // A positive count makes plan_memory accept only a multi-token head as drafter and adds the last
  // term of the pass scratch.
  s.qwen4.hc_count = 4;
  s.experts = 4;
  s.draw_codes = true;
  return header_only(s);
}

// The model folders of the table, written once for the suite.
class Plans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fixtures::TempDir();
    // Writes a model and returns its path, so a drafter folder can be placed beside it in the same
    // expression.
    auto folder = [](const char* name, const ModelSpec& spec) {
      fixtures::write_sparse_model_folder(dir_->file(name), spec);
      return dir_->file(name);
    };
    folder("0.8b", header_only(fixtures::qwen35_0_8b()));
    folder("2b", header_only(fixtures::qwen35_2b()));
    folder("moe", moe_2b());
    write_dflash(folder("2b-dflash", header_only(fixtures::qwen35_2b())) + "/dflash", 2, 2048);
    // Same model as 2b-dflash; only the drafter's width differs, which makes the plan fit without
    // the drafter and not with it.
    write_dflash(folder("2b-big-drafter", header_only(fixtures::qwen35_2b())) + "/dflash", 2, 32768);
    write_mtp(folder("2b-mtp", header_only(fixtures::qwen35_2b())) + "/mtp");
    // The two Qwen4 folders differ only in the drafter beside them: the dflash one must be
    // ignored, the multi-token head counted.
    write_dflash(folder("qwen4-dflash", qwen4()) + "/dflash", 2, 2048);
    write_mtp(folder("qwen4-mtp", qwen4()) + "/mtp");
    ModelSpec text_type = header_only(fixtures::qwen35_0_8b());
    text_type.edit_config = [](json::Value& c) {
      // Edits a copy of the inner object and stores it back. The top-level model_type stays as the
      // fixture wrote it, so the folder must still be planned as Qwen.
      json::Value t = c["text_config"];
      t.set("model_type", "brenlow2_loop");
      c.set("text_config", t);
    };
    folder("brenlow-inside", text_type);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Gives a path for any name, written or not; a misspelt one shows up later as a missing
  // config.json.
  static std::string model(const char* name) { return dir_->file(name); }

  static fixtures::TempDir* dir_;
};
fixtures::TempDir* Plans::dir_ = nullptr;

LoadOptions options_from(const std::string& folder, const json::Value& o) {
  LoadOptions opt;
  opt.model_dir = folder;
  // A key absent from the JSON keeps the default of LoadOptions, so "{}" is the default request.
  // The same JSON goes to the reference script, which means an option used in a case has to be
  // copied here too, or the two plans answer different requests.
  opt.context = static_cast<std::int32_t>(o["context"].as_int(opt.context));
  opt.max_sequences = static_cast<std::int32_t>(o["max_sequences"].as_int(opt.max_sequences));
  opt.min_context = static_cast<std::int32_t>(o["min_context"].as_int(opt.min_context));
  opt.min_sequences = static_cast<std::int32_t>(o["min_sequences"].as_int(opt.min_sequences));
  opt.draft_sequences = static_cast<std::int32_t>(o["draft_sequences"].as_int(opt.draft_sequences));
  opt.drafter = o["drafter"].as_string("");
  opt.expert_cache_bytes = o["expert_cache_bytes"].as_int(0);
  opt.memory_cap = o["memory_cap"].as_uint(0);
  opt.reserve_bytes = o["reserve_bytes"].as_uint(0);
  return opt;
}

void expect_plan(const MemoryPlan& p, const json::Value& want) {
  // A fatal assertion leaves only this helper; the calling test goes on to its own checks.
  ASSERT_TRUE(want.is_object()) << "the reference script gave no plan";
  // The fallback of 1 makes a key missing from the reference fail wherever the plan reports 0.
  // Read as 0, it would pass unnoticed.
  EXPECT_EQ(p.weight_bytes, want["weight_bytes"].as_uint(1));
  EXPECT_EQ(p.kv_bytes_per_token, want["kv_bytes_per_token"].as_uint(1));
  EXPECT_EQ(p.recurrent_bytes_per_seq, want["recurrent_bytes_per_seq"].as_uint(1));
  EXPECT_EQ(p.total_bytes, want["total_bytes"].as_uint(1));
  // The fallback is the opposite of the plan's answer, so a missing key fails here as well.
  EXPECT_EQ(p.fits, want["fits"].as_bool(!p.fits));
  EXPECT_EQ(p.note, want["note"].as_string());
  EXPECT_EQ(p.budget_bytes, want["budget_bytes"].as_uint(1));
  EXPECT_EQ(p.sequence_bytes, want["sequence_bytes"].as_uint(1));
  EXPECT_EQ(p.drafter_state_bytes, want["drafter_state_bytes"].as_uint(1));
  EXPECT_EQ(p.streams_experts, want["streams_experts"].as_bool(!p.streams_experts));
  EXPECT_EQ(p.expert_cache_bytes, want["expert_cache_bytes"].as_uint(1));
  EXPECT_EQ(p.expert_total_bytes, want["expert_total_bytes"].as_uint(1));
}

// The working set comes first, the memory second. They are set apart so that tests can use a
// working set of 0, or a memory that must be ignored.
DeviceInfo test_device(std::uint64_t working_set, std::uint64_t memory) {
  DeviceInfo d;
  d.name = "test device";
  d.working_set_bytes = working_set;
  d.memory_bytes = memory;
  return d;
}

TEST_F(Plans, MatchTheReferenceOnEveryPath) {
  // The reference is a Python script; without an interpreter the test fails outright instead of
  // skipping the comparison.
  ASSERT_STRNE(KELVO_PYTHON, "") << "no python3 was found when the build was configured";
  // The sizes select the branch. With no reserve the base is 0.75 x avail - 0.5 GB: 2.5 GB on a 4
  // GB device, 1.3 GB on 2.4 GB, 0.25 GB on 1 GB and -0.125 GB on half a GB. The expected fits and
  // streams stand beside the reference's answer so that a case cannot drift onto another branch
  // while both plans still agree.
  struct Case {
    const char* name;
    const char* folder;
    const char* options;     // JSON
    std::uint64_t working_set, memory;
    bool fits, streams;
    const char* in_note;     // a piece the note must hold ("" none)
    const char* not_in_note; // a piece it must not hold ("" none)
  } cases[] = {
      {"context 100 and one sequence are planned as 512 tokens and 2 sequences", "0.8b",
       R"({"context": 100, "max_sequences": 1})", 16 * GB, 16 * GB, true, false, "for 2 sequences of 512 tokens",
       "drafter"},
      {"the default request; no drafter folder, no drafter piece", "2b", "{}", 16 * GB, 16 * GB, true, false,
       "for 12 sequences of 8192 tokens", "drafter"},
      {"a machine smaller than the weights: budget 0", "2b", "{}", GB, GB, false, false, "", ""},
      {"a working set of 0 always fits", "2b", "{}", 0, GB, true, false, "", ""},
      {"experts streamed through a cache when they do not fit", "moe", "{}", 4 * GB, 4 * GB, true, true,
       "; experts (", ""},
      {"min_context 8192 with context 4096 streams for 4096-token minimums", "moe",
       R"({"context": 4096, "min_context": 8192})", 2400000000ull, 2400000000ull, true, true,
       "for 12 sequences of 4096 tokens; experts (", ""},
      {"expert_cache_bytes -1 keeps every expert resident", "moe", R"({"expert_cache_bytes": -1})",
       2400000000ull, 2400000000ull, false, false, "", "experts ("},
      {"a cache option below one layer's experts gives one layer", "moe", R"({"expert_cache_bytes": 1})",
       16 * GB, 16 * GB, true, true, "; experts (", ""},
      {"a negative base streams nothing and plans no budget", "moe", "{}", GB / 2, GB / 2, false, false, "",
       "experts ("},
      {"a block drafter beside the model is counted", "2b-dflash", "{}", 16 * GB, 16 * GB, true, false,
       "; the drafter's weights (", ""},
      {"drafter none leaves out a dflash folder", "2b-dflash", R"({"drafter": "none"})", 16 * GB, 16 * GB, true,
       false, "", "drafter"},
      {"a plan that fits only without its drafter", "2b-big-drafter", "{}", 4 * GB, 4 * GB, true, false,
       "; the drafter left out (no memory for its ", ""},
      {"a multi-token head is found when there is no dflash", "2b-mtp", R"({"draft_sequences": 1})", 16 * GB,
       16 * GB, true, false, "; the drafter's weights (", ""},
      {"a Qwen4 folder with only dflash plans without a drafter", "qwen4-dflash", "{}", 16 * GB, 16 * GB, true,
       false, "; n-gram tables (", "drafter"},
      {"a Qwen4 folder with a multi-token head counts it", "qwen4-mtp", "{}", 16 * GB, 16 * GB, true, false,
       "; the drafter's weights (", ""},
      {"the memory cap lowers the working set", "2b", R"({"memory_cap": 2000000000})", 16 * GB, 16 * GB, false,
       false, "", ""},
      {"a reserve makes the budget the working set less reserve and scratch", "2b",
       R"({"reserve_bytes": 1000000000})", 16 * GB, 16 * GB, true, false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value o = json::parse_or_null(c.options);
    const LoadOptions options = options_from(model(c.folder), o);
    // Takes the overload with a given device, so the outcome does not depend on the memory of the
    // machine running the tests.
    const MemoryPlan p = metal::plan_memory(options, test_device(c.working_set, c.memory));
    // The reference gets the same folder, options and device sizes, then works the plan out
    // separately.
    expect_plan(p, reference_plan(model(c.folder), o, c.working_set, c.memory));
    // The case reaches the path it names.
    EXPECT_EQ(p.fits, c.fits);
    EXPECT_EQ(p.streams_experts, c.streams);
    if (*c.in_note) {
      EXPECT_NE(p.note.find(c.in_note), std::string::npos) << p.note;
    }
    // The guard is needed: searching for an empty string succeeds at position 0, which would fail
    // each case that has nothing to exclude.
    if (*c.not_in_note) {
      EXPECT_EQ(p.note.find(c.not_in_note), std::string::npos) << p.note;
    }
  }
}

TEST_F(Plans, SignedQuantitiesStayNegativeUntilReported) {
  // Half a gigabyte: base = 0.375e9 - 0.5e9 < 0. Unsigned arithmetic would
  // wrap B1 and stream a cache of every expert; the plan streams nothing.
  const MemoryPlan p = metal::plan_memory(options_from(model("moe"), json::Value::object()),
                                          test_device(GB / 2, GB / 2));
  // The non-expert weights and the minimum request push the cache candidate further below zero,
  // under one layer, so the experts stay resident.
  EXPECT_FALSE(p.streams_experts);
  EXPECT_EQ(p.expert_cache_bytes, 0u);
  // The negative base shows up only here, raised to 0.
  EXPECT_EQ(p.budget_bytes, 0u);
  EXPECT_FALSE(p.fits);
  json::Value resident = json::Value::object();
  // With -1 the streaming branch is never entered, so this plan's weights are the full ones.
  // Equality shows that the automatic plan also counted all experts and not some cache size.
  resident.set("expert_cache_bytes", -1);
  EXPECT_EQ(p.weight_bytes, metal::plan_memory(options_from(model("moe"), resident), test_device(GB / 2, GB / 2))
                                .weight_bytes);
}

TEST_F(Plans, TheTopLevelPlanReadsTheTopLevelModelType) {
  // "brenlow2_loop" inside text_config only: the Qwen-family plan on this
  // machine's device.
  const json::Value none = json::Value::object();
  const MemoryPlan p = plan_memory(options_from(model("brenlow-inside"), none));
  // Planned for the device of the machine running the test, as the two-level entry takes no device
  // argument.
  expect_plan(p, testing::reference_plan_here(model("brenlow-inside"), none));

  // At the top level: the Brenlow 2 plan, which reads the configuration
  // (this one has no loop settings) before any weights.
  fixtures::TempDir d;
  // The folder holds no weights at all. Getting the loop message, not one about missing weights,
  // proves that the configuration is checked first.
  write_file(d.file("config.json"), R"({"model_type": "brenlow2_loop"})");
  try {
    plan_memory(options_from(d.path(), none));
    ADD_FAILURE() << "planned a Brenlow 2 folder without a loop";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kBrenlowLoopMessage);
  }
}

TEST(BrenlowPlan, CountsTextWeightsVisitsAndTheMinimumRequest) {
  fixtures::TempDir d;
  fixtures::Brenlow2Spec s;  // 3 layers, core 1..2, window 8, a vision tensor
  // A value of its own for the unpadded vocabulary, which enters both the fixed bytes and the
  // overhead expected below.
  s.unpadded_vocab = 300;
  fixtures::write_brenlow2_sparse_folder(d.path(), s);
  std::uint64_t text = 0;
  for (const fixtures::TensorPlan& t : fixtures::brenlow2_tensors(s)) {
    // Summed from the fixture's own tensor list, not through the safetensors reader. The vision
    // tensor lacks the prefix and must stay out of the weights.
    if (t.name.rfind("model.llm.", 0) == 0) text += t.nbytes();
  }
  // Visits 0 1 2; layers 0 and 1 local. kv = 128.
  const std::uint64_t kv = 4 * 128;
  // The two local layers hold their window of 8 plus 1024 pass rows whatever the context, so they
  // count here and not in kv. The sum is 4 x (264,192 + 300 + 43,776) = 1,233,072 bytes per
  // sequence.
  const std::uint64_t fixed = 4 * (2 * (8 + 1024) * 128 + 300 + 3 * 6 * (2304 + 128));
  // Parsed once and passed to each plan below; the refused shape is made later from a copy.
  const json::Value config = read_json(d.file("config.json"));

  LoadOptions o;
  o.model_dir = d.path();
  o.context = 100;       // planned as 512
  o.max_sequences = 1;   // planned as 2
  const MemoryPlan p = metal::plan_memory_brenlow(o, config, test_device(16 * GB, 16 * GB));
  EXPECT_EQ(p.weight_bytes, text);
  EXPECT_EQ(p.kv_bytes_per_token, kv);
  EXPECT_EQ(p.recurrent_bytes_per_seq, fixed);
  // 512 tokens at 512 bytes are 262,144, which with the fixed part makes 1,495,216 bytes.
  EXPECT_EQ(p.sequence_bytes, 512 * kv + fixed);
  // The 34 is the 2 planned sequences plus 32 scratch rows; the request's own count of 1 would
  // give 33.
  EXPECT_EQ(p.total_bytes, text + 2 * (512 * kv + fixed) + 4 * 34 * 300 + 600000000);
  // Without a reserve the overhead does not lower the budget: it is 11.5 GB less the weights. The
  // overhead appears in the total only.
  EXPECT_EQ(p.budget_bytes, static_cast<std::uint64_t>(0.75 * 16e9 - 5e8) - text);
  EXPECT_TRUE(p.fits);
  // The Brenlow 2 plan sets no expert or drafter field, so these must keep their empty values.
  EXPECT_FALSE(p.streams_experts);
  EXPECT_EQ(p.expert_total_bytes, 0u);
  EXPECT_EQ(p.drafter_state_bytes, 0u);
  EXPECT_EQ(p.note, "weights " + std::to_string(text >> 20) + " MB, state " +
                        std::to_string((2 * (512 * kv + fixed)) >> 20) +
                        " MB for 2 sequences of 512 tokens (Brenlow 2: no drafter, no pictures)");

  // The verdict asks for min_seqs sequences of min_ctx tokens only: a budget
  // just below them does not fit, just at them fits.
  o.context = 8192;
  o.max_sequences = 8;
  o.min_context = 1024;
  o.min_sequences = 3;
  // 3 x (524,288 + 1,233,072) = 5,272,080 bytes.
  const std::uint64_t need = 3 * (1024 * kv + fixed);
  // With a reserve the base is exact: avail - reserve - overhead.
  o.reserve_bytes = 1000;
  // Uses the 8 wanted sequences, not the 3 of the minimum, because the plan sizes its overhead by
  // the full request: 600,048,000 bytes.
  const std::uint64_t overhead = 4 * (8 + 32) * 300 + 600000000;
  for (const bool enough : {false, true}) {
    // Runs the plan's formula backwards to land the budget on the needed bytes or one below. The
    // sizes are far under 2^53, so the doubles in plan_base hold them exactly. The 64 GB of memory
    // must be ignored because the working set is not 0.
    const DeviceInfo dev = test_device(text + need + overhead + o.reserve_bytes - (enough ? 0 : 1), 64 * GB);
    const MemoryPlan q = metal::plan_memory_brenlow(o, config, dev);
    EXPECT_EQ(q.budget_bytes, need - (enough ? 0 : 1));
    EXPECT_EQ(q.fits, enough);
    // The reported size of a sequence follows the wanted context even though the verdict used 1024
    // tokens.
    EXPECT_EQ(q.sequence_bytes, 8192 * kv + fixed);
  }
  // Back to the default base, which on half a GB is -0.125 GB: the budget must be reported as 0,
  // not as a wrapped number.
  o.reserve_bytes = 0;
  const MemoryPlan tight = metal::plan_memory_brenlow(o, config, test_device(GB / 2, GB / 2));
  EXPECT_FALSE(tight.fits);
  EXPECT_EQ(tight.budget_bytes, 0u);

  // The shape check runs first: a 4112-wide expert layer is refused.
  json::Value wide = config;
  json::Value t = wide["text_config"];
  t.set("intermediate_size", 4112);
  wide.set("text_config", t);
  try {
    // 16 GB is ample for this folder, so only the shape can be the reason for the failure.
    metal::plan_memory_brenlow(o, wide, test_device(16 * GB, 16 * GB));
    ADD_FAILURE() << "planned a refused shape";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), kBrenlowDimensionsMessage);
  }
}

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // No expected message reads like this, so a call that wrongly succeeds fails the comparison with
  // a readable text.
  return "(no failure)";
}

TEST(PlanFailures, ConfigurationAndWeightsMessages) {
  fixtures::TempDir missing;
  fixtures::TempDir broken;
  write_file(broken.file("config.json"), "{\"hidden_size\": ");
  std::string parse_error;
  json::Value ignored;
  // Parses the same broken text directly to obtain the parser's own wording. The test then checks
  // that read_json passes it on unchanged, without fixing the wording here.
  ASSERT_FALSE(json::parse("{\"hidden_size\": ", ignored, &parse_error));
  fixtures::TempDir unsupported;
  // An unsupported type that also has a width of 0. It is not the Brenlow 2 type, so the Qwen plan
  // receives it and has to refuse it before any size is computed.
  write_file(unsupported.file("config.json"), R"({"model_type": "llama", "hidden_size": 0})");
  fixtures::TempDir no_weights;
  // A valid configuration alone in its folder, so the plan gets past the checks and fails on
  // opening the weights.
  write_file(no_weights.file("config.json"), fixtures::model_config(ModelSpec{}).dump());

  struct Case {
    const char* name;
    std::string folder, message;
  } cases[] = {
      {"no config.json", missing.path(), "Missing config.json in the model folder."},
      {"a config.json that does not parse", broken.path(), "Unreadable config.json: " + parse_error},
      {"a configuration the model refuses", unsupported.path(),
       "This model's config.json is not a Qwen3.5-family configuration."},
      {"no weights", no_weights.path(), "No model weights (*.safetensors) in " + no_weights.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOptions o;
    o.model_dir = c.folder;
    // The dispatching entry and the Qwen plan must give the same text: neither may wrap or reword
    // what it passes on.
    EXPECT_EQ(failure([&] { plan_memory(o); }), c.message);
    EXPECT_EQ(failure([&] { metal::plan_memory(o, test_device(GB, GB)); }), c.message);
  }
  EXPECT_EQ(failure([&] { read_json(broken.file("config.json")); }), "Unreadable config.json: " + parse_error);
  // A different file name shows that the message is built from the path and not fixed to
  // config.json.
  EXPECT_EQ(failure([&] { read_json(missing.file("tokenizer.json")); }), "Missing tokenizer.json in the model folder.");
}

TEST(PassScratch, WorkedByHand) {
  // 0.8B: W = max(1024, 3584, 2 x 8 x 256, 16 x 128 + 2 x 16 x 128) = 6144,
  // M = max(1 x 0, 0) = 0.
  const Qwen35Config small = Qwen35Config::from_json(fixtures::model_config(fixtures::qwen35_0_8b()));
  // No experts and no streams, so only the first term remains: 75,497,472 bytes.
  EXPECT_EQ(pass_scratch_bytes(small), 8ull * 512 * (2 * 6144 + 6144));
  // The 2B with 64 experts of 512, 8 per token, a shared expert of 512:
  // W = 6144, M = max(8 x 512, 512) = 4096, experts add 512 x 8 x (4 x (2048 + 512) + 16).
  const Qwen35Config moe = Qwen35Config::from_json(fixtures::model_config(moe_2b()));
  // M stays below W, so the first term is the same as for the 0.8B and the experts add 42,008,576
  // bytes, 117,506,048 in all.
  EXPECT_EQ(pass_scratch_bytes(moe), 8ull * 512 * (2 * 6144 + 6144) + 512ull * 8 * (4 * (2048 + 512) + 16));
  // Qwen4 (hidden 512, 4 streams, 2 experts per token of 512, FFN 512):
  // W = max(512, 512, 2 x 2 x 256, 4 x 128 + 2 x 2 x 128) = 1024, M = 1024.
  const Qwen35Config q4 = Qwen35Config::from_json(fixtures::model_config(qwen4()));
  // All three terms are present: 12,582,912 + 4,210,688 + 20,971,520 = 37,765,120 bytes.
  EXPECT_EQ(pass_scratch_bytes(q4), 8ull * 512 * (2 * 1024 + 1024) + 512ull * 2 * (4 * (512 + 512) + 16) +
                                        20ull * 512 * 512 * 4);
}

TEST(DrafterFolder, NoneGivenBesideTheModelAndMtpOnly) {
  fixtures::TempDir both, mtp_only, neither;
  // An empty folder is enough for dflash to be chosen, while the mtp folders need a real
  // mtp.safetensors.
  fs::create_directories(both.file("dflash"));
  write_mtp(both.file("mtp"));
  write_mtp(mtp_only.file("mtp"));
  // The given path in the second row does not exist: the plain form returns it unchecked, and the
  // multi-token form empties it because no head is found there. The "dflash first" row shows that
  // the multi-token form does not go on to the mtp folder once dflash was chosen.
  struct Case {
    const char* name;
    std::string model, drafter;
    std::string plain, mtp;  // the two forms' answers
  } cases[] = {
      {"none", both.path(), "none", "", ""},
      {"a given folder is taken as it is", both.path(), "/somewhere/else", "/somewhere/else", ""},
      {"a given folder with a head", both.path(), both.file("mtp"), both.file("mtp"), both.file("mtp")},
      {"dflash first", both.path(), "", both.file("dflash"), ""},
      {"then a multi-token head", mtp_only.path(), "", mtp_only.file("mtp"), mtp_only.file("mtp")},
      {"else dflash all the same", neither.path(), "", neither.file("dflash"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOptions o;
    o.model_dir = c.model;
    o.drafter = c.drafter;
    EXPECT_EQ(metal::drafter_folder(o), c.plain);
    // Passing false must change nothing against the one-argument form.
    EXPECT_EQ(metal::drafter_folder(o, false), c.plain);
    EXPECT_EQ(metal::drafter_folder(o, true), c.mtp);
  }
}

TEST(PlanDevice, CapAndBase) {
  LoadOptions o;
  // Without a cap the working set is unchanged, and the larger memory must not replace it.
  EXPECT_EQ(metal::plan_device(test_device(16 * GB, 32 * GB), o).working_set_bytes, 16 * GB);
  // The 123 bytes of scratch leave no trace: with no reserve the base is 11.5 GB regardless of
  // scratch.
  EXPECT_DOUBLE_EQ(metal::plan_base(test_device(16 * GB, 32 * GB), o, 123), 0.75 * 16e9 - 5e8);
  EXPECT_DOUBLE_EQ(metal::plan_base(test_device(0, 8 * GB), o, 123), 0.75 * 8e9 - 5e8);  // memory instead
  // The base has to come back negative, not clamped; the plans above depend on that.
  EXPECT_LT(metal::plan_base(test_device(GB / 2, GB / 2), o, 0), 0.0);
  o.memory_cap = 2 * GB;
  EXPECT_EQ(metal::plan_device(test_device(16 * GB, 32 * GB), o).working_set_bytes, 2 * GB);
  // An unknown working set is replaced by the memory before the minimum is taken, so the cap of 2
  // GB wins over 32 GB.
  EXPECT_EQ(metal::plan_device(test_device(0, 32 * GB), o).working_set_bytes, 2 * GB);
  EXPECT_EQ(metal::plan_device(test_device(GB, 32 * GB), o).working_set_bytes, GB);  // a cap never raises it
  // With nothing known about the device, the cap itself becomes the working set.
  EXPECT_EQ(metal::plan_device(test_device(0, 0), o).working_set_bytes, 2 * GB);
  o.memory_cap = 0;
  o.reserve_bytes = GB;
  // With a reserve the quarter and the 500 MB no longer apply and scratch counts: 14,999,999,000
  // bytes.
  EXPECT_DOUBLE_EQ(metal::plan_base(test_device(16 * GB, 32 * GB), o, 1000), 16e9 - 1e9 - 1000);
}

TEST(Device, TheProcessorTruthfullyInEveryForm) {
  // Queried separately, so the expectations follow whatever machine runs the test.
  const platform::Machine m = platform::query_machine();
  const DeviceInfo d = query_device();
  EXPECT_EQ(d.name, m.cpu_name);
  EXPECT_EQ(d.vendor, m.cpu_vendor);
  EXPECT_EQ(d.backend, "cpu");
  EXPECT_EQ(d.memory_bytes, m.memory_bytes);
  EXPECT_EQ(d.working_set_bytes, m.memory_bytes);
  EXPECT_TRUE(d.unified_memory);
  EXPECT_GT(d.memory_bytes, 0u);

  LoadOptions o;
  // A folder that is not there, to show that the query does not read the options.
  o.model_dir = "/ignored";
  const DeviceInfo with_options = query_device(o);
  const std::vector<DeviceInfo> all = list_devices();
  ASSERT_EQ(all.size(), 1u);
  // Both remaining forms must describe the same device as the plain query.
  for (const DeviceInfo* x : {&with_options, &all[0]}) {
    EXPECT_EQ(x->name, d.name);
    EXPECT_EQ(x->backend, d.backend);
    EXPECT_EQ(x->memory_bytes, d.memory_bytes);
    EXPECT_EQ(x->working_set_bytes, d.working_set_bytes);
  }
}

TEST(LoadEntry, BackendsAndTheOpeningOfDoesNotFit) {
  EXPECT_EQ(backend_no_fit(query_device()), "This model does not fit in this Mac's memory. Choose a smaller model.");
  fixtures::TempDir empty;
  LoadOptions o;
  o.model_dir = empty.path();
  for (const char* b : {"", "auto", "metal"}) {
    SCOPED_TRACE(b);
    o.backend = b;
    // Failing on the missing config.json shows that the backend name was accepted and the load
    // went on to the folder.
    EXPECT_EQ(failure([&] { load_engine(o); }), "Missing config.json in the model folder.");
  }
  // The folder is still empty, so this message, not the one about config.json, shows that the
  // backend is checked first.
  o.backend = "cuda";
  EXPECT_EQ(failure([&] { load_engine(o); }), "This build of the engine has no cuda backend.");
  // A Brenlow 2 folder goes to the Brenlow 2 engine, whose configuration
  // read refuses a folder without a loop.
  write_file(empty.file("config.json"), R"({"model_type": "brenlow2_loop"})");
  o.backend = "auto";
  o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
  // The folder has a configuration but no weights, so the loop message shows that the engine
  // refuses the configuration before it looks for weights, as the plan does.
  EXPECT_EQ(failure([&] { load_metal_engine(o); }), kBrenlowLoopMessage);
}

}  // namespace
}  // namespace kelvo
