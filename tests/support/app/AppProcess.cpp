/*
 * Starts a child with posix_spawn, sends its output to a log file and follows its end through
 * waitpid. The constructor builds the argument and environment arrays and spawns. The output calls
 * then read the log afresh, while waiting and signalling go through running(), the one place that
 * stores the wait status. Once status_ is set the pid has been reaped, and no later call waits on
 * it or signals it.
 */
#include "support/app/AppProcess.h"

#include "support/ProcessHelpers.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

AppProcess::AppProcess(Options options) : log_(std::move(options.log)) {
    std::vector<std::string> environment = std::move(options.environment);
    for (auto& entry : sanitizerOptions()) {
        environment.push_back(std::move(entry));
    }
    // envp and argv hold bare pointers into the strings of environment and arguments. Both vectors
    // must be complete before the pointers are taken and must outlive the spawn, since growing one
    // could move its strings.
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> arguments{options.executable.string()};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the log here and
    // errors land in the same file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Added after the log is opened, so a relative log path is resolved in the test's own
    // directory, where output() looks for it too.
    if (!options.workingDirectory.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    }
    const int result =
        ::posix_spawn(&pid_, options.executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so the message is made from result and not from
    // errno.
    if (result != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + options.executable.string() + ": " +
                                 std::strerror(result));
    }
}

AppProcess::~AppProcess() {
    // A reaped pid may already belong to another process, so a child with a stored status must not
    // be killed here.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::filesystem::path AppProcess::builtProgram() {
    const char* folder = std::getenv("QV_BINARY_DIR");
    if (!folder) {
        throw std::runtime_error("QV_BINARY_DIR is not set: run the test through ctest");
    }
    return std::filesystem::path(folder) / "quorvia";
}

std::vector<std::string> AppProcess::sanitizerOptions() {
    std::vector<std::string> entries;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            entries.push_back(std::string(name) + "=" + value);
        }
    }
    return entries;
}

std::string AppProcess::output() const {
    // A log that cannot be opened yet reads as an empty string, so waitForOutput() simply polls
    // again.
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool AppProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
    return waitUntil(limit, [&] { return output().find(text) != std::string::npos; });
}

bool AppProcess::running() {
    if (status_) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The system hands out the status of an ended child once, so it has to be kept here for
        // waitForExit() and the destructor.
        status_ = status;
        return false;
    }
    return true;
}

std::optional<int> AppProcess::waitForExit(std::chrono::milliseconds limit) {
    // The wait's own result can be dropped: status_ is set if the child ended in time and still
    // empty if not.
    waitUntil(limit, [&] { return !running(); });
    return status_;
}

void AppProcess::signal(int number) {
    if (running()) {
        ::kill(pid_, number);
    }
}

std::string describeWaitStatus(int status) {
    // On Linux exit code 3 arrives as the raw status 768 and reads "exited with 3".
    if (WIFEXITED(status)) {
        return "exited with " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "ended with status " + std::to_string(status);
}

} // namespace qv::test
