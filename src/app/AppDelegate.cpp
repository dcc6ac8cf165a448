/*
 * Drives the application's life from launch through activation to quitting. Launch sets up the
 * window and status item, subscribes to notifications, hooks the logger up to the report service
 * and starts the project service. The quit paths then meet in terminate(): requestQuit() goes
 * through shouldTerminate() first, while powerOff() and forceTerminate() go straight there. Three
 * flags steer this: isRebooting_ silences the quit question, quitRequested_ marks a question still
 * open, and terminating_ lets the termination work run only once. setContainer() has to come
 * before observeAuthentication() and launch, which skip their container steps without it.
 */
#include "app/AppDelegate.h"

#include "app/DependencyContainer.h"
#include "core/api/APIService.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/ProjectService.h"
#include "coreui/UpdateState.h"
#include "platform/async/Combinators.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/Bundle.h"
#include "platform/base/ReportService.h"
#include "platform/desktop/PowerEvents.h"
#include "platform/desktop/SleepWakeMonitor.h"
#include "widget/viewmodel/ShortcutRouter.h"
#include "widget/viewmodel/ViewModelSeams.h"
#include "widget/viewmodel/WidgetViewModel.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace qv {

// Null pointers are replaced by the shared defaults here, once. The chosen objects are then held
// by reference, so whatever is passed in must outlive the delegate.
AppDelegate::AppDelegate(AppDelegateDependencies dependencies)
    : deps_(std::move(dependencies)),
      mainExecutor_(deps_.mainExecutor ? *deps_.mainExecutor : MainExecutor::get()),
      clock_(deps_.clock ? *deps_.clock : Clock::current()),
      defaults_(deps_.defaults ? *deps_.defaults : UserDefaults::standard()),
      notificationCenter_(deps_.notificationCenter ? *deps_.notificationCenter
                                                   : NotificationCenter::defaultCenter()),
      workspaceCenter_(deps_.workspaceCenter ? *deps_.workspaceCenter : workspaceNotificationCenter()),
      alerts_(deps_.alerts ? *deps_.alerts : AlertPresenter::shared()),
      reports_(deps_.reports ? deps_.reports : ReportService::shared()) {
    // tellReportServiceUser() calls this function without testing it, so it must never be left
    // empty.
    if (!deps_.currentUserId) {
        deps_.currentUserId = [] {
            return APIService::currentUserId();
        };
    }
}

AppDelegate::~AppDelegate() = default;

// ---- Application object's calls ---------------------------------------------------------------------------

void AppDelegate::observeAuthentication() {
    if (!container_ || !container_->authDataSource) {
        return;
    }
    // The flag's new value is ignored: the posted call asks for the user id afresh, so sign-in and
    // sign-out take the same path and the report service is told on the main executor.
    authenticationObserver_ = container_->authDataSource->isAuthenticated().observe(
        [this](const bool&) { mainExecutor_.post([this] { tellReportServiceUser(); }); });
}

void AppDelegate::tellReportServiceUser() {
    if (auto id = deps_.currentUserId()) {
        reports_->setUser(ReportUser{*id});
    } else {
        // No id means nobody is signed in; clearing the user keeps later reports from carrying the
        // previous one.
        reports_->setUser(std::nullopt);
    }
}

bool AppDelegate::setAppState(AppState state) {
    // An unset state equals no value, so the first store passes this test and counts as a change.
    if (appState_ == state) {
        return false;
    }
    appState_ = state;
    if (statusItemExists_ && deps_.rebuildStatusMenu) {
        deps_.rebuildStatusMenu(false);
    }
    return true;
}

