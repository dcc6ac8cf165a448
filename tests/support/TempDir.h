#pragma once

#include "platform/base/UserFolders.h"

#include <filesystem>
#include <string_view>

namespace qv {

// A fresh private (0700) folder under $TMPDIR (or /tmp) for one test, removed with everything in it on
// destruction.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "qv-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

/// A user's folders inside `home` (Videos, Library, config, tmp), created, for UserFolders::ScopedOverride.
UserFolderPaths makePrivateUserFolders(const std::filesystem::path& home);

} // namespace qv
