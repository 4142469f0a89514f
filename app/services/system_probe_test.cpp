// Tests of the machine probe and SystemInfo: the kernel-text readings as
// tables, a fake /sys/class/power_supply, the SystemInfo rules on a fake
// machine, and this machine's real values against its own files.
#include "app/services/system_probe_linux.h"

#include <stdlib.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/services/paths.h"
#include "app/services/services_testing.h"
#include "app/services/system_info.h"
#include "app/services/system_probe_testing.h"

namespace kelvo::app {
namespace {

using testing::FakeProbe;
using testing::TempFolder;
using testing::writeFile;

// Runs fixed inputs through the kernel-text readers first, then sets a FakeProbe to check what
// SystemInfo makes of a probe's answers, and last asks the real machine. A table row goes through
// one function and is printed when it fails, so the remaining rows still run. SystemInfo calls
// without a probe argument read the live system, which is why the language test swaps environment
// variables for the length of a scope. The machine test gets its expected figures by reading
// /proc, statvfs and /sys itself, independently of the probe.
TEST(PowerSourceTest, Table) {
  using S = PowerSupply;
  // Braces fill type, online, status and scope in that order. A supply that is online beats a
  // discharging battery wherever it stands in the list: the USB-C row lists the battery first and
  // still wants mains. A battery that is merely "Not charging" proves nothing, so it gives
  // unknown.
  struct Row {
    const char* name;
    std::vector<PowerSupply> supplies;
    PowerSource want;
  } rows[] = {
      {"desktop without supplies", {}, PowerSource::unknown},
      {"desktop with mains", {S{"Mains", "1", "", ""}}, PowerSource::mains},
      {"laptop unplugged", {S{"Mains", "0", "", ""}, S{"Battery", "", "Discharging", "System"}},
       PowerSource::battery},
      {"laptop plugged, charging", {S{"Battery", "", "Charging", ""}, S{"Mains", "1", "", ""}},
       PowerSource::mains},
      {"laptop plugged, battery full", {S{"Mains", "1", "", ""}, S{"Battery", "", "Full", ""}},
       PowerSource::mains},
      {"battery not charging, no mains entry", {S{"Battery", "", "Not charging", ""}},
       PowerSource::unknown},
      {"battery without mains entry", {S{"Battery", "", "Discharging", ""}}, PowerSource::battery},
      {"USB-C charger online", {S{"Battery", "", "Discharging", ""}, S{"USB", "1", "", ""}},
       PowerSource::mains},
      {"only a mouse battery discharging", {S{"Battery", "", "Discharging", "Device"}},
       PowerSource::unknown},
      {"mouse battery beside mains", {S{"Battery", "", "Discharging", "Device"}, S{"Mains", "1", "", ""}},
       PowerSource::mains},
      {"a device's online charger does not power the machine",
       {S{"Battery", "", "Discharging", ""}, S{"USB", "1", "", "Device"}}, PowerSource::battery},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(powerSourceOf(row.supplies), row.want) << row.name;
  }
}

TEST(PowerSourceTest, ReadsASysfsFolder) {
  TempFolder tmp;
  const std::string root = tmp.path + "/power_supply";
  // Only the listed attributes become files, so AC has no status and BAT0 no online. The added
  // newline imitates sysfs, and the equality checks below hold only if the reader drops it.
  const auto supply = [&](const std::string& name, std::map<std::string, std::string> attrs) {
    std::filesystem::create_directories(root + "/" + name);
    for (const auto& [k, v] : attrs) writeFile(root + "/" + name + "/" + k, v + "\n");
  };
  // BAT0 is created before AC but must come back after it, so the indexes below rest on sorting by
  // name. Capitals sort before "hidpp_battery_0".
  supply("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "System"}});
  supply("AC", {{"type", "Mains"}, {"online", "0"}});
  supply("hidpp_battery_0", {{"type", "Battery"}, {"status", "Discharging"}, {"scope", "Device"}});
  const std::vector<PowerSupply> s = readPowerSupplies(root);
  // Must stop the test on failure, because the next lines index up to s[2].
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].type, "Mains");  // "AC" sorts first
  EXPECT_EQ(s[0].online, "0");
  EXPECT_EQ(s[1].status, "Discharging");
  EXPECT_EQ(s[1].scope, "System");
  EXPECT_EQ(s[2].scope, "Device");
  // AC is offline and the hidpp entry has scope "Device", so BAT0 alone decides.
  EXPECT_EQ(powerSourceOf(s), PowerSource::battery);
  // BAT0 still says "Discharging"; changing one file is enough to turn the answer to mains on a
  // fresh read.
  writeFile(root + "/AC/online", "1\n");
  EXPECT_EQ(powerSourceOf(readPowerSupplies(root)), PowerSource::mains);
  // A folder that does not exist gives an empty list instead of an exception, and an empty list
  // means an unknown power source.
  EXPECT_TRUE(readPowerSupplies(tmp.path + "/missing").empty());
}

// Order is kept and repeats are not removed: "C.UTF-8" with "C.utf8" gives "en" twice. Territory
// and encoding stay in the entries; cutting "pt_BR" down to "pt" is left to SystemInfo::language.
TEST(LanguagesTest, Table) {
  struct Row {
    const char* language;
    const char* lang;
    std::vector<std::string> want;
  } rows[] = {
      {nullptr, nullptr, {}},
      {"", "", {}},
      {nullptr, "en_GB.UTF-8", {"en_GB.UTF-8"}},
      {"pt_BR:en", "de_DE.UTF-8", {"pt_BR", "en", "de_DE.UTF-8"}},
      {"::fr::", nullptr, {"fr"}},
      {nullptr, "C", {"en"}},
      {nullptr, "POSIX", {"en"}},
      {"C.UTF-8", "C.utf8", {"en", "en"}},
      {nullptr, "Capital", {"Capital"}},  // not the C locale
  };
  for (const Row& row : rows) {
    EXPECT_EQ(languagesOf(row.language, row.lang), row.want)
        << (row.language ? row.language : "null") << " / " << (row.lang ? row.lang : "null");
  }
}

TEST(MemoryPressureTest, FromPSI) {
  // Only the avg10 figures vary. The other averages stay at 0.00, so a reader that took the wrong
  // column would report normal and fail the warning and critical rows.
  const auto psi = [](const char* some, const char* full) {
    return std::string("some avg10=") + some + " avg60=0.00 avg300=0.00 total=1\nfull avg10=" + full +
           " avg60=0.00 avg300=0.00 total=1\n";
  };
  struct Row {
    std::string text;
    // An absent value is different from normal: it says the text could not be read, which lets a
    // caller turn to meminfo instead.
    std::optional<MemoryPressure> want;
  } rows[] = {
      {psi("0.00", "0.00"), MemoryPressure::normal},
      {psi("9.99", "9.99"), MemoryPressure::normal},
      {psi("10.00", "0.00"), MemoryPressure::warning},
      {psi("45.10", "10.00"), MemoryPressure::critical},
      {psi("5.00", "12.00"), MemoryPressure::critical},
      {"some avg10=12.5 avg60=0 avg300=0 total=0\n", MemoryPressure::warning},  // no full line
      {"", std::nullopt},
      {"garbage\n", std::nullopt},
      {"some avg10=x avg60=0\n", std::nullopt},
      {"full avg10=50.00\n", std::nullopt},  // no some line
  };
  for (const Row& row : rows) EXPECT_EQ(pressureFromPSI(row.text), row.want) << row.text;
}

TEST(MemoryPressureTest, FromMeminfo) {
  // With a total of 1000000, 49999 is just under 5% and critical, 50000 is exactly 5% and already
  // warning, 99999 is still warning, and 100000 is exactly 10% and normal. MemFree is fixed at 1
  // kB, so reading it by mistake would give critical in all these rows.
  const auto mem = [](const char* total, const char* available) {
    return std::string("MemTotal:       ") + total + " kB\nMemFree:  1 kB\nMemAvailable:   " +
           available + " kB\n";
  };
  struct Row {
    std::string text;
    MemoryPressure want;
  } rows[] = {
      {mem("1000000", "500000"), MemoryPressure::normal},
      {mem("1000000", "100000"), MemoryPressure::normal},
      {mem("1000000", "99999"), MemoryPressure::warning},
      {mem("1000000", "50000"), MemoryPressure::warning},
      {mem("1000000", "49999"), MemoryPressure::critical},
      {mem("1000000", "0"), MemoryPressure::critical},
      {"MemTotal: 1000 kB\n", MemoryPressure::normal},  // an old kernel without MemAvailable
      {"", MemoryPressure::normal},
  };
  for (const Row& row : rows) EXPECT_EQ(pressureFromMeminfo(row.text), row.want) << row.text;
}

TEST(SystemInfoTest, RulesOverTheProbe) {
  FakeProbe p;
  // An untouched FakeProbe knows nothing, so these lines pin the fallback for each fact.
  EXPECT_EQ(SystemInfo::memoryBytes(p), 0u);
  EXPECT_EQ(SystemInfo::chip(p), SystemInfo::kUnknownChip);
  EXPECT_EQ(SystemInfo::diskFree("/x", p), 0);
  EXPECT_FALSE(SystemInfo::onBattery(p));
  EXPECT_EQ(SystemInfo::language(p), "en");
  EXPECT_FALSE(SystemInfo::lowPowerMode(p));

  // This is 16 GiB, or 2 to the power 34; cut to 32 bits it would become 0, so the check also
  // guards the width of the type.
  p.memory = 17179869184u;
  p.processor = "Ryzen 9";
  p.saver = true;
  EXPECT_EQ(SystemInfo::memoryBytes(p), 17179869184u);
  EXPECT_EQ(SystemInfo::chip(p), "Ryzen 9");
  EXPECT_TRUE(SystemInfo::lowPowerMode(p));

  // The important figure wins when it is at least 1, otherwise the available one counts, and with
  // neither the answer is 0, never a negative number.
  struct Disk {
    std::optional<std::int64_t> important, available;
    std::int64_t want;
  } disks[] = {
      {std::nullopt, 5000000000, 5000000000},
      {7000000000, 5000000000, 7000000000},
      {0, 5000000000, 5000000000},  // an important figure below 1 does not count
      {-1, std::nullopt, 0},
      {std::nullopt, std::nullopt, 0},
  };
  for (const Disk& d : disks) {
    p.capacity = VolumeCapacity{d.important, d.available};
    EXPECT_EQ(SystemInfo::diskFree("/x", p), d.want);
  }
  // The earlier calls recorded "/x". After clearing, the exact comparison shows that an empty
  // folder is replaced by the support folder before the probe is asked, and that it is asked once.
  p.folders.clear();
  SystemInfo::diskFree("", p);
  EXPECT_EQ(p.folders, std::vector<std::string>{Paths::shared().support});

  for (auto [power, battery] : {std::pair{PowerSource::battery, true}, {PowerSource::mains, false},
                                {PowerSource::unknown, false}}) {
    p.power = power;
    EXPECT_EQ(SystemInfo::onBattery(p), battery);
  }

  // The first entry decides and is cut to its language part: "pt_BR.UTF-8" gives "pt". An empty
  // first entry gives "en", just as an empty list does.
  struct Lang {
    std::vector<std::string> list;
    const char* want;
  } langs[] = {
      {{"pt_BR.UTF-8", "en"}, "pt"}, {{"en_GB"}, "en"}, {{"de"}, "de"}, {{"x"}, "x"},
      {{""}, "en"},                  {{}, "en"},
  };
  for (const Lang& l : langs) {
    p.languages = l.list;
    EXPECT_EQ(SystemInfo::language(p), l.want);
  }
}

// A variable of the environment set for one scope.
struct ScopedEnv {
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv may invalidate the text getenv points to.
    if (const char* old = ::getenv(name)) old_ = old;
    // A null value removes the variable, which is not the same as setting it to an empty text. The
    // 1 makes setenv overwrite an existing value.
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // An empty optional means the variable was not set before, so it is removed again rather than
  // left empty.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  // Only the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// The three blocks run in one process and want different answers, so the environment has to be
// read anew on each call. Both variables are set or removed every time, which keeps the settings
// of the machine running the test out of the result.
TEST(SystemInfoTest, LanguageFromTheEnvironment) {
  {
    ScopedEnv a("LANGUAGE", "pt_BR:en");
    ScopedEnv b("LANG", "de_DE.UTF-8");
    EXPECT_EQ(SystemInfo::language(), "pt");
  }
  {
    ScopedEnv a("LANGUAGE", nullptr);
    ScopedEnv b("LANG", "C.UTF-8");
    EXPECT_EQ(SystemInfo::language(), "en");
  }
  {
    ScopedEnv a("LANGUAGE", "");
    ScopedEnv b("LANG", nullptr);
    EXPECT_EQ(SystemInfo::language(), "en");
  }
}

// The first "<key>:" value of a text in the "key : value" form of /proc.
std::string procValue(const std::string& path, const std::string& key) {
  // A file that cannot be opened ends the loop at once and gives an empty text, the same answer as
  // a missing key.
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // /proc/cpuinfo pads its keys with tabs before the colon, so "model name" matches only after
    // trimming.
    std::string k = line.substr(0, colon);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    if (k != key) continue;
    std::string v = line.substr(colon + 1);
    // For a blank value the search returns npos, and erasing that many characters leaves an empty
    // text.
    v.erase(0, v.find_first_not_of(" \t"));
    return v;
  }
  return "";
}

// This machine, as the application sees it, against the kernel's own files.
TEST(SystemInfoTest, ThisMachine) {
  TempFolder tmp;
  // All values are read and printed before the first check, so the log shows them even when an
  // ASSERT ends the test early.
  const std::uint64_t memory = SystemInfo::memoryBytes();
  const std::string chip = SystemInfo::chip();
  const std::int64_t disk = SystemInfo::diskFree(tmp.path);
  const bool battery = SystemInfo::onBattery();
  const std::string language = SystemInfo::language();
  const bool saver = SystemInfo::lowPowerMode();
  const MemoryPressure pressure = machineProbe().memoryPressure();
  std::cout << "memory:     " << memory << " bytes\n"
            << "chip:       " << chip << "\n"
            << "disk free:  " << disk << " bytes in " << tmp.path << "\n"
            << "on battery: " << battery << "\n"
            << "language:   " << language << "\n"
            << "low power:  " << saver << "\n"
            << "pressure:   " << static_cast<int>(pressure) << " (0 normal, 1 warning, 2 critical)\n";

  unsigned long long kb = 0;
  ASSERT_EQ(std::sscanf(procValue("/proc/meminfo", "MemTotal").c_str(), "%llu kB", &kb), 1);
  // The kernel's kB here is 1024 bytes: 2000 kB must come out as 2048000.
  EXPECT_EQ(memory, kb * 1024);
  EXPECT_GT(memory, 0u);

  // Some processors have no "model name" line; the unknown-chip text is then the right answer.
  const std::string model = procValue("/proc/cpuinfo", "model name");
  EXPECT_EQ(chip, model.empty() ? std::string(SystemInfo::kUnknownChip) : model);

  // Other processes write meanwhile: the two readings agree within 1 GiB.
  struct statvfs st;
  ASSERT_EQ(::statvfs(tmp.path.c_str(), &st), 0);
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 are 4096000 bytes.
  const auto statFree = static_cast<std::int64_t>(st.f_bavail * st.f_frsize);
  EXPECT_GT(disk, 0);
  EXPECT_LT(std::llabs(disk - statFree), 1ll << 30);
  // The parent folder exists, but its free space must not be given for a path below it that does
  // not.
  EXPECT_EQ(SystemInfo::diskFree(tmp.path + "/missing/folder"), 0);

  // On battery only when a system battery says it is discharging.
  bool discharging = false;
  // With an error code, a machine without this folder skips the loop instead of throwing.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/sys/class/power_supply", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream type(it->path() / "type"), status(it->path() / "status");
    std::string t, s;
    std::getline(type, t);
    std::getline(status, s);
    std::cout << "supply:     " << it->path().filename().string() << " " << t << " " << s << "\n";
    // Scope is not read here, so a discharging mouse battery counts too. That is why only the
    // opposite case is checked below: nothing discharging means not on battery.
    discharging = discharging || (t == "Battery" && s == "Discharging");
  }
  if (!discharging) {
    EXPECT_FALSE(battery);
  }

  // Without a system bus there is nobody to ask.
  if (!std::filesystem::exists("/run/dbus/system_bus_socket") && ::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
    EXPECT_FALSE(saver);
  }
  EXPECT_EQ(language.size(), 2u);
}

}  // namespace
}  // namespace kelvo::app
