// clear_margin.cpp: the clear-margin rewrite of generated Qwen3.5 folders.
#include "engine/models/testing/clear_margin.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "engine/base/safetensors.h"
#include "engine/models/testing/tensor_writer.h"

namespace kelvo::fixtures {
namespace {

void write_at(const std::string& path, std::uint64_t at, const std::vector<std::uint16_t>& v, const std::string& name) {
  // Opening for both reading and writing keeps the existing contents; write-only mode would
  // truncate the file. A missing file isn't created, and the failed open shows up in the check at
  // the end.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 2));
  if (!f) throw std::runtime_error("cannot rewrite " + name);
}

// The comparison is strict, so a name that consists of the suffix alone doesn't match.
bool ends_with(const std::string& s, const std::string& end) {
  return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

void set_group_matrix(const std::string& folder, const std::string& name,
                      const std::function<float(int, int)>& value) {
  SafeTensors st;
  st.open(folder);
  const TensorRef& scales = st.get(name + ".scales");
  const TensorRef& biases = st.get(name + ".biases");
  const std::string path = st.files()[static_cast<std::size_t>(scales.file)].path;
  // Stacked experts [E, N, G] count as E x N rows.
  std::int64_t leading = 1;
  // All dimensions but the last are multiplied: scales of shape [4, 128, 8] give 512 rows of 8
  // groups.
  for (std::size_t d = 0; d + 1 < scales.shape.size(); ++d) leading *= scales.shape[d];
  const auto rows = static_cast<int>(leading), groups = static_cast<int>(scales.shape.back());
  // The path, sizes and offsets are copied out before close(), because the references belong to
  // the open reader and the file is rewritten after it.
  const std::uint64_t scales_at = scales.offset, biases_at = biases.offset;
  st.close();
  // An entry decodes as code x scale + bias, so with zero scales the stored codes no longer matter
  // and can stay as they are.
  std::vector<std::uint16_t> zero(static_cast<std::size_t>(rows) * groups, 0), b(zero.size());
  for (int r = 0; r < rows; ++r) {
    for (int g = 0; g < groups; ++g) b[static_cast<std::size_t>(r) * groups + g] = bf16_from_float(value(r, g));
  }
  write_at(path, scales_at, zero, name);
  write_at(path, biases_at, b, name);
}

void set_bf16_tensor(const std::string& folder, const std::string& name, float value) {
  SafeTensors st;
  st.open(folder);
  const TensorRef& t = st.get(name);
  if (t.dtype != "BF16") throw std::runtime_error(name + " is not BF16");
  const std::string path = st.files()[static_cast<std::size_t>(t.file)].path;
  const std::uint64_t at = t.offset, count = t.nbytes / 2;
  st.close();
  write_at(path, at, std::vector<std::uint16_t>(count, bf16_from_float(value)), name);
}

void clear_margin_target(const std::string& folder, bool alternating) {
  // The remainder is 0 to 16, so the result lies within +-0.1 and is the same on each run. Row 1,
  // group 0 gives 37 % 17 = 3, then 0.1 x (3 - 8) / 8 = -0.0625.
  const auto noise = [](int r, int g) { return 0.1f * static_cast<float>(((r * 37 + g * 11) % 17) - 8) / 8.0f; };
  const auto u = [](int g) { return g < 4 ? 1.0f : 0.0f; };
  const auto v = [](int g) { return g < 4 ? 0.0f : 1.0f; };
  std::vector<std::string> outputs;
  {
    SafeTensors st;
    st.open(folder);
    for (const auto& [name, t] : st.tensors()) {
      for (const char* end : {"out_proj.scales", "o_proj.scales", "down_proj.scales"}) {
        // Dropping the 7 characters of ".scales" leaves the matrix name that set_group_matrix
        // expects. Names are gathered first and rewritten after this scope, since the rewrite
        // opens the folder itself.
        if (ends_with(name, end)) outputs.push_back(name.substr(0, name.size() - 7));
      }
    }
  }
  for (const std::string& name : outputs) set_group_matrix(folder, name, [](int, int) { return 0.0f; });
  set_group_matrix(folder, "model.embed_tokens", [&](int r, int g) {
    if (alternating && r == 7) return u(g) + v(g);
    if (alternating && r == 9) return u(g) - v(g);
    return u(g) + noise(r, g);
  });
  // Over 512 columns u and v each cover 256. Before any norm, token 7 (u + v) scores 512 + 512 =
  // 1024 on row 9 and 512 - 512 = 0 on row 7; token 9 (u - v) gives the reverse. In the agreeing
  // form u scores 768 on row 40.
  set_group_matrix(folder, "lm_head", [&](int r, int g) {
    if (!alternating && r == 40) return 3 * u(g);
    if (alternating && r == 7) return 2 * u(g) - 2 * v(g);
    if (alternating && r == 9) return 2 * u(g) + 2 * v(g);
    return noise(r, g);
  });
}

void clear_margin_target4(const std::string& folder, bool alternating) {
  clear_margin_target(folder, alternating);
  set_group_matrix(folder, "model.hyper_connection_mixer.input_mix_weight_up", [](int, int) { return 0.0f; });
}

// The sizes are taken from `d` as it is now, so set its widths, heads and layer count before
// calling this. The keys must match the names write_drafter_folder builds, since it looks them up
// there.
void zero_drafter_outputs(DrafterSpec& d) {
  for (int l = 0; l < d.layers; ++l) {
    const std::string p = "layers." + std::to_string(l) + ".";
    d.values[p + "self_attn.o_proj.weight"] =
        std::vector<float>(static_cast<std::size_t>(d.hidden) * d.heads * d.head_dim, 0.0f);
    d.values[p + "mlp.down_proj.weight"] = std::vector<float>(static_cast<std::size_t>(d.hidden) * d.intermediate, 0.0f);
  }
}

}  // namespace kelvo::fixtures
