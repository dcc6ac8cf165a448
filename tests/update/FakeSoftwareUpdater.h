#pragma once

#include "platform/desktop/SoftwareUpdater.h"

#include <memory>
#include <optional>

namespace qv::test {

/// The updater as the manager sees it, with every call counted and its delegate and driver at hand so a test
/// can play the updater's callbacks.
class FakeSoftwareUpdater final : public SoftwareUpdater {
public:
    std::shared_ptr<SoftwareUpdaterDelegate> delegate;
    std::shared_ptr<SoftwareUserDriver> driver;
    bool automaticChecks = false;
    bool canCheck = true;
    std::optional<Date> lastCheck;
    std::optional<Error> startFailure;
    int userChecks = 0;
    int backgroundChecks = 0;
    int cycleResets = 0;
    bool terminating = false;

    void start() override {
        if (startFailure) {
            throw *startFailure;
        }
    }
    bool automaticallyChecksForUpdates() const override { return automaticChecks; }
    void setAutomaticallyChecksForUpdates(bool on) override { automaticChecks = on; }
    bool automaticallyDownloadsUpdates() const override { return true; }
    bool canCheckForUpdates() const override { return canCheck; }
    std::optional<Date> lastUpdateCheckDate() const override { return lastCheck; }
    void checkForUpdates() override { ++userChecks; }
    void checkForUpdatesInBackground() override { ++backgroundChecks; }
    void resetUpdateCycle() override { ++cycleResets; }
    void applicationWillTerminate() override { terminating = true; }

    /// An updater factory for the manager that hands out `fake`, keeping the delegate and driver it is given.
    static auto handingOut(std::shared_ptr<FakeSoftwareUpdater> fake) {
        return [fake](std::shared_ptr<SoftwareUpdaterDelegate> delegate,
                      std::shared_ptr<SoftwareUserDriver> driver) -> std::shared_ptr<SoftwareUpdater> {
            fake->delegate = std::move(delegate);
            fake->driver = std::move(driver);
            return fake;
        };
    }
};

} // namespace qv::test
