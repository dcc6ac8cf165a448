#pragma once

#include "core/foundation/DeviceCapabilities.h"
#include "core/foundation/QuorviaLogger.h"
#include "core/foundation/StorageDiagnostics.h"
#include "platform/async/Task.h"
#include "widget/session/RecordingAlerts.h"
#include "widget/session/RecordingSupport.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

class AudioControllerProtocol;
class CameraControllerProtocol;
class Clock;
class UserDefaults;

/// What the pre-flight checks read of the machine. Each is asked afresh on every run; tests inject values.
struct PreflightProbes {
    std::function<bool()> screenCaptureAccess;
    std::function<ThermalState()> thermalState;
    std::function<CPUTicks()> cpuTicks;
    std::function<MemoryStatus()> memoryStatus;
    /// One storage snapshot of the home folder's volume, within `timeoutSeconds`.
    std::function<Task<StorageDiagnostics>(double timeoutSeconds)> storage;
    std::function<std::uint64_t()> physicalMemory;
    std::function<bool()> isAppleSilicon;
    /// Whether a camera / a microphone is selected (a device other than "none").
    std::function<Task<bool>()> cameraSelected;
    std::function<Task<bool>()> microphoneSelected;
    /// Where "systemSound" is read (null: the standard defaults).
    UserDefaults* defaults = nullptr;
    /// The clock of the CPU sample's wait (null: Clock::current()).
    Clock* clock = nullptr;

    /// The machine's own probes; the selected devices come from the two controllers (either may be null: no
    /// device of that kind).
    static PreflightProbes live(std::shared_ptr<CameraControllerProtocol> camera,
                                std::shared_ptr<AudioControllerProtocol> audio);
};

/// Whether the machine is fit to record before an instant display capture starts. A missing screen-capture
/// permission blocks the take (with its own alert); every other problem is a warning the user may override.
/// At most one warning is shown; when several problems exist, the one kept is, from strongest to weakest: the
/// disk, critical memory, the thermal state, the CPU load; the low-memory advisory only speaks when none of
/// these did.
///
/// On Linux: the permission is the X display being reachable; the thermal state comes from the kernel's
/// thermal zones; the CPU load from /proc/stat; free memory is the kernel's available-memory estimate (see
/// RecordingSupport::memoryStatus); the disk figures come from statvfs, which knows no local snapshots and no
/// hidden container space, so the hidden-space warning can only come from a tool configured for it.
class PreflightChecks {
public:
    struct Finding {
        bool passed = true;
        std::optional<std::string> message;
        std::optional<std::string> link;
    };
    struct DiskFinding {
        std::string message;
        std::string link;
    };

    static constexpr double kCPUWarningPercent = 78.0;
    static constexpr double kCPUSampleSeconds = 0.2;
    static constexpr double kStorageTimeoutSeconds = 2.0;
    static constexpr std::int64_t kMinimumUsableBytes = 20'000'000'000;

    PreflightChecks(RecordingAlerts& alerts, PreflightProbes probes);

    /// True when the take may start.
    Task<bool> runPreflightChecks();
    Task<Finding> checkThermalAndCPU();
    /// One measurement over 0.2 s, in percent of all processors; none when the counters cannot be read.
    Task<std::optional<double>> sampleCPULoad();
    Task<std::optional<DiskFinding>> checkDiskSpace();

private:
    /// The low-memory advisory: a finding when 3 or more sources are recorded, else none.
    Task<std::optional<Finding>> memoryAdvisory();

    const QuorviaLogger logger_{"RecordingController"};
    RecordingAlerts& alerts_;
    PreflightProbes probes_;
};

} // namespace qv
