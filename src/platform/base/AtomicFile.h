#pragma once

#include "platform/base/Bytes.h"

#include <filesystem>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

namespace qv {

// Replaces the file at path with contents so that a reader (or the next start after a crash or power loss)
// sees either the old file or the new one, never a mix: the contents go to a new temporary file beside it
// ("<name>.tmp.XXXXXX"), which is flushed to disk (fsync), given permissions, renamed over path, and then the
// folder is flushed. The folder must exist. A failure removes the temporary file and throws qv::Error
// (kPOSIXErrorDomain, the errno value); the old file is then unchanged. A crash mid-write can leave a stray
// temporary file, which nothing reads. Concurrent writers of one path are safe (each uses its own temporary;
// the last rename wins).
void writeFileAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> contents,
                         std::filesystem::perms permissions = std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
void writeFileAtomically(const std::filesystem::path& path, std::string_view contents,
                         std::filesystem::perms permissions = std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);

// The whole contents of a file; throws qv::Error (kPOSIXErrorDomain) when it cannot be read, and with EFBIG
// when it holds more than `maxBytes` (of which no more than that is read).
Bytes readFile(const std::filesystem::path& path,
               std::size_t maxBytes = std::numeric_limits<std::size_t>::max());

// For tests: called inside writeFileAtomically after the temporary file is complete and flushed and before
// the rename, with the temporary's path; a test makes it kill the process to show that a crash at that point
// keeps the old file. Null removes it. Not thread-safe with concurrent writes; set it only in a test's own
// process.
void setAtomicWriteHookForTesting(std::function<void(const std::filesystem::path& temporary)> hook);

} // namespace qv
