#pragma once

#include "platform/async/Executor.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>

namespace qv {

/// The main executor of the app: runs posted work on the Qt GUI thread, through the event loop of
/// `context`'s thread (normally the QApplication object). Once `context` is gone it takes no more work, as a
/// retired executor: tryPost() and its refs answer false, a task hopping onto it ends with a
/// CancellationError where it was, and other work posted to it is dropped with a report on stderr.
class QtMainExecutor final : public Executor {
public:
    explicit QtMainExecutor(QObject* context);
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;
    void post(std::function<void()> fn) override;
    bool tryPost(std::function<void()> fn) override;

private:
    QPointer<QObject> context_;
    /// Written by every post() and read by every job before it runs (see post()).
    std::atomic<std::uint64_t> handOffs_{0};
};

} // namespace qv
