/*
 * Runs the screen controller against a private X display and judges it by the pixels it delivers.
 * One test lays a magenta overlay of this process over a green window that belongs to another
 * process, captures an area around both, and expects the overlay to be absent at first and present
 * once own windows are asked for. The other test checks which windows count as a visible
 * teleprompter or annotation overlay. Frames pass from the engine into a collector guarded by a
 * mutex, and the tests poll it, since neither windows nor frames change at once.
 */
#include "widget/targets/ScreenController.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include <QImage>
#include <QPalette>
#include <QWidget>
#include <QWindow>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Subprocess.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/capture/X11Connection.h"
#include "platform/ui/WindowLayer.h"
#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/targets/OwnWindowRegistry.h"
#include "widget/targets/RectGeometry.h"
#include "widget/targets/StreamConfigurationBuilder.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOwnBundle = "build.tarsel.quorvia.test";

// BT.709 video-range values.
struct Yuv {
    int y, cb, cr;
};
// Pure green, 0x00FF00: Y = 16 + 219 * 0.7152 = 173, Cb = 128 - 224 * 0.7152 / 1.8556 = 42, Cr =
// 128 - 224 * 0.7152 / 1.5748 = 26.
constexpr Yuv kGreenYuv{173, 42, 26};
// Pure magenta, 0xFF00FF, the complement of green: its luma is 0.2848, so Y = 16 + 219 * 0.2848 =
// 78, and both chroma values lie as far above 128 as those of green lie below it.
constexpr Yuv kMagentaYuv{78, 214, 230};

// Allows a difference of 4 in each component for rounding on the way through the capture. Green
// and magenta are 95 apart in Y alone, so one pixel cannot match both.
bool near(const Yuv& a, const Yuv& b) {
    return std::abs(a.y - b.y) <= 4 && std::abs(a.cb - b.cb) <= 4 && std::abs(a.cr - b.cr) <= 4;
}

// Reads one pixel from a two-plane image: plane 0 has a luma byte per pixel, plane 1 a Cb, Cr byte
// pair per 2x2 block. For x = 5, y = 3 the chroma comes from row 1, bytes 4 and 5. Rows are
// stepped by bytesPerRow because they may be padded beyond the width. The caller must keep x and y
// inside the image.
Yuv pixel(const SampleBuffer& sample, int x, int y) {
    const auto image = sample.imageBuffer();
    const std::uint8_t* chroma = image->baseAddress(1) + (y / 2) * image->bytesPerRow(1) + (x / 2) * 2;
    return {image->baseAddress(0)[y * image->bytesPerRow(0) + x], chroma[0], chroma[1]};
}

int countNear(const SampleBuffer& sample, const Yuv& colour) {
    const auto image = sample.imageBuffer();
    int count = 0;
    for (int y = 0; y < image->height(); ++y) {
        for (int x = 0; x < image->width(); ++x) {
            // The comparison's bool adds 1 for a match and 0 otherwise.
            count += near(pixel(sample, x, y), colour);
        }
    }
    return count;
}

// For a person to look at: the frame as a PNG in $QV_SCREENSHOT_DIR, when set.
void saveFrame(const SampleBuffer& sample, const std::string& name) {
    const char* dir = std::getenv("QV_SCREENSHOT_DIR");
    if (!dir) {
        return;
    }
    const auto image = sample.imageBuffer();
    QImage out(image->width(), image->height(), QImage::Format_RGB32);
    for (int y = 0; y < image->height(); ++y) {
        for (int x = 0; x < image->width(); ++x) {
            const Yuv p = pixel(sample, x, y);
            // Undoes the video range: 1.164 is 255 / 219, and the chroma factors are those of
            // BT.709. Green (173, 42, 26) gives about -0.1, 255.4 and 1.1, which the clamp turns
            // into (0, 255, 1).
            const double yy = 1.164 * (p.y - 16), cb = p.cb - 128, cr = p.cr - 128;
            auto clamp = [](double v) {
                return std::max(0, std::min(255, static_cast<int>(v)));
            };
            out.setPixel(
                x, y,
                qRgb(clamp(yy + 1.793 * cr), clamp(yy - 0.213 * cb - 0.533 * cr), clamp(yy + 2.112 * cb)));
        }
    }
    out.save(QString::fromStdString(std::string(dir) + "/" + name + ".png"), "PNG");
}

