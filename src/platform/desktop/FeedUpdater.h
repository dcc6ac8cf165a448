#pragma once

#include "platform/async/Clock.h"
#include "platform/async/Executor.h"
#include "platform/base/UserDefaults.h"
#include "platform/desktop/SoftwareUpdater.h"
#include "platform/desktop/UpdateArchive.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace qv {

/// Where the updater looks and what it may replace.
struct FeedUpdaterOptions {
    /// The feed's address: https, or http to a loopback host. Empty: the updater never checks.
    std::string feedUrl;
    /// The release signer's key; without one nothing can be verified, so nothing is checked either.
    std::optional<UpdatePublicKey> publicKey;
    /// The running build, compared with the feed's builds; only a newer one is offered.
    std::string currentVersion;
    /// The folder the program is installed in, swapped whole for the update's.
    std::filesystem::path installFolder;
    /// The program inside that folder (relative): the update must hold it, and it is what is relaunched.
    std::filesystem::path executable;
    Executor* mainExecutor = nullptr;
    Clock* clock = nullptr;
    UserDefaults* defaults = nullptr;
    std::chrono::seconds firstCheckDelay{60};
    std::chrono::seconds checkInterval{24 * 3600};
    /// Starts the installed program after this process has ended.
    std::function<void(const std::filesystem::path& executable)> relaunch;
    /// Asks the host to quit the way the user would.
    std::function<void()> terminateApplication;
};

/// The updater over a JSON feed: checks on a schedule or on request, offers only an item whose build, length
/// and SHA-256 the release key signed, downloads its archive while holding it to that length and checksum,
/// extracts it beside the install folder, and on the install answer swaps the folders in one step and
/// relaunches the verified program.
/// Network and disk work run on a worker thread; every callback comes on the main executor.
class FeedUpdater final : public SoftwareUpdater, public std::enable_shared_from_this<FeedUpdater> {
public:
    static constexpr char kLastCheckTimeKey[] = "updateLastCheckTime";

    static std::shared_ptr<FeedUpdater> create(FeedUpdaterOptions options,
                                               std::shared_ptr<SoftwareUpdaterDelegate> delegate,
                                               std::shared_ptr<SoftwareUserDriver> driver);
    ~FeedUpdater() override;

    void start() override;
    bool automaticallyChecksForUpdates() const override { return automaticChecks_; }
    void setAutomaticallyChecksForUpdates(bool on) override;
    bool automaticallyDownloadsUpdates() const override { return true; }
    bool canCheckForUpdates() const override { return started_; }
    std::optional<Date> lastUpdateCheckDate() const override;
    void checkForUpdates() override { check(true); }
    void checkForUpdatesInBackground() override { check(false); }
    void resetUpdateCycle() override;
    void applicationWillTerminate() override { terminating_ = true; }

    /// Whether a check, download or extraction is under way (tests wait for the worker).
    bool isBusy() const { return busy_; }

private:
    FeedUpdater(FeedUpdaterOptions options, std::shared_ptr<SoftwareUpdaterDelegate> delegate,
                std::shared_ptr<SoftwareUserDriver> driver);

    void check(bool userInitiated);
    void checked(bool userInitiated, std::optional<Appcast> appcast, std::optional<Error> error);
    void download(AppcastItem item);
    void downloaded(AppcastItem item, std::filesystem::path stage, std::optional<Error> error);
    void extracted(AppcastItem item, std::filesystem::path stage, std::optional<Error> error);
    void install(AppcastItem item, std::filesystem::path stage);
    void fail(const Error& error);
    void schedule(std::chrono::seconds delay);
    void runOnWorker(std::function<void()> job);
    using StageStepDone = void (FeedUpdater::*)(AppcastItem, std::filesystem::path, std::optional<Error>);
    /// Runs one step on the update's staging folder off the main thread; what it throws reaches `next` on
    /// main as the error, unless the update was cancelled meanwhile.
    void runStageStep(AppcastItem item, std::filesystem::path stage, StageStepDone next,
                      std::function<void()> step);
    void postToMain(std::function<void(FeedUpdater&)> fn);
    std::filesystem::path stagingPrefix() const;
    void removeLeftoverStages();
    /// Removes a staging folder; a failure is reported as an updater error.
    void removeStage(const std::filesystem::path& stage);

    FeedUpdaterOptions options_;
    std::shared_ptr<SoftwareUpdaterDelegate> delegate_;
    std::shared_ptr<SoftwareUserDriver> driver_;
    bool started_ = false;
    bool automaticChecks_ = true;
    bool terminating_ = false;
    std::atomic<bool> busy_ = false;
    std::optional<Clock::TimerId> timer_;
    std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
    std::thread worker_;
};

} // namespace qv
