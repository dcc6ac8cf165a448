#pragma once

// What the benchmarks share: a log sink that drops everything (logging is not what they measure), a network
// path monitor that never reports, so the network counts as usable from the start, the peak memory reading,
// and the comparison of several sides in turns.

#include "platform/base/LogSink.h"
#include "platform/net/NetworkPathMonitor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

/// The last value of `key` ("frame", "dup_frames") in an ffmpeg -progress report; -1 when there is none.
inline long long lastProgressValue(const std::filesystem::path& progress, std::string_view key) {
    std::ifstream in(progress);
    long long value = -1;
    for (std::string line; std::getline(in, line);) {
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=') {
            value = std::atoll(line.c_str() + key.size() + 1);
        }
    }
    return value;
}

/// The value at quantile q (0 to 1) of `values`, which it sorts; 0 for none.
inline double quantile(std::vector<double>& values, double q) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

/// CPU time of the whole process (every thread), in microseconds.
inline double processCpuUs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

/// One side of a comparison: runs the operation once; false when it failed.
struct Side {
    std::string name;
    std::function<bool()> run;
};

/// Runs the sides in turns: each round calls every side once, the side going first changing from round to
/// round, so that all sides meet the same load on the machine (a side run as a block of its own meets
/// another). Reports per side "<name>_us", the median wall time of a call, and "<name>_cpu_us", the median
/// CPU time of the whole process during a call; and for every side but the last, the anchor, "<name>_ratio":
/// the median over the rounds of its time over the anchor's in the same round.
inline void compareInTurns(benchmark::State& state, const std::vector<Side>& sides) {
    const std::size_t count = sides.size();
    std::vector<std::vector<double>> times(count);
    std::vector<std::vector<double>> cpu(count);
    std::size_t rounds = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t side = (rounds + k) % count;
            const double cpuStart = processCpuUs();
            const auto start = std::chrono::steady_clock::now();
            if (!sides[side].run()) {
                state.SkipWithError((sides[side].name + " failed").c_str());
                return;
            }
            times[side].push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            cpu[side].push_back(processCpuUs() - cpuStart);
        }
        ++rounds;
    }
    for (std::size_t side = 0; side + 1 < count; ++side) {
        std::vector<double> ratios;
        for (std::size_t round = 0; round < rounds; ++round) {
            ratios.push_back(times[side][round] / times.back()[round]);
        }
        state.counters[sides[side].name + "_ratio"] = quantile(ratios, 0.5);
    }
    for (std::size_t side = 0; side < count; ++side) {
        state.counters[sides[side].name + "_us"] = quantile(times[side], 0.5);
        state.counters[sides[side].name + "_cpu_us"] = quantile(cpu[side], 0.5);
    }
}

} // namespace qv::bench
