// The area pick on a real X server with two monitors side by side (RandR 1.5 monitors over one 2560 x 1024
// screen) and a window manager, driven by XTest input: the area is drawn on the monitor under the pointer,
// resized by its handles, snapped to another program's window and clipped to its monitor, stored for that
// monitor alone, and a take of it records exactly that part of the screen.

#include "widget/selection/SelectionOverlays.h"
#include "widget/targets/WindowPickerViews.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "ScreenTakeSupport.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Error.h"
#include "platform/base/UserDefaults.h"
#include "platform/capture/X11ShareableContent.h"
#include "platform/desktop/PointerGrab.h"
#include "support/ForeignWindow.h"
#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/targets/RectGeometry.h"
#include "widget/targets/StreamConfigurationBuilder.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using screen_take::finish;
using screen_take::kOwnBundleIdentifier;
using screen_take::videoYuv;

class AreaPickOnTwoMonitors : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runUntil([] { return QGuiApplication::screens().size() == 2; }))
            << "Qt sees both monitors";
        for (const ScreenDescription& screen : QtCaptureWindowLayer().screens()) {
            (screen.frame.origin.x == 0 ? left_ : right_) = screen;
        }
        ASSERT_TRUE(left_ && right_ && left_->displayID && right_->displayID);
        ASSERT_EQ(left_->frame, Rect(0, 0, 1280, 1024));
        ASSERT_EQ(right_->frame, Rect(1280, 0, 1280, 1024));
        controller_ = makeController();
    }

    void TearDown() override {
        if (controller_) {
            controller_->cleanup();
        }
    }

    std::shared_ptr<WindowController> makeController() {
        WindowPickerServices services = x11PickerPlatform(server_->display(), *executor_);
        services.views = makeSelectionOverlays();
        services.inventory = inventory_;
        services.countInSeconds = [] {
            return 0;
        };
        services.savedArea = [this](const std::string& displayId) -> std::optional<Rect> {
            const auto found = stored_.find(displayId);
            return found == stored_.end() ? std::nullopt : std::optional<Rect>(found->second);
        };
        services.saveArea = [this](const std::string& displayId, const Rect& area) {
            stored_[displayId] = area;
        };
        return WindowController::create(std::move(services));
    }

    TaskHandle<CaptureSpec> startPick() {
        auto pick = spawn(*executor_, controller_->selectTarget(CaptureKind::region, false, false));
        EXPECT_TRUE(runUntil([&] { return controller_->isPicking() || pick.isDone(); }));
        return pick;
    }

    void xdotool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "xdotool");
        ASSERT_EQ(server_->run(arguments), 0);
    }
    static std::string coordinate(double value) { return std::to_string(int(std::lround(value))); }
    void moveTo(Point global) { xdotool({"mousemove", coordinate(global.x), coordinate(global.y)}); }
    void click(Point global, int times = 1) {
        moveTo(global);
        xdotool({"click", "--repeat", std::to_string(times), "--delay", "60", "1"});
    }
    void drag(Point from, Point to) {
        moveTo(from);
        xdotool({"mousedown", "1"});
        moveTo({(from.x + to.x) / 2, (from.y + to.y) / 2});
        moveTo(to);
        xdotool({"mouseup", "1"});
    }
    Point onRight(Point local) const { return {right_->frame.origin.x + local.x, local.y}; }
    std::string id(const std::optional<ScreenDescription>& screen) const {
        return std::to_string(*screen->displayID);
    }

    bool areaBecomes(const Rect& area) {
        return runUntil(
            [&] { return controller_->viewModel()->customArea.get() == std::optional<Rect>(area); });
    }
    static std::optional<Rect> areaOf(const std::shared_ptr<RecordingSelectViewModel>& model) {
        return model->customArea.get();
    }

    // The area drawings on screen (one per pick at most), by where they are.
    static std::vector<QRect> drawings() {
        std::vector<QRect> shown;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (dynamic_cast<SelectViewPanel*>(widget) && widget->isVisible()) {
                shown.push_back(widget->geometry());
            }
        }
        return shown;
    }
    static SelectViewPanel* drawingPanel() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* panel = dynamic_cast<SelectViewPanel*>(widget); panel && panel->isVisible()) {
                return panel;
            }
        }
        return nullptr;
    }
    static bool selectionWindowsShown() {
        const QWidgetList widgets = QApplication::topLevelWidgets();
        return std::any_of(widgets.begin(), widgets.end(), [](QWidget* w) {
            return w->isVisible() &&
                   (w->objectName() == "selection-view" || w->objectName() == "selection-overlay");
        });
    }
    bool pointerIsFree() {
        try {
            PointerGrab::acquire(server_->display(), [](const GrabbedPointerEvent&) {});
            return true;
        } catch (const Error&) {
            return false;
        }
    }

    const XvfbSession* server_ = &privateX();
    Executor* executor_ = &MainExecutor::get();
    X11ShareableContent provider_{server_->display(), kOwnBundleIdentifier};
    std::shared_ptr<ShareableContentCache> cache_ =
        makeShareableContentCache(provider_, ThreadPool::shared(), ThreadPool::shared(), Clock::system());
    std::shared_ptr<const CaptureInventory> inventory_ =
        std::make_shared<CaptureInventory>(cache_, kOwnBundleIdentifier, ThreadPool::shared());
    std::optional<ScreenDescription> left_;
    std::optional<ScreenDescription> right_;
    std::map<std::string, Rect> stored_;
    std::shared_ptr<WindowController> controller_;
};

