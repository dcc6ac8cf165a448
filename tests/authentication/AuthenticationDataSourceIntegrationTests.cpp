// The sign-in link against the fake backend, the desktop's Secret Service and scripted alerts.

#include "authentication/AuthenticationDataSource.h"

#include "authentication/AuthWorld.h"
#include "core/foundation/Env.h"
#include "core/foundation/Preferences.h"
#include "core/model/BackendRecords.h"
#include "support/TempDir.h"
#include "support/backend/CurlCall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Route = FakeBackend::Route;

// The expected texts have the form alertTexts() builds: the alert's message, a colon, then its
// informative text.
const std::string kMissing = "Authentication Failed: Missing authentication parameters";
const std::string kFailed =
    "Authentication Failed: An error occurred while authenticating you, please double "
    "check your connection and try again";
const std::string kSwitchFromAnn =
    "Switch Account: You are currently signed in as ann@example.com. Would you like to switch accounts?";
// The question names the account twice, so the expected text is built from the user id in the
// link.
std::string unsolicited(const std::string& user) {
    return "Sign In: A sign-in link for the account " + user +
           " was opened, but no sign-in was started in Quorvia. Would you like to sign in as " + user + "?";
}

// One row: how the world stands, the link, the answers, and what must follow.
struct Case {
    // Shown as the trace of a failing row.
    const char* name;
    // Runs before the link is made; null leaves the world signed out.
    std::function<void(AuthWorld&)> before;
    // Makes the link in the world of the row, since tokens and states are valid only for the
    // backend and client that issued them.
    std::function<std::string(AuthWorld&)> link;
    // Scripted in the order the alerts are expected to open. An alert beyond these fails the row,
    // because ScriptOnlyAlerts reports it.
    std::vector<std::string> answers;
    // The whole list of alerts the world has shown, in order, including those from the steps
    // before the link is handled.
    std::vector<std::string> alerts;
    std::optional<std::string> storedUser;
    bool authenticated;
    // Token exchanges the backend received for this link alone; requests of the preparing steps
    // are cleared first. Zero means the link was dropped or declined before the backend was asked.
    std::size_t exchanges;
};

// The link of the "reused link" row, kept between its two steps.
const auto reusedLink = std::make_shared<std::string>();

void signedInAnn(AuthWorld& world) {
    world.signedInAs("ann", "ann@example.com");
}

// Starts a sign-in first, so the link carries the state the client is waiting for and raises no
// "Sign In" question. The extra text goes before the state: "&workspace_id=ws-b" gives
// "...&token=<t>&workspace_id=ws-b&state=<s>".
std::string solicitedLink(AuthWorld& world, const std::string& user, const std::string& extra = "") {
    const std::string state = world.startSignIn();
    return world.signInLink(user, extra + "&state=" + state);
}

