// kernel.cpp: binding checks shared by every kernel.
#include "engine/models/kernels/kernel.h"

namespace kelvo::kernels {

// The index is checked first, since it subscripts a fixed-size array. A need of zero bytes passes
// even with nothing bound, so empty shapes work; a longer buffer passes too.
void Call::need(unsigned index, std::uint64_t bytes) const {
  if (index >= KELVO_KERNEL_MAX_BINDINGS) {
    throw Error(std::string(kernel_) + ": argument index " + std::to_string(index) + " out of range");
  }
  const kelvo_binding& b = call_->bindings[index];
  if (b.ptr == nullptr && bytes > 0) {
    throw Error(std::string(kernel_) + ": nothing bound at index " + std::to_string(index));
  }
  if (b.len < bytes) {
    throw Error(std::string(kernel_) + ": buffer " + std::to_string(index) + " holds " +
                std::to_string(b.len) + " bytes, needs " + std::to_string(bytes));
  }
}

std::uint64_t Call::times(std::uint64_t a, std::uint64_t b) const {
  std::uint64_t r;
  // A wrapped product would look small and let a short buffer through need().
  if (__builtin_mul_overflow(a, b, &r)) throw Error(std::string(kernel_) + ": sizes overflow");
  return r;
}

}  // namespace kelvo::kernels
