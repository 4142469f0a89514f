// system_probe_linux.cpp: the Linux machine's facts (sources in the header).
#include "app/services/system_probe_linux.h"

#include <gio/gio.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/device/machine.h"

namespace kelvo::app {
namespace {

// The first line of a sysfs attribute, without its newline.
std::string attribute(const std::filesystem::path& file) {
  std::string text = platform::read_proc_file(file.string());
  const std::string::size_type end = text.find('\n');
  // Sysfs ends values with a newline; left in place, "Battery\n" would not equal "Battery" in
  // powerSourceOf.
  if (end != std::string::npos) text.resize(end);
  return text;
}

// Matches the bare name or one followed by a codeset or modifier: "C.UTF-8" is neutral, while
// "Cxx" is not.
bool isNeutral(std::string_view locale) {
  for (std::string_view neutral : {"C", "POSIX"}) {
    if (locale == neutral ||
        (locale.size() > neutral.size() && locale.substr(0, neutral.size()) == neutral &&
         (locale[neutral.size()] == '.' || locale[neutral.size()] == '@'))) {
      return true;
    }
  }
  return false;
}

// The number after "<line> ... <field>=" in a PSI text ("some avg10=1.50 ...").
std::optional<double> psiFigure(std::string_view psi, std::string_view line, std::string_view field) {
  for (std::size_t at = 0; at < psi.size();) {
    std::size_t end = psi.find('\n', at);
    if (end == std::string_view::npos) end = psi.size();
    const std::string_view l = psi.substr(at, end - at);
    at = end + 1;
    // The added space makes the whole first word match, so "some" does not accept a longer word
    // that starts with it.
    if (l.substr(0, line.size() + 1) != std::string(line) + " ") continue;
    // The leading space and the "=" pin the whole field name; "avg10" cannot match "avg100=".
    const std::string key = std::string(" ").append(field).append("=");
    const std::size_t k = l.find(key);
    if (k == std::string_view::npos) return std::nullopt;
    const char* first = l.data() + k + key.size();
    double value = 0;
    // Parsing stops at the first character that is not part of the number, so "1.50 avg60=0.00"
    // gives 1.5.
    const auto [ptr, ec] = std::from_chars(first, l.data() + l.size(), value);
    if (ec != std::errc() || ptr == first) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The "ActiveProfile" of one power-profiles service, or "" when it does not
// answer. Both names are asked: the daemon moved from net.hadess to
// org.freedesktop.UPower and still answers on the old name in between.
std::string activeProfile(GDBusConnection* bus, const char* name, const char* path) {
  GError* error = nullptr;
  // The call never starts the daemon and waits at most one second, since lowPowerMode blocks on it
  // for each name asked. The service name doubles as the interface name.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, name, path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", name, "ActiveProfile"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return "";
  }
  std::string profile;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  // g_variant_get_string needs a string variant, so another type leaves the profile empty, as if
  // the service had not answered.
  if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) {
    profile = g_variant_get_string(inner, nullptr);
  }
  if (inner != nullptr) g_variant_unref(inner);
  g_variant_unref(reply);
  return profile;
}

}  // namespace

// A folder that cannot be opened gives an empty list, and an error midway keeps the entries found
// so far. Neither throws.
std::vector<PowerSupply> readPowerSupplies(const std::string& folder) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(entries.begin(), entries.end());
  std::vector<PowerSupply> supplies;
  for (const std::filesystem::path& e : entries) {
    supplies.push_back({attribute(e / "type"), attribute(e / "online"), attribute(e / "status"),
                        attribute(e / "scope")});
  }
  return supplies;
}

// An online supply that is not a battery decides at once, even after a discharging battery. A
// battery counts only when it discharges, so a full one alone gives unknown.
PowerSource powerSourceOf(const std::vector<PowerSupply>& supplies) {
  bool discharging = false;
  for (const PowerSupply& s : supplies) {
    // Device scope marks the supply of a peripheral, such as a mouse battery, which does not power
    // the machine.
    if (s.scope == "Device") continue;
    if (s.type == "Battery") {
      discharging = discharging || s.status == "Discharging";
    } else if (s.online == "1") {
      return PowerSource::mains;
    }
  }
  return discharging ? PowerSource::battery : PowerSource::unknown;
}

