// A critical update found while a take runs on the real stack (recorders, queue file, upload engine, fake
// backend and local S3 server): nothing is shown and nothing installs until the take has ended, and the take
// is uploaded whole.

#include "FakeSoftwareUpdater.h"
#include "RecordingControllerStackTest.h"
#include "update/SilentUserDriver.h"
#include "update/UpdateManager.h"
#include "update/UpdaterDelegate.h"

namespace qv {
namespace {

using namespace stack_test;
using test::FakeBackend;

class CriticalUpdateDuringTakeTest : public RecordingControllerStackTest {
protected:
    NotificationCenter notifications;
    ScriptedAlertPresenter alerts;
    std::shared_ptr<test::FakeSoftwareUpdater> updater = std::make_shared<test::FakeSoftwareUpdater>();
    std::shared_ptr<UpdateManager> manager;
    int criticalPosts = 0;
    ObserverToken criticalObserver = notifications.addObserver(
        UpdateManager::kCriticalUpdateDetected, [this](const Notification&) { ++criticalPosts; });
    int installs = 0;

    void wire(RecordingControllerDependencies& deps) override {
        UpdateManager::Dependencies d;
        d.makeUpdater = test::FakeSoftwareUpdater::handingOut(updater);
        d.mainExecutor = &executor;
        d.clock = &clock;
        d.defaults = defaults.get();
        d.notifications = &notifications;
        d.alerts = &alerts;
        manager = UpdateManager::create(std::move(d));
        deps.updateManager = manager;
    }
};

TEST_F(CriticalUpdateDuringTakeTest, IsShownAndInstalledOnlyAfterTheTakeWhoseEveryPartIsUploaded) {
    auto start =
        spawn(executor, controller->startRecording(CaptureSpec(CaptureTarget::display(nullptr), {})));
    ASSERT_TRUE(pumpUntil([&] { return start.isDone(); }));
    start.get();
    ASSERT_TRUE(manager->isRecordingInProgress());
    EXPECT_FALSE(updater->automaticChecks);
    const std::string uuid = *project->uuid();

    AppcastItem critical;
    critical.displayVersionString = "2.0";
    critical.versionString = "2.0.0";
    critical.isCriticalUpdate = true;
    updater->delegate->didFindValidUpdate(critical);
    updater->driver->showReadyToInstallAndRelaunch([this](UpdateChoice) { ++installs; });
    settle();
    manager->installUpdate(); // pressed in the menu while the take runs
    capture(5);
    EXPECT_FALSE(manager->isCriticalUpdate().get());
    EXPECT_EQ(criticalPosts, 0);
    EXPECT_EQ(installs, 0);

    state->state = SessionState::recording(5);
    auto stop = spawn(executor, controller->stopRecording());
    ASSERT_TRUE(stepUntil([&] { return stop.isDone(); })) << logs.dump();
    EXPECT_TRUE(stop.get());
    ASSERT_TRUE(driveUntil([&] { return manager->isCriticalUpdate().get(); })) << logs.dump();
    EXPECT_EQ(manager->criticalUpdateVersion().get(), "2.0");
    EXPECT_EQ(criticalPosts, 1);
    EXPECT_EQ(installs, 1);
    EXPECT_TRUE(updater->automaticChecks);

    const auto recording = backend->recordings().at(0);
    ASSERT_TRUE(driveUntil([&] {
        return s3->getObject(s3->bucket(), FakeBackend::keyPrefixFor(recording.id) + "final-screen.json")
            .has_value();
    })) << logs.dump();
    const auto parts = partsOf(uuid, "screen");
    ASSERT_GE(parts.size(), 2u);
    for (const auto& part : parts) {
        EXPECT_EQ(part.status, static_cast<std::int64_t>(UploadPartStatus::uploaded)) << part.filepath;
    }
    EXPECT_EQ(
        s3->getObject(s3->bucket(), FakeBackend::keyPrefixFor(recording.id) + "final-screen.json")->body,
        "{ \"expectedParts\": " + std::to_string(parts.size()) + " }");
}

} // namespace
} // namespace qv
