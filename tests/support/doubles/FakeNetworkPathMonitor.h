#pragma once

#include <mutex>

#include "platform/net/NetworkPathMonitor.h"

namespace qv {

// A NetworkPathMonitor driven by the test: deliver(path) posts the handler with path to the queue given to
// start(), as the real monitor would on a change. Nothing is delivered on start(); deliveries before start()
// or after cancel() are dropped.
class FakeNetworkPathMonitor final : public NetworkPathMonitor {
public:
    void setPathUpdateHandler(UpdateHandler handler) override;
    void start(Executor& queue) override;
    void cancel() override;
    NetworkPath currentPath() const override;

    void deliver(NetworkPath path);
    bool isStarted() const;
    bool isCancelled() const;

private:
    mutable std::mutex mutex_;
    UpdateHandler handler_;
    Executor* queue_ = nullptr;
    NetworkPath current_;
    bool cancelled_ = false;
};

} // namespace qv
