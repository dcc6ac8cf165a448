#pragma once

#include <algorithm>

#include "platform/base/Geometry.h"

namespace qv {

// Rectangle arithmetic of the target inventory, with the desktop's rules: the minimum edges belong to a
// rectangle, the maximum edges do not, and a rectangle without area is empty.

inline bool isEmptyRect(const Rect& r) {
    return !(r.size.width > 0) || !(r.size.height > 0);
}

inline bool rectContainsPoint(const Rect& r, Point p) {
    return p.x >= r.origin.x && p.x < r.origin.x + r.size.width && p.y >= r.origin.y &&
           p.y < r.origin.y + r.size.height;
}

// The overlap of two rectangles; the zero rectangle when they do not overlap.
inline Rect rectIntersection(const Rect& a, const Rect& b) {
    double x0 = std::max(a.origin.x, b.origin.x);
    double y0 = std::max(a.origin.y, b.origin.y);
    double x1 = std::min(a.origin.x + a.size.width, b.origin.x + b.size.width);
    double y1 = std::min(a.origin.y + a.size.height, b.origin.y + b.size.height);
    if (!(x1 > x0) || !(y1 > y0)) {
        return Rect();
    }
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

inline bool rectsIntersect(const Rect& a, const Rect& b) {
    return !isEmptyRect(rectIntersection(a, b));
}

} // namespace qv