// Runs each row in a world of its own and compares alerts, stored user, signed-in flag and the
// number of exchanges. The rows cover links that are ignored, links that ask first, links that
// sign in, and links whose exchange fails.
TEST(AuthenticationDataSourceTest, SignInLinks) {
    const std::vector<Case> cases = {
        {"host in another case",
         nullptr,
         [](AuthWorld& w) {
             // The token is a genuine one, so only the spelling of the host can stop this link. It
             // is ignored without a word: no alert and no exchange.
             return "quorvia://Auth?user_id=bob&token=" + w.backend().issueSignInToken("bob");
         },
         {},
         {},
         std::nullopt,
         false,
         0},
        {"host in capitals",
         nullptr,
         [](AuthWorld& w) { return "quorvia://AUTH" + w.signInLink("bob").substr(14); },
         {},
         {},
         std::nullopt,
         false,
         0},
        {"no host",
         nullptr,
         [](AuthWorld&) { return std::string("quorvia:auth?user_id=bob&token=t"); },
         {},
         {},
         std::nullopt,
         false,
         0},
        {"missing token",
         nullptr,
         [](AuthWorld&) { return std::string("quorvia://auth?user_id=bob"); },
         {"OK"},
         {kMissing},
         std::nullopt,
         false,
         0},
        {"empty user id",
         nullptr,
         [](AuthWorld&) { return std::string("quorvia://auth?user_id=&token=t"); },
         {"OK"},
         {kMissing},
         std::nullopt,
         false,
         0},
        {"started here",
         nullptr,
         [](AuthWorld& w) { return solicitedLink(w, "bob"); },
         {},
         {},
         "bob",
         true,
         1},
        {"first of two user ids",
         nullptr,
         [](AuthWorld& w) {
             // The token belongs to bob, the first id. Had the second been taken, the backend
             // would refuse the exchange as one for another account's token.
             const std::string state = w.startSignIn();
             return "quorvia://auth?user_id=bob&user_id=eve&token=" + w.backend().issueSignInToken("bob") +
                    "&state=" + state;
         },
         {},
         {},
         "bob",
         true,
         1},
        {"same user again",
         signedInAnn,
         [](AuthWorld& w) { return w.signInLink("ann"); },
         {},
         {},
         "ann",
         true,
         1},
        {"other user, Cancel",
         signedInAnn,
         [](AuthWorld& w) { return solicitedLink(w, "bob"); },
         {"Cancel"},
         {kSwitchFromAnn},
         "ann",
         true,
         0},
        {"other user, Switch",
         signedInAnn,
         [](AuthWorld& w) { return solicitedLink(w, "bob"); },
         {"Switch"},
         {kSwitchFromAnn},
         "bob",
         true,
         1},
        {"other user while the token is invalid",
         [](AuthWorld& w) {
             // Ann's token stays in the store but counts as invalid, so no switch question is
             // expected and bob's sign-in goes straight through. The next world sets the flag to
             // true again.
             signedInAnn(w);
             APIService::TokenState::shared().validToken.set(false);
         },
         [](AuthWorld& w) { return solicitedLink(w, "bob"); },
         {},
         {},
         "bob",
         true,
         1},
        // A link this app did not ask for names its account and waits for the user.
        {"unsolicited, Cancel",
         nullptr,
         [](AuthWorld& w) { return w.signInLink("eve"); },
         {"Cancel"},
         {unsolicited("eve")},
         std::nullopt,
         false,
         0},
        {"unsolicited, Sign In",
         nullptr,
         [](AuthWorld& w) { return w.signInLink("eve"); },
         {"Sign In"},
         {unsolicited("eve")},
         "eve",
         true,
         1},
        {"wrong state while a sign-in is pending",
         nullptr,
         [](AuthWorld& w) {
             // The state returned here is dropped on purpose: a sign-in is pending, but the link
             // brings a state that does not match it and is treated like one nobody asked for.
             w.startSignIn();
             return w.signInLink("eve",
                                 "&state=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
         },
         {"Cancel"},
         {unsolicited("eve")},
         std::nullopt,
         false,
         0},
        {"a state used twice",
         nullptr,
         [](AuthWorld& w) {
             const std::string state = w.startSignIn();
             // Completing the sign-in uses the state up, so the link made next carries one that
             // was right a moment ago and still has to ask.
             EXPECT_TRUE(w.api().completePendingSignIn(state));
             return w.signInLink("eve", "&state=" + state);
         },
         {"Cancel"},
         {unsolicited("eve")},
         std::nullopt,
         false,
         0},
        {"unsolicited while another account is signed in asks only to switch",
         signedInAnn,
         [](AuthWorld& w) { return w.signInLink("eve"); },
         {"Cancel"},
         {kSwitchFromAnn},
         "ann",
         true,
         0},
        // The backend answers with a session of somebody else: nothing is stored.
        {"session of another user",
         nullptr,
         [](AuthWorld& w) {
             // The scripted reply is a well-formed session, only for the wrong user. The exchange
             // therefore counts as one, yet the store must stay empty.
             w.backend().script(Route::TokenExchange,
                                Reply::json(200, {{"token", w.backend().issueSessionToken("mallory")}}));
             return solicitedLink(w, "bob");
         },
         {"OK"},
         {kFailed},
         std::nullopt,
         false,
         1},
        {"refused exchange",
         nullptr,
         [](AuthWorld& w) {
             // The state is good, so the link passes without a question and the failure can only
             // come from this 401.
             w.backend().script(Route::TokenExchange, Reply::json(401, {{"message", "no"}}));
             return solicitedLink(w, "bob");
         },
         {"OK"},
         {kFailed},
         std::nullopt,
         false,
         1},
        // Links the backend itself refuses: a token it never issued, a token issued to another account, and
        // a link that was used once already (its token is single-use).
        {"forged token",
         nullptr,
         [](AuthWorld& w) {
             // A real pending state takes the link past the question, so that it is the backend
             // that turns the token down.
             const std::string state = w.startSignIn();
             return "quorvia://auth?user_id=bob&token=signin-forged0123456789abcdef&state=" + state;
         },
         {"OK"},
         {kFailed},
         std::nullopt,
         false,
         1},
        {"link for another account's token",
         nullptr,
         [](AuthWorld& w) {
             // Both the state and the token are genuine; only the pairing of eve's token with
             // bob's id is wrong.
             const std::string state = w.startSignIn();
             return "quorvia://auth?user_id=bob&token=" + w.backend().issueSignInToken("eve") +
                    "&state=" + state;
         },
         {"OK"},
         {kFailed},
         std::nullopt,
         false,
         1},
        {"reused link",
         [](AuthWorld& w) {
             *reusedLink = solicitedLink(w, "bob");
             // The first use signs bob in. On the second the state is spent too, but a link for
             // the account already signed in asks nothing, so it reaches the backend and fails on
             // its used token.
             w.handle(*reusedLink);
             // A failure here leaves only this lambda; the rest of the row still runs.
             ASSERT_EQ(w.storedUser(), "bob");
         },
         [](AuthWorld&) { return *reusedLink; },
         {"OK"},
         {kFailed},
         "bob",
         true,
         1},
        {"workspace step fails after the exchange",
         nullptr,
         [](AuthWorld& w) {
             // The exchange succeeds and the session is stored before the workspaces are
             // requested. The user is told of a failure, yet bob remains stored and signed in.
             w.backend().script(Route::Workspaces, Reply::json(500, {{"message", "down"}}));
             return solicitedLink(w, "bob");
         },
         {"OK"},
         {kFailed},
         "bob",
         true,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new world for each row empties the token store and starts with no pending sign-in and
        // no scripted answers.
        AuthWorld world;
        if (c.before) {
            c.before(world);
        }
        const std::string link = c.link(world);
        // Cleared after the link is made, since preparing it may already have caused an exchange:
        // the "reused link" row signs in once before this point and still expects a count of 1.
        world.backend().clearLog();
        const int broughtBefore = world.broughtForward();
        // The answers must be in place before handle(), which returns only when the sign-in has
        // ended.
        for (const auto& answer : c.answers) {
            world.alerts().script(answer);
        }
        world.handle(link);
        EXPECT_EQ(world.alertTexts(), c.alerts);
        EXPECT_EQ(world.storedUser(), c.storedUser);
        EXPECT_EQ(world.auth().isAuthenticated().get(), c.authenticated);
        EXPECT_EQ(world.backend().requestCount(Route::TokenExchange), c.exchanges);
        // Rows without an exchange make no claim about the widget. The others expect it to come
        // forward exactly once, whether the sign-in succeeded or failed.
        if (c.exchanges > 0) {
            EXPECT_EQ(world.broughtForward() - broughtBefore, 1)
                << "after the sign-in, or after its failure alert";
        }
    }
}

// The sign-in through the local website, whether or not it echoes the page's state: the link that answers
// the sign-in started here signs in without a question; a wrong or used state, a link when nothing is
// pending, and one after the ten minutes a sign-in waits, ask first.
TEST(AuthenticationDataSourceTest, TheWebsitesLinkAnswersTheSignInStartedHereWithOrWithoutItsState) {
    const std::string wrongState(64, 'a');
    // The link with its "state" item replaced by `state`.
    auto withState = [](const std::string& link, const std::string& state) {
        // If the website dropped the state, find() returns npos, substr() keeps the whole link and
        // the item is added at the end. Otherwise the link is cut at "&state=", so
        // "...&token=t&state=s" becomes "...&token=t&state=aaa...".
        const auto at = link.find("&state=");
        return link.substr(0, at) + "&state=" + state;
    };
    struct LinkCase {
        const char* name;
        std::function<std::string(AuthWorld&, ManualClock&)> link;
        // Whether the link must raise the "Sign In" question; if not, it must sign dev-user in
        // silently.
        bool asks;
    };
    const std::vector<LinkCase> cases = {
        {"started here",
         [](AuthWorld& w, ManualClock&) {
             w.api().openLoginPage();
             return w.followSignInPage();
         },
         false},
        {"nearly ten minutes on",
         [](AuthWorld& w, ManualClock& clock) {
             w.api().openLoginPage();
             // One second short of the limit, at 9:59, the sign-in is still waiting. The last row
             // advances the full ten minutes and finds it expired, so the limit itself is already
             // too late.
             clock.advance(std::chrono::minutes(10) - std::chrono::seconds(1));
             return w.followSignInPage();
         },
         false},
        {"a wrong state",
         [&](AuthWorld& w, ManualClock&) {
             w.api().openLoginPage();
             // With the echo off this link gains a state it never had. A missing state is accepted
             // while a sign-in is pending, but one that is present has to match.
             return withState(w.followSignInPage(), wrongState);
         },
         true},
        // The page loaded again (history, a reload): its state, or its stateless link, answered already.
        {"the page again after its sign-in",
         [](AuthWorld& w, ManualClock&) {
             w.api().openLoginPage();
             // The first load completes the pending sign-in, which leaves nothing for the second
             // link to answer.
             w.handle(w.followSignInPage());
             EXPECT_EQ(w.storedUser(), "dev-user");
             // Signed out again before the second load. With dev-user still signed in, the link
             // would be one for the same account and would raise no question.
             APIService::deleteJWToken();
             w.relaunch();
             return w.followSignInPage();
         },
         true},
        {"nothing pending",
         [](AuthWorld&, ManualClock&) {
             // The page is fetched directly, without openLoginPage(), so the website answers a
             // sign-in the client knows nothing about.
             const CurlReply page = curlCall(
                 {"GET", Env::value(InfoPlistKey::WebsiteEndpoint) +
                             "/auth/authorize?client=mac&version=1.2.3&state=" + std::string(64, 'b')});
             return page.header("Location");
         },
         true},
        {"ten minutes on",
         [](AuthWorld& w, ManualClock& clock) {
             w.api().openLoginPage();
             // The clock moves before the page is followed, so the link is made and handled after
             // the sign-in has expired.
             clock.advance(std::chrono::minutes(10));
             return w.followSignInPage();
         },
         true},
    };
    // Six cases run with the state echoed and again with it dropped, in twelve separate worlds.
    // The expected result is the same for both.
    for (const bool echoState : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (echoState ? ", state echoed" : ", state dropped"));
            // Declared before the world, which keeps a pointer to it, so that it is destroyed
            // after the world.
            ManualClock clock;
            AuthWorld::Options options;
            options.localWebsite = true;
            options.echoState = echoState;
            options.clock = &clock;
            AuthWorld world(options);
            const std::string link = c.link(world, clock);
            // Checks that the link starts with this text, so that a page which failed to load is
            // not mistaken for a link that was ignored.
            ASSERT_EQ(link.rfind("quorvia://auth?user_id=dev-user&token=", 0), 0u) << link;
            world.backend().clearLog();
            // "The page again" row has already handled a link by now. Only alerts past this count
            // belong to the link under test.
            const std::size_t alertsBefore = world.alertTexts().size();
            if (c.asks) {
                // Scripted only where a question is expected; an unexpected one then fails the
                // test as it opens.
                world.alerts().script("Cancel");
            }
            world.handle(link);
            const std::vector<std::string> shown = world.alertTexts();
            const std::vector<std::string> alerts(shown.begin() + static_cast<std::ptrdiff_t>(alertsBefore),
                                                  shown.end());
            if (c.asks) {
                EXPECT_EQ(alerts, std::vector<std::string>{unsolicited("dev-user")});
                EXPECT_EQ(world.storedUser(), std::nullopt);
                // Cancelling has to stop the link before its token is sent.
                EXPECT_EQ(world.backend().requestCount(Route::TokenExchange), 0u);
            } else {
                EXPECT_THAT(alerts, IsEmpty()) << "the answer to this app's own sign-in";
                EXPECT_EQ(world.storedUser(), "dev-user");
                EXPECT_TRUE(world.auth().isAuthenticated().get());
            }
        }
    }
}

