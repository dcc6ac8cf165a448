// The parts of the backend client that need no server: the signed-in user, the sign-in page and links, URL
// text, and the replies no real server can give (a status below 200, a reply that is not HTTP).

#include "core/api/APIService.h"

#include "core/api/ApiTestFixture.h"
#include "core/api/URLText.h"
#include "support/doubles/FakeHttpSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks APIService and its URL helpers without a server: static functions are called directly
// with a bundle or stored token in place, and calls that need a reply get it from a
// FakeHttpSession wrapped in the adapter given to the world. A test queues a reply or sets a
// responder on http_ before it runs the call. Sign-in tests open the login page, read the state
// back from the recorded URL and move the world's manual clock to reach the time limit. http_ is
// declared before world_ because the world's initializer uses it.
class ApiUnitTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeHttpSession> http_ = std::make_shared<FakeHttpSession>();
    ApiWorld world_{"https://api.quorvia.example", std::make_shared<URLSessionAdapter>(http_)};
};

// ---- signed-in user ----

TEST_F(ApiUnitTest, TheSignedInUserComesFromTheStoredTokensClaims) {
    // currentUserInfo() turns the failed read of an empty store into a default UserInfo instead of
    // throwing.
    EXPECT_EQ(APIService::currentUserInfo(), UserInfo{}) << "no token stored";

    APIService::storeToken(makeJWT({{"userId", "u-42"}, {"email", "ann@example.com"}}));
    auto info = APIService::currentUserInfo();
    EXPECT_EQ(info.userId, "u-42");
    EXPECT_EQ(info.email, "ann@example.com");
    // The host follows from the development bundle id in testBundleInfo().
    EXPECT_EQ(info.image, "https://assets.dev.quorvia.app/avatars/u-42.jpg");
    EXPECT_EQ(UserInfoProvider::shared()->userInfo(), info) << "the per-user preferences see the same user";

    APIService::storeToken(makeJWT({{"userId", "u-42"}}));
    EXPECT_EQ(APIService::currentUserInfo().email, "u-42") << "without an email claim, the user id";

    // The user id is what makes a user: an email alone is not enough, the number 42 is not
    // accepted for the string claim, and text without a claims part yields nothing. Each gives an
    // entirely empty UserInfo, not a partly filled one.
    for (const auto& token :
         {makeJWT({{"email", "ann@example.com"}}), makeJWT({{"userId", 42}}), std::string("not-a-token")}) {
        APIService::storeToken(token);
        EXPECT_EQ(APIService::currentUserInfo(), UserInfo{}) << token;
        EXPECT_EQ(APIService::currentUserId(), std::nullopt);
    }
}

// The store's error is treated like an absent token, and quietly: the lookup adds nothing to the
// log.
TEST_F(ApiUnitTest, AKeychainFailureMeansNobodyIsSignedIn) {
    world_.secrets().failWith(kSecretNotAvailable);
    EXPECT_EQ(APIService::currentUserInfo(), UserInfo{});
    EXPECT_TRUE(world_.logs().lines().empty());
}

// The second bundle is installed over the first. Locals are destroyed in reverse order, so the
// development guard puts the release bundle back before the release guard restores the one from
// before the test.
TEST(AvatarURL, TheReleaseAndDevelopmentBuildsDifferOnlyInTheHost) {
    ScopedBundle release(nlohmann::json{{"CFBundleIdentifier", "Build.Tarsel.Quorvia"}});
    EXPECT_EQ(APIService::avatarURL("u-1"), "https://assets.quorvia.app/avatars/u-1.jpg");
    ScopedBundle development(nlohmann::json{{"CFBundleIdentifier", "build.tarsel.quorvia.dev"}});
    EXPECT_EQ(APIService::avatarURL("u-1"), "https://assets.dev.quorvia.app/avatars/u-1.jpg");
}

// ---- sign-in page and links ----

TEST_F(ApiUnitTest, TheSignInPageCarriesClientAndVersionAndTheStatusWhenGiven) {
    // The version comes from the world's bundle. A status goes in front of the other items, and
    // the order matters because whole strings are compared.
    EXPECT_EQ(APIService::loginPageURL("https://quorvia.example", std::nullopt),
              "https://quorvia.example/auth/authorize?client=mac&version=1.2.3");
    EXPECT_EQ(APIService::loginPageURL("https://quorvia.example", "up"),
              "https://quorvia.example/auth/authorize?status=up&client=mac&version=1.2.3");
    EXPECT_EQ(APIService::loginPageURL("not a url", std::nullopt), std::nullopt);
}

