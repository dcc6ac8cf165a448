#include "platform/capture/ScreenCapture.h"

#include "platform/capture/X11CaptureStream.h"
#include "platform/capture/X11Connection.h"

namespace qv {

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
