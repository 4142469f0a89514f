// copy_test.cpp: copyf against its reference on every path, through the
// harness and through the built library on the device.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/models/kernels/copy.h"
#include "engine/models/kernels/isa.h"
#include "engine/models/kernels/kernel_harness.h"
#include "platform/gpu/command_queue.h"

// Checks the float copy at three levels: the kernel entry run through the harness against a plain
// memcpy, the vector routines called directly against the scalar one, and the built library driven
// through a device queue. The harness and refusal cases both get their bindings from copy_launch.
// Path selection has its own table of cases.
extern "C" int kelvo_k_copyf(const kelvo_kernel_call* call);

namespace kelvo::kernels {
namespace {

using testing::KernelCase;
using testing::Launch;
using testing::Shape;

// Returns the floats as raw bytes, the form the bindings take. A fixed seed repeats the same
// values, so a failure can be reproduced.
std::vector<std::uint8_t> random_floats(std::uint64_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-4, 4);
  std::vector<std::uint8_t> bytes(n * 4);
  for (std::uint64_t i = 0; i < n; ++i) {
    const float v = u(rng);
    std::memcpy(bytes.data() + 4 * i, &v, 4);
  }
  return bytes;
}

// Shape {count, threads, source floats, destination floats}.
Launch copy_launch(const Shape& s) {
  Launch l;
  const std::uint32_t count = static_cast<std::uint32_t>(s[0]);
  // Source and destination get different seeds, so a value left uncopied, or one written past the
  // end, differs from what the reference leaves there.
  l.bindings = {random_floats(s[2], 1), random_floats(s[3], 2), std::vector<std::uint8_t>(4)};
  std::memcpy(l.bindings[2].data(), &count, 4);
  l.outputs = {false, true, false};
  l.threads[0] = s[1];
  l.group_size[0] = 256;
  return l;
}

void copy_reference(Launch& l) {
  std::uint32_t count;
  std::memcpy(&count, l.bindings[2].data(), 4);
  const std::uint64_t n = std::min<std::uint64_t>(count, l.threads[0]);
  // Bytes past n keep their random fill: shape {17, 17, 17, 20} leaves the last 3 destination
  // floats as they were.
  std::memcpy(l.bindings[1].data(), l.bindings[0].data(), n * 4);
}

// The sizes include fewer threads than values, more threads than values, and a last run cut short:
// 4099 is 256 runs of 16 plus 3.
TEST(Kernels, MatchTheirReferences) {
  const KernelCase cases[] = {
      {"copyf",
       kelvo_k_copyf,
       {{0, 1, 4, 4},            // the warm-up's dispatch: nothing copied
        {1, 1, 1, 1},
        {17, 17, 17, 20},
        {1000, 1000, 1000, 1000},
        {1000, 640, 1000, 1000},  // fewer threads than values
        {4099, 4200, 4099, 4099}},
       copy_launch,
       copy_reference,
       0},
  };
  for (const KernelCase& c : cases) testing::check_kernel(c);
}

// The messages count bytes: 10 values need 10 * 4 = 40, while 9 source floats hold 36.
TEST(Kernels, CopyfRefusesShortBuffers) {
  struct Case {
    const char* name;
    Shape shape;
    std::string message;
  } cases[] = {
      {"short source", {10, 10, 9, 10}, "copyf: buffer 0 holds 36 bytes, needs 40"},
      {"short destination", {10, 10, 10, 3}, "copyf: buffer 1 holds 12 bytes, needs 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Launch l = copy_launch(c.shape);
    std::string error;
    EXPECT_FALSE(testing::run_kernel(kelvo_k_copyf, l, 3, &error));
    EXPECT_EQ(error, c.message);
  }
  Launch l = copy_launch({1, 1, 1, 1});
  l.bindings[2].clear();  // no count bound
  std::string error;
  EXPECT_FALSE(testing::run_kernel(kelvo_k_copyf, l, 1, &error));
  EXPECT_EQ(error, "copyf: nothing bound at index 2");
}

// Every path this machine runs, whatever the process chose, against the
// scalar one, over lengths around the vector widths and misaligned starts.
TEST(Kernels, EveryCopyPathEqualsTheScalarOne) {
  struct Path {
    Isa isa;
    CopyFloats fn;
  } paths[] = {{Isa::kAvx2, copy_floats_avx2}, {Isa::kAvx512, copy_floats_avx512}};
  const std::vector<std::uint8_t> src_bytes = random_floats(300, 3);
  std::vector<float> src(300);
  std::memcpy(src.data(), src_bytes.data(), src_bytes.size());
  for (const Path& p : paths) {
    // Calling a path the CPU lacks would end in an illegal instruction. The comparison needs Isa's
    // enumerators to run from narrowest to widest.
    if (static_cast<int>(p.isa) > static_cast<int>(supported_isa())) continue;
    SCOPED_TRACE(isa_name(p.isa));
    for (std::uint64_t start : {0u, 1u, 3u}) {
      for (std::uint64_t n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 63u, 64u, 65u, 200u}) {
        // Values of -1 surround the copied range and all 300 floats are compared, so a write
        // before start or after start + n shows up. The longest case ends at 3 + 200 = 203.
        std::vector<float> want(300, -1), got(300, -1);
        copy_floats_scalar(want.data() + start, src.data() + start, n);
        p.fn(got.data() + start, src.data() + start, n);
        ASSERT_EQ(std::memcmp(got.data(), want.data(), 300 * 4), 0) << start << " " << n;
      }
    }
  }
}

// A forced name can lower the path but not raise it: avx512 on an AVX2 machine stays at AVX2, and
// the unknown name sse9 leaves the supported path in place.
TEST(Kernels, ThePathIsChosenOnceAndOnlyNarrowed) {
  struct Case {
    Isa supported;
    const char* forced;
    Isa chosen;
  } cases[] = {
      {Isa::kAvx512, nullptr, Isa::kAvx512}, {Isa::kAvx512, "avx2", Isa::kAvx2},
      {Isa::kAvx512, "scalar", Isa::kScalar}, {Isa::kAvx2, "avx512", Isa::kAvx2},
      {Isa::kScalar, "avx2", Isa::kScalar},   {Isa::kAvx2, "sse9", Isa::kAvx2},
      {Isa::kAvx2, "", Isa::kAvx2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forced ? c.forced : "(unset)");
    EXPECT_EQ(choose_isa(c.supported, c.forced), c.chosen);
  }
  EXPECT_EQ(active_isa(), choose_isa(supported_isa(), std::getenv("KELVO_KERNEL_ISA")));
}

// The built module, loaded by the device as the engine loads it.
TEST(KernelLibrary, RunsCopyfOnTheDevice) {
  gpu::DeviceOptions options;
  options.pool_threads = 3;
  auto device = gpu::Device::create(options);
  std::string error;
  auto lib = device->new_library(KELVO_BIN_DIR "/kelvo.metallib", &error);
  ASSERT_NE(lib, nullptr) << error;
  EXPECT_EQ(lib->isa(), isa_name(active_isa()));
  EXPECT_TRUE(lib->has_function("copyf"));
  auto pipe = device->new_compute_pipeline_state(lib->new_function("copyf"), &error);
  ASSERT_NE(pipe, nullptr) << error;
  const std::uint32_t n = 5000;
  auto src = device->new_buffer(4 * n), dst = device->new_buffer(4 * n);
  auto* s = static_cast<float*>(src->contents());
  // Multiples of 0.25 this small are exact in a float and all differ, so a copy shifted by one
  // value cannot match.
  for (std::uint32_t i = 0; i < n; ++i) s[i] = static_cast<float>(i) * 0.25f;
  auto queue = device->new_command_queue();
  auto cb = queue->command_buffer();
  gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
  enc->set_compute_pipeline_state(pipe);
  enc->set_buffer(src, 4, 0);  // from value 1 on
  enc->set_buffer(dst, 0, 1);
  // The source is bound 4 bytes in, which skips one float, so n - 1 = 4999 values remain to copy.
  const std::uint32_t count = n - 1;
  enc->set_bytes(&count, 4, 2);
  enc->dispatch_threads({count, 1, 1}, {256, 1, 1});
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  ASSERT_EQ(cb->status(), gpu::Status::kCompleted) << cb->error();
  EXPECT_EQ(std::memcmp(dst->contents(), s + 1, 4 * count), 0);
}

}  // namespace
}  // namespace kelvo::kernels
