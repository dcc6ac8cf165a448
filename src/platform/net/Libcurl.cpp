/*
 * Fills a table of libcurl function pointers by name from the shared library, giving up at the
 * first name that does not resolve.
 */
#include "platform/net/Libcurl.h"

#include "platform/base/SharedLibraries.h"

#include <array>

namespace qv {

std::variant<Libcurl, std::string> Libcurl::open() {
    static constexpr std::array<const char*, 1> kSonames = {"libcurl.so.4"};
    SharedLibraries library(kSonames);
    Libcurl functions;
#define QV_LIBCURL_RESOLVE(name)                                                                             \
    if (!library.resolve(0, #name, functions.name)) {                                                        \
        return library.error();                                                                              \
    }
    // Expands to one lookup per listed function, so past this point curl_global_init can itself be
    // called through the table.
    QV_LIBCURL_FUNCTIONS(QV_LIBCURL_RESOLVE)
#undef QV_LIBCURL_RESOLVE
    functions.curl_global_init(CURL_GLOBAL_DEFAULT);
    return functions;
}

const Libcurl& libcurl() {
    return loadedOrThrow<Libcurl>();
}

} // namespace qv
