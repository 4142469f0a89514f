// isa.cpp: processor detection and the one-time choice of path.
#include "engine/models/kernels/isa.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/gpu/kernel_abi.h"

namespace kelvo::kernels {

Isa supported_isa() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512vnni")) {
    return Isa::kAvx512;
  }
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
      __builtin_cpu_supports("f16c")) {
    return Isa::kAvx2;
  }
#endif
  return Isa::kScalar;
}

Isa choose_isa(Isa supported, const char* forced) {
  if (forced == nullptr) return supported;
  for (Isa isa : {Isa::kScalar, Isa::kAvx2, Isa::kAvx512}) {
    if (std::strcmp(forced, isa_name(isa)) == 0) {
      return static_cast<int>(isa) < static_cast<int>(supported) ? isa : supported;
    }
  }
  return supported;
}

Isa active_isa() {
  static const Isa isa = choose_isa(supported_isa(), std::getenv("KELVO_KERNEL_ISA"));
  return isa;
}

const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::kAvx512: return "avx512";
    case Isa::kAvx2: return "avx2";
    case Isa::kScalar: break;
  }
  return "scalar";
}

}  // namespace kelvo::kernels

// The library's marker: the loader reads both right after dlopen, which is
// when the path is chosen.
KELVO_KERNEL_LIBRARY(kelvo::kernels::isa_name(kelvo::kernels::active_isa()))
