#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Where the upload engine may touch the disk. Package names and part paths come back from stored records (the
// queue, project descriptions) and are checked here before anything is read by name or removed: a package
// name is one plain path component, and removals happen only inside the recordings folder and never through a
// symbolic link.
namespace qv::RecordingPaths {

/// True for a non-empty name without "/" or NUL that is neither "." nor "..".
bool isSinglePathComponent(std::string_view name);

/// "<recordings folder>/<packageName>" without creating anything; none when no Movies folder is known or the
/// name is not one plain path component.
std::optional<std::filesystem::path> packageFolder(const std::string& packageName);

/// Why `path` may not be removed, or none when it may: it must be an existing entry that is not a symbolic
/// link, and its folder, with every link resolved, must lie inside the recordings folder (the recordings
/// folder itself is never removed). Blocking (it reads the file system).
std::optional<std::string> removalRefusal(const std::filesystem::path& path);

/// Removes the folder `path` and everything in it, once removalRefusal allows it. The removal works through
/// descriptors opened without following links, so no link is followed at any depth, even one put in place
/// while it runs: a link found inside is removed itself, never what it points to, and a folder replaced by a
/// link before it is entered is refused. Throws qv::Error ("ProjectService", -1 for a refusal; POSIX domain
/// otherwise) and stops at the first failure. Blocking.
void removeFolderTree(const std::filesystem::path& path);

} // namespace qv::RecordingPaths
