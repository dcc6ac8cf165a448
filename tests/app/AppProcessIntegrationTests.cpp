/*
 * Starts the built program as a child process, sends it a termination signal once it has launched,
 * and judges the shutdown by its wait status and its output. Unlike a test with a fake delegate
 * world, this covers the way from a real signal to the vacuum and a normal exit.
 */
#include "support/TempDir.h"
#include "support/app/AppProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

/// The built program, started with a private home, an offscreen display and no buses, its output kept in a
/// file.
test::AppProcess startApp(const TempDir& home) {
    // HOME and the XDG folders all lie in the temporary directory, so a run neither reads nor
    // changes the user's own data. The bus addresses name sockets that nothing creates there,
    // which makes connecting to them fail.
    return test::AppProcess({test::AppProcess::builtProgram(),
                             {},
                             {
                                 "HOME=" + home.path().string(),
                                 "XDG_DATA_HOME=" + (home / "share").string(),
                                 "XDG_CONFIG_HOME=" + (home / "config").string(),
                                 "XDG_CACHE_HOME=" + (home / "cache").string(),
                                 "XDG_RUNTIME_DIR=" + home.path().string(),
                                 "QT_QPA_PLATFORM=offscreen",
                                 "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home / "no-system-bus").string(),
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-session-bus").string(),
                                 "PATH=/usr/bin:/bin",
                             },
                             home / "quorvia.log",
                             {}});
}

TEST(AppProcessIntegrationTests, TerminationSignalsTakeThePowerOffPathAndTheQueueIsVacuumed) {
    // Each signal gets a new home and a new process, so the second run cannot profit from files
    // left by the first. The home is declared before the app because it holds the app's log file.
    for (const int signal : {SIGTERM, SIGINT}) {
        TempDir home("qv-app-process");
        test::AppProcess app = startApp(home);
        // A signal sent before the launch is over could arrive before the program is ready to
        // handle it and simply kill it.
        ASSERT_TRUE(app.waitForOutput("[AppDelegate] Launch finished")) << app.output();
        app.signal(signal);

        const auto status = app.waitForExit();
        ASSERT_TRUE(status) << app.output();
        // A process killed by the signal itself would make WIFEXITED false, so this tells a
        // handled signal from its default action.
        EXPECT_TRUE(WIFEXITED(*status)) << test::describeWaitStatus(*status) << "\n" << app.output();
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        // Read after the exit, so that the last lines of the shutdown are included.
        const std::string output = app.output();
        EXPECT_NE(output.find("[AppDelegate] Database vacuumed successfully on app termination"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("[AppDelegate] Application will terminate"), std::string::npos) << output;
    }
}

} // namespace
} // namespace qv
