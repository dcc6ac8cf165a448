/*
 * Drives whole target picks through WindowController with the window system, pointer, keys, clock
 * and storage replaced by fakes. A test places the pointer, starts a pick, then feeds pointer and
 * key events into the handlers the controller registered, and reads the outcome from the pick's
 * handle, the view model and the records of the fake windows. Work runs on a manual executor and
 * time moves only when a test advances the clock, so each step must be drained before its effect
 * is checked. Most tests end by checking that the pointer, the keys and the windows were given
 * back.
 */
#include "widget/targets/WindowPicker.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/async/Cancellation.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/Error.h"
#include "platform/capture/SyntheticScreenCapture.h"
#include "support/LogCapture.h"
#include "widget/capture/AudioLevelsProvider.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// What a picker window went through, kept after the picker lets the window go.
struct WindowRecord {
    WindowRecord(CaptureKind k, bool highlight) : kind(k), isHighlight(highlight) {}
    CaptureKind kind = CaptureKind::display;
    bool isHighlight = false;
    Rect frame;
    std::string label;
    int level = 0;
    bool visible = false;
    bool closed = false;
    // Asked for the keys, and what Esc there does.
    bool hasKeys = false;
    std::function<void()> escapeAction;
    // What a click anywhere on the window means, as the area drawing's offer answers.
    std::optional<std::string> action;
    // Whether the pick's model said the microphone delivers when the overlay was made (so from its first
    // drawing on).
    std::optional<bool> madeWithAudioLevels;
};

// Writes what the picker does to a window into a record shared with FakeViews, so a test can still
// read frame, label and state after the picker has destroyed the window. Destruction counts as
// closing, because the picker may end a window either way.
class FakeWindow : public PickerWindow {
public:
    explicit FakeWindow(std::shared_ptr<WindowRecord> record) : record_(std::move(record)) {}
    ~FakeWindow() override { record_->closed = true; }
    void setFrame(const Rect& frame) override { record_->frame = frame; }
    void setLabel(const std::string& label) override { record_->label = label; }
    void setLevel(int level) override { record_->level = level; }
    void setIgnoresMouseEvents(bool) override {}
    void setVisible(bool visible) override { record_->visible = visible; }
    void orderFront() override { record_->visible = true; }
    void makeKeyAndOrderFront() override {
        record_->visible = true;
        record_->hasKeys = true;
    }
    void setEscapeAction(std::function<void()> action) override { record_->escapeAction = std::move(action); }
    void close() override { record_->closed = true; }
    std::optional<std::string> actionAt(Point) const override { return record_->action; }

private:
    std::shared_ptr<WindowRecord> record_;
};

// Hands the picker fake windows and keeps a record for each, in the order they were made. Closing
// a window marks its record but does not remove it, so an index such as highlights[0] still means
// the first pick's window in a later pick, and back() means the newest one.
class FakeViews : public PickerViews {
public:
    std::unique_ptr<PickerWindow>
    makeSelectOverlay(const ScreenDescription&, CaptureKind kind,
                      std::shared_ptr<RecordingSelectViewModel> model) override {
        overlays.push_back(std::make_shared<WindowRecord>(kind, false));
        // Read here, at creation, and not when the test looks: a value that reached the model only
        // later would leave the wrong answer in the record.
        overlays.back()->madeWithAudioLevels = model->hasAudioLevels.get();
        return std::make_unique<FakeWindow>(overlays.back());
    }
    std::unique_ptr<PickerWindow> makeHighlight(CaptureKind kind,
                                                std::shared_ptr<RecordingSelectViewModel>) override {
        highlights.push_back(std::make_shared<WindowRecord>(kind, true));
        return std::make_unique<FakeWindow>(highlights.back());
    }
    // Forcing a cursor pushes it on the pick's stack once, and ending the forcing pops it.
    struct Cursor : PickerCursor {
        Cursor(FakeViews& views, CursorStack stack) : views_(views), stack_(std::move(stack)) {}
        ~Cursor() override { stop(); }
        void forceCursor(const std::string& name) override {
            // The forced flag keeps pushes and pops paired. The first forcing pushes, a later one
            // replaces the top, and stop() pops just once however often it runs, which matters
            // because the destructor calls it again. An unpaired pop would take away a cursor
            // somebody else pushed.
            views_.forced ? stack_.replaceTop(name) : stack_.push(name);
            views_.forced = name;
        }
        void stop() override {
            if (views_.forced) {
                views_.forced.reset();
                stack_.pop();
            }
        }
        FakeViews& views_;
        CursorStack stack_;
    };
    std::unique_ptr<PickerCursor> makeCursor(CursorStack stack, Clock&, Executor&) override {
        return std::make_unique<Cursor>(*this, std::move(stack));
    }
    std::optional<std::string> forced;

    std::size_t open(const std::vector<std::shared_ptr<WindowRecord>>& windows) const {
        return std::count_if(windows.begin(), windows.end(), [](const auto& w) { return !w->closed; });
    }
    std::vector<std::shared_ptr<WindowRecord>> overlays;
    std::vector<std::shared_ptr<WindowRecord>> highlights;
};

// The window system's side of the pointer: who holds it and where it is.
struct FakePointer {
    Point location;
    int grabs = 0;      // held now
    std::string cursor; // shown by the grab held now
    bool refuseGrab = false;
    int monitors = 0;
    ClickInterceptionBackend::Handler handler;

    // Stands for a hold on the pointer for as long as the object lives: the counter goes up on
    // construction and down on destruction, so a test reads the number of live holds from it. A
    // grab also shows a crosshair until told otherwise and clears the cursor name when it ends. A
    // monitor passes no cursor string, so setCursor has no effect on it.
    struct Hold : ClickInterception {
        Hold(int& counter, bool swallows, std::string* cursor)
            : counter_(counter), swallows_(swallows), cursor_(cursor) {
            ++counter_;
            if (cursor_) {
                *cursor_ = "crosshair";
            }
        }
        ~Hold() override {
            --counter_;
            if (cursor_) {
                cursor_->clear();
            }
        }
        bool swallowsClicks() const override { return swallows_; }
        void setCursor(const std::string& name) override {
            if (cursor_) {
                *cursor_ = name;
            }
        }
        int& counter_;
        bool swallows_;
        std::string* cursor_;
    };

