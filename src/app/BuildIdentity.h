#pragma once

#include "platform/base/Bundle.h"

#include <string_view>

#ifndef QV_COMPILED_BUNDLE_ID
#error "QV_COMPILED_BUNDLE_ID is set by the build from the configured bundle identifier"
#endif

namespace qv {

/// Whether `identifier`, lowercased, is exactly the development build's identifier.
constexpr bool isDevelopmentBundleId(std::string_view identifier) {
    if (identifier.size() != kDevelopmentBundleId.size()) {
        return false;
    }
    for (std::size_t i = 0; i < identifier.size(); ++i) {
        char c = identifier[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != kDevelopmentBundleId[i]) {
            return false;
        }
    }
    return true;
}

/// The bundle identifier this program was built with.
inline constexpr std::string_view kCompiledBundleId = QV_COMPILED_BUNDLE_ID;
/// Decided when the program is built, never from a file or variable read while it runs: nobody can turn the
/// development commands on in an installed release build by editing its Info.json or its environment.
inline constexpr bool kIsDevelopmentBuild = isDevelopmentBundleId(kCompiledBundleId);

} // namespace qv
