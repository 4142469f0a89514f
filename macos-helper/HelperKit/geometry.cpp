// geometry.cpp: intersections and centres of screen rectangles.
#include "macos-helper/HelperKit/geometry.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace kelvo::helper {

std::optional<Rect> intersection(const Rect& a, const Rect& b) {
  for (const Rect* r : {&a, &b}) {
    // std::max and std::min keep their first argument when a comparison with NaN is false, so a
    // NaN in b would vanish and a's edge would stand in for it.
    if (std::isnan(r->x) || std::isnan(r->y) || std::isnan(r->width) || std::isnan(r->height)) {
      return std::nullopt;
    }
  }
  const double left = std::max(a.min_x(), b.min_x());
  const double top = std::max(a.min_y(), b.min_y());
  const double right = std::min(a.max_x(), b.max_x());
  const double bottom = std::min(a.max_y(), b.max_y());
  // Strict on both axes: spans 0..10 and 10..20 give left and right both 10, so no rectangle.
  if (!(right > left && bottom > top)) return std::nullopt;
  return Rect{left, top, right - left, bottom - top};
}

Point centre(const Rect& r) { return Point{r.mid_x(), r.mid_y()}; }

double distance(const Rect& a, const Rect& b) {
  return std::hypot(a.mid_x() - b.mid_x(), a.mid_y() - b.mid_y());
}

}  // namespace kelvo::helper
