// profiler_test.cpp: stage labels, barriers with and without a sample pair,
// totals and the exit report.
#include "engine/metal/profiler.h"

#include <gtest/gtest.h>

#include "engine/metal/metal_ctx.h"

namespace kelvo::metal {
namespace {

// Runs small kernels through the profiling proxy and checks labels, sample use, process-wide
// totals and report text. The dispatch helper sets a pipeline, binds its buffers and issues one
// dispatch, and the tests place barriers between such calls. The totals outlive a single test, so
// tests that call profile_end compare against a copy taken beforehand. The report test fills a
// ProfileTotals by hand and needs no device.
std::shared_ptr<gpu::CounterSampleBuffer> samples_of(MetalCtx& ctx, std::uint64_t n) {
  gpu::CounterSampleBufferDescriptor d;
  d.sample_count = n;
  std::string error;
  return ctx.device->new_counter_sample_buffer(d, &error);
}

MetalCtx one_thread_ctx() {
  gpu::DeviceOptions o;
  o.pool_threads = 1;
  return MetalCtx(KELVO_GPU_TEST_KERNELS, gpu::Device::create(o));
}

void dispatch(MetalCtx& ctx, gpu::ComputeEncoder* enc, const char* kernel,
              std::vector<GBuf> buffers, std::uint32_t n) {
  enc->set_compute_pipeline_state(ctx.pipe(kernel));
  std::uint32_t i = 0;
  for (const GBuf& b : buffers) enc->set_buffer(b.buf, b.off, i++);
  // After the loop i equals the number of buffers, so the count is bound right behind them: at
  // index 2 for {a, b}, at index 0 for no buffers.
  enc->set_bytes(&n, 4, i);
  enc->dispatch_threads({n, 1, 1}, {32, 1, 1});
}

TEST(Profiler, LabelsStagesByTheirKernels) {
  MetalCtx ctx(KELVO_GPU_TEST_KERNELS);
  GBuf a = ctx.alloc(4 * 64), b = ctx.alloc(4 * 64);
  auto cb = ctx.queue->command_buffer_with_unretained_references();
  auto prof = profile_begin(cb, "r8");
  gpu::ComputeEncoder* enc = profile_encoder(prof);
  EXPECT_EQ(enc, prof.get());
  dispatch(ctx, enc, "produce", {a}, 64);
  dispatch(ctx, enc, "mirror_add", {a, b}, 64);
  dispatch(ctx, enc, "produce", {a}, 64);  // already named: not added twice
  enc->memory_barrier(gpu::BarrierScope::kBuffers);
  enc->memory_barrier(gpu::BarrierScope::kBuffers);  // a stage in which no pipeline is set
  dispatch(ctx, enc, "nothing", {}, 1);
  enc->end_encoding();
  cb->commit();
  wait_checked(*cb);
  EXPECT_EQ(prof->labels(), (std::vector<std::string>{"r8:produce+mirror_add", "(empty)", "r8:nothing"}));
  // Three stages at two samples each.
  EXPECT_EQ(prof->next_sample(), 6u);

  const ProfileTotals before = profile_totals();
  profile_end(prof, true);
  const ProfileTotals after = profile_totals();
  EXPECT_EQ(after.passes, before.passes + 1);
  for (const char* label : {"r8:produce+mirror_add", "(empty)", "r8:nothing"}) {
    SCOPED_TRACE(label);
    // The label is missing from the earlier copy if no test has measured it yet, and at() would
    // throw.
    const auto was = before.stages.count(label) ? before.stages.at(label).count : 0;
    EXPECT_EQ(after.stages.at(label).count, was + 1);
  }
  // Not strictly greater, since a stage may measure 0 ms.
  EXPECT_GE(after.total, before.total);
  EXPECT_FALSE(after.report().empty());
}

// With a pool of one, a concurrent stage runs its last dispatch first, so the
// consumer is right only when the barrier between them took effect.
TEST(Profiler, ABarrierWithoutASamplePairReachesTheEncoder) {
  struct Case {
    std::uint64_t samples;
    std::size_t stages;
  } cases[] = {{2, 1}, {4, 2}, {3, 1}};
  // The first stage takes two samples and a split needs two more, so 2 and 3 samples leave one
  // stage and 4 give two.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    MetalCtx ctx = one_thread_ctx();
    const std::uint32_t n = 100;
    GBuf a = ctx.alloc(4 * n), b = ctx.alloc(4 * n);
    auto cb = ctx.queue->command_buffer();
    // Built directly because profile_begin would use the shared buffer, whose size a test cannot
    // choose.
    KelvoProfEncoder prof(cb, samples_of(ctx, c.samples), "t:");
    dispatch(ctx, &prof, "produce", {a}, n);
    prof.memory_barrier(gpu::BarrierScope::kBuffers);
    dispatch(ctx, &prof, "mirror_add", {a, b}, n);
    prof.end_encoding();
    cb->commit();
    wait_checked(*cb);
    EXPECT_EQ(prof.labels().size(), c.stages);
    const float* out = b.ptr<float>();
    for (std::uint32_t i = 0; i < n; ++i) {
      // With n = 100 the expected value is 50.5 for every i, for example 0.5 + 50 at i = 0. Halves
      // of this size are exact in float, so plain equality works.
      ASSERT_EQ(out[i], 0.5f * static_cast<float>(i + 1) + 0.5f * static_cast<float>(n - i)) << i;
    }
  }
}

TEST(Profiler, EndWithoutSamplesSaysSo) {
  MetalCtx ctx(KELVO_GPU_TEST_KERNELS);
  auto cb = ctx.queue->command_buffer();
  // The constructor opens a stage even without samples, hence the one stage in the message.
  auto prof = std::make_shared<KelvoProfEncoder>(cb, nullptr, "");
  prof->end_encoding();
  cb->commit();
  wait_checked(*cb);
  const ProfileTotals before = profile_totals();
  ::testing::internal::CaptureStderr();
  profile_end(prof, true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[profile] no samples (1 stages)\n");
  EXPECT_EQ(profile_totals().passes, before.passes);
}

TEST(Profiler, ReportsMillisecondsPerPassLargestFirst) {
  ProfileTotals t;
  EXPECT_EQ(t.report(), "");  // nothing measured: no report
  t.passes = 2;
  t.stages["r1:a"] = {1.0, 2};
  t.stages["r1:b"] = {3.0, 2};
  t.total = 4.0;
  // Over 2 passes 3.0 ms becomes 1.500 ms per pass and 75% of the 4.0 ms total. r1:b comes first
  // although the map holds r1:a first.
  EXPECT_EQ(t.report(),
            "\n[profile] 2 passes, 2.00 ms GPU per pass (stages summed)\n"
            "     1.500 ms/pass  75.0%       2  r1:b\n"
            "     0.500 ms/pass  25.0%       2  r1:a\n");
  ProfileTotals none_counted;
  none_counted.stages["x"] = {0.0, 1};
  // Zero passes are printed as 0 but divided as 1, and a zero total gives a share of 0 instead of
  // NaN.
  EXPECT_EQ(none_counted.report(),
            "\n[profile] 0 passes, 0.00 ms GPU per pass (stages summed)\n"
            "     0.000 ms/pass   0.0%       1  x\n");
}

}  // namespace
}  // namespace kelvo::metal
