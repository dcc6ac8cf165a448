// A display of a private X server captured through the engine and its stream output into the real screen
// recorder: the segments it writes decode, frame for frame, to what the recorder took in.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "MediaReadBack.h"
#include "core/model/ProjectState.h"
#include "core/queue/SQLiteService.h"
#include "core/recording/FragmentRecorder.h"
#include "core/recording/MasterClock.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/SyncWait.h"
#include "platform/base/UserDefaults.h"
#include "platform/base/UserFolders.h"
#include "platform/capture/ScreenCapture.h"
#include "support/TempDir.h"
#include "support/XvfbSession.h"
#include "widget/capture/CaptureEngine.h"
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Bytes readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The recording controller's part for the screen: every screen frame of the take goes to the recorder.
class ScreenSink final : public CaptureEngineDelegate, public CaptureEngineSampleSink {
public:
    ScreenSink(std::shared_ptr<FragmentRecorder> recorder, MediaTime startTime)
        : recorder_(std::move(recorder)), startTime_(startTime) {}

    CaptureEngineSampleSink* sampleSink() override { return this; }
    Task<void> handleCaptureEngineError(CaptureEngineError error) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(error.description());
        co_return;
    }
    void handleScreenSample(const SampleBuffer& sample, StreamOutputType kind, CaptureEngine&) override {
        if (kind != StreamOutputType::screen) {
            return;
        }
        recorder_->append(sample, startTime_, MediaTime::zero(), AssetType::screen);
        std::lock_guard lock(mutex_);
        ++frames_;
        latest_ = std::max(latest_, (sample.presentationTimeStamp() - startTime_).seconds());
        changed_.notify_all();
    }

    // Waits until the frames handed over span `seconds` of the take.
    bool waitForMediaTime(double seconds) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 30s, [&] { return latest_ >= seconds; });
    }
    int frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<std::string> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    std::shared_ptr<FragmentRecorder> recorder_;
    MediaTime startTime_;
    std::mutex mutex_;
    std::condition_variable changed_;
    int frames_ = 0;
    double latest_ = 0;
    std::vector<std::string> errors_;
};

