// stale_library.cpp: a kernel library built for another ABI number, which the
// loader must refuse.
#include <cstdint>

#include "platform/gpu/kernel_abi.h"

extern "C" KELVO_KERNEL_EXPORT uint32_t kelvo_library_abi(void) { return KELVO_KERNEL_ABI + 100; }

KELVO_KERNEL(nothing) {
  (void)call;
  return 0;
}
