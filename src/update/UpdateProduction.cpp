/*
 * Wraps a description of the running program in a factory and passes it to UpdateManager::create,
 * which runs it while the manager is being constructed. The bundle supplies the feed settings, the
 * executable's path supplies the install location, and the two callbacks supply quitting and
 * restarting.
 */
#include "update/UpdateProduction.h"

#include "platform/base/Bundle.h"
#include "platform/desktop/FeedUpdater.h"

namespace qv {

std::shared_ptr<UpdateManager> makeUpdateManager(std::function<void()> requestQuit,
                                                 std::function<void(const std::filesystem::path&)> relaunch) {
    UpdateManager::Dependencies dependencies;
    dependencies.makeUpdater =
        [requestQuit = std::move(requestQuit), relaunch = std::move(relaunch)](
            std::shared_ptr<SoftwareUpdaterDelegate> delegate,
            std::shared_ptr<SoftwareUserDriver> driver) -> std::shared_ptr<SoftwareUpdater> {
        const auto bundle = Bundle::main();
        // Linux keeps the running program's path in this link. read_symlink throws when it cannot
        // be read, and the exception passes out of makeUpdateManager().
        const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe");
        FeedUpdaterOptions options;
        if (bundle) {
            options.feedUrl = bundle->infoString("update_feed_url").value_or("");
            options.publicKey = decodeUpdatePublicKey(bundle->infoString("update_public_key").value_or(""));
            options.currentVersion = bundle->infoString("CFBundleVersion").value_or("");
        }
        // For example, /opt/app/run gives the folder /opt/app and the name run.
        options.installFolder = executable.parent_path();
        options.executable = executable.filename();
        // Both callbacks are copied because captures are const inside this lambda.
        options.relaunch = relaunch;
        options.terminateApplication = requestQuit;
        return FeedUpdater::create(std::move(options), std::move(delegate), std::move(driver));
    };
    return UpdateManager::create(std::move(dependencies));
}

} // namespace qv
