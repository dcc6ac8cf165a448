#pragma once

// The JSON bodies exchanged with the backend, and two records the per-user preferences keep.
//
// Decoding is strict: a required key that is missing or null, or any value of the wrong JSON type, fails the
// whole record with JsonError. Optional keys are left out when absent and read as absent when missing or
// null. Unknown keys are ignored. The backend's snake-case keys ("layout_id", "workspace_id", "share_id",
// "put_url") are used where it fixes them.

#include "core/model/ProjectJson.h"
#include "platform/base/Geometry.h"
#include "platform/base/Json.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// The body of the create-recording request: {"project": {...}, "layout_id"?, "workspace_id"?}. The nested
// record keeps its own "layout_ID" and "workspace_id"; the outer keys are separate.
struct Project {
    ProjectJson project;
    std::optional<std::string> layoutID;
    std::optional<std::string> workspaceID;
    friend bool operator==(const Project&, const Project&) = default;
};

// The nested "recording" object of the create-recording reply: {"id", "share_id"}, both required.
struct RecordingDetails {
    std::string id;
    std::string shareId;
    friend bool operator==(const RecordingDetails&, const RecordingDetails&) = default;
};

// The create-recording reply: {"recording": {...}, "workspace_id"}, both required.
struct Recording {
    RecordingDetails recordingDetails;
    std::string workspaceId;
    friend bool operator==(const Recording&, const Recording&) = default;
};

// The reply to a part's upload-address request: {"put_url"}, required.
struct Part {
    std::string putUrl;
    friend bool operator==(const Part&, const Part&) = default;
};

// The reply to the token exchange and refresh: {"token"?, "message"?}; an empty object decodes with both
// absent.
struct TokenResponse {
    std::optional<std::string> token;
    std::optional<std::string> message;
    friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// One backend workspace; every key required. Equal and hashed by `id` alone.
struct Workspace {
    std::string id;
    std::string name;
    std::string safename;
    std::string description;
    friend bool operator==(const Workspace& a, const Workspace& b) { return a.id == b.id; }
};

// The workspace list reply: {"workspaces": [...]} (lower-case key, required; the server's order is kept).
struct WorkspaceContainer {
    std::vector<Workspace> Workspaces;
};

// The area last drawn on one display: {"displayId", "rectangle": [[x, y], [w, h]]}. Equal and hashed by
// `displayId` alone.
struct RecordArea {
    std::string displayId;
    Rect rectangle;
    friend bool operator==(const RecordArea& a, const RecordArea& b) { return a.displayId == b.displayId; }
};

void to_json(Json& out, const Project& value);
void from_json(const Json& in, Project& value);
void to_json(Json& out, const RecordingDetails& value);
void from_json(const Json& in, RecordingDetails& value);
void to_json(Json& out, const Recording& value);
void from_json(const Json& in, Recording& value);
void to_json(Json& out, const Part& value);
void from_json(const Json& in, Part& value);
void to_json(Json& out, const TokenResponse& value);
void from_json(const Json& in, TokenResponse& value);
void to_json(Json& out, const Workspace& value);
void from_json(const Json& in, Workspace& value);
void to_json(Json& out, const WorkspaceContainer& value);
void from_json(const Json& in, WorkspaceContainer& value);
void to_json(Json& out, const RecordArea& value);
void from_json(const Json& in, RecordArea& value);

} // namespace qv

template <> struct std::hash<qv::Workspace> {
    std::size_t operator()(const qv::Workspace& value) const noexcept {
        return std::hash<std::string>{}(value.id);
    }
};

template <> struct std::hash<qv::RecordArea> {
    std::size_t operator()(const qv::RecordArea& value) const noexcept {
        return std::hash<std::string>{}(value.displayId);
    }
};
