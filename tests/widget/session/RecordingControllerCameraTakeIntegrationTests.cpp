// Camera-only takes on the real stack: a synthetic camera (a test pattern) and a synthetic microphone (a
// tone) run in real time under the real camera and microphone controllers; their buffers pass the frame
// bridge into the real sample sink and on to the FFmpeg recorders; every segment goes into a real queue file
// and the real upload engine uploads it to the local S3 server for the fake backend's recording.

#include "MediaReadBack.h"
#include "RecordingControllerStackTest.h"

#include "platform/async/Cancellation.h"
#include "platform/capture/SyntheticDevices.h"
#include "widget/capture/AudioController.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/capture/CameraController.h"
#include "widget/session/AVFoundationWrapper.h"
#include "widget/session/RecordingSampleSink.h"
#include "widget/session/RecordingSampleWiring.h"

namespace qv {
namespace {

using namespace stack_test;
using test::FakeBackend;

class CameraTakeStackTest : public RecordingControllerStackTest {
protected:
    CameraTakeStackTest() {
        cameras.plugIn(camera);
        microphones.plugIn(microphone);
    }

    void wire(RecordingControllerDependencies& deps) override {
        cameraController =
            CameraController::make(CameraControllerEnvironment{cameras, executor, executor, Clock::system(),
                                                               *defaults, devices, workspace},
                                   std::make_shared<IgnoredDeviceState>());
        audio =
            AudioController::make(AudioControllerEnvironment{microphones, executor, executor, Clock::system(),
                                                             *defaults, devices, workspace},
                                  std::make_shared<IgnoredDeviceState>(), levels);
        realSink = std::make_shared<RecordingSampleSink>(nullptr, defaults.get());
        bridge = AVFoundationWrapper::make();
        routeFrameBridgeToSink(*bridge, realSink);
        // The take is timed against the devices' buffers, which are stamped on the machine's clock.
        deps.clock = &Clock::system();
        deps.cameraController = cameraController;
        deps.audioController = audio;
        deps.sampleSink = realSink;
        deps.frameBridge = bridge;
        run(cameraController->setUp());
        run(audio->setUp());
        ASSERT_TRUE(pumpUntil([&] {
            return cameraController->state().isRunning.get() &&
                   !cameraController->state().isConfiguring.get() && audio->state().isRunning.get();
        })) << logs.dump();
    }

    void TearDown() override {
        RecordingControllerStackTest::TearDown();
        bridge->tearDown();
        run(cameraController->stopCamera());
        run(audio->stopAudio());
        settle();
        EXPECT_EQ(camera->runningCaptures(), 0u);
        EXPECT_EQ(microphone->runningCaptures(), 0u);
    }

    /// Lets `duration` of the take pass on the machine's clock while the controller's work runs.
    void record(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        ASSERT_TRUE(pumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, duration * 2));
    }

    /// No trace of the take is left: no package folder, no queue row, no live backend recording.
    bool nothingOfTheTakeLeft(const std::string& uuid, const fs::path& folder) {
        for (const auto& row : allParts()) {
            if (row.uuid == uuid) {
                return false;
            }
        }
        for (const auto& recording : backend->recordings()) {
            if (!recording.gone) {
                return false;
            }
        }
        return !fs::exists(folder) && !upload(uuid).has_value();
    }

