#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/DeviceCapabilities.h"
#include "core/foundation/QuorviaLogger.h"
#include "platform/async/AsyncStream.h"
#include "platform/async/Clock.h"
#include "platform/async/Continuation.h"
#include "platform/async/Executor.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/Task.h"
#include "platform/base/Error.h"
#include "platform/base/Geometry.h"
#include "platform/base/UserDefaults.h"
#include "platform/capture/CaptureStream.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/media/MediaTime.h"
#include "platform/media/PixelBuffer.h"

namespace qv {

class CaptureEngine;
class CaptureEngineStreamOutput;

/// How the text of CaptureEngineError::streamNotAvailable() begins; the failure alert knows a closed window
/// by it.
inline constexpr std::string_view kStreamNotAvailableLead = "The screen capture stream ended";

/// The failures of the screen capture engine, with the texts shown when a take fails. A qv::Error of domain
/// kCaptureEngineErrorDomain whose code is the kind's number and whose description is errorDescription().
class CaptureEngineError : public Error {
public:
    enum class Kind {
        captureInterrupted = 0,
        alreadyCapturing = 1,
        streamNotAvailable = 2,
        systemStoppedByOS = 3,
        screenPermissionLost = 4,
        invalidConfiguration = 5,
    };

    static CaptureEngineError captureInterrupted(std::string reason);
    static CaptureEngineError alreadyCapturing();
    static CaptureEngineError streamNotAvailable();
    static CaptureEngineError systemStoppedByOS();
    static CaptureEngineError screenPermissionLost();
    static CaptureEngineError invalidConfiguration();

    Kind kind() const noexcept { return kind_; }
    /// The reason of captureInterrupted; empty otherwise.
    const std::string& reason() const noexcept { return reason_; }
    /// The user-facing text (also description()).
    const std::string& errorDescription() const noexcept { return description(); }

    /// Same kind, and for captureInterrupted the same reason.
    friend bool operator==(const CaptureEngineError& a, const CaptureEngineError& b) {
        return a.kind_ == b.kind_ && a.reason_ == b.reason_;
    }

private:
    CaptureEngineError(Kind kind, std::string reason);
    Kind kind_;
    std::string reason_;
};

inline constexpr std::string_view kCaptureEngineErrorDomain = "CaptureEngineError";

/// The element type of a capture's frames stream. The engine never produces one: the stream only carries the
/// end of the capture, normally or with an error.
struct CapturedFrame {
    std::shared_ptr<PixelBuffer> surface;
    Rect contentRectPoints;
    double contentScaleFromAttachment = 1;
    double displayScaleFactorFromAttachment = 1;
    Size bufferPixelDimensions;
    Rect contentPixelRect;
    MediaTime presentationTimeStamp;
};

/// The frames stream of one capture: the lifetime signal of that capture. Copies share one stream.
///
/// It ends exactly once: normally after a clean stop, or with an error (the stop's error, a
/// CaptureEngineError when the stream died or the start was refused, the platform's error when an output
/// could not be registered). next() returns the elements in order (there are none in practice), then nothing
/// at a normal end, or rethrows the error the stream ended with. One consumer at a time.
class CapturedFrameStream {
public:
    CapturedFrameStream();

    /// The next element; nothing at a normal end; throws the ending error.
    Task<std::optional<CapturedFrame>> next() const;
    /// Whether the stream has ended (the consumer may still have to drain it).
    bool isFinished() const;
    /// The error the stream ended with; null while running or after a normal end.
    std::exception_ptr error() const;

    /// Producer side. The first end wins; later ones are ignored.
    void yield(CapturedFrame frame) const;
    void finish() const;
    void finish(std::exception_ptr error) const;

private:
    struct Ending {
        std::mutex mutex;
        bool finished = false;
        std::exception_ptr error;
    };
    static Task<std::optional<CapturedFrame>> nextImpl(AsyncStream<CapturedFrame> stream,
                                                       std::shared_ptr<Ending> ending);