// "Switch" keeps the signed-in account until the other one's session is stored: a link whose token the
// backend refuses (forged) leaves it signed in, its session valid; a good one replaces it, and those who
// follow the signed-in user hear the change.
TEST(AuthenticationDataSourceTest, ASwitchKeepsTheSignedInAccountUntilTheNewSessionIsStored) {
    AuthWorld world;
    world.signedInAs("ann", "ann@example.com");
    std::vector<bool> heard;
    // Registered after ann is signed in. The empty list expected after the refused switch also
    // shows that registering does not report the current value.
    auto observer =
        world.auth().isAuthenticated().observe([&](const bool& value) { heard.push_back(value); });

    world.alerts().script("Switch");
    // The second answer is for the failure alert: "Switch" accepts the question, then the forged
    // token is refused.
    world.alerts().script("OK");
    const std::string state = world.startSignIn();
    world.handle("quorvia://auth?user_id=bob&token=signin-forged0123456789abcdef&state=" + state);
    EXPECT_EQ(world.alertTexts(), (std::vector<std::string>{kSwitchFromAnn, kFailed}));
    EXPECT_EQ(world.storedUser(), "ann");
    EXPECT_TRUE(world.auth().isAuthenticated().get());
    EXPECT_TRUE(APIService::TokenState::isValid()) << "a refused sign-in token is not the session's";
    EXPECT_THAT(heard, IsEmpty());

    // Only one answer this time, so a failure alert after the switch would be reported as
    // unscripted.
    world.alerts().script("Switch");
    world.handle(solicitedLink(world, "bob"));
    EXPECT_EQ(world.storedUser(), "bob");
    EXPECT_TRUE(world.auth().isAuthenticated().get());
    // A completed switch is heard as signed out and then signed in, although both ends of it are
    // signed in. Observers rely on that step to notice that the user changed.
    EXPECT_EQ(heard, (std::vector<bool>{false, true}));
}

