#pragma once

// What the capture engine's consumers hand a real sample sink during a take, from threads of their own:
// synthetic screen frames at 30 fps and the machine's sound as a private sound server plays it.

#include "RecordingControllerStackTest.h"

#include "core/recording/MasterClock.h"
#include "platform/capture/SystemAudioCapture.h"
#include "widget/session/RecordingSampleSink.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace qv::stack_test {

class CaptureFeed {
public:
    CaptureFeed(std::shared_ptr<RecordingSampleSink> sink, const std::string& pulseServer)
        : sink_(std::move(sink)), systemSound_(pulseServer) {}
    ~CaptureFeed() { stop(); }
    CaptureFeed(const CaptureFeed&) = delete;
    CaptureFeed& operator=(const CaptureFeed&) = delete;

    void start() {
        systemSound_.start(
            [this](const SampleBuffer& buffer) {
                sink_->handleScreenSample(buffer, StreamOutputType::audio, nullptr);
            },
            [](const Error&) {});
        frames_ = std::thread([this] {
            const auto begin = std::chrono::steady_clock::now();
            for (int index = 0; feeding_; ++index) {
                std::this_thread::sleep_until(begin + std::chrono::milliseconds(1000 * index / kFps));
                const MediaTime now = MasterClock::hostTimeNow(Clock::system());
                sink_->handleScreenSample(screenFrame(index, now), StreamOutputType::screen, nullptr);
            }
        });
    }

    void stop() {
        feeding_ = false;
        if (frames_.joinable()) {
            frames_.join();
        }
        systemSound_.stop();
    }

private:
    std::shared_ptr<RecordingSampleSink> sink_;
    SystemAudioCapture systemSound_;
    std::atomic<bool> feeding_{true};
    std::thread frames_;
};

} // namespace qv::stack_test
