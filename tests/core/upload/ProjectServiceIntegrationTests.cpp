// The upload engine against real peers: the fake backend on loopback issuing policies and presigned URLs,
// s3rver (or a scriptable storage endpoint for replies s3rver never gives), curl, and a queue database file.

#include "UploadEngineTestSupport.h"

#include "core/upload/UploadPolicyManager.h"
#include "platform/base/DateText.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>

namespace qv::upload_test {
namespace {

using test::FakeBackend;
using test::Reply;
using test::ScriptedStorage;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Folder that the tests here pass to writeSegment() for their files. It lies under
// recordingsFolder(), so the path of a segment can also be put together by hand, as
// recordingsFolder() / kPackage / name, which the missing-file cases do.
constexpr const char* kPackage = "2024-05-01_101010.quorvia";

// Switches on the database file and the backend and leaves two choices to the fixture: who plays
// the storage, and the route. With usePolicy true the engine posts a form under a shared policy;
// with false it asks the backend for a presigned URL for each part.
WorldOptions world(Storage storage, bool usePolicy = true) {
    WorldOptions options;
    options.fileDatabase = true;
    options.backend = true;
    options.storage = storage;
    options.usePolicyBasedUpload = usePolicy;
    return options;
}

class EngineIntegrationTest : public UploadEngineTest {
protected:
    using UploadEngineTest::UploadEngineTest;

    // Filled by take(), or by the test itself where it queues by hand. The `beforeQueueing`
    // lambdas read it when they run, not when they are written, so they see the new id.
    std::string recordingId;

    /// A take "A" known to the backend, with `count` screen segments on disk and in the queue. The started
    /// engine sends the first part's request as soon as it is queued, so a change of the backend that it must
    /// see goes in `beforeQueueing` (run once the backend knows the recording): made after take() returns, it
    /// would race that request.
    std::vector<std::string> take(int count, const std::function<void()>& beforeQueueing = {}) {
        // The id has to be stored before the hook runs: a hook such as the one calling
        // markRecordingGone(recordingId) would otherwise act on an empty id.
        recordingId = backendRecording();
        if (beforeQueueing) {
            beforeQueueing();
        }
        queueRecording("A", recordingId);
        std::vector<std::string> paths;
        // Numbers start at 1 and show up in the name, the content and the queue row. Part 1 is
        // later expected at fragment start 0.0 and part 2 at 2.0, each lasting 2.0, so the start
        // is (number - 1) * 2.
        for (int i = 1; i <= count; ++i) {
            const auto file =
                writeSegment(kPackage, "screen-" + std::to_string(i) + ".m4s", "segment" + std::to_string(i));
            paths.push_back(queuePart(file, "A", i));
        }
        return paths;
    }

    /// Dispatches the parts and waits until every upload task has ended.
    void upload(std::vector<std::string> paths) {
        std::vector<UploadPart> parts;
        for (const auto& p : paths) {
            // Each path needs a row in the queue already, since the optional is dereferenced
            // unchecked. The pass works on the rows as they are at this moment.
            parts.push_back(*part(p));
        }
        run(engine->processPendingUploads(parts));
        // processPendingUploads() returns while transfers are still running, so the end is read
        // from the upload tracker. A failed ASSERT leaves just this helper, not the calling test,
        // which then goes on to its own checks.
        ASSERT_TRUE(pumpUntil([&] { return uploads.activeUploads() == 0; }));
        settle();
    }

