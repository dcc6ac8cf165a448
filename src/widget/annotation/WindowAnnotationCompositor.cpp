/*
 * Blends annotation strokes over video frames in BGRA or NV12. A change of strokes or window size
 * draws them once into a raster, which prepare turns into runs of covered pixels with ready-made
 * blend terms; composite then copies each frame into a pooled buffer and touches only those runs.
 * The finished overlay is not changed after it is built, so frames can use it without holding the
 * lock. mutex_ guards the wanted strokes, the current overlay and the pool, while drawing and
 * blending run outside it. A generation number keeps a slow, outdated raster from replacing a
 * newer one.
 */
#include "widget/annotation/WindowAnnotationCompositor.h"

#include "widget/annotation/AnnotationState.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <QImage>
#include <QPainter>

namespace qv {

/// One run of covered pixels in a row: [x0, x1), whose per-pixel terms start at `offset`.
struct CoveredRun {
    int y;
    int x0;
    int x1;
    std::uint32_t offset;
};

// The two run lists are ordered by row, then by column; the blend functions rely on this to walk
// each list once with a single iterator. The raster stays because BGRA blending reads its pixels
// directly and a frame of another size is served by scaling it.
struct PreparedAnnotationOverlay {
    int width = 0;
    int height = 0;
    QImage raster; // premultiplied ARGB32: B, G, R, A in memory
    std::vector<CoveredRun> runs;
    /// NV12 terms per covered pixel (luma) and per covered chroma sample, for video range [0] and full
    /// range [1]: the source's contribution times 255, premultiplied by its coverage, and 255 - coverage.
    std::array<std::vector<std::uint16_t>, 2> luma;
    std::vector<std::uint8_t> lumaInverseAlpha;
    // Rows and columns here count chroma samples, each covering a 2 x 2 block of pixels, and
    // offsets index the chroma vectors.
    std::vector<CoveredRun> chromaRuns;
    std::array<std::vector<std::uint16_t>, 2> cb;
    std::array<std::vector<std::uint16_t>, 2> cr;
    std::vector<std::uint8_t> chromaInverseAlpha;
};

namespace {

// BT.709 luma weights.
constexpr double kKr = 0.2126;
constexpr double kKb = 0.0722;
// The weights add up to 1, so white has luma 1 and both of its colour differences are 0.
constexpr double kKg = 1.0 - kKr - kKb;

/// x / 255, rounded, for 0 <= x <= 65535 + 255.
inline std::uint32_t div255(std::uint32_t x) {
    // Gives the rounded quotient without a division: 65025 becomes 65153, plus 254 is 65407, and
    // the shift yields 255. An input of 127 yields 0 and 128 yields 1.
    x += 128;
    return (x + (x >> 8)) >> 8;
}

/// Each byte of `x` times `a` / 255, two channels per multiply. A premultiplied source plus the target
/// scaled by the source's remaining transparency never exceeds 255 per channel.
inline std::uint32_t scaleChannels(std::uint32_t x, std::uint32_t a) {
    // Each channel gets a 16-bit lane. The largest product, 65025, plus its rounding terms is
    // 65407, so nothing carries into the neighbouring lane. A channel of 128 with a = 128 gives
    // 16384 + 64 + 128 = 16576, and its high byte is 64.
    std::uint32_t even = (x & 0x00ff00ffu) * a;
    even = ((even + ((even >> 8) & 0x00ff00ffu) + 0x00800080u) >> 8) & 0x00ff00ffu;
    std::uint32_t odd = ((x >> 8) & 0x00ff00ffu) * a;
    // These two channels belong in the high bytes of their lanes, so masking replaces the final
    // shift.
    odd = (odd + ((odd >> 8) & 0x00ff00ffu) + 0x00800080u) & 0xff00ff00u;
    return even | odd;
}

// Averaged chroma can round up past a byte. Pure blue in full range with coverages 200, 200, 200
// and 201 gives a Cb term of 51164 and an inverse of 55; over a target of 255 the sum is 65189,
// which div255 turns into 256. Without the limit the cast would wrap that to 0.
inline std::uint8_t clamp255(std::uint32_t v) {
    return static_cast<std::uint8_t>(v > 255 ? 255 : v);
}

class SignatureHasher {
public:
    void add(std::uint64_t v) {
        // FNV-1a over the value's bytes: cheap, and a signature is only compared with the previous one.
        for (int i = 0; i < 8; ++i) {
            hash_ ^= (v >> (8 * i)) & 0xff;
            hash_ *= 0x100000001b3ULL;
        }
    }
    // Zero and negative zero compare equal but differ in their bits; both are hashed as 0.0 so
    // that the sign alone does not count as a change.
    void add(double v) { add(std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v)); }
    void add(const std::string& text) {
        // The length goes in first, so that "ab" followed by "c" hashes a different sequence from
        // "a" followed by "bc".
        add(static_cast<std::uint64_t>(text.size()));
        for (const unsigned char c : text) {
            hash_ ^= c;
            hash_ *= 0x100000001b3ULL;
        }
    }
    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// A stroke needs two points to count; a list holding only single points is treated like an empty
// one.
bool drawable(const std::vector<AnnotationStroke>& strokes) {
    return std::any_of(strokes.begin(), strokes.end(), [](const auto& s) { return s.points.size() >= 2; });
}

/// The coverage of `raster` as runs and NV12 terms.
std::shared_ptr<const PreparedAnnotationOverlay> prepare(QImage raster) {
    // Works in two passes: the first stores luma terms pixel by pixel and adds chroma terms into 2
    // x 2 blocks, the second averages the blocks into chroma runs. Colour conversion thus happens
    // once per raster rather than once per frame.
    auto overlay = std::make_shared<PreparedAnnotationOverlay>();
    const int w = raster.width();
    const int h = raster.height();
    overlay->width = w;
    overlay->height = h;
    // Rounded up so that an odd last column or row keeps a chroma sample: 5 x 3 pixels have 3 x 2
    // samples.
    const int cw = (w + 1) / 2;
    const int ch = (h + 1) / 2;
    // Chroma sums over each 2 x 2 block: coverage, and the Cb and Cr terms of both ranges.
    std::vector<std::uint32_t> blockAlpha(static_cast<std::size_t>(cw) * ch, 0);
    std::array<std::vector<std::uint32_t>, 2> blockCb{std::vector<std::uint32_t>(blockAlpha.size(), 0),
                                                      std::vector<std::uint32_t>(blockAlpha.size(), 0)};
    std::array<std::vector<std::uint32_t>, 2> blockCr = blockCb;
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(raster.constScanLine(y));
        int x = 0;
        while (x < w) {
            if ((row[x] >> 24) == 0) {
                ++x;
                continue;
            }
            // The number of luma entries stored so far is the run's start. Both range vectors and
            // the inverse coverage grow by one entry per pixel, so one index serves all three.
            CoveredRun run{y, x, x, static_cast<std::uint32_t>(overlay->lumaInverseAlpha.size())};
            while (x < w && (row[x] >> 24) != 0) {
                const std::uint32_t p = row[x];
                const std::uint32_t a = p >> 24;
                const double af = a / 255.0;
                const double r = ((p >> 16) & 0xff) / 255.0;
                const double g = ((p >> 8) & 0xff) / 255.0;
                const double b = (p & 0xff) / 255.0;
                const double luma = kKr * r + kKg * g + kKb * b; // premultiplied, 0..af
                // The divisor brings the difference to at most half the coverage on either side of
                // zero; pure blue reaches +0.5 when opaque.
                const double cbUnit = (b - luma) / (2 * (1 - kKb));
                const double crUnit = (r - luma) / (2 * (1 - kKr));
                // The offset 16 is scaled by coverage because the target's remaining share brings
                // its own part of it. Opaque white comes to 16 + 219 = 235 in video range and 255
                // in full range.
                const std::array<double, 2> yValue{16 * af + 219 * luma, 255 * luma};
                // The neutral level 128 is weighted by coverage for the same reason. Opaque pure
                // blue in full range comes to 128 + 127.5 = 255.5, which the clamp below holds to
                // 65025, that is 255 times 255.
                const std::array<double, 2> cbValue{128 * af + 224 * cbUnit, 128 * af + 255 * cbUnit};
                const std::array<double, 2> crValue{128 * af + 224 * crUnit, 128 * af + 255 * crUnit};
                const std::size_t block = static_cast<std::size_t>(y / 2) * cw + x / 2;
                blockAlpha[block] += a;
                for (int range = 0; range < 2; ++range) {
                    overlay->luma[range].push_back(
                        static_cast<std::uint16_t>(std::clamp(std::lround(yValue[range] * 255), 0L, 65025L)));
                    blockCb[range][block] +=
                        static_cast<std::uint32_t>(std::clamp(std::lround(cbValue[range] * 255), 0L, 65025L));
                    blockCr[range][block] +=
                        static_cast<std::uint32_t>(std::clamp(std::lround(crValue[range] * 255), 0L, 65025L));
                }
                overlay->lumaInverseAlpha.push_back(static_cast<std::uint8_t>(255 - a));
                ++x;
            }
            run.x1 = x;
            overlay->runs.push_back(run);
        }
    }
    for (int y = 0; y < ch; ++y) {
        int x = 0;
        while (x < cw) {
            const std::size_t first = static_cast<std::size_t>(y) * cw;
            // Blocks whose pixels are all transparent are left out, so the frame's chroma there
            // stays as copied.
            if (blockAlpha[first + x] == 0) {
                ++x;
                continue;
            }
            CoveredRun run{y, x, x, static_cast<std::uint32_t>(overlay->chromaInverseAlpha.size())};
            while (x < cw && blockAlpha[first + x] != 0) {
                const std::size_t block = first + x;
                // Pixels in the block: fewer than 4 along an odd right or bottom edge.
                const auto n = static_cast<std::uint32_t>(std::min(2, w - 2 * x) * std::min(2, h - 2 * y));
                // Uncovered pixels count in the divisor: one opaque pixel among four gives (255 +
                // 2) / 4 = 64, an inverse of 191.
                const std::uint32_t alpha = (blockAlpha[block] + n / 2) / n;
                overlay->chromaInverseAlpha.push_back(static_cast<std::uint8_t>(255 - std::min(alpha, 255u)));
                for (int range = 0; range < 2; ++range) {
                    // The sums are already weighted by coverage, so dividing by the same n keeps
                    // them in step with the mean coverage.
                    overlay->cb[range].push_back(
                        static_cast<std::uint16_t>((blockCb[range][block] + n / 2) / n));
                    overlay->cr[range].push_back(
                        static_cast<std::uint16_t>((blockCr[range][block] + n / 2) / n));
                }
                ++x;
            }
            run.x1 = x;
            overlay->chromaRuns.push_back(run);
        }
    }
    // Moved only now, because the first pass reads its rows.
    overlay->raster = std::move(raster);
    return overlay;
}

/// The strokes drawn at `output` pixels for a window of `window` points; null when nothing is drawn.
std::shared_ptr<const PreparedAnnotationOverlay> rasterise(const std::vector<AnnotationStroke>& strokes,
                                                           Size output, Size window) {
    if (!drawable(strokes) || output.width <= 0 || output.height <= 0 || window.width <= 0 ||
        window.height <= 0) {
        return nullptr;
    }
    const auto pw = static_cast<int>(std::lround(output.width));
    const auto ph = static_cast<int>(std::lround(output.height));
    QImage raster(pw, ph, QImage::Format_ARGB32_Premultiplied);
    // An output size below half a pixel rounds to 0 and also ends here, as a null image.
    if (raster.isNull()) {
        return nullptr;
    }
    // A new QImage holds undefined pixels; without the fill they would be taken for coverage.
    raster.fill(Qt::transparent);
    // Pixels per point on each axis. When the frame and window differ in shape, drawStroke also
    // gets the mean as a single scale: 2 and 1.5 give 1.75.
    const double sx = output.width / window.width;
    const double sy = output.height / window.height;
    {
        // The inner block ends the painter before the raster is moved, since a QPainter must be
        // finished with its image by then.
        QPainter painter(&raster);
        painter.setRenderHint(QPainter::Antialiasing);
        for (const auto& stroke : strokes) {
            drawStroke(painter, stroke, sx, sy, (sx + sy) / 2);
        }
    }
    return prepare(std::move(raster));
}

// The overlay must have the target's size, since its runs are used as pixel positions unchecked;
// overlayForFrame provides that. Each row is copied whole, then its runs are blended in place.
void blendBgra(const PreparedAnnotationOverlay& overlay, const PixelBuffer& source, PixelBuffer& target) {
    const int h = target.height();
    const std::size_t rowBytes = static_cast<std::size_t>(target.width()) * 4;
    auto run = overlay.runs.begin();
    for (int y = 0; y < h; ++y) {
        // Source and target rows are addressed by their own strides, which may differ through
        // padding.
        const auto* in = source.baseAddress(0) + y * source.bytesPerRow(0);
        auto* out = target.baseAddress(0) + y * target.bytesPerRow(0);
        std::memcpy(out, in, rowBytes);
        auto* pixels = reinterpret_cast<std::uint32_t*>(out);
        for (; run != overlay.runs.end() && run->y == y; ++run) {
            const auto* src = reinterpret_cast<const std::uint32_t*>(overlay.raster.constScanLine(y));
            for (int x = run->x0; x < run->x1; ++x) {
                const std::uint32_t s = src[x];
                // The raster's colour is already multiplied by its alpha, so only the target is
                // scaled. An opaque pixel scales it by 0 and replaces it.
                pixels[x] = s + scaleChannels(pixels[x], 255 - (s >> 24));
            }
        }
    }
}

// `range` picks the terms, 0 for video range and 1 for full range, and has to match the pixel
// format; the inverse coverage is common to both.
void blendNv12(const PreparedAnnotationOverlay& overlay, const PixelBuffer& source, PixelBuffer& target,
               int range) {
    const auto& luma = overlay.luma[range];
    auto run = overlay.runs.begin();
    for (int y = 0; y < target.planeHeight(0); ++y) {
        auto* out = target.baseAddress(0) + y * target.bytesPerRow(0);
        std::memcpy(out, source.baseAddress(0) + y * source.bytesPerRow(0),
                    static_cast<std::size_t>(target.planeWidth(0)));
        for (; run != overlay.runs.end() && run->y == y; ++run) {
            std::uint32_t i = run->offset;
            for (int x = run->x0; x < run->x1; ++x, ++i) {
                // White with coverage 128 over video-range black: 235 * 128 = 30080 plus 16 * 127
                // = 2032 makes 32112, which gives 126.
                out[x] = clamp255(div255(luma[i] + out[x] * std::uint32_t{overlay.lumaInverseAlpha[i]}));
            }
        }
    }
    const auto& cb = overlay.cb[range];
    const auto& cr = overlay.cr[range];
    auto chroma = overlay.chromaRuns.begin();
    for (int y = 0; y < target.planeHeight(1); ++y) {
        auto* out = target.baseAddress(1) + y * target.bytesPerRow(1);
        // Each chroma sample is two bytes, Cb then Cr, so the row is twice as many bytes as the
        // plane is wide.
        std::memcpy(out, source.baseAddress(1) + y * source.bytesPerRow(1),
                    static_cast<std::size_t>(target.planeWidth(1)) * 2);
        for (; chroma != overlay.chromaRuns.end() && chroma->y == y; ++chroma) {
            std::uint32_t i = chroma->offset;
            for (int x = chroma->x0; x < chroma->x1; ++x, ++i) {
                const std::uint32_t inverse = overlay.chromaInverseAlpha[i];
                out[2 * x] = clamp255(div255(cb[i] + out[2 * x] * inverse));
                out[2 * x + 1] = clamp255(div255(cr[i] + out[2 * x + 1] * inverse));
            }
        }
    }
}

} // namespace

