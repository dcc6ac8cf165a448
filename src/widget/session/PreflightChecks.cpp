/*
 * Decides whether a screen take may start by reading the machine through a set of replaceable
 * probes. A run tests the capture permission first, then heat and CPU load, memory and disk in
 * turn, with a later problem overwriting an earlier one, so a single finding is left at the end.
 * Only when nothing was found on a computer low on installed memory does the number of recorded
 * sources matter. The remaining finding goes to the alerts object, and the user's answer becomes
 * the result.
 */
#include "widget/session/PreflightChecks.h"

#include "core/foundation/Globals.h"
#include "platform/async/Cancellation.h"
#include "platform/async/Clock.h"
#include "platform/async/Sleep.h"
#include "platform/base/UserDefaults.h"
#include "widget/capture/AudioState.h"
#include "widget/capture/CameraState.h"

#include <fmt/format.h>

namespace qv {

namespace {

constexpr std::string_view kHotMessage =
    "Your computer is running hot. Recording now may result in poor performance or quality issues.";
constexpr std::string_view kBusyMessage =
    "Your CPU is under heavy load. Consider closing some applications before recording.";
constexpr std::string_view kLowMemoryMessage = "You are low on available memory, this may impact recording";
constexpr std::string_view kGenericMessage = "System conditions may affect recording quality.";
// The 20 GB in this text is kMinimumUsableBytes spelled out; change the two together.
constexpr std::string_view kLowDiskMessage =
    "The disk that holds your recordings has less than 20 GB of usable free space. A recording stops "
    "mid-session if free space runs out, and a disk that is read-only or out of file slots has none usable "
    "however much it shows free. Free up space before recording — see Learn More for what counts and how to "
    "check.";
constexpr std::string_view kHiddenSpaceMessage =
    "The disk that holds your recordings reports plenty of free space, but a large amount of it is hidden "
    "storage that isn't usable right now — this can interrupt recordings. See Learn More to reclaim it.";

// The help link of every finding except the disk ones, which carry the free-space article.
std::string stopHelp() {
    return std::string(Globals::recordingsStopHelpURL);
}

} // namespace

// Leaves `defaults` and `clock` null, so the checks fall back to the standard defaults and the
// current clock.
PreflightProbes PreflightProbes::live(std::shared_ptr<CameraControllerProtocol> camera,
                                      std::shared_ptr<AudioControllerProtocol> audio) {
    PreflightProbes probes;
    probes.screenCaptureAccess = [] {
        return RecordingSupport::screenCaptureAccess();
    };
    probes.thermalState = [] {
        return DeviceCapabilities::thermalState();
    };
    probes.cpuTicks = [] {
        return RecordingSupport::cpuTicks();
    };
    probes.memoryStatus = [] {
        return RecordingSupport::memoryStatus();
    };
    probes.storage = [](double timeoutSeconds) {
        return StorageDiagnostics::capture(timeoutSeconds);
    };
    probes.physicalMemory = [] {
        return DeviceCapabilities::physicalMemory();
    };
    probes.isAppleSilicon = [] {
        return DeviceCapabilities::isAppleSilicon();
    };
    // The closure shares ownership of the controller, so it stays alive as long as the probe. The
    // coroutine reads `camera` from the closure, not from its own frame, so the probe must outlive
    // the task it returns.
    probes.cameraSelected = [camera]() -> Task<bool> {
        co_return camera && camera->state().selectedDevice.get().id != Device::none.id;
    };
    probes.microphoneSelected = [audio]() -> Task<bool> {
        co_return audio && audio->state().selectedDevice.get().id != Device::none.id;
    };
    return probes;
}

// `alerts` is kept by reference and must outlive this object and any check still running.
PreflightChecks::PreflightChecks(RecordingAlerts& alerts, PreflightProbes probes)
    : alerts_(alerts), probes_(std::move(probes)) {}

Task<bool> PreflightChecks::runPreflightChecks() {
    if (!probes_.screenCaptureAccess()) {
        constexpr std::string_view line =
            "[RecordingController] Pre-flight: screen recording permission not granted — aborting start";
        logger_.error(line);
        QuorviaLogger::remoteLogCapture(line);
        if (isCancelled()) {
            co_return false;
        }
        // The answer is ignored: without the permission the take is refused whatever the user
        // presses.
        co_await alerts_.presentAlert(makeScreenPermissionAlert);
        co_return false;
    }

    Finding finding = co_await checkThermalAndCPU();

    const MemoryStatus memory = probes_.memoryStatus();
    const std::string memoryLine =
        fmt::format("[RecordingController] Memory check: {} {}", memory.freeMiB, memory.level);
    logger_.info(memoryLine);
    QuorviaLogger::remoteLogBreadcrumb(memoryLine);
    // Only the level decides; the free amount is just logged. The assignment drops a heat or CPU
    // finding made above.
    if (memory.level == "critical") {
        finding = {false, std::string(kLowMemoryMessage), stopHelp()};
    }

    const std::optional<DiskFinding> disk = co_await checkDiskSpace();
    // Comes after the memory test so that a disk problem replaces whatever was found before it.
    if (disk) {
        finding = {false, disk->message, disk->link};
    }

    if (!disk && finding.passed) {
        // This looks at installed memory, not at what is free now. A computer with enough of it
        // starts here without any question.
        if (!DeviceCapabilities::isLowMemory(probes_.physicalMemory())) {
            co_return true;
        }
        std::optional<Finding> advisory = co_await memoryAdvisory();
        if (!advisory) {
            co_return true;
        }
        finding = std::move(*advisory);
    }

    // A take cancelled while the checks ran must not bring up a warning.
    if (isCancelled()) {
        co_return false;
    }
    // The link always has a value here, so this warning always offers its third button.
    co_return co_await alerts_.showRecordingWarning(finding.message.value_or(std::string(kGenericMessage)),
                                                    finding.link.value_or(stopHelp()));
}

Task<PreflightChecks::Finding> PreflightChecks::checkThermalAndCPU() {
    const ThermalState thermal = probes_.thermalState();
    // Returning here skips the CPU sample and its 200 ms wait.
    if (thermal == ThermalState::serious || thermal == ThermalState::critical) {
        co_return Finding{false, std::string(kHotMessage), stopHelp()};
    }
    const std::optional<double> load = co_await sampleCPULoad();
    // A load that could not be measured passes, and so does one of exactly 78 percent.
    if (load && *load > kCPUWarningPercent) {
        co_return Finding{false, std::string(kBusyMessage), stopHelp()};
    }
    co_return Finding{};
}

// The counters are running totals, so the load is the share of non-idle ticks between two
// readings. If the total grows by 800 and idle by 120, the result is (1 - 120/800) * 100 = 85,
// which is over the limit.
Task<std::optional<double>> PreflightChecks::sampleCPULoad() {
    const CPUTicks first = probes_.cpuTicks();
    if (first.failed) {
        co_return std::nullopt;
    }
    try {
        Clock& clock = probes_.clock ? *probes_.clock : Clock::current();
        co_await sleepFor(clock, std::chrono::milliseconds(200));
    } catch (const CancellationError&) {
        // A wait cut short still measures what passed.
    }
    const CPUTicks second = probes_.cpuTicks();
    // An unchanged total would mean dividing by zero, and an idle counter that went backwards
    // would give a meaningless load.
    if (second.failed || second.total <= first.total || second.idle < first.idle) {
        co_return std::nullopt;
    }
    const double totalDelta = static_cast<double>(second.total - first.total);
    const double idleDelta = static_cast<double>(second.idle - first.idle);
    co_return (1.0 - idleDelta / totalDelta) * 100.0;
}

Task<std::optional<PreflightChecks::DiskFinding>> PreflightChecks::checkDiskSpace() {
    const StorageDiagnostics storage = co_await probes_.storage(kStorageTimeoutSeconds);
    // A snapshot without a volume size says nothing about the disk, so it counts as no problem.
    if (storage.totalBytes < 1) {
        co_return std::nullopt;
    }
    // The more pessimistic figure counts: with 50 GB in one and 15 GB in the other, usable is 15
    // GB and the warning appears. Exactly 20,000,000,000 bytes still passes.
    const std::int64_t usable = std::min(storage.importantFreeBytes, storage.realFreeBytes);
    if (usable < kMinimumUsableBytes) {
        co_return DiskFinding{std::string(kLowDiskMessage), std::string(Globals::freeDiskSpaceHelpURL)};
    }
    // The measured hidden amount is preferred; otherwise it is estimated as the gap between the
    // two free-space figures, with a negative gap taken as none.
    const std::int64_t hidden = std::max<std::int64_t>(
        0, storage.containerHiddenBytes.value_or(storage.headlineFreeBytes - storage.importantFreeBytes));
    // More than two fifths of the volume must be hidden. On a 500 GB disk the limit is 200 GB, so
    // 300 GB headline against 80 GB important free hides 220 GB and warns.
    if (hidden > (2 * storage.totalBytes) / 5) {
        co_return DiskFinding{std::string(kHiddenSpaceMessage), std::string(Globals::freeDiskSpaceHelpURL)};
    }
    co_return std::nullopt;
}

Task<std::optional<PreflightChecks::Finding>> PreflightChecks::memoryAdvisory() {
    const bool camera = co_await probes_.cameraSelected();
    const bool microphone = co_await probes_.microphoneSelected();
    UserDefaults& defaults = probes_.defaults ? *probes_.defaults : UserDefaults::standard();
    const bool systemSound = defaults.boolValue("systemSound").value_or(false);
    // The screen always counts as one. Adding a camera makes 2 and stays silent; adding a
    // microphone as well makes 3 and warns.
    const int sources = 1 + (camera ? 1 : 0) + (microphone ? 1 : 0) + (systemSound ? 1 : 0);
    // Decimal gigabytes, rounded down: 8,589,934,592 bytes shows as 8. The figure is only for the
    // texts and does not affect the decision.
    const std::uint64_t ramGB = probes_.physicalMemory() / 1'000'000'000;
    if (sources >= 3) {
        logger_.log(fmt::format(
            "[RecordingController] memory advisory: ramGB={} sources={} appleSilicon={} — warning user",
            ramGB, sources, probes_.isAppleSilicon() ? "true" : "false"));
        co_return Finding{
            false,
            fmt::format(
                "This computer has {} GB of memory and you're recording {} sources at once (screen, camera, "
                "microphone, system audio). On lower-memory computers that can lead to dropped frames — or "
                "the system stopping the recording. Consider recording fewer sources for a more reliable "
                "result.",
                ramGB, sources),
            stopHelp()};
    }
    logger_.log(fmt::format(
        "[RecordingController] memory advisory: ramGB={} sources={} — below threshold, no warning", ramGB,
        sources));
    co_return std::nullopt;
}

} // namespace qv
