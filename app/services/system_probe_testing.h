// system_probe_testing.h: a machine whose facts a test sets.
//
//   FakeProbe probe;
//   probe.power = PowerSource::battery;      // the next look sees it
//   SystemWatcher watcher(loop, probe);
//
// Test-only; not part of any library.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/services/system_probe.h"

namespace kelvo::app::testing {

struct FakeProbe final : SystemProbe {
  std::uint64_t memory = 0;
  std::string processor;
  std::optional<VolumeCapacity> capacity;
  PowerSource power = PowerSource::unknown;
  std::vector<std::string> languages;
  bool saver = false;
  MemoryPressure pressure = MemoryPressure::normal;
  mutable std::vector<std::string> folders;  // volumeCapacity's arguments
  mutable int powerLooks = 0;

  std::uint64_t physicalMemory() const override { return memory; }
  std::string processorName() const override { return processor; }
  std::optional<VolumeCapacity> volumeCapacity(const std::string& folder) const override {
    folders.push_back(folder);
    return capacity;
  }
  PowerSource powerSource() const override {
    ++powerLooks;
    return power;
  }
  std::vector<std::string> preferredLanguages() const override { return languages; }
  bool lowPowerMode() const override { return saver; }
  MemoryPressure memoryPressure() const override { return pressure; }
};

}  // namespace kelvo::app::testing
