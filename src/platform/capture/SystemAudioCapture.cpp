#include "platform/capture/SystemAudioCapture.h"

#include "platform/capture/AudioSamples.h"
#include "platform/capture/PulseConnection.h"

namespace qv {

namespace {

// PulseAudio's name for the monitor of whatever sink is the default one.
constexpr const char* kDefaultMonitor = "@DEFAULT_MONITOR@";

} // namespace

SystemAudioCapture::SystemAudioCapture(std::string serverAddress)
    : serverAddress_(std::move(serverAddress)) {}

SystemAudioCapture::~SystemAudioCapture() {
    stop();
}

void SystemAudioCapture::start(BufferHandler onBuffer, ErrorHandler onError) {
    std::lock_guard lock(mutex_);
    if (stream_) {
        throw std::logic_error("SystemAudioCapture is already running");
    }
    auto connection = PulseConnection::connect(serverAddress_);
    auto stream = std::make_unique<PulseRecordStream>(
        connection, kDefaultMonitor, static_cast<std::uint32_t>(kSampleRate),
        static_cast<std::uint8_t>(kChannelCount),
        [onBuffer = std::move(onBuffer)](const float* samples, std::size_t frames, Clock::HostTime first) {
            if (auto sample =
                    makeFloatAudioSampleBuffer(samples, frames, kChannelCount, kSampleRate, first)) {
                onBuffer(*sample);
            }
        },
        [onError = std::move(onError)](PulseRecordStream::Event event, const Error* error) {
            // Suspension of an idle sink only pauses the data; the end of the stream ends the capture.
            if ((event == PulseRecordStream::Event::failed ||
                 event == PulseRecordStream::Event::sourceLost) &&
                onError) {
                onError(error != nullptr ? *error
                                         : Error(std::string(kPulseErrorDomain), 0, "Recording stopped"));
            }
        });
    // The server resolves the default monitor once, when the stream connects, and leaves the stream on that
    // monitor when the user picks another output while a real microphone is the default source. The sound the
    // machine plays goes to the new default sink, so the stream follows it there: every change the server
    // reports asks for a move to the default monitor, which is nothing when it is already there.
    connection->setChangeCallback([follow = stream.get()](bool lost) {
        if (!lost) {
            follow->moveTo(kDefaultMonitor);
        }
    });
    connection_ = std::move(connection);
    stream_ = std::move(stream);
}

void SystemAudioCapture::stop() {
    std::unique_ptr<PulseRecordStream> stream;
    std::shared_ptr<PulseConnection> connection;
    {
        std::lock_guard lock(mutex_);
        stream = std::move(stream_);
        connection = std::move(connection_);
    }
    if (connection) {
        connection->setChangeCallback(nullptr); // before the stream it moves goes
    }
    stream.reset();
    connection.reset();
}

bool SystemAudioCapture::isRunning() const {
    std::lock_guard lock(mutex_);
    return stream_ != nullptr;
}

} // namespace qv
