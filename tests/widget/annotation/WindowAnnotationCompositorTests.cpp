// The window compositor on synthetic frames: where a stroke lands and how wide it is for a window scaled to
// the frames, in BGRA and in NV12; what it rasterises (and what not); a late raster never winning over a
// newer one; and strokes, sizes and frames arriving from three threads at once.

#include "widget/annotation/WindowAnnotationCompositor.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

namespace {
/// The heap allocations each thread has made, for the check that a warm compositor makes none per frame.
thread_local std::uint64_t threadAllocations = 0;
} // namespace

// Every non-aligned form is replaced, so that no memory from one family (the sanitizers' own, say, through
// Qt's nothrow allocations) is ever released by another.
namespace {
// Counts the request before trying it, so a failed allocation is counted too. A size of 0 is
// turned into one byte because malloc(0) may return null, which the callers would take for a lack
// of memory.
void* counted(std::size_t size) noexcept {
    ++threadAllocations;
    return std::malloc(size != 0 ? size : 1);
}
void* countedOrThrow(std::size_t size) {
    if (void* p = counted(size)) {
        return p;
    }
    throw std::bad_alloc();
}
} // namespace

// The counting forms are defined at global scope, since replacements of operator new and delete
// are not allowed inside a namespace. They serve the whole test program, so they touch nothing but
// malloc and a per-thread counter, and work from any thread without a lock.
void* operator new(std::size_t size) {
    return countedOrThrow(size);
}
void* operator new[](std::size_t size) {
    return countedOrThrow(size);
}
// The nothrow forms hand the null of a failed malloc straight to the caller, where the throwing
// ones turn it into std::bad_alloc.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted(size);
}
// All the delete forms end in free because all the new forms above take their memory from malloc.
// The sized and nothrow variants ignore their second argument.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace qv::test {
namespace {

// One byte fills every plane: in BGRA it is a mid grey, and in NV12 it is also the neutral value
// of Cb and Cr, so untouched pixels compare equal to it in either format.
constexpr std::uint8_t kGrey = 0x80;

// Builds a three-point stroke whose middle point is the midpoint of the ends: (10, 10) to (200,
// 10) passes through (105, 10). The tests rely on the stroke being straight when they pick pixels
// along it.
AnnotationStroke line(std::string id, Point from, Point to, std::uint32_t rgba = 0xff0000ff,
                      double width = 4) {
    AnnotationStroke stroke;
    stroke.id = std::move(id);
    stroke.points = {from, {(from.x + to.x) / 2, (from.y + to.y) / 2}, to};
    stroke.rgba = rgba;
    stroke.lineWidth = width;
    return stroke;
}

// Fills whole rows, padding included, and then makes BGRA opaque, since the tests compare alpha as
// well. The timing and the two attachments, one of them marked not to propagate, are there for the
// tests to look for on the composited frame.
SampleBuffer greyFrame(PixelFormat format, int width, int height) {
    auto image = PixelBuffer::create(format, width, height);
    for (int plane = 0; plane < image->planeCount(); ++plane) {
        std::memset(image->baseAddress(plane), kGrey, image->bytesPerRow(plane) * image->planeHeight(plane));
        if (format == PixelFormat::bgra) {
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    image->baseAddress(0)[y * image->bytesPerRow(0) + 4 * x + 3] = 0xff;
                }
            }
        }
    }
    SampleTimingInfo timing{MediaTime::make(1, 30), MediaTime::make(7, 30), MediaTime::invalid()};
    return SampleBuffer::createReadyWithImageBuffer(image, FormatDescription::makeVideo(*image), timing)
        ->withAttachment("kept", true)
        .withAttachment("dropped", true, AttachmentMode::shouldNotPropagate);
}

/// BGRA bytes (B, G, R, A) of pixel (x, y).
std::array<std::uint8_t, 4> bgraAt(const SampleBuffer& frame, int x, int y) {
    const auto image = frame.imageBuffer();
    const auto* p = image->baseAddress(0) + y * image->bytesPerRow(0) + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}

/// How much of column `x` a red stroke covers, in pixels, from the red channel over grey.
double coveredRows(const SampleBuffer& frame, int x) {
    double rows = 0;
    for (int y = 0; y < frame.imageBuffer()->height(); ++y) {
        // A row of full red adds 1 and a grey row 0; a half-covered edge row with red at 191 adds
        // (191 - 128) / 127, about 0.5. Antialiased edges therefore sum to a fractional width.
        rows += (bgraAt(frame, x, y)[2] - kGrey) / double(0xff - kGrey);
    }
    return rows;
}

