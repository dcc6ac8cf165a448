#pragma once

// The render-size rules of a recording quality: the preset picture sizes and how a source size is fitted to
// them.

#include "core/foundation/Resolution.h"
#include "platform/base/Geometry.h"

namespace qv {

// The preset width and height of a quality in pixels (3840 x 2160 ... 320 x 240).
Size presetSize(Resolution resolution);

// Fits a source to the preset height: a source no taller than the preset keeps its size rounded down to even
// numbers; a taller one is scaled to the preset height, keeping its aspect (the preset width is not
// consulted, so a wide source may come out wider than the preset). A source with a zero, negative or
// non-finite side has no aspect to keep and gives the preset size.
Size fittedSize(Resolution resolution, double width, double height);

// Fits a source inside the preset width and height (two passes, so a width-limited result still taller than
// the preset is brought down to the preset height). Even whole numbers out; a zero, negative or non-finite
// side gives the preset size.
Size boundedSize(Resolution resolution, double width, double height);

} // namespace qv
