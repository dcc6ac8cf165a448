/*
 * Checks a take's record and converts it to and from its JSON text. Encoding turns the record into
 * a JSON object through to_json and then into text; decoding parses the text and lets from_json
 * fill a fresh record. The two conversions list the same keys by hand, so a new field needs a line
 * in each or it is lost on a round trip. Decoding does not call validate, so a decoded record may
 * still be incomplete.
 */
#include "core/model/ProjectJson.h"

#include "core/foundation/QuorviaLogger.h"

namespace qv {

namespace {

// A function-local static is built once, on the first call, even when several threads arrive
// together.
const QuorviaLogger& validationLogger() {
    static const QuorviaLogger logger{"ProjectState.Validation"};
    return logger;
}

// Always returns false, so a failed check can log and leave validate in one statement.
bool fail(std::string_view message) {
    validationLogger().warning(message);
    return false;
}

} // namespace

bool ProjectJson::validate() const {
    if (!appVersion)
        return fail("Missing required field: app_version");
    if (!client)
        return fail("Missing required field: client");
    if (!uuid)
        return fail("Missing required field: uuid");
    // One of the two is enough: a camera-only take passes with just cameraTimestamp.
    if (!screenTimestamp && !cameraTimestamp)
        return fail("Missing required field: screen_timestamp or camera_timestamp");
    // Still needed after the check above: a record with a cameraTimestamp and a display passes
    // that one but fails here.
    if ((display || window || area) && !screenTimestamp)
        return fail("Missing required field: screen_timestamp (screen-capture spec present)");
    return true;
}

void to_json(Json& out, const ProjectJson& value) {
    // Drops whatever out held and makes it an object, so a record without fields still encodes as
    // an object.
    out = Json::object();
    json::writeOptional(out, "app_version", value.appVersion);
    json::writeOptional(out, "recording_id", value.recordingId);
    json::writeOptional(out, "share_id", value.shareId);
    json::writeOptional(out, "uuid", value.uuid);
    json::writeOptional(out, "package_name", value.packageName);
    json::writeOptional(out, "start_date", value.startDate);
    json::writeOptional(out, "camera_timestamp", value.cameraTimestamp);
    json::writeOptional(out, "screen_timestamp", value.screenTimestamp);
    json::writeOptional(out, "audio_timestamp", value.audioTimestamp);
    json::writeOptional(out, "system_timestamp", value.systemTimestamp);
    json::writeOptional(out, "display", value.display);
    json::writeOptional(out, "window", value.window);
    json::writeOptional(out, "camera", value.camera);
    json::writeOptional(out, "area", value.area);
    json::writeOptional(out, "microphone", value.microphone);
    json::writeOptional(out, "render_size", value.renderSize);
    json::writeOptional(out, "layout_ID", value.layoutID);
    json::writeOptional(out, "workspace_id", value.workspaceId);
    json::writeOptional(out, "client", value.client);
    json::writeOptional(out, "resolution", value.resolution);
}

void from_json(const Json& in, ProjectJson& value) {
    // Filled separately and moved into value at the end, so value keeps its old content when a key
    // of the wrong type throws halfway.
    ProjectJson record;
    record.appVersion = json::optional<std::string>(in, "app_version");
    record.recordingId = json::optional<std::string>(in, "recording_id");
    record.shareId = json::optional<std::string>(in, "share_id");
    record.uuid = json::optional<std::string>(in, "uuid");
    record.packageName = json::optional<std::string>(in, "package_name");
    record.startDate = json::optional<Date>(in, "start_date");
    record.cameraTimestamp = json::optional<Date>(in, "camera_timestamp");
    record.screenTimestamp = json::optional<Date>(in, "screen_timestamp");
    record.audioTimestamp = json::optional<Date>(in, "audio_timestamp");
    record.systemTimestamp = json::optional<Date>(in, "system_timestamp");
    record.display = json::optional<DisplaySpec>(in, "display");
    record.window = json::optional<WindowSpec>(in, "window");
    record.camera = json::optional<CameraSpec>(in, "camera");
    record.area = json::optional<AreaSpec>(in, "area");
    record.microphone = json::optional<MicrophoneSpec>(in, "microphone");
    record.renderSize = json::optional<DeviceSize>(in, "render_size");
    record.layoutID = json::optional<std::string>(in, "layout_ID");
    record.workspaceId = json::optional<std::string>(in, "workspace_id");
    record.client = json::optional<std::string>(in, "client");
    record.resolution = json::optional<std::string>(in, "resolution");
    value = std::move(record);
}

std::string encodeProjectJson(const ProjectJson& value) {
    return json::dump(Json(value));
}

ProjectJson decodeProjectJson(std::string_view text) {
    return json::as<ProjectJson>(json::parse(text));
}

} // namespace qv
