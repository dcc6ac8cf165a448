/*
 * Checks how the controller reacts to events from outside its own start and stop calls: a replaced
 * camera session, thermal and sleep notifications, a stream error and stream timestamps. Apart
 * from the camera output test, each test first sends its event with no take running, where nothing
 * may come of it, and then repeats it during a live camera take. settle() lets the triggered work
 * run before the logs and state are read, and advanceUntil moves time on where the controller
 * waits. A test that starts a take also sees it ended before returning.
 */
#include "TakeTestSupport.h"

#include "platform/base/Error.h"
#include "platform/desktop/SleepWakeMonitor.h"

#include <algorithm>

namespace qv::take_test {
namespace {

using namespace std::chrono_literals;

class IntakeTest : public TakeWorld {
protected:
    // Counts creation requests by their log lines over the whole test so far, so the tests compare
    // totals, not increases.
    std::size_t creationAttempts() {
        const auto lines = logs.texts();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                // rfind with position 0 can match at the start of the line only, which makes this
                // a prefix test.
                return line.rfind("[ProjectService] attempting ", 0) == 0;
            }));
    }
};

TEST_F(IntakeTest, TheCameraOutputIsAttachedOnceAndAgainToAReplacedSession) {
    // With no output held, the call has to create one and attach it to the session.
    camera->output = nullptr;
    camera->session = CaptureSession::create(center);
    run(controller->ensureCameraOutput());
    auto output = camera->output;
    ASSERT_TRUE(output);
    EXPECT_EQ(camera->session->outputs(), std::vector<std::shared_ptr<CaptureDataOutput>>{output});
    EXPECT_TRUE(output->alwaysDiscardsLateVideoFrames());
    EXPECT_EQ(bridge->attached, 1);
    // 1280 x 720 = 921,600 pixels, times 1.5 bytes gives 1,382,400.
    EXPECT_EQ(bridge->frameBytes, 1'382'400) << "1280 x 720 at 12 bits a pixel";

    run(controller->ensureCameraOutput());
    EXPECT_EQ(camera->output, output);
    EXPECT_EQ(bridge->attached, 1) << "an attached output is left alone";

    // The session was replaced under the output: it would never deliver, so it is attached again.
    camera->session = CaptureSession::create(center);
    run(controller->ensureCameraOutput());
    EXPECT_EQ(camera->output, output);
    EXPECT_EQ(camera->session->outputs(), std::vector<std::shared_ptr<CaptureDataOutput>>{output});
    // The same output object moved to the new session, but the bridge had to be attached a second
    // time.
    EXPECT_EQ(bridge->attached, 2);
}

TEST_F(IntakeTest, ThermalChangesDuringATakeAreOnlyReported) {
    // The state is set before posting because the notification carries no value; the controller
    // has to look it up while handling it.
    auto post = [&](int state) {
        thermal = state;
        center.post(RecordingController::kThermalStateDidChangeNotification);
        settle();
    };
    post(3);
    EXPECT_FALSE(logs.containsSubstring("thermal=")) << "no take, nothing to report";

    auto start = startLiveCameraTake();
    const std::string serious =
        "[RecordingController] thermal=serious during recording — the processor is being throttled; "
        "raised risk of dropped frames / stream termination";
    // State 1 is not worth a line, even during a take.
    post(1);
    EXPECT_FALSE(logs.containsSubstring("thermal"));
    // Repeated serious notifications are not merged: two posts give two lines.
    post(2);
    post(2);
    EXPECT_EQ(logs.count(serious), 2u);
    post(0);
    EXPECT_TRUE(logs.contains("[RecordingController] thermal recovered to nominal during recording"));
    // The recovery was already reported, so a second nominal state adds nothing and the count
    // stays at 1.
    post(0);
    EXPECT_EQ(logs.count("[RecordingController] thermal recovered to nominal during recording"), 1u);
    post(3);
    EXPECT_TRUE(remote.contains("[RecordingController] thermal=critical during recording — high risk of the "
                                "system suspending or shutting down, which ends the capture"));
    EXPECT_FALSE(logs.containsSubstring("macOS")) << "the lines say what happens on this system";
    EXPECT_TRUE(controller->isRecordingNow()) << "a thermal change never stops a take";
    EXPECT_TRUE(run(controller->cancelRecording()));
}

