#pragma once

// What the queue and upload benchmarks share: a log sink that drops everything (logging is not what they
// measure) and a network path monitor that never reports, so the network counts as usable from the start.

#include "platform/base/LogSink.h"
#include "platform/net/NetworkPathMonitor.h"

namespace qv::bench {

class NullSink final : public LogSink {
public:
    bool isEnabled(LogLevel) const override { return false; }
    void write(const LogRecord&) override {}
};

class QuietPathMonitor final : public NetworkPathMonitor {
public:
    void setPathUpdateHandler(UpdateHandler) override {}
    void start(Executor&) override {}
    void cancel() override {}
    NetworkPath currentPath() const override { return NetworkPath{}; }
};

} // namespace qv::bench