    AsyncStream<CapturedFrame> stream_;
    std::shared_ptr<Ending> ending_;
};

/// The recording controller's sample sink as the capture engine reaches it: every screen frame and
/// system-sound buffer of a capture goes here, from the stream output's consumer tasks (one per kind,
/// concurrently with each other). Never throws; a buffer that does not belong to the take is dropped.
class CaptureEngineSampleSink {
public:
    virtual ~CaptureEngineSampleSink() = default;
    virtual void handleScreenSample(const SampleBuffer& sample, StreamOutputType kind,
                                    CaptureEngine& captureEngine) = 0;
};

/// The capture engine's delegate: the recording controller. The engine uses it only to reach the sample sink
/// and to hand over the error its stream died with.
class CaptureEngineDelegate {
public:
    virtual ~CaptureEngineDelegate() = default;
    /// The sink that takes the capture's buffers; null drops them. Called from the consumer tasks, on any
    /// thread, while the delegate is alive.
    virtual CaptureEngineSampleSink* sampleSink() = 0;
    /// The stream died with `error`. Called from a task of its own (never under an engine lock); the
    /// controller hops onto its own executor.
    virtual Task<void> handleCaptureEngineError(CaptureEngineError error) = 0;
};

/// Where the engine's work runs, and what it reads. Every field has a default for the app; tests hand in
/// manual executors and clocks.
struct CaptureEngineOptions {
    /// The preferences ("systemSound"); default UserDefaults::standard().
    UserDefaults* defaults = nullptr;
    /// Sleeps, time-outs, the heartbeat and uptime; default Clock::current() at creation.
    Clock* clock = nullptr;
    /// Screen samples and heartbeat ticks run here; default: the engine's own serial queue
    /// "build.tarsel.Quorvia.CaptureSampleBufferQueue".
    Executor* videoSampleBufferQueue = nullptr;
    /// System-sound samples; default: "build.tarsel.Quorvia.AudioCaptureSampleBufferQueue".
    Executor* audioSampleBufferQueue = nullptr;
    /// The heartbeat timer fires here; default: "build.tarsel.Quorvia.HeartbeatQueue".
    Executor* heartbeatQueue = nullptr;
    /// The consumer tasks and the engine's own tasks (time-outs, error hand-over); default the shared
    /// thread pool.
    Executor* taskExecutor = nullptr;
    /// The thermal state logged with a stream's death; default DeviceCapabilities::thermalState.
    std::function<ThermalState()> thermalState;
    /// Physical memory that sizes the screen buffer; default the machine's.
    std::optional<std::uint64_t> physicalMemory;
};

/// The wrapper of the one screen capture stream of a take.
///
/// The screen controller calls startCapture() with the configuration and filter it built and keeps the
/// returned frames stream as the lifetime signal of the capture; stopCapture() ends it. One capture at a
/// time: a start while another capture runs (or is still stopping) is refused with alreadyCapturing. The
/// engine sizes the screen-frame buffer from the machine's memory, decides from the preference "systemSound"
/// whether system sound is captured, bounds the platform's stop to 5 s, and turns a stream that died into a
/// CaptureEngineError for its delegate. Per-sample work belongs to its CaptureEngineStreamOutput.
///
/// Lives in a std::shared_ptr (callbacks and tasks hold it weakly). Every operation is thread-safe. Locks:
/// engineStateLock before firstFrameLock; no other lock is held while either is taken, except that a failed
/// start and a dying stream tear the stream output down under engineStateLock (that teardown takes only the
/// stream output's own leaf locks).
class CaptureEngine : public std::enable_shared_from_this<CaptureEngine> {
public:
    static constexpr double kStopCaptureTimeoutSeconds = 5.0;

    /// What the stop reports when the platform stop did not return in time.
    class StopCaptureTimeoutError : public Error {
    public:
        explicit StopCaptureTimeoutError(double seconds);
        double seconds() const noexcept { return seconds_; }

    private:
        double seconds_;
    };

    /// A one-shot gate: the first caller through it wins, every later caller does nothing.
    class ResumeGate {
    public:
        /// True for the first caller only.
        bool tryResume();
        bool resumed() const;

    private:
        mutable std::mutex lock_;
        bool resumed_ = false;
    };

    using Options = CaptureEngineOptions;

    /// An idle engine over `screenCapture` (which must outlive it): it makes the platform streams and answers
    /// the screen-recording permission.
    static std::shared_ptr<CaptureEngine> create(ScreenCapture& screenCapture, Options options = {});
    ~CaptureEngine();
    CaptureEngine(const CaptureEngine&) = delete;
    CaptureEngine& operator=(const CaptureEngine&) = delete;

    /// The recording controller; held weakly. Set by the composition root.
    void setDelegate(std::weak_ptr<CaptureEngineDelegate> delegate);
    std::shared_ptr<CaptureEngineDelegate> delegate() const;

    /// Starts a capture and returns its frames stream at once. Admission, output registration and the
    /// platform start run inside the call; refusals and early failures arrive as the stream's error.
    /// `isWindowWithoutDisplay`: a window is captured whose display the screen controller does not know (a
    /// start failure of CoreGraphicsErrorDomain 1003 before the first frame then ends the capture).
    CapturedFrameStream startCapture(StreamConfiguration configuration, ContentFilter filter,
                                     bool isWindowWithoutDisplay);
    /// Stops the current capture; returns once the platform stream has stopped or 5.0 s have passed. Never
    /// throws.
    Task<void> stopCapture();
    /// Applies a new configuration and filter to the running stream (nothing without one); throws the first
    /// platform error.
    Task<void> updateConfiguration(StreamConfiguration configuration, ContentFilter filter);
    /// Applies a new filter to the running stream (nothing without one); throws the platform error.
    Task<void> updateContentFilter(ContentFilter filter);
    /// The presentation time of the system-sound buffer just recorded: times the heartbeat's idle frames.
    void updateLastSystemAudioTime(MediaTime presentationTime);

