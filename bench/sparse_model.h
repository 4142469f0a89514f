// sparse_model.h: what the single-model benchmarks share: the 0.8B shape
// written sparse (the weight files' data are holes, so every weight reads as
// zero; the kernels' work and bytes do not depend on the values) into a
// temporary folder, and the figures' helpers.
#pragma once

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/models/testing/model_folder.h"
#include "engine/models/testing/temp_dir.h"
#include "engine/protocol/json/json.h"

namespace kelvo::bench {

struct SparseModel {
  fixtures::TempDir dir;
  json::Value config;  // its config.json, parsed
};

// The Qwen3.5 0.8B shape without a tokenizer.
inline void write_sparse_0_8b(SparseModel& m) {
  fixtures::ModelSpec spec = fixtures::qwen35_0_8b();
  spec.tokenizer = fixtures::TokenizerKind::kNone;
  fixtures::write_sparse_model_folder(m.dir.path(), spec);
  std::ifstream in(m.dir.file("config.json"));
  std::stringstream text;
  text << in.rdbuf();
  if (!json::parse(text.str(), m.config)) throw std::runtime_error("unreadable config.json");
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace kelvo::bench
