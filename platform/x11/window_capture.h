// window_capture.h: a picture of one window, whatever covers it.
//
//   auto shot = kelvo::platform::x11::capture_window(id, {x, y, w, h}, 800, 600);
//   if (shot.ok) ... shot.picture.rgba
//
// The window is the window manager's frame around the client `id` (the
// top-level child of the root that holds it), so the picture shows the
// decorations that the window list's frame includes. The X server's
// Composite extension redirects that frame into a picture of its own
// (automatic redirection: the screen is still drawn as before) and names it
// as a pixmap, which XGetImage reads; windows above it do not show. A frame
// is redirected at its first capture and stays so while this process runs;
// after a new redirection the capture waits until the application has
// redrawn the window (no damage reported for 50 ms, at most 500 ms), since
// the redirected picture starts as a copy of the screen.
//
// Coordinates: root-window pixels, which are this platform's screen points
// (`point_pixel_scale` is 1). Parts of `rect` outside the frame come out
// black.
//
// Threads: one connection of the process, opened at the first capture and
// kept (redirections end with the connection), used under a lock; captures
// may be asked for from any thread and run one at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/x11/ewmh_display.h"

namespace kelvo::platform::x11 {

// 8-bit RGBA, rows top to bottom, width x 4 bytes each; alpha is 255.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct Capture {
  bool ok = false;
  std::string error;  // what went wrong, in the system's words, when not ok
  Picture picture;
};

// Pixels per point of the screen.
double point_pixel_scale();

// The part `rect` (screen points) of the client window `id`'s frame, scaled
// to `width` x `height` pixels (each at least 1) by averaging the pixels each
// output pixel covers.
Capture capture_window(std::uint32_t id, const Bounds& rect, int width, int height);

// `rgba` (width x height) scaled to out_width x out_height by area
// averaging. Exposed for tests.
Picture scale_area(const std::uint8_t* rgba, int width, int height, int out_width, int out_height);

}  // namespace kelvo::platform::x11
