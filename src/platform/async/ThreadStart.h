#pragma once

#include <functional>
#include <thread>

namespace qv {

/// A new thread inherits its creator's nice value, and an unprivileged program cannot lower it again. The
/// pools and serial queues start their threads on demand from whichever thread posts first, so a queue first
/// used from a thread that runs at a lower priority on purpose (the video writer) would keep that priority
/// for good. These two calls keep such threads at the program's priority.

/// Called by code about to lower its own thread's priority, while that thread still runs at the program's
/// priority: from then on a thread started from a lowered thread is started for it by a starter thread that
/// runs at the program's priority. The first call records that priority and makes the starter.
void prepareLoweredPriority();

/// Starts `body` on a new thread at the program's priority: directly when the calling thread runs at it (or
/// nothing lowered a thread yet), else through the starter.
std::thread startThreadAtProgramPriority(std::function<void()> body);

} // namespace qv
