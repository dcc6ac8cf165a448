// A display take on a real X server, its frames encoded and decoded back: with the camera burned in, the
// bubble (one of the program's own windows, otherwise left out of the capture) shows at its window's place;
// with the camera recorded apart, that place shows what lies under the bubble.

#include "MediaReadBack.h"
#include "core/model/ProjectState.h"
#include "core/recording/FragmentRecorder.h"
#include "core/recording/MasterClock.h"
#include "platform/async/Spawn.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/UserDefaults.h"
#include "platform/base/UserFolders.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/capture/X11ShareableContent.h"
#include "platform/ui/WindowLayer.h"
#include "support/TempDir.h"
#include "support/XvfbSession.h"
#include "support/ui/QtTestApp.h"
#include "widget/annotation/CameraBurnController.h"
#include "widget/capture/CaptureEngine.h"
#include "widget/targets/CaptureEnvironment.h"
#include "widget/targets/CaptureWindowLayer.h"
#include "widget/targets/ScreenController.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <QWidget>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOwnBundleIdentifier = "build.tarsel.quorvia";
constexpr std::uint32_t kMagenta = 0xFF00FF;

template <class T> std::optional<T> finish(Task<T> task, std::chrono::milliseconds timeout = 20s) {
    TaskHandle<T> handle = spawn(ThreadPool::shared(), std::move(task));
    if (!runUntil([&] { return handle.isDone(); }, timeout)) {
        return std::nullopt;
    }
    return handle.get();
}
bool finish(Task<void> task, std::chrono::milliseconds timeout = 20s) {
    TaskHandle<void> handle = spawn(ThreadPool::shared(), std::move(task));
    if (!runUntil([&] { return handle.isDone(); }, timeout)) {
        return false;
    }
    handle.get();
    return true;
}

