#pragma once

#include "platform/base/Error.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qv {

/// The failure of one storage upload: the part file concerned and the HTTP status of the storage reply (or
/// the engine's own 403 for a policy to refresh and 500 for another storage error), each when known.
///
/// It carries no message of its own; its description names the status only (never the path), so it can never
/// be mistaken for a time-out by a text search for "timed out".
class UploadError : public Error {
public:
    static constexpr std::string_view kDomain = "ProjectService.UploadError";

    UploadError(std::optional<std::string> filepath, std::optional<int> statusCode);

    const std::optional<std::string>& filepath() const noexcept { return filepath_; }
    const std::optional<int>& statusCode() const noexcept { return statusCode_; }

    friend bool operator==(const UploadError& a, const UploadError& b) noexcept {
        return a.filepath_ == b.filepath_ && a.statusCode_ == b.statusCode_;
    }

private:
    std::optional<std::string> filepath_;
    std::optional<int> statusCode_;
};

} // namespace qv