TEST(WindowAnnotationCompositorTest, StrokesLandScaledFromWindowPointsToFramePixels) {
    struct Case {
        Size window;
        int startX;   // pixel of the point (10, 10); y is 20 in every case
        double width; // pixels of a 4-point pen
    };
    // A 960x540 window is scaled by 2 both ways, so x = 10 lands on 20 and the pen is 8 pixels
    // wide. For 1280x540 the scales are 1.5 and 2: x lands on 15, and the width is 4 times their
    // average, 1.75, which is 7. Scaling the pen by height alone would give 8 and fail.
    for (const Case c : {Case{{960, 540}, 20, 8}, Case{{1280, 540}, 15, 7}}) {
        SCOPED_TRACE(c.window.width);
        AnnotationFrameCompositor compositor({1920, 1080}, c.window);
        compositor.updateStrokes({line("a", {10, 10}, {200, 10})});
        const auto out = compositor.composite(greyFrame(PixelFormat::bgra, 1920, 1080));
        ASSERT_TRUE(out);
        EXPECT_EQ(bgraAt(*out, c.startX, 20), (std::array<std::uint8_t, 4>{0, 0, 0xff, 0xff}));
        EXPECT_EQ(bgraAt(*out, c.startX, 40), (std::array<std::uint8_t, 4>{kGrey, kGrey, kGrey, 0xff}));
        // Sixty pixels into the stroke the column is clear of the rounded start, and because the
        // line is horizontal the covered rows add up to the pen's width.
        EXPECT_NEAR(coveredRows(*out, c.startX + 60), c.width, 0.25);
        // The cap reaches only half a width past the first point. In the first case it ends near x
        // = 16, so the pixel at 20 - 8 = 12 must still be grey.
        EXPECT_EQ(bgraAt(*out, c.startX - static_cast<int>(c.width), 20)[2], kGrey)
            << "nothing left of the cap";
    }
}

TEST(WindowAnnotationCompositorTest, NV12FramesGetTheStrokeInLumaAndChroma) {
    struct Case {
        PixelFormat format;
        std::array<int, 3> red; // Y, Cb, Cr of pure red, BT.709
    };
    // Red has a luma weight of 0.2126 in BT.709. Video range gives 16 + 219 * 0.2126 = 62.6, hence
    // 63, and full range gives 255 * 0.2126 = 54.2, hence 54.
    for (const Case c : {Case{PixelFormat::nv12VideoRange, {63, 102, 240}},
                         Case{PixelFormat::nv12FullRange, {54, 99, 255}}}) {
        SCOPED_TRACE(pixelFormatName(c.format));
        AnnotationFrameCompositor compositor({640, 360}, {640, 360});
        // The 10-pixel pen covers about rows 95 to 105, so the 2x2 block behind the chroma sample
        // read below lies wholly inside the stroke and no grey is averaged into it.
        compositor.updateStrokes({line("a", {100, 100}, {300, 100}, 0xff0000ff, 10)});
        const auto out = compositor.composite(greyFrame(c.format, 640, 360));
        ASSERT_TRUE(out);
        const auto image = out->imageBuffer();
        ASSERT_EQ(image->pixelFormat(), c.format);
        const auto* y = image->baseAddress(0);
        const auto* uv = image->baseAddress(1);
        EXPECT_NEAR(y[100 * image->bytesPerRow(0) + 200], c.red[0], 1);
        // Chroma has half the resolution and interleaves Cb with Cr. Pixel (200, 100) is therefore
        // sample (100, 50), at byte 2 * 100 of its row, with Cr in the byte after it.
        EXPECT_NEAR(uv[50 * image->bytesPerRow(1) + 2 * 100], c.red[1], 1);
        EXPECT_NEAR(uv[50 * image->bytesPerRow(1) + 2 * 100 + 1], c.red[2], 1);
        EXPECT_EQ(y[200 * image->bytesPerRow(0) + 200], kGrey) << "away from the stroke";
        EXPECT_EQ(uv[100 * image->bytesPerRow(1) + 2 * 100], kGrey);
    }
}

TEST(WindowAnnotationCompositorTest, TheNewFrameKeepsTimingAndPropagatingAttachments) {
    AnnotationFrameCompositor compositor({64, 64}, {64, 64});
    compositor.updateStrokes({line("a", {1, 1}, {30, 30})});
    const auto in = greyFrame(PixelFormat::bgra, 64, 64);
    const auto out = compositor.composite(in);
    ASSERT_TRUE(out);
    EXPECT_NE(out->imageBuffer(), in.imageBuffer()) << "the captured frame is left as it was";
    // Pixel (10, 10) lies on the diagonal just drawn, so grey here shows that the stroke went into
    // another buffer and not into the input.
    EXPECT_EQ(bgraAt(in, 10, 10)[2], kGrey);
    EXPECT_EQ(out->timingInfos(), in.timingInfos());
    EXPECT_TRUE(out->attachment("kept"));
    EXPECT_FALSE(out->attachment("dropped"));
}

