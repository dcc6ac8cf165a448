/*
 * Carries SIGTERM and SIGINT out of handler context: install() sets up the pipe and handlers on
 * first use, forwardSignal() fills the pipe and drain() empties it.
 */
#include "app/TerminationSignals.h"

#include "platform/base/Error.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace qv {

namespace {

// File-level because a signal handler is passed no object pointer.
int writeFd = -1;

extern "C" void forwardSignal(int signal) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds enough to wake the loop.
    [[maybe_unused]] const ssize_t written = ::write(writeFd, &byte, 1);
    errno = saved;
}

} // namespace

TerminationSignals& TerminationSignals::install() {
    // If the constructor throws, the next call tries again.
    static TerminationSignals* signals = new TerminationSignals();
    return *signals;
}

TerminationSignals::TerminationSignals() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw posixError(errno, "pipe2");
    }
    readFd_ = fds[0];
    // Set before the handlers go in, or an early signal would be written to -1 and lost.
    writeFd = fds[1];
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

std::vector<int> TerminationSignals::drain() {
    std::vector<int> received;
    unsigned char buffer[64];
    for (;;) {
        const ssize_t count = ::read(readFd_, buffer, sizeof buffer);
        // An empty pipe gives -1 rather than blocking: 70 pending bytes read as 64, 6, then -1.
        if (count <= 0) {
            break;
        }
        received.insert(received.end(), buffer, buffer + count);
    }
    return received;
}

} // namespace qv
