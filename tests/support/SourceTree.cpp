/*
 * Resolves paths against the source folder named in the environment; an absolute `relative`
 * replaces that folder altogether, as the path operator / does.
 */
#include "support/SourceTree.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qv {

std::filesystem::path sourceTreePath(std::string_view relative) {
    const char* root = std::getenv("QV_SOURCE_DIR");
    if (root == nullptr || *root == '\0') {
        throw std::runtime_error("QV_SOURCE_DIR is not set: run the tests through ctest, or set it to the "
                                 "source folder, to find " +
                                 std::string(relative));
    }
    return std::filesystem::path(root) / relative;
}

} // namespace qv
