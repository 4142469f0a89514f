// input_events.h: pointer and key input posted to the X11 display as if from the
// user (the XTest extension), and the display's screens.
//
//   if (!kelvo::platform::x11::click(120, 80)) ...   // left button at (120, 80)
//
// Each call opens its own connection to $DISPLAY; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "platform/x11/ewmh_display.h"

namespace kelvo::platform::x11 {

// Moves the pointer to (x, y) in root coordinates, then presses and releases
// the left button, waiting `pause` seconds after each of the two events.
// False when no display opens or it has no XTest extension.
bool click(double x, double y, double pause);

// Types `units` (UTF-16, no pair split) into the window that has the
// keyboard focus: each character gets a spare keycode, remapped to its
// keysym for the call, pressed and released with a wait of `pause` seconds
// after each of the two events. The spare keycodes get their empty mapping
// back at the end. False when no display opens, it has no XTest extension
// or too few spare keycodes, or an event cannot be sent.
bool type_text(std::u16string_view units, double pause);

// The bounds of the display's screens (root windows); empty without a
// display.
std::vector<Bounds> screens();

}  // namespace kelvo::platform::x11