// The engine's delegate: keeps the newest complete screen frame.
class FrameCollector final : public CaptureEngineDelegate, public CaptureEngineSampleSink {
public:
    CaptureEngineSampleSink* sampleSink() override { return this; }
    Task<void> handleCaptureEngineError(CaptureEngineError) override { co_return; }
    void handleScreenSample(const SampleBuffer& sample, StreamOutputType kind, CaptureEngine&) override {
        // Lets only complete screen frames with an image through, so a frame taken from latest()
        // can be handed to pixel() without a further check.
        if (kind != StreamOutputType::screen || frameStatus(sample) != FrameStatus::complete ||
            !sample.imageBuffer()) {
            return;
        }
        // The engine may deliver on a thread other than the one that polls latest(), so both sides
        // take the lock.
        std::lock_guard lock(mutex_);
        latest_ = sample;
    }
    // Returns a copy of the sample, so the caller can go on reading it after the lock is released
    // and a newer frame has replaced it here.
    std::optional<SampleBuffer> latest() {
        std::lock_guard lock(mutex_);
        return latest_;
    }

private:
    std::mutex mutex_;
    std::optional<SampleBuffer> latest_;
};

// Keeps the last screen size the controller reported, for the test to compare with the captured
// area.
class NoSessionState final : public ScreenRecordingState {
public:
    void setScreenSize(Size size) override { size_ = size; }
    Size size_;
};

