#pragma once

#include "platform/base/Date.h"
#include "platform/base/FileDescriptor.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qv {

/// The folder "quorvia-uploads" that holds the scratch files of multipart upload bodies.
///
/// It is private to the user, whatever folder it lives in: open() creates it (with missing parents) with mode
/// 0700, and accepts an existing one only when it is a real directory (not a symbolic link) owned by the
/// effective user; a folder of ours that others may read is narrowed to 0700. Scratch files are created
/// inside it through the opened folder, exclusively (never an existing name or a link) with mode 0600. The
/// sweep removes only regular files and never follows a link. Errors are qv::Error in the POSIX domain (or
/// "ProjectService", -1 for a folder that is not private).
class UploadScratchDirectory {
public:
    /// Reads a file's creation date; none when it cannot be read.
    using CreationDateReader = std::function<std::optional<Date>(const std::filesystem::path&)>;

    /// The per-user default: "$XDG_CACHE_HOME/Quorvia/quorvia-uploads" (else "<home>/.cache/Quorvia/...").
    static std::filesystem::path defaultPath();

    /// An open scratch file, written through its descriptor; closed on destruction.
    class File {
    public:
        File(std::filesystem::path path, FileDescriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}
        const std::filesystem::path& path() const noexcept { return path_; }
        /// Writes every byte or throws.
        void write(const void* data, std::size_t size);
        void write(const std::string& text) { write(text.data(), text.size()); }
        /// Closes the descriptor (a failure is ignored).
        void close() noexcept { fd_.reset(); }

    private:
        std::filesystem::path path_;
        FileDescriptor fd_;
    };

    explicit UploadScratchDirectory(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const noexcept { return path_; }

    /// Creates or checks the folder (see above); throws when it cannot be made private.
    void open() const;
    /// A new empty file "upload-<UUID>.dat" in the folder, created exclusively with mode 0600. Throws.
    File createFile() const;
    /// Removes the regular, non-hidden files whose creation date is before `cutoff`; returns how many. Any
    /// error in reaching the folder gives 0; entries whose date cannot be read are skipped.
    std::size_t sweep(Date cutoff, const CreationDateReader& creationDate) const;
    /// The file system's creation (birth) time, or the last modification where the file system keeps no birth
    /// time (a scratch file is written once, right after its creation); none when it cannot be examined.
    static std::optional<Date> fileCreationDate(const std::filesystem::path& path);

private:
    FileDescriptor openDirectory() const;

    std::filesystem::path path_;
};

} // namespace qv
