// mtp_folder.cpp: multi-token-prediction head folders (mtp_folder.h).
#include "engine/models/testing/mtp_folder.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace kelvo::fixtures {
namespace {

using i64 = std::int64_t;

// An empty shape gives 1, the size of a scalar, and a zero dimension gives 0.
i64 elements(const std::vector<i64>& shape) {
  i64 n = 1;
  for (i64 d : shape) n *= d;
  return n;
}

// A rows x width matrix whose row i is 1 at column i and 0 elsewhere.
std::vector<float> identity(i64 rows, i64 width) {
  std::vector<float> v(static_cast<std::size_t>(rows * width), 0.0f);
  // Needs rows <= width; with more rows than columns the index would leave its row and finally the
  // vector.
  for (i64 i = 0; i < rows; ++i) v[static_cast<std::size_t>(i * width + i)] = 1.0f;
  return v;
}

}  // namespace

// Takes any JSON value, not just a number, so a test can also write a setting of the wrong type.
std::string draft_tokens_config(json::Value value) {
  json::Value c = json::Value::object();
  c.set("draft_tokens", std::move(value));
  return c.dump();
}

// Plans the tensors of one head whose shapes follow the target model. The fixed values are
// gathered first, then the lambdas append plans in file order, and each looks its name up in the
// spec's values and in the fixed ones before drawing random numbers.
std::vector<TensorPlan> mtp_plans(const ModelSpec& target, const MtpSpec& spec) {
  const i64 H = target.hidden, QW = i64(target.heads) * target.head_dim, KVW = i64(target.kv_heads) * target.head_dim;
  const i64 hd = target.head_dim, E = target.experts, I = target.moe_ffn;
  const i64 hc = target.qwen4.hc_count, r = target.qwen4.hc_lowrank, W = hc * H;
  const bool qwen4 = hc >= 1;
  const std::string M = "mtp.layers.0.";

  // What the agreeing head fixes; `values` wins over it.
  std::map<std::string, std::vector<float>> fixed;
  if (spec.agreeing) {
    auto zero = [&](const std::string& name, std::vector<i64> shape) {
      fixed[name] = std::vector<float>(static_cast<std::size_t>(elements(shape)), 0.0f);
    };
    // A zero output projection makes attention add nothing to its input, and the zero down
    // projections below do the same for the feed-forward part. What remains is the embedding that
    // the identity lets through.
    zero(M + "self_attn.o_proj.weight", {H, QW});
    if (qwen4) {
      fixed["mtp.fc_embedding.weight"] = identity(H, H);
      zero("mtp.fc_hidden.weight", {H, H});
      zero("mtp.hyper_connection_mixer.input_mix_weight_up.weight", {W, r});
      fixed["mtp.hyper_connection_mixer.hc_norm.weight"] = std::vector<float>(static_cast<std::size_t>(W), 1.0f);
      zero(M + "mlp.shared_expert.down_proj.weight", {H, I});
      zero(M + "mlp.experts.down_proj", {E, H, I});
    } else {
      // The input is twice as wide as the output, so for H = 512 row i picks input i of 1024: the
      // first half passes unchanged and the second is ignored.
      fixed["mtp.fc.weight"] = identity(H, 2 * H);
      if (E < 1) {
        zero(M + "mlp.down_proj.weight", {H, target.ffn});
      } else {
        zero(M + "mlp.shared_expert.down_proj.weight", {H, target.shared_ffn});
        for (i64 e = 0; e < E; ++e) zero(M + "mlp.experts." + std::to_string(e) + ".down_proj.weight", {H, I});
      }
    }
  }

  std::vector<TensorPlan> plans;
  auto tensor = [&](const std::string& name, std::vector<i64> shape, float lo, float hi) {
    if (auto it = spec.values.find(name); it != spec.values.end()) {
      plans.push_back(float_tensor(name, "BF16", std::move(shape), it->second));
    } else if (auto f = fixed.find(name); f != fixed.end()) {
      plans.push_back(float_tensor(name, "BF16", std::move(shape), f->second));
    } else {
      // The seed comes from the name as well, so adding or leaving out a tensor does not change
      // the values of the others.
      plans.push_back(uniform_tensor(name, "BF16", std::move(shape), lo, hi, tensor_seed(spec.seed, name)));
    }
  };
  auto matrix = [&](const std::string& name, std::vector<i64> shape) {
    // Uniform over [-a, a] has standard deviation a / sqrt(3).
    const float a = std::sqrt(3.0f / static_cast<float>(shape.back()));
    tensor(name, std::move(shape), -a, a);
  };
  // Zero-centred head norms; the agreeing head's are 0 (acting as 1).
  auto norm = [&](const std::string& name, i64 n) {
    // Must run before tensor(), which looks in the fixed map. The mixers' hc_norm does not pass
    // through here, because it is centred on 1 rather than 0.
    if (spec.agreeing && !spec.values.count(name)) fixed[name] = std::vector<float>(static_cast<std::size_t>(n), 0.0f);
    tensor(name, {n}, -0.1f, 0.1f);
  };
  auto mixer = [&](const std::string& p, bool gated) {
    tensor(p + ".hc_norm.weight", {W}, 0.9f, 1.1f);
    matrix(p + ".input_mix_weight_down.weight", {r, W});
    // The gate is a matrix of its own here, not extra rows of the down matrix as in the model
    // folder's quantised layout.
    if (gated) matrix(p + ".block_inject_weight.weight", {hc, W});
    matrix(p + ".input_mix_weight_up.weight", {W, r});
  };
  auto attention = [&] {
    matrix(M + "self_attn.q_proj.weight", {2 * QW, H});
    matrix(M + "self_attn.k_proj.weight", {KVW, H});
    matrix(M + "self_attn.v_proj.weight", {KVW, H});
    matrix(M + "self_attn.o_proj.weight", {H, QW});
  };
  auto swiglu = [&](const std::string& p, i64 width) {
    matrix(p + "gate_proj.weight", {width, H});
    matrix(p + "up_proj.weight", {width, H});
    matrix(p + "down_proj.weight", {H, width});
  };

  if (!qwen4) {
    matrix("mtp.fc.weight", {H, 2 * H});
    norm("mtp.pre_fc_norm_embedding.weight", H);
    norm("mtp.pre_fc_norm_hidden.weight", H);
    norm("mtp.norm.weight", H);
    norm(M + "input_layernorm.weight", H);
    norm(M + "post_attention_layernorm.weight", H);
    norm(M + "self_attn.q_norm.weight", hd);
    norm(M + "self_attn.k_norm.weight", hd);
    attention();
    if (E < 1) {
      swiglu(M + "mlp.", target.ffn);
    } else {
      matrix(M + "mlp.gate.weight", {E, H});
      matrix(M + "mlp.shared_expert_gate.weight", {1, H});
      swiglu(M + "mlp.shared_expert.", target.shared_ffn);
      for (i64 e = 0; e < E; ++e) swiglu(M + "mlp.experts." + std::to_string(e) + ".", I);
    }
    return plans;
  }
  matrix("mtp.fc_embedding.weight", {H, H});
  matrix("mtp.fc_hidden.weight", {H, H});
  norm("mtp.pre_fc_norm_embedding.weight", H);
  // The hidden state arrives with all streams side by side, so this norm is W wide, not H.
  norm("mtp.pre_fc_norm_hidden.weight", W);
  mixer("mtp.hyper_connection_mixer", false);
  mixer(M + "attn_hyper_connection", true);
  mixer(M + "mlp_hyper_connection", true);
  attention();
  norm(M + "self_attn.q_norm.weight", hd);
  norm(M + "self_attn.k_norm.weight", hd);
  matrix(M + "mlp.gate.weight", {E, H});
  matrix(M + "mlp.shared_expert_gate.weight", {1, H});
  swiglu(M + "mlp.shared_expert.", I);
  matrix(M + "mlp.experts.gate_up_proj", {E, 2 * I, H});
  matrix(M + "mlp.experts.down_proj", {E, H, I});
  return plans;
}

std::vector<WrittenTensor> write_mtp_folder(const std::string& dir, const ModelSpec& target, const MtpSpec& spec) {
  std::filesystem::create_directories(dir);
  std::vector<TensorPlan> plans = mtp_plans(target, spec);
  // Applied last, so a change overrides both fixed and given values, and the returned list
  // describes the changed tensors.
  apply_changes(plans, spec.changes, spec.seed);
  write_safetensors(dir + "/mtp.safetensors", plans);
  const std::string config = dir + "/config.json";
  if (spec.config.empty()) {
    // Clears a configuration left by an earlier write to the same folder; removing a file that is
    // not there is no error.
    std::filesystem::remove(config);
  } else {
    std::ofstream out(config, std::ios::binary | std::ios::trunc);
    out.write(spec.config.data(), static_cast<std::streamsize>(spec.config.size()));
    // Closing flushes the buffer, so a full disk may show only now; the stream is therefore tested
    // after it.
    out.close();
    if (!out) throw std::runtime_error("Cannot write " + config);
  }
  std::vector<WrittenTensor> written;
  for (const TensorPlan& p : plans) written.push_back({p.name, p.dtype, p.shape, 0});
  return written;
}

}  // namespace kelvo::fixtures
