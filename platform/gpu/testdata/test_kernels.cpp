// test_kernels.cpp: a small kernel library for the device's own tests.
//
// Each kernel splits its rows into `parts` equal runs (rows_of) and states
// its bindings below. Float results are sums in a fixed order within one
// row, so they are the same bits on every part count.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/gpu/kernel_abi.h"

KELVO_KERNEL_LIBRARY("scalar")

namespace {

struct Rows {
  std::uint64_t begin, end;
};

Rows rows_of(const kelvo_kernel_call* c, std::uint64_t n) {
  return {n * c->part / c->parts, n * (c->part + 1) / c->parts};
}

template <typename T>
T* buf(const kelvo_kernel_call* c, unsigned i, std::uint64_t count) {
  if (c->bindings[i].len < count * sizeof(T)) throw std::runtime_error("buffer too short");
  return static_cast<T*>(c->bindings[i].ptr);
}

std::uint32_t u32(const kelvo_kernel_call* c, unsigned i) { return *buf<std::uint32_t>(c, i, 1); }

}  // namespace

// Does nothing (dispatch overhead).
KELVO_KERNEL(nothing) {
  (void)call;
  return 0;
}

// 0: float out[n]; 1: u32 n.  out[i] = 0.5 * (i + 1)
KELVO_KERNEL(produce) {
  const std::uint32_t n = u32(call, 1);
  float* out = buf<float>(call, 0, n);
  const Rows r = rows_of(call, n);
  for (std::uint64_t i = r.begin; i < r.end; ++i) out[i] = 0.5f * static_cast<float>(i + 1);
  return 0;
}

// 0: float in[n]; 1: float out[n]; 2: u32 n.  out[i] = in[i] + in[n - 1 - i]:
// each row reads a row another part produced.
KELVO_KERNEL(mirror_add) {
  const std::uint32_t n = u32(call, 2);
  const float* in = buf<float>(call, 0, n);
  float* out = buf<float>(call, 1, n);
  const Rows r = rows_of(call, n);
  for (std::uint64_t i = r.begin; i < r.end; ++i) out[i] = in[i] + in[n - 1 - i];
  return 0;
}

// 0: float in[rows * cols]; 1: float out[rows]; 2: u32 {rows, cols}.
// out[r] = sum over c of in[r * cols + c] * (1 + c / 7), left to right.
KELVO_KERNEL(row_sums) {
  const std::uint32_t* shape = buf<std::uint32_t>(call, 2, 2);
  const std::uint64_t rows = shape[0], cols = shape[1];
  const float* in = buf<float>(call, 0, rows * cols);
  float* out = buf<float>(call, 1, rows);
  const Rows r = rows_of(call, rows);
  for (std::uint64_t i = r.begin; i < r.end; ++i) {
    float s = 0;
    for (std::uint64_t c = 0; c < cols; ++c) {
      s += in[i * cols + c] * (1.0f + static_cast<float>(c) / 7.0f);
    }
    out[i] = s;
  }
  return 0;
}

// 0: float v[n]; 1: u32 n; 2: float k.  v[i] = v[i] * k + 1 / (i + 3)
KELVO_KERNEL(scale_shift) {
  const std::uint32_t n = u32(call, 1);
  float* v = buf<float>(call, 0, n);
  const float k = *buf<float>(call, 2, 1);
  const Rows r = rows_of(call, n);
  for (std::uint64_t i = r.begin; i < r.end; ++i) v[i] = v[i] * k + 1.0f / static_cast<float>(i + 3);
  return 0;
}

// 0: u32 seen[2] = {calls, parts}: every call adds one to the calls and
// stores the part count it was given.
KELVO_KERNEL(count_parts) {
  std::uint32_t* seen = buf<std::uint32_t>(call, 0, 2);
  __atomic_fetch_add(&seen[0], 1u, __ATOMIC_RELAXED);
  __atomic_store_n(&seen[1], call->parts, __ATOMIC_RELAXED);
  return 0;
}

// count_parts that asks for its part count: 1: u32 the count (0: the
// device's; unbound: asks nothing).
KELVO_KERNEL(asks_parts) { return kelvo_k_count_parts(call); }
KELVO_KERNEL_PARTS(asks_parts) {
  const kelvo_binding& b = call->bindings[1];
  std::uint32_t n = 0;
  if (b.ptr != nullptr && b.len >= sizeof n) std::memcpy(&n, b.ptr, sizeof n);
  return n;
}

// 0: u32 log[1 + capacity] = {count, values...}; 1: u32 value. Part 0
// appends the value.
KELVO_KERNEL(append) {
  if (call->part != 0) return 0;
  std::uint32_t* log = buf<std::uint32_t>(call, 0, 1);
  const std::uint64_t capacity = call->bindings[0].len / 4 - 1;
  if (log[0] >= capacity) throw std::runtime_error("log full");
  log[1 + log[0]] = u32(call, 1);
  log[0] += 1;
  return 0;
}

// 0: bytes in[n]; 1: u64 out[2]; 2: u32 n.  Part 0 writes the address it was
// given and the sum of the bytes.
KELVO_KERNEL(address_and_sum) {
  if (call->part != 0) return 0;
  const std::uint32_t n = u32(call, 2);
  const auto* in = buf<std::uint8_t>(call, 0, n);
  auto* out = buf<std::uint64_t>(call, 1, 2);
  std::uint64_t sum = 0;
  for (std::uint32_t i = 0; i < n; ++i) sum += in[i];
  out[0] = reinterpret_cast<std::uintptr_t>(in);
  out[1] = sum;
  return 0;
}

// Fails with a message from its last part.
KELVO_KERNEL(fail) {
  if (call->part + 1 != call->parts) return 0;
  std::snprintf(call->message, call->message_cap, "%s", "the test kernel failed");
  return 1;
}

// Throws from part 0.
KELVO_KERNEL(throws) {
  if (call->part == 0) throw std::runtime_error("thrown by a kernel");
  return 0;
}

// Fails without a message.
KELVO_KERNEL(fail_quietly) {
  (void)call;
  return 7;
}

// Declares an invalid property: no pipeline can be built.
KELVO_KERNEL(bad_props) {
  (void)call;
  return 0;
}
KELVO_KERNEL_INFO(bad_props, 0, 32, 0);

// Declares a small threadgroup limit.
KELVO_KERNEL(small_groups) {
  (void)call;
  return 0;
}
KELVO_KERNEL_INFO(small_groups, 64, 32, 1024);
