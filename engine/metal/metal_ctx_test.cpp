// metal_ctx_test.cpp: the library search, construction, pipelines, GPU
// memory, warming and the command-buffer checks.
#include "engine/metal/metal_ctx.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <stdexcept>

#include "engine/metal/pass_plan.h"
#include "engine/metal/profiler.h"

namespace kelvo::metal {
namespace {

namespace fs = std::filesystem;

// Exercises the context against real kernel libraries: the engine's own for search, memory and
// warming, and a test library whose kernels can fail for pipelines and command buffers. Failures
// are compared as text through error_of, so the user-facing messages are part of what is checked.
// Tests that touch files run in a TempDir, which also restores the process-wide working directory.
// Some tests create their own gpu::Device to set a buffer limit or force an allocation to fail.
const std::string kKernels = KELVO_BIN_DIR "/kelvo.metallib";

// Turns the outcome into text, so success and failure compare alike. Only runtime_error is caught;
// another exception type escapes and fails the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// Gives each test an empty directory named by process id and test name, so test processes running
// side by side do not share one.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kelvo-metal-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_ = fs::current_path();
  }
  void TearDown() override {
    // Leaves the directory before deleting it, since a test may have made it the current one.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete when touch
    // returns.
    std::ofstream(p) << "x";
  }
  fs::path dir_, old_;
};

// An application bundle: Contents/MacOS/kelvo-engine beside Contents/Resources.
TEST_F(TempDir, FindsTheLibraryInOrder) {
  const fs::path macos = dir_ / "Kelvo.app/Contents/MacOS";
  const fs::path exe = macos / "kelvo-engine";
  const fs::path a = macos / "kelvo.metallib";
  const fs::path b = dir_ / "Kelvo.app/Contents/Resources/kelvo.metallib";
  const fs::path c = macos / "build/kelvo.metallib";
  // The search joins ".." without normalizing it, so the expected string keeps it and differs from
  // b, though both name the same file.
  const std::string b_found = (macos / ".." / "Resources" / "kelvo.metallib").string();
  // From the second row to the fifth, each row drops the candidate that won before it, so the next
  // one in order must be found.
  struct Case {
    const char* name;
    std::vector<fs::path> files;
    std::string explicit_path;
    std::string executable;
    std::string found;
  } cases[] = {
      {"explicit, even when missing", {a}, "/nowhere/k.metallib", exe, "/nowhere/k.metallib"},
      {"beside the executable first", {a, b, c}, "", exe, a.string()},
      {"then the bundle's resources", {b, c}, "", exe, b_found},
      {"then a development build", {c}, "", exe, c.string()},
      {"else the working directory's", {}, "", exe, "kelvo.metallib"},
      {"no executable path", {a}, "", "", "kelvo.metallib"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dir_ / "Kelvo.app");
    // The folder is made even for a row without files, because "MacOS/../Resources" resolves only
    // while MacOS exists. The executable itself is never created; weakly_canonical accepts a
    // missing last part.
    fs::create_directories(macos);
    for (const fs::path& f : k.files) touch(f);
    EXPECT_EQ(find_metallib_from(k.explicit_path, k.executable.empty() ? "" : k.executable), k.found);
  }
  // A dangling link is no file; a folder of that name is.
  fs::remove_all(dir_ / "Kelvo.app");
  fs::create_directories(macos);
  fs::create_symlink(dir_ / "gone", a);
  // With the link at a dangling and b absent, the search has to go on to c.
  touch(c);
  EXPECT_EQ(find_metallib_from("", exe.string()), c.string());
  fs::remove(a);
  fs::create_directories(a);
  EXPECT_EQ(find_metallib_from("", exe.string()), a.string());
}

TEST_F(TempDir, ConstructionNamesTheLibraryItCouldNotLoad) {
  const std::string missing = (dir_ / "missing.metallib").string();
  const std::string text = error_of([&] { MetalCtx ctx(missing); });
  // rfind with position 0 tests for a prefix; the loader's reason follows it.
  EXPECT_EQ(text.rfind("Cannot load the engine's GPU kernels (" + missing + "): ", 0), 0u) << text;
  EXPECT_NE(text.find("No such file"), std::string::npos) << text;  // the loader's reason
  // The stale library reports a marker 100 above the one this build needs, and the whole message
  // is compared.
  EXPECT_EQ(error_of([] { MetalCtx ctx(KELVO_GPU_STALE_KERNELS); }),
            "Cannot load the engine's GPU kernels (" KELVO_GPU_STALE_KERNELS
            "): kernel library ABI " +
                std::to_string(KELVO_KERNEL_ABI + 100) + ", this build needs " +
                std::to_string(KELVO_KERNEL_ABI));
  // The library here is valid, so the text shows that the missing device is reported on its own.
  EXPECT_EQ(error_of([] { MetalCtx ctx(kKernels, nullptr); }), "This Mac has no Metal GPU available.");

  // No path and no candidate beside the test program: the working directory.
  fs::current_path(dir_);
  const std::string none = error_of([] { MetalCtx ctx(""); });
  EXPECT_EQ(none.rfind("Cannot load the engine's GPU kernels (kelvo.metallib): ", 0), 0u) << none;
  // The same empty path now succeeds, because the bare name resolves against the current
  // directory. The library keeps that relative name as its path.
  fs::copy_file(kKernels, dir_ / "kelvo.metallib");
  MetalCtx ctx("");
  EXPECT_EQ(ctx.library->path(), "kelvo.metallib");
  EXPECT_TRUE(ctx.has_kernel("copyf"));
}

