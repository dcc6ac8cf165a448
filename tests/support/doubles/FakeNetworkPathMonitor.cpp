/*
 * Holds the handler, the queue and the last delivered path under one mutex, and moves from idle to
 * started to cancelled without a way back. deliver() updates the path and posts the handler only
 * in the started state.
 */
#include "support/doubles/FakeNetworkPathMonitor.h"

namespace qv {

void FakeNetworkPathMonitor::setPathUpdateHandler(UpdateHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeNetworkPathMonitor::start(Executor& queue) {
    std::lock_guard lock(mutex_);
    // The first queue wins, and a start() after cancel() leaves isStarted() false.
    if (queue_ == nullptr && !cancelled_) {
        queue_ = &queue;
    }
}

void FakeNetworkPathMonitor::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

NetworkPath FakeNetworkPathMonitor::currentPath() const {
    std::lock_guard lock(mutex_);
    return current_;
}

void FakeNetworkPathMonitor::deliver(NetworkPath path) {
    std::lock_guard lock(mutex_);
    if (queue_ == nullptr || cancelled_) {
        return;
    }
    // Stored even without a handler, so currentPath() follows each accepted delivery.
    current_ = path;
    if (handler_) {
        // The handler is copied into the post, so replacing it or cancelling later does not change
        // what is already queued.
        queue_->post([handler = handler_, path = std::move(path)] { handler(path); });
    }
}

bool FakeNetworkPathMonitor::isStarted() const {
    std::lock_guard lock(mutex_);
    return queue_ != nullptr;
}

bool FakeNetworkPathMonitor::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

} // namespace qv
