#include "platform/capture/ScreenCapture.h"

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

} // namespace

SystemSoundSourceFactory pulseSystemSound(std::string serverAddress) {
    return [serverAddress =
                std::move(serverAddress)](const StreamConfiguration&) -> std::unique_ptr<SystemSoundSource> {
        return std::make_unique<PulseSystemSound>(serverAddress);
    };
}

X11ScreenCapture::X11ScreenCapture(std::string displayName, std::string ownBundleIdentifier,
                                   SystemSoundSourceFactory soundFactory)
    : displayName_(displayName), soundFactory_(std::move(soundFactory)),
      content_(std::move(displayName), std::move(ownBundleIdentifier)) {}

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
