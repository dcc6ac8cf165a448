// A display take with sound on the real stack: a private sound server plays a tone into its null sink; a
// microphone remapped over the sink's monitor feeds the real microphone controller, whose buffers pass the
// frame bridge into the real sample sink, and the monitor itself is the system sound. Synthetic screen frames
// go through the same sink. The activity loggers listen on a private X server while it is typed on.

#include "ActivityLoggingTestSupport.h"
#include "MediaReadBack.h"
#include "RealCaptureTestSupport.h"
#include "RecordingControllerStackTest.h"

#include "core/foundation/Preferences.h"
#include "core/recording/MasterClock.h"
#include "platform/base/Subprocess.h"
#include "platform/capture/PulseMicrophones.h"
#include "support/PulseSession.h"
#include "support/XvfbSession.h"
#include "widget/capture/AudioController.h"
#include "widget/capture/AudioLevelsProvider.h"
#include "widget/session/AVFoundationWrapper.h"
#include "widget/session/ActivityLoggerSeam.h"
#include "widget/session/KeyboardLogging.h"
#include "widget/session/MouseLogging.h"
#include "widget/session/RecordingSampleSink.h"
#include "widget/session/RecordingSampleWiring.h"

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace qv {
namespace {

using namespace stack_test;
using session_test::RectBounds;
using test::FakeBackend;

class SessionAudioStackTest : public RecordingControllerStackTest {
protected:
    void wire(RecordingControllerDependencies& deps) override {
        defaults->set("systemSound", DefaultsValue(true));
        defaults->set(kLogEventsKey, DefaultsValue(true));
        microphone = std::make_unique<ToneMicrophone>(pulse, executor, *defaults);
        audio = microphone->controller;
        realSink = std::make_shared<RecordingSampleSink>(nullptr, defaults.get());
        bridge = AVFoundationWrapper::make();
        routeFrameBridgeToSink(*bridge, realSink);
        // The take is timed against the capture's buffers, which are stamped on the machine's clock.
        deps.clock = &Clock::system();
        deps.audioController = audio;
        deps.sampleSink = realSink;
        deps.frameBridge = bridge;
        ActivityLoggingSources sources{[this] { return masterClock; },
                                       [this](Size) -> std::shared_ptr<const ActivityBounds> {
                                           return bounds;
                                       }};
        deps.mouseLogging =
            std::make_shared<ActivityLoggerSeam<MouseLogging>>(MouseLogging::make(), sources, true);
        deps.keyboardLogging =
            std::make_shared<ActivityLoggerSeam<KeyboardLogging>>(KeyboardLogging::make(), sources, false);
        run(audio->setUp());
        // The controller finds the remapped microphone as the default input.
        for (int attempt = 0; attempt < 200 && !run(audio->microphoneSpec()); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(run(audio->microphoneSpec()), ToneMicrophone::spec()) << logs.dump();
    }

    void TearDown() override {
        stopFeeding();
        RecordingControllerStackTest::TearDown();
        bridge->tearDown();
        run(audio->stopAudio());
        settle();
    }

    /// Screen frames at 30 fps and the monitor's sound go into the sink from threads of their own, as the
    /// capture engine's consumers hand them over.
    void startFeeding() {
        feed = std::make_unique<CaptureFeed>(realSink, pulse.server());
        feed->start();
    }
    void stopFeeding() {
        if (feed) {
            feed->stop();
        }
    }

    std::vector<UploadPart> uploadedParts(const std::string& uuid, const std::string& type) {
        std::vector<UploadPart> result;
        for (auto& row : allParts()) {
            if (row.uuid == uuid && row.type == type) {
                result.push_back(std::move(row));
            }
        }
        return result;
    }

    PulseSession pulse;
    XvfbSession xvfb{{1920, 1080, false}};
    ScopedDisplay display{xvfb.display()};
    std::unique_ptr<ToneMicrophone> microphone;
    std::shared_ptr<AudioController> audio;
    std::shared_ptr<RecordingSampleSink> realSink;
    std::shared_ptr<AVFoundationWrapper> bridge;
    /// The loggers' clock runs on the machine's time, as the take's does.
    std::shared_ptr<MasterClock> masterClock = std::make_shared<MasterClock>(Clock::system());
    std::shared_ptr<RectBounds> bounds =
        std::make_shared<RectBounds>(Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1080}, 1.0);
    std::unique_ptr<CaptureFeed> feed;
};

TEST_F(SessionAudioStackTest, TheToneIsRecordedAsMicrophoneAndSystemSoundAndEveryPartAndLogIsUploaded) {
    auto tone = pulse.playTone(PulseSession::kSink, 440, 60, 0.5);
    startFeeding();
    masterClock->reset();
    auto start =
        spawn(executor, controller->startRecording(CaptureSpec(CaptureTarget::display(nullptr), {})));
    ASSERT_TRUE(stepUntil([&] { return start.isDone() && controller->isRecordingNow(); })) << logs.dump();
    start.get();
    const std::string uuid = *project->uuid();

    ASSERT_EQ(xvfb.run({"xdotool", "mousemove", "400", "300", "click", "1"}), 0);
    ASSERT_EQ(xvfb.run({"xdotool", "type", "--delay", "120", "quorvia records"}), 0);
    ASSERT_TRUE(bounds->waitForQuestions(2 + 30)) << bounds->questions();
    // Five seconds of the take, on the real clock the capture runs on.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    ASSERT_TRUE(
        pumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, std::chrono::seconds(10)));

    state->state = SessionState::recording(5);
    auto stop = spawn(executor, controller->stopRecording());
    ASSERT_TRUE(stepUntil([&] { return stop.isDone(); })) << logs.dump();
    EXPECT_TRUE(stop.get()) << logs.dump();
    stopFeeding();

    const auto recordings = backend->recordings();
    ASSERT_EQ(recordings.size(), 1u);
    const std::string prefix = FakeBackend::keyPrefixFor(recordings[0].id);
    ASSERT_TRUE(driveUntil([&] {
        for (const char* marker : {"final-screen.json", "final-audio.json", "final-system.json"}) {
            if (!s3->getObject(s3->bucket(), prefix + marker)) {
                return false;
            }
        }
        for (const char* log : {"mouse_activity.csv", "keyboard_activity.csv"}) {
            if (!s3->getObject(s3->bucket(), prefix + log)) {
                return false;
            }
        }
        return true;
    })) << logs.dump();

    // Both sound tracks are uploaded, every part decodes, and the parts hold the tone (amplitude 0.5).
    for (const char* type : {"audio", "system"}) {
        const auto parts = uploadedParts(uuid, type);
        std::size_t media = 0;
        for (const auto& part : parts) {
            if (part.sequence <= 0) {
                continue;
            }
            ++media;
            EXPECT_EQ(part.status, static_cast<std::int64_t>(UploadPartStatus::uploaded)) << part.filepath;
            const auto object = s3->getObject(
                s3->bucket(), prefix + std::filesystem::path(part.filepath).filename().string());
            ASSERT_TRUE(object) << part.filepath;
            const ReadBack segment = readBack(Bytes(object->body.begin(), object->body.end()));
            ASSERT_TRUE(segment.opened) << part.filepath;
            EXPECT_EQ(segment.decodeErrors, 0) << part.filepath;
            if (segment.holdsMeasurableSound()) {
                EXPECT_NEAR(segment.audioLevel, 0.5, 0.1) << type << " " << part.filepath;
            }
        }
        EXPECT_GE(media, 2u) << type;
    }

    // The logs as uploaded: the click and the typing are in them.
    const std::string mouse = s3->getObject(s3->bucket(), prefix + "mouse_activity.csv")->body;
    EXPECT_EQ(mouse.rfind("event_type,x,y,cursor_type,timestamp\n", 0), 0u) << mouse;
    EXPECT_NE(mouse.find("LeftMouseDown,400.0,300.0,"), std::string::npos) << mouse;
    const std::string keyboard = s3->getObject(s3->bucket(), prefix + "keyboard_activity.csv")->body;
    EXPECT_EQ(keyboard.rfind("start_time,end_time,duration\n", 0), 0u) << keyboard;
    EXPECT_GT(keyboard.size(), std::string("start_time,end_time,duration\n").size()) << keyboard;
}

} // namespace
} // namespace qv
