// The permission statuses and requests over the scripted probe, a manual clock and a real defaults file.

#include "permissions/PermissionDataSource.h"

#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/SyncWait.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::test {
namespace {

using Status = PermissionStatus;

// Gives each test its own defaults folder, clock, probe and two executors that run only when told
// to. A test can therefore stop between the moment a question is queued, the moment it is asked
// and the moment its answer is written.
class PermissionDataSourceTest : public ::testing::Test {
protected:
    TempDir folder_{"qv-permissions"};
    ManualExecutor main_;
    // Declared after main_ and so destroyed before it: the scope must not outlast the executor it
    // refers to.
    MainExecutor::Scope mainScope_{main_};
    ManualClock clock_;
    // Where the microphone is asked: a thread of its own in the program.
    ManualExecutor probes_;
    FakePermissionProbe probe_;
    std::vector<std::string> opened_;

    std::filesystem::path defaultsFile() const { return folder_.path() / "build.tarsel.quorvia.dev.json"; }

    // A new launch: a fresh defaults store over the same file.
    std::shared_ptr<PermissionDataSource> launch(std::shared_ptr<UserDefaults>& defaults,
                                                 PermissionDataSource::InitialStatuses initial) {
        // The old store is released before the file is opened again, so what a relaunched source
        // knows has to come from the file.
        defaults.reset();
        defaults = UserDefaults::atPath(defaultsFile());
        PermissionDataSource::Dependencies dependencies;
        dependencies.probe = &probe_;
        // Only a plain pointer is handed over, so the caller's shared_ptr has to keep the store
        // alive for the source.
        dependencies.defaults = defaults.get();
        dependencies.clock = &clock_;
        dependencies.probeExecutor = &probes_;
        dependencies.openURL = [this](const std::string& url) {
            opened_.push_back(url);
        };
        return PermissionDataSource::create(std::move(dependencies), initial);
    }

    // Runs both executors until neither has work left.
    void settle() {
        // Adding the two results makes both executors run on every pass, where || could skip the
        // second. One pass is not enough, because an answer found on probes_ queues its write on
        // main_.
        while (main_.runUntilIdle() + probes_.runUntilIdle() > 0) {
        }
    }

    // An asking still queued when a test ends runs to its end rather than being dropped with its executor.
    void TearDown() override { settle(); }