// A screen the pick shows and the display the capture records from it are one: a pick on a monitor whose id
// the capture does not know can never be recorded.
TEST_F(AreaPickOnTwoMonitors, EachMonitorHasOneIdForThePickAndTheCapture) {
    std::map<std::uint32_t, Rect> captured;
    for (const Display& display : provider_.enumerate(true, true).displays) {
        captured[display.displayID] = display.frame;
    }
    const std::map<std::uint32_t, Rect> shown{{*left_->displayID, left_->frame},
                                              {*right_->displayID, right_->frame}};
    EXPECT_EQ(shown, captured);
}

TEST_F(AreaPickOnTwoMonitors,
       TheAreaIsDrawnAndResizedByEachHandleOnItsMonitorStoredThereAndOfferedThereOnly) {
    moveTo({600, 500});
    auto pick = startPick();
    // The drawing covers the monitor under the pointer and follows it to the other one: one at a time.
    ASSERT_TRUE(runUntil([] { return drawings() == std::vector<QRect>{QRect(0, 0, 1280, 1024)}; }));
    moveTo(onRight({600, 500}));
    ASSERT_TRUE(runUntil([] { return drawings() == std::vector<QRect>{QRect(1280, 0, 1280, 1024)}; }));

    // Each handle's press lands 7 points inside its 30-point square (never a double-click with the press
    // that drew the area); the dragged edge or corner ends where the button comes up.
    const Rect drawn(100, 100, 400, 300);
    struct Case {
        const char* handle;
        Point press;
        Point release;
        Rect expected;
    };
    const Case cases[] = {
        {"top left", {107, 107}, {67, 77}, Rect(67, 77, 433, 323)},
        {"top right", {493, 107}, {553, 87}, Rect(100, 87, 453, 313)},
        {"bottom left", {107, 393}, {57, 443}, Rect(57, 100, 443, 343)},
        {"bottom right", {493, 393}, {563, 453}, Rect(100, 100, 463, 353)},
        {"left middle", {107, 257}, {47, 257}, Rect(47, 100, 453, 300)},
        {"top middle", {307, 107}, {307, 57}, Rect(100, 57, 400, 343)},
        {"right middle", {493, 257}, {583, 257}, Rect(100, 100, 483, 300)},
        {"bottom middle", {307, 393}, {307, 463}, Rect(100, 100, 400, 363)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.handle);
        click(onRight({1000, 900})); // a press and release where nothing is drawn: no area
        ASSERT_TRUE(areaBecomes(Rect()));
        drag(onRight({100, 100}), onRight({500, 400}));
        ASSERT_TRUE(areaBecomes(drawn));
        drag(onRight(c.press), onRight(c.release));
        ASSERT_TRUE(areaBecomes(c.expected))
            << describeRect(areaOf(controller_->viewModel()).value_or(Rect()));
        // Stored when the button comes up, which follows the pointer's last move to the same place.
        EXPECT_TRUE(runUntil([&] { return stored_[id(right_)] == c.expected; }));
    }
    EXPECT_EQ(stored_.count(id(left_)), 0u);

    // Esc cancels the pick: its windows go and the pointer is the user's again.
    xdotool({"key", "Escape"});
    ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
    EXPECT_THROW(pick.get(), CancellationError);
    EXPECT_TRUE(runUntil([] { return !selectionWindowsShown(); }));
    EXPECT_TRUE(pointerIsFree());

    // The next pick offers the stored area on its own monitor only, and shows it when the offer is taken.
    moveTo({600, 500});
    auto again = startPick();
    ASSERT_TRUE(runUntil([] { return drawings() == std::vector<QRect>{QRect(0, 0, 1280, 1024)}; }));
    EXPECT_FALSE(controller_->viewModel()->previousArea.get());
    moveTo(onRight({600, 500}));
    ASSERT_TRUE(runUntil([&] { return controller_->viewModel()->previousArea.get() == cases[7].expected; }));
    ASSERT_TRUE(runUntil([] { return drawings() == std::vector<QRect>{QRect(1280, 0, 1280, 1024)}; }));
    EXPECT_FALSE(areaOf(controller_->viewModel())) << "shown only when asked for";
    std::optional<Point> offer;
    ASSERT_TRUE(runUntil([&] {
        // Below the hint in the monitor's middle.
        SelectViewPanel* panel = drawingPanel();
        for (int y = 512; panel && !offer && y < 700; y += 4) {
            if (panel->actionAt(QPoint(1920, y)) == std::optional<std::string>("usePreviousArea")) {
                offer = Point{1920, double(y) + 4};
            }
        }
        return offer.has_value();
    }));
    click(*offer);
    ASSERT_TRUE(areaBecomes(cases[7].expected));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(runUntil([&] { return again.isDone(); }));
}

