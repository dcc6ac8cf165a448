// The picker with its overlays on a real X server with a window manager: windows of other clients are hovered
// and picked with XTest input, the click never reaches the window below, Esc cancels, and the pointer is free
// again after every way out of a pick.

#include "widget/selection/SelectionOverlays.h"
#include "widget/targets/WindowPickerViews.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "coreui/Palette.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/Error.h"
#include "platform/base/Subprocess.h"
#include "platform/capture/X11Connection.h"
#include "platform/capture/X11ShareableContent.h"
#include "platform/desktop/PointerGrab.h"
#include "platform/ui/AlertPresenter.h"
#include "platform/ui/ApplicationIcons.h"
#include "support/LogCapture.h"
#include "support/ProcessHelpers.h"
#include "support/TempDir.h"
#include "support/XServerQueries.h"
#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"
#include "support/ui/ReferenceImage.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOwnBundleIdentifier = "build.tarsel.quorvia";

// A top-level window of its own X client, claimed by another process (`owner`), that reports the clicks it
// receives.
class ClientWindow {
public:
    // Sets every property before mapping the window, because a window manager reads them when the
    // window asks to be mapped. Set later, the position could be ignored.
    ClientWindow(const std::string& display, Rect frame, const std::string& title,
                 const std::string& className, pid_t owner)
        : x11_(display) {
        xcb_connection_t* c = x11_.get();
        id_ = xcb_generate_id(c);
        // The values must follow the order of the mask bits: background pixel first, event mask
        // second. The white background is read back from the screen by the highlight check, and
        // the button mask lets nextButtonPress see clicks.
        const std::uint32_t values[] = {x11_.screen().white_pixel, XCB_EVENT_MASK_BUTTON_PRESS};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id_, x11_.root(), std::int16_t(frame.origin.x),
                          std::int16_t(frame.origin.y), std::uint16_t(frame.size.width),
                          std::uint16_t(frame.size.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          x11_.screen().root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
        setText(XCB_ATOM_WM_NAME, XCB_ATOM_STRING, title);
        // The title is given twice, as the old STRING property and as the UTF-8 one that desktops
        // prefer.
        setText(x11_.atom("_NET_WM_NAME"), x11_.atom("UTF8_STRING"), title);
        // WM_CLASS is two strings, instance and class, each ended by a zero byte. For "Editor"
        // that makes 14 bytes; setText passes the size along, so the zeros inside are kept.
        const std::string wmClass = className + '\0' + className + '\0';
        setText(XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, wmClass);
        // The window belongs to this process's connection but names `owner`, so it is listed as
        // another program's window.
        const std::uint32_t pid = std::uint32_t(owner);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id_, x11_.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                            &pid);
        // Placed where asked (a user-given position), not where the window manager would put it.
        std::uint32_t hints[18] = {};
        // The first word says which fields are filled in. Position and size follow it, and the
        // other words of the 18-word property stay zero.
        hints[0] = 1 | 2; // USPosition | USSize
        hints[1] = std::uint32_t(frame.origin.x);
        hints[2] = std::uint32_t(frame.origin.y);
        hints[3] = std::uint32_t(frame.size.width);
        hints[4] = std::uint32_t(frame.size.height);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id_, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS,
                            32, 18, hints);
        xcb_map_window(c, id_);
        // Requests wait in xcb's buffer; without the flush the window might not appear until a
        // later call sends them.
        xcb_flush(c);
    }

    std::uint32_t id() const { return id_; }

    // Where the window manager put the client area.
    Rect frame() {
        xcb_connection_t* c = x11_.get();
        XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, xcb_get_geometry(c, id_), nullptr));
        // A window manager may put the window inside a frame of its own, and the position in the
        // geometry is then relative to that frame. Translating the client's corner (0, 0) to the
        // root gives its place on screen.
        XcbReply<xcb_translate_coordinates_reply_t> position(xcb_translate_coordinates_reply(
            c, xcb_translate_coordinates(c, id_, x11_.root(), 0, 0), nullptr));
        // A failed reply gives an empty rectangle, so a caller that polls for a frame simply sees
        // no match yet.
        if (!geometry || !position) {
            return Rect();
        }
        return Rect(position->dst_x, position->dst_y, geometry->width, geometry->height);
    }

    // The root position of the next click this client receives, or none within `timeout`.
    std::optional<Point> nextButtonPress(std::chrono::milliseconds timeout) {
        xcb_connection_t* c = x11_.get();
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeout.count()) {
            // Queued events are taken before waiting on the socket: xcb may already have read them
            // while frame() waited for its replies, and poll would not report those.
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                // The top bit marks events sent by another client and is masked off before the
                // type is compared. Events of other types are read and dropped.
                const bool press = (event->response_type & 0x7f) == XCB_BUTTON_PRESS;
                Point at;
                if (press) {
                    auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
                    at = {double(button->root_x), double(button->root_y)};
                }
                // The caller owns the event and must free it, which is why the position was copied
                // out first.
                std::free(event);
                if (press) {
                    return at;
                }
            }
            pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
            // Waits at most 50 ms at a time so the timeout is looked at regularly; it can be
            // overrun by about that much.
            poll(&fd, 1, 50);
        }
        return std::nullopt;
    }

