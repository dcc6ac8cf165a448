/*
 * Gives the app tests their fakes and two worlds to run them in. The fakes replace sign-in,
 * permissions, updates and the widget with plain observables, flags and callbacks that a test sets
 * directly. ServiceWorld supplies the executor, clock, settings and private folders for the
 * container's factories; DelegateWorld adds the container, a delegate made on demand and a log of
 * events. Member order matters in both worlds, since later members use earlier ones and are
 * destroyed before them.
 */
#pragma once

#include "app/AppDelegate.h"
#include "app/AppServices.h"
#include "app/DependencyContainer.h"
#include "core/queue/SQLiteService.h"
#include "coreui/UpdateState.h"
#include "platform/base/Observable.h"
#include "platform/base/ReportService.h"
#include "platform/ui/AlertPresenter.h"
#include "widget/viewmodel/ViewModelSeams.h"
#include "widget/viewmodel/WidgetComposition.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv::testing {

class FakeSignIn final : public SignInStatus {
public:
    explicit FakeSignIn(bool signedIn = false) : signedIn_(signedIn) {}
    Observable<bool>& isAuthenticated() override { return signedIn_; }

private:
    Observable<bool> signedIn_;
};

class FakePermissions final : public RequiredPermissions {
public:
    explicit FakePermissions(bool granted = true) : granted_(granted) {}
    Observable<bool>& requiredPermissionsGranted() override { return granted_; }
    // Counts the request and leaves the grant as it is; a test changes that through the
    // observable.
    void refreshStatuses() override { ++refreshes; }
    int refreshes = 0;

private:
    Observable<bool> granted_;
};

class FakeUpdateManager final : public UpdateState {
public:
    Observable<bool>& isUpdateAvailable() override { return available; }
    Observable<bool>& isCriticalUpdate() override { return critical; }
    Observable<bool>& isDownloading() override { return downloading; }
    Observable<bool>& isReadyToInstall() override { return ready; }
    Observable<std::optional<Date>>& lastUpdateCheckDate() override { return lastCheck; }
    void installUpdate() override {}
    void downloadAndInstall() override {}
    // Lets a test see when the delegate asks for the install; without a callback the request has
    // no effect.
    void installOnQuit() override {
        if (onInstall) {
            onInstall();
        }
    }
    std::function<void()> onInstall;
    Observable<bool> available{false};
    Observable<bool> critical{false};
    Observable<bool> downloading{false};
    Observable<bool> ready{false};
    Observable<std::optional<Date>> lastCheck;
};

/// A widget stack reduced to its take: active, paused or kept, and a stop that reports itself.
class FakeWidgetSession final : public WidgetSession {
public:
    bool isTakeActive() const override { return active; }
    bool hasTakeToKeep() const override { return keep; }
    Task<void> stopTakeKeepingSegments() override {
        // The callback comes before the flags are cleared, so it still sees the take as active or
        // kept, and a test can note the stop in order with other events.
        if (onStop) {
            onStop();
        }
        keep = false;
        active = false;
        co_return;
    }
    std::shared_ptr<WidgetViewModel> viewModel() const override { return nullptr; }

    bool active = false;
    bool keep = false;
    std::function<void()> onStop;
    // Empty until the container has called the widget factory.
    std::optional<WidgetServices> services;
};

} // namespace qv::testing

#include "platform/async/Clock.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/base/UserDefaults.h"
#include "platform/base/UserFolders.h"
#include "support/TempDir.h"

namespace qv::testing {

/// The container's real services over a manual executor and clock, each factory noting its step.
struct ServiceWorld {
    ServiceWorld();
    ~ServiceWorld();
    /// Factories of the real services (in-memory queue unless `queueOnDisk`) and of the fakes above.
    DependencyContainer::Factories factories(bool queueOnDisk = false);

    // Stands first because the main executor scope, the services and the destructor's last run all
    // use it.
    ManualExecutor executor;
    ManualClock clock;
    MainExecutor::Scope mainScope{executor};
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    // Must precede folders, which the constructor builds from this path.
    TempDir home{"qv-app"};
    UserFolders::ScopedOverride folders;
    std::vector<std::string> steps;
    // Signed in with permissions granted is the starting point, so a test only has to change the
    // input it is about.
    std::shared_ptr<FakeSignIn> signIn = std::make_shared<FakeSignIn>(true);
    std::shared_ptr<FakePermissions> permissions = std::make_shared<FakePermissions>(true);
    std::shared_ptr<FakeUpdateManager> updates = std::make_shared<FakeUpdateManager>();
    std::shared_ptr<FakeWidgetSession> widget = std::make_shared<FakeWidgetSession>();
};

/// A delegate over a ServiceWorld's container, with scripted alerts and its quit and exit calls noted.
struct DelegateWorld {
    explicit DelegateWorld(bool queueOnDisk = false);
    /// Made on first use from `deps` (change them before).
    AppDelegate& delegate();
    // Runs queued work on the calling thread and leaves the clock alone, so a task waiting for a
    // later time stays suspended until the clock is advanced.
    void settle() { world.executor.runUntilIdle(); }
    // Sets the published count directly and adds no entries to the queue.
    void setPending(std::int64_t count) { container.sqliteService->pendingCount().set(count); }
    /// Notes an event (any thread).
    void note(std::string event);
    std::vector<std::string> events() const;
    std::size_t count(const std::string& event) const;

    // The container's factories point into the world, so the world is declared first and destroyed
    // last. The delegate, which uses the container and the centers, is declared after them and
    // goes before them.
    ServiceWorld world;
    DependencyContainer container;
    NotificationCenter center;
    NotificationCenter workspace;
    ScriptedAlertPresenter alerts;
    std::shared_ptr<RecordingReportService> reports = std::make_shared<RecordingReportService>();
    // Read through a callback at the moment of asking, so it may be changed even after the
    // delegate has been made.
    std::optional<std::string> userId;
    AppDelegateDependencies deps;

private:
    std::unique_ptr<AppDelegate> delegate_;
    // Mutable so that the const readers can lock it. Events may be noted on one thread while
    // another counts them, as the slow vacuum test does from its time keeper.
    mutable std::mutex eventsMutex_;
    std::vector<std::string> events_;
};

} // namespace qv::testing
