/*
 * Sets one signal disposition through the standard C signal function.
 */
#include "core/foundation/ProcessSignals.h"

#include <csignal>

namespace qv::ProcessSignals {

void ignoreSIGPIPE() {
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace qv::ProcessSignals
