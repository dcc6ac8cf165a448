#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/Clock.h"
#include "platform/base/Error.h"

struct pa_threaded_mainloop;
struct pa_context;

namespace qv {

// The error domain of PulseAudio failures; the code is the library's error number.
inline constexpr std::string_view kPulseErrorDomain = "PulseAudio";

class PulseRecordStream;

// One client connection to a PulseAudio server (or PipeWire's Pulse server), served by its own loop thread.
//
// - connect() blocks until the server answered or refused; it throws qv::Error (kPulseErrorDomain) when no
//   server can be reached. The empty address is the user's server (PULSE_SERVER or the default socket).
//   Off the main thread it first waits while a launch holds loads back (LaunchLoadHold: until the first
//   window has been drawn, at most).
// - Queries (sources(), serverInfo()) block the caller until the server answered; never call them from a
//   callback of this connection (they run on its loop thread).
// - onChange(): the callback runs on the loop thread whenever sources, sinks or the server's defaults change,
//   and once with `lost` true when the connection to the server ends. Keep it short; post heavier work.
class PulseConnection : public std::enable_shared_from_this<PulseConnection> {
public:
    struct SourceInfo {
        std::string name;        // stable across reconnects and re-plugs: the device's unique id
        std::string description; // the display name
        std::uint32_t index = 0;
        bool isMonitor = false; // a sink's monitor, not a microphone
        std::uint32_t sampleRate = 0;
        std::uint8_t channels = 0;
        bool suspended = false;
    };
    struct ServerInfo {
        std::string defaultSourceName;
        std::string defaultSinkName;
    };
    using ChangeCallback = std::function<void(bool lost)>;

    static std::shared_ptr<PulseConnection> connect(const std::string& serverAddress = {},
                                                    const std::string& clientName = "Quorvia");
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // All sources in the server's order, monitors included (see SourceInfo::isMonitor).
    std::vector<SourceInfo> sources();
    ServerInfo serverInfo();
    // False once the server went away or refused us; every later query throws.
    bool isConnected() const;

    // Replaces the change callback (nullptr removes it). Once this returns, the previous one is not running
    // and will not run again.
    void setChangeCallback(ChangeCallback callback);

    const std::string& serverAddress() const { return serverAddress_; }

private:
    friend class PulseRecordStream;
    // Holds the loop lock unless the caller runs on the loop thread (inside a callback), which holds it
    // already.
    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* loop);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
        bool locked_;
    };

    PulseConnection(std::string serverAddress);
    void open(const std::string& clientName);
    Error lastError(std::string_view what) const;
    void ensureConnected() const;
    static void onContextState(pa_context* context, void* self);

    std::string serverAddress_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    ChangeCallback change_;
    bool lost_ = false;
};

// Float32 interleaved audio recorded from one source, stamped on the host clock.
//
// - The data callback runs on the connection's loop thread with `frames` frames of `channels` interleaved
//   samples and the host time of the first one. Timestamps follow the stream's own sample count (first +
//   frames / rate), whatever the size of the blocks the source delivers; the stream's latency places that line
//   (AudioTimeline), which starts again after a suspension or a move to another source, passes over samples
//   the server reports lost, and never runs backwards.
// - The event callback reports suspension and resumption, and the end of the stream: sourceLost when the
//   source vanished or the server went away, failed for any other end.
// - stop() (and destruction) disconnects; once it returns no callback runs or will run. Calling it from one
// of
//   the stream's own callbacks is allowed.
class PulseRecordStream {
public:
    enum class Event { suspended, resumed, failed, sourceLost };
    using DataCallback =
        std::function<void(const float* samples, std::size_t frames, Clock::HostTime firstFrame)>;
    using EventCallback = std::function<void(Event event, const Error* error)>;

    // Throws qv::Error when the stream cannot be set up (the source does not exist, the server is gone).
    PulseRecordStream(std::shared_ptr<PulseConnection> connection, const std::string& sourceName,
                      std::uint32_t sampleRate, std::uint8_t channels, DataCallback onData,
                      EventCallback onEvent, Clock& clock = Clock::system());
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    void stop();

    // Asks the server to move the stream to `sourceName` (special names such as "@DEFAULT_MONITOR@" are
    // resolved by the server at the time of the move). Does not wait: a move the server refuses leaves the
    // stream where it is, and a move to the source it records already changes nothing. May be called from the
    // connection's callbacks; does nothing once stopped.
    void moveTo(const std::string& sourceName);

    std::uint32_t sampleRate() const { return sampleRate_; }
    std::uint8_t channels() const { return channels_; }

private:
    struct State;
    std::shared_ptr<PulseConnection> connection_;
    std::uint32_t sampleRate_;
    std::uint8_t channels_;
    std::unique_ptr<State> state_;
};

} // namespace qv