TEST_F(AreaPickOnTwoMonitors, ADoubleClickSnapsToAnotherProgramsWindowEvenNamedQuorviaButNeverToOurOwn) {
    // Another program's window across the monitors' border, titled like ours: on the right monitor only
    // its part there can be recorded.
    ForeignWindow::Options titledLikeUs;
    titledLikeUs.frame = Rect(1180, 300, 480, 360);
    titledLikeUs.title = "Quorvia notes";
    ForeignWindow other(server_->display(), titledLikeUs);
    QWidget own;
    own.setWindowTitle("Quorvia");
    own.setGeometry(1280 + 700, 200, 300, 200);
    own.show();
    ASSERT_TRUE(runUntil([&] {
        return own.windowHandle()->isExposed() && other.isManaged() &&
               other.frame() == Rect(1180, 300, 480, 360) && own.geometry() == QRect(1980, 200, 300, 200);
    }));

    moveTo(onRight({1000, 900}));
    auto pick = startPick();
    std::vector<std::optional<Rect>> areas;
    const auto model = controller_->viewModel();
    const ObserverToken watch =
        model->customArea.observe([&](const std::optional<Rect>& a) { areas.push_back(a); });
    // The first press reads the window list the double-click needs.
    click(onRight({1000, 900}));
    ASSERT_TRUE(areaBecomes(Rect()));
    ASSERT_TRUE(runUntil([] { return WindowListCache::shared().cachedWindowList().has_value(); }));

    click(onRight({850, 300}), 2); // our own window
    click(onRight({100, 400}), 2); // the other program's
    ASSERT_TRUE(areaBecomes(Rect(0, 300, 380, 360)));
    EXPECT_TRUE(std::none_of(areas.begin(), areas.end(), [](const std::optional<Rect>& a) {
        return a && a->size.width == 300 && a->size.height == 200;
    })) << "our own window was snapped to";
    // Stored for its monitor like a drawn area.
    EXPECT_EQ(stored_[id(right_)], Rect(0, 300, 380, 360));
    xdotool({"key", "Escape"});
    ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
}

