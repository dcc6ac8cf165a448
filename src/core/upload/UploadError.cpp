/*
 * Builds the error from an optional status: the base class gets the code, or 0 when none is known,
 * and a text such as "UploadError(statusCode: nil)".
 */
#include "core/upload/UploadError.h"

#include <utility>

namespace qv {

namespace {
std::string describe(const std::optional<int>& statusCode) {
    return "UploadError(statusCode: " + (statusCode ? std::to_string(*statusCode) : std::string("nil")) + ")";
}
} // namespace

UploadError::UploadError(std::optional<std::string> filepath, std::optional<int> statusCode)
    : Error(std::string(kDomain), statusCode.value_or(0), describe(statusCode)),
      filepath_(std::move(filepath)), statusCode_(statusCode) {}

} // namespace qv