    // The callbacks capture this pointer object and the holds refer to its counters, so it has to
    // outlive the controller that receives the backend.
    ClickInterceptionBackend backend() {
        ClickInterceptionBackend b;
        b.intercept = [this](ClickInterceptionBackend::Handler h) -> std::unique_ptr<ClickInterception> {
            // The check comes before the handler is stored, so a refused grab leaves the old
            // handler in place and the monitor below is what installs the new one.
            if (refuseGrab) {
                throw Error("PointerGrab", 3, "another client holds the pointer");
            }
            handler = std::move(h);
            return std::make_unique<Hold>(grabs, true, &cursor);
        };
        b.monitor = [this](ClickInterceptionBackend::Handler h) -> std::unique_ptr<ClickInterception> {
            handler = std::move(h);
            return std::make_unique<Hold>(monitors, false, nullptr);
        };
        b.pointerLocation = [this] {
            return std::optional<Point>(location);
        };
        return b;
    }
    bool held() const { return grabs > 0 || monitors > 0; }
};

// Counts live key taps and keeps the last handler. The handler is not cleared when its tap goes,
// so a test can deliver a key after the picker has let go of the keys, as the double Esc test
// does.
struct FakeKeys {
    int taps = 0;
    KeyEventTap::Handler handler;
    struct Tap : KeyEventTap {
        explicit Tap(int& counter) : counter_(counter) { ++counter_; }
        ~Tap() override { --counter_; }
        bool isEnabled() const override { return true; }
        void setEnabled(bool) override {}
        int& counter_;
    };
    KeyEventTapFactory factory() {
        return [this](KeyEventTap::Handler h) {
            handler = std::move(h);
            return std::unique_ptr<KeyEventTap>(std::make_unique<Tap>(taps));
        };
    }
};

RunningApplication app(std::string name, pid_t pid) {
    // The name is read for the first field and moved for the second. This order is guaranteed
    // because initializers in braces are evaluated from left to right.
    return {"org." + name, std::move(name), pid};
}

Window window(std::uint32_t id, Rect frame, RunningApplication owner) {
    Window w;
    w.windowID = id;
    w.frame = frame;
    // The title has to be built before the owner is moved into the window below, or the name would
    // be read from a moved-from object.
    w.title = owner.applicationName + " " + std::to_string(id);
    w.isOnScreen = true;
    w.owningApplication = std::move(owner);
    return w;
}

// Two displays stand side by side: display 1 covers x 0 to 1920 at scale 1, display 2 covers x
// 1920 to 3200 at scale 2. The services given to the controller point back into the fixture, and
// many read its fields when called, so a test may change screens_, countIn_ or fullScreenWindow_
// after the controller exists. The inventory and the display manager are handed over at creation
// instead, so changing those takes a new controller.
class WindowPickerTest : public ::testing::Test {
protected:
    WindowPickerTest() {
        ShareableContent content;
        content.displays = {Display{1, 1920, 1080, Rect(0, 0, 1920, 1080)},
                            Display{2, 1280, 1024, Rect(1920, 0, 1280, 1024)}};
        // Front to back: the terminal overlaps the editor's right part.
        content.windows = {window(11, Rect(300, 100, 600, 400), app("Terminal", 501)),
                           window(10, Rect(100, 100, 500, 400), app("Editor", 500)),
                           window(12, Rect(2000, 100, 400, 300), app("Browser", 502))};
        content.applications = {app("Terminal", 501), app("Editor", 500), app("Browser", 502)};
        provider_.setContent(content);
        screens_ = {{1, Rect(0, 0, 1920, 1080), 1, "Built-in"}, {2, Rect(1920, 0, 1280, 1024), 2, "Side"}};
        controller_ = makeController();
    }

    std::shared_ptr<WindowController>
    makeController(std::shared_ptr<DisplayManager> displayManager = nullptr) {
        WindowPickerServices services;
        services.inventory = inventory_;
        services.displayManager = std::move(displayManager);
        services.screens = [this] {
            return screens_;
        };
        services.visibleFrame = [](const ScreenDescription& s) {
            // Leaves out a strip of 28 points at the top of each screen, which gives the
            // full-screen case a panel to stay below.
            return Rect(s.frame.origin.x, s.frame.origin.y + 28, s.frame.size.width,
                        s.frame.size.height - 28);
        };
        services.isWindowFullScreen = [this](std::uint32_t id) -> std::optional<bool> {
            // An empty optional does not equal an id, so without a full-screen window set this
            // answers false, not "unknown".
            return fullScreenWindow_ == id;
        };
        services.clickInterception = pointer_.backend();
        services.observeWorkspaceChanges = [this](std::function<void()> onChange) {
            workspaceChanged_ = std::move(onChange);
            // The callback is cleared when the controller gives up its token, which lets a test
            // see that it stopped listening.
            return ObserverToken([this] { workspaceChanged_ = nullptr; });
        };
        services.keyMonitor = keys_.factory();
        services.views = views_;
        services.icons = &icons_;
        services.windowList = &windowList_;
        services.notifications = &notifications_;
        services.countInSeconds = [this] {
            return countIn_;
        };
        services.playClickSound = [this] {
            ++clicksPlayed_;
        };
        services.activateApplication = [this](pid_t pid, std::uint32_t windowID) {
            activations_.push_back({pid, windowID});
        };
        services.savedArea = [this](const std::string& displayId) -> std::optional<Rect> {
            auto found = storedAreas_.find(displayId);
            return found == storedAreas_.end() ? std::nullopt : std::optional<Rect>(found->second);
        };
        services.saveArea = [this](const std::string& displayId, const Rect& area) {
            storedAreas_[displayId] = area;
        };
        services.mainExecutor = &executor_;
        services.clock = &clock_;
        return WindowController::create(std::move(services));
    }

