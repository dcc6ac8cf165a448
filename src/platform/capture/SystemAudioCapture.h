#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/Error.h"
#include "platform/media/SampleBuffer.h"

namespace qv {

class PulseConnection;
class PulseRecordStream;

// The sound the machine plays: the PulseAudio monitor of the default sink, as float32 interleaved stereo at
// 48 kHz, stamped on the host clock (continuous timestamps while the server delivers without gaps). When the
// user picks another output, the capture moves to the new default sink's monitor and goes on.
//
// - start() connects and begins recording; it throws qv::Error when the server cannot be reached or the
//   monitor cannot be recorded. onBuffer receives every buffer and onError the one error that ends a capture
//   (the server went away); both run on the PulseAudio loop thread, so hand work on to a queue of your own.
// - stop() ends the capture; once it returns neither callback runs or will run. Destruction stops. Never call
//   either from inside the callbacks.
// - The program's own playback is part of the monitor: PulseAudio mixes it in before any client can tell.
class SystemAudioCapture {
public:
    static constexpr double kSampleRate = 48'000;
    static constexpr std::uint32_t kChannelCount = 2;

    using BufferHandler = std::function<void(const SampleBuffer&)>;
    using ErrorHandler = std::function<void(const Error&)>;

    // `serverAddress`: empty for the user's server.
    explicit SystemAudioCapture(std::string serverAddress = {});
    ~SystemAudioCapture();
    SystemAudioCapture(const SystemAudioCapture&) = delete;
    SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

    void start(BufferHandler onBuffer, ErrorHandler onError);
    void stop();
    bool isRunning() const;

private:
    const std::string serverAddress_;
    mutable std::mutex mutex_;
    std::shared_ptr<PulseConnection> connection_;
    std::unique_ptr<PulseRecordStream> stream_;
};

} // namespace qv
