// gpu_engine_testing.h: what the engine's tests over the host-memory family
// share: a model folder with its load options, the text of a thrown error,
// and an output row as bytes. Test-only; not part of any library.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/engine.h"
#include "engine/metal/testing/host_model.h"
#include "engine/models/testing/temp_dir.h"

namespace kelvo::testing {

struct Folder {
  fixtures::TempDir dir;
  explicit Folder(const HostSpec& spec = HostSpec{}) { write_host_folder(dir.path(), spec); }
  LoadOptions options(std::uint64_t memory = 16000000000ull) const {
    LoadOptions o;
    o.model_dir = dir.path();
    o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
    o.memory_cap = memory;  // the plan device's working set
    o.drafter = "none";
    return o;
  }
};

// What `f` throws; "no exception" when it returns.
inline std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

// n prompt tokens from 10 .. 309, a stride of 13 from `from`.
inline std::vector<std::int32_t> ramp(std::size_t n, std::int32_t from = 7) {
  std::vector<std::int32_t> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::int32_t>((from + 13 * i) % 300 + 10);
  return t;
}

inline Sampling greedy() {
  Sampling p;
  p.temperature = 0.0f;
  return p;
}

// Output row `row` of the model as bytes (logits, statistics, candidates).
inline std::vector<std::uint8_t> row_bytes(const TextModel& m, int row, std::int32_t vocab) {
  const std::size_t V = static_cast<std::size_t>(vocab);
  std::vector<std::uint8_t> out(V * 4 + sizeof(RowStats) + TextModel::kCandAreaBytes);
  std::memcpy(out.data(), m.logits(row), V * 4);
  std::memcpy(out.data() + V * 4, m.stats(row), sizeof(RowStats));
  std::memcpy(out.data() + V * 4 + sizeof(RowStats), m.cands(row), TextModel::kCandAreaBytes);
  return out;
}

}  // namespace kelvo::testing
