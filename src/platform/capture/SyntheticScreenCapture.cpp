/*
 * Stands in for the system's screen capture: a desktop whose content, failures and change notices
 * are scripted, streams that paint their own frames and synthesise sound, and a facility that
 * hands out such streams and answers permission requests. A frame starts in emitFrame(), called
 * directly or by the timer of runAutomatically(), is painted into a pooled buffer, tagged with its
 * status and passed to deliver(). running_ gates both pictures and sound, so startCapture() has to
 * succeed before samples flow. State is changed under mutex_, but completions, delegate reports
 * and subscribers are called with it released, so they may call back in.
 */
#include "platform/capture/SyntheticScreenCapture.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/capture/FrameConverter.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/HostClock.h"

namespace qv {

namespace {

// Pattern colours (BGRX), one per frame in turn.
constexpr std::uint32_t kPatternColors[] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu,
                                            0x00FFFF00u, 0x0000FFFFu, 0x00FF00FFu};
// Both the bar's width and its step per frame, so the bars of successive frames touch without
// overlapping: columns 0-7 in frame 0, 8-15 in frame 1.
constexpr int kBarWidth = 8;

// Falls back to 1/60 s when the configured interval is zero, negative or not finite, because the
// result becomes both the timer period and the duration stamped on each frame.
MediaTime intervalOf(const StreamConfiguration& config) {
    const double seconds = config.minimumFrameInterval.seconds();
    return std::isfinite(seconds) && seconds > 0 ? config.minimumFrameInterval : MediaTime::make(1, 60);
}

} // namespace

// ---- desktop ---------------------------------------------------------------------------------------------

void SyntheticShareableContent::setContent(ShareableContent content) {
    std::lock_guard lock(mutex_);
    content_ = std::move(content);
}

void SyntheticShareableContent::setFailure(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

int SyntheticShareableContent::enumerationCount() const {
    std::lock_guard lock(mutex_);
    return enumerations_;
}

void SyntheticShareableContent::announce(ShareableContentChange change) {
    // The callbacks are copied out under the lock and called after it is released, so a subscriber
    // may enumerate, subscribe or unsubscribe from inside its callback without deadlocking. The
    // shared pointers keep a callback alive if it is unsubscribed meanwhile; such a callback can
    // still get this one change. The map is ordered by id, so calls go in order of subscription.
    std::vector<std::shared_ptr<std::function<void(ShareableContentChange)>>> callbacks;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, callback] : subscribers_) {
            callbacks.push_back(callback);
        }
    }
    for (auto& callback : callbacks) {
        (*callback)(change);
    }
}

ShareableContent SyntheticShareableContent::enumerate(bool excludingDesktopWindows,
                                                      bool onScreenWindowsOnly) {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so enumerationCount() includes the attempts that threw.
    ++enumerations_;
    if (failure_) {
        throw *failure_;
    }
    // Filters a copy, so the windows left out here are still there for a later call with other
    // flags. A window goes if either requested filter matches it.
    ShareableContent content = content_;
    std::erase_if(content.windows, [&](const Window& w) {
        return (excludingDesktopWindows && w.windowLayer == kDesktopWindowLayer) ||
               (onScreenWindowsOnly && !w.isOnScreen);
    });
    return content;
}

ShareableContentSubscription
SyntheticShareableContent::subscribe(std::function<void(ShareableContentChange)> onChange) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    subscribers_.emplace(id,
                         std::make_shared<std::function<void(ShareableContentChange)>>(std::move(onChange)));
    // The handle's function holds a plain pointer to this provider, so the provider must outlive
    // its subscriptions. Ids are not reused, so a late erase cannot remove someone else's
    // callback.
    return ShareableContentSubscription([this, id] {
        std::lock_guard inner(mutex_);
        subscribers_.erase(id);
    });
}

// ---- stream ----------------------------------------------------------------------------------------------

std::shared_ptr<SyntheticCaptureStream>
SyntheticCaptureStream::create(ContentFilter filter, StreamConfiguration configuration,
                               std::weak_ptr<StreamDelegate> delegate, Script script,
                               SystemSoundSourceFactory soundFactory) {
    return std::shared_ptr<SyntheticCaptureStream>(
        new SyntheticCaptureStream(std::move(filter), std::move(configuration), std::move(delegate),
                                   std::move(script), std::move(soundFactory)));
}

SyntheticCaptureStream::SyntheticCaptureStream(ContentFilter filter, StreamConfiguration configuration,
                                               std::weak_ptr<StreamDelegate> delegate, Script script,
                                               SystemSoundSourceFactory soundFactory)
    : CaptureStream(std::move(filter), std::move(configuration), std::move(delegate)),
      script_(std::move(script)), soundFactory_(std::move(soundFactory)) {}

