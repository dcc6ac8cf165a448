// The three device watchers of the view model: the silent microphone's prompt, and the camera and
// microphone states with their error alerts and disconnect reports.

#include "ViewModelWorld.h"

#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Each test gets its own fixture, so the world, the captured logs and the event list start empty
// every time. The list stays empty until a test calls watchTransportEvents.
class ObserversTest : public ::testing::Test {
protected:
    ViewModelWorld world;
    LogCapture logs;
    std::vector<std::string> events_;
    // Declared after the vector, so it is destroyed before it. The callback behind it captures
    // this and appends to events_.
    ObserverToken eventsToken_;

    // Records the "event" value of each transport notification posted from this call on, with an
    // empty string as the fallback when the key is missing. It also requires that the notification
    // carries no sender object.
    void watchTransportEvents() {
        eventsToken_ = world.center.addObserver("recordingTransportChanged", [this](const Notification& n) {
            EXPECT_EQ(n.object, nullptr);
            events_.push_back(n.userInfo.value("event", ""));
        });
    }
};

// Covers the whole life of one silent spell: pause, sound, sheet, answer, and then a second spell.
// The prompt belongs to the change of the flag from off to on, not to the flag being on.
TEST_F(ObserversTest, SilenceFromTheMicrophonePausesOnceAndAsksOnce) {
    world.make();
    world.setSession(SessionState::recording(20));
    // Watching and clearing the log come after the session is set, so what is checked below can
    // only stem from the silence.
    watchTransportEvents();
    world.log.clear();

    world.recording->noAudio = true;
    world.advance(100ms);
    EXPECT_TRUE(world.log.has("recording.pauseRecording"));
    EXPECT_TRUE(world.model->isPaused.get());
    EXPECT_THAT(events_, ElementsAre("paused"));
    ASSERT_EQ(world.alerts.openCount(), 1u);
    // alertTexts joins title, explanation and buttons with "|", and the buttons among themselves
    // with a comma.
    EXPECT_EQ(world.alertTexts().back(),
              "Audio Warning|We didn't detect any audio from your Microphone|Continue Anyway,Cancel");
    EXPECT_EQ(world.alerts.shown().back().sheetParent, world.widget.get());
    // Compares the first positions in the call log, so the sound has to come before the sheet. If
    // the sound were never played, the left side would be end() and the check would fail as well.
    EXPECT_LT(std::find(world.log.calls.begin(), world.log.calls.end(), "sound bump.wav"),
              std::find(world.log.calls.begin(), world.log.calls.end(), "alert Audio Warning sheet"));

    // The first 100 ms were enough to raise the prompt, so two seconds leave room for about twenty
    // more readings with the flag still on.
    world.advance(2s);
    EXPECT_EQ(world.alerts.shown().size(), 1u) << "no second prompt while the flag stays on";
    ASSERT_TRUE(world.alerts.answer("Continue Anyway"));
    world.advance(1s);
    EXPECT_TRUE(world.log.has("recording.resumeRecording"));
    EXPECT_EQ(world.alerts.shown().size(), 1u);

    // Polling goes on: the flag turning off and on again asks again, and "Cancel" discards the take.
    world.recording->noAudio = false;
    // The watcher has to read the flag as off at least once here. Turning it off and on with no
    // time in between would leave nothing for it to notice.
    world.advance(200ms);
    world.recording->noAudio = true;
    world.advance(100ms);
    ASSERT_EQ(world.alerts.shown().size(), 2u);
    ASSERT_TRUE(world.alerts.answer("Cancel"));
    world.advance(1s);
    EXPECT_TRUE(world.log.has("recording.cancelRecording"));
    // One pause for each silent spell. Counting "paused" alone keeps this check independent of
    // what other events the resume and the cancel report.
    EXPECT_EQ(std::count(events_.begin(), events_.end(), "paused"), 2);
}