    // A folder that was never created counts as empty. The exists() test must come first because
    // fs::is_empty() throws on a missing path.
    bool scratchIsEmpty() const {
        const auto dir = home / "cache" / "quorvia-uploads";
        return !fs::exists(dir) || fs::is_empty(dir);
    }
};

// ---- the whole road to s3rver -----------------------------------------------------------------------------

struct CountingDiagnostics final : NetworkUploadDiagnostics {
    // Atomic so that the totals stay exact whichever thread reports the start or end of an upload.
    std::atomic<int> began{0};
    std::atomic<int> ended{0};
    void beginNetworkUpload() override { ++began; }
    void endNetworkUpload() override { ++ended; }
};

class S3rverUploadTest : public EngineIntegrationTest {
protected:
    // The engine is not started here. The test fills the queue first, so that the engine's own
    // pass after start() has to find the parts.
    S3rverUploadTest() : EngineIntegrationTest(world(Storage::s3rver)) {}
    CountingDiagnostics diagnostics;
    ProjectServiceOptions engineOptions() override {
        // Extends the base options instead of building new ones, so the settings the other
        // fixtures rely on stay in force.
        auto options = EngineIntegrationTest::engineOptions();
        options.diagnostics = &diagnostics;
        return options;
    }
};

// Nothing is dispatched by hand: start() alone must carry two video parts and one activity file
// from the queue rows to stored objects with the right names, types and metadata.
TEST_F(S3rverUploadTest, QueuedPartsReachStorageWithTheirMetadata) {
    const auto paths = take(2);
    const auto csv = writeSegment(kPackage, "mouse_activity.csv", "x,y\n1,2\n");
    // The activity file is queued as "metadata" and with an empty last argument where the video
    // parts take the default. That is why its stored object is expected to have no fragment-start
    // or fragment-duration.
    queuePart(csv, "A", 0, "metadata", std::nullopt);
    // Compared for equality with the stored metadata, so it is taken before start() and relies on
    // the test clock not being advanced until the uploads are done.
    const std::string uploadedAt = formatDate(now(), DateTextForm::iso8601);

    run(engine->start());
    ASSERT_TRUE(pumpUntil([&] {
        return statusOf(paths[0]) == UploadPartStatus::uploaded &&
               statusOf(paths[1]) == UploadPartStatus::uploaded &&
               statusOf(csv) == UploadPartStatus::uploaded;
    })) << logs.dump();

    const std::string prefix = FakeBackend::keyPrefixFor(recordingId);
    // ElementsAre also checks the order, and the listing comes sorted by key: "mouse..." before
    // "screen-1" before "screen-2". An extra object under the prefix would fail the test too.
    EXPECT_THAT(s3->listObjects(s3->bucket(), prefix),
                ElementsAre(prefix + "mouse_activity.csv", prefix + "screen-1.m4s", prefix + "screen-2.m4s"));
    const auto second = s3->getObject(s3->bucket(), prefix + "screen-2.m4s");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->body, "segment2");
    EXPECT_EQ(second->contentType, "video/mp4");
    // Whole maps are compared, so a metadata header too many fails as well as a missing one. Part
    // 2 starts at 2.0 because part 1 covers the first two seconds.
    EXPECT_EQ(second->metadata, (std::map<std::string, std::string>{{"x-amz-meta-part-name", "screen-2.m4s"},
                                                                    {"x-amz-meta-fragment-start", "2.0"},
                                                                    {"x-amz-meta-fragment-duration", "2.0"},
                                                                    {"x-amz-meta-uploaded-at", uploadedAt}}));
    const auto activity = s3->getObject(s3->bucket(), prefix + "mouse_activity.csv");
    ASSERT_TRUE(activity.has_value());
    EXPECT_EQ(activity->contentType, "text/csv");
    EXPECT_EQ(activity->metadata,
              (std::map<std::string, std::string>{{"x-amz-meta-part-name", "mouse_activity.csv"},
                                                  {"x-amz-meta-uploaded-at", uploadedAt}}));

    EXPECT_EQ(backend->requestCount(FakeBackend::Route::UploadPolicy), 1u); // one policy shared by every part
    // Two video parts and one activity file make three begins. The equal number of ends shows that
    // each begin was paired; an unpaired one would leave the diagnostics believing that a transfer
    // is still running.
    EXPECT_EQ(diagnostics.began.load(), 3);
    EXPECT_EQ(diagnostics.ended.load(), 3);
    EXPECT_EQ(uploads.activeUploads(), 0);
    EXPECT_TRUE(scratchIsEmpty());
}

// ---- replies of a scriptable storage ----------------------------------------------------------------------

class ScriptedUploadTest : public EngineIntegrationTest {
protected:
    ScriptedUploadTest() : EngineIntegrationTest(world(Storage::scripted)) {}

    // Starts the engine on an empty queue and lets that first work finish, so that each test
    // begins with a live session and no upload under way.
    void SetUp() override {
        EngineIntegrationTest::SetUp();
        run(engine->start());
        settle();
    }

