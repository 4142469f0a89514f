// kernel_harness.h: the table-driven check of a kernel against its scalar
// reference.
//
// A KernelCase names a kernel, the shapes to try, how to make a launch for a
// shape (bindings with their initial bytes, the grid), the reference that
// computes the expected bindings in plain C++ (float64 where it matters), and
// the tolerance of float outputs (0: every byte exact). check_kernel runs the
// kernel at 1, 3 and 8 parts, calling the parts from the last to the first so
// that a kernel whose part reads another part's output fails, and requires
//   - the outputs within the tolerance of the reference, and
//   - the same bits at every part count.
//
//   KernelCase c{"copyf", kelvo_k_copyf, {{0}, {1}, {1000}}, make_copy, copy_reference, 0};
//   check_kernel(c);
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/gpu/kernel_abi.h"

namespace kelvo::kernels::testing {

// n values drawn evenly from [lo, hi) by a generator seeded with `seed`.
inline std::vector<float> uniform(std::size_t n, float lo, float hi, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = u(rng);
  return v;
}

struct Launch {
  std::vector<std::vector<std::uint8_t>> bindings;  // index i: bytes, empty = unbound
  std::vector<bool> outputs;                        // which bindings the check compares
  std::uint64_t threads[3] = {1, 1, 1};
  std::uint64_t group_size[3] = {1, 1, 1};
};

using Shape = std::vector<std::uint64_t>;

// The bytes of a vector of plain values, and back.
template <typename T>
std::vector<std::uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<std::uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}
template <typename T>
std::vector<T> values_of(const std::vector<std::uint8_t>& b) {
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

struct KernelCase {
  std::string name;
  kelvo_kernel_fn kernel;
  std::vector<Shape> shapes;
  std::function<Launch(const Shape&)> make;
  std::function<void(Launch&)> reference;  // turns the inputs into the expected outputs
  double tolerance = 0;                    // absolute, on float outputs
  int element_bytes = 4;                   // of the outputs under a tolerance: 4 float, 2 half
};

// Runs the kernel over `parts` parts; returns false with the text on failure.
inline bool run_kernel(kelvo_kernel_fn kernel, Launch& l, std::uint32_t parts, std::string* error) {
  kelvo_binding b[KELVO_KERNEL_MAX_BINDINGS] = {};
  for (std::size_t i = 0; i < l.bindings.size(); ++i) {
    if (!l.bindings[i].empty()) b[i] = {l.bindings[i].data(), l.bindings[i].size()};
  }
  char message[KELVO_KERNEL_MESSAGE_CAP] = "";
  kelvo_kernel_call call{};
  call.bindings = b;
  for (int i = 0; i < 3; ++i) {
    call.threads[i] = l.threads[i];
    call.group_size[i] = l.group_size[i];
    call.groups[i] = (l.threads[i] + l.group_size[i] - 1) / l.group_size[i];
  }
  call.parts = parts;
  call.message = message;
  call.message_cap = sizeof message;
  try {
    for (std::uint32_t p = parts; p-- > 0;) {
      call.part = p;
      if (kernel(&call) != 0) {
        *error = message;
        return false;
      }
    }
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  return true;
}

inline void expect_close(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                         double tolerance, int element_bytes = 4) {
  ASSERT_EQ(got.size(), want.size());
  if (tolerance == 0) {
    EXPECT_TRUE(got == want) << "bytes differ";
    return;
  }
  auto value = [&](const std::vector<std::uint8_t>& b, std::size_t i) -> double {
    if (element_bytes == 2) {
      _Float16 h;
      std::memcpy(&h, b.data() + 2 * i, 2);
      return static_cast<double>(h);
    }
    float f;
    std::memcpy(&f, b.data() + 4 * i, 4);
    return f;
  };
  const std::size_t n = got.size() / static_cast<std::size_t>(element_bytes);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_LE(std::fabs(value(got, i) - value(want, i)), tolerance) << "value " << i;
  }
}

inline void check_kernel(const KernelCase& c) {
  for (const Shape& shape : c.shapes) {
    std::string shape_text;
    for (std::uint64_t d : shape) {
      if (!shape_text.empty()) shape_text += 'x';
      shape_text += std::to_string(d);
    }
    SCOPED_TRACE(c.name + " " + shape_text);
    Launch want = c.make(shape);
    c.reference(want);
    std::vector<std::vector<std::uint8_t>> at_one_part;  // by binding index
    for (std::uint32_t parts : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::to_string(parts) + " parts");
      Launch got = c.make(shape);
      std::string error;
      ASSERT_TRUE(run_kernel(c.kernel, got, parts, &error)) << error;
      if (parts == 1) at_one_part = got.bindings;
      for (std::size_t i = 0; i < got.bindings.size(); ++i) {
        if (i >= got.outputs.size() || !got.outputs[i]) continue;
        expect_close(got.bindings[i], want.bindings[i], c.tolerance, c.element_bytes);
        EXPECT_TRUE(got.bindings[i] == at_one_part[i]) << "binding " << i
                                                        << ": the bits depend on the part count";
      }
    }
  }
}

}  // namespace kelvo::kernels::testing
