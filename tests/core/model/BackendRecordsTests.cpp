/*
 * Pins the JSON form of the records exchanged with the backend: which keys are required, which may
 * be absent or null, and how they are spelled. Text is parsed and converted by decode, and encode
 * goes the other way, so most tests compare literal JSON with values in one or both directions.
 * Workspace and RecordArea compare by identity only, so their other fields have to be checked one
 * by one.
 */
#include "core/model/BackendRecords.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace qv {
namespace {

template <class T> T decode(std::string_view text) {
    return json::as<T>(json::parse(text));
}
// Output is compared as exact text. Object keys come out in alphabetical order, so expected
// strings must list them that way.
template <class T> std::string encode(const T& value) {
    return json::dump(Json(value));
}

TEST(BackendRecordsTests, ProjectWritesOnlyPresentOuterKeys) {
    Project bare{ProjectJson{}, std::nullopt, std::nullopt};
    bare.project.uuid = "U";
    EXPECT_EQ(encode(bare), R"({"project":{"uuid":"U"}})");
    EXPECT_EQ(decode<Project>(R"({"project":{"uuid":"U"}})"), bare);

    // The outer and inner objects hold similar fields with different values, so a mix-up would
    // show. The spelling differs as well: the outer key is layout_id, the inner one layout_ID.
    Project full = bare;
    full.project.layoutID = "inner-layout";
    full.project.workspaceId = "inner-ws";
    full.layoutID = "L";
    full.workspaceID = "W";
    const std::string text = encode(full);
    EXPECT_EQ(text, R"({"layout_id":"L","project":{"layout_ID":"inner-layout","uuid":"U",)"
                    R"("workspace_id":"inner-ws"},"workspace_id":"W"})");
    EXPECT_EQ(decode<Project>(text), full);
    // The outer ids may be missing, but the project object may not.
    EXPECT_THROW(decode<Project>(R"({"layout_id":"L"})"), JsonError);
}

TEST(BackendRecordsTests, RecordingReplyNeedsEveryKey) {
    const auto reply = decode<Recording>(
        R"({"recording":{"id":"r1","share_id":"s1","extra":1},"workspace_id":"w1","ok":true})");
    // Unknown keys such as extra and ok are ignored on reading, and the encoding at the end shows
    // that they are not kept.
    EXPECT_EQ(reply, (Recording{{"r1", "s1"}, "w1"}));
    EXPECT_THROW(decode<Recording>(R"({"recording":{"id":"r1"},"workspace_id":"w1"})"), JsonError);
    EXPECT_THROW(decode<Recording>(R"({"recording":{"id":"r1","share_id":"s1"}})"), JsonError);
    // A null for a required text counts as a failure, just like a missing key.
    EXPECT_THROW(decode<Recording>(R"({"recording":{"id":"r1","share_id":null},"workspace_id":"w"})"),
                 JsonError);
    EXPECT_EQ(encode(reply), R"({"recording":{"id":"r1","share_id":"s1"},"workspace_id":"w1"})");
}

TEST(BackendRecordsTests, PartAndTokenResponses) {
    EXPECT_EQ(decode<Part>(R"({"put_url":"https://s3.example/obj?X-Amz-Signature=abc"})").putUrl,
              "https://s3.example/obj?X-Amz-Signature=abc");
    EXPECT_THROW(decode<Part>(R"({"putUrl":"x"})"), JsonError);

    // Both fields are optional, and a missing key reads the same as null. A value of the wrong
    // type, such as the number 42, still throws and is not converted to text.
    EXPECT_EQ(decode<TokenResponse>("{}"), (TokenResponse{std::nullopt, std::nullopt}));
    EXPECT_EQ(decode<TokenResponse>(R"({"token":null,"message":"expired"})"),
              (TokenResponse{std::nullopt, "expired"}));
    EXPECT_EQ(decode<TokenResponse>(R"({"token":"t"})").token, "t");
    EXPECT_THROW(decode<TokenResponse>(R"({"token":42})"), JsonError);
    EXPECT_EQ(encode(TokenResponse{"t", std::nullopt}), R"({"token":"t"})");
}

TEST(BackendRecordsTests, WorkspaceListKeepsServerOrderAndNeedsLowerCaseKey) {
    const auto list =
        decode<WorkspaceContainer>(R"({"workspaces":[{"id":"b","name":"B","safename":"b","description":""},)"
                                   R"({"id":"a","name":"A","safename":"a","description":"first"}]})");
    ASSERT_EQ(list.Workspaces.size(), 2u);
    EXPECT_EQ(list.Workspaces[0].id, "b");
    EXPECT_EQ(list.Workspaces[1].description, "first");
    EXPECT_TRUE(decode<WorkspaceContainer>(R"({"workspaces":[]})").Workspaces.empty());
    // The member is spelled Workspaces but the JSON key is lower case, and keys are matched with
    // regard to case.
    EXPECT_THROW(decode<WorkspaceContainer>(R"({"Workspaces":[]})"), JsonError);
    EXPECT_THROW(decode<WorkspaceContainer>(R"({"workspaces":[{"id":"a","name":"A","safename":"a"}]})"),
                 JsonError);
}

TEST(BackendRecordsTests, WorkspacesAndRecordAreasCompareByIdentity) {
    const Workspace a{"w", "Team", "team", "x"};
    const Workspace b{"w", "Renamed", "renamed", "y"};
    EXPECT_EQ(a, b);
    // Equal values must also hash alike, or the set would hold two entries. Two workspaces with
    // one id thus count as one, even with different names.
    EXPECT_EQ((std::unordered_set<Workspace>{a, b}).size(), 1u);

    const RecordArea first{"display-1", Rect(0, 0, 100, 100)};
    const RecordArea second{"display-1", Rect(5, 5, 50, 50)};
    EXPECT_EQ(first, second);
    EXPECT_EQ((std::unordered_set<RecordArea>{first, second}).size(), 1u);
}

TEST(BackendRecordsTests, RecordAreaUsesTheRectangleArrayForm) {
    const std::string text = R"({"displayId":"69733382","rectangle":[[10.0,20.5],[640.0,480.0]]})";
    const auto area = decode<RecordArea>(text);
    // The array form is [[x, y], [width, height]]. The rectangle is checked directly because
    // comparing whole areas would look only at the display id.
    EXPECT_EQ(area.rectangle, Rect(10, 20.5, 640, 480));
    EXPECT_EQ(encode(area), text);
    EXPECT_THROW(decode<RecordArea>(R"({"displayId":"d","rectangle":{"x":0,"y":0,"width":1,"height":1}})"),
                 JsonError);
}

} // namespace
} // namespace qv
