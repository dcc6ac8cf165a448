/*
 * Lists the PulseAudio server's microphones, keeps that list current and opens recordings from
 * them. Listing runs on queue_, because the connection's callbacks arrive on its loop thread,
 * where blocking queries are forbidden; a callback therefore only posts work. All paths meet in
 * readList(): a successful read publishes the devices, a failed one publishes an empty list, drops
 * the connection and books a retry that runs connect() and readList() again. Devices look up the
 * current connection through the shared Link when they are opened, so they keep working after a
 * reconnect. mutex_ guards the flags and the default source's name, Link::mutex the connection
 * pointer.
 */
#include "platform/capture/PulseMicrophones.h"

#include <chrono>

#include "platform/capture/AudioSamples.h"

namespace qv {

namespace {

constexpr auto kReconnectInterval = std::chrono::seconds(2);

} // namespace

// The provider's current connection, shared with its devices (which outlive reconnects).
struct PulseMicrophoneProvider::Link {
    std::mutex mutex;
    std::shared_ptr<PulseConnection> connection;

    // Returns its own reference, so the connection outlives a concurrent replacement and no lock
    // is held during blocking queries.
    std::shared_ptr<PulseConnection> get() {
        std::lock_guard lock(mutex);
        return connection;
    }
};

namespace {

// One running recording: turns the stream's blocks into sample buffers and its events into capture
// events, calling the handlers on the connection's loop thread.
class PulseCapture final : public CaptureSource {
public:
    PulseCapture(std::shared_ptr<PulseConnection> connection, const std::string& source, std::uint32_t rate,
                 std::uint8_t channels, CaptureSourceHandlers handlers)
        : handlers_(std::move(handlers)),
          stream_(
              std::move(connection), source, rate, channels,
              [this, rate, channels](const float* samples, std::size_t frames, Clock::HostTime first) {
                  // A block that yields no sample buffer is skipped; the stream goes on.
                  if (auto sample = makeFloatAudioSampleBuffer(samples, frames, channels, rate, first)) {
                      handlers_.onSample(*sample);
                  }
              },
              [this](PulseRecordStream::Event event, const Error* error) { report(event, error); }) {}

    void stop() override { stream_.stop(); }

private:
    void report(PulseRecordStream::Event event, const Error* error) {
        switch (event) {
        case PulseRecordStream::Event::suspended:
            handlers_.onEvent(CaptureSourceEvent::interrupted, nullptr);
            break;
        case PulseRecordStream::Event::resumed:
            handlers_.onEvent(CaptureSourceEvent::interruptionEnded, nullptr);
            break;
        case PulseRecordStream::Event::sourceLost:
            handlers_.onEvent(CaptureSourceEvent::disconnected, error);
            break;
        case PulseRecordStream::Event::failed: {
            // The handler gets a pointer to this local, valid only until onEvent returns.
            const Error failure = captureError(kCaptureErrorDeviceFailed,
                                               error != nullptr ? error->description() : "Recording failed");
            handlers_.onEvent(CaptureSourceEvent::runtimeError, &failure);
            break;
        }
        }
    }

    // Declared before stream_, so it is also destroyed after it: the stream's destructor ends the
    // callbacks while the handlers still exist.
    CaptureSourceHandlers handlers_;
    PulseRecordStream stream_; // last: its callbacks use the members above
};

} // namespace

class PulseMicrophone final : public CaptureDevice {
public:
    PulseMicrophone(const PulseConnection::SourceInfo& source,
                    std::function<std::shared_ptr<PulseConnection>()> link, NotificationCenter& center)
        : CaptureDevice(source.name, source.description, MediaType::audio, {formatOf(source)}, center),
          link_(std::move(link)) {}

    // Static because the constructor needs it before the base class exists; readList() uses it
    // too, to tell whether a known device still matches its source.
    static CaptureDeviceFormat formatOf(const PulseConnection::SourceInfo& source) {
        CaptureDeviceFormat format;
        format.mediaType = MediaType::audio;
        format.mediaSubType = kAudioFormatLinearPCM;
        format.sampleRate = source.sampleRate;
        format.channelCount = source.channels;
        return format;
    }

protected:
    std::unique_ptr<CaptureSource> openSource(const Configuration& configuration,
                                              CaptureSourceHandlers handlers) override {
        auto connection = link_();
        // A lost connection can stay in the Link until the queue has run readList(), so a non-null
        // pointer alone is not enough.
        if (!connection || !connection->isConnected()) {
            throw captureError(kCaptureErrorServiceUnavailable, "The sound server is not running");
        }
        try {
            return std::make_unique<PulseCapture>(
                std::move(connection), uniqueID(),
                static_cast<std::uint32_t>(configuration.format.sampleRate),
                static_cast<std::uint8_t>(configuration.format.channelCount), std::move(handlers));
        } catch (const Error& error) {
            // Any failure to set up the stream ends here, including a server that went away after
            // the check above.
            throw captureError(kCaptureErrorDeviceNotConnected, error.description());
        }
    }

private:
    std::function<std::shared_ptr<PulseConnection>()> link_;
};

PulseMicrophoneProvider::PulseMicrophoneProvider(std::string serverAddress, NotificationCenter& center)
    : CaptureDeviceProvider(center), serverAddress_(std::move(serverAddress)),
      link_(std::make_shared<Link>()) {
    // The server answers on the queue while the program goes on; the first reader of the list waits for it.
    awaitFirstPublish();
    queue_.async([this] {
        try {
            connect();
            readList();
        } catch (...) {
            publish({}); // whatever failed, the first readers are not left waiting
            throw;
        }
    });
}

PulseMicrophoneProvider::~PulseMicrophoneProvider() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true; // no reconnect from here on
    }
    // mutex_ is released by now: setChangeCallback() waits for a running callback, and that
    // callback may itself be waiting for mutex_ in scheduleRefresh().
    if (auto connection = link_->get()) {
        connection->setChangeCallback(nullptr);
    }
    queue_.sync([] {}); // let queued work finish while every member still lives
    // A running capture may keep the connection alive: it must not call back into this provider.
    if (auto connection = link_->get()) {
        // Repeated because a connect() that had passed its closing_ check before the flag was set
        // may have stored a new connection, with a new callback, while the queue drained.
        connection->setChangeCallback(nullptr);
    }
}

