// copy.cpp: the kernel copyf and its scalar path.
#include "engine/models/kernels/copy.h"

#include <algorithm>

#include "engine/models/kernels/isa.h"
#include "engine/models/kernels/kernel.h"

namespace kelvo::kernels {

void copy_floats_scalar(float* dst, const float* src, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) dst[i] = src[i];
}

CopyFloats copy_floats() {
  static const CopyFloats fn = [] {
    switch (active_isa()) {
      case Isa::kAvx512: return &copy_floats_avx512;
      case Isa::kAvx2: return &copy_floats_avx2;
      case Isa::kScalar: break;
    }
    return &copy_floats_scalar;
  }();
  return fn;
}

}  // namespace kelvo::kernels

KELVO_KERNEL_INFO(copyf, 1024, 32, 0);

KELVO_KERNEL(copyf) {
  using namespace kelvo::kernels;
  const Call c(call, "copyf");
  const std::uint32_t count = c.constant<std::uint32_t>(2);
  const std::uint64_t n = std::min<std::uint64_t>(count, c.threads());
  if (n == 0) return 0;
  const float* src = c.buffer<const float>(0, n);
  float* dst = c.buffer<float>(1, n);
  const Rows r = c.rows(n, 16);
  if (r.size() > 0) copy_floats()(dst + r.begin, src + r.begin, r.size());
  return 0;
}