private:
    void setText(xcb_atom_t property, xcb_atom_t type, const std::string& text) {
        xcb_change_property(x11_.get(), XCB_PROP_MODE_REPLACE, id_, property, type, 8,
                            std::uint32_t(text.size()), text.data());
    }

    X11Connection x11_;
    std::uint32_t id_ = 0;
};

class WindowPickerOnX : public ::testing::Test {
protected:
    // Member initialisers run before this body, so the server, executor and inventory are ready
    // when the picker is put together.
    WindowPickerOnX() {
        WindowPickerServices services = x11PickerPlatform(server_->display(), *executor_);
        services.views = makeSelectionOverlays();
        services.inventory = inventory_;
        // With no seconds to count, a pick completes straight after its click.
        services.countInSeconds = [] {
            return 0;
        };
        controller_ = WindowController::create(std::move(services));
    }

    // Returns once the picker is up or the pick has already ended, so tests that depend on a
    // running pick check isPicking themselves. EXPECT is used because ASSERT cannot leave a
    // function that returns a value.
    TaskHandle<CaptureSpec> startPick(CaptureKind kind) {
        auto pick = spawn(*executor_, controller_->selectTarget(kind, false, false));
        EXPECT_TRUE(runUntil([&] { return controller_->isPicking() || pick.isDone(); }));
        return pick;
    }
    // A failed ASSERT leaves this helper but not the test that called it, so the test runs on with
    // the failure recorded.
    void xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        ASSERT_EQ(server_->run(arguments), 0);
    }
    bool pointerIsFree() { return qv::pointerIsFree(server_->display()); }
    // Fractions are cut, as xdotool gets whole pixels.
    void moveTo(Point p) { xdotool({"mousemove", std::to_string(int(p.x)), std::to_string(int(p.y))}); }
    // Waits until the cursor on screen is `name`; the last one seen otherwise.
    std::string waitForCursor(const std::string& name) {
        std::string shown;
        // The result of the wait is dropped on purpose: the caller compares the returned name, so
        // a failure prints the cursor that was really shown.
        runUntil([&] {
            shown = shownCursorName(server_->display());
            return shown == name;
        });
        return shown;
    }
    // The X window of our shown panel with `identifier`, 0 when none shows.
    static std::uint32_t shownPanel(const char* identifier) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // Top-level widgets are listed even while hidden, so visibility is checked as well as
            // the name.
            if (widget->isVisible() && widget->objectName() == QLatin1String(identifier)) {
                return std::uint32_t(widget->winId());
            }
        }
        return 0;
    }
    // An idle process whose id can be claimed by a ClientWindow; one per window gives the windows
    // different owners.
    std::unique_ptr<Subprocess> process() { return Subprocess::launch("/usr/bin/sleep", {"300"}); }

    const XvfbSession* server_ = &privateX();
    Executor* executor_ = &MainExecutor::get();

    // Declared before controller_ and therefore destroyed after it, so messages logged while the
    // picker is torn down are still captured.
    LogCapture logs_;
    // The order of these members matters: the cache is built on the provider, the inventory on the
    // cache and the picker on the inventory. Destruction runs the other way, so the picker lets go
    // first.
    X11ShareableContent provider_{server_->display(), kOwnBundleIdentifier};
    std::shared_ptr<ShareableContentCache> cache_ =
        makeShareableContentCache(provider_, ThreadPool::shared(), ThreadPool::shared(), Clock::system());
    std::shared_ptr<const CaptureInventory> inventory_ =
        std::make_shared<CaptureInventory>(cache_, kOwnBundleIdentifier, ThreadPool::shared());
    std::shared_ptr<WindowController> controller_;
};

