// command_queue_test.cpp: command buffers on the queue's worker: order,
// barriers, parts, events, handlers, failures and buffers over file mappings.
#include "platform/gpu/command_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/gpu/gpu_testing.h"

namespace kelvo::gpu {
namespace {

using testing::log_of;
using testing::read;
using testing::Rig;

// Only run_chain passes serial_concurrent; the other tests take its default of false and choose
// just the pool size.
DeviceOptions pool_of(unsigned n, bool serial_concurrent = false) {
  DeviceOptions o;
  o.pool_threads = n;
  o.serial_concurrent = serial_concurrent;
  return o;
}

TEST(CommandQueue, RunsCommandBuffersInCommitOrder) {
  Rig rig(pool_of(3));
  // One word more than the 100 values the buffers append, each with one thread and its own index
  // as the value.
  auto log = rig.buffer(4 * 101);
  std::vector<std::shared_ptr<CommandBuffer>> cbs;
  const std::thread::id here = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on(100);
  for (std::uint32_t i = 0; i < 100; ++i) {
    // Odd buffers retain their references and even ones do not, so both kinds are mixed in one
    // commit order.
    auto cb = i % 2 ? rig.queue->command_buffer() : rig.queue->command_buffer_with_unretained_references();
    EXPECT_EQ(cb->status(), Status::kNotEnqueued);
    ComputeEncoder* enc = cb->compute_encoder(DispatchType::kConcurrent);
    rig.dispatch(enc, "append", {log}, i, 1);
    enc->end_encoding();
    // Each handler captures i by value, since the loop moves on before the handler runs, and
    // writes a slot of its own. ran_on is captured by reference, so it must stay alive and
    // unresized until the last buffer has completed.
    cb->add_completed_handler([&ran_on, i](CommandBuffer&) { ran_on[i] = std::this_thread::get_id(); });
    cb->commit();
    cbs.push_back(cb);
  }
  // Waiting for the last buffer is enough: the single worker finishes each buffer and its handlers
  // before it starts the next, so every slot of ran_on is written by now.
  cbs.back()->wait_until_completed();
  std::vector<std::uint32_t> want(100);
  for (std::uint32_t i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(log_of(log), want);
  for (std::uint32_t i = 0; i < 100; ++i) {
    EXPECT_EQ(cbs[i]->status(), Status::kCompleted);
    EXPECT_NE(ran_on[i], here);  // never on the committing thread
    EXPECT_LE(cbs[i]->gpu_start_time(), cbs[i]->gpu_end_time());
  }
  // A time of 0 means that the worker has not started the buffer, so this shows that the field was
  // set at all.
  EXPECT_GT(cbs[0]->gpu_start_time(), 0.0);
  // The first buffer ends before the second starts, which shows that the worker does not overlap
  // buffers.
  EXPECT_LE(cbs[0]->gpu_end_time(), cbs[1]->gpu_start_time());
  EXPECT_EQ(rig.queue->command_buffers_made(), 100u);
}

// mirror_add reads rows that other parts of produce write: right only when a
// barrier orders the two. A pool of one makes the missing barrier certain to
// show, because a region starts with its last dispatch.
TEST(CommandQueue, AProducerAndItsConsumerNeedTheirBarrier) {
  // The last field is the expected verdict on the result, not on the status. The row without a
  // barrier must produce wrong numbers, which is why it uses a pool of one, where the order is
  // certain.
  struct Case {
    const char* name;
    DispatchType type;
    bool barrier;
    unsigned pool;
    bool right;
  } cases[] = {
      {"concurrent with barrier, pool 1", DispatchType::kConcurrent, true, 1, true},
      {"concurrent with barrier, pool 8", DispatchType::kConcurrent, true, 8, true},
      {"concurrent without barrier", DispatchType::kConcurrent, false, 1, false},
      {"serial without barrier", DispatchType::kSerial, false, 1, true},
  };
  const std::uint32_t n = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(pool_of(c.pool));
    auto a = rig.buffer(4 * n), b = rig.buffer(4 * n);
    auto cb = rig.queue->command_buffer();
    ComputeEncoder* enc = cb->compute_encoder(c.type);
    // In a concurrent encoder without the barrier, this dispatch and the next share a region, and
    // mirror_add runs first and reads a before produce has filled it.
    rig.dispatch(enc, "produce", {a}, n, n);
    if (c.barrier) enc->memory_barrier(BarrierScope::kBuffers);
    rig.dispatch(enc, "mirror_add", {a, b}, n, n);
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    // A missing barrier is no error to the queue: the buffer still completes, and only the numbers
    // tell the cases apart.
    ASSERT_EQ(cb->status(), Status::kCompleted) << cb->error();
    const auto out = read<float>(b, n);
    bool right = true;
    for (std::uint32_t i = 0; i < n; ++i) {
      // The first term belongs to element i and the second to its mirror n - 1 - i. With n = 1000
      // the sum is 500.5 for every i, for example 0.5 + 500 at i = 0. All these values are exact
      // in a float, so == is a fair comparison.
      right = right && out[i] == 0.5f * static_cast<float>(i + 1) + 0.5f * static_cast<float>(n - i);
    }
    // The elements are folded into one verdict because the case without a barrier passes as soon
    // as a single element is wrong.
    EXPECT_EQ(right, c.right);
  }
}

// A grid of one threadgroup runs as one part, a long grid along x (8192
// groups and more) as one part per 2048 groups up to 16 a thread, any other
// grid as pool-size parts, also when they share a region. A kernel that asks
// for its part count gets it, up to 16 a thread, wherever the grid is split.
TEST(CommandQueue, GridsRunAsOnePartPoolSizePartsOrFinerPartsWhenLong) {
  // The counts for long grids are worked out per thread: groups / 2048 rounded down, at most 16,
  // times the pool size. 8192 groups give 4 * 8 = 32 parts and 20000 give 9 * 8 = 72. 40000 would
  // give 19 a thread, so a pool of 3 stops at 16 * 3 = 48.
  struct Grid {
    Size groups;
    std::uint32_t parts;  // the calls it gets and the part count each call sees
    // 0 is a real request and differs from -1: the kernel that asks for 0 gets the pool size, 8
    // parts on a pool of 8. A request for 1000 on a pool of 3 is cut to 48, and a single group or
    // a pool of one stays at one part whatever is asked.
    int ask = -1;         // the count asks_parts asks for; -1: count_parts, which asks none
  };
  struct Case {
    const char* name;
    unsigned pool;
    DispatchType type;
    std::vector<Grid> grids;  // dispatched without barriers
  } cases[] = {
      {"one group", 8, DispatchType::kConcurrent, {{{1, 1, 1}, 1}}},
      {"two groups along x", 8, DispatchType::kConcurrent, {{{2, 1, 1}, 8}}},
      {"two groups along z", 3, DispatchType::kConcurrent, {{{1, 1, 2}, 3}}},
      {"serial, one and many", 8, DispatchType::kSerial, {{{1, 1, 1}, 1}, {{4, 2, 1}, 8}}},
      {"one region, one and many", 8, DispatchType::kConcurrent,
       {{{1, 1, 1}, 1}, {{5, 1, 1}, 8}, {{1, 1, 1}, 1}, {{1, 3, 1}, 8}}},
      {"one region, pool of one", 1, DispatchType::kConcurrent, {{{1, 1, 1}, 1}, {{5, 1, 1}, 1}}},
      {"just short of long", 8, DispatchType::kConcurrent, {{{8191, 1, 1}, 8}}},
      {"long", 8, DispatchType::kConcurrent, {{{8192, 1, 1}, 32}}},
      {"long, capped", 3, DispatchType::kConcurrent, {{{40000, 1, 1}, 48}}},
      {"long but over rows", 8, DispatchType::kConcurrent, {{{8192, 2, 1}, 8}}},
      {"one region, long among short", 8, DispatchType::kConcurrent,
       {{{1, 1, 1}, 1}, {{20000, 1, 1}, 72}, {{5, 1, 1}, 8}}},
      {"long, pool of one", 1, DispatchType::kConcurrent, {{{40000, 1, 1}, 1}}},
      {"asks for more", 8, DispatchType::kConcurrent, {{{5, 1, 1}, 20, 20}}},
      {"asks for fewer", 8, DispatchType::kConcurrent, {{{5, 2, 1}, 3, 3}}},
      {"asks the device's", 8, DispatchType::kConcurrent, {{{5, 1, 1}, 8, 0}}},
      {"asks too many", 3, DispatchType::kConcurrent, {{{5, 1, 1}, 48, 1000}}},
      {"long, asks for fewer", 8, DispatchType::kConcurrent, {{{20000, 1, 1}, 8, 8}}},
      {"one group asks in vain", 8, DispatchType::kConcurrent, {{{1, 1, 1}, 1, 20}}},
      {"pool of one asks in vain", 1, DispatchType::kConcurrent, {{{5, 1, 1}, 1, 20}}},
      {"one region, asked among not", 8, DispatchType::kConcurrent,
       {{{5, 1, 1}, 20, 20}, {{5, 1, 1}, 8}, {{1, 1, 1}, 1, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(pool_of(c.pool));
    // One buffer per grid keeps the counts apart when several dispatches share a region, where
    // they may run at the same time.
    std::vector<std::shared_ptr<Buffer>> seen;
    auto cb = rig.queue->command_buffer();
    ComputeEncoder* enc = cb->compute_encoder(c.type);
    for (const Grid& g : c.grids) {
      enc->set_compute_pipeline_state(rig.pipe(g.ask < 0 ? "count_parts" : "asks_parts"));
      seen.push_back(rig.buffer(8));
      // Cleared by hand, so that the check does not depend on what a new buffer holds.
      std::memset(seen.back()->contents(), 0, 8);
      enc->set_buffer(seen.back(), 0, 0);
      // The -1 of a grid that asks for nothing must not reach the unsigned cast, where it would
      // become 4294967295. Such a grid binds 0, so both kernels are encoded the same way.
      const std::uint32_t ask = static_cast<std::uint32_t>(g.ask < 0 ? 0 : g.ask);
      enc->set_bytes(&ask, sizeof ask, 1);
      // The grid is counted in threadgroups, not threads: {1, 1, 1} is one group of 32 threads and
      // still runs as one part.
      enc->dispatch_threadgroups(g.groups, {32, 1, 1});
    }
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    ASSERT_EQ(cb->status(), Status::kCompleted) << cb->error();
    for (std::size_t i = 0; i < c.grids.size(); ++i) {
      SCOPED_TRACE(i);
      // Both words must equal the expected count, so a grid that is split correctly but tells its
      // kernel another part count fails as well.
      const auto got = read<std::uint32_t>(seen[i], 2);
      EXPECT_EQ(got[0], c.grids[i].parts);
      EXPECT_EQ(got[1], c.grids[i].parts);
    }
  }
}

// A small pass: produce, row sums, a scale over the sums; the bits of the
// result for one encoder type and pool size.
std::vector<std::uint32_t> run_chain(DispatchType type, unsigned pool, bool serial_concurrent) {
  Rig rig(pool_of(pool, serial_concurrent));
  // 37 rows divide evenly over neither 3 nor 8 threads, so the parts of a split differ in size.
  const std::uint32_t rows = 37, cols = 29;
  auto a = rig.buffer(4 * rows * cols), sums = rig.buffer(4 * rows);
  auto cb = rig.queue->command_buffer();
  ComputeEncoder* enc = cb->compute_encoder(type);
  rig.dispatch(enc, "produce", {a}, rows * cols, rows * cols);
  // row_sums reads what produce writes, and scale_shift then works on the sums, so a concurrent
  // encoder needs both barriers. In a serial encoder they change nothing, since each dispatch is a
  // region of its own.
  enc->memory_barrier(BarrierScope::kBuffers);
  enc->set_compute_pipeline_state(rig.pipe("row_sums"));
  enc->set_buffer(a, 0, 0);
  enc->set_buffer(sums, 0, 1);
  const std::uint32_t shape[2] = {rows, cols};
  enc->set_bytes(shape, sizeof shape, 2);
  // This grid is 37 threadgroups of 32 threads, while the last dispatch below asks for 37 threads,
  // which fill one group of 32 and leave 5 for a second.
  enc->dispatch_threadgroups({rows, 1, 1}, {32, 1, 1});
  enc->memory_barrier(BarrierScope::kBuffers);
  enc->set_compute_pipeline_state(rig.pipe("scale_shift"));
  // Bindings last from one dispatch to the next, so each index is bound anew here: sums takes the
  // place of a at 0, and the byte blocks replace the buffer at 1 and the shape at 2.
  enc->set_buffer(sums, 0, 0);
  enc->set_bytes(&rows, 4, 1);
  const float k = 0.37f;
  enc->set_bytes(&k, 4, 2);
  enc->dispatch_threads({rows, 1, 1}, {32, 1, 1});
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), Status::kCompleted) << cb->error();
  // The floats are read as raw words, so the comparison is bit for bit. Comparing floats would let
  // 0 and -0 pass as equal.
  return read<std::uint32_t>(sums, rows);
}

TEST(CommandQueue, ConcurrentEqualsSerialOnEveryPoolSize) {
  // The reference is a serial encoder on one thread, where nothing runs in parallel and each
  // dispatch follows the one before.
  const auto want = run_chain(DispatchType::kSerial, 1, false);
  for (unsigned pool : {1u, 3u, 8u}) {
    SCOPED_TRACE(pool);
    EXPECT_EQ(run_chain(DispatchType::kSerial, pool, false), want);
    EXPECT_EQ(run_chain(DispatchType::kConcurrent, pool, false), want);
    EXPECT_EQ(run_chain(DispatchType::kConcurrent, pool, true), want);
  }
}

TEST(CommandQueue, AnEventWaitHoldsTheQueueUntilTheHostSignals) {
  Rig rig;
  auto log = rig.buffer(4 * 8);
  auto event = rig.device->new_shared_event();
  // A second event, signalled by the worker after the append, lets the host see how far the first
  // buffer got without waiting for its completion.
  auto done = rig.device->new_shared_event();
  auto first = rig.queue->command_buffer();
  // Encoded before the dispatch, so the worker stops here with the buffer scheduled and none of
  // its work done.
  first->encode_wait_for_event(event, 2);
  ComputeEncoder* enc = first->compute_encoder();
  rig.dispatch(enc, "append", {log}, 11, 1);
  enc->end_encoding();
  first->encode_signal_event(done, 5);
  first->commit();
  auto second = rig.queue->command_buffer();
  enc = second->compute_encoder();
  rig.dispatch(enc, "append", {log}, 22, 1);
  enc->end_encoding();
  second->commit();

  event->set_signaled_value(1);  // not yet the value waited for
  // The timed wait has to fail, and it also gives the worker time to pick up the first buffer,
  // which the kScheduled check below relies on.
  EXPECT_FALSE(done->wait_until_signaled_value(5, 50));
  EXPECT_EQ(first->status(), Status::kScheduled);
  // The second buffer has no wait of its own; it stays committed because the only worker is held
  // inside the first.
  EXPECT_EQ(second->status(), Status::kCommitted);
  EXPECT_TRUE(log_of(log).empty());
  event->set_signaled_value(2);
  // The long timeout only matters when the signal never comes: the test then fails here instead of
  // hanging.
  EXPECT_TRUE(done->wait_until_signaled_value(5, 60'000));
  // The event fires before the first buffer is complete, so the log is read only after the second
  // buffer, which runs behind it, has finished.
  second->wait_until_completed();
  EXPECT_EQ(log_of(log), (std::vector<std::uint32_t>{11, 22}));
}

TEST(CommandQueue, HandlersRunInOrderOnceTheStatusIsFinalAndBeforeWaitersWake) {
  Rig rig;
  auto cb = rig.queue->command_buffer();
  ComputeEncoder* enc = cb->compute_encoder();
  rig.dispatch(enc, "nothing", {}, 0, 1);
  enc->end_encoding();
  std::vector<std::string> seen;  // written on the worker, read after the wait
  for (const char* name : {"first", "second", "third"}) {
    cb->add_completed_handler([&seen, name](CommandBuffer& c) {
      seen.push_back(std::string(name) + (c.status() == Status::kCompleted ? " completed" : " early"));
      // The pause keeps each handler busy for a while. If waiters woke before the handlers were
      // done, the main thread would find a list with fewer than three entries.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  }
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(seen, (std::vector<std::string>{"first completed", "second completed", "third completed"}));
  auto never = rig.queue->command_buffer();
  never->wait_until_completed();  // never committed: returns at once
  EXPECT_EQ(never->status(), Status::kNotEnqueued);
}

// Encodes: signal(before), kernel under test, append 1, signal(after).
struct FailingBuffer {
  std::shared_ptr<CommandBuffer> cb;
  std::shared_ptr<SharedEvent> after;
};

TEST(CommandQueue, AFailureEndsItsBufferWithItsMessageAndLaterBuffersRun) {
  struct Case {
    const char* kernel;
    // The first two texts are passed on as the kernel gave them. The third names the kernel
    // itself, as the text for one that fails without a message.
    std::string message;
  } cases[] = {
      {"fail", "the test kernel failed"},
      {"throws", "thrown by a kernel"},
      {"fail_quietly", "kernel fail_quietly failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kernel);
    Rig rig(pool_of(3));
    auto log = rig.buffer(4 * 8);
    auto after = rig.device->new_shared_event();
    auto bad = rig.queue->command_buffer();
    ComputeEncoder* enc = bad->compute_encoder(DispatchType::kConcurrent);
    rig.dispatch(enc, c.kernel, {}, 0);
    // The barrier puts the append into a later region. Without it, the region would hand out the
    // append first, and the append could run before the failure.
    enc->memory_barrier(BarrierScope::kBuffers);
    rig.dispatch(enc, "append", {log}, 1, 1);
    enc->end_encoding();
    // Nothing ever signals 1000, so a worker that did wait here would hang the test.
    bad->encode_wait_for_event(after, 1000);  // skipped: the buffer has failed
    bad->encode_signal_event(after, 1);       // still fires
    bad->commit();
    auto next = rig.queue->command_buffer();
    enc = next->compute_encoder();
    rig.dispatch(enc, "append", {log}, 2, 1);
    enc->end_encoding();
    next->commit();
    // This wait covers the failed buffer too, as it was committed earlier on the same queue.
    next->wait_until_completed();
    EXPECT_EQ(bad->status(), Status::kError);
    EXPECT_EQ(bad->error(), c.message);
    EXPECT_EQ(after->signaled_value(), 1u);
    EXPECT_EQ(next->status(), Status::kCompleted);
    // Only the 2 of the later buffer is there: the 1 behind the failed kernel was skipped, and the
    // failure did not reach the next buffer.
    EXPECT_EQ(log_of(log), std::vector<std::uint32_t>{2});
  }
}

TEST(CommandQueue, BadEncodingsFailTheirBuffer) {
  Rig rig;
  auto small = rig.buffer(64);
  struct Case {
    const char* name;
    // Encodes one bad command and ends its encoder, since committing with an open one would stop
    // the process. The encoding calls report nothing; the failure shows only in the status and
    // error of the completed buffer.
    std::function<void(CommandBuffer&)> encode;
    std::string message;
  } cases[] = {
      {"no pipeline",
       [&](CommandBuffer& cb) {
         ComputeEncoder* e = cb.compute_encoder();
         e->dispatch_threads({1, 1, 1}, {1, 1, 1});
         e->end_encoding();
       },
       "dispatch without a compute pipeline"},
      {"offset past the end",
       [&](CommandBuffer& cb) {
         ComputeEncoder* e = cb.compute_encoder();
         e->set_compute_pipeline_state(rig.pipe("nothing"));
         e->set_buffer(small, 65, 3);
         e->dispatch_threads({1, 1, 1}, {1, 1, 1});
         e->end_encoding();
       },
       "nothing: buffer offset 65 past the end (64 bytes) at index 3"},
      {"threadgroup over the kernel's limit",
       [&](CommandBuffer& cb) {
         ComputeEncoder* e = cb.compute_encoder();
         e->set_compute_pipeline_state(rig.pipe("small_groups"));
         // 8 * 8 * 2 = 128 threads, twice the limit of 64 that the message names.
         e->dispatch_threadgroups({1, 1, 1}, {8, 8, 2});
         e->end_encoding();
       },
       "small_groups: threadgroup larger than the kernel's limit of 64 threads"},
      {"threadgroup of 0",
       [&](CommandBuffer& cb) {
         ComputeEncoder* e = cb.compute_encoder();
         e->set_compute_pipeline_state(rig.pipe("nothing"));
         e->dispatch_threads({4, 1, 1}, {0, 1, 1});
         e->end_encoding();
       },
       "nothing: threadgroup size of 0"},
      {"copy past the end",
       [&](CommandBuffer& cb) {
         BlitEncoder* b = cb.blit_encoder();
         // Only the source range is bad: 32 + 33 = 65 is one byte past the 64, while the
         // destination range 0 + 33 fits.
         b->copy_from_buffer(small, 32, small, 0, 33);
         b->end_encoding();
       },
       "blit copy outside a buffer"},
      {"fill past the end",
       [&](CommandBuffer& cb) {
         BlitEncoder* b = cb.blit_encoder();
         // 60 + 5 = 65, again a single byte past the end, so the check has to be exact.
         b->fill_buffer(small, 60, 5, 1);
         b->end_encoding();
       },
       "blit fill outside a buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one queue, so each also shows that the failure before it left nothing behind
    // in the next buffer.
    auto cb = rig.queue->command_buffer();
    c.encode(*cb);
    cb->commit();
    cb->wait_until_completed();
    EXPECT_EQ(cb->status(), Status::kError);
    EXPECT_EQ(cb->error(), c.message);
  }
  // A rebind at a good offset clears the bad one.
  auto cb = rig.queue->command_buffer();
  ComputeEncoder* e = cb->compute_encoder();
  e->set_compute_pipeline_state(rig.pipe("nothing"));
  e->set_buffer(small, 65, 3);
  // Keeps the buffer bound at index 3 and changes only its offset. What counts is the offset bound
  // at the dispatch, and 64, equal to the length, is still accepted; 65 is the first that fails.
  e->set_buffer_offset(64, 3);
  e->dispatch_threads({1, 1, 1}, {1, 1, 1});
  e->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  EXPECT_EQ(cb->status(), Status::kCompleted) << cb->error();
}

TEST(CommandQueue, ATestCanFailTheNextBuffer) {
  Rig rig;
  auto log = rig.buffer(4 * 8);
  // Set before either buffer is committed, so the first one to run takes the failure and the
  // second runs normally.
  rig.device->fail_next_command_buffer("injected");
  std::shared_ptr<CommandBuffer> cbs[2];
  for (std::uint32_t i = 0; i < 2; ++i) {
    cbs[i] = rig.queue->command_buffer();
    ComputeEncoder* enc = cbs[i]->compute_encoder();
    rig.dispatch(enc, "append", {log}, i, 1);
    enc->end_encoding();
    cbs[i]->commit();
  }
  cbs[1]->wait_until_completed();
  EXPECT_EQ(cbs[0]->status(), Status::kError);
  EXPECT_EQ(cbs[0]->error(), "injected");
  EXPECT_EQ(cbs[1]->status(), Status::kCompleted);
  // The first buffer would have appended 0; only the 1 of the second arrived.
  EXPECT_EQ(log_of(log), std::vector<std::uint32_t>{1});
}

// The chosen dispatch fails its buffer: the appends before it ran, the one
// after it in the same buffer did not, and later buffers run again.
TEST(CommandQueue, ATestCanFailAChosenDispatch) {
  Rig rig;
  auto log = rig.buffer(4 * 8);
  // The count starts at 0, covers only dispatches of the named kernel and carries on across
  // buffers. The first buffer appends 0 and 1, so number 2 is the first append of the second
  // buffer. The "nothing" dispatches in between do not count.
  rig.device->fail_dispatch("append", 2, "chosen");
  std::shared_ptr<CommandBuffer> cbs[2];
  std::uint32_t value = 0;
  for (int b = 0; b < 2; ++b) {
    cbs[b] = rig.queue->command_buffer();
    ComputeEncoder* enc = cbs[b]->compute_encoder();
    for (int i = 0; i < 2; ++i) {
      rig.dispatch(enc, "nothing", {}, 0, 1);
      rig.dispatch(enc, "append", {log}, value++, 1);
    }
    enc->end_encoding();
    cbs[b]->commit();
  }
  cbs[1]->wait_until_completed();
  EXPECT_EQ(cbs[0]->status(), Status::kCompleted) << cbs[0]->error();
  EXPECT_EQ(cbs[1]->status(), Status::kError);
  EXPECT_EQ(cbs[1]->error(), "chosen");
  // The values 2 and 3 are both absent: the chosen dispatch did not run its kernel, and the append
  // behind it was skipped.
  EXPECT_EQ(log_of(log), (std::vector<std::uint32_t>{0, 1}));

  auto again = rig.queue->command_buffer();  // the failure was taken
  ComputeEncoder* enc = again->compute_encoder();
  rig.dispatch(enc, "append", {log}, 9, 1);
  enc->end_encoding();
  again->commit();
  again->wait_until_completed();
  EXPECT_EQ(again->status(), Status::kCompleted) << again->error();
  EXPECT_EQ(log_of(log), (std::vector<std::uint32_t>{0, 1, 9}));
}

TEST(CommandQueue, TheTraceRecordsKernelGridConstantsBuffersAndBarriers) {
  Rig rig;
  auto out = rig.buffer(64);
  // Encodes the same two dispatches on each call, so the second call, with tracing off, would
  // bring the record to four if it were still kept.
  auto run = [&](bool trace) {
    rig.device->trace_dispatches(trace);
    auto cb = rig.queue->command_buffer();
    ComputeEncoder* enc = cb->compute_encoder(DispatchType::kConcurrent);
    enc->set_compute_pipeline_state(rig.pipe("nothing"));
    const std::uint32_t words[3] = {7, 8, 9};
    enc->set_bytes(words, sizeof words, 2);
    enc->set_buffer(out, 0, 0);
    enc->dispatch_threadgroups({3, 2, 1}, {32, 1, 1});
    enc->memory_barrier(BarrierScope::kBuffers);
    enc->set_buffer(out, 0, 2);  // a buffer replaces the block at 2
    const std::uint8_t flag = 1;
    enc->set_bytes(&flag, 1, 5);
    // Moves only the binding of the second dispatch; the trace of the first must still show offset
    // 0.
    enc->set_buffer_offset(16, 0);
    enc->dispatch_threads({100, 1, 1}, {64, 1, 1});
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    EXPECT_EQ(cb->status(), Status::kCompleted) << cb->error();
  };
  run(true);
  const std::vector<TracedDispatch> t = rig.device->dispatch_trace();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].kernel, "nothing");
  EXPECT_FALSE(t[0].by_threads);
  EXPECT_FALSE(t[0].after_barrier);
  EXPECT_TRUE(t[1].after_barrier);
  // The grid is recorded in the unit of the call: threadgroups here, threads for the second
  // dispatch, with by_threads telling which.
  EXPECT_EQ(std::vector<std::uint64_t>(t[0].grid, t[0].grid + 3), (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(t[0].group_size[0], 32u);
  ASSERT_EQ(t[0].constants.size(), 1u);
  ASSERT_NE(t[0].constant(2), nullptr);
  // The block is kept as raw bytes, so each 32-bit word shows up low byte first: 7 becomes 7, 0,
  // 0, 0.
  EXPECT_EQ(*t[0].constant(2), (std::vector<std::uint8_t>{7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0}));
  EXPECT_TRUE(t[1].by_threads);
  EXPECT_EQ(t[1].grid[0], 100u);
  // Index 2 now holds a buffer, so the block set there for the first dispatch must not linger in
  // the second.
  EXPECT_EQ(t[1].constant(2), nullptr);
  ASSERT_NE(t[1].constant(5), nullptr);
  EXPECT_EQ(*t[1].constant(5), std::vector<std::uint8_t>{1});
  // Buffers with the offsets bound at each dispatch; a block is no buffer.
  ASSERT_EQ(t[0].buffers.size(), 1u);
  EXPECT_EQ(t[0].buffer(0)->buffer, out.get());
  EXPECT_EQ(t[0].buffer(0)->offset, 0u);
  EXPECT_EQ(t[0].buffer(2), nullptr);
  ASSERT_EQ(t[1].buffers.size(), 2u);
  EXPECT_EQ(t[1].buffer(0)->offset, 16u);
  EXPECT_EQ(t[1].buffer(2)->buffer, out.get());
  run(false);  // stopped: nothing more is recorded, the record is kept
  EXPECT_EQ(rig.device->dispatch_trace().size(), 2u);
}

TEST(CommandQueue, BlitsCopyAndFill) {
  Rig rig;
  auto a = rig.buffer(16), b = rig.buffer(16);
  for (int i = 0; i < 16; ++i) static_cast<std::uint8_t*>(a->contents())[i] = static_cast<std::uint8_t>(i);
  auto cb = rig.queue->command_buffer();
  BlitEncoder* blit = cb->blit_encoder();
  // The fill covers all of b first and the copy then overwrites its upper half with bytes 4 to 11
  // of a. In the other order the fill would wipe out the copy.
  blit->fill_buffer(b, 0, 16, 0xee);
  blit->copy_from_buffer(a, 4, b, 8, 8);
  blit->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  ASSERT_EQ(cb->status(), Status::kCompleted) << cb->error();
  EXPECT_EQ(read<std::uint8_t>(b, 16),
            (std::vector<std::uint8_t>{0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 4, 5, 6, 7, 8,
                                       9, 10, 11}));
}

TEST(CommandQueue, AKernelReadsAWrappedFileMappingAtItsOwnAddress) {
  // The process id in the name keeps test processes running at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("kelvo-gpu-map-" + std::to_string(getpid()));
  const long page = sysconf(_SC_PAGESIZE);
  // 100 bytes more than a page, so the mapping spans more than one page and its length is not a
  // multiple of the page size.
  std::string bytes(static_cast<std::size_t>(page) + 100, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 7 + 3);
    // char may be signed, so the byte is added as unsigned; otherwise values from 128 up would
    // lower the sum.
    sum += static_cast<std::uint8_t>(bytes[i]);
  }
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before it is opened and mapped.
  std::ofstream(path, std::ios::binary) << bytes;
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* map = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
  // A mapping stays valid after its descriptor is closed.
  close(fd);
  ASSERT_NE(map, MAP_FAILED);
  {
    // The rig and the wrapped buffer live in an inner scope, so they are gone before the memory
    // under them is unmapped.
    Rig rig(pool_of(3));
    auto wrapped = rig.device->new_buffer_no_copy(map, bytes.size());
    ASSERT_NE(wrapped, nullptr);
    auto out = rig.buffer(16);
    auto cb = rig.queue->command_buffer_with_unretained_references();
    ComputeEncoder* enc = cb->compute_encoder(DispatchType::kConcurrent);
    rig.dispatch(enc, "address_and_sum", {wrapped, out}, static_cast<std::uint32_t>(bytes.size()), 1);
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    ASSERT_EQ(cb->status(), Status::kCompleted) << cb->error();
    const auto got = read<std::uint64_t>(out, 2);
    // The kernel saw the address of the mapping itself, so it read the file's pages and not a
    // copy.
    EXPECT_EQ(got[0], reinterpret_cast<std::uintptr_t>(map));
    EXPECT_EQ(got[1], sum);
  }
  munmap(map, bytes.size());
  std::filesystem::remove(path);
}

// Byte blocks are copied when set: later blocks, large or small, and changes
// to the caller's bytes after encoding do not reach an earlier dispatch.
TEST(CommandQueue, ByteBlocksAreCopiedAtEncoding) {
  Rig rig;
  struct Block {
    // Large and tiny blocks alternate, so a small block is set between large ones and its copy has
    // to survive the blocks that follow.
    std::uint32_t size;
    std::uint64_t sum = 0;
  } blocks[] = {{100'000}, {100}, {70'000}, {3}, {65'536}};
  // Each block gets 16 bytes of its own: two 64-bit words, of which the second is the sum.
  auto out = rig.buffer(16 * std::size(blocks));
  auto cb = rig.queue->command_buffer();
  ComputeEncoder* enc = cb->compute_encoder();
  enc->set_compute_pipeline_state(rig.pipe("address_and_sum"));
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < std::size(blocks); ++i) {
    bytes.assign(blocks[i].size, 0);
    for (std::uint32_t j = 0; j < blocks[i].size; ++j) {
      // Adding i gives each block its own pattern, so mixed-up blocks show. Block 3 holds the
      // bytes 3, 16 and 29 with the sum 48; read after the overwrite below, three bytes of 0xff
      // would sum to 765.
      bytes[j] = static_cast<std::uint8_t>(j * 13 + i);
      blocks[i].sum += bytes[j];
    }
    enc->set_bytes(bytes.data(), bytes.size(), 0);
    std::fill(bytes.begin(), bytes.end(), 0xff);  // the copy was taken already
    enc->set_buffer(out, 16 * i, 1);
    enc->set_bytes(&blocks[i].size, 4, 2);
    enc->dispatch_threads({1, 1, 1}, {1, 1, 1});
  }
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  ASSERT_EQ(cb->status(), Status::kCompleted) << cb->error();
  const auto got = read<std::uint64_t>(out, 2 * std::size(blocks));
  // The first word of each pair is the address of the copy, which the test cannot predict, so only
  // the sum is checked.
  for (std::size_t i = 0; i < std::size(blocks); ++i) EXPECT_EQ(got[2 * i + 1], blocks[i].sum) << i;
}

// A destroyed command buffer's byte chunks and dispatch lists go to later
// buffers of its queue: none of its dispatches, bytes or encoding failures
// reach them, and a buffer still alive keeps its own.
TEST(CommandQueue, StorageOfDestroyedBuffersCarriesNothingOver) {
  Rig rig;
  auto log = rig.buffer(4 * 64);
  auto small = rig.buffer(64);
  // Returns the buffer encoded but not committed, so a test can hold it while others are made, run
  // and destroyed. The values appended are first, first + 1 and so on.
  auto encode = [&](std::uint32_t first, std::uint32_t count, bool fail) {
    auto cb = rig.queue->command_buffer();
    ComputeEncoder* enc = cb->compute_encoder();
    if (fail) {  // the buffer's first dispatch, so none of the others runs
      enc->set_compute_pipeline_state(rig.pipe("nothing"));
      enc->set_buffer(small, 65, 3);
      enc->dispatch_threads({1, 1, 1}, {1, 1, 1});
    }
    for (std::uint32_t i = 0; i < count; ++i) rig.dispatch(enc, "append", {log}, first + i, 1);
    enc->end_encoding();
    return cb;
  };
  auto run = [&](const std::shared_ptr<CommandBuffer>& cb) {
    // Clearing the log before the commit makes the returned list the work of this buffer alone. No
    // other buffer is running then, because each run waits for its own to complete.
    std::memset(log->contents(), 0, log->length());
    cb->commit();
    cb->wait_until_completed();
    return log_of(log);
  };
  auto kept = encode(500, 3, false);  // encoded first, run last
  {
    // This buffer dies at the end of the block, so its storage is free for the next one. It holds
    // 41 dispatches and a failure, far more than the two appends that follow, so leftovers would
    // show.
    auto cb = encode(1000, 40, true);
    EXPECT_TRUE(run(cb).empty());
    EXPECT_EQ(cb->status(), Status::kError);
  }
  auto later = encode(7, 2, false);
  EXPECT_EQ(run(later), (std::vector<std::uint32_t>{7, 8}));
  EXPECT_EQ(later->status(), Status::kCompleted) << later->error();
  // The kept buffer was encoded before all the others, so its bytes and dispatches had to outlast
  // the reuse around it.
  EXPECT_EQ(run(kept), (std::vector<std::uint32_t>{500, 501, 502}));
}

TEST(CommandQueue, EncodersWriteTimestampSamples) {
  Rig rig;
  std::string error;
  CounterSampleBufferDescriptor desc;
  desc.sample_count = 4;
  auto samples = rig.device->new_counter_sample_buffer(desc, &error);
  auto cb = rig.queue->command_buffer();
  ComputePassDescriptor pass;
  pass.dispatch_type = DispatchType::kConcurrent;
  // The encoder writes its start time to sample 2 and its end time to sample 3; samples 0 and 1
  // stay untouched.
  pass.samples = {samples, 2, 3};
  ComputeEncoder* enc = cb->compute_encoder(pass);
  rig.dispatch(enc, "nothing", {}, 0, 1);
  enc->end_encoding();
  cb->commit();
  cb->wait_until_completed();
  const auto bytes = samples->resolve_counter_range(0, 4);
  std::uint64_t v[4];
  std::memcpy(v, bytes.data(), sizeof v);
  // A sample that was never written reads as the error value, which also shows that the start
  // index was honoured.
  EXPECT_EQ(v[0], kCounterErrorValue);
  EXPECT_NE(v[2], kCounterErrorValue);
  EXPECT_LE(v[2], v[3]);
}

TEST(CommandQueue, DestroyingTheQueueWaitsForItsBuffers) {
  auto device = Device::create(pool_of(2));
  std::string error;
  auto lib = device->new_library(KELVO_GPU_TEST_KERNELS, &error);
  auto pipe = device->new_compute_pipeline_state(lib->new_function("append"), &error);
  auto log = device->new_buffer(4 * 40);
  // Declared outside the block below, so the command buffers outlive their queue and their status
  // can still be read.
  std::vector<std::shared_ptr<CommandBuffer>> cbs;
  {
    // The test makes its own queue instead of using a Rig, because the queue has to be destroyed
    // while the device, the log and the buffers live on.
    auto queue = device->new_command_queue();
    for (std::uint32_t i = 0; i < 30; ++i) {
      auto cb = queue->command_buffer();
      ComputeEncoder* enc = cb->compute_encoder();
      enc->set_compute_pipeline_state(pipe);
      enc->set_buffer(log, 0, 0);
      enc->set_bytes(&i, 4, 1);
      enc->dispatch_threads({1, 1, 1}, {1, 1, 1});
      enc->end_encoding();
      cb->commit();
      cbs.push_back(cb);
    }
  }
  // No wait comes before this: leaving the block destroyed the queue, and that alone must have let
  // all 30 buffers finish.
  for (const auto& cb : cbs) EXPECT_EQ(cb->status(), Status::kCompleted);
  EXPECT_EQ(testing::log_of(log).size(), 30u);
}

TEST(CommandQueueDeathTest, MisuseStops) {
  // The rig runs threads, and forking a process with threads is risky. In this style the child
  // starts the test program afresh and runs this test from the top, building its own rig before it
  // reaches the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Rig rig;
  // The encoder is opened but never ended, so the commit itself must stop the process. The text is
  // matched against what the child writes to stderr.
  EXPECT_DEATH(
      {
        auto cb = rig.queue->command_buffer();
        cb->compute_encoder();
        cb->commit();
      },
      "committed with an encoder open");
  EXPECT_DEATH(
      {
        auto cb = rig.queue->command_buffer();
        cb->compute_encoder();
        cb->blit_encoder();
      },
      "an encoder is still open");
}

}  // namespace
}  // namespace kelvo::gpu
