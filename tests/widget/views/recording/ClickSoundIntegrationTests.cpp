// The restart count-down's clicks played through a private sound server: a recorder on the null sink's
// monitor hears exactly three for a count-in of 3.

#include "ControlsWorld.h"

#include "coreui/AsyncButton.h"
#include "platform/sound/SoundPlayer.h"
#include "support/PulseSession.h"
#include "support/SourceTree.h"
#include "support/ui/QtTestApp.h"

#include <gtest/gtest.h>

#include <pulse/simple.h>

#include <QPushButton>

#include <atomic>
#include <cmath>
#include <thread>

namespace qv::test {
namespace {

using namespace std::chrono_literals;

/// Listens to the sink's monitor on a thread of its own and counts bursts of sound: a burst starts when a
/// sample rises above the threshold and ends after 20 ms below it.
class BurstCounter {
public:
    explicit BurstCounter(const PulseSession& pulse) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
        // Small fragments, so that what was played is heard soon.
        const pa_buffer_attr attributes{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                                        kPiece * sizeof(float)};
        const std::string monitor = std::string(PulseSession::kSink) + ".monitor";
        int error = 0;
        stream_ = pa_simple_new(pulse.server().c_str(), "qv-test", PA_STREAM_RECORD, monitor.c_str(),
                                "monitor", &spec, nullptr, &attributes, &error);
        if (!stream_) {
            throw std::runtime_error("cannot record the monitor");
        }
        thread_ = std::thread([this] { listen(); });
    }
    ~BurstCounter() {
        stop_ = true;
        thread_.join();
        pa_simple_free(stream_);
    }

    int bursts() const { return bursts_.load(); }
    /// Seconds of sound read since the last burst ended (0 while one sounds).
    double quietSeconds() const { return static_cast<double>(quiet_.load()) / kRate; }

private:
    static constexpr std::uint32_t kRate = 44100;
    static constexpr std::size_t kPiece = kRate / 200; // 5 ms
    static constexpr float kThreshold = 0.02f;

    void listen() {
        float piece[kPiece];
        bool inBurst = false;
        std::uint64_t below = 0;
        while (!stop_) {
            int error = 0;
            if (pa_simple_read(stream_, piece, sizeof(piece), &error) < 0) {
                return;
            }
            for (float sample : piece) {
                if (std::fabs(sample) > kThreshold) {
                    if (!inBurst) {
                        inBurst = true;
                        ++bursts_;
                    }
                    below = 0;
                    quiet_ = 0;
                } else {
                    ++below;
                    if (inBurst && below >= kRate / 50) {
                        inBurst = false;
                    }
                    if (!inBurst) {
                        ++quiet_;
                    }
                }
            }
        }
    }

    pa_simple* stream_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> bursts_{0};
    std::atomic<std::uint64_t> quiet_{0};
};

TEST(ClickSoundIntegration, ACountInOf3IsHeardAsThreeClicks) {
    PulseSession pulse;
    BurstCounter heard(pulse);
    SoundPlayer player({sourceTreePath("bundle/sounds"), pulse.server()});
    ControlsWorld world;
    world.defaults->set("countIn", DefaultsValue(3));
    RecordingControlsEnvironment env = world.environment();
    env.playClick = [&] {
        ++world.clicks;
        player.playSound("click", "wav", 0, 0.5f);
    };
    WidgetRecordingControlsView controls(*world.model, nullptr, env);
    controls.show();
    world.recordingFor(30);
    ASSERT_TRUE(runUntil([&] { return heard.quietSeconds() > 0.2; })) << "the sink is silent before";
    ASSERT_EQ(heard.bursts(), 0);

    world.controller->restartGate.close();
    controls.restartButton()->button()->click();
    world.settle();
    ASSERT_TRUE(world.model->isRestarting.get());
    // Each second of the count-down moves on once the click before it has been heard and has died away, so
    // that the clicks stand apart on the monitor whatever the machine's load.
    for (int second = 1; second <= 5; ++second) {
        const int expected = std::min(world.clicks, 3);
        ASSERT_TRUE(runUntil([&] { return heard.bursts() >= expected && heard.quietSeconds() > 0.1; }))
            << "click " << expected << " was not heard";
        world.advance(1s);
    }
    ASSERT_TRUE(runUntil([&] { return heard.quietSeconds() > 0.3; }));
    EXPECT_EQ(world.clicks, 3);
    EXPECT_EQ(heard.bursts(), 3);
    EXPECT_EQ(controls.stopCellText(), "Get ready");
    player.waitForCurrentSound();
    world.controller->restartGate.open();
    world.settle();
}

} // namespace
} // namespace qv::test
