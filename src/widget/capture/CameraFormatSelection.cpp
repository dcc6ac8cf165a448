/*
 * Ranks the formats a camera offers and puts a chosen one on the device. Selection only reads: it
 * filters the device's formats into a list of its own, sorts a copy of that list for `best` and
 * scans it for `largest`. configureFrameRate is the part that changes the device, holding the
 * configuration lock while it sets the format and then pins the frame rate. The caller carries a
 * format from the one step to the other, so a choice can be inspected before it is applied.
 */
#include "widget/capture/CameraFormatSelection.h"

#include "core/foundation/CameraEffects.h"
#include "core/foundation/QuorviaLogger.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace qv {

namespace {

constexpr std::int32_t kLimitedHeight = 720;
constexpr std::int32_t kMinHeight = 480;
constexpr double kWidescreen = 1.7777777777777777;
constexpr double kAspectTolerance = 0.1;
constexpr double kPreferredRate = 30.0;
constexpr double kRateTolerance = 0.5;

const QuorviaLogger& logger() {
    static const QuorviaLogger instance("CameraController");
    return instance;
}

CameraFormatInfo infoOf(const CaptureDeviceFormat& format) {
    CameraFormatInfo info{format, format.dimensions(), 30.0};
    if (!format.videoSupportedFrameRateRanges.empty()) {
        info.maxFrameRate = format.videoSupportedFrameRateRanges.front().maxFrameRate;
    }
    return info;
}

bool isCandidate(const CaptureDeviceFormat& format) {
    const bool fourTwoZero =
        format.mediaSubType == fourCharCode("420v") || format.mediaSubType == fourCharCode("420f");
    return format.mediaType == MediaType::video && fourTwoZero && format.height >= kMinHeight &&
           format.width > format.height && format.height <= kMaxCameraHeight;
}

// The cast keeps the division from truncating. 1920x1080 gives 1.778 and passes, 848x480 gives
// 1.767 and passes, 1920x1200 gives 1.6 and fails. selectFormat asks this only of candidates,
// whose height is at least 480, so the divisor is not zero.
bool isWidescreen(const CaptureDeviceFormat& format) {
    return std::fabs(static_cast<double>(format.width) / format.height - kWidescreen) < kAspectTolerance;
}

// There is no tolerance here: a range that ends at 29.97 does not count, although
// configureFrameRate would accept it.
bool holds30(const CaptureDeviceFormat& format) {
    return std::any_of(format.videoSupportedFrameRateRanges.begin(),
                       format.videoSupportedFrameRateRanges.end(), [](const CaptureFrameRateRange& range) {
                           return range.minFrameRate <= kPreferredRate &&
                                  range.maxFrameRate >= kPreferredRate;
                       });
}

// Unlocks the device however the configuration ends.
class ConfigurationLock {
public:
    // If locking throws, the object was never built and its destructor does not run, so a lock
    // that was not obtained is not released.
    explicit ConfigurationLock(CaptureDevice& device) : device_(device) { device_.lockForConfiguration(); }
    ~ConfigurationLock() {
        // An exception leaving a destructor would end the program, so a failed unlock is only
        // logged.
        try {
            device_.unlockForConfiguration();
        } catch (const std::exception& error) {
            logger().error(std::string("[CameraController] Failed to unlock camera: ") + error.what());
        }
    }
    ConfigurationLock(const ConfigurationLock&) = delete;
    ConfigurationLock& operator=(const ConfigurationLock&) = delete;

private:
    CaptureDevice& device_;
};

// Equal shortest and longest durations leave the camera no room to vary its rate.
void setFrameDuration(CaptureDevice& device, MediaTime duration) {
    device.setActiveVideoMinFrameDuration(duration);
    device.setActiveVideoMaxFrameDuration(duration);
}

} // namespace

// With the limit on, 1080 becomes 720 while 480 stays 480: the limit lowers a target and does not
// raise one.
std::int32_t effectiveTargetHeight(bool limitTo720p, std::int32_t targetHeight) {
    return limitTo720p && targetHeight >= kLimitedHeight ? kLimitedHeight : targetHeight;
}

CameraFormatChoice selectFormat(bool limitTo720p, std::int32_t targetHeight, const CaptureDevice& device) {
    const std::int32_t target = effectiveTargetHeight(limitTo720p, targetHeight);
    std::vector<CaptureDeviceFormat> candidates;
    for (const auto& format : device.formats()) {
        if (isCandidate(format)) {
            candidates.push_back(format);
        }
    }
    // Returning here also protects the code below, which dereferences the first element and the
    // maximum of the list.
    if (candidates.empty()) {
        const CaptureDeviceFormat active = device.activeFormat();
        logger().error("[CameraController] No valid formats found for device: " + device.localizedName());
        logger().error("[CameraController] Falling back to activeFormat: " + std::to_string(active.width) +
                       "x" + std::to_string(active.height) +
                       ", pixelFormat: " + std::to_string(active.mediaSubType));
        return {infoOf(active), infoOf(active)};
    }
    std::vector<CaptureDeviceFormat> sorted = candidates;
    // The height counts only between formats equal in shape and rate. For a target of 720, a
    // 1920x1080 format holding 30 fps beats a 1280x720 one that does not. For a target of 900, 720
    // and 1080 are both 180 away, and the stable sort keeps the device's order.
    std::stable_sort(sorted.begin(), sorted.end(), [target](const auto& a, const auto& b) {
        if (isWidescreen(a) != isWidescreen(b)) {
            return isWidescreen(a);
        }
        if (holds30(a) != holds30(b)) {
            return holds30(a);
        }
        return std::abs(a.height - target) < std::abs(b.height - target);
    });
    // Shape and frame rate play no part here: 1920x1440 (2,764,800 pixels) beats 1920x1080
    // (2,073,600).
    const auto largest =
        std::max_element(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
            return std::int64_t{a.width} * a.height < std::int64_t{b.width} * b.height;
        });
    return {infoOf(sorted.front()), infoOf(*largest)}; // the first of equal areas
}

void configureFrameRate(CaptureDevice& device, const CaptureDeviceFormat& format) {
    CameraEffects::applyCenterStagePreference();
    ConfigurationLock lock(device);
    device.setActiveFormat(format);
    const auto& ranges = format.videoSupportedFrameRateRanges;
    const double preferredRates[] = {30000.0 / 1001.0, 30.0, 25.0};
    // The rates form the outer loop so that their order outranks the order of the ranges. A 30 to
    // 30 range already matches 29.97, because its lower bound is relaxed to 29.5. A 15 to 60 range
    // matches too and then runs at 60, since its shortest duration is used.
    for (double rate : preferredRates) {
        for (const auto& range : ranges) {
            if (range.minFrameRate - kRateTolerance <= rate && rate <= range.maxFrameRate + kRateTolerance) {
                setFrameDuration(device, range.minFrameDuration);
                return;
            }
        }
    }
    if (ranges.empty()) {
        logger().log("[CameraController] Using device default frame rate");
        return;
    }
    // Reached when no range comes within the tolerance of a preferred rate: of 60 to 60 and 120 to
    // 120, the first is taken.
    const auto nearest = std::min_element(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) {
        return std::fabs(a.maxFrameRate - kPreferredRate) < std::fabs(b.maxFrameRate - kPreferredRate);
    });
    setFrameDuration(device, nearest->minFrameDuration);
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.2f", nearest->maxFrameRate);
    logger().log(std::string("[CameraController] Set closest frame rate: ") + rate + " fps");
}

bool needsDJIWorkaround(const CaptureDevice& device) {
    return device.localizedName().find("OsmoPocket") != std::string::npos;
}

} // namespace qv