// The flag is on before the model exists, so the very first reading already differs from the
// assumed previous one and raises the prompt.
TEST_F(ObserversTest, AWatcherInstalledWhileTheFlagIsOnAsksAtOnceAndAReinstallLeavesOneWatcher) {
    world.recording->noAudio = true;
    world.make();
    world.settle();
    ASSERT_EQ(world.alerts.openCount(), 1u) << "the previous reading starts at false";
    ASSERT_TRUE(world.alerts.answer("Continue Anyway"));
    world.advance(1s);

    // Installing again replaces the watcher; the new one asks again, once.
    world.model->setupFailedAudioObserver();
    // Called twice with no time passing in between. The total below is 2: one prompt from the
    // first watcher and one from the last. Had the middle watcher survived, it would have asked
    // too and made 3.
    world.model->setupFailedAudioObserver();
    world.advance(500ms);
    EXPECT_EQ(world.alerts.shown().size(), 2u);
    ASSERT_TRUE(world.alerts.answer("Continue Anyway"));
    world.advance(1s);
}

// Uses the fake's counter of flag readings to tell waiting from polling, since a watcher that
// polls while the flag is off would show no other trace.
TEST_F(ObserversTest, BetweenTakesTheWatcherWaitsForTheSessionInsteadOfPolling) {
    world.make();
    world.settle();
    // Taken after settling, so that readings made during installation are part of the baseline and
    // not mistaken for polling.
    const int checks = world.recording->audioChecks.load();
    world.advance(10s);
    EXPECT_EQ(world.recording->audioChecks.load(), checks) << "no readings while no take is under way";

    // A take begins: the watcher reads the flag again, each interval, and asks when it turns on.
    world.setSession(SessionState::recording(0));
    // No time passes between the start of the take and this line, so the first reading made as the
    // clock advances already finds the flag on.
    world.recording->noAudio = true;
    world.advance(100ms);
    EXPECT_GT(world.recording->audioChecks.load(), checks);
    EXPECT_EQ(world.alerts.openCount(), 1u);
    ASSERT_TRUE(world.alerts.answer("Cancel"));
    world.advance(1s);
}

// Replacing the watcher must not close or answer the sheet it raised. Both sheets stay answerable,
// and each answer still acts on the take.
TEST_F(ObserversTest, ThePromptOutlivesTheWatcherThatAskedIt) {
    world.make();
    world.setSession(SessionState::recording(20));
    world.recording->noAudio = true;
    world.advance(100ms);
    ASSERT_EQ(world.alerts.openCount(), 1u);
    world.model->setupFailedAudioObserver(); // as an activation of the application would
    world.settle();
    // The replaced watcher's question stays up (nobody answers it for the user); the new watcher, starting
    // from "no silence seen", asks too.
    ASSERT_EQ(world.alerts.openCount(), 2u);
    world.log.clear();
    // One answer for each of the two open prompts. The log was cleared just before, so the resume
    // found below comes from these answers, and no cancel may come from the replaced watcher.
    ASSERT_TRUE(world.alerts.answer("Continue Anyway"));
    ASSERT_TRUE(world.alerts.answer("Continue Anyway"));
    world.advance(1s);
    EXPECT_TRUE(world.log.has("recording.resumeRecording"));
    EXPECT_FALSE(world.log.has("recording.cancelRecording"));
}

// One row of the device error table. The camera flag decides which of the two setters is called;
// the other is left empty, and calling an empty std::function would throw, so flag and setter must
// agree.
struct ErrorCase {
    const char* name;
    bool camera;
    std::function<void(CameraState&)> setCamera;
    std::function<void(AudioState&)> setMicrophone;
    const char* alert; // "" when none is shown
    // The button pressed on the alert. It is not read when no alert is expected.
    const char* answer;
    const char* openedPane; // the settings link handed to the opener, or ""
};

class DeviceErrorTest : public ObserversTest, public ::testing::WithParamInterface<ErrorCase> {};

