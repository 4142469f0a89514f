// geometry.h: rectangles and points of the screen services.
//
// Screen points in the global display space: origin at the top-left corner of
// the main display, y growing downwards, other displays at negative or larger
// coordinates. A Rect stores an origin and a size as given; a negative width
// or height is allowed and read as the rectangle it spans (min_x() is the
// smaller of x and x + width), as CoreGraphics reads its rectangles:
//
//   Rect r{10, 20, -4, 6};   // spans x 6..10, y 20..26
//   r.min_x() == 6, r.width_abs() == 4, centre(r) == Point{8, 23}
//
// Pure value types; safe from any thread.
#pragma once

#include <optional>

namespace kelvo::helper {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double min_x() const { return width < 0 ? x + width : x; }
  double min_y() const { return height < 0 ? y + height : y; }
  double max_x() const { return width < 0 ? x : x + width; }
  double max_y() const { return height < 0 ? y : y + height; }
  double width_abs() const { return width < 0 ? -width : width; }
  double height_abs() const { return height < 0 ? -height : height; }
  double mid_x() const { return x + width / 2; }
  double mid_y() const { return y + height / 2; }

  bool operator==(const Rect&) const = default;
};

// The common part of two rectangles, or none when they share no area (they
// are apart, only touch along an edge or a corner, or a coordinate is NaN).
std::optional<Rect> intersection(const Rect& a, const Rect& b);

// (mid-x, mid-y).
Point centre(const Rect& r);

// The distance between the centres of two rectangles (the hypotenuse of the
// differences of their mid-x and mid-y).
double distance(const Rect& a, const Rect& b);

}  // namespace kelvo::helper
