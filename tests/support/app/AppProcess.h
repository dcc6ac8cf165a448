#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qv::test {

/// The built program (or another executable) as a child process with an environment of the test's choosing,
/// its standard output and error kept in a file. A child still running when this goes is killed (SIGKILL).
class AppProcess {
public:
    struct Options {
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        /// The whole environment of the child ("NAME=value"); sanitizerOptions() is added to it.
        std::vector<std::string> environment;
        std::filesystem::path log;
        /// Empty: the test's own.
        std::filesystem::path workingDirectory;
    };

    explicit AppProcess(Options options);
    ~AppProcess();
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    /// The build's own program: $QV_BINARY_DIR/quorvia.
    static std::filesystem::path builtProgram();
    /// The options a sanitizer build of the program reads (suppressions, exit on report), as the test has
    /// them.
    static std::vector<std::string> sanitizerOptions();

    pid_t pid() const { return pid_; }
    /// Everything the process has written so far.
    std::string output() const;
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    /// Whether it is still running (reaps it when it has just ended).
    bool running();
    /// The wait status (waitpid) once the process has ended within `limit`, else nothing.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(60));
    /// Sends a signal, unless the process has already been reaped.
    void signal(int number);

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

/// How a wait status reads in a failure message: "exited with 0", "killed by signal 9".
std::string describeWaitStatus(int status);

} // namespace qv::test
