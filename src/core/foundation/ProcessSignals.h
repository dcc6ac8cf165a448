#pragma once

namespace qv {

// Process-wide signal set-up, done once at start-up.
namespace ProcessSignals {

// Ignores SIGPIPE for the whole process, so that writing to a pipe or socket whose reader has gone away fails
// with EPIPE instead of ending the process. Stays in force for the life of the process; the previous
// disposition is not kept and a failure is not reported.
void ignoreSIGPIPE();

} // namespace ProcessSignals

} // namespace qv