TEST(WindowAnnotationCompositorTest, AWarmCompositorAllocatesNothingPerFrame) {
    for (const PixelFormat format : {PixelFormat::bgra, PixelFormat::nv12VideoRange}) {
        SCOPED_TRACE(pixelFormatName(format));
        AnnotationFrameCompositor compositor({320, 180}, {160, 90});
        compositor.updateStrokes({line("a", {10, 10}, {150, 80})});
        const auto input = greyFrame(format, 320, 180).withSampleAttachment("FrameStatus", std::int64_t{0});
        // The writer keeps the last few frames queued while new ones arrive.
        std::array<std::optional<SampleBuffer>, 3> queued;
        std::uint64_t before = 0;
        for (int i = 0; i < 60; ++i) {
            // The first ten frames may allocate while the compositor fills its reserves. After
            // this snapshot everything in the loop has to stay off this thread's heap count,
            // including the move into the queue.
            if (i == 10) {
                before = threadAllocations;
            }
            auto out = compositor.composite(input);
            ASSERT_TRUE(out) << "frame " << i;
            // Storing frame i releases frame i - 3, so three outputs are held at any time. A
            // compositor that reused a buffer still in the queue would overwrite a frame its owner
            // has yet to read.
            queued[i % queued.size()] = std::move(out);
        }
        EXPECT_EQ(threadAllocations - before, 0u) << "allocations in 50 warm frames";
        const SampleBuffer& last = *queued[59 % queued.size()];
        EXPECT_FALSE(last.isSameBuffer(input));
        EXPECT_NE(last.imageBuffer(), input.imageBuffer());
        EXPECT_EQ(last.timingInfos(), input.timingInfos());
        EXPECT_EQ(last.attachment("kept"), AttachmentValue(true));
        EXPECT_FALSE(last.attachment("dropped"));
        EXPECT_EQ(last.sampleAttachment("FrameStatus"), AttachmentValue(std::int64_t{0}));
        if (format == PixelFormat::bgra) {
            // The stroke's midpoint is (80, 45) in window points, which doubles to (160, 90) in
            // the frame.
            EXPECT_EQ(bgraAt(last, 160, 90)[2], 0xff) << "the stroke is drawn in every recycled frame";
        }
    }
}

TEST(WindowAnnotationCompositorTest, OnlyAChangedListOrWindowSizeIsRasterised) {
    AnnotationFrameCompositor compositor({320, 180}, {320, 180});
    const auto frame = greyFrame(PixelFormat::bgra, 320, 180);

    compositor.updateStrokes({});
    AnnotationStroke dot = line("dot", {5, 5}, {5, 5});
    // The helper made three equal points; cutting the list to one gives a stroke with no segment
    // to draw.
    dot.points.resize(1);
    compositor.updateStrokes({dot});
    EXPECT_FALSE(compositor.composite(frame)) << "a single point draws nothing: frames pass unchanged";
    // The count stands at 2 after the empty list and the dot. The later checks build on this
    // number, so another update added above would shift them all.
    EXPECT_EQ(compositor.rasterisationCount(), 2u);

    compositor.updateWindowPointSize(160, 90);
    EXPECT_EQ(compositor.rasterisationCount(), 2u) << "with nothing shown a size is only remembered";
    compositor.updateStrokes({line("a", {10, 10}, {50, 10})});
    ASSERT_TRUE(compositor.composite(frame));
    EXPECT_EQ(bgraAt(*compositor.composite(frame), 20, 20)[2], 0xff) << "drawn for the remembered size";

    compositor.updateStrokes({line("a", {10, 10}, {50, 10})});
    EXPECT_EQ(compositor.rasterisationCount(), 3u) << "the same strokes again";
    compositor.updateStrokes({line("b", {10, 10}, {50, 10})});
    EXPECT_EQ(compositor.rasterisationCount(), 4u) << "another stroke in the same place is another list";

    // Sizes with a zero or negative side are refused, and 160x90 is the size already in use, so
    // none of the four may cause a new raster.
    for (const Size ignored : {Size{0, 0}, Size{-5, 90}, Size{160, 0}, Size{160, 90}}) {
        compositor.updateWindowPointSize(ignored.width, ignored.height);
    }
    EXPECT_EQ(compositor.rasterisationCount(), 4u);
    compositor.updateWindowPointSize(320, 180);
    EXPECT_EQ(compositor.rasterisationCount(), 5u);
    EXPECT_EQ(bgraAt(*compositor.composite(frame), 10, 10)[2], 0xff) << "redrawn at the new size";
    // At 320x180 the scale is 1 and the 4-pixel line covers about rows 8 to 12, so the place it
    // had at scale 2, (20, 20), must be grey again.
    EXPECT_EQ(bgraAt(*compositor.composite(frame), 20, 20)[2], kGrey);

    // A frame of another size gets the overlay stretched to it.
    const auto small = compositor.composite(greyFrame(PixelFormat::bgra, 160, 90));
    ASSERT_TRUE(small);
    // Halving the overlay moves the line from y = 10 to y = 5 and leaves it about two rows thick.
    // Resampling can mix some edge into those rows, so nearly full red is enough.
    EXPECT_GE(bgraAt(*small, 15, 5)[2], 0xe0);
    EXPECT_EQ(bgraAt(*small, 15, 40)[2], kGrey);
    EXPECT_EQ(small->imageBuffer()->width(), 160);
}

