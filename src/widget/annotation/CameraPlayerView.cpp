#include "widget/annotation/CameraPlayerView.h"

#include "coreui/Bindings.h"
#include "coreui/Drawing.h"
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
    if (image_.size() != size || !image_.isDetached()) {
        // The picture is still drawn elsewhere: write into the other one, or a new one at a new size.
        std::swap(image_, spare_);
        if (image_.size() != size || !image_.isDetached()) {
            // Bytes blue, green, red, alpha in memory, as the scaler writes them; its alpha is always opaque,
            // so the picture is marked opaque and drawn as a straight copy, with no per-pixel blending.
            image_ = QImage(size, QImage::Format_RGB32);
        }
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
    /// The view to wake for a new picture; cleared by the tear-down, so no call reaches a view that went.
    CameraPlayerView* view = nullptr;
    /// The view's size: the pictures are made at it.
    QSize size;
    /// False while the view is hidden: frames are then left alone.
    bool shown = true;
    /// A picture is made or being made and the main thread has not taken it yet.
    bool handOverPending = false;
    /// A frame came meanwhile: the newest is converted once the picture is taken.
    bool frameWaiting = false;
    QImage ready;
    bool readyMirrored = false;
    std::uint64_t pictures = 0;
    /// Used on the view's queue only.
    CameraPreviewConverter converter;

    bool wantsFrames() const { return connection.enabled && view != nullptr && shown; }

    /// On the view's queue: converts the newest frame and hands the picture to the view.
    static void convertLatest(const std::shared_ptr<Feed>& feed) {
        std::shared_ptr<PixelBuffer> frame;
        QSize size;
        bool mirrored = false;
        {
            std::lock_guard lock(feed->mutex);
            feed->frameWaiting = false;
            if (!feed->wantsFrames() || !feed->latest || feed->size.isEmpty()) {
                feed->handOverPending = false;
                return;
            }
            frame = feed->latest;
            size = feed->size;
            mirrored = feed->connection.videoMirrored;
            feed->handOverPending = true;
        }
        QImage picture = feed->converter.convert(*frame, size, mirrored);
        std::lock_guard lock(feed->mutex);
        if (!feed->view || picture.isNull()) {
            feed->handOverPending = false;
            return;
        }
        feed->ready = std::move(picture);
        feed->readyMirrored = mirrored;
        ++feed->pictures;
        QMetaObject::invokeMethod(
            feed->view,
            [feed] {
                CameraPlayerView* view = nullptr;
                {
                    std::lock_guard lock(feed->mutex);
                    view = feed->view;
                }
                if (view) {
                    view->takePicture();
                }
            },
            Qt::QueuedConnection);
    }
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
    feed_->size = size();
    queue_ = std::make_shared<SerialQueue>("build.tarsel.camerapreview");
    output_ = std::make_shared<CaptureVideoDataOutput>();
    output_->setSampleBufferDelegate(
        [feed = feed_](const SampleBuffer& sample) {
            std::shared_ptr<PixelBuffer> frame = sample.imageBuffer();
            if (!frame) {
                return;
            }
            {
                std::lock_guard lock(feed->mutex);
                if (!feed->wantsFrames()) {
                    return;
                }
                feed->latest = std::move(frame);
                ++feed->frames;
                // A picture not yet drawn: converting this frame now would be wasted if another came first.
                if (feed->handOverPending) {
                    feed->frameWaiting = true;
                    return;
                }
            }
            Feed::convertLatest(feed);
        },
        queue_);
    shownSession_ = session_;
    if (session_->canAddOutput(output_)) {
        session_->addOutput(output_);
    }
    applyMirroring();
}

void CameraPlayerView::takePicture() {
    bool convertNext = false;
    bool hadPicture = true;
    {
        std::lock_guard lock(feed_->mutex);
        feed_->handOverPending = false;
        if (feed_->ready.isNull()) {
            return;
        }
        hadPicture = !picture_.isNull();
        picture_ = std::move(feed_->ready);
        feed_->ready = QImage();
        pictureMirrored_ = feed_->readyMirrored;
        convertNext = feed_->frameWaiting;
        if (convertNext) {
            feed_->handOverPending = true;
        }
    }
    if (convertNext) {
        queue_->async([feed = feed_] { Feed::convertLatest(feed); });
    }
    update();
    if (!hadPicture && pictureShows_) {
        pictureShows_();
    }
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

std::uint64_t CameraPlayerView::picturesMade() const {
    if (!feed_) {
        return 0;
    }
    std::lock_guard lock(feed_->mutex);
    return feed_->pictures;
}

void CameraPlayerView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (feed_) {
        std::lock_guard lock(feed_->mutex);
        feed_->size = size();
    }
}

void CameraPlayerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (feed_) {
        std::lock_guard lock(feed_->mutex);
        feed_->shown = true;
    }
}

void CameraPlayerView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (feed_) {
        std::lock_guard lock(feed_->mutex);
        feed_->shown = false;
    }
}

void CameraPlayerView::paintEvent(QPaintEvent*) {
    if (!feed_) {
        return;
    }
    std::shared_ptr<PixelBuffer> frame;
    bool mirrored = false;
    {
        std::lock_guard lock(feed_->mutex);
        frame = feed_->latest;
        mirrored = feed_->connection.videoMirrored;
    }
    if (!frame) {
        return;
    }
    // The queue's pictures come at the size and mirroring of their frame's time: until one fits again (the
    // view was resized, the mirroring changed), the latest frame is converted here so nothing shows askew.
    if (picture_.isNull() || picture_.size() != size() || pictureMirrored_ != mirrored) {
        const bool hadPicture = !picture_.isNull();
        picture_ = converter_.convert(*frame, size(), mirrored);
        pictureMirrored_ = mirrored;
        if (!hadPicture && !picture_.isNull() && pictureShows_) {
            QMetaObject::invokeMethod(
                this, [this] { pictureShows_(); }, Qt::QueuedConnection);
        }
    }
    if (!picture_.isNull()) {
        QPainter painter(this);
        drawImageInBands(painter, QPoint(0, 0), picture_);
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
