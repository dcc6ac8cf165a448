#pragma once

// A world of manual time for the session tests: a ManualExecutor that is also the main executor, a
// ManualClock, log capture and a scripted alert presenter, with a helper that runs a task to its end while
// time moves in small steps.

#include "platform/async/Clock.h"
#include "platform/async/MainExecutor.h"
#include "platform/async/ManualExecutor.h"
#include "platform/async/Spawn.h"
#include "platform/ui/AlertPresenter.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::session_test {

class ManualWorld : public ::testing::Test {
protected:
    LogCapture logs;
    ManualExecutor executor;
    MainExecutor::Scope mainScope{executor};
    ManualClock clock;
    Clock::Scope clockScope{clock};
    ScriptedAlertPresenter presenter;
    std::vector<std::string> opened;

    /// Runs `task` on the executor, moving time on by 50 ms whenever nothing is left to run, until it ends
    /// (at most `limit` of manual time); rethrows its failure.
    template <class T> T run(Task<T> task, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
        auto handle = spawn(executor, std::move(task));
        std::chrono::milliseconds passed{0};
        executor.runUntilIdle();
        while (!handle.isDone()) {
            if (passed >= limit) {
                throw std::runtime_error("task did not finish");
            }
            clock.advance(std::chrono::milliseconds(50), executor);
            passed += std::chrono::milliseconds(50);
            executor.runUntilIdle();
        }
        return handle.get();
    }
};

} // namespace qv::session_test