TEST_F(WindowPickerOnX, AClickPicksTheFrontWindowUnderThePointerAndNeverReachesIt) {
    auto editorProcess = process();
    auto terminalProcess = process();
    ClientWindow editor(server_->display(), Rect(60, 80, 500, 400), "notes.txt", "Editor",
                        editorProcess->pid());
    ClientWindow terminal(server_->display(), Rect(400, 240, 500, 400), "shell", "Terminal",
                          terminalProcess->pid());

    // Both are listed with their titles and owners, where the window manager placed them.
    CaptureEnvironment environment;
    // Compares the listed frame with what the X server reports, not with the frame asked for, so
    // the window manager may shift a window without failing the test.
    auto placed = [&](ClientWindow& client) {
        return std::any_of(environment.windows.begin(), environment.windows.end(), [&](const Window& w) {
            return w.windowID == client.id() && w.frame == client.frame();
        });
    };
    ASSERT_TRUE(runUntil([&] {
        // The query runs on the pool, so blocking here for its result does not hold up the
        // executor it needs.
        environment = spawn(ThreadPool::shared(), inventory_->environment(Freshness{})).get();
        return placed(editor) && placed(terminal);
    }));
    std::map<std::string, std::pair<std::string, pid_t>> listed;
    for (const Window& w : environment.windows) {
        // Keyed by title, which differs between the two test windows; any windows without a title
        // share the empty key.
        listed[w.title.value_or("")] = {w.owningApplication->applicationName, w.owningApplication->processID};
    }
    EXPECT_EQ(listed["notes.txt"], (std::pair<std::string, pid_t>{"Editor", editorProcess->pid()}));
    EXPECT_EQ(listed["shell"], (std::pair<std::string, pid_t>{"Terminal", terminalProcess->pid()}));

    const Rect terminalFrame = terminal.frame();
    // Inside both windows: the terminal, mapped last, is in front.
    const Point overlap{terminalFrame.origin.x + 50, terminalFrame.origin.y + 50};
    // Makes sure that the placement still leaves the point within the editor's width; otherwise
    // the overlap steps would prove nothing.
    ASSERT_LT(overlap.x, editor.frame().origin.x + editor.frame().size.width);
    xdotool({"mousemove", std::to_string(int(overlap.x)), std::to_string(int(overlap.y))});

    auto pick = startPick(CaptureKind::window);
    ASSERT_TRUE(controller_->isInterceptingClicks());
    // Intercepting clicks means holding the pointer grab, so the pointer is not free while the
    // pick runs.
    EXPECT_FALSE(pointerIsFree());
    // Gives 0 when there is no target or when it isn't a window; no real X window has that id.
    auto hovered = [&] {
        const auto& target = controller_->currentTarget();
        return target && target->asWindow() ? target->asWindow()->window->windowID : 0u;
    };
    // The first hover, where the pointer already is, finds the front window; once highlighted, the editor
    // wins where they overlap.
    ASSERT_TRUE(runUntil([&] { return hovered() == terminal.id(); })) << hovered();
    const Point editorOnly{editor.frame().origin.x + 20, editor.frame().origin.y + 20};
    xdotool({"mousemove", std::to_string(int(editorOnly.x)), std::to_string(int(editorOnly.y))});
    ASSERT_TRUE(runUntil([&] { return hovered() == editor.id(); })) << hovered();
    // Back over both windows with the editor highlighted, where it keeps the highlight. The test
    // does not wait for a change here but moves on to a part that belongs to the terminal alone.
    xdotool({"mousemove", std::to_string(int(overlap.x)), std::to_string(int(overlap.y))});
    const Point terminalOnly{terminalFrame.origin.x + 400, terminalFrame.origin.y + 300};
    // With the frames as asked for, this is (800, 540), beyond the editor's corner at (560, 480),
    // so the terminal must take the highlight again.
    xdotool({"mousemove", std::to_string(int(terminalOnly.x)), std::to_string(int(terminalOnly.y))});
    ASSERT_TRUE(runUntil([&] { return hovered() == terminal.id(); })) << hovered();
    xdotool({"mousemove", std::to_string(int(overlap.x)), std::to_string(int(overlap.y))});

    // The outline sits on the terminal's edges for a person to see, and leaves its inside alone.
    ASSERT_TRUE(runUntil([&] {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        // One pixel inside the terminal's left edge, read from the screen and so with the overlay
        // drawn over the window.
        return shot.pixelColor(int(terminalFrame.origin.x) + 1, int(overlap.y)) == Palette::customRed();
    }));
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const char* binary = std::getenv("QV_BINARY_DIR");
    // Saved for a person to look at, in the build folder if it is named and in /tmp otherwise; no
    // check reads the file.
    shot.save(QString::fromStdString(std::string(binary ? binary : "/tmp") + "/picker-window-highlight.png"));
    // White is the background ClientWindow gave its window, so an overlay tint inside the outline
    // would show up here.
    EXPECT_EQ(shot.pixelColor(int(overlap.x) + 100, int(overlap.y) + 100), QColor(Qt::white));

    xdotool({"click", "1"});
    ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
    const CaptureSpec spec = pick.get();
    ASSERT_TRUE(spec.target().asWindow());
    EXPECT_EQ(spec.target().asWindow()->window->windowID, terminal.id());
    EXPECT_EQ(spec.target().asWindow()->window->title, "shell");
    EXPECT_TRUE(pointerIsFree());

    // The first click the terminal receives is this later one, not the pick's.
    const Point later{overlap.x + 30, overlap.y + 30};
    xdotool({"mousemove", std::to_string(int(later.x)), std::to_string(int(later.y))});
    xdotool({"click", "1"});
    // The later click is 30 pixels away from the pick's in both directions. Had the pick's click
    // leaked through, it would be first in the queue and its position would not match.
    EXPECT_EQ(terminal.nextButtonPress(10s), std::optional<Point>(later));
}

