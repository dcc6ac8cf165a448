#pragma once

#include "platform/base/Geometry.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "widget/session/RecordingControllerSeams.h"
#include "widget/viewmodel/ViewModelSeams.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qv {

/// The strokes of one drawing rasterised at the captured frames' pixel size and prepared for blending: the
/// premultiplied BGRA raster, the runs of its covered pixels, and the same coverage as NV12 luma and chroma
/// terms. Immutable once made, so frames read it without a lock.
struct PreparedAnnotationOverlay;

/// Burns the annotation strokes into the frames of a window recorded on its own, where the overlay panel
/// above the window is not in the picture.
///
/// The strokes are rasterised once per change (their signature, which includes each stroke's id, or the
/// window's size changed), never per frame, and never under the lock: a frame only takes the prepared overlay
/// and blends its covered pixels (source-over) into a copy of the frame drawn from a pool, which is remade
/// only when the frames' size or format changes. BGRA frames and NV12 frames (BT.709, video or full range)
/// are blended directly. A frame of another size than the overlay gets the overlay stretched to it.
///
/// Stroke points are window points from the window's top-left corner; they map to pixels by output size over
/// window size on each axis, line widths by the mean of the two.
///
/// Thread-safe: strokes and sizes may arrive from any thread while frames are composited on the capture
/// queue. Every rasterisation is made for one target (strokes and window size) and installed only while that
/// target is still the newest one asked for, so a late raster never replaces a newer one.
class AnnotationFrameCompositor final : public WindowAnnotationCompositor {
public:
    /// Pixel buffers the output pool may hold at once (frames queued for the encoder keep theirs).
    static constexpr std::size_t kPoolCapacity = 6;

    /// `onRasterised` (optional, for tests and diagnostics) runs after each rasterisation, before its install
    /// is decided, with no lock held.
    AnnotationFrameCompositor(Size outputSize, Size windowPointSize, std::function<void()> onRasterised = {});
    ~AnnotationFrameCompositor() override;

    /// A new frame with the strokes drawn in; nothing (the frame is recorded as it is) when there is nothing
    /// to draw or the frame cannot be composited (no image, pool exhausted).
    std::optional<SampleBuffer> composite(const SampleBuffer& frame) override;
    void updateWindowPointSize(double width, double height) override;
    /// The complete list to show: the finished strokes, then the one being drawn.
    void updateStrokes(const std::vector<AnnotationStroke>& strokes) override;

    /// The signature by which an unchanged list is recognised: count; per stroke its id, number of points,
    /// first and last point, width, opacity and colour.
    static std::uint64_t signature(const std::vector<AnnotationStroke>& strokes);
    /// How many rasterisations ran (a diagnostic: unchanged pushes must cost none).
    std::uint64_t rasterisationCount() const { return rasterisations_.load(); }
    Size outputSize() const { return outputSize_; }

private:
    struct Target {
        std::vector<AnnotationStroke> strokes;
        Size windowSize;
        std::uint64_t generation = 0;
    };
    struct Pool {
        std::shared_ptr<PixelBufferPool> buffers;
        std::shared_ptr<const FormatDescription> format;
    };

    /// Rasterises `target` outside the lock and installs the result if it is still the newest target.
    void rasteriseAndInstall(Target target);
    std::shared_ptr<const PreparedAnnotationOverlay> overlayForFrame(int width, int height);
    Pool poolFor(PixelFormat format, int width, int height);

    const Size outputSize_;
    const std::function<void()> onRasterised_;
    std::atomic<std::uint64_t> rasterisations_{0};

    mutable std::mutex mutex_;
    Size windowPointSize_;
    /// The strokes asked for last, and their signature; what every rasterisation aims at.
    std::vector<AnnotationStroke> wantedStrokes_;
    std::optional<std::uint64_t> wantedSignature_;
    /// Bumped by every change of the wanted strokes or of the window size; an install must carry the current
    /// one.
    std::uint64_t generation_ = 0;
    std::shared_ptr<const PreparedAnnotationOverlay> overlay_;
    /// The overlay stretched to frames of another size, for the overlay it was made from.
    std::shared_ptr<const PreparedAnnotationOverlay> stretched_;
    std::shared_ptr<const PreparedAnnotationOverlay> stretchedFrom_;
    Pool pool_;
    /// The composited frames' sample-buffer storage, reused so that a warm stream allocates nothing per
    /// frame.
    SampleBufferRecycler samples_{kPoolCapacity};
};

/// The factory the recording controller makes its window compositors with.
WindowAnnotationCompositorFactory windowAnnotationCompositorFactory();

} // namespace qv
