// A display take through the controller on the real stack: the FFmpeg recorders write the package folder,
// every segment goes into a real queue file, the real upload engine creates the recording on the fake backend
// and uploads the parts to the local S3 server. Synthetic screen frames at 30 fps stand in for the capture
// stream; a small router hands them to the recorder the controller published, as the sample sink does.

#include "RecordingControllerStackTest.h"

namespace qv {
namespace {

using namespace stack_test;
using test::FakeBackend;
namespace fs = std::filesystem;

TEST_F(RecordingControllerStackTest, ADisplayTakeOpensTheBackendsShareLinkAndEveryPartAndMarkerIsUploaded) {
    auto start =
        spawn(executor, controller->startRecording(CaptureSpec(CaptureTarget::display(nullptr), {})));
    ASSERT_TRUE(pumpUntil([&] { return start.isDone(); }));
    start.get();
    ASSERT_TRUE(controller->isRecordingNow());
    const std::string uuid = *project->uuid();
    const fs::path folder = recordingsFolder() / *project->packageName();

    capture(5);
    ASSERT_TRUE(driveUntil([&] { return project->shareId().has_value(); })) << logs.dump();

    state->state = SessionState::recording(5);
    auto stop = spawn(executor, controller->stopRecording());
    ASSERT_TRUE(stepUntil([&] { return stop.isDone(); })) << logs.dump();
    EXPECT_TRUE(stop.get());

    const auto recordings = backend->recordings();
    ASSERT_EQ(recordings.size(), 1u) << "one backend recording per take";
    const auto& recording = recordings[0];
    ASSERT_EQ(feedback->opened.size(), 1u);
    EXPECT_EQ(feedback->opened[0],
              "https://quorvia.test/new-upload/" + recording.shareId + "?status=up&duration_ms=5000");
    EXPECT_EQ(feedback->clipboard,
              std::vector<std::string>{"https://quorvia.test/share/" + recording.shareId});
    EXPECT_TRUE(power.held().empty());
    EXPECT_FALSE(screen->running);

    ASSERT_TRUE(driveUntil([&] {
        return s3->getObject(s3->bucket(), FakeBackend::keyPrefixFor(recording.id) + "final-screen.json")
            .has_value();
    })) << logs.dump();
    const auto parts = partsOf(uuid, "screen");
    ASSERT_GE(parts.size(), 2u); // the first segment holds about 4 s, then 2 s each
    for (const auto& part : parts) {
        EXPECT_EQ(part.status, static_cast<std::int64_t>(UploadPartStatus::uploaded)) << part.filepath;
        EXPECT_TRUE(s3->getObject(s3->bucket(), FakeBackend::keyPrefixFor(recording.id) +
                                                    fs::path(part.filepath).filename().string())
                        .has_value())
            << part.filepath;
        EXPECT_EQ(fs::path(part.filepath).parent_path(), folder);
    }
    EXPECT_EQ(
        s3->getObject(s3->bucket(), FakeBackend::keyPrefixFor(recording.id) + "final-screen.json")->body,
        "{ \"expectedParts\": " + std::to_string(parts.size()) + " }");
}

} // namespace
} // namespace qv
