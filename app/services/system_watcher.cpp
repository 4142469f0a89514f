// system_watcher.cpp: memory-pressure events and the battery poll (rules in
// the header).
#include "app/services/system_watcher.h"

#include "app/services/system_info.h"

namespace kelvo::app {

// Two repeating timers compare fresh probe readings with the stored ones, and a difference is
// stored before report passes both values to onChange. The callback therefore sees accessors that
// already agree with its arguments.
SystemWatcher::SystemWatcher(MainLoop& loop, const SystemProbe& probe) : loop_(loop), probe_(probe) {}

SystemWatcher::~SystemWatcher() {
  // The timer callbacks hold this, so they must be cancelled before the object goes.
  loop_.cancel(pressure_);
  loop_.cancel(timer_);
}

void SystemWatcher::start() {
  // A nonzero timer id doubles as the started flag.
  if (pressure_ != 0) return;
  pressure_ = loop_.every(kPressureInterval, [this] { samplePressure(); });
  battery_ = SystemInfo::onBattery(probe_);
  timer_ = loop_.every(kBatteryInterval, [this] { pollBattery(); });
}

void SystemWatcher::samplePressure() {
  const MemoryPressure level = probe_.memoryPressure();
  if (level == level_) return;
  level_ = level;
  lowMemory_ = level != MemoryPressure::normal;
  report();
}

void SystemWatcher::pollBattery() {
  const bool now = SystemInfo::onBattery(probe_);
  if (now == battery_) return;
  battery_ = now;
  report();
}

void SystemWatcher::report() {
  if (onChange) onChange(lowMemory_, battery_);
}

}  // namespace kelvo::app