// ---- Launch -----------------------------------------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
    if (deps_.ensureWindowSetup) {
        deps_.ensureWindowSetup();
    }
    if (deps_.scheduleWindowRecovery) {
        deps_.scheduleWindowRecovery();
    }
    observers_.push_back(workspaceCenter_.addObserver(
        std::string(kWorkspaceWillPowerOffNotification), mainExecutor_, [this](const Notification&) {
            logger_.log("[AppDelegate] The system is powering off");
            powerOff();
        }));
    // Shared by the three menu notifications and the first build below. Until the status item
    // exists it does nothing, so a notification that arrives early is harmless.
    auto rebuild = [this](bool isRecording) {
        if (statusItemExists_ && deps_.rebuildStatusMenu) {
            deps_.rebuildStatusMenu(isRecording);
        }
    };
    observers_.push_back(notificationCenter_.addObserver("keyboardShortcutChanged", mainExecutor_,
                                                         [rebuild](const Notification&) { rebuild(false); }));
    observers_.push_back(notificationCenter_.addObserver(
        WidgetNotification::menuStateChanged, mainExecutor_, [rebuild](const Notification& notice) {
            // A missing or non-boolean entry counts as not recording: {"isRecording": true}
            // rebuilds the recording form, while {"isRecording": 1} or an empty userInfo rebuilds
            // the idle one.
            const auto it = notice.userInfo.find("isRecording");
            rebuild(it != notice.userInfo.end() && it->is_boolean() && it->get<bool>());
        }));
    observers_.push_back(notificationCenter_.addObserver("criticalUpdateDetected", mainExecutor_,
                                                         [rebuild](const Notification&) { rebuild(false); }));

    const bool hide = defaults_.boolValue(kHideDockKey).value_or(false);
    if (deps_.setTaskbarHidden) {
        mainExecutor_.post([this, hide] { deps_.setTaskbarHidden(hide); });
    }
    // Written only when nothing is stored, so a position saved earlier survives each launch.
    if (!defaults_.object(kPreferredStatusItemPositionKey)) {
        defaults_.set(kPreferredStatusItemPositionKey, 0);
    }
    if (deps_.createStatusItem) {
        deps_.createStatusItem();
        statusItemExists_ = true;
    }
    // Has to follow the creation above: before statusItemExists_ is set, this call would build no
    // menu.
    rebuild(false);

    // The hooks belong to the logger and can outlive this delegate. A weak pointer keeps them from
    // prolonging the report service's life; once it is gone they drop their messages.
    std::weak_ptr<ReportService> reports = reports_;
    QuorviaLogger::setRemoteLogCaptureHook([reports](const std::string& message) {
        if (auto service = reports.lock()) {
            service->captureMessage(message);
        }
    });
    QuorviaLogger::setRemoteLogBreadcrumbHook([reports](const std::string& message) {
        if (auto service = reports.lock()) {
            service->addBreadcrumb(ReportLevel::info, "general", message);
        }
    });

    if (container_) {
        if (container_->widget && container_->widget->viewModel()) {
            ShortcutRouter::shared().registerModel(container_->widget->viewModel());
        }
        if (auto engine = container_->projectService) {
            // Detached, so launch carries on without waiting for the service to start.
            detach(mainExecutor_, [engine]() -> Task<void> { co_await engine->start(); });
        }
    }
    tellReportServiceUser();
    logger_.log("[AppDelegate] Launch finished");
}

void AppDelegate::applicationDidBecomeActive() {
    if (container_) {
        container_->permissionDataSource->refreshStatuses();
    }
    if (deps_.isWidgetWindowBound && deps_.isWidgetWindowBound()) {
        // The permission statuses are already refreshed by now; only showing the window and
        // posting the notice are skipped while a selection window is open.
        if (deps_.isSelectionWindowOpen && deps_.isSelectionWindowOpen()) {
            return;
        }
        if (deps_.showWidgetWindow) {
            deps_.showWidgetWindow();
        }
        notificationCenter_.post(kAppActivatedNotification, {{"appActivated", true}}, this);
        return;
    }
    logger_.log("[AppDelegate] applicationDidBecomeActive " +
                Bundle::main()->bundleIdentifier().value_or("Unknown"));
    if (deps_.ensureWindowSetup) {
        deps_.ensureWindowSetup();
    }
}

bool AppDelegate::applicationShouldHandleReopen() {
    if (deps_.isSelectionWindowOpen && deps_.isSelectionWindowOpen()) {
        return false;
    }
    if (deps_.toggleWidgetWindow) {
        deps_.toggleWidgetWindow();
    }
    return true;
}

