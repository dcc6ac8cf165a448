#pragma once

#include "platform/async/Executor.h"

#include <QObject>
#include <QPointer>

#include <memory>

namespace qv {

/// The main executor of the app: runs posted work on the Qt GUI thread, through the event loop of
/// `context`'s thread (normally the QApplication object). Once `context` is gone it takes no more work, as a
/// retired executor: tryPost() and its refs answer false, a task hopping onto it ends with a
/// CancellationError where it was, and other work posted to it is dropped with a report on stderr.
///
/// Work it took and that never ran, because `context` went (Qt drops its queued events) or this executor did
/// first, is dropped: a hop among it ends with a CancellationError where it was, as a refused one (see
/// tryPostWithDropHandler).
class QtMainExecutor final : public Executor {
public:
    explicit QtMainExecutor(QObject* context);
    ~QtMainExecutor() override;
    QtMainExecutor(const QtMainExecutor&) = delete;
    QtMainExecutor& operator=(const QtMainExecutor&) = delete;
    void post(std::function<void()> fn) override;
    bool tryPost(std::function<void()> fn) override;
    bool tryPostWithDropHandler(std::function<void()> fn, std::function<void()> dropped) override;

private:
    struct Line;
    class Job;

    QPointer<QObject> context_;
    /// What the queued jobs reach this executor through: they may outlive it.
    std::shared_ptr<Line> line_;
};

} // namespace qv
