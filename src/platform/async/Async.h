#pragma once

// The async kit in one include: tasks, executors, actors' strands, cancellation, clocks and timers,
// combinators, streams, continuations and dispatch-style queues. Each header documents its types' contracts.

#include "platform/async/AsyncStream.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Clock.h"
#include "platform/async/Combinators.h"
#include "platform/async/Continuation.h"
#include "platform/async/Executor.h"
#include "platform/async/Hop.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/RepeatingTimer.h"
#include "platform/async/RunBlocking.h"
#include "platform/async/SerialExecutor.h"
#include "platform/async/SerialQueue.h"
#include "platform/async/Sleep.h"
#include "platform/async/Spawn.h"
#include "platform/async/SyncWait.h"
#include "platform/async/Task.h"
#include "platform/async/ThreadPool.h"