// Blocks until the server answers, so mutex_ is held only for the closing_ check. Failure leaves
// the Link unchanged; the readList() that follows both calls deals with it.
void PulseMicrophoneProvider::connect() {
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            return;
        }
    }
    std::shared_ptr<PulseConnection> connection;
    try {
        connection = PulseConnection::connect(serverAddress_);
    } catch (const Error&) {
        return; // no server: no microphones; the list read next retries
    }
    connection->setChangeCallback([this](bool lost) {
        if (lost) {
            // Reading a lost connection fails, which leads readList() to its cleanup and retry.
            queue_.async([this] { readList(); });
        } else {
            scheduleRefresh();
        }
    });
    std::lock_guard lock(link_->mutex);
    link_->connection = std::move(connection);
}

void PulseMicrophoneProvider::scheduleRefresh() {
    {
        std::lock_guard lock(mutex_);
        if (std::exchange(refreshQueued_, true)) {
            return; // one refresh reads the state of a whole burst of changes
        }
    }
    queue_.async([this] {
        {
            std::lock_guard lock(mutex_);
            // Cleared before the read, not after: a change that arrives while the list is being
            // read then queues another refresh instead of being missed.
            refreshQueued_ = false;
        }
        readList();
    });
}

// Blocks until the list has been read and published. Without a connection it does not connect by
// itself; it publishes an empty list and leaves that to the pending retry.
void PulseMicrophoneProvider::refresh() {
    // On the queue, after the first connection and any change it is reading.
    queue_.sync([this] { readList(); });
}

void PulseMicrophoneProvider::readList() {
    auto connection = link_->get();
    std::vector<PulseConnection::SourceInfo> sources;
    std::string defaultSource;
    try {
        if (!connection) {
            // Takes the same path as a failed query, so a missing connection also gets an empty
            // list and a retry.
            throw Error(std::string(kPulseErrorDomain), 0, "not connected");
        }
        sources = connection->sources();
        defaultSource = connection->serverInfo().defaultSourceName;
    } catch (const Error&) {
        // The server is gone: no microphones until it answers again.
        {
            std::lock_guard lock(mutex_);
            defaultSourceName_.clear();
        }
        publish({});
        if (connection) {
            // A running capture can keep the old connection alive after the Link drops it; its
            // changes must no longer trigger reads here.
            connection->setChangeCallback(nullptr);
            std::lock_guard lock(link_->mutex);
            link_->connection.reset();
        }
        std::lock_guard lock(mutex_);
        // At most one retry is pending: three refresh() calls within the two seconds still lead to
        // a single attempt.
        if (!std::exchange(reconnectQueued_, true)) {
            queue_.asyncAfter(kReconnectInterval, [this] {
                {
                    std::lock_guard lock(mutex_);
                    // Reset before the attempt, so that the readList() below can book the next
                    // one; otherwise retrying would end after the first failure.
                    reconnectQueued_ = false;
                }
                connect();
                readList(); // publishes the list, or schedules the next attempt
            });
        }
        return;
    }
    CaptureDeviceList devices;
    for (const auto& source : sources) {
        if (source.isMonitor) {
            continue;
        }
        auto device = knownDevice(source.name);
        // Reuses the device object while its format is unchanged, so callers keep the same one
        // across refreshes. A source that goes from 48000 to 44100 Hz gets a new device under the
        // same name.
        if (!device || device->formats().front() != PulseMicrophone::formatOf(source)) {
            // Weak, so a device that outlives the provider does not keep the Link alive; with the
            // Link gone it gets null and openSource() throws.
            std::weak_ptr<Link> link = link_;
            device = std::make_shared<PulseMicrophone>(
                source,
                [link] {
                    auto strong = link.lock();
                    return strong ? strong->get() : nullptr;
                },
                notificationCenter());
        }
        devices.push_back(std::move(device));
    }
    {
        std::lock_guard lock(mutex_);
        // Set before publishing, so a reader woken by the new list finds the default name that
        // belongs to it.
        defaultSourceName_ = defaultSource;
    }
    publish(std::move(devices));
}

std::shared_ptr<CaptureDevice> PulseMicrophoneProvider::defaultDevice() const {
    const auto list = devices(); // first: the first list may still be on its way, with the default's name
    std::string name;
    {
        std::lock_guard lock(mutex_);
        name = defaultSourceName_;
    }
    for (const auto& device : list) {
        if (device->uniqueID() == name) {
            return device;
        }
    }
    // The default source is a monitor (or unset): the first microphone stands in.
    return list.empty() ? nullptr : list.front();
}

// Stands for the server's reachability: denied means there is no live connection, and can turn
// into authorized after a reconnect. Blocks until the first list is published.
CaptureAuthorizationStatus PulseMicrophoneProvider::authorizationStatus() {
    waitForFirstPublish();
    auto connection = link_->get();
    return connection && connection->isConnected() ? CaptureAuthorizationStatus::authorized
                                                   : CaptureAuthorizationStatus::denied;
}

} // namespace qv