TEST_F(ApiUnitTest, EveryOpenedSignInPageCarriesAFreshOneTimeState) {
    EXPECT_FALSE(world_.api().signInPending());
    // An empty state stands for a link that carries none. Such a link can complete a pending
    // sign-in, so here it must be refused for want of one.
    EXPECT_FALSE(world_.api().completePendingSignIn("")) << "nothing pending";

    // The second opening replaces the state of the first, which makes the first page's state a
    // stale value below.
    world_.api().openLoginPage();
    world_.api().openLoginPage();
    const auto opened = world_.openedURLs();
    ASSERT_EQ(opened.size(), 2u);
    const std::string prefix = "https://quorvia.example/auth/authorize?client=mac&version=1.2.3&state=";
    // rfind() with position 0 can match only at the start, so this is a starts-with test.
    ASSERT_EQ(opened[0].rfind(prefix, 0), 0u) << opened[0];
    const std::string first = APIService::queryItemValue(opened[0], "state");
    const std::string second = APIService::queryItemValue(opened[1], "state");
    EXPECT_EQ(first.size(), 64u);
    EXPECT_NE(first, second);
    EXPECT_TRUE(world_.api().signInPending());

    // Only the latest page's state completes the sign-in, and only once.
    std::string nearMiss = second;
    // Changes just the last character, and to a value sure to differ: '0' becomes '1', anything
    // else becomes '0'. The length stays 64, so a comparison that stopped early would accept it.
    nearMiss.back() = nearMiss.back() == '0' ? '1' : '0';
    // An older page's state, one wrong character, 63 characters and 65 characters. A refusal must
    // not use up the pending sign-in, or the right state would fail afterwards.
    for (const auto& wrong : {first, nearMiss, second.substr(0, 63), second + "0"}) {
        EXPECT_FALSE(world_.api().completePendingSignIn(wrong)) << wrong;
    }
    EXPECT_TRUE(world_.api().signInPending());
    EXPECT_TRUE(world_.api().completePendingSignIn(second));
    EXPECT_FALSE(world_.api().signInPending());
    EXPECT_FALSE(world_.api().completePendingSignIn(second));
}

// A website need not send the state back: a link without one answers the sign-in started here, but only
// while it is pending (started in the last ten minutes, not yet answered). A state it does send must match.
TEST_F(ApiUnitTest, ASignInIsAnsweredByItsStateOrByALinkWithoutOneForTenMinutesAndOnce) {
    using std::chrono::minutes;
    using std::chrono::seconds;
    struct Case {
        const char* name;
        // How far the manual clock moves between opening the page and answering; nothing waits in
        // real time.
        Clock::Duration after;
        // The value own is the state read from the opened page, none is an empty string, and other
        // is 64 times 'a', which has the right length but the wrong content.
        enum { own, none, other } state;
        bool answers;
    };
    // The limit itself is excluded: 9 minutes 59 seconds still answers, 10 minutes does not, and
    // by then even the right state is refused.
    const Case cases[] = {
        {"its state", seconds(0), Case::own, true},
        {"no state", seconds(0), Case::none, true},
        {"no state, nearly ten minutes on", minutes(10) - seconds(1), Case::none, true},
        {"no state, ten minutes on", minutes(10), Case::none, false},
        {"its state, ten minutes on", minutes(10), Case::own, false},
        {"another state", seconds(0), Case::other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one world, whose clock keeps moving forward, so each row opens a new page
        // and its time counts from there.
        world_.api().openLoginPage();
        const std::string own = APIService::queryItemValue(world_.openedURLs().back(), "state");
        world_.clock().advance(c.after);
        const std::string state = c.state == Case::own    ? own
                                  : c.state == Case::none ? ""
                                                          : std::string(64, 'a');
        EXPECT_EQ(world_.api().completePendingSignIn(state), c.answers);
        // Once answered, or expired, nothing is left to answer; a refused state leaves the sign-in waiting.
        EXPECT_EQ(world_.api().signInPending(), c.state == Case::other);
        // The page's own state is tried even where the row answered without one, to show that
        // either kind of answer uses up the sign-in.
        if (c.answers) {
            EXPECT_FALSE(world_.api().completePendingSignIn(own)) << "answered once at most";
        }
    }
}

TEST(LoginPage, AnUnversionedBundleSaysUnknown) {
    ScopedBundle bundle(nlohmann::json::object());
    EXPECT_EQ(APIService::loginPageURL("https://w", std::nullopt),
              "https://w/auth/authorize?client=mac&version=unknown");
}

TEST(QueryItemValue, ReadsTheFirstItemOfThatExactName) {
    // Names are case-sensitive and the first duplicate wins. Missing, empty and valueless items
    // read alike as an empty string. Values are percent-decoded, so ws%20team becomes "ws team",
    // but a plus sign stays a plus and is not turned into a space: a+b%2Bc gives a+b+c. The
    // fragment is not part of the value.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"quorvia://auth?user_id=12&token=abc", "token", "abc"},
        {"quorvia://auth?token=first&token=second", "token", "first"},
        {"quorvia://auth?token&user_id=1", "token", ""},
        {"quorvia://auth?token=&user_id=1", "token", ""},
        {"quorvia://auth?Token=abc", "token", ""},
        {"quorvia://auth", "token", ""},
        {"quorvia://open?workspace_id=ws%20team#frag", "workspace_id", "ws team"},
        {"quorvia://auth?token=a+b%2Bc", "token", "a+b+c"},
    };
    for (const auto& [url, name, expected] : cases) {
        EXPECT_EQ(APIService::queryItemValue(url, name), expected) << url;
    }
}

