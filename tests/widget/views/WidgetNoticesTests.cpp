/*
 * Tests the widget's notices at two levels: chooseWidgetNotice as a plain function over a table of
 * inputs, and a real WidgetNoticeStack shown in a Qt window. For the second, NoticeWorld hands the
 * stack observables that a test then sets; the test reads back the notice, texts and pixels and
 * presses the button with synthetic mouse events. The actions a press triggers land in two logs,
 * one in NoticeWorld and one in ScriptedUpdates. Time for the queue refresh comes from a manual
 * clock, while the icon's rotation runs on Qt's own animation time. The stack holds pointers into
 * the world, so it has to be destroyed first.
 */
#include "CameraViewWorld.h"
#include "core/foundation/NetworkMonitor.h"
#include "coreui/UpdateState.h"
#include "platform/async/ManualExecutor.h"
#include "support/doubles/FakeNetworkPathMonitor.h"
#include "support/ui/ReferenceImage.h"
#include "widget/views/ClickThroughBackdrop.h"
#include "widget/views/WidgetNotices.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace qv::test {
namespace {

using namespace std::chrono_literals;
using Notice = WidgetNotice;

// Each accessor hands out a reference to a public member, so a test that sets the member drives
// whatever observes it through UpdateState. Starting a download only records the call: the
// downloading and ready flags stay as the test left them.
class ScriptedUpdates final : public UpdateState {
public:
    Observable<bool>& isUpdateAvailable() override { return available; }
    Observable<bool>& isCriticalUpdate() override { return critical; }
    Observable<bool>& isDownloading() override { return downloading; }
    Observable<bool>& isReadyToInstall() override { return ready; }
    Observable<std::optional<Date>>& lastUpdateCheckDate() override { return checked; }
    // Withdrawing the offer here makes the notice change from inside the button's own action,
    // which the install test relies on.
    void installUpdate() override {
        calls.push_back("install");
        available.set(false); // installed: no longer offered
    }
    void downloadAndInstall() override { calls.push_back("download"); }
    void installOnQuit() override {}

    Observable<bool> available{false}, critical{false}, downloading{false}, ready{false};
    Observable<std::optional<Date>> checked;
    std::vector<std::string> calls;
};

/// The stack in a 200-point bubble over a stand-in for the blurred preview, with every action noted.
struct NoticeWorld {
    // Declared first and so destroyed last: the environment below takes raw pointers to its state,
    // pause flag and clock.
    CameraViewWorld world;
    Observable<bool> validToken{true};
    std::shared_ptr<ScriptedUpdates> updates = std::make_shared<ScriptedUpdates>();
    // No handle to the fake path monitor or its executor is kept; tests change the interface flags
    // directly through setNetworkUsable.
    std::shared_ptr<NetworkMonitor> network = NetworkMonitor::create(
        std::make_unique<FakeNetworkPathMonitor>(), std::make_shared<ManualExecutor>());
    std::vector<std::string> calls;
    QWidget bubble;
    WidgetNoticeStack* stack = nullptr;