TEST(WindowAnnotationCompositorTest, ALateRasterNeverReplacesANewerOne) {
    // Each case starts a rasterisation and, before it is installed, asks for something newer.
    struct Case {
        const char* name;
        std::function<void(AnnotationFrameCompositor&)> first;
    };
    const auto older = std::vector<AnnotationStroke>{line("old", {10, 10}, {60, 10})};
    const auto newer = std::vector<AnnotationStroke>{line("new", {10, 40}, {60, 40})};
    for (const Case& c : {Case{"an older list",
                               [&](AnnotationFrameCompositor& k) {
                                   k.updateStrokes(older);
                               }},
                          Case{"a resize of the older list", [&](AnnotationFrameCompositor& k) {
                                   k.updateStrokes(older);
                                   k.updateWindowPointSize(100, 50);
                               }}}) {
        SCOPED_TRACE(c.name);
        AnnotationFrameCompositor* self = nullptr;
        bool interleaved = false;
        int rasterised = 0;
        // The first case interrupts its only raster. The second lets the older list finish and
        // interrupts raster number 2, the one the resize starts.
        const int interleaveAt = std::string(c.name) == "an older list" ? 1 : 2;
        // The callback runs inside a rasterisation on the same thread, which makes the race
        // repeatable without real threads. The flag is set before the nested update because that
        // update rasterises too and enters the callback again.
        AnnotationFrameCompositor compositor({200, 100}, {200, 100}, [&] {
            if (++rasterised == interleaveAt && !interleaved) {
                interleaved = true;
                self->updateStrokes(newer);
            }
        });
        // The callback needs the compositor it is passed to, so it goes through a pointer that
        // must be set before the first update.
        self = &compositor;
        c.first(compositor);
        ASSERT_TRUE(interleaved);
        const auto out = compositor.composite(greyFrame(PixelFormat::bgra, 200, 100));
        ASSERT_TRUE(out);
        // After the resize to 100x50 the 200x100 frame is twice the window, so the newer stroke's
        // (30, 40) is looked for at (60, 80) and the older one's (30, 10) at (60, 20).
        const double scale = std::string(c.name) == "an older list" ? 1 : 2;
        EXPECT_EQ(bgraAt(*out, static_cast<int>(30 * scale), static_cast<int>(40 * scale))[2], 0xff)
            << "the newer list shows";
        EXPECT_EQ(bgraAt(*out, static_cast<int>(30 * scale), static_cast<int>(10 * scale))[2], kGrey)
            << "the older one does not";
    }
}

TEST(WindowAnnotationCompositorTest, StrokesSizesAndFramesFromThreeThreads) {
    AnnotationFrameCompositor compositor({320, 180}, {320, 180});
    std::atomic<bool> stop{false};
    std::thread strokes([&] {
        for (int i = 0; i < 200; ++i) {
            compositor.updateStrokes({line(std::to_string(i), {double(i % 100), 10}, {150, double(i % 90)})});
        }
    });
    std::thread sizes([&] {
        for (int i = 0; i < 200; ++i) {
            compositor.updateWindowPointSize(160 + i % 7 * 20, 90 + i % 5 * 10);
        }
    });
    std::thread frames([&] {
        const auto nv12 = greyFrame(PixelFormat::nv12VideoRange, 320, 180);
        const auto bgra = greyFrame(PixelFormat::bgra, 160, 90);
        // Runs until both writers have been joined, so frames keep being composited while lists
        // and sizes change. Nothing is checked here, as the result depends on the interleaving.
        while (!stop) {
            (void)compositor.composite(nv12);
            (void)compositor.composite(bgra);
        }
    });
    strokes.join();
    sizes.join();
    stop = true;
    frames.join();

    compositor.updateWindowPointSize(320, 180);
    compositor.updateStrokes({line("last", {10, 100}, {300, 100})});
    const auto out = compositor.composite(greyFrame(PixelFormat::bgra, 320, 180));
    ASSERT_TRUE(out);
    EXPECT_EQ(bgraAt(*out, 100, 100)[2], 0xff) << "the last list, at the last size";
    // The last stroke of the loop, i = 199, runs from (99, 10) to (150, 19) and would colour this
    // pixel if it were still shown.
    EXPECT_EQ(bgraAt(*out, 100, 10)[2], kGrey);
}

} // namespace
} // namespace qv::test
