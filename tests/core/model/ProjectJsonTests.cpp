/*
 * Checks how a project record turns into JSON text and back, and which records count as complete.
 * The first tests decode and encode literal texts, so key spelling, key order and number
 * formatting are all pinned. The table-driven part decodes a row's text first and then runs
 * validate() with log capture on, comparing both the returned flag and the logged line. Decoding
 * and validation are separate gates: a text with missing fields decodes without complaint and is
 * refused by validate(), while a value of the wrong type already throws during decoding.
 */
#include "core/model/ProjectJson.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Every key of the record, as "project.json", the create-recording body and the queue's projectJson text
// carry it.
constexpr std::string_view kFullRecord =
    R"({"app_version":"1.4.2",)"
    R"("area":{"bounds":[[100.0,50.0],[800.0,600.0]],"isRetina":true,"name":"Area","scale":2,)"
    R"("size":{"height":1200,"width":1600}},)"
    R"("audio_timestamp":762800000.75,)"
    R"("camera":{"continuityCamera":false,"id":"cam-1","maxFrameRate":30.0,"maxSize":{"height":1080,"width":1920},)"
    R"("name":"FaceTime HD Camera","size":{"height":720,"width":1280}},)"
    R"("camera_timestamp":762800000.5,)"
    R"("client":"mac",)"
    R"("display":{"isRetina":true,"name":"Built-in Retina Display","scale":2,"size":{"height":1964,"width":3024}},)"
    R"("layout_ID":"layout-7",)"
    R"("microphone":{"id":"mic-1","name":"MacBook Pro Microphone"},)"
    R"("package_name":"2025-03-04_153012.quorvia",)"
    R"("recording_id":"rec-42",)"
    R"("render_size":{"height":1080,"width":1920},)"
    R"("resolution":"FHD",)"
    R"("screen_timestamp":762800000.25,)"
    R"("share_id":"share-9",)"
    R"("start_date":762799999.125,)"
    R"("system_timestamp":762800001.0,)"
    R"("uuid":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
    R"("window":{"app":"Safari","bounds":[[0.0,25.0],[1440.0,875.0]],"isRetina":true,"scale":2,)"
    R"("size":{"height":1750,"width":2880}},)"
    R"("workspace_id":"ws-3"})";

