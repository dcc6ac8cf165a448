#pragma once

#include "core/foundation/QuorviaLogger.h"
#include "core/recording/MasterClock.h"
#include "widget/session/ActivityLogFile.h"
#include "widget/session/RecordingControllerSeams.h"

#include <functional>
#include <memory>

namespace qv {

/// What a take's activity loggers are started over.
struct ActivityLoggingSources {
    /// The take's master clock.
    std::function<std::shared_ptr<MasterClock>()> masterClock;
    /// The recorded region for a screen video of `screenSize` pixels; none when the take has none (a
    /// camera-only take, or no key display).
    std::function<std::shared_ptr<const ActivityBounds>(Size screenSize)> bounds;
};

/// A keyboard or mouse logger as the recording controller starts and stops it.
template <class Logger> class ActivityLoggerSeam final : public RecordingActivityLogger {
public:
    /// `reportsMissingRegion`: this seam logs a take without a recorded region (one of a pair does).
    ActivityLoggerSeam(std::shared_ptr<Logger> logger, ActivityLoggingSources sources,
                       bool reportsMissingRegion)
        : logger_(std::move(logger)), sources_(std::move(sources)),
          reportsMissingRegion_(reportsMissingRegion) {}

    Task<void> start(std::filesystem::path takeFolder, Size screenSize) override {
        auto bounds = sources_.bounds(screenSize);
        if (!bounds) {
            if (reportsMissingRegion_) {
                log_.warning(
                    "[RecordingController] Activity logging skipped — no bounds handler (camera-only, or "
                    "keyDisplayId unresolved)");
            }
            co_return;
        }
        co_await logger_->start(std::move(takeFolder), sources_.masterClock(), std::move(bounds));
    }
    Task<void> stop() override { co_await logger_->stop(); }

    const std::shared_ptr<Logger>& logger() const { return logger_; }

private:
    const QuorviaLogger log_{"RecordingController"};
    std::shared_ptr<Logger> logger_;
    ActivityLoggingSources sources_;
    bool reportsMissingRegion_;
};

} // namespace qv