// Plain X programs: xmessage names no process on its window (no _NET_WM_PID), xterm does. Either window is
// highlighted under the pointer and picked by a click.
TEST_F(WindowPickerOnX, APlainXProgramsWindowIsHighlightedAndPicked) {
    const std::vector<std::vector<std::string>> programs = {
        {"/usr/bin/xmessage", "-display", server_->display(), "-geometry", "+200+200", "Plain window"},
        {"/usr/bin/xterm", "-display", server_->display(), "-geometry", "40x10+200+200"},
    };
    for (const auto& command : programs) {
        SCOPED_TRACE(command.front());
        // A missing program fails here with a hint, rather than as a window that does not turn up.
        ASSERT_TRUE(std::filesystem::exists(command.front())) << "run scripts/setup";
        const auto client =
            Subprocess::launch(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
        std::optional<Window> listed;
        std::optional<Rect> seen;
        ASSERT_TRUE(runUntil([&] {
            const CaptureEnvironment environment =
                spawn(ThreadPool::shared(), inventory_->environment(Freshness{})).get();
            std::optional<Window> now;
            for (const Window& w : environment.windows) {
                // Matching by process id also checks that xmessage's window was traced to its
                // process, although the window itself names none.
                if (w.owningApplication && w.owningApplication->processID == client->pid()) {
                    now = w;
                }
            }
            // Once placed for good: xterm maps a 1x1 window first, and the window manager places it after.
            const bool settled = now && now->isOnScreen && now->frame.size.width > 10 && seen == now->frame;
            // A listing without the window clears the memory, so the two equal frames have to
            // follow each other directly.
            seen = now ? std::optional<Rect>(now->frame) : std::nullopt;
            if (settled) {
                listed = now;
            }
            return settled;
        })) << "the window is not offered for recording";
        const Point inside{listed->frame.origin.x + listed->frame.size.width / 2,
                           listed->frame.origin.y + listed->frame.size.height / 2};
        // The pointer is in place before the pick starts, so the first hover has to find the
        // window without any movement.
        moveTo(inside);
        auto pick = startPick(CaptureKind::window);
        const auto hovered = [&] {
            const auto& target = controller_->currentTarget();
            return target && target->asWindow() ? target->asWindow()->window->windowID : 0u;
        };
        ASSERT_TRUE(runUntil([&] { return hovered() == listed->windowID; })) << hovered();
        xdotool({"click", "1"});
        ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
        const CaptureSpec spec = pick.get();
        ASSERT_TRUE(spec.target().asWindow());
        EXPECT_EQ(spec.target().asWindow()->window->windowID, listed->windowID);
        EXPECT_TRUE(pointerIsFree());
    }
}

// Starts as a display pick, and Space turns it into an area drawing. The finished pick is a
// display target whose crop is the drawn area.
TEST_F(WindowPickerOnX, SpaceThenADragDrawsTheAreaToRecord) {
    xdotool({"mousemove", "100", "120"});
    auto pick = startPick(CaptureKind::display);
    ASSERT_TRUE(runUntil([&] { return controller_->currentTarget().has_value(); }));
    xdotool({"key", "space"});
    // The switch must be complete before the button goes down, since a click during a display pick
    // would pick the display.
    ASSERT_TRUE(runUntil([&] { return controller_->currentKind() == CaptureKind::region; }));
    xdotool({"mousedown", "1"});
    xdotool({"mousemove", "300", "250"});
    // Pressed at (100, 120) and released at (740, 480), the drag covers 640 x 360.
    xdotool({"mousemove", "740", "480"});
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(
        runUntil([&] { return controller_->viewModel()->customArea.get() == Rect(100, 120, 640, 360); }));
    // The record button in the area's middle.
    xdotool({"mousemove", "420", "300"});
    // The middle is (100 + 640 / 2, 120 + 360 / 2) = (420, 300). Both sides are above the minimum
    // of 150, so the button is there.
    xdotool({"click", "1"});
    ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
    const CaptureSpec spec = pick.get();
    ASSERT_TRUE(spec.target().asDisplay());
    EXPECT_EQ(spec.target().asDisplay()->crop, Rect(100, 120, 640, 360));
    EXPECT_TRUE(pointerIsFree());
    controller_->closeSelectOverlays();
}

TEST_F(WindowPickerOnX, TheCursorOverTheViewsIsTheGrabsAndEachHandleShowsItsOwn) {
    moveTo({300, 300});
    // Noted before the pick so the last check can tell that the desktop's own cursor came back.
    const std::string desktopCursor = shownCursorName(server_->display());
    auto pick = startPick(CaptureKind::display);
    EXPECT_EQ(waitForCursor("hand2"), "hand2"); // tap to record, over the hovered display's view
    xdotool({"key", "space"});
    ASSERT_TRUE(runUntil([&] { return controller_->currentKind() == CaptureKind::region; }));
    EXPECT_EQ(waitForCursor("crosshair"), "crosshair"); // nothing drawn yet
    // The pointer still stands at (300, 300), which becomes the area's top left corner; the
    // release at (700, 600) makes it 400 x 300.
    xdotool({"mousedown", "1"});
    moveTo({500, 450});
    moveTo({700, 600});
    xdotool({"mouseup", "1"});
    const Rect area(300, 300, 400, 300);
    ASSERT_TRUE(runUntil([&] { return controller_->viewModel()->customArea.get() == area; }));

    struct Case {
        Point at;
        const char* cursor;
    };
    // Edges lie at x 300 and 700, y 300 and 600, and the handle points sit 5 pixels inside them.
    // (400, 400) is inside but away from the record button at the centre, and (100, 100) is
    // outside. The last case must stay last: it leaves the pointer on the handle that is dragged
    // next.
    const Case cases[] = {
        {{305, 305}, "top_left_corner"},
        {{695, 305}, "top_right_corner"},
        {{305, 595}, "bottom_left_corner"},
        {{695, 595}, "bottom_right_corner"},
        {{305, 450}, "left_side"},
        {{695, 450}, "right_side"},
        {{500, 305}, "top_side"},
        {{500, 595}, "bottom_side"},
        {{400, 400}, "fleur"},
        {{100, 100}, "left_ptr"},
        {{697, 597}, "bottom_right_corner"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cursor);
        moveTo(c.at);
        EXPECT_EQ(waitForCursor(c.cursor), c.cursor);
    }
    // The bottom-right handle dragged out: the area follows, and the handle's cursor stays through the drag.
    xdotool({"mousedown", "1"});
    moveTo({760, 650});
    // Read once without waiting, as the cursor should not have changed during the drag.
    EXPECT_EQ(shownCursorName(server_->display()), "bottom_right_corner");
    xdotool({"mouseup", "1"});
    ASSERT_TRUE(runUntil([&] {
        // The corner goes to the pointer itself: 760 - 300 = 460 and 650 - 300 = 350. Moving it by
        // the pointer's path from (697, 597) would have given 463 x 353.
        return controller_->viewModel()->customArea.get() == Rect(300, 300, 460, 350);
    })) << controller_->viewModel()->customArea.get()->size.width;
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const char* binary = std::getenv("QV_BINARY_DIR");
    shot.save(QString::fromStdString(std::string(binary ? binary : "/tmp") + "/picker-area-handles.png"));

    xdotool({"key", "Escape"});
    ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
    EXPECT_THROW(pick.get(), CancellationError);
    EXPECT_TRUE(pointerIsFree());
    EXPECT_EQ(shownCursorName(server_->display()), desktopCursor);
}

TEST_F(WindowPickerOnX, OnlyTheAreaDrawingTakesTheKeysAndEscThereCancelsThePick) {
    // No session-wide key monitor: Esc can reach the pick only through the drawing's own panel.
    WindowPickerServices services = x11PickerPlatform(server_->display(), *executor_);
    services.views = makeSelectionOverlays();
    services.inventory = inventory_;
    services.keyMonitor = nullptr;
    // Replaces the fixture's picker, which was built with the platform's key monitor.
    controller_ = WindowController::create(std::move(services));
    auto editorProcess = process();
    ClientWindow editor(server_->display(), Rect(100, 100, 400, 300), "notes.txt", "Editor",
                        editorProcess->pid());
    ASSERT_TRUE(runUntil([&] { return editor.frame().size.width == 400; }));
    xdotool({"windowactivate", "--sync", std::to_string(editor.id())});
    // The editor must hold the keyboard focus first, since the cases check whether the pick takes
    // it away and whether it comes back.
    ASSERT_TRUE(runUntil([&] { return inputFocus(server_->display()) == editor.id(); }));

    struct Case {
        CaptureKind kind;
        bool takesKeys;
    };
    for (const Case c : {Case{CaptureKind::display, false}, Case{CaptureKind::window, false},
                         Case{CaptureKind::region, true}}) {
        SCOPED_TRACE(int(c.kind));
        // Outside the editor, which was asked to cover (100, 100) to (500, 400), and the same for
        // all three kinds.
        moveTo({600, 500});
        auto pick = startPick(c.kind);
        ASSERT_TRUE(runUntil([&] { return shownPanel("selection-overlay") != 0; }));
        if (c.takesKeys) {
            ASSERT_TRUE(runUntil([&] {
                // The panel being visible is not enough: its own X window must have the input
                // focus before Esc is sent, or the key would go to the editor.
                const std::uint32_t drawing = shownPanel("selection-view");
                return drawing != 0 && inputFocus(server_->display()) == drawing;
            }));
            xdotool({"key", "Escape"});
            ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
            EXPECT_THROW(pick.get(), CancellationError);
            EXPECT_TRUE(runUntil([&] { return inputFocus(server_->display()) == editor.id(); }));
        } else {
            // The overlays show and the user's window keeps the keys.
            QElapsedTimer settle;
            settle.start();
            // Used as a delay of 300 ms that keeps events running, so a focus change that comes
            // late would still be seen by the next check.
            runUntil([&] { return settle.elapsed() > 300; });
            EXPECT_EQ(inputFocus(server_->display()), editor.id());
            // Without a key monitor Esc cannot end these two kinds, so the pick is ended from
            // code.
            controller_->cleanup();
            ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
        }
        EXPECT_TRUE(pointerIsFree());
    }
}

// The pre-flight warning opens while the display pick's tile and hint are up: it stands above them, whole,
// as a person sees it.
TEST_F(WindowPickerOnX, AnAlertOpenedDuringADisplayPickStandsAboveItsOverlays) {
    pinFonts();
    const auto previousBundle =
        Bundle::setMain(Bundle::fromInfo(nlohmann::json::object({{"CFBundleName", "Quorvia"}})));
    // Puts the previous bundle back when the test ends, also when an ASSERT leaves it early.
    struct Restore {
        std::shared_ptr<const Bundle> bundle;
        ~Restore() { Bundle::setMain(bundle); }
    } restore{previousBundle};
    moveTo({960, 540});
    auto pick = startPick(CaptureKind::display);
    ASSERT_TRUE(runUntil([&] { return controller_->currentTarget().has_value(); }));
    ASSERT_TRUE(runUntil([&] { return shownPanel("selection-overlay") != 0; }));
    QtAlertPresenter presenter;
    const std::uint64_t id = presenter.present({"Recording Warning",
                                                "Your CPU is busy. The recording may stutter.",
                                                Alert::Style::critical,
                                                {"Continue Anyway", "Cancel"}},
                                               nullptr, [](int) {});
    QMessageBox* box = nullptr;
    ASSERT_TRUE(runUntil([&] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (auto* found = qobject_cast<QMessageBox*>(window); found && found->isVisible()) {
                box = found;
            }
        }
        // A visible widget may not be on screen yet; an exposed window is, so its picture can be
        // taken.
        return box && box->windowHandle() && box->windowHandle()->isExposed();
    }));
    settleEvents();
    // The alert and a margin of what lies around it, from the screen itself.
    const QRect around = box->frameGeometry().adjusted(-40, -40, 40, 40);
    QImage shot;
    ASSERT_TRUE(runUntil([&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(around);
        // The copy starts 40 pixels left of and above the box, so the box's pixel (w / 2, 2) is at
        // (40 + w / 2, 42) in it. grab() renders the box itself whatever lies over it, so equal
        // colours mean that the screen shows the alert there.
        return shot.pixelColor(40 + box->width() / 2, 40 + 2) ==
               box->grab().toImage().pixelColor(box->width() / 2, 2);
    })) << "the alert is covered";
    EXPECT_TRUE(matchesReference(shot, "widget/selection/gui", "alert-over-display-pick"));
    // The alert goes first so that no message box is left to take the Esc meant for the pick.
    presenter.dismiss(id);
    xdotool({"key", "Escape"});
    ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
}