// A value of the link is logged; a control character in it (here percent-encoded) stays inside its entry.
TEST(AuthenticationDataSourceTest, ALinkValueCannotWriteALineOfItsOwnIntoTheLog) {
    AuthWorld world;
    world.alerts().script("OK");
    // "%0A", "%0D" and "%1B" decode to a line feed, a carriage return and an escape. The log has
    // to show them as the visible text "\n", "\r" and "\x1b". The token is empty, so the link ends
    // at the missing-parameters alert, which takes the "OK".
    world.handle("quorvia://auth?user_id=bob%0A2026-12-15%2010:00:00.000%20build.tarsel.quorvia.dev"
                 "[QuorviaApp]%20error:%20forged%0D%1B[2J&token=");
    EXPECT_TRUE(world.logs().contains("[AuthenticationDataSource] Extracted user ID: bob\\n2026-12-15 "
                                      "10:00:00.000 build.tarsel.quorvia.dev[QuorviaApp] error: "
                                      "forged\\r\\x1b[2J, token present: no"))
        << world.logs().dump();
    // Looks at the entries one by one, so a raw control character fails the test wherever it was
    // logged.
    for (const auto& line : world.logs().texts()) {
        EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    }
}

TEST(AuthenticationDataSourceTest, TheFirstUserIdIsTheOneExchanged) {
    AuthWorld world;
    const std::string state = world.startSignIn();
    world.handle("quorvia://auth?user_id=bob&user_id=eve&token=" + world.backend().issueSignInToken("bob") +
                 "&state=" + state);
    // Reads the request itself, which shows the id that was sent and not just the account that
    // resulted.
    EXPECT_EQ(world.backend().lastRequest(Route::TokenExchange).json().at("user_id"), "bob");
}