    // Returns once the executor is idle. With the fixture's inventory that means the enumeration
    // is over, the overlays are up and the first hover has run at pointer_.location, so that
    // location must be set before this call.
    TaskHandle<CaptureSpec> startPick(CaptureKind kind) {
        auto handle = spawn(executor_, controller_->selectTarget(kind, false, false));
        executor_.runUntilIdle();
        return handle;
    }
    // Sets the location as well as sending the event, because the picker can learn the position
    // from either and the two must agree. The fatal assertion leaves only this helper, not the
    // test that called it.
    void pointerAt(Point p, PickPointerEvent::Type type = PickPointerEvent::Type::mouseMoved) {
        pointer_.location = p;
        ASSERT_TRUE(pointer_.handler);
        pointer_.handler(PickPointerEvent{type, p});
        executor_.runUntilIdle();
    }
    // The move comes first, so the hover has settled on what lies under the point before the
    // button goes down. No button release is sent.
    void click(Point p) {
        pointerAt(p);
        pointerAt(p, PickPointerEvent::Type::leftMouseDown);
    }
    void press(int keyCode) {
        ASSERT_TRUE(keys_.handler);
        keys_.handler(KeyEvent{KeyEvent::Kind::keyDown, keyCode, 0});
        executor_.runUntilIdle();
    }
    // Nothing of a pick is left: no hold on the pointer or keys, no window.
    void expectAllReleased() {
        EXPECT_FALSE(pointer_.held());
        EXPECT_EQ(keys_.taps, 0);
        EXPECT_EQ(views_->open(views_->overlays), 0u);
        EXPECT_EQ(views_->open(views_->highlights), 0u);
        EXPECT_FALSE(controller_->isPicking());
        EXPECT_FALSE(views_->forced) << "a cursor forced over the views outlived the pick";
    }
    // Tells whether the pick ended by cancellation. A pick that returned a target gives false, and
    // an error of another type passes through and fails the test.
    static bool cancelled(const TaskHandle<CaptureSpec>& handle) {
        try {
            handle.get();
        } catch (const CancellationError&) {
            return true;
        }
        return false;
    }

    ManualExecutor executor_;
    MainExecutor::Scope mainScope_{executor_};
    ManualClock clock_;
    SyntheticShareableContent provider_;
    // Both executor arguments are the same one here, so a single runUntilIdle carries an
    // enumeration from start to finish. The test of a replaced pick separates them to hold an
    // enumeration open.
    std::shared_ptr<ShareableContentCache> cache_ =
        makeShareableContentCache(provider_, executor_, executor_, clock_);
    std::shared_ptr<const CaptureInventory> inventory_ =
        std::make_shared<CaptureInventory>(cache_, "build.tarsel.quorvia", executor_);
    std::vector<ScreenDescription> screens_;
    std::optional<std::uint32_t> fullScreenWindow_;
    FakePointer pointer_;
    FakeKeys keys_;
    std::shared_ptr<FakeViews> views_ = std::make_shared<FakeViews>();
    IconCache icons_{[](const std::string&) {
        return std::optional<QImage>(QImage(2, 2, QImage::Format_ARGB32));
    }};
    WindowListCache windowList_;
    NotificationCenter notifications_;
    std::function<void()> workspaceChanged_;
    int countIn_ = 0;
    int clicksPlayed_ = 0;
    std::map<std::string, Rect> storedAreas_;
    std::vector<std::pair<pid_t, std::uint32_t>> activations_;
    LogCapture logs_;
    // Declared last so that it is destroyed first, while the fakes, caches and executor its
    // services point to are still alive.
    std::shared_ptr<WindowController> controller_;
};

TEST_F(WindowPickerTest, ADisplayPickFollowsThePointerAndReturnsTheClickedDisplay) {
    // x 2000 lies on display 2, which starts at 1920, so the first hover must show that display
    // without a single pointer event.
    pointer_.location = {2000, 50};
    auto pick = startPick(CaptureKind::display);
    ASSERT_TRUE(controller_->isPicking());
    EXPECT_EQ(pointer_.grabs, 1);
    EXPECT_TRUE(controller_->isInterceptingClicks());
    ASSERT_EQ(views_->overlays.size(), 2u);
    EXPECT_EQ(views_->overlays[0]->level, WindowController::kSelectOverlayLevel);
    // The first hover ran where the pointer already was.
    ASSERT_EQ(views_->highlights.size(), 1u);
    EXPECT_EQ(views_->highlights[0]->frame, Rect(1920, 0, 1280, 1024));
    EXPECT_EQ(views_->highlights[0]->label, "Side");
    EXPECT_TRUE(controller_->viewModel()->isRetina.get());

    pointerAt({10, 10});
    // The highlight made for the first hover is moved to the other display, not replaced, so its
    // record is still the one at index 0. The retina flag follows too, from scale 2 to scale 1.
    EXPECT_EQ(views_->highlights[0]->frame, Rect(0, 0, 1920, 1080));
    EXPECT_FALSE(controller_->viewModel()->isRetina.get());
    pointerAt({10, 10}, PickPointerEvent::Type::leftMouseDown);

    ASSERT_TRUE(pick.isDone());
    const CaptureSpec spec = pick.get();
    ASSERT_TRUE(spec.target().asDisplay());
    EXPECT_EQ(spec.target().asDisplay()->display->displayID, 1u);
    EXPECT_FALSE(spec.target().asDisplay()->crop);
    EXPECT_FALSE(spec.layout());
    // No count-in: everything closes at once and no sound plays.
    EXPECT_FALSE(controller_->isCountingIn());
    EXPECT_EQ(clicksPlayed_, 0);
    expectAllReleased();
    // One second is well past the half second after which a window pick activates its application,
    // so an activation scheduled by mistake would show here.
    clock_.advance(1s, executor_);
    EXPECT_TRUE(activations_.empty()); // only a window pick activates the picked application
}

