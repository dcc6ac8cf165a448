// The project description checked and completed from the package's "project.json" before creation.

#include "UploadEngineTestSupport.h"

#include "platform/base/Json.h"

namespace qv {
namespace {

using upload_test::LifecycleTest;
using upload_test::PartRow;
using upload_test::screenTake;

TEST(ProjectJsonMerge, StoredValuesWinAndTheFileFillsWhatIsMissingWhole) {
    ProjectJson stored;
    stored.appVersion = "2.0";
    stored.uuid = "U";
    stored.workspaceId = std::nullopt; // cleared by the workspace check: the file's value comes back
    stored.display = DisplaySpec{"Stored", DeviceSize{1280, 720}, false, 1};
    // The uuid, app_version and display here all conflict with stored values and must lose, while
    // client and screen_timestamp exist only here and must be taken. The unknown key must not make
    // the merge fail.
    const std::string disk = R"({"app_version":"1.0","client":"mac","uuid":"OTHER","workspace_id":"ws-1",
        "screen_timestamp":700000001.5,"display":{"name":"Disk","size":{"width":1920,"height":1080}},
        "unknown_key":[1,2]})";
    const auto merged = ProjectService::mergeProjectJson(stored, disk);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(merged->appVersion, "2.0");
    EXPECT_EQ(merged->uuid, "U");
    EXPECT_EQ(merged->client, "mac");
    EXPECT_EQ(merged->workspaceId, "ws-1");
    EXPECT_EQ(merged->screenTimestamp, Date(700000001.5));
    // Nested objects are taken whole, never member by member.
    EXPECT_EQ(merged->display, (DisplaySpec{"Stored", DeviceSize{1280, 720}, false, 1}));
}

TEST(ProjectJsonMerge, AFileThatIsNotAJsonObjectGivesNothing) {
    LogCapture logs;
    ProjectJson stored;
    stored.uuid = "U";
    // The array and the quoted text are well-formed JSON but not objects, so they are refused
    // without a log line. Only the middle text reaches the parse error.
    for (const char* disk : {"[1, 2]", "not json", "\"text\""}) {
        SCOPED_TRACE(disk);
        EXPECT_FALSE(ProjectService::mergeProjectJson(stored, disk).has_value());
    }
    // Parse errors go to the system log under the program's fixed subsystem.
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u); // the one text that is not JSON at all
    const auto line = lines.front();
    EXPECT_EQ(line.subsystem, "build.tarsel.quorvia");
    EXPECT_EQ(line.category, "ProjectService");
    EXPECT_TRUE(line.text.starts_with("[ProjectService] mergeProjectJson error: "));
}

TEST(ProjectJsonMerge, AValueOfTheWrongTypeOnDiskGivesNothing) {
    LogCapture logs;
    ProjectJson stored;
    stored.uuid = "U";
    // The stored description has no client, so the number from the file is taken and then fails to
    // decode as text. The whole merge is dropped, not just that field.
    EXPECT_FALSE(ProjectService::mergeProjectJson(stored, R"({"client": 5})").has_value());
    EXPECT_TRUE(logs.containsSubstring("[ProjectService] mergeProjectJson error: "));
}

