#pragma once

#include <filesystem>
#include <string_view>

namespace qv {

// The file or folder at `relative` inside the source tree, which ctest names in QV_SOURCE_DIR. Throws
// std::runtime_error saying so when the variable is unset or empty (a test binary started by hand), so the
// test fails with that message instead of crashing.
std::filesystem::path sourceTreePath(std::string_view relative);

} // namespace qv
