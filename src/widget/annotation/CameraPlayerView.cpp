#include "widget/annotation/CameraPlayerView.h"

#include "coreui/Bindings.h"
#include "platform/async/SerialQueue.h"
#include "platform/capture/CaptureSession.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

#include <QPainter>
#include <QVBoxLayout>

namespace qv {

const QImage& CameraPreviewConverter::convert(const PixelBuffer& frame, QSize size, bool mirrored) {
    if (!PreviewScaler::accepts(frame) || size.isEmpty()) {
        if (!image_.isNull()) {
            image_ = QImage();
        }
        return image_;
    }
    if (image_.size() != size) {
        // Bytes blue, green, red, alpha in memory, as the scaler writes them; its alpha is always opaque, so
        // the picture is marked opaque and drawn as a straight copy, with no per-pixel blending.
        image_ = QImage(size, QImage::Format_RGB32);
    }
    if (!scaler_.scale(frame, image_.bits(), size.width(), size.height(),
                       static_cast<int>(image_.bytesPerLine()), mirrored)) {
        image_ = QImage();
    }
    return image_;
}

struct CameraPlayerView::Feed {
    std::mutex mutex;
    PreviewConnection connection;
    std::shared_ptr<PixelBuffer> latest;
    std::uint64_t frames = 0;
    /// The view to wake for a new frame; cleared by the tear-down, so no call reaches a view that went.
    CameraPlayerView* view = nullptr;
    bool repaintPending = false;
};

CameraPlayerView::CameraPlayerView(std::shared_ptr<CaptureSession> session, QWidget* parent)
    : QWidget(parent), session_(std::move(session)) {
    setObjectName("CameraPlayerView");
    setupPreviewLayer();
}

CameraPlayerView::~CameraPlayerView() {
    tearDownPreview();
}

void CameraPlayerView::setupPreviewLayer() {
    if (!session_) {
        logger_.log("[CameraPlayerView] No camera session found");
        return;
    }
    feed_ = std::make_shared<Feed>();
    feed_->view = this;
    queue_ = std::make_shared<SerialQueue>("build.tarsel.camerapreview");
    output_ = std::make_shared<CaptureVideoDataOutput>();
    output_->setSampleBufferDelegate(
        [feed = feed_](const SampleBuffer& sample) {
            std::shared_ptr<PixelBuffer> frame = sample.imageBuffer();
            if (!frame) {
                return;
            }
            std::lock_guard lock(feed->mutex);
            if (!feed->connection.enabled || !feed->view) {
                return;
            }
            feed->latest = std::move(frame);
            ++feed->frames;
            if (!feed->repaintPending) {
                feed->repaintPending = true;
                QMetaObject::invokeMethod(
                    feed->view,
                    [feed] {
                        CameraPlayerView* view = nullptr;
                        {
                            std::lock_guard lock(feed->mutex);
                            feed->repaintPending = false;
                            view = feed->view;
                        }
                        if (view) {
                            view->update();
                        }
                    },
                    Qt::QueuedConnection);
            }
        },
        queue_);
    shownSession_ = session_;
    if (session_->canAddOutput(output_)) {
        session_->addOutput(output_);
    }
    applyMirroring();
}

void CameraPlayerView::applyMirroring() {
    if (!feed_) {
        return;
    }
    std::lock_guard lock(feed_->mutex);
    PreviewConnection& connection = feed_->connection;
    if (connection.videoMirroringSupported) {
        connection.automaticallyAdjustsVideoMirroring = false;
        connection.videoMirrored = true;
    }
}

void CameraPlayerView::tearDownPreview() {
    if (!output_) {
        session_.reset();
        return;
    }
    {
        std::lock_guard lock(feed_->mutex);
        feed_->connection.enabled = false;
        feed_->view = nullptr;
    }
    output_->setSampleBufferDelegate(nullptr, queue_);
    if (shownSession_) {
        shownSession_->removeOutput(output_);
    }
    shownSession_.reset();
    output_.reset();
    session_.reset();
}

void CameraPlayerView::setCaptureSession(std::shared_ptr<CaptureSession> session) {
    session_ = std::move(session);
    update();
    applyMirroring();
}

void CameraPlayerView::setConnectionEnabled(bool enabled) {
    if (feed_ && output_) {
        std::lock_guard lock(feed_->mutex);
        feed_->connection.enabled = enabled;
    }
}

bool CameraPlayerView::isConnectionEnabled() const {
    if (!feed_ || !output_) {
        return false;
    }
    std::lock_guard lock(feed_->mutex);
    return feed_->connection.enabled;
}

void CameraPlayerView::setVideoMirroringSupported(bool supported) {
    if (!feed_) {
        return;
    }
    {
        std::lock_guard lock(feed_->mutex);
        feed_->connection.videoMirroringSupported = supported;
        if (!supported) {
            feed_->connection.videoMirrored = false;
        }
    }
    applyMirroring();
}

bool CameraPlayerView::isVideoMirrored() const {
    if (!feed_) {
        return false;
    }
    std::lock_guard lock(feed_->mutex);
    return feed_->connection.videoMirrored;
}

std::uint64_t CameraPlayerView::framesShown() const {
    if (!feed_) {
        return 0;
    }
    std::lock_guard lock(feed_->mutex);
    return feed_->frames;
}

void CameraPlayerView::paintEvent(QPaintEvent*) {
    if (!feed_) {
        return;
    }
    std::shared_ptr<PixelBuffer> frame;
    bool mirrored = false;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(feed_->mutex);
        frame = feed_->latest;
        mirrored = feed_->connection.videoMirrored;
        number = feed_->frames;
    }
    if (!frame) {
        return;
    }
    // The controls and level strip drawn over the picture repaint it far more often than frames arrive: the
    // picture of a frame already converted at this size is drawn again as it is.
    const QImage& current = converter_.image();
    const bool converted = !current.isNull() && number == convertedFrame_ && mirrored == convertedMirrored_ &&
                           current.size() == size();
    if (!converted) {
        converter_.convert(*frame, size(), mirrored);
        convertedFrame_ = number;
        convertedMirrored_ = mirrored;
    }
    const QImage& picture = converter_.image();
    if (!picture.isNull()) {
        QPainter painter(this);
        painter.drawImage(0, 0, picture);
    }
}

PlayerContainerView::PlayerContainerView(std::shared_ptr<CaptureSession> session,
                                         BoolBinding* showCameraPreview, QWidget* parent)
    : QWidget(parent), session_(std::move(session)), show_(showCameraPreview) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    player_ = new CameraPlayerView(session_, this);
    layout->addWidget(player_);
    if (show_ && !show_->value()) {
        player_->hide();
    }
    if (show_) {
        connect(show_, &BoolBinding::changed, this, [this](bool) { apply(); });
    }
}

PlayerContainerView::~PlayerContainerView() {
    player_->tearDownPreview();
}

void PlayerContainerView::setCaptureSession(std::shared_ptr<CaptureSession> session) {
    session_ = std::move(session);
    apply();
}

void PlayerContainerView::apply() {
    if (player_->captureSession() != session_) {
        player_->setCaptureSession(session_);
    }
    if (player_->hasPreview()) {
        player_->setConnectionEnabled(show_ ? show_->value() : true);
    }
}

} // namespace qv
