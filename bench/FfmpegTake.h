#pragma once

// The anchor of the take benchmarks: the ffmpeg command line capturing and encoding a display, sound sources
// and the test-pattern camera's picture, at a take's encoder settings, each stream into its own 2-second
// fragmented-MP4 segments, run as a person runs it (its own input queues, every input in real time); the
// moving picture both sides capture; and what both sides are measured with.

#include "core/recording/VideoEncoderSettings.h"
#include "platform/base/Geometry.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv::bench {

/// A side that ends more than this after its take's length fell behind: what it measured (the memory of
/// its queued pictures above all) is its backlog, not its take, and the round is not counted.
inline constexpr double kLateLimitSeconds = 1.0;

struct TakeUsage {
    double cpuSeconds = 0;
    /// The X server's CPU during the side's run beyond what it spends with nothing grabbing (drawing the
    /// moving picture): the grabs' and the side's own windows' cost there.
    double xServerCpuSeconds = 0;
    double peakMiB = 0;
    /// The resident set over the take: the median of samples over its middle half.
    double plateauMiB = 0;
    /// From the side's start (ffmpeg launched, the take asked to start) to its end.
    double wallSeconds = 0;
    /// How long after its take's length the side ended (ffmpeg: its wall time beyond the length; the take:
    /// from the stop, asked for once it had recorded that long, to its end).
    double lateSeconds = 0;
    // Screen pictures encoded, and of those the repeats of the picture before (ffmpeg fills a constant rate
    // with repeats where its grab fell behind; the take encodes the frames delivered); -1 where not known.
    long long screenFrames = 0;
    long long repeatedFrames = 0;
    long long droppedFrames = 0;
    // Bit rates of the encoded screen and camera, in kbit/s.
    double screenKbps = 0;
    double cameraKbps = 0;

    double cpuWithXServer() const { return cpuSeconds + xServerCpuSeconds; }
    bool late() const { return lateSeconds > kLateLimitSeconds; }
};

struct FfmpegTake {
    std::string display; // ":N", grabbed whole from 0,0
    /// The pointer drawn into the picture (x11grab -draw_mouse), as the take draws it unless "hideCursor".
    bool drawCursor = true;
    /// The X server's CPU seconds per second with nothing grabbing (idleXServerRate), taken off its CPU.
    double xServerIdleRate = 0;
    Size screenSize;
    VideoOutputSettings screenTrack;
    std::string soundServer; // "unix:<folder>/native"
    /// Each source with the name of its segments ("audio", "system"); each its own stereo AAC track.
    std::vector<std::pair<std::string, std::string>> soundSources;
    /// The camera: the test-pattern camera's picture (testPatternCameraGraph) drawn by ffmpeg at the captured
    /// size, as fast as a camera delivers it, scaled to the recorded size.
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

/// The lavfi graph that draws the test-pattern camera's picture at `size`, 30 times a second: the eight grey
/// bars of SyntheticCamera with its white square moving along the top by 4 pixels a frame. The bars are drawn
/// once and repeated; each frame is a copy with the square drawn in, as the camera fills each of its frames.
std::string testPatternCameraGraph(Size size);

/// Runs ffmpeg under /usr/bin/time for `take.seconds`, sampling its resident set and the X server's CPU;
/// nullopt (with the reason on stderr) when it failed or wrote too few segments.
std::optional<FfmpegTakeResult> runFfmpegTake(const FfmpegTake& take);

/// User+system CPU seconds of a process so far, all its threads; 0 when it is gone.
double cpuSecondsOf(pid_t pid);

/// The Xvfb process serving `display` (":N"), found by its command line; 0 when there is none.
pid_t xServerOf(const std::string& display);

/// The X server's CPU seconds per second over `seconds` of the present load (the moving picture drawn,
/// nothing grabbing).
double idleXServerRate(pid_t server, double seconds);

/// Samples a process's resident set (VmRSS) every 200 ms from its construction until stop().
class ResidentSetSampler {
public:
    explicit ResidentSetSampler(pid_t pid);
    ~ResidentSetSampler();
    ResidentSetSampler(const ResidentSetSampler&) = delete;
    ResidentSetSampler& operator=(const ResidentSetSampler&) = delete;

    void stop();
    /// The median of the samples taken between `from` and `to` seconds after the start, in MiB; 0 for none.
    double medianMiB(double from, double to) const;
    /// The plateau of a take of `seconds` that started with the sampler: its middle half.
    double plateauMiB(double seconds) const { return medianMiB(0.25 * seconds, 0.75 * seconds); }

private:
    pid_t pid_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::pair<double, double>> samples_; // seconds after the start, MiB
    std::thread thread_;
};

/// The bit rate of the files in `folder` whose names start with `prefix`, over `seconds`, in kbit/s.
double kbpsOfFiles(const std::filesystem::path& folder, const std::string& prefix, int seconds);

/// Keeps the display moving as a screen being worked on does: the background colour drifts and a box crosses
/// it, at 30 frames per second, until killed. The body of a helper process (`<bench> --animate <display>`).
int animate(const char* displayName);

double median(std::vector<double> values);

/// One side's line of a take round: wall time, lateness, frames, CPU (and the X server's), RSS and bit rates;
/// `name` left-aligned in `width` columns.
void printTakeUsage(const char* name, int width, const TakeUsage& usage);

} // namespace qv::bench