TEST(MetalCtx, BuildsOnePipelinePerName) {
  MetalCtx ctx(KELVO_GPU_TEST_KERNELS);
  EXPECT_FALSE(profiling());
  EXPECT_TRUE(ctx.has_kernel("produce"));
  EXPECT_FALSE(ctx.has_kernel("nope"));
  EXPECT_EQ(ctx.library->functions_made(), 0u);  // has_kernel builds nothing
  const auto first = ctx.pipe("produce");
  const auto second = ctx.pipe("produce");
  // Comparing shared pointers compares addresses, so this proves one object and not just two equal
  // pipelines.
  EXPECT_EQ(first, second);
  EXPECT_EQ(ctx.library->functions_made(), 1u);  // the second call did not ask the library
  EXPECT_EQ(ctx.pipelines.size(), 1u);
  EXPECT_EQ(ctx.pipelines.max_load_factor(), 1.0f);
  // Profiling is off, but the registry knows the name.
  EXPECT_EQ(profile_lookup(first.get()), "produce");
  EXPECT_EQ(error_of([&] { ctx.pipe("nope"); }), "Missing GPU kernel nope");
  EXPECT_EQ(error_of([&] { ctx.pipe("bad_props"); }), "Cannot build GPU kernel bad_props");
  EXPECT_EQ(ctx.pipelines.size(), 1u);  // failures cache nothing: the next call tries again
  EXPECT_EQ(error_of([&] { ctx.pipe("bad_props"); }), "Cannot build GPU kernel bad_props");
  // One request for produce, one for nope and two for bad_props make 4, so failed requests count
  // as well.
  EXPECT_EQ(ctx.library->functions_made(), 4u);
}

TEST(MetalCtx, AllocatesLabelledZeroedBuffers) {
  MetalCtx ctx(kKernels, gpu::Device::create());
  // The rows cover the raised minimum, a single byte without a label, an ordinary size and one
  // just past 3 MB.
  struct Case {
    std::uint64_t bytes, size;
    const char* label;
  } cases[] = {{0, 16, "empty"}, {1, 1, nullptr}, {4096, 4096, "x"}, {(3u << 20) + 1, (3u << 20) + 1, "big"}};
  std::uint64_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    GBuf g = ctx.alloc(c.bytes, c.label);
    ASSERT_NE(g.buf, nullptr);
    EXPECT_EQ(g.off, 0u);
    EXPECT_EQ(g.buf->length(), c.size);
    EXPECT_EQ(g.buf->label(), c.label ? c.label : "");
    EXPECT_EQ(*g.ptr<unsigned char>(), 0);
    // The buffer is released at the end of each pass while the total keeps growing: the counter
    // records what was handed out, not what is live.
    total += c.size;
    EXPECT_EQ(ctx.allocated_bytes, total);
  }
  // Makes the next allocation fail. The request of 3 << 19 is 1572864 bytes, one and a half MB,
  // which the message rounds down to 1.
  ctx.device->fail_allocations(1);
  EXPECT_EQ(error_of([&] { ctx.alloc(3u << 19, "x"); }), "Out of GPU memory allocating 1 MB");
  EXPECT_EQ(ctx.allocated_bytes, total);
}

TEST(MetalCtx, WrapsUpToTheBufferLimit) {
  const long page = sysconf(_SC_PAGESIZE);
  // Two MB plus one page keeps the limit a whole number of pages. Shifted down by 20 bits, both
  // the limit and the limit plus one byte print as 2 MB.
  const std::uint64_t limit = (2u << 20) + static_cast<std::uint64_t>(page);
  gpu::DeviceOptions o;
  o.max_buffer_length = limit;
  MetalCtx ctx(kKernels, gpu::Device::create(o));
  // One page beyond the limit, so that the request of limit + 1 bytes still lies inside the
  // mapping.
  const std::size_t span = static_cast<std::size_t>(limit) + static_cast<std::size_t>(page);
  void* mem = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  {
    // The inner scope drops the buffer before munmap, since a no-copy buffer needs its memory
    // mapped for as long as it lives. The counter stays at the limit afterwards.
    GBuf g = ctx.wrap(mem, limit);
    EXPECT_EQ(g.ptr(), mem);
    EXPECT_EQ(ctx.mapped_bytes, limit);
  }
  struct Case {
    const char* name;
    void* pointer;
    std::uint64_t bytes;
    std::string message;
  } cases[] = {
      {"one byte over", mem, limit + 1,
       "A weights file is larger than this GPU can map in one piece (2 MB; the GPU's limit is 2 MB)."},
      {"not page-aligned", static_cast<char*>(mem) + 8, 100, "Cannot map the model weights for the GPU."},
  };
  // The first row is stopped by the length check, the second by the device refusing the pointer;
  // neither may move the counter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of([&] { ctx.wrap(c.pointer, c.bytes); }), c.message);
    EXPECT_EQ(ctx.mapped_bytes, limit);
  }
  munmap(mem, span);
}