// LANGUAGE is a colon-separated list and goes before LANG. For "pt_BR::C" and "en_US.UTF-8" the
// result is pt_BR, en, en_US.UTF-8: the empty entry is dropped and C becomes en. Either pointer
// may be null.
std::vector<std::string> languagesOf(const char* language, const char* lang) {
  std::vector<std::string> list;
  const auto add = [&list](std::string_view entry) {
    if (!entry.empty()) list.emplace_back(isNeutral(entry) ? "en" : entry);
  };
  if (language != nullptr) {
    std::string_view rest(language);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  if (lang != nullptr) add(lang);
  return list;
}

// Absent when there is no "some" figure, which sends memoryPressure to its other source. "full" is
// tested first because it is the graver state, and a missing one counts as 0. With some at 12 and
// full at 3 the answer is warning.
std::optional<MemoryPressure> pressureFromPSI(std::string_view psi) {
  const std::optional<double> some = psiFigure(psi, "some", "avg10");
  if (!some) return std::nullopt;
  if (psiFigure(psi, "full", "avg10").value_or(0) >= 10) return MemoryPressure::critical;
  if (*some >= 10) return MemoryPressure::warning;
  return MemoryPressure::normal;
}

MemoryPressure pressureFromMeminfo(std::string_view meminfo) {
  const std::uint64_t total = platform::meminfo_total_bytes(meminfo);
  const std::uint64_t available = platform::meminfo_bytes(meminfo, "MemAvailable");
  // An available figure of 0 is ambiguous: without the field nothing is known and the answer is
  // normal, but a reported 0 goes on and is critical. The test on total also prevents a division
  // by zero.
  if (total == 0 || (available == 0 && meminfo.find("MemAvailable:") == std::string_view::npos)) {
    return MemoryPressure::normal;
  }
  // For example, 1.2 GiB available of 16 GiB is 0.075, a warning.
  const double share = static_cast<double>(available) / static_cast<double>(total);
  if (share < 0.05) return MemoryPressure::critical;
  if (share < 0.10) return MemoryPressure::warning;
  return MemoryPressure::normal;
}

std::uint64_t LinuxSystemProbe::physicalMemory() const {
  return platform::query_machine().memory_bytes;
}

std::string LinuxSystemProbe::processorName() const { return platform::query_machine().cpu_name; }

std::optional<VolumeCapacity> LinuxSystemProbe::volumeCapacity(const std::string& folder) const {
  struct statvfs st;
  if (folder.empty() || ::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // Multiplied in 128 bits and then capped, so a huge volume cannot wrap round to a small or
  // negative figure. 1000 blocks of 4096 bytes give 4096000.
  const unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  VolumeCapacity c;
  c.available = static_cast<std::int64_t>(
      std::min<unsigned __int128>(bytes, std::numeric_limits<std::int64_t>::max()));
  return c;
}

PowerSource LinuxSystemProbe::powerSource() const { return powerSourceOf(readPowerSupplies()); }

std::vector<std::string> LinuxSystemProbe::preferredLanguages() const {
  return languagesOf(std::getenv("LANGUAGE"), std::getenv("LANG"));
}

// Blocks on the system bus. The first service that gives a profile decides, even if it is not the
// saving one; no bus or no answer means false.
bool LinuxSystemProbe::lowPowerMode() const {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // The shared bus connection ends the process when the bus goes away (a
  // restarted D-Bus daemon) unless told otherwise.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool saver = false;
  for (const char* service : {"org.freedesktop.UPower.PowerProfiles", "net.hadess.PowerProfiles"}) {
    std::string path = std::string("/").append(service);
    std::replace(path.begin(), path.end(), '.', '/');
    const std::string profile = activeProfile(bus, service, path.c_str());
    if (!profile.empty()) {
      saver = profile == "power-saver";
      break;
    }
  }
  // g_bus_get_sync gave this call its own reference to the shared connection, which is returned
  // here.
  g_object_unref(bus);
  return saver;
}

// Prefers the kernel's stall figures and falls back to the share of available memory when they
// cannot be read from the text.
MemoryPressure LinuxSystemProbe::memoryPressure() const {
  if (const std::optional<MemoryPressure> level =
          pressureFromPSI(platform::read_proc_file("/proc/pressure/memory"))) {
    return *level;
  }
  return pressureFromMeminfo(platform::read_proc_file("/proc/meminfo"));
}

const SystemProbe& machineProbe() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race.
  static const LinuxSystemProbe probe;
  return probe;
}

}  // namespace kelvo::app
