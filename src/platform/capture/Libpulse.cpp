#include "platform/capture/Libpulse.h"

#include "platform/base/SharedLibraries.h"

#include <array>
#include <pthread.h>
#include <thread>

namespace qv {

std::variant<Libpulse, std::string> Libpulse::open() {
    static constexpr std::array<const char*, 1> kSonames = {"libpulse.so.0"};
    SharedLibraries library(kSonames, SharedLibraries::Hold::ignore);
    Libpulse functions;
#define QV_LIBPULSE_RESOLVE(name)                                                                            \
    if (!library.resolve(0, #name, functions.name)) {                                                        \
        return library.error();                                                                              \
    }
    QV_LIBPULSE_FUNCTIONS(QV_LIBPULSE_RESOLVE)
#undef QV_LIBPULSE_RESOLVE
    return functions;
}

const Libpulse& libpulse() {
    return loadedOrThrow<Libpulse>();
}

void openLibpulseAhead() {
    std::thread([] {
        pthread_setname_np(pthread_self(), "qv.libpulse");
        (void)loadedOnce<Libpulse>(); // a library that will not load is logged, and its users told, as usual
    }).detach();
}

} // namespace qv
