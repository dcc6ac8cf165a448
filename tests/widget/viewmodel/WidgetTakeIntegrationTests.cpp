// The product's main path, driven only through the widget's view model as the widget's views would drive it:
// a signed-in user records the display with the camera, the microphone and the system sound, through the
// count-in, pauses and resumes, and stops; the new-upload page opens with the share id, and every part
// reaches the local S3 server decodable, with the final markers and nothing left pending. Each track, decoded
// whole, covers the time the take was live, and the sound tracks hold their tones throughout. The microphone
// is a private sound server's sine source, which hands over its sound in blocks of two seconds; the system
// sound is a tone played into that server's null sink; the camera shows the test pattern; the pre-flight
// checks find a private X server with a window manager. The take runs on the machine's clock, as the sound
// server's buffers do.

#include "WidgetStackTestSupport.h"

#include "MediaReadBack.h"
#include "core/foundation/QuorviaLogger.h"
#include "core/model/ProjectState.h"
#include "core/recording/MasterClock.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Subprocess.h"
#include "platform/capture/PulseMicrophones.h"
#include "platform/capture/ScreenCapture.h"
#include "support/PulseSession.h"
#include "widget/views/DeviceMenus.h"

#include <algorithm>
#include <mutex>

namespace qv {
namespace {

using namespace stack_test;
using test::FakeBackend;

class WidgetTakeTest : public WidgetStackTest {
protected:
    WidgetTakeTest() {
        microphoneModule =
            pulse.loadModule("module-sine-source", "source_name=qv_mic rate=48000 frequency=1000 "
                                                   "source_properties=device.description=SineMic");
        pulse.run({"pactl", "set-default-source", "qv_mic"});
        pulseMicrophones = std::make_unique<PulseMicrophoneProvider>(pulse.server(), devices);
        pulseMicrophones->refresh();
        microphoneProvider = pulseMicrophones.get();
        screen.setSoundFactory(pulseSystemSound(pulse.server()));
        stackClock = &Clock::system();
        worldOptions_.blockingWorkOnPool = true;
        // What the program reports about itself: a watchdog that ends the take says why only here.
        QuorviaLogger::setRemoteLogCaptureHook([reports = reports](const std::string& text) {
            std::lock_guard lock(reports->mutex);
            reports->lines.push_back(text);
        });
    }

    /// The take's threads are the program's: the controllers' strands and the sample consumers on the shared
    /// pool, screen and system-sound samples on the capture engine's own queues, and the queue's and the
    /// engine's blocking work on the blocking pool. Only the view model, the upload engine and the test's
    /// own steps run on the test's executor, which the test's thread serves between its waits.
    WidgetPlatform platform() override {
        WidgetPlatform p = WidgetStackTest::platform();
        p.underlying = &ThreadPool::shared();
        p.captureEngine.videoSampleBufferQueue = nullptr;
        p.captureEngine.audioSampleBufferQueue = nullptr;
        p.captureEngine.heartbeatQueue = nullptr;
        p.captureEngine.taskExecutor = nullptr;
        return p;
    }

    void wire() override {
        defaults->set("countIn", DefaultsValue(1));
        defaults->set("systemSound", DefaultsValue(true));
        defaults->set(CameraController::kPreferredCameraKey, DefaultsValue(std::string("camera-1")));
    }

    /// The synthetic screen delivers 30 frames a second stamped on the machine's clock, from a thread of its
    /// own, as a capture stream does.
    void driveScreen() override {
        auto stream = screen.lastStream();
        if (!stream || !stream->isRunning() || stream == drivenStream.lock()) {
            return;
        }
        drivenStream = stream;
        stopFeeding();
        feeding = true;
        feeder = std::thread([this, weak = std::weak_ptr<SyntheticCaptureStream>(stream)] {
            const auto begin = std::chrono::steady_clock::now();
            for (int index = 0; feeding; ++index) {
                std::this_thread::sleep_until(begin + std::chrono::milliseconds(1000 * index / 30));
                auto stream = weak.lock();
                if (!stream || !stream->isRunning()) {
                    return;
                }
                stream->emitFrame(FrameStatus::complete, MasterClock::hostTimeNow(Clock::system()));
            }
        });
    }
    void stopFeeding() {
        feeding = false;
        if (feeder.joinable()) {
            feeder.join();
        }
    }

