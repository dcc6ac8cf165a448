#include "settings/SettingsReset.h"

#include "core/api/APIService.h"
#include "core/queue/SQLiteService.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/Sleep.h"
#include "platform/async/ThreadPool.h"
#include "platform/base/Bundle.h"
#include "platform/base/Error.h"
#include "platform/desktop/PrivacyPermissions.h"

#include <cstdio>
#include <filesystem>

#include <unistd.h>

namespace qv {

SettingsResetSteps settingsResetSteps(std::shared_ptr<APIService> api, std::shared_ptr<SQLiteService> queue) {
    SettingsResetSteps steps;
    // The settings window always has both services; a missing one fails its step rather than the program.
    steps.clearToken = [api]() -> Task<void> {
        if (!api) {
            throw Error("SettingsView", -1, "No backend client");
        }
        co_await api->clearToken();
    };
    steps.deleteAllUploads = [queue]() -> Task<void> {
        if (!queue) {
            throw Error("SettingsView", -1, "No upload queue");
        }
        co_await queue->deleteAll();
    };
    if (const auto bundle = Bundle::main()) {
        steps.bundleIdentifier = bundle->bundleIdentifier();
    }
    return steps;
}

namespace {

// Every stored preference goes, and the store's file with them: the next start finds no preferences at all,
// not an empty file. True when nothing is left.
bool removePersistentDomain(UserDefaults& defaults) {
    defaults.removeAll();
    const bool emptied = defaults.synchronize();
    const std::optional<std::filesystem::path> file = defaults.filePath();
    if (!file) {
        return emptied;
    }
    std::error_code ec;
    std::filesystem::remove(*file, ec);
    return !ec;
}

} // namespace

Task<void> clearAppState(SettingsResetSteps steps, QuorviaLogger logger) {
    UserDefaults& defaults = steps.defaults ? *steps.defaults : UserDefaults::standard();
    Clock& clock = steps.clock ? *steps.clock : Clock::system();
    std::vector<std::string> failed;
    auto fail = [&](const std::string& step, const std::exception& error) {
        logger.error("[SettingsView] clear failed " + describeError(error));
        failed.push_back(step + ": " + describeError(error));
    };

    bool signedOut = false;
    try {
        co_await steps.clearToken();
        signedOut = true;
    } catch (const std::exception& error) {
        fail("Signing out", error);
    }
    if (signedOut) {
        try {
            co_await steps.deleteAllUploads();
        } catch (const std::exception& error) {
            fail("Emptying the upload queue", error);
        }
    }

    if (!removePersistentDomain(defaults)) {
        logger.error("[SettingsView] clear failed: the preferences could not be removed");
        failed.push_back("Removing the preferences");
    }

    if (steps.bundleIdentifier) {
        auto reset = steps.resetPrivacyPermissions;
        if (!reset) {
            reset = [](const std::string& identifier) {
                PrivacyPermissions::reset(identifier);
            };
        }
        // Named first: g++ 12 destroys temporaries of a co_await operand twice.
        std::string identifier = *steps.bundleIdentifier;
        auto work = [reset, identifier] {
            reset(identifier);
        };
        co_await runBlocking(ThreadPool::io(), std::move(work));
    }
    try {
        co_await sleepFor(clock, steps.settleDelay);
    } catch (...) {
        // A cancelled pause only ends the pause.
    }

    if (!failed.empty() && steps.showFailure) {
        std::string detail = "Quorvia will quit now. These steps failed:";
        for (const std::string& line : failed) {
            detail += "\n" + line;
        }
        std::string title = kResetFailedTitle;
        Task<void> shown = steps.showFailure(std::move(title), std::move(detail));
        co_await std::move(shown);
    }

    if (steps.terminate) {
        Task<void> terminated = steps.terminate();
        co_await std::move(terminated);
    }
    // Termination work (the updater, window clean-up) may write preferences again: the program must start
    // as a first run all the same.
    removePersistentDomain(defaults);
    if (steps.exit) {
        steps.exit(0);
    } else {
        std::fflush(nullptr);
        ::_exit(0);
    }
}

} // namespace qv