    // Address of the bucket itself. In a form upload the object key travels as a field, not in the
    // URL. The tests hand this address straight to uploadWithPolicy() and expect it again in the
    // "Request URL" line.
    std::string policyURL() const { return storage->endpoint() + "/quorvia-test"; }
};

// Pins the layout of the multipart form. S3 ignores form fields that follow the file, so a field
// placed after "file" would be lost; the file therefore has to be the last of our six entries.
TEST_F(ScriptedUploadTest, PolicyUploadSendsSortedFieldsThenOurFieldsThenTheFile) {
    const auto paths = take(1);
    upload(paths);
    ASSERT_EQ(statusOf(paths[0]), UploadPartStatus::uploaded) << logs.dump();

    const auto request = storage->lastRequest(ScriptedStorage::Route::PostObject);
    // The 36 characters fit an uppercase UUID: 32 hex digits and 4 hyphens.
    EXPECT_THAT(request.header("Content-Type"),
                ::testing::MatchesRegex("multipart/form-data; boundary=Boundary-[0-9A-F-]{36}"));
    EXPECT_FALSE(request.header("Content-Length").empty());
    const auto names = request.formNames();
    // Guards the iterator arithmetic below, which steps back six entries from the end: five fields
    // of ours and the file.
    ASSERT_GE(names.size(), 6u);
    const std::vector<std::string> ours(names.end() - 6, names.end());
    EXPECT_THAT(ours, ElementsAre("Content-Type", "x-amz-meta-part-name", "x-amz-meta-fragment-start",
                                  "x-amz-meta-fragment-duration", "x-amz-meta-uploaded-at", "file"));
    // What comes before our six entries was issued by the backend. The check for "key" matters
    // because an empty list would pass as sorted.
    const std::vector<std::string> policyFields(names.begin(), names.end() - 6);
    EXPECT_TRUE(std::is_sorted(policyFields.begin(), policyFields.end()));
    EXPECT_THAT(policyFields, ::testing::Contains("key"));
    EXPECT_EQ(request.formField("x-amz-meta-fragment-start")->content, "0.0");
    EXPECT_EQ(request.formField("file")->content, "segment1");
    EXPECT_EQ(*request.formField("file")->filename, "screen-1.m4s");
    EXPECT_EQ(run(engine->consecutiveTimeouts()), 0);
}

// An expiry reported by the storage must do two things: drop the cached policy, so that the next
// part fetches a new one, and put the failed part back to pending with a single failure counted.
TEST_F(ScriptedUploadTest, AnExpiredPolicyIsDroppedAndThePartRetriedSoon) {
    const auto paths = take(2);
    // The hard form of the reply: the HTTP status says success, and the code is padded with
    // blanks. The engine has to look into the body and trim the code before it can recognise
    // ExpiredToken, which it then reports as 403.
    storage->script(ScriptedStorage::Route::PostObject,
                    Reply::text(200, "<Error>\n  <Code> ExpiredToken </Code>\n</Error>", "application/xml"));
    upload({paths[0]});

    EXPECT_THAT(
        engineLines(),
        ::testing::IsSupersetOf(std::vector<std::string>{
            "[ProjectService] S3 returned 200 but response contains <Error> XML",
            "[ProjectService] S3 error code ExpiredToken indicates expired/invalid policy — flagging for "
            "policy refresh",
            "[ProjectService] Policy may have expired for " + recordingId + ", invalidating cache",
            "[ProjectService] Policy upload failed for " + paths[0] + ": UploadError(statusCode: 403)",
            "[ProjectService] uploadFragmentUsingSharedPolicy: policy expired, reset for prompt retry: " +
                paths[0]}));
    const auto failed = part(paths[0]);
    EXPECT_EQ(failed->partStatus(), UploadPartStatus::pending);
    EXPECT_EQ(failed->failedUploads, 1);
    // "Prompt" still means a wait: the first failure sets the backoff to 60 seconds from now.
    EXPECT_EQ(failed->backoffUntil, now().addingSeconds(60.0));

    // The second part has no backoff of its own and can go at once. The scripted error was used up
    // by the first part, so the storage accepts this one.
    upload({paths[1]});
    EXPECT_EQ(statusOf(paths[1]), UploadPartStatus::uploaded);
    EXPECT_EQ(backend->requestCount(FakeBackend::Route::UploadPolicy), 2u); // fetched again after the refusal
}

// Counterpart of the expiry test. AccessDenied is no refresh code, so the outcome becomes 500
// although the storage answered 403; keeping 403 for policy trouble is what lets the engine tell
// the two apart.
TEST_F(ScriptedUploadTest, AnyOtherStorageRefusalKeepsThePolicyAndBacksOff) {
    const auto paths = take(2);
    storage->script(ScriptedStorage::Route::PostObject, Reply::s3Error(403, "AccessDenied", "Access Denied"));
    upload({paths[0]});
    EXPECT_THAT(
        engineLines(),
        ::testing::IsSupersetOf(std::vector<std::string>{
            "[ProjectService] Policy upload failed for " + paths[0] + ": UploadError(statusCode: 500)",
            "[ProjectService] uploadFragmentUsingSharedPolicy: UploadError(statusCode: 500)"}));
    EXPECT_FALSE(logs.containsSubstring("Policy may have expired"));
    EXPECT_EQ(part(paths[0])->failedUploads, 1);
    EXPECT_EQ(run(engine->consecutiveTimeouts()), 0); // a storage failure is never a time-out

    upload({paths[1]});
    // Still one fetch after two uploads: the second part used the policy that the refusal of the
    // first left in the cache.
    EXPECT_EQ(backend->requestCount(FakeBackend::Route::UploadPolicy), 1u);
}

TEST_F(ScriptedUploadTest, ARecordingGoneFromTheBackendFailsAllItsParts) {
    // Marked gone inside the hook so that the first policy request already meets the 410. The
    // lambda runs after take() has stored recordingId.
    const auto paths = take(3, [&] { backend->markRecordingGone(recordingId); });
    // One part is dispatched, yet all three rows must end as failed: the 410 concerns the
    // recording, so asking again for the other parts would be pointless.
    upload({paths[0]});
    EXPECT_TRUE(logs.contains(
        LogLevel::error, "ProjectService",
        "[ProjectService] Recording A returned 410 - recording not found on server. Marking all "
        "parts as failed."));
    for (const auto& p : paths) {
        EXPECT_EQ(statusOf(p), UploadPartStatus::failed) << p;
    }
    EXPECT_EQ(run(engine->policyManager()->cachedPolicyCount()), 0u);
    EXPECT_EQ(storage->requestCount(ScriptedStorage::Route::PostObject), 0u);
}

// The gate stops the storage in the middle of the request, which gives the test a stable moment at
// which the upload is certainly running.
TEST_F(ScriptedUploadTest, APartIsNeverUploadedTwiceAtOnce) {
    const auto paths = take(1);
    auto gate = std::make_shared<test::HoldGate>();
    storage->setGate(ScriptedStorage::Route::PostObject, gate);
    run(engine->processPendingUploads({*part(paths[0])}));
    ASSERT_TRUE(pumpUntil([&] { return gate->held() == 1; }));
    EXPECT_TRUE(engine->isUploadInFlight(paths[0]));

    run(engine->processPendingUploads({*part(paths[0])})); // a later pass offers it again
    // The part is refused by its in-flight mark before a slot is taken; a second upload would make
    // this 2.
    EXPECT_EQ(uploads.activeUploads(), 1);
    gate->release();
    ASSERT_TRUE(pumpUntil([&] { return uploads.activeUploads() == 0; }));
    settle();
    EXPECT_EQ(statusOf(paths[0]), UploadPartStatus::uploaded);
    EXPECT_EQ(storage->requestCount(ScriptedStorage::Route::PostObject), 1u);
    // The mark has to go when the upload ends. Left behind, it would keep the part from being
    // offered again, for example after a failure.
    EXPECT_FALSE(engine->isUploadInFlight(paths[0]));
}

// Four time-outs, a success, four more. The clean-up starts at five in a row, so without the reset
// the first time-out of the second run would be the fifth and would set it off. With the reset the
// count ends at 4 and the message never appears.
TEST_F(ScriptedUploadTest, ASuccessfulUploadEndsARunOfTimeouts) {
    const auto paths = take(1);
    for (int i = 0; i < 4; ++i) {
        run(engine->recordUploadTimeout());
    }
    upload(paths);
    for (int i = 0; i < 4; ++i) {
        run(engine->recordUploadTimeout());
    }
    EXPECT_EQ(run(engine->consecutiveTimeouts()), 4);
    EXPECT_FALSE(logs.containsSubstring("consecutive timeouts detected"));
}

// One storage reply and what uploadWithPolicy() must make of it. `lines` need only be among the
// logged lines, so an empty list demands nothing.
struct ReplyCase {
    const char* name;
    Reply reply;
    std::optional<int> status; // none: success
    std::vector<std::string> lines;
};

TEST_F(ScriptedUploadTest, StorageRepliesBecomeOutcomes) {
    const auto file = writeSegment(kPackage, "screen-1.m4s", "bytes");
    // An <Error> body decides over the HTTP status: AccessDenied sent with 403 becomes 500, and
    // SignatureDoesNotMatch sent with 200 becomes 403, the mark for a policy refresh. Without such
    // a body the status counts: 204 succeeds and a plain 500 stays 500.
    const std::vector<ReplyCase> cases{
        {"noContent", Reply::empty(204), std::nullopt, {}},
        {"xmlErrorWinsOverTheStatus",
         Reply::s3Error(403, "AccessDenied"),
         500,
         {"[ProjectService] S3 returned 200 but response contains <Error> XML",
          "[ProjectService] File: screen-1.m4s"}},
        {"refreshCode",
         Reply::s3Error(200, "SignatureDoesNotMatch"),
         403,
         {"[ProjectService] S3 error code SignatureDoesNotMatch indicates expired/invalid policy "
          "— flagging for policy refresh"}},
        {"plainServerError",
         Reply::text(500, "oops"),
         500,
         {"[ProjectService] Policy upload HTTP error 500", "[ProjectService] S3 Error response: oops",
          "[ProjectService] Request URL: " + policyURL()}},
    };
    for (const auto& c : cases) {
        // The reply is scripted anew and the log emptied for each case, so that neither a reply
        // nor a line of the case before can satisfy this one.
        storage->script(ScriptedStorage::Route::PostObject, c.reply);
        logs.clear();
        // "${filename}" stays as it is in the field: S3 itself replaces it with the name of the
        // uploaded file.
        const auto outcome = run(engine->uploadWithPolicy(file, policyURL(), {{"key", "k/${filename}"}}, {}));
        if (c.status) {
            // ASSERT rather than EXPECT, because the checks below dereference outcome.failure,
            // which a success would not have.
            ASSERT_FALSE(outcome.succeeded()) << c.name;
            EXPECT_EQ(outcome.failure->statusCode(), c.status) << c.name;
            EXPECT_EQ(outcome.failure->filepath(), file) << c.name;
        } else {
            EXPECT_TRUE(outcome.succeeded()) << c.name;
        }
        EXPECT_THAT(engineLines(), ::testing::IsSupersetOf(c.lines)) << c.name;
        // Checked after successes and failures alike: the temporary request body must not outlive
        // the call.
        EXPECT_TRUE(scratchIsEmpty()) << c.name;
    }
}

// Four failures for which no usable HTTP status exists: a dropped connection, an unusable URL, a
// missing file and an engine without a session. An empty status keeps them apart from refusals by
// the storage.
TEST_F(ScriptedUploadTest, RequestsThatCannotBeMadeOrCompleteFailWithoutStatus) {
    const auto file = writeSegment(kPackage, "screen-1.m4s", "bytes");

    storage->script(ScriptedStorage::Route::PostObject, Reply::drop());
    auto outcome = run(engine->uploadWithPolicy(file, policyURL(), {}, {}));
    ASSERT_FALSE(outcome.succeeded());
    EXPECT_FALSE(outcome.failure->statusCode().has_value());
    EXPECT_TRUE(logs.contains("[ProjectService] Policy upload error for screen-1.m4s"));
    EXPECT_TRUE(logs.contains("[ProjectService] Error type: qv::Error"));
    // Checks no more than that the code is negative; the exact number depends on how the dropped
    // connection is reported.
    EXPECT_TRUE(logs.containsSubstring("[ProjectService] URLError code: -"));
    EXPECT_TRUE(scratchIsEmpty());

    logs.clear();
    outcome = run(engine->uploadWithPolicy(file, "not a url", {}, {}));
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_TRUE(logs.contains("[ProjectService] Error description: Invalid S3 URL"));
    EXPECT_TRUE(scratchIsEmpty());

    logs.clear();
    // The name has a blank so that the two spellings differ. The queue form is a percent-encoded
    // file URL; the outcome must carry the decoded path, while the log line repeats the stored
    // text.
    const auto missing = (recordingsFolder() / kPackage / "screen 9.m4s").string();
    const auto stored = "file://" + (recordingsFolder() / kPackage / "screen%209.m4s").string();
    outcome = run(engine->uploadWithPolicy(stored, policyURL(), {}, {}));
    EXPECT_EQ(outcome.failure->filepath(), missing);
    EXPECT_THAT(engineLines(), ElementsAre("[ProjectService] Policy upload: File unavailable " + stored));

    // start() is what creates the upload session, so an engine that was merely created has none.
    auto unstarted = ProjectService::create(api, queue, network, m3u8, engineOptions());
    logs.clear();
    outcome = run(unstarted->uploadWithPolicy(file, policyURL(), {}, {}));
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_TRUE(logs.contains("[ProjectService] Error description: URL session not available"));
    EXPECT_TRUE(scratchIsEmpty());
    // The one request is the dropped one. The other three attempts must fail before anything
    // reaches the storage.
    EXPECT_EQ(storage->requestCount(ScriptedStorage::Route::PostObject), 1u);
}

// On this route .m4s goes out as application/octet-stream, whereas the form upload declares it as
// video/mp4; a .mp4 file is video/mp4 here too.
TEST_F(ScriptedUploadTest, PresignedPutCarriesItsHeadersAndJudgesTheStatus) {
    const auto segment = writeSegment(kPackage, "screen-1.m4s", "12345");
    const auto video = writeSegment(kPackage, "camera-1.mp4", "123");
    const std::string url = storage->endpoint() + "/quorvia-test/k/screen-1.m4s?X-Amz-Signature=abc";

    auto outcome = run(engine->uploadToPresignedURL(segment, url));
    EXPECT_TRUE(outcome.succeeded());
    auto request = storage->lastRequest(ScriptedStorage::Route::PutObject);
    EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.header("Content-Length"), "5");
    EXPECT_EQ(request.body, "12345");
    run(engine->uploadToPresignedURL(video, storage->endpoint() + "/quorvia-test/k/camera-1.mp4"));
    EXPECT_EQ(storage->lastRequest(ScriptedStorage::Route::PutObject).header("Content-Type"), "video/mp4");

