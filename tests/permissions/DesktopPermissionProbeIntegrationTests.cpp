// The desktop probes against a private X server, a private sound server and a folder of device nodes.

#include "permissions/PermissionProbe.h"

#include "support/PulseSession.h"
#include "support/TempDir.h"
#include "support/XvfbSession.h"

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {
namespace {

using Status = PermissionStatus;

TEST(DesktopPermissionProbeTest, AReachableDisplayGrantsScreenAndAccessibilityAndNoneGrantsNothing) {
    // No window manager is started, because a server that accepts the connection is enough for
    // both answers.
    XvfbSession x({.windowManager = false});
    DesktopPermissionProbe probe(x.display());
    EXPECT_TRUE(probe.screenCaptureAllowed());
    EXPECT_TRUE(probe.accessibilityTrusted(false));

    DesktopPermissionProbe nowhere(":987");
    // Without a display the answer is no, and passing true to the accessibility check below does
    // not change that.
    EXPECT_FALSE(nowhere.screenCaptureAllowed());
    EXPECT_FALSE(nowhere.accessibilityTrusted(true));
}

TEST(DesktopPermissionProbeTest, TheSoundServerDecidesTheMicrophone) {
    PulseSession pulse;
    EXPECT_EQ(DesktopPermissionProbe({}, pulse.server()).microphoneAuthorization(), Status::granted);
    // The socket path lies in an empty folder, so there is no server to connect to. That counts as
    // not requested, not as rejected.
    TempDir empty("qv-no-pulse");
    EXPECT_EQ(
        DesktopPermissionProbe({}, "unix:" + (empty.path() / "native").string()).microphoneAuthorization(),
        Status::notRequested);
}

TEST(DesktopPermissionProbeTest, AnswersProbedAheadAnswerTheFirstQuestionsAndLaterOnesAreAskedAnew) {
    // Both servers are held by pointer so that they can be stopped halfway while the probe lives
    // on.
    auto x = std::make_unique<XvfbSession>(XvfbOptions{.windowManager = false});
    auto pulse = std::make_unique<PulseSession>();
    DesktopPermissionProbe probe(x->display(), pulse->server());
    probe.probeAhead();
    EXPECT_TRUE(probe.screenCaptureAllowed());
    EXPECT_TRUE(probe.accessibilityTrusted(false));
    EXPECT_EQ(probe.microphoneAuthorization(), Status::granted);

    pulse.reset();
    x.reset();
    // The calls above used up the answers probed ahead. These must ask the stopped servers and
    // fail; an answer kept for good would still say granted.
    EXPECT_FALSE(probe.screenCaptureAllowed());
    EXPECT_FALSE(probe.accessibilityTrusted(false));
    EXPECT_EQ(probe.microphoneAuthorization(), Status::notRequested);
}

TEST(DesktopPermissionProbeTest, VideoNodesDecideTheCamera) {
    TempDir dev("qv-dev");
    EXPECT_EQ(DesktopPermissionProbe({}, {}, dev.path()).cameraAuthorization(), Status::notRequested);
    // A character node like the kernel's (the null device's numbers); root may make it.
    const auto node = dev.path() / "video0";
    // Mode 0600 leaves the node to its owner, so root is granted the camera here while the child
    // below is rejected.
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
    EXPECT_EQ(DesktopPermissionProbe({}, {}, dev.path()).cameraAuthorization(), Status::granted);
    // Access is judged for an unprivileged user the way the kernel does it: drop to nobody in a child.
    std::filesystem::permissions(dev.path(), std::filesystem::perms(0755));
    // The child leaves through _exit() on each path, so it never returns into the test runner or
    // runs the TempDir destructor on the shared folder.
    pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, setgid() would be refused. Exit
        // code 3 marks a failed drop, 1 a wrong status and 0 the expected one.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        ::_exit(DesktopPermissionProbe({}, {}, dev.path()).cameraAuthorization() == Status::rejected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status is meaningful only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace qv::test
