// system_info.cpp: the on-demand queries over a probe (rules in the header).
#include "app/services/system_info.h"

#include <vector>

#include "app/services/paths.h"

namespace kelvo::app::SystemInfo {

// Answers each question by asking the given probe again and putting a fallback in place of an
// unknown name, volume or language; memory, battery and power mode need none, as the probe's own
// answer already serves.
std::uint64_t memoryBytes(const SystemProbe& probe) { return probe.physicalMemory(); }

std::string chip(const SystemProbe& probe) {
  std::string name = probe.processorName();
  return name.empty() ? kUnknownChip : name;
}

std::int64_t diskFree(const std::string& folder, const SystemProbe& probe) {
  const std::optional<VolumeCapacity> c =
      probe.volumeCapacity(folder.empty() ? Paths::shared().support : folder);
  if (!c) return 0;
  // An important figure of 0 or less is passed over, so {0, 500} gives 500 and {300, 500} gives
  // 300.
  if (c->important && *c->important >= 1) return *c->important;
  return c->available.value_or(0);
}

bool onBattery(const SystemProbe& probe) { return probe.powerSource() == PowerSource::battery; }

std::string language(const SystemProbe& probe) {
  const std::vector<std::string> languages = probe.preferredLanguages();
  if (languages.empty() || languages.front().empty()) return "en";
  return languages.front().substr(0, 2);
}

bool lowPowerMode(const SystemProbe& probe) { return probe.lowPowerMode(); }

}  // namespace kelvo::app::SystemInfo