void AppDelegate::applicationDidResignActive() {
    // Undoes what relaunch() and handlePowerOff() set, so a later quit with uploads pending asks
    // again.
    isRebooting_ = false;
}

// ---- Quit paths -------------------------------------------------------------------------------------------

Task<bool> AppDelegate::shouldTerminate() {
    // A state that was never set also differs from widget, so quitting before the first
    // setAppState() asks nothing.
    if (appState_ != AppState::widget) {
        co_return true;
    }
    // Blocks the calling thread until the queue has answered. Without a container there is nothing
    // to lose, which counts as zero.
    const std::int64_t pending = container_ ? container_->sqliteService->pendingCount().get() : 0;
    // With 3 uploads pending and no reboot under way, the question is asked; with 0 pending, or
    // with isRebooting_ set, the quit goes ahead.
    if (pending == 0 || isRebooting_) {
        co_return true;
    }
    Alert alert;
    alert.messageText = "Are you sure you want to quit?";
    alert.informativeText = "Any recordings uploading in the background will be paused";
    alert.style = Alert::Style::warning;
    alert.buttons = {"Quit", "Cancel"};
    const int answer = co_await alerts_.ask(std::move(alert));
    // "Quit" is the first button, so only that answer agrees; any other result keeps the program
    // running.
    co_return answer == kAlertFirstButtonReturn;
}

void AppDelegate::requestQuit() {
    // A second request while the question is open (the quit row or key again) waits for its answer rather
    // than stacking another question.
    if (terminating_ || quitRequested_) {
        return;
    }
    // Set before the task is detached, so a request arriving before the task gets to run is turned
    // away too.
    quitRequested_ = true;
    detach(mainExecutor_, [this]() -> Task<void> {
        const bool quit = co_await shouldTerminate();
        // Cleared on either answer. After "Cancel" the next request asks anew; after "Quit"
        // terminate() sets terminating_, which blocks further requests from then on.
        quitRequested_ = false;
        if (quit) {
            co_await terminate();
        }
    });
}

void AppDelegate::powerOff() {
    // Sets isRebooting_, so a quit rule evaluated after this does not ask either.
    handlePowerOff();
    startTermination();
}

void AppDelegate::forceTerminate() {
    startTermination();
}

void AppDelegate::startTermination() {
    // terminating_ is set inside terminate(), not here. Two quick calls may therefore both start a
    // task, and the check at the top of terminate() stops the second.
    if (terminating_) {
        return;
    }
    detach(mainExecutor_, [this]() -> Task<void> { co_await terminate(); });
}

void AppDelegate::relaunch() {
    // Must precede requestQuit(), whose quit rule reads the flag to skip the question.
    isRebooting_ = true;
    if (deps_.launchNewInstance) {
        try {
            deps_.launchNewInstance();
        } catch (const std::exception& error) {
            logger_.error(std::string("[AppDelegate] Relaunch could not start a new instance: ") +
                          error.what());
        }
    }
    requestQuit();
}

