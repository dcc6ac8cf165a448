#pragma once

#include <memory>
#include <string>

#include "platform/capture/CaptureStream.h"
#include "platform/capture/ShareableContent.h"
#include "platform/capture/SystemSoundSource.h"
#include "platform/capture/X11ShareableContent.h"

namespace qv {

/// The screen-capture facility as a whole: what can be captured, the permission to capture it, and capture
/// streams. Code that captures takes one of these, so tests can hand it the synthetic facility.
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    virtual ShareableContentProvider& shareableContent() = 0;
    /// Whether the screen may be recorded, without asking anyone.
    virtual bool preflightAccess() = 0;
    /// Asks for the permission (shows nothing on Linux) and answers preflightAccess().
    virtual bool requestAccess() = 0;
    virtual std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                                      std::weak_ptr<StreamDelegate> delegate) = 0;

    using ImageCompletion =
        std::function<void(std::optional<SampleBuffer> image, std::optional<Error> error)>;
    /// One image of what `filter` shows, in `configuration`'s format and size: the first complete frame of a
    /// stream made for it and stopped right after. `completion` runs once, on a thread of the facility, with
    /// the image or with the error that ended the stream first.
    void captureImage(ContentFilter filter, StreamConfiguration configuration, ImageCompletion completion);
};

/// System sound from the PulseAudio server at `serverAddress` (empty: the user's server): the default
/// output's monitor, which includes this program's own sound.
SystemSoundSourceFactory pulseSystemSound(std::string serverAddress = {});

/// The X11 facility. Recording the screen is permitted when the X display can be reached: X has no
/// per-application permission, so this is the whole of it.
class X11ScreenCapture final : public ScreenCapture {
public:
    /// `displayName` empty means $DISPLAY; `ownBundleIdentifier` marks this program's application; system
    /// sound comes from `soundFactory`, by default the user's PulseAudio server.
    X11ScreenCapture(std::string displayName, std::string ownBundleIdentifier,
                     SystemSoundSourceFactory soundFactory = pulseSystemSound());

    ShareableContentProvider& shareableContent() override { return content_; }
    bool preflightAccess() override;
    bool requestAccess() override { return preflightAccess(); }
    std::shared_ptr<CaptureStream> makeStream(ContentFilter filter, StreamConfiguration configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override;

private:
    std::string displayName_;
    SystemSoundSourceFactory soundFactory_;
    X11ShareableContent content_;
};

} // namespace qv
