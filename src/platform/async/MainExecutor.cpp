/*
 * Keeps one process-wide atomic pointer to the main executor, without owning it. Installing stores
 * with release and lookups load with acquire, so a thread that sees the pointer also sees the
 * executor's construction.
 */
#include "platform/async/MainExecutor.h"

#include <atomic>
#include <stdexcept>

namespace qv {

namespace {
std::atomic<Executor*> mainSlot{nullptr};
}

Executor& MainExecutor::get() {
    auto* executor = mainSlot.load(std::memory_order_acquire);
    if (executor == nullptr) {
        throw std::logic_error("qv::MainExecutor: no main executor installed");
    }
    return *executor;
}

Executor* MainExecutor::tryGet() noexcept {
    return mainSlot.load(std::memory_order_acquire);
}

void MainExecutor::set(Executor* executor) noexcept {
    mainSlot.store(executor, std::memory_order_release);
}

bool MainExecutor::isCurrent() noexcept {
    auto* executor = tryGet();
    return executor != nullptr && executor->isCurrent();
}

// Nested scopes must end in reverse order, since each puts back the pointer it displaced.
MainExecutor::Scope::Scope(Executor& executor) noexcept : previous_(mainSlot.exchange(&executor)) {}

MainExecutor::Scope::~Scope() {
    mainSlot.store(previous_, std::memory_order_release);
}

} // namespace qv
