#pragma once

// The backend's upload policy of one recording: where the parts of the recording are posted and with which
// form fields.

#include "platform/base/Json.h"

#include <map>
#include <string>
#include <string_view>

namespace qv {

/// The target of a multipart POST to object storage and the form fields to send with the file. Field names
/// are kept exactly as the backend sent them (the storage upload looks up "key" among them).
struct S3PostPolicy {
    std::string url;
    std::map<std::string, std::string> fields;
    friend bool operator==(const S3PostPolicy&, const S3PostPolicy&) = default;
};

/// The reply of the upload-policy call. Every member is required. `expiresAt` is kept as the text the
/// backend sent; whoever caches the policy parses it.
struct UploadPolicy {
    S3PostPolicy policy;
    std::string prefix;
    std::string uuid;
    std::string expiresAt;
    friend bool operator==(const UploadPolicy&, const UploadPolicy&) = default;
};

/// Encoding writes the keys "url", "fields" and "policy", "prefix", "uuid", "expiresAt". Decoding reads the
/// same keys strictly (JsonError on a missing key or a value of the wrong type).
void to_json(Json& out, const S3PostPolicy& value);
void from_json(const Json& in, S3PostPolicy& value);
void to_json(Json& out, const UploadPolicy& value);
void from_json(const Json& in, UploadPolicy& value);

/// Decodes the reply body of the upload-policy call. The member names of both records are converted from
/// snake case first (so "expires_at" and "expiresAt" both fill `expiresAt`); the names inside "fields" are
/// left alone. Throws JsonError.
UploadPolicy decodeUploadPolicy(std::string_view body);

/// A member name converted from snake case: a name without an inner underscore is unchanged; otherwise the
/// inner part is split at its underscores (runs of them count as one), the first word is lower-cased, every
/// later word gets an upper-case first letter and lower-case rest, the words are joined, and the leading and
/// trailing underscores are kept ("_expires_at_" -> "_expiresAt_", "Upload_URL" -> "uploadUrl").
std::string convertFromSnakeCase(std::string_view name);

} // namespace qv
