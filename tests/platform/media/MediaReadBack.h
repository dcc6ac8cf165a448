#pragma once

// Reads what the asset writer produced back with libavformat and libavcodec, as a player would.

#include "platform/base/Bytes.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct ReadBackPacket {
    std::int64_t pts = 0; // in the stream's time base
    std::int64_t duration = 0;
    bool key = false;
    int slices = 0; // the coded slices of an H.264 picture
};

struct ReadBack {
    bool opened = false;
    std::string codecName;
    int profile = -1;
    int width = 0;
    int height = 0;
    int hasBFrames = 0;
    int colorPrimaries = 0;
    int colorTransfer = 0;
    int colorSpace = 0;
    int colorRange = 0;
    int sampleRate = 0;
    int channels = 0;
    std::int64_t bitRate = 0;
    int timeBaseDen = 0;
    std::vector<ReadBackPacket> packets;
    int decodedFrames = 0;
    std::int64_t decodedSamples = 0;
    int decodeErrors = 0;
    /// The first decoded picture is a key (I) frame.
    bool firstFrameIsKey = false;
    /// Mean luma of the first decoded picture (video only).
    double firstFrameMeanLuma = 0;
    /// The last decoded picture (video only, 4:2:0), for what it shows where.
    struct Picture {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> luma;
        std::vector<std::uint8_t> cb; // half width and half height, like cr
        std::vector<std::uint8_t> cr;
        /// Y, Cb and Cr at a pixel.
        std::array<int, 3> yuvAt(int x, int y) const;
    };
    Picture lastPicture;
    /// The 95th percentile of the absolute decoded sample values (planar float audio only): a tone's
    /// amplitude, which the encoder's ringing at a gap in the captured sound does not move, as it would the
    /// largest value.
    double audioLevel = 0;

    /// Where the decoded sound (planar float audio only) stays silent: every sample of every channel below
    /// kSilenceLevel for kShortestSilence or longer. Seconds on the stream's presentation time line.
    struct Span {
        double start = 0;
        double end = 0;
    };
    static constexpr double kSilenceLevel = 0.01;
    static constexpr double kShortestSilence = 0.05;
    std::vector<Span> silences;
    /// Where the decoded sound (planar float audio only) is first and last heard: from the first sample of
    /// any channel at kSilenceLevel or above to the end of the last one. Seconds on the stream's presentation
    /// time line; none when nothing is heard.
    std::optional<Span> heard;
    /// The presentation time covered by the packets, from the first one's start to the last one's end.
    double packetSpanSeconds() const;

    /// Whether the part holds enough sound (0.1 s) for `audioLevel` to mean anything. A take's last part can
    /// hold an AAC frame or two, which read alone decode to the edit list's skipped priming and the decoder's
    /// ramp.
    bool holdsMeasurableSound() const { return decodedSamples >= 4'800; }
};

/// Demuxes and decodes an MP4 held in memory (an initialization segment followed by media segments).
ReadBack readBack(const Bytes& mp4);

/// The base media decode times of every moof/traf/tfdt box in `segment`.
std::vector<std::uint64_t> baseMediaDecodeTimes(const Bytes& segment);
/// The media times of the edit list entries of the track headers in `init` (empty without an edit list).
std::vector<std::int64_t> editListMediaTimes(const Bytes& init);
/// The types of the top-level boxes, in order ("moof", "mdat").
std::vector<std::string> topLevelBoxes(const Bytes& bytes);

Bytes concat(const std::vector<Bytes>& parts);

/// One track read whole from its parts in order: the initialization (a part of only "ftyp" and "moov", or
/// those boxes at the head of a part that carries its own) once, then every part's fragments.
Bytes wholeTrack(const std::vector<Bytes>& parts);

} // namespace qv
