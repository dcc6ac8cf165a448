#include "core/upload/RecordingPaths.h"

#include "core/foundation/FileSystemService.h"

#include <sys/stat.h>

namespace qv::RecordingPaths {

namespace fs = std::filesystem;

bool isSinglePathComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::optional<fs::path> packageFolder(const std::string& packageName) {
    const std::string root = FileSystemService::recordingsFolderPath();
    if (root.empty() || !isSinglePathComponent(packageName)) {
        return std::nullopt;
    }
    return fs::path(root) / packageName;
}

std::optional<std::string> removalRefusal(const fs::path& path) {
    const std::string root = FileSystemService::recordingsFolderPath();
    if (root.empty()) {
        return "Could not locate Movies directory";
    }
    fs::path target = path.lexically_normal();
    if (!target.has_filename() && target.has_parent_path()) {
        target = target.parent_path(); // "folder/" names the folder
    }
    if (!target.has_filename() || target.filename() == ".." || target.filename() == ".") {
        return "Not a removable item: " + path.string();
    }
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        return "No such item: " + target.filename().string();
    }
    if (S_ISLNK(st.st_mode)) {
        return "Refusing to remove a symbolic link: " + target.filename().string();
    }
    std::error_code ec;
    const fs::path folder = fs::canonical(target.parent_path(), ec);
    if (ec) {
        return "Cannot resolve the folder of " + target.filename().string();
    }
    const fs::path recordings = fs::canonical(root, ec);
    if (ec) {
        return "Cannot resolve the recordings folder";
    }
    // The folder must be the recordings folder or lie below it, component by component.
    auto inner = folder.begin();
    for (auto outer = recordings.begin(); outer != recordings.end(); ++outer, ++inner) {
        if (inner == folder.end() || *inner != *outer) {
            return "Refusing to remove outside the recordings folder: " + target.string();
        }
    }
    return std::nullopt;
}

} // namespace qv::RecordingPaths
