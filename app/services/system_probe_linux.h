// system_probe_linux.h: the SystemProbe of a Linux machine, and the pure
// readings of its kernel texts (tested on texts and folders of their own).
//
//   physical memory   /proc/meminfo "MemTotal"         (platform/device)
//   processor name    /proc/cpuinfo "model name"       (platform/device)
//   volume capacity   statvfs: f_bavail * f_frsize (the space an ordinary
//                     user may fill); no important-usage figure
//   power source      /sys/class/power_supply/*/{type,online,status,scope}
//   languages         $LANGUAGE (a ":" list), then $LANG
//   low-power mode    the power-profiles daemon's "ActiveProfile" is
//                     "power-saver", asked over the system D-Bus (GIO)
//   memory pressure   /proc/pressure/memory (PSI); where that is missing or
//                     unreadable, the share of MemAvailable in MemTotal
//
// Memory pressure levels:
//   PSI:       critical when "full avg10" >= 10 (all tasks stalled on memory
//              a tenth of the last 10 s), warning when "some avg10" >= 10,
//              else normal.
//   meminfo:   critical below 5% of memory available, warning below 10%.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/system_probe.h"

namespace kelvo::app {

// One entry of /sys/class/power_supply; absent attributes are empty texts.
struct PowerSupply {
  std::string type;    // "Mains", "Battery", "USB", "UPS", "Wireless"
  std::string online;  // "1" when it provides power (Mains, USB, ...)
  std::string status;  // "Discharging", "Charging", "Full", "Not charging" (Battery)
  std::string scope;   // "Device" for the battery of a mouse or headset
};

// The supplies in `folder` (one subfolder or link each), in name order.
std::vector<PowerSupply> readPowerSupplies(const std::string& folder = "/sys/class/power_supply");

// Mains when a system supply other than a battery is online; else battery
// when a system battery is discharging; else unknown. Supplies with scope
// "Device" power only themselves and are ignored.
PowerSource powerSourceOf(const std::vector<PowerSupply>& supplies);

// Entries of `language` (colon-separated, empty ones skipped), then `lang`.
// "C", "POSIX" and their variants ("C.UTF-8") are given as "en". Null or
// empty variables add nothing.
std::vector<std::string> languagesOf(const char* language, const char* lang);

// The level of a /proc/pressure/memory text; absent when it has no
// "some avg10=" figure.
std::optional<MemoryPressure> pressureFromPSI(std::string_view psi);
// The level from a /proc/meminfo text; normal when it lacks either figure.
MemoryPressure pressureFromMeminfo(std::string_view meminfo);

class LinuxSystemProbe final : public SystemProbe {
 public:
  std::uint64_t physicalMemory() const override;
  std::string processorName() const override;
  std::optional<VolumeCapacity> volumeCapacity(const std::string& folder) const override;
  PowerSource powerSource() const override;
  std::vector<std::string> preferredLanguages() const override;
  // A synchronous D-Bus call of at most 1 s when a bus is there; false at
  // once without a system bus or daemon.
  bool lowPowerMode() const override;
  MemoryPressure memoryPressure() const override;
};

}  // namespace kelvo::app