// The level model tells only of changes, and each pick's model starts out thinking the microphone silent: a
// microphone that delivered since before the pick must still read as delivering from the overlays' first
// drawing, in every pick, and a silent one as silent.
TEST_F(WindowPickerTest, ThePicksOverlaysKnowWhetherTheMicrophoneDeliversWhenTheyAreMade) {
    struct Case {
        const char* name;
        bool delivers;
    };
    for (const Case& c : {Case{"a delivering microphone", true}, Case{"a silent microphone", false}}) {
        SCOPED_TRACE(c.name);
        auto levels = std::make_shared<AudioLevelsProvider>(clock_, notifications_);
        // Sound, or silence, for longer than the level model needs to decide, before any pick.
        const float level = c.delivers ? 0.4f : 0.0f;
        levels->update(level, level);
        // The second update falls 100 ms after the required duration has passed, with the level
        // unchanged, so the provider has settled before the first pick starts.
        clock_.advance(AudioLevelsProvider::requiredActiveDuration + 100ms, executor_);
        levels->update(level, level);
        ASSERT_EQ(levels->hasAudioLevels.get(), c.delivers);
        for (int pickNumber = 1; pickNumber <= 2; ++pickNumber) {
            SCOPED_TRACE("pick " + std::to_string(pickNumber));
            // Dropping the records of the pick before makes the count of two below mean this
            // pick's overlays only, one for each screen.
            views_->overlays.clear();
            auto pick =
                spawn(executor_, controller_->selectTarget(CaptureKind::display, false, true, levels));
            executor_.runUntilIdle();
            ASSERT_TRUE(controller_->isPicking());
            ASSERT_EQ(views_->overlays.size(), 2u);
            for (const auto& overlay : views_->overlays) {
                EXPECT_EQ(overlay->madeWithAudioLevels, c.delivers);
            }
            press(kKeyCodeEscape);
            ASSERT_TRUE(pick.isDone());
        }
    }
}

TEST_F(WindowPickerTest, AWindowPickHoversTheFrontmostWindowAndActivatesItsApplicationHalfASecondLater) {
    pointer_.location = {1000, 900}; // bare desktop
    auto pick = startPick(CaptureKind::window);
    EXPECT_EQ(views_->highlights.size(), 0u);
    pointerAt({400, 200}); // the terminal covers the editor here
    ASSERT_EQ(views_->highlights.size(), 1u);
    EXPECT_EQ(views_->highlights[0]->frame, Rect(300, 100, 600, 400));
    EXPECT_EQ(views_->highlights[0]->label, "Terminal");
    EXPECT_TRUE(controller_->viewModel()->appIcon.get());
    // Hovering the editor alone puts it at the front of the list. Back at x 400, where the
    // terminal covered it before, the label therefore stays Editor, and the click below picks
    // window 10 and not 11.
    pointerAt({150, 200}); // only the editor; it moves to the front of the pick's window list
    EXPECT_EQ(views_->highlights[0]->label, "Editor");
    pointerAt({400, 200});
    EXPECT_EQ(views_->highlights[0]->label, "Editor");

    // Bare desktop: the highlight is parked and a click does nothing.
    click({1000, 900});
    // The highlight window is kept and shrunk to a 10x10 frame, not closed, so the next hover can
    // use it again.
    EXPECT_EQ(views_->highlights[0]->frame, Rect(0, 0, 10, 10));
    EXPECT_FALSE(pick.isDone());

    click({400, 200});
    ASSERT_TRUE(pick.isDone());
    const CaptureSpec spec = pick.get();
    ASSERT_TRUE(spec.target().asWindow());
    EXPECT_EQ(spec.target().asWindow()->window->windowID, 10u);
    EXPECT_FALSE(spec.target().asWindow()->crop);
    EXPECT_FALSE(spec.target().asWindow()->display);
    expectAllReleased();
    EXPECT_FALSE(windowList_.cachedWindowList());

    // 499 ms and then 1 ms put the activation at exactly 500 ms after the pick. Its arguments are
    // the editor's process 500 and window 10.
    clock_.advance(499ms, executor_);
    EXPECT_TRUE(activations_.empty());
    clock_.advance(1ms, executor_);
    executor_.runUntilIdle();
    ASSERT_EQ(activations_.size(), 1u);
    EXPECT_EQ(activations_[0], (std::pair<pid_t, std::uint32_t>{500, 10}));
}

TEST_F(WindowPickerTest, AFullScreenWindowIsRecordedThroughItsScreenBelowThePanel) {
    fullScreenWindow_ = 11;
    pointer_.location = {400, 200};
    auto pick = startPick(CaptureKind::window);
    // The highlight takes the frame of the whole screen, not the window's own 600x400.
    EXPECT_EQ(views_->highlights.at(0)->frame, Rect(0, 0, 1920, 1080));
    click({400, 200});
    const CaptureSpec spec = pick.get();
    const CaptureTarget::Window* target = spec.target().asWindow();
    ASSERT_TRUE(target);
    EXPECT_EQ(target->window->windowID, 11u);
    // The visible frame starts at y 28 and the crop one point above it, at 27, which leaves 1080 -
    // 27 = 1053 points down to the bottom edge.
    EXPECT_EQ(target->crop, Rect(0, 27, 1920, 1053));
    ASSERT_TRUE(target->display);
    EXPECT_EQ(target->display->displayID, 1u);
}

TEST_F(WindowPickerTest, ACountInKeepsTheOverlaysAndEscThenCancelsTheCountIn) {
    countIn_ = 3;
    int cancelCountIns = 0;
    auto observer =
        notifications_.addObserver("cancelCountIn", [&](const Notification&) { ++cancelCountIns; });
    pointer_.location = {10, 10};
    auto pick = startPick(CaptureKind::display);
    // The pick's result is ready as soon as the button goes down, while the count-in goes on after
    // it. That is why the handle is done although the overlays and the highlight are still open.
    pointerAt({10, 10}, PickPointerEvent::Type::leftMouseDown);
    ASSERT_TRUE(pick.isDone());
    EXPECT_EQ(pick.get().target().asDisplay()->display->displayID, 1u);
    EXPECT_EQ(clicksPlayed_, 1);
    EXPECT_TRUE(controller_->isCountingIn());
    EXPECT_FALSE(pointer_.held()); // the pointer is the user's during the count-in
    EXPECT_EQ(views_->open(views_->overlays), 2u);
    EXPECT_EQ(views_->open(views_->highlights), 1u);

    press(kKeyCodeSpace); // nothing to switch once the pick returned
    EXPECT_EQ(views_->open(views_->highlights), 1u);
    // Esc still reaches the controller after the pick has returned. It then posts cancelCountIn
    // instead of cancelling a pick, and takes down the windows that were kept.
    press(kKeyCodeEscape);
    EXPECT_EQ(cancelCountIns, 1);
    EXPECT_FALSE(controller_->isCountingIn());
    expectAllReleased();
}

