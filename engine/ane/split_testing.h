// split_testing.h: records planned from layer shapes, for the split's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/ane/ffn_split_impl.h"
#include "platform/gpu/device.h"

namespace kelvo::ane::testing {

// One GPU context for a test binary (the plan allocates nothing from it).
inline metal::MetalCtx& context() {
  static metal::MetalCtx ctx = [] {
    gpu::DeviceOptions o;
    o.pool_threads = 1;
    return metal::MetalCtx(KELVO_GPU_TEST_KERNELS, gpu::Device::create(o));
  }();
  return ctx;
}

// `count` layers of gate and up intermediate x hidden, down hidden x
// intermediate (no buffers: only shapes matter to the plan).
inline std::vector<Layer> layers(std::uint32_t hidden, std::uint32_t intermediate, int count = 2) {
  Layer l;
  l.gate.rows = l.up.rows = intermediate;
  l.gate.cols = l.up.cols = hidden;
  l.down.rows = hidden;
  l.down.cols = intermediate;
  return std::vector<Layer>(static_cast<std::size_t>(count), l);
}

struct Shape {
  std::uint32_t hidden, intermediate, units, min_rows, max_rows;
  int lanes = 1;
};

// A record planned and laid out, its signs drawn: what the program and the
// weights file are written from.
inline std::unique_ptr<FfnSplit::Impl> planned(const Shape& s) {
  auto impl = std::make_unique<FfnSplit::Impl>(context(), layers(s.hidden, s.intermediate));
  impl->set_lanes(s.lanes);
  impl->plan(s.units, s.min_rows, s.max_rows);
  impl->lay_out();
  impl->signs = split_signs();
  return impl;
}

// The text of what `f` throws as std::runtime_error; "(no error)" otherwise.
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace kelvo::ane::testing
