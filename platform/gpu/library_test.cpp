// library_test.cpp: loading kernel libraries, kernel lookups and pipelines.
#include "platform/gpu/library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/gpu/device.h"

namespace kelvo::gpu {
namespace {

namespace fs = std::filesystem;

TEST(Library, FindsKernelsUnderThePrefixOnly) {
  auto d = Device::create();
  std::string error;
  auto lib = d->new_library(KELVO_GPU_TEST_KERNELS, &error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_EQ(lib->isa(), "scalar");
  EXPECT_EQ(lib->path(), KELVO_GPU_TEST_KERNELS);
  EXPECT_TRUE(lib->has_function("produce"));
  // A bare symbol lookup would find libc's memcpy, and the markers are no kernels.
  for (const char* name : {"memcpy", "", "kelvo_library_abi", "library_abi", "info_bad_props",
                           "kinfo_bad_props", "missing"}) {
    SCOPED_TRACE(name);
    // Each name is probed with the kernel prefix in front, so a symbol that exists under its bare
    // name still doesn't count.
    EXPECT_FALSE(lib->has_function(name));
  }
  EXPECT_EQ(lib->functions_made(), 0u);  // probes make nothing
  EXPECT_EQ(lib->new_function("memcpy"), nullptr);
  auto fn = lib->new_function("produce");
  ASSERT_NE(fn, nullptr);
  // The failed lookup of "memcpy" counts as well as the one that found "produce"; the has_function
  // probes above added nothing.
  EXPECT_EQ(lib->functions_made(), 2u);
  auto p = d->new_compute_pipeline_state(fn, &error);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name(), "produce");
  EXPECT_EQ(p->max_total_threads_per_threadgroup(), 1024u);  // no info symbol: defaults
  EXPECT_EQ(p->thread_execution_width(), 32u);

  auto small = d->new_compute_pipeline_state(lib->new_function("small_groups"), &error);
  ASSERT_NE(small, nullptr);
  // 64 and 1024 come from the kernel's own KELVO_KERNEL_INFO(small_groups, 64, 32, 1024), which
  // replaces the defaults of 1024 and 0.
  EXPECT_EQ(small->max_total_threads_per_threadgroup(), 64u);
  EXPECT_EQ(small->static_threadgroup_memory_length(), 1024u);
  // The lookup itself succeeds, since new_function copies the declared properties unchecked. It is
  // the pipeline that is refused, for a kernel declaring 0 threads per group.
  EXPECT_EQ(d->new_compute_pipeline_state(lib->new_function("bad_props"), &error), nullptr);
  EXPECT_EQ(error, "kernel bad_props declares invalid properties");
}

TEST(Library, KeepsItsCodeWhileAPipelineLives) {
  auto d = Device::create();
  std::string error;
  std::shared_ptr<ComputePipelineState> p;
  {
    auto lib = d->new_library(KELVO_GPU_TEST_KERNELS, &error);
    // The Function is a temporary and lib ends with this block, so afterwards only the chain from
    // pipeline to Function to Library holds the shared object open.
    p = d->new_compute_pipeline_state(lib->new_function("fail_quietly"), &error);
  }
  kelvo_binding none[KELVO_KERNEL_MAX_BINDINGS] = {};
  kelvo_kernel_call call{};
  call.bindings = none;
  call.parts = 1;
  // 7 is the fixed result of fail_quietly, which reads nothing from the call. Had the object been
  // unloaded, this would jump into unmapped memory.
  EXPECT_EQ(p->entry()(&call), 7);  // still mapped
}

class LibraryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name give each test its own folder, even when several test processes
    // run at once.
    dir_ = fs::temp_directory_path() /
           ("kelvo-gpu-lib-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // The working directory belongs to the whole process, so a test that changes it must have it
    // put back.
    old_ = fs::current_path();
  }
  void TearDown() override {
    // Leave dir_ before deleting it; otherwise later tests would run in a directory that no longer
    // exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path dir_, old_;
};

TEST_F(LibraryFiles, RefusesWhatIsNotAKernelLibrary) {
  auto d = Device::create();
  const fs::path text = dir_ / "text.metallib";
  std::ofstream(text) << "not a shared object\n";
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // exact text, or "" to check only that it names the path
  } cases[] = {
      {"missing file", (dir_ / "none.metallib").string(), ""},
      {"not a shared object", text.string(), ""},
      {"no ABI marker", "/lib/x86_64-linux-gnu/libm.so.6", "not a kernel library (no ABI marker)"},
      {"another ABI", KELVO_GPU_STALE_KERNELS,
       "kernel library ABI " + std::to_string(KELVO_KERNEL_ABI + 100) + ", this build needs " +
           std::to_string(KELVO_KERNEL_ABI)},
      {"empty path", "", "no kernel library path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This path exists only on some systems; elsewhere the case would fail as a missing file, with
    // another text.
    if (c.name == std::string("no ABI marker") && !fs::exists(c.path)) continue;
    // A fresh string per case, so a text left by an earlier failure cannot satisfy the check.
    std::string error;
    EXPECT_EQ(d->new_library(c.path, &error), nullptr);
    if (c.error.empty()) {
      // The wording here is the loader's own and varies between systems, so only the path is
      // looked for.
      EXPECT_NE(error.find(c.path), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

TEST_F(LibraryFiles, ABareNameIsAFileOfTheWorkingDirectory) {
  auto d = Device::create();
  std::string error;
  // The loader would find "libm.so.6" in the system folders; here a bare name
  // means the working directory only.
  fs::current_path(dir_);
  EXPECT_EQ(d->new_library("libm.so.6", &error), nullptr);
  // The loader's message quotes the name it was given, which shows that "./" was added before
  // dlopen.
  EXPECT_NE(error.find("./libm.so.6"), std::string::npos) << error;
  // The working directory is already dir_, so the copy is what the bare name below must find.
  fs::copy_file(KELVO_GPU_TEST_KERNELS, dir_ / "kelvo.metallib");
  auto lib = d->new_library("kelvo.metallib", &error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_TRUE(lib->has_function("produce"));
}

}  // namespace
}  // namespace kelvo::gpu