    // A PUT is judged by its status alone: AccessDenied with 403 stays 403, while the form route
    // turns the same reply into 500.
    storage->script(ScriptedStorage::Route::PutObject, Reply::s3Error(403, "AccessDenied"));
    logs.clear();
    outcome = run(engine->uploadToPresignedURL(segment, url));
    EXPECT_EQ(outcome.failure->statusCode(), 403);
    EXPECT_THAT(engineLines(), ElementsAre("[ProjectService] HTTP Error 403 for " + segment));

    logs.clear();
    // The file is looked for before sending, so there is no status to report and the log names the
    // file instead.
    outcome = run(engine->uploadToPresignedURL(recordingsFolder() / kPackage / "gone.m4s", url));
    EXPECT_FALSE(outcome.failure->statusCode().has_value());
    EXPECT_THAT(engineLines(),
                ElementsAre(HasSubstr("[ProjectService] File is being accessed by another process or "
                                      "has been removed. file://")));
}

// ---- the policy cache -------------------------------------------------------------------------------------

class PolicyCacheTest : public EngineIntegrationTest {
protected:
    // The engine is never started in this fixture, so the policy requests that fetches() counts
    // come from the manager below.
    PolicyCacheTest() : EngineIntegrationTest(world(Storage::scripted)) {}

