// library.h: a kernel library (a shared object, kernel_abi.h), its
// functions and their compute pipelines.
//
// Loading (Device::new_library). The path is opened with dlopen(RTLD_NOW |
// RTLD_LOCAL). A path without a '/' gets "./" in front, so it names a file
// of the working directory and the loader's own search (LD_LIBRARY_PATH, the
// system folders) can never pick another file. After dlopen the ABI marker
// kelvo_library_abi must answer KELVO_KERNEL_ABI; that refuses a stale or a
// foreign shared object (not a hostile one: its constructors have already
// run). Failure texts:
//
//   the loader refuses the file          dlerror()'s text
//   no kelvo_library_abi                 "not a kernel library (no ABI marker)"
//   another ABI number                   "kernel library ABI %u, this build needs %u"
//
// Lookups. has_function probes the symbol "kelvo_k_" + name and makes
// nothing; new_function makes a Function (null when there is no such
// kernel) and counts the lookup (functions_made, so callers can show a cache
// works).
//
// Lifetime: the shared object stays loaded while the Library or any Function
// or pipeline made from it lives.
//
// Threads: every member is safe to call from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/gpu/kernel_abi.h"

namespace kelvo::gpu {

class Function;

class Library : public std::enable_shared_from_this<Library> {
 public:
  // Opens `path`; null with *error set on failure (see above).
  static std::shared_ptr<Library> open(const std::string& path, std::string* error);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool has_function(const std::string& name) const;
  std::shared_ptr<Function> new_function(const std::string& name);

  const std::string& path() const { return path_; }
  // The instruction-set path the library chose at load, "" when it says none.
  const std::string& isa() const { return isa_; }
  std::uint64_t functions_made() const { return functions_made_.load(); }

 private:
  Library(void* handle, std::string path, std::string isa)
      : handle_(handle), path_(std::move(path)), isa_(std::move(isa)) {}
  void* handle_;
  std::string path_;
  std::string isa_;
  std::atomic<std::uint64_t> functions_made_{0};
};

class Function {
 public:
  Function(std::shared_ptr<const Library> library, std::string name, kelvo_kernel_fn fn,
           kelvo_kernel_info info, kelvo_parts_fn parts = nullptr)
      : library_(std::move(library)), name_(std::move(name)), fn_(fn), info_(info), parts_(parts) {}
  const std::string& name() const { return name_; }
  kelvo_kernel_fn entry() const { return fn_; }
  const kelvo_kernel_info& info() const { return info_; }
  // The kernel's part count for a call (kernel_abi.h); null when it asks none.
  kelvo_parts_fn parts() const { return parts_; }

 private:
  std::shared_ptr<const Library> library_;  // keeps the code loaded
  std::string name_;
  kelvo_kernel_fn fn_;
  kelvo_kernel_info info_;
  kelvo_parts_fn parts_;
};

// A kernel ready to dispatch, with the properties the kernel declared.
class ComputePipelineState {
 public:
  explicit ComputePipelineState(std::shared_ptr<const Function> function)
      : function_(std::move(function)) {}
  const std::string& name() const { return function_->name(); }
  kelvo_kernel_fn entry() const { return function_->entry(); }
  kelvo_parts_fn parts() const { return function_->parts(); }
  std::uint32_t max_total_threads_per_threadgroup() const {
    return function_->info().max_threads_per_group;
  }
  std::uint32_t thread_execution_width() const { return function_->info().execution_width; }
  std::uint32_t static_threadgroup_memory_length() const {
    return function_->info().threadgroup_memory;
  }

 private:
  std::shared_ptr<const Function> function_;
};

}  // namespace kelvo::gpu