    NotificationCenter devices;
    NotificationCenter workspace;
    SyntheticCaptureDeviceProvider cameras{MediaType::video, devices};
    SyntheticCaptureDeviceProvider microphones{MediaType::audio, devices};
    // A small picture, so the software encoder keeps up in real time under the sanitizers too.
    std::shared_ptr<SyntheticCamera> camera = SyntheticCamera::make(
        "synthetic-camera", "Pattern Camera", {SyntheticCamera::format(320, 240)}, devices, Clock::system());
    std::shared_ptr<SyntheticMicrophone> microphone = SyntheticMicrophone::make(
        "synthetic-mic", "Tone Microphone", SyntheticMicrophone::Signal::tone(440, 0.5), 48'000, 1, devices,
        Clock::system());
    std::shared_ptr<AudioLevelsProvider> levels =
        std::make_shared<AudioLevelsProvider>(Clock::system(), devices);
    std::shared_ptr<CameraController> cameraController;
    std::shared_ptr<AudioController> audio;
    std::shared_ptr<RecordingSampleSink> realSink;
    std::shared_ptr<AVFoundationWrapper> bridge;
};

TEST_F(CameraTakeStackTest,
       ACameraOnlyTakeOpensTheShareLinkAndEveryCameraAndMicrophonePartIsUploadedAndDecodes) {
    auto start = spawn(executor, controller->startCameraRecording());
    ASSERT_TRUE(stepUntil([&] { return start.isDone(); })) << logs.dump();
    start.get();
    ASSERT_TRUE(controller->isRecordingNow()) << logs.dump();
    const std::string uuid = *project->uuid();
    const fs::path folder = recordingsFolder() / *project->packageName();

    // Seven seconds: past the first segment's four with room for a loaded machine's late frames.
    record(std::chrono::seconds(7));
    ASSERT_TRUE(driveUntil([&] { return project->shareId().has_value(); })) << logs.dump();
    state->state = SessionState::recording(7);
    auto stop = spawn(executor, controller->stopRecording());
    ASSERT_TRUE(stepUntil([&] { return stop.isDone(); })) << logs.dump();
    EXPECT_TRUE(stop.get());

    const auto recordings = backend->recordings();
    ASSERT_EQ(recordings.size(), 1u) << "one backend recording per take";
    const std::string prefix = FakeBackend::keyPrefixFor(recordings[0].id);
    ASSERT_EQ(feedback->opened.size(), 1u);
    EXPECT_EQ(feedback->opened[0],
              "https://quorvia.test/new-upload/" + recordings[0].shareId + "?status=up&duration_ms=7000");
    EXPECT_TRUE(power.held().empty());
    EXPECT_FALSE(controller->isRecordingNow());
    EXPECT_EQ(screen->startCalls, 0) << "a camera-only take never captures the screen";

    ASSERT_TRUE(driveUntil([&] {
        return s3->getObject(s3->bucket(), prefix + "final-camera.json").has_value() &&
               s3->getObject(s3->bucket(), prefix + "final-audio.json").has_value();
    })) << logs.dump();
    EXPECT_TRUE(partsOf(uuid, "screen").empty());

    for (const std::string type : {"camera", "audio"}) {
        const auto parts = partsOf(uuid, type);
        ASSERT_GE(parts.size(), 2u) << type; // the first segment holds about 4 s, then 2 s each
        for (const auto& part : parts) {
            EXPECT_EQ(part.status, static_cast<std::int64_t>(UploadPartStatus::uploaded)) << part.filepath;
            EXPECT_EQ(fs::path(part.filepath).parent_path(), folder);
            const auto object =
                s3->getObject(s3->bucket(), prefix + fs::path(part.filepath).filename().string());
            ASSERT_TRUE(object) << part.filepath;
            const ReadBack segment = readBack(Bytes(object->body.begin(), object->body.end()));
            ASSERT_TRUE(segment.opened) << part.filepath;
            EXPECT_EQ(segment.decodeErrors, 0) << part.filepath;
            if (type == "camera") {
                EXPECT_EQ(segment.width, 320) << part.filepath;
                EXPECT_GT(segment.decodedFrames, 0) << part.filepath;
                EXPECT_TRUE(segment.firstFrameIsKey) << part.filepath;
                // The pattern's eight bars average 117.5; the moving white square lifts it a little.
                EXPECT_NEAR(segment.firstFrameMeanLuma, 120, 12) << part.filepath;
            } else {
                EXPECT_GT(segment.decodedSamples, 0) << part.filepath;
                // The tone at 0.5 (the sink re-times microphone buffers against the camera's latest frame, and
                // an encoded seam may ring above it, which the level leaves out).
                if (segment.holdsMeasurableSound()) {
                    EXPECT_NEAR(segment.audioLevel, 0.5, 0.1) << part.filepath;
                }
            }
        }
        EXPECT_EQ(s3->getObject(s3->bucket(), prefix + "final-" + type + ".json")->body,
                  "{ \"expectedParts\": " + std::to_string(parts.size()) + " }")
            << type;
    }
}

enum class CancelMoment { duringGoLive, whileRecording };

class CancelledTakeStackTest : public CameraTakeStackTest,
                               public ::testing::WithParamInterface<CancelMoment> {};

TEST_P(CancelledTakeStackTest, ACancelledTakeLeavesNoFilesNoQueueRowsAndNoBackendRecording) {
    const bool duringGoLive = GetParam() == CancelMoment::duringGoLive;
    // A camera that delivers nothing holds the start at its first-frame barrier, its recorders writing.
    camera->setStalled(duringGoLive);
    auto start = spawn(executor, controller->startCameraRecording());
    if (duringGoLive) {
        ASSERT_TRUE(pumpUntil([&] { return logs.contains("[CameraEffects] none active"); })) << logs.dump();
        settle();
        ASSERT_FALSE(start.isDone());
    } else {
        ASSERT_TRUE(stepUntil([&] { return start.isDone(); })) << logs.dump();
        start.get();
        record(std::chrono::seconds(5));
        // The backend recording exists and the first parts are queued.
        ASSERT_TRUE(stepUntil([&] {
            return project->recordingId().has_value() && !partsOf(*project->uuid(), "camera").empty();
        })) << logs.dump();
    }
    const std::string uuid = *project->uuid();
    const fs::path folder = recordingsFolder() / *project->packageName();
    ASSERT_TRUE(fs::exists(folder));

    auto cancel = spawn(executor, controller->cancelRecording());
    ASSERT_TRUE(stepUntil([&] { return cancel.isDone() && start.isDone(); })) << logs.dump();
    EXPECT_TRUE(cancel.get());
    try {
        start.get();
    } catch (const CancellationError&) {
        // A start still in go-live ends with its task's cancellation.
    }
    EXPECT_FALSE(controller->isRecordingNow());
    EXPECT_TRUE(power.held().empty());
    EXPECT_TRUE(feedback->opened.empty());
    EXPECT_TRUE(feedback->clipboard.empty());

    // The deletion follows the cancel shortly; once it is done, later passes of the engine bring nothing
    // back.
    ASSERT_TRUE(stepUntil([&] { return nothingOfTheTakeLeft(uuid, folder); })) << logs.dump();
    camera->setStalled(false);
    for (int pass = 0; pass < 3; ++pass) {
        settle();
        advance(3.0);
    }
    EXPECT_TRUE(nothingOfTheTakeLeft(uuid, folder)) << logs.dump();
    EXPECT_EQ(backend->recordings().size(), duringGoLive ? 0u : 1u) << "no backend recording is made late";
}

INSTANTIATE_TEST_SUITE_P(Moments, CancelledTakeStackTest,
                         ::testing::Values(CancelMoment::duringGoLive, CancelMoment::whileRecording),
                         [](const ::testing::TestParamInfo<CancelMoment>& info) {
                             return info.param == CancelMoment::duringGoLive ? "DuringGoLive"
                                                                             : "WhileRecording";
                         });

} // namespace
} // namespace qv