    /// Whether a capture is admitted and not yet fully stopped.
    bool isCapturing() const;
    /// The stream output of the current capture, if any.
    std::shared_ptr<CaptureEngineStreamOutput> streamOutput() const;
    /// Sets the current stream output's syntheticEmissionSuspended (nothing without one): the recording
    /// controller suspends synthetic frames while it restarts a take.
    void setSyntheticEmissionSuspended(bool suspended);

    // First-frame flag and composition barrier.

    /// Whether the current capture has delivered a screen sample (of any frame status).
    bool firstFrameDelivered() const;
    /// Clears the flag; the screen controller calls it just before it starts a capture.
    void resetFirstFrameDelivered();
    /// Called by the stream output for every valid screen sample.
    void markFirstFrameDelivered();
    /// Called by the stream output with the presentation time of every valid screen sample, before any
    /// re-timing: answers a pending barrier true when `time` is at or after its threshold.
    void frameComposited(MediaTime time);
    /// True once a screen frame at or after `threshold` (a host time) arrives; false when `timeout` passes
    /// first, when the calling task is cancelled, when a newer await replaces this one, or when the stream
    /// dies.
    Task<bool> awaitFrameComposited(MediaTime threshold, Clock::Duration timeout);

    // Called by the stream output.

    /// The platform's stop-with-error callback, mapped to a CaptureEngineError and handed on.
    void streamDidStop(const std::optional<Error>& error,
                       const std::shared_ptr<CaptureEngineStreamOutput>& from);
    /// The engine's reaction to a stream that died: ends the capture at once with `error` unless `from` is
    /// not the current stream output (a stale callback).
    void handleStreamStopped(std::exception_ptr error,
                             const std::shared_ptr<CaptureEngineStreamOutput>& from);

    /// Bytes of one screen frame of `configuration`: 4:2:0 formats 1.5 bytes a pixel, every other format 4.
    static std::int64_t screenFrameBytes(const StreamConfiguration& configuration);
    /// The error a stream's death becomes (the permission decides between the two -3821 cases).
    static CaptureEngineError mapStreamError(const std::optional<Error>& error, bool screenAccessGranted);

    const QuorviaLogger& logger() const { return logger_; }
    Clock& clock() const { return *clock_; }

    /// The outcome of a bounded stop: its error, or none.
    struct StopOutcome {
        std::exception_ptr error;
    };

private:
    struct CompositionBarrier {
        std::uint64_t id = 0;
        MediaTime threshold;
        Continuation<bool> continuation;
    };

    CaptureEngine(ScreenCapture& screenCapture, Options options);
    /// Stops `stream`, waiting at most `timeout` seconds: the stop's error, a StopCaptureTimeoutError, or
    /// none.
    Task<StopOutcome> stopStreamBounded(std::shared_ptr<CaptureStream> stream, double timeout);
    void installCompositionBarrier(std::uint64_t id, MediaTime threshold, Continuation<bool> continuation);
    /// Answers the pending barrier false; with an id, only when the pending barrier is that one.
    void cancelCompositionBarrier(std::optional<std::uint64_t> id = std::nullopt);

    ScreenCapture& screenCapture_;
    UserDefaults& defaults_;
    Clock* clock_;
    Executor& taskExecutor_;
    std::function<ThermalState()> thermalState_;
    std::optional<std::uint64_t> physicalMemory_;
    QuorviaLogger logger_{"CaptureEngine"};

    std::unique_ptr<SerialQueue> ownVideoQueue_;
    std::unique_ptr<SerialQueue> ownAudioQueue_;
    std::unique_ptr<SerialQueue> ownHeartbeatQueue_;
    Executor* videoSampleBufferQueue_;
    Executor* audioSampleBufferQueue_;
    Executor* heartbeatQueue_;

    mutable std::mutex engineStateLock_;
    std::weak_ptr<CaptureEngineDelegate> delegate_;
    std::shared_ptr<CaptureStream> stream_;
    std::optional<CapturedFrameStream> continuation_;
    std::shared_ptr<CaptureEngineStreamOutput> streamOutput_;
    bool isCapturing_ = false;
    std::uint64_t sessionGeneration_ = 0;

    mutable std::mutex firstFrameLock_;
    bool firstFrameDelivered_ = false;
    std::optional<CompositionBarrier> compositionBarrier_;
    std::uint64_t nextBarrierId_ = 1;
};

} // namespace qv
