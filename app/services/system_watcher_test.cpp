// Tests of SystemWatcher on a fake machine and the fake-clock loop: the
// battery poll and the memory-pressure events.
#include "app/services/system_watcher.h"

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/system_probe_testing.h"
#include "app/services/test_loop.h"

namespace kelvo::app {
namespace {

using testing::FakeProbe;

// Drives a SystemWatcher by hand: a test sets fields of the probe, moves the fake clock with
// advance, and looks at which reports arrived. Time passes only in advance, so the exact tick of a
// report can be checked without waiting. The loop and the probe belong to the fixture and so
// outlive the watchers made in the test bodies, which hold references to both and cancel their
// timers on the loop when destroyed.
struct WatcherTest : ::testing::Test {
  TestLoop loop;
  FakeProbe probe;
  std::vector<std::pair<bool, bool>> reports;  // (low memory, battery)

  std::unique_ptr<SystemWatcher> started() {
    auto w = std::make_unique<SystemWatcher>(loop, probe);
    w->onChange = [this](bool low, bool battery) { reports.emplace_back(low, battery); };
    w->start();
    return w;
  }
};

TEST_F(WatcherTest, NothingRunsBeforeStart) {
  SystemWatcher w(loop, probe);
  w.onChange = [this](bool low, bool battery) { reports.emplace_back(low, battery); };
  probe.power = PowerSource::battery;
  probe.pressure = MemoryPressure::critical;
  // Ten battery intervals and 300 pressure intervals, so a timer armed by the constructor would
  // show up here.
  loop.advance(600);
  EXPECT_EQ(loop.pendingTimers(), 0u);
  EXPECT_EQ(probe.powerLooks, 0);
  EXPECT_FALSE(w.battery());
  EXPECT_FALSE(w.lowMemory());
  EXPECT_TRUE(reports.empty());
}

TEST_F(WatcherTest, BatteryFlipIsReportedAtTheNextTickOnly) {
  auto w = started();
  EXPECT_EQ(probe.powerLooks, 1);  // the first reading, without a report
  EXPECT_FALSE(w->battery());

  probe.power = PowerSource::battery;  // unplugged just after start
  // One millisecond short of the 60 s tick; the next advance lands exactly on it, as the loop
  // counts whole nanoseconds.
  loop.advance(59.999);
  EXPECT_TRUE(reports.empty());
  loop.advance(0.001);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], std::make_pair(false, true));
  EXPECT_TRUE(w->battery());

  loop.advance(120);  // still on battery: no report
  EXPECT_EQ(reports.size(), 1u);

  probe.power = PowerSource::mains;  // plugged in again
  loop.advance(60);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], std::make_pair(false, false));
  // One look at start, then the ticks at 60, 120, 180 and 240 s.
  EXPECT_EQ(probe.powerLooks, 1 + 4);

  probe.power = PowerSource::unknown;  // unknown counts as not on battery
  loop.advance(60);
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(WatcherTest, StartingOnBatteryIsNotAReport) {
  probe.power = PowerSource::battery;
  auto w = started();
  EXPECT_TRUE(w->battery());
  loop.advance(300);
  EXPECT_TRUE(reports.empty());
}

TEST_F(WatcherTest, MachineWithoutBatteryNeverReports) {
  auto w = started();
  loop.advance(3600);
  EXPECT_TRUE(reports.empty());
  EXPECT_FALSE(w->battery());
  // The look at start plus 3600 / 60 = 60 ticks.
  EXPECT_EQ(probe.powerLooks, 61);
}

TEST_F(WatcherTest, WarningThenCriticalThenNormal) {
  auto w = started();
  const double step = SystemWatcher::kPressureInterval;
  loop.advance(10 * step);
  EXPECT_TRUE(reports.empty());  // normal from the start: no event

  probe.pressure = MemoryPressure::warning;
  loop.advance(step);
  probe.pressure = MemoryPressure::critical;
  loop.advance(step);
  // Low memory is true both times, yet there are two reports, because the level is compared and
  // not the flag.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], std::make_pair(true, false));
  EXPECT_EQ(reports[1], std::make_pair(true, false));
  EXPECT_TRUE(w->lowMemory());

  loop.advance(20 * step);  // a level that lasts is one event
  EXPECT_EQ(reports.size(), 2u);

  probe.pressure = MemoryPressure::normal;
  loop.advance(step);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[2], std::make_pair(false, false));
  EXPECT_FALSE(w->lowMemory());
}

TEST_F(WatcherTest, ReportsCarryTheOtherValueUnchanged) {
  auto w = started();
  probe.pressure = MemoryPressure::warning;
  loop.advance(SystemWatcher::kPressureInterval);
  probe.power = PowerSource::battery;
  loop.advance(SystemWatcher::kBatteryInterval);
  probe.pressure = MemoryPressure::normal;
  loop.advance(SystemWatcher::kPressureInterval);
  // The warning is seen at 2 s, the battery at the 60 s tick within the advance to 62 s, and the
  // return to normal at 64 s while still on battery.
  const std::vector<std::pair<bool, bool>> want = {{true, false}, {true, true}, {false, true}};
  EXPECT_EQ(reports, want);
}

TEST_F(WatcherTest, WithoutCallbackAndAfterDestructionNothingBreaks) {
  {
    SystemWatcher w(loop, probe);
    w.start();
    w.start();  // once only
    // One pressure timer and one battery timer; the second start added none.
    EXPECT_EQ(loop.pendingTimers(), 2u);
    probe.pressure = MemoryPressure::warning;
    loop.advance(SystemWatcher::kPressureInterval);  // no callback set
    EXPECT_TRUE(w.lowMemory());
  }
  EXPECT_EQ(loop.pendingTimers(), 0u);
  probe.power = PowerSource::battery;
  loop.advance(600);  // the destroyed watcher's timers never run
}

}  // namespace
}  // namespace kelvo::app