// A plain X window of another process (a `sleep` child stands in for its owner), made through a connection
// of its own.
class OtherApplicationWindow {
public:
    // Sets the title, owner and position before mapping the window, because a window manager reads
    // them when the window asks to be shown. The final flush matters: xcb only queues requests,
    // and nothing would appear until the queue is sent.
    OtherApplicationWindow(const std::string& display, Rect frame, std::uint32_t rgb,
                           const std::string& title = "Other")
        : x_(display), owner_(Subprocess::launch("/bin/sleep", {"120"})) {
        id_ = xcb_generate_id(x_.get());
        const std::uint32_t values[] = {rgb};
        xcb_create_window(x_.get(), XCB_COPY_FROM_PARENT, id_, x_.root(), std::int16_t(frame.origin.x),
                          std::int16_t(frame.origin.y), std::uint16_t(frame.size.width),
                          std::uint16_t(frame.size.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          x_.screen().root_visual, XCB_CW_BACK_PIXEL, values);
        xcb_change_property(x_.get(), XCB_PROP_MODE_REPLACE, id_, x_.atom("_NET_WM_NAME"),
                            x_.atom("UTF8_STRING"), 8, std::uint32_t(title.size()), title.data());
        // The window names the child process as its owner. With this process's own id it could
        // pass for one of our windows, and the tests need a foreign one.
        const auto pid = static_cast<std::uint32_t>(owner_->pid());
        xcb_change_property(x_.get(), XCB_PROP_MODE_REPLACE, id_, x_.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL,
                            32, 1, &pid);
        // Laid out as the 18 words of WM_SIZE_HINTS: word 0 holds the flags, words 1 and 2 the
        // position. The rest stay zero because no flag announces them.
        std::uint32_t hints[18] = {};
        hints[0] = 1 | 4; // the program's own position, kept by the window manager
        hints[1] = std::uint32_t(frame.origin.x);
        hints[2] = std::uint32_t(frame.origin.y);
        xcb_change_property(x_.get(), XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        xcb_map_window(x_.get(), id_);
        xcb_flush(x_.get());
    }
    // Returns once the window manager has let the window go: a later connection may get the same window id,
    // which the window manager must not mistake for this window.
    ~OtherApplicationWindow() {
        xcb_destroy_window(x_.get(), id_);
        xcb_flush(x_.get());
        owner_->kill();
        // Reads the window manager's client list anew on each turn until the id is gone. The
        // connection is a member, so it is still open here and closes only after this body has
        // ended.
        runUntil([this] {
            const auto managed = X11Connection::words(x_.readProperty(
                x_.requestProperty(x_.root(), x_.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 1 << 16)));
            return std::find(managed.begin(), managed.end(), id_) == managed.end();
        });
    }
    xcb_window_t id() const { return id_; }
    // Asks for the window at `frame` again (the window manager may have placed it elsewhere).
    void moveTo(Rect frame) {
        // xcb expects the values in the order of the mask bits, lowest first: x, y, width, height.
        // Reordering this list would swap coordinates silently.
        const std::uint32_t values[] = {std::uint32_t(frame.origin.x), std::uint32_t(frame.origin.y),
                                        std::uint32_t(frame.size.width), std::uint32_t(frame.size.height)};
        xcb_configure_window(x_.get(), id_,
                             XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                 XCB_CONFIG_WINDOW_HEIGHT,
                             values);
        xcb_flush(x_.get());
    }

private:
    X11Connection x_;
    std::unique_ptr<Subprocess> owner_;
    xcb_window_t id_ = 0;
};

// Runs the task on the shared pool and waits here through runUntil for at most 20 s. An empty
// result means the time ran out; get() is called only once the task is done.
template <class T> std::optional<T> finish(Task<T> task) {
    TaskHandle<T> handle = spawn(ThreadPool::shared(), std::move(task));
    if (!runUntil([&] { return handle.isDone(); }, 20s)) {
        return std::nullopt;
    }
    return handle.get();
}

// A task without a value has nothing to wrap in an optional, so this overload returns whether the
// task ended in time.
bool finish(Task<void> task) {
    TaskHandle<void> handle = spawn(ThreadPool::shared(), std::move(task));
    if (!runUntil([&] { return handle.isDone(); }, 20s)) {
        return false;
    }
    handle.get();
    return true;
}

TEST(ScreenControllerCaptureTest, AnAreaCaptureLeavesOurOwnOverlayOut) {
    // The frames are nested: the overlay spans 300..600 by 250..450, inside the other window at
    // 200..800 by 150..550, inside the area at 100..900 by 100..600. Wherever the overlay is left
    // out, green must therefore show.
    const Rect area(100, 100, 800, 500);
    const Rect otherFrame(200, 150, 600, 400);
    const Rect overlayFrame(300, 250, 300, 200);
    OtherApplicationWindow other(privateX().display(), otherFrame, 0x00FF00);

    // Our own overlay: a click-through window of the UI layer over the other application's window.
    QWidget overlay;
    overlay.setWindowTitle("QuorviaSelectionOverlay");
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(255, 0, 255));
    overlay.setPalette(palette);
    overlay.setAutoFillBackground(true);
    overlay.setWindowFlag(Qt::FramelessWindowHint);
    overlay.setGeometry(int(overlayFrame.origin.x), int(overlayFrame.origin.y), int(overlayFrame.size.width),
                        int(overlayFrame.size.height));
    setWindowLevel(&overlay, WindowLevel::screenSaver);
    setClickThrough(&overlay, true);
    overlay.show();
    // The native window may not exist yet, so the handle is tested before it is asked whether it
    // is exposed. The capture must not start before the overlay is really on screen, or its
    // absence from the frames would prove nothing.
    ASSERT_TRUE(runUntil([&] { return overlay.windowHandle() && overlay.windowHandle()->isExposed(); }));
    // The registry is shared by the whole process, so this entry is removed again at the end of
    // the test.
    OwnWindowRegistry::shared().setFrame("selectionOverlay", overlayFrame);

    X11ScreenCapture capture(privateX().display(), kOwnBundle);
    auto collector = std::make_shared<FrameCollector>();
    auto engine = CaptureEngine::create(capture);
    engine->setDelegate(collector);
    auto defaults = UserDefaults::inMemory();
    auto inventory = std::make_shared<const CaptureInventory>(
        makeShareableContentCache(capture.shareableContent(), ThreadPool::shared(), ThreadPool::shared(),
                                  Clock::system()),
        kOwnBundle, ThreadPool::shared());
    auto layer = std::make_shared<QtCaptureWindowLayer>();
    auto state = std::make_shared<NoSessionState>();
    // The controller receives plain pointers to the capture and the defaults. Both are declared
    // earlier in this function and so outlive this handle to it.
    auto controller = ScreenController::create(
        state, engine,
        {inventory, layer, &capture, {}, defaults.get(), &ThreadPool::shared(), &Clock::system()});

    // The other application's window is listed, under the whole overlay, before the capture starts.
    std::string seen = "not listed";
    // Polls the list of windows until the other window is on screen and covers the overlay. The
    // last frame seen is kept in the text so that a failure tells where the window ended up.
    ASSERT_TRUE(runUntil([&] {
        const auto content = capture.shareableContent().enumerate(true, false);
        for (const Window& w : content.windows) {
            if (w.windowID == other.id()) {
                seen = describeRect(w.frame) + (w.isOnScreen ? " on screen" : " not on screen");
            }
            if (w.windowID == other.id() && w.isOnScreen) {
                // The intersection equals the overlay's frame only when the whole overlay lies
                // within the window. A partial overlap asks for the intended place again and waits
                // for the next turn.
                if (rectIntersection(w.frame, overlayFrame) == overlayFrame) {
                    return true;
                }
                other.moveTo(otherFrame);
            }
        }
        return false;
    })) << seen;
    const Display display = capture.shareableContent().enumerate(true, true).displays.at(0);
    const CaptureTarget target = CaptureTarget::display(shareable(display), area);
    ASSERT_TRUE(finish(controller->prepareCapture(target, false)));
    std::vector<std::string> terminations;
    ScreenController::StreamTerminated onTerminated = [&terminations](std::exception_ptr,
                                                                      std::string message) -> Task<void> {
        terminations.push_back(std::move(message));
        co_return;
    };
    ASSERT_TRUE(finish(controller->startCapturingScreen(onTerminated, false)));
    ASSERT_TRUE(controller->isRunning());
    EXPECT_EQ(state->size_, (Size{800, 500}));

    // The overlay's middle, in the frame: what lies beneath it shows, and its colour is nowhere.
    const int cx = int(overlayFrame.origin.x + overlayFrame.size.width / 2 - area.origin.x);
    const int cy = int(overlayFrame.origin.y + overlayFrame.size.height / 2 - area.origin.y);
    std::optional<SampleBuffer> frame;
    // Early frames may not show the final picture yet, so this waits for a green pixel instead of
    // judging the first frame. On failure the message also saves the last frame, if there was one.
    ASSERT_TRUE(runUntil([&] {
        frame = collector->latest();
        return frame && near(pixel(*frame, cx, cy), kGreenYuv);
    })) << "no frame shows the other window beneath our overlay"
        << (frame ? (saveFrame(*frame, "screen-controller-overlay-failure"), "") : " (no frame at all)");
    saveFrame(*frame, "screen-controller-overlay-excluded");
    EXPECT_EQ(frame->imageBuffer()->width(), 800);
    EXPECT_EQ(countNear(*frame, kMagentaYuv), 0) << "our overlay's colour is in the recording";
    // The window covers 600 * 400 = 240000 pixels, so more than 120000 must be green. That rules
    // out a small green patch around the sampled pixel and still tolerates some loss at the edges.
    EXPECT_GT(countNear(*frame, kGreenYuv), 600 * 400 / 2);

    // The same capture with our own windows asked for: the overlay shows, so the check above can see it.
    defaults->set("includeOwnWindowsInCapture", true);
    std::optional<ContentFilter> filter = finish(controller->makeContentFilter(target, std::nullopt));
    ASSERT_TRUE(filter);
    ASSERT_TRUE(finish(engine->updateContentFilter(*filter)));
    // The newest frame may still come from before the filter change, so the colour is awaited and
    // not checked once.
    ASSERT_TRUE(runUntil([&] {
        frame = collector->latest();
        return frame && near(pixel(*frame, cx, cy), kMagentaYuv);
    })) << "our overlay never showed when our windows were included";
    saveFrame(*frame, "screen-controller-overlay-included");

    ASSERT_TRUE(finish(controller->stopCapturingScreen()));
    EXPECT_FALSE(engine->isCapturing());
    // An ordinary stop must not be reported through the termination callback, which is meant for
    // streams that end otherwise.
    EXPECT_TRUE(terminations.empty());
    OwnWindowRegistry::shared().removeFrame("selectionOverlay");
}

TEST(ScreenControllerCaptureTest, OverlayPresenceLooksAtOurOwnVisibleWindowsOnly) {
    QtCaptureWindowLayer layer;
    // Another program's windows with our titles do not count.
    OtherApplicationWindow impostor(privateX().display(), Rect(50, 50, 100, 100), 0x0000FF,
                                    kAnnotationOverlayTitle);
    QWidget teleprompter;
    teleprompter.setWindowTitle(kTeleprompterTitle);
    teleprompter.setGeometry(400, 300, 200, 120);
    teleprompter.winId(); // has a platform window, not shown
    EXPECT_FALSE(hasVisibleTeleprompterWindow(layer.ownWindows())) << "made but never shown";

    teleprompter.show();
    ASSERT_TRUE(runUntil([&] { return teleprompter.windowHandle()->isExposed(); }));
    const std::vector<OwnWindowDescription> shown = layer.ownWindows();
    EXPECT_TRUE(hasVisibleTeleprompterWindow(shown));
    // The foreign window carries exactly this title and is mapped, so a false here shows that
    // ownership is checked and not just the title.
    EXPECT_FALSE(hasVisibleAnnotationOverlayWindow(shown));
    auto own = std::find_if(shown.begin(), shown.end(),
                            [](const OwnWindowDescription& w) { return w.title == kTeleprompterTitle; });
    // Stops the test when the window is not listed, because the lines below dereference the
    // iterator.
    ASSERT_NE(own, shown.end());
    EXPECT_EQ(own->windowNumber, static_cast<std::int64_t>(ownWindowId(&teleprompter)));
    EXPECT_EQ(own->className, "QWidget");

    teleprompter.hide();
    // The widget still has its platform window after hide(), so visibility decides, not existence.
    EXPECT_FALSE(hasVisibleTeleprompterWindow(layer.ownWindows()));
    const std::vector<ScreenDescription> screens = layer.screens();
    ASSERT_EQ(screens.size(), 1u);
    EXPECT_EQ(screens[0].frame, Rect(0, 0, 1280, 800));
    // Looking up the bounds by the display's id must give the same rectangle as the screen list.
    EXPECT_EQ(layer.displayBounds(*screens[0].displayID), screens[0].frame);
}

} // namespace
} // namespace qv
