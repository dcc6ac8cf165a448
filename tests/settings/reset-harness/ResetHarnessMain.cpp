// The program's reset in a process of its own, over the real services of the environment it is started in
// (the standard preferences of $XDG_CONFIG_HOME, the upload queue file of $XDG_DATA_HOME, the Secret Service
// of the session bus, the reset program of $PATH).
//
//   reset-harness seed          stores a session token, queues one part and sets a few preferences
//   reset-harness reset         runs the reset as the settings window does; termination writes a preference
//   reset-harness state <file>  writes "token=<present|absent> parts=<n> keys=<n>" to <file>

#include "core/api/APIService.h"
#include "core/api/KeychainJWTStore.h"
#include "core/queue/SQLiteService.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/base/AtomicFile.h"
#include "settings/SettingsReset.h"

#include <cstdio>
#include <string>
#include <thread>

namespace qv {
namespace {

/// Runs the main executor's work until the process ends (the reset exits by itself).
[[noreturn]] void runMainForever(ManualExecutor& main) {
    while (true) {
        main.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int seed(ManualExecutor& main) {
    TokenCache::shared()->storeToken("header.payload.signature");
    auto queue = SQLiteService::create(false);
    auto outcome = spawn(main, queue->addUploadPart("/tmp/screen-0.mp4", "recording-1", 2.0, 0, "screen"));
    while (!outcome.isDone()) {
        main.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    UserDefaults::standard().set("countIn", 5);
    UserDefaults::standard().set("hideCursor", true);
    UserDefaults::standard().set("cameraBubbleShape", "squircle");
    UserDefaults::standard().synchronize();
    return outcome.get() == SQLiteService::AddUploadPartOutcome::queued ? 0 : 2;
}

int state(ManualExecutor& main, const std::string& file) {
    bool token = false;
    try {
        token = TokenCache::shared()->readToken().has_value();
    } catch (const std::exception&) {
        token = false; // no item
    }
    auto queue = SQLiteService::create(false);
    auto parts = spawn(main, queue->fetchPendingUploads());
    while (!parts.isDone()) {
        main.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writeFileAtomically(file, std::string("token=") + (token ? "present" : "absent") +
                                  " parts=" + std::to_string(parts.get().size()) +
                                  " keys=" + std::to_string(UserDefaults::standard().keys().size()));
    return 0;
}

[[noreturn]] void reset(ManualExecutor& main) {
    SettingsResetSteps steps =
        settingsResetSteps(std::make_shared<APIService>(), SQLiteService::create(false));
    steps.bundleIdentifier = "build.tarsel.quorvia";
    steps.showFailure = [](std::string title, std::string detail) -> Task<void> {
        std::fprintf(stderr, "%s\n%s\n", title.c_str(), detail.c_str());
        co_return;
    };
    steps.terminate = []() -> Task<void> {
        // What the termination work of the program may do: remember a window's frame.
        UserDefaults::standard().set("NSWindow Frame settings", "0 0 700 525");
        co_return;
    };
    detach(main, clearAppState(std::move(steps), QuorviaLogger("SettingsView")));
    runMainForever(main);
}

} // namespace
} // namespace qv

int main(int argc, char** argv) {
    qv::ManualExecutor main;
    qv::MainExecutor::set(&main);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "seed") {
        return qv::seed(main);
    }
    if (mode == "state" && argc > 2) {
        return qv::state(main, argv[2]);
    }
    if (mode == "reset") {
        qv::reset(main);
    }
    std::fprintf(stderr, "usage: reset-harness seed | reset | state <file>\n");
    return 64;
}
