/*
 * Turns the ages of each stream's last frame and last written segment into a verdict on whether
 * the take must stop, and formats diagnostic lines for the buffer pool and for storage. The
 * verdict depends only on the flows and the time passed in, so nothing is remembered between
 * checks. The storage line combines a volume report with machine facts that are gathered
 * separately.
 */
#include "widget/session/RecordingWatchdogs.h"

#include "core/foundation/DeviceCapabilities.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace qv {

namespace {

constexpr double kRecentFrameSeconds = 6.0;
constexpr double kStalledPartSeconds = 12.0;
constexpr double kStarvedFrameSeconds = 12.0;

// None means it never happened, which the checks below treat differently from a large age and the
// log prints as "never".
std::optional<double> ageSeconds(const std::optional<Clock::ContinuousTime>& at, Clock::ContinuousTime now) {
    if (!at) {
        return std::nullopt;
    }
    return std::chrono::duration<double>(now - *at).count();
}

std::string formatAge(const std::optional<double>& age) {
    return age ? fmt::format("{:.1f}s", *age) : "never";
}

// Screen and system sound are exempt: a lack of frames from them yields no verdict.
bool starvationTested(PartsFlowStream stream) {
    return stream == PartsFlowStream::camera || stream == PartsFlowStream::microphone;
}

// Decimal gigabytes, rounded down: 1999999999 bytes print as 1.
std::int64_t gigabytes(std::int64_t bytes) {
    return bytes / 1'000'000'000;
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

} // namespace

std::string partsFlowStreamName(PartsFlowStream stream) {
    switch (stream) {
    case PartsFlowStream::screen:
        return "screen";
    case PartsFlowStream::camera:
        return "camera";
    case PartsFlowStream::microphone:
        return "microphone";
    case PartsFlowStream::systemAudio:
        return "system audio";
    }
    return "";
}

std::optional<PartsFlowVerdict> checkPartsFlow(const std::vector<StreamFlow>& streams,
                                               Clock::ContinuousTime now) {
    // Sorting a copy by enumerator order makes the verdict independent of the caller's order. If
    // screen and camera both stall, the screen is named; reordering the enumerators would change
    // that.
    std::vector<StreamFlow> ordered = streams;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const StreamFlow& a, const StreamFlow& b) { return a.stream < b.stream; });
    for (const StreamFlow& s : ordered) {
        const std::string name = partsFlowStreamName(s.stream);
        std::optional<double> frameAge = ageSeconds(s.flow.frameAcceptedAtContinuous, now);
        std::optional<double> partAge = ageSeconds(s.flow.segmentWrittenAtContinuous, now);
        // Recent frames prove the source is alive, so the fault lies with the writer. Frame age 2
        // s with part age 13 s gives a verdict; part age 12 s exactly does not. A segment never
        // written counts as stalled whatever the take's age, so the caller has to allow for the
        // time before the first one.
        if (frameAge && *frameAge < kRecentFrameSeconds && (!partAge || *partAge > kStalledPartSeconds)) {
            return PartsFlowVerdict{
                s.stream,
                "Recording stopped: " + name +
                    " data was arriving but could no longer be written, so the recording could not continue. "
                    "Everything captured so far has been preserved.",
                name + " writer stalled (frameAge=" + fmt::format("{:.1f}", *frameAge) +
                    "s partAge=" + formatAge(partAge) + ")"};
        }
        // Frame ages from 6 to 12 s match neither test, which leaves a source that pauses briefly
        // time to recover. A camera or microphone that never delivered a frame counts as starved
        // at once.
        if (starvationTested(s.stream) && (!frameAge || *frameAge > kStarvedFrameSeconds)) {
            return PartsFlowVerdict{
                s.stream,
                "Recording stopped: the " + name +
                    " stopped providing data, so nothing more was being saved. Everything "
                    "captured so far has been preserved.",
                name + " source starved (frameAge=" + formatAge(frameAge) + ")"};
        }
    }
    return std::nullopt;
}

std::string bufferPoolStatisticsLine(const SampleBufferPool::Statistics& statistics) {
    // The efficiency is scaled as a fraction and cut, not rounded: 0.857 prints as 85%.
    return fmt::format("[SampleBufferPool] Copies: {}, Reuses: {}, Efficiency: {}%",
                       statistics.copyOperations, statistics.reuseOperations,
                       static_cast<std::int64_t>(statistics.efficiency * 100));
}

MachineFacts MachineFacts::current() {
    MachineFacts facts;
    facts.physicalMemory = DeviceCapabilities::physicalMemory();
    facts.isLowMemory = DeviceCapabilities::isLowMemory(facts.physicalMemory);
    facts.isAppleSilicon = DeviceCapabilities::isAppleSilicon();
    facts.thermalState = static_cast<int>(DeviceCapabilities::thermalState());
    facts.isLowPowerMode = DeviceCapabilities::isLowPowerMode();
    return facts;
}

std::string screenFailureStorageLine(const StorageDiagnostics& storage, const MachineFacts& machine) {
    // An absent figure prints as "n/a", distinct from a measured 0GB. The unit is part of this
    // text, so the format below adds none after containerHidden.
    std::string hidden = storage.containerHiddenBytes
                             ? fmt::format("{}GB", gigabytes(*storage.containerHiddenBytes))
                             : std::string("n/a");
    // Arguments fill the placeholders by position, so a new field must be added at the same place
    // in both lists.
    return fmt::format("[RecordingController] screen-failure storage: total={}GB headlineFree={}GB "
                       "importantFree={}GB realFree={}GB usableFree={}GB purgeable={}GB containerHidden={} "
                       "suspectedHidden={}GB snapshots={} overstatesUsable={} ramGB={} memConstrained={} "
                       "appleSilicon={} thermal={} lowPower={}",
                       gigabytes(storage.totalBytes), gigabytes(storage.headlineFreeBytes),
                       gigabytes(storage.importantFreeBytes), gigabytes(storage.realFreeBytes),
                       gigabytes(storage.usableFreeBytes()), gigabytes(storage.headlineExcessBytes()), hidden,
                       gigabytes(storage.suspectedHiddenBytes()), storage.localSnapshotCount,
                       boolText(storage.overstatesUsable()), machine.physicalMemory / 1'000'000'000,
                       boolText(machine.isLowMemory), boolText(machine.isAppleSilicon),
                       DeviceCapabilities::thermalStateName(machine.thermalState),
                       boolText(machine.isLowPowerMode));
}

} // namespace qv
