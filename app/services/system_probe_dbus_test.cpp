// Test of the low-power reading over D-Bus: a private bus (dbus-daemon,
// started by GIO's test bus) stands in for the system bus, and a thread of
// the test serves the power-profiles daemon's property on it.
#include <gio/gio.h>
#include <stdlib.h>

#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/services/system_info.h"

namespace kelvo::app {
namespace {

// Owns `name` on the bus at `address` and answers its "ActiveProfile".
class FakeProfiles {
 public:
  // Starts the serving thread and waits up to 20 seconds for its report, so a caller can check
  // ok() and then query at once. The context and loop are made first because the thread uses both.
  FakeProfiles(const std::string& address, std::string name, std::string profile)
      : name_(std::move(name)), profile_(std::move(profile)) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<bool> owned;
    std::future<bool> ready = owned.get_future();
    thread_ = std::thread([this, address, &owned] { serve(address, owned); });
    ok_ = ready.wait_for(std::chrono::seconds(20)) == std::future_status::ready && ready.get();
  }
  // The thread is joined before the loop and context are released, since serve uses them until it
  // returns.
  ~FakeProfiles() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  bool ok() const { return ok_; }

 private:
  // GDBus calls this for a property read; `self` is the object pointer given at registration. The
  // new string is handed over to GDBus.
  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                       GError**, gpointer self) {
    if (std::string(property) != "ActiveProfile") return nullptr;
    return g_variant_new_string(static_cast<FakeProfiles*>(self)->profile_.c_str());
  }

  void serve(const std::string& address, std::promise<bool>& owned) {
    // Must come before the registration: GDBus dispatches calls to the context that is the
    // thread's default at that moment, and loop_ runs ctx_.
    g_main_context_push_thread_default(ctx_);
    GError* error = nullptr;
    // A connection of its own, separate from the shared system-bus connection that the probe under
    // test uses.
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    std::string path = "/" + name_;
    // Turns "net.hadess.PowerProfiles" into "/net/hadess/PowerProfiles", the same path that
    // LinuxSystemProbe::lowPowerMode builds.
    for (char& ch : path) ch = ch == '.' ? '/' : ch;
    const std::string xml = "<node><interface name='" + name_ +
                            "'><property name='ActiveProfile' type='s' access='read'/></interface></node>";
    GDBusNodeInfo* info = c ? g_dbus_node_info_new_for_xml(xml.c_str(), &error) : nullptr;
    static const GDBusInterfaceVTable vtable = {nullptr, &FakeProfiles::get, nullptr, {}};
    bool registered = info && g_dbus_connection_register_object(c, path.c_str(), info->interfaces[0],
                                                                &vtable, this, nullptr, &error) != 0;
    // The object is registered before the name is requested, so a client that finds the name also
    // finds the property. Each step runs only if the one before it worked, so `error` holds at
    // most one failure.
    GVariant* reply =
        registered ? g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "RequestName",
                                                 g_variant_new("(su)", name_.c_str(), 0u),
                                                 G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                 nullptr, &error)
                   : nullptr;
    if (reply) g_variant_unref(reply);
    if (error) ADD_FAILURE() << error->message;
    g_clear_error(&error);
    // Reported before the loop starts, because g_main_loop_run blocks this thread until the loop
    // is quit.
    owned.set_value(reply != nullptr);
    if (reply) g_main_loop_run(loop_);
    if (info) g_dbus_node_info_unref(info);
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_main_context_pop_thread_default(ctx_);
  }

  std::string name_;
  std::string profile_;
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  bool ok_ = false;
};

// Run in a process of its own: the system-bus connection is a process-wide
// singleton, and this test points it at its own bus.
void lowPowerOnPrivateBus() {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  // The address has to be in the environment before the first lowPowerMode call, as GIO looks
  // there when it opens the system bus.
  const std::string address = g_test_dbus_get_bus_address(bus);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  // The parent process sees only the exit status, so mismatches are counted here and turned into 0
  // or 1 at the end.
  int failures = 0;
  const auto check = [&](bool got, bool want, const char* what) {
    if (got != want) {
      std::fprintf(stderr, "%s: got %d\n", what, got);
      ++failures;
    }
  };
  // With neither service on the bus both lookups give an empty profile, which means false.
  check(SystemInfo::lowPowerMode(), false, "no daemon on the bus");
  // Each service name is tried with the saving profile and with another one, so a fixed answer
  // would fail.
  struct Row {
    const char* name;
    const char* profile;
    bool want;
  } rows[] = {
      {"net.hadess.PowerProfiles", "power-saver", true},
      {"net.hadess.PowerProfiles", "balanced", false},
      {"org.freedesktop.UPower.PowerProfiles", "power-saver", true},
      {"org.freedesktop.UPower.PowerProfiles", "performance", false},
  };
  for (const Row& row : rows) {
    // Lives for one pass only: its thread closes the connection, which frees the name before the
    // next row asks for it.
    FakeProfiles daemon(address, row.name, row.profile);
    if (!daemon.ok()) {
      std::fprintf(stderr, "%s: could not serve\n", row.name);
      ++failures;
      continue;
    }
    check(SystemInfo::lowPowerMode(), row.want, row.name);
  }
  g_test_dbus_down(bus);
  g_object_unref(bus);
  ::_exit(failures == 0 ? 0 : 1);
}

TEST(LowPowerModeTest, AsksThePowerProfilesDaemonOverDBus) {
  gchar* daemon = g_find_program_in_path("dbus-daemon");
  g_free(daemon);
  if (daemon == nullptr) GTEST_SKIP() << "no dbus-daemon";
  // This style runs the test binary again for the child, which therefore starts without GIO
  // threads or an open bus connection.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(lowPowerOnPrivateBus(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvo::app
