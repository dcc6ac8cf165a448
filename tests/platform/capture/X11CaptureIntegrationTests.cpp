/*
 * Runs the X11 screen capture against a private virtual X server and checks what it lists,
 * delivers and reports. Each test draws solid-colour windows over one connection, starts a stream
 * through the fixture, and blocks on a collector until a frame, a sound buffer or a stop report
 * satisfies a condition. Colours are then compared in NV12 at known pixels, or read back from the
 * root window by another client. Window and monitor changes are asynchronous, so tests wait for
 * the enumeration to show them before they build a filter from the result. Callback data is
 * guarded by two mutexes, one in the collector and one in the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <xcb/xcb.h>

#include "platform/async/SerialQueue.h"
#include "platform/base/Subprocess.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/capture/X11Connection.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/HostClock.h"
#include "support/ProcessHelpers.h"
#include "support/PulseSession.h"
#include "support/TempDir.h"
#include "support/XvfbSession.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Upper bound for a single wait. The waits return as soon as their condition holds, so only a
// failing test spends the whole time.
constexpr auto kPatience = 10s;
// Passed to the captures made here as the program's own identifier; the enumeration test expects
// it as the bundle identifier of windows that carry the test's process id.
constexpr const char* kOwnBundle = "build.tarsel.quorvia.test";

// BT.709 video-range values of the test colours.
struct Yuv {
    // Luma runs from 16 to 235 and chroma from 16 to 240, with 128 as neutral chroma.
    int y, cb, cr;
};
constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF;
// A lookup rather than a conversion, so the expected values do not depend on the arithmetic under
// test. Pure red, for example, has luma 16 + 219 × 0.2126 = 62.6, hence 63, and Cr 128 + 112 =
// 240. A colour other than the three named ones gives black, which is how yuvOf(0) is used; a new
// test colour needs a case of its own.
Yuv yuvOf(std::uint32_t rgb) {
    switch (rgb) {
    case kRed:
        return {63, 102, 240};
    case kGreen:
        return {173, 42, 26};
    case kBlue:
        return {32, 240, 118};
    default:
        return {16, 128, 128};
    }
}

/// Test windows of solid colours, made through a connection of their own.
class TestWindows {
public:
    explicit TestWindows(const std::string& display) : x_(display) {}

    // The window has a background pixel and no drawing code: the server itself fills exposed areas
    // with that pixel, so nobody has to answer Expose events. The pid and class can be set to
    // those of another process to make the window appear to belong to it.
    xcb_window_t create(int x, int y, int width, int height, std::uint32_t rgb, const std::string& title,
                        pid_t pid = getpid(), const std::string& wmClass = "qvtest") {
        const xcb_window_t w = xcb_generate_id(x_.get());
        // The values must follow the order of the mask bits, lowest first: background pixel, then
        // event mask.
        const std::uint32_t values[] = {rgb, XCB_EVENT_MASK_EXPOSURE};
        xcb_create_window(x_.get(), XCB_COPY_FROM_PARENT, w, x_.root(), static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          x_.screen().root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        describe(w, x, y, title, pid, wmClass);
        return w;
    }

    /// An opaque window of a 32-bit visual with alpha, as toolkits make for windows with rounded corners
    /// (the program's widget among them); 0 when the server offers no such visual.
    xcb_window_t createWithAlpha(int x, int y, int width, int height, std::uint32_t rgb,
                                 const std::string& title) {
        xcb_visualid_t visual = 0;
        // Stops at the first depth of 32 that has visuals and takes its first visual; `visual`
        // stays 0 if there is none.
        for (auto depth = xcb_screen_allowed_depths_iterator(&x_.screen()); depth.rem && !visual;
             xcb_depth_next(&depth)) {
            if (depth.data->depth == 32 && xcb_depth_visuals_length(depth.data) > 0) {
                visual = xcb_depth_visuals(depth.data)[0].visual_id;
            }
        }
        if (!visual) {
            return 0;
        }
        // A window whose depth or visual differs from its parent's needs its own colormap and an
        // explicit border pixel. With the inherited defaults the server would refuse it with a
        // Match error.
        const xcb_colormap_t colormap = xcb_generate_id(x_.get());
        xcb_create_colormap(x_.get(), XCB_COLORMAP_ALLOC_NONE, colormap, x_.root(), visual);
        const xcb_window_t w = xcb_generate_id(x_.get());
        // The top byte is alpha, so green becomes 0xFF00FF00, fully opaque. The order again
        // follows the mask bits: background, border, event mask, colormap.
        const std::uint32_t values[] = {0xFF000000 | rgb, 0, XCB_EVENT_MASK_EXPOSURE, colormap};
        xcb_create_window(x_.get(), 32, w, x_.root(), static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP,
                          values);
        describe(w, x, y, title, getpid(), "qvtest");
        return w;
    }

private:
    // Names, owns and places the window, and maps it.
    void describe(xcb_window_t w, int x, int y, const std::string& title, pid_t pid,
                  const std::string& wmClass) {
        setText(w, x_.atom("_NET_WM_NAME"), x_.atom("UTF8_STRING"), title);
        // WM_CLASS holds two null-terminated strings, instance and class. "Sleepy" becomes
        // "Sleepy\0Sleepy\0", 14 bytes, and setText sends the string's size, so the embedded nulls
        // are kept.
        const std::string classes = wmClass + '\0' + wmClass + '\0';
        setText(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, classes);
        // The property has format 32, so the value is passed as one 32-bit item whatever the width
        // of pid_t.
        const std::uint32_t pidValue = static_cast<std::uint32_t>(pid);
        xcb_change_property(x_.get(), XCB_PROP_MODE_REPLACE, w, x_.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                            1, &pidValue);
        // Program-specified position, so the window manager keeps it where asked.
        std::uint32_t hints[18] = {};
        hints[0] = 1 | 4; // USPosition | PPosition
        hints[1] = static_cast<std::uint32_t>(x);
        hints[2] = static_cast<std::uint32_t>(y);
        xcb_change_property(x_.get(), XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
        xcb_map_window(x_.get(), w);
        // XCB buffers requests until a flush or a wait for a reply. Nothing here waits for a
        // reply, so without the flush the window might not appear while a test waits for it.
        xcb_flush(x_.get());
    }

public:
    // Changing the background pixel alone leaves the visible contents as they are; clearing the
    // area is what fills the window with the new colour. Width and height 0 mean up to the
    // window's right and bottom edges. Later exposures are filled with the new colour too.
    void paint(xcb_window_t w, std::uint32_t rgb) {
        xcb_change_window_attributes(x_.get(), w, XCB_CW_BACK_PIXEL, &rgb);
        xcb_clear_area(x_.get(), 0, w, 0, 0, 0, 0);
        xcb_flush(x_.get());
    }
    // Only sends a request; the stacking changes later, so callers wait until the enumeration
    // shows it.
    void raise(xcb_window_t w) {
        // Through the window manager, as a pager would: _NET_ACTIVE_WINDOW raises and focuses.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w;
        event.type = x_.atom("_NET_ACTIVE_WINDOW");
        // Source indication 2 marks the request as coming from a pager, that is, from direct user
        // action, which window managers honour more readily than a request from an application.
        event.data.data32[0] = 2;
        // The message goes to the root window with the substructure masks, since the window
        // manager is the client that selected them there. Sent to the window itself it would not
        // reach the manager.
        xcb_send_event(x_.get(), 0, x_.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(x_.get());
    }
    // Like raise, a request to the window manager that takes effect later. Only the x and y flags
    // are set, so the size is left alone.
    void move(xcb_window_t w, int x, int y) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = w;
        event.type = x_.atom("_NET_MOVERESIZE_WINDOW");
        event.data.data32[0] = (1u << 8) | (1u << 9) | (2u << 12); // x, y, from a pager
        event.data.data32[1] = static_cast<std::uint32_t>(x);
        event.data.data32[2] = static_cast<std::uint32_t>(y);
        xcb_send_event(x_.get(), 0, x_.root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(x_.get());
    }
    void destroy(xcb_window_t w) {
        xcb_destroy_window(x_.get(), w);
        xcb_flush(x_.get());
    }
    X11Connection& connection() { return x_; }

private:
    void setText(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& text) {
        xcb_change_property(x_.get(), XCB_PROP_MODE_REPLACE, w, property, type, 8,
                            static_cast<std::uint32_t>(text.size()), text.data());
    }

    X11Connection x_;
};

/// Collects samples and stop reports; tests wait on them.
struct Collector : StreamOutput, StreamDelegate {
    // Guards the three containers below, which the capture's callbacks fill while the test thread
    // reads them. Each callback notifies `changed` after it adds something.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<SampleBuffer> frames;
    std::vector<SampleBuffer> sounds;
    std::vector<std::optional<Error>> stops;

    void stream(CaptureStream&, const SampleBuffer& sample, StreamOutputType type) override {
        std::lock_guard lock(mutex);
        if (type == StreamOutputType::audio) {
            sounds.push_back(sample);
        } else {
            // Frames keep arriving while a test is busy elsewhere, so only the newest eight are
            // held: the ninth pushes out the oldest. Sounds are all kept, because the sound test
            // checks their order from the first one on.
            frames.push_back(sample);
            if (frames.size() > 8) {
                frames.pop_front();
            }
        }
        changed.notify_all();
    }
    /// Waits until `count` sound buffers arrived and returns them.
    std::vector<SampleBuffer> waitForSound(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, kPatience, [&] { return sounds.size() >= count; });
        return sounds;
    }
    void streamDidStopWithError(CaptureStream&, const std::optional<Error>& error) override {
        std::lock_guard lock(mutex);
        stops.push_back(error);
        changed.notify_all();
    }
    /// The first sample (from now on) that satisfies `accept`; fails the test after kPatience.
    std::optional<SampleBuffer> waitFor(const std::function<bool(const SampleBuffer&)>& accept) {
        std::unique_lock lock(mutex);
        // Drops frames queued before the call, so that an older frame cannot satisfy a condition
        // meant for a change the test has just made.
        frames.clear();
        std::optional<SampleBuffer> found;
        changed.wait_for(lock, kPatience, [&] {
            // Looks at all waiting frames on each wake-up, since one notification may stand for
            // several. Rejected frames are discarded; those behind the accepted one stay queued
            // until the next call clears them.
            while (!frames.empty()) {
                SampleBuffer sample = frames.front();
                frames.pop_front();
                if (accept(sample)) {
                    found = sample;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Empty both when no stop came in time and when the stream stopped without an error, so a test
    // that asserts a value demands a stop with an error. Stops are not cleared, so one that
    // arrived before the call counts.
    std::optional<Error> waitForStop() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, kPatience, [&] { return !stops.empty(); });
        return stops.empty() ? std::nullopt : stops.front();
    }
};

// Reads one pixel of an NV12 image: plane 0 has a luma byte per pixel, plane 1 a Cb,Cr byte pair
// per 2×2 block. For x = 161, y = 121 the chroma lies in row 60 at byte 160. Rows are addressed by
// each plane's stride, which may exceed the width. The sample must carry an image, so callers
// check for a complete frame first, and the coordinates are not range-checked.
Yuv pixel(const SampleBuffer& sample, int x, int y) {
    const auto image = sample.imageBuffer();
    const std::uint8_t* chroma = image->baseAddress(1) + (y / 2) * image->bytesPerRow(1) + (x / 2) * 2;
    return {image->baseAddress(0)[y * image->bytesPerRow(0) + x], chroma[0], chroma[1]};
}

// Allows 3 steps per component for rounding in scaling and colour conversion. The test colours lie
// much further apart (red and blue differ by 31 in luma alone), so the tolerance cannot confuse
// them.
bool near(const Yuv& a, const Yuv& b) {
    return std::abs(a.y - b.y) <= 3 && std::abs(a.cb - b.cb) <= 3 && std::abs(a.cr - b.cr) <= 3;
}

bool isComplete(const SampleBuffer& s) {
    return frameStatus(s) == FrameStatus::complete;
}

/// The colour (0xRRGGBB) of one pixel of the screen as another client reads it: GetImage of the root.
std::uint32_t screenPixel(X11Connection& x, int px, int py) {
    xcb_generic_error_t* error = nullptr;
    // XCB replies and errors are allocated with malloc and belong to the caller, hence std::free
    // for both; freeing a null error does nothing.
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(x.get(),
                            xcb_get_image(x.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, x.root(),
                                          static_cast<std::int16_t>(px), static_cast<std::int16_t>(py), 1, 1,
                                          ~0u),
                            &error),
        &std::free);
    std::free(error);
    if (!image || xcb_get_image_data_length(image.get()) < 4) {
        // Cannot be mistaken for a colour, because successful reads are masked to 24 bits and are
        // at most 0xFFFFFF.
        return 0xFFFFFFFF;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_image_data(image.get()), 4);
    // Drops the top byte, which is padding or alpha, so that the result compares directly with the
    // 0xRRGGBB constants.
    return value & 0xFFFFFF;
}

class X11CaptureIntegrationTests : public ::testing::Test {
protected:
    // The capture and the test windows connect to the display of `xvfb_`, so the server has to be
    // declared, and thus constructed, before them.
    X11CaptureIntegrationTests() : capture_(xvfb_.display(), kOwnBundle), windows_(xvfb_.display()) {
        // The callback only counts and notifies; waiting tests run the enumeration again
        // themselves. Display changes are counted separately as well, because two kinds of notice
        // arrive here.
        subscription_ = capture_.shareableContent().subscribe([this](ShareableContentChange change) {
            std::lock_guard lock(mutex_);
            ++changes_;
            displayChanges_ += change == ShareableContentChange::displays;
            changed_.notify_all();
        });
    }

    /// Waits (on change notices) until the enumeration satisfies `ready`, and returns it.
    ShareableContent waitForContent(const std::function<bool(const ShareableContent&)>& ready) {
        // Set once for the whole loop, so a steady flow of irrelevant changes cannot extend the
        // wait beyond kPatience.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (true) {
            // The counter is read before the enumeration, not after it. If it is 4 here and a
            // change arrives while the desktop is being listed, it becomes 5 and the wait below
            // returns at once for another look. Read afterwards, that change would be taken as
            // seen and its wake-up lost.
            int seen = 0;
            {
                std::lock_guard lock(mutex_);
                seen = changes_;
            }
            ShareableContent content = capture_.shareableContent().enumerate(false, false);
            if (ready(content)) {
                return content;
            }
            std::unique_lock lock(mutex_);
            if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; })) {
                // Records a failure without leaving the test, and returns the last listing, so
                // callers must still cope with content that does not satisfy `ready`.
                ADD_FAILURE() << "the desktop never reached the expected state";
                return content;
            }
        }
    }

    // Waits until the window is listed as on screen and, if given, `ready` accepts it. The
    // returned Window carries the frame the capture reports, which tests use for coordinates in
    // preference to the position they asked for.
    Window waitForWindow(xcb_window_t id, const std::function<bool(const Window&)>& ready = nullptr) {
        const ShareableContent content = waitForContent([&](const ShareableContent& c) {
            return std::any_of(c.windows.begin(), c.windows.end(), [&](const Window& w) {
                return w.windowID == id && w.isOnScreen && (!ready || ready(w));
            });
        });
        for (const Window& w : content.windows) {
            if (w.windowID == id) {
                return w;
            }
        }
        // Reached only when the wait timed out and the window is not listed; the failure is
        // already recorded by then.
        return {};
    }

    // Makes a stream from the given capture, or from the fixture's own if null, and blocks until
    // the start completion has run. A start error is recorded as a failure, yet the stream is
    // still returned.
    std::shared_ptr<CaptureStream> startStream(ContentFilter filter, StreamConfiguration config,
                                               ScreenCapture* capture = nullptr) {
        auto stream =
            (capture ? *capture : capture_).makeStream(std::move(filter), std::move(config), collector_);
        // The outputs are attached before the start, so the collector is in place for the first
        // samples.
        stream->addStreamOutput(collector_, StreamOutputType::screen, queue_);
        stream->addStreamOutput(collector_, StreamOutputType::audio, queue_);
        std::promise<std::optional<Error>> started;
        stream->startCapture([&](std::optional<Error> error) { started.set_value(error); });
        const auto error = started.get_future().get();
        EXPECT_FALSE(error) << (error ? error->description() : "");
        return stream;
    }

    // With the default size of 0 a capture of the main display gives frames 1920 pixels wide, so
    // screen and frame coordinates coincide. The cursor is left out so that it cannot cover a
    // sampled pixel.
    static StreamConfiguration nv12(int width = 0, int height = 0) {
        StreamConfiguration config;
        config.width = width;
        config.height = height;
        config.pixelFormat = PixelFormat::nv12VideoRange;
        config.minimumFrameInterval = MediaTime::make(1, 30);
        config.showsCursor = false;
        return config;
    }

    // Throws if no display is listed, which ends the test there.
    Display display() { return capture_.shareableContent().enumerate(false, false).displays.at(0); }

    XvfbSession xvfb_;
    X11ScreenCapture capture_;
    TestWindows windows_;
    SerialQueue queue_{"qv.test.capture"};
    std::shared_ptr<Collector> collector_ = std::make_shared<Collector>();
    std::mutex mutex_;
    std::condition_variable changed_;
    int changes_ = 0;
    int displayChanges_ = 0;
    // Declared last and so destroyed first, before the mutex, condition variable and counters that
    // its callback uses.
    ShareableContentSubscription subscription_;
};

// Checks ids, stacking order, ownership and activation in the listing. The expected application
// name and identifier come from a desktop entry the test writes itself, so they do not depend on
// what the machine has installed.
TEST_F(X11CaptureIntegrationTests, EnumeratesDisplaysWindowsAndApplications) {
    TempDir data;
    {
        std::filesystem::create_directories(data / "applications");
        std::ofstream(data / "applications" / "org.example.Sleepy.desktop")
            << "[Desktop Entry]\nName=Sleepy Tool\nExec=sleep\nStartupWMClass=Sleepy\n";
    }
    ::setenv("XDG_DATA_DIRS", data.path().c_str(), 1);
    // A second capture is needed because the fixture's was constructed before the environment
    // variable was set.
    X11ScreenCapture capture(xvfb_.display(), kOwnBundle); // reads the folders when made
    // A live process with no window of its own. The second window carries its pid, so the two
    // windows belong to different applications.
    const auto sleeper = Subprocess::launch("/bin/sleep", {"60"});

    const xcb_window_t alpha = windows_.create(100, 100, 300, 200, kRed, "Alpha");
    const xcb_window_t beta = windows_.create(200, 150, 300, 200, kBlue, "Beta", sleeper->pid(), "Sleepy");
    waitForWindow(alpha);
    waitForWindow(beta);

    const ShareableContent first = capture.shareableContent().enumerate(true, true);
    const ShareableContent second = capture.shareableContent().enumerate(true, true);
    ASSERT_EQ(first.displays.size(), 1u);
    EXPECT_EQ(first.displays[0], second.displays[0]) << "display ids stay the same";
    EXPECT_EQ(first.displays[0].width, 1920);
    EXPECT_EQ(first.displays[0].frame, Rect(0, 0, 1920, 1080));

    auto find = [](const ShareableContent& c, xcb_window_t id) {
        return std::find_if(c.windows.begin(), c.windows.end(),
                            [id](const Window& w) { return w.windowID == id; });
    };
    const auto a = find(first, alpha);
    const auto b = find(first, beta);
    // The iterators are dereferenced below, so a missing window has to end the test here.
    ASSERT_NE(a, first.windows.end());
    ASSERT_NE(b, first.windows.end());
    EXPECT_LT(b - first.windows.begin(), a - first.windows.begin()) << "the later window is in front";
    EXPECT_EQ(a->title, "Alpha");
    EXPECT_EQ(a->frame.size, (Size{300, 200}));
    EXPECT_EQ(a->windowLayer, kNormalWindowLayer);
    ASSERT_TRUE(a->owningApplication && b->owningApplication);
    EXPECT_EQ(a->owningApplication->bundleIdentifier, kOwnBundle);
    EXPECT_EQ(a->owningApplication->processID, getpid());
    EXPECT_EQ(b->owningApplication->bundleIdentifier, "org.example.Sleepy");
    EXPECT_EQ(b->owningApplication->applicationName, "Sleepy Tool");
    EXPECT_EQ(b->owningApplication->processID, sleeper->pid());
    // Beta is in front and belongs to the sleeping process, so that application comes before the
    // test's own.
    EXPECT_EQ(first.applications.front().processID, sleeper->pid())
        << "applications in order of their windows";

    windows_.raise(alpha);
    // Stacking and focus change separately, so the wait asks for both in one listing before the
    // flags are checked.
    const ShareableContent raised = waitForContent([&](const ShareableContent& c) {
        return !c.windows.empty() && c.windows.front().windowID == alpha && c.windows.front().isActive;
    });
    EXPECT_TRUE(find(raised, alpha)->isActive);
    EXPECT_FALSE(find(raised, beta)->isActive);
    ::unsetenv("XDG_DATA_DIRS");
}

// The pid of the launched process is the expected owner, which gives a reference that does not
// rely on the window's own properties.
TEST_F(X11CaptureIntegrationTests, PlainXProgramsOwnTheirWindowsWhetherOrNotTheyNameTheirProcess) {
    // xmessage sets no _NET_WM_PID; xterm does. Either window belongs to the process that made it.
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"/usr/bin/xmessage", {"-display", xvfb_.display(), "-geometry", "+300+300", "Plain window"}},
        {"/usr/bin/xterm", {"-display", xvfb_.display(), "-geometry", "40x10+600+300"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        if (!std::filesystem::exists(c.program)) {
            // A missing program fails the test but lets the loop go on, so the other one is still
            // checked.
            ADD_FAILURE() << c.program << " is missing: run scripts/setup";
            continue;
        }
        const auto client = Subprocess::launch(c.program, c.arguments);
        const ShareableContent content = waitForContent([&](const ShareableContent& found) {
            return std::any_of(found.windows.begin(), found.windows.end(), [&](const Window& w) {
                return w.isOnScreen && w.owningApplication && w.owningApplication->processID == client->pid();
            });
        });
        const auto window =
            std::find_if(content.windows.begin(), content.windows.end(), [&](const Window& w) {
                return w.owningApplication && w.owningApplication->processID == client->pid();
            });
        // The wait above may have timed out without a match, so the iterator is checked before
        // use.
        ASSERT_NE(window, content.windows.end());
        // The pick lists only windows whose application has a name.
        EXPECT_FALSE(window->owningApplication->applicationName.empty());
        EXPECT_TRUE(window->title && !window->title->empty());
        EXPECT_EQ(window->windowLayer, kNormalWindowLayer);
    }
}

TEST_F(X11CaptureIntegrationTests, ADisplayCaptureShowsWindowColoursAndReportsIdleFrames) {
    const xcb_window_t red = windows_.create(200, 200, 400, 300, kRed, "Red");
    const Window w = waitForWindow(red);
    auto stream = startStream(ContentFilter::displayExcludingWindows(display(), {}), nv12());
    // The centre comes from the reported frame, so it stays inside the window if the manager moved
    // it a little. Placed as asked, it is (400, 350).
    const int cx = static_cast<int>(w.frame.origin.x + w.frame.size.width / 2);
    const int cy = static_cast<int>(w.frame.origin.y + w.frame.size.height / 2);

    const auto frame = collector_->waitFor(isComplete);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->imageBuffer()->width(), 1920);
    EXPECT_EQ(frame->imageBuffer()->pixelFormat(), PixelFormat::nv12VideoRange);
    EXPECT_TRUE(near(pixel(*frame, cx, cy), yuvOf(kRed)));

    // Nothing changes: idle frames without an image, on the host clock after the complete one.
    const auto idle =
        collector_->waitFor([](const SampleBuffer& s) { return frameStatus(s) == FrameStatus::idle; });
    ASSERT_TRUE(idle);
    EXPECT_FALSE(idle->imageBuffer());
    EXPECT_GT(idle->presentationTimeStamp(), frame->presentationTimeStamp());

    // Painting after an idle frame has been seen shows that the stream wakes from idleness and
    // does not merely deliver its first image.
    windows_.paint(red, kGreen);
    const auto repainted = collector_->waitFor(
        [&](const SampleBuffer& s) { return isComplete(s) && near(pixel(s, cx, cy), yuvOf(kGreen)); });
    EXPECT_TRUE(repainted) << "a change makes a complete frame";
}

// Red lies wholly inside blue, so leaving red out must uncover blue, neither the desktop nor a
// hole.
TEST_F(X11CaptureIntegrationTests, AnExcludedWindowIsLeftOutAndWhatItCoversShows) {
    const xcb_window_t blue = windows_.create(100, 100, 600, 400, kBlue, "Blue");
    // Blue has to be on screen before red is created; otherwise the stacking of the two would not
    // be certain.
    waitForWindow(blue);
    const xcb_window_t red = windows_.create(300, 200, 200, 150, kRed, "Red");
    const Window r = waitForWindow(red);
    const ShareableContent content = capture_.shareableContent().enumerate(false, false);
    auto stream = startStream(ContentFilter::displayExcludingWindows(display(), {r}), nv12(960, 540));

    const auto frame = collector_->waitFor(isComplete);
    ASSERT_TRUE(frame);
    // Output is half size: the red window's centre, now showing the blue window beneath it.
    const int cx = static_cast<int>((r.frame.origin.x + r.frame.size.width / 2) / 2);
    const int cy = static_cast<int>((r.frame.origin.y + r.frame.size.height / 2) / 2);
    EXPECT_TRUE(near(pixel(*frame, cx, cy), yuvOf(kBlue)));
    int redPixels = 0;
    // A step of 2 visits each chroma pair once. Red would cover about 100×75 output pixels, so it
    // could not slip between the samples.
    for (int y = 0; y < 540; y += 2) {
        for (int x = 0; x < 960; x += 2) {
            redPixels += near(pixel(*frame, x, y), yuvOf(kRed));
        }
    }
    EXPECT_EQ(redPixels, 0) << "the excluded window's colour is nowhere in the frame";

    // Only the named windows, over black.
    stream->updateContentFilter(ContentFilter::display(display(), std::vector<Window>{r}), [](auto) {});
    // Frames made with the old filter may still arrive, so the wait looks for red at the centre
    // and does not take the first complete frame.
    const auto only = collector_->waitFor(
        [&](const SampleBuffer& s) { return isComplete(s) && near(pixel(s, cx, cy), yuvOf(kRed)); });
    ASSERT_TRUE(only);
    // Output pixel (60, 60) is (120, 120) on screen, a place the blue window covers but red does
    // not.
    EXPECT_TRUE(near(pixel(*only, 60, 60), yuvOf(0))) << "the blue window is not named: black";
}

TEST_F(X11CaptureIntegrationTests, TheScreenKeepsShowingWindowsToEveryoneWhileACaptureComposesIt) {
    // Leaving a window out makes the capture compose the display from each window's own contents. The
    // windows must stay on the screen meanwhile: for the person in front of it, and for any other client
    // reading the root window (another screenshot tool, say). Plain windows and windows with alpha alike.
    const xcb_window_t red = windows_.create(100, 100, 400, 300, kRed, "Red");
    const xcb_window_t green = windows_.createWithAlpha(100, 600, 300, 200, kGreen, "Green");
    ASSERT_NE(green, 0u) << "no 32-bit visual";
    const xcb_window_t blue = windows_.create(700, 100, 200, 200, kBlue, "Blue");
    const Window b = waitForWindow(blue);
    struct Seen {
        const char* name;
        Window window;
        std::uint32_t colour;
    };
    const std::vector<Seen> shown{{"the plain window", waitForWindow(red), kRed},
                                  {"the window with alpha", waitForWindow(green), kGreen}};
    auto centre = [](const Window& w) {
        return std::pair{static_cast<int>(w.frame.origin.x + w.frame.size.width / 2),
                         static_cast<int>(w.frame.origin.y + w.frame.size.height / 2)};
    };
    // A connection of its own, so that the reads come from a client other than the one that owns
    // the windows.
    X11Connection reader(xvfb_.display());
    for (const Seen& seen : shown) {
        const auto [cx, cy] = centre(seen.window);
        // Establishes that both windows are visible beforehand; without this, a loss found later
        // could not be put down to the capture.
        ASSERT_EQ(screenPixel(reader, cx, cy), seen.colour) << seen.name << " before the capture";
    }

    // Excluding a window is what brings about the composing described above; the excluded blue one
    // is checked on the screen separately.
    auto stream = startStream(ContentFilter::displayExcludingWindows(display(), {b}), nv12());
    const auto frame = collector_->waitFor(isComplete);
    ASSERT_TRUE(frame);
    for (const Seen& seen : shown) {
        const auto [cx, cy] = centre(seen.window);
        EXPECT_TRUE(near(pixel(*frame, cx, cy), yuvOf(seen.colour))) << seen.name << " in the take";
        EXPECT_EQ(screenPixel(reader, cx, cy), seen.colour)
            << "the screen lost " << seen.name << " during the capture";
    }
    const auto [bx, by] = centre(b);
    EXPECT_EQ(screenPixel(reader, bx, by), kBlue) << "a window left out of the take is still on the screen";

    // What a window draws during the capture reaches the screen and the frames alike.
    const auto [cx, cy] = centre(shown[0].window);
    windows_.paint(red, kBlue);
    const auto repainted = collector_->waitFor(
        [&](const SampleBuffer& s) { return isComplete(s) && near(pixel(s, cx, cy), yuvOf(kBlue)); });
    EXPECT_TRUE(repainted);
    // Read only after a frame has shown the new colour, so the server has already carried out the
    // drawing request.
    EXPECT_EQ(screenPixel(reader, cx, cy), kBlue) << "the screen does not show the window's drawing";
}

// The output has the window's own size, so (160, 120) remains its centre wherever the window goes.
TEST_F(X11CaptureIntegrationTests, AWindowCaptureShowsTheWindowWhenCoveredFollowsItAndStopsWhenItCloses) {
    const xcb_window_t green = windows_.create(100, 100, 320, 240, kGreen, "Green");
    const Window g = waitForWindow(green);
    auto stream = startStream(ContentFilter::desktopIndependentWindow(g), nv12(320, 240));
    const auto first = collector_->waitFor(isComplete);
    ASSERT_TRUE(first);
    EXPECT_TRUE(near(pixel(*first, 160, 120), yuvOf(kGreen)));

    const xcb_window_t cover = windows_.create(50, 50, 600, 500, kRed, "Cover");
    waitForWindow(cover);
    // The cover is red and spans the whole window, so a blue pixel can only come from the hidden
    // window's contents, not from the screen.
    windows_.paint(green, kBlue); // a change under the cover
    const auto covered = collector_->waitFor(
        [](const SampleBuffer& s) { return isComplete(s) && near(pixel(s, 160, 120), yuvOf(kBlue)); });
    EXPECT_TRUE(covered) << "the covered window is read from its own contents";

    windows_.move(green, 900, 500);
    // Accepts anything from 800 on, although 900 was asked for, to leave the window manager room
    // for decorations.
    waitForWindow(green, [](const Window& w) { return w.frame.origin.x >= 800; });
    // The colour changes after the move, so a frame from the old position, still blue, cannot pass
    // for one made after it.
    windows_.paint(green, kGreen);
    const auto moved = collector_->waitFor(
        [](const SampleBuffer& s) { return isComplete(s) && near(pixel(s, 160, 120), yuvOf(kGreen)); });
    EXPECT_TRUE(moved) << "the capture follows the window";

    windows_.destroy(green);
    const auto stop = collector_->waitForStop();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->domain(), kCaptureStreamErrorDomain);
    EXPECT_EQ(stop->code(), static_cast<std::int64_t>(CaptureStreamErrorCode::noCaptureSource));
}

TEST_F(X11CaptureIntegrationTests, OneImageOfAWindowOrAnErrorForOneThatIsGone) {
    const xcb_window_t green = windows_.create(300, 300, 200, 100, kGreen, "Still");
    const Window g = waitForWindow(green);
    // Turns the asynchronous call into a blocking one: the completion hands image and error
    // together to the promise, and the test can look at both.
    auto capture = [&](ContentFilter filter) {
        std::promise<std::pair<std::optional<SampleBuffer>, std::optional<Error>>> done;
        capture_.captureImage(std::move(filter), nv12(200, 100), [&](auto image, auto error) {
            done.set_value({std::move(image), std::move(error)});
        });
        return done.get_future().get();
    };
    const auto [image, error] = capture(ContentFilter::desktopIndependentWindow(g));
    ASSERT_TRUE(image) << (error ? error->description() : "");
    EXPECT_TRUE(near(pixel(*image, 100, 50), yuvOf(kGreen)));

    // A copy with only the id replaced, so the error can be put down to the missing window and not
    // to an otherwise empty description.
    Window gone = g;
    gone.windowID = 0x7FFFFFF; // never made
    const auto [none, failure] = capture(ContentFilter::desktopIndependentWindow(gone));
    EXPECT_FALSE(none);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->code(), static_cast<std::int64_t>(CaptureStreamErrorCode::noCaptureSource));
}

TEST_F(X11CaptureIntegrationTests, AddedAndRemovedMonitorsAreAnnouncedAndAStreamOfAGoneOneStops) {
    // A monitor of RandR 1.5 set by another client, as a display arrangement tool would; openbox keeps the
    // server from resetting (and so dropping it) when that client leaves.
    ASSERT_EQ(xvfb_.run({"xrandr", "--setmonitor", "QV-SECOND", "960/300x540/170+960+0", "none"}), 0);
    const ShareableContent added =
        waitForContent([](const ShareableContent& c) { return c.displays.size() >= 2; });
    // Found by its x origin, so the test does not depend on the order in which displays are
    // listed.
    const auto second = std::find_if(added.displays.begin(), added.displays.end(),
                                     [&](const Display& d) { return d.frame.origin.x == 960; });
    ASSERT_NE(second, added.displays.end());
    EXPECT_EQ(second->frame, Rect(960, 0, 960, 540));
    const ShareableContent again = capture_.shareableContent().enumerate(false, false);
    EXPECT_NE(std::find(again.displays.begin(), again.displays.end(), *second), again.displays.end())
        << "the added monitor keeps its id";
    {
        std::unique_lock lock(mutex_);
        // The listing can show the monitor before the notice arrives, so the notice gets a wait of
        // its own. The predicate also holds if it has already come.
        EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return displayChanges_ > 0; }))
            << "the new monitor is announced";
    }

    auto stream = startStream(ContentFilter::displayExcludingWindows(*second, {}), nv12());
    ASSERT_TRUE(collector_->waitFor(isComplete));
    int announced = 0;
    {
        std::lock_guard lock(mutex_);
        // Taken just before the removal, so notices counted up to here cannot pass for the
        // removal's: if it is 1, the last check needs at least 2.
        announced = displayChanges_;
    }
    ASSERT_EQ(xvfb_.run({"xrandr", "--delmonitor", "QV-SECOND"}), 0);
    const auto stop = collector_->waitForStop();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->code(), static_cast<std::int64_t>(CaptureStreamErrorCode::noCaptureSource));
    const ShareableContent removed =
        waitForContent([](const ShareableContent& c) { return c.displays.size() == 1; });
    EXPECT_EQ(removed.displays.at(0).frame, Rect(0, 0, 1920, 1080));
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return displayChanges_ > announced; }))
        << "the removal is announced";
}

TEST_F(X11CaptureIntegrationTests, AStreamWhoseXServerDiesStopsWithNoCaptureSource) {
    auto stream = startStream(ContentFilter::displayExcludingWindows(display(), {}), nv12());
    ASSERT_TRUE(collector_->waitFor(isComplete));
    // A complete frame came first, so this ends a stream that was running and not one still
    // starting.
    xvfb_.kill();
    const auto stop = collector_->waitForStop();
    ASSERT_TRUE(stop) << "the stream went on as if the display were there";
    EXPECT_EQ(stop->code(), static_cast<std::int64_t>(CaptureStreamErrorCode::noCaptureSource));
}

TEST_F(X11CaptureIntegrationTests, SystemSoundComesWithTheFramesWhenAsked) {
    PulseSession pulse;
    // A separate capture whose sound source is the test's own sound server; startStream gets its
    // address, so the stream comes from it and not from the fixture's capture.
    X11ScreenCapture capture(xvfb_.display(), kOwnBundle, pulseSystemSound(pulse.server()));
    const auto tone = pulse.playTone("qv_sink", 440, 60);
    StreamConfiguration config = nv12(320, 180);
    config.capturesAudio = true;
    auto stream = startStream(ContentFilter::displayExcludingWindows(display(), {}), config, &capture);
    ASSERT_TRUE(collector_->waitFor(isComplete)) << "frames flow beside the sound";

    // Wait for the tone itself: the first buffers may be the silence before the player started.
    const auto heard = [](const SampleBuffer& s) {
        const auto bytes = s.dataBuffer();
        float peak = 0;
        // The bound leaves out an incomplete value at the end: with 10 bytes, offsets 0 and 4 are
        // read and 8 is not. memcpy is used because the byte buffer need not be aligned for float.
        for (std::size_t i = 0; i + sizeof(float) <= bytes.size(); i += sizeof(float)) {
            float v = 0;
            std::memcpy(&v, bytes.data() + i, sizeof v);
            peak = std::max(peak, std::abs(v));
        }
        return peak > 0.1f;
    };
    std::vector<SampleBuffer> sounds;
    // Asks for ten more buffers each round. The loop ends when the tone is found, when a wait
    // times out with fewer buffers than wanted, or at the limit; the assertion afterwards tells
    // success from the other two.
    for (std::size_t wanted = 10; wanted < 2000; wanted += 10) {
        sounds = collector_->waitForSound(wanted);
        if (sounds.size() < wanted || std::any_of(sounds.begin(), sounds.end(), heard)) {
            break;
        }
    }
    ASSERT_TRUE(std::any_of(sounds.begin(), sounds.end(), heard)) << "the tone is heard";
    const auto* format = sounds.back().formatDescription()->audioStreamBasicDescription();
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format->sampleRate, 48000);
    EXPECT_EQ(format->channelsPerFrame, 2u);
    EXPECT_TRUE(format->isFloat());
    for (std::size_t i = 1; i < sounds.size(); ++i) {
        // Strictly increasing, so two buffers with the same time stamp fail as well.
        EXPECT_GT(sounds[i].presentationTimeStamp(), sounds[i - 1].presentationTimeStamp()) << i;
    }
    EXPECT_NEAR(sounds.back().presentationTimeStamp().seconds(), HostClock::now().seconds(), 2.0)
        << "stamped on the host clock";
}

// The last holder may let go of a stream inside its start completion, on the stream's own thread: the
// thread winds down on its own without touching the released stream, and reports nothing.
TEST_F(X11CaptureIntegrationTests, AStreamReleasedInsideItsStartCompletionWindsDownOnItsOwn) {
    std::thread([] {}).join(); // ThreadSanitizer starts a helper thread with the first one: not the stream's
    // Enumerated before the thread list is taken, so that threads present after this call are not
    // counted as the stream's.
    const Display shown = display();
    const auto before = test::threadIds();
    // A shared pointer to the shared pointer: the completion and the test share the outer one, and
    // resetting the inner one through either drops the only strong reference the test holds to the
    // stream.
    auto holder = std::make_shared<std::shared_ptr<CaptureStream>>(
        capture_.makeStream(ContentFilter::displayExcludingWindows(shown, {}), nv12(), collector_));
    (*holder)->addStreamOutput(collector_, StreamOutputType::screen, queue_);
    const std::weak_ptr<CaptureStream> weak = *holder;
    std::promise<std::optional<Error>> started;
    (*holder)->startCapture([holder, &started](std::optional<Error> error) {
        // Must come before set_value, which wakes the test thread: the checks below expect the
        // stream to be gone by then.
        holder->reset(); // the last reference
        started.set_value(error);
    });
    const auto error = started.get_future().get();
    // The streamed message is evaluated only if the expectation fails, and in that case the
    // optional does hold an error.
    EXPECT_FALSE(error) << error->description();
    EXPECT_TRUE(weak.expired());
    EXPECT_THAT(test::newThreads(before), testing::IsEmpty()) << "the stream's thread has ended";
    // An empty block run through the serial queue lets deliveries queued before it finish, so the
    // check below does not run ahead of them.
    queue_.sync([] {});
    std::lock_guard lock(collector_->mutex);
    EXPECT_TRUE(collector_->stops.empty());
}

TEST_F(X11CaptureIntegrationTests, ScreenPermissionFollowsWhetherTheDisplayAnswers) {
    EXPECT_TRUE(capture_.preflightAccess());
    EXPECT_TRUE(capture_.requestAccess());
    X11ScreenCapture nowhere(":987654", kOwnBundle);
    EXPECT_FALSE(nowhere.preflightAccess());
    // The display is described by hand because this capture has no server to enumerate one from.
    // startStream is not used, since it treats a start error as a failure and here the error is
    // the expected result.
    auto stream =
        nowhere.makeStream(ContentFilter::displayExcludingWindows(Display{1, 10, 10, Rect(0, 0, 10, 10)}, {}),
                           nv12(), collector_);
    std::promise<std::optional<Error>> started;
    stream->startCapture([&](std::optional<Error> error) { started.set_value(error); });
    const auto error = started.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), static_cast<std::int64_t>(CaptureStreamErrorCode::userDeclined));
}

// The X client library looks its authority file up in one static buffer while it connects: the program opens
// connections on several threads (the content listing on the I/O pool, the preflight check, the input
// listeners), and ThreadSanitizer's build sees them writing that buffer together unless they take turns.
TEST_F(X11CaptureIntegrationTests, ConnectionsOpenedOnSeveralThreadsAtOnceAllAnswer) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    std::atomic<int> answered{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            // Holds each thread until all eight have arrived, so the first connections are opened
            // together and not one after another as the threads start.
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                try {
                    X11Connection connection(xvfb_.display());
                    answered += connection.isAlive() ? 1 : 0;
                } catch (const std::exception&) {
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 8 threads × 4 rounds, so all 32 connections must have opened and answered.
    EXPECT_EQ(answered.load(), kThreads * kRounds);
}

} // namespace
} // namespace qv
