#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/Executor.h"
#include "platform/base/Error.h"
#include "platform/capture/ContentFilter.h"
#include "platform/capture/StreamConfiguration.h"
#include "platform/media/SampleBuffer.h"

namespace qv {

/// The kinds of sample a capture stream delivers.
enum class StreamOutputType { screen, audio };

/// The state of the screen a frame reports, carried by every screen sample as the sample attachment
/// kFrameInfoStatus (an int64).
enum class FrameStatus : std::int64_t {
    complete = 0,  // a new image
    idle = 1,      // nothing changed since the last frame: no image
    blank = 2,     // the screen is blank: no image
    suspended = 3, // capture is paused: no image
    started = 4,   // the first sample after a start: no image
    stopped = 5,   // the stream stopped: no image
};

/// Sample attachments of screen samples.
inline constexpr std::string_view kFrameInfoStatus = "FrameInfoStatus";             // int64 FrameStatus
inline constexpr std::string_view kFrameInfoScaleFactor = "FrameInfoScaleFactor";   // double: display scale
inline constexpr std::string_view kFrameInfoContentScale = "FrameInfoContentScale"; // double: output / source
inline constexpr std::string_view kFrameInfoContentRectX = "FrameInfoContentRectX"; // double, output pixels
inline constexpr std::string_view kFrameInfoContentRectY = "FrameInfoContentRectY"; // double
inline constexpr std::string_view kFrameInfoContentRectW = "FrameInfoContentRectW"; // double
inline constexpr std::string_view kFrameInfoContentRectH = "FrameInfoContentRectH"; // double

/// The status a screen sample carries; none when the attachment is missing.
std::optional<FrameStatus> frameStatus(const SampleBuffer& sample);

/// Errors of capture streams: domain kCaptureStreamErrorDomain with these codes.
inline constexpr std::string_view kCaptureStreamErrorDomain = "CaptureStreamErrorDomain";
enum class CaptureStreamErrorCode : std::int64_t {
    userDeclined = -3801,              // no permission to record the screen (the X display cannot be reached)
    failedToStart = -3802,             // the stream could not start (a missing X extension, no shared memory)
    attemptToStartStreamState = -3807, // started while already started
    attemptToStopStreamState = -3808,  // stopped while not started
    attemptToUpdateFilterState = -3809,
    invalidParameter = -3810,    // an unusable configuration or filter
    noCaptureSource = -3815,     // the display or window went away, or the display connection broke
    systemStoppedStream = -3821, // the system stopped the stream
};
/// The code's name ("noCaptureSource"), for logs; "unknown" for other codes.
std::string_view captureStreamErrorCodeName(std::int64_t code);
Error captureStreamError(CaptureStreamErrorCode code, std::string description);

class CaptureStream;

/// Receives samples; called on the queue given at registration.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    virtual void stream(CaptureStream& stream, const SampleBuffer& sample, StreamOutputType type) = 0;
};

/// Told when a running stream stops on its own; called on a thread of the stream.
class StreamDelegate {
public:
    virtual ~StreamDelegate() = default;
    /// `error` is none only when the system gave no reason.
    virtual void streamDidStopWithError(CaptureStream& stream, const std::optional<Error>& error) = 0;
};

using CaptureCompletion = std::function<void(std::optional<Error>)>;

/// A stream of screen frames (and, when configured, system sound) of what a content filter lets through.
///
/// Contract of every implementation:
/// - Created stopped. addStreamOutput() registers an output for one type on a queue (an Executor that must
///   outlive the stream); registering the same output twice for a type throws qv::Error (invalidParameter).
///   Outputs and the delegate are held weakly.
/// - startCapture() and stopCapture() report once through their completion, on a thread of the stream; a
///   start while started and a stop while stopped report attemptToStart/StopStreamState.
/// - Screen samples are stamped on the host clock (HostClock). A complete sample holds a pixel buffer in the
///   configured format and size; the other statuses carry no image. Frames come no faster than the
///   configuration's minimum interval. When an output's queue still holds `queueDepth` undelivered screen
///   samples, new ones are dropped until it catches up.
/// - Pixel buffers come from a pool that reuses a buffer only once every holder has let it go.
/// - When the captured display or window goes away, the stream stops and tells the delegate with
///   noCaptureSource; nothing is delivered after that report.
/// - updateConfiguration() and updateContentFilter() apply to the next frame; they report once.
/// - Streams live in a std::shared_ptr (deliveries hold them weakly: a delivery queued when the stream is
///   destroyed does nothing). Destroying a running stream stops it without a report.
class CaptureStream : public std::enable_shared_from_this<CaptureStream> {
public:
    virtual ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    void addStreamOutput(const std::shared_ptr<StreamOutput>& output, StreamOutputType type, Executor& queue);
    void removeStreamOutput(const std::shared_ptr<StreamOutput>& output, StreamOutputType type);

    virtual void startCapture(CaptureCompletion completion) = 0;
    virtual void stopCapture(CaptureCompletion completion) = 0;
    virtual void updateConfiguration(StreamConfiguration configuration, CaptureCompletion completion) = 0;
    virtual void updateContentFilter(ContentFilter filter, CaptureCompletion completion) = 0;

    StreamConfiguration configuration() const;
    ContentFilter contentFilter() const;

    /// Screen samples dropped because an output's queue was full, since creation.
    std::uint64_t droppedFrameCount() const noexcept { return dropped_.load(); }

protected:
    CaptureStream(ContentFilter filter, StreamConfiguration configuration,
                  std::weak_ptr<StreamDelegate> delegate);

    /// Posts `sample` to every output of `type`; a screen sample skips an output whose queue is full.
    void deliver(const SampleBuffer& sample, StreamOutputType type);
    /// Tells the delegate (if it is still alive) that the stream stopped.
    void reportStop(const std::optional<Error>& error);
    void setConfiguration(StreamConfiguration configuration);
    void setContentFilter(ContentFilter filter);

private:
    struct Registration {
        std::weak_ptr<StreamOutput> output;
        StreamOutputType type;
        Executor* queue;
        std::shared_ptr<std::atomic<int>> pending;
    };

    mutable std::mutex mutex_;
    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::weak_ptr<StreamDelegate> delegate_;
    std::vector<Registration> registrations_;
    std::atomic<std::uint64_t> dropped_{0};
};

} // namespace qv
