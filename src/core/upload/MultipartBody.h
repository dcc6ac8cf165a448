#pragma once

#include "core/upload/UploadScratchDirectory.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace qv {

/// The multipart content type of a part file by its extension (lower-cased): "mp4" and "m4s" "video/mp4",
/// "m4a" "audio/mp4", "m3u8" "application/x-mpegURL", "json" "application/json", "csv" "text/csv", anything
/// else "application/octet-stream".
std::string contentTypeFor(const std::filesystem::path& fileURL);

/// The content type of a presigned PUT by the extension exactly as written: "mp4" "video/mp4", "m4a"
/// "audio/mp4", anything else (also "m4s" or "MP4") "application/octet-stream".
std::string presignedContentTypeFor(const std::filesystem::path& fileURL);

/// A form-data name or file name made safe for its quoted place in a Content-Disposition header: CR, LF and
/// the double quote become "%0D", "%0A" and "%22" (the escaping browsers apply), so no name can end the
/// header line or the quoted string. Every other byte is kept.
std::string escapedFormDataName(std::string_view name);

/// What one POST-policy body is made of.
struct MultipartBodyInput {
    /// The part file (its last component names it); its bytes are read from the normalised form of its path.
    std::filesystem::path fileURL;
    /// The policy's form fields, sent in ascending byte order of their names.
    std::map<std::string, std::string> fields;
    /// "part-name", "fragment-start" and "fragment-duration" are read; other keys are ignored.
    std::map<std::string, std::string> metadata;
    std::string boundary;
    /// The value of "x-amz-meta-uploaded-at" (ISO 8601, whole seconds, UTC).
    std::string uploadedAt;
};

/// Writes the whole "multipart/form-data" body of a POST-policy upload into a new scratch file and returns
/// its path: the policy fields (in "key", every "${filename}" becomes the file's name), a "Content-Type"
/// field, the four "x-amz-meta-" fields (each left out when the policy has a field of that name; a missing
/// value is sent empty), the file part, and the closing delimiter. The file's bytes are copied in reads of 1
/// MiB, so memory use stays bounded for any part size. Throws the file system's error; a partly written
/// scratch file then stays for the sweep.
std::filesystem::path writeMultipartBody(const UploadScratchDirectory& directory,
                                         const MultipartBodyInput& input);

} // namespace qv
