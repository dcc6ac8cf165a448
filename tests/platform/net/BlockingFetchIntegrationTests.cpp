/*
 * Checks fetchBlocking against a local test server, looking at the outcome, status code, reason
 * and the bytes handed to the onData receiver. One test runs a table of requests through the same
 * steps. The other stops a transfer from inside the receiver, first by throwing and then by
 * raising the flag that the request points to.
 */
#include "platform/net/BlockingFetch.h"

#include "platform/base/Error.h"
#include "platform/net/NetTestServers.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Outcome = BlockingFetchResult::Outcome;

class BlockingFetchTest : public ::testing::Test {
protected:
    test::LocalServer server;
};

TEST_F(BlockingFetchTest, OutcomesOfTheReply) {
    struct Case {
        std::string url;
        std::uint64_t maxBytes;
        Outcome outcome;
        int statusCode;
        std::string body;
    };
    // Nothing listens on this port, so the fetch fails before a reply exists and the status code
    // stays 0.
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/";
    // A maxBytes of 0 sets no limit. The limit is inclusive: the five bytes of "hello" pass at 5
    // and are refused at 4.
    const Case cases[] = {
        {server.url("/hello"), 0, Outcome::completed, 200, "hello"},
        {server.url("/hello"), 5, Outcome::completed, 200, "hello"},
        // Refused from the announced length, before any of the body is handed on.
        {server.url("/hello"), 4, Outcome::tooLong, 200, ""},
        {server.url("/status/404"), 0, Outcome::failed, 404, ""},
        // A redirect is the reply; its target is not fetched.
        {server.url("/redirect?to=" + server.url("/hello")), 0, Outcome::completed, 302, ""},
        {unreachable, 0, Outcome::failed, 0, ""},
        {"ftp://127.0.0.1/file", 0, Outcome::failed, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " max " + std::to_string(c.maxBytes));
        std::string body;
        BlockingFetchRequest request;
        request.url = c.url;
        request.maxBytes = c.maxBytes;
        request.onData = [&body](std::span<const unsigned char> bytes) {
            body.append(bytes.begin(), bytes.end());
        };
        const auto result = fetchBlocking(request);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.statusCode, c.statusCode);
        EXPECT_EQ(body, c.body);
        // A reason is given for failed only; tooLong leaves it empty, as completed does.
        EXPECT_EQ(result.reason.empty(), c.outcome != Outcome::failed) << result.reason;
    }
}

TEST_F(BlockingFetchTest, TheReceiverAndTheCancelFlagStopTheTransfer) {
    BlockingFetchRequest refusing;
    refusing.url = server.url("/hello");
    refusing.onData = [](std::span<const unsigned char>) {
        throw Error("Receiver", 7, "no room");
    };
    try {
        fetchBlocking(refusing);
        ADD_FAILURE() << "the receiver's error was not thrown";
    } catch (const Error& error) {
        EXPECT_TRUE(error.is("Receiver", 7)) << error.domainAndCode();
    }

    // Fifty bytes, one every 100 ms: cancelled after the first, the rest never comes.
    std::atomic<bool> cancelled{false};
    std::string body;
    BlockingFetchRequest trickle;
    trickle.url = server.url("/trickle?count=50");
    trickle.cancelled = &cancelled;
    trickle.onData = [&](std::span<const unsigned char> bytes) {
        body.append(bytes.begin(), bytes.end());
        // Raised during the first delivery, so the transfer is certainly under way when the flag
        // changes.
        cancelled = true;
    };
    const auto result = fetchBlocking(trickle);
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_FALSE(result.reason.empty());
    // A full reply would be 50 bytes, so fewer shows that the transfer was cut short.
    EXPECT_LT(body.size(), 50u);
}

} // namespace
} // namespace qv
