// kernel.h: what every kernel of the kernel library is written with.
//
// The binary contract with the compute device is platform/gpu/kernel_abi.h;
// this header wraps a call in `Call`, which checks bindings before a kernel
// touches them and splits rows into parts:
//
//   int run_copyf(const Call& c, int) {               // routed by kernel_table.h
//     const std::uint32_t n = c.constant<std::uint32_t>(2);
//     const float* src = c.buffer<float>(0, n);        // throws when shorter
//     const kernels::Rows r = c.rows(n, 16);           // this part's rows
//     routines().copy(...);                            // the active path's body
//     return 0;
//   }
//
// Failures are thrown as kernels::Error; the device turns the text into the
// command buffer's error (status 5). Messages name the kernel first:
// "<kernel>: buffer <i> holds <bytes> bytes, needs <bytes>".
//
// Bit-exactness: rows() gives every part a run of whole rows (in multiples of
// `align` rows except the last); a kernel keeps each output's reduction within
// its row, so the bits never depend on the part count.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/gpu/kernel_abi.h"

namespace kelvo::kernels {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Rows {
  std::uint64_t begin = 0, end = 0;
  std::uint64_t size() const { return end - begin; }
};

class Call {
 public:
  Call(const kelvo_kernel_call* call, const char* kernel) : call_(call), kernel_(kernel) {}

  // The buffer at `index` as `count` values of T; throws when it is unbound
  // or shorter.
  template <typename T>
  T* buffer(unsigned index, std::uint64_t count) const {
    need(index, times(count, sizeof(T)));
    return static_cast<T*>(call_->bindings[index].ptr);
  }
  // a x b; throws "<kernel>: sizes overflow" when it does not fit 64 bits
  // (constants and grids come from the caller and are not trusted).
  std::uint64_t times(std::uint64_t a, std::uint64_t b) const;
  // The first value of the byte block (or buffer) at `index`.
  template <typename T>
  T constant(unsigned index) const {
    return *buffer<const T>(index, 1);
  }
  // Bytes bound at `index` (0 when nothing is bound or the index is out of range).
  std::uint64_t bound_bytes(unsigned index) const {
    return index < KELVO_KERNEL_MAX_BINDINGS && call_->bindings[index].ptr ? call_->bindings[index].len : 0;
  }
  // Threads in the whole grid.
  std::uint64_t threads() const {
    return call_->threads[0] * call_->threads[1] * call_->threads[2];
  }
  // This part's share of `n` rows, cut at multiples of `align` rows.
  Rows rows(std::uint64_t n, std::uint64_t align = 1) const {
    const std::uint64_t blocks = (n + align - 1) / align;
    Rows r;
    r.begin = blocks * call_->part / call_->parts * align;
    r.end = blocks * (call_->part + 1) / call_->parts * align;
    if (r.begin > n) r.begin = n;
    if (r.end > n) r.end = n;
    return r;
  }
  // Threadgroups along x (axis 0), y or z.
  std::uint64_t groups(int axis) const { return call_->groups[axis]; }
  const char* kernel() const { return kernel_; }
  std::uint32_t part() const { return call_->part; }
  std::uint32_t parts() const { return call_->parts; }

 private:
  void need(unsigned index, std::uint64_t bytes) const;

  const kelvo_kernel_call* call_;
  const char* kernel_;
};

}  // namespace kelvo::kernels