AnnotationFrameCompositor::AnnotationFrameCompositor(Size outputSize, Size windowPointSize,
                                                     std::function<void()> onRasterised)
    : outputSize_(outputSize), onRasterised_(std::move(onRasterised)), windowPointSize_(windowPointSize) {}

AnnotationFrameCompositor::~AnnotationFrameCompositor() = default;

// The cost depends on the number of strokes, not of their points: besides id and style, only the
// point count and the two end points are hashed. A list in which just an inner point moved has the
// same signature as before.
std::uint64_t AnnotationFrameCompositor::signature(const std::vector<AnnotationStroke>& strokes) {
    SignatureHasher hasher;
    hasher.add(static_cast<std::uint64_t>(strokes.size()));
    for (const auto& stroke : strokes) {
        hasher.add(stroke.id);
        hasher.add(static_cast<std::uint64_t>(stroke.points.size()));
        if (!stroke.points.empty()) {
            hasher.add(stroke.points.front().x);
            hasher.add(stroke.points.front().y);
            hasher.add(stroke.points.back().x);
            hasher.add(stroke.points.back().y);
        }
        hasher.add(stroke.lineWidth);
        hasher.add(stroke.opacity);
        hasher.add(static_cast<std::uint64_t>(stroke.rgba));
    }
    return hasher.value();
}

