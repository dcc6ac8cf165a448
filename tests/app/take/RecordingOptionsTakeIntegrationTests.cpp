// Recording options changed on the settings window's recording page reach the next take: the page writes the
// preferences store the widget's real stack reads, and each take's "project.json" in its package folder shows
// which tracks it recorded. The stack runs on the synthetic desktop of the widget's own tests (the
// test-pattern camera, the tone microphone), over the fake backend and the local S3 server.

#include "WidgetStackTestSupport.h"

#include "core/model/ProjectJson.h"
#include "core/model/ProjectState.h"
#include "settings/RecordingView.h"
#include "settings/SettingsTestSupport.h"

#include <fstream>
#include <set>
#include <sstream>

namespace qv {
namespace {

using namespace stack_test;

class RecordingOptionsTakeTest : public WidgetStackTest {
protected:
    void wire() override {
        defaults->set(CameraController::kPreferredCameraKey, DefaultsValue(std::string("camera-1")));
    }

    /// A stream configured to capture the system's sound delivers it with its frames (50 ms of a tone each
    /// step of the stack), as a real one does; any other delivers none.
    void driveScreen() override {
        WidgetStackTest::driveScreen();
        auto stream = screen.lastStream();
        if (stream && stream->isRunning() && stream->configuration().capturesAudio) {
            stream->emitAudio(2400, 440);
        }
    }

    /// Records a display take for four seconds (a shorter one is cancelled) and stops it; returns the record
    /// its package folder holds.
    std::optional<ProjectJson> recordTake() {
        // The user comes back to the program: the widget opens the camera and the microphone again.
        center.post(WidgetNotification::appActivated, {{"appActivated", true}});
        if (!stepUntil([&] {
                return stack->cameraController()->state().isRunning.get() &&
                       stack->audioController()->state().isRunning.get();
            })) {
            ADD_FAILURE() << "the devices did not open\n" << logs.dump();
            return std::nullopt;
        }
        auto start = spawn(executor, model().beginCapture(CaptureKind::display));
        if (!stepUntil([&] {
                return start.isDone() && stack->recordingController()->isRecordingNow() &&
                       state().sessionState().kind == SessionState::Kind::recording;
            })) {
            ADD_FAILURE() << "the take did not start\n" << logs.dump();
            return std::nullopt;
        }
        start.get();
        const auto package = stack->recordingController()->projectState()->packageName();
        if (!package) {
            ADD_FAILURE() << "the take has no package";
            return std::nullopt;
        }
        const auto until = clock.continuousNow() + std::chrono::seconds(4);
        stepUntil([&] { return clock.continuousNow() >= until; });

        auto stop = spawn(executor, model().stopCapture());
        if (!stepUntil([&] { return stop.isDone() && state().sessionState() == SessionState::idle(); })) {
            ADD_FAILURE() << "the take did not stop\n" << logs.dump();
            return std::nullopt;
        }
        stop.get();
        // The widget's clean-up after the take (which closes the devices) runs before anything else.
        const auto cleanedUpBy = clock.continuousNow() + std::chrono::seconds(1);
        stepUntil([&] { return clock.continuousNow() >= cleanedUpBy; });

        std::ifstream file(recordingsFolder() / *package / "project.json", std::ios::binary);
        if (!file) {
            ADD_FAILURE() << "no project.json in " << *package;
            return std::nullopt;
        }
        std::ostringstream text;
        text << file.rdbuf();
        return decodeProjectJson(text.str());
    }
};

TEST_F(RecordingOptionsTakeTest, TheRecordingPagesCameraAndSystemSoundSwitchesShapeTheNextTake) {
    // The page over the stack's own preferences store; opening it writes the first-run defaults.
    settings_test::SettingsWorld pageWorld;
    SettingsEnvironment environment = pageWorld.environment();
    environment.defaults = defaults.get();
    RecordingView page(environment);
    page.show();
    settleEvents();

    struct Take {
        const char* what;
        std::vector<const char*> switched; // clicked on the page before the take
        bool cameraTrack;                  // the camera is its own track (else burned into the screen)
        bool systemSound;
    };
    const std::vector<Take> takes = {
        {"first-run defaults", {}, true, false},
        {"camera burned in, system sound on", {"recordCameraSeparately", "systemSound"}, false, true},
        {"camera separate again, system sound off", {"recordCameraSeparately", "systemSound"}, true, false},
    };
    SwitchToggle* camera = page.toggle("recordCameraSeparately");
    SwitchToggle* systemSound = page.toggle("systemSound");
    ASSERT_TRUE(camera && systemSound);
    for (const Take& take : takes) {
        SCOPED_TRACE(take.what);
        for (const char* key : take.switched) {
            settings_test::click(page.toggle(key));
        }
        ASSERT_EQ(camera->isChecked(), take.cameraTrack);
        ASSERT_EQ(systemSound->isChecked(), take.systemSound);

        const auto record = recordTake();
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->screenTimestamp);
        EXPECT_TRUE(record->display);
        EXPECT_EQ(record->camera.has_value(), take.cameraTrack);
        EXPECT_EQ(record->cameraTimestamp.has_value(), take.cameraTrack);
        EXPECT_EQ(record->systemTimestamp.has_value(), take.systemSound);
        // The microphone is recorded whatever the page says.
        EXPECT_TRUE(record->audioTimestamp);
        // The files the take queued agree with its record.
        std::set<std::string> tracks;
        for (const auto& part : allParts()) {
            if (part.uuid == record->uuid) {
                tracks.insert(part.type);
            }
        }
        std::set<std::string> expected = {"screen", "audio"};
        if (take.cameraTrack) {
            expected.insert("camera");
        }
        if (take.systemSound) {
            expected.insert("system");
        }
        EXPECT_EQ(tracks, expected);
    }
}

} // namespace
} // namespace qv
