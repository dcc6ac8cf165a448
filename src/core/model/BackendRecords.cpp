/*
 * Converts the backend and preference records to and from JSON through the to_json and from_json
 * pairs that the JSON library finds by argument type. Nested records and lists go through their
 * own pair, so a failure deep inside fails the outer record as well. Each key string appears once
 * in the writer and once in the reader, and the two must stay equal for a record to survive a
 * round trip.
 */
#include "core/model/BackendRecords.h"

namespace qv {

void to_json(Json& out, const Project& value) {
    out = Json::object();
    json::write(out, "project", value.project);
    json::writeOptional(out, "layout_id", value.layoutID);
    json::writeOptional(out, "workspace_id", value.workspaceID);
}

void from_json(const Json& in, Project& value) {
    // Fields are filled by position, in the order the struct declares them. Both optional strings
    // have the same type, so swapping them would still compile. The temporary is complete before
    // it is assigned, so a decoding error leaves the target as it was.
    value = Project{json::require<ProjectJson>(in, "project"), json::optional<std::string>(in, "layout_id"),
                    json::optional<std::string>(in, "workspace_id")};
}

void to_json(Json& out, const RecordingDetails& value) {
    out = Json::object();
    json::write(out, "id", value.id);
    json::write(out, "share_id", value.shareId);
}

void from_json(const Json& in, RecordingDetails& value) {
    value =
        RecordingDetails{json::require<std::string>(in, "id"), json::require<std::string>(in, "share_id")};
}

void to_json(Json& out, const Recording& value) {
    out = Json::object();
    // The member is recordingDetails but the key is "recording"; RecordingDetails writes the
    // nested object itself.
    json::write(out, "recording", value.recordingDetails);
    json::write(out, "workspace_id", value.workspaceId);
}

void from_json(const Json& in, Recording& value) {
    value = Recording{json::require<RecordingDetails>(in, "recording"),
                      json::require<std::string>(in, "workspace_id")};
}

void to_json(Json& out, const Part& value) {
    out = Json::object();
    json::write(out, "put_url", value.putUrl);
}

void from_json(const Json& in, Part& value) {
    value = Part{json::require<std::string>(in, "put_url")};
}

void to_json(Json& out, const TokenResponse& value) {
    // Starting from an empty object matters here: with both fields absent the result is {} and not
    // null.
    out = Json::object();
    json::writeOptional(out, "token", value.token);
    json::writeOptional(out, "message", value.message);
}

void from_json(const Json& in, TokenResponse& value) {
    value =
        TokenResponse{json::optional<std::string>(in, "token"), json::optional<std::string>(in, "message")};
}

void to_json(Json& out, const Workspace& value) {
    out = Json::object();
    json::write(out, "id", value.id);
    json::write(out, "name", value.name);
    json::write(out, "safename", value.safename);
    json::write(out, "description", value.description);
}

void from_json(const Json& in, Workspace& value) {
    // Four strings filled by position; this order must follow the struct's declaration.
    value =
        Workspace{json::require<std::string>(in, "id"), json::require<std::string>(in, "name"),
                  json::require<std::string>(in, "safename"), json::require<std::string>(in, "description")};
}

void to_json(Json& out, const WorkspaceContainer& value) {
    out = Json::object();
    json::write(out, "workspaces", value.Workspaces);
}

void from_json(const Json& in, WorkspaceContainer& value) {
    // One workspace that does not decode fails the whole list; an empty array gives an empty list.
    value = WorkspaceContainer{json::require<std::vector<Workspace>>(in, "workspaces")};
}

void to_json(Json& out, const RecordArea& value) {
    // This record uses camel-case keys, unlike the snake-case ones of the backend replies above.
    out = Json::object();
    json::write(out, "displayId", value.displayId);
    json::write(out, "rectangle", value.rectangle);
}

void from_json(const Json& in, RecordArea& value) {
    value = RecordArea{json::require<std::string>(in, "displayId"), json::require<Rect>(in, "rectangle")};
}

} // namespace qv
