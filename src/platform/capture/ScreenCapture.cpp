/*
 * Bundles the X11 side of screen capture: a permission probe, stream creation, a PulseAudio sound
 * source and single-image capture. A single image is an ordinary stream that ends after its first
 * usable frame: captureImage() builds a helper that is output and delegate of the stream at once,
 * and frames, start failures and stops all meet in its finish(). The first of them takes the
 * completion under the mutex, and later ones find it gone. The sound factory is passed to each X11
 * stream that makeStream() creates.
 */
#include "platform/capture/ScreenCapture.h"

#include <mutex>

#include "platform/async/SerialQueue.h"
#include "platform/capture/SystemAudioCapture.h"
#include "platform/capture/X11CaptureStream.h"
#include "platform/capture/X11Connection.h"

namespace qv {

namespace {

class PulseSystemSound final : public SystemSoundSource {
public:
    explicit PulseSystemSound(std::string serverAddress) : capture_(std::move(serverAddress)) {}
    void start(std::function<void(const SampleBuffer&)> onSample,
               std::function<void(const Error&)> onError) override {
        capture_.start(std::move(onSample), std::move(onError));
    }
    void stop() override { capture_.stop(); }

private:
    SystemAudioCapture capture_;
};

// Keeps itself alive (through `self`) from the start until the image or an error is handed over.
class ImageCapture final : public StreamOutput, public StreamDelegate {
public:
    explicit ImageCapture(ScreenCapture::ImageCompletion completion)
        : completion_(std::move(completion)), queue_(std::make_shared<SerialQueue>("qv.capture.image")) {}

    // The stream has to be stored and the output added before startCapture(), since a frame or an
    // error may arrive as soon as the stream runs. `self_` forms a deliberate cycle that finish()
    // breaks.
    void run(const std::shared_ptr<ImageCapture>& self, std::shared_ptr<CaptureStream> stream) {
        self_ = self;
        stream_ = std::move(stream);
        stream_->addStreamOutput(self, StreamOutputType::screen, *queue_);
        stream_->startCapture([self](std::optional<Error> error) {
            if (error) {
                self->finish(std::nullopt, std::move(error));
            }
        });
    }

    // Incomplete frames and samples without an image are passed over, so the capture waits for the
    // next one.
    void stream(CaptureStream&, const SampleBuffer& sample, StreamOutputType) override {
        if (frameStatus(sample) == FrameStatus::complete && sample.imageBuffer()) {
            finish(sample, std::nullopt);
        }
    }
    // A stop without an error gets one here, so the completion receives an error whenever it
    // receives no image.
    void streamDidStopWithError(CaptureStream&, const std::optional<Error>& error) override {
        finish(std::nullopt, error.value_or(captureStreamError(CaptureStreamErrorCode::systemStoppedStream,
                                                               "The stream stopped before a frame")));
    }

private:
    void finish(std::optional<SampleBuffer> image, std::optional<Error> error) {
        ScreenCapture::ImageCompletion completion;
        std::shared_ptr<ImageCapture> self;
        std::shared_ptr<CaptureStream> stream;
        {
            std::lock_guard lock(mutex_);
            // Taking everything out under one lock decides the winner. The explicit nullptr
            // matters because a moved-from std::function has an unspecified state, and the test
            // below relies on it being empty.
            completion = std::move(completion_);
            completion_ = nullptr;
            self = std::move(self_);
            stream = std::move(stream_);
        }
        if (!completion) {
            return;
        }
        // Runs outside the lock, so a completion that takes long or causes another finish() cannot
        // deadlock on `mutex_`.
        completion(std::move(image), std::move(error));
        if (stream) {
            // The stream and this object (with its queue) go once the stop has been answered.
            auto queue = queue_;
            stream->stopCapture([stream, self, queue](std::optional<Error>) mutable {
                queue->async([stream = std::move(stream), self = std::move(self)]() mutable {
                    stream.reset();
                    self.reset();
                });
            });
        }
    }

    std::mutex mutex_;
    ScreenCapture::ImageCompletion completion_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<ImageCapture> self_;
    std::shared_ptr<CaptureStream> stream_;
};

} // namespace

void ScreenCapture::captureImage(ContentFilter filter, StreamConfiguration configuration,
                                 ImageCompletion completion) {
    auto capture = std::make_shared<ImageCapture>(std::move(completion));
    // The stream gets the helper as a weak delegate, so the helper's own `self_` is what keeps it
    // alive.
    capture->run(capture, makeStream(std::move(filter), std::move(configuration), capture));
}

SystemSoundSourceFactory pulseSystemSound(std::string serverAddress) {
    // The address is copied for each source because the factory may be called repeatedly; the
    // configuration is not consulted.
    return [serverAddress =
                std::move(serverAddress)](const StreamConfiguration&) -> std::unique_ptr<SystemSoundSource> {
        return std::make_unique<PulseSystemSound>(serverAddress);
    };
}

// `displayName_` is initialised before `content_`, so it copies the name and the later member may
// move it.
X11ScreenCapture::X11ScreenCapture(std::string displayName, std::string ownBundleIdentifier,
                                   SystemSoundSourceFactory soundFactory)
    : displayName_(displayName), soundFactory_(std::move(soundFactory)),
      content_(std::move(displayName), std::move(ownBundleIdentifier)) {}

// Opens a fresh connection on each call, so the answer reflects the display now; a qv::Error while
// connecting counts as no access.
bool X11ScreenCapture::preflightAccess() {
    try {
        X11Connection connection(displayName_);
        return connection.isAlive();
    } catch (const Error&) {
        return false;
    }
}

std::shared_ptr<CaptureStream> X11ScreenCapture::makeStream(ContentFilter filter,
                                                            StreamConfiguration configuration,
                                                            std::weak_ptr<StreamDelegate> delegate) {
    return X11CaptureStream::create(displayName_, std::move(filter), std::move(configuration),
                                    std::move(delegate), soundFactory_);
}

} // namespace qv
