// surface.h: shared surfaces, the stand-in for the platform's IOSurface.
//
//   SurfaceProperties p{w, h, 1, row_bytes, alloc_bytes, kPixelL008};
//   std::shared_ptr<Surface> s = create_surface(p);   // null on failure
//   std::memset(s->base_address(), 0, s->alloc_size());
//
// A surface is host memory shared by the compute device and the Neural
// Engine stand-in: one allocation of alloc_size bytes, aligned to 16384
// (so the compute device can wrap it without copying), zero-filled, with the
// properties it was asked for. Creation refuses (null) a width or height of
// 0, a pixel format other than 'L008' (one 8-bit component, 1 byte per
// element) or 'L00h' (one 16-bit float component, 2 bytes), a bytes-per-
// element that does not match the format, rows shorter than width x bytes
// per element, or an allocation smaller than rows x height.
//
// Fault hooks (tests): the next n creations fail, or report 64 more bytes
// per row than asked (a surface that "took another layout"); a count of the
// surfaces alive.
//
// Ownership: shared references; the memory goes with the last one.
// Threads: creation and the hooks from any thread; a surface's properties
// are fixed; its memory is the users' to synchronise.
#pragma once

#include <cstdint>
#include <memory>

namespace kelvo::platform::ane {

inline constexpr std::uint32_t four_cc(char a, char b, char c, char d) {
  return std::uint32_t{static_cast<unsigned char>(a)} << 24 | std::uint32_t{static_cast<unsigned char>(b)} << 16 |
         std::uint32_t{static_cast<unsigned char>(c)} << 8 | std::uint32_t{static_cast<unsigned char>(d)};
}
inline constexpr std::uint32_t kPixelL008 = four_cc('L', '0', '0', '8');
inline constexpr std::uint32_t kPixelL00h = four_cc('L', '0', '0', 'h');

struct SurfaceProperties {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bytes_per_element = 0;
  std::uint32_t bytes_per_row = 0;
  std::uint64_t alloc_size = 0;
  std::uint32_t pixel_format = 0;
};

class Surface {
 public:
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  void* base_address() const { return base_; }
  std::uint32_t width() const { return p_.width; }
  std::uint32_t height() const { return p_.height; }
  std::uint32_t bytes_per_element() const { return p_.bytes_per_element; }
  std::uint32_t bytes_per_row() const { return p_.bytes_per_row; }
  std::uint64_t alloc_size() const { return p_.alloc_size; }
  std::uint32_t pixel_format() const { return p_.pixel_format; }

 private:
  friend std::shared_ptr<Surface> create_surface(const SurfaceProperties& p);
  Surface(const SurfaceProperties& p, void* base) : p_(p), base_(base) {}
  SurfaceProperties p_;
  void* base_;
};

std::shared_ptr<Surface> create_surface(const SurfaceProperties& p);

// Tests: the next `n` creations fail; the next `n` report 64 more bytes per
// row than asked.
void fail_surface_creations(int n);
void misreport_surface_rows(int n);
// Surfaces of this process not yet destroyed.
long live_surfaces();

}  // namespace kelvo::platform::ane