TEST_F(WindowPickerOnX, WhenAnotherClientHoldsThePointerThePickWatchesClicksInstead) {
    // X lets one client at a time grab the pointer, so holding it here makes the picker's own grab
    // fail.
    std::unique_ptr<PointerGrab> other =
        PointerGrab::acquire(server_->display(), [](const GrabbedPointerEvent&) {});
    xdotool({"mousemove", "200", "200"});
    auto pick = startPick(CaptureKind::display);
    ASSERT_TRUE(controller_->isPicking());
    EXPECT_FALSE(controller_->isInterceptingClicks());
    EXPECT_TRUE(
        logs_.contains(LogLevel::error, "WindowController",
                       "[WindowController] Operating in fallback mode – clicks may leak through, coordinate "
                       "accuracy may be reduced"));
    // Hovering still finds a target without the grab.
    ASSERT_TRUE(runUntil([&] { return controller_->currentTarget().has_value(); }));
    // Once the other client lets go, the pick sees the click (which also reaches the window below).
    other.reset();
    xdotool({"click", "1"});
    ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
    EXPECT_TRUE(pick.get().target().asDisplay());
    EXPECT_TRUE(pointerIsFree());
}

TEST_F(WindowPickerOnX, AnApplicationsIconComesFromItsDesktopEntry) {
    TempDir home;
    std::filesystem::create_directories(home / "applications");
    // The image is one flat colour, so the pixel checked later is the same after scaling from 48
    // to 32.
    QImage drawn(48, 48, QImage::Format_ARGB32);
    drawn.fill(QColor(0x12, 0x9a, 0x44));
    ASSERT_TRUE(drawn.save(QString::fromStdString((home / "player.png").string())));
    // The second group has an Icon line of its own, which must not replace the one in the main
    // group.
    std::ofstream(home / "applications/org.example.Player.desktop")
        << "[Desktop Entry]\nName=Player\nExec=player\nType=Application\nIcon="
        << (home / "player.png").string() << "\n[Desktop Action Open]\nIcon=other\n";
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied before setenv, which may invalidate the text getenv returned; afterwards `previous`
    // just tells whether the variable was set.
    const std::string saved = previous ? previous : "";
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);

    const std::optional<QString> location = applicationLocation("org.example.Player");
    ASSERT_TRUE(location);
    const QImage icon = iconForFile(*location, 32);
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.pixelColor(16, 16), QColor(0x12, 0x9a, 0x44));
    // Only an entry id names an application: no path reaches outside the application folders.
    EXPECT_FALSE(applicationLocation("org.example.Missing"));
    // Joined to the applications folder, this path would lead back to the entry that exists, so it
    // must be refused as a name and not for lack of a file.
    EXPECT_FALSE(applicationLocation("../applications/org.example.Player"));
    EXPECT_FALSE(applicationLocation(""));

    // A variable that was not set is removed again, since an empty value is not the same as none.
    if (previous) {
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

using test::threadsNamed;

TEST_F(WindowPickerOnX, AWorkspaceSwitchIsToldOnceTheWatcherHasConnectedUntilTheSubscriptionIsDropped) {
    // The fixture's picker watches too, once its connection (made on a pool thread) is up.
    ASSERT_TRUE(runUntil([] { return threadsNamed("qv.workspaces") == 1; }));
    // Atomic, so it can be read here whichever thread runs the callback.
    std::atomic<int> told{0};
    // The services object is a temporary and is gone after this statement; the token alone keeps
    // the subscription.
    ObserverToken token =
        x11PickerPlatform(server_->display(), *executor_).observeWorkspaceChanges([&] { ++told; });
    X11Connection x11(server_->display());
    const xcb_atom_t current = x11.atom("_NET_CURRENT_DESKTOP");
    std::uint32_t desktop = 0;
    // Switched again and again: the first switches can come before the watcher is connected.
    EXPECT_TRUE(runUntil([&] {
        // Alternates between 0 and 1 so that every write is a real change. The test writes the
        // root property itself and needs no second workspace.
        desktop ^= 1;
        xcb_change_property(x11.get(), XCB_PROP_MODE_REPLACE, x11.root(), current, XCB_ATOM_CARDINAL, 32, 1,
                            &desktop);
        xcb_flush(x11.get());
        return told.load() > 0;
    }));
    // One reader for the fixture's picker and one for this subscription.
    EXPECT_EQ(threadsNamed("qv.workspaces"), 2);

    // Dropped while switches keep coming: none is told afterwards, and its reader ends.
    desktop = 1;
    xcb_change_property(x11.get(), XCB_PROP_MODE_REPLACE, x11.root(), current, XCB_ATOM_CARDINAL, 32, 1,
                        &desktop);
    xcb_flush(x11.get());
    // Assigning an empty token drops the subscription. The count is read right after it, so a
    // notification that arrives later makes the final comparison fail.
    token = ObserverToken();
    const int toldWhenDropped = told.load();
    desktop = 0;
    xcb_change_property(x11.get(), XCB_PROP_MODE_REPLACE, x11.root(), current, XCB_ATOM_CARDINAL, 32, 1,
                        &desktop);
    xcb_flush(x11.get());
    // Waiting for the thread to end also gives the last switch time to be told wrongly before the
    // count is compared.
    EXPECT_TRUE(runUntil([] { return threadsNamed("qv.workspaces") == 1; }))
        << "the dropped subscription's reader has ended";
    EXPECT_EQ(told.load(), toldWhenDropped);

    // Dropped at once (the token is a temporary), while its connection may still be being made: nothing
    // stays behind either.
    (void)x11PickerPlatform(server_->display(), *executor_).observeWorkspaceChanges([] {});
    EXPECT_TRUE(runUntil([] { return threadsNamed("qv.workspaces") == 1; }));
}

// Every case starts a display pick, ends it in its own way and must leave the pointer free.
// `picked` tells whether the pick then yields a target or throws CancellationError.
TEST_F(WindowPickerOnX, ThePointerIsFreeAgainAfterEveryWayOutOfAPick) {
    struct Case {
        const char* name;
        std::function<void()> end;
        bool picked;
    };
    const Case cases[] = {
        {"a click",
         [this] {
             xdotool({"click", "1"});
         },
         true},
        {"Esc",
         [this] {
             xdotool({"key", "Escape"});
         },
         false},
        {"a clean-up", [this] { controller_->cleanup(); }, false},
        {"the picker going away", [this] { controller_.reset(); }, false},
    };
    xdotool({"mousemove", "600", "400"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case that destroyed the picker leaves none for the one after it, so a new one is
        // built; the cases can then stand in any order.
        if (!controller_) {
            WindowPickerServices services = x11PickerPlatform(server_->display(), *executor_);
            services.views = makeSelectionOverlays();
            services.inventory = inventory_;
            controller_ = WindowController::create(std::move(services));
        }
        auto pick = startPick(CaptureKind::display);
        ASSERT_TRUE(controller_->isPicking());
        // Shows that the pick really held the pointer, without which the check at the end of the
        // loop would prove nothing.
        ASSERT_FALSE(pointerIsFree());
        c.end();
        // The task outlives the picker: even after controller_ is reset it must finish, with a
        // cancellation, and not hang.
        ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
        if (c.picked) {
            EXPECT_TRUE(pick.get().target().asDisplay());
        } else {
            EXPECT_THROW(pick.get(), CancellationError);
        }
        EXPECT_TRUE(pointerIsFree());
    }
    // Logged when the picker was destroyed in the middle of a pick, the case that ends with
    // controller_.reset().
    EXPECT_TRUE(logs_.contains(LogLevel::error, "WindowController",
                               "[WindowController] Deallocated with active event monitors – cleaning up"));
}

} // namespace
} // namespace qv
