#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/async/SerialQueue.h"
#include "platform/capture/CaptureDevice.h"
#include "platform/capture/PulseConnection.h"

namespace qv {

// The microphones of a PulseAudio server: every source that is not a sink's monitor.
//
// - A device's uniqueID is the source name (stable across re-plugs and restarts), its localizedName the
//   source's description; its one format is the source's native rate and channel count. Captures deliver
//   float32 interleaved buffers at that format, stamped on the host clock.
// - The list follows the server's source and default changes (the server's default source first-class as
//   defaultDevice()). When the server goes away the list empties and the provider reconnects every 2 s.
// - Access: authorized while the server answers, denied otherwise.
// - The first connection and list are read on the provider's queue: construction does not wait for the
//   server, the first reader of the list or of the access does.
class PulseMicrophoneProvider final : public CaptureDeviceProvider {
public:
    // `serverAddress`: empty for the user's server.
    explicit PulseMicrophoneProvider(std::string serverAddress = {},
                                     NotificationCenter& center = NotificationCenter::defaultCenter());
    ~PulseMicrophoneProvider() override;

    MediaType mediaType() const override { return MediaType::audio; }
    std::shared_ptr<CaptureDevice> defaultDevice() const override;
    CaptureAuthorizationStatus authorizationStatus() override;

    // Reads the server's list now and publishes it (blocking; the provider also does this on every change).
    void refresh();

private:
    struct Link;
    void connect();
    void readList();
    void scheduleRefresh();

    const std::string serverAddress_;
    std::shared_ptr<Link> link_;
    mutable std::mutex mutex_;
    std::string defaultSourceName_;
    bool refreshQueued_ = false;
    bool reconnectQueued_ = false;
    bool closing_ = false;
    SerialQueue queue_{"build.tarsel.Quorvia.PulseDevices"};
};

} // namespace qv