TEST(URLText, PathSegmentsAndPresignedQueriesAreMadeSafe) {
    EXPECT_EQ(percentEncodeComponent("rec-1_a.b~"), "rec-1_a.b~");
    // A slash becomes %2F, so an id such as ../a/b stays a single path segment. The dots are
    // unreserved and pass through.
    EXPECT_EQ(percentEncodeComponent("../a/b?c#d e"), "..%2Fa%2Fb%3Fc%23d%20e");
    // The text after the ? goes, up to the closing quote, while scheme, host and path stay
    // readable. In the last row nothing changes: c:/d?e has a question mark but no double slash
    // after the colon, and the https text has no query.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"put_url":"http://s3/b/k?X-Amz-Credential=A&X-Amz-Signature=abc"} at http://x/y)",
         R"({"put_url":"http://s3/b/k?<redacted>"} at http://x/y)"},
        // Slashes escaped as JSON writes them, and a JSON text inside another.
        {R"({"put_url":"https:\/\/s3.example\/b\/k?X-Amz-Credential=A&X-Amz-Signature=abc","n":1})",
         R"({"put_url":"https:\/\/s3.example\/b\/k?<redacted>","n":1})"},
        {R"({"error":"{\"url\":\"https:\\\/\\\/s3\\\/k?X-Amz-Signature=abc\"}"})",
         R"({"error":"{\"url\":\"https:\\\/\\\/s3\\\/k?<redacted>\"}"})"},
        {R"(at 12:30 see a:\b and c:/d?e and https:\/\/x\/y)",
         R"(at 12:30 see a:\b and c:/d?e and https:\/\/x\/y)"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(redactURLQueries(text), expected) << text;
    }
}

// Guards against quadratic scanning. In a run of 100,000 backslashes, a scan that read on to the
// end of the run from each one would take about five billion steps (n²/2), while the bound of
// three times the length allows about 300,000.
TEST(URLText, RedactionReadsEachCharacterOnlyAFewTimesWhateverTheText) {
    const std::string run(100 * 1000, '\\');
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"a run of backslashes inside a URL", "https://s3/k?sig=1" + run + "x"},
        {"a run of backslashes ending a URL at a quote", "https://s3/k?sig=1" + run + "\" tail"},
        {"a run after the scheme", "https:" + run + "/" + run + "/x"},
        {"runs between colons",
         [&] {
             std::string text;
             for (int i = 0; i < 1000; ++i) {
                 text += "https:" + std::string(100, '\\');
             }
             return text;
         }()},
        {"many short URLs",
         [&] {
             std::string text;
             for (int i = 0; i < 10000; ++i) {
                 // The literal ends in two backslashes and a space, so each of the 10,000 short
                 // URLs closes with a small run of its own.
                 text += "http://h/?a\\\\ ";
             }
             return text;
         }()},
    };
    for (const auto& [name, text] : hostile) {
        // Receives the scan's count of characters read. Unlike a time limit, the count does not
        // depend on the speed of the machine.
        std::size_t examined = 0;
        redactURLQueries(text, &examined);
        EXPECT_LE(examined, 3 * text.size()) << name;
    }
    // What the scan finds in such texts.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://s3/k?sig=1" + std::string(5, '\\') + "x y", "https://s3/k?<redacted> y"},
        {"\"https://s3/k?sig=1" + std::string(3, '\\') + "\" and", "\"https://s3/k?<redacted>\\\\\\\" and"},
        {"https:\\\\/\\\\/s3/k?sig=1" + std::string(4, '\\'), "https:\\\\/\\\\/s3/k?<redacted>"},
        {"https:\\\\x/s3/k?sig=1", "https:\\\\x/s3/k?sig=1"},
    };
    // Backslashes followed by more of the URL, or by the end of the text, go with the query. The
    // three before a quote are kept, since there they belong to the escaping around the URL. A
    // colon, two backslashes and an x do not start a URL, so that text is unchanged.
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(redactURLQueries(text), expected) << text;
    }
}

