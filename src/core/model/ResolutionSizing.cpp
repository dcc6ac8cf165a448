/*
 * Derives a render size from a source size and a quality's preset, rounding computed sides down to
 * even numbers. Both fitting functions return the preset for an unusable source; one limits the
 * height alone, the other feeds the result of one bounding pass into a second.
 */
#include "core/model/ResolutionSizing.h"

#include <cmath>

namespace qv {

namespace {

double evenFloor(double value) {
    return 2 * std::floor(value / 2);
}

bool usableSource(double width, double height) {
    return std::isfinite(width) && std::isfinite(height) && width > 0 && height > 0;
}

Size boundedPass(double presetWidth, double presetHeight, double w, double h) {
    if (presetWidth >= w && presetHeight >= h)
        return {evenFloor(w), evenFloor(h)};
    const double aspect = w / h;
    if (presetWidth >= w) {
        const double height = evenFloor(presetHeight);
        return {evenFloor(aspect * height), height};
    }
    const double width = evenFloor(presetWidth);
    return {width, evenFloor(width / aspect)};
}

} // namespace

Size presetSize(Resolution resolution) {
    return resolutionTraits(resolution).presetSize;
}

Size fittedSize(Resolution resolution, double w, double h) {
    const Size preset = presetSize(resolution);
    // A camera that has reported no size yet (0 x 0) would otherwise divide by zero here.
    if (!usableSource(w, h))
        return preset;
    const double presetHeight = preset.height;
    if (presetHeight >= h)
        return {evenFloor(w), evenFloor(h)};
    const double height = evenFloor(presetHeight);
    return {evenFloor(w / h * height), height};
}

Size boundedSize(Resolution resolution, double w, double h) {
    const Size preset = presetSize(resolution);
    if (!usableSource(w, h))
        return preset;
    // One pass limits a single side. With a 320 x 240 preset, a 1000 x 1000 source leaves the
    // first pass as 320 x 320 and the second as 240 x 240.
    const Size first = boundedPass(preset.width, preset.height, w, h);
    return boundedPass(preset.width, preset.height, first.width, first.height);
}

} // namespace qv
