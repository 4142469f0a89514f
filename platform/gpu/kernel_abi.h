// kernel_abi.h: the binary contract between the compute device and a kernel
// library.
//
// A kernel library is a shared object that the device opens with dlopen by a
// path (platform/gpu/library.h). It exports, with C linkage:
//
//   symbol                     type                 meaning
//   kelvo_library_abi          uint32_t (void)      must return KELVO_KERNEL_ABI; checked at load
//   kelvo_library_isa          const char* (void)   instruction-set path the library chose at load
//                                                   ("avx512", "avx2", "scalar"); optional
//   kelvo_k_<name>             kelvo_kernel_fn      the kernel <name>
//   kelvo_kinfo_<name>         kelvo_kernel_info    its properties; optional (defaults below)
//   kelvo_kparts_<name>        kelvo_parts_fn       the parts it asks a call to be split into;
//                                                   optional (Parts, below)
//
// Kernels are found under the fixed prefix "kelvo_k_" only: dlsym on a library
// handle also searches the library's dependencies, so a bare "memcpy" would
// find libc's. No kernel name can reach an info or parts symbol: "kelvo_k_" +
// name has an underscore where "kelvo_kinfo_" has its "i" and "kelvo_kparts_"
// its "p".
//
// Calls. A dispatch is split into `parts` calls, part = 0 .. parts - 1, run
// on the device's kernel pool, possibly at the same time. Each call gets the
// argument table (buffers and byte blocks by index), the grid and the
// threadgroup size, and computes what the GPU threads of its share of the grid
// would compute. How a kernel divides its work into parts is its own choice
// (normally by output rows), with one rule: its result must not depend on the
// part count, so every output's reduction happens within one part (replays
// stay bit-exact on any pool size).
//
// Parts. The device picks the part count (about one part a pool thread) and
// pool threads claim the parts one at a time. A kernel whose equal parts take
// unequal times (compute-bound work on processors it shares with other
// machines) may ask for more, smaller parts, so that a thread that falls
// behind holds up less of the dispatch: kelvo_kparts_<name> gets the call as
// the device would make it (part 0, parts = the device's count) and returns
// the count it wants, 0 for the device's. The device keeps an answer within
// 1 .. 16 x its pool size, and asks only for grids it would split at all.
//
// Bindings. binding i is the buffer (or byte block) set at argument index i:
// `ptr` is the host address of the buffer's contents plus the bound offset and
// `len` the bytes from there to the buffer's end. An unbound index has ptr null
// and len 0. A kernel checks the lengths it relies on and fails rather than
// reads or writes past them.
//
// Failures. A kernel returns 0 on success. Nonzero, or a C++ exception
// escaping it, fails the command buffer (status 5) with the text the kernel
// wrote into `message` (NUL-terminated, at most message_cap bytes) or the
// exception's what(); the rest of that command buffer is skipped.
//
// Threads. Kernels run on pool threads, never on the thread that committed.
// A kernel must not wait for anything that needs the command queue (another
// command buffer, a shared event): the pool would deadlock.
#pragma once

#include <stdint.h>

#define KELVO_KERNEL_ABI 1u
#define KELVO_KERNEL_PREFIX "kelvo_k_"
#define KELVO_KERNEL_INFO_PREFIX "kelvo_kinfo_"
#define KELVO_KERNEL_PARTS_PREFIX "kelvo_kparts_"
#define KELVO_KERNEL_MAX_BINDINGS 32u
#define KELVO_KERNEL_MESSAGE_CAP 256u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelvo_binding {
  void* ptr;     // contents + offset; null when the index is unbound
  uint64_t len;  // bytes from ptr to the end of the buffer
} kelvo_binding;

typedef struct kelvo_kernel_call {
  const kelvo_binding* bindings;  // KELVO_KERNEL_MAX_BINDINGS entries
  uint64_t groups[3];      // threadgroups per grid (x, y, z)
  uint64_t group_size[3];  // threads per threadgroup
  uint64_t threads[3];     // threads per grid: exact for a dispatch by threads,
                           // groups * group_size for one by threadgroups
  uint32_t part;           // this call's share, 0 .. parts - 1
  uint32_t parts;          // how many calls the dispatch is split into (>= 1)
  char* message;           // failure text out
  uint32_t message_cap;    // bytes available at message
} kelvo_kernel_call;

typedef int (*kelvo_kernel_fn)(const kelvo_kernel_call* call);
typedef uint32_t (*kelvo_parts_fn)(const kelvo_kernel_call* call);

// Properties a kernel may declare; a kernel without an info symbol gets
// {1024, 32, 0}. A pipeline is refused when max_threads_per_group is 0 or not
// a multiple of execution_width, or execution_width is 0.
typedef struct kelvo_kernel_info {
  uint32_t max_threads_per_group;  // maxTotalThreadsPerThreadgroup
  uint32_t execution_width;        // threadExecutionWidth
  uint32_t threadgroup_memory;     // staticThreadgroupMemoryLength, bytes
} kelvo_kernel_info;

#ifdef __cplusplus
}
#endif

#define KELVO_KERNEL_EXPORT __attribute__((visibility("default"), used))

// Defines kelvo_library_abi and kelvo_library_isa in one source file of a
// kernel library; `isa_expr` is a const char* expression evaluated per call.
#define KELVO_KERNEL_LIBRARY(isa_expr)                                             \
  extern "C" KELVO_KERNEL_EXPORT uint32_t kelvo_library_abi(void) { return KELVO_KERNEL_ABI; } \
  extern "C" KELVO_KERNEL_EXPORT const char* kelvo_library_isa(void) { return (isa_expr); }

// Opens the definition of the kernel `name`:
//   KELVO_KERNEL(copyf) { ... return 0; }
#define KELVO_KERNEL(name) \
  extern "C" KELVO_KERNEL_EXPORT int kelvo_k_##name(const kelvo_kernel_call* call)

// Opens the definition of the kernel `name`'s part count:
//   KELVO_KERNEL_PARTS(copyf) { return 4 * call->parts; }
#define KELVO_KERNEL_PARTS(name) \
  extern "C" KELVO_KERNEL_EXPORT uint32_t kelvo_kparts_##name(const kelvo_kernel_call* call)

// Declares the properties of the kernel `name`.
#define KELVO_KERNEL_INFO(name, max_threads, width, tg_memory)          \
  extern "C" KELVO_KERNEL_EXPORT const kelvo_kernel_info kelvo_kinfo_##name = { \
      (max_threads), (width), (tg_memory)}