void AnnotationFrameCompositor::updateStrokes(const std::vector<AnnotationStroke>& strokes) {
    const std::uint64_t sig = signature(strokes);
    Target target;
    {
        std::lock_guard lock(mutex_);
        if (wantedSignature_ == sig) {
            return; // shown already, or being rasterised for the current size by the call that asked for it
        }
        // Recorded before the drawing starts, so a second call with the same strokes returns at
        // once instead of drawing them again.
        wantedSignature_ = sig;
        wantedStrokes_ = strokes;
        // Strokes, window size and generation are taken together under the lock, so the raster
        // matches the state its number stands for.
        target = {strokes, windowPointSize_, ++generation_};
    }
    // An empty list takes this path too: it rasterises to null, and installing that clears the
    // picture.
    rasteriseAndInstall(std::move(target));
}

void AnnotationFrameCompositor::updateWindowPointSize(double width, double height) {
    // Written as negated comparisons so that NaN is refused along with zero and negative sizes.
    if (!(width > 0) || !(height > 0)) {
        return;
    }
    Target target;
    {
        std::lock_guard lock(mutex_);
        if (windowPointSize_ == Size{width, height}) {
            return;
        }
        windowPointSize_ = Size{width, height};
        ++generation_;
        if (!drawable(wantedStrokes_)) {
            // Nothing to draw: the size is only remembered for the next strokes (and a raster of older
            // strokes still in the making is not installed).
            overlay_ = nullptr;
            return;
        }
        target = {wantedStrokes_, windowPointSize_, generation_};
    }
    rasteriseAndInstall(std::move(target));
}

