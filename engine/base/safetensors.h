// safetensors.h: read-only, zero-copy access to a model folder's weights.
//
// `SafeTensors::open` maps every "*.safetensors" file of a folder read-only and
// shared, checks each file's header strictly and indexes every tensor by name;
// the models then bind their weights to the mapped bytes without copying.
//
//   SafeTensors st;
//   st.open("/models/qwen");                      // throws std::runtime_error
//   const TensorRef& w = st.get("model.norm.weight");
//   const std::uint8_t* bytes = st.data(w);       // w.nbytes bytes, read-only
//   st.prefault({&w}, on_progress, ctx);          // page them in on 2..8 threads
//
// File layout (little-endian):
//
//   offset   size  meaning
//   0        8     N, the header length (unsigned 64-bit)
//   8        N     the header: a JSON object
//   8 + N    D     the data section, D = file size - 8 - N
//
// Each header member except "__metadata__" (skipped whatever it holds) is one
// tensor: {"dtype": "F32", "shape": [2, 3], "data_offsets": [begin, end]} with
// offsets relative to the data section. An absent or non-array "shape" means
// no dimensions (one element).
//
// Invariants after a successful open:
//  - every tensor lies inside its file: 8 + N + end <= file size, so reading a
//    tensor never touches a page beyond the end of the file (no SIGBUS from a
//    shard truncated on disk before the open);
//  - nbytes = element size x element count exactly;
//  - tensors with bytes do not overlap within a file; names are unique across
//    all files of the folder.
//
// Thread safety: after `open`, `find`, `get`, `data` and the tensor bytes may be
// used from any thread; `open` and `close` need exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvo {

// One weight file mapped into memory.
struct MappedFile {
  std::string path;
  const std::uint8_t* addr = nullptr;  // start of the mapping
  std::uint64_t size = 0;              // file size in bytes
  std::uint64_t mapped_bytes = 0;      // length of the mapping: size rounded up to pages
};

// One tensor of a folder.
struct TensorRef {
  std::string name;                 // the header key
  std::string dtype;                // as written: "BF16", "F32", "U8" ...
  std::vector<std::int64_t> shape;  // dimensions, outermost first
  std::int32_t file = -1;           // index into SafeTensors::files()
  std::uint64_t offset = 0;         // first byte, from the start of the file (8 + N + begin)
  std::uint64_t nbytes = 0;         // end - begin
};

class SafeTensors {
 public:
  // Progress of `prefault`: the fraction of bytes done (0 .. 1) and the
  // caller's user-data pointer. Called on the thread that called `prefault`.
  using Progress = void (*)(float fraction, void* user);

  SafeTensors() = default;
  ~SafeTensors();  // close()
  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;
  SafeTensors(SafeTensors&& other) noexcept;
  SafeTensors& operator=(SafeTensors&& other) noexcept;

  // Maps and indexes every "*.safetensors" file of `folder` (not recursive;
  // files in byte order of their paths; an index file is not read). Closes
  // what the object held first. Throws std::runtime_error with one of:
  //   "The model folder is missing: <folder>"
  //   "Cannot read the model folder <folder>: <system message>"
  //   "No model weights (*.safetensors) in <folder>"
  //   "Truncated weights file <path>"       shorter than 8 bytes, or unreadable
  //   "Cannot map <path>"
  //   "Bad header in <path>[: <parser message>]"
  //   "Bad tensor entry <name> in <path>: unknown dtype '<dtype>'"
  //   "Bad tensor entry <name> in <path>: bad shape" / ": shape too large"
  //   "Bad tensor entry <name> in <path>: bad data_offsets"
  //   "Tensor outside file: <name>"
  //   "Bad tensor entry <name> in <path>: size does not match dtype and shape"
  //   "Tensor <name> appears twice in <folder>"
  //   "Overlapping tensors in <path>"
  // The first failing file ends the open; files mapped so far stay in the
  // object until `close` or destruction.
  void open(const std::string& folder);

  // Unmaps every file and forgets all files and tensors. Pointers from `find`,
  // `get` and `data` die here.
  void close();

  // The tensor, or null when no file has it.
  const TensorRef* find(std::string_view name) const;
  // The tensor; throws "The model file has no tensor <name>" when absent.
  const TensorRef& get(std::string_view name) const;
  // The tensor's first byte in its file's mapping (`nbytes` readable bytes).
  const std::uint8_t* data(const TensorRef& tensor) const;

  // Touches every page of the listed tensors on 2 to 8 worker threads, after
  // advising the system that their ranges will be needed, and returns when all
  // are done. With `progress`, reports the fraction every 50 ms and 1 at the
  // end; when the listed tensors hold no bytes nothing happens and `progress`
  // is not called. Null entries are skipped. Never fails.
  void prefault(const std::vector<const TensorRef*>& tensors, Progress progress = nullptr,
                void* user = nullptr) const;

  // Mapped files in opening order.
  const std::vector<MappedFile>& files() const { return files_; }

  // Every tensor by name, in no particular order.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TensorMap = std::unordered_map<std::string, TensorRef, NameHash, std::equal_to<>>;
  const TensorMap& tensors() const { return tensors_; }

 private:
  void map_file(const std::string& path);
  void index_file(std::int32_t index, const std::string& folder);

  std::vector<MappedFile> files_;
  TensorMap tensors_;
};

}  // namespace kelvo
