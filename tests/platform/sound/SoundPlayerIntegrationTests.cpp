// Sounds played through a private sound server: a recorder on the null sink's monitor hears them.

#include "platform/sound/SoundPlayer.h"
#include "support/PulseSession.h"
#include "support/SourceTree.h"

#include <gtest/gtest.h>

#include <pulse/simple.h>

#include <cmath>
#include <thread>

namespace qv {
namespace {

std::filesystem::path bundledSounds() {
    return sourceTreePath("bundle/sounds");
}

/// Records the sink's monitor from construction on, in 10 ms pieces, until the loudest sample reaches
/// `threshold` or `maxSeconds` of sound have been read.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const PulseSession& pulse) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
        const std::string monitor = std::string(PulseSession::kSink) + ".monitor";
        int error = 0;
        stream_ = pa_simple_new(pulse.server().c_str(), "qv-test", PA_STREAM_RECORD, monitor.c_str(),
                                "monitor", &spec, nullptr, nullptr, &error);
        if (!stream_) {
            throw std::runtime_error("cannot record the monitor");
        }
    }
    ~MonitorRecorder() { pa_simple_free(stream_); }

    /// The peak heard before it reached `threshold` (or the time ran out).
    float listen(float threshold, double maxSeconds) {
        float peak = 0;
        float piece[kRate / 100];
        for (int read = 0; read < maxSeconds * 100 && peak < threshold; ++read) {
            int error = 0;
            if (pa_simple_read(stream_, piece, sizeof(piece), &error) < 0) {
                break;
            }
            for (float sample : piece) {
                peak = std::max(peak, std::fabs(sample));
            }
        }
        return peak;
    }

private:
    static constexpr std::uint32_t kRate = 44100;
    pa_simple* stream_ = nullptr;
};

TEST(SoundPlayerIntegrationTest, TheEndSoundIsHeardOnTheSinkAtTheGivenVolume) {
    PulseSession pulse;
    MonitorRecorder recorder(pulse);
    EXPECT_LT(recorder.listen(1.0f, 0.2), 0.001f) << "the sink is silent before the sound";

    SoundPlayer player({bundledSounds(), pulse.server()});
    player.playSound("end", "mp3", 0, 0.5f);
    const float peak = recorder.listen(0.25f, 3.0);
    // The file peaks near 0.6; played at half volume the sink hears about 0.3, never the full level.
    EXPECT_GE(peak, 0.25f);
    EXPECT_LT(peak, 0.45f);
    player.waitForCurrentSound();
}

TEST(SoundPlayerIntegrationTest, AWavSoundStartedRightAfterAnotherReplacesItAndIsHeard) {
    PulseSession pulse;
    MonitorRecorder recorder(pulse);
    SoundPlayer player({bundledSounds(), pulse.server()});
    // Started from two threads at once, as the main thread and the recording controller may.
    std::thread other([&] { player.playSound("end", "mp3", -1, 0.5f); });
    player.playSound("click", "wav", 0, 1.0f);
    other.join();
    player.playSound("bump", "wav", 0, 1.0f);
    EXPECT_EQ(player.currentSound(), "bump.wav");
    // The null sink may swallow the first hundredths of a second of a new stream; the rest is heard.
    EXPECT_GE(recorder.listen(0.05f, 3.0), 0.05f);
    // The endless sound was replaced, so the slot's sound ends.
    player.waitForCurrentSound();
}

} // namespace
} // namespace qv