TEST(AuthenticationDataSourceTest, TheWorkspaceOfTheLinkIsSelectedAndTheStateLastsForARelaunch) {
    AuthWorld world;
    // The link names the second workspace, so falling back to the first in the list would show up
    // as "ws-a".
    world.backend().setWorkspaces({{"ws-a", "A", "a", ""}, {"ws-b", "B", "b", ""}});
    world.handle(solicitedLink(world, "bob", "&workspace_id=ws-b"));
    ASSERT_EQ(world.storedUser(), "bob");
    EXPECT_EQ(savedWorkspace<Workspace>(world.defaults())->id, "ws-b");
    // The new data source handles no link and can know of the sign-in only from what was stored.
    world.relaunch();
    EXPECT_TRUE(world.auth().isAuthenticated().get());
}

TEST(AuthenticationDataSourceTest, TheLinkSecretsNeverReachTheLog) {
    AuthWorld world;
    const std::string state = world.startSignIn();
    const std::string token = world.backend().issueSignInToken("bob");
    world.handle("quorvia://auth?user_id=bob&token=" + token + "&state=" + state + "&workspace_id=ws-x");
    ASSERT_EQ(world.storedUser(), "bob");
    // A failing exchange logs its error too.
    const std::string secondState = world.startSignIn();
    // Bob is signed in by now, so his second link asks nothing and the one "OK" is left for the
    // failure alert.
    world.backend().script(Route::TokenExchange, Reply::json(500, {{"message", "down"}}));
    world.alerts().script("OK");
    // The added "2" makes a different token that still contains the first, so the search for the
    // first token below covers both links.
    world.handle("quorvia://auth?user_id=bob&token=" + token + "2&state=" + secondState);

    // The received link is logged with the names of its query items and none of their values.
    EXPECT_TRUE(world.logs().contains("[AuthenticationDataSource Auth URL received: "
                                      "quorvia://auth?user_id&token&state&workspace_id"));
    EXPECT_TRUE(
        world.logs().contains("[AuthenticationDataSource] Extracted user ID: bob, token present: yes"));
    EXPECT_TRUE(world.logs().containsSubstring("[AuthenticationDataSource] Authentication failed: "));
    // Both sign-ins are in the log at this point, the successful one and the failed one, and
    // neither may have left a secret.
    for (const auto& line : world.logs().texts()) {
        EXPECT_THAT(line, Not(HasSubstr(token))) << "the sign-in token";
        EXPECT_THAT(line, Not(HasSubstr(state))) << "the one-time state";
        EXPECT_THAT(line, Not(HasSubstr(secondState))) << "the one-time state";
    }
}