// Ends the source first, while mutex_ and the other members its callbacks use still exist.
SyntheticCaptureStream::~SyntheticCaptureStream() {
    stopSound();
}

// Does nothing when there is no source, so it can be called repeatedly. The lock order is
// soundMutex_ before mutex_, as in the failure path of startCapture(); taking them the other way
// round could deadlock.
void SyntheticCaptureStream::stopSound() {
    std::lock_guard lock(soundMutex_);
    if (sound_) {
        sound_->stop();
        sound_.reset();
    }
}

bool SyntheticCaptureStream::isRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

// Replaces the whole script. Errors in it are not used up: a startError fails each start until
// another script is set.
void SyntheticCaptureStream::setScript(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void SyntheticCaptureStream::startCapture(CaptureCompletion completion) {
    std::optional<Error> error;
    {
        std::lock_guard lock(mutex_);
        if (running_) {
            error = captureStreamError(CaptureStreamErrorCode::attemptToStartStreamState,
                                       "The stream is already running");
        } else if (script_.startError) {
            error = script_.startError;
        } else {
            // Set before the sound source starts, since its callback drops whatever arrives while
            // the stream is not running; set later, the first buffers could be lost.
            running_ = true;
        }
    }
    const StreamConfiguration config = configuration();
    if (!error && soundFactory_ && config.capturesAudio) {
        std::lock_guard lock(soundMutex_);
        sound_ = soundFactory_(config);
        if (sound_) {
            try {
                // The source calls back on a thread of its own; the stream may be gone by then only once the
                // source has stopped, which its destructor waits for.
                sound_->start(
                    [this](const SampleBuffer& sample) {
                        // Drops buffers that arrive between a stop clearing running_ and the
                        // source itself being stopped.
                        if (isRunning()) {
                            deliver(sample, StreamOutputType::audio);
                        }
                    },
                    [this](const Error& error) {
                        {
                            std::lock_guard lock(mutex_);
                            // Whoever clears running_ first reports the end, so a sound failure
                            // that races with a stop is not reported a second time.
                            if (!running_) {
                                return;
                            }
                            // sound_ is left in place: this runs on the source's own thread, and
                            // destroying the source here would wait for that same thread. A later
                            // stopCapture(), a new start or the destructor disposes of it.
                            running_ = false;
                            timer_.reset();
                        }
                        reportStop(captureStreamError(CaptureStreamErrorCode::systemStoppedStream,
                                                      "System sound failed: " + error.description()));
                    });
            } catch (const Error& soundError) {
                // As a real stream: a take that asks for system sound does not start without it.
                sound_.reset();
                error = captureStreamError(CaptureStreamErrorCode::failedToStart,
                                           "System sound cannot be recorded: " + soundError.description());
                std::lock_guard lock(mutex_);
                running_ = false;
            }
        }
    }
    completion(error);
}

void SyntheticCaptureStream::stopCapture(CaptureCompletion completion) {
    std::optional<Error> error;
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            error = captureStreamError(CaptureStreamErrorCode::attemptToStopStreamState,
                                       "The stream is not running");
        } else {
            running_ = false;
            timer_.reset();
        }
    }
    // Runs even when the stream was not running, which clears away a source whose failure already
    // ended the stream. It sits between two locked sections because the source's callbacks take
    // mutex_.
    stopSound();
    {
        std::lock_guard lock(mutex_);
        if (!error) {
            // By now the stream has stopped whatever the script says; stopError changes just the
            // answer. stopNeverReports wins over stopError, and the completion then waits for
            // releaseHeldStop().
            if (script_.stopNeverReports) {
                heldStop_ = std::move(completion);
                return;
            }
            error = script_.stopError;
        }
    }
    completion(error);
}

void SyntheticCaptureStream::releaseHeldStop(std::optional<Error> error) {
    CaptureCompletion held;
    {
        std::lock_guard lock(mutex_);
        held = std::move(heldStop_);
        // Cleared explicitly because a moved-from function need not be empty; a second release
        // then finds nothing to call.
        heldStop_ = nullptr;
    }
    if (held) {
        held(std::move(error));
    }
}

// A scripted error leaves the old configuration in force. Otherwise the next frame picks up the
// new size, format and duration, while a running timer keeps the period it was made with and the
// sound source is not restarted.
void SyntheticCaptureStream::updateConfiguration(StreamConfiguration configuration,
                                                 CaptureCompletion completion) {
    std::optional<Error> error;
    {
        std::lock_guard lock(mutex_);
        error = script_.updateError;
    }
    if (!error) {
        setConfiguration(std::move(configuration));
    }
    completion(error);
}

