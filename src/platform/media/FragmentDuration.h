#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace qv {

/// What the header of a stream's first segment file says about its one track: the time scale of its sample
/// durations and the default duration of a sample ("trex"), used where a fragment states none of its own.
struct FragmentTrackHeader {
    std::uint32_t timescale = 0;
    std::uint32_t defaultSampleDuration = 0;
};

/// Reads the track header from the "moov" box of a fragmented MP4 file (a segment file that holds the
/// initialization). None when the file cannot be read or holds no usable track header.
std::optional<FragmentTrackHeader> readFragmentTrackHeader(const std::filesystem::path& file);

/// How long the samples of a segment file last, in seconds: the durations of every sample of every fragment
/// ("moof") in the file, summed in the track's time scale. None when the file cannot be read, holds no
/// fragment or a fragment is malformed. Reads the box headers and the fragments' own boxes only, never the
/// media data.
std::optional<double> readFragmentSeconds(const std::filesystem::path& file,
                                          const FragmentTrackHeader& header);

} // namespace qv
