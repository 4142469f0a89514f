// metal_ctx.h: the engine's handle on the compute device.
//
// A MetalCtx holds the device, its one command queue, the kernel library and
// a cache of compute pipelines by kernel name, and hands out GPU memory two
// ways: fresh buffers (alloc) and no-copy buffers over memory-mapped weight
// files (wrap). One context is made per loaded engine and lent by reference
// to the text model, which allocates, wraps, warms and encodes through it.
//
//   metal::MetalCtx ctx(options.kernels);          // throws a user-facing text
//   metal::GBuf x = ctx.alloc(rows * 4 * hidden, "x");
//   auto cb = ctx.queue->command_buffer();
//   gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
//   enc->set_compute_pipeline_state(ctx.pipe("copyf"));
//   ...
//   enc->end_encoding(); cb->commit(); metal::wait_checked(*cb);
//
// Failures are std::runtime_error with these texts (MB = bytes >> 20):
//
//   construction  "This Mac has no Metal GPU available."
//                 "Cannot load the engine's GPU kernels (" + path + "): " + reason
//                 (reason "unknown error" when the loader gave none)
//   pipe          "Missing GPU kernel " + name; "Cannot build GPU kernel " + name
//   alloc         "Out of GPU memory allocating " + MB + " MB"
//   wrap          "A weights file is larger than this GPU can map in one piece ("
//                 + MB + " MB; the GPU's limit is " + MB + " MB)."
//                 "Cannot map the model weights for the GPU."
//   check_gpu     "GPU error: " + description (or "unknown")
// A failed alloc or wrap changes no counter; a failed pipe caches nothing.
//
// Every load of a kernel library, searched for or named, is refused unless its
// ABI marker answers (platform/gpu/library.h): a stale or foreign library
// fails with the loader's reason in the text above.
//
// Ownership: owned by the engine through a unique pointer; it must outlive the
// text model and every GBuf made from it. Destruction first waits for the
// queue to drain (warm's command buffer is never waited for by anyone else),
// then releases the pipelines, the library, the queue and the device.
//
// Threads: no lock. pipe, alloc, wrap and warm are called from the thread that
// builds GPU work (the engine's main thread). The profiler's name registry
// that pipe writes to has its own mutex. wait_checked blocks its caller.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gpu/command_queue.h"
#include "platform/gpu/device.h"
#include "platform/gpu/library.h"

namespace kelvo::metal {

// A (buffer, byte offset) reference: how every model buffer is addressed.
// A plain value; copies share the buffer.
struct GBuf {
  std::shared_ptr<gpu::Buffer> buf;  // may be null
  std::uint64_t off = 0;             // bytes into buf

  // The host address of the contents plus off (null without a buffer).
  // REQUIRES: buf is null or off <= buf->length(); a violation is a program
  // error and stops the process.
  template <typename T = void>
  T* ptr() const {
    if (buf == nullptr) return nullptr;
    if (off > buf->length()) {
      std::fprintf(stderr, "GBuf::ptr: assertion \"buf == nil || off <= [buf length]\" failed\n");
      std::abort();
    }
    return reinterpret_cast<T*>(static_cast<unsigned char*>(buf->contents()) + off);
  }
};

// The kernel library file: a non-empty `explicit_path` unchanged (whether it
// exists is not tested); else the first that exists of, beside the running
// executable, "kelvo.metallib", "../Resources/kelvo.metallib" and
// "build/kelvo.metallib"; else the bare "kelvo.metallib" (the working
// directory's, when loaded).
std::string find_metallib(const std::string& explicit_path);
// The same search from a given executable path ("" when it is unknown).
std::string find_metallib_from(const std::string& explicit_path, const std::string& executable);

class MetalCtx {
 public:
  // The system's default device and the library find_metallib(kernels) names.
  explicit MetalCtx(const std::string& kernels);
  // A given device (tests choose its options); null counts as no device.
  MetalCtx(const std::string& kernels, std::shared_ptr<gpu::Device> device);
  ~MetalCtx();
  MetalCtx(const MetalCtx&) = delete;
  MetalCtx& operator=(const MetalCtx&) = delete;

  // The pipeline of the kernel `name`, built at the first call and then
  // served from `pipelines` (one hash lookup).
  const std::shared_ptr<gpu::ComputePipelineState>& pipe(const std::string& name);
  // Whether the library has the kernel; builds nothing.
  bool has_kernel(const std::string& name) const;
  // A new zero-filled buffer of `bytes` (16 when 0), labelled when `label` is
  // given; {buffer, 0}.
  GBuf alloc(std::uint64_t bytes, const char* label = nullptr);
  // A no-copy buffer over `bytes` of mapped memory at `pointer`, which must be
  // page-aligned and stay mapped while the buffer lives; {buffer, 0}.
  GBuf wrap(void* pointer, std::uint64_t bytes);
  // Commits one command buffer that declares every listed buffer resident
  // (copyf, one thread, count 0) and waits for nothing; an empty list makes
  // no command buffer.
  void warm(const std::vector<std::shared_ptr<gpu::Buffer>>& buffers);

  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<gpu::CommandQueue> queue;
  std::shared_ptr<gpu::Library> library;
  std::unordered_map<std::string, std::shared_ptr<gpu::ComputePipelineState>> pipelines;
  std::uint64_t allocated_bytes = 0;  // sum of alloc sizes (after the 16-byte minimum)
  std::uint64_t mapped_bytes = 0;     // sum of wrap lengths
};

// Throws "GPU error: ..." when the command buffer's status is error (5);
// returns otherwise, also for one that has not completed yet.
void check_gpu(const gpu::CommandBuffer& cb);
// Waits until the committed command buffer has completed, then check_gpu.
void wait_checked(gpu::CommandBuffer& cb);

}  // namespace kelvo::metal