void SyntheticCaptureStream::updateContentFilter(ContentFilter filter, CaptureCompletion completion) {
    std::optional<Error> error;
    {
        std::lock_guard lock(mutex_);
        error = script_.updateError;
    }
    if (!error) {
        setContentFilter(std::move(filter));
    }
    completion(error);
}

std::shared_ptr<PixelBuffer> SyntheticCaptureStream::paint(std::int64_t index) {
    const StreamConfiguration config = configuration();
    // Each dimension falls back by itself: a width of 0 with a height of 720 gives 640x720.
    const int width = config.width > 0 ? config.width : 640;
    const int height = config.height > 0 ? config.height : 360;
    // The pool is reused until size or pixel format changes. Its capacity is the queue depth
    // limited to 1-8, plus 16: a depth of 3 gives 19, a depth of 20 gives 24. A new depth alone
    // does not rebuild it.
    if (!pool_ || pool_->width() != width || pool_->height() != height ||
        pool_->pixelFormat() != config.pixelFormat) {
        pool_ = std::make_unique<PixelBufferPool>(config.pixelFormat, width, height,
                                                  std::size_t(std::clamp(config.queueDepth, 1, 8)) + 16);
    }
    auto buffer = pool_->acquire();
    if (!buffer) {
        return nullptr;
    }
    std::vector<std::uint32_t> image(std::size_t(width) * height,
                                     kPatternColors[index % std::size(kPatternColors)]);
    // The bar wraps at the right edge: at width 640, frame 79 starts at column 632 and frame 80 at
    // 0. When the width is no multiple of 8 the bar is cut off, which the min() below handles: at
    // width 100, frame 12 covers columns 96-99 and frame 13 starts at 4.
    const int bar = static_cast<int>((index * kBarWidth) % std::max(1, width));
    for (int y = 0; y < height; ++y) {
        for (int x = bar; x < std::min(width, bar + kBarWidth); ++x) {
            image[std::size_t(y) * width + x] = 0x00FFFFFFu;
        }
    }
    FrameConverter converter;
    if (!converter.convert(reinterpret_cast<const std::uint8_t*>(image.data()), width, height, width * 4,
                           *buffer, config.colorMatrix)) {
        return nullptr;
    }
    return buffer;
}

std::optional<SampleBuffer> SyntheticCaptureStream::emitFrame(FrameStatus status,
                                                              std::optional<MediaTime> time) {
    std::int64_t index = 0;
    std::function<void()> whilePainting;
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return std::nullopt;
        }
        // Every status takes an index, so the pattern shows gaps: complete, idle, complete puts
        // the second picture's bar at column 16, not 8. A frame dropped for want of a buffer uses
        // up its index too.
        index = frameIndex_++;
        whilePainting = script_.whilePainting;
    }
    const StreamConfiguration config = configuration();
    const SampleTimingInfo timing{intervalOf(config), time.value_or(HostClock::now()), MediaTime::invalid()};
    std::optional<SampleBuffer> sample;
    if (status == FrameStatus::complete) {
        std::shared_ptr<PixelBuffer> buffer;
        {
            std::lock_guard lock(paintMutex_);
            buffer = paint(index);
            // Runs with paintMutex_ held but not mutex_, so sound keeps flowing and the stream can
            // be stopped meanwhile. The hook must not emit a complete frame itself, as that would
            // wait for the same lock.
            if (whilePainting) {
                whilePainting();
            }
        }
        if (!buffer) {
            return std::nullopt;
        }
        auto format = FormatDescription::makeVideo(*buffer);
        sample = SampleBuffer::createReadyWithImageBuffer(std::move(buffer), std::move(format), timing);
    } else {
        // Other statuses carry timing and the status attachment but no image, so receivers must
        // check the status before using a picture.
        sample = SampleBuffer::create(nullptr, 1, {timing});
    }
    if (!sample) {
        return std::nullopt;
    }
    sample = sample->withSampleAttachment(kFrameInfoStatus, static_cast<std::int64_t>(status));
    if (status == FrameStatus::complete) {
        sample = sample->withSampleAttachment(kFrameInfoScaleFactor, 1.0)
                     .withSampleAttachment(kFrameInfoContentScale, 1.0);
    }
    deliver(*sample, StreamOutputType::screen);
    return sample;
}

