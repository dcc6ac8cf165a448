/*
 * Walks a directory once without recursion and collects matching paths, giving up the partial
 * result if the walk fails midway.
 */
#include "core/foundation/DirectoryListing.h"

#include <system_error>

namespace qv {

std::optional<std::vector<std::filesystem::path>> urlsWithExtension(std::string_view extension,
                                                                    const std::filesystem::path& directory) {
    std::error_code error;
    std::filesystem::directory_iterator it(directory, error);
    if (error)
        return std::nullopt;
    std::vector<std::filesystem::path> result;
    // A failed increment sets `error` and makes the iterator equal to end, so the loop stops and
    // the check after it decides.
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        const auto& path = it->path();
        const std::string ext = path.extension().string(); // "" for ".json" alone, as for any hidden name
        // The size test drops names without an extension and names ending in a bare dot, so an
        // empty `extension` matches nothing.
        if (ext.size() > 1 && std::string_view(ext).substr(1) == extension)
            result.push_back(path);
    }
    if (error)
        return std::nullopt;
    return result;
}

} // namespace qv
