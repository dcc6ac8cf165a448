/*
 * Keeps one JSON record per recording on disk, in a folder named after its share id. Storing
 * writes a temporary file and renames it into place, and finding reads the record back and checks
 * that it belongs to the id asked for. Because share ids become path components, both directions
 * first pass them through isSafeSegment. No index is held in memory: listing walks the folder and
 * looks up each name.
 */
#include "local-backend/RecordingArchive.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qv::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordFile = "recording.json";

nlohmann::json toJson(const ArchivedRecording& r) {
    nlohmann::json objects = nlohmann::json::array();
    for (const auto& o : r.objects)
        objects.push_back({{"key", o.key}, {"size", o.size}});
    return {{"id", r.id},          {"share_id", r.shareId},     {"workspace_id", r.workspaceId},
            {"user_id", r.userId}, {"key_prefix", r.keyPrefix}, {"objects", objects}};
}

// Must use the same keys as toJson. A missing key or a wrong type throws a JSON exception, which
// find turns into no result.
ArchivedRecording fromJson(const nlohmann::json& j) {
    ArchivedRecording r;
    r.id = j.at("id").get<std::string>();
    r.shareId = j.at("share_id").get<std::string>();
    r.workspaceId = j.at("workspace_id").get<std::string>();
    r.userId = j.at("user_id").get<std::string>();
    r.keyPrefix = j.at("key_prefix").get<std::string>();
    for (const auto& o : j.at("objects"))
        r.objects.push_back({o.at("key").get<std::string>(), o.at("size").get<std::size_t>()});
    return r;
}

} // namespace

// Accepts 1 to 128 ASCII letters, digits, hyphens, underscores and dots, with no dot in front.
// That rules out "..", ".hidden" and "a/b", while "final-screen.json" passes.
bool isSafeSegment(std::string_view name) {
    if (name.empty() || name.size() > 128 || name.front() == '.')
        return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

RecordingArchive::RecordingArchive(fs::path folder) : folder_(std::move(folder)) {}

// Replaces an earlier record of the same share id. Throws on an unsafe id or a failed write, so
// callers must be ready for exceptions.
void RecordingArchive::store(const ArchivedRecording& recording) const {
    if (!isSafeSegment(recording.shareId))
        throw std::invalid_argument("RecordingArchive: unsafe share id");
    const fs::path dir = folder_ / recording.shareId;
    fs::create_directories(dir);
    const fs::path temporary = dir / (std::string(kRecordFile) + ".tmp");
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << toJson(recording).dump(2) << "\n";
        if (!out)
            throw std::runtime_error("RecordingArchive: cannot write " + temporary.string());
    }
    // The stream is closed by the end of the block above, and the temporary file lies in the same
    // folder, so the rename replaces the record in one step and a reader does not meet a
    // half-written one.
    fs::rename(temporary, dir / kRecordFile);
}

std::optional<ArchivedRecording> RecordingArchive::find(std::string_view shareId) const {
    if (!isSafeSegment(shareId))
        return std::nullopt;
    std::ifstream in(folder_ / std::string(shareId) / kRecordFile);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, malformed text gives a discarded value instead of throwing.
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    try {
        auto record = fromJson(parsed);
        // A record filed under another name is not this share's.
        if (record.shareId != shareId)
            return std::nullopt;
        return record;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

std::vector<ArchivedRecording> RecordingArchive::all() const {
    std::vector<ArchivedRecording> out;
    std::error_code ec;
    std::vector<std::string> names;
    // With the error code, a folder that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(folder_, ec))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so sorting gives the result a stable order by share id.
    // Entries without a readable record are skipped below.
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
        if (auto record = find(name))
            out.push_back(std::move(*record));
    return out;
}

} // namespace qv::test