    // A manager apart from the engine's own, but on the fixture's clock and executor. It can be
    // built here because base class members exist before the members of a derived class are
    // initialised.
    std::shared_ptr<UploadPolicyManager> manager = std::make_shared<UploadPolicyManager>(clock, executor);

    // A complete policy reply in which just the expiry text varies, so that a difference in
    // caching can come from nothing else.
    Reply policyExpiring(const std::string& expiresAt) {
        return Reply::json(
            200, {{"policy", {{"url", storage->endpoint() + "/quorvia-test"}, {"fields", {{"key", "k"}}}}},
                  {"prefix", "recordings/x/"},
                  {"uuid", "A"},
                  {"expires_at", expiresAt}});
    }
    std::size_t fetches() const { return backend->requestCount(FakeBackend::Route::UploadPolicy); }
};

// Holding the reply at the gate keeps the first fetch open while the second caller arrives. Both
// must receive the same policy from one request, and a third call after the end is served from the
// cache.
TEST_F(PolicyCacheTest, ConcurrentCallersShareOneFetch) {
    recordingId = backendRecording();
    auto gate = std::make_shared<test::HoldGate>();
    backend->setGate(FakeBackend::Route::UploadPolicy, gate);
    auto first = spawn(executor, manager->getPolicy(recordingId, "A", api));
    auto second = spawn(executor, manager->getPolicy(recordingId, "A", api));
    ASSERT_TRUE(pumpUntil([&] { return gate->held() == 1; }));
    gate->release();
    ASSERT_TRUE(pumpUntil([&] { return first.isDone() && second.isDone(); }));
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(fetches(), 1u);
    run(manager->getPolicy(recordingId, "A", api));
    EXPECT_EQ(fetches(), 1u);
}

