/*
 * Checks both ends of the camera bubble's warnings, which meet in the view state's observables.
 * The first test posts notifications and reads which warning texts the observers set or clear; the
 * second sets those texts directly and reads what the overlay picks to show. Session state and the
 * paused flag come from CameraViewWorld, and settleEvents delivers what waits on the main
 * executor.
 */
#include "CameraViewWorld.h"
#include "support/ui/ReferenceImage.h"
#include "widget/views/RecordingWarnings.h"

#include <gtest/gtest.h>

#include <QVBoxLayout>

namespace qv::test {
namespace {

using Shown = RecordingOverlay::Shown;
using Text = std::optional<std::string>;

// The observers hold references into the world and the notification center, so they are declared
// last: built after both and destroyed before them.
class RecordingWarningsTest : public ::testing::Test {
protected:
    CameraViewWorld world;
    NotificationCenter center;
    RecordingWarningObservers observers{
        center, MainExecutor::get(),
        [this] { return world.recording->sessionState().kind == SessionState::Kind::recording; },
        world.state.showMicWarning, world.state.showCameraEffectsWarning};

    // The reference images contain text, so the fonts have to be fixed before any widget is drawn.
    void SetUp() override { pinFonts(); }
    void post(const char* name, nlohmann::json info) {
        center.post(name, std::move(info));
        settleEvents(); // delivered on the main executor
    }
};

// The steps run in order on one state, so each row's expected texts include what earlier rows
// left. The microphone warning set in the third step is still expected in the fourth and goes in
// the fifth, while the effects text set in the fourth stays until the eighth.
TEST_F(RecordingWarningsTest, NotificationsSetAndClearTheirOwnWarningOnlyWhileRecording) {
    namespace N = RecordingWarningNotification;
    struct Step {
        const char* what;
        SessionState session;
        const char* name;
        nlohmann::json info;
        // The texts expected after the step; empty braces in a row mean no warning.
        Text mic;
        Text effects;
    };
    const Text micText = kMicWarningText;
    const std::vector<Step> steps = {
        {"idle: ignored", SessionState::idle(), N::micSendingInvalidData, {{"invalid", true}}, {}, {}},
        {"preparing: ignored",
         SessionState::preparing(),
         N::cameraEffectsActive,
         {{"warning", "Blur on"}},
         {},
         {}},
        {"invalid microphone",
         SessionState::recording(3),
         N::micSendingInvalidData,
         {{"invalid", true}},
         micText,
         {}},
        {"effects on",
         SessionState::recording(4),
         N::cameraEffectsActive,
         {{"warning", "Portrait is on"}},
         micText,
         "Portrait is on"},
        {"microphone well again",
         SessionState::recording(5),
         N::micSendingInvalidData,
         {{"invalid", false}},
         {},
         "Portrait is on"},
        {"invalid as a text is not true",
         SessionState::recording(6),
         N::micSendingInvalidData,
         {{"invalid", "true"}},
         {},
         "Portrait is on"},
        {"idle keeps what is set",
         SessionState::idle(),
         N::cameraEffectsActive,
         nlohmann::json::object(),
         {},
         "Portrait is on"},
        {"a warning that is not a text clears it",
         SessionState::recording(7),
         N::cameraEffectsActive,
         {{"warning", 42}},
         {},
         {}},
        {"no user info",
         SessionState::recording(8),
         N::micSendingInvalidData,
         nlohmann::json::object(),
         {},
         {}},
    };
    // Neither notification owns this warning, so it has to survive every step unchanged.
    world.state.showSlowStartWarning.set("Waiting for the camera");
    for (const Step& s : steps) {
        // Set before posting: delivery happens inside post(), and the observers then have to find
        // this step's session.
        world.recording->setSessionState(s.session);
        post(s.name, s.info);
        EXPECT_EQ(world.state.showMicWarning.get(), s.mic) << s.what;
        EXPECT_EQ(world.state.showCameraEffectsWarning.get(), s.effects) << s.what;
        EXPECT_EQ(world.state.showSlowStartWarning.get(), Text("Waiting for the camera")) << s.what;
    }
}

TEST_F(RecordingWarningsTest, TheOverlayShowsTheFirstWarningOrThePausedNoticeAndLooksAsDrawn) {
    QWidget bubble;
    // A fixed size and a layout without margins keep the overlay's area the same in each grab, as
    // the image comparison needs.
    bubble.setFixedSize(146, 146);
    bubble.setAutoFillBackground(true);
    QPalette palette = bubble.palette();
    palette.setColor(QPalette::Window, QColor(0x5a, 0x6e, 0x82)); // stands for the camera preview
    bubble.setPalette(palette);
    auto* layout = new QVBoxLayout(&bubble);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* overlay = new RecordingOverlay(world.state, *world.recording, world.isPaused, &bubble);
    layout->addWidget(overlay);
    bubble.show();

    // Both texts are present before recording starts, so the empty overlay below is due to the
    // idle session and not to a lack of warnings.
    world.state.showMicWarning.set(kMicWarningText);
    world.state.showCameraEffectsWarning.set("Studio light is on");
    EXPECT_EQ(overlay->shown(), Shown::nothing) << "only while recording";
    EXPECT_FALSE(overlay->isVisible());

    world.recording->setSessionState(SessionState::recording(10));
    settleEvents();
    // Stops the test here if no warning is shown, because the lines below look inside warning().
    ASSERT_EQ(overlay->shown(), Shown::warning);
    EXPECT_EQ(overlay->warning(), (RecordingWarning{"mic.slash.circle.fill", kMicWarningText}));
    EXPECT_TRUE(matchesReference(bubble.grab().toImage(), "widget/views", "warning-microphone"));

    // The order of rank is microphone, slow start, camera effects. Clearing the highest one
    // uncovers the next: first the hourglass, then the sparkles. The choice is read without
    // turning the loop; settleEvents is only needed before the next grab.
    world.state.showSlowStartWarning.set("Camera is slow to start");
    EXPECT_EQ(overlay->warning()->symbol, "mic.slash.circle.fill") << "outranked";
    world.state.showMicWarning.set(std::nullopt);
    EXPECT_EQ(overlay->warning(), (RecordingWarning{"hourglass.circle.fill", "Camera is slow to start"}));
    world.state.showSlowStartWarning.set(std::nullopt);
    EXPECT_EQ(overlay->warning(), (RecordingWarning{"sparkles", "Studio light is on"}));
    settleEvents();
    EXPECT_TRUE(matchesReference(bubble.grab().toImage(), "widget/views", "warning-camera-effects"));

    // The camera effects text is still set, so this shows that the paused notice outranks a
    // warning. Pausing doesn't clear the text, which is why it returns on resuming.
    world.isPaused.set(true);
    settleEvents();
    EXPECT_EQ(overlay->shown(), Shown::paused);
    EXPECT_TRUE(matchesReference(bubble.grab().toImage(), "widget/views", "paused-notice"));
    world.isPaused.set(false);
    EXPECT_EQ(overlay->shown(), Shown::warning) << "the warning shows again on resuming";
    EXPECT_EQ(overlay->warning()->symbol, "sparkles");

    // The session is still recording: with no text left and no pause, the overlay hides
    // altogether.
    world.state.showCameraEffectsWarning.set(std::nullopt);
    EXPECT_EQ(overlay->shown(), Shown::nothing);
    EXPECT_FALSE(overlay->isVisible());
}

} // namespace
} // namespace qv::test
