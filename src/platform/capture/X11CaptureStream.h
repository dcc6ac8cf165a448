#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/capture/CaptureStream.h"
#include "platform/capture/SystemSoundSource.h"

namespace qv {

/// A capture stream of an X display.
///
/// - A display is read with MIT-SHM straight into shared memory at each frame interval; a window with
///   Composite (its own contents, also where other windows cover it). Where a window the filter leaves out
///   covers the captured area, or the filter names the windows to show, the area is composed from the shown
///   windows' own contents in stacking order over the desktop background (the root pixmap, else black).
/// - The image is converted once, with libswscale, into a pooled pixel buffer of the configured format and
///   size (scaled to fit, aspect kept). The cursor, from XFixes, is drawn in when `showsCursor`.
/// - DAMAGE tells whether anything changed: a frame without change (and without cursor movement) is
///   delivered as idle, without an image.
/// - The stream stops with noCaptureSource when the display (RandR) or the window is gone, or the X
///   connection breaks. Missing MIT-SHM or a 32-bit visual fails the start with failedToStart.
/// - Sound: when `capturesAudio` and a sound factory is given, its source's buffers go to the audio outputs.
///   `excludesCurrentProcessAudio` is not honoured: the default output's monitor carries every program.
///
/// One capture thread per running stream, with its own X connection.
class X11CaptureStream final : public CaptureStream {
public:
    static std::shared_ptr<X11CaptureStream> create(std::string displayName, ContentFilter filter,
                                                    StreamConfiguration configuration,
                                                    std::weak_ptr<StreamDelegate> delegate,
                                                    SystemSoundSourceFactory soundFactory = nullptr);
    ~X11CaptureStream() override;

    void startCapture(CaptureCompletion completion) override;
    void stopCapture(CaptureCompletion completion) override;
    void updateConfiguration(StreamConfiguration configuration, CaptureCompletion completion) override;
    void updateContentFilter(ContentFilter filter, CaptureCompletion completion) override;

private:
    struct Worker;
    struct Shared;

    X11CaptureStream(std::string displayName, ContentFilter filter, StreamConfiguration configuration,
                     std::weak_ptr<StreamDelegate> delegate, SystemSoundSourceFactory soundFactory);
    /// The capture thread's body: it owns `shared` with the stream, never the stream.
    static void run(std::shared_ptr<Shared> shared, CaptureCompletion startCompletion);
    /// Ends the thread's run: clears `running` and answers a pending stop.
    static void finish(Shared& shared, const std::optional<Error>& error);

    std::shared_ptr<Shared> shared_;
    std::thread thread_; // guarded by shared_->mutex
};

} // namespace qv
