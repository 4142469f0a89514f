// metal_ctx.cpp: device, queue, kernel library, pipelines and GPU memory.
#include "engine/metal/metal_ctx.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "engine/metal/profiler.h"

namespace kelvo::metal {
namespace {

namespace fs = std::filesystem;

// Finds and loads the kernel library, builds compute pipelines on demand and hands out GPU
// buffers. Construction goes device, queue, library, and each step throws on failure, so a
// finished context has the device and library that the later methods use unchecked. The pipe
// method fills a cache that warm also draws on. The byte counters rise only after a buffer exists.
// Errors that arise while the GPU runs surface through wait_checked, once the command buffer has
// completed.
constexpr const char* kLibraryName = "kelvo.metallib";

// Rounds down to whole units of 2^20: 1572864 bytes give "1", and anything under 1048576 gives
// "0".
std::string mib(std::uint64_t bytes) { return std::to_string(bytes >> 20); }

// Any file type counts, a directory too; a dangling link does not.
bool present(const fs::path& p) {
  // The error_code overload reports failure through the type instead of throwing, so an unreadable
  // candidate cannot abort the search.
  std::error_code ec;
  const fs::file_type t = fs::status(p, ec).type();
  return t != fs::file_type::none && t != fs::file_type::not_found;
}

std::string own_executable() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
  // counts as unknown, like a failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string find_metallib_from(const std::string& explicit_path, const std::string& executable) {
  if (!explicit_path.empty()) return explicit_path;
  if (!executable.empty()) {
    std::error_code ec;
    // Links are resolved first, so an engine started through a symlink searches beside the real
    // executable.
    const fs::path exe = fs::weakly_canonical(executable, ec);
    if (!ec) {
      const fs::path dir = exe.parent_path();
      for (const fs::path& candidate : {dir / kLibraryName, dir / ".." / "Resources" / kLibraryName,
                                        dir / "build" / kLibraryName}) {
        if (present(candidate)) return candidate.string();
      }
    }
  }
  return kLibraryName;
}

std::string find_metallib(const std::string& explicit_path) {
  // The running executable is looked up only when the search will need it.
  return find_metallib_from(explicit_path, explicit_path.empty() ? own_executable() : "");
}

MetalCtx::MetalCtx(const std::string& kernels) : MetalCtx(kernels, gpu::Device::system_default()) {}

MetalCtx::MetalCtx(const std::string& kernels, std::shared_ptr<gpu::Device> dev)
    : device(std::move(dev)) {
  if (device == nullptr) throw std::runtime_error("This Mac has no Metal GPU available.");
  queue = device->new_command_queue();
  const std::string path = find_metallib(kernels);
  std::string error;
  library = device->new_library(path, &error);
  if (library == nullptr) {
    throw std::runtime_error("Cannot load the engine's GPU kernels (" + path + "): " +
                             (error.empty() ? "unknown error" : error));
  }
  pipelines.max_load_factor(1.0f);
}

MetalCtx::~MetalCtx() {
  // The wait comes first because committed work may still be using the pipelines released below.
  if (queue) queue->wait_until_idle();
  pipelines.clear();
  library.reset();
  queue.reset();
  device.reset();
}

const std::shared_ptr<gpu::ComputePipelineState>& MetalCtx::pipe(const std::string& name) {
  auto it = pipelines.find(name);
  // Map nodes stay put when the table grows, so the returned reference holds until its entry is
  // erased or the context goes.
  if (it != pipelines.end()) return it->second;
  auto fn = library->new_function(name);
  if (fn == nullptr) throw std::runtime_error("Missing GPU kernel " + name);
  std::string error;
  auto pipeline = device->new_compute_pipeline_state(fn, &error);
  if (pipeline == nullptr) throw std::runtime_error("Cannot build GPU kernel " + name);
  // The raw pointer is the registry's key and must be read before the move below empties the
  // local.
  profile_name(pipeline.get(), name);
  return pipelines.emplace(name, std::move(pipeline)).first->second;
}

bool MetalCtx::has_kernel(const std::string& name) const { return library->has_function(name); }

GBuf MetalCtx::alloc(std::uint64_t bytes, const char* label) {
  const std::uint64_t size = bytes == 0 ? 16 : bytes;
  auto buf = device->new_buffer(size, 0);
  if (buf == nullptr) throw std::runtime_error("Out of GPU memory allocating " + mib(size) + " MB");
  if (label != nullptr) buf->set_label(label);
  // Adds the raised size, not the request: alloc(0) counts 16.
  allocated_bytes += size;
  return {std::move(buf), 0};
}

GBuf MetalCtx::wrap(void* pointer, std::uint64_t bytes) {
  const std::uint64_t limit = device->max_buffer_length();
  // A length equal to the limit passes.
  if (bytes > limit) {
    throw std::runtime_error("A weights file is larger than this GPU can map in one piece (" +
                             mib(bytes) + " MB; the GPU's limit is " + mib(limit) + " MB).");
  }
  auto buf = device->new_buffer_no_copy(pointer, bytes, 0);
  if (buf == nullptr) throw std::runtime_error("Cannot map the model weights for the GPU.");
  mapped_bytes += bytes;
  return {std::move(buf), 0};
}

void MetalCtx::warm(const std::vector<std::shared_ptr<gpu::Buffer>>& buffers) {
  if (buffers.empty()) return;
  const auto& copy = pipe("copyf");
  auto cb = queue->command_buffer();
  gpu::ComputeEncoder* enc = cb->compute_encoder();
  enc->set_compute_pipeline_state(copy);
  // The same buffer serves as source and destination, which is harmless because the count bound
  // below is 0.
  enc->set_buffer(buffers[0], 0, 0);
  enc->set_buffer(buffers[0], 0, 1);
  const std::uint32_t zero = 0;
  enc->set_bytes(&zero, sizeof zero, 2);
  enc->use_resources(buffers, gpu::kUsageRead);
  enc->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
  enc->end_encoding();
  cb->commit();
}

void check_gpu(const gpu::CommandBuffer& cb) {
  if (cb.status() != gpu::Status::kError) return;
  throw std::runtime_error("GPU error: " + (cb.error().empty() ? std::string("unknown") : cb.error()));
}

void wait_checked(gpu::CommandBuffer& cb) {
  // Checking before completion would let a later failure pass as success.
  cb.wait_until_completed();
  check_gpu(cb);
}

}  // namespace kelvo::metal
