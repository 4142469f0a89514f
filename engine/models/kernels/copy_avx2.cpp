// copy_avx2.cpp: copyf's AVX2 path (built with -mavx2 -mfma -mf16c).
#include <immintrin.h>

#include "engine/models/kernels/copy.h"

namespace kelvo::kernels {

// Copies 32 floats a turn, then 8, then one at a time: n = 45 takes one turn of 32, one of 8 and 5
// single values. Unaligned loads and stores let both pointers start at any float.
void copy_floats_avx2(float* dst, const float* src, std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 a = _mm256_loadu_ps(src + i), b = _mm256_loadu_ps(src + i + 8);
    const __m256 c = _mm256_loadu_ps(src + i + 16), d = _mm256_loadu_ps(src + i + 24);
    _mm256_storeu_ps(dst + i, a);
    _mm256_storeu_ps(dst + i + 8, b);
    _mm256_storeu_ps(dst + i + 16, c);
    _mm256_storeu_ps(dst + i + 24, d);
  }
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, _mm256_loadu_ps(src + i));
  for (; i < n; ++i) dst[i] = src[i];
}

}  // namespace kelvo::kernels
