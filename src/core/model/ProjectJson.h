#pragma once

// The record of one take: what "project.json" holds, what the create-recording request sends as "project" and
// what the upload queue keeps as its `projectJson` text. One JSON form everywhere:
//
// - a compact object (no indentation, UTF-8); an absent field is left out, never written as null;
// - dates are numbers of seconds since 2001-01-01 00:00:00 UTC (with fraction);
// - nested specs use their own keys; rectangles are [[x, y], [width, height]];
// - keys: "app_version", "recording_id", "share_id", "uuid", "package_name", "start_date",
// "camera_timestamp",
//   "screen_timestamp", "audio_timestamp", "system_timestamp", "display", "window", "camera", "area",
//   "microphone", "render_size", "layout_ID" (capital "ID"), "workspace_id", "client", "resolution".
//
// Decoding: every key is optional (missing or null gives an absent field) and unknown keys are ignored, but a
// key present with a value of the wrong JSON type fails the whole decoding with JsonError.

#include "core/model/DeviceSpec.h"
#include "platform/base/Date.h"
#include "platform/base/Json.h"

#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct ProjectJson {
    std::optional<std::string> appVersion;
    std::optional<std::string> recordingId;
    std::optional<std::string> uuid;
    std::optional<std::string> shareId;
    std::optional<std::string> packageName;
    std::optional<Date> startDate;
    std::optional<Date> screenTimestamp;
    std::optional<Date> cameraTimestamp;
    std::optional<Date> audioTimestamp;
    std::optional<Date> systemTimestamp;
    std::optional<DisplaySpec> display;
    std::optional<WindowSpec> window;
    std::optional<CameraSpec> camera;
    std::optional<AreaSpec> area;
    std::optional<MicrophoneSpec> microphone;
    std::optional<DeviceSize> renderSize;
    std::optional<std::string> layoutID;
    std::optional<std::string> workspaceId;
    std::optional<std::string> client;
    std::optional<std::string> resolution;

    // Whether the record can create a backend recording. The first failing check decides and is logged as one
    // warning on the category "ProjectState.Validation": "Missing required field: app_version", "... client",
    // "... uuid", "... screen_timestamp or camera_timestamp" (both absent), "... screen_timestamp
    // (screen-capture spec present)" (a display, window or area without a screen timestamp). A present text
    // counts even when empty. Nothing is logged when the record is valid.
    bool validate() const;

    friend bool operator==(const ProjectJson&, const ProjectJson&) = default;
};

void to_json(Json& out, const ProjectJson& value);
void from_json(const Json& in, ProjectJson& value);

// The compact JSON text of a record ("{}" for the empty record).
std::string encodeProjectJson(const ProjectJson& value);
// The record of a JSON text; throws JsonError when the text is not JSON, not an object, or a known key has a
// value of the wrong type.
ProjectJson decodeProjectJson(std::string_view text);

} // namespace qv
