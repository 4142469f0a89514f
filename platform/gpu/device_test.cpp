// device_test.cpp: device queries, host-memory buffers, no-copy buffers,
// sample buffers and shared events.
#include "platform/gpu/device.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/gpu/kernel_pool.h"

namespace kelvo::gpu {
namespace {

// Exercises the device's queries, its two kinds of buffer, counter sample buffers and shared
// events, without running a kernel. Tests that need a limit put it in DeviceOptions, so each
// expected refusal follows from a number set in the test itself. Forced failures come from
// counters armed on the device: an armed count is used up by the calls that follow, so the order
// of creation calls after arming matters. Each test builds its own device or event, and only the
// first one also touches the process-wide default device.
bool all_zero(const std::shared_ptr<Buffer>& b) {
  const auto* p = static_cast<const unsigned char*>(b->contents());
  for (std::uint64_t i = 0; i < b->length(); ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(Device, AnswersForTheHost) {
  DeviceOptions o;
  o.max_buffer_length = 1 << 20;
  o.working_set = 12345;
  o.pool_threads = 3;
  auto d = Device::create(o);
  EXPECT_FALSE(d->name().empty());
  EXPECT_STREQ(d->backend(), "cpu");
  EXPECT_TRUE(d->has_unified_memory());
  EXPECT_EQ(d->max_buffer_length(), 1u << 20);
  EXPECT_EQ(d->recommended_working_set(), 12345u);
  EXPECT_EQ(d->pool().size(), 3u);
  for (GpuFamily f : {GpuFamily::Apple7, GpuFamily::Apple8, GpuFamily::Apple9, GpuFamily::Apple10,
                      GpuFamily::Metal3, GpuFamily::Metal4}) {
    EXPECT_FALSE(d->supports_family(f));
  }
  // Comparing the two shared pointers compares addresses, so this checks that both calls return
  // one and the same device, not two equal ones.
  auto def = Device::system_default();
  EXPECT_EQ(def, Device::system_default());
  EXPECT_GT(def->max_buffer_length(), 0u);
  EXPECT_EQ(def->pool().size(), affinity_cpus());
}

TEST(Device, BuffersAreZeroedAlignedHostMemory) {
  auto d = Device::create();
  // Small ones come from the heap, 2 MiB and up from mappings.
  for (std::uint64_t n : {1ull, 63ull, 4096ull, (2ull << 20) - 1, 2ull << 20, (3ull << 20) + 5}) {
    SCOPED_TRACE(n);
    auto b = d->new_buffer(n);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->length(), n);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->contents()) % 64, 0u);
    // This has to run before the write below, which leaves a 7 in the last byte.
    EXPECT_TRUE(all_zero(b));
    static_cast<unsigned char*>(b->contents())[n - 1] = 7;  // writable to its last byte
    EXPECT_FALSE(b->no_copy());
  }
  auto b = d->new_buffer(16);
  b->set_label("x");
  EXPECT_EQ(b->label(), "x");
}

TEST(Device, RefusesBuffersItCannotMake) {
  DeviceOptions o;
  o.max_buffer_length = 8192;
  auto d = Device::create(o);
  EXPECT_NE(d->new_buffer(8192), nullptr);
  EXPECT_EQ(d->new_buffer(8193), nullptr);
  EXPECT_EQ(d->new_buffer(0), nullptr);
  // Arms two failures. A 16-byte request is far below the 8192 limit, so the two nulls can come
  // only from the hook, and the third request shows that the count runs out.
  d->fail_allocations(2);
  EXPECT_EQ(d->new_buffer(16), nullptr);
  EXPECT_EQ(d->new_buffer(16), nullptr);
  EXPECT_NE(d->new_buffer(16), nullptr);
}

TEST(Device, NoCopyBuffersAliasCallerMemory) {
  const long page = sysconf(_SC_PAGESIZE);
  DeviceOptions o;
  // The limit is two pages but the mapping has three, so the case one byte over the limit still
  // lies in mapped memory and only its length can be the reason for refusal.
  o.max_buffer_length = 2 * page;
  auto d = Device::create(o);
  void* mem = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* base = static_cast<unsigned char*>(mem);
  struct Case {
    const char* name;
    void* pointer;
    std::uint64_t length;
    bool made;
  } cases[] = {
      {"page-aligned, at the limit", base, 2ull * page, true},
      {"not a whole page", base + page, 100, true},
      {"one byte over the limit", base, 2ull * page + 1, false},
      {"not page-aligned", base + 64, 100, false},
      {"empty", base, 0, false},
      {"null", nullptr, 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = d->new_buffer_no_copy(c.pointer, c.length);
    ASSERT_EQ(b != nullptr, c.made);
    if (!b) continue;
    EXPECT_EQ(b->contents(), c.pointer);
    EXPECT_TRUE(b->no_copy());
  }
  // The pointer is page-aligned and the length small, so this call would succeed without the armed
  // failure: the hook covers no-copy buffers too.
  d->fail_allocations(1);
  EXPECT_EQ(d->new_buffer_no_copy(base, 100), nullptr);
  {
    // The inner scope releases this reference before base[0] is read again.
    auto b = d->new_buffer_no_copy(base, page);
    static_cast<unsigned char*>(b->contents())[0] = 42;
  }
  // The buffer is gone, the memory is still the caller's (no deallocator).
  EXPECT_EQ(base[0], 42);
  munmap(mem, 3 * page);
}

TEST(Device, CounterSampleBuffers) {
  auto d = Device::create();
  ASSERT_EQ(d->counter_sets(), std::vector<std::string>{kCounterSetTimestamp});
  std::string error;
  CounterSampleBufferDescriptor desc;
  desc.sample_count = 0;
  EXPECT_EQ(d->new_counter_sample_buffer(desc, &error), nullptr);
  EXPECT_EQ(error, "sample count must be 1 to 32768");
  desc.sample_count = 32769;
  EXPECT_EQ(d->new_counter_sample_buffer(desc, &error), nullptr);
  // A valid count leaves the set name as the only reason to refuse.
  desc.sample_count = 4;
  desc.counter_set = "statistics";
  EXPECT_EQ(d->new_counter_sample_buffer(desc, &error), nullptr);
  EXPECT_EQ(error, "unknown counter set statistics");
  desc.counter_set = kCounterSetTimestamp;
  auto s = d->new_counter_sample_buffer(desc, &error);
  ASSERT_NE(s, nullptr);
  s->write_sample(1, 99);
  s->write_sample(4, 5);  // past the end: ignored
  std::vector<std::uint8_t> bytes = s->resolve_counter_range(0, 4);
  // Four samples of 8 bytes each. Sample 0 was never written, so it must read as the error value.
  ASSERT_EQ(bytes.size(), 32u);
  std::uint64_t v[4];
  std::memcpy(v, bytes.data(), 32);
  EXPECT_EQ(v[0], kCounterErrorValue);
  EXPECT_EQ(v[1], 99u);
  // Samples 3 and 4 are asked for but the last index is 3: the result is empty, not cut short.
  EXPECT_TRUE(s->resolve_counter_range(3, 2).empty());
  EXPECT_TRUE(s->resolve_counter_range(5, 0).empty());
}

TEST(SharedEvent, HostWaitsForTheValue) {
  SharedEvent e;
  EXPECT_EQ(e.signaled_value(), 0u);
  EXPECT_FALSE(e.wait_until_signaled_value(1, 10));
  std::thread t([&] { e.set_signaled_value(3); });
  // The target is 2 but the thread signals 3, so a value past the target also ends the wait,
  // whichever thread gets there first.
  EXPECT_TRUE(e.wait_until_signaled_value(2, 60'000));
  t.join();
  // A zero timeout still succeeds because the value is already reached.
  EXPECT_TRUE(e.wait_until_signaled_value(3, 0));
  EXPECT_EQ(e.signaled_value(), 3u);
}

TEST(SharedEvent, TestHooksFailEventsOrLeaveThemWithoutAPort) {
  auto device = Device::create();
  EXPECT_TRUE(device->new_shared_event()->has_port());
  // Both hooks are armed together, so the four creations below must give null, two events without
  // a port, then a normal one.
  device->fail_shared_events(1);
  device->portless_shared_events(2);
  EXPECT_EQ(device->new_shared_event(), nullptr);  // a failed event takes no portless count
  EXPECT_FALSE(device->new_shared_event()->has_port());
  EXPECT_FALSE(device->new_shared_event()->has_port());
  EXPECT_TRUE(device->new_shared_event()->has_port());
}

}  // namespace
}  // namespace kelvo::gpu
