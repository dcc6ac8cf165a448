/*
 * Gives the update tests a manager whose executor, clock, alerts and updater are all under their
 * control. A test scripts the updater, calls make(), sends events and then runs the queued work
 * with drain().
 */
#pragma once

#include "FakeSoftwareUpdater.h"
#include "platform/async/Clock.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/base/NotificationCenter.h"
#include "platform/base/UserDefaults.h"
#include "platform/ui/AlertPresenter.h"
#include "support/LogCapture.h"
#include "update/SilentUserDriver.h"
#include "update/UpdateManager.h"
#include "update/UpdaterDelegate.h"

namespace qv::test {

/// A manager over the fake updater, on a manual executor and clock, with its own defaults, notification
/// centre and scripted alerts.
struct ManagerFixture {
    ManualExecutor main;
    // Refers to main, so it is declared after it: members are destroyed in reverse order and the
    // scope ends first.
    MainExecutor::Scope mainScope{main};
    ManualClock clock;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::inMemory();
    NotificationCenter notifications;
    ScriptedAlertPresenter alerts;
    LogCapture logs;
    std::shared_ptr<FakeSoftwareUpdater> updater = std::make_shared<FakeSoftwareUpdater>();
    int criticalPosts = 0;
    // The closure counts through this fixture, and the token is declared after the centre and the
    // counter it depends on.
    ObserverToken criticalObserver = notifications.addObserver(
        UpdateManager::kCriticalUpdateDetected, [this](const Notification&) { ++criticalPosts; });

    // The manager receives plain pointers to the fixture's members, so it must not be used after
    // the fixture is gone.
    std::shared_ptr<UpdateManager> make() {
        UpdateManager::Dependencies d;
        d.makeUpdater = FakeSoftwareUpdater::handingOut(updater);
        d.mainExecutor = &main;
        d.clock = &clock;
        d.defaults = defaults.get();
        d.notifications = &notifications;
        d.alerts = &alerts;
        return UpdateManager::create(std::move(d));
    }

    void drain() {
        // Tasks queued by a running task are run too. Work waiting on the clock needs
        // clock.advance() first.
        while (main.runOne()) {
        }
    }
};

inline AppcastItem item(std::string display, bool critical = false,
                        std::optional<std::string> channel = "release") {
    AppcastItem i;
    i.displayVersionString = display;
    // The build differs from the display version: item("2.0") is version 2.0, build 2.0.0.
    i.versionString = display + ".0";
    i.channel = std::move(channel);
    i.isCriticalUpdate = critical;
    return i;
}

} // namespace qv::test