// Puts an error straight into the camera's or microphone's state, lets the watchers react, and
// compares the alert with the row. Whatever the row, the errors must be gone afterwards and no
// take may be stopped.
TEST_P(DeviceErrorTest, AnErrorOutsideATakeIsShownOnceAndCleared) {
    const auto& c = GetParam();
    world.make();
    world.log.clear();
    if (c.camera) {
        c.setCamera(world.camera->state());
    } else {
        c.setMicrophone(world.microphone->state());
    }
    world.settle();
    // A row without an alert still has its error cleared, which the checks after this branch
    // require. Silence towards the user does not mean that the report was ignored.
    if (std::string(c.alert).empty()) {
        EXPECT_EQ(world.alerts.shown().size(), 0u) << c.name;
    } else {
        ASSERT_EQ(world.alerts.openCount(), 1u) << c.name;
        EXPECT_EQ(world.alertTexts().back(), c.alert);
        EXPECT_EQ(world.alerts.shown().back().alert.style, Alert::Style::critical);
        // Device errors come up as "modal", unlike the silence prompt, which is logged as a
        // "sheet" on the widget.
        EXPECT_TRUE(
            world.log.has(std::string("alert ") + world.alerts.shown().back().alert.messageText + " modal"));
        ASSERT_TRUE(world.alerts.answer(c.answer));
        world.settle();
    }
    // Both devices are checked in every row, whichever one was given the error.
    EXPECT_FALSE(world.camera->state().error.get().has_value());
    EXPECT_FALSE(world.microphone->state().error.get().has_value());
    EXPECT_FALSE(world.microphone->state().disconnectedDeviceName.get().has_value());
    EXPECT_FALSE(world.log.has("recording.stopRecording")) << "no take was running";
    if (!std::string(c.openedPane).empty()) {
        EXPECT_TRUE(logs.containsSubstring(c.openedPane)) << logs.dump();
    } else {
        EXPECT_FALSE(logs.containsSubstring("x-apple.systempreferences")) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceErrorTest,
    ::testing::Values(
        ErrorCase{"camera_setup",
                  true,
                  [](CameraState& s) { s.error.set(CameraError::setupFailed("M1")); },
                  {},
                  "Camera Setup Failed|M1|OK",
                  "OK",
                  ""},
        ErrorCase{"camera_unavailable",
                  true,
                  [](CameraState& s) { s.error.set(CameraError::deviceUnavailable("M2")); },
                  {},
                  "Camera Unavailable|M2|OK",
                  "OK",
                  ""},
        ErrorCase{"camera_disconnected_idle",
                  true,
                  [](CameraState& s) {
                      // Name and capturing flag are set ahead of the error, so a watcher that
                      // reacts to the error finds the whole report in place. New rows for a
                      // disconnect should keep this order.
                      s.disconnectedDeviceName.set("Cam");
                      // True although no take runs. The row still expects the plain alert and no
                      // stop, so this flag alone must not count as a take.
                      s.disconnectedDeviceWasCapturing.set(true);
                      s.error.set(CameraError::deviceDisconnected("Cam"));
                  },
                  {},
                  "Camera Disconnected|Cam was disconnected|OK",
                  "OK",
                  ""},
        ErrorCase{"camera_permission",
                  true,
                  [](CameraState& s) { s.error.set(CameraError::permissionDenied()); },
                  {},
                  // No settings pane opens here: the alert offers only what works.
                  "Camera Permission Required|Camera access denied. Please make sure your account may "
                  "open the camera's device (usually the video group).|OK",
                  "OK",
                  ""},
        ErrorCase{"microphone_setup",
                  false,
                  {},
                  [](AudioState& s) { s.error.set(AudioError::setupFailed("M3")); },
                  "Microphone Setup Failed|M3|OK",
                  "OK",
                  ""},
        ErrorCase{
            "microphone_permission",
            false,
            {},
            [](AudioState& s) { s.error.set(AudioError::permissionDenied()); },
            "Microphone Permission Required|Microphone access denied. Please check that the sound server "
            "is running.|OK",
            "OK",
            ""},
        ErrorCase{"microphone_disconnected_idle",
                  false,
                  {},
                  [](AudioState& s) {
                      // With the error set as well, an idle loss of the microphone is cleared
                      // without a word, whereas the camera row for the same event shows an alert.
                      s.disconnectedDeviceName.set("USB Mic");
                      s.error.set(AudioError::deviceDisconnected("USB Mic"));
                  },
                  "",
                  "",
                  ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The same three fields as in the idle camera row, but with a take under way. The loss now leads
// to a stop, and the stop's alert takes the place of the error alert.
TEST_F(ObserversTest, ACameraLostDuringATakeStopsItWithoutAnErrorAlert) {
    world.make();
    world.setSession(SessionState::recording(15));
    world.log.clear();
    // Queued ahead, because the alert comes up while the clock advances below, where the test
    // cannot answer it by hand.
    world.alerts.script("OK");
    auto& state = world.camera->state();
    state.disconnectedDeviceName.set("Cam");
    state.disconnectedDeviceWasCapturing.set(true);
    state.error.set(CameraError::deviceDisconnected("Cam"));
    world.advance(1s);

    EXPECT_TRUE(world.log.has("recording.stopRecording"));
    ASSERT_EQ(world.alerts.shown().size(), 1u) << "only the stop's own alert";
    EXPECT_EQ(world.alerts.shown()[0].alert.messageText, "Camera Disconnected");
    // The title is the same as that of the idle alert, so only the text tells them apart: the idle
    // one ends after "Cam was disconnected", this one goes on with "so".
    EXPECT_THAT(world.alerts.shown()[0].alert.informativeText,
                ::testing::StartsWith("Cam was disconnected, so"));
    EXPECT_FALSE(state.error.get().has_value());
    EXPECT_FALSE(state.disconnectedDeviceName.get().has_value());
    EXPECT_FALSE(state.disconnectedDeviceWasCapturing.get());
}

// Two halves with the same kind of report, a device name without an error. Paused, it is handled
// and cleared; idle, it is left standing without an alert.
TEST_F(ObserversTest, AMicrophoneLostWhilePausedIsHandledAndWhileIdleWithoutAnErrorStaysReported) {
    world.make();
    // Only the pause flag is set, not the session. It is enough for the loss to be treated as
    // happening during a take.
    world.model->isPaused.set(true);
    world.log.clear();
    world.microphone->state().disconnectedDeviceName.set("USB Mic");
    world.advance(3s);
    // The log was cleared before the loss, so a pause asked for on its account would show up here.
    EXPECT_FALSE(world.log.has("recording.pauseRecording")) << "already paused";
    ASSERT_EQ(world.alerts.openCount(), 1u);
    EXPECT_EQ(world.alerts.shown()[0].alert.messageText, "Microphone Disconnected");
    EXPECT_FALSE(world.microphone->state().disconnectedDeviceName.get().has_value());
    ASSERT_TRUE(world.alerts.answer("Stop Recording"));
    world.advance(1s);

    world.model->isPaused.set(false);
    world.setSession(SessionState::idle());
    world.microphone->state().disconnectedDeviceName.set("Other Mic");
    world.advance(3s);
    EXPECT_EQ(world.alerts.shown().size(), 1u);
    // The name stays because no error came with it. In the table's idle microphone row the error
    // is set too, and there the name is cleared.
    EXPECT_EQ(world.microphone->state().disconnectedDeviceName.get(), "Other Mic");
}

// Setting up repeatedly must leave one watcher for each device, and clean-up must leave none. Both
// show in the number of alerts.
TEST_F(ObserversTest, ReinstalledWatchersNeverRunTwiceAndCancelledOnesStop) {
    world.make();
    world.run(world.model->setup());
    world.run(world.model->setup());
    world.camera->state().error.set(CameraError::setupFailed("once"));
    world.settle();
    EXPECT_EQ(world.alerts.shown().size(), 1u);
    ASSERT_TRUE(world.alerts.answer("OK"));
    world.settle();

    world.run(world.model->cleanup());
    world.advance(1s);
    // Both a camera error and silence are raised after the clean-up, so a survivor among those
    // watchers would add to the single alert already shown.
    world.camera->state().error.set(CameraError::setupFailed("after clean-up"));
    world.recording->noAudio = true;
    world.advance(1s);
    EXPECT_EQ(world.alerts.shown().size(), 1u);
}

// Opening a pane is observed through the log, where the link appears. Settling before the last
// check gives an alert the chance to come up.
TEST_F(ObserversTest, ThePermissionNoticesOpenTheirPrivacyPaneAndAskForNothing) {
    world.make();
    world.model->openCameraPrivacySettings();
    EXPECT_TRUE(
        logs.containsSubstring("x-apple.systempreferences:com.apple.preference.security?Privacy_Camera"))
        << logs.dump();
    world.model->openMicrophonePrivacySettings();
    EXPECT_TRUE(
        logs.containsSubstring("x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"));
    world.settle();
    EXPECT_EQ(world.alerts.shown().size(), 0u);
}

} // namespace
} // namespace qv::test
