/*
 * Computes the byte layout of a surface from its shape and element size, and writes the type text
 * the program addresses it by. Nothing is allocated here: the surface and its GPU view stay unset.
 */
#include "engine/ane/surface.h"

namespace kelvo::ane {
namespace {

constexpr std::uint64_t kRowAlign = 64;
constexpr std::uint64_t kAllocAlign = 16384;

// Integer division drops the remainder, so exact multiples stay put: with 64, 200 becomes 256 and
// 256 stays 256.
std::uint64_t round_up(std::uint64_t n, std::uint64_t to) { return (n + to - 1) / to * to; }

Surf laid_out(std::uint32_t height, std::uint32_t width, std::uint32_t elem_bytes) {
  Surf s;
  s.height = height;
  s.width = width;
  s.elem_bytes = elem_bytes;
  // Widths are at most a pass (2048) or a chunk or piece (2560) of 2-byte
  // elements: the row always fits 32 bits.
  s.row_bytes = static_cast<std::uint32_t>(round_up(std::uint64_t{width} * elem_bytes, kRowAlign));
  // Built on the padded row, since the padding is part of every row's stride.
  s.alloc_bytes = round_up(std::uint64_t{s.row_bytes} * height, kAllocAlign);
  return s;
}

}  // namespace

Surf Surf::narrow(std::uint32_t height, std::uint32_t width) { return laid_out(height, width, 1); }
Surf Surf::wide(std::uint32_t height, std::uint32_t width) { return laid_out(height, width, 2); }

const char* Surf::element_type() const { return elem_bytes == 1 ? "int8" : "fp16"; }

std::string Surf::mil(std::uint32_t h, std::uint32_t w) const {
  // Strides come from the surface's own height, not from h, so a narrower read still steps over
  // whole rows.
  const std::string n = std::to_string(plane_stride());
  std::string t = "tensor_buffer<";
  t += element_type();
  t += ", shape=[1, 1, " + std::to_string(h) + ", " + std::to_string(w) + "], strides=[";
  t += n + ", " + n + ", " + std::to_string(row_stride()) + ", 1], interleave_factors=[1, 1, 1, 1]>";
  return t;
}

}  // namespace kelvo::ane
