/*
 * Compares the messages for failed recordings, character by character, with texts written out
 * here. The tips below are shared by the tests of failureMessage and missingSourcesMessage, so a
 * changed wording has to be changed here once for both. joinedList is checked on its own first, as
 * the missing-sources texts name their sources in the same comma-and-"and" form.
 */
#include "widget/views/RecordingMessages.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Source = RecordingStartupSource;

// Expected only after a screen text, and only for the translocated and read-only locations.
const std::string kInstall =
    "Quorvia is also running from a read-only disk or a temporary copy, where it can't update itself with "
    "fixes. Quit Quorvia, copy it to a folder on a writable disk, and open it from there.";
// The three escaped bytes are an em dash in UTF-8. A hex escape swallows every hex digit that
// follows it, so the space after the last one is what ends it; a letter from a to f there would
// become part of the escape.
const std::string kScreenTip =
    "This is usually the X server being slow or interrupted rather than anything wrong with "
    "your computer. Try recording again \xE2\x80\x94 if it keeps happening, Learn More has "
    "the fixes that work most often.";
// The same tip closes the camera failure and follows a missing camera source.
const std::string kCameraTip =
    "Camera: check it's connected and switched on, that any privacy shutter is open, "
    "and that no other app (Zoom, Meet, Teams) has hold of it. Reconnecting an "
    "external camera clears most cases.";
// Used when a microphone delivered no audio. A microphone that couldn't be started at all
// (audioInput) has its own advice instead.
const std::string kMicTip =
    "Microphone: check it isn't muted (including a hardware mute switch), that it's the "
    "mic selected in Quorvia, and that no other app has exclusive use of it.";
const std::string kSystemTip =
    "System sound: check something is actually playing, and that the output device in "
    "your desktop's sound settings is the one you expect. Switching output device "
    "mid-recording can also stop the feed.";
// Stands alone, without a tip: it is the text for the video failure and also for an empty list of
// missing sources.
const std::string kNoVideo = "Quorvia didn't receive any video. Check that everything you're recording is "
                             "connected and available, then try again.";

TEST(JoinedListTest, JoinsWithCommasAndAFinalAnd) {
    // The "and" appears from two words on and the commas from three, with none before the "and".
    // Empty words aren't dropped: two of them still give " and ".
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, ""},
        {{"camera"}, "camera"},
        {{"camera", "microphone"}, "camera and microphone"},
        {{"screen", "camera", "microphone"}, "screen, camera and microphone"},
        {{"a", "b", "c", "d"}, "a, b, c and d"},
        {{"", ""}, " and "},
    };
    for (const auto& [words, expected] : cases) {
        EXPECT_EQ(joinedList(words), expected) << testing::PrintToString(words);
    }
}

TEST(FailureMessageTest, EveryKindAndLocationGivesItsExactText) {
    // Common to the four screen rows, which differ only in whether the advice about the install
    // location follows.
    const std::string lost =
        "Quorvia lost access to the screen. This can happen when your machine is under "
        "stress, or when the X server interrupts capture.\n\nTry recording again \xE2\x80\x94 if it "
        "keeps happening, Learn More has the fixes that work most often.";
    struct Case {
        RecordingFailType kind;
        InstallLocation location;
        std::string expected;
    };
    // The microphone, camera and video rows use locations that add kInstall to a screen failure.
    // Their texts lack it, which shows that the advice depends on the kind as well as on the
    // location.
    const std::vector<Case> cases = {
        {RecordingFailType::audioInput, InstallLocation::translocated,
         "Quorvia couldn't start your microphone.\n\nCheck it's connected and selected in Quorvia, that no "
         "other "
         "app has exclusive use of it, and that the sound server is running and lets Quorvia record from "
         "it."},
        {RecordingFailType::audio, InstallLocation::readOnlyVolume,
         "Quorvia didn't receive any audio from your microphone, so the recording was stopped rather than "
         "saving "
         "silent video.\n\n" +
             kMicTip},
        {RecordingFailType::camera, InstallLocation::translocated,
         "Quorvia didn't receive any video from your camera.\n\n" + kCameraTip},
        {RecordingFailType::video, InstallLocation::translocated, kNoVideo},
        {RecordingFailType::screen, InstallLocation::applications, lost},
        {RecordingFailType::screen, InstallLocation::elsewhere, lost},
        {RecordingFailType::screen, InstallLocation::translocated, lost + "\n\n" + kInstall},
        {RecordingFailType::screen, InstallLocation::readOnlyVolume, lost + "\n\n" + kInstall},
        {RecordingFailType::systemSound, InstallLocation::elsewhere,
         "Quorvia didn't receive any system sound, so the recording was stopped rather than saving a take "
         "with no "
         "system audio.\n\n" +
             kSystemTip},
    };
    // The kind and the location are printed on failure, since the long texts alone don't say which
    // row broke.
    for (const auto& c : cases) {
        EXPECT_EQ(failureMessage(c.kind, c.location), c.expected)
            << caseName(c.kind) << " " << c.location.logName();
    }
}

TEST(MissingSourcesMessageTest, NamesTheSourcesThenGivesATipForEach) {
    // The ending follows the number of entries in the list: one entry gives "that source", two or
    // more give "those sources".
    const std::string one =
        " data, so the recording was stopped rather than saving a take with that source missing.";
    const std::string many =
        " data, so the recording was stopped rather than saving a take with those sources missing.";
    struct Case {
        std::vector<Source> sources;
        InstallLocation location;
        std::string expected;
    };
    // Tips come in the order of the sources, each after a blank line. With screen, system audio
    // and microphone on a read-only volume the order is screen tip, install advice, system tip,
    // microphone tip: the advice belongs to the screen and doesn't wait for the end. An empty list
    // gets no advice even when translocated.
    const std::vector<Case> cases = {
        {{}, InstallLocation::translocated, kNoVideo},
        {{Source::camera},
         InstallLocation::applications,
         "Quorvia didn't receive any camera" + one + "\n\n" + kCameraTip},
        {{Source::camera, Source::mic},
         InstallLocation::applications,
         "Quorvia didn't receive any camera and microphone" + many + "\n\n" + kCameraTip + "\n\n" + kMicTip},
        {{Source::screen},
         InstallLocation::applications,
         "Quorvia didn't receive any screen" + one + "\n\n" + kScreenTip},
        {{Source::screen, Source::systemAudio, Source::mic},
         InstallLocation::readOnlyVolume,
         "Quorvia didn't receive any screen, system audio and microphone" + many + "\n\n" + kScreenTip +
             "\n\n" + kInstall + "\n\n" + kSystemTip + "\n\n" + kMicTip},
        // A source named twice gets its tip twice.
        {{Source::mic, Source::mic},
         InstallLocation::elsewhere,
         "Quorvia didn't receive any microphone and microphone" + many + "\n\n" + kMicTip + "\n\n" + kMicTip},
    };
    for (const auto& c : cases) {
        const auto text = missingSourcesMessage(c.sources, c.location);
        EXPECT_EQ(text, c.expected) << joinedDisplayNames(c.sources);
        // Blank lines only separate the paragraphs; none is left hanging after the last tip.
        EXPECT_NE(text.back(), '\n');
    }
}

} // namespace
} // namespace qv