TEST(ProjectJsonMerge, AFileNestedTooDeepGivesNothing) {
    LogCapture logs;
    ProjectJson stored;
    stored.uuid = "U";
    // The brackets balance, so the text is well-formed and only its depth can be the reason for
    // refusal. The limit in the message is 512 levels, and it applies under a key the description
    // does not know as well.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // A value the stored description lacks is taken whole; a wrong type is described in the error text.
    for (const std::string key : {"unknown_key", "client"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(ProjectService::mergeProjectJson(stored, "{\"" + key + "\": " + deep + "}").has_value());
    }
    EXPECT_EQ(
        logs.count("[ProjectService] mergeProjectJson error: dataCorrupted(): nested deeper than 512 levels"),
        2u)
        << logs.dump();
}

class ProjectJsonRepairTests : public LifecycleTest {
protected:
    std::optional<ProjectJson> repair(const ProjectJson& description) {
        return run(engine->validateOrRepairProjectJson(description));
    }
    // Repair finds the file through the packageName inside the description, so the name passed
    // here has to match that one.
    void writeProjectFile(const std::string& packageName, const ProjectJson& description) {
        writeFile(package(packageName) / "project.json", encodeProjectJson(description));
    }
};

TEST_F(ProjectJsonRepairTests, AValidDescriptionIsUsedWithoutTouchingDiskOrQueue) {
    // No package folder or upload row is made for this name, so the result can only come from the
    // description itself.
    const auto take = screenTake("U", "missing.quorvia");
    EXPECT_EQ(repair(take), take);

    // Camera-only, no screen parts queued: also kept.
    auto camera = take;
    // A missing screen timestamp is accepted here because no screen part is queued for the take.
    // The early fire test below uses the same shape with a queued part, and there it is invalid.
    camera.screenTimestamp.reset();
    camera.cameraTimestamp = Date(700000002.0);
    EXPECT_EQ(repair(camera), camera);
    EXPECT_FALSE(upload("U").has_value());
    EXPECT_FALSE(logs.containsSubstring("attempting merge"));
}

TEST_F(ProjectJsonRepairTests, AnIncompleteDescriptionIsCompletedFromDiskAndStoredKeepingTheIds) {
    auto onDisk = screenTake("U", "take.quorvia");
    onDisk.workspaceId = "ws-1";
    writeProjectFile("take.quorvia", onDisk);
    // The row starts with an empty description and both backend ids, so the checks further down
    // can tell that the description was replaced and the ids were not.
    insertUpload("U", "{}", "rec-1", "share-1");

    auto stored = onDisk;
    stored.client.reset(); // invalid
    stored.workspaceId.reset();
    // Differs from the value on disk, to show that a stored value survives the merge even when
    // another field had to be repaired.
    stored.appVersion = "9.9";
    const auto repaired = repair(stored);
    ASSERT_TRUE(repaired.has_value());
    EXPECT_EQ(repaired->client, "mac");
    EXPECT_EQ(repaired->appVersion, "9.9");
    EXPECT_EQ(repaired->workspaceId, "ws-1");

    const auto row = upload("U");
    ASSERT_TRUE(row.has_value());
    // Compared after decoding, so the order of keys in the stored text does not matter.
    EXPECT_EQ(qv::decodeProjectJson(row->projectJson), *repaired);
    EXPECT_EQ(row->recordingId, "rec-1"); // rewriting the description keeps the backend ids
    EXPECT_EQ(row->shareId, "share-1");
    EXPECT_TRUE(logs.contains("[ProjectService] JSON invalid, attempting merge with disk for U"));
    EXPECT_TRUE(logs.contains("[ProjectService] Merged JSON valid, updating DB"));
}

TEST_F(ProjectJsonRepairTests, TheEarlyFireShapeNeedsAScreenTimestampOnDisk) {
    auto early = screenTake("U", "take.quorvia");
    early.screenTimestamp.reset();
    early.cameraTimestamp = Date(700000002.0);
    // The queued screen part is what makes the missing screen timestamp an error: it shows that
    // the take has a screen track.
    insertPart(PartRow{.filepath = "/x/screen-1.m4s", .uuid = "U"});

    writeProjectFile("take.quorvia", early); // the file knows no more
    EXPECT_FALSE(repair(early).has_value());
    EXPECT_TRUE(logs.contains("[ProjectService] Merged JSON still invalid"));

    // Same stored description, but the file now holds the screen timestamp. The merge fills it in,
    // and the description becomes valid.
    writeProjectFile("take.quorvia", screenTake("U", "take.quorvia"));
    const auto repaired = repair(early);
    ASSERT_TRUE(repaired.has_value());
    EXPECT_EQ(repaired->screenTimestamp, Date(700000001.5));
}

TEST_F(ProjectJsonRepairTests, UnrepairableDescriptionsGiveNothing) {
    struct Case {
        const char* what;
        std::function<ProjectJson()> description;
        const char* message;
    };
    // Both cases drop the client so that the description is invalid and repair is attempted at
    // all. The first then stops because nothing names the package, the second because the named
    // package has no project file.
    const Case cases[] = {
        {"no package name",
         [] {
             auto d = screenTake("U", "x");
             d.packageName.reset();
             d.client.reset();
             return d;
         },
         "[ProjectService] Cannot repair JSON - missing packageName or uuid"},
        {"no project file",
         [] {
             auto d = screenTake("U", "gone.quorvia");
             d.client.reset();
             return d;
         },
         "[ProjectService] Cannot repair JSON - disk file not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so a message logged by the previous one cannot satisfy the check.
        logs.clear();
        EXPECT_FALSE(repair(c.description()).has_value());
        EXPECT_TRUE(logs.contains(c.message)) << logs.dump();
    }
}

TEST_F(ProjectJsonRepairTests, ReadingTheProjectFileNeverCreatesTheFolder) {
    // A failed load gives an empty result and a log line instead of an exception, and looking for
    // the file must leave the missing folder missing.
    EXPECT_FALSE(run(engine->loadProjectState("deleted.quorvia")).has_value());
    EXPECT_FALSE(std::filesystem::exists(recordingsFolder() / "deleted.quorvia"));
    EXPECT_TRUE(logs.containsSubstring("Load Project State error: "));

    // A stored name that is not one folder name is refused, not followed.
    writeFile(home / "Videos" / "project.json", "{\"uuid\":\"outside\"}");
    // The load above logged an error with the same beginning, so the log is emptied before the
    // refused name is tried.
    logs.clear();
    EXPECT_FALSE(run(engine->loadProjectState("..")).has_value());
    EXPECT_TRUE(logs.contains("Load Project State error: Invalid recording package name"));

    writeFile(package("kept.quorvia") / "project.json", "{\"uuid\":\"U\"}");
    // The text comes back exactly as it is in the file, neither decoded nor checked: a lone uuid
    // would not pass as a complete description.
    EXPECT_EQ(run(engine->loadProjectState("kept.quorvia")), "{\"uuid\":\"U\"}");
}

} // namespace
} // namespace qv
