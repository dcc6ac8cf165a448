#pragma once

#include "core/foundation/Resolution.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

/// Program-wide constants that belong to no single component.
namespace Globals {

/// The macOS-style Movies paths, kept for reference only; the recordings folder comes from FileSystemService.
/// The placeholder stands for the name (first) or the path (second) of the user's home folder.
inline constexpr std::string_view moviesPathFormat = "/Users/%@/Movies/Quorvia";
inline constexpr std::string_view moviesRelativePathFormat = "%@/Movies/Quorvia";

/// Information-dictionary keys of the two report-service destinations. Destinations carry a project key, so
/// they are build configuration, never source constants.
inline constexpr std::string_view kCrashReportEndpointKey = "crash_report_endpoint";
inline constexpr std::string_view kCrashReportEndpointDevKey = "crash_report_endpoint_dev";

/// The report-service destination of the release build, from the main bundle's information dictionary;
/// nothing (reporting stays off) when it is unset, empty or not of the form "https://<32 lowercase hex
/// digits>@<host>/<digits>". Never log the value.
std::optional<std::string> crashReportEndpoint();
/// The same for the development build.
std::optional<std::string> crashReportEndpointDev();
/// Whether `text` has the form of a report-service destination (see above).
bool isValidCrashReportEndpoint(std::string_view text);

/// The website endpoint ("website_endpoint"), read once on first use and kept for the life of the process.
/// Stops the process when the bundle lacks it (see Env::value).
const std::string& websiteEndpoint();

/// Help article: why a recording can stop unexpectedly.
inline constexpr std::string_view recordingsStopHelpURL =
    "https://help.quorvia.app/articles/why-a-recording-stopped-unexpectedly";
/// Help article: why free disk space is needed before recording.
inline constexpr std::string_view freeDiskSpaceHelpURL =
    "https://help.quorvia.app/articles/free-disk-space-before-recording";

/// Standard average video bitrate of a quality, bits per second (FHD: 1,800,000).
std::int64_t standardBitrate(Resolution resolution);
/// High average video bitrate of a quality, bits per second (FHD: 4,500,000). Not a fixed multiple of the
/// standard.
std::int64_t highBitrate(Resolution resolution);

/// The layout of the tap-to-record cursor that the selection overlay shows. The widget views draw it; the
/// numbers live here so every drawing agrees. Points, origin at the bottom-left of the image.
namespace TapToRecordCursor {
inline constexpr double imageSize = 115.0; // square image
inline constexpr double hotSpotX = 57.5;   // the image's centre
inline constexpr double hotSpotY = 57.5;
inline constexpr double shadowOffsetX = 0.0;
inline constexpr double shadowOffsetY = -2.0;
inline constexpr double shadowBlur = 2.0;
inline constexpr double shadowOpacity = 0.2; // black
inline constexpr std::string_view symbolName = "hand.tap.fill";
inline constexpr std::string_view accessibilityDescription = "Tap to record";
inline constexpr std::string_view symbolPrimaryColor = "#FFFFFF";
inline constexpr std::string_view symbolSecondaryColor = "#E93355";
inline constexpr double symbolWidth = 43.0;
inline constexpr double symbolHeight = 48.0;
inline constexpr double symbolCentreRaise = 1.0; // the symbol sits 1 pt above the image's centre
inline constexpr double plateWidth = 115.0;
inline constexpr double plateHeight = 28.0;
inline constexpr double plateCornerRadius = 6.0;
inline constexpr double plateOpacity = 0.3; // black
inline constexpr std::string_view label = "Tap to Record";
inline constexpr double labelFontSize = 14.0; // system font, white, centred
inline constexpr double labelRaise = 1.0;     // placed at (plateHeight - labelHeight) / 2 + labelRaise
} // namespace TapToRecordCursor

} // namespace Globals
} // namespace qv
