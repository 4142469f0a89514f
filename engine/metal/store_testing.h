// store_testing.h: what the prefix-store tests share: the tiny Qwen3.5
// checkpoint and its engine options, prompts, sequences grown with kept
// checkpoints, an engine with its sequence table open, the store folder's
// entry names, an independent reader of a plain entry's payload, and file
// edits (times, bytes). Test-only; not part of any library.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/metal/gpu_engine.h"
#include "engine/models/testing/model_folder.h"

namespace kelvo::store_testing {

template <typename M>
class OpenEngine : public metal::GpuEngineT<M> {
 public:
  using metal::GpuEngineT<M>::GpuEngineT;
  metal::Seq& seq(std::int32_t id) { return *this->find(id); }
  TextModel& text_model() { return *this->model_; }
  // Every sequence released, nothing retained, the counters at zero: the
  // next case of a table starts as on a new engine, without a new load.
  void clear() {
    std::vector<std::int32_t> ids;
    for (const auto& [id, s] : this->seqs) ids.push_back(id);
    for (std::int32_t id : ids) this->release(id);
    this->forget_retained();
    this->counters = EngineStats{};
  }
};

// The tiny Qwen3.5 checkpoint of the store tests: four layers (DeltaNet,
// attention, DeltaNet, attention), codes drawn.
inline fixtures::ModelSpec qwen_shape() {
  fixtures::ModelSpec shape;
  shape.layers = 4;
  shape.full_attention_interval = 2;
  shape.draw_codes = true;
  return shape;
}
// An engine of 4 sequences of 256 tokens over that checkpoint in `dir`,
// running `drafter` (a folder, or "none").
inline LoadOptions qwen_options(const std::string& dir, const std::string& drafter) {
  LoadOptions o;
  o.model_dir = dir;
  o.model_id = "tiny";
  o.kernels = KELVO_BIN_DIR "/kelvo.metallib";
  o.context = 256;
  o.max_sequences = 4;
  o.drafter = drafter;
  return o;
}

// n prompt tokens inside the test models' vocabularies; `salt` tells
// prompts apart.
inline std::vector<std::int32_t> prompt(std::size_t n, std::int32_t salt = 0) {
  std::vector<std::int32_t> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::int32_t>((i * 53 + salt * 31 + 11) % 280 + 5);
  return t;
}

// A new sequence of `e` fed `tokens`, with a kept checkpoint after each
// mark; false in `ok` when a step failed.
inline std::int32_t grow(Engine& e, const std::vector<std::int32_t>& tokens, const std::vector<std::int32_t>& marks,
                         bool& ok) {
  const std::int32_t id = e.create();
  std::size_t at = 0;
  ok = id >= 0;
  for (std::int32_t m : marks) {
    ok = ok && e.feed(id, std::vector<std::int32_t>(tokens.begin() + static_cast<std::ptrdiff_t>(at), tokens.begin() + m)) &&
         e.checkpoint(id) && e.keep_checkpoint(id);
    at = static_cast<std::size_t>(m);
  }
  if (at < tokens.size()) {
    ok = ok && e.feed(id, std::vector<std::int32_t>(tokens.begin() + static_cast<std::ptrdiff_t>(at), tokens.end()));
  }
  return id;
}

// Sequences fed `before` text tokens, a picture and 3 more tokens, and what
// they store.
struct PictureCase {
  const char* name;
  std::int32_t before;
  std::vector<std::int32_t> marks;  // kept checkpoints before the picture
  bool mark_after;                  // and one at the end, after it
  std::vector<std::int32_t> want;   // stored points; none: not storable
};
inline std::vector<PictureCase> picture_cases() {
  return {
      {"a picture at position 0", 0, {}, true, {}},
      {"a picture at 6, no checkpoint before it", 6, {}, true, {}},
      {"a picture at 6, checkpoints at 3 and 6", 6, {3, 6}, false, {3, 6}},
      {"a picture at 6, a checkpoint at 3", 6, {3}, true, {3}},
  };
}

// The "*.klps" names of `folder`, sorted.
inline std::vector<std::string> entry_files(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".klps") names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::uint64_t get_le(const std::vector<std::uint8_t>& b, std::size_t at, int width) {
  if (at + static_cast<std::size_t>(width) > b.size()) throw std::runtime_error("entry too short");
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
inline void put_le(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A plain entry read by field offsets.
struct Parsed {
  std::string magic;
  std::uint32_t version = 0;
  std::uint64_t model_key = 0, draft_key = 0, cache_offset = 0, draft_offset = 0, payload_bytes = 0;
  std::vector<std::int32_t> tokens;
  struct Point {
    std::int32_t length = 0, has_logits = 0;
    std::uint64_t offset = 0;
  };
  std::vector<Point> points;
  std::vector<std::int32_t> lengths() const {
    std::vector<std::int32_t> l;
    for (const Point& p : points) l.push_back(p.length);
    return l;
  }
};

inline Parsed parse_plain(const std::string& path) {
  const std::vector<std::uint8_t> b = read_bytes(path);
  Parsed f;
  if (b.size() < 56) throw std::runtime_error("entry too short");
  f.magic.assign(b.begin(), b.begin() + 4);
  f.version = static_cast<std::uint32_t>(get_le(b, 4, 4));
  f.model_key = get_le(b, 8, 8);
  f.draft_key = get_le(b, 16, 8);
  const std::size_t n = get_le(b, 24, 4), p = get_le(b, 28, 4);
  f.cache_offset = get_le(b, 32, 8);
  f.draft_offset = get_le(b, 40, 8);
  f.payload_bytes = get_le(b, 48, 8);
  for (std::size_t i = 0; i < n; ++i) f.tokens.push_back(static_cast<std::int32_t>(get_le(b, 56 + 4 * i, 4)));
  for (std::size_t i = 0; i < p; ++i) {
    const std::size_t at = 56 + 4 * n + 16 * i;
    f.points.push_back({static_cast<std::int32_t>(get_le(b, at, 4)), static_cast<std::int32_t>(get_le(b, at + 4, 4)),
                        get_le(b, at + 8, 8)});
  }
  return f;
}

// Modification time in seconds (nanoseconds as the fraction).
inline double mtime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_mtim.tv_sec) + 1e-9 * static_cast<double>(st.st_mtim.tv_nsec);
}
inline void set_mtime(const std::string& path, long seconds) {
  struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

// Inverts the bits of one byte of the file in place (its times change too).
inline void flip_byte(const std::string& path, std::uint64_t at) {
  std::vector<std::uint8_t> b = read_bytes(path);
  b.at(static_cast<std::size_t>(at)) ^= 0xFF;
  write_bytes(path, b);
}

}  // namespace kelvo::store_testing