// Each case asks twice: a cached policy costs one fetch, an unusable one two. Thirty seconds of
// remaining life are enough and five are not, so a policy is dropped somewhat before it really
// expires. An unreadable date still delivers the policy but is not cached.
TEST_F(PolicyCacheTest, ExpiryDecidesWhetherTheCacheIsUsed) {
    recordingId = backendRecording();
    struct Case {
        const char* name;
        std::string expiresAt;
        bool cached;
    };
    const std::vector<Case> cases{
        {"fractionalHourAhead", formatDate(now().addingSeconds(3600), DateTextForm::iso8601Fractional), true},
        {"wholeSecondsHourAhead", formatDate(now().addingSeconds(3600), DateTextForm::iso8601), true},
        {"thirtySecondsAhead", formatDate(now().addingSeconds(30), DateTextForm::iso8601Fractional), true},
        {"fiveSecondsAhead", formatDate(now().addingSeconds(5), DateTextForm::iso8601Fractional), false},
        {"unreadable", "tomorrow", false},
    };
    for (const auto& c : cases) {
        // Both have to be emptied: a policy left from the previous case would hide a fetch, and
        // old requests would be counted again.
        run(manager->clearAll());
        backend->clearLog();
        // scriptAlways() because the uncached cases fetch twice, and both answers must carry the
        // same expiry.
        backend->scriptAlways(FakeBackend::Route::UploadPolicy, policyExpiring(c.expiresAt));
        run(manager->getPolicy(recordingId, "A", api));
        run(manager->getPolicy(recordingId, "A", api));
        EXPECT_EQ(fetches(), c.cached ? 1u : 2u) << c.name;
    }
}

