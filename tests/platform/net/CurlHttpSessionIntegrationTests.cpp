/*
 * Drives CurlHttpSession over real sockets against small servers started inside the test process.
 * Most tests build a request, run the session's task to its end with syncWait or errorOf, and then
 * compare the result with what the server recorded, such as hit counts, the last upload or the
 * last credential. Tests about cancelling and concurrency spawn the task instead, so that the test
 * thread stays free to act while the transfer is in flight. Where a transfer must already have
 * reached the server, they first wait on the server's gate. The TLS tests stand apart from the
 * fixture and create their own certificates and servers.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>

#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"
#include "platform/async/ThreadPool.h"
#include "platform/net/CurlHttpSession.h"
#include "platform/net/NetTestServers.h"
#include "support/TempDir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::LocalServer;

// Copies by range and not as a C string, so zero bytes in a body survive the comparison.
std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The URL loading error the task ends with; a failure when it succeeds or throws something else.
Error errorOf(Task<HttpResult> task) {
    try {
        auto result = syncWait(std::move(task));
        ADD_FAILURE() << "expected an error, got status " << result.response.statusCode;
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "expected qv::Error, got " << other.what();
    }
    // Reached only after a recorded failure, since ADD_FAILURE does not leave the function. The
    // made-up domain keeps the caller's own checks from passing by accident.
    return Error("none", 0);
}

// Both values are in seconds. The request value limits the idle time between bytes, the resource
// value the whole transfer; its default of 60 is long enough that the idle limit decides in tests
// that give one argument.
HttpSessionConfiguration withTimeouts(double request, double resource = 60.0) {
    HttpSessionConfiguration configuration;
    configuration.timeoutIntervalForRequest = request;
    configuration.timeoutIntervalForResource = resource;
    return configuration;
}

// GoogleTest builds a new fixture for each test, so hit counts and recorded uploads start afresh
// and tests can expect exact numbers.
class CurlHttpSessionTest : public ::testing::Test {
protected:
    LocalServer server;
    TempDir folder{"qv-net"};
};

TEST_F(CurlHttpSessionTest, GetReturnsBodyStatusHeadersAndFinalUrl) {
    CurlHttpSession session;
    auto result = syncWait(session.data(HttpRequest(server.url("/hello"))));
    EXPECT_EQ(text(result.body), "hello");
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.response.headers.value("x-reply"), "1");
    EXPECT_EQ(result.response.url, server.url("/hello"));
    // The finished task must already be gone from the session when syncWait returns, not some time
    // later.
    EXPECT_EQ(session.taskCount(), 0u);
}

TEST_F(CurlHttpSessionTest, HttpErrorStatusesAreResultsNotErrors) {
    CurlHttpSession session;
    for (int status : {204, 401, 404, 500, 503}) {
        auto result = syncWait(session.data(HttpRequest(server.url("/status/" + std::to_string(status)))));
        EXPECT_EQ(result.response.statusCode, status);
        // A 204 reply has no body by definition; the other statuses must still deliver theirs.
        EXPECT_EQ(text(result.body), status == 204 ? "" : "status body") << status;
    }
}

TEST_F(CurlHttpSessionTest, MethodsHeadersAndBinaryBodiesRoundTrip) {
    HttpSessionConfiguration configuration;
    configuration.additionalHeaders = {{"Accept", "application/json"}, {"X-Session", "session"}};
    CurlHttpSession session(configuration);

    // The explicit length of 7 is needed: built from the bare literal, the string would end at the
    // zero byte after "a". The line break and the 0xff byte would show up any text conversion on
    // the way.
    const std::string binary("a\0b\r\nc\xff", 7);
    struct Case {
        std::string method;
        std::string body;
    };
    for (const auto& c : {Case{"POST", binary}, Case{"PUT", "{}"}, Case{"PATCH", "x"}, Case{"DELETE", ""},
                          Case{"POST", ""}}) {
        HttpRequest request(server.url("/echo"), c.method);
        request.body = toBytes(c.body);
        // The lower-case name also shows that header names are matched without regard to case, as
        // the session spells it "X-Session".
        request.headers.set("x-session", "request"); // overrides the session's field of the same name
        request.headers.set("Authorization", "Bearer abc");
        auto result = syncWait(session.data(request));
        const auto& echoed = result.response.headers;
        EXPECT_EQ(echoed.value("X-Method"), c.method);
        EXPECT_EQ(text(result.body), c.body) << c.method;
        EXPECT_EQ(echoed.value("X-Echo-X-Session"), "request");
        EXPECT_EQ(echoed.value("X-Echo-Accept"), "application/json");
        EXPECT_EQ(echoed.value("X-Echo-Authorization"), "Bearer abc");
        // No content type is invented for a body the caller did not describe.
        EXPECT_FALSE(echoed.contains("X-Echo-Content-Type")) << c.method;
        if (c.method == "POST") {
            // For the POST without a body this expects "0", so the length has to be sent even when
            // there is nothing to send.
            EXPECT_EQ(echoed.value("X-Echo-Content-Length"), std::to_string(c.body.size()));
        }
    }
}

TEST_F(CurlHttpSessionTest, HeaderWithLineBreakIsRefusedBeforeAnythingIsSent) {
    CurlHttpSession session;
    HttpRequest request(server.url("/echo"));
    // Sent as it stands, this value would end its own header line and add X-Injected as a second
    // one.
    request.headers.set("X-Evil", "a\r\nX-Injected: 1");
    auto error = errorOf(session.data(request));
    EXPECT_EQ(error.domain(), "NSURLErrorDomain");
    EXPECT_EQ(server.hits("/echo"), 0);
}

TEST_F(CurlHttpSessionTest, UploadStreamsTheFileWithItsOwnLength) {
    // 3 MiB plus 17 bytes, 3145745 in all, so the file spans many reads and does not end on a
    // round buffer size. The fixed seed below gives the same bytes on each run.
    std::vector<char> content(3 * 1024 * 1024 + 17);
    std::mt19937 random(7);
    for (auto& c : content) {
        c = static_cast<char>(random());
    }
    auto path = folder / "part.m4s";
    // The temporary stream closes at the end of this statement, which flushes the file before the
    // upload opens it.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));

    CurlHttpSession session;
    for (std::string method : {"PUT", "POST"}) {
        HttpRequest request(server.url("/upload"), method);
        request.headers.set("Content-Length", "5"); // a wrong guess: the file decides
        // The file replaces the request's in-memory body too; the comparison below would fail if
        // these bytes were sent.
        request.body = toBytes("ignored");
        auto result = syncWait(session.upload(request, path));
        EXPECT_EQ(result.response.statusCode, 201);
        auto upload = server.lastUpload();
        EXPECT_EQ(upload.method, method);
        EXPECT_EQ(upload.contentLength, std::to_string(content.size()));
        // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
        EXPECT_TRUE(upload.body == std::string(content.begin(), content.end())) << method;
    }
}

TEST_F(CurlHttpSessionTest, UploadOfAnEmptyFileSendsZeroLength) {
    auto path = folder / "empty.json";
    // Opening the stream for writing creates the file, and closing it at once leaves it with no
    // bytes.
    std::ofstream(path).close();
    CurlHttpSession session;
    auto result = syncWait(session.upload(HttpRequest(server.url("/upload"), "PUT"), path));
    EXPECT_EQ(text(result.body), "0");
    EXPECT_EQ(server.lastUpload().contentLength, "0");
}

TEST_F(CurlHttpSessionTest, UploadOfAMissingFileFailsWithoutSending) {
    CurlHttpSession session;
    auto error = errorOf(session.upload(HttpRequest(server.url("/upload"), "PUT"), folder / "gone.m4s"));
    EXPECT_TRUE(URLError::is(error, URLError::fileDoesNotExist)) << error.domainAndCode();
    // The failure has to come before the request goes out; otherwise the server would have counted
    // a hit.
    EXPECT_EQ(server.hits("/upload"), 0);
}

TEST_F(CurlHttpSessionTest, TimeOutsEndWithTheTimedOutCode) {
    struct Case {
        const char* name;
        HttpSessionConfiguration configuration;
        std::optional<double> requestTimeout;
        std::string path;
    };
    // In the second row the request's 1 s must win over the session's 30 s, or the held reply
    // would arrive first. In the third, a byte comes about every 100 ms, so the 5 s idle limit
    // never fires and the 0.8 s total ends the transfer after some eight of the 50 bytes.
    const Case cases[] = {
        {"idle time-out of the session", withTimeouts(1.0), std::nullopt, "/hold"},
        {"idle time-out of the request", withTimeouts(30.0), 1.0, "/hold"},
        {"resource time-out while bytes still flow", withTimeouts(5.0, 0.8), std::nullopt,
         "/trickle?count=50"},
    };
    for (const auto& c : cases) {
        CurlHttpSession session(c.configuration);
        HttpRequest request(server.url(c.path));
        // Left empty, the session's own idle time-out applies.
        request.timeoutInterval = c.requestTimeout;
        auto error = errorOf(session.data(request));
        EXPECT_TRUE(URLError::is(error, URLError::timedOut)) << c.name << ": " << error.domainAndCode();
        EXPECT_NE(error.description().find("timed out"), std::string::npos) << c.name;
    }
}

TEST_F(CurlHttpSessionTest, SlowButSteadyReplyIsNotAnIdleTimeOut) {
    // The idle time-out stands twenty gaps between bytes, so a loaded machine (sanitizers) does not stall
    // that long.
    CurlHttpSession session(withTimeouts(2.0));
    // 30 bytes over 3 s: longer than the idle time-out in total, but never idle that long. (Uncompressed: a
    // compressing server would hold the bytes back until the end.)
    HttpRequest request(server.url("/trickle?count=30"));
    request.headers.set("Accept-Encoding", "identity");
    auto result = syncWait(session.data(request));
    EXPECT_EQ(text(result.body), std::string(30, 'x'));
}

TEST_F(CurlHttpSessionTest, WaitingForAFreeConnectionIsNotIdleTime) {
    auto configuration = withTimeouts(2.0);
    // With a single connection the second request has to queue behind the first for about 3 s,
    // longer than the 2 s idle limit.
    configuration.maxConnectionsPerHost = 1;
    CurlHttpSession session(configuration);
    // Each reply takes 3 s of steady bytes on the one connection, so the second request waits longer than the
    // idle time-out before it starts.
    std::vector<TaskHandle<HttpResult>> handles;
    for (int i = 0; i < 2; ++i) {
        HttpRequest request(server.url("/trickle?count=30"));
        request.headers.set("Accept-Encoding", "identity");
        // Both are spawned before either is awaited; running them in turn with syncWait would
        // leave nothing waiting for the connection.
        handles.push_back(spawn(ThreadPool::shared(), session.data(request)));
    }
    for (auto& handle : handles) {
        // If the time in the queue counted as idle, get() would throw the time-out for the second
        // request here.
        EXPECT_EQ(text(handle.get().body), std::string(30, 'x'));
    }
}

TEST_F(CurlHttpSessionTest, TransportFailuresMapToPlatformCodes) {
    test::RawServer raw;
    CurlHttpSession session;
    struct Case {
        std::string url;
        std::int64_t code;
    };
    // A connection that breaks after it was made is told apart from one that could not be made.
    // The ftp address is refused for its scheme.
    for (const auto& c :
         {Case{raw.url("/close"), URLError::networkConnectionLost},
          Case{raw.url("/partial"), URLError::networkConnectionLost},
          Case{"http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/", URLError::cannotConnectToHost},
          Case{"ftp://127.0.0.1/file", URLError::unsupportedURL}}) {
        auto error = errorOf(session.data(HttpRequest(c.url)));
        EXPECT_TRUE(URLError::is(error, c.code)) << c.url << ": " << error.domainAndCode();
    }
}

TEST_F(CurlHttpSessionTest, ErrorsNameTheFailingUrlWithoutItsQuery) {
    CurlHttpSession session;
    std::string url =
        "http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/put?X-Amz-Signature=secret";
    auto error = errorOf(session.data(HttpRequest(url)));
    EXPECT_EQ(error.userInfo().value(std::string(URLError::kFailingURLKey), ""), urlWithoutQuery(url));
    // Searches the whole dump and not just the URL entry, so the query may not leak through any
    // other field either. Signed URLs carry their access grant there.
    EXPECT_EQ(error.userInfo().dump().find("secret"), std::string::npos);
}

TEST_F(CurlHttpSessionTest, CancellingTheAwaitingTaskCancelsTheTransferPromptly) {
    CurlHttpSession session;
    auto handle = spawn(ThreadPool::shared(), session.data(HttpRequest(server.url("/hold"))));
    // Makes sure the request is at the server before it is cancelled; without this the
    // cancellation could win the race and no running transfer would be tested. ASSERT ends the
    // test here if it never arrives.
    ASSERT_TRUE(server.gate().waitForArrivals(1));
    EXPECT_EQ(session.taskCount(), 1u);

    // Taken before cancel(), so the measured time covers the call itself as well as the wait in
    // get().
    auto cancelledAt = std::chrono::steady_clock::now();
    handle.cancel();
    try {
        handle.get();
        ADD_FAILURE() << "the held request completed";
    } catch (const Error& error) {
        EXPECT_TRUE(URLError::is(error, URLError::cancelled)) << error.domainAndCode();
    }
    // The server holds its reply for 10 s; the cancellation must not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 5s);
    EXPECT_EQ(session.taskCount(), 0u);
}

TEST_F(CurlHttpSessionTest, TaskCancelledBeforeTheCallSendsNothing) {
    CurlHttpSession session;
    // Runs nothing until told to, which fixes the order: the cancellation is in place before the
    // task takes its first step.
    ManualExecutor executor;
    auto handle = spawn(executor, session.data(HttpRequest(server.url("/hello"))));
    handle.cancel();
    executor.runUntilIdle();
    // get() would wait for a task that nothing drives any more, so an unfinished one has to stop
    // the test here.
    ASSERT_TRUE(handle.isDone());
    // The inner handler checks the code and rethrows, so EXPECT_THROW still sees the error; a
    // normal return would fail the outer check.
    EXPECT_THROW(
        {
            try {
                handle.get();
            } catch (const Error& error) {
                EXPECT_TRUE(URLError::is(error, URLError::cancelled));
                throw;
            }
        },
        Error);
    EXPECT_EQ(server.hits("/hello"), 0);
}

TEST_F(CurlHttpSessionTest, CancelAllEndsEveryRequestInFlight) {
    CurlHttpSession session;
    std::vector<TaskHandle<HttpResult>> handles;
    for (int i = 0; i < 3; ++i) {
        handles.push_back(spawn(ThreadPool::shared(), session.data(HttpRequest(server.url("/hold")))));
    }
    // All three must be in flight before the call below, as its return value counts the tasks it
    // cancelled.
    ASSERT_TRUE(server.gate().waitForArrivals(3));
    EXPECT_EQ(session.cancelAllTasks(), 3u);
    for (auto& handle : handles) {
        try {
            handle.get();
            ADD_FAILURE() << "a held request completed";
        } catch (const Error& error) {
            EXPECT_TRUE(URLError::is(error, URLError::cancelled)) << error.domainAndCode();
        }
    }
    EXPECT_EQ(session.taskCount(), 0u);
    EXPECT_EQ(session.cancelAllTasks(), 0u);
    // The session stays usable.
    EXPECT_EQ(text(syncWait(session.data(HttpRequest(server.url("/hello")))).body), "hello");
}

TEST_F(CurlHttpSessionTest, DestroyingTheSessionCancelsWhatIsInFlight) {
    auto session = std::make_unique<CurlHttpSession>();
    auto handle = spawn(ThreadPool::shared(), session->data(HttpRequest(server.url("/hold"))));
    ASSERT_TRUE(server.gate().waitForArrivals(1));
    // The handle outlives the session, so destruction must finish the pending task; otherwise
    // get() below would wait for the held reply or never return.
    session.reset();
    EXPECT_THROW(handle.get(), Error);
}

TEST_F(CurlHttpSessionTest, ManyConcurrentRequestsShareTheConnectionLimit) {
    HttpSessionConfiguration configuration;
    configuration.maxConnectionsPerHost = 4;
    CurlHttpSession session(configuration);
    std::vector<TaskHandle<HttpResult>> handles;
    for (int i = 0; i < 40; ++i) {
        handles.push_back(spawn(ThreadPool::shared(),
                                session.data(HttpRequest(server.url("/concurrent?i=" + std::to_string(i))))));
    }
    for (int i = 0; i < 40; ++i) {
        // Each reply carries the index from its own URL, so a body delivered to the wrong task is
        // noticed, whatever order the transfers finish in.
        EXPECT_EQ(text(handles[i].get().body), std::to_string(i));
    }
    // An upper bound only: fewer than four may overlap when replies are quick.
    EXPECT_LE(server.maxConcurrent(), 4);
    EXPECT_EQ(session.taskCount(), 0u);
}

TEST_F(CurlHttpSessionTest, FlushMakesTheNextRequestUseANewConnection) {
    CurlHttpSession session;
    // Equal replies mean that the same connection was used, and different ones that a new
    // connection was opened.
    auto port = [&] {
        return text(syncWait(session.data(HttpRequest(server.url("/port")))).body);
    };
    auto first = port();
    EXPECT_EQ(port(), first); // kept alive and reused
    // Awaited to its end, so the next request cannot still pick up the old connection.
    syncWait(session.flush());
    EXPECT_NE(port(), first);
}

TEST_F(CurlHttpSessionTest, RedirectsFollowTheRequestsFlagAndKeepCredentialsOnTheirHost) {
    // A second server plays the other host and keeps its own hit count and last credential, apart
    // from the fixture's.
    LocalServer other;
    CurlHttpSession session;
    auto redirect = [&](const std::string& to) {
        return server.url("/redirect?to=" + to);
    };
    struct Case {
        const char* name;
        bool follow;
        bool authorised;
        std::string to;
        int expectedStatus;
    };
    const std::string sameHost = server.url("/echo");
    const std::string otherHost = "http://localhost:" + std::to_string(other.port()) + "/echo";
    // When a credential would have to cross to another host, the 302 itself is returned; the
    // redirect is not followed with the header removed. Without a credential the same target is
    // fetched.
    const Case cases[] = {
        {"not followed by default", false, false, sameHost, 302},
        {"followed on request", true, false, sameHost, 200},
        {"credential follows to the same host", true, true, sameHost, 200},
        {"credential never goes to another host", true, true, otherHost, 302},
        {"no credential: another host is fine", true, false, otherHost, 200},
    };
    for (const auto& c : cases) {
        HttpRequest request(redirect(c.to));
        request.followRedirects = c.follow;
        if (c.authorised) {
            request.headers.set("Authorization", "Bearer token");
        }
        auto result = syncWait(session.data(request));
        EXPECT_EQ(result.response.statusCode, c.expectedStatus) << c.name;
        // A followed redirect reports the URL it ended at, not the one that was asked for.
        if (c.expectedStatus == 200) {
            EXPECT_EQ(result.response.url, c.to) << c.name;
        }
    }
    // Depends on the order of the cases: the third is the last to reach /echo on this server, and
    // it carried the token. A later case without a credential that ends here would change the
    // recorded value.
    EXPECT_EQ(server.lastAuthorization("/echo"), "Bearer token");
    EXPECT_EQ(other.hits("/echo"), 1); // only the unauthorised request got there
    EXPECT_EQ(other.lastAuthorization("/echo"), "");
}

TEST_F(CurlHttpSessionTest, SeeOtherTurnsAPostIntoAGet) {
    CurlHttpSession session;
    // Status 303 tells the client to fetch the target with GET, whatever the first method was.
    HttpRequest request(server.url("/redirect?code=303&to=/echo"), "POST");
    request.body = toBytes("form");
    request.followRedirects = true;
    auto result = syncWait(session.data(request));
    EXPECT_EQ(result.response.headers.value("X-Method"), "GET");
    // The /echo path sends back the body it receives, so an empty reply shows that "form" was
    // dropped along with the POST method.
    EXPECT_TRUE(result.body.empty());
}

TEST(CurlHttpSessionTls, CertificatesAreAlwaysVerified) {
    TempDir folder("qv-tls");
    auto forLoopback = test::makeTestCertificate(folder.path(), "IP:127.0.0.1");
    test::TlsServer server(forLoopback);

    // An unknown authority is refused.
    CurlHttpSession defaults;
    auto error = errorOf(defaults.data(HttpRequest(server.url("/"))));
    EXPECT_TRUE(URLError::is(error, URLError::serverCertificateUntrusted)) << error.domainAndCode();

    // Trusting the test authority lets the request through...
    HttpSessionConfiguration trusting;
    // The test certificate serves as its own authority, so naming its file as the bundle is enough
    // to trust it.
    trusting.caBundlePath = forLoopback.certificatePem.string();
    CurlHttpSession session(trusting);
    EXPECT_EQ(text(syncWait(session.data(HttpRequest(server.url("/")))).body), "tls ok");

    // ...but only for the host names the certificate names.
    TempDir otherFolder("qv-tls");
    // This certificate is trusted by the session below but names a different host, so the name
    // mismatch alone can cause the refusal. It is reported with the same code as an unknown
    // authority.
    auto forOtherHost = test::makeTestCertificate(otherFolder.path(), "DNS:quorvia.test");
    test::TlsServer wrongHost(forOtherHost);
    trusting.caBundlePath = forOtherHost.certificatePem.string();
    CurlHttpSession trustingOther(trusting);
    auto mismatch = errorOf(trustingOther.data(HttpRequest(wrongHost.url("/"))));
    EXPECT_TRUE(URLError::is(mismatch, URLError::serverCertificateUntrusted)) << mismatch.domainAndCode();
}

TEST(CurlHttpSessionTls, ARedirectFromHttpsToHttpIsNeverFollowed) {
    TempDir folder("qv-tls");
    auto certificate = test::makeTestCertificate(folder.path(), "IP:127.0.0.1");
    LocalServer plain;
    // The TLS server answers with a redirect to the plain HTTP address given here.
    test::TlsServer server(certificate, plain.url("/echo"));
    HttpSessionConfiguration trusting;
    trusting.caBundlePath = certificate.certificatePem.string();
    CurlHttpSession session(trusting);
    // Run with and without a credential, because the step down from HTTPS is refused in both
    // cases, unlike a change of host.
    for (const bool authorised : {false, true}) {
        HttpRequest request(server.url("/"));
        request.followRedirects = true;
        if (authorised) {
            request.headers.set("Authorization", "Bearer token");
        }
        const auto result = syncWait(session.data(request));
        EXPECT_EQ(result.response.statusCode, 302) << authorised;
        EXPECT_EQ(result.response.url, server.url("/")) << authorised;
    }
    // The 302 alone would not prove that nothing was sent in the clear; the plain server's count
    // does.
    EXPECT_EQ(plain.hits("/echo"), 0);
}

} // namespace
} // namespace qv