TEST(CaptureEngineIntegrationTests, AStaticDisplayIsRecordedIntoSegmentsThatDecodeFrameForFrame) {
    XvfbOptions screen;
    screen.width = 640;
    screen.height = 360;
    screen.windowManager = false;
    XvfbSession xvfb(screen);
    ASSERT_EQ(xvfb.run({"xsetroot", "-solid", "#3070c0"}), 0);

    SerialQueue main("main"); // the upload queue announces its changes there
    MainExecutor::Scope mainScope(main);
    TempDir home{"qv-capture-engine"};
    UserFolders::ScopedOverride folders(makePrivateUserFolders(home.path()));
    auto queue = SQLiteService::create(true);
    auto project = ProjectState::make();
    const std::string package = syncWait(project->createProject());
    const fs::path folder = home.path() / "Videos" / "Quorvia" / package;

    auto master = std::make_shared<MasterClock>(Clock::system());
    std::atomic<int> recorded{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    FragmentRecorder::Parameters parameters;
    parameters.outputDirectory = folder;
    parameters.type = RecordingType::screen;
    parameters.projectState = project;
    parameters.masterClock = master;
    parameters.getRecordingState = [] {
        return RecordingStateSnapshot{true, false};
    };
    parameters.onError = [&](Error error, std::optional<std::string> title) -> Task<void> {
        std::lock_guard lock(failuresMutex);
        failures.push_back(error.description() + " / " + title.value_or("-"));
        co_return;
    };
    // Counts the frames the recorder takes in after its own checks, on their way to the encoder.
    parameters.videoFrameTransform = [&](const SampleBuffer&) -> std::optional<SampleBuffer> {
        ++recorded;
        return std::nullopt;
    };
    parameters.renderSize = Size{640, 360};
    parameters.fps = 30;
    RecorderOptions options;
    options.sqliteService = queue;
    auto recorder = FragmentRecorder::make(parameters, options);
    syncWait(recorder->startWriting());
    master->reset();
    recorder->startSession(master->startTime());

    X11ScreenCapture capture(xvfb.display(), "build.tarsel.quorvia.test", SystemSoundSourceFactory{});
    const ShareableContent content = capture.shareableContent().enumerate(true, true);
    ASSERT_FALSE(content.displays.empty());
    auto defaults = UserDefaults::inMemory();
    CaptureEngineOptions engineOptions;
    engineOptions.defaults = defaults.get();
    auto engine = CaptureEngine::create(capture, engineOptions);
    auto sink = std::make_shared<ScreenSink>(recorder, master->startTime());
    engine->setDelegate(sink);

    StreamConfiguration configuration;
    configuration.width = 640;
    configuration.height = 360;
    configuration.pixelFormat = PixelFormat::nv12VideoRange;
    configuration.minimumFrameInterval = MediaTime::make(1, 30);
    auto frames = engine->startCapture(
        configuration, ContentFilter::displayExcludingWindows(content.displays[0], {}), false);
    ASSERT_TRUE(sink->waitForMediaTime(3.0));
    EXPECT_TRUE(engine->firstFrameDelivered());
    ASSERT_EQ(xvfb.run({"xsetroot", "-solid", "#c07030"}), 0); // one change half-way
    ASSERT_TRUE(sink->waitForMediaTime(6.5));
    syncWait(engine->stopCapture());
    EXPECT_TRUE(frames.isFinished());
    EXPECT_FALSE(frames.error());
    syncWait(recorder->finishAssetWriter("stop"));

    // The still screen kept the take going: idle frames were filled, at least at the heartbeat's rate.
    EXPECT_GE(sink->frames(), 6 * 10);
    EXPECT_TRUE(sink->errors().empty());
    {
        std::lock_guard lock(failuresMutex);
        EXPECT_TRUE(failures.empty()) << failures.front();
    }

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().rfind("screen-", 0) == 0) {
            files.push_back(entry.path());
        }
    }
    auto number = [](const fs::path& path) {
        return std::stoi(path.stem().string().substr(7));
    };
    std::sort(files.begin(), files.end(), [&](auto& a, auto& b) { return number(a) < number(b); });
    ASSERT_GE(files.size(), 3u) << "about 6.5 s in segments of 2 s";
    EXPECT_EQ(files.front().filename(), "screen-1.mp4");

    // Each file holds the initialization and one media segment, and decodes on its own; together they hold
    // every frame the recorder took in.
    int decoded = 0;
    for (const auto& file : files) {
        const ReadBack segment = readBack(readBytes(file));
        ASSERT_TRUE(segment.opened) << file;
        EXPECT_EQ(segment.codecName, "h264");
        EXPECT_EQ(segment.width, 640);
        EXPECT_EQ(segment.height, 360);
        EXPECT_EQ(segment.decodeErrors, 0) << file;
        EXPECT_TRUE(segment.firstFrameIsKey) << file;
        decoded += segment.decodedFrames;
    }
    EXPECT_EQ(decoded, recorded.load());
    // Every segment was registered for upload, in order.
    std::vector<UploadPart> rows;
    for (int attempt = 0; attempt < 500 && rows.size() < files.size(); ++attempt) {
        std::this_thread::sleep_for(20ms);
        rows = syncWait(queue->fetchTrackParts(*project->uuid(), "screen"));
    }
    ASSERT_EQ(rows.size(), files.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(fs::path(rows[i].filepath).filename(), files[i].filename());
    }
    // The pictures are the painted screen, not black: #3070c0 is about 105 in video-range luma, and the
    // last segment shows the change to #c07030 (about 123).
    EXPECT_NEAR(readBack(readBytes(files.front())).firstFrameMeanLuma, 105, 10);
    EXPECT_NEAR(readBack(readBytes(files.back())).firstFrameMeanLuma, 123, 10);
}

} // namespace
} // namespace qv