    // With false, the network monitor and update manager are left out of the environment, yet both
    // objects still exist here, so a test can change them and check that the stack takes no
    // notice.
    explicit NoticeWorld(bool withServices = true) {
        WidgetNoticeEnvironment env;
        env.state = &world.state;
        env.recordingState = world.recording;
        env.isPaused = &world.isPaused;
        env.sqliteService = world.queue;
        env.validToken = &validToken;
        if (withServices) {
            env.networkMonitor = network;
            env.updateManager = updates;
        }
        // This lambda is a coroutine, so its body reads the captured this through the closure
        // object; the closure must still exist when the body runs.
        env.openLoginPage = [this]() -> Task<void> {
            calls.push_back("login page");
            co_return;
        };
        // Opening and focusing are logged as separate entries, so the tests can check that both
        // happen and in which order.
        env.openWindow = [this](WindowID id) {
            calls.push_back("open " + std::string(rawValue(id)));
        };
        env.focusWindow = [this](WindowID id) {
            calls.push_back("focus " + std::string(rawValue(id)));
        };
        env.openCameraPrivacySettings = [this] {
            calls.push_back("camera pane");
        };
        env.openMicrophonePrivacySettings = [this] {
            calls.push_back("microphone pane");
        };
        env.clock = &world.clock;
        // The fixed size and flat colour keep the grabbed image the same from run to run, as the
        // comparison with reference images needs.
        bubble.setFixedSize(200, 200);
        bubble.setAutoFillBackground(true);
        QPalette palette = bubble.palette();
        palette.setColor(QPalette::Window, QColor(0x3c, 0x46, 0x50)); // stands for the blurred preview
        bubble.setPalette(palette);
        auto* column = new QVBoxLayout(&bubble);
        stack = new WidgetNoticeStack(std::move(env));
        column->addWidget(stack, 0, Qt::AlignCenter);
        bubble.show();
        settleEvents();
    }
    // Deleting the stack by hand also takes it out of its Qt parent, so the bubble's destructor
    // does not delete it a second time.
    ~NoticeWorld() {
        // The stack's tasks end (cancelled) on the main loop: let them, while the clock they slept on lives.
        delete stack;
        settleEvents();
    }
    // The fourth interface is false either way, so false leaves no interface at all. The flags
    // change one by one, and the events are settled once after the last.
    void setNetworkUsable(bool usable) {
        network->onCellular().set(usable);
        network->onWifi().set(usable);
        network->onEthernet().set(usable);
        network->onOther().set(false);
        settleEvents();
    }
    // The stack's button is a wrapper widget; the QPushButton that takes the mouse is somewhere
    // among its children. Call it only while a notice is showing.
    QPushButton* pressable() const { return stack->button()->findChild<QPushButton*>(); }
    // Sends press and release straight to the button, with no need for a real pointer or window
    // focus. QPushButton reports a click on the release, provided it falls inside the button,
    // hence the centre for both. The release carries NoButton as its held buttons because the left
    // one has just gone up.
    void click() {
        QPushButton* target = pressable();
        const QPointF at = QRectF(target->rect()).center();
        QMouseEvent press(QEvent::MouseButtonPress, at, target->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
        settleEvents();
    }
    /// The bubble as drawn, with the uploading icon held at its first angle.
    QImage look() {
        // There is no rotation unless the uploading notice shows. Pausing comes first so that time
        // cannot move on after the reset to zero, and the animation stays paused afterwards.
        if (QVariantAnimation* turn = stack->rotation()) {
            turn->pause();
            turn->setCurrentTime(0);
        }
        settleEvents();
        return bubble.grab().toImage();
    }
};

// Fonts are pinned before each test because the reference images contain text. The choice table
// below draws nothing and does without this fixture.
class WidgetNoticesTest : public ::testing::Test {
protected:
    void SetUp() override { pinFonts(); }
};

TEST(WidgetNoticeChoice, TheFirstConditionThatHoldsWins) {
    struct Case {
        const char* what;
        WidgetNoticeInputs in;
        std::optional<Notice> notice;
    };
    // The baseline gives no notice, which the first row checks, so each later result comes from
    // that row's changes alone.
    WidgetNoticeInputs settled;
    settled.hasNetworkMonitor = true;
    settled.hasUsableInterface = true;
    settled.hasUpdateManager = true;
    // Changes a copy, so no row can leak into the next.
    const auto with = [&](auto change) {
        WidgetNoticeInputs in = settled;
        change(in);
        return in;
    };
    const std::vector<Case> cases = {
        {"nothing to say", settled, std::nullopt},
        {"signed out, uploads pending, camera denied", with([](auto& in) {
             // Three conditions hold at once; the missing sign-in outranks both the uploads and
             // the camera.
             in.validToken = false;
             in.pendingCount = 2;
             in.cameraGranted = false;
         }),
         Notice::signIn},
        {"update before uploads", with([](auto& in) {
             in.isUpdateAvailable = true;
             in.pendingCount = 2;
         }),
         Notice::update},
        {"the update yields during a take", with([](auto& in) {
             // Skipping the update must fall through to the next condition, here two pending
             // uploads on a usable network, rather than end with no notice.
             in.isUpdateAvailable = true;
             in.isTakeInProgress = true;
             in.pendingCount = 2;
         }),
         Notice::uploading},
        {"no update manager", with([](auto& in) {
             in.hasUpdateManager = false;
             in.isUpdateAvailable = true;
         }),
         std::nullopt},
        {"lingering indicator, network usable", with([](auto& in) { in.uploadIndicatorVisible = true; }),
         Notice::uploading},
        {"lingering indicator, network unusable", with([](auto& in) {
             // Without a usable interface the indicator counts for nothing, and no pending count
             // is set, so the choice passes both upload notices and reaches the microphone.
             in.uploadIndicatorVisible = true;
             in.hasUsableInterface = false;
             in.microphoneGranted = false;
         }),
         Notice::microphonePermission},
        {"pending without a usable interface", with([](auto& in) {
             in.pendingCount = 3;
             in.hasUsableInterface = false;
         }),
         Notice::pending},
        {"pending without a network monitor", with([](auto& in) {
             in.pendingCount = 3;
             in.hasNetworkMonitor = false;
             in.hasUsableInterface = false;
         }),
         Notice::pending},
        {"camera before microphone", with([](auto& in) {
             in.cameraGranted = false;
             in.microphoneGranted = false;
         }),
         Notice::cameraPermission},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chooseWidgetNotice(c.in), c.notice) << c.what;
    }
}

TEST_F(WidgetNoticesTest, EachNoticeShowsItsTextsAndItsButtonDoesItsJob) {
    struct Case {
        const char* reference;
        std::function<void(NoticeWorld&)> setup;
        Notice notice;
        const char* title;
        const char* button;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"notice-sign-in",
         [](NoticeWorld& w) { w.validToken.set(false); },
         Notice::signIn,
         "Authentication required",
         "Sign in",
         {"login page"}},
        {"notice-update",
         [](NoticeWorld& w) { w.updates->available.set(true); },
         Notice::update,
         "New release available",
         "Update version",
         {"download"}},
        {"notice-uploading",
         [](NoticeWorld& w) {
             w.world.state.uploadIndicatorVisible.set(true);
             // The mark of 40 beats the queue's 35, hence "40% completed" below.
             w.world.state.uploadIndicatorHighWater.set(40);
             w.world.queue->pendingPercentage().set(35);
             w.world.queue->pendingCount().set(2);
         },
         Notice::uploading,
         "Uploading...",
         "40% completed",
         {"open uploads", "focus uploads"}},
        {"notice-pending",
         [](NoticeWorld& w) {
             // The network goes first: three pending uploads on a usable interface would bring up
             // the uploading notice.
             w.setNetworkUsable(false);
             w.world.queue->pendingCount().set(3);
         },
         Notice::pending,
         "Pending uploads",
         "More info",
         {"open uploads", "focus uploads"}},
        {"notice-camera",
         [](NoticeWorld& w) { w.world.recording->cameraGranted.set(false); },
         Notice::cameraPermission,
         "Camera permission",
         "Request",
         {"camera pane"}},
        {"notice-microphone",
         [](NoticeWorld& w) { w.world.recording->microphoneGranted.set(false); },
         Notice::microphonePermission,
         "Microphone permission",
         "Request",
         {"microphone pane"}},
    };
    for (const Case& c : cases) {
        // A new world for each row, so no flag or logged call carries over.
        NoticeWorld w;
        ASSERT_EQ(w.stack->notice(), std::nullopt);
        c.setup(w);
        settleEvents();
        ASSERT_EQ(w.stack->notice(), c.notice) << c.reference;
        EXPECT_EQ(w.stack->title()->text().toStdString(), c.title) << c.reference;
        EXPECT_EQ(w.stack->buttonText().toStdString(), c.button) << c.reference;
        EXPECT_TRUE(matchesReference(w.look(), "widget/views", c.reference));
        w.click();
        // An action may finish on a later turn of the main loop, so wait for the expected number
        // of calls; the comparison below then checks their content and order.
        ASSERT_TRUE(runUntil([&] { return w.calls.size() + w.updates->calls.size() >= c.calls.size(); }))
            << c.reference;
        std::vector<std::string> calls = w.calls;
        calls.insert(calls.end(), w.updates->calls.begin(), w.updates->calls.end());
        EXPECT_EQ(calls, c.calls) << c.reference;
    }
}

