/*
 * Checks how the list of video encoders is judged, how a missing hardware encoder is refused, and
 * how bitrate and encoded size are worked out. Encoder lists are built by hand and passed in, so
 * the results do not depend on the machine. The probe is checked through its return value, its log
 * lines and its standard output together.
 */
#include "core/recording/HardwareEncoder.h"
#include "core/recording/VideoEncoderSettings.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using EncoderEntry = VideoEncoderInfo;
using EncoderList = VideoEncoderListResult;

// The id is built from the name, so "x264" is expected in the log as id=id.x264.
EncoderEntry h264(std::string name, bool hardware) {
    return FakeVideoEncoderList::h264(name, "id." + name, hardware);
}

// One encoder list with everything the probe must produce for it. logLines is the complete log in
// order, while printed is the standard output, which carries only the error lines.
struct ProbeCase {
    const char* name;
    EncoderList list;
    bool result;
    std::vector<std::string> logLines;
    std::string printed;
};

TEST(HardwareEncoderTests, TheProbeLogsEveryH264EncoderAndAcceptsSoftwareOnlyWithAReport) {
    const std::string unavailable =
        "VT encoder probe: hardware H.264 acceleration UNAVAILABLE \u2014 software "
        "encoder only (expect ~30\u00d7 slower renders)";
    const std::string none = "VT encoder probe: NO H.264 encoders enumerated";
    // The result is false only when the list fails or holds no H.264 entry. Software alone still
    // returns true but also reports an error. An entry without name, id or hardware flag is logged
    // with question marks and counted as software.
    const std::vector<ProbeCase> cases = {
        {"failed list",
         EncoderList{-12902, std::nullopt},
         false,
         {"VT encoder probe: VTCopyVideoEncoderList failed (status -12902)"},
         "[ERROR] VT encoder probe: VTCopyVideoEncoderList failed (status -12902)\n"},
        {"empty list", EncoderList{0, std::vector<EncoderEntry>{}}, false, {none}, "[ERROR] " + none + "\n"},
        {"no H.264",
         EncoderList{0, std::vector<EncoderEntry>{{0x68766331, "HEVC", "hevc", true}, {}}},
         false,
         {none},
         "[ERROR] " + none + "\n"},
        {"software only",
         EncoderList{
             0, std::vector<EncoderEntry>{h264("x264", false),
                                          {kVideoCodecTypeH264, std::nullopt, std::nullopt, std::nullopt}}},
         true,
         {"VT encoder available: H.264 x264 (id=id.x264, hardware=false)",
          "VT encoder available: H.264 ? (id=?, hardware=false)", unavailable},
         "[ERROR] " + unavailable + "\n"},
        {"hardware first",
         EncoderList{0, std::vector<EncoderEntry>{h264("vaapi", true), h264("x264", false)}},
         true,
         {"VT encoder available: H.264 vaapi (id=id.vaapi, hardware=true)",
          "VT encoder available: H.264 x264 (id=id.x264, hardware=false)",
          "VT encoder probe: hardware H.264 acceleration AVAILABLE to this process"},
         ""},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the lines of earlier cases out of the exact comparison
        // below.
        LogCapture logs;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(HardwareEncoder::probe(c.list), c.result) << c.name;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.name;
        EXPECT_EQ(logs.texts(), c.logLines) << c.name;
    }
}

// The flag decides the outcome: true passes silently, false throws. The caller's context opens the
// message, so the error tells which step was refused.
TEST(HardwareEncoderTests, TheRefusalNamesItsContext) {
    LogCapture logs;
    EXPECT_NO_THROW(HardwareEncoder::requireHardwareEncoder("FragmentRecorder.startWriting", true));
    try {
        HardwareEncoder::requireHardwareEncoder("FragmentRecorder.startWriting", false);
        FAIL();
    } catch (const HardwareEncoder::UnavailableError& error) {
        EXPECT_EQ(error.description(),
                  "FragmentRecorder.startWriting: hardware-accelerated H.264 encoder "
                  "unavailable to this process \u2014 refusing to use software fallback");
    }
}

// At FHD the screen gets 3,600,000, twice the camera's rate, unless the third argument is true,
// which brings it down to 1,800,000.
TEST(VideoEncoderSettingsTests, BitrateAndEncodedSize) {
    EXPECT_EQ(averageBitRate(Resolution::FHD, RecordingType::camera, false), 1'800'000);
    EXPECT_EQ(averageBitRate(Resolution::FHD, RecordingType::screen, true), 1'800'000);
    EXPECT_EQ(averageBitRate(Resolution::FHD, RecordingType::screen, false), 3'600'000);
    EXPECT_EQ(averageBitRate(Resolution::UHD, RecordingType::screen, false), 14'000'000);
    EXPECT_EQ(averageBitRate(Resolution::QVGA, RecordingType::camera, true), 200'000);
    // Sizes are rounded to the nearest whole number first and then lowered to an even one: 1919
    // gives 1918, while 1279.6 becomes 1280 and stays. Cutting off the fraction instead would give
    // 1279 and then 1278.
    EXPECT_EQ(encodedDimension(1919), 1918);
    EXPECT_EQ(encodedDimension(1081), 1080);
    EXPECT_EQ(encodedDimension(1279.6), 1280);
    EXPECT_EQ(encodedDimension(719.5), 720);
    EXPECT_EQ(encodedDimension(1280), 1280);
}

} // namespace
} // namespace qv
