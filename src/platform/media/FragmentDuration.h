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

/// The longest a segment file's samples may last. A take's segments are cut every two seconds of media
/// time (the first after about four); an input that stalls stretches one, but a figure beyond this is no
/// segment's: it comes of a damaged or crafted file, and would move every later segment of the track.
constexpr double kLongestSegmentSeconds = 3600;

/// Why a segment file gives no duration.
enum class FragmentFault {
    unreadable, ///< the file could not be opened or read
    cutShort,   ///< its last box runs past the end of the file: the file was cut off
    malformed,  ///< a box or a fragment's tables do not add up, or there is no track header to read them with
    noSamples,  ///< it holds no fragment, or samples that last no time
    tooLong,    ///< its samples would last longer than kLongestSegmentSeconds
};

/// How long the samples of a segment file last, or why that cannot be told.
struct FragmentDuration {
    /// Seconds, more than 0 and at most kLongestSegmentSeconds; none when the file has a fault.
    std::optional<double> seconds;
    /// What is wrong with the file when there are no seconds.
    FragmentFault fault = FragmentFault::malformed;
};

/// Reads how long the samples of a segment file last: the durations of every sample of every fragment
/// ("moof") in the file, summed in the track's time scale. Every box of the file must end where the next
/// begins and the last at the file's end, so a file cut inside a box is told apart from a whole one. Reads
/// the box headers and the fragments' own boxes only, never the media data.
FragmentDuration readFragmentDuration(const std::filesystem::path& file, const FragmentTrackHeader& header);

/// readFragmentDuration's seconds: none when the file has a fault.
std::optional<double> readFragmentSeconds(const std::filesystem::path& file,
                                          const FragmentTrackHeader& header);

/// A few words on the fault for a person ("is cut short"), to follow a file's name.
const char* describeFragmentFault(FragmentFault fault);

} // namespace qv
