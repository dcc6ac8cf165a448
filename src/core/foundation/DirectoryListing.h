#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qv {

/// The entries of `directory`, one level deep and hidden entries included, whose extension (without the dot)
/// equals `extension` exactly, letter case included: "json" keeps "a.json" but neither "b.JSON" nor
/// "c.json.tmp". Listing order. Nothing when the directory cannot be listed.
std::optional<std::vector<std::filesystem::path>> urlsWithExtension(std::string_view extension,
                                                                    const std::filesystem::path& directory);

} // namespace qv