TEST_F(WidgetNoticesTest, TheUpdateButtonShowsTheDownloadThenInstalls) {
    NoticeWorld w;
    w.updates->available.set(true);
    w.updates->downloading.set(true);
    // No turn of the main loop comes between the sets and this read: the notice has to be up to
    // date already.
    ASSERT_EQ(w.stack->notice(), Notice::update);
    QWidget* button = w.stack->button();
    auto* backdrop = button->findChild<ClickThroughBackdrop*>();
    EXPECT_EQ(w.stack->buttonText().toStdString(), "Downloading\u2026");
    EXPECT_FALSE(backdrop->isEnabled());
    w.click();
    EXPECT_TRUE(w.updates->calls.empty()) << "ignored while downloading";

    w.updates->downloading.set(false);
    w.updates->ready.set(true);
    EXPECT_EQ(w.stack->button(), button) << "the same button, updated in place";
    EXPECT_EQ(button->findChild<ClickThroughBackdrop*>(), backdrop) << "the same host";
    EXPECT_EQ(w.stack->buttonText().toStdString(), "Install Update");
    EXPECT_TRUE(backdrop->isEnabled());
    EXPECT_TRUE(matchesReference(w.look(), "widget/views", "notice-update-ready"));
    // The update still outranks these two uploads. Once the install withdraws the offer, they are
    // the next condition that holds, on a usable network, so the notice becomes uploading.
    w.world.queue->pendingCount().set(2);
    w.click(); // the click's own action replaces the notice under it
    EXPECT_EQ(w.updates->calls, std::vector<std::string>{"install"});
    EXPECT_EQ(w.stack->notice(), Notice::uploading) << "once installed, the upload notice takes its place";
    EXPECT_EQ(w.stack->title()->text(), QStringLiteral("Uploading..."));
}