std::optional<SampleBuffer> SyntheticCaptureStream::emitAudio(int frames, double hz, double amplitude,
                                                              std::optional<MediaTime> time) {
    std::int64_t first = 0;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || frames <= 0) {
            return std::nullopt;
        }
        // The running count keeps a tone's phase continuous across calls: after one call of 480
        // frames, the next starts at t = 480 / 48000 = 0.01 s. Silence advances it as well. The
        // timestamp does not come from this count but from `time` or the host clock.
        first = audioFrames_;
        audioFrames_ += frames;
    }
    constexpr int kRate = 48000;
    constexpr int kChannels = 2;
    std::vector<float> samples(std::size_t(frames) * kChannels);
    for (int i = 0; i < frames; ++i) {
        const double t = double(first + i) / kRate;
        const float value =
            hz > 0 ? static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * t)) : 0.0f;
        samples[std::size_t(i) * 2] = value;
        samples[std::size_t(i) * 2 + 1] = value;
    }
    std::vector<std::uint8_t> bytes(samples.size() * sizeof(float));
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    auto format = FormatDescription::makeAudio(
        AudioStreamBasicDescription::linearPCM(kRate, kChannels, 32, true, true));
    auto sample = SampleBuffer::createAudio(
        std::move(format), std::move(bytes), frames,
        {MediaTime::make(1, kRate), time.value_or(HostClock::now()), MediaTime::invalid()});
    if (sample) {
        deliver(*sample, StreamOutputType::audio);
    }
    return sample;
}

// Does nothing on a stopped stream, so the delegate hears of one end per run. The timer and sound
// are ended before the delegate is told.
void SyntheticCaptureStream::stopWithError(std::optional<Error> error) {
    {
        std::lock_guard lock(mutex_);
        if (!running_) {
            return;
        }
        running_ = false;
        timer_.reset();
    }
    stopSound();
    reportStop(error);
}

void SyntheticCaptureStream::runAutomatically(Executor& executor, Clock& clock,
                                              std::deque<FrameStatus> statuses) {
    const MediaTime interval = intervalOf(configuration());
    // Truncated to whole nanoseconds: 1/30 s becomes 33,333,333 ns.
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(interval.seconds() * 1e9));
    // The stream owns the timer, so a strong pointer in the tick would form a cycle and keep the
    // stream alive for good.
    std::weak_ptr<CaptureStream> weak = weak_from_this();
    auto timer = std::make_unique<RepeatingTimer>(
        executor, period,
        [weak] {
            const auto self = std::static_pointer_cast<SyntheticCaptureStream>(weak.lock());
            if (!self) {
                return;
            }
            FrameStatus status = FrameStatus::complete;
            {
                std::lock_guard lock(self->mutex_);
                // The status is taken before emitFrame() checks running_, so ticks before
                // startCapture() use up scripted statuses without delivering anything.
                if (!self->statuses_.empty()) {
                    status = self->statuses_.front();
                    self->statuses_.pop_front();
                }
            }
            self->emitFrame(status);
        },
        clock);
    std::lock_guard lock(mutex_);
    statuses_ = std::move(statuses);
    timer_ = std::move(timer);
}

// ---- facility --------------------------------------------------------------------------------------------

bool SyntheticScreenCapture::requestAccess() {
    ++requests_;
    // A refused request does not revoke: with access already granted, the answer stays true even
    // when requests are set not to grant.
    if (requestGrants_) {
        granted_ = true;
    }
    return granted_;
}

void SyntheticScreenCapture::setStreamScript(SyntheticCaptureStream::Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

void SyntheticScreenCapture::setSoundFactory(SystemSoundSourceFactory factory) {
    std::lock_guard lock(mutex_);
    soundFactory_ = std::move(factory);
}

std::shared_ptr<CaptureStream> SyntheticScreenCapture::makeStream(ContentFilter filter,
                                                                  StreamConfiguration configuration,
                                                                  std::weak_ptr<StreamDelegate> delegate) {
    std::lock_guard lock(mutex_);
    // The stream gets its own copy of the script and the factory; later setters here affect just
    // the streams made afterwards.
    auto stream = SyntheticCaptureStream::create(std::move(filter), std::move(configuration),
                                                 std::move(delegate), script_, soundFactory_);
    streams_.push_back(stream);
    return stream;
}

std::shared_ptr<SyntheticCaptureStream> SyntheticScreenCapture::lastStream() const {
    std::lock_guard lock(mutex_);
    // Null when the newest stream is gone, even if older ones still exist.
    return streams_.empty() ? nullptr : streams_.back().lock();
}

int SyntheticScreenCapture::streamCount() const {
    std::lock_guard lock(mutex_);
    // Expired entries are not removed, so this counts the streams ever made, not those alive.
    return static_cast<int>(streams_.size());
}

} // namespace qv