// The overlays show the count-in the take runs: the number on the pick's model, a click with each number
// above zero, one second apart from the click on the target; the take's dismissal ends the showing.
TEST_F(WindowPickerTest, OnlyTheAreaDrawingTakesTheKeysAndOneEscEndsItsCountInOnce) {
    countIn_ = 3;
    int cancelCountIns = 0;
    auto observer =
        notifications_.addObserver("cancelCountIn", [&](const Notification&) { ++cancelCountIns; });
    pointer_.location = {10, 10};
    auto pick = startPick(CaptureKind::display);
    ASSERT_EQ(views_->highlights.size(), 1u);
    EXPECT_FALSE(views_->highlights.back()->hasKeys);
    EXPECT_EQ(pointer_.cursor, "hand2"); // tap to record, over the hovered display

    press(kKeyCodeSpace);
    // Held by shared pointer, so the record of the drawing panel stays readable whatever the
    // picker does with the panel.
    const std::shared_ptr<WindowRecord> drawing = views_->highlights.back();
    ASSERT_EQ(drawing->kind, CaptureKind::region);
    EXPECT_TRUE(drawing->hasKeys);
    ASSERT_TRUE(drawing->escapeAction);
    for (const auto& overlay : views_->overlays) {
        EXPECT_FALSE(overlay->hasKeys);
    }
    EXPECT_EQ(pointer_.cursor, "crosshair");
    // Drags out an area from (100, 100) to (500, 400). Two points inside its lower right corner
    // the cursor becomes the resize one, at (50, 50) outside the area it is the plain arrow, and
    // the record button sits in the middle, at (300, 250).
    pointerAt({100, 100}, PickPointerEvent::Type::leftMouseDown);
    pointerAt({500, 400}, PickPointerEvent::Type::leftMouseDragged);
    pointerAt({500, 400}, PickPointerEvent::Type::leftMouseUp);
    pointerAt({498, 398});
    EXPECT_EQ(pointer_.cursor, "bottom_right_corner");
    pointerAt({50, 50});
    EXPECT_EQ(pointer_.cursor, "left_ptr");
    click({300, 250}); // the record button
    ASSERT_TRUE(pick.isDone());
    EXPECT_TRUE(controller_->isCountingIn());
    EXPECT_FALSE(views_->forced);

    // The drawing panel and the key monitor both hear the one Esc.
    const std::function<void()> escape = drawing->escapeAction;
    escape();
    // The first Esc has already ended the count-in, so this one must find nothing to cancel.
    // Without that check the notification would go out twice.
    press(kKeyCodeEscape);
    executor_.runUntilIdle();
    EXPECT_EQ(cancelCountIns, 1);
    expectAllReleased();
}

TEST_F(WindowPickerTest, TheCountInCountsDownOnThePicksModelWithAClickPerSecond) {
    countIn_ = 3;
    pointer_.location = {10, 10};
    auto pick = startPick(CaptureKind::display);
    const auto model = controller_->viewModel();
    ASSERT_TRUE(model);
    std::vector<int> shown;
    auto observer = model->timeRemaining.observe([&](const int& value) { shown.push_back(value); });
    pointerAt({10, 10}, PickPointerEvent::Type::leftMouseDown);
    ASSERT_TRUE(pick.isDone());
    EXPECT_TRUE(model->countingIn.get());
    EXPECT_EQ(model->timeRemaining.get(), 3);
    EXPECT_EQ(clicksPlayed_, 1);
    // Stopping 1 ms short of a second shows the number does not change early. The later steps of
    // one second then each pass one change, at 1999, 2999 and 3999 ms after the click.
    clock_.advance(999ms, executor_);
    EXPECT_EQ(model->timeRemaining.get(), 3);
    for (int expected : {2, 1}) {
        clock_.advance(1s, executor_);
        executor_.runUntilIdle();
        EXPECT_EQ(model->timeRemaining.get(), expected);
        // One click came with the 3, so at 2 there have been two and at 1 three. The formula gives
        // 4 - 2 = 2 and 4 - 1 = 3.
        EXPECT_EQ(clicksPlayed_, 4 - expected);
    }
    clock_.advance(1s, executor_);
    executor_.runUntilIdle();
    EXPECT_EQ(model->timeRemaining.get(), 0);
    EXPECT_EQ(clicksPlayed_, 3) << "no click at zero";
    clock_.advance(5s, executor_);
    executor_.runUntilIdle();
    // The starting 3 does not reach the observer, and five more seconds add nothing after 0, so
    // the countdown stops there and does not go negative.
    EXPECT_EQ(shown, (std::vector<int>{2, 1, 0}));

    // A take that goes live early ends the showing where it is.
    countIn_ = 5;
    clicksPlayed_ = 0;
    auto second = startPick(CaptureKind::display);
    const auto secondModel = controller_->viewModel();
    pointerAt({10, 10}, PickPointerEvent::Type::leftMouseDown);
    clock_.advance(1s, executor_);
    executor_.runUntilIdle();
    EXPECT_EQ(secondModel->timeRemaining.get(), 4);
    // The number was 4 and two clicks had played, for 5 and 4. Five further seconds change
    // neither, so dismissal stops the countdown itself and not just the windows.
    controller_->dismissSelection(false);
    clock_.advance(5s, executor_);
    executor_.runUntilIdle();
    EXPECT_EQ(secondModel->timeRemaining.get(), 4);
    EXPECT_EQ(clicksPlayed_, 2);
}