TEST_F(WidgetNoticesTest, WithoutServicesPendingUploadsShowAsPendingAndNoUpdateShows) {
    NoticeWorld w(false);
    w.updates->available.set(true);
    w.world.queue->pendingCount().set(1);
    settleEvents();
    EXPECT_EQ(w.stack->notice(), Notice::pending);
}

TEST_F(WidgetNoticesTest, TheUploadingPercentageIsTheLargerOfTheMarkAndTheQueuesShare) {
    NoticeWorld w;
    w.world.state.uploadIndicatorVisible.set(true);
    w.world.state.uploadIndicatorHighWater.set(40);
    w.world.queue->pendingCount().set(1);
    struct Case {
        double pending;
        const char* text;
    };
    for (const Case& c : {Case{35, "40% completed"}, Case{60, "60% completed"}, Case{99, "99% completed"}}) {
        w.world.queue->pendingPercentage().set(c.pending);
        EXPECT_EQ(w.stack->buttonText().toStdString(), c.text);
    }
}

TEST_F(WidgetNoticesTest, TheUploadingNoticeReReadsTheQueueEveryTenSecondsWhileItShows) {
    NoticeWorld w;
    // Keeps the uploading notice up after the count drops to 0; otherwise the first re-read would
    // end the refresh under test.
    w.world.state.uploadIndicatorVisible.set(true);
    // The file holds nothing: a re-read brings the published count down from this stale value.
    w.world.queue->pendingCount().set(5);
    settleEvents(); // the refresh starts on the next turn of the main loop
    ASSERT_EQ(w.stack->notice(), Notice::uploading);
    // 9999 ms and then 1 ms make exactly 10 s, which pins the interval from both sides.
    w.world.advance(9999ms);
    EXPECT_EQ(w.world.clock.pendingTimers(), 1u) << "still asleep";
    EXPECT_EQ(w.world.queue->pendingCount().get(), 5);
    w.world.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return w.world.queue->pendingCount().get() == 0; })) << "read at 10 s";
    ASSERT_TRUE(runUntil([&] { return w.world.clock.pendingTimers() == 1; })) << "asleep for the next one";

    w.validToken.set(false); // another notice replaces it: its refresh ends
    settleEvents();
    EXPECT_EQ(w.stack->notice(), Notice::signIn);
    // Cancelling the refresh must also take its sleep off the clock, not just ignore it when it
    // wakes.
    EXPECT_EQ(w.world.clock.pendingTimers(), 0u);
}

