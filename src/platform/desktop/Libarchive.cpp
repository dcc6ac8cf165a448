/*
 * Fills the table of libarchive function pointers by looking each one up by name in the shared
 * library, stopping with the library's error text at the first name that cannot be resolved.
 */
#include "platform/desktop/Libarchive.h"

#include "platform/base/SharedLibraries.h"

#include <array>

namespace qv {

std::variant<Libarchive, std::string> Libarchive::open() {
    static constexpr std::array<const char*, 1> kSonames = {"libarchive.so.13"};
    SharedLibraries library(kSonames);
    Libarchive functions;
// One token serves as both the symbol's name and the member that receives its address, so the two
// cannot drift apart.
#define QV_LIBARCHIVE_RESOLVE(name)                                                                          \
    if (!library.resolve(0, #name, functions.name)) {                                                        \
        return library.error();                                                                              \
    }
    QV_LIBARCHIVE_FUNCTIONS(QV_LIBARCHIVE_RESOLVE)
#undef QV_LIBARCHIVE_RESOLVE
    return functions;
}

const Libarchive& libarchive() {
    return loadedOrThrow<Libarchive>();
}

} // namespace qv
