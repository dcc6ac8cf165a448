/*
 * Performs a whole screen take and returns what it left on disk. It creates a project in a
 * temporary home, starts a fragment recorder, then a screen controller whose engine feeds a sink
 * that appends the frames to that recorder. The length of the take is judged by the timestamps of
 * the frames, and the capture is stopped before the recorder is finished. Most steps are checked
 * with EXPECT, so a failure is reported and the take still runs on to reading back its segments.
 */
#include "ScreenTakeSupport.h"

#include "core/model/ProjectState.h"
#include "core/recording/MasterClock.h"
#include "platform/base/UserDefaults.h"
#include "platform/base/UserFolders.h"
#include "platform/capture/ScreenCapture.h"
#include "support/TempDir.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/targets/ScreenController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace qv::screen_take {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

/// What the recording controller does with the screen's frames: every one goes to the screen recorder.
class ScreenRecorderSink final : public CaptureEngineDelegate, public CaptureEngineSampleSink {
public:
    ScreenRecorderSink(std::shared_ptr<FragmentRecorder> recorder, MediaTime startTime)
        : recorder_(std::move(recorder)), startTime_(startTime) {}

    CaptureEngineSampleSink* sampleSink() override { return this; }
    Task<void> handleCaptureEngineError(CaptureEngineError) override { co_return; }
    void handleScreenSample(const SampleBuffer& sample, StreamOutputType kind, CaptureEngine&) override {
        if (kind != StreamOutputType::screen) {
            return;
        }
        recorder_->append(sample, startTime_, MediaTime::zero(), AssetType::screen);
        std::lock_guard lock(mutex_);
        // Measures from the session start in the sample's own time. A frame stamped 1.2 s after
        // the start gives 1.2, and taking the maximum keeps the value from falling if an older
        // stamp follows.
        latest_ = std::max(latest_, (sample.presentationTimeStamp() - startTime_).seconds());
    }
    double recordedSeconds() {
        std::lock_guard lock(mutex_);
        return latest_;
    }

private:
    std::shared_ptr<FragmentRecorder> recorder_;
    MediaTime startTime_;
    std::mutex mutex_;
    double latest_ = 0;
};

class ScreenSizeState final : public ScreenRecordingState {
public:
    void setScreenSize(Size size) override { size_ = size; }
    Size size_;
};

} // namespace

bool finish(Task<void> task, std::chrono::milliseconds timeout) {
    TaskHandle<void> handle = spawn(ThreadPool::shared(), std::move(task));
    if (!runUntil([&] { return handle.isDone(); }, timeout)) {
        return false;
    }
    handle.get();
    return true;
}

Recorded record(const CaptureTarget& target, const Take& take) {
    Recorded recorded;
    // Declared before the folder override, so it is destroyed after it: the user folders stop
    // pointing into the directory before the directory goes away.
    TempDir home{"qv-screen-take"};
    UserFolders::ScopedOverride folders(makePrivateUserFolders(home.path()));
    auto project = ProjectState::make();
    const std::optional<std::string> package = finish(project->createProject());
    // Without a package name there is no folder to record into or read from, so the result stays
    // empty.
    if (!package) {
        ADD_FAILURE() << "no project for the take";
        return recorded;
    }
    const fs::path folder = home.path() / "Videos" / "Quorvia" / *package;
    auto master = std::make_shared<MasterClock>(Clock::system());
    FragmentRecorder::Parameters parameters;
    parameters.outputDirectory = folder;
    parameters.type = RecordingType::screen;
    parameters.projectState = project;
    parameters.masterClock = master;
    parameters.getRecordingState = [] {
        return RecordingStateSnapshot{true, false};
    };
    parameters.onError = [](Error, std::optional<std::string>) -> Task<void> {
        co_return;
    };
    parameters.renderSize = take.renderSize;
    parameters.fps = 30;
    parameters.videoFrameTransform = take.transform;
    auto recorder = FragmentRecorder::make(parameters, RecorderOptions{});
    EXPECT_TRUE(finish(recorder->startWriting()));
    // The clock is reset before its start time is read, and that one start time goes to both the
    // recorder's session and the sink. If they differed, the sink would count seconds from another
    // zero than the recording does.
    master->reset();
    recorder->startSession(master->startTime());

    X11ScreenCapture capture(take.display, kOwnBundleIdentifier);
    auto engine = CaptureEngine::create(capture);
    auto sink = std::make_shared<ScreenRecorderSink>(recorder, master->startTime());
    engine->setDelegate(sink);
    auto defaults = take.defaults ? take.defaults : UserDefaults::inMemory();
    auto state = std::make_shared<ScreenSizeState>();
    std::shared_ptr<CaptureWindowLayer> layer =
        take.layer ? take.layer : std::make_shared<QtCaptureWindowLayer>();
    auto screens = ScreenController::create(
        state, engine,
        {take.inventory, layer, &capture, {}, defaults.get(), &ThreadPool::shared(), &Clock::system()});
    EXPECT_TRUE(finish(screens->prepareCapture(target, false)));
    EXPECT_TRUE(finish(screens->startCapturingScreen(
        [](std::exception_ptr, std::string) -> Task<void> { co_return; }, false)));
    EXPECT_TRUE(screens->isRunning());
    // Waits for recorded time, not elapsed time: a slow machine takes longer but still yields the
    // requested seconds, up to the 30 s limit.
    EXPECT_TRUE(runUntil([&] { return sink->recordedSeconds() >= take.seconds; }, 30s))
        << "the take recorded " << sink->recordedSeconds() << " s of screen";
    // Stopping the capture first means the recorder is not being closed while the controller is
    // still streaming into it.
    EXPECT_TRUE(finish(screens->stopCapturingScreen()));
    EXPECT_TRUE(finish(recorder->finishAssetWriter("stop"), 30s));
    recorded.screenSize = state->size_;

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Searching backwards from position 0 can match only at the start of the name, so this is
        // a prefix test.
        if (entry.path().filename().string().rfind("screen-", 0) == 0) {
            files.push_back(entry.path());
        }
    }
    // A directory iterator gives the files in no particular order, so they are sorted by path
    // before their segments are read back.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        recorded.segments.push_back(readBack(Bytes(std::istreambuf_iterator<char>(in), {})));
    }
    return recorded;
}

std::array<int, 3> videoYuv(std::uint32_t rgb) {
    const double r = (rgb >> 16 & 0xFF) / 255.0, g = (rgb >> 8 & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    // The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which bring each colour difference
    // into -0.5..0.5 and the result into 16..240. Red, 0xFF0000, has a luma of 0.2126 and gives
    // (63, 102, 240).
    return {int(std::lround(16 + 219 * y)), int(std::lround(128 + 224 * (b - y) / 1.8556)),
            int(std::lround(128 + 224 * (r - y) / 1.5748))};
}

} // namespace qv::screen_take