    // Runs only main_, without moving the clock, so a task that waits for time or for probes_
    // fails the check. That ASSERT_TRUE leaves this helper but not the calling test.
    void run(Task<void> task) {
        auto handle = spawn(main_, std::move(task));
        main_.runUntilIdle();
        ASSERT_TRUE(handle.isDone());
        handle.get();
    }
};

TEST_F(PermissionDataSourceTest, AFreshInstallationHasNothingAndTheRequiredTermsNeedAllThree) {
    std::shared_ptr<UserDefaults> defaults;
    auto source = launch(defaults, {});
    EXPECT_EQ(source->screenStatus.get(), Status::notRequested);
    EXPECT_EQ(source->cameraStatus.get(), Status::notRequested);
    EXPECT_EQ(source->microphoneStatus.get(), Status::notRequested);
    EXPECT_EQ(source->accessibilityStatus.get(), Status::notRequested);
    EXPECT_FALSE(source->requiredPermissionsGranted());

    struct Case {
        bool shown;
        bool screen;
        bool accessibility;
        Status camera;
        bool required;
    };
    const Case cases[] = {
        {false, true, true, Status::granted, false}, // granted but the screen never completed
        {true, true, false, Status::granted, false}, //
        {true, false, true, Status::granted, false}, //
        {true, true, true, Status::rejected, true},  // camera denied does not matter
        {true, true, true, Status::notRequested, true},
    };
    for (const auto& c : cases) {
        probe_.setScreen(c.screen);
        probe_.setAccessibility(c.accessibility);
        probe_.setCamera(c.camera);
        probe_.setMicrophone(c.camera);
        source->setPermissionScreenWasShownToUser(c.shown);
        // No executor runs inside this loop, so the refresh has to update the screen and
        // accessibility before it returns. The microphone's answer is still queued, yet the last
        // two cases hold, so it is not among the required terms.
        source->refreshStatuses();
        EXPECT_EQ(source->requiredPermissionsGranted(), c.required)
            << c.shown << c.screen << c.accessibility << permissionStatusName(c.camera);
    }
}

TEST_F(PermissionDataSourceTest, TheBackgroundCheckPicksUpAGrantWithinTwoSecondsAndStopsWhenCancelled) {
    std::shared_ptr<UserDefaults> defaults;
    auto source = launch(defaults, {});
    std::vector<Status> seen;
    auto token = source->screenStatus.observe([&](const Status& status) { seen.push_back(status); });
    int requiredChanges = 0;
    auto tokens = source->observeRequiredPermissions([&] { ++requiredChanges; });

    // Lets the microphone question queued at creation run first; otherwise it would be counted
    // among the four queries of the first refresh.
    settle();
    const int atCreation = probe_.queries();
    source->setBackgroundCheckTimer(source->startBackgroundCheck());
    settle();
    EXPECT_EQ(probe_.queries() - atCreation, 4) << "the first refresh happens at once";
    EXPECT_TRUE(seen.empty()) << "a refresh that changes nothing notifies nobody";

    probe_.setScreen(true);
    // The first refresh ran at time 0 and the next is due at 2000 ms, so at 1999 ms the grant is
    // still unseen and one more millisecond brings it.
    clock_.advance(std::chrono::milliseconds(1999), main_);
    EXPECT_EQ(source->screenStatus.get(), Status::notRequested);
    clock_.advance(std::chrono::milliseconds(1), main_);
    EXPECT_EQ(source->screenStatus.get(), Status::granted);
    EXPECT_EQ(seen, std::vector<Status>{Status::granted});
    // The observer hears of a change in one of the required statuses, not of the combined result,
    // which is still false without accessibility.
    EXPECT_EQ(requiredChanges, 1);

    source->backgroundCheckTimer()->cancel();
    // Gives the cancelled check a turn to end. The ten seconds that follow would otherwise bring
    // five more refreshes.
    main_.runUntilIdle();
    const int queries = probe_.queries();
    clock_.advance(std::chrono::seconds(10), main_);
    EXPECT_EQ(probe_.queries(), queries);
}

TEST_F(PermissionDataSourceTest, TheMicrophoneIsAskedOffTheMainThreadAndSetOnItWhenItAnswers) {
    std::shared_ptr<UserDefaults> defaults;
    probe_.setMicrophone(Status::granted);
    auto source = launch(defaults, {});
    main_.runUntilIdle();
    EXPECT_EQ(probe_.queries(), 3) << "screen, camera and accessibility at once; the microphone not yet";
    EXPECT_EQ(source->microphoneStatus.get(), Status::notRequested);
    probes_.runUntilIdle();
    EXPECT_EQ(probe_.queries(), 4);
    EXPECT_EQ(source->microphoneStatus.get(), Status::notRequested) << "written on the main executor only";
    main_.runUntilIdle();
    EXPECT_EQ(source->microphoneStatus.get(), Status::granted);

    // A refresh asks again; a status given at creation is not asked for.
    probe_.setMicrophone(Status::rejected);
    source->refreshStatuses();
    settle();
    EXPECT_EQ(source->microphoneStatus.get(), Status::rejected);
    const int before = probe_.queries();
    auto given = launch(defaults, {.microphone = Status::granted});
    settle();
    EXPECT_EQ(given->microphoneStatus.get(), Status::granted);
    // Three and not four: the screen, camera and accessibility are still asked, while the given
    // microphone status replaces its question.
    EXPECT_EQ(probe_.queries() - before, 3);

    // A source gone before its asking ran asks nothing.
    given->refreshStatuses();
    // Read after the refresh, so its three immediate queries are already included and only the
    // queued microphone question could raise the count.
    const int beforeGone = probe_.queries();
    given.reset();
    settle();
    EXPECT_EQ(probe_.queries(), beforeGone);
}

TEST_F(PermissionDataSourceTest, TheBackgroundCheckDoesNotKeepTheSourceAlive) {
    std::shared_ptr<UserDefaults> defaults;
    auto source = launch(defaults, {});
    auto handle = source->startBackgroundCheck();
    // Takes the check through its first refresh and into its sleep, the state in which it must not
    // hold the source.
    main_.runUntilIdle();
    std::weak_ptr<PermissionDataSource> weak = source;
    source.reset();
    EXPECT_TRUE(weak.expired());
    // Four seconds pass the wake-up due at two, where the check finds its source gone and ends by
    // itself.
    clock_.advance(std::chrono::seconds(4), main_);
    EXPECT_TRUE(handle.isDone());
}

TEST_F(PermissionDataSourceTest, TheFirstScreenRequestAsksTheSystemAndEveryLaterOneOpensSettings) {
    std::shared_ptr<UserDefaults> defaults;
    auto source = launch(defaults, {});
    run(source->requestScreenPermission());
    EXPECT_EQ(probe_.screenRequests(), 1);
    EXPECT_TRUE(opened_.empty());
    EXPECT_TRUE(source->hasAlreadyRequestedScreenPermission());
    EXPECT_EQ(defaults->integerValue(PermissionDataSource::kHasAlreadyRequestedScreenKey), 1)
        << "kept as a number";

    run(source->requestScreenPermission());
    EXPECT_EQ(probe_.screenRequests(), 1);
    EXPECT_EQ(opened_,
              std::vector<std::string>{std::string(PermissionDataSource::kScreenCaptureSettingsURL)});

    // A relaunch reads the flag back from the file.
    source.reset();
    auto relaunched = launch(defaults, {});
    run(relaunched->requestScreenPermission());
    EXPECT_EQ(probe_.screenRequests(), 1);
    // opened_ belongs to the fixture and survives the relaunch: one entry from the second request
    // and one from this one.
    EXPECT_EQ(opened_.size(), 2u);
    EXPECT_EQ(relaunched->screenStatus.get(), Status::notRequested);
}

TEST_F(PermissionDataSourceTest, ARejectedScreenOpensSettingsAndLeavesTheFlagAlone) {
    std::shared_ptr<UserDefaults> defaults;
    // The probe would answer granted, so a rejected status below can only come from the initial
    // value.
    probe_.setScreen(true);
    auto source = launch(defaults, {.screen = Status::rejected});
    EXPECT_EQ(source->screenStatus.get(), Status::rejected);
    EXPECT_EQ(source->accessibilityStatus.get(), Status::notRequested) << "the others are derived";
    run(source->requestScreenPermission());
    EXPECT_EQ(opened_.size(), 1u);
    // A rejected status goes straight to the settings even on the first request. The system is not
    // asked, so the flag that records such a request stays unset.
    EXPECT_EQ(probe_.screenRequests(), 0);
    EXPECT_FALSE(source->hasAlreadyRequestedScreenPermission());
    EXPECT_EQ(source->screenStatus.get(), Status::rejected);
}

TEST_F(PermissionDataSourceTest, TheAccessibilityRequestPromptsAndStoresTheTrust) {
    std::shared_ptr<UserDefaults> defaults;
    auto source = launch(defaults, {});
    run(source->requestAccessibilityPermission());
    // One request makes two prompting checks, and the answer is what gets stored.
    EXPECT_EQ(probe_.accessibilityPrompts(), 2);
    EXPECT_EQ(source->accessibilityStatus.get(), Status::notRequested);
    probe_.setAccessibility(true);
    run(source->requestAccessibilityPermission());
    // No refresh and no clock step came in between, so the request itself wrote the status.
    EXPECT_EQ(source->accessibilityStatus.get(), Status::granted);
}

TEST_F(PermissionDataSourceTest, TheCompletedScreenPersistsAcrossLaunches) {
    std::shared_ptr<UserDefaults> defaults;
    auto source = launch(defaults, {});
    bool heard = false;
    auto token = source->observePermissionScreenWasShownToUser([&](const bool& shown) { heard = shown; });
    source->setPermissionScreenWasShownToUser(true);
    // The observer runs inside the setter: no executor has had a turn since.
    EXPECT_TRUE(heard);
    // The source goes first, because launch() replaces the store it points to.
    source.reset();
    auto relaunched = launch(defaults, {});
    EXPECT_TRUE(relaunched->permissionScreenWasShownToUser());
}

} // namespace
} // namespace qv::test
