/*
 * Pins down how a scripted HTTP session answers, records, holds and cancels calls, and how header
 * lists and URL errors behave. Replies are scripted first, calls then go through data() or
 * upload(), and the recorded calls are read back last. Single calls run to their end in
 * syncWait(), while overlapping ones are spawned on a ManualExecutor and driven by runUntilIdle().
 * Network failures arrive as thrown Error values and are checked by domain and code.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"
#include "support/TempDir.h"
#include "support/doubles/FakeHttpSession.h"

namespace qv {
namespace {

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Returns the code of the Error that get() is expected to throw. A call that succeeds is reported
// as a test failure and yields 0, so the caller's comparison with a code such as -999 fails as
// well.
std::int64_t urlErrorCode(TaskHandle<HttpResult>& handle) {
    try {
        handle.get();
    } catch (const Error& error) {
        EXPECT_EQ(error.domain(), URLError::kDomain);
        return error.code();
    }
    ADD_FAILURE() << "the call succeeded";
    return 0;
}

// The two queued entries serve /a and /b in that order; the call to /c finds the queue empty and
// falls through to the responder. The call that threw still counts, which is why three calls are
// recorded.
TEST(FakeHttpSessionTest, AnswersQueuedRepliesInOrderThenTheResponderAndRecordsCalls) {
    FakeHttpSession session;
    session.enqueue(FakeHttpSession::reply(201, "first"));
    session.enqueue(URLError::make(URLError::networkConnectionLost));
    session.setResponder([](const FakeHttpSession::Call& call) -> FakeHttpSession::Reply {
        return FakeHttpSession::reply(200, "echo " + call.request.method);
    });

    auto first = syncWait(session.data(HttpRequest("https://api.test/a", "POST")));
    EXPECT_EQ(first.response.statusCode, 201);
    EXPECT_EQ(text(first.body), "first");
    // The scripted reply named no URL, so the session must fill in the one requested.
    EXPECT_EQ(first.response.url, "https://api.test/a");
    try {
        syncWait(session.data(HttpRequest("https://api.test/b")));
        ADD_FAILURE() << "the scripted error was not thrown";
    } catch (const Error& error) {
        EXPECT_TRUE(URLError::is(error, URLError::networkConnectionLost));
    }
    EXPECT_EQ(text(syncWait(session.data(HttpRequest("https://api.test/c", "DELETE"))).body), "echo DELETE");

    auto calls = session.calls();
    // ASSERT rather than EXPECT, because the indexing below would run past the end of a shorter
    // list.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].request.method, "POST");
    EXPECT_EQ(calls[1].request.url, "https://api.test/b");
}

TEST(FakeHttpSessionTest, ACallWithoutAScriptedReplyIsAFaultOfTheTest) {
    FakeHttpSession session;
    EXPECT_THROW(syncWait(session.data(HttpRequest("https://api.test/"))), std::logic_error);
}

TEST(FakeHttpSessionTest, UploadsRecordTheFileContentAndFailForAMissingFile) {
    TempDir folder("qv-fake");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload reads it.
    std::ofstream(folder / "part.m4s", std::ios::binary) << "segment bytes";
    FakeHttpSession session;
    session.setResponder(
        [](const FakeHttpSession::Call&) -> FakeHttpSession::Reply { return FakeHttpSession::reply(200); });

    syncWait(session.upload(HttpRequest("https://s3.test/put", "PUT"), folder / "part.m4s"));
    try {
        syncWait(session.upload(HttpRequest("https://s3.test/put", "PUT"), folder / "gone.m4s"));
        ADD_FAILURE() << "a missing file was uploaded";
    } catch (const Error& error) {
        EXPECT_TRUE(URLError::is(error, URLError::fileDoesNotExist));
    }
    auto calls = session.calls();
    // The upload of the missing file is recorded too, although it failed and the responder would
    // have answered 200.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(text(calls[0].uploadedBody), "segment bytes");
    EXPECT_EQ(calls[0].uploadFile, folder / "part.m4s");
}

TEST(FakeHttpSessionTest, HeldCallsEndByReleaseCancelAllOrTaskCancellation) {
    FakeHttpSession session;
    session.setHolding(true);
    session.setResponder([](const FakeHttpSession::Call&) -> FakeHttpSession::Reply {
        return FakeHttpSession::reply(200, "released");
    });
    ManualExecutor executor;

    auto released = spawn(executor, session.data(HttpRequest("https://api.test/1")));
    auto cancelledTask = spawn(executor, session.data(HttpRequest("https://api.test/2")));
    // Both calls have to reach their held state before the count means anything.
    executor.runUntilIdle();
    EXPECT_EQ(session.taskCount(), 2u);

    cancelledTask.cancel();
    // The cancelled task needs another run of the executor to finish with its error; the other
    // call stays held.
    executor.runUntilIdle();
    EXPECT_EQ(urlErrorCode(cancelledTask), URLError::cancelled);
    EXPECT_EQ(session.taskCount(), 1u);

    session.releaseHeld();
    executor.runUntilIdle();
    EXPECT_EQ(text(released.get().body), "released");

    // Holding is still on: releaseHeld() let go of the call waiting then, and these two new calls
    // are held again.
    auto third = spawn(executor, session.data(HttpRequest("https://api.test/3")));
    auto fourth = spawn(executor, session.data(HttpRequest("https://api.test/4")));
    executor.runUntilIdle();
    EXPECT_EQ(session.cancelAllTasks(), 2u);
    executor.runUntilIdle();
    EXPECT_EQ(urlErrorCode(third), URLError::cancelled);
    EXPECT_EQ(urlErrorCode(fourth), URLError::cancelled);
    EXPECT_EQ(session.taskCount(), 0u);
}

TEST(HttpHeadersTest, NamesCompareWithoutCaseAndRepeatedFieldsJoin) {
    HttpHeaders headers{{"Content-Type", "application/json"}};
    headers.set("content-type", "text/csv");
    EXPECT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.value("CONTENT-TYPE"), "text/csv");
    EXPECT_EQ(headers.entries()[0].first, "Content-Type"); // the first spelling stays

    headers.add("Set-Cookie", "a=1");
    headers.add("set-cookie", "b=2");
    EXPECT_EQ(headers.value("Set-Cookie"), "a=1, b=2");
    // Unlike add(), set() replaces the whole joined value, so "a=1, b=2" becomes "c=3".
    headers.set("SET-COOKIE", "c=3");
    EXPECT_EQ(headers.value("set-cookie"), "c=3");
    headers.remove("set-cookie");
    EXPECT_FALSE(headers.contains("Set-Cookie"));
    // A missing field gives an empty optional, which keeps it distinct from a field whose value is
    // an empty string.
    EXPECT_FALSE(headers.value("Missing").has_value());
}

TEST(URLErrorTest, ErrorsCarryThePlatformDomainCodeAndTextButNoQuery) {
    auto error = URLError::make(URLError::timedOut, "https://bucket.test/key?X-Amz-Signature=abc#frag");
    EXPECT_EQ(error.domain(), "NSURLErrorDomain");
    EXPECT_EQ(error.code(), -1001);
    EXPECT_EQ(error.description(), "The request timed out.");
    // Both the query and the fragment are cut off, so a signature in a presigned URL does not end
    // up in the error.
    EXPECT_EQ(error.userInfo()[std::string(URLError::kFailingURLKey)], "https://bucket.test/key");
    EXPECT_TRUE(URLError::is(URLError::make(URLError::cancelled), -999));
    EXPECT_EQ(URLError::description(URLError::networkConnectionLost), "The network connection was lost.");
}

} // namespace
} // namespace qv
