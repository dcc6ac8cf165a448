#include "support/ProcessHelpers.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qv {
namespace {

using namespace std::chrono_literals;

/// The built program, started with a private home, an offscreen display and no system bus, its output kept
/// in a file.
class AppProcess {
public:
    explicit AppProcess(const TempDir& home) : log_(home / "quorvia.log") {
        const std::string executable = std::string(std::getenv("QV_BINARY_DIR")) + "/quorvia";
        std::vector<std::string> environment{
            "HOME=" + home.path().string(),
            "XDG_DATA_HOME=" + (home / "share").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_RUNTIME_DIR=" + home.path().string(),
            "QT_QPA_PLATFORM=offscreen",
            "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-system-bus").string(),
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-session-bus").string(),
            "PATH=/usr/bin:/bin",
        };
        // A sanitizer build of the program reads its options (suppressions, exit on report) from these.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                environment.push_back(std::string(name) + "=" + value);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        std::string arg0 = executable;
        char* argv[] = {arg0.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int result = ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(result, 0) << executable;
    }
    ~AppProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string output() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool waitForOutput(const std::string& text) {
        return test::waitUntil(60s, [&] { return output().find(text) != std::string::npos; });
    }
    /// The exit status once the process has ended (a minute at most), else nothing.
    std::optional<int> waitForExit() {
        test::waitUntil(60s, [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
            }
            return status_.has_value();
        });
        return status_;
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

TEST(AppProcessIntegrationTests, TerminationSignalsTakeThePowerOffPathAndTheQueueIsVacuumed) {
    for (const int signal : {SIGTERM, SIGINT}) {
        TempDir home("qv-app-process");
        AppProcess app(home);
        ASSERT_TRUE(app.waitForOutput("[AppDelegate] Launch finished")) << app.output();
        ASSERT_EQ(::kill(app.pid(), signal), 0);

        const auto status = app.waitForExit();
        ASSERT_TRUE(status) << app.output();
        EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << "\n" << app.output();
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        const std::string output = app.output();
        EXPECT_NE(output.find("[AppDelegate] Database vacuumed successfully on app termination"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("[AppDelegate] Application will terminate"), std::string::npos) << output;
    }
}

} // namespace
} // namespace qv
