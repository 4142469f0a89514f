// kernel_library_test.cpp: the built kernel library as the models meet it,
// through MetalCtx: a kernel's binding check failing the command buffer, a
// chosen dispatch failing, the dispatch trace, and the same bits on every
// pool size.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "engine/metal/metal_ctx.h"

namespace kelvo {
namespace {

struct Rig {
  explicit Rig(unsigned pool = 3) {
    gpu::DeviceOptions options;
    options.pool_threads = pool;
    ctx = std::make_unique<metal::MetalCtx>(KELVO_BIN_DIR "/kelvo.metallib",
                                            gpu::Device::create(options));
  }

  // row_argmax over `rows` rows of `width` logits into `tokens`.
  std::shared_ptr<gpu::CommandBuffer> argmax(const metal::GBuf& logits, const metal::GBuf& tokens,
                                             std::uint32_t rows, std::uint32_t width) {
    auto cb = ctx->queue->command_buffer_with_unretained_references();
    gpu::ComputeEncoder* enc = cb->compute_encoder(gpu::DispatchType::kConcurrent);
    enc->set_compute_pipeline_state(ctx->pipe("row_argmax"));
    enc->set_buffer(logits.buf, logits.off, 0);
    enc->set_buffer(tokens.buf, tokens.off, 1);
    enc->set_bytes(&width, 4, 2);
    enc->dispatch_threadgroups({rows, 1, 1}, {1024, 1, 1});
    enc->memory_barrier(gpu::BarrierScope::kBuffers);
    enc->end_encoding();
    cb->commit();
    return cb;
  }

  std::unique_ptr<metal::MetalCtx> ctx;
};

std::string gpu_error_of(gpu::CommandBuffer& cb) {
  try {
    metal::wait_checked(cb);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(KernelLibrary, AnUndersizedBindingFailsTheCommandBufferWithTheKernelsMessage) {
  Rig rig;
  metal::GBuf logits = rig.ctx->alloc(4 * 100 * 3), tokens = rig.ctx->alloc(16);
  auto* x = logits.ptr<float>();
  for (int i = 0; i < 300; ++i) x[i] = static_cast<float>(i % 100);
  // Four rows of 100 read past the 300 values.
  auto cb = rig.argmax(logits, tokens, 4, 100);
  EXPECT_EQ(gpu_error_of(*cb), "GPU error: row_argmax: buffer 0 holds 1200 bytes, needs 1600");
  // An offset binding has only the rest of its buffer.
  metal::GBuf late = logits;
  late.off = 4;
  cb = rig.argmax(late, tokens, 3, 100);
  EXPECT_EQ(gpu_error_of(*cb), "GPU error: row_argmax: buffer 0 holds 1196 bytes, needs 1200");
  // Nothing was written before the check failed, and the next buffer runs.
  EXPECT_EQ(tokens.ptr<std::int32_t>()[0], 0);
  cb = rig.argmax(logits, tokens, 3, 100);
  EXPECT_EQ(gpu_error_of(*cb), "");
  EXPECT_EQ(tokens.ptr<std::int32_t>()[2], 99);
}

TEST(KernelLibrary, AChosenDispatchFailsAndTheTraceRecordsWhatWasEncoded) {
  Rig rig;
  metal::GBuf logits = rig.ctx->alloc(4 * 64 * 2), tokens = rig.ctx->alloc(8);
  rig.ctx->device->trace_dispatches(true);
  rig.ctx->device->fail_dispatch("row_argmax", 1, "injected fault");
  EXPECT_EQ(gpu_error_of(*rig.argmax(logits, tokens, 2, 64)), "");
  EXPECT_EQ(gpu_error_of(*rig.argmax(logits, tokens, 2, 64)), "GPU error: injected fault");
  const auto trace = rig.ctx->device->dispatch_trace();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[1].kernel, "row_argmax");
  EXPECT_FALSE(trace[1].by_threads);
  EXPECT_EQ(trace[1].grid[0], 2u);
  EXPECT_EQ(trace[1].group_size[0], 1024u);
  ASSERT_NE(trace[1].constant(2), nullptr);
  std::uint32_t width;
  std::memcpy(&width, trace[1].constant(2)->data(), 4);
  EXPECT_EQ(width, 64u);
}

// The device spreads a dispatch over its whole pool: the tokens must not
// depend on how many threads it has.
TEST(KernelLibrary, ResultsDoNotDependOnThePoolSize) {
  const std::uint32_t rows = 37, width = 1000;
  std::vector<std::int32_t> first;
  for (unsigned pool : {1u, 3u, 8u}) {
    SCOPED_TRACE(pool);
    Rig rig(pool);
    metal::GBuf logits = rig.ctx->alloc(4ull * rows * width), tokens = rig.ctx->alloc(4 * rows);
    auto* x = logits.ptr<float>();
    for (std::uint32_t i = 0; i < rows * width; ++i) x[i] = static_cast<float>((i * 2654435761u) % 977);
    ASSERT_EQ(gpu_error_of(*rig.argmax(logits, tokens, rows, width)), "");
    std::vector<std::int32_t> got(tokens.ptr<std::int32_t>(), tokens.ptr<std::int32_t>() + rows);
    if (first.empty()) first = got;
    EXPECT_EQ(got, first);
  }
}

}  // namespace
}  // namespace kelvo
