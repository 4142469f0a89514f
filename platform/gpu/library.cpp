// library.cpp: kernel libraries opened with dlopen, kernels found with dlsym.
#include "platform/gpu/library.h"

#include <dlfcn.h>

#include <cstdio>

namespace kelvo::gpu {
namespace {

// dlerror() is per thread; read it right after the failing call.
std::string last_dl_error() {
  const char* e = dlerror();
  // dlerror() returns null when no error is pending, and building a std::string from null is
  // undefined, so a fixed text stands in.
  return e ? e : "unknown error";
}

}  // namespace

std::shared_ptr<Library> Library::open(const std::string& path, std::string* error) {
  auto fail = [&](std::string text) -> std::shared_ptr<Library> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  if (path.empty()) return fail("no kernel library path");
  // With a '/' in the name dlopen takes the path as it is; without one it
  // would search the loader's folders.
  const std::string open_path = path.find('/') == std::string::npos ? "./" + path : path;
  void* handle = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(last_dl_error());
  using AbiFn = std::uint32_t (*)();
  using IsaFn = const char* (*)();
  // Until a Library exists nothing else owns the handle, so each refusal from here on closes it
  // before returning.
  auto abi = reinterpret_cast<AbiFn>(dlsym(handle, "kelvo_library_abi"));
  if (abi == nullptr) {
    dlclose(handle);
    return fail("not a kernel library (no ABI marker)");
  }
  const std::uint32_t version = abi();
  if (version != KELVO_KERNEL_ABI) {
    dlclose(handle);
    char text[96];
    std::snprintf(text, sizeof text, "kernel library ABI %u, this build needs %u", version,
                  KELVO_KERNEL_ABI);
    return fail(text);
  }
  std::string isa;
  if (auto isa_fn = reinterpret_cast<IsaFn>(dlsym(handle, "kelvo_library_isa"))) {
    const char* s = isa_fn();
    if (s) isa = s;
  }
  // The constructor is private, which rules out make_shared. The Library takes over the handle and
  // keeps the path as the caller gave it, without the added "./".
  return std::shared_ptr<Library>(new Library(handle, path, std::move(isa)));
}

Library::~Library() { dlclose(handle_); }

bool Library::has_function(const std::string& name) const {
  // dlsym on a handle also searches the object's dependencies. The prefix keeps their symbols out:
  // "memcpy" is looked up as "kelvo_k_memcpy".
  return !name.empty() && dlsym(handle_, (KELVO_KERNEL_PREFIX + name).c_str()) != nullptr;
}

std::shared_ptr<Function> Library::new_function(const std::string& name) {
  // Counted before any check, so an empty or unknown name adds one too.
  functions_made_.fetch_add(1);
  if (name.empty()) return nullptr;
  auto fn = reinterpret_cast<kelvo_kernel_fn>(dlsym(handle_, (KELVO_KERNEL_PREFIX + name).c_str()));
  if (fn == nullptr) return nullptr;
  // Limits for a kernel that declares none: 1024 threads per group, width 32, no threadgroup
  // memory.
  kelvo_kernel_info info{1024, 32, 0};
  if (auto* declared = static_cast<const kelvo_kernel_info*>(
          dlsym(handle_, (KELVO_KERNEL_INFO_PREFIX + name).c_str()))) {
    info = *declared;
  }
  auto parts = reinterpret_cast<kelvo_parts_fn>(dlsym(handle_, (KELVO_KERNEL_PARTS_PREFIX + name).c_str()));
  // shared_from_this() needs a Library already held by a shared_ptr, as open() returns it. The
  // Function's reference keeps fn and parts mapped.
  return std::make_shared<Function>(shared_from_this(), name, fn, info, parts);
}

}  // namespace kelvo::gpu