TEST(MetalCtx, WarmCommitsOneBufferAndNoneForAnEmptyList) {
  // Held by pointer so that the test can destroy the context midway and look at the buffer
  // afterwards.
  auto ctx = std::make_unique<MetalCtx>(kKernels, gpu::Device::create());
  ctx->warm({});
  EXPECT_EQ(ctx->queue->command_buffers_made(), 0u);
  EXPECT_TRUE(ctx->pipelines.empty());
  GBuf a = ctx->alloc(64, "a"), b = ctx->alloc(64, "b");
  // Fresh buffers are zero-filled, so a non-zero mark is needed to show that warming leaves the
  // contents alone.
  static_cast<float*>(a.ptr())[0] = 3;
  ctx->warm({a.buf, b.buf});
  EXPECT_EQ(ctx->queue->command_buffers_made(), 1u);
  ctx.reset();  // drains the queue: the warm buffer finishes before the context goes
  EXPECT_EQ(static_cast<float*>(a.ptr())[0], 3);  // copyf with a count of 0 copies nothing
}

TEST(MetalCtx, WaitCheckedTurnsAGpuFailureIntoAnError) {
  MetalCtx ctx(KELVO_GPU_TEST_KERNELS);
  GBuf log = ctx.alloc(64, "log");
  // Encodes one single-threaded dispatch and returns it uncommitted, so each caller decides
  // whether and when it runs. The command buffer keeps no references to what it uses: log and the
  // cached pipelines must outlive it.
  auto encode = [&](const char* kernel, std::uint32_t value) {
    auto cb = ctx.queue->command_buffer_with_unretained_references();
    gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    enc->set_compute_pipeline_state(ctx.pipe(kernel));
    enc->set_buffer(log.buf, log.off, 0);
    enc->set_bytes(&value, 4, 1);
    enc->dispatch_threads({1, 1, 1}, {1, 1, 1});
    enc->end_encoding();
    return cb;
  };
  auto pending = encode("append", 1);
  check_gpu(*pending);  // not committed, not completed: no error
  auto bad = encode("fail", 0);
  auto next = encode("append", 2);
  // Both are committed before either is waited for, so next is already queued behind the buffer
  // that fails.
  bad->commit();
  next->commit();
  EXPECT_EQ(error_of([&] { wait_checked(*bad); }), "GPU error: the test kernel failed");
  wait_checked(*next);  // the next buffer ran
  EXPECT_EQ(error_of([&] { check_gpu(*next); }), "(no error)");
  const auto* values = log.ptr<std::uint32_t>();
  // The buffer carrying the value 1 is never committed, so this 1 does not come from it. The only
  // append that ran was given 2, found in the next slot.
  EXPECT_EQ(values[0], 1u);
  EXPECT_EQ(values[1], 2u);
}

TEST(GBufDeathTest, PointsAtItsOffset) {
  // The threadsafe style runs the test binary afresh for the death check instead of continuing in
  // a bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MetalCtx ctx(kKernels, gpu::Device::create());
  GBuf g = ctx.alloc(64);
  GBuf at = {g.buf, 16};
  EXPECT_EQ(at.ptr<char>(), g.ptr<char>() + 16);
  EXPECT_EQ((GBuf{g.buf, 64}).ptr<char>(), g.ptr<char>() + 64);  // the end is allowed
  EXPECT_EQ(GBuf{}.ptr(), nullptr);
  // The buffer is 64 bytes long: offset 64 passes because the check is off > length, and 65 is the
  // first to abort.
  GBuf past = {g.buf, 65};
  EXPECT_DEATH(past.ptr(), "buf == nil \\|\\| off <= \\[buf length\\]");
}

TEST(PassPlan, StartsEmptyWithNoSnapshot) {
  PassPlanT<GBuf> plan;
  EXPECT_EQ(plan.snapshot, -1);
  EXPECT_FALSE(plan.capture);
  EXPECT_FALSE(plan.tape);
  EXPECT_TRUE(plan.parents.empty());
  // Four 32-bit values, 16 bytes in all, must lie in this order without padding for the raw copy
  // below to read them back.
  plan.segments.push_back({3, 0, 5, 17});
  std::int32_t raw[4];
  std::memcpy(raw, plan.segments.data(), sizeof raw);  // the model copies it as is
  EXPECT_EQ(raw[0], 3);
  EXPECT_EQ(raw[2], 5);
  EXPECT_EQ(raw[3], 17);
}

}  // namespace
}  // namespace kelvo::metal