TEST_F(IntakeTest, ASleepDuringARunningStopWaitsForThatStop) {
    workspace.post(std::string(kWorkspaceWillSleepNotification));
    settle();
    EXPECT_FALSE(logs.containsSubstring("System will sleep")) << "nothing records: nothing to do";

    auto start = startLiveCameraTake();
    auto take = session();
    // The test claims the teardown itself and leaves it open. The stop that the sleep triggers
    // then finds it taken and returns, so the controller has to fall back on its time limit.
    ASSERT_TRUE(run(take->claimTeardown())) << "a stop that claims the take and never finishes";
    workspace.post(std::string(kWorkspaceWillSleepNotification));
    settle();
    EXPECT_TRUE(
        logs.contains("[RecordingController] System will sleep — stopping recording to preserve data"));
    EXPECT_TRUE(logs.contains("[RecordingController] Stop: teardown already in progress, returning"));
    // 11 s covers the 10 s the controller grants the claimed teardown before it silences the
    // pipeline itself.
    ASSERT_TRUE(advanceUntil([&] { return !controller->isRecordingNow(); }, 11s));
    EXPECT_TRUE(
        remote.contains("[RecordingController] ensureStopped: teardown claimed but not completed after "
                        "10s — silencing the pipeline"));
    // The teardown counts as completed although its claimant never finished, so nobody is left
    // waiting for it.
    EXPECT_TRUE(run(take->teardownCompleted()));
    finishStuckTake();
}

TEST_F(IntakeTest, AScreenStreamFailureIsDescribedAndEndsOnlyARecordingTake) {
    // Domain, code and message all reappear in the remote log line below, and the message also
    // becomes the alert's text.
    const auto withdrawn =
        std::make_exception_ptr(Error("CaptureEngineError", 3, "Screen recording permission was withdrawn"));
    run(controller->handleCaptureEngineError(withdrawn, true));
    EXPECT_TRUE(remote.contains("[CaptureEngine] Error received but not recording, ignoring"));
    EXPECT_TRUE(feedback->alerts.empty());

    auto start = startLiveCameraTake();
    // Set without posting a notification: the error line must still say thermal=serious, so the
    // state is read when the error is described.
    thermal = 2;
    // Spawned instead of run to completion, because ending the take needs the clock to move while
    // the handler is working.
    auto failing = spawn(executor, controller->handleCaptureEngineError(withdrawn, true));
    ASSERT_TRUE(advanceUntil([&] { return failing.isDone(); }));
    EXPECT_TRUE(remote.contains("[CaptureEngine] Screen failed with error: Screen recording permission was "
                                "withdrawn (domain: CaptureEngineError, code: 3, sck=n/a, thermal=serious, "
                                "permissionLost=true)"));
    // Exactly one alert: the ignored error before the take showed none.
    ASSERT_EQ(feedback->alerts.size(), 1u);
    EXPECT_EQ(feedback->alerts[0].informativeText, "Screen recording permission was withdrawn");
    // Clearing away the take can go on after the handler has returned, so the test waits for it
    // before checking.
    ASSERT_TRUE(advanceUntil([&] { return nothingLeft(); }));
    expectNothingLeft();
}

TEST_F(IntakeTest, TheBackendRecordingIsRequestedOnceWhenEveryExpectedStreamHasStarted) {
    // A project and a camera timestamp are not enough for a request; the set of expected streams
    // is known only once a take has started.
    run(project->createProject());
    project->setTimestamp(AssetType::camera);
    settle();
    EXPECT_EQ(creationAttempts(), 0u) << "no take has decided what it records";

    auto start = startLiveCameraTake();
    // The camera is the one stream this take waits for, so its timestamp completes the set and a
    // single request goes out.
    project->setTimestamp(AssetType::camera);
    settle();
    EXPECT_EQ(creationAttempts(), 1u);
    project->setTimestamp(AssetType::screen); // a stream the take did not expect
    settle();
    EXPECT_EQ(creationAttempts(), 1u) << "one creation request per take";
    EXPECT_TRUE(run(controller->cancelRecording()));
}

} // namespace
} // namespace qv::take_test
