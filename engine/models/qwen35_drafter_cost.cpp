// qwen35_drafter_cost.cpp: what a drafter folder would cost, for the memory
// plan, before any model or drafter exists.
//
// Multi-token-prediction folder ("mtp.safetensors" present, whatever else):
//   state per token = 4 x target kv heads x target head_dim (one attention
//   layer's 16-bit key and value); weights = the matrix estimate of every
//   tensor whose name starts with its last "mtp.".
// Block drafter (config.json and model.safetensors, architectures[0]
// "DFlashDraftModel"): state per token = 4 x layers x kv heads x head_dim of
// its own config (negative or non-numeric values count 0); weights = the
// matrix estimate of every tensor.
// Matrix estimate: [r, c] counts r c b / 8 + r (c / 64) 4 bytes, b = 8 for
// names ending in "mlp.gate.weight" or "mlp.shared_expert_gate.weight", else
// 4; [e, r, c] in a prediction folder counts e (r c / 2 + r (c / 64) 4);
// anything else its bytes in the file.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "engine/models/qwen35.h"
#include "engine/protocol/json/json.h"

namespace kelvo {
namespace {

using u64 = std::uint64_t;

bool is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with(const std::string& s, const char* tail) {
  const std::string t(tail);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

u64 count_of(const json::Value& v) {
  const std::int64_t n = v.as_int(0);
  return n > 0 ? static_cast<u64>(n) : 0;
}

u64 matrix_estimate(const std::string& name, const TensorRef& t, bool mtp) {
  const auto dim = [&](std::size_t i) { return t.shape[i] > 0 ? static_cast<u64>(t.shape[i]) : 0; };
  if (t.shape.size() == 2) {
    const u64 r = dim(0), c = dim(1);
    const u64 b = ends_with(name, "mlp.gate.weight") || ends_with(name, "mlp.shared_expert_gate.weight") ? 8 : 4;
    return r * c * b / 8 + r * (c / 64) * 4;
  }
  if (t.shape.size() == 3 && mtp) {
    const u64 e = dim(0), r = dim(1), c = dim(2);
    return e * (r * c / 2 + r * (c / 64) * 4);
  }
  return t.nbytes;
}

}  // namespace

std::pair<u64, u64> Qwen35::drafter_cost(const std::string& folder, const Qwen35Config& target) {
  try {
    const bool mtp = is_file(folder + "/mtp.safetensors");
    u64 state = 0;
    if (mtp) {
      state = 4 * static_cast<u64>(target.num_key_value_heads > 0 ? target.num_key_value_heads : 0) *
              static_cast<u64>(target.head_dim > 0 ? target.head_dim : 0);
    } else {
      if (!is_file(folder + "/config.json") || !is_file(folder + "/model.safetensors")) return {0, 0};
      std::ifstream in(folder + "/config.json", std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      json::Value cfg;
      if (!in || !json::parse(text.str(), cfg, nullptr)) return {0, 0};
      if (cfg["architectures"][0].as_string() != "DFlashDraftModel") return {0, 0};
      state = 4 * count_of(cfg["num_hidden_layers"]) * count_of(cfg["num_key_value_heads"]) *
              count_of(cfg["head_dim"]);
    }
    SafeTensors st;
    st.open(folder);
    u64 weights = 0;
    for (const auto& [name, t] : st.tensors()) {
      if (mtp) {
        const std::size_t at = name.rfind("mtp.");
        if (at != 0) continue;
      }
      weights += matrix_estimate(name, t, mtp);
    }
    return {weights, state};
  } catch (const std::exception&) {
    return {0, 0};
  }
}

}  // namespace kelvo