// Every screen frame of the take goes to the screen recorder.
class ScreenSink final : public CaptureEngineDelegate, public CaptureEngineSampleSink {
public:
    ScreenSink(std::shared_ptr<FragmentRecorder> recorder, MediaTime startTime)
        : recorder_(std::move(recorder)), startTime_(startTime) {}
    CaptureEngineSampleSink* sampleSink() override { return this; }
    Task<void> handleCaptureEngineError(CaptureEngineError) override { co_return; }
    void handleScreenSample(const SampleBuffer& sample, StreamOutputType kind, CaptureEngine&) override {
        if (kind != StreamOutputType::screen) {
            return;
        }
        recorder_->append(sample, startTime_, MediaTime::zero(), AssetType::screen);
        std::lock_guard lock(mutex_);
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

class NoSessionState final : public ScreenRecordingState {
public:
    void setScreenSize(Size) override {}
};

// BT.709 video range, as the recorder encodes.
std::array<int, 3> videoYuv(std::uint32_t rgb) {
    const double r = (rgb >> 16 & 0xFF) / 255.0, g = (rgb >> 8 & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return {int(std::lround(16 + 219 * y)), int(std::lround(128 + 224 * (b - y) / 1.8556)),
            int(std::lround(128 + 224 * (r - y) / 1.5748))};
}

bool near(const std::array<int, 3>& got, const std::array<int, 3>& want) {
    for (int i = 0; i < 3; ++i) {
        if (std::abs(got[i] - want[i]) > 10) {
            return false;
        }
    }
    return true;
}

class CameraBurnTakeOnX : public testing::Test {
protected:
    /// Records the whole display for a moment and returns the last decoded picture.
    std::optional<ReadBack::Picture> recordDisplay() {
        std::optional<CaptureEnvironment> environment = finish(inventory_->environment(Freshness{}));
        if (!environment || environment->displays.empty()) {
            ADD_FAILURE() << "no display to record";
            return std::nullopt;
        }
        const Display display = environment->displays.front();
        const CaptureTarget target =
            CaptureTarget::display(std::make_shared<const ShareableDisplay>(display));

        TempDir home{"qv-burn-take"};
        UserFolders::ScopedOverride folders(makePrivateUserFolders(home.path()));
        auto project = ProjectState::make();
        const std::optional<std::string> package = finish(project->createProject());
        if (!package) {
            ADD_FAILURE() << "no project";
            return std::nullopt;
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
        parameters.renderSize = display.frame.size;
        parameters.fps = 30;
        auto recorder = FragmentRecorder::make(parameters, RecorderOptions{});
        EXPECT_TRUE(finish(recorder->startWriting()));
        master->reset();
        recorder->startSession(master->startTime());

        X11ScreenCapture capture(privateX().display(), kOwnBundleIdentifier);
        auto engine = CaptureEngine::create(capture);
        auto sink = std::make_shared<ScreenSink>(recorder, master->startTime());
        engine->setDelegate(sink);
        auto state = std::make_shared<NoSessionState>();
        auto screens = ScreenController::create(
            state, engine,
            {inventory_, layer_, &capture, {}, defaults_.get(), &ThreadPool::shared(), &Clock::system()});
        EXPECT_TRUE(finish(screens->prepareCapture(target, false)));
        EXPECT_TRUE(finish(screens->startCapturingScreen(
            [](std::exception_ptr, std::string) -> Task<void> { co_return; }, false)));
        EXPECT_TRUE(runUntil([&] { return sink->recordedSeconds() >= 1.5; }, 30s));
        EXPECT_TRUE(finish(screens->stopCapturingScreen()));
        EXPECT_TRUE(finish(recorder->finishAssetWriter("stop"), 30s));

        std::optional<ReadBack::Picture> last;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().rfind("screen-", 0) == 0) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::ifstream in(file, std::ios::binary);
            const ReadBack segment = readBack(Bytes(std::istreambuf_iterator<char>(in), {}));
            EXPECT_EQ(segment.decodeErrors, 0);
            if (segment.decodedFrames > 0) {
                last = segment.lastPicture;
            }
        }
        EXPECT_TRUE(last) << "no decoded frame";
        return last;
    }

    const XvfbSession* server_ = &privateX();
    X11ShareableContent provider_{server_->display(), kOwnBundleIdentifier};
    std::shared_ptr<ShareableContentCache> cache_ =
        makeShareableContentCache(provider_, ThreadPool::shared(), ThreadPool::shared(), Clock::system());
    std::shared_ptr<const CaptureInventory> inventory_ =
        std::make_shared<CaptureInventory>(cache_, kOwnBundleIdentifier, ThreadPool::shared());
    std::shared_ptr<UserDefaults> defaults_ = UserDefaults::inMemory();
    // The burn controls' factory keeps the burned window's number; the capture's window layer asks it, as the
    // application wires them.
    std::shared_ptr<CameraBurnControllerFactory> burn_ =
        std::make_shared<CameraBurnControllerFactory>([] { return CameraBurnEnvironment{}; });
    std::shared_ptr<QtCaptureWindowLayer> layer_ = std::make_shared<QtCaptureWindowLayer>(
        [burn = burn_]() -> std::optional<std::uint32_t> { return burn->burnedCameraWindowNumber(); });
};

TEST_F(CameraBurnTakeOnX, TheBurnedInBubbleIsInTheTakeAtItsWindowsPlaceAndNotWhenTheCameraIsApart) {
    // The bubble: a magenta window of ours at a known place.
    QWidget bubble;
    bubble.setWindowFlag(Qt::FramelessWindowHint);
    QPalette palette = bubble.palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(kMagenta));
    bubble.setPalette(palette);
    bubble.setAutoFillBackground(true);
    bubble.setGeometry(400, 300, 180, 180);
    bubble.show();
    ASSERT_TRUE(
        runUntil([&] { return bubble.isVisible() && bubble.frameGeometry() == QRect(400, 300, 180, 180); }));
    settleEvents();

    struct Case {
        const char* name;
        bool burned;
    };
    for (const Case c : {Case{"burned in", true}, Case{"recorded apart", false}}) {
        SCOPED_TRACE(c.name);
        burn_->setBurnedCameraWindowNumber(
            c.burned ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(ownWindowId(&bubble)))
                     : std::nullopt);
        const std::optional<ReadBack::Picture> picture = recordDisplay();
        ASSERT_TRUE(picture);
        for (const QPoint p : {QPoint(490, 390), QPoint(410, 310), QPoint(570, 470)}) {
            EXPECT_EQ(near(picture->yuvAt(p.x(), p.y()), videoYuv(kMagenta)), c.burned)
                << "at " << p.x() << "," << p.y();
        }
        EXPECT_FALSE(near(picture->yuvAt(300, 390), videoYuv(kMagenta))) << "beside the bubble";
    }
}

} // namespace
} // namespace qv
