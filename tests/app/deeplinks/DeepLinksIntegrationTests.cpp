// Links of the program's schemes through the router, against the fake backend, the desktop's Secret
// Service and scripted alerts.

#include "app/deeplinks/DeepLinks.h"

#include "authentication/AuthWorld.h"
#include "core/foundation/Preferences.h"
#include "core/model/BackendRecords.h"
#include "platform/base/Subprocess.h"
#include "platform/desktop/SingleInstance.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>

namespace qv::test {
namespace {

using Route = FakeBackend::Route;

// Wires a router to the test world and replaces the program's windows with a flag and two
// counters. A test opens a link, waits for the router's task, then reads the counters, the saved
// workspace, the alerts and the backend's log.
class DeepLinksTest : public ::testing::Test {
public:
    // Public because the table in WorkspaceLinks reaches it through a DeepLinksTest reference,
    // which a derived test class may not do with a protected member.
    AuthWorld world_;

protected:
    // Atomic, so the router's callbacks may run on another thread than the test that reads them.
    std::atomic<bool> widgetState_{true};
    std::atomic<int> uploadsOpened_{0};
    std::atomic<int> broughtForward_{0};
    // Declared last and so destroyed first: its callbacks capture the fixture, and it is given
    // plain pointers to the world's alerts and defaults.
    std::unique_ptr<DeepLinkRouter> router_;

    void SetUp() override {
        DeepLinkRouter::Dependencies dependencies;
        dependencies.authentication = world_.auth().shared_from_this();
        dependencies.api = world_.api().shared_from_this();
        dependencies.isWidgetState = [this] {
            return widgetState_.load();
        };
        dependencies.openUploadsWindow = [this] {
            ++uploadsOpened_;
        };
        dependencies.bringWidgetForward = [this] {
            ++broughtForward_;
        };
        dependencies.alerts = &world_.alerts();
        dependencies.defaults = &world_.defaults();
        router_ = std::make_unique<DeepLinkRouter>(std::move(dependencies));
        // The backend knows just these two workspaces, which makes ws-z an unknown id in the cases
        // below.
        world_.backend().setWorkspaces({{"ws-a", "A", "a", ""}, {"ws-b", "B", "b", ""}});
    }

