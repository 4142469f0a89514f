// xlib_setup.h: once-per-process Xlib set-up (internal to platform/x11).
#pragma once

namespace kelvo::platform::x11::internal {

// XInitThreads (before any other Xlib call of this folder) and an error
// handler that ignores X protocol errors: a window may go away between two
// requests, which must read as missing data, never end the process. Safe to
// call from any thread, any number of times.
void prepare_xlib();

}  // namespace kelvo::platform::x11::internal
