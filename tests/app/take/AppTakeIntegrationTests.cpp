// A take running when the session ends: the power-off path stops it, keeps what it captured queued in the
// upload queue's file, and the next launch's upload engine sends all of it. The widget's real stack runs on
// the synthetic desktop of the widget's own tests, over the fake backend and the local S3 server.

#include "WidgetStackTestSupport.h"

#include "app/AppDelegate.h"
#include "app/ComposedWidgetSession.h"
#include "app/DependencyContainer.h"
#include "core/model/ProjectState.h"
#include "core/upload/M3U8Service.h"
#include "widget/session/RecordingSampleSink.h"

#include <set>

namespace qv {
namespace {

using namespace stack_test;
using test::FakeBackend;

/// Screen recording withdrawn while the take runs.
class MissingPermissions final : public RequiredPermissions {
public:
    Observable<bool>& requiredPermissionsGranted() override { return granted_; }
    void refreshStatuses() override {}

private:
    Observable<bool> granted_{false};
};

class AppTakeTest : public WidgetStackTest {
protected:
    /// The application's container over the stack's services, and its delegate.
    void startApplication() {
        DependencyContainer::Factories factories;
        factories.apiService = [this] {
            return api;
        };
        factories.sqliteService = [this] {
            return queue;
        };
        factories.m3u8Service = [] {
            return std::make_shared<M3U8Service>();
        };
        factories.networkMonitor = [this] {
            return network;
        };
        factories.projectService = [this](auto, auto, auto, auto) {
            return engine;
        };
        factories.authDataSource = [this](auto) {
            return signedIn;
        };
        factories.permissionDataSource = [] {
            return std::make_shared<MissingPermissions>();
        };
        factories.widget = [this](const WidgetServices&) {
            return std::make_shared<ComposedWidgetSession>(stack);
        };
        container.emplace(factories);

        AppDelegateDependencies deps;
        deps.mainExecutor = &executor;
        deps.clock = &clock;
        deps.defaults = defaults.get();
        deps.notificationCenter = &center;
        deps.workspaceCenter = &workspace;
        deps.alerts = &alerts;
        deps.reports = std::make_shared<RecordingReportService>();
        deps.currentUserId = [] {
            return std::optional<std::string>("user-1");
        };
        deps.quitEventLoop = [this] {
            quit = true;
        };
        deps.exitNow = [this](int) {
            exitedNow = true;
        };
        delegate.emplace(deps);
        delegate->setContainer(&*container);
        delegate->setAppState(container->computeAppState());
    }

    /// What a process exit leaves behind: the devices stop, the stack, the engine and the queue go.
    void endProcess() {
        delegate.reset();
        container.reset();
        run(stack->cameraController()->stopCamera());
        run(stack->audioController()->stopAudio());
        settle();
        stack.reset();
        settle();
        advance(1.0);
        destroyEngineAndQueue();
    }

    std::optional<DependencyContainer> container;
    std::optional<AppDelegate> delegate;
    bool quit = false;
    bool exitedNow = false;
};

TEST_F(AppTakeTest, APowerOffDuringATakeQueuesItsSegmentsAndTheNextLaunchUploadsThemAll) {
    ASSERT_NO_FATAL_FAILURE(startLiveDisplayTake());
    const std::string uuid = *stack->recordingController()->projectState()->uuid();
    // Storage is away for the rest of this session: nothing of the take leaves before the power-off.
    s3->stop();
    const auto until = clock.continuousNow() + std::chrono::seconds(5);
    ASSERT_TRUE(stepUntil([&] { return clock.continuousNow() >= until; }));

    // A paused take still holds the widget while a permission is missing, and is still kept at the power-off.
    run(model().pauseCapture());
    ASSERT_TRUE(model().isPaused.get());
    startApplication();
    EXPECT_EQ(container->computeAppState(), AppState::widget);
    delegate->powerOff();
    ASSERT_TRUE(stepUntil([&] { return quit || exitedNow; })) << logs.dump();
    EXPECT_TRUE(quit);
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_FALSE(stack->recordingController()->isRecordingNow());
    EXPECT_TRUE(logs.contains("[AppDelegate] Stopping the take still recording before termination"));

    // Every file the take wrote is in the queue, waiting.
    const auto queued = allParts();
    std::set<std::string> waiting;
    for (const auto& part : queued) {
        if (part.uuid == uuid && part.status != static_cast<std::int64_t>(UploadPartStatus::uploaded)) {
            waiting.insert(std::filesystem::path(part.filepath).filename().string());
        }
    }
    std::set<std::string> written;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(recordingsFolder())) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".mp4" || extension == ".m4s")) {
            written.insert(entry.path().filename().string());
        }
    }
    ASSERT_FALSE(written.empty());
    for (const auto& file : written) {
        EXPECT_TRUE(waiting.count(file)) << file << " is not queued";
    }

    endProcess();

    // The next launch: the queue's file opened again, a new engine, storage back.
    s3->start([this] { pumpUntil([] { return false; }, std::chrono::milliseconds(1)); });
    createQueue();
    createEngine();
    run(engine->start());
    const auto recordings = backend->recordings();
    ASSERT_EQ(recordings.size(), 1u) << logs.dump();
    const std::string prefix = FakeBackend::keyPrefixFor(recordings[0].id);
    bool allSent = false;
    for (int i = 0; i < 120 && !allSent; ++i) {
        settle();
        allSent = true;
        for (const auto& file : written) {
            try {
                allSent = allSent && s3->headObject(s3->bucket(), prefix + file).has_value();
            } catch (const std::exception&) {
                allSent = false;
            }
        }
        if (!allSent) {
            advance(3.0);
        }
    }
    EXPECT_TRUE(allSent) << logs.dump();
    for (const auto& part : allParts()) {
        if (part.uuid == uuid) {
            EXPECT_EQ(part.status, static_cast<std::int64_t>(UploadPartStatus::uploaded)) << part.filepath;
        }
    }
}

TEST_F(AppTakeTest, AQuitRightAfterTheUsersStopWaitsForItsLastSegments) {
    ASSERT_NO_FATAL_FAILURE(startLiveDisplayTake());
    const auto until = clock.continuousNow() + std::chrono::seconds(3);
    ASSERT_TRUE(stepUntil([&] { return clock.continuousNow() >= until; }));

    // The user's stop claims the take; the quit comes before it has finished.
    auto stop = spawn(executor, stack->recordingController()->stopRecording());
    startApplication();
    delegate->powerOff();
    ASSERT_TRUE(stepUntil([&] { return quit || exitedNow; })) << logs.dump();
    EXPECT_TRUE(logs.contains("[RecordingController] Stop: teardown already in progress, returning"));
    EXPECT_FALSE(stack->recordingController()->isRecordingNow())
        << "the process would end while the take's recorders still write";
    ASSERT_TRUE(stepUntil([&] { return stop.isDone(); }));
    endProcess();
}

} // namespace
} // namespace qv