TEST_F(PolicyCacheTest, InvalidationCancelsTheFetchAndAFailureIsNotCached) {
    recordingId = backendRecording();
    auto gate = std::make_shared<test::HoldGate>();
    backend->setGate(FakeBackend::Route::UploadPolicy, gate);
    auto waiting = spawn(executor, manager->getPolicy(recordingId, "A", api));
    ASSERT_TRUE(pumpUntil([&] { return gate->held() == 1; }));
    // The waiting caller must not hang on a cancelled fetch: it ends with an Error, and the
    // manager forgets the fetch, so the next caller starts a new one.
    run(manager->invalidatePolicy(recordingId));
    ASSERT_TRUE(pumpUntil([&] { return waiting.isDone(); }));
    EXPECT_THROW(waiting.get(), Error);
    EXPECT_EQ(run(manager->fetchesInFlight()), 0u);
    // The gate is taken away before it is released, so that the requests further down run freely
    // and the one still held can end.
    backend->setGate(FakeBackend::Route::UploadPolicy, nullptr);
    gate->release();

    // One failing answer. The Error goes to the caller and leaves no entry, so the next call
    // reaches the backend again; the count of 1 below is that later success.
    backend->script(FakeBackend::Route::UploadPolicy, Reply::json(500, {{"message", "down"}}));
    EXPECT_THROW(run(manager->getPolicy(recordingId, "A", api)), Error);
    run(manager->getPolicy(recordingId, "A", api)); // fetched again at once
    EXPECT_EQ(run(manager->cachedPolicyCount()), 1u);
}

// ---- a policy request that times out ----------------------------------------------------------------------

class PolicyTimeoutTest : public EngineIntegrationTest {
protected:
    // Static because it is called to build the argument for the base class, before this object
    // exists. One second keeps the test short and lies well below the three-second delay of the
    // scripted reply.
    static WorldOptions options() {
        auto o = world(Storage::scripted);
        o.apiTimeout = 1.0;
        return o;
    }
    PolicyTimeoutTest() : EngineIntegrationTest(options()) {}
};

TEST_F(PolicyTimeoutTest, ATimedOutPolicyRequestCountsAsATimeoutAndBacksOff) {
    run(engine->start());
    // The engine is already running and asks for a policy as soon as the part is queued, so the
    // slow reply has to be in place before that.
    const auto paths = take(1, [&] {
        backend->script(FakeBackend::Route::UploadPolicy,
                        Reply::json(200, nlohmann::json::object()).after(std::chrono::milliseconds(3000)));
    });
    upload(paths);
    // The policy request timed out, not the transfer; it still counts in the run of time-outs that
    // can lead to a session clean-up. The part takes an ordinary failure and stays pending.
    EXPECT_EQ(run(engine->consecutiveTimeouts()), 1);
    EXPECT_TRUE(logs.containsSubstring("[ProjectService] uploadFragmentUsingSharedPolicy: ")) << logs.dump();
    EXPECT_EQ(part(paths[0])->failedUploads, 1);
    EXPECT_EQ(statusOf(paths[0]), UploadPartStatus::pending);
}

// ---- the presigned-PUT route ------------------------------------------------------------------------------

class PresignedS3rverTest : public EngineIntegrationTest {
protected:
    PresignedS3rverTest() : EngineIntegrationTest(world(Storage::s3rver, false)) {}
};

