#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/async/RepeatingTimer.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/capture/SystemSoundSource.h"
#include "platform/media/PixelBuffer.h"

namespace qv {

/// A scripted desktop: the content it is given, an optional enumeration failure, and change notices on
/// demand. enumerate() applies its two filters (desktop windows are those of kDesktopWindowLayer).
class SyntheticShareableContent final : public ShareableContentProvider {
public:
    void setContent(ShareableContent content);
    /// Every enumeration throws `error` until cleared with none.
    void setFailure(std::optional<Error> error);
    /// Calls every subscriber with `change` on the calling thread.
    void announce(ShareableContentChange change);
    int enumerationCount() const;

    ShareableContent enumerate(bool excludingDesktopWindows, bool onScreenWindowsOnly) override;
    ShareableContentSubscription subscribe(std::function<void(ShareableContentChange)> onChange) override;

private:
    mutable std::mutex mutex_;
    ShareableContent content_;
    std::optional<Error> failure_;
    int enumerations_ = 0;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::shared_ptr<std::function<void(ShareableContentChange)>>> subscribers_;
};

/// A capture stream that makes its own frames: a test pattern (each frame a solid colour of its index, with a
/// white bar that moves 8 pixels a frame) in the configured format and size, stamped on the host clock.
///
/// Driven by the test, on the calling thread: emitFrame() with any status, emitAudio() with silence or a
/// tone, stopWithError() as the system would stop it. Or, with runAutomatically(), by a RepeatingTimer on a
/// given executor and clock (ManualExecutor + ManualClock in tests) at the configuration's frame interval,
/// taking statuses from a script (complete when it runs out).
/// Start, stop and updates report through their completion on the calling thread, or as scripted: an error,
/// or never (a stop that hangs). With a sound source (SyntheticScreenCapture::setSoundFactory) and a
/// configuration that captures audio, the stream also delivers that source's sound while it runs, as a
/// real stream does.
class SyntheticCaptureStream final : public CaptureStream {
public:
    struct Script {
        std::optional<Error> startError;
        std::optional<Error> stopError;
        bool stopNeverReports = false;
        std::optional<Error> updateError;
        /// Runs on the emitting thread while a complete frame is being painted (a test holds a frame in the
        /// making there).
        std::function<void()> whilePainting;
    };

    static std::shared_ptr<SyntheticCaptureStream>
    create(ContentFilter filter, StreamConfiguration configuration, std::weak_ptr<StreamDelegate> delegate,
           Script script, SystemSoundSourceFactory soundFactory = nullptr);
    ~SyntheticCaptureStream() override;

    void startCapture(CaptureCompletion completion) override;
    void stopCapture(CaptureCompletion completion) override;
    void updateConfiguration(StreamConfiguration configuration, CaptureCompletion completion) override;
    void updateContentFilter(ContentFilter filter, CaptureCompletion completion) override;

    bool isRunning() const;
    void setScript(Script script);
    /// Delivers one screen sample (an image only when complete) at `time` (default: now on the host clock).
    /// Nothing is delivered while the stream is stopped. Returns the sample.
    std::optional<SampleBuffer> emitFrame(FrameStatus status = FrameStatus::complete,
                                          std::optional<MediaTime> time = std::nullopt);
    /// Delivers `frames` of 48 kHz stereo float sound: a sine of `hz` (0: silence) at `amplitude`.
    std::optional<SampleBuffer> emitAudio(int frames, double hz = 0, double amplitude = 0.5,
                                          std::optional<MediaTime> time = std::nullopt);
    /// Stops the stream as the system would and tells the delegate.
    void stopWithError(std::optional<Error> error);
    /// Frames come from a timer until stopped; `statuses` are used in turn.
    void runAutomatically(Executor& executor, Clock& clock, std::deque<FrameStatus> statuses = {});
    /// The stop completions held back by stopNeverReports, answered now.
    void releaseHeldStop(std::optional<Error> error = std::nullopt);

private:
    SyntheticCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                           std::weak_ptr<StreamDelegate> delegate, Script script,
                           SystemSoundSourceFactory soundFactory);
    /// With paintMutex_ held.
    std::shared_ptr<PixelBuffer> paint(std::int64_t index);
    /// Ends the sound source's delivery; called without the lock, which its callback takes.
    void stopSound();

    mutable std::mutex mutex_;
    Script script_;
    bool running_ = false;
    std::int64_t frameIndex_ = 0;
    std::int64_t audioFrames_ = 0;
    // Painting has a lock of its own: the sound source's thread takes mutex_ for every buffer, and a
    // picture painted under it (slow in a sanitizer build, back to back when frames fall behind) held that
    // thread back until the sound server's queue overflowed.
    std::mutex paintMutex_;
    std::unique_ptr<PixelBufferPool> pool_;
    std::deque<FrameStatus> statuses_;
    std::unique_ptr<RepeatingTimer> timer_;
    CaptureCompletion heldStop_;
    const SystemSoundSourceFactory soundFactory_;
    std::mutex soundMutex_; // serialises starting and stopping the source
    std::unique_ptr<SystemSoundSource> sound_;
};

/// The synthetic facility: a scripted desktop and permission, and synthetic streams. Every stream it makes
/// is kept (weakly) so a test can drive it.
class SyntheticScreenCapture final : public ScreenCapture {
public:
    SyntheticShareableContent& synthetic() { return content_; }
    ShareableContentProvider& shareableContent() override { return content_; }
    bool preflightAccess() override { return granted_.load(); }
    bool requestAccess() override;
    std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override;

    void setAccessGranted(bool granted) { granted_ = granted; }
    /// Whether a request grants the permission (as a user accepting the prompt would).
    void setRequestGrants(bool grants) { requestGrants_ = grants; }
    int accessRequestCount() const { return requests_.load(); }
    /// The script every new stream starts with.
    void setStreamScript(SyntheticCaptureStream::Script script);
    /// Where new streams that capture audio take their sound from (none: they deliver only what
    /// emitAudio() makes).
    void setSoundFactory(SystemSoundSourceFactory factory);
    /// The most recent stream made, if it still exists.
    std::shared_ptr<SyntheticCaptureStream> lastStream() const;
    int streamCount() const;

private:
    SyntheticShareableContent content_;
    std::atomic<bool> granted_{true};
    std::atomic<bool> requestGrants_{true};
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    SyntheticCaptureStream::Script script_;
    SystemSoundSourceFactory soundFactory_;
    std::vector<std::weak_ptr<SyntheticCaptureStream>> streams_;
};

} // namespace qv
