// ffn_split.h: the Neural Engine feed-forward split, its public face.
//
// A split runs part of every dense feed-forward block of a model (gate and
// up projections, SiLU gate, down projection, all with 4-bit weights) on the
// Neural Engine while the GPU computes the rest in the same pass. The
// intermediate channels of each layer are divided: the first gpu_channels()
// rows of gate and up, and the matching columns of down, stay with the GPU;
// the other units() x 512 channels go to the Neural Engine, which runs one
// compiled program with a function per pass size.
//
//   unsigned units = ane::FfnSplit::default_units(inter / 512, ane::gpu_cores());
//   ane::FfnSplit split(ctx, std::move(layers), units, 256, max_rows, 1);
//   if (split.takes(rows)) { ... the per-pass calls ... }
//
// The model code builds one split for a dense model whose three feed-forward
// matrices are 4-bit in every layer; when construction throws it reports the
// text and runs without the split. No engine command reaches it.
//
// Errors: construction failures are std::runtime_error with a lower-case
// sentence ("no layers"); misuse of the per-pass calls is std::logic_error
// beginning "ANE split: "; a failure during a pass retires the split for good
// with a one-line reason (takes() then answers false).
//
// Threads: takes, retired and reason may be called from any thread (they read
// under the record's state mutex, since retiring happens on the submit queue
// and in completion handlers); the other accessors read values fixed at
// construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/metal/metal_ctx.h"

namespace kelvo::ane {

// One 4-bit weight matrix of the model: values packed eight to a 32-bit word
// along a row, one scale and one bias per group of 64 columns. The split only
// hands the three buffers to the GPU kernels; their bit order is the model
// code's.
struct Matrix {
  metal::GBuf weights;
  metal::GBuf scales;
  metal::GBuf biases;
  std::uint32_t rows = 0;  // output features
  std::uint32_t cols = 0;  // input features
};

// One layer's feed-forward: gate and up are intermediate x hidden, down is
// hidden x intermediate.
struct Layer {
  Matrix gate;
  Matrix up;
  Matrix down;
};

// The GPU's core count from the device registry ("gpu-core-count" of the
// first "AGXAccelerator" service, read as a 32-bit integer when it is a
// number); 0 when there is no such service or property, or the property is
// not a number. Linux has no such service: 0.
int gpu_cores();

class FfnSplit {
 public:
  struct Impl;

  // Plans, builds, compiles and binds the split; throws std::runtime_error.
  FfnSplit(metal::MetalCtx& ctx, std::vector<Layer> layers, unsigned units, unsigned min_rows,
           unsigned max_rows, int lanes);
  // Adopts a record whose plan is made (construction builds one this way).
  explicit FfnSplit(std::unique_ptr<Impl> impl);
  ~FfnSplit();
  FfnSplit(const FfnSplit&) = delete;
  FfnSplit& operator=(const FfnSplit&) = delete;

  // The suggested Neural Engine share out of `units` (intermediate / 512)
  // for a GPU of `gpu_cores` cores (0 or fewer counts as 40): at least 1, at
  // most `units`. default_wave_units is the same for a wave of two lanes.
  static unsigned default_units(unsigned units, int gpu_cores);
  static unsigned default_wave_units(unsigned units, int gpu_cores);

  unsigned units() const;
  int lanes() const;
  // As asked for (at least 128), not rounded: a pass of min_rows rows uses
  // the smallest pass size at or above it.
  unsigned min_rows() const;
  unsigned gpu_channels() const;
  // Whether a pass of `rows` rows can use the split: within min_rows and the
  // largest pass size, and not retired.
  bool takes(unsigned rows) const;
  bool retired() const;
  std::string reason() const;  // empty before retiring; the first reason after
  const std::string& note() const;
  std::uint64_t bytes() const;  // memory the split holds

  // The GPU encoders of a pass, called while it is encoded (one thread).
  // stage: encodes the staging of layer `layer`'s weight share into weight
  // set layer mod 2 (std::out_of_range for a layer outside the list, before
  // anything is encoded). begin_encode: stage for layer 0. pack: encodes the
  // rotation and packing of the lane's rows of 32-bit floats (H each) into
  // its input surfaces. join: ends `enc`, makes `cb` wait for the lane's
  // Neural Engine job, opens a concurrent encoder in its place and encodes
  // adding the job's output to `out_rows` (32-bit floats, H each, holding
  // the GPU's share); the caller places a buffer barrier before reading
  // them. pack and join throw std::logic_error "ANE split: ..." for a lane
  // outside the lane count or one without a function in this pass.
  void begin_encode(gpu::ComputeEncoder* enc);
  void stage(gpu::ComputeEncoder* enc, int layer);
  void pack(gpu::ComputeEncoder* enc, const metal::GBuf& hidden_rows, int lane);
  void join(gpu::CommandBuffer& cb, gpu::ComputeEncoder*& enc, const metal::GBuf& out_rows, int lane);

  // The pass protocol. A pass, encoded into one command buffer:
  //   begin_pass(R0, R1)                 rows of lane 0 and lane 1 (0: lane unused)
  //   per layer l: stage(l) before any launch of l, stage(l + 2) after every
  //   join of l (they share weight set l mod 2); per lane pack, launch, join
  //   in turn, each launch joined before the lane's next launch
  //   commit, then finish_pass(cb, 30, nullptr)
  //
  // begin_pass throws std::logic_error "ANE split: retired" on a retired
  // split, "ANE split: one lane" for rows of lane 1 on a one-lane split, and
  // "ANE split: pass too long" for rows beyond the largest pass size.
  // launch hands the lane's job of layer `layer` to the Neural Engine queue
  // (nothing when the pass has stopped), ends `enc`, encodes the signal of
  // the ready event and opens a concurrent encoder in its place; a layer
  // outside the list is std::out_of_range "ANE split: layer ...", a lane as
  // for pack. finish_pass waits for the committed `cb`, stops the pass when
  // a job failed or `limit_seconds` passed (releasing every wait), waits up
  // to 1 s for jobs in flight, stores the pass's launch count through
  // `launched` when not null and answers whether the pass is good (false:
  // the split retired; reason() says why). A command buffer that ended in
  // error is cleaned up the same way, then its "GPU error: ..." is thrown.
  void begin_pass(unsigned lane0_rows, unsigned lane1_rows);
  void launch(gpu::CommandBuffer& cb, gpu::ComputeEncoder*& enc, int layer, int lane);
  bool finish_pass(gpu::CommandBuffer& cb, double limit_seconds, int* launched);
  // Median milliseconds of one evaluation of the function for `rows` rows
  // after a warm-up (max(runs, 1) measured; the upper median of an even
  // count). std::logic_error "ANE split: no function of that many rows";
  // std::runtime_error "a Neural Engine evaluation failed: ..." or "... did
  // not finish within 5 s". Never retires the split.
  double time_job(unsigned rows, int runs);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::ane
