/*
 * Checks that the bundled sounds decode to samples of the expected rate, length and loudness, and
 * that the player's current sound survives a request for a file that is missing or can't be
 * decoded. Decoding is called directly, while the player works on a temporary folder and a server
 * address with nothing behind it.
 */
#include "platform/sound/SoundPlayer.h"
#include "support/LogCapture.h"
#include "support/SourceTree.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace qv {
namespace {

std::filesystem::path bundledSounds() {
    return sourceTreePath("bundle/sounds");
}

// Takes absolute values, so a negative swing counts like a positive one; a sound without samples
// gives 0.
float peakOf(const DecodedSound& sound) {
    float peak = 0;
    for (float sample : sound.samples) {
        peak = std::max(peak, std::fabs(sample));
    }
    return peak;
}

TEST(SoundPlayerTest, EveryBundledSoundDecodesToAudibleSamples) {
    struct Case {
        const char* file;
        double seconds;
    };
    for (const Case& c : {Case{"click.wav", 0.03}, Case{"bump.wav", 0.18}, Case{"end.mp3", 0.5}}) {
        SCOPED_TRACE(c.file);
        const auto sound = decodeSound(bundledSounds() / c.file);
        EXPECT_EQ(sound.sampleRate, 44100);
        EXPECT_EQ(sound.channels, 1);
        // The sample count equals the frame count only because there is one channel, as checked
        // just above.
        const double seconds = double(sound.samples.size()) / sound.sampleRate;
        // For end.mp3 this accepts 0.475 s up to just under 0.6 s; an MP3 frame of 1152 samples
        // lasts about 0.026 s at 44100 Hz.
        EXPECT_GE(seconds, c.seconds * 0.95);
        EXPECT_LT(seconds, c.seconds + 0.1); // the MP3 decoder adds at most a frame of padding
        EXPECT_GT(peakOf(sound), 0.3f);
        EXPECT_LE(peakOf(sound), 1.0f);
    }
}

TEST(SoundPlayerTest, AMissingOrUnreadableSoundKeepsTheSlotAndOnlyTheUnreadableOneIsLogged) {
    TempDir folder;
    std::filesystem::copy_file(bundledSounds() / "click.wav", folder / "click.wav");
    std::ofstream(folder / "broken.mp3") << "not a sound at all";
    // Nothing can be heard here: no sound server is given, the slot is what is checked.
    SoundPlayer player({folder.path(), std::string("unix:") + (folder / "no-server").string()});
    LogCapture logs;

    player.playSound("absent", "wav");
    EXPECT_EQ(player.currentSound(), std::nullopt);
    EXPECT_TRUE(logs.lines().empty());

    player.playSound("click", "wav");
    player.waitForCurrentSound();
    // The slot keeps its name after the sound has ended, which lets the failed requests below be
    // checked against it.
    ASSERT_EQ(player.currentSound(), "click.wav");
    player.playSound("broken", "mp3");
    EXPECT_EQ(player.currentSound(), "click.wav");
    player.playSound("../sounds/click", "wav");
    EXPECT_EQ(player.currentSound(), "click.wav");

    bool decodeErrorLogged = false;
    // Other errors may be logged too, so every line must have the right level and prefix (rfind
    // from 0 tests the start), but a single one naming broken.mp3 is enough.
    for (const auto& line : logs.lines("SoundPlayer")) {
        EXPECT_EQ(line.level, LogLevel::error);
        EXPECT_EQ(line.text.rfind("[playSound] Error ", 0), 0u) << line.text;
        decodeErrorLogged |= line.text.find("broken.mp3") != std::string::npos;
    }
    EXPECT_TRUE(decodeErrorLogged) << ::testing::PrintToString(logs.texts());
}

} // namespace
} // namespace qv
