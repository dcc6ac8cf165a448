#pragma once

// What the benchmarks share: a log sink that drops everything (logging is not what they measure), a network
// path monitor that never reports, so the network counts as usable from the start, and the peak memory
// reading.

#include "platform/base/LogSink.h"
#include "platform/net/NetworkPathMonitor.h"

#include <fstream>
#include <string>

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

/// Peak resident memory of this process so far, in MiB (VmHWM).
inline double peakResidentSetMiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

} // namespace qv::bench
