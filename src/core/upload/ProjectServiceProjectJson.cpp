// Checking and repairing the project description before the backend recording is created: a description that
// is invalid, or valid but without a screen timestamp while screen parts are queued (the take's early
// creation fired before the first screen segment), is completed from the package's "project.json" and stored
// in the queue.

#include "core/model/ProjectJson.h"
#include "core/queue/SQLiteService.h"
#include "core/upload/ProjectService.h"
#include "core/upload/RecordingPaths.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Hop.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Json.h"
#include "platform/base/LogSink.h"

namespace qv {

namespace {

// The merge reports its own errors straight to the system log, under the program's fixed subsystem.
void logMergeError(const std::exception& error) {
    writeLog(LogLevel::error, "build.tarsel.quorvia", "ProjectService",
             "[ProjectService] mergeProjectJson error: " + describeError(error));
}

} // namespace

ProjectJson ProjectService::decodeProjectJson(const std::string& text) const {
    try {
        return qv::decodeProjectJson(text);
    } catch (const std::exception& error) {
        logger_.log("[ProjectService] error: " + describeError(error));
    }
    return ProjectJson{};
}

std::optional<ProjectJson> ProjectService::mergeProjectJson(const ProjectJson& stored,
                                                            std::string_view diskText) {
    Json merged;
    try {
        merged = json::parse(encodeProjectJson(stored));
    } catch (const std::exception& error) {
        logMergeError(error);
        return std::nullopt;
    }
    if (!merged.is_object()) {
        return std::nullopt;
    }
    Json disk;
    try {
        disk = json::parse(diskText);
    } catch (const std::exception& error) {
        logMergeError(error);
        return std::nullopt;
    }
    if (!disk.is_object()) {
        return std::nullopt;
    }
    // The stored values win; the file fills what the description lacks. Values are taken whole (a nested
    // "display" is not merged member by member), moved rather than copied.
    for (auto& [key, value] : disk.items()) {
        const auto existing = merged.find(key);
        if (existing == merged.end() || existing->is_null()) {
            merged[key] = std::move(value);
        }
    }
    try {
        return qv::decodeProjectJson(json::dump(merged));
    } catch (const std::exception& error) {
        logMergeError(error);
    }
    return std::nullopt;
}

Task<std::optional<std::string>> ProjectService::loadProjectState(std::string packageName) {
    co_await hop(executor_);
    // A read-only lookup: reading the description of a deleted package must not bring its folder back.
    auto read = [packageName]() -> std::string {
        const auto folder = RecordingPaths::packageFolder(packageName);
        if (!folder) {
            if (!RecordingPaths::isSinglePathComponent(packageName)) {
                throw Error("FileSystemService", 2, "Invalid recording package name");
            }
            throw Error("FileSystemService", 1, "Could not locate Movies directory");
        }
        const Bytes bytes = readFile(*folder / "project.json");
        return std::string(bytes.begin(), bytes.end());
    };
    const auto text = co_await attempt(performThrowingIO(std::move(read)));
    if (text.failure) {
        logger_.log("Load Project State error: " + *text.failure);
    }
    co_return text.value;
}

Task<std::optional<ProjectJson>> ProjectService::validateOrRepairProjectJson(ProjectJson projectJson) {
    co_await hop(executor_);
    bool wasValid = false;
    if (projectJson.validate()) {
        if (projectJson.screenTimestamp || !projectJson.uuid) {
            co_return projectJson;
        }
        const auto screenParts = co_await sqliteService_->fetchUploadPartsOfType(*projectJson.uuid, "screen");
        onStrand_.check();
        if (screenParts.empty()) {
            co_return projectJson;
        }
        QuorviaLogger::remoteLogCapture(
            "[ProjectService] JSON for " + *projectJson.uuid + " has " + std::to_string(screenParts.size()) +
            " screen parts but no screen_timestamp — repairing from disk (early-fire "
            "shape)");
        wasValid = true;
    }

    if (!projectJson.packageName || !projectJson.uuid) {
        logger_.log("[ProjectService] Cannot repair JSON - missing packageName or uuid");
        co_return std::nullopt;
    }
    const std::string uuid = *projectJson.uuid;
    logger_.log("[ProjectService] JSON invalid, attempting merge with disk for " + uuid);
    const auto diskText = co_await loadProjectState(*projectJson.packageName);
    onStrand_.check();
    if (!diskText) {
        logger_.log("[ProjectService] Cannot repair JSON - disk file not found");
        co_return std::nullopt;
    }
    auto merged = mergeProjectJson(projectJson, *diskText);
    if (!merged) {
        logger_.log("[ProjectService] Failed to merge JSON");
        co_return std::nullopt;
    }
    if (!merged->validate() || (wasValid && !merged->screenTimestamp)) {
        logger_.log("[ProjectService] Merged JSON still invalid");
        co_return std::nullopt;
    }
    logger_.log("[ProjectService] Merged JSON valid, updating DB");
    // The queue keeps the row's recording id and share id when only its description is replaced.
    const auto update = co_await attempt(sqliteService_->addUpload(uuid, encodeProjectJson(*merged)));
    if (update.failure) {
        logger_.error("[ProjectService] Failed to update DB with merged JSON: " + *update.failure);
    }
    co_return merged;
}

} // namespace qv
