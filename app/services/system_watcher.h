// system_watcher.h: the one object that notices, while the application
// runs, memory pressure and a switch between battery and mains power.
//
//   SystemWatcher watcher(loop);                  // nothing runs yet
//   watcher.onChange = [](bool lowMemory, bool battery) { ... };
//   watcher.start();                              // once, on the loop's thread
//   watcher.lowMemory();                          // the last pressure report
//
// After `start`:
//  - Memory pressure is sampled from the probe every kPressureInterval
//    seconds. A level different from the last one is an event: `lowMemory`
//    becomes true for warning and critical, false for normal, and onChange
//    runs, also when `lowMemory` stays the same (warning then critical
//    reports true twice). The last level starts at normal, so nothing is
//    reported until the pressure first rises.
//  - `battery` is read once without a report, then every kBatteryInterval
//    seconds; only a changed value is stored and reported.
// There is no stop: the timers live as long as the watcher, whose
// destruction (on the loop's thread) cancels them.
//
// Everything runs on the loop's thread; no lock is needed.
#pragma once

#include <functional>

#include "app/services/main_loop.h"
#include "app/services/system_probe.h"

namespace kelvo::app {

class SystemWatcher {
 public:
  using OnChange = std::function<void(bool lowMemory, bool battery)>;

  static constexpr double kBatteryInterval = 60.0;
  static constexpr double kPressureInterval = 2.0;

  explicit SystemWatcher(MainLoop& loop, const SystemProbe& probe = machineProbe());
  ~SystemWatcher();
  SystemWatcher(const SystemWatcher&) = delete;
  SystemWatcher& operator=(const SystemWatcher&) = delete;

  // Starts both observations; later calls do nothing.
  void start();

  bool lowMemory() const { return lowMemory_; }
  bool battery() const { return battery_; }

  // Receives every report; set before `start`.
  OnChange onChange;

 private:
  void samplePressure();
  void pollBattery();
  void report();

  MainLoop& loop_;
  const SystemProbe& probe_;
  MainLoop::TimerId pressure_ = 0;  // the pressure sampler
  MainLoop::TimerId timer_ = 0;     // the battery poll
  MemoryPressure level_ = MemoryPressure::normal;  // the last level sampled
  bool lowMemory_ = false;
  bool battery_ = false;
};

}  // namespace kelvo::app
