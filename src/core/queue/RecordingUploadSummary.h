#pragma once

#include "platform/base/Date.h"
#include "platform/sqlite/Statement.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qv {

/// One recording that still has parts pending or uploading, as the uploads window's in-progress tab shows it.
/// Counts are over the recording's rows in `upload_parts`; the per-track counts cover the types "camera",
/// "screen" and "audio" (other kinds count only in totalCount). Equal when every field is equal; hashed over
/// every field.
struct RecordingUploadSummary {
    std::string uuid;
    std::optional<std::string> shareId;
    std::int64_t pendingCount = 0;
    std::int64_t uploadingCount = 0;
    std::int64_t uploadedCount = 0;
    std::int64_t totalCount = 0;
    std::int64_t backoffCount = 0;  // parts whose backoffUntil lies after the time given to the query
    std::int64_t cameraPending = 0; // pending or uploading
    std::int64_t cameraUploaded = 0;
    std::int64_t cameraTotal = 0;
    std::int64_t screenPending = 0;
    std::int64_t screenUploaded = 0;
    std::int64_t screenTotal = 0;
    std::int64_t audioPending = 0;
    std::int64_t audioUploaded = 0;
    std::int64_t audioTotal = 0;
    std::optional<Date> createdAt; // from uploads; absent without an uploads row

    const std::string& id() const noexcept { return uuid; }
    friend bool operator==(const RecordingUploadSummary&, const RecordingUploadSummary&) = default;

    /// Decodes a row of the in-progress summary query (columns named as the fields).
    static RecordingUploadSummary fromRow(const db::Statement& row);
};

/// One recording with failed parts, as the uploads window's failed tab shows it. Equal when every field is
/// equal.
struct FailedRecordingSummary {
    std::string uuid;
    std::optional<std::string> shareId;
    std::int64_t failedCount = 0; // parts with status failed
    std::int64_t totalCount = 0;  // all parts of the recording
    std::optional<Date> createdAt;

    const std::string& id() const noexcept { return uuid; }
    friend bool operator==(const FailedRecordingSummary&, const FailedRecordingSummary&) = default;

    static FailedRecordingSummary fromRow(const db::Statement& row);
};

namespace detail {
inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
inline std::size_t hashDate(const std::optional<Date>& date) noexcept {
    return date ? std::hash<double>{}(date->secondsSinceReferenceDate()) : 0x5bd1e995;
}
} // namespace detail

} // namespace qv

template <> struct std::hash<qv::RecordingUploadSummary> {
    std::size_t operator()(const qv::RecordingUploadSummary& s) const noexcept {
        std::size_t seed = std::hash<std::string>{}(s.uuid);
        qv::detail::hashCombine(seed, std::hash<std::optional<std::string>>{}(s.shareId));
        for (std::int64_t count :
             {s.pendingCount, s.uploadingCount, s.uploadedCount, s.totalCount, s.backoffCount,
              s.cameraPending, s.cameraUploaded, s.cameraTotal, s.screenPending, s.screenUploaded,
              s.screenTotal, s.audioPending, s.audioUploaded, s.audioTotal}) {
            qv::detail::hashCombine(seed, std::hash<std::int64_t>{}(count));
        }
        qv::detail::hashCombine(seed, qv::detail::hashDate(s.createdAt));
        return seed;
    }
};

template <> struct std::hash<qv::FailedRecordingSummary> {
    std::size_t operator()(const qv::FailedRecordingSummary& s) const noexcept {
        std::size_t seed = std::hash<std::string>{}(s.uuid);
        qv::detail::hashCombine(seed, std::hash<std::optional<std::string>>{}(s.shareId));
        qv::detail::hashCombine(seed, std::hash<std::int64_t>{}(s.failedCount));
        qv::detail::hashCombine(seed, std::hash<std::int64_t>{}(s.totalCount));
        qv::detail::hashCombine(seed, qv::detail::hashDate(s.createdAt));
        return seed;
    }
};
