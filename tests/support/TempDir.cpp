/*
 * Creates and removes the folders that tests work in. A TempDir owns its folder for its whole
 * lifetime, while the user folders made by the function below are left to whoever owns `home`.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qv {

TempDir::TempDir(std::string_view prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + ".XXXXXX";
    // mkdtemp replaces the six X's in place, so `pattern` holds the real folder name afterwards.
    if (!::mkdtemp(pattern.data())) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

UserFolderPaths makePrivateUserFolders(const std::filesystem::path& home) {
    UserFolderPaths paths;
    paths.home = home;
    paths.movies = home / "Videos";
    paths.library = home / "Library";
    paths.config = home / "config";
    paths.temporary = home / "tmp";
    for (const auto& folder : {paths.movies, paths.library, paths.config, paths.temporary}) {
        std::filesystem::create_directories(folder);
    }
    return paths;
}

} // namespace qv
