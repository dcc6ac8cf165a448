#pragma once

// The anchor of the take benchmarks: the ffmpeg command line capturing and encoding a display, sound sources
// and a test picture standing for the camera, at a take's encoder settings, each stream into its own 2-second
// fragmented-MP4 segments; and the moving picture both sides capture.

#include "core/recording/VideoEncoderSettings.h"
#include "platform/base/Geometry.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::bench {

struct TakeUsage {
    double cpuSeconds = 0;
    double peakMiB = 0;
    // Screen pictures given to the encoder, and of those the repeats of the picture before (ffmpeg fills a
    // constant rate with repeats where its grab fell behind; the take encodes the frames delivered).
    long long screenFrames = 0;
    long long repeatedFrames = 0;
    long long droppedFrames = 0;
    // Bit rates of the encoded screen and camera, in kbit/s.
    double screenKbps = 0;
    double cameraKbps = 0;
};

struct FfmpegTake {
    std::string display; // ":N", grabbed whole from 0,0
    Size screenSize;
    VideoOutputSettings screenTrack;
    std::string soundServer; // "unix:<folder>/native"
    /// Each source with the name of its segments ("audio", "system"); each its own stereo AAC track.
    std::vector<std::pair<std::string, std::string>> soundSources;
    /// The camera as ffmpeg's own test picture (testsrc2) at the captured size, scaled to the recorded size.
    std::optional<Size> cameraCaptured;
    std::optional<VideoOutputSettings> cameraTrack;
    int seconds = 60;
    std::filesystem::path folder;
};

struct FfmpegTakeResult {
    TakeUsage usage;
    std::string command;         // as run, for the report
    std::string encoderSettings; // the video encoders' threads and look-ahead
};

/// Runs ffmpeg under /usr/bin/time for `take.seconds`; nullopt (with the reason on stderr) when it failed or
/// wrote too few segments.
std::optional<FfmpegTakeResult> runFfmpegTake(const FfmpegTake& take);

/// The bit rate of the files in `folder` whose names start with `prefix`, over `seconds`, in kbit/s.
double kbpsOfFiles(const std::filesystem::path& folder, const std::string& prefix, int seconds);

/// Keeps the display moving as a screen being worked on does: the background colour drifts and a box crosses
/// it, at 30 frames per second, until killed. The body of a helper process (`<bench> --animate <display>`).
int animate(const char* displayName);

double median(std::vector<double> values);

} // namespace qv::bench
