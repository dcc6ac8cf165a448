#include "app/Relaunch.h"

#include "platform/base/Error.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qv::Relaunch {

std::filesystem::path ownExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

pid_t launch(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{executable.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> argvPointers;
    for (auto& argument : argv) {
        argvPointers.push_back(argument.data());
    }
    argvPointers.push_back(nullptr);

    const std::string waitFor = std::string(kWaitForPidVariable) + "=" + std::to_string(::getpid());
    std::vector<std::string> environment{waitFor};
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (!text.starts_with(std::string(kWaitForPidVariable) + "=")) {
            environment.emplace_back(text);
        }
    }
    std::vector<char*> environmentPointers;
    for (auto& entry : environment) {
        environmentPointers.push_back(entry.data());
    }
    environmentPointers.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own session: the new copy is no child of our terminal or process group, and no signal meant for
    // this process reaches it. Default signal handling and an empty mask, whatever this process set.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    const int result = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argvPointers.data(),
                                     environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        throw posixError(result, "posix_spawn " + executable.string());
    }
    return pid;
}

bool waitForPredecessor(std::chrono::milliseconds limit) {
    const char* value = std::getenv(kWaitForPidVariable);
    if (!value) {
        return true;
    }
    char* end = nullptr;
    const long pid = std::strtol(value, &end, 10);
    ::unsetenv(kWaitForPidVariable);
    if (end == value || *end != '\0' || pid <= 1) {
        return true;
    }
    // The old copy is not our child (it started us), so it cannot be waited for; poll until it has gone.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace qv::Relaunch
