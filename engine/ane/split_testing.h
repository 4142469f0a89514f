// split_testing.h: records planned from layer shapes, and split records
// built on the compute device with the kernel library, for the split's tests.
#pragma once

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/ane/ffn_split_impl.h"
#include "engine/models/testing/tensor_writer.h"
#include "platform/ane/surface.h"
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

// The text of what `f` throws as E (std::runtime_error unless named);
// "(no error)" otherwise.
template <typename E = std::runtime_error, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

// A shared surface of the layout `s` (null when creation fails).
inline std::shared_ptr<platform::ane::Surface> surface_for(const Surf& s) {
  return platform::ane::create_surface({s.width, s.height, s.elem_bytes, s.row_bytes, s.alloc_bytes,
                                        s.elem_bytes == 1 ? platform::ane::kPixelL008 : platform::ane::kPixelL00h});
}

// A split record built on a compute device of its own with the kernel
// library (kelvo.metallib): layers of 4-bit weights (random values
// quantised, or zeros), the plan and layout of `shape`, every surface of the
// layout made and seen by the device, the four buffers, the signs and both
// shared events. The Neural Engine side (model, binds) is not made. Without
// a record: the context and the layers, for constructions of the tests.
// The record is adopted by `split`; `impl` points into it.
struct Rig {
  struct Options {
    int layers = 2;
    bool random = true;     // random weights (else zeros: for dispatch lists only)
    unsigned pool = 1;      // kernel pool threads (1: a missing barrier shows)
    bool row_scales = true; // compute the weight row peaks
    std::uint64_t seed = 91;
    bool record = true;     // build the record (else only the context and the layers)
    // The layers' weights (gate, up, down per layer), e.g. a checkpoint's;
    // empty: drawn as `random` says. Its size is the layer count.
    std::vector<std::array<fixtures::Quantized, 3>> given;
  };

  // Zero weights and no row peaks: a record for dispatch lists and joins.
  static Options bare(int layers = 2) {
    Options o;
    o.layers = layers;
    o.random = false;
    o.row_scales = false;
    return o;
  }

  explicit Rig(const Shape& s) : Rig(s, Options()) {}
  Rig(const Shape& s, const Options& o) {
    gpu::DeviceOptions d;
    d.pool_threads = o.pool;
    ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib", gpu::Device::create(d));
    const int count = o.given.empty() ? o.layers : static_cast<int>(o.given.size());
    std::vector<Layer> ls = layers(s.hidden, s.intermediate, count);
    for (int l = 0; l < count; ++l) {
      Matrix* m[3] = {&ls[l].gate, &ls[l].up, &ls[l].down};
      std::array<fixtures::Quantized, 3> q;
      for (int i = 0; i < 3; ++i) {
        q[i] = o.given.empty() ? quantised(m[i]->rows, m[i]->cols, o.random,
                                           o.seed * 131 + static_cast<std::uint64_t>(3 * l + i))
                               : o.given[static_cast<std::size_t>(l)][static_cast<std::size_t>(i)];
        if (q[i].rows != m[i]->rows || q[i].cols != m[i]->cols || q[i].bits != 4)
          throw std::invalid_argument("Rig: a given matrix of another shape or width");
        m[i]->weights = copy(q[i].words);
        m[i]->scales = copy(q[i].scales);
        m[i]->biases = copy(q[i].biases);
      }
      weights.push_back(std::move(q));
    }
    layer_list = ls;
    if (!o.record) return;
    auto record = std::make_unique<FfnSplit::Impl>(*ctx, std::move(ls));
    record->set_lanes(s.lanes);
    record->plan(s.units, s.min_rows, s.max_rows);
    record->lay_out();
    record->make_surfaces();
    record->make_buffers();
    record->shared->ready = ctx->device->new_shared_event();
    record->shared->done = ctx->device->new_shared_event();
    impl = record.get();
    split = std::make_unique<FfnSplit>(std::move(record));
    if (o.row_scales) impl->row_scales();
  }

  // A device buffer holding `v`.
  template <typename T>
  metal::GBuf copy(const std::vector<T>& v) {
    metal::GBuf b = ctx->alloc(v.size() * sizeof(T));
    if (!v.empty()) std::memcpy(b.ptr(), v.data(), v.size() * sizeof(T));
    return b;
  }

  // Column c of row r of layer l's matrix m (0 gate, 1 up, 2 down), as the
  // model's format defines it: bf16 scale x code + bf16 bias of its group.
  double weight(int l, int m, std::int64_t r, std::int64_t c) const {
    const fixtures::Quantized& q = weights[static_cast<std::size_t>(l)][static_cast<std::size_t>(m)];
    const std::size_t g = static_cast<std::size_t>(r * q.groups() + c / 64);
    return double{fixtures::bf16_to_float(q.scales[g])} * fixtures::code_at(q, r, c) +
           double{fixtures::bf16_to_float(q.biases[g])};
  }

  std::unique_ptr<metal::MetalCtx> ctx;
  std::vector<std::array<fixtures::Quantized, 3>> weights;  // per layer: gate, up, down
  std::vector<Layer> layer_list;                            // the layers, sharing their buffers
  FfnSplit::Impl* impl = nullptr;
  std::unique_ptr<FfnSplit> split;

 private:
  static fixtures::Quantized quantised(std::uint32_t rows, std::uint32_t cols, bool random, std::uint64_t seed) {
    if (!random) {
      fixtures::Quantized q;
      q.rows = rows;
      q.cols = cols;
      q.words.assign(std::size_t{rows} * cols / 8, 0);
      q.scales.assign(std::size_t{rows} * cols / 64, 0);
      q.biases = q.scales;
      return q;
    }
    fixtures::Rng g(seed);
    std::vector<float> v(std::size_t{rows} * cols);
    for (float& x : v) x = g.uniform(-1.0f, 1.0f);
    return fixtures::quantize_rows(v, rows, cols, 4);
  }
};

}  // namespace kelvo::ane::testing