// A token reply that does not decode: its error is logged and shown, and it must not quote the reply, which
// carries the session token. The log's own redaction knows tokens by their JWT shape; a token of another
// shape must stay out all the same.
TEST(AuthenticationDataSourceTest, AnUndecodableTokenReplyLeavesTheSessionTokenOutOfTheLog) {
    struct BadReply {
        const char* name;
        // Chooses the shape of the session token: a JWT issued by the backend, or plain text that
        // redaction by JWT shape would not recognise.
        bool jwt;
        std::function<std::string(const std::string& token)> body;
    };
    const std::vector<BadReply> replies = {
        {"cut off inside the token", false,
         [](const std::string& t) {
             // The string is never closed, so parsing fails inside the token. An error message
             // quoting the text read so far would contain it.
             return "{\"token\":\"" + t;
         }},
        {"token of the wrong type", false,
         [](const std::string& t) {
             // This is valid JSON, so parsing succeeds and the failure comes from finding an
             // object where a string belongs.
             return "{\"token\":{\"value\":\"" + t + "\"}}";
         }},
        {"JWT cut off", true,
         [](const std::string& t) {
             return "{\"token\":\"" + t;
         }},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.name);
        AuthWorld world;
        const std::string sessionToken = reply.jwt
                                             ? world.backend().issueSessionToken("bob", "bob@example.com")
                                             : "opaque-session-" + world.backend().issueSignInToken("bob");
        // The status is 200, so the reply is taken for a success and fails only when it is
        // decoded.
        world.backend().script(Route::TokenExchange,
                               Reply::text(200, reply.body(sessionToken), "application/json"));
        world.alerts().script("OK");
        world.handle(solicitedLink(world, "bob"));

        EXPECT_EQ(world.alertTexts(), std::vector<std::string>{kFailed});
        EXPECT_EQ(world.storedUser(), std::nullopt);
        EXPECT_TRUE(world.logs().containsSubstring("[AuthenticationDataSource] Authentication failed: "));
        // The first and last twelve characters are searched for separately, so a message that
        // quotes only the start or the end of the token is caught too. For the plain token the
        // first piece is "opaque-sessi".
        for (const auto& line : world.logs().texts()) {
            // Not even a piece of it.
            EXPECT_THAT(line, Not(HasSubstr(sessionToken.substr(0, 12))));
            EXPECT_THAT(line, Not(HasSubstr(sessionToken.substr(sessionToken.size() - 12))));
        }
    }
}

