#include "platform/capture/Libpulse.h"

#include <array>
#include <pthread.h>
#include <thread>

namespace qv {

std::variant<Libpulse, std::string> Libpulse::open() {
    static constexpr std::array<const char*, 1> kSonames = {"libpulse.so.0"};
    // Its users wait for the launch's hold before their first connection (PulseConnection::connect), outside
    // this one-time load: the main thread, which never waits on its own hold, is then never caught here
    // behind a thread that does.
    SharedLibraries library(kSonames, SharedLibraries::Hold::ignore);
    Libpulse functions;
    QV_LIBPULSE_FUNCTIONS(QV_RESOLVE_LIBRARY_FUNCTION)
    return functions;
}

const Libpulse& libpulse() {
    return loadedOrThrow<Libpulse>();
}

void openLibpulseAhead() {
    std::thread([] {
        pthread_setname_np(pthread_self(), "qv.libpulse");
        LaunchLoadHold::wait();
        (void)loadedOnce<Libpulse>(); // a library that will not load is logged, and its users told, as usual
    }).detach();
}

} // namespace qv
