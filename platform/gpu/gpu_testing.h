// gpu_testing.h: a device, the test kernel library and buffer helpers for the
// compute device's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/gpu/command_queue.h"
#include "platform/gpu/device.h"
#include "platform/gpu/library.h"

namespace kelvo::gpu::testing {

// One device with its queue and the test kernel library (testdata/).
struct Rig {
  explicit Rig(DeviceOptions options = {})
      : device(Device::create(options)), queue(device->new_command_queue()) {
    std::string error;
    library = device->new_library(KELVO_GPU_TEST_KERNELS, &error);
    EXPECT_NE(library, nullptr) << error;
  }

  std::shared_ptr<ComputePipelineState> pipe(const std::string& name) {
    std::string error;
    auto fn = library->new_function(name);
    EXPECT_NE(fn, nullptr) << name;
    auto p = device->new_compute_pipeline_state(fn, &error);
    EXPECT_NE(p, nullptr) << error;
    return p;
  }

  std::shared_ptr<Buffer> buffer(std::uint64_t bytes) {
    auto b = device->new_buffer(bytes);
    EXPECT_NE(b, nullptr);
    return b;
  }

  // One dispatch of `kernel` over `rows` threads (groups of 32) with the
  // buffers at indexes 0.. and a u32 after them.
  void dispatch(ComputeEncoder* enc, const std::string& kernel,
                const std::vector<std::shared_ptr<Buffer>>& buffers, std::uint32_t value,
                std::uint64_t rows = 64) {
    enc->set_compute_pipeline_state(pipe(kernel));
    std::uint32_t i = 0;
    for (const auto& b : buffers) enc->set_buffer(b, 0, i++);
    enc->set_bytes(&value, sizeof value, i);
    enc->dispatch_threads({rows, 1, 1}, {32, 1, 1});
  }

  std::shared_ptr<Device> device;
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<Library> library;
};

template <typename T>
std::vector<T> read(const std::shared_ptr<Buffer>& b, std::size_t n) {
  std::vector<T> out(n);
  std::memcpy(out.data(), b->contents(), n * sizeof(T));
  return out;
}

inline std::vector<std::uint32_t> log_of(const std::shared_ptr<Buffer>& log) {
  const auto* p = static_cast<const std::uint32_t*>(log->contents());
  return std::vector<std::uint32_t>(p + 1, p + 1 + p[0]);
}

}  // namespace kelvo::gpu::testing
