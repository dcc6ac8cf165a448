#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

/// The status of one queued file. The part records and the `status` column hold the raw integer, not the
/// enumeration; the values are part of the queue database's file format.
enum class UploadPartStatus : std::int64_t {
    pending = 0,
    uploading = 1,
    uploaded = 2,
    removed = 3,
    manuallyRemoved = 4,
    failed = 5,
};

constexpr std::int64_t rawValue(UploadPartStatus status) noexcept {
    return static_cast<std::int64_t>(status);
}

/// The status for 0 to 5; nullopt for any other value, negative ones included.
constexpr std::optional<UploadPartStatus> uploadPartStatus(std::int64_t raw) noexcept {
    if (raw < 0 || raw > 5) {
        return std::nullopt;
    }
    return static_cast<UploadPartStatus>(raw);
}

/// "pending", "uploading", "uploaded", "removed", "manuallyRemoved", "failed".
constexpr std::string_view uploadPartStatusName(UploadPartStatus status) noexcept {
    switch (status) {
    case UploadPartStatus::pending:
        return "pending";
    case UploadPartStatus::uploading:
        return "uploading";
    case UploadPartStatus::uploaded:
        return "uploaded";
    case UploadPartStatus::removed:
        return "removed";
    case UploadPartStatus::manuallyRemoved:
        return "manuallyRemoved";
    case UploadPartStatus::failed:
        return "failed";
    }
    return "unknown";
}

} // namespace qv
