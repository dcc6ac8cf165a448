#pragma once

// The recording controller on the real stack: the FFmpeg recorders write the package folder, every segment
// goes into a real queue file, the real upload engine creates the recording on the fake backend and uploads
// the parts to the local S3 server. Doubles stand in for the parts a take test may replace through wire().

#include "UploadEngineTestSupport.h"

#include "core/model/ProjectState.h"
#include "platform/media/FormatDescription.h"
#include "platform/media/PixelBuffer.h"
#include "widget/capture/DeviceRecordingState.h"
#include "widget/session/RecordingControllerTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace qv::stack_test {

namespace fs = std::filesystem;
using session_test::FakeActivityLogger;
using session_test::FakeAudioController;
using session_test::FakeCameraController;
using session_test::FakeFeedback;
using session_test::FakeFrameBridge;
using session_test::FakeSampleSink;
using session_test::FakeScreenCapture;
using session_test::FakeSelection;
using session_test::FakeSessionState;
using test::FakeBackend;

constexpr int kFps = 30;

/// The device lists the camera and microphone controllers publish; a take reads none of them.
class IgnoredDeviceState final : public DeviceRecordingState {
public:
    void setMicrophoneDevices(std::vector<Device>) override {}
    void setSelectedMicrophoneDevice(Device) override {}
    void setMicrophoneGranted(bool) override {}
    void setMicrophoneSession(std::shared_ptr<CaptureSession>) override {}
    void setCameraDevices(std::vector<Device>) override {}
    void setSelectedCameraDevice(Device) override {}
    void setCameraGranted(bool) override {}
    void setCameraSession(std::shared_ptr<CaptureSession>) override {}
};

inline SampleBuffer screenFrame(int index, const MediaTime& time) {
    auto image = PixelBuffer::create(PixelFormat::nv12VideoRange, 320, 180);
    for (int plane = 0; plane < image->planeCount(); ++plane) {
        std::memset(image->baseAddress(plane), plane == 0 ? 16 + (index * 3) % 200 : 128,
                    image->bytesPerRow(plane) * static_cast<std::size_t>(image->planeHeight(plane)));
    }
    SampleTimingInfo timing{MediaTime::make(1, kFps), time, MediaTime::invalid()};
    return *SampleBuffer::createReadyWithImageBuffer(image, FormatDescription::makeVideo(*image), timing);
}

/// The fixture of the take tests; the stop benchmark builds its takes on it too (hence public).
class RecordingControllerStackTest : public upload_test::BackendLifecycleTest {
public:
    RecordingControllerStackTest() : BackendLifecycleTest(true) {}

    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    FakePowerAssertion power;
    std::shared_ptr<FakeSessionState> state = std::make_shared<FakeSessionState>();
    std::shared_ptr<FakeScreenCapture> screen = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakeSampleSink> sink = std::make_shared<FakeSampleSink>();
    std::shared_ptr<FakeFeedback> feedback = std::make_shared<FakeFeedback>();
    std::shared_ptr<ProjectState> project;
    std::shared_ptr<RecordingController> controller;

    void SetUp() override {
        BackendLifecycleTest::SetUp();
        state->size = Size{320, 180};
        defaults->set("countIn", DefaultsValue(0));
        project = ProjectState::make(clock, executor);
        RecordingControllerDependencies deps;
        deps.underlying = &executor;
        deps.mainExecutor = &executor;
        deps.clock = &clock;
        deps.defaults = defaults.get();
        deps.powerAssertion = &power;
        deps.recorderOptions.clock = &Clock::system();
        deps.recorderOptions.shared.clock = &Clock::system();
        deps.projectService = engine;
        deps.projectState = project;
        deps.recordingState = state;
        deps.cameraController = std::make_shared<FakeCameraController>();
        deps.audioController = std::make_shared<FakeAudioController>();
        deps.screenCapture = screen;
        deps.sampleSink = sink;
        deps.frameBridge = std::make_shared<FakeFrameBridge>();
        deps.mouseLogging = std::make_shared<FakeActivityLogger>();
        deps.keyboardLogging = std::make_shared<FakeActivityLogger>();
        deps.selection = std::make_shared<FakeSelection>();
        deps.feedback = feedback;
        wire(deps);
        controller = RecordingController::make(std::move(deps));
        run(engine->start());
    }

    /// Replaces doubles with real parts before the controller is made.
    virtual void wire(RecordingControllerDependencies&) {}

    void TearDown() override {
        settle();
        controller.reset();
        // The published snapshots hold the take's recorders: they go while the engine and queue still run.
        sink->forget();
        settle();
        BackendLifecycleTest::TearDown();
    }

    // Lets the engine work, moving its clock on by the background pause whenever it goes quiet.
    bool driveUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 80; ++i) {
            settle();
            if (done()) {
                return true;
            }
            advance(3.0);
        }
        return done();
    }

    /// Runs the controller's work, moving its clock on no faster than real time, until `done`: work on the
    /// recorders' own threads (the encoder finishing a take) is never overtaken by the controller's
    /// time-outs.
    bool stepUntil(const std::function<bool()>& done, int steps = 600) {
        for (int i = 0; i < steps && !done(); ++i) {
            pumpUntil(done, std::chrono::milliseconds(50));
            advance(0.05);
        }
        return done();
    }

    // Hands `seconds` of frames to the published screen recorder at their real rate.
    void capture(int seconds) {
        ASSERT_TRUE(sink->snapshot && sink->snapshot->screenRecorder);
        const auto snapshot = *sink->snapshot;
        const auto begin = std::chrono::steady_clock::now();
        for (int index = 0; index < seconds * kFps; ++index) {
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(1000 * index / kFps));
            const MediaTime time = snapshot.startTime + MediaTime::make(index, kFps);
            snapshot.screenRecorder->append(screenFrame(index, time), snapshot.startTime,
                                            snapshot.pauseDuration, AssetType::screen);
            executor.runUntilIdle();
        }
    }

    std::vector<UploadPart> partsOf(const std::string& uuid, const std::string& type) {
        std::vector<UploadPart> result;
        for (auto& row : allParts()) {
            if (row.uuid == uuid && row.type == type && row.sequence > 0) {
                result.push_back(std::move(row));
            }
        }
        return result;
    }
};

} // namespace qv::stack_test
