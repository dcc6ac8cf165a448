#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "platform/media/PreviewScaler.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace qv {

class BoolBinding;
class CaptureSession;
class CaptureVideoDataOutput;
class SerialQueue;

/// Turns NV12 camera frames into a BGRA picture of a given size: the frame cropped to the picture's aspect
/// (filling it, never letterboxed) and scaled, optionally mirrored (PreviewScaler). The picture is one image
/// reused from frame to frame; it is made again only when the size changes. A copy of the picture held
/// elsewhere is left as it is: the next frame goes into a second image, so no frame copies the picture.
/// Not thread-safe.
class CameraPreviewConverter {
public:
    /// The picture of `frame` at `size`; a null image for a frame that is not NV12 or an empty size.
    const QImage& convert(const PixelBuffer& frame, QSize size, bool mirrored);
    const QImage& image() const { return image_; }

private:
    QImage image_;
    QImage spare_;
    PreviewScaler scaler_;
};

/// Whether a camera connection can mirror its picture, as the preview asks of it.
struct PreviewConnection {
    bool enabled = true;
    bool videoMirroringSupported = true;
    bool automaticallyAdjustsVideoMirroring = true;
    bool videoMirrored = false;
};

/// A live, mirrored picture of a camera capture session. It adds a second video output of its own to the
/// session (beside the recording's); frames arrive on a queue of the view's own, which converts each at the
/// view's size while the main thread has drawn the one before (a frame that comes sooner waits, replaced by
/// any newer one) and hands the picture over; the view repaints once for each new picture. Disabling the
/// connection stops the picture, and so does hiding the view (its window hidden) until it shows again;
/// tearing down removes the output and lets the session go, and may run any number of times. Main thread.
class CameraPlayerView final : public QWidget, public CameraPreviewView {
public:
    explicit CameraPlayerView(std::shared_ptr<CaptureSession> session, QWidget* parent = nullptr);
    ~CameraPlayerView() override;

    void tearDownPreview() override;
    /// Shows `session` from now on; mirroring is applied again.
    void setCaptureSession(std::shared_ptr<CaptureSession> session);
    const std::shared_ptr<CaptureSession>& captureSession() const { return session_; }

    bool hasPreview() const { return static_cast<bool>(output_); }
    void setConnectionEnabled(bool enabled);
    bool isConnectionEnabled() const;
    /// A camera whose connection cannot mirror shows its picture as it comes.
    void setVideoMirroringSupported(bool supported);
    bool isVideoMirrored() const;
    /// Frames taken from the session while enabled.
    std::uint64_t framesShown() const;
    /// Pictures the view's queue has made from frames.
    std::uint64_t picturesMade() const;
    /// The picture as last drawn.
    const QImage& picture() const { return picture_; }
    /// Called once the view has a picture to draw after having none.
    void whenPictureShows(std::function<void()> callback) { pictureShows_ = std::move(callback); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void setupPreviewLayer();
    void applyMirroring();
    void takePicture();

    /// What the capture queue and the view share.
    struct Feed;

    QuorviaLogger logger_{"CameraPlayerView"};
    std::shared_ptr<CaptureSession> session_;
    /// The session the preview's output was added to: it keeps showing that one.
    std::shared_ptr<CaptureSession> shownSession_;
    std::shared_ptr<CaptureVideoDataOutput> output_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<Feed> feed_;
    /// Makes the picture on the main thread when the queue's does not fit (a new size or mirroring).
    CameraPreviewConverter converter_;
    QImage picture_;
    bool pictureMirrored_ = false;
    std::function<void()> pictureShows_;
};

/// Places a camera preview among the widget's views and turns its picture on and off from a binding. A view
/// without a session shows nothing.
class PlayerContainerView final : public QWidget {
public:
    PlayerContainerView(std::shared_ptr<CaptureSession> session, BoolBinding* showCameraPreview,
                        QWidget* parent = nullptr);
    ~PlayerContainerView() override;
    CameraPlayerView* player() const { return player_; }
    /// Hands the preview another session (the same one changes nothing).
    void setCaptureSession(std::shared_ptr<CaptureSession> session);

private:
    void apply();

    std::shared_ptr<CaptureSession> session_;
    QPointer<BoolBinding> show_;
    CameraPlayerView* player_ = nullptr;
};

} // namespace qv