Task<void> AppDelegate::terminate() {
    if (terminating_) {
        co_return;
    }
    // Set before the first suspension point, so no second call can slip in while the take is being
    // stopped.
    terminating_ = true;

    // A take still recording keeps what it captured: its last segments are written and queued, and upload on
    // the next launch.
    if (container_ && container_->widget && container_->widget->hasTakeToKeep()) {
        logger_.log("[AppDelegate] Stopping the take still recording before termination");
        try {
            // Comes before the vacuum so that the take's segments are in the queue by then. A
            // timeout or an error is only logged, and termination goes on.
            co_await withTimeout(clock_, deps_.takeStopBound, container_->widget->stopTakeKeepingSegments());
        } catch (const TimeoutError&) {
            logger_.warning("[AppDelegate] The take did not stop in time on app termination");
        } catch (const std::exception& error) {
            logger_.error(std::string("[AppDelegate] Failed to stop the take on app termination: ") +
                          error.what());
        }
    }

    // Stays completed when there is no container, which leads to the ordinary exit through the
    // event loop.
    VacuumOutcome outcome = VacuumOutcome::completed;
    if (container_) {
        container_->updateManager->installOnQuit();
        // The closure holds its own reference to the queue, so a vacuum that overruns the bound
        // still has a live object to work on.
        std::shared_ptr<SQLiteService> queue = container_->sqliteService;
        outcome = runBoundedVacuum([queue] { queue->vacuum(); }, clock_, deps_.vacuumBound, logger_);
    }
    if (deps_.undoWindowChanges) {
        deps_.undoWindowChanges();
    }
    // Dropped before the status item is removed, so that no notification asks for a menu rebuild
    // during the teardown.
    observers_.clear();
    authenticationObserver_ = {};
    if (statusItemExists_ && deps_.removeStatusItem) {
        deps_.removeStatusItem();
        statusItemExists_ = false;
    }
    logger_.log("[AppDelegate] Application will terminate, cleaned up swizzled methods");

    if (outcome == VacuumOutcome::timedOut) {
        // The vacuum still uses the database: leave without running destructors under it.
        reports_->flush(std::chrono::seconds(1));
        deps_.exitNow(0);
        co_return;
    }
    deps_.quitEventLoop();
}

VacuumOutcome AppDelegate::runBoundedVacuum(std::function<void()> vacuum, Clock& clock, Clock::Duration bound,
                                            const QuorviaLogger& logger) {
    // Shared with the vacuum's thread, which may outlive this call.
    struct VacuumResult {
        // Guards the three flags below. finished means the thread is done, completed that it also
        // succeeded; finished without completed is a failure.
        std::mutex lock;
        std::condition_variable changed;
        bool completed = false;
        bool finished = false;
        bool timedOut = false;
    };
    auto result = std::make_shared<VacuumResult>();
    // The bound counts from before the vacuum starts.
    const Clock::TimerId timer = clock.scheduleAfter(bound, [result] {
        // The caller is blocked in the wait below when this is due, so the clock must run it on
        // another thread or the bound would never take effect.
        std::lock_guard guard(result->lock);
        result->timedOut = true;
        result->changed.notify_all();
    });
    std::thread([result, vacuum = std::move(vacuum), logger]() mutable {
        bool completed = false;
        try {
            vacuum();
            completed = true;
            logger.log("[AppDelegate] Database vacuumed successfully on app termination");
        } catch (const std::exception& error) {
            const std::string description = describeError(error);
            logger.error("[AppDelegate]Failed to vacuum database on termination: " + description);
            QuorviaLogger::remoteLogCapture("[AppDelegate] App termination vacuum failed: " + description);
        }
        // Releases what the closure captured, such as the queue, before finished is announced. The
        // caller may start tearing down as soon as it sees that flag.
        vacuum = nullptr;
        std::lock_guard guard(result->lock);
        result->completed = completed;
        result->finished = true;
        result->changed.notify_all();
    }).detach();

    std::unique_lock guard(result->lock);
    // The flags are tested before sleeping and after each wake-up, so a vacuum that ends before
    // the wait begins is not missed.
    result->changed.wait(guard, [&] { return result->finished || result->timedOut; });
    const bool finished = result->finished;
    const bool completed = result->completed;
    // The timer's callback takes the same lock, so it is released before the timer is cancelled.
    // The results were copied out above.
    guard.unlock();
    clock.cancelTimer(timer);

    // Tests finished, not timedOut: if the vacuum ends just as the bound expires and both flags
    // are set, the result still counts and the process can leave normally.
    if (!finished) {
        logger.warning("[AppDelegate] Vacuum timeout (5s) on app termination - database may grow over time "
                       "without periodic cleanup");
        return VacuumOutcome::timedOut;
    }
    if (completed) {
        logger.log("[AppDelegate] Vacuum completed within timeout");
        return VacuumOutcome::completed;
    }
    return VacuumOutcome::failed;
}

} // namespace qv