void AnnotationFrameCompositor::rasteriseAndInstall(Target target) {
    auto overlay = rasterise(target.strokes, outputSize_, target.windowSize);
    ++rasterisations_;
    if (onRasterised_) {
        // Called without the lock, and before the generation check, so it also runs for a raster
        // that is then dropped.
        onRasterised_();
    }
    std::lock_guard lock(mutex_);
    // If list A gets generation 5 and list B gets 6 while A is being drawn, A finds 5 != 6 and is
    // discarded, even when it finishes last.
    if (target.generation != generation_) {
        return; // a newer list or size was asked for meanwhile; its own rasterisation installs it
    }
    overlay_ = std::move(overlay);
}

std::shared_ptr<const PreparedAnnotationOverlay> AnnotationFrameCompositor::overlayForFrame(int width,
                                                                                            int height) {
    std::shared_ptr<const PreparedAnnotationOverlay> overlay;
    {
        std::lock_guard lock(mutex_);
        overlay = overlay_;
        // Null is returned here as well, meaning there is nothing to draw.
        if (!overlay || (overlay->width == width && overlay->height == height)) {
            return overlay;
        }
        // The stretched copy is good only for the overlay it was made from; once a new one is
        // installed, the pointers differ and it is made again.
        if (stretchedFrom_ == overlay && stretched_ && stretched_->width == width &&
            stretched_->height == height) {
            return stretched_;
        }
    }
    // A frame of another size than the stream was configured with: the overlay stretched to it, made once.
    auto stretched =
        prepare(overlay->raster.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    // Scaling ran unlocked, so strokes can be updated meanwhile. The source is stored with the
    // result: if a newer overlay was installed in between, the next lookup does not match and this
    // copy is not reused.
    std::lock_guard lock(mutex_);
    stretched_ = stretched;
    stretchedFrom_ = overlay;
    return stretched;
}

AnnotationFrameCompositor::Pool AnnotationFrameCompositor::poolFor(PixelFormat format, int width,
                                                                   int height) {
    std::lock_guard lock(mutex_);
    // A change of format or size replaces the pool and its format description together.
    if (!pool_.buffers || pool_.buffers->pixelFormat() != format || pool_.buffers->width() != width ||
        pool_.buffers->height() != height) {
        pool_.buffers = std::make_shared<PixelBufferPool>(format, width, height, kPoolCapacity);
        pool_.format = FormatDescription::makeVideo(format, VideoDimensions{width, height});
    }
    // Returned by value, so the caller's buffers and description stay a matching pair if another
    // call replaces pool_.
    return pool_;
}

// Returns no sample when there is no image, no overlay, no free buffer or a format it cannot
// blend. The source frame is only read; the blended picture goes into a pooled buffer.
std::optional<SampleBuffer> AnnotationFrameCompositor::composite(const SampleBuffer& frame) {
    const auto source = frame.imageBuffer();
    if (!source) {
        return std::nullopt;
    }
    const int w = source->width();
    const int h = source->height();
    const PixelFormat format = source->pixelFormat();
    // Looked up before the pool, so a frame with nothing drawn over it takes no buffer.
    const auto overlay = overlayForFrame(w, h);
    if (!overlay) {
        return std::nullopt;
    }
    const Pool pool = poolFor(format, w, h);
    auto target = pool.buffers->acquire();
    if (!target || !pool.format) {
        return std::nullopt;
    }
    switch (format) {
    case PixelFormat::bgra:
        blendBgra(*overlay, *source, *target);
        break;
    case PixelFormat::nv12VideoRange:
        blendNv12(*overlay, *source, *target, 0);
        break;
    case PixelFormat::nv12FullRange:
        blendNv12(*overlay, *source, *target, 1);
        break;
    default:
        return std::nullopt;
    }
    return frame.copyWithImageBuffer(std::move(target), pool.format, samples_);
}

WindowAnnotationCompositorFactory windowAnnotationCompositorFactory() {
    // Each call makes a separate compositor, with its own strokes, overlay and pool.
    return [](Size outputSize, Size windowPointSize) -> std::shared_ptr<WindowAnnotationCompositor> {
        return std::make_shared<AnnotationFrameCompositor>(outputSize, windowPointSize);
    };
}

} // namespace qv
