// onnx_runtime.h: the voice process's layer over ONNX Runtime: the one loaded
// library and its environment, session builders with a set number of intra-op
// threads, sessions made from model bytes in memory or from a file, and runs
// that return the first output as 32-bit floats.
//
// The library. The build copies libonnxruntime.so (and sherpa-onnx's C API
// library, which needs it) into the library folder beside the programs'
// folder (build/lib next to build/bin and build/tests). `runtime()` opens it
// from there first, so that sherpa-onnx, loaded later from the same folder,
// finds the copy already in the process by its soname and the process holds
// one ONNX Runtime; only when that file is missing is the loader's search
// path asked. A library whose version string is not the pinned release is
// refused: our declarations of its function table (onnx_api.h) are checked
// against that release only.
//
// Errors are values: the runtime's own message (or one of ours about the
// library) as the failure's text, for the caller to pass on or prefix.
//
// Thread safety: runtime() may be called from any thread. A Session may run
// on several threads at once (the runtime allows concurrent runs); making and
// destroying sessions is thread-compatible.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voice/speech/result.h"

namespace kelvo::onnx {

// The ONNX Runtime release this build accepts, "1.28.2": the one the pinned
// npm package ships, recorded beside the pin in scripts/npm-packages.txt.
std::string_view pinned_version();

// A loaded ONNX Runtime library with its function table, its environment and
// a description of host memory for input tensors. Never unloaded.
class Runtime;

// The process's runtime, opened on the first call and kept to the end of the
// process; a failure is kept too and answered again.
speech::Result<std::shared_ptr<Runtime>> runtime();

// The library folder runtime() looks in first: "lib" beside the folder of the
// running program.
std::string library_folder();

// Opens the library file at `path` as a runtime of its own (the process's
// runtime is unchanged). Fails when it cannot be loaded, has no OrtGetApiBase,
// reports a version other than pinned_version(), or lacks its API table.
speech::Result<std::shared_ptr<Runtime>> open_runtime(const std::string& path);

// The version string the runtime's library reports.
std::string runtime_version(const Runtime& runtime);

// A session builder: the options every session made from it shares.
class SessionOptions {
 public:
  // Options with `intra_op_threads` threads for the work inside one
  // operator, on the process's runtime or on `rt`.
  //
  // memory_pattern false: every run takes its tensors one by one from the
  // session's arena, which the first run has grown. With the pattern, the
  // runtime lays out one block for all of them after the first run, and the
  // second run pays for that block's fresh pages (the end-of-turn model's
  // second run 46 ms, against 18 ms without).
  static speech::Result<SessionOptions> create(int intra_op_threads, bool memory_pattern = true);
  static speech::Result<SessionOptions> create(std::shared_ptr<Runtime> rt, int intra_op_threads,
                                               bool memory_pattern = true);

  SessionOptions(SessionOptions&&) noexcept;
  SessionOptions& operator=(SessionOptions&&) noexcept;
  ~SessionOptions();

 private:
  friend class Session;
  struct Handle;
  explicit SessionOptions(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

enum class ElementType { kFloat32, kInt64 };

// One named input of a run. A view: the shape and the data stay the caller's
// and must live until run() returns.
struct Input {
  std::string_view name;
  ElementType type;
  std::span<const std::int64_t> shape;
  const void* data;
  std::size_t bytes;

  static Input floats(std::string_view name, std::span<const float> values,
                      std::span<const std::int64_t> shape);
  static Input int64s(std::string_view name, std::span<const std::int64_t> values,
                      std::span<const std::int64_t> shape);
};

// An output copied out of the runtime: its shape (empty for a scalar) and its
// values in row-major order.
struct FloatTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

class Session {
 public:
  // A session of the model whose ONNX bytes are `model` (copied by the
  // runtime; the bytes may go once this returns).
  static speech::Result<Session> from_memory(const SessionOptions& options,
                                             std::span<const std::uint8_t> model);
  // A session of the model file at `path`.
  static speech::Result<Session> from_file(const SessionOptions& options, const std::string& path);

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // The model's output names in the model's order.
  const std::vector<std::string>& output_names() const;

  // Runs the model on `inputs` and returns its first output, which must be a
  // tensor of 32-bit floats.
  speech::Result<FloatTensor> run_first_output(std::span<const Input> inputs) const;

 private:
  struct Handle;
  explicit Session(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace kelvo::onnx
