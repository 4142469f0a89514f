// kernel_table.cpp: the exported kernels, one per row of kernel_table.h.
#include "engine/models/kernels/kernel_table.h"

#include <cstdio>
#include <exception>

#include "engine/models/kernels/entries.h"
#include "engine/models/kernels/kernel.h"

namespace kelvo::kernels {

// Call is built and the entry run inside the try, so a failed binding check becomes text in
// call->message and status 1. Without a failure the entry's own status is returned.
int run_entry(const kelvo_kernel_call* call, const char* name, Entry entry, int variant) {
  try {
    return entry(Call(call, name), variant);
  } catch (const std::exception& e) {
    if (call->message != nullptr && call->message_cap > 0) {
      // The "%s" keeps percent signs in the text literal, and snprintf cuts a long message to
      // message_cap with its terminator.
      std::snprintf(call->message, call->message_cap, "%s", e.what());
    }
  }
  return 1;
}

std::uint32_t run_parts(const kelvo_kernel_call* call, const char* name, PartsEntry entry) {
  try {
    return entry(Call(call, name));
  } catch (const std::exception&) {
    return 0;  // the kernel itself fails the call
  }
}

// Names stand in table order, expanded from the same rows as the exported functions, so the two
// lists cannot drift apart.
const char* const kKernelNames[] = {
#define KELVO_NAME_ROW(name, entry, variant) #name,
    KELVO_KERNEL_TABLE(KELVO_NAME_ROW)
#undef KELVO_NAME_ROW
};
const unsigned kKernelCount = sizeof kKernelNames / sizeof kKernelNames[0];

}  // namespace kelvo::kernels

// #name also becomes the kernel name that leads the error texts.
#define KELVO_EXPORT_ROW(name, entry, variant)                                       \
  KELVO_KERNEL(name) {                                                               \
    return kelvo::kernels::run_entry(call, #name, &kelvo::kernels::entry, variant); \
  }
KELVO_KERNEL_TABLE(KELVO_EXPORT_ROW)
#undef KELVO_EXPORT_ROW

#define KELVO_EXPORT_PARTS_ROW(name, entry) \
  KELVO_KERNEL_PARTS(name) { return kelvo::kernels::run_parts(call, #name, &kelvo::kernels::entry); }
KELVO_PARTS_TABLE(KELVO_EXPORT_PARTS_ROW)
#undef KELVO_EXPORT_PARTS_ROW