TEST_F(WidgetNoticesTest, TheUploadingIconTurnsWhileShownAndStartsAgainFromZero) {
    NoticeWorld w;
    w.world.state.uploadIndicatorVisible.set(true);
    w.world.queue->pendingCount().set(1);
    ASSERT_NE(w.stack->rotation(), nullptr);
    EXPECT_EQ(w.stack->rotation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(w.stack->rotation()->duration(), 1500);
    // In Qt a loop count of -1 repeats until stopped.
    EXPECT_EQ(w.stack->rotation()->loopCount(), -1);
    ASSERT_TRUE(runUntil([&] { return w.world.state.rotationDegrees.get() > 0; }));

    w.setNetworkUsable(false);
    EXPECT_EQ(w.stack->notice(), Notice::pending);
    EXPECT_EQ(w.stack->rotation(), nullptr);
    EXPECT_EQ(w.world.state.rotationDegrees.get(), 0.0);

    w.setNetworkUsable(true);
    ASSERT_EQ(w.stack->notice(), Notice::uploading);
    EXPECT_EQ(w.stack->rotation()->state(), QAbstractAnimation::Running);
    // Qt's currentTime adds up over the loops, so a value under 1500 means the first turn is still
    // running.
    EXPECT_LT(w.stack->rotation()->currentTime(), 1500);
}

TEST_F(WidgetNoticesTest, HoveringAnyNoticeButtonSetsTheSharedFlagAndLightensThePlate) {
    NoticeWorld w;
    w.world.recording->cameraGranted.set(false);
    QWidget* button = w.stack->button();
    // Near the left edge at half height, in the bubble's coordinates because look() grabs the
    // whole bubble.
    const QPoint probe = button->mapTo(&w.bubble, QPoint(4, button->height() / 2));
    const QColor before = w.look().pixelColor(probe);
    QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), button->mapToGlobal(QPointF(4, 4)));
    QApplication::sendEvent(button, &enter);
    EXPECT_TRUE(w.world.state.hoverAuthState.get());
    const QColor hovered = w.look().pixelColor(probe);
    EXPECT_NE(before, hovered) << "drawn at 0.7 over the preview";

    // The next notice keeps the flag until the pointer moves.
    w.world.recording->microphoneGranted.set(false);
    // The microphone was denied while the camera still outranked it, so granting the camera moves
    // straight from one notice to the other.
    w.world.recording->cameraGranted.set(true);
    EXPECT_EQ(w.stack->notice(), Notice::microphonePermission);
    EXPECT_TRUE(w.world.state.hoverAuthState.get());
    QEvent leave(QEvent::Leave);
    // Asks for the button again, since the notice has changed since the pointer entered.
    QApplication::sendEvent(w.stack->button(), &leave);
    EXPECT_FALSE(w.world.state.hoverAuthState.get());
}

} // namespace
} // namespace qv::test