// The same outcome as over the policy route, but here the backend is asked for an address once per
// part and the policy route stays untouched.
TEST_F(PresignedS3rverTest, PartsGoUpByPresignedPut) {
    run(engine->start());
    const auto paths = take(2);
    const auto csv = writeSegment(kPackage, "keyboard_activity.csv", "k");
    queuePart(csv, "A", 0, "metadata", std::nullopt);
    upload({paths[0], paths[1], csv});

    for (const auto& p : {paths[0], paths[1], csv}) {
        EXPECT_EQ(statusOf(p), UploadPartStatus::uploaded) << p << logs.dump();
    }
    const std::string prefix = FakeBackend::keyPrefixFor(recordingId);
    EXPECT_THAT(
        s3->listObjects(s3->bucket(), prefix),
        ElementsAre(prefix + "keyboard_activity.csv", prefix + "screen-1.m4s", prefix + "screen-2.m4s"));
    const auto requests = backend->requests(FakeBackend::Route::Part);
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        const auto body = r.json();
        // The fragment times must reach the backend in its request. The activity file has none,
        // and then "meta" is left out altogether rather than sent empty.
        if (body["part"] == "screen-2.m4s") {
            EXPECT_EQ(body["meta"],
                      (nlohmann::json{{"fragment-start", "2.0"}, {"fragment-duration", "2.0"}}));
        }
        if (body["part"] == "keyboard_activity.csv") {
            EXPECT_FALSE(body.contains("meta"));
        }
    }
    EXPECT_EQ(backend->requestCount(FakeBackend::Route::UploadPolicy), 0u);
    const auto lines = engineLines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                // rfind() with position 0 can match at the beginning alone, which
                                // makes this a starts-with test. The speed that follows differs
                                // from run to run and is not compared.
                                return line.rfind("[ProjectService] Upload successful - speed was ", 0) == 0;
                            }),
              3);
}

class PresignedScriptedTest : public EngineIntegrationTest {
protected:
    PresignedScriptedTest() : EngineIntegrationTest(world(Storage::scripted, false)) {}
    void SetUp() override {
        EngineIntegrationTest::SetUp();
        run(engine->start());
        settle();
    }
};

// 3,145,728 bytes are 3 * 1,048,576, and the clock moves by 2 seconds during the transfer, so the
// line must say 3 / 2 = 1.5. The figure thus comes from the injected clock, not from the real
// duration.
TEST_F(PresignedScriptedTest, SpeedLineUsesTheElapsedTime) {
    recordingId = backendRecording();
    queueRecording("A", recordingId);
    const auto file = queuePart(writeSegment(kPackage, "screen-1.m4s", std::string(3'145'728, 'v')), "A", 1);
    auto gate = std::make_shared<test::HoldGate>();
    storage->setGate(ScriptedStorage::Route::PutObject, gate);
    run(engine->processPendingUploads({*part(file)}));
    // The request must have reached the storage before the clock moves. Advanced earlier, the
    // clock could be read as the start time and the two seconds would be missing from the result.
    ASSERT_TRUE(pumpUntil([&] { return gate->held() == 1; }));
    clock.advance(secondsToDuration(2.0));
    gate->release();
    ASSERT_TRUE(pumpUntil([&] { return uploads.activeUploads() == 0; }));
    settle();
    EXPECT_TRUE(logs.contains("[ProjectService] Upload successful - speed was 1.5 Mbps for " + file))
        << logs.dump();
    EXPECT_EQ(statusOf(file), UploadPartStatus::uploaded);
}

TEST_F(PresignedScriptedTest, UnusablePutUrlAndRefusedPutAreRecordedAsFailures) {
    // Scripted in the hook because the running engine asks for the first part's address as soon as
    // it is queued. The reply serves one request; the second part gets a usable address.
    const auto paths = take(2, [&] {
        backend->script(FakeBackend::Route::Part, Reply::json(200, {{"put_url", "::not a url::"}}));
    });
    upload({paths[0]});
    EXPECT_TRUE(logs.contains("[ProjectService] try upload fragment: PUT URL missing"));
    EXPECT_EQ(part(paths[0])->failedUploads, 1);
    EXPECT_EQ(storage->requestCount(ScriptedStorage::Route::PutObject), 0u);

    // ExpiredToken would ask for a new policy on the form route. Here there is none to refresh, so
    // the part gets the usual failure with 60 seconds of backoff and the policy route is never
    // called.
    storage->script(ScriptedStorage::Route::PutObject, Reply::s3Error(403, "ExpiredToken"));
    upload({paths[1]});
    EXPECT_THAT(engineLines(),
                ::testing::IsSupersetOf(std::vector<std::string>{
                    "[ProjectService] Upload failed for " + paths[1] + ": UploadError(statusCode: 403)",
                    "[ProjectService] try upload fragment: UploadError(statusCode: "
                    "403)"}));
    EXPECT_EQ(part(paths[1])->failedUploads, 1);
    EXPECT_EQ(part(paths[1])->backoffUntil, now().addingSeconds(60.0));
    EXPECT_EQ(backend->requestCount(FakeBackend::Route::UploadPolicy), 0u);
}

} // namespace
} // namespace qv::upload_test