// ---- replies no real server gives ----

TEST_F(ApiUnitTest, AStatusBelow200IsRefused) {
    APIService::storeToken("t");
    http_->enqueue(FakeHttpSession::reply(199, "early"));
    auto error = thrownAs<Error>([&] { world_.run(world_.api().perform(HttpRequest("https://api/x"))); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kHttpErrorDomain, 199));
}

TEST_F(ApiUnitTest, AReplyThatIsNotHttpFailsWithCodeZeroAndNoBodyLog) {
    http_->enqueue(FakeHttpSession::reply(0, "garbage"));
    auto error = thrownAs<Error>([&] { world_.run(world_.api().perform(HttpRequest("https://api/x"))); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(kHttpErrorDomain, 0));
    EXPECT_EQ(error->description(), "Received non-2xx HTTP status code: 0");
    EXPECT_EQ(error->userInfo()["statusCode"], 0);
    // The body stays out of the log but still travels with the error, so a caller can get at it.
    EXPECT_EQ(httpErrorResponseData(*error), toBytes("garbage"));
    EXPECT_TRUE(world_.logs().contains("[ApiProvider] Received non-2xx status: 0 for https://api/x"));
    EXPECT_FALSE(world_.logs().containsSubstring("Error response body"));
}

TEST_F(ApiUnitTest, TheTokenCallsCallANonHttpReplyAnInvalidResponse) {
    APIService::storeToken("stored.session.token");
    // A responder, unlike one queued reply, serves both calls below.
    http_->setResponder([](const FakeHttpSession::Call&) { return FakeHttpSession::reply(0); });

    auto refresh = thrownAs<NetworkError>([&] { world_.run(world_.api().fetchNewToken()); });
    ASSERT_TRUE(refresh);
    EXPECT_EQ(*refresh, NetworkError::invalidResponse());
    EXPECT_TRUE(world_.logs().contains("[ApiProvider] fetchNewToken: response error: invalidResponse"));
    EXPECT_TRUE(world_.logs().contains("[ApiProvider] fetchNewToken: token invalidResponse"));

    auto exchange = thrownAs<NetworkError>(
        [&] { world_.run(world_.api().obtainJWTToken("quorvia://auth?user_id=1&token=browser")); });
    ASSERT_TRUE(exchange);
    EXPECT_EQ(*exchange, NetworkError::invalidResponse());
    EXPECT_TRUE(world_.logs().contains("[ApiProvider] obtainJWTToken: response error: invalidResponse"));
    // Neither failure says anything about the stored session, so token and flag must both be as
    // before.
    EXPECT_EQ(world_.storedToken(), "stored.session.token");
    EXPECT_TRUE(APIService::TokenState::isValid());
}

TEST(ErrorDescriptions, AreTheCaseNamesLogLinesEndWith) {
    EXPECT_EQ(NetworkError::unexpectedStatusCode(500).description(), "unexpectedStatusCode(500)");
    EXPECT_EQ(NetworkError::forbidden().description(), "forbidden");
    EXPECT_EQ(APIServiceKeychainError::alreadyRefreshing().description(), "alreadyRefreshing");
    // The status is part of the value, so two errors of the same kind with different codes are not
    // equal.
    EXPECT_NE(APIServiceKeychainError::unexpectedStatus(-1), APIServiceKeychainError::unexpectedStatus(-2));
    EXPECT_EQ(APIServiceKeychainError::itemNotFound(), APIServiceKeychainError::itemNotFound());
}

} // namespace
} // namespace qv::test
