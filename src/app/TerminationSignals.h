#pragma once

#include <vector>

namespace qv {

/// SIGTERM and SIGINT turned into readable bytes: the handlers only write the signal number to a pipe
/// (async-signal-safe), and the main loop watches the read end and takes the power-off path from there.
class TerminationSignals {
public:
    /// Installs the handlers once per process and returns the one instance (never destroyed).
    static TerminationSignals& install();

    /// The pipe's read end, non-blocking; readable while signals are pending.
    int readDescriptor() const { return readFd_; }
    /// The signal numbers received since the last call, in order; empty when none.
    std::vector<int> drain();

private:
    TerminationSignals();
    int readFd_ = -1;
};

} // namespace qv