TEST_F(WindowPickerTest, EveryWayOutOfAPickReleasesThePointer) {
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    // Each entry ends a display pick that is already running and holds the pointer. The loop
    // starts a fresh pick for each one, so whatever an earlier entry failed to release would also
    // disturb the next.
    const Case cases[] = {
        {"Esc",
         [this] {
             press(kKeyCodeEscape);
         }},
        {"clean-up",
         [this] {
             controller_->cleanup();
             executor_.runUntilIdle();
         }},
        {"a second pick",
         [this] {
             // The returned handle is dropped, yet the pick goes on: the loop finds the controller
             // still picking and has to clean up itself.
             startPick(CaptureKind::window);
         }},
        {"Esc while drawing an area",
         [this] {
             // Esc arrives in the middle of a drag, with no button release, so the unfinished area
             // must not keep the pick or the pointer hold alive.
             press(kKeyCodeSpace);
             pointerAt({50, 50}, PickPointerEvent::Type::leftMouseDown);
             pointerAt({400, 300}, PickPointerEvent::Type::leftMouseDragged);
             press(kKeyCodeEscape);
         }},
    };
    int cancelCountIns = 0;
    auto observer =
        notifications_.addObserver("cancelCountIn", [&](const Notification&) { ++cancelCountIns; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pointer_.location = {10, 10};
        auto pick = startPick(CaptureKind::display);
        ASSERT_EQ(pointer_.grabs, 1);
        c.end();
        ASSERT_TRUE(pick.isDone());
        EXPECT_TRUE(cancelled(pick));
        if (std::string(c.name) == "a second pick") {
            // The second pick holds the pointer now; end it too.
            EXPECT_TRUE(controller_->isPicking());
            EXPECT_EQ(pointer_.grabs, 1);
            controller_->cleanup();
            executor_.runUntilIdle();
        }
        expectAllReleased();
    }
    EXPECT_EQ(cancelCountIns, 0); // nothing was counting in
}

TEST_F(WindowPickerTest, APickReplacedWhileItsEnumerationRunsEndsCancelled) {
    // Enumerations run on this executor, which startPick does not drain. The first pick is
    // therefore still waiting for its window list when the second one starts and replaces it.
    ManualExecutor blocking;
    auto slowCache = makeShareableContentCache(provider_, executor_, blocking, clock_);
    inventory_ = std::make_shared<CaptureInventory>(slowCache, "build.tarsel.quorvia", executor_);
    controller_ = makeController();
    auto first = startPick(CaptureKind::window);
    auto second = startPick(CaptureKind::display);
    // Work on one executor can queue work on the other, so both are drained in turn until neither
    // ran anything.
    while (blocking.runUntilIdle() > 0 || executor_.runUntilIdle() > 0) {
    }
    ASSERT_TRUE(first.isDone());
    EXPECT_TRUE(cancelled(first));
    EXPECT_TRUE(controller_->isPicking());
    EXPECT_EQ(pointer_.grabs, 1);
    EXPECT_EQ(views_->overlays.size(), 2u); // only the second pick showed
    controller_->cleanup();
    executor_.runUntilIdle();
    EXPECT_TRUE(cancelled(second));
    expectAllReleased();
}

TEST_F(WindowPickerTest, AFailedEnumerationThrowsBeforeAnythingShowsAndLeavesNoKeyMonitor) {
    // The error comes out of the pick's handle, and the checks below also cover the key tap and
    // pointer hold, which must not remain after an early failure.
    provider_.setFailure(Error("X11", 1, "cannot connect to the X display"));
    auto pick = startPick(CaptureKind::window);
    ASSERT_TRUE(pick.isDone());
    EXPECT_THROW(pick.get(), Error);
    EXPECT_TRUE(views_->overlays.empty());
    expectAllReleased();
}

TEST_F(WindowPickerTest, AClickOverAScreenWithoutADisplayNeverReturnsAnEarlierPicksTarget) {
    pointer_.location = {2000, 50};
    auto first = startPick(CaptureKind::display);
    pointerAt({2000, 50}, PickPointerEvent::Type::leftMouseDown);
    EXPECT_EQ(first.get().target().asDisplay()->display->displayID, 2u);

    // A screen the enumeration does not list (it came after the enumeration the pick uses).
    screens_.push_back({3, Rect(3200, 0, 800, 600), 1, "New"});
    pointer_.location = {3300, 50};
    auto second = startPick(CaptureKind::display);
    EXPECT_TRUE(views_->highlights.size() == 1u); // the first pick's only
    // The first pick left display 2 as its result. This click must not fall back on that, so the
    // pick simply stays open until Esc.
    pointerAt({3300, 50}, PickPointerEvent::Type::leftMouseDown);
    EXPECT_FALSE(second.isDone());
    press(kKeyCodeEscape);
    EXPECT_TRUE(cancelled(second));
}

TEST_F(WindowPickerTest, WithoutAGrabThePickFallsBackToWatchingAndSaysSo) {
    // The grab throws, and the controller takes the monitor instead. Events arrive through the
    // same kind of handler, so hovering and clicking still finish the pick, only without clicks
    // being swallowed.
    pointer_.refuseGrab = true;
    pointer_.location = {10, 10};
    auto pick = startPick(CaptureKind::display);
    EXPECT_EQ(pointer_.grabs, 0);
    EXPECT_EQ(pointer_.monitors, 1);
    EXPECT_FALSE(controller_->isInterceptingClicks());
    EXPECT_TRUE(
        logs_.contains(LogLevel::error, "WindowController",
                       "[WindowController] CGEvent tap creation failed – falling back to global monitor "
                       "(clicks may leak through)"))
        << logs_.dump();
    EXPECT_TRUE(
        logs_.contains(LogLevel::error, "WindowController",
                       "[WindowController] Operating in fallback mode – clicks may leak through, coordinate "
                       "accuracy may be reduced"));
    pointerAt({10, 10}, PickPointerEvent::Type::leftMouseDown);
    ASSERT_TRUE(pick.isDone());
    EXPECT_EQ(pick.get().target().asDisplay()->display->displayID, 1u);
    expectAllReleased();
}

TEST_F(WindowPickerTest, SpaceSwitchesToDrawingAnAreaOnTheScreenUnderThePointer) {
    pointer_.location = {400, 200};
    auto pick = startPick(CaptureKind::window);
    press(kKeyCodeSpace);
    EXPECT_EQ(controller_->currentKind(), CaptureKind::region);
    EXPECT_EQ(controller_->viewModel()->selectionMode.get(), CaptureKind::region);
    EXPECT_EQ(pointer_.grabs, 1);
    // The drawing follows the pointer to the side screen, then the area is dragged out there.
    pointerAt({2100, 150});
    ASSERT_EQ(views_->highlights.back()->kind, CaptureKind::region);
    EXPECT_EQ(views_->highlights.back()->label, "Side");
    pointerAt({2100, 150}, PickPointerEvent::Type::leftMouseDown);
    pointerAt({2500, 400}, PickPointerEvent::Type::leftMouseDragged);
    // The area is kept in the screen's own coordinates: x is 2100 - 1920 = 180, and the size is
    // 2500 - 2100 = 400 by 400 - 150 = 250.
    EXPECT_EQ(controller_->viewModel()->customArea.get(), Rect(180, 150, 400, 250));
    // The release point counts too, not just the last drag: 2740 - 2100 = 640 and 510 - 150 = 360.
    pointerAt({2740, 510}, PickPointerEvent::Type::leftMouseUp);
    EXPECT_EQ(controller_->viewModel()->customArea.get(), Rect(180, 150, 640, 360));
    EXPECT_FALSE(pick.isDone()) << "the area waits for its record button";
    // The middle in global coordinates is 1920 + 180 + 320 = 2420 and 150 + 180 = 330. The button
    // moves with the area, so this point has to be worked out again when the area changes.
    pointerAt({2420, 330}, PickPointerEvent::Type::leftMouseDown); // the button in the area's middle

    ASSERT_TRUE(pick.isDone());
    const CaptureSpec spec = pick.get();
    ASSERT_TRUE(spec.target().asDisplay());
    EXPECT_EQ(spec.target().asDisplay()->display->displayID, 2u);
    EXPECT_EQ(spec.target().asDisplay()->crop, Rect(180, 150, 640, 360)); // in the screen's own coordinates
    // The overlays stay for the whole take, under the widget's level and passing the pointer through.
    EXPECT_EQ(views_->open(views_->overlays), 2u);
    EXPECT_EQ(views_->overlays[0]->level, WindowController::kAreaTakeOverlayLevel);
    EXPECT_FALSE(pointer_.held());
    // An area pick leaves its overlays open after it has returned, so they need this separate call
    // to close.
    controller_->closeSelectOverlays();
    expectAllReleased();
}

// Each display offers only the area stored for it; a drawn area is stored for its display, and the offer,
// when taken, records the stored area.
TEST_F(WindowPickerTest, EachDisplayOffersItsOwnStoredAreaAndANewAreaIsStoredForItsDisplay) {
    // Areas are stored under the display's id written as text, and in that display's own
    // coordinates.
    storedAreas_["1"] = Rect(10, 20, 300, 200);
    pointer_.location = {10, 10};
    auto pick = startPick(CaptureKind::region);
    const auto model = controller_->viewModel();
    EXPECT_EQ(model->previousArea.get(), Rect(10, 20, 300, 200));
    EXPECT_EQ(views_->highlights.back()->frame, Rect(0, 0, 1920, 1080)) << "the drawing covers its display";
    // The stored area never comes back by itself over one being drawn, at once or later.
    pointerAt({400, 300}, PickPointerEvent::Type::leftMouseDown);
    pointerAt({700, 500}, PickPointerEvent::Type::leftMouseDragged);
    clock_.advance(1s, executor_);
    EXPECT_EQ(model->customArea.get(), Rect(400, 300, 300, 200));
    pointerAt({700, 500}, PickPointerEvent::Type::leftMouseUp);
    EXPECT_EQ(model->customArea.get(), Rect(400, 300, 300, 200));
    pointerAt({2100, 150});
    EXPECT_EQ(model->displayId.get(), "2");
    EXPECT_FALSE(model->previousArea.get()) << "nothing is stored for the side display";
    pointerAt({2100, 150}, PickPointerEvent::Type::leftMouseDown);
    pointerAt({2500, 400}, PickPointerEvent::Type::leftMouseDragged);
    EXPECT_EQ(model->customArea.get(), Rect(180, 150, 400, 250));
    pointerAt({2500, 400}, PickPointerEvent::Type::leftMouseUp);
    // Stored as the display's last area when the button comes up.
    EXPECT_EQ(storedAreas_["2"], Rect(180, 150, 400, 250));
    // The area drawn on display 1 replaced the one set at the start, and drawing on display 2
    // afterwards left it alone.
    EXPECT_EQ(storedAreas_["1"], Rect(400, 300, 300, 200));
    pointerAt({2300, 275}, PickPointerEvent::Type::leftMouseDown); // record
    ASSERT_TRUE(pick.isDone());
    controller_->closeSelectOverlays();

    // The next pick offers it again on the side display; taking the offer records it.
    pointer_.location = {2100, 150};
    auto again = startPick(CaptureKind::region);
    EXPECT_EQ(controller_->viewModel()->previousArea.get(), Rect(180, 150, 400, 250));
    EXPECT_FALSE(controller_->viewModel()->customArea.get()) << "shown only when asked for";
    // The fake window gives this answer for a click at any point, so the press below is taken as
    // accepting the offer although (2300, 500) lies outside the area.
    views_->highlights.back()->action = "usePreviousArea";
    pointerAt({2300, 500}, PickPointerEvent::Type::leftMouseDown);
    EXPECT_EQ(controller_->viewModel()->customArea.get(), Rect(180, 150, 400, 250));
    pointerAt({2300, 500}, PickPointerEvent::Type::leftMouseUp);
    // Must be cleared before the next press, which would otherwise be answered as the offer again
    // and not reach the record button.
    views_->highlights.back()->action.reset();
    pointerAt({2300, 275}, PickPointerEvent::Type::leftMouseDown); // record
    ASSERT_TRUE(again.isDone());
    EXPECT_EQ(again.get().target().asDisplay()->crop, Rect(180, 150, 400, 250));
    EXPECT_EQ(again.get().target().asDisplay()->display->displayID, 2u);
    controller_->closeSelectOverlays();
}

// The area is drawn, resized by a handle, moved, snapped to a window and cleared like the drawing view's;
// too small an area is dropped and the pick goes on.
TEST_F(WindowPickerTest, TheAreaIsResizedSnappedAndDroppedWhenTooSmall) {
    pointer_.location = {2100, 150};
    auto pick = startPick(CaptureKind::region);
    const auto model = controller_->viewModel();
    // The drag is 2149 - 2100 = 49 points wide and 200 high, so the width alone is enough to drop
    // it.
    pointerAt({2100, 150}, PickPointerEvent::Type::leftMouseDown);
    pointerAt({2149, 350}, PickPointerEvent::Type::leftMouseDragged);
    pointerAt({2149, 350}, PickPointerEvent::Type::leftMouseUp);
    EXPECT_EQ(model->customArea.get(), Rect()) << "49 wide: dropped";
    EXPECT_FALSE(pick.isDone());
    // Time passes between gestures so that the next press, at the same point as the last one, is
    // not taken for the second half of a double-click.
    clock_.advance(1s, executor_);

    pointerAt({2100, 150}, PickPointerEvent::Type::leftMouseDown);
    pointerAt({2400, 350}, PickPointerEvent::Type::leftMouseDragged);
    pointerAt({2400, 350}, PickPointerEvent::Type::leftMouseUp);
    EXPECT_EQ(model->customArea.get(), Rect(180, 150, 300, 200));
    clock_.advance(1s, executor_);
    // The bottom-right handle follows the pointer to where the button comes up.
    pointerAt({2400, 350}, PickPointerEvent::Type::leftMouseDown);
    pointerAt({2500, 400}, PickPointerEvent::Type::leftMouseDragged);
    pointerAt({2500, 400}, PickPointerEvent::Type::leftMouseUp);
    EXPECT_EQ(model->customArea.get(), Rect(180, 150, 400, 250));
    clock_.advance(1s, executor_);

    // A double-click snaps to the browser under it, on this display's coordinates.
    pointerAt({2050, 120}, PickPointerEvent::Type::leftMouseDown);
    pointerAt({2050, 120}, PickPointerEvent::Type::leftMouseUp);
    EXPECT_EQ(model->customArea.get(), Rect()) << "the first press began a new, empty area";
    executor_.runUntilIdle(); // the window list arrives
    pointerAt({2050, 120}, PickPointerEvent::Type::leftMouseDown);
    pointerAt({2050, 120}, PickPointerEvent::Type::leftMouseUp);
    // The browser's global frame starts at (2000, 100), which is (80, 100) on a display that
    // begins at x 1920. The size is the window's own 400x300.
    EXPECT_EQ(model->customArea.get(), Rect(80, 100, 400, 300));
    EXPECT_EQ(storedAreas_["2"], Rect(80, 100, 400, 300)) << "stored like a drawn area";
    pointerAt({2200, 250}, PickPointerEvent::Type::leftMouseDown); // record
    ASSERT_TRUE(pick.isDone());
    EXPECT_EQ(pick.get().target().asDisplay()->crop, Rect(80, 100, 400, 300));
    controller_->closeSelectOverlays();
}

TEST_F(WindowPickerTest, AnAreaOnAScreenWithoutADisplayIsNotAccepted) {
    screens_.push_back({3, Rect(3200, 0, 800, 600), 1, "New"});
    pointer_.location = {3300, 50};
    auto pick = startPick(CaptureKind::region);
    pointerAt({3300, 50}, PickPointerEvent::Type::leftMouseDown);
    pointerAt({3500, 300}, PickPointerEvent::Type::leftMouseDragged);
    pointerAt({3500, 300}, PickPointerEvent::Type::leftMouseUp);
    // The middle of the area dragged from (3300, 50) to (3500, 300). Recording needs a display to
    // capture, and the content lists none for screen 3, so the press is refused and the pick keeps
    // its pointer hold.
    pointerAt({3400, 175}, PickPointerEvent::Type::leftMouseDown); // the record button
    EXPECT_FALSE(pick.isDone());
    EXPECT_EQ(pointer_.grabs, 1);
    press(kKeyCodeEscape);
    EXPECT_TRUE(cancelled(pick));
    expectAllReleased();
}

TEST_F(WindowPickerTest, AWorkspaceSwitchHoversTheWindowsOfTheNewWorkspace) {
    pointer_.location = {400, 200};
    auto pick = startPick(CaptureKind::window);
    ASSERT_EQ(views_->highlights.size(), 1u);
    EXPECT_EQ(views_->highlights[0]->label, "Terminal");

    // The other workspace shows a player where the terminal was.
    ShareableContent other;
    other.displays = {Display{1, 1920, 1080, Rect(0, 0, 1920, 1080)}};
    other.windows = {window(20, Rect(200, 150, 800, 600), app("Player", 520))};
    provider_.setContent(other);
    ASSERT_TRUE(workspaceChanged_);
    // No pointer event follows, so the controller has to fetch the windows again and repeat the
    // hover where the pointer rests. (400, 200) lies inside the player's frame, which spans x 200
    // to 1000 and y 150 to 750.
    workspaceChanged_();
    executor_.runUntilIdle();
    EXPECT_EQ(views_->highlights[0]->label, "Player");
    EXPECT_TRUE(views_->highlights[0]->visible);
    click({400, 200});
    ASSERT_TRUE(pick.isDone());
    // The click returns the player's id, so the new list is used for the result as well as for the
    // highlight.
    EXPECT_EQ(pick.get().target().asWindow()->window->windowID, 20u);

    // The picker stops listening when it goes.
    controller_.reset();
    EXPECT_FALSE(workspaceChanged_);
}

TEST_F(WindowPickerTest, EachPickFollowsDisplayChangesUntilItEnds) {
    auto displays = DisplayManager::create(
        inventory_, provider_, [this] { return screens_; }, executor_, executor_, clock_);
    // The fixture's controller was made without a display manager, so this test needs its own.
    controller_ = makeController(displays);
    // The second round shows that a pick subscribes to display changes anew after the one before
    // it has ended.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        pointer_.location = {10, 10};
        auto pick = startPick(CaptureKind::display);
        // Records of ended picks stay in the list, so the newest is this round's highlight.
        const auto highlight = views_->highlights.back();
        EXPECT_EQ(highlight->frame, Rect(0, 0, 1920, 1080));
        // The pointer moves without an event reaching the pick (the screens changed under it).
        pointer_.location = {2000, 10};
        spawn(executor_, displays->handleDisplayChange());
        executor_.runUntilIdle();
        EXPECT_EQ(highlight->frame, Rect(1920, 0, 1280, 1024));
        press(kKeyCodeEscape);
        EXPECT_TRUE(cancelled(pick));
        clock_.advance(2s, executor_); // the change's refresh settles
    }
}

} // namespace
} // namespace qv