    // Waiting for the task lets the caller check effects straight away. A refused link fails the
    // assertion and returns before the task is touched.
    void open(const std::string& url) {
        ASSERT_TRUE(router_->openURL(url)) << url;
        router_->lastTask()->get();
    }
    std::optional<std::string> selected() {
        auto workspace = savedWorkspace<Workspace>(world_.defaults());
        return workspace ? std::optional(workspace->id) : std::nullopt;
    }
    void select(const std::string& id) { saveWorkspace(Workspace{id, id, id, ""}, world_.defaults()); }
};

// The refused links are another scheme, a capital letter, a bare word without a colon, and a
// longer scheme that merely begins like an accepted one. They go to openURL directly because
// open() demands acceptance.
TEST_F(DeepLinksTest, OnlyTheTwoSchemesExactlyAsWrittenReachTheRouter) {
    for (const auto* url :
         {"https://quorvia.app/uploads", "Quorvia://uploads", "quorvia", "quorviadevx://uploads"}) {
        EXPECT_FALSE(router_->openURL(url)) << url;
    }
    open("quorviadev://uploads");
    open("quorvia://uploads");
    EXPECT_EQ(uploadsOpened_, 2);
    EXPECT_FALSE(world_.logs().containsSubstring("Auth URL received"));
}

TEST_F(DeepLinksTest, OutsideTheWidgetStateOnlyTheSignInStateSeesALink) {
    world_.signedInAs("ann", "ann@example.com");
    widgetState_ = false;
    // Drops the requests made while signing in, so the empty log checked below speaks for the two
    // links alone. Both links are still accepted; they just have no effect.
    world_.backend().clearLog();
    open("quorvia://open?workspace_id=ws-b");
    open("quorvia://uploads");
    EXPECT_EQ(uploadsOpened_, 0);
    EXPECT_EQ(broughtForward_, 0);
    EXPECT_TRUE(world_.backend().requests().empty());
    EXPECT_TRUE(world_.alerts().shown().empty());
}

TEST_F(DeepLinksTest, ASignInLinkSignsInAndNothingElseFollows) {
    // The link has to carry the state of the sign-in that was started, so this comes first.
    const std::string state = world_.startSignIn();
    open(world_.signInLink("bob", "&state=" + state));
    // The sign-in has a task of its own beside the router's, and the stored user is read only
    // after both are done.
    if (auto signIn = world_.auth().lastSignIn()) {
        signIn->get();
    }
    EXPECT_EQ(world_.storedUser(), "bob");
    EXPECT_EQ(uploadsOpened_, 0);
    EXPECT_EQ(broughtForward_, 0) << "the sign-in brings the window forward itself";
}

TEST_F(DeepLinksTest, WorkspaceLinks) {
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> answer;
        std::function<void(DeepLinksTest&)> before;
        std::size_t listRequests;
        // An answer is the button the scripted alert presses; without one, no alert may appear.
        // The list is requested only when the link names a workspace other than the selected one.
        std::optional<std::string> selectedAfter;
        int forward;
        const char* log;
    };
    // A missing id and an empty one differ: the first asks the backend nothing, the second makes
    // one list request and is logged as invalid. Cancel is the one outcome that leaves the window
    // where it is.
    const std::vector<Case> cases = {
        {"no id", "quorvia://open", std::nullopt, nullptr, 0, "ws-a", 1, nullptr},
        {"the selected one", "quorvia://open?workspace_id=ws-a", std::nullopt, nullptr, 0, "ws-a", 1,
         nullptr},
        {"another, Switch", "quorvia://open?workspace_id=ws-b", "Switch", nullptr, 1, "ws-b", 1, nullptr},
        {"another, Cancel", "quorvia://open?workspace_id=ws-b", "Cancel", nullptr, 1, "ws-a", 0, nullptr},
        {"unknown id", "quorvia://open?workspace_id=ws-z", std::nullopt, nullptr, 1, "ws-a", 1,
         "[ProjectService] workspace check: ws-z, invalid."},
        {"empty id is an id", "quorvia://open?workspace_id=", std::nullopt, nullptr, 1, "ws-a", 1,
         "[ProjectService] workspace check: , invalid."},
        {"list fails", "quorvia://open?workspace_id=ws-b", std::nullopt,
         [](DeepLinksTest& t) {
             // The failed list must keep ws-a selected and still bring the window forward.
             t.world_.backend().script(Route::Workspaces, Reply::json(500, {{"message", "down"}}));
         },
         1, "ws-a", 1, "[ProjectService] failed to check workspaces "},
    };
    world_.signedInAs("ann", "ann@example.com");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from ws-a with cleared counts and logs, otherwise the Switch case would
        // leave ws-b selected for the Cancel case.
        select("ws-a");
        broughtForward_ = 0;
        world_.backend().clearLog();
        world_.logs().clear();
        // Shown alerts pile up over the cases, so the difference is compared: Cancel must add one
        // to a count that already includes the alert from Switch.
        const std::size_t alertsBefore = world_.alerts().shown().size();
        if (c.before) {
            c.before(*this);
        }
        if (c.answer) {
            world_.alerts().script(*c.answer);
        }
        open(c.url);
        EXPECT_EQ(world_.backend().requestCount(Route::Workspaces), c.listRequests);
        EXPECT_EQ(selected(), c.selectedAfter);
        EXPECT_EQ(broughtForward_, c.forward);
        EXPECT_EQ(world_.alerts().shown().size() - alertsBefore, c.answer ? 1u : 0u);
        if (c.answer) {
            const auto alert = world_.alerts().shown().back().alert;
            EXPECT_EQ(alert.messageText, "Switch Workspace");
            EXPECT_EQ(alert.informativeText, "Would you like to switch to this Workspace?");
        }
        if (c.log) {
            EXPECT_TRUE(world_.logs().containsSubstring(c.log)) << world_.logs().dump();
        }
    }
}

// A link given to a later launch travels over the single-instance socket to this instance's router.
TEST_F(DeepLinksTest, ALinkGivenToASecondProcessReachesTheRouter) {
    world_.signedInAs("ann", "ann@example.com");
    select("ws-a");
    // The instance's folder lies in a temporary directory, which keeps the test apart from a
    // program already running on the desktop.
    TempDir runtime("qv-runtime");
    SingleInstance::Options options;
    options.folder = runtime.path() / "quorvia";
    options.name = "build.tarsel.quorvia.dev";
    auto first = SingleInstance::launch(options, {}, [this](InstanceRequest request) {
        if (request.kind == InstanceRequest::Kind::open) {
            router_->openURL(request.url);
        }
    });
    ASSERT_TRUE(first.primary && first.primary->isListening());
    // Runs a separate process with the same folder and name, so that it finds this instance, and
    // returns its exit code: 0 for a link taken, 1 for one refused.
    auto later = [&](const std::string& url) {
        return Subprocess::run(QV_INSTANCE_PEER, {options.folder.string(), options.name, url})
            .status.exitCode;
    };

    // Scripted before the link is sent, because the router may show its alert before the other
    // process has ended.
    world_.alerts().script("Switch");
    EXPECT_EQ(later("quorvia://open?workspace_id=ws-b"), 0);
    router_->lastTask()->get();
    EXPECT_EQ(selected(), "ws-b");
    EXPECT_EQ(later("quorvia://uploads"), 0);
    router_->lastTask()->get();
    EXPECT_EQ(uploadsOpened_, 1);
    EXPECT_EQ(later("file:///etc/passwd"), 1) << "refused";
}

} // namespace
} // namespace qv::test