TEST_F(AreaPickOnTwoMonitors, ATakeOfASnappedAreaRecordsExactlyThatPartOfTheScreen) {
    // Four tiles of 240 x 180 across the monitors' border; the right monitor holds 140 points of the left
    // tiles and the right tiles whole.
    constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF;
    ForeignWindow::Options tiles;
    tiles.frame = Rect(1180, 300, 480, 360);
    tiles.tiles = {kRed, kGreen, kBlue, kWhite};
    ForeignWindow other(server_->display(), tiles);
    ASSERT_TRUE(runUntil([&] { return other.isManaged() && other.frame() == Rect(1180, 300, 480, 360); }));

    // Drawn first, then snapped over, then recorded through the record button in the area's middle.
    moveTo(onRight({600, 600}));
    auto pick = startPick();
    drag(onRight({600, 600}), onRight({900, 900}));
    ASSERT_TRUE(areaBecomes(Rect(600, 600, 300, 300)));
    ASSERT_TRUE(runUntil([] { return WindowListCache::shared().cachedWindowList().has_value(); }));
    click(onRight({100, 400}), 2);
    const Rect area(0, 300, 380, 360);
    ASSERT_TRUE(areaBecomes(area));
    click(onRight({190, 480}));
    ASSERT_TRUE(runUntil([&] { return pick.isDone(); }));
    const CaptureSpec spec = pick.get();
    ASSERT_TRUE(spec.target().asDisplay());
    EXPECT_EQ(spec.target().asDisplay()->display->displayID, *right_->displayID);
    ASSERT_EQ(spec.target().asDisplay()->crop, area);
    controller_->closeSelectOverlays();
    ASSERT_TRUE(runUntil([] { return !selectionWindowsShown(); }));

    // The take: the screen controller's stream of the target into the screen recorder.
    screen_take::Take take;
    take.display = server_->display();
    take.inventory = inventory_;
    take.renderSize = area.size;
    take.seconds = 2.5;
    const screen_take::Recorded recorded = screen_take::record(spec.target(), take);
    EXPECT_EQ(recorded.screenSize, area.size);
    ASSERT_FALSE(recorded.segments.empty());
    for (std::size_t index = 0; index < recorded.segments.size(); ++index) {
        SCOPED_TRACE("segment " + std::to_string(index + 1));
        const ReadBack& segment = recorded.segments[index];
        ASSERT_TRUE(segment.opened);
        EXPECT_EQ(segment.decodeErrors, 0);
        ASSERT_GT(segment.decodedFrames, 0);
        EXPECT_EQ(segment.width, 380);
        EXPECT_EQ(segment.height, 360);
        const ReadBack::Picture& picture = segment.lastPicture;
        ASSERT_EQ(picture.width, 380);
        ASSERT_EQ(picture.height, 360);
        // Each tile where it is on the monitor, away from the edges the encoder blurs.
        struct Sample {
            int x, y;
            std::uint32_t rgb;
        };
        for (const Sample& s : {Sample{70, 90, kRed}, Sample{260, 90, kGreen}, Sample{70, 270, kBlue},
                                Sample{260, 270, kWhite}, Sample{370, 10, kGreen}, Sample{5, 355, kBlue}}) {
            const std::array<int, 3> got = picture.yuvAt(s.x, s.y);
            const std::array<int, 3> want = videoYuv(s.rgb);
            for (int i = 0; i < 3; ++i) {
                EXPECT_NEAR(got[i], want[i], 8) << "at " << s.x << "," << s.y << " component " << i;
            }
        }
    }
}

} // namespace
} // namespace qv
