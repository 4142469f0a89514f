// registry.h: the AT-SPI accessibility registry.
//
//   if (kelvo::platform::atspi::registry_answers()) ...   // trusted here
//
// libatspi is not thread-safe: one worker thread, started with the first
// call, owns the library, and every call from any thread queues on it and
// waits for its answer. The library's method timeout is one value per
// process (atspi_set_timeout); it is set once, to kMethodTimeoutMs, the
// timeout the accessibility calls of the window services ask for.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvo::platform::atspi {

// A window's extents in screen coordinates, as its application reports them.
struct Extents {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

inline constexpr int kMethodTimeoutMs = 500;

// True when the registry of this session's accessibility bus answers a
// call (the desktop's child count comes back). False when there is no
// session or accessibility bus or the registry does not answer in time.
// Safe from any thread.
bool registry_answers();

// The top-level windows (frame, dialog and window roles) of the application
// whose process is `pid`, in the application's order, with their extents; a
// window whose extents cannot be read is passed over. Empty when the
// application is not registered. Safe from any thread.
std::vector<Extents> application_windows(std::int64_t pid);

}  // namespace kelvo::platform::atspi