TEST(ProjectJsonTests, FullFixtureDecodesFieldByFieldAndEncodesBackByteForByte) {
    const ProjectJson record = decodeProjectJson(kFullRecord);
    EXPECT_EQ(record.appVersion, "1.4.2");
    EXPECT_EQ(record.recordingId, "rec-42");
    EXPECT_EQ(record.shareId, "share-9");
    EXPECT_EQ(record.uuid, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(record.packageName, "2025-03-04_153012.quorvia");
    // The fractions .125, .25, .5, .75 and .0 have exact binary forms, so these dates can be
    // compared for equality without a tolerance.
    EXPECT_EQ(record.startDate, Date(762799999.125));
    EXPECT_EQ(record.screenTimestamp, Date(762800000.25));
    EXPECT_EQ(record.cameraTimestamp, Date(762800000.5));
    EXPECT_EQ(record.audioTimestamp, Date(762800000.75));
    EXPECT_EQ(record.systemTimestamp, Date(762800001.0));
    EXPECT_EQ(record.display, (DisplaySpec{"Built-in Retina Display", {3024, 1964}, true, 2}));
    // Bounds are stored as an origin pair followed by a size pair, so [[0,25],[1440,875]] becomes
    // Rect(0, 25, 1440, 875). The pixel size is the bounds size times the scale: 1440 x 875 at
    // scale 2 gives 2880 x 1750.
    EXPECT_EQ(record.window, (WindowSpec{"Safari", {2880, 1750}, true, 2, Rect(0, 25, 1440, 875)}));
    EXPECT_EQ(record.area, (AreaSpec{"Area", {1600, 1200}, true, 2, Rect(100, 50, 800, 600)}));
    // The two sizes are easy to swap: the initialiser takes the current size first and the maximum
    // second, while the text has maxSize first because its keys are sorted.
    EXPECT_EQ(record.camera,
              (CameraSpec{"cam-1", "FaceTime HD Camera", {1280, 720}, {1920, 1080}, 30.0, false}));
    EXPECT_EQ(record.microphone, (MicrophoneSpec{"mic-1", "MacBook Pro Microphone"}));
    EXPECT_EQ(record.renderSize, (DeviceSize{1920, 1080}));
    EXPECT_EQ(record.layoutID, "layout-7");
    EXPECT_EQ(record.workspaceId, "ws-3");
    EXPECT_EQ(record.client, "mac");
    EXPECT_EQ(record.resolution, "FHD");

    // This compares bytes, not parsed values, so keys must come out sorted and a whole frame rate
    // must still print as 30.0 while scale prints as 2.
    EXPECT_EQ(encodeProjectJson(record), kFullRecord);
}

TEST(ProjectJsonTests, AbsentFieldsAreLeftOutAndDatesCountFrom2001) {
    EXPECT_EQ(encodeProjectJson(ProjectJson{}), "{}");

    ProjectJson record;
    record.uuid = "U";
    record.startDate = Date(60.5); // one minute and half a second after 2001-01-01 00:00:00 UTC
    // An empty string is a present value and is written out; a field is left out when its optional
    // holds nothing.
    record.client = "";
    EXPECT_EQ(encodeProjectJson(record), R"({"client":"","start_date":60.5,"uuid":"U"})");
    // The 2001 epoch lies 978307200 seconds after the Unix epoch, and 978307260.5 - 978307200 =
    // 60.5.
    EXPECT_EQ(Date::fromUnix(978307260.5), Date(60.5));
}

TEST(ProjectJsonTests, DecodingTreatsNullAsAbsentAndIgnoresUnknownKeys) {
    // The unknown key holds a nested object with an array, so skipping it must cover the whole
    // value and not just a scalar.
    const auto record =
        decodeProjectJson(R"({"uuid":"U","share_id":null,"future_key":{"x":[1,2]},"display":null})");
    EXPECT_EQ(record.uuid, "U");
    EXPECT_FALSE(record.shareId.has_value());
    EXPECT_FALSE(record.display.has_value());
    EXPECT_EQ(decodeProjectJson("{}"), ProjectJson{});
}

TEST(ProjectJsonTests, AWrongValueTypeFailsTheWholeRecord) {
    // A bad field is not dropped on its own: the first text has a good uuid and still throws. A
    // display without a size, a fractional width, a top-level array and text that does not parse
    // all end in the same JsonError, so callers need one catch.
    for (const char* text :
         {R"({"uuid":"U","start_date":"2025-03-04"})", R"({"uuid":5})", R"({"display":{"name":"x"}})",
          R"({"render_size":{"width":1.5,"height":2}})", R"({"layout_ID":["a"]})", R"([])", R"(not json)"})
        EXPECT_THROW(decodeProjectJson(text), JsonError) << text;
}

TEST(ProjectJsonTests, LayoutKeyEndsInCapitalID) {
    ProjectJson record;
    record.layoutID = "L";
    EXPECT_EQ(encodeProjectJson(record), R"({"layout_ID":"L"})");
    // Key lookup is case-sensitive, so layout_id is ignored like any unknown key instead of
    // filling the field or throwing.
    EXPECT_FALSE(decodeProjectJson(R"({"layout_id":"L"})").layoutID.has_value());
}

// One case for validate(). GoogleTest builds the test name from the name field, so it must be
// unique within the table and hold letters, digits or underscores.
struct ValidateRow {
    const char* name;
    const char* json;
    const char* warning; // nullptr when valid
};

class ProjectJsonValidateTests : public ::testing::TestWithParam<ValidateRow> {};

TEST_P(ProjectJsonValidateTests, FirstFailingCheckIsTheOnlyWarning) {
    const ValidateRow& row = GetParam();
    const ProjectJson record = decodeProjectJson(row.json);
    // Capture starts after decoding, so the lines counted below come from validate() alone.
    LogCapture logs;
    EXPECT_EQ(record.validate(), row.warning == nullptr);
    const auto lines = logs.lines();
    if (row.warning) {
        // This has to be an ASSERT: the checks below index lines[0], which does not exist if
        // nothing was logged.
        ASSERT_EQ(lines.size(), 1u) << logs.dump();
        EXPECT_EQ(lines[0].category, "ProjectState.Validation");
        EXPECT_EQ(lines[0].level, LogLevel::error); // warnings reach the sink at error level
        EXPECT_EQ(lines[0].text, row.warning);
    } else {
        EXPECT_TRUE(lines.empty()) << logs.dump();
    }
}

// The rows fix the rules and part of their order. With both app_version and uuid missing,
// app_version is the one reported. Empty strings count as present. An audio timestamp does not
// replace a screen or camera one, and a camera timestamp is enough until a display or area is
// present, which makes the screen timestamp required.
INSTANTIATE_TEST_SUITE_P(
    Table, ProjectJsonValidateTests,
    ::testing::Values(
        ValidateRow{"cameraOnly", R"({"app_version":"1","client":"mac","uuid":"U","camera_timestamp":1})",
                    nullptr},
        ValidateRow{"screen",
                    R"({"app_version":"1","client":"mac","uuid":"U","screen_timestamp":1,)"
                    R"("display":{"name":"d","size":{"width":1,"height":1}}})",
                    nullptr},
        ValidateRow{"emptyTextsCount", R"({"app_version":"","client":"","uuid":"","screen_timestamp":1})",
                    nullptr},
        ValidateRow{"noVersionNoUuid", R"({"client":"mac","camera_timestamp":1})",
                    "Missing required field: app_version"},
        ValidateRow{"noClient", R"({"app_version":"1","uuid":"U","camera_timestamp":1})",
                    "Missing required field: client"},
        ValidateRow{"noUuid", R"({"app_version":"1","client":"mac","camera_timestamp":1})",
                    "Missing required field: uuid"},
        ValidateRow{"noTimestamps", R"({"app_version":"1","client":"mac","uuid":"U","audio_timestamp":1})",
                    "Missing required field: screen_timestamp or camera_timestamp"},
        ValidateRow{"cameraWithDisplay",
                    R"({"app_version":"1","client":"mac","uuid":"U","camera_timestamp":1,)"
                    R"("display":{"name":"d","size":{"width":1,"height":1}}})",
                    "Missing required field: screen_timestamp (screen-capture spec present)"},
        ValidateRow{"cameraWithArea",
                    R"({"app_version":"1","client":"mac","uuid":"U","camera_timestamp":1,"area":{"name":"a",)"
                    R"("size":{"width":1,"height":1},"isRetina":true,"scale":2,"bounds":[[0,0],[1,1]]}})",
                    "Missing required field: screen_timestamp (screen-capture spec present)"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace qv
