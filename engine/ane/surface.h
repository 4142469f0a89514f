// surface.h: a surface shared by the GPU and the Neural Engine, and its
// layout.
//
// A surface is a 2-D array of one 8-bit component ("narrow": 8-bit inputs and
// weights) or one 16-bit float component ("wide": scales and outputs):
//
//   bytes per row    width x bytes per element, rounded up to a multiple of 64
//   allocation size  bytes per row x height, rounded up to a multiple of 16384
//
// The program addresses a surface through its type text (mil), whose strides
// are in elements: the row stride r = bytes per row / bytes per element and
// the plane stride N = the surface's own height x r, whatever shape the
// function reads from it. Surfaces are sized for the largest pass; a function
// for fewer rows reads a narrower shape with the same strides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/metal/metal_ctx.h"
#include "platform/ane/surface.h"

namespace kelvo::ane {

struct Surf {
  std::shared_ptr<platform::ane::Surface> surface;  // owned by the split; null until made
  metal::GBuf mem;            // the surface's memory seen by the GPU (no copy; offset 0)
  std::uint32_t height = 0;   // rows
  std::uint32_t width = 0;    // elements per row
  std::uint32_t elem_bytes = 1;
  std::uint32_t row_bytes = 0;
  std::uint64_t alloc_bytes = 0;

  // The layout of a height x width surface of 8-bit elements (narrow) or
  // 16-bit floats (wide), before anything is made.
  static Surf narrow(std::uint32_t height, std::uint32_t width);
  static Surf wide(std::uint32_t height, std::uint32_t width);

  // The program's type text of this surface read as a shape of h rows and w
  // columns:
  // "tensor_buffer<{t}, shape=[1, 1, {h}, {w}], strides=[{N}, {N}, {r}, 1],
  //  interleave_factors=[1, 1, 1, 1]>" (one line), {t} "int8" or "fp16".
  std::string mil(std::uint32_t h, std::uint32_t w) const;
  // "int8" for 1-byte elements, else "fp16".
  const char* element_type() const;
  // r and N of the type text.
  std::uint64_t row_stride() const { return row_bytes / elem_bytes; }
  std::uint64_t plane_stride() const { return std::uint64_t{height} * row_stride(); }
};

}  // namespace kelvo::ane