// The store keys per user are opaque text: ids that would be paths, groups or escapes elsewhere stay one key
// each and touch nothing beside them.
TEST(AuthenticationDataSourceTest, HostileUserIdsStayOpaqueKeys) {
    // The id with a NUL is built with its length of 8, as a plain C string would end at "nul" and
    // lose the point of the case.
    const std::vector<std::string> hostile = {
        "../../etc/passwd",
        "a/b",
        "a\\b",
        "/abs",
        "..",
        ".",
        "x\ny",
        "%2e%2e%2f",
        "$data",
        "[group]key",
        "key=value",
        std::string("nul\0byte", 8),
        "ü-ß-名前",
    };
    for (const auto& user : hostile) {
        SCOPED_TRACE(user);
        TempDir folder("qv-hostile");
        auto defaults = UserDefaults::atPath(folder.path() / "prefs.json");
        // Makes the hostile id the current user for this turn of the loop; saving and reading the
        // workspace both take their key from it.
        ScopedUserInfoProvider provider(
            std::make_shared<FakeUserInfoProvider>(UserInfo{std::nullopt, std::nullopt, user}));
        saveWorkspace(Workspace{"ws-1", "One", "one", ""}, *defaults);
        ASSERT_TRUE(savedWorkspace<Workspace>(*defaults).has_value());
        EXPECT_EQ(savedWorkspace<Workspace>(*defaults)->id, "ws-1");
        // The id has to appear in the key unchanged, as in "workspace-../../etc/passwd", and no
        // second key may appear beside it.
        EXPECT_EQ(defaults->keys(), std::vector<std::string>{"workspace-" + user});
        std::vector<std::string> files;
        // The search is recursive and lists folders as well, so an id such as "a/b" that was used
        // as a path inside the folder would add entries.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
            files.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(files, std::vector<std::string>{"prefs.json"});
        // A fresh store reads the same key back from the file.
        defaults.reset();
        // The provider is still in scope, so the same key is looked up. The id must have survived
        // being written to the file and read back, line feed and NUL included.
        auto reread = UserDefaults::atPath(folder.path() / "prefs.json");
        EXPECT_EQ(savedWorkspace<Workspace>(*reread)->id, "ws-1");
    }
}

} // namespace
} // namespace qv::test
