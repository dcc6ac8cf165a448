/*
 * Polls conditions, runs child processes and reads this process's thread list from /proc/self/task
 * for the tests. The thread helpers build on one listing of ids: a test takes a set before its
 * work and hands it back afterwards to learn which threads outlived that work.
 */
#include "ProcessHelpers.h"

#include "platform/base/Subprocess.h"

#include <dirent.h>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace qv::test {

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the last sleep. A slow condition can overrun the limit.
bool waitUntil(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int runWithEnvironment(std::vector<std::string> environment, std::vector<std::string> argv) {
    if (argv.empty()) {
        throw std::invalid_argument("runWithEnvironment: empty argument vector");
    }
    if (argv.front().front() != '/') {
        argv.front() = "/usr/bin/" + argv.front();
    }
    // env(1) sets the variables without a shell; arguments reach the tool literally.
    std::vector<std::string> arguments = std::move(environment);
    // env takes the leading NAME=value entries as variables and the first other argument as the
    // command, so the environment must come first.
    arguments.insert(arguments.end(), argv.begin(), argv.end());
    const auto result = Subprocess::run("/usr/bin/env", arguments);
    return result.status.exited ? result.status.exitCode : -1;
}

std::set<std::string> threadIds() {
    std::set<std::string> ids;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.') {
                ids.insert(entry->d_name);
            }
        }
        closedir(tasks);
    }
    return ids;
}

std::set<std::string> newThreads(const std::set<std::string>& before) {
    std::set<std::string> added;
    for (int attempt = 0; attempt < 500; ++attempt) {
        // Each pass starts afresh, so a thread that has ended since the last one drops out.
        added.clear();
        for (const auto& id : threadIds()) {
            if (!before.count(id)) {
                added.insert(id);
            }
        }
        if (added.empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return added;
}

int threadsNamed(const std::string& name) {
    int count = 0;
    for (const auto& id : threadIds()) {
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string line;
        // A thread that ends between the listing and this read yields no line and is not counted.
        // Linux keeps at most 15 characters of a name, so a longer `name` never matches.
        if (std::getline(comm, line) && line == name) {
            ++count;
        }
    }
    return count;
}

} // namespace qv::test
