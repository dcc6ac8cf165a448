/*
 * Exercises the widget view model through its outside entrances: posted notifications, saved
 * preferences, device release, clean-up and global shortcuts. Notifications and shortcuts only
 * queue work, so each test drains the executor before it reads which calls reached the controller,
 * camera, picker or displays. Table-driven tests reuse one model for all their rows; they
 * therefore clear the call lists before acting and bring the session back to idle, with time
 * advanced, where a row could leave something behind. Tests that build real widgets first make
 * sure that a Qt application exists.
 */
#include "ViewModelTestSupport.h"

#include "core/foundation/Preferences.h"
#include "core/hotkeys/QuorviaShortcuts.h"
#include "widget/viewmodel/WidgetWindowSeams.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qv::viewmodel_test {
namespace {

using namespace std::chrono_literals;
using Action = ShortcutRouter::Action;

/// Widgets need an application object; the offscreen platform needs no display.
void ensureQtApplication() {
    // Qt allows one application object per process, so whichever test comes first creates it and
    // the others share it.
    if (QApplication::instance() != nullptr) {
        return;
    }
    // The platform plugin is chosen while the application is constructed, so the variable must be
    // set before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so both need
    // static storage rather than a place on this function's stack.
    static int argc = 1;
    static char name[] = "qv_widget_viewmodel_tests";
    static char* argv[] = {name, nullptr};
    // It is never deleted, so it outlives every test and stays valid for later calls.
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
}

// A widget that also implements the preview interface, so that a walk over a widget tree can
// discover it. Tearing it down only appends its name to the caller's list, which gives both the
// number and the order of the teardowns. The list is held by reference and has to outlive the
// view.
class PreviewView final : public QWidget, public CameraPreviewView {
public:
    PreviewView(QWidget* parent, std::string name, std::vector<std::string>& stopped)
        : QWidget(parent), name_(std::move(name)), stopped_(stopped) {}
    void tearDownPreview() override { stopped_.push_back(name_); }

private:
    std::string name_;
    std::vector<std::string>& stopped_;
};

class WidgetViewModelTests : public ViewModelWorld {};

TEST_F(WidgetViewModelTests, MenuStopsComingInABurstAreDeliveredOnceAtOnceAndOnceForTheLatest) {
    // The posts come at 0, 200 and 400 ms and the loop ends at 600 ms. The first is delivered at
    // once; the other two merge into a single delivery one second after the first, at 600 + 399 +
    // 1 = 1000 ms.
    for (int i = 0; i < 3; ++i) {
        notifications.post(WidgetNotification::stopRecording);
        executor.runUntilIdle();
        advance(200ms);
    }
    EXPECT_EQ(controller->count("stopRecording"), 1u);
    advance(399ms); // 0.999 s after the first
    EXPECT_EQ(controller->count("stopRecording"), 1u);
    advance(1ms);
    EXPECT_EQ(controller->count("stopRecording"), 2u);
    // Nothing further may be waiting: three posts give two deliveries in total.
    advance(5s);
    EXPECT_EQ(controller->count("stopRecording"), 2u);

    // After a quiet second the next one goes through at once.
    notifications.post(WidgetNotification::stopRecording);
    executor.runUntilIdle();
    EXPECT_EQ(controller->count("stopRecording"), 3u);
}

TEST_F(WidgetViewModelTests, MenuAndActivationNotificationsActOnlyWithTheirFlag) {
    struct Case {
        const char* name;
        nlohmann::json userInfo;
        bool acts;
    };
    // The flag must be a boolean stored under the key that belongs to the notification. For
    // activation its value does not matter, as false still acts, but the string "yes" does not
    // count. A menu entry carrying another entry's key is ignored.
    const Case cases[] = {
        {WidgetNotification::appActivated, nlohmann::json::object(), false},
        {WidgetNotification::appActivated, {{"appActivated", "yes"}}, false},
        {WidgetNotification::appActivated, {{"appActivated", false}}, true},
        {WidgetNotification::menuRecordWindow, {{"menuRecordDisplay", true}}, false},
        {WidgetNotification::menuRecordWindow, {{"menuRecordWindow", true}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.userInfo.dump());
        camera->calls.clear();
        picker->calls.clear();
        notifications.post(c.name, c.userInfo);
        executor.runUntilIdle();
        // Activation runs the set-up; a record entry starts a pick after it.
        EXPECT_EQ(!camera->calls.empty() && camera->calls.front() == "setUp", c.acts);
        const bool picks = std::string(c.name) == WidgetNotification::menuRecordWindow && c.acts;
        EXPECT_EQ(picker->isPicking(), picks);
        if (picks) {
            EXPECT_EQ(picker->lastKind, CaptureKind::window);
            // A pick left open would still be reported by isPicking in the next case.
            picker->cancelPick();
            executor.runUntilIdle();
        }
        // Two quiet seconds keep the cases apart, which matters if posts of the same name are
        // spaced out as the menu stops above are.
        advance(2s);
    }
}

TEST_F(WidgetViewModelTests, OnlyARealChangeOfTheOwnWindowsPreferenceRefreshesTheCapture) {
    startTake();
    controller->calls.clear();
    defaults->set("unrelated", DefaultsValue(true));
    // The notification does not say which key changed, so the model has to compare the value of
    // its own preference with the one it last saw.
    notifications.post(UserDefaults::kDidChangeNotification);
    executor.runUntilIdle();
    EXPECT_EQ(controller->count("refreshContentFilter"), 0u);

    defaults->set("includeOwnWindowsInCapture", DefaultsValue(true));
    notifications.post(UserDefaults::kDidChangeNotification);
    executor.runUntilIdle();
    EXPECT_EQ(controller->count("refreshContentFilter"), 1u);

    // Writing the same value again still posts a change, but there is nothing new to apply and the
    // count stays at 1.
    defaults->set("includeOwnWindowsInCapture", DefaultsValue(true));
    notifications.post(UserDefaults::kDidChangeNotification);
    executor.runUntilIdle();
    EXPECT_EQ(controller->count("refreshContentFilter"), 1u);
}

TEST_F(WidgetViewModelTests, TheQualityLabelReadsTheSavedQualityOnce) {
    int notified = 0;
    // Loading the saved quality on the first read of the label goes through the observable, so
    // observers hear of it exactly once.
    auto token = model->currentQuality.observe([&](const std::optional<Resolution>&) { ++notified; });
    EXPECT_EQ(model->qualityLabel(), "1080p FHD Quality");
    EXPECT_EQ(model->currentQuality.get(), Resolution::FHD);
    EXPECT_EQ(notified, 1);

    saveRecordingQuality(Resolution::UHD, *defaults);
    EXPECT_EQ(model->qualityLabel(), "1080p FHD Quality"); // already loaded
    // Emptying the value is what makes the next label read the preferences again; until then a
    // quality saved elsewhere stays unseen.
    model->currentQuality.set(std::nullopt);
    EXPECT_EQ(model->qualityLabel(), "4k UHD Quality");
    // A value set directly wins over the saved one, which is still UHD here.
    model->currentQuality.set(Resolution::QVGA);
    EXPECT_EQ(model->qualityLabel(), "240p QVGA Quality");
}

TEST_F(WidgetViewModelTests, ReleasingTheDevicesStopsOnlyWhatRuns) {
    // Neither device runs yet. The subscriptions are cancelled regardless, but no stop request may
    // go out.
    run(model->releaseDeviceSubscriptions());
    EXPECT_EQ(camera->calls, std::vector<std::string>{"cancelSubscriptions"});
    EXPECT_EQ(microphone->calls, std::vector<std::string>{"cancelSubscriptions"});

    camera->calls.clear();
    microphone->calls.clear();
    microphone->state().isRunning.set(true);
    run(model->releaseDeviceSubscriptions());
    EXPECT_EQ(camera->calls, std::vector<std::string>{"cancelSubscriptions"});
    // The subscriptions go first and the device is stopped after them; the idle camera still gets
    // no stop.
    EXPECT_EQ(microphone->calls, (std::vector<std::string>{"cancelSubscriptions", "stopAudio"}));
}

TEST_F(WidgetViewModelTests, CameraPreviewsAreStoppedAtEveryDepthParentFirst) {
    ensureQtApplication();
    // Declared ahead of the widgets, so that it is destroyed after the previews that refer to it.
    std::vector<std::string> stopped;
    QWidget root;
    auto* outer = new PreviewView(&root, "outer", stopped);
    // An ordinary widget between the two previews: the walk must go on through widgets that are
    // not previews themselves, or "inner" would be missed.
    auto* plain = new QWidget(outer);
    new PreviewView(plain, "inner", stopped);
    new QWidget(&root);
    stopCameraPreviews(&root);
    EXPECT_EQ(stopped, (std::vector<std::string>{"outer", "inner"}));
    // A null root is accepted and adds nothing to the list.
    stopCameraPreviews(nullptr);
    EXPECT_EQ(stopped.size(), 2u);
}

TEST_F(WidgetViewModelTests, CleanUpReleasesWhatTheWidgetHeldAndLeavesTheModelUsable) {
    ensureQtApplication();
    std::vector<std::string> stopped;
    QWidget window;
    new PreviewView(&window, "bubble", stopped);
    widgetWindow = &window;
    // Only the camera is marked as running, which is why stopCamera is expected below.
    camera->state().isRunning.set(true);
    // Even an empty list counts as cached, so the later check passes only if the clean-up really
    // drops it.
    windowList.setCachedWindowList(std::vector<Window>{});
    // The test keeps its own reference, so the timer can still be asked about its cancellation
    // after the model has let it go.
    auto timer = std::make_shared<RepeatingTimer>(
        executor, 1s, [] {}, clock);
    model->setRestartTimer(timer);

    run(model->cleanup());

    EXPECT_EQ(camera->calls, (std::vector<std::string>{"cancelSubscriptions", "stopCamera"}));
    EXPECT_EQ(picker->calls, std::vector<std::string>{"cleanup"});
    EXPECT_FALSE(windowList.cachedWindowList());
    EXPECT_TRUE(timer->isCancelled());
    EXPECT_FALSE(model->restartTimer());
    EXPECT_EQ(stopped, std::vector<std::string>{"bubble"});

    widgetWindow = nullptr; // without a widget window the previews are skipped
    run(model->cleanup());
    startTake();
    EXPECT_EQ(state->sessionState().kind, SessionState::Kind::recording);
}

/// The clean-ups that follow one another (the close button's, the closing window's, a deferred one after a
/// stop) release once; whatever is taken again in between makes the next one release again.
TEST_F(WidgetViewModelTests, ASecondCleanUpReleasesNothingUntilSomethingIsTakenAgain) {
    ensureQtApplication();
    std::vector<std::string> stopped;
    QWidget window;
    new PreviewView(&window, "bubble", stopped);
    widgetWindow = &window;
    // Brings the model into the released state from which the first step starts; what this call
    // releases is cleared away below.
    run(model->cleanup());
    camera->calls.clear();
    picker->calls.clear();
    stopped.clear();

    struct Step {
        const char* what;
        std::function<void()> between;
        bool releases;
    };
    // The order matters, because each step starts from what the clean-up before it left. The first
    // "nothing taken" follows the clean-up above and releases nothing; "set up again" makes the
    // next one release, and "nothing taken since" shows that this release used up the reason for
    // another.
    const Step steps[] = {
        {"nothing taken", [] {}, false},
        {"set up again", [&] { run(model->setup()); }, true},
        {"nothing taken since", [] {}, false},
        {"a take", [&] { startTake(); }, true},
        {"a countdown timer",
         [&] {
             model->setRestartTimer(std::make_shared<RepeatingTimer>(
                 executor, 1s, [] {}, clock));
         },
         true},
        {"a camera chosen",
         [&] {
             run(model->selectCamera(Device{"cam-2", "Other"}));
         },
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.between();
        // Cleared after the step and not before it, since taking something can itself record calls
        // that would be mistaken for the clean-up's.
        camera->calls.clear();
        picker->calls.clear();
        stopped.clear();
        run(model->cleanup());
        // The release is all or nothing: camera, picker and preview must agree in every step. The
        // preview stays in the window after a teardown, so it can be reported again.
        EXPECT_EQ(camera->count("cancelSubscriptions"), step.releases ? 1u : 0u);
        EXPECT_EQ(picker->calls.size(), step.releases ? 1u : 0u);
        EXPECT_EQ(stopped.size(), step.releases ? 1u : 0u) << "the preview is torn down with the rest";
    }
}

/// How each shortcut is answered: by the session state, the busy flags and the action. The answer is the
/// request that reaches the recording controller ("" for none).
TEST_F(WidgetViewModelTests, ShortcutsAreAnsweredBySessionStateAndBusyness) {
    enum class Setup { recording, paused, idle, countIn, stopping, restarting, requesting };
    struct Case {
        Action action;
        Setup setup;
        std::string request;
    };
    // During a take, the display, window and instant shortcuts act as a stop, whereas the area
    // shortcut sends nothing. The rows from countIn onwards show that a count-in or a raised busy
    // flag suppresses the request, a cancel included while the model is requesting.
    const Case cases[] = {
        {Action::recordDisplay, Setup::recording, "stopRecording"},
        {Action::recordWindow, Setup::recording, "stopRecording"},
        {Action::recordInstant, Setup::paused, "stopRecording"},
        {Action::recordArea, Setup::recording, ""},
        {Action::stopRecording, Setup::recording, "stopRecording"},
        {Action::stopRecording, Setup::idle, ""},
        {Action::cancelRecording, Setup::paused, "cancelRecording"},
        {Action::cancelRecording, Setup::idle, ""},
        {Action::restartRecording, Setup::recording, "restartRecording"},
        {Action::restartRecording, Setup::idle, ""},
        {Action::pauseResumeRecording, Setup::recording, "pauseRecording"},
        {Action::pauseResumeRecording, Setup::paused, "resumeRecording"},
        {Action::pauseResumeRecording, Setup::idle, ""},
        {Action::pauseResumeRecording, Setup::countIn, ""},
        {Action::stopRecording, Setup::countIn, ""},
        {Action::stopRecording, Setup::stopping, ""},
        {Action::restartRecording, Setup::restarting, ""},
        {Action::recordDisplay, Setup::requesting, ""},
        {Action::cancelRecording, Setup::requesting, ""},
    };
    for (const auto& c : cases) {
        // The last two digits give the setup in declaration order, so a trace ending in 01 is
        // paused and one ending in 06 is requesting.
        SCOPED_TRACE(static_cast<int>(c.action) * 100 + static_cast<int>(c.setup));
        if (c.setup != Setup::idle) {
            startTake();
        }
        switch (c.setup) {
        case Setup::paused:
            run(model->pauseCapture());
            break;
        case Setup::countIn:
            state->setSessionState(SessionState::preparing());
            break;
        case Setup::stopping:
            // The busy flags are raised by hand with no operation behind them, so these rows test
            // the flag alone and not the effects of a real stop or restart.
            model->isStopping.set(true);
            break;
        case Setup::restarting:
            model->isRestarting.set(true);
            break;
        case Setup::requesting:
            model->isRequesting.set(true);
            break;
        default:
            break;
        }
        // Starting and pausing the take may have left calls of their own, and the first entry is
        // read as the answer below.
        controller->calls.clear();

        model->handleShortcut(c.action);
        EXPECT_TRUE(controller->calls.empty()) << "the operation runs after the shortcut was handled";
        executor.runUntilIdle();

        EXPECT_EQ(controller->calls.empty() ? std::string() : controller->calls.front(), c.request);
        // No operation will lower the flags raised by hand, and one left up would silence the rows
        // that follow.
        model->isStopping.set(false);
        model->isRestarting.set(false);
        model->isRequesting.set(false);
        run(model->resetToIdle());
        // Outlasts the 200 ms clean-up that a stop defers, so it cannot run into the next take.
        advance(1s);
    }
}

TEST_F(WidgetViewModelTests, PauseResumeDecidesWhenItRunsAndToggles) {
    startTake();
    controller->calls.clear();
    // The choice is made when the queued work runs. The first then finds the take running and
    // pauses it, the second finds it paused and resumes it; choosing at the moment of the key
    // press would have paused twice.
    model->handleShortcut(Action::pauseResumeRecording);
    model->handleShortcut(Action::pauseResumeRecording); // both fired before the first ran
    executor.runUntilIdle();
    EXPECT_EQ(controller->calls, (std::vector<std::string>{"pauseRecording", "resumeRecording"}));
    EXPECT_FALSE(model->isPaused.get());
}

// Each global shortcut name goes to its own action, through the router: what the widget then does tells the
// actions apart (a pick of its kind, the display under the pointer, the controller's request, drawing).
TEST_F(WidgetViewModelTests, EveryShortcutNameIsRoutedToItsOwnAction) {
    namespace names = QuorviaShortcuts;
    struct Case {
        ShortcutName name;
        bool duringATake; // else while idle
        std::string answer;
    };
    const Case cases[] = {
        {names::toggleRecordDisplay(), false, "pick display"},
        {names::toggleRecordWindow(), false, "pick window"},
        {names::toggleRecordArea(), false, "pick region"},
        {names::toggleRecordInstant(), false, "display under the pointer"},
        {names::togglePauseResumeRecording(), true, "pauseRecording"},
        {names::toggleRestartRecording(), true, "restartRecording"},
        {names::toggleStopRecording(), true, "stopRecording"},
        {names::toggleCancelRecording(), true, "cancelRecording"},
        {names::toggleAnnotation(), true, "drawing"},
    };
    defaults->set("annotationEnabled", true);
    ShortcutRouter router;
    router.registerModel(model);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.rawValue);
        if (c.duringATake) {
            startTake();
        }
        // The answer is worked out from these three traces, so a leftover pick or display query
        // would be credited to the wrong shortcut.
        controller->calls.clear();
        displays->calls.clear();
        picker->lastKind.reset();
        const auto action = ShortcutRouter::actionForShortcut(c.name);
        ASSERT_TRUE(action);
        router.route(*action);
        executor.runUntilIdle();

        std::string answer;
        // The strongest sign is looked at first: drawing, then a pick, then a display query, and
        // only then the controller's requests. If none applies the answer stays empty and the
        // comparison fails.
        if (annotation->annotating.get()) {
            answer = "drawing";
        } else if (picker->lastKind) {
            const CaptureKind kind = *picker->lastKind;
            answer = kind == CaptureKind::display  ? "pick display"
                     : kind == CaptureKind::window ? "pick window"
                                                   : "pick region";
        } else if (!displays->calls.empty()) {
            answer = "display under the pointer";
        } else if (std::find(controller->calls.begin(), controller->calls.end(), c.answer) !=
                   controller->calls.end()) {
            // The expected request may stand anywhere in the list, since other calls can surround
            // it. A different request leaves the answer empty.
            answer = c.answer;
        }
        EXPECT_EQ(answer, c.answer);

        // Undoes whatever the shortcut opened, be it a pick, an alert or drawing, and lets it
        // unwind on the executor before the flags and the session are reset for the next row.
        if (picker->isPicking()) {
            picker->cancelPick();
        }
        alerts.answer("OK");
        if (annotation->annotating.get()) {
            model->deactivateAnnotation();
        }
        executor.runUntilIdle();
        model->isStopping.set(false);
        model->isRestarting.set(false);
        model->isRequesting.set(false);
        run(model->resetToIdle());
        advance(1s);
    }
}

TEST_F(WidgetViewModelTests, TheRouterHandsActionsOnlyToARegisteredModel) {
    startTake();
    controller->calls.clear();
    ShortcutRouter router;
    // Routing with no model registered must be harmless: the action is dropped, not kept for a
    // model that registers later, as the single stop counted below confirms.
    router.route(Action::stopRecording);
    executor.runUntilIdle();
    EXPECT_TRUE(controller->calls.empty());

    router.registerModel(model);
    router.route(Action::stopRecording);
    executor.runUntilIdle();
    EXPECT_EQ(controller->count("stopRecording"), 1u);
    EXPECT_EQ(ShortcutRouter::actionForShortcut(QuorviaShortcuts::toggleStopRecording()),
              Action::stopRecording);
    // A shortcut that is not the widget's yields no action, so callers have to check the result
    // before they use it.
    EXPECT_FALSE(ShortcutRouter::actionForShortcut(QuorviaShortcuts::teleprompterPlayPause()));
}

} // namespace
} // namespace qv::viewmodel_test
