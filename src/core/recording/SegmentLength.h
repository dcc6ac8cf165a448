#pragma once

#include "platform/media/MediaTime.h"

#include <chrono>

namespace qv {

/// How long each segment of a recorded stream is. The recorders ask their writers to cut every stream at this
/// interval, and video carries a key frame at least this often so that every segment can open on one.
inline constexpr std::chrono::seconds kSegmentLength{2};

/// kSegmentLength as the writers are given it (timescale 600).
inline constexpr MediaTime kSegmentLengthMediaTime = MediaTime::make(kSegmentLength.count() * 600, 600);

/// kSegmentLength in seconds.
inline constexpr double kSegmentLengthSeconds = static_cast<double>(kSegmentLength.count());

} // namespace qv