    void TearDown() override {
        stopFeeding();
        WidgetStackTest::TearDown();
        QuorviaLogger::setRemoteLogCaptureHook(nullptr);
    }

    std::string reported() {
        std::lock_guard lock(reports->mutex);
        std::string text;
        for (const auto& line : reports->lines) {
            text += "reported: " + line + "\n";
        }
        return text;
    }

    /// Lets the stack run for `seconds` of the machine's time.
    void recordFor(double seconds) {
        const auto until = std::chrono::steady_clock::now() + secondsToDuration(seconds);
        stepUntil([&] { return std::chrono::steady_clock::now() >= until; });
    }

    /// Runs `work` (which may block for seconds) on a thread of its own while the stack goes on recording.
    void whileRecording(std::function<void()> work) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
        });
        stepUntil([&] { return done.load(); });
        worker.join();
    }

    /// Whether storage holds `key`; a server just started again may not answer yet.
    bool stored(const std::string& key) {
        try {
            return s3->headObject(s3->bucket(), key).has_value();
        } catch (const std::exception&) {
            return false;
        }
    }

    /// Lets the upload engine work, moving its clock on by its back-off whenever it goes quiet.
    bool driveUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 120; ++i) {
            settle();
            if (done()) {
                return true;
            }
            advance(3.0);
        }
        return done();
    }

    /// The whole take; with `dropNetwork` storage goes away and the network path reports down for a part of
    /// it, then both come back.
    void recordATake(bool dropNetwork) {
        auto tone = pulse.playTone(PulseSession::kSink, 440, 120, 0.5);
        // The view model's own set-up, run when the stack starts, opens the preferred camera and the default
        // microphone and attaches the microphone's output.
        // Without a microphone, the list holding only "None" may be published after the camera runs.
        ASSERT_TRUE(stepUntil([&] {
            return stack->cameraController()->state().isRunning.get() &&
                   (withMicrophone ? stack->audioController()->state().isRunning.get()
                                   : !state().microphoneDevices.get().empty());
        })) << logs.dump();
        if (!withMicrophone) {
            // Only "None" to choose, and the microphone menu says the microphone is off; nothing alerts.
            EXPECT_EQ(state().microphoneDevices.get(), std::vector<Device>{Device::none});
            EXPECT_EQ(state().selectedMicrophoneDevice.get(), Device::none);
            EXPECT_EQ(deviceMenuLabel(DeviceMenuKind::microphone, state()).text, "Microphone Disabled");
            EXPECT_FALSE(stack->audioController()->state().isRunning.get());
        }

        auto start = spawn(executor, model().recordDisplay());
        ASSERT_TRUE(stepUntil([&] { return state().sessionState().kind == SessionState::Kind::preparing; }));
        ASSERT_EQ(picker->picks, 1);
        // The selection overlay's count-in of one second ends.
        recordFor(1.0);
        center.post(WidgetNotification::countInDidFinish);
        ASSERT_TRUE(stepUntil([&] {
            return start.isDone() && stack->recordingController()->isRecordingNow() &&
                   state().sessionState().kind == SessionState::Kind::recording;
        })) << logs.dump();
        start.get();
        const auto live = std::chrono::steady_clock::now();
        const std::string uuid = *stack->recordingController()->projectState()->uuid();

        recordFor(3.0);
        if (dropNetwork) {
            whileRecording([this] { s3->stop(); });
            setConnected(false);
        }
        const auto pausedAt = std::chrono::steady_clock::now();
        run(model().pauseCapture());
        EXPECT_TRUE(model().isPaused.get());
        recordFor(2.0);
        run(model().resumeCapture());
        const auto resumedAt = std::chrono::steady_clock::now();
        EXPECT_FALSE(model().isPaused.get());
        recordFor(2.0);
        if (dropNetwork) {
            // The segments of the outage are still waiting in the queue.
            const auto parts = allParts();
            EXPECT_TRUE(std::any_of(parts.begin(), parts.end(), [&](const UploadPart& part) {
                return part.uuid == uuid &&
                       part.status != static_cast<std::int64_t>(UploadPartStatus::uploaded);
            }));
            // On the test's own thread (the server is its child for as long as that thread lives), which goes
            // on running the stack while the server comes up: the capture buffers pass through it.
            s3->start([this] { stepUntil([] { return false; }, 1); });
            setConnected(true);
        }
        recordFor(2.5);

        // Nothing ended the take before the user's stop.
        ASSERT_TRUE(stack->recordingController()->isRecordingNow()) << reported() << logs.dump();
        // No alert about the microphone (a loaded machine may have been warned before the take).
        std::vector<std::string> shown = frontEnd->alerts();
        for (const auto& each : alerts.shown()) {
            shown.push_back(each.alert.messageText + ": " + each.alert.informativeText);
        }
        for (const auto& text : shown) {
            EXPECT_EQ(text.find("icrophone"), std::string::npos) << text;
        }
        const auto stoppedAt = std::chrono::steady_clock::now();
        // What each track should hold: the live time without the pause (storage going away takes its time).
        const double recorded =
            std::chrono::duration<double>((stoppedAt - live) - (resumedAt - pausedAt)).count();
        auto stop = spawn(executor, model().stopCapture());
        // Frames keep coming while the take ends, as they would from a real screen.
        // The stop ends once the page has opened and the link is on the clipboard.
        ASSERT_TRUE(stepUntil([&] { return stop.isDone() && !frontEnd->clipboard().empty(); }))
            << logs.dump();
        stop.get();
        EXPECT_EQ(state().sessionState(), SessionState::idle());

        // The new-upload page of this recording, with its share id.
        const auto recordings = backend->recordings();
        ASSERT_EQ(recordings.size(), 1u) << logs.dump();
        const auto opened = frontEnd->opened();
        ASSERT_EQ(opened.size(), 1u) << logs.dump();
        EXPECT_EQ(opened[0].rfind("https://quorvia.test/new-upload/" + recordings[0].shareId + "?", 0), 0u)
            << opened[0];

        // Every track's final marker reaches storage, and nothing stays pending in the queue.
        const std::string prefix = FakeBackend::keyPrefixFor(recordings[0].id);
        ASSERT_TRUE(driveUntil([&] {
            for (const char* marker :
                 {"final-screen.json", "final-camera.json", "final-audio.json", "final-system.json"}) {
                if ((!withMicrophone && std::string(marker) == "final-audio.json") ||
                    (!withSystemSound && std::string(marker) == "final-system.json")) {
                    continue;
                }
                if (!stored(prefix + marker)) {
                    return false;
                }
            }
            return true;
        })) << logs.dump();
        for (const auto& part : allParts()) {
            EXPECT_EQ(part.status, static_cast<std::int64_t>(UploadPartStatus::uploaded)) << part.filepath;
        }

        // Every part decodes on its own. Each track read whole, its parts in order after its initialization
        // segment, covers the time the take was live to within one segment, and a sound track carries its
        // tone throughout: at the tone's level, with no silence anywhere in it.
        struct Track {
            const char* type;
            double level; // of the tone it carries; 0: a picture
        };
        for (const Track& track : {Track{"screen", 0}, Track{"camera", 0}, Track{"audio", kSineSourceLevel},
                                   Track{"system", 0.5}}) {
            SCOPED_TRACE(track.type);
            std::vector<UploadPart> parts;
            for (const auto& part : allParts()) {
                if (part.uuid == uuid && part.type == track.type) {
                    parts.push_back(part);
                }
            }
            if ((!withMicrophone && std::string(track.type) == "audio") ||
                (!withSystemSound && std::string(track.type) == "system")) {
                EXPECT_TRUE(parts.empty()) << "a track of a source the take did not have";
                continue;
            }
            std::sort(parts.begin(), parts.end(),
                      [](const UploadPart& a, const UploadPart& b) { return a.sequence < b.sequence; });
            ASSERT_GE(parts.size(), 3u) << logs.dump();
            ASSERT_EQ(parts.front().sequence, 0);
            std::vector<Bytes> bodies;
            for (const auto& part : parts) {
                const auto object = s3->getObject(
                    s3->bucket(), prefix + std::filesystem::path(part.filepath).filename().string());
                ASSERT_TRUE(object) << part.filepath;
                bodies.emplace_back(object->body.begin(), object->body.end());
                if (part.sequence == 0) {
                    continue;
                }
                EXPECT_EQ(part.sequence, static_cast<std::int64_t>(bodies.size() - 1)) << part.filepath;
                ReadBack segment = readBack(bodies.back());
                if (!segment.opened) {
                    segment = readBack(concat({bodies.front(), bodies.back()}));
                }
                ASSERT_TRUE(segment.opened) << part.filepath;
                EXPECT_EQ(segment.decodeErrors, 0) << part.filepath;
                EXPECT_GT(segment.decodedFrames, 0) << part.filepath;
            }
            const ReadBack whole = readBack(wholeTrack(bodies));
            ASSERT_TRUE(whole.opened);
            EXPECT_EQ(whole.decodeErrors, 0);
            EXPECT_NEAR(whole.packetSpanSeconds(), recorded, kSegmentSeconds) << logs.dump();
            if (track.level > 0) {
                EXPECT_NEAR(whole.audioLevel, track.level, 0.05);
                for (const auto& silence : whole.silences) {
                    ADD_FAILURE() << "silent from " << silence.start << " s to " << silence.end << " s of "
                                  << whole.packetSpanSeconds() << " s" << logs.dump();
                }
            }
        }
    }

    /// The sine source's amplitude, and the length of a segment.
    static constexpr double kSineSourceLevel = 0.5;
    static constexpr double kSegmentSeconds = 2.0;

    struct Reports {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Reports> reports = std::make_shared<Reports>();
    PulseSession pulse;
    int microphoneModule = -1;
    /// Whether the sound server offers the sine microphone (the default input) to the take.
    bool withMicrophone = true;
    /// Whether the take records the system sound.
    bool withSystemSound = true;
    std::unique_ptr<PulseMicrophoneProvider> pulseMicrophones;
    std::atomic<bool> feeding{false};
    std::thread feeder;
};

TEST_F(WidgetTakeTest, ADisplayTakeWithCameraMicrophoneAndSystemSoundIsUploadedWhole) {
    recordATake(false);
}

TEST_F(WidgetTakeTest, StorageAndNetworkGoneForPartOfTheTakeLoseNothing) {
    recordATake(true);
}

/// A sound server with no input at all: only the null sink, whose monitor is the system sound, not a
/// microphone.
class WidgetTakeWithoutMicrophoneTest : public WidgetTakeTest {
protected:
    WidgetTakeWithoutMicrophoneTest() {
        pulse.unloadModule(microphoneModule);
        pulseMicrophones->refresh();
        withMicrophone = false;
        withSystemSound = false;
    }
    // The display and the camera only: the sound server offers nothing to record.
    void wire() override {
        WidgetTakeTest::wire();
        defaults->set("systemSound", DefaultsValue(false));
    }
};

TEST_F(WidgetTakeWithoutMicrophoneTest, TheTakeRecordsTheRestWithTheMicrophoneShownOffAndUploadsWhole) {
    recordATake(false);
}

} // namespace
} // namespace qv
